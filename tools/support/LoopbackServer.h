#pragma once

// What every stand-in peer does to come up: bind to the loopback address only
// and serve on a thread of its own.

#include <httplib.h>

#include <chrono>
#include <thread>

namespace kestrovel::tools {

// Binds `server` to 127.0.0.1 (port 0: any free port) and serves it on
// `thread`. Returns the port, or -1 when it cannot be bound. Returns only once
// the accept loop runs: stop() does nothing before that, so a server torn
// down right away would never shut down.
inline int serveOnLoopback(httplib::Server& server, std::thread& thread, int port) {
    const int bound =
        port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) return -1;
    thread = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return bound;
}

} // namespace kestrovel::tools
