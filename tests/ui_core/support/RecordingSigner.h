/*
 * A `DeviceSigning` implementation for tests. It hands back the headers given at construction and
 * appends a `Call` for every request, so tests can check exactly what was signed.
 */
#pragma once

#include "server/ServiceConfig.h"

#include <map>
#include <string>
#include <vector>

namespace kestrovel::test {

// Returns fixed headers and remembers what it was asked to sign.
class RecordingSigner final : public DeviceSigning {
public:
    struct Call {
        // `body` is empty both when no body was passed and when an empty one was, so the two
        // cannot be told apart.
        std::string method, path, body;
    };

    explicit RecordingSigner(std::map<std::string, std::string> headers) : m_headers(std::move(headers)) {}
    std::map<std::string, std::string> headers(const std::string& method, const std::string& path,
                                               std::optional<std::string_view> body) override;

    std::vector<Call> calls;

private:
    std::map<std::string, std::string> m_headers;
};

} // namespace kestrovel::test
