// The heartbeat service stand-in, by hand:
//   heartbeat-server [--port N] [--token T] [--flag WORD]... [--review WORD]...
// Serves on 127.0.0.1 until interrupted and prints each request it receives.
// Items whose subject or body holds a --flag word are flagged, a --review word
// sends them through sort-deep (which flags them); everything else is dropped.

#include "HeartbeatStandIn.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) {
    g_stop = 1;
}
} // namespace

int main(int argc, char** argv) {
    int port = 8787;
    std::string token = "dev-token";
    std::vector<std::string> flagWords;
    std::vector<std::string> reviewWords;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc)
            port = std::atoi(argv[++i]);
        else if (a == "--token" && i + 1 < argc)
            token = argv[++i];
        else if (a == "--flag" && i + 1 < argc)
            flagWords.push_back(argv[++i]);
        else if (a == "--review" && i + 1 < argc)
            reviewWords.push_back(argv[++i]);
        else {
            std::cerr << "usage: heartbeat-server [--port N] [--token T] [--flag WORD]... [--review WORD]...\n";
            return 2;
        }
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    kestrovel::standin::HeartbeatStandIn server(token);
    if (!flagWords.empty() || !reviewWords.empty()) {
        for (const char* path : {"/heartbeat/sort", "/heartbeat/sort-deep"})
            server.respond("POST", path, kestrovel::standin::keywordVerdicts(path, flagWords, reviewWords));
    }
    // Each request is printed, and flushed, before it is answered, so a reader
    // of this output sees every request a finished client made.
    std::mutex printing;
    server.onRequest([&printing](const kestrovel::standin::ReceivedRequest& r) {
        std::lock_guard lock(printing);
        std::cout << r.method << " " << r.path << " bearer=" << (r.bearerAccepted ? "ok" : "refused")
                  << " signature="
                  << (r.signature == kestrovel::standin::SignatureCheck::absent  ? "none"
                      : r.signature == kestrovel::standin::SignatureCheck::valid ? "valid"
                                                                                 : r.signatureProblem)
                  << " bytes=" << r.body.size() << std::endl;
    });
    try {
        server.start(port);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    std::cout << "heartbeat stand-in on " << server.baseURL() << " (token " << token << ")" << std::endl;
    while (!g_stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.stop();
    return 0;
}
