// The token seam of the service clients: a fresh settings snapshot and the
// session service's token on every request.

#include "auth/ServerAccessConfig.h"

#include "support/AuthTestSupport.h"

#include <gtest/gtest.h>

namespace kestrovel {
namespace {

using test::makeSession;

TEST(ServerAccessConfigTest, StrictPassesTokenFailuresOnAndBestEffortDropsThem) {
    test::ServiceRig rig;
    int snapshots = 0;
    auto settings = [&snapshots] {
        ++snapshots;
        HeartbeatRuntimeConfig c;
        c.serverURL = "https://hb.example/" + std::to_string(snapshots);
        return c;
    };
    auto strict = ServerAccessConfig::strict(settings, rig.service);
    auto bestEffort = ServerAccessConfig::bestEffort(settings, rig.service);

    try {
        (void)strict();
        ADD_FAILURE();
    } catch (const AuthError& e) {
        EXPECT_EQ(e, AuthError::notSignedIn());
    }
    const ServiceConfig anonymous = bestEffort();
    EXPECT_EQ(anonymous.accessToken, std::nullopt);
    EXPECT_EQ(anonymous.serverURL, "https://hb.example/2"); // read afresh every time

    rig.service->adopt(makeSession("held", "r", rig.now() + 3600));
    EXPECT_EQ(strict().accessToken, "held");
    EXPECT_EQ(bestEffort().accessToken, "held");

    // After a 401 the heartbeat client asks for a token fresh from the service.
    rig.store(makeSession("held", "r", rig.now() + 3600));
    EXPECT_EQ(ServerAccessConfig::tokenRefresher(rig.service)(), "access-1");
    EXPECT_EQ(strict().accessToken, "access-1");
    EXPECT_EQ(rig.client->refreshTokensSeen(), std::vector<std::string>{"r"});
}

} // namespace
} // namespace kestrovel
