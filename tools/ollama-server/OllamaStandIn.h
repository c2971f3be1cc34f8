#pragma once

// A stand-in for the local Ollama server: answers POST /api/chat on
// 127.0.0.1 from a per-model script and records every request, so tests and
// demos can drive the local model client through every reply it must survive.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace kestrovel::tools {

// One scripted answer to a chat request.
struct OllamaReply {
    std::string content; // message.content
    int status = 200;    // a non-2xx status answers {"error": errorText}
    std::string errorText = "internal error";
    double delaySeconds = 0;            // wait before answering
    bool dropConnection = false;        // send headers, then close without a body
    std::optional<std::string> rawBody; // the whole body as given (for non-JSON or odd replies)
    std::optional<int> promptEvalCount = 10;
    std::optional<int> evalCount = 5;
    std::string doneReason = "stop";

    static OllamaReply text(std::string content) {
        OllamaReply r;
        r.content = std::move(content);
        return r;
    }
};

struct OllamaRecordedRequest {
    std::string model;
    std::string body;    // as received
    nlohmann::json json; // parsed body (null when it did not parse)
    std::string contentType;
};

class OllamaStandIn {
public:
    using Responder = std::function<OllamaReply(const nlohmann::json& request)>;

    // Binds 127.0.0.1 on `port` (0: any free port) and starts serving. Without
    // keep-alive every reply closes its connection, so the server stops at
    // once even while a client still holds pooled connections.
    explicit OllamaStandIn(int port = 0, bool keepAlive = false);
    ~OllamaStandIn();
    OllamaStandIn(const OllamaStandIn&) = delete;
    OllamaStandIn& operator=(const OllamaStandIn&) = delete;

    int port() const { return m_port; }
    bool listening() const { return m_port > 0; }
    // "http://127.0.0.1:<port>"
    std::string endpoint() const;

    // Replies are used in order per model; when a model's queue is empty its
    // responder answers, else its fallback reply. A model with none of them
    // is unknown and gets 404 like a model that was never pulled.
    void enqueue(const std::string& model, OllamaReply reply);
    void setFallback(const std::string& model, OllamaReply reply);
    void setResponder(const std::string& model, Responder responder);

    std::vector<OllamaRecordedRequest> requests() const;
    std::vector<OllamaRecordedRequest> requests(const std::string& model) const;
    void clearRequests();

private:
    struct ModelScript {
        std::deque<OllamaReply> queue;
        std::optional<OllamaReply> fallback;
        Responder responder;
    };
    static std::string normalizedModel(const std::string& name);
    std::optional<OllamaReply> nextReply(const std::string& model, const nlohmann::json& request);
    bool waitOrStop(double seconds);

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_stopSignal;
    bool m_stopping = false;
    std::map<std::string, ModelScript> m_scripts;
    std::vector<OllamaRecordedRequest> m_requests;
};

} // namespace kestrovel::tools
