// The keychain store against a real Secret Service (gnome-keyring started by
// scripts/with-keyring), and without one.

#include "foundation/KeychainStore.h"

#include "support/KeyringItems.h"
#include "support/RacingProcesses.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    void TearDown() override { s_busOpened = true; }
    // Unique per process: ctest runs tests in parallel against one keyring.
    std::string account(const char* name) const { return std::string(name) + "-" + std::to_string(::getpid()); }
    // Forked writers need a process that has not opened the bus yet; ctest
    // runs every test in a process of its own.
    static bool busOpened() { return s_busOpened; }

    test::TempHome m_home; // the writers' lock file lives in the runtime folder

private:
    static inline bool s_busOpened = false;
};

// Several programs set one item at the same moment: each is told the value
// was stored or gets the duplicate-item status, and afterwards exactly one
// item holds a value some writer was told was stored.
TEST_F(KeychainContractTest, ConcurrentWritersLeaveOneItemHoldingAStoredValue) {
    if (busOpened()) GTEST_SKIP() << "run this test in a process of its own";
    constexpr int writers = 6;
    enum Outcome { stored = 0, duplicate = 1, otherError = 2 };
    std::vector<KeychainBackend::Query> rounds;
    std::vector<std::vector<int>> outcomes;
    for (int round = 0; round < 3; ++round) {
        const KeychainBackend::Query q{"app.kestrovel.mac.test", account("race") + "-" + std::to_string(round),
                                       std::string(KeychainStore::kestrovelSharedAccessGroup)};
        rounds.push_back(q);
        const auto connect = [&q](int) { (void)KeychainStore(q.service, q.account, q.accessGroup).has(); };
        test::RacingProcesses racers(writers, connect, [&q](int i, const std::string&) {
            try {
                KeychainStore(q.service, q.account, q.accessGroup).set("writer-" + std::to_string(i));
                return int(stored);
            } catch (const KeychainError& e) {
                return e.status() == KeychainStatus::duplicateItem ? int(duplicate) : int(otherError);
            }
        });
        outcomes.push_back(racers.start());
    }
    for (std::size_t round = 0; round < rounds.size(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto& q = rounds[round];
        const auto& codes = outcomes[round];
        for (int code : codes)
            EXPECT_TRUE(code == stored || code == duplicate) << code;
        const auto items = test::KeyringItems::values(q);
        EXPECT_EQ(items.size(), 1u);
        KeychainStore store(q.service, q.account, q.accessGroup);
        const auto value = store.get();
        ASSERT_TRUE(value);
        bool reportedStored = false;
        for (int i = 0; i < writers; ++i)
            reportedStored = reportedStored || (codes[i] == stored && *value == "writer-" + std::to_string(i));
        EXPECT_TRUE(reportedStored) << *value;
        store.deleteItem();
    }
}

// Older builds could leave several items under one address. Every process
// reads the same one, and the next write leaves only its own value.
TEST_F(KeychainContractTest, DuplicatesLeftBehindReadAlikeAndConvergeOnTheNextWrite) {
    if (busOpened()) GTEST_SKIP() << "run this test in a process of its own";
    const KeychainBackend::Query q{"app.kestrovel.mac.test", account("dupes"), std::nullopt};
    const std::vector<std::string> planted = {"first", "second", "third"};
    ASSERT_EQ(test::runInChild([&] {
                  for (const auto& v : planted)
                      if (!test::KeyringItems::plant(q, v)) return 1;
                  return 0;
              }),
              0);
    // Each reader answers with the 1-based position of the value it read.
    test::RacingProcesses readers(3, nullptr, [&](int, const std::string&) {
        const auto value = KeychainStore(q.service, q.account).get();
        const auto at = std::find(planted.begin(), planted.end(), value.value_or(""));
        return at == planted.end() ? 0 : int(at - planted.begin()) + 1;
    });
    const auto seen = readers.start();
    ASSERT_NE(seen[0], 0);
    EXPECT_EQ(seen, std::vector<int>(3, seen[0]));
    EXPECT_EQ(test::KeyringItems::values(q).size(), planted.size());
    EXPECT_EQ(KeychainStore(q.service, q.account).get(), planted[seen[0] - 1]);

    KeychainStore store(q.service, q.account);
    store.set("latest");
    EXPECT_EQ(test::KeyringItems::values(q), std::vector<std::string>{"latest"});
    EXPECT_EQ(store.get(), "latest");
    store.deleteItem();
    EXPECT_TRUE(test::KeyringItems::values(q).empty());
}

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
