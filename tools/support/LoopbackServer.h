#pragma once

// What every stand-in peer does to come up: bind to the loopback address only
// and serve on a thread of its own.

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace kestrovel::tools {

// httplib's default options add SO_REUSEPORT, with which a second server
// "binds" a port that another process already listens on and the kernel then
// splits the connections between the two. SO_REUSEADDR alone still lets a
// stand-in restart on a port whose old connections linger in TIME_WAIT.
inline void exclusivePortOptions(socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Binds `server` to 127.0.0.1 (port 0: any free port) and serves it on
// `thread`. Returns the port, or -1 when it cannot be bound, with the reason
// in `error` when one is given ("127.0.0.1:8787: Address already in use").
// Returns only once the accept loop runs: stop() does nothing before that, so
// a server torn down right away would never shut down.
inline int serveOnLoopback(httplib::Server& server, std::thread& thread, int port, std::string* error = nullptr) {
    server.set_socket_options(exclusivePortOptions);
    errno = 0;
    const int bound =
        port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        const int cause = errno;
        if (error)
            *error = "127.0.0.1:" + std::to_string(port) + ": " +
                     (cause != 0 ? std::strerror(cause) : std::string("cannot listen"));
        return -1;
    }
    thread = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return bound;
}

} // namespace kestrovel::tools
