// The built KestrovelScheduler signed in through a keyring that is locked:
// a real gnome-keyring on a private bus, which this program's session bus
// and the helper's point at (support/LockedKeyring.h). The helper runs unseen
// and never prompts, so it cannot read the session; the due slot is left for
// a pass that can, instead of being run as if nobody were signed in.

#include "support/HelperKit.h"
#include "support/LockedKeyring.h"

#include <gtest/gtest.h>

namespace kestrovel {
namespace {

const auto* const keyringEnvironment = ::testing::AddGlobalTestEnvironment(new test::LockedKeyringEnvironment);

const std::string kDueSlotZone = test::zoneWithLocalHour(12);

TEST(HelperOverALockedKeyring, LeavesTheSlotWithoutPromptingAndRunsItOnceUnlocked) {
    test::LockedKeyring* keyring = test::LockedKeyringEnvironment::keyring();
    if (!keyring) {
        if (!test::LockedKeyringEnvironment::skipAllowed())
            FAIL() << "no private gnome-keyring: " << test::LockedKeyringEnvironment::reason();
        GTEST_SKIP() << "no private gnome-keyring: " << test::LockedKeyringEnvironment::reason();
    }
    test::HelperKit kit;
    kit.prepare();
    test::SignedInScan scan(kit);
    scan.prepare([](standin::HeartbeatStandIn&) {});
    ASSERT_TRUE(keyring->lock());
    // Any prompt would take this answer and unlock the keyring.
    keyring->answerWithPassword();

    const double slot = test::dueSlotNow(kDueSlotZone);
    EXPECT_EQ(kit.runPass(kDueSlotZone, 120), 0);
    EXPECT_EQ(kit.loggedCount("[scheduler] skipped_keyring_locked slot=" + test::iso(slot)), 1u) << kit.log();
    EXPECT_TRUE(keyring->answerPending()) << "the helper prompted";
    EXPECT_EQ(keyring->isLocked(), true);
    auto db = kit.store();
    auto fires = db.recentSchedulerFires(10);
    ASSERT_EQ(fires.size(), 1u);
    EXPECT_EQ(fires[0].outcome, SchedulerFireOutcome::launched);
    EXPECT_EQ(fires[0].selectedSlotAt, slot);
    EXPECT_TRUE(fires[0].finishedAt);
    EXPECT_TRUE(db.recentRuns(10).empty());
    EXPECT_TRUE(scan.service->received("/heartbeat/sort").empty());

    // Unlocked as the desktop's login does it: the next pass runs the slot.
    ASSERT_TRUE(keyring->unlockWithoutPrompt());
    EXPECT_EQ(kit.runPass(kDueSlotZone, 120), 0);
    EXPECT_EQ(kit.loggedCount("skipped_keyring_locked"), 1u) << kit.log();
    EXPECT_TRUE(kit.logged("[scheduler] ran slot=" + test::iso(slot) + " coalesced=<coalesced:4>")) << kit.log();
    const auto runs = db.recentRuns(10);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].scheduledSlotAt, slot);
    EXPECT_EQ(runs[0].status, HeartbeatRun::Status::success) << runs[0].summary;
    EXPECT_FALSE(scan.service->received("/heartbeat/sort").empty());
}

} // namespace
} // namespace kestrovel
