/*
 * Stands in for a token-based auth service on loopback: it runs an authorize step that redirects
 * with a one-time code, exchanges that code through a PKCE check for a signed session, rotates
 * refresh tokens, answers user lookups and logs sessions out. Every request is first recorded and
 * checked for the anon key. A reply queued for its route is then sent in place of the built-in
 * logic, and anything left goes to the route methods. All state (sessions, refresh-token families,
 * pending flows, scripts, the record of requests) sits in Impl behind one mutex. Tests set the
 * clock, the token lifetimes and the reuse rules through the setters while the server thread runs.
 */
#include "AuthStandIn.h"

#include <httplib.h>

#include "../support/LoopbackServer.h"
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

namespace kestrovel::standin {

namespace {

using nlohmann::json;

// Byte-wise ASCII comparison; strings of different length never match.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// EVP_EncodeBlock writes standard padded base64 plus a terminating NUL, which is why one extra
// byte is reserved; the result is then made URL-safe by dropping '=' padding and swapping '+' and
// '/' for '-' and '_'.
std::string base64URL(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    for (char& c : out)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

// Inverse of base64URL: maps the URL alphabet back and pads to a multiple of four, since
// EVP_DecodeBlock accepts only whole groups.
std::optional<std::string> base64URLDecode(std::string text) {
    for (char& c : text)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    const size_t unpadded = text.size();
    while (text.size() % 4)
        text += '=';
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the zero bytes produced by the padding it was given, so the '=' signs
    // added above are subtracted; e.g. 22 chars padded to 24 decode to 18 bytes, less 2, giving
    // 16.
    out.resize(static_cast<size_t>(n) - (text.size() - unpadded));
    return out;
}

// Raw 32-byte digest, not hex; base64URL of it is the S256 challenge form.
std::string sha256(const std::string& bytes) {
    unsigned char d[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(d), len);
}

// Each random byte becomes two lowercase hex digits, so randomHex(12) gives 24 characters.
std::string randomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// 32 hex digits split 8-4-4-4-12, with '4' forced as the first digit of the third group, the
// version-4 marker.
std::string uuid() {
    std::string h = randomHex(16);
    h[12] = '4';
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Only whole seconds are used; the fractional part is written as literal zeros.
std::string isoNow(double t) {
    std::time_t secs = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000Z", &tm);
    return buf;
}

// One link in a session's refresh-token chain: parent is the token it was rotated from, and
// revokedAt feeds the reuse-interval check.
struct RefreshToken {
    std::string sessionId;
    std::optional<std::string> parent;
    bool revoked = false;
    double revokedAt = 0;
};

// activeToken is the newest refresh token of the session; ended is set once the whole family is
// revoked.
struct Session {
    std::string userId;
    std::string activeToken;
    bool ended = false;
};

// What the authorize step saved for one code, checked when the code is exchanged; createdAt drives
// the 300-second expiry.
struct FlowState {
    std::string challenge;
    std::string method;
    double createdAt = 0;
};

// An error reply: HTTP status, error code and message; an empty code asks handle for the
// OAuth-shaped reply instead.
struct Failure {
    int status;
    std::string code;
    std::string message;
};

} // namespace

// Header names are matched without regard to case and the first match wins.
std::optional<std::string> AuthRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (equalsIgnoringCase(n, name)) return v;
    return std::nullopt;
}

struct AuthStandIn::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string anonKey;
    std::string secret;

    mutable std::mutex mutex;
    std::condition_variable stopping;
    bool stopped = false;
    double lifetime = 3600;
    double reuseInterval = 0;
    bool parentReturnsActive = true;
    AuthorizeMode authorizeMode = AuthorizeMode::redirectWithCode;
    std::function<double()> clock;
    std::string userId = uuid();
    std::string email = "ada@example.com";
    std::optional<std::string> fullName = std::string("Ada Lovelace");
    // Queued replies per route key ("authorize", "token:<grant_type>", "user", "logout", "mint"),
    // used first in, first out.
    std::map<std::string, std::deque<AuthReply>> scripts;
    std::vector<std::pair<std::string, AuthRequest>> received; // route, request
    // How many times each refresh-token string was sent, counted even when the request is
    // rejected.
    std::map<std::string, std::size_t> presented;
    std::map<std::string, RefreshToken> tokens;
    std::map<std::string, Session> sessions;
    std::map<std::string, FlowState> flows;

