/*
 * Serves the heartbeat, config, feedback, device and account routes on loopback for tests. It
 * checks a bearer token and, for requests naming a device, an ECDSA P-256 signature against the
 * key that device registered. Every request to these routes goes through Impl::handle on the
 * server thread. There it is recorded and shown to the observer first, then refused with 401 for a
 * bad token or, when rejection is on, a bad signature. Otherwise it is answered by the next queued
 * scripted reply, else a responder, else defaultReply. One mutex guards tokens, scripts,
 * responders, records and devices. start() begins serving; stop() or the destructor shuts down and
 * also cuts scripted delays short.
 */
#include "HeartbeatStandIn.h"

#include "FeedbackReply.h"

#include <httplib.h>

#include "../support/LoopbackServer.h"
#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace kestrovel::standin {

namespace {

using nlohmann::json;

// Compares header names without regard to ASCII case, so header("authorization") finds
// "Authorization".
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::optional<std::string> base64Decode(const std::string& text) {
    // Only padded input in whole 4-character groups is accepted, so an empty string fails. For
    // example, "QQ==" decodes to 3 bytes with n = 3, pad = 2, leaving 1 byte.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    // EVP_DecodeBlock counts the zero bytes the padding stands for, so they are trimmed below; a
    // negative result means invalid characters.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    size_t pad = 0;
    if (text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Lowercase hex of the SHA-256 digest, high nibble first, so byte 0xA5 becomes "a5". This is the
// form in which the body enters the signed text.
std::string sha256Hex(const std::string& bytes) {
    unsigned char d[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

EVP_PKEY* publicKeyFromX963(const std::string& point) {
    // Accepts only a 65-byte uncompressed point, 0x04 followed by 32-byte X and Y, on P-256. The
    // result is nullptr on any failure, otherwise a key the caller must free.
    if (point.size() != 65 || static_cast<unsigned char>(point[0]) != 0x04) return nullptr;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY* pkey = nullptr;
    if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1)
        params = OSSL_PARAM_BLD_to_param(bld);
    // Each step runs only if the one before succeeded, so a single cleanup path frees whatever was
    // made; the OpenSSL free functions accept null.
    EVP_PKEY_CTX* ctx = params ? EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr) : nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return pkey;
}

struct Script {
    std::deque<ScriptedReply> replies;
};

} // namespace

std::optional<std::string> ReceivedRequest::header(const std::string& name) const {
    // The first matching header in arrival order wins.
    for (const auto& [n, v] : headers)
        if (equalsIgnoringCase(n, name)) return v;
    return std::nullopt;
}

// Returns nullopt when the signature verifies, otherwise a short reason that handle stores as
// signatureProblem.
std::optional<std::string> HeartbeatStandIn::verifySignature(const std::string& publicKeyBase64,
                                                             const std::string& method, const std::string& path,
                                                             const std::string& timestamp, const std::string& nonce,
                                                             const std::string& body,
                                                             const std::string& signatureBase64) {
    auto point = base64Decode(publicKeyBase64);
    if (!point) return "public key is not Base64";
    auto sig = base64Decode(signatureBase64);
    if (!sig) return "signature is not Base64";
    EVP_PKEY* key = publicKeyFromX963(*point);
    if (!key) return "public key is not a P-256 point";
    // The signed text is method, path, timestamp, nonce and body hash joined by newlines, with no
    // trailing newline, for example "POST\n/heartbeat/claim\n<ts>\n<nonce>\n<hex>". Verification
    // hashes it with SHA-256, and OpenSSL expects the ECDSA signature in DER form.
    std::string text = method + "\n" + path + "\n" + timestamp + "\n" + nonce + "\n" + sha256Hex(body);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    int rc = 0;
    if (ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1)
        rc = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                              reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    // rc stays 0 when the context or init failed, so those cases also report a signature that does
    // not verify.
    if (rc != 1) return "signature does not verify";
    return std::nullopt;
}

struct HeartbeatStandIn::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    // Signalled by stop() so delays in wait() end early.
    std::condition_variable stopping;
    bool stopped = false;
    // Accepted bearer tokens: the constructor's plus any from acceptToken. Nothing here removes
    // one.
    std::set<std::string> tokens;
    bool rejectInvalid = true;
    // Queued replies per (method, path), used front first and ahead of responders.
    std::map<std::pair<std::string, std::string>, Script> scripts;
    std::map<std::pair<std::string, std::string>, Responder> responders;
    std::vector<ReceivedRequest> received;
    std::function<void(const ReceivedRequest&)> observer;
    // Filled by /device/register and read by the signature check in handle.
    std::map<std::string, std::string> devices; // deviceId -> public key
    int nextDevice = 1;

    void handle(const httplib::Request& req, httplib::Response& res);
    // Pops under the lock, so two concurrent requests never get the same scripted reply.
    std::optional<ScriptedReply> nextScripted(const std::string& method, const std::string& path) {
        std::lock_guard lock(mutex);
        auto it = scripts.find({method, path});
        if (it == scripts.end() || it->second.replies.empty()) return std::nullopt;
        ScriptedReply r = it->second.replies.front();
        it->second.replies.pop_front();
        return r;
    }
    std::optional<ScriptedReply> responderReply(const std::string& method, const std::string& path,
                                                const std::string& body) {
        Responder responder;
        {
            std::lock_guard lock(mutex);
            auto it = responders.find({method, path});
            if (it == responders.end()) return std::nullopt;
            responder = it->second;
        }
        return responder(body);
    }
    // Sleeps up to seconds, returning at once if stop() has been or is called meanwhile.
    void wait(double seconds) {
        std::unique_lock lock(mutex);
        stopping.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopped; });
    }
    json defaultReply(const std::string& path, const json& request, int& status, ReceivedRequest& rec);
};

