#include "appservices/support/AppServicesTestKit.h"

#include "auth/AuthSessionLock.h"
#include "auth/SupabaseAuthAPI.h"
#include "auth/SupabaseConfig.h"
#include "foundation/DeviceIdentity.h"
#include "foundation/KeychainStore.h"
#include "scan/SchedulerAgentService.h"
#include "server/ServerClient.h"
#include "server/StatusReporter.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

namespace kestrovel::test {

AuthSession StandInAuthClient::signInWithGoogle(const std::string&) {
    if (!onSignIn) throw AuthError::oauthFailed("no browser in this test");
    return onSignIn();
}

ScanCoreEnvironmenting::SessionRestore RecordingScanEnvironment::restoreAuthSession() {
    if (!auth) return SessionRestore::done;
    auth->restoreFromKeychain();
    return auth->awaitsKeyring() && !auth->isSignedIn() ? SessionRestore::keyringLocked : SessionRestore::done;
}

void RecordingScanEnvironment::runManualScan() {
    ++manualScans;
    if (duringScan) duringScan();
    m_store->recordRun(makeRun(DeviceIdentity::newUUID(), 1767258000.0 + manualScans.load(),
                               HeartbeatRun::Status::success, "Manual scan"));
}

HeartbeatRun makeRun(const std::string& id, double startedAt, HeartbeatRun::Status status, const std::string& summary,
                     HeartbeatTriggerSource trigger) {
    return HeartbeatRun(id, startedAt, startedAt + 5, status, summary, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt, 0, 0, 0, std::nullopt, std::nullopt, trigger, false, std::nullopt,
                        std::vector<std::string>{}, std::vector<std::string>{}, std::nullopt, std::nullopt,
                        std::nullopt);
}

AppServicesHarness::AppServicesHarness(double sendSeconds) {
    DeviceIdentity::setStandardDefaults(defaults);
    server.start();
    auth.start();
    session = std::make_shared<CurlHttpSession>();
    store = std::make_shared<HeartbeatStateStore>(HeartbeatStateStore::defaultOpener());

    AppConfig::Environment environment;
    environment.buildMode = BuildMode::debug;
    const std::string url = server.baseURL();
    environment.plistLookup = [url](const std::string& key) -> std::optional<std::string> {
        if (key == AppConfig::serverURLKey) return url;
        return std::nullopt;
    };
    environment.clock = clock;
    config = std::make_shared<AppConfig>(defaults, environment);
    config->setUserIMessageHandle("+15550100");
    config->setImessageDeliveryConsentAccepted(true);
    config->setIMessageDeliveryUnverified(false);
    config->setOnboardingComplete(true);

    authClient =
        std::make_shared<StandInAuthClient>(SupabaseConfig{auth.baseURL(), standin::AuthStandIn::defaultAnonKey});
    auto sessionKeychain =
        std::make_shared<KeychainStore>(DeviceSigner::keychainService, AuthService::keychainAccount,
                                        std::string(KeychainStore::kestrovelSharedAccessGroup), keychain);
    authService = std::make_shared<AuthService>(authClient, sessionKeychain,
                                                AuthSessionLock::fileLock(dir.path() / "auth-session.lock", 0.5), clock,
                                                AuthService::UnlockPrompts::never, defaults);

    std::weak_ptr<AuthService> weakAuth = authService;
    // The heartbeat stand-in knows one bearer token.
    auto provider = [url] { return ServiceConfig{url, std::string("tok")}; };
    killSwitch = std::make_shared<KillSwitchClient>(provider, session, 5, nullptr);
    deletion = std::make_shared<AccountDeletionClient>(provider, session, 5, nullptr);
    signer = std::make_shared<DeviceSigner>(keychain, provider, session, "TEST-UUID", "Test Mac", "14.0", "1.0");

    sender = std::make_shared<MessagesSender>(MessagesSender::ScriptRunner{}, nullptr, sendSeconds, 5);
    scanEnvironment = std::make_shared<RecordingScanEnvironment>(store);
    journalFolder = dir.path() / "decision-ledger";

    HeartbeatRunner::Construction c;
    c.providersFactory = [] { return std::vector<std::shared_ptr<ChannelProvider>>{}; };
    c.serverClient = std::make_shared<ServerClient>(provider, ServerClient::TokenRefresher{}, session, 5, nullptr,
                                                    std::make_shared<FakeSleeper>(), clock);
    c.sender = sender;
    c.store = store;
    c.configProvider = [url, weakAuth] {
        RunnerConfig r;
        r.serverURL = url;
        if (auto a = weakAuth.lock()) r.isSignedIn = a->isSignedIn();
        r.userIMessageHandle = "+15550100";
        r.imessageDeliveryConsentAccepted = true;
        return r;
    };
    c.now = clock;
    c.killSwitchClient = killSwitch;
    c.killSwitchObserver = [](const KillSwitchState&) {};
    c.iMessageDeliverySuccessHandler = [] {};
    c.statusReporter = std::make_shared<StatusReporter>(provider, session, 5, nullptr);
    c.stages = std::make_shared<IdleStages>();
    runner = std::make_shared<HeartbeatRunner>(std::move(c));
}

AppServicesHarness::~AppServicesHarness() {
    for (const auto& name : m_env)
        ::unsetenv(name.c_str());
    DeviceIdentity::setStandardDefaults(nullptr);
}

AppServices::Dependencies AppServicesHarness::dependencies() {
    AppServices::Dependencies deps;
    deps.config = config;
    auto& env = deps.environment;
    env.store = store;
    env.runner = runner;
    env.authService = authService;
    env.sender = sender;
    env.killSwitchClient = killSwitch;
    env.accountDeletionClient = deletion;
    env.deviceSigner = signer;
    env.scanEnvironment = scanEnvironment;
    for (const char* account : {AuthService::keychainAccount, DeviceSigner::keychainAccount})
        env.accountSecrets.push_back(std::make_shared<KeychainStore>(
            DeviceSigner::keychainService, account, std::string(KeychainStore::kestrovelSharedAccessGroup), keychain));
    env.warmContactNameCacheFromMessages = [this](int limit) {
        lastWarmLimit = limit;
        ++warmCalls;
    };
    env.registerDeviceIfNeeded = [this] { ++registrationCalls; };
    env.decisionJournalFolder = journalFolder;
    deps.ui = ui;
    deps.isRunningTests = true;
    deps.clock = clock;
    deps.bundle = AppServices::BundleIdentity{binaryDir() / "Kestrovel.app", "1.0", "1"};
    deps.scanLockPath = home.path() / "scheduler.lock";
    return deps;
}

std::shared_ptr<AppServices> AppServicesHarness::make() {
    return make(dependencies());
}

std::shared_ptr<AppServices> AppServicesHarness::make(AppServices::Dependencies deps) {
    return AppServices::create(std::move(deps));
}

void AppServicesHarness::settle(const std::function<bool()>& done) {
    ASSERT_TRUE(ui->runUntil(done, 20)) << "the container did not get there";
}

void AppServicesHarness::drainQuietly() {
    // Work that may still post (a snapshot of the session service) gets a
    // moment; nothing here waits for a result.
    for (int i = 0; i < 5; ++i) {
        ui->runUntil([] { return false; }, 0.02);
    }
}

std::shared_ptr<AppServices> AppServicesHarness::makeSettled() {
    return makeSettled(dependencies());
}

std::shared_ptr<AppServices> AppServicesHarness::makeSettled(AppServices::Dependencies deps) {
    auto services = make(std::move(deps));
    bool refreshed = false;
    services->refreshRuns([&] { refreshed = true; });
    settle([&] { return refreshed; });
    return services;
}

std::shared_ptr<AppServices> AppServicesHarness::makeSignedIn() {
    return makeSignedIn(dependencies());
}

std::shared_ptr<AppServices> AppServicesHarness::makeSignedIn(AppServices::Dependencies deps) {
    storeSignedInSession();
    authService->restoreFromKeychain();
    auto services = makeSettled(std::move(deps));
    settle([&] { return services->isSignedIn(); });
    return services;
}

bool AppServicesHarness::quitsWithin(std::shared_ptr<AppServices>& services, double seconds,
                                     const std::function<void()>& unblock) {
    std::promise<void> destroyed;
    auto returned = destroyed.get_future();
    std::thread quitter([&] {
        services.reset();
        destroyed.set_value();
    });
    const bool inTime = returned.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
    if (!inTime) unblock();
    quitter.join();
    return inTime;
}

std::optional<ManualCheckRefusal> AppServicesHarness::checkNow(AppServices& services) {
    bool done = false;
    std::optional<ManualCheckRefusal> refusal;
    services.runOnceNow([&](std::optional<ManualCheckRefusal> r) {
        refusal = r;
        done = true;
    });
    settle([&] { return done; });
    return refusal;
}

void AppServicesHarness::allowUnlockPrompts() {
    authService = std::make_shared<AuthService>(
        authClient,
        std::make_shared<KeychainStore>(DeviceSigner::keychainService, AuthService::keychainAccount,
                                        std::string(KeychainStore::kestrovelSharedAccessGroup), keychain),
        AuthSessionLock::fileLock(dir.path() / "auth-session.lock", 0.5), clock, AuthService::UnlockPrompts::ask,
        defaults);
    scanEnvironment->auth = authService;
}

std::shared_ptr<AppServices> AppServicesHarness::makeKeyringLocked() {
    allowUnlockPrompts();
    storeSignedInSession();
    keychain->lock();
    {
        const AuthService::UserAction unattended(AuthService::UserAction::Prompt::never);
        authService->restoreFromKeychain();
    }
    auto services = makeSettled();
    settle([&] { return services->keyringLocked(); });
    return services;
}

AuthSession AppServicesHarness::storeSignedInSession() {
    AuthSession stored =
        SupabaseAuthMapping::toAuthSession(SupabaseAuthAPI::parseSession(auth.mintSession(3600), clock->now()));
    KeychainStore(DeviceSigner::keychainService, AuthService::keychainAccount,
                  std::string(KeychainStore::kestrovelSharedAccessGroup), keychain)
        .set(stored.encode());
    return stored;
}

std::size_t AppServicesHarness::keychainItems(const std::string& account) const {
    return keychain->item(
                       {DeviceSigner::keychainService, account, std::string(KeychainStore::kestrovelSharedAccessGroup)})
                   .has_value()
               ? 1
               : 0;
}

void AppServicesHarness::setEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    m_env.push_back(name);
}

void AppServicesHarness::useOsascriptStandIn() {
    setEnv("KESTROVEL_OSASCRIPT", (binaryDir() / "tools" / "osascript" / "osascript").string());
    setEnv("KESTROVEL_OSASCRIPT_RECORD", (dir.path() / "osascript-runs").string());
}

std::string AppServicesHarness::osascriptRecord() const {
    std::ifstream in(dir.path() / "osascript-runs", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace kestrovel::test
