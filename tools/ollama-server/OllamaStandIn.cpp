/*
 * Stands in for Ollama's HTTP API on loopback: GET /, /api/version and /api/tags give fixed or
 * script-derived bodies, while POST /api/chat records each request, checks it and answers with the
 * model's next scripted reply. Scripts and the request log share one mutex between the server
 * thread's handlers and the caller's enqueue, setFallback, setResponder and requests calls. Model
 * names are normalized on every lookup, so "llama3" and "llama3:latest" share one script. The
 * destructor raises a stop flag before stopping the server, so replies still in their delay end
 * early.
 */
#include "OllamaStandIn.h"

#include <httplib.h>

#include "../support/LoopbackServer.h"

#include <chrono>

namespace kestrovel::tools {

namespace {

nlohmann::json errorBody(const std::string& text) {
    return nlohmann::json{{"error", text}};
}

// Timing fields are fixed; prompt_eval_count and eval_count are left out of the body entirely when
// the reply clears them.
std::string replyBody(const std::string& model, const OllamaReply& reply) {
    nlohmann::json body = nlohmann::json::object();
    body["model"] = model;
    body["created_at"] = "2026-06-15T08:00:41.512933071Z";
    body["message"] = {{"role", "assistant"}, {"content", reply.content}};
    body["done"] = true;
    body["done_reason"] = reply.doneReason;
    body["total_duration"] = 1200000;
    body["load_duration"] = 100000;
    if (reply.promptEvalCount) body["prompt_eval_count"] = *reply.promptEvalCount;
    body["prompt_eval_duration"] = 500000;
    if (reply.evalCount) body["eval_count"] = *reply.evalCount;
    body["eval_duration"] = 600000;
    return body.dump();
}

} // namespace

OllamaStandIn::OllamaStandIn(int port, bool keepAlive) : m_server(std::make_unique<httplib::Server>()) {
    // With a maximum of one request per connection, every reply closes its connection.
    if (!keepAlive) m_server->set_keep_alive_max_count(1);
    // Headers and body go out in separate writes; without this a kept-alive
    // connection waits for the peer's delayed ACK on every reply.
    m_server->set_tcp_nodelay(true);
    m_server->Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("Ollama is running", "text/plain");
    });
    m_server->Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"version":"0.0.0-standin"})", "application/json");
    });
    // Lists every model that has a script entry under its normalized name, including one whose
    // queue is used up and that has no fallback or responder.
    m_server->Get("/api/tags", [this](const httplib::Request&, httplib::Response& res) {
        nlohmann::json models = nlohmann::json::array();
        {
            std::lock_guard lock(m_mutex);
            for (const auto& [name, script] : m_scripts)
                models.push_back({{"name", name}, {"model", name}});
        }
        res.set_content(nlohmann::json{{"models", models}}.dump(), "application/json");
    });
    // The request is recorded before any check, so empty, unparsable and unknown-model requests
    // all show up in requests().
    m_server->Post("/api/chat", [this](const httplib::Request& req, httplib::Response& res) {
        OllamaRecordedRequest recorded;
        recorded.body = req.body;
        recorded.contentType = req.get_header_value("Content-Type");
        recorded.json = nlohmann::json::parse(req.body, nullptr, false);
        // A body that fails to parse is stored as JSON null rather than as the discarded value.
        if (recorded.json.is_discarded()) recorded.json = nullptr;
        if (recorded.json.is_object() && recorded.json.contains("model") && recorded.json["model"].is_string())
            recorded.model = recorded.json["model"].get<std::string>();
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(recorded);
        }
        // Checks run in order: empty body, non-object body, missing or non-string model (all 400),
        // then no reply for the model (404).
        if (req.body.empty()) {
            res.status = 400;
            res.set_content(errorBody("missing request body").dump(), "application/json");
            return;
        }
        if (!recorded.json.is_object()) {
            res.status = 400;
            res.set_content(errorBody("invalid character in request body").dump(), "application/json");
            return;
        }
        if (recorded.model.empty()) {
            res.status = 400;
            res.set_content(errorBody("model is required").dump(), "application/json");
            return;
        }
        auto reply = nextReply(recorded.model, recorded.json);
        if (!reply) {
            res.status = 404;
            res.set_content(errorBody("model '" + recorded.model + "' not found").dump(), "application/json");
            return;
        }
        if (reply->delaySeconds > 0 && !waitOrStop(reply->delaySeconds)) return;
        if (reply->dropConnection) {
            // Promise a body and never send it: the client sees the connection
            // close in the middle of the response.
            res.set_content_provider(1024, "application/json",
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }
        res.status = reply->status;
        if (reply->rawBody) {
            res.set_content(*reply->rawBody, "application/json; charset=utf-8");
        } else if (reply->status < 200 || reply->status > 299) {
            res.set_content(errorBody(reply->errorText).dump(), "application/json; charset=utf-8");
        } else {
            res.set_content(replyBody(recorded.model, *reply), "application/json; charset=utf-8");
        }
    });

    m_port = tools::serveOnLoopback(*m_server, m_thread, port);
}

