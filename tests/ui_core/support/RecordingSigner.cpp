/*
 * Records each signing request, using an empty string for a missing body, and always returns the
 * same headers.
 */
#include "RecordingSigner.h"

namespace kestrovel::test {

std::map<std::string, std::string> RecordingSigner::headers(const std::string& method, const std::string& path,
                                                            std::optional<std::string_view> body) {
    calls.push_back({method, path, body ? std::string(*body) : std::string()});
    return m_headers;
}

} // namespace kestrovel::test