    // The injected clock, if set, replaces wall time everywhere: token expiry, flow expiry and
    // reuse windows.
    double now() const {
        return clock ? clock()
                     : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    // A compact HS256 JWT: base64url header and payload joined by '.', then the base64url
    // HMAC-SHA256 of that text under secret.
    std::string sign(const std::string& payload) const {
        const std::string header = base64URL(R"({"alg":"HS256","typ":"JWT"})");
        const std::string input = header + "." + base64URL(payload);
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
        return input + "." + base64URL(std::string(reinterpret_cast<char*>(mac), len));
    }

    // The claims of a token we signed, or nothing.
    std::optional<json> verify(const std::string& token) const {
        // At least two dots are needed; the signature is everything after the last one and the
        // payload the segment after the first.
        const auto last = token.rfind('.');
        if (last == std::string::npos) return std::nullopt;
        const auto first = token.find('.');
        if (first == last) return std::nullopt;
        const std::string input = token.substr(0, last);
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
        // The signature is recomputed and compared in its encoded form, so a token signed under
        // another secret, or with a changed payload, gets nothing back.
        if (base64URL(std::string(reinterpret_cast<char*>(mac), len)) != token.substr(last + 1)) return std::nullopt;
        auto payload = base64URLDecode(token.substr(first + 1, last - first - 1));
        if (!payload) return std::nullopt;
        try {
            return json::parse(*payload);
        } catch (...) {
            return std::nullopt;
        }
    }

    // The full name goes under both keys when set; when it is unset only the email is sent.
    json metadata() const {
        json m = json::object();
        if (fullName) {
            m["full_name"] = *fullName;
            m["name"] = *fullName;
        }
        m["email"] = email;
        return m;
    }

    json userJSON() const {
        const std::string t = isoNow(now());
        return {{"id", userId},
                {"aud", "authenticated"},
                {"role", "authenticated"},
                {"email", email},
                {"phone", ""},
                {"app_metadata", {{"provider", "google"}, {"providers", {"google"}}}},
                {"user_metadata", metadata()},
                {"identities", json::array()},
                {"created_at", t},
                {"updated_at", t},
                {"is_anonymous", false}};
    }

    // Caller holds the mutex.
    json sessionReply(const std::string& sessionId, const std::string& refreshToken, std::optional<double> life) {
        // life overrides the configured lifetime for this one token, e.g. mint with expires_in 5
        // gives a token whose exp is now plus 5 and expires_in 5.
        const double t = now();
        const double exp = t + (life ? *life : lifetime);
        // A random jti makes every access token distinct, even two issued in the same second for
        // the same session.
        json claims = {{"iss", "http://127.0.0.1/auth/v1"},
                       {"sub", userId},
                       {"aud", "authenticated"},
                       {"exp", static_cast<long long>(exp)},
                       {"iat", static_cast<long long>(t)},
                       {"email", email},
                       {"phone", ""},
                       {"role", "authenticated"},
                       {"session_id", sessionId},
                       {"user_metadata", metadata()},
                       {"is_anonymous", false},
                       {"jti", randomHex(8)}};
        return {{"access_token", sign(claims.dump())},
                {"token_type", "bearer"},
                {"expires_in", static_cast<long long>(exp - t)},
                {"expires_at", static_cast<long long>(exp)},
                {"refresh_token", refreshToken},
                {"user", userJSON()}};
    }

    // Caller holds the mutex. A fresh session id and a root refresh token with no parent, replied
    // with in the session shape.
    json newSession(std::optional<double> life) {
        const std::string sid = uuid();
        const std::string token = randomHex(12);
        sessions[sid] = Session{userId, token, false};
        tokens[token] = RefreshToken{sid, std::nullopt, false, 0};
        return sessionReply(sid, token, life);
    }

    // Caller holds the mutex. Ends the session and stamps every still-live token in its chain as
    // revoked now, so no token of the family can refresh again.
    void revokeFamily(const std::string& sessionId) {
        auto& s = sessions[sessionId];
        s.ended = true;
        for (auto& [t, rt] : tokens)
            if (rt.sessionId == sessionId && !rt.revoked) {
                rt.revoked = true;
                rt.revokedAt = now();
            }
    }

    // Takes the lock itself, so it must be called without it.
    std::optional<AuthReply> nextScripted(const std::string& route) {
        std::lock_guard lock(mutex);
        auto it = scripts.find(route);
        if (it == scripts.end() || it->second.empty()) return std::nullopt;
        AuthReply r = it->second.front();
        it->second.pop_front();
        return r;
    }

    // Waits up to seconds, or until stop, with the lock released during the wait.
    void wait(double seconds) {
        std::unique_lock lock(mutex);
        stopping.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopped; });
    }

