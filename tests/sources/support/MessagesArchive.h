#pragma once

// Builds attributed-body archives the way Messages writes them (typed stream,
// little endian), for fixtures: text, attribute runs with string or number
// values, and the odd shapes a reader must refuse.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrovel::test {

struct ArchiveAttribute {
    std::string key;
    std::variant<std::string, long long> value; // NSString or NSNumber
};

struct ArchiveRun {
    std::uint64_t length = 0; // UTF-16 code units
    std::vector<ArchiveAttribute> attributes;
};

inline constexpr const char* kMentionKey = "__kIMMentionConfirmedMention";
inline constexpr const char* kPartKey = "__kIMMessagePartAttributeName";

// An NSMutableAttributedString; runs with equal attributes share one set.
std::string archiveAttributedString(const std::string& text, const std::vector<ArchiveRun>& runs);
// Text whose whole length carries only the message-part attribute.
std::string archiveText(const std::string& text);
// Text with one mention of `handle` over all of it.
std::string archiveMention(const std::string& text, const std::string& handle);
// A bare NSString root (not an attributed string).
std::string archivePlainString(const std::string& text);

std::size_t utf16Length(std::string_view utf8);
std::string fromHex(std::string_view hex);

// The worked example of the format notes: "Lunch, Sam?" mentioning +15550001111.
std::string lunchMentionExample();

} // namespace kestrovel::test
