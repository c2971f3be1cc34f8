#include "AppcastStandIn.h"

#include "../support/LoopbackServer.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrovel::standin {

struct AppcastStandIn::Impl {
    httplib::Server server;
    std::thread thread;
    int port = -1;
    mutable std::mutex mutex;
    std::condition_variable released;
    bool stopping = false;
    // Until setFeed is called, requests get a single-item feed at version 1 / 1.0 with status 200.
    std::string body = feedWithItem("1", "1.0", "https://kestrovel.app/");
    int status = 200;
    double hangSeconds = 0;
    int requests = 0;
    std::string lastAccept;
};

// The handler takes the mutex before counting, so requestCount and lastAccept always agree with
// the requests already answered.
AppcastStandIn::AppcastStandIn(int port) : m_impl(std::make_unique<Impl>()) {
    Impl& impl = *m_impl;
    impl.server.Get("/appcast.xml", [&impl](const httplib::Request& request, httplib::Response& response) {
        std::unique_lock lock(impl.mutex);
        ++impl.requests;
        impl.lastAccept = request.get_header_value("Accept");
        // wait_for releases the lock while it waits, so setters and other requests go on during a
        // hang; a hang ends early only once the destructor sets stopping.
        if (impl.hangSeconds > 0)
            impl.released.wait_for(lock, std::chrono::duration<double>(impl.hangSeconds),
                                   [&impl] { return impl.stopping; });
        response.status = impl.status;
        // No connection is kept open, so the stand-in stops at once when it goes.
        response.set_header("Connection", "close");
        response.set_content(impl.body, "application/rss+xml");
    });
    // The port actually bound is kept, so passing 0 picks a free port; main treats a result of
    // zero or less as a failed listen.
    impl.port = tools::serveOnLoopback(impl.server, impl.thread, port);
}

// Hanging handlers are woken before server.stop(), so the server thread's join does not have to
// wait out the hang.
AppcastStandIn::~AppcastStandIn() {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    m_impl->released.notify_all();
    m_impl->server.stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

int AppcastStandIn::port() const {
    return m_impl->port;
}

std::string AppcastStandIn::feedURL() const {
    return "http://127.0.0.1:" + std::to_string(port()) + "/appcast.xml";
}

void AppcastStandIn::setFeed(std::string body, int status) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->body = std::move(body);
    m_impl->status = status;
}

void AppcastStandIn::setHangSeconds(double seconds) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->hangSeconds = seconds;
}

int AppcastStandIn::requestCount() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

std::string AppcastStandIn::lastAccept() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->lastAccept;
}

// version goes into the machine-compared version element and shortVersion into both the display
// version and the item title, e.g. ("999", "9.9") gives the title "Kestrovel 9.9".
std::string AppcastStandIn::feedWithItem(const std::string& version, const std::string& shortVersion,
                                         const std::string& link) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
           "  <channel>\n    <title>Kestrovel</title>\n    <item>\n      <title>Kestrovel " +
           shortVersion + "</title>\n      <sparkle:version>" + version +
           "</sparkle:version>\n      <sparkle:shortVersionString>" + shortVersion +
           "</sparkle:shortVersionString>\n      <link>" + link + "</link>\n    </item>\n  </channel>\n</rss>\n";
}

} // namespace kestrovel::standin