    void handle(const std::string& route, const httplib::Request& req, httplib::Response& res);
    void routeAuthorize(const httplib::Request& req, httplib::Response& res);
    std::variant<json, Failure> routeToken(const std::string& grant, const json& body);
    std::variant<json, Failure> routeUser(const httplib::Request& req);
    std::variant<json, Failure> routeLogout(const httplib::Request& req);
};

namespace {

// Two error shapes: a request that carries the API-version header gets code and message; any other
// gets the numeric status as code, error_code and msg. Both carry the code in x-sb-error-code.
void sendError(const httplib::Request& req, httplib::Response& res, const Failure& f) {
    res.status = f.status;
    res.set_header("x-sb-error-code", f.code);
    if (req.has_header("X-Supabase-Api-Version")) {
        res.set_header("X-Supabase-Api-Version", "2024-01-01");
        res.set_content(json{{"code", f.code}, {"message", f.message}}.dump(), "application/json");
    } else {
        res.set_content(json{{"code", f.status}, {"error_code", f.code}, {"msg", f.message}}.dump(),
                        "application/json");
    }
}

// Everything after a case-sensitive "Bearer " prefix; any other Authorization value yields an
// empty string.
std::string bearerOf(const httplib::Request& req) {
    const std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) != 0) return {};
    return auth.substr(7);
}

// 43 to 128 characters from letters, digits and ". _ ~ -".
bool validChallenge(const std::string& c) {
    if (c.size() < 43 || c.size() > 128) return false;
    return std::all_of(c.begin(), c.end(), [](unsigned char ch) {
        return std::isalnum(ch) || ch == '.' || ch == '_' || ch == '~' || ch == '-';
    });
}

// Adds query with '&' if the URL already has a query, else with '?'.
std::string withQuery(const std::string& url, const std::string& query) {
    return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

} // namespace

// The checks run in this order: mode and provider, then that challenge and method come together,
// then the challenge itself, then redirect_to. So a request without PKCE fails at the challenge
// check even though its pair is consistent.
void AuthStandIn::Impl::routeAuthorize(const httplib::Request& req, httplib::Response& res) {
    const std::string provider = req.get_param_value("provider");
    const std::string redirect = req.get_param_value("redirect_to");
    const std::string challenge = req.get_param_value("code_challenge");
    const std::string method = req.get_param_value("code_challenge_method");
    AuthorizeMode mode;
    {
        std::lock_guard lock(mutex);
        mode = authorizeMode;
    }
    if (mode == AuthorizeMode::badRequest || provider != "google")
        return sendError(req, res, {400, "validation_failed", "Unsupported provider: provider is not enabled"});
    if (challenge.empty() != method.empty())
        return sendError(req, res,
                         {400, "validation_failed", "PKCE flow requires code_challenge_method and code_challenge"});
    if (challenge.empty() || !validChallenge(challenge) ||
        !(equalsIgnoringCase(method, "s256") || equalsIgnoringCase(method, "plain")))
        return sendError(req, res, {400, "validation_failed", "invalid code challenge"});
    if (redirect.empty()) return sendError(req, res, {400, "validation_failed", "redirect_to required"});
    // The browser gets a waiting page and no redirect, so followAuthorize returns nothing and the
    // client never sees a code.
    if (mode == AuthorizeMode::neverRedirect) {
        res.status = 200;
        res.set_content("<html><body>Waiting for the provider…</body></html>", "text/html");
        return;
    }
    // The error goes in both the query and the fragment of the redirect, so a client that reads
    // either finds it.
    if (mode == AuthorizeMode::redirectWithError) {
        const std::string q = "error=access_denied&error_description=Access%20denied%20by%20the%20user&"
                              "error_code=access_denied";
        res.status = 302;
        res.set_header("Location", withQuery(redirect, q) + "#" + q + "&sb=");
        return;
    }
    // The code is a uuid tied to the challenge and method; it lives in flows until it is exchanged
    // or found expired.
    const std::string code = uuid();
    {
        std::lock_guard lock(mutex);
        flows[code] = FlowState{challenge, method, now()};
    }
    res.status = 302;
    res.set_header("Location", withQuery(redirect, "code=" + code));
}

