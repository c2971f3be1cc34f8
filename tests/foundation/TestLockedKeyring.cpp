// The keychain store over the real Secret Service when the keyring holding
// its items is locked: gnome-keyring on a private bus, its prompts answered
// by a stand-in prompter (support/LockedKeyring.h). Only `unlock` may make
// the keyring prompt; everything else reports the lock.

#include "foundation/KeychainStore.h"

#include "support/LockedKeyring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace kestrovel {
namespace {

const auto* const keyringEnvironment = ::testing::AddGlobalTestEnvironment(new test::LockedKeyringEnvironment);

constexpr const char* kService = "app.kestrovel.mac.test";
const KeychainError kLocked = KeychainError::unhandled(KeychainStatus::interactionNotAllowed);

// The error a keychain call threw, or nothing when it returned.
template <typename Call> std::optional<KeychainError> failureOf(Call&& call) {
    try {
        call();
        return std::nullopt;
    } catch (const KeychainError& e) {
        return e;
    }
}

// An unlock on a thread of its own; its result reads "unlocked", "locked"
// when the item stays locked, or the status it failed with.
test::InBackground<std::string> unlocking(KeychainStore store, std::stop_token stop = {}) {
    return test::InBackground<std::string>([store, stop]() mutable -> std::string {
        const auto failure = failureOf([&] { store.unlock(stop); });
        if (!failure) return "unlocked";
        return *failure == kLocked ? "locked" : "status " + std::to_string(failure->status());
    });
}

class LockedKeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        keyring = test::LockedKeyringEnvironment::keyring();
        if (!keyring) {
            if (!test::LockedKeyringEnvironment::skipAllowed())
                FAIL() << "no private gnome-keyring: " << test::LockedKeyringEnvironment::reason();
            GTEST_SKIP() << "no private gnome-keyring: " << test::LockedKeyringEnvironment::reason();
        }
        // Each case starts from an unlocked keyring with nothing queued.
        ASSERT_FALSE(keyring->answerPending());
        ASSERT_TRUE(keyring->waitUntilNoPrompt());
        keyring->delayAnswers(std::chrono::milliseconds(0));
        ASSERT_TRUE(keyring->unlockWithoutPrompt());
    }

    // An item holding `value` in a keyring locked afterwards.
    KeychainStore lockedItem(const std::string& account, const std::string& value) {
        KeychainStore store(kService, account, std::string(KeychainStore::kestrovelSharedAccessGroup));
        store.set(value);
        EXPECT_TRUE(keyring->lock());
        return store;
    }

    test::LockedKeyring* keyring = nullptr;
};

TEST_F(LockedKeyringTest, ReadsAndWritesRefuseWithoutPromptingUntilUnlockIsAsked) {
    KeychainStore store = lockedItem("held", "stored");
    KeychainStore fresh(kService, "never-stored");
    // Any prompt now would take this answer.
    keyring->answerWithPassword();

    EXPECT_EQ(failureOf([&] { (void)store.get(); }), kLocked);
    EXPECT_EQ(failureOf([&] { store.set("overwritten"); }), kLocked);
    EXPECT_EQ(failureOf([&] { fresh.set("added"); }), kLocked);
    EXPECT_FALSE(store.has());
    EXPECT_TRUE(keyring->answerPending()) << "a read or write prompted";
    EXPECT_EQ(keyring->isLocked(), true);

    // The queued answer goes to the one prompt that may be shown.
    EXPECT_EQ(unlocking(store).result(), "unlocked");
    EXPECT_FALSE(keyring->answerPending());
    EXPECT_EQ(store.get(), "stored");
    EXPECT_EQ(fresh.get(), std::nullopt);
    store.deleteItem();
}

TEST_F(LockedKeyringTest, DeclinedPromptLeavesTheItemLocked) {
    KeychainStore store = lockedItem("declined", "stored");
    keyring->answerWithCancel();
    EXPECT_EQ(unlocking(store).result(), "locked");
    EXPECT_FALSE(keyring->answerPending()) << "no prompt was shown";
    EXPECT_EQ(keyring->isLocked(), true);
    EXPECT_EQ(failureOf([&] { (void)store.get(); }), kLocked);
}

// Before the first sign-in there is no item: what a new one needs unlocked
// is the collection it will be created in.
TEST_F(LockedKeyringTest, WithoutAnItemUnlockOpensTheDefaultCollection) {
    KeychainStore store(kService, "first-write");
    store.deleteItem();
    ASSERT_TRUE(keyring->lock());
    keyring->answerWithPassword();
    EXPECT_EQ(unlocking(store).result(), "unlocked");
    EXPECT_FALSE(keyring->answerPending());
    EXPECT_EQ(keyring->isLocked(), false);
    store.set("written");
    EXPECT_EQ(store.get(), "written");
    store.deleteItem();
}

// Two callers while the prompt is up: the service is asked once, so the
// person sees one prompt, and both callers learn its answer.
TEST_F(LockedKeyringTest, CallersWhileThePromptIsUpShareIt) {
    KeychainStore store = lockedItem("shared-prompt", "stored");
    // Long enough for the second caller to arrive while the first prompt is up.
    keyring->delayAnswers(std::chrono::milliseconds(1500));
    keyring->answerWithPassword();
    const int asked = keyring->unlockRequests();

    const auto first = unlocking(store);
    ASSERT_TRUE(keyring->waitUntilAnswerTaken());
    const auto second = unlocking(store);
    EXPECT_EQ(first.result(), "unlocked");
    EXPECT_EQ(second.result(), "unlocked");
    EXPECT_EQ(keyring->unlockRequests() - asked, 1);
    EXPECT_EQ(keyring->isLocked(), false);
    EXPECT_EQ(store.get(), "stored");
    store.deleteItem();
}