// Built-in answers used when nothing is scripted. A sort body {"items":[{"id":1},{"x":2}]} gets
// {"verdicts":[{"id":1,"decision":"drop"}],...}; items without an id are skipped.
json HeartbeatStandIn::Impl::defaultReply(const std::string& path, const json& body, int& status, ReceivedRequest&) {
    status = 200;
    auto items = [&]() -> json { return body.is_object() && body.contains("items") ? body["items"] : json::array(); };
    if (path == "/heartbeat/claim") {
        // Always claims, echoing slotAt, or null when the body has none.
        return {{"claimed", true}, {"slotAt", body.is_object() && body.contains("slotAt") ? body["slotAt"] : json()}};
    }
    if (path == "/heartbeat/sort" || path == "/heartbeat/sort-deep") {
        json verdicts = json::array();
        for (const auto& item : items())
            if (item.is_object() && item.contains("id")) verdicts.push_back({{"id", item["id"]}, {"decision", "drop"}});
        return {{"verdicts", verdicts}, {"inputTokens", 0}, {"outputTokens", 0}, {"costUsd", 0.0}};
    }
    // Returns the item ids in the order they came.
    if (path == "/heartbeat/rank") {
        json ids = json::array();
        for (const auto& item : items())
            if (item.is_object() && item.contains("id")) ids.push_back(item["id"]);
        return {{"orderedIds", ids}};
    }
    if (path == "/config") return {{"heartbeats_enabled", true}};
    if (path == "/feedback") return feedbackReply(body, status);
    if (path == "/device/register") {
        if (!body.is_object() || !body.contains("publicKey") || !body["publicKey"].is_string()) {
            status = 400;
            return {{"error", "bad_request"}};
        }
        // The lock is taken here because handle holds none when calling defaultReply. Ids run
        // device-1, device-2, and so on; registering the same key twice gives two ids.
        std::lock_guard lock(mutex);
        std::string id = "device-" + std::to_string(nextDevice++);
        devices[id] = body["publicKey"].get<std::string>();
        return {{"deviceId", id}};
    }
    // Every other route, such as /heartbeat/status, /account and the doubled-slash paths, gets 204
    // with no body.
    status = 204;
    return nullptr;
}