// Runs wholly under the mutex, since newSession and sessionReply need it held.
std::variant<json, Failure> AuthStandIn::Impl::routeToken(const std::string& grant, const json& body) {
    std::lock_guard lock(mutex);
    if (grant == "pkce") {
        const std::string code = body.value("auth_code", std::string());
        const std::string verifier = body.value("code_verifier", std::string());
        if (code.empty() || verifier.empty())
            return Failure{400, "validation_failed",
                           "invalid request: both auth code and code verifier should be non-empty"};
        auto it = flows.find(code);
        if (it == flows.end())
            return Failure{404, "flow_state_not_found", "invalid flow state, no valid flow state found"};
        const FlowState flow = it->second;
        // A code older than 300 seconds by now() is dropped and rejected; a test can move the
        // injected clock past this.
        if (now() - flow.createdAt > 300) {
            flows.erase(it);
            return Failure{422, "flow_state_expired", "invalid flow state, flow state has expired"};
        }
        // plain compares the verifier itself; any other saved method (only s256 passes authorize)
        // compares base64url(SHA-256(verifier)) without padding.
        const std::string expected = equalsIgnoringCase(flow.method, "plain") ? verifier : base64URL(sha256(verifier));
        // On a mismatch the flow is kept, so the same code can be tried again with the right
        // verifier.
        if (expected != flow.challenge)
            return Failure{400, "bad_code_verifier", "code challenge does not match previously saved code verifier"};
        // Erased only on success, which makes each code good for one session.
        flows.erase(it);
        return newSession(std::nullopt);
    }
    if (grant == "refresh_token") {
        if (!body.contains("refresh_token") || !body["refresh_token"].is_string() ||
            body["refresh_token"].get<std::string>().empty())
            return Failure{400, "", ""}; // answered in the OAuth shape by the caller
        const std::string token = body["refresh_token"].get<std::string>();
        // Counted before any validity check, so timesPresented includes rejected tokens.
        ++presented[token];
        // Issued tokens are 24 hex characters; anything under 12 is rejected without a lookup.
        if (token.size() < 12) return Failure{400, "validation_failed", "Refresh token is not valid"};
        auto it = tokens.find(token);
        if (it == tokens.end())
            return Failure{400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found"};
        RefreshToken& rt = it->second;
        auto sit = sessions.find(rt.sessionId);
        if (sit == sessions.end()) return Failure{400, "session_not_found", "Session not found"};
        Session& session = sit->second;
        // A live token of an ended session, e.g. one that outlived revokeAllSessions, is reported
        // as expired rather than reused.
        if (session.ended && !rt.revoked)
            return Failure{400, "session_expired", "Invalid Refresh Token: Session Expired (Revoked by Newer Login)"};
        // A spent token is forgiven in two cases: it is the parent of the session's current token
        // (when parentReturnsActive is on), or it was spent no more than reuseInterval seconds
        // ago. Either way the current token comes back unrotated. E.g. A rotated to B; sending A
        // again returns B, while sending A after B has itself rotated to C ends the session.
        if (rt.revoked) {
            const bool parentOfActive = parentReturnsActive && !session.ended &&
                                        tokens[session.activeToken].parent == std::optional<std::string>(token);
            const bool withinReuse = !session.ended && now() - rt.revokedAt <= reuseInterval;
            if (parentOfActive || withinReuse) return sessionReply(rt.sessionId, session.activeToken, std::nullopt);
            // Reuse of a spent token: someone holds a copy. End the family.
            revokeFamily(rt.sessionId);
            return Failure{400, "refresh_token_already_used", "Invalid Refresh Token: Already Used"};
        }
        // Normal rotation: the presented token is spent, a child with it as parent becomes the
        // session's active token, and that child is returned.
        rt.revoked = true;
        rt.revokedAt = now();
        const std::string next = randomHex(12);
        tokens[next] = RefreshToken{rt.sessionId, token, false, 0};
        session.activeToken = next;
        return sessionReply(rt.sessionId, next, std::nullopt);
    }
    // Any other grant type, including a missing one.
    return Failure{400, "invalid_credentials", "unsupported_grant_type"};
}

// Verification runs before taking the lock because verify reads only secret, which is set once in
// the constructor.
std::variant<json, Failure> AuthStandIn::Impl::routeUser(const httplib::Request& req) {
    const std::string token = bearerOf(req);
    if (token.empty()) return Failure{401, "no_authorization", "This endpoint requires a valid Bearer token"};
    auto claims = verify(token);
    std::lock_guard lock(mutex);
    // Any bad signature, missing or non-numeric exp, or exp at or before now() yields the same
    // 403.
    if (!claims || !claims->contains("exp") || !(*claims)["exp"].is_number() || (*claims)["exp"].get<double>() <= now())
        return Failure{403, "bad_jwt", "invalid JWT: unable to parse or verify signature, token is expired"};
    const std::string sid = claims->value("session_id", std::string());
    auto it = sessions.find(sid);
    // A session that is unknown or ended fails even when the token itself is valid and unexpired.
    if (it == sessions.end() || it->second.ended)
        return Failure{403, "session_not_found", "Session from session_id claim in JWT does not exist"};
    return userJSON();
}

// An empty scope means global; local ends only the token's own session, others every session but
// that one, and global all of them.
std::variant<json, Failure> AuthStandIn::Impl::routeLogout(const httplib::Request& req) {
    std::string scope = req.get_param_value("scope");
    if (scope.empty()) scope = "global";
    if (scope != "local" && scope != "global" && scope != "others")
        return Failure{400, "validation_failed", "Unsupported logout scope \"" + scope + "\""};
    // Through routeUser the token must be valid and its session live before anything is revoked;
    // the token is then verified again to read its session id.
    auto user = routeUser(req);
    if (auto* f = std::get_if<Failure>(&user)) return *f;
    auto claims = verify(bearerOf(req));
    std::lock_guard lock(mutex);
    const std::string sid = claims->value("session_id", std::string());
    for (auto& [id, s] : sessions) {
        const bool match = scope == "local" ? id == sid : scope == "others" ? id != sid : true;
        if (match && !s.ended) revokeFamily(id);
    }
    // The empty object is turned into a 204 with no body by handle.
    return json();
}

void AuthStandIn::Impl::handle(const std::string& baseRoute, const httplib::Request& req, httplib::Response& res) {
    AuthRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    // Query parameters are rebuilt as k=v pairs joined by '&', in the order the server library's
    // parameter map keeps them.
    for (const auto& [k, v] : req.params)
        rec.query += (rec.query.empty() ? "" : "&") + k + "=" + v;
    for (const auto& [n, v] : req.headers)
        if (n != "REMOTE_ADDR" && n != "REMOTE_PORT" && n != "LOCAL_ADDR" && n != "LOCAL_PORT")
            rec.headers.emplace_back(n, v);
    rec.body = req.body;
    std::string route = baseRoute;
    // Token requests are keyed by grant, e.g. "token:pkce" or "token:refresh_token", both for
    // recording and for scripts.
    if (route == "token") route += ":" + req.get_param_value("grant_type");
    {
        std::lock_guard lock(mutex);
        // Recorded before the key check, so rejected requests also show up in received() and
        // refreshRequestCount().
        received.emplace_back(route, rec);
    }

    // Authorize is a browser navigation and carries no apikey header, so only the other routes are
    // checked.
    if (route != "authorize") {
        const std::string key = req.get_header_value("apikey");
        if (key.empty()) {
            res.status = 401;
            res.set_content(
                R"({"message":"No API key found in request","hint":"No `apikey` request header or url param was found."})",
                "application/json");
            return;
        }
        if (key != anonKey) {
            res.status = 401;
            res.set_content(
                R"({"message":"Invalid API key","hint":"Double check your Supabase `anon` or `service_role` API key."})",
                "application/json");
            return;
        }
    }

    if (auto scripted = nextScripted(route)) {
        if (route == "token:refresh_token") {
            // The presented count is kept for scripted refreshes too, so timesPresented works
            // either way.
            json body = json::parse(req.body, nullptr, false);
            if (body.is_object() && body.contains("refresh_token") && body["refresh_token"].is_string()) {
                std::lock_guard lock(mutex);
                ++presented[body["refresh_token"].get<std::string>()];
            }
        }
        if (scripted->delaySeconds > 0) wait(scripted->delaySeconds);
        res.status = scripted->status;
        if (scripted->dropConnection) {
            // The declared length is twice the body, and the provider writes the body once and
            // then returns false, so the client gets a cut-off response. An empty body becomes 64
            // spaces so some bytes are still sent before the cut.
            auto body = std::make_shared<std::string>(scripted->body.empty() ? std::string(64, ' ') : scripted->body);
            res.set_content_provider(body->size() * 2, scripted->contentType,
                                     [body](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                             sink.write(body->data(), body->size());
                                             return true;
                                         }
                                         return false;
                                     });
            return;
        }
        res.set_content(scripted->body, scripted->contentType);
        return;
    }

    if (route == "authorize") return routeAuthorize(req, res);

    std::variant<json, Failure> outcome = json();
    if (baseRoute == "token") {
        json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object())
            return sendError(req, res, {400, "bad_json", "Could not parse request body as JSON"});
        outcome = routeToken(req.get_param_value("grant_type"), body);
        // An empty code marks a missing refresh_token, which gets the OAuth invalid_request shape
        // instead of sendError's.
        if (auto* f = std::get_if<Failure>(&outcome); f && f->code.empty()) {
            res.status = 400;
            res.set_content(R"({"error":"invalid_request","error_description":"refresh_token required"})",
                            "application/json");
            return;
        }
    } else if (route == "user") {
        outcome = routeUser(req);
    } else if (route == "logout") {
        outcome = routeLogout(req);
        if (std::holds_alternative<json>(outcome)) {
            res.status = 204;
            return;
        }
    } else if (route == "mint") {
        json body = json::parse(req.body, nullptr, false);
        std::optional<double> life;
        if (body.is_object() && body.contains("expires_in") && body["expires_in"].is_number())
            life = body["expires_in"].get<double>();
        std::lock_guard lock(mutex);
        if (body.is_object() && body.contains("email") && body["email"].is_string())
            email = body["email"].get<std::string>();
        outcome = newSession(life);
    }
    if (auto* f = std::get_if<Failure>(&outcome)) return sendError(req, res, *f);
    res.status = 200;
    res.set_content(std::get<json>(outcome).dump(), "application/json");
}

