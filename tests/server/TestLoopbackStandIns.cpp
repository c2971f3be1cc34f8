// The stand-in peers that tests, the demo and people at a terminal start on
// loopback ports.

#include "server/HttpSession.h"

#include "AuthStandIn.h"
#include "HeartbeatStandIn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

using namespace kestrovel;

// A second server on a port that another one already listens on would share
// its connections with it; it must refuse to start and say which port.
TEST(LoopbackStandIns, RefuseToStartOnAPortThatIsTaken) {
    standin::HeartbeatStandIn first;
    first.start();
    const std::string taken = "127.0.0.1:" + std::to_string(first.port());

    standin::HeartbeatStandIn second;
    try {
        second.start(first.port());
        FAIL() << "the heartbeat stand-in started on " << taken << ", which another one holds";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(taken), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    }

    standin::AuthStandIn auth;
    EXPECT_THROW(auth.start(first.port()), std::runtime_error);

    // The first one still answers everything.
    CurlHttpSession session;
    HttpRequest request;
    request.url = first.baseURL() + "/config";
    request.headers.emplace_back("Authorization", "Bearer test-token");
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(session.send(request).status, 200);
    EXPECT_EQ(first.received("/config").size(), 8u);
}

// Whoever prints the requests has done so by the time the client has its
// reply, so the demo shows every request of a program that has exited.
TEST(LoopbackStandIns, TheHeartbeatStandInReportsARequestBeforeAnsweringIt) {
    standin::HeartbeatStandIn server;
    std::atomic<int> seen{0};
    server.onRequest([&seen](const standin::ReceivedRequest& r) {
        if (r.path == "/config") ++seen;
    });
    server.start();
    CurlHttpSession session;
    HttpRequest request;
    request.url = server.baseURL() + "/config";
    request.headers.emplace_back("Authorization", "Bearer test-token");
    for (int i = 1; i <= 3; ++i) {
        session.send(request);
        EXPECT_EQ(seen.load(), i);
    }
}