void HeartbeatStandIn::Impl::handle(const httplib::Request& req, httplib::Response& res) {
    ReceivedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    // Drops the library's pseudo-headers for connection addresses, so the record holds only what
    // the client sent.
    for (const auto& [n, v] : req.headers)
        if (n != "REMOTE_ADDR" && n != "REMOTE_PORT" && n != "LOCAL_ADDR" && n != "LOCAL_PORT")
            rec.headers.emplace_back(n, v);
    rec.body = req.body;

    auto auth = rec.header("Authorization");
    {
        std::lock_guard lock(mutex);
        // The token is everything after "Bearer " (7 characters), compared exactly against the
        // accepted set.
        rec.bearerAccepted = auth && auth->rfind("Bearer ", 0) == 0 && tokens.count(auth->substr(7)) > 0;
    }
    // The signature is checked only when X-Device-Id is present. Without it, the record's
    // signature field keeps its default and nothing is rejected on that ground.
    if (auto id = rec.header("X-Device-Id")) {
        std::optional<std::string> key;
        {
            std::lock_guard lock(mutex);
            if (auto it = devices.find(*id); it != devices.end()) key = it->second;
        }
        auto ts = rec.header("X-Device-Ts"), nonce = rec.header("X-Device-Nonce"), sig = rec.header("X-Device-Sig");
        // Checked in order, the first problem winning: unknown device, any of the three signature
        // headers missing, then the cryptographic check.
        if (!key)
            rec.signatureProblem = "unknown device";
        else if (!ts || !nonce || !sig)
            rec.signatureProblem = "missing signature headers";
        else if (auto problem = verifySignature(*key, rec.method, rec.path, *ts, *nonce, rec.body, *sig))
            rec.signatureProblem = *problem;
        rec.signature = rec.signatureProblem.empty() ? SignatureCheck::valid : SignatureCheck::invalid;
    }
    bool rejectSignature;
    std::function<void(const ReceivedRequest&)> observe;
    {
        std::lock_guard lock(mutex);
        // Recorded and observed before any refusal, so tests also see requests that get 401. The
        // observer runs on the server thread, outside the lock.
        received.push_back(rec);
        rejectSignature = rejectInvalid && rec.signature == SignatureCheck::invalid;
        observe = observer;
    }
    if (observe) observe(rec);

    // The status report may come from a signed-out user.
    bool tokenOptional = rec.path == "/heartbeat/status" && !auth;
    // A status report with no Authorization header passes; one with a wrong token is still
    // refused.
    if (!rec.bearerAccepted && !tokenOptional) {
        res.status = 401;
        res.set_content(R"({"error":"unauthorized"})", "application/json");
        return;
    }
    // Checked after the token, so a request failing both gets "unauthorized".
    if (rejectSignature) {
        res.status = 401;
        res.set_content(R"({"error":"invalid_signature"})", "application/json");
        return;
    }

    // Precedence: the next queued reply, then a responder, then defaultReply. Scripted and
    // responder replies skip the JSON parsing of the body below.
    auto scripted = nextScripted(rec.method, rec.path);
    if (!scripted) scripted = responderReply(rec.method, rec.path, rec.body);
    if (scripted) {
        // The delay runs before anything is sent; stop() ends it early.
        if (scripted->delaySeconds > 0) wait(scripted->delaySeconds);
        res.status = scripted->status;
        for (const auto& [name, value] : scripted->headers)
            res.set_header(name.c_str(), value);
        if (scripted->dropConnection) {
            // Declares twice the body's length, writes the body once, then returns false, so the
            // client gets a reply shorter than its Content-Length. An empty body becomes 64 spaces
            // so some bytes still arrive.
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

    json body;
    try {
        // An empty body reaches defaultReply as JSON null; invalid JSON gets 400 before it.
        body = rec.body.empty() ? json() : json::parse(rec.body);
    } catch (const std::exception&) {
        res.status = 400;
        res.set_content(R"({"error":"bad_json"})", "application/json");
        return;
    }
    int status = 200;
    json reply = defaultReply(rec.path, body, status, rec);
    res.status = status;
    // A null reply, as in the 204 case, sends no body.
    if (!reply.is_null()) res.set_content(reply.dump(), "application/json");
}

HeartbeatStandIn::HeartbeatStandIn(std::string accessToken) : m_impl(std::make_unique<Impl>()) {
    m_impl->tokens.insert(std::move(accessToken));
    // Replies go out at once rather than waiting on delayed acknowledgements;
    // accepted sockets inherit the option from the listening one.
    m_impl->server.set_socket_options([](socket_t sock) {
        httplib::default_socket_options(sock);
        int yes = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    // Captures the raw Impl pointer. It stays valid because the destructor's stop() joins the
    // server thread before m_impl is freed.
    auto handler = [impl = m_impl.get()](const httplib::Request& req, httplib::Response& res) {
        impl->handle(req, res);
    };
    // Only these routes reach handle; any other path gets the server library's 404 and is not
    // recorded.
    for (const char* path : {"/heartbeat/claim", "/heartbeat/sort", "/heartbeat/sort-deep", "/heartbeat/rank",
                             "/heartbeat/status", "/device/register", "/feedback"})
        m_impl->server.Post(path, handler);
    m_impl->server.Get("/config", handler);
    m_impl->server.Delete("/account", handler);
    // Paths that reach us with a doubled slash are still recorded.
    m_impl->server.Post(R"(//.*)", handler);
    m_impl->server.Get(R"(//.*)", handler);
    m_impl->server.Delete(R"(//.*)", handler);
}

HeartbeatStandIn::~HeartbeatStandIn() {
    stop();
}

// Nothing is served until this is called; port 0 picks a free port. A failed bind throws with the
// library's error text.
void HeartbeatStandIn::start(int port) {
    std::string error;
    m_impl->port = tools::serveOnLoopback(m_impl->server, m_impl->thread, port, &error);
    if (m_impl->port <= 0) throw std::runtime_error("heartbeat stand-in cannot listen on " + error);
}

// Also run by the destructor. stopped is never reset, so once stop() has run, any later scripted
// delay returns at once.
void HeartbeatStandIn::stop() {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopped = true;
    }
    m_impl->stopping.notify_all();
    m_impl->server.stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

int HeartbeatStandIn::port() const {
    return m_impl->port;
}
std::string HeartbeatStandIn::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(m_impl->port);
}

// Adds to the accepted set; earlier tokens stay valid.
void HeartbeatStandIn::acceptToken(const std::string& token) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->tokens.insert(token);
}

// Rejection is on by default and applies to requests handled after the change.
void HeartbeatStandIn::setRejectInvalidSignatures(bool reject) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->rejectInvalid = reject;
}

// Appends to any replies still queued for this (method, path) rather than replacing them.
void HeartbeatStandIn::script(const std::string& method, const std::string& path, std::vector<ScriptedReply> replies) {
    std::lock_guard lock(m_impl->mutex);
    auto& s = m_impl->scripts[{method, path}];
    for (auto& r : replies)
        s.replies.push_back(std::move(r));
}

// Removes responders too, not just queued replies.
void HeartbeatStandIn::clearScripts() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->scripts.clear();
    m_impl->responders.clear();
}

