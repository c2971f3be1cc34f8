#pragma once

// Reader of the legacy typed-stream archives ("streamtyped", little endian)
// in which Messages stores a message's attributed string. Every length,
// reference and count is checked; bytes that are truncated or damaged anywhere
// read as "not an archive" (nothing), never as a crash or a partial answer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovel {

struct ArchivedAttributeRun {
    // Length in UTF-16 code units, as the archive counts it.
    std::uint64_t length = 0;
    // Attribute name -> its value when that value is a string; a value of any
    // other kind is kept as nothing so that its presence still shows.
    std::map<std::string, std::optional<std::string>> attributes;
};

struct ArchivedAttributedString {
    std::string text; // UTF-8; invalid sequences read as U+FFFD
    std::vector<ArchivedAttributeRun> runs;
};

class TypedStreamReader {
public:
    // The root object as an attributed string, or nothing when the bytes are
    // not an archive or the root is some other object.
    static std::optional<ArchivedAttributedString> decodeAttributedString(std::string_view bytes);
};

} // namespace kestrovel
