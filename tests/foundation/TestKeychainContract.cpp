// The keychain store against a real Secret Service (gnome-keyring started by
// scripts/with-keyring), and without one.

#include "foundation/KeychainStore.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrovel {
namespace {

namespace fs = std::filesystem;

// Runs before anything in this process talks to D-Bus: the session bus
// connection is cached per process, so the absent service is tried in a child.
TEST(KeychainWithoutSecretService, CallsReturnTheirStatusAndWriteNothingElsewhere) {
    test::TempHome home;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrovel-bus", 1);
        ::unsetenv("DISPLAY");
        int code = 0;
        KeychainStore store("app.kestrovel.mac.test", "absent", std::nullopt);
        try {
            store.set("secret");
            code |= 1;
        } catch (const KeychainError& e) {
            if (e.status() != KeychainStatus::notAvailable) code |= 2;
        }
        try {
            (void)store.get();
            code |= 4;
        } catch (const KeychainError& e) {
            if (e.status() != KeychainStatus::notAvailable) code |= 8;
        }
        if (store.has()) code |= 16;
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // No plaintext fallback: nothing appeared under HOME.
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(home.path()))
        if (e.is_regular_file()) ++files;
    EXPECT_EQ(files, 0u);
}

class KeychainContractTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("KESTROVEL_KEYRING_AVAILABLE"))
            GTEST_SKIP() << "no unlocked keyring (run under dbus-run-session -- scripts/with-keyring)";
    }
    // Unique per process: ctest runs tests in parallel against one keyring.
    std::string account(const char* name) const { return std::string(name) + "-" + std::to_string(::getpid()); }
};

TEST_F(KeychainContractTest, SetGetReplaceDelete) {
    KeychainStore store("app.kestrovel.mac.test", account("roundtrip"),
                        std::string(KeychainStore::kestrovelSharedAccessGroup));
    store.deleteItem();
    EXPECT_EQ(store.get(), std::nullopt);
    EXPECT_FALSE(store.has());

    store.set("{\"accessToken\":\"a\u00e9\"}");
    EXPECT_EQ(store.get(), "{\"accessToken\":\"a\u00e9\"}");
    store.set("");
    EXPECT_EQ(store.get(), std::optional<std::string>(""));
    EXPECT_TRUE(store.has());

    store.deleteItem();
    EXPECT_FALSE(store.has());
    EXPECT_NO_THROW(store.deleteItem());
}

TEST_F(KeychainContractTest, AccessGroupSeparatesItems) {
    const std::string acct = account("groups");
    KeychainStore grouped("app.kestrovel.mac.test", acct, std::string(KeychainStore::kestrovelSharedAccessGroup));
    KeychainStore plain("app.kestrovel.mac.test", acct, std::nullopt);
    grouped.set("grouped");
    plain.set("plain");
    EXPECT_EQ(grouped.get(), "grouped");
    EXPECT_EQ(plain.get(), "plain");
    plain.deleteItem();
    EXPECT_EQ(grouped.get(), "grouped");
    grouped.deleteItem();
}

TEST_F(KeychainContractTest, SecondAddIsADuplicateAndUpgradeChangesAccessibility) {
    auto backend = KeychainBackend::system();
    const KeychainBackend::Query q{"app.kestrovel.mac.test", account("backend"), std::nullopt};
    backend->remove(q);
    EXPECT_EQ(backend->update(q, std::string("x"), std::nullopt), KeychainStatus::itemNotFound);
    ASSERT_EQ(backend->add(q, "v1", KeychainAccessibility::afterFirstUnlock), KeychainStatus::success);
    EXPECT_EQ(backend->add(q, "v2", KeychainAccessibility::afterFirstUnlock), KeychainStatus::duplicateItem);

    KeychainStore store(q.service, q.account, std::nullopt);
    EXPECT_EQ(store.get(), "v1");
    std::optional<KeychainBackend::Item> item;
    ASSERT_EQ(backend->copyMatching(q, item), KeychainStatus::success);
    EXPECT_EQ(item->accessibility, KeychainAccessibility::afterFirstUnlockThisDeviceOnly);

    // Bytes that are not UTF-8 read as no value.
    ASSERT_EQ(backend->update(q, std::string("\xff", 1), std::nullopt), KeychainStatus::success);
    EXPECT_EQ(store.get(), std::nullopt);
    EXPECT_EQ(backend->remove(q), KeychainStatus::success);
    EXPECT_EQ(backend->remove(q), KeychainStatus::itemNotFound);
}

} // namespace
} // namespace kestrovel
