/*
 * Checks the logind idle-sleep backend against a FakeLogind on a private D-Bus daemon, which the
 * fixture presents as the system bus through DBUS_SYSTEM_BUS_ADDRESS. The tests cover the
 * arguments of the inhibitor lock and how long it lives around an operation run by
 * NoIdleSleepAssertion. They also check that each create call gets its own lock and that a refusal
 * comes back as a negative errno. Finally they check the fallback to the null backend when no
 * logind answers.
 */
#include "platform/linux/LogindIdleSleepAssertion.h"

#include "scan/IdleSleepPreventing.h"
#include "support/FakeLogind.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

namespace kestrovel {
namespace {

// The backend talks to "the system bus"; here that is a bus of the test's
// own, where a stand-in logind answers.
class LogindAssertion : public ::testing::Test {
protected:
    test::PrivateBus bus;
    void SetUp() override {
        // Without a running daemon every later step would talk to no bus, so the test stops here.
        // The address is set before any test creates a backend.
        ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    }
    // Unset so this fixture's bus address does not reach later tests in the same process.
    void TearDown() override { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
};

TEST_F(LogindAssertion, HoldsAnIdleInhibitorForTheOperationOnly) {
    test::FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ready());
    auto backend = platform::IdleSleepAssertion::system();
    ASSERT_TRUE(dynamic_cast<platform::LogindIdleSleepAssertion*>(backend.get()));

    NoIdleSleepAssertion preventer(backend);
    bool heldDuring = false;
    // The check inside the operation waits for one held lock, and the check after it waits for
    // none, so the lock spans only the call.
    preventer.withNoIdleSleep("Kestrovel scheduled scan", [&] { heldDuring = logind.waitForHeldLocks(1); });
    EXPECT_TRUE(heldDuring);
    EXPECT_TRUE(logind.waitForHeldLocks(0));
    // Exactly one Inhibit call is expected: what=idle, mode=block, who fixed to Kestrovel, and why
    // taken from the operation's reason.
    ASSERT_EQ(logind.calls().size(), 1u);
    const auto call = logind.calls()[0];
    EXPECT_EQ(call.what, "idle");
    EXPECT_EQ(call.who, "Kestrovel");
    EXPECT_EQ(call.why, "Kestrovel scheduled scan");
    EXPECT_EQ(call.mode, "block");
}

TEST_F(LogindAssertion, OverlappingAssertionsAreSeparateLocks) {
    test::FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ready());
    platform::LogindIdleSleepAssertion backend;
    uint32_t a = 0, b = 0;
    ASSERT_EQ(backend.create("one", a), 0);
    ASSERT_EQ(backend.create("two", b), 0);
    EXPECT_NE(a, b);
    EXPECT_TRUE(logind.waitForHeldLocks(2));
    backend.release(a);
    EXPECT_TRUE(logind.waitForHeldLocks(1));
    // Releasing an id a second time is expected to do nothing and to leave b's lock held.
    backend.release(a); // already released: nothing
    backend.release(b);
    EXPECT_TRUE(logind.waitForHeldLocks(0));
}

TEST_F(LogindAssertion, RefusalIsANonZeroStatus) {
    test::FakeLogind logind(bus.address(), /*refuse=*/true);
    ASSERT_TRUE(logind.ready());
    platform::LogindIdleSleepAssertion backend;
    uint32_t id = 0;
    EXPECT_EQ(backend.create("why", id), -EACCES);
}

TEST_F(LogindAssertion, WithoutLogindTheNullBackendStandsIn) {
    // No FakeLogind runs on this bus, so system() picks the null backend. It does the same with an
    // address that points at no socket.
    EXPECT_FALSE(platform::LogindIdleSleepAssertion::isAvailable());
    EXPECT_TRUE(dynamic_cast<platform::NullIdleSleepAssertion*>(platform::IdleSleepAssertion::system().get()));
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_TRUE(dynamic_cast<platform::NullIdleSleepAssertion*>(platform::IdleSleepAssertion::system().get()));
    platform::LogindIdleSleepAssertion backend;
    uint32_t id = 0;
    // Creating directly on the logind backend still fails with a negative status instead of
    // throwing.
    EXPECT_LT(backend.create("why", id), 0);
}

} // namespace
} // namespace kestrovel
