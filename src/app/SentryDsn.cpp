/*
 * Parses a crash-reporting DSN into scheme, public key, host, path prefix and project id, and
 * rebuilds the envelope URL from those parts. parse rejects the text at the first part that fails
 * its character check. It then asks the HTTP session whether it would refuse the resulting
 * envelope URL.
 */
#include "app/SentryDsn.h"

#include "server/HttpSession.h"

namespace kestrovel {

namespace {

// An empty part fails, so a missing key, host or project id is rejected here as well.
bool allOf(const std::string& s, bool (*ok)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!ok(c)) return false;
    return true;
}

bool keyChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}
bool hostChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
}
bool pathChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '/' || c == '~';
}

} // namespace

std::optional<SentryDsn> SentryDsn::parse(const std::string& text) {
    SentryDsn dsn;
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos) return std::nullopt;
    dsn.scheme = text.substr(0, schemeEnd);
    if (dsn.scheme != "https" && dsn.scheme != "http") return std::nullopt;
    std::string rest = text.substr(schemeEnd + 3);
    const auto at = rest.find('@');
    if (at == std::string::npos) return std::nullopt;
    std::string credentials = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The secret part is deprecated; it is accepted and never sent.
    dsn.publicKey = credentials.substr(0, credentials.find(':'));
    if (!allOf(dsn.publicKey, keyChar)) return std::nullopt;
    const auto slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    dsn.host = rest.substr(0, slash);
    if (!allOf(dsn.host, hostChar)) return std::nullopt;
    std::string path = rest.substr(slash);
    // Trailing slashes are dropped before the project id is split off. /prefix/42/ gives project
    // 42 and path /prefix, while a bare / leaves an empty project id, which is rejected.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const auto last = path.rfind('/');
    dsn.projectId = path.substr(last + 1);
    dsn.path = path.substr(0, last);
    if (!allOf(dsn.projectId, keyChar)) return std::nullopt;
    if (!dsn.path.empty() && !allOf(dsn.path, pathChar)) return std::nullopt;
    if (HttpSession::refusalFor(dsn.envelopeURL())) return std::nullopt;
    return dsn;
}

// The path is either empty or starts with its own slash, so the parts join without an extra one.
std::string SentryDsn::envelopeURL() const {
    return scheme + "://" + host + path + "/api/" + projectId + "/envelope/";
}

} // namespace kestrovel
