#pragma once

// A real gnome-keyring of the test program's own, whose default collection
// the test can lock, on a private D-Bus with a stand-in for the desktop's
// prompter (gcr's mock prompter, in a thread of this process): the keyring's
// unlock prompts go to it, and it answers each with the next answer the test
// queued.
//
// The program's session bus is the private one from the start on: GLib and
// libsecret keep the session bus and the Secret Service for the whole
// process, so there is one such keyring per program, started before any
// test talks to D-Bus (see LockedKeyringEnvironment) and shared by all of
// its tests.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kestrovel::test {

class LockedKeyring {
public:
    // The login password the keyring was created with.
    static constexpr const char* password = "kestrovel-test";

    LockedKeyring();
    ~LockedKeyring();
    LockedKeyring(const LockedKeyring&) = delete;
    LockedKeyring& operator=(const LockedKeyring&) = delete;

    // Why the keyring could not be had (a daemon missing or not starting);
    // empty once it runs.
    const std::string& unavailable() const { return m_unavailable; }

    // The default collection, spoken to over a connection of this object's
    // own, as the desktop's session would: locking needs no prompt, and
    // unlocking here shows none.
    bool lock();
    bool unlockWithoutPrompt();
    // Nothing when the service did not answer.
    std::optional<bool> isLocked();

    // The daemon stops answering, as a hung one does (it is stopped, not
    // ended), until resumed.
    void pause();
    void resume();

    // How many unlock requests any program sent the service before this call
    // (unlockWithoutPrompt sends none): each may bring up a prompt.
    int unlockRequests();

    // The next prompt is answered with this password, or cancelled.
    void answerWithPassword(const std::string& password = LockedKeyring::password);
    void answerWithCancel();
    // How long each later answer takes once its prompt is up.
    void delayAnswers(std::chrono::milliseconds delay);
    // Whether a queued answer has not been taken by a prompt yet.
    bool answerPending() const;
    // Bounded waits: until a prompt came up and took the queued answer,
    // which it gives once the delay has passed; until no prompt is up.
    bool waitUntilAnswerTaken(double seconds = 30) const;
    bool waitUntilNoPrompt(double seconds = 30) const;

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
    std::string m_unavailable;
};

// Starts the program's LockedKeyring before its first test and ends it after
// the last. Register it once per program, at namespace scope:
//   const auto* const keyringEnvironment = ::testing::AddGlobalTestEnvironment(new test::LockedKeyringEnvironment);
class LockedKeyringEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
    // The running keyring, or nothing once it could not be started; the
    // reason is in `reason()`.
    static LockedKeyring* keyring();
    static std::string reason();
    // Whether a test may skip for want of the private keyring: only where the
    // run says so (KESTROVEL_ALLOW_NO_KEYRING=1, a machine without
    // gnome-keyring). Anywhere else a missing keyring fails the test, so that
    // a green run has really run them.
    static bool skipAllowed();
};

// A call on a thread of its own, waited for with a bound: a keyring call
// that never returns (a prompt nobody answers, a service that went away)
// fails its test instead of hanging the program. The call must own what it
// uses (by value or shared_ptr), as it may outlive the test.
template <typename Result> class InBackground {
public:
    explicit InBackground(std::function<Result()> call) {
        auto promise = std::make_shared<std::promise<Result>>();
        m_result = promise->get_future().share();
        std::thread([promise, call = std::move(call)] {
            try {
                promise->set_value(call());
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        }).detach();
    }
    // The call's result once it returned within `seconds`; nothing while it
    // has not.
    std::optional<Result> result(double seconds = 30) const {
        if (m_result.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) return std::nullopt;
        return m_result.get();
    }

private:
    std::shared_future<Result> m_result;
};

} // namespace kestrovel::test
