// crash-collector [--port N] [--mode accept|429|500|503|hang|reset]
//                 [--rate-limits VALUE] [--retry-after SECONDS]:
// a loopback crash-reporting collector that prints every envelope it accepts;
// VALUE goes out as "X-Sentry-Rate-Limits" on every reply.
#include "CrashCollectorStandIn.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    using kestrovel::standin::CrashCollectorStandIn;
    // Port 0 lets the collector take any free port; the DSN printed below tells clients which one.
    int port = 0;
    CrashCollectorStandIn::Mode mode = CrashCollectorStandIn::Mode::accept;
    std::optional<std::string> rateLimits;
    std::optional<std::string> retryAfter = "60";
    // Each flag needs a following value. A flag without one, or any other argument, prints the
    // usage and exits with 2.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--mode" && i + 1 < argc) {
            const std::string m = argv[++i];
            // Modes are named by the status they make the collector answer with. "accept" keeps
            // the default, and any other unknown name exits with 2.
            if (m == "429")
                mode = CrashCollectorStandIn::Mode::rateLimited;
            else if (m == "500")
                mode = CrashCollectorStandIn::Mode::serverError;
            else if (m == "503")
                mode = CrashCollectorStandIn::Mode::unavailable;
            else if (m == "hang")
                mode = CrashCollectorStandIn::Mode::hang;
            else if (m == "reset")
                mode = CrashCollectorStandIn::Mode::reset;
            else if (m != "accept") {
                std::fprintf(stderr, "unknown mode %s\n", m.c_str());
                return 2;
            }
        } else if (arg == "--rate-limits" && i + 1 < argc) {
            rateLimits = argv[++i];
        } else if (arg == "--retry-after" && i + 1 < argc) {
            retryAfter = argv[++i];
        } else {
            std::fprintf(stderr, "usage: crash-collector [--port N] [--mode accept|429|500|503|hang|reset] "
                                 "[--rate-limits VALUE] [--retry-after SECONDS]\n");
            return 2;
        }
    }
    CrashCollectorStandIn collector(port);
    // The constructor already serves; a port <= 0 means it could not bind.
    if (collector.port() <= 0) {
        std::fprintf(stderr, "crash-collector: cannot listen on 127.0.0.1:%d (is the port taken?)\n", port);
        return 1;
    }
    // A one-hour hang, so in hang mode requests stay unanswered for the whole session; other modes
    // ignore the value.
    collector.setMode(mode, 3600);
    collector.setLimitHeaders(rateLimits, retryAfter);
    // Printed as NAME=value so it can be pasted into or evaluated by a shell, then flushed so a
    // pipe sees it at once.
    std::printf("KV_SENTRY_DSN=%s\n", collector.dsn().c_str());
    std::fflush(stdout);
    // Index of the first envelope not yet printed. envelopes() only grows here, so each envelope
    // is printed once, raw, followed by a ---- separator.
    std::size_t shown = 0;
    // Runs until the process is killed; there is no shutdown path.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto envelopes = collector.envelopes();
        for (; shown < envelopes.size(); ++shown) {
            std::printf("%s", envelopes[shown].raw.c_str());
            std::printf("----\n");
            std::fflush(stdout);
        }
    }
}