// The secret signs and verifies every access token, and the anon key must match each request's
// apikey header except on authorize.
AuthStandIn::AuthStandIn(std::string anonKey, std::string jwtSecret) : m_impl(std::make_unique<Impl>()) {
    m_impl->anonKey = std::move(anonKey);
    m_impl->secret = std::move(jwtSecret);
    // One request per connection: a kept-alive connection would hold stop()
    // for the keep-alive time-out.
    m_impl->server.set_keep_alive_max_count(1);
    // TCP_NODELAY keeps small replies from being held back by Nagle's delay.
    m_impl->server.set_socket_options([](socket_t sock) {
        httplib::default_socket_options(sock);
        int yes = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    // Handlers hold a raw pointer to Impl; stop(), run by the destructor, joins the server thread
    // before Impl goes.
    auto route = [impl = m_impl.get()](const char* name) {
        return [impl, name](const httplib::Request& req, httplib::Response& res) { impl->handle(name, req, res); };
    };
    m_impl->server.Get("/auth/v1/authorize", route("authorize"));
    m_impl->server.Post("/auth/v1/token", route("token"));
    m_impl->server.Get("/auth/v1/user", route("user"));
    m_impl->server.Post("/auth/v1/logout", route("logout"));
    m_impl->server.Post("/auth/v1/stand-in/mint", route("mint"));
}

AuthStandIn::~AuthStandIn() {
    stop();
}

// A port of 0 picks a free one; failure to listen throws with the error text from serveOnLoopback.
void AuthStandIn::start(int port) {
    std::string error;
    m_impl->port = tools::serveOnLoopback(m_impl->server, m_impl->thread, port, &error);
    if (m_impl->port <= 0) throw std::runtime_error("auth stand-in cannot listen on " + error);
}

// Stopped is set and waiters are woken before server.stop(), so a scripted delay in progress
// returns instead of holding up the join. A second call, as from the destructor after an explicit
// stop, finds the thread already joined.
void AuthStandIn::stop() {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopped = true;
    }
    m_impl->stopping.notify_all();
    m_impl->server.stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

int AuthStandIn::port() const {
    return m_impl->port;
}

std::string AuthStandIn::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(m_impl->port);
}

void AuthStandIn::setAccessTokenLifetime(double seconds) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->lifetime = seconds;
}

