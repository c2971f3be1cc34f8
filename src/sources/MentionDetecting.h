#pragma once

#include <set>
#include <string>
#include <string_view>

namespace kestrovel {

class MentionDetecting {
public:
    virtual ~MentionDetecting() = default;
    // Whether the archived message body carries a confirmed mention of one of
    // the user's handles.
    virtual bool mentionsAnyHandle(std::string_view archivedBody, const std::set<std::string>& selfHandles) const = 0;
};

} // namespace kestrovel
