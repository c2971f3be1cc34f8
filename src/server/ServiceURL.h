#pragma once

// How every client of the heartbeat service forms its request URL.

#include <string>
#include <string_view>

namespace kestrovel::ServiceURL {

// The server URL trimmed of white space and newlines, with exactly one final
// "/" removed, followed by `path`.
std::string compose(std::string_view serverURL, std::string_view path);

// The path component of an absolute URL ("" when it has none or does not parse).
std::string pathOf(const std::string& url);

} // namespace kestrovel::ServiceURL