void AuthStandIn::setReuseInterval(double seconds) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->reuseInterval = seconds;
}

void AuthStandIn::setParentReturnsActive(bool on) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->parentReturnsActive = on;
}

void AuthStandIn::setAuthorizeMode(AuthorizeMode mode) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->authorizeMode = mode;
}

// Without id the current user id (a random uuid at start) is kept; the new email and name show in
// replies issued after the call.
void AuthStandIn::setUser(const std::string& email, const std::optional<std::string>& fullName,
                          const std::optional<std::string>& id) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->email = email;
    m_impl->fullName = fullName;
    if (id) m_impl->userId = *id;
}

void AuthStandIn::setClock(std::function<double()> now) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->clock = std::move(now);
}

// Appends to any replies already queued for the route rather than replacing them.
void AuthStandIn::script(const std::string& route, std::vector<AuthReply> replies) {
    std::lock_guard lock(m_impl->mutex);
    auto& q = m_impl->scripts[route];
    for (auto& r : replies)
        q.push_back(std::move(r));
}

void AuthStandIn::clearScripts() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->scripts.clear();
}

// Same as the mint route but without HTTP: returns the session reply as JSON text.
std::string AuthStandIn::mintSession(std::optional<double> lifetimeSeconds) {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->newSession(lifetimeSeconds).dump();
}

