#pragma once

// The one record every channel reader hands to the run, and the body details
// fetched later for the items that need a closer look.

#include "foundation/JSONCoders.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

// Channel identifiers and their display names; a fixture provider uses the
// same pair as the live reader it stands for.
namespace ChannelIds {
inline constexpr const char* appleMail = "apple_mail";
inline constexpr const char* iMessage = "imessage";
inline constexpr const char* notifications = "notifications";
} // namespace ChannelIds

namespace ChannelDisplayNames {
inline constexpr const char* appleMail = "Apple Mail";
inline constexpr const char* iMessage = "iMessage";
inline constexpr const char* notifications = "Notifications";
} // namespace ChannelDisplayNames

// Item id prefixes: the source key follows the colon.
namespace ItemIdPrefix {
inline constexpr const char* mail = "mail:";
inline constexpr const char* iMessage = "imsg:";
inline constexpr const char* notification = "notif:";
} // namespace ItemIdPrefix

// How the user received a mail item (a plain string on the wire).
namespace RecipientRole {
inline constexpr const char* direct = "direct";
inline constexpr const char* cc = "cc";
inline constexpr const char* unknown = "unknown";
} // namespace RecipientRole

struct ChannelMetadataItem {
    std::string id;
    std::string channel;
    std::optional<std::string> sender;
    std::string subjectOrFirstLine;
    std::optional<std::string> snippet;
    double ts = 0;
    std::optional<std::string> threadId;
    std::optional<std::string> mailFrom;
    std::optional<std::vector<std::string>> mailTo;
    std::optional<std::vector<std::string>> mailCc;
    std::optional<std::string> recipientRole;

    bool operator==(const ChannelMetadataItem&) const = default;
};

// Absent optionals are left out; "id", "channel", "subjectOrFirstLine" and
// "ts" are required when decoding (JSONDecodingError otherwise); unknown keys
// are ignored. Dates take the shared ISO 8601 form.
void to_json(Json& j, const ChannelMetadataItem& item);
void from_json(const Json& j, ChannelMetadataItem& item);

struct ChannelBodyDetails {
    std::optional<std::string> body;
    std::optional<std::string> mailFrom;
    std::optional<std::vector<std::string>> mailTo;
    std::optional<std::vector<std::string>> mailCc;
    std::optional<std::string> recipientRole;

    bool operator==(const ChannelBodyDetails&) const = default;
};

} // namespace kestrovel

template <> struct std::hash<kestrovel::ChannelMetadataItem> {
    std::size_t operator()(const kestrovel::ChannelMetadataItem& item) const noexcept;
};
