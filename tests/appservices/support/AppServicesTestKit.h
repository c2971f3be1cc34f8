#pragma once

// The container tests' kit: a container over the real state store in a
// temporary HOME, the session service over the auth stand-in and an
// in-memory keychain, the kill-switch and account clients over the heartbeat
// stand-in, a real runner, the Messages sender over the recording osascript
// stand-in, and a manual UI executor that the test drains on its own thread.

#include "AuthStandIn.h"
#include "HeartbeatStandIn.h"
#include "appservices/AppServices.h"
#include "appservices/UiExecutor.h"
#include "auth/AuthService.h"
#include "auth/RefreshOnlySupabaseAuthClient.h"
#include "auth/SupabaseAuthClienting.h"
#include "foundation/AppConfig.h"
#include "foundation/store/HeartbeatStateStore.h"
#include "run/HeartbeatRunStages.h"
#include "run/HeartbeatRunner.h"
#include "scan/ScanCoreEnvironmenting.h"
#include "server/AccountDeletionClient.h"
#include "server/DeviceSigner.h"
#include "server/HttpSession.h"
#include "server/KillSwitchClient.h"
#include "sources/MessagesSender.h"
#include "support/FakeKeychain.h"
#include "support/FakeUserDefaults.h"
#include "support/TelemetryCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel::test {

// Everything but the browser goes to the auth stand-in; the browser sign-in
// is whatever the test scripts.
class StandInAuthClient final : public SupabaseAuthClienting {
public:
    explicit StandInAuthClient(const SupabaseConfig& config) : m_real(config) {}
    std::function<AuthSession()> onSignIn;

    AuthSession signInWithGoogle(const std::string& redirectTo) override;
    AuthSession setSession(const std::string& accessToken, const std::string& refreshToken) override {
        return m_real.setSession(accessToken, refreshToken);
    }
    AuthSession refreshSession(const std::string& refreshToken) override { return m_real.refreshSession(refreshToken); }
    void signOut(const AuthSession& session) override { m_real.signOut(session); }

private:
    RefreshOnlySupabaseAuthClient m_real;
};

// The scan core's environment over the real store: a manual scan records a
// run the way the runner would, after `duringScan` when set. Given the
// session service, it asks to unlock and restores through it as the
// application's scan environment does.
class RecordingScanEnvironment final : public ScanCoreEnvironmenting {
public:
    explicit RecordingScanEnvironment(std::shared_ptr<HeartbeatStateStore> store) : m_store(std::move(store)) {}
    HeartbeatStateStore& store() override { return *m_store; }
    bool isPaused() override { return paused.load(); }
    void askToUnlockKeychain() override {
        if (auth) auth->askToUnlockKeychain();
    }
    SessionRestore restoreAuthSession() override;
    std::shared_ptr<AuthService> auth;
    void runManualScan() override;
    bool runScheduledScan(double, HeartbeatScheduleKind, bool) override { return false; }

    std::atomic<bool> paused{false};
    std::atomic<int> manualScans{0};
    std::function<void()> duringScan;

private:
    std::shared_ptr<HeartbeatStateStore> m_store;
};

// Later run stages that do nothing; the container never gets that far.
class IdleStages final : public HeartbeatRunStages {
public:
    void finishWithDeterministicAlerts(HeartbeatRunner&, const CollectedRun&) override {}
    void rankAndFinish(HeartbeatRunner&, const RankingHandOff&) override {}
};

HeartbeatRun makeRun(const std::string& id, double startedAt, HeartbeatRun::Status status,
                     const std::string& summary = "summary",
                     HeartbeatTriggerSource trigger = HeartbeatTriggerSource::manual);

class AppServicesHarness : public ::testing::Test {
protected:
    // `sendSeconds`: the Messages sender's limit for a brief.
    explicit AppServicesHarness(double sendSeconds = 5);
    ~AppServicesHarness() override;

    // The dependencies of a ready container: signed-in user's settings
    // (consent given, a handle), a test host, the stand-ins.
    AppServices::Dependencies dependencies();
    std::shared_ptr<AppServices> make();
    std::shared_ptr<AppServices> make(AppServices::Dependencies deps);

    // Runs UI work until `done` holds (fails the test after 20 s).
    void settle(const std::function<bool()>& done);
    // Runs UI work until nothing more arrives for a short while.
    void drainQuietly();
    // Waits for the container's first refresh to be published.
    std::shared_ptr<AppServices> makeSettled();
    std::shared_ptr<AppServices> makeSettled(AppServices::Dependencies deps);

    // A container whose session service restored a stored session, once the
    // bridge has shown it signed in.
    std::shared_ptr<AppServices> makeSignedIn();
    std::shared_ptr<AppServices> makeSignedIn(AppServices::Dependencies deps);

    // Destroys the container on a thread of its own, as quitting does, and
    // tells whether the destructor returned within `seconds`. When it did
    // not, `unblock` ends what it waits for, so the test still ends.
    bool quitsWithin(std::shared_ptr<AppServices>& services, double seconds, const std::function<void()>& unblock);

    // Makes the session service the tray application's, which may ask the
    // desktop to unlock the keychain; the scan environment restores through it.
    void allowUnlockPrompts();
    // A container started, without a prompt, while the keychain holding the
    // stored session is locked: it shows the keyring-locked state.
    std::shared_ptr<AppServices> makeKeyringLocked();

    // "Check now", waited for; its refusal, if any.
    std::optional<ManualCheckRefusal> checkNow(AppServices& services);

    // A session stored in the keychain as the other program would leave it.
    AuthSession storeSignedInSession();
    std::size_t keychainItems(const std::string& account) const;

    // Points the Messages sender at the recording osascript stand-in.
    void useOsascriptStandIn();
    std::string osascriptRecord() const;
    void setEnv(const std::string& name, const std::string& value);

    TempHome home;
    LogCapture logs;
    TelemetryCapture telemetry;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(1767258000.0); // 2026-01-01T09:00:00Z
    std::shared_ptr<ManualUiExecutor> ui = std::make_shared<ManualUiExecutor>();
    standin::HeartbeatStandIn server{"tok"};
    standin::AuthStandIn auth;
    std::shared_ptr<FakeUserDefaults> defaults = std::make_shared<FakeUserDefaults>();
    std::shared_ptr<AppConfig> config;
    std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
    std::shared_ptr<HeartbeatStateStore> store;
    std::shared_ptr<HttpSession> session;
    std::shared_ptr<KillSwitchClient> killSwitch;
    std::shared_ptr<AccountDeletionClient> deletion;
    std::shared_ptr<DeviceSigner> signer;
    std::shared_ptr<StandInAuthClient> authClient;
    std::shared_ptr<AuthService> authService;
    std::shared_ptr<MessagesSender> sender;
    std::shared_ptr<HeartbeatRunner> runner;
    std::shared_ptr<RecordingScanEnvironment> scanEnvironment;
    std::filesystem::path journalFolder;
    std::atomic<int> warmCalls{0};
    std::atomic<int> lastWarmLimit{0};
    std::atomic<int> registrationCalls{0};
    TempDir dir;

private:
    std::vector<std::string> m_env;
};

} // namespace kestrovel::test
