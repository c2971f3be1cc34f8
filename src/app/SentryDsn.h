#pragma once

// A crash-reporting DSN: {scheme}://{public_key}[:{secret}]@{host}[:{port}]{path}/{project_id}.

#include <optional>
#include <string>

namespace kestrovel {

struct SentryDsn {
    std::string scheme;
    std::string publicKey;
    std::string host; // with the port, when one was given
    std::string path; // "" or "/prefix"
    std::string projectId;

    // Nothing for a text that is not a usable DSN: another scheme, no key,
    // no host, no project, characters that could change the request, or
    // plain http to a host other than loopback.
    static std::optional<SentryDsn> parse(const std::string& text);

    // {scheme}://{host}{path}/api/{project_id}/envelope/
    std::string envelopeURL() const;
};

} // namespace kestrovel