// One responder per (method, path), and a new one replaces the old. It is asked only when no
// scripted reply is queued.
void HeartbeatStandIn::respond(const std::string& method, const std::string& path, Responder responder) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->responders[{method, path}] = std::move(responder);
}

// Builds a responder that answers sort requests from keywords. Invalid JSON gets 400, and items
// without an id are skipped. With flag word "invoice" and review word "meeting", an item whose
// body says "meeting at noon" gets review from /heartbeat/sort but flag from /heartbeat/sort-deep.
Responder keywordVerdicts(const std::string& path, std::vector<std::string> flagWords,
                          std::vector<std::string> reviewWords) {
    const bool deep = path == "/heartbeat/sort-deep";
    return [deep, flagWords = std::move(flagWords), reviewWords = std::move(reviewWords)](const std::string& text) {
        json request;
        try {
            request = json::parse(text);
        } catch (const std::exception&) {
            return ScriptedReply{400, R"({"error":"bad_json"})"};
        }
        // Case-sensitive substring search in subjectOrFirstLine and body. Empty words are ignored,
        // so "" never matches everything.
        const auto has = [](const json& item, const std::vector<std::string>& words) {
            for (const char* key : {"subjectOrFirstLine", "body"}) {
                if (!item.contains(key) || !item[key].is_string()) continue;
                const auto value = item[key].get<std::string>();
                for (const auto& w : words)
                    if (!w.empty() && value.find(w) != std::string::npos) return true;
            }
            return false;
        };
        json verdicts = json::array();
        if (request.is_object() && request.contains("items") && request["items"].is_array()) {
            for (const auto& item : request["items"]) {
                if (!item.is_object() || !item.contains("id")) continue;
                // The blurb is the subject, or "(flagged)" when the item has none.
                const auto subject = item.value("subjectOrFirstLine", std::string("(flagged)"));
                // Flag words win over review words. In the deep path review words also flag, so it
                // never answers review.
                if (has(item, flagWords) || (deep && has(item, reviewWords)))
                    verdicts.push_back({{"id", item["id"]}, {"decision", "flag"}, {"blurb", subject}});
                else if (!deep && has(item, reviewWords))
                    verdicts.push_back({{"id", item["id"]}, {"decision", "review"}});
                else
                    verdicts.push_back({{"id", item["id"]}, {"decision", "drop"}});
            }
        }
        return ScriptedReply{200, json{{"verdicts", verdicts}}.dump()};
    };
}

std::vector<ReceivedRequest> HeartbeatStandIn::received() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->received;
}

// Exact path match, so a doubled-slash request is listed only under its own path.
std::vector<ReceivedRequest> HeartbeatStandIn::received(const std::string& path) const {
    std::lock_guard lock(m_impl->mutex);
    std::vector<ReceivedRequest> out;
    for (const auto& r : m_impl->received)
        if (r.path == path) out.push_back(r);
    return out;
}

// Replaces any earlier observer; it sees each request before any refusal, and an empty function
// turns observation off.
void HeartbeatStandIn::onRequest(std::function<void(const ReceivedRequest&)> observer) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->observer = std::move(observer);
}

void HeartbeatStandIn::clearReceived() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->received.clear();
}

std::optional<std::string> HeartbeatStandIn::registeredPublicKey(const std::string& deviceId) const {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->devices.find(deviceId);
    if (it == m_impl->devices.end()) return std::nullopt;
    return it->second;
}

std::size_t HeartbeatStandIn::registeredDeviceCount() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->devices.size();
}

} // namespace kestrovel::standin
