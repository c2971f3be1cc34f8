// The heartbeat service stand-in, by hand:
//   heartbeat-server [--port N] [--token T]
// Serves on 127.0.0.1 until interrupted and prints each request it receives.

#include "HeartbeatStandIn.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) {
    g_stop = 1;
}
} // namespace

int main(int argc, char** argv) {
    int port = 8787;
    std::string token = "dev-token";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc)
            port = std::atoi(argv[++i]);
        else if (a == "--token" && i + 1 < argc)
            token = argv[++i];
        else {
            std::cerr << "usage: heartbeat-server [--port N] [--token T]\n";
            return 2;
        }
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    kestrovel::standin::HeartbeatStandIn server(token);
    try {
        server.start(port);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    std::cout << "heartbeat stand-in on " << server.baseURL() << " (token " << token << ")" << std::endl;
    std::size_t seen = 0;
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto all = server.received();
        for (; seen < all.size(); ++seen) {
            const auto& r = all[seen];
            std::cout << r.method << " " << r.path << " bearer=" << (r.bearerAccepted ? "ok" : "refused")
                      << " signature="
                      << (r.signature == kestrovel::standin::SignatureCheck::absent  ? "none"
                          : r.signature == kestrovel::standin::SignatureCheck::valid ? "valid"
                                                                                     : r.signatureProblem)
                      << " bytes=" << r.body.size() << std::endl;
        }
    }
    server.stop();
    return 0;
}
