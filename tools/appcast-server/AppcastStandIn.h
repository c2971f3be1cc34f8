#pragma once

// An update feed on loopback: serves one appcast document at /appcast.xml
// with the status the test or the person trying it chooses, and counts the
// requests. It serves no archives: the application never downloads one.

#include <memory>
#include <string>

namespace kestrovel::standin {

class AppcastStandIn {
public:
    explicit AppcastStandIn(int port = 0);
    ~AppcastStandIn();
    AppcastStandIn(const AppcastStandIn&) = delete;
    AppcastStandIn& operator=(const AppcastStandIn&) = delete;

    int port() const;
    // http://127.0.0.1:<port>/appcast.xml
    std::string feedURL() const;

    void setFeed(std::string body, int status = 200);
    // Holds every answer this long (until the stand-in goes).
    void setHangSeconds(double seconds);
    int requestCount() const;
    // The Accept header of the last request.
    std::string lastAccept() const;

    // A feed with one item on the default channel.
    static std::string feedWithItem(const std::string& version, const std::string& shortVersion,
                                    const std::string& link);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace kestrovel::standin