void AuthStandIn::revokeAllSessions() {
    std::lock_guard lock(m_impl->mutex);
    for (auto& [id, s] : m_impl->sessions)
        if (!s.ended) m_impl->revokeFamily(id);
}

// Copies in arrival order, without the route keys.
std::vector<AuthRequest> AuthStandIn::received() const {
    std::lock_guard lock(m_impl->mutex);
    std::vector<AuthRequest> out;
    for (const auto& [route, r] : m_impl->received)
        out.push_back(r);
    return out;
}

std::vector<AuthRequest> AuthStandIn::received(const std::string& route) const {
    std::lock_guard lock(m_impl->mutex);
    std::vector<AuthRequest> out;
    for (const auto& [r, req] : m_impl->received)
        if (r == route) out.push_back(req);
    return out;
}

// Counts recorded refresh-grant requests, including those rejected for their key or answered by a
// script.
std::size_t AuthStandIn::refreshRequestCount() const {
    return received("token:refresh_token").size();
}

std::size_t AuthStandIn::timesPresented(const std::string& refreshToken) const {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->presented.find(refreshToken);
    return it == m_impl->presented.end() ? 0 : it->second;
}

// Also resets the presented counts, so timesPresented starts from zero again.
void AuthStandIn::clearReceived() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->received.clear();
    m_impl->presented.clear();
}

std::optional<std::string> AuthStandIn::followAuthorize(const std::string& authorizeURL) const {
    const std::string prefix = baseURL();
    if (authorizeURL.rfind(prefix, 0) != 0) return std::nullopt;
    httplib::Client client("127.0.0.1", m_impl->port);
    client.set_follow_location(false);
    auto res = client.Get(authorizeURL.substr(prefix.size()));
    if (!res || res->status != 302 || !res->has_header("Location")) return std::nullopt;
    return res->get_header_value("Location");
}

std::string AuthStandIn::signJWT(const std::string& payloadJSON) const {
    return m_impl->sign(payloadJSON);
}

} // namespace kestrovel::standin
