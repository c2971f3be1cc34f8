#pragma once

// Decodes the property list stored with each notification record: the title,
// body, category and thread of its "req" dictionary.

#include <optional>
#include <string>
#include <string_view>

namespace kestrovel {

class NotificationRecordDecoder {
public:
    struct Content {
        std::string title;
        std::string body;
        std::optional<std::string> category;
        std::optional<std::string> threadId;
        bool operator==(const Content&) const = default;
    };

    // Nothing when the bytes are not a property list whose top-level
    // dictionary holds a "req" dictionary. Entries of another type than text
    // count as missing. Texts are valid UTF-8.
    static std::optional<Content> decode(std::string_view data);

    NotificationRecordDecoder() = delete;
};

} // namespace kestrovel
