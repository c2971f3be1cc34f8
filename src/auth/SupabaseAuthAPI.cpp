/*
 * Talks to the hosted auth service's REST endpoints: it builds an OAuth sign-in with PKCE, trades
 * the callback code for a session, refreshes, fetches the user, adopts a session from raw tokens
 * and signs out. Each call is built by request() for headers, checked and sent by send(), and
 * token replies go through parseSession() before keep() stores them under one session key in the
 * injected storage. signInWithOAuth stores the code verifier before the browser opens and reads it
 * back after the callback, so that storage must outlive the launch step. Failures surface as
 * SupabaseAuthAPIError (client, api or sessionMissing kinds) or as HttpTransportError.
 */
#include "auth/SupabaseAuthAPI.h"

#include "foundation/Log.h"
#include "platform/TaskCancellation.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace kestrovel {

namespace {

// Storage key shared by keep(), storedSession() and signOut(); each successful grant overwrites
// the one entry.
constexpr const char* kSessionKey = "supabase.session";
constexpr const char* kVerifierKey = "supabase.code-verifier";
// Cap applied by cleanMessage to every text that may reach the user.
constexpr std::size_t kMaxMessageBytes = 300;

std::string trimmedBase(std::string url) {
    while (!url.empty() && (url.back() == '/' || std::isspace(static_cast<unsigned char>(url.back()))))
        url.pop_back();
    return url;
}

// New-format keys are not JWTs and must never travel as a bearer token.
bool isJWTLike(std::string_view key) {
    // Two dots give three segments; "a.b.c" counts, "sb_a.b.c" and "abc" do not.
    return std::count(key.begin(), key.end(), '.') == 2 && key.rfind("sb_", 0) != 0;
}

// A present key of another JSON type reads as absent, so a numeric "code" falls through to the
// next lookup.
std::optional<std::string> stringField(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Service texts may reach the user (a refused refresh with status 500), so
// they are kept short and free of control characters.
std::string cleanMessage(std::string message) {
    for (char& c : message)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    // The cut walks back over UTF-8 continuation bytes (10xxxxxx) so no character is split: with a
    // three-byte character at bytes 299 to 301, message[300] is a continuation, cut stops at 299
    // and the whole character goes.
    if (message.size() > kMaxMessageBytes) {
        std::size_t cut = kMaxMessageBytes;
        while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80)
            --cut;
        message.resize(cut);
    }
    return message;
}

// Checks the 8-4-4-4-12 shape only, hex digits in either case; version and variant digits are not
// checked.
bool isUUID(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

// Accepts both the URL-safe and the standard alphabet and ignores '=' wherever it appears; any
// other character fails the decode.
std::optional<std::string> base64URLDecode(std::string_view text) {
    std::string b64;
    b64.reserve(text.size() + 3);
    for (char c : text) {
        if (c == '-')
            b64 += '+';
        else if (c == '_')
            b64 += '/';
        else if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')
            b64 += c;
        else if (c == '=')
            continue;
        else
            return std::nullopt;
    }
    const std::size_t unpadded = b64.size();
    // No base64 text leaves one character in its last group, so such a length cannot come from
    // valid input.
    if (unpadded % 4 == 1) return std::nullopt;
    while (b64.size() % 4 != 0)
        b64 += '=';
    std::string out(b64.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock yields three bytes per group, padding included, so the added '=' count is
    // taken off again: "YQ" is padded to "YQ==", decodes to 3 bytes and is cut to 1.
    out.resize(static_cast<std::size_t>(n) - (b64.size() - unpadded));
    return out;
}

// Mirrors the fields parseSession reads, so a kept session parses back; a missing email is left
// out rather than written as null.
Json sessionJson(const SupabaseSession& s) {
    Json user = {{"id", s.user.id}, {"user_metadata", s.user.userMetadata}};
    if (s.user.email) user["email"] = *s.user.email;
    return Json{{"access_token", s.accessToken},
                {"refresh_token", s.refreshToken},
                {"expires_at", s.expiresAt},
                {"user", user}};
}

} // namespace

// Empty shared pointers fall back to a fresh in-memory storage, the shared HTTP session and the
// system clock.
SupabaseAuthAPI::SupabaseAuthAPI(std::string projectURL, std::string anonKey,
                                 std::shared_ptr<InMemoryAuthStorage> storage, std::shared_ptr<HttpSession> session,
                                 std::shared_ptr<Clock> clock)
    : m_base(trimmedBase(std::move(projectURL)) + "/auth/v1"), m_anonKey(std::move(anonKey)),
      m_storage(storage ? std::move(storage) : std::make_shared<InMemoryAuthStorage>()),
      m_session(session ? std::move(session) : HttpSession::shared()),
      m_clock(clock ? std::move(clock) : SystemClock::shared()) {}

// --- pieces ---

std::string SupabaseAuthAPI::percentEncode(std::string_view text) {
    // Only letters, digits and "-._~" pass through; every other byte becomes uppercase %XX, so a
    // space is "%20" and "/" is "%2F".
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A '%' without two hex digits after it is kept as it is ("%4" stays "%4"), and '+' is not turned
// into a space.
std::string SupabaseAuthAPI::percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string SupabaseAuthAPI::base64URL(std::string_view bytes) {
    // Room for four characters per started three-byte group plus the terminator EVP_EncodeBlock
    // writes.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    // Padding is dropped and the alphabet made URL-safe; 64 random bytes give 88 characters, 86
    // after the two '=' go.
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    for (char& c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return out;
}

// A SHA-256 digest is 32 bytes, so the result is always 43 characters.
std::string SupabaseAuthAPI::sha256Base64URL(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    return base64URL(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string SupabaseAuthAPI::codeChallenge(std::string_view verifier) {
    return sha256Base64URL(verifier);
}

SupabaseAuthAPI::PKCE SupabaseAuthAPI::makePKCE() {
    unsigned char random[64];
    // Without random bytes no verifier is made at all; the sign-in stops before anything is
    // stored.
    if (RAND_bytes(random, sizeof random) != 1)
        throw SupabaseAuthAPIError(SupabaseAuthAPIError::Kind::client, "no random bytes for the code verifier");
    PKCE p;
    p.verifier = base64URL(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    p.challenge = codeChallenge(p.verifier);
    return p;
}

std::string SupabaseAuthAPI::authorizeURL(const std::string& provider, const std::string& redirectTo,
                                          const std::string& challenge) const {
    return m_base + "/authorize?provider=" + percentEncode(provider) + "&redirect_to=" + percentEncode(redirectTo) +
           "&code_challenge=" + percentEncode(challenge) + "&code_challenge_method=s256";
}

// The fragment is cut at the first '#', then the query starts after the first '?' of what remains;
// pairs with an empty key or value are skipped and the first occurrence of a key wins.
std::vector<std::pair<std::string, std::string>> SupabaseAuthAPI::callbackParameters(const std::string& url) {
    std::string_view u(url);
    std::string_view query, fragment;
    const auto hash = u.find('#');
    if (hash != std::string_view::npos) {
        fragment = u.substr(hash + 1);
        u = u.substr(0, hash);
    }
    if (const auto q = u.find('?'); q != std::string_view::npos) query = u.substr(q + 1);

    std::vector<std::pair<std::string, std::string>> out;
    auto addAll = [&out](std::string_view part) {
        while (!part.empty()) {
            const auto amp = part.find('&');
            std::string_view pair = part.substr(0, amp);
            part = amp == std::string_view::npos ? std::string_view() : part.substr(amp + 1);
            const auto eq = pair.find('=');
            std::string key = percentDecode(pair.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
            if (key.empty() || value.empty()) continue;
            const bool seen = std::any_of(out.begin(), out.end(), [&key](const auto& p) { return p.first == key; });
            if (!seen) out.emplace_back(std::move(key), std::move(value));
        }
    };
    addAll(query); // the query wins over the fragment
    addAll(fragment);
    return out;
}

std::string SupabaseAuthAPI::authCode(const std::string& callbackURL) {
    auto params = callbackParameters(callbackURL);
    auto find = [&params](const char* key) -> std::optional<std::string> {
        for (const auto& [k, v] : params)
            if (k == key) return v;
        return std::nullopt;
    };
    auto error = find("error"), description = find("error_description"), code = find("error_code");
    // Any error parameter beats a code in the same URL; the message prefers the description, then
    // the error, then the error code, and the status is 0.
    if (error || description || code) {
        std::string message = description ? *description : error ? *error : *code;
        throw SupabaseAuthAPIError(SupabaseAuthAPIError::Kind::client, cleanMessage(message), 0, code);
    }
    auto authCode = find("code");
    if (!authCode) throw SupabaseAuthAPIError(SupabaseAuthAPIError::Kind::client, "no code detected");
    return *authCode;
}

namespace {

// The claims of a JWT, unverified; none for anything that is not one.
std::optional<Json> jwtClaims(std::string_view token) {
    // Exactly two dots are required; the payload is the middle segment.
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    auto payload = base64URLDecode(token.substr(first + 1, second - first - 1));
    if (!payload) return std::nullopt;
    try {
        Json claims = JSONCoders::decode(*payload);
        if (!claims.is_object()) return std::nullopt;
        return claims;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

// A non-numeric or infinite "exp" counts as no expiry, which setSession treats as expired.
std::optional<double> SupabaseAuthAPI::jwtExpiry(std::string_view token) {
    const auto claims = jwtClaims(token);
    if (!claims) return std::nullopt;
    auto exp = claims->find("exp");
    if (exp == claims->end() || !exp->is_number()) return std::nullopt;
    const double value = exp->get<double>();
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::string> SupabaseAuthAPI::jwtStringClaim(std::string_view token, const std::string& name) {
    const auto claims = jwtClaims(token);
    if (!claims) return std::nullopt;
    auto claim = claims->find(name);
    if (claim == claims->end() || !claim->is_string()) return std::nullopt;
    return claim->get<std::string>();
}

// Takes the first message found in the order msg, message, error_description, error; a body with
// none, or not JSON, gives e.g. "HTTP status 502".
SupabaseAuthAPIError SupabaseAuthAPI::errorFromReply(const HttpResponse& reply) {
    std::optional<std::string> code;
    std::string message;
    try {
        const Json j = JSONCoders::decode(reply.body);
        if (j.is_object()) {
            // With the version header `code` is the text code; without it, the
            // status number and the text code sits in `error_code`.
            code = stringField(j, "code");
            if (!code) code = stringField(j, "error_code");
            for (const char* key : {"msg", "message", "error_description", "error"})
                if (auto m = stringField(j, key)) {
                    message = *m;
                    break;
                }
        }
    } catch (const std::exception&) {
        // Not JSON (a gateway page): the status alone speaks.
    }
    if (message.empty()) message = "HTTP status " + std::to_string(reply.status);
    return SupabaseAuthAPIError(SupabaseAuthAPIError::Kind::api, cleanMessage(message), reply.status, code);
}

// The id must be a UUID; a null email is allowed, and user_metadata is only taken when it is an
// object.
SupabaseUser SupabaseAuthAPI::parseUser(const Json& user) {
    auto bad = [](const char* what) {
        return SupabaseAuthAPIError(SupabaseAuthAPIError::Kind::client, std::string("unreadable user: ") + what);
    };
    if (!user.is_object()) throw bad("not an object");
    SupabaseUser u;
    auto id = stringField(user, "id");
    if (!id || !isUUID(*id)) throw bad("id");
    u.id = *id;
    if (auto it = user.find("email"); it != user.end() && !it->is_null()) {
        if (!it->is_string()) throw bad("email");
        u.email = it->get<std::string>();
    }
    if (auto it = user.find("user_metadata"); it != user.end() && it->is_object()) u.userMetadata = *it;
    return u;
}

// expires_at is preferred; otherwise expires_in is added to `now`, so now 1000 and expires_in 3600
// give 4600. Neither present is an error.
SupabaseSession SupabaseAuthAPI::parseSession(std::string_view body, double now) {
    auto bad = [](const char* what) {
        return SupabaseAuthAPIError(SupabaseAuthAPIError::Kind::client, std::string("unreadable session: ") + what);
    };
    Json j;
    try {
        j = JSONCoders::decode(body);
    } catch (const std::exception&) {
        throw bad("not JSON");
    }
    if (!j.is_object()) throw bad("not an object");
    SupabaseSession s;
    auto access = stringField(j, "access_token");
    auto refresh = stringField(j, "refresh_token");
    if (!access) throw bad("access_token");
    if (!refresh) throw bad("refresh_token");
    s.accessToken = *access;
    s.refreshToken = *refresh;
    if (auto at = j.find("expires_at"); at != j.end() && at->is_number() && std::isfinite(at->get<double>()))
        s.expiresAt = at->get<double>();
    else if (auto in = j.find("expires_in"); in != j.end() && in->is_number() && std::isfinite(in->get<double>()))
        s.expiresAt = now + in->get<double>();
    else
        throw bad("expires_at");
    auto user = j.find("user");
    if (user == j.end()) throw bad("user");
    s.user = parseUser(*user);
    return s;
}

// --- requests ---

HttpRequest SupabaseAuthAPI::request(const std::string& method, const std::string& pathAndQuery,
                                     const std::optional<std::string>& bearer, std::optional<std::string> body) const {
    HttpRequest r;
    r.method = method;
    r.url = m_base + pathAndQuery;
    r.timeoutSeconds = requestTimeoutSeconds;
    r.setHeader("apikey", m_anonKey);
    // A caller's token replaces the key in Authorization; without one the anon key is sent as
    // bearer only when it looks like a JWT.
    if (bearer)
        r.setHeader("Authorization", "Bearer " + *bearer);
    else if (isJWTLike(m_anonKey))
        r.setHeader("Authorization", "Bearer " + m_anonKey);
    r.setHeader("X-Supabase-Api-Version", apiVersion);
    r.setHeader("X-Client-Info", "kestrovel-cpp/1.0");
    r.setHeader("Accept", "application/json");
    if (body) {
        r.setHeader("Content-Type", "application/json");
        r.body = std::move(body);
    }
    return r;
}

// Only transport problems throw here; statuses outside 2xx are returned for the caller to judge.
HttpResponse SupabaseAuthAPI::send(const HttpRequest& request) const {
    if (auto refusal = HttpSession::refusalFor(request.url)) throw HttpTransportError(*refusal);
    HttpResponse reply = m_session->send(request, TaskCancellation::current());
    if (!reply.isHttp) throw HttpTransportError("the auth service did not answer with HTTP");
    return reply;
}

void SupabaseAuthAPI::keep(const SupabaseSession& session) {
    m_storage->store(kSessionKey, JSONCoders::encode(sessionJson(session)));
}

// A stored entry that no longer parses reads as no session instead of failing the caller.
std::optional<SupabaseSession> SupabaseAuthAPI::storedSession() const {
    auto bytes = m_storage->retrieve(kSessionKey);
    if (!bytes) return std::nullopt;
    try {
        return parseSession(*bytes, m_clock->now());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The session is stored only after the status and body both pass.
SupabaseSession SupabaseAuthAPI::tokenGrant(const std::string& grant, const Json& body) {
    const HttpResponse reply =
        send(request("POST", "/token?grant_type=" + grant, std::nullopt, JSONCoders::encode(body)));
    if (reply.status < 200 || reply.status > 299) throw errorFromReply(reply);
    SupabaseSession session = parseSession(reply.body, m_clock->now());
    keep(session);
    return session;
}

// `launch` must return the callback URL it received; that URL is parsed by authCode before the
// verifier is read back.
SupabaseSession SupabaseAuthAPI::signInWithOAuth(const std::string& provider, const std::string& redirectTo,
                                                 const LaunchStep& launch) {
    // A base URL the transport would refuse fails before the browser opens.
    if (auto refusal = HttpSession::refusalFor(m_base + "/token")) throw HttpTransportError(*refusal);
    const PKCE pkce = makePKCE();
    m_storage->store(kVerifierKey, pkce.verifier);
    const std::string callback = launch(authorizeURL(provider, redirectTo, pkce.challenge));
    const std::string code = authCode(callback);
    auto verifier = m_storage->retrieve(kVerifierKey);
    if (!verifier) throw SupabaseAuthAPIError(SupabaseAuthAPIError::Kind::client, "no code verifier");
    SupabaseSession session = tokenGrant("pkce", Json{{"auth_code", code}, {"code_verifier", *verifier}});
    // The verifier is removed only after a successful grant; a failed exchange leaves it stored.
    m_storage->remove(kVerifierKey);
    return session;
}

SupabaseSession SupabaseAuthAPI::refreshSession(const std::string& refreshToken) {
    return tokenGrant("refresh_token", Json{{"refresh_token", refreshToken}});
}

SupabaseUser SupabaseAuthAPI::user(const std::string& accessToken) {
    const HttpResponse reply = send(request("GET", "/user", accessToken, std::nullopt));
    if (reply.status < 200 || reply.status > 299) throw errorFromReply(reply);
    try {
        return parseUser(JSONCoders::decode(reply.body));
    } catch (const SupabaseAuthAPIError&) {
        throw;
    } catch (const std::exception&) {
        throw SupabaseAuthAPIError(SupabaseAuthAPIError::Kind::client, "unreadable user: not JSON");
    }
}

// An access token whose expiry is unreadable or reached (exp 1000 at now 1000) is refreshed
// instead; otherwise it is checked through /user before being kept.
SupabaseSession SupabaseAuthAPI::setSession(const std::string& accessToken, const std::string& refreshToken) {
    const double now = m_clock->now();
    const auto exp = jwtExpiry(accessToken);
    if (!exp || *exp <= now) return refreshSession(refreshToken);
    SupabaseSession session;
    session.user = user(accessToken);
    session.accessToken = accessToken;
    session.refreshToken = refreshToken;
    session.expiresAt = *exp;
    keep(session);
    return session;
}

namespace {

// Refusals that say the service has ended the session already, or will
// not renew it again: a refresh token presented twice ends its family.
bool isSessionGone(const SupabaseAuthAPIError& e) {
    // Any 404 from the service counts as gone, whatever its code; transport and client errors
    // never do.
    static const char* const gone[] = {"session_not_found", "session_expired", "refresh_token_not_found",
                                       "refresh_token_already_used"};
    if (e.kind() != SupabaseAuthAPIError::Kind::api) return false;
    if (e.status() == 404) return true;
    return e.errorCode() && std::ranges::find(gone, *e.errorCode()) != std::end(gone);
}

} // namespace

void SupabaseAuthAPI::signOut(const std::string& scope, const std::string& accessToken, const std::string& refreshToken,
                              double expiresAt) {
    // The stored session goes first, so the local sign-out holds even when the service call below
    // fails.
    m_storage->remove(kSessionKey);
    if (accessToken.empty() && refreshToken.empty())
        throw SupabaseAuthAPIError(SupabaseAuthAPIError::Kind::sessionMissing, "auth session missing");
    std::string bearer = accessToken;
    // A missing token, or one expiring within the margin, is renewed first so the logout call
    // carries a valid bearer.
    if (accessToken.empty() || expiresAt <= m_clock->now() + signOutRenewalMarginSeconds) {
        try {
            bearer = refreshSession(refreshToken).accessToken;
        } catch (const SupabaseAuthAPIError& e) {
            if (!isSessionGone(e)) throw;
            Log::info("[auth] the auth service had already ended the session: " + e.summary());
            return;
        }
        // The renewal only serves the logout: it is never kept.
        m_storage->remove(kSessionKey);
    }
    // The empty body means no Content-Type header is set.
    const HttpResponse reply = send(request("POST", "/logout?scope=" + percentEncode(scope), bearer, {}));
    if (reply.status >= 200 && reply.status <= 299) return;
    const SupabaseAuthAPIError refusal = errorFromReply(reply);
    // A session the service already ended counts as signed out, not as a failure.
    if (isSessionGone(refusal)) {
        Log::info("[auth] the auth service had already ended the session: " + refusal.summary());
        return;
    }
    throw refusal;
}

} // namespace kestrovel
