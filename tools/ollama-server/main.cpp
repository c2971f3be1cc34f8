// ollama-server: the stand-in Ollama for demos and manual runs.
//
//   ollama-server [--port N] [--script FILE]
//
// FILE is a JSON object from model name to one reply or a list of replies;
// a reply is {"content": text, "status": n, "delay": seconds, "drop": bool,
// "raw": body, "prompt_eval_count": n, "eval_count": n}. A list is answered in
// order and its last reply repeats. Every request is printed as one line.

#include "OllamaStandIn.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) {
    g_stop = 1;
}

kestrovel::tools::OllamaReply replyFrom(const nlohmann::json& j) {
    kestrovel::tools::OllamaReply r;
    if (j.is_string()) {
        r.content = j.get<std::string>();
        return r;
    }
    r.content = j.value("content", std::string());
    r.status = j.value("status", 200);
    r.delaySeconds = j.value("delay", 0.0);
    r.dropConnection = j.value("drop", false);
    if (j.contains("raw") && j["raw"].is_string()) r.rawBody = j["raw"].get<std::string>();
    if (j.contains("prompt_eval_count")) {
        if (j["prompt_eval_count"].is_number_integer())
            r.promptEvalCount = j["prompt_eval_count"].get<int>();
        else
            r.promptEvalCount.reset();
    }
    if (j.contains("eval_count")) {
        if (j["eval_count"].is_number_integer())
            r.evalCount = j["eval_count"].get<int>();
        else
            r.evalCount.reset();
    }
    return r;
}

} // namespace

int main(int argc, char** argv) {
    int port = 11434;
    std::string scriptPath;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--script") == 0 && i + 1 < argc) {
            scriptPath = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--port N] [--script FILE]\n", argv[0]);
            return 2;
        }
    }

    kestrovel::tools::OllamaStandIn server(port);
    if (!server.listening()) {
        std::fprintf(stderr, "ollama-server: cannot listen on 127.0.0.1:%d (is the port taken?)\n", port);
        return 1;
    }
    if (!scriptPath.empty()) {
        std::ifstream in(scriptPath);
        std::stringstream text;
        text << in.rdbuf();
        auto script = nlohmann::json::parse(text.str(), nullptr, false);
        if (!in || script.is_discarded() || !script.is_object()) {
            std::fprintf(stderr, "ollama-server: %s is not a JSON object\n", scriptPath.c_str());
            return 1;
        }
        for (const auto& [model, replies] : script.items()) {
            if (replies.is_array() && !replies.empty()) {
                for (std::size_t k = 0; k + 1 < replies.size(); ++k)
                    server.enqueue(model, replyFrom(replies[k]));
                server.setFallback(model, replyFrom(replies.back()));
            } else {
                server.setFallback(model, replyFrom(replies));
            }
        }
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::printf("ollama-server listening on %s\n", server.endpoint().c_str());
    std::fflush(stdout);
    std::size_t printed = 0;
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto requests = server.requests();
        for (; printed < requests.size(); ++printed)
            std::printf("POST /api/chat model=%s bytes=%zu\n", requests[printed].model.c_str(),
                        requests[printed].body.size());
        std::fflush(stdout);
    }
    return 0;
}