// The flag is set under the lock before notifying, so waitOrStop's predicate sees it and cannot
// miss the wake-up; only then is the server stopped and its thread joined.
OllamaStandIn::~OllamaStandIn() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_stopSignal.notify_all();
    if (m_server) m_server->stop();
    if (m_thread.joinable()) m_thread.join();
}

std::string OllamaStandIn::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

// Only a colon after the last slash counts as a tag: "llama3" becomes "llama3:latest", "llama3:8b"
// stays, and "host:5000/llama3" finds no colon past the slash and becomes
// "host:5000/llama3:latest".
std::string OllamaStandIn::normalizedModel(const std::string& name) {
    const auto slash = name.rfind('/');
    const auto colon = name.find(':', slash == std::string::npos ? 0 : slash);
    return colon == std::string::npos ? name + ":latest" : name;
}

void OllamaStandIn::enqueue(const std::string& model, OllamaReply reply) {
    std::lock_guard lock(m_mutex);
    m_scripts[normalizedModel(model)].queue.push_back(std::move(reply));
}

void OllamaStandIn::setFallback(const std::string& model, OllamaReply reply) {
    std::lock_guard lock(m_mutex);
    m_scripts[normalizedModel(model)].fallback = std::move(reply);
}

void OllamaStandIn::setResponder(const std::string& model, Responder responder) {
    std::lock_guard lock(m_mutex);
    m_scripts[normalizedModel(model)].responder = std::move(responder);
}

// Queue first, then responder, then fallback; a script with none left returns nullopt and the chat
// handler answers 404. The responder is copied and called outside the lock, so it can call enqueue
// or the other setters without deadlocking and does not hold up other requests.
std::optional<OllamaReply> OllamaStandIn::nextReply(const std::string& model, const nlohmann::json& request) {
    Responder responder;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_scripts.find(normalizedModel(model));
        if (it == m_scripts.end()) return std::nullopt;
        auto& script = it->second;
        if (!script.queue.empty()) {
            OllamaReply reply = std::move(script.queue.front());
            script.queue.pop_front();
            return reply;
        }
        if (!script.responder) return script.fallback;
        responder = script.responder;
    }
    return responder(request);
}

// True when the full delay passed; false as soon as m_stopping is set. The predicate also covers
// spurious wake-ups.
bool OllamaStandIn::waitOrStop(double seconds) {
    std::unique_lock lock(m_mutex);
    return !m_stopSignal.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return m_stopping; });
}

std::vector<OllamaRecordedRequest> OllamaStandIn::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Both sides are normalized, so asking for "llama3" also returns requests that named
// "llama3:latest".
std::vector<OllamaRecordedRequest> OllamaStandIn::requests(const std::string& model) const {
    std::lock_guard lock(m_mutex);
    std::vector<OllamaRecordedRequest> out;
    for (const auto& r : m_requests)
        if (normalizedModel(r.model) == normalizedModel(model)) out.push_back(r);
    return out;
}

void OllamaStandIn::clearRequests() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

} // namespace kestrovel::tools
