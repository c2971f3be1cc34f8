#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

// One surfaced blurb of the local pipeline, with the source texts that decide
// whether it is shown in Hebrew.
struct HeartbeatBlurbLocalizationItem {
    std::string id;
    std::string blurb;
    std::optional<std::string> canonicalSender;
    std::string originalSubjectOrFirstLine;
    std::string originalBody;
};

class HeartbeatBlurbLocalizing {
public:
    virtual ~HeartbeatBlurbLocalizing() = default;
    // The localized blurb for every item that needed one, keyed by id; all or
    // nothing (throws instead of returning part of the result).
    virtual std::map<std::string, std::string>
    localizeBlurbs(const std::vector<HeartbeatBlurbLocalizationItem>& items) = 0;
};

} // namespace kestrovel
