// The mark of keychain items still to be removed: one list in the settings
// both programs write, so neither may drop an entry the other added, and an
// entry that names what its item held is removed only as it was read.

#include "foundation/PendingSecretRemoval.h"
#include "platform/UserDefaults.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace kestrovel {
namespace {

using PendingSecretRemoval::Entry;

TEST(PendingSecretRemoval, EntriesNameTheirItemAndRemovalTakesOnlyWhatWasRead) {
    test::TempHome home;
    PlistFileUserDefaults defaults("app.kestrovel.mac");
    // As an earlier version left it: plain accounts.
    defaults.setString(std::string(PendingSecretRemoval::key), "auth-session,device-key");
    EXPECT_EQ(PendingSecretRemoval::entries(defaults),
              (std::vector<Entry>{{"auth-session", std::nullopt}, {"device-key", std::nullopt}}));

    ASSERT_TRUE(PendingSecretRemoval::add(defaults, "auth-session", "sid:1"));
    EXPECT_EQ(PendingSecretRemoval::find(defaults, "auth-session"), (Entry{"auth-session", "sid:1"}));
    EXPECT_EQ(defaults.string(std::string(PendingSecretRemoval::key)), "device-key,auth-session=sid:1");

    // A clean-up that read an older mark leaves the newer one standing.
    ASSERT_TRUE(PendingSecretRemoval::remove(defaults, Entry{"auth-session", std::nullopt}));
    EXPECT_TRUE(PendingSecretRemoval::contains(defaults, "auth-session"));
    ASSERT_TRUE(PendingSecretRemoval::remove(defaults, Entry{"auth-session", "sid:1"}));
    ASSERT_TRUE(PendingSecretRemoval::remove(defaults, std::string("device-key")));
    EXPECT_TRUE(PendingSecretRemoval::accounts(defaults).empty());
    EXPECT_FALSE(defaults.hasValue(std::string(PendingSecretRemoval::key)));
}

// Each writer is a program of its own, as the tray application and the helper are.
TEST(PendingSecretRemoval, WritersInTwoProgramsLoseNoEntry) {
    test::TempHome home;
    constexpr int kWriters = 4;
    constexpr int kEntriesEach = 12;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            PlistFileUserDefaults defaults("app.kestrovel.mac", {}, [](const std::string&) {});
            for (int k = 0; k < kEntriesEach; ++k)
                PendingSecretRemoval::add(defaults, "w" + std::to_string(w) + ".k" + std::to_string(k));
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    PlistFileUserDefaults defaults("app.kestrovel.mac");
    EXPECT_EQ(PendingSecretRemoval::accounts(defaults).size(), static_cast<std::size_t>(kWriters * kEntriesEach));
}

} // namespace
} // namespace kestrovel
