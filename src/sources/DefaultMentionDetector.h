#pragma once

#include "sources/MentionDetecting.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kestrovel {

// Reads the archived attributed string that Messages keeps for a message:
// its confirmed mentions and its plain text. Damaged bytes count as no
// archive at all: no mention, no text.
class DefaultMentionDetector final : public MentionDetecting {
public:
    // The attribute whose string value names the person a group message mentions.
    static constexpr const char* mentionAttributeName = "__kIMMentionConfirmedMention";

    bool mentionsAnyHandle(std::string_view archivedBody, const std::set<std::string>& selfHandles) const override;

    // The message's text as archived (not trimmed, not cut); nothing when the
    // bytes hold no attributed string or its text is empty.
    static std::optional<std::string> plainText(std::string_view archivedBody);
};

} // namespace kestrovel