// A stop ends a caller's wait for the prompt's answer at once, and only its
// own; the keyring service lives on.
TEST_F(LockedKeyringTest, StopEndsTheCallersWaitForThePrompt) {
    KeychainStore store = lockedItem("stopped", "stored");
    // Each answer comes a while after its prompt is up: a caller that kept
    // waiting would get it and report the keyring unlocked.
    keyring->delayAnswers(std::chrono::seconds(2));
    keyring->answerWithPassword();
    const auto asking = unlocking(store);
    ASSERT_TRUE(keyring->waitUntilAnswerTaken());
    std::stop_source joiningStop;
    const auto joining = unlocking(store, joiningStop.get_token());
    joiningStop.request_stop();
    EXPECT_EQ(joining.result(), "locked");
    EXPECT_EQ(asking.result(), "unlocked");

    ASSERT_TRUE(keyring->lock());
    keyring->answerWithPassword();
    std::stop_source askingStop;
    const auto stopped = unlocking(store, askingStop.get_token());
    ASSERT_TRUE(keyring->waitUntilAnswerTaken());
    askingStop.request_stop();
    EXPECT_EQ(stopped.result(), "locked");
    EXPECT_TRUE(keyring->waitUntilNoPrompt());
    EXPECT_TRUE(keyring->isLocked().has_value()) << "the keyring service went away";
}

// Another program unlocks the keyring while our prompt waits for the person:
// the caller learns at once that the keyring is open, though the prompt
// stays up until the person (here, the delayed cancel) answers it; that late
// cancel locks nothing again.
TEST_F(LockedKeyringTest, UnlockElsewhereEndsTheWaitForThePrompt) {
    KeychainStore store = lockedItem("unlocked-elsewhere", "stored");
    // Far longer than the caller may take to notice the unlock.
    keyring->delayAnswers(std::chrono::seconds(10));
    keyring->answerWithCancel();
    // The result also tells whether the prompt was still up when it came.
    const auto asking = test::InBackground<std::string>([store, keyring = keyring]() mutable -> std::string {
        const auto failure = failureOf([&] { store.unlock({}); });
        const std::string prompt = keyring->waitUntilNoPrompt(0) ? "prompt gone" : "prompt up";
        if (!failure) return "unlocked, " + prompt;
        return (*failure == kLocked ? "locked, " : "status " + std::to_string(failure->status()) + ", ") + prompt;
    });
    ASSERT_TRUE(keyring->waitUntilAnswerTaken());
    ASSERT_TRUE(keyring->unlockWithoutPrompt());
    EXPECT_EQ(asking.result(), "unlocked, prompt up");
    EXPECT_EQ(store.get(), "stored");

    ASSERT_TRUE(keyring->waitUntilNoPrompt());
    EXPECT_EQ(keyring->isLocked(), false);
    EXPECT_EQ(unlocking(store).result(), "unlocked");
    store.deleteItem();
}

// The desktop's keyring manager, another program's prompt or the login
// itself may unlock the keyring: the service announces it, and so does the
// watch, until its handle goes.
TEST_F(LockedKeyringTest, LockingAndUnlockingByAnyoneIsAnnounced) {
    std::mutex mutex;
    std::condition_variable changed;
    int announced = 0;
    auto watch = KeychainBackend::system()->watchLocking([&] {
        std::lock_guard lock(mutex);
        ++announced;
        changed.notify_all();
    });
    ASSERT_TRUE(watch) << "the keyring's locking cannot be watched";
    const auto announcedWithin = [&](int seen) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return announced > seen; });
    };
    int seen = 0;
    for (const bool lock : {true, false, true}) {
        SCOPED_TRACE(lock ? "locked" : "unlocked");
        ASSERT_TRUE(lock ? keyring->lock() : keyring->unlockWithoutPrompt());
        EXPECT_TRUE(announcedWithin(seen));
        std::lock_guard guard(mutex);
        seen = announced;
    }
    ASSERT_TRUE(keyring->unlockWithoutPrompt());
    ASSERT_TRUE(announcedWithin(seen));
    watch.reset();
    {
        std::lock_guard guard(mutex);
        seen = announced;
    }
    ASSERT_TRUE(keyring->lock());
    ASSERT_TRUE(keyring->unlockWithoutPrompt());
    // The service has told every listener by now: a probe watch hears it.
    std::atomic<bool> probeHeard{false};
    auto probe = KeychainBackend::system()->watchLocking([&] { probeHeard = true; });
    ASSERT_TRUE(keyring->lock());
    ASSERT_TRUE(keyring->unlockWithoutPrompt());
    for (int i = 0; i < 3000 && !probeHeard; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(probeHeard);
    std::lock_guard guard(mutex);
    EXPECT_EQ(announced, seen) << "announced after the watch was dropped";
}

} // namespace
} // namespace kestrovel
