#pragma once

#include <string>
#include <string_view>

namespace kestrovel {

class MessagesSender {
public:
    // Makes a text safe inside an AppleScript string literal: backslashes and
    // double quotes are escaped; everything else, control characters too, is
    // copied unchanged.
    static std::string escape(std::string_view text);
};

} // namespace kestrovel
