#pragma once

// A local stand-in of the hosted heartbeat service, for tests and for trying
// the programs by hand. It listens on 127.0.0.1 only, checks the bearer token,
// verifies device signatures against the keys registered with it, answers
// every endpoint with a plausible default, lets a script override replies
// (status, body, delay, dropped connection) and records what it received.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel::standin {

struct ScriptedReply {
    int status = 200;
    std::string body;
    double delaySeconds = 0;
    // Sends the headers and part of the body, then closes the connection.
    bool dropConnection = false;
    std::string contentType = "application/json";
    // Further reply headers, e.g. a Location for a redirect.
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// A reply made from the request's body (the JSON text as received).
using Responder = std::function<ScriptedReply(const std::string& requestBody)>;

// Sort and sort-deep verdicts by words in an item's subject or body (case
// sensitive): an item with a flag word is flagged with its subject as blurb,
// one with a review word is sent to review by the sort and flagged by
// sort-deep; the rest are dropped. Rank keeps the order it was given.
Responder keywordVerdicts(const std::string& path, std::vector<std::string> flagWords,
                          std::vector<std::string> reviewWords);

enum class SignatureCheck { absent, valid, invalid };

struct ReceivedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool bearerAccepted = false;
    SignatureCheck signature = SignatureCheck::absent;
    std::string signatureProblem;

    std::optional<std::string> header(const std::string& name) const;
};

class HeartbeatStandIn {
public:
    explicit HeartbeatStandIn(std::string accessToken = "test-token");
    ~HeartbeatStandIn();
    HeartbeatStandIn(const HeartbeatStandIn&) = delete;
    HeartbeatStandIn& operator=(const HeartbeatStandIn&) = delete;

    // Binds 127.0.0.1 (port 0: any free port) and serves on a thread of its own.
    void start(int port = 0);
    void stop();
    int port() const;
    std::string baseURL() const;

    // Further bearer tokens that are accepted (for example a refreshed one).
    void acceptToken(const std::string& token);
    // Requests whose signature fails verification get 401 (default on).
    void setRejectInvalidSignatures(bool reject);

    // Replies for `method` + `path`, used in order before the defaults apply.
    void script(const std::string& method, const std::string& path, std::vector<ScriptedReply> replies);
    void clearScripts();
    // Answers `method` + `path` whenever no scripted reply is queued for it.
    void respond(const std::string& method, const std::string& path, Responder responder);

    std::vector<ReceivedRequest> received() const;
    std::vector<ReceivedRequest> received(const std::string& path) const;
    void clearReceived();
    // Called on the serving thread with each request as it arrives, before it
    // is answered: whoever prints it has done so by the time the client has
    // its reply.
    void onRequest(std::function<void(const ReceivedRequest&)> observer);

    // The Base64 X9.63 public key registered under `deviceId`.
    std::optional<std::string> registeredPublicKey(const std::string& deviceId) const;
    std::size_t registeredDeviceCount() const;

    // Checks one request's device signature against a Base64 X9.63 key.
    // Returns the problem, or nothing when it verifies.
    static std::optional<std::string> verifySignature(const std::string& publicKeyBase64, const std::string& method,
                                                      const std::string& path, const std::string& timestamp,
                                                      const std::string& nonce, const std::string& body,
                                                      const std::string& signatureBase64);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace kestrovel::standin
