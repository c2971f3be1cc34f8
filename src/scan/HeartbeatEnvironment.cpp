/*
 * Wires together the production services a heartbeat scan uses and exposes them through the scan
 * environment's methods. The constructor fills every unset platform dependency with its system
 * default. It then builds the session service, device signer, contact resolver, calendar, hosted
 * clients and the optional local model, and hands them to one HeartbeatRunner through its
 * construction record. Settings are read afresh through the runtime config provider at every call,
 * so pause, test mode and the server URL take effect on the next run. The runner's callbacks
 * capture this object, so the destructor tears everything down in a fixed order.
 */
#include "scan/HeartbeatEnvironment.h"

#include "auth/AuthService.h"
#include "auth/AuthSessionLock.h"
#include "auth/SupabaseAuthClienting.h"
#include "foundation/Calendar.h"
#include "foundation/DeviceIdentity.h"
#include "foundation/KeychainStore.h"
#include "foundation/Log.h"
#include "foundation/StandardDefaults.h"
#include "foundation/store/HeartbeatStateStore.h"
#include "inference/LocalModelClient.h"
#include "inference/LocalModelConfiguration.h"
#include "inference/ModelDecisionJournal.h"
#include "platform/Clock.h"
#include "platform/HostInfo.h"
#include "platform/KeychainBackend.h"
#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "platform/SleepWakeObserver.h"
#include "platform/TaskCancellation.h"
#include "platform/UserDefaults.h"
#include "run/BackgroundTasks.h"
#include "run/HeartbeatRunner.h"
#include "run/HostedRankingSteps.h"
#include "run/HostedSortStage.h"
#include "run/LocalPipelineDriver.h"
#include "scan/SchedulerSchedule.h"
#include "server/AccountDeletionClient.h"
#include "server/DeviceSigner.h"
#include "server/HttpSession.h"
#include "server/KillSwitchClient.h"
#include "server/ServerClient.h"
#include "server/StatusReporter.h"
#include "sources/AppleMailProvider.h"
#include "sources/CalendarProvider.h"
#include "sources/ContactNameResolver.h"
#include "sources/FixtureCalendarProvider.h"
#include "sources/FixtureIMessageProvider.h"
#include "sources/FixtureMailProvider.h"
#include "sources/FixtureNotificationsProvider.h"
#include "sources/IMessageProvider.h"
#include "sources/IcsEventStore.h"
#include "sources/MessagesParticipantNameLookup.h"
#include "sources/MessagesSender.h"
#include "sources/NotificationsProvider.h"

namespace kestrovel {

namespace fs = std::filesystem;

// The task set sits behind a pointer so the destructor can close it explicitly before it releases
// the services.
struct HeartbeatEnvironment::Background {
    BackgroundTasks tasks;
};

namespace {

// The run after body sourcing: the hosted sort and everything after it, with
// the local model's pipeline beside it when the local model is on.
std::shared_ptr<HeartbeatRunStages> defaultStages() {
    // Each stage takes the next as its constructor argument, so the chain is built innermost
    // first.
    return std::make_shared<HostedSortStage>(
        std::make_shared<HostedRankingSteps>(std::make_shared<LocalPipelineDriver>()));
}

std::optional<std::string> deviceLabel() {
    // The localized host name comes first and the plain host name is the fallback; either may be
    // absent.
    if (auto name = platform::localizedHostName()) return name;
    return platform::hostName();
}

std::string mainBundleVersion() {
    // "0" when the bundle has no short version string.
    return platform::MainBundle::infoString("CFBundleShortVersionString").value_or("0");
}

} // namespace

std::shared_ptr<HeartbeatEnvironment> HeartbeatEnvironment::live(std::shared_ptr<SupabaseAuthClienting> authClient) {
    // Same as the two-argument form, with every platform dependency left at its default.
    return live(std::move(authClient), Platform{});
}

std::shared_ptr<HeartbeatEnvironment> HeartbeatEnvironment::live(std::shared_ptr<SupabaseAuthClienting> authClient,
                                                                 Platform platform) {
    std::shared_ptr<HeartbeatStateStore> store;
    try {
        store = std::make_shared<HeartbeatStateStore>(HeartbeatStateStore::defaultOpener());
    } catch (const std::exception& diskError) {
        // Runs, watermarks and caches of this process are lost at exit, but the
        // scan itself can go on.
        store = std::make_shared<HeartbeatStateStore>(HeartbeatStateStore::inMemoryOpener());
        Log::error("HeartbeatStateStore disk init failed; using in-memory: " + localizedDescription(diskError));
    }
    // The provider loads the runtime config anew on every call instead of keeping one snapshot.
    RuntimeConfigProvider runtimeConfig = [] {
        return HeartbeatRuntimeConfig::load(*HeartbeatRuntimeConfig::sharedDefaults(),
                                            HeartbeatRuntimeConfig::defaultPlistLookup(),
                                            HeartbeatRuntimeConfig::defaultBuildMode());
    };
    return std::make_shared<HeartbeatEnvironment>(std::move(store), std::move(authClient), std::move(runtimeConfig),
                                                  &deviceLabel, MessagesSender::live(), std::move(platform));
}

HeartbeatEnvironment::HeartbeatEnvironment(std::shared_ptr<HeartbeatStateStore> store,
                                           std::shared_ptr<SupabaseAuthClienting> authClient,
                                           RuntimeConfigProvider runtimeConfigProvider,
                                           DeviceLabelProvider deviceLabelProvider,
                                           std::shared_ptr<MessagesSender> sender)
    : HeartbeatEnvironment(std::move(store), std::move(authClient), std::move(runtimeConfigProvider),
                           std::move(deviceLabelProvider), std::move(sender), Platform{}) {}

HeartbeatEnvironment::HeartbeatEnvironment(std::shared_ptr<HeartbeatStateStore> store,
                                           std::shared_ptr<SupabaseAuthClienting> authClient,
                                           RuntimeConfigProvider runtimeConfigProvider,
                                           DeviceLabelProvider deviceLabelProvider,
                                           std::shared_ptr<MessagesSender> sender, Platform platform)
    : m_platform(std::move(platform)), m_store(std::move(store)),
      m_runtimeConfigProvider(std::move(runtimeConfigProvider)), m_deviceLabelProvider(std::move(deviceLabelProvider)),
      m_sender(std::move(sender)), m_background(std::make_unique<Background>()) {
    // Each unset dependency is filled here, so a test can replace any one of them and leave the
    // rest at the system default.
    Platform& p = m_platform;
    if (!p.keychain) p.keychain = KeychainBackend::system();
    if (!p.session) p.session = HttpSession::shared();
    if (!p.workspaceNotificationCenter) p.workspaceNotificationCenter = SleepWakeObserver::system();
    if (!p.clock) p.clock = SystemClock::shared();
    if (!p.standardDefaults) p.standardDefaults = StandardDefaults::standard();
    if (!p.sharedDefaults) p.sharedDefaults = HeartbeatRuntimeConfig::sharedDefaults();
    if (!p.environment) p.environment = LocalModelConfiguration::processEnvironment();
    if (p.sessionLockPath.empty()) p.sessionLockPath = AuthSessionLock::defaultPath();
    if (!p.appVersion) p.appVersion = mainBundleVersion();
    // The default due-slot function uses the production schedule with the calendar that is current
    // at each call.
    if (!p.mostRecentDueSlot)
        p.mostRecentDueSlot = [](double now) {
            return SchedulerSchedule::production.mostRecentDueSlot(now, Calendar::current());
        };
    if (!p.stages) p.stages = &defaultStages;

    // The two keychain items, the session lock and the session service.
    auto sessionItem = std::make_shared<KeychainStore>(KeychainService::kestrovel, AuthService::keychainAccount,
                                                       KeychainStore::kestrovelSharedAccessGroup, p.keychain);
    // The service may prompt to unlock the keychain only when the platform asks for it; otherwise
    // it never prompts.
    m_authService = std::make_shared<AuthService>(
        std::move(authClient), std::move(sessionItem),
        AuthSessionLock::fileLock(p.sessionLockPath, AuthSessionLock::defaultTimeoutSeconds, p.sessionLockSleeper),
        p.clock, p.keychainUnlockPrompts ? AuthService::UnlockPrompts::ask : AuthService::UnlockPrompts::never,
        p.sharedDefaults);

    // Best effort: the server URL always, the token when one can be had. The
    // heartbeat client's strict form passes the session's error on instead.
    std::weak_ptr<AuthService> weakAuth = m_authService;
    const RuntimeConfigProvider settings = m_runtimeConfigProvider;
    // Both providers hold the session service weakly, so they never keep it alive, and once it is
    // gone they return the URL with no token.
    ServiceConfigProvider bestEffort = [settings, weakAuth]() -> ServiceConfig {
        ServiceConfig config{settings().serverURL, std::nullopt};
        if (const auto auth = weakAuth.lock()) {
            // Any failure to get a token is swallowed here, and the config goes out with an empty
            // token.
            try {
                config.accessToken = auth->currentAccessToken();
            } catch (const std::exception&) {
            }
        }
        return config;
    };
    ServiceConfigProvider strict = [settings, weakAuth]() -> ServiceConfig {
        ServiceConfig config{settings().serverURL, std::nullopt};
        if (const auto auth = weakAuth.lock()) {
            try {
                config.accessToken = auth->currentAccessToken();
            } catch (const AuthError& e) {
                throw AccessTokenUnavailable(e.code());
            } catch (const KeychainError& e) {
                // A session that could not be renewed into a locked keyring.
                throw AccessTokenUnavailable(e.isLocked() ? "keyring_locked" : "keychain_failed");
            }
        }
        return config;
    };

    // Each program keeps its own install UUID, in its own settings domain.
    m_deviceSigner = std::make_shared<DeviceSigner>(
        p.keychain, bestEffort, p.session, DeviceIdentity::installUUID(*p.standardDefaults),
        platform::localizedHostName(), platform::operatingSystemVersionString(), *p.appVersion);

    // The cache callbacks hold the store weakly and swallow store errors, so a missing or failing
    // store only means a cache miss or a lost write.
    std::weak_ptr<HeartbeatStateStore> weakStore = m_store;
    const std::shared_ptr<Clock> clock = p.clock;
    m_contactsResolver = ContactNameResolver::createWithSystemContacts(
        [weakStore](const std::string& handle) -> std::optional<std::string> {
            const auto store = weakStore.lock();
            if (!store) return std::nullopt;
            try {
                if (auto entry = store->cachedContactName(handle)) return entry->displayName;
            } catch (const std::exception&) {
            }
            return std::nullopt;
        },
        [weakStore, clock](const std::string& handle, const std::string& displayName, const std::string& source) {
            const auto store = weakStore.lock();
            if (!store) return;
            try {
                store->upsertContactName(handle, displayName, source, clock->now());
            } catch (const std::exception&) {
            }
        },
        [](const std::string& handle) { return MessagesParticipantNameLookup::resolve(handle); });

    // Without an injected event store the calendar falls back to a new IcsEventStore.
    m_calendarProvider =
        std::make_shared<CalendarProvider>(p.eventStore ? p.eventStore : std::make_shared<IcsEventStore>());

    // The server client uses the strict provider, so a token failure reaches it as
    // AccessTokenUnavailable; its refresh function throws notSignedIn once the session service is
    // gone.
    m_serverClient = std::make_shared<ServerClient>(
        strict,
        [weakAuth]() -> std::string {
            const auto auth = weakAuth.lock();
            if (!auth) throw AuthError::notSignedIn();
            return auth->invalidateAndRefresh();
        },
        p.session, serverTimeoutSeconds, m_deviceSigner, p.serverRetrySleeper);

    // The local model must be built before the construction record copies m_localModelClient and
    // m_decisionJournal below; when it is disabled or fails, both stay null.
    buildLocalModel();

    // The kill switch, status and deletion clients use the best-effort provider, so their config
    // carries the URL even when no token can be had.
    m_killSwitchClient =
        std::make_shared<KillSwitchClient>(bestEffort, p.session, killSwitchTimeoutSeconds, m_deviceSigner);
    m_statusReporter = std::make_shared<StatusReporter>(bestEffort, p.session, statusTimeoutSeconds, m_deviceSigner);
    m_accountDeletionClient =
        std::make_shared<AccountDeletionClient>(bestEffort, p.session, accountDeletionTimeoutSeconds, m_deviceSigner);

    HeartbeatRunner::Construction c;
    // These functions capture `this`, which is why the destructor ends the runner's wake catch-ups
    // before the members they read go away.
    c.providersFactory = [this] { return makeProviders(); };
    c.serverClient = m_serverClient;
    c.localModelClient = m_localModelClient;
    c.decisionJournal = m_decisionJournal;
    c.sender = m_sender;
    c.store = m_store;
    c.configProvider = [this] { return makeRunnerConfig(); };
    c.now = p.clock;
    c.collectionFallback = collectionFallbackSeconds;
    c.workspaceNotificationCenter = p.workspaceNotificationCenter;
    c.wakeCatchUpThreshold = wakeCatchUpThresholdSeconds;
    c.killSwitchClient = m_killSwitchClient;
    c.killSwitchObserver = [](const KillSwitchState&) {};
    c.iMessageDeliverySuccessHandler = [] {};
    c.statusReporter = m_statusReporter;
    // The stages factory is called once, here, so this runner keeps one stage chain for its whole
    // lifetime.
    c.stages = p.stages();
    c.mostRecentDueSlot = p.mostRecentDueSlot;
    c.catchUpSession = [this] {
        // Nobody asked for this run: it never prompts, and a locked keyring
        // leaves the slot to the next pass, as for the helper's.
        const AuthService::UserAction quiet(AuthService::UserAction::Prompt::never);
        // Only a done restore counts; keyringLocked makes the catch-up report false.
        return restoreAuthSession() == SessionRestore::done;
    };
    c.beginPass = [this] { return m_authService->passBinder(); };
    m_runner = std::make_shared<HeartbeatRunner>(std::move(c));
}

HeartbeatEnvironment::~HeartbeatEnvironment() {
    // The runner's functions reach back into this object, and the runner may
    // outlive it (the tray application's container holds it too): its wake
    // catch-ups end first. Registrations still in flight use the signer and
    // the session service; the runner goes first among the services, and the
    // rest follow in reverse order of building.
    m_runner->endWakeCatchUps();
    m_background->tasks.close();
    m_runner.reset();
    m_accountDeletionClient.reset();
    m_statusReporter.reset();
    m_killSwitchClient.reset();
    m_localModelClient.reset();
    m_decisionJournal.reset();
    m_serverClient.reset();
    m_calendarProvider.reset();
    m_contactsResolver.reset();
    m_deviceSigner.reset();
    m_authService.reset();
}

void HeartbeatEnvironment::buildLocalModel() {
    // Off unless the process environment turns it on; journal and client are assigned only after
    // both are built, so a failure at any step leaves both null.
    if (!LocalModelConfiguration::isEnabled(*m_platform.environment)) return;
    try {
        auto journal = std::make_shared<ModelDecisionJournal>(
            LocalModelConfiguration::decisionLedgerDirectoryURL().lexically_normal(), journalRetentionDays,
            journalMaximumBytes, m_platform.clock);
        auto client = std::make_shared<LocalModelClient>(
            localModelEndpoint, LocalModelConfiguration::surfaceModel, LocalModelConfiguration::translatorModel,
            LocalModelConfiguration::surfaceTranslatorModel, m_platform.session, m_platform.clock, journal,
            &LocalModelClient::loadBundledPrompt);
        m_decisionJournal = std::move(journal);
        m_localModelClient = std::move(client);
        Log::info(std::string("[local-model] enabled model=") + LocalModelConfiguration::surfaceModel +
                  " decision_ledger=enabled");
    } catch (const std::exception& e) {
        Log::warning("[local-model] configuration failed: " + localizedDescription(e));
    }
}

fs::path HeartbeatEnvironment::homeDirectory() const {
    return platform::homeDirectory();
}

bool HeartbeatEnvironment::isPaused() {
    // Reads a fresh snapshot on each call, so a pause set since the last run is seen at once.
    return m_runtimeConfigProvider().isPaused;
}

RunnerConfig HeartbeatEnvironment::makeRunnerConfig() const {
    const HeartbeatRuntimeConfig snapshot = m_runtimeConfigProvider();
    RunnerConfig config;
    config.serverURL = snapshot.serverURL;
    // As the account the run began with; another account signed in since
    // is nobody to this run.
    const auto session = m_authService->sessionForPass();
    // E-mail and full name come from that session; without one, the config is not signed in and
    // has no name, so userFirstName falls back to "the user".
    config.isSignedIn = session.has_value();
    if (session) {
        config.userEmail = session->email;
        config.userFullName = session->fullName;
    }
    config.userIMessageHandle = snapshot.userIMessageHandle;
    config.userInstructions = snapshot.userInstructions;
    // Test mode always uses the fixture calendar; otherwise the real one is attached only when
    // permission is granted, and the calendar stays null in every other case.
    if (snapshot.testMode)
        config.calendar = std::make_shared<FixtureCalendarProvider>(m_platform.clock);
    else if (m_calendarProvider->permissionStatus() == EventKitPermission::granted)
        config.calendar = m_calendarProvider;
    // A null label provider gives no device label.
    config.deviceLabel = m_deviceLabelProvider ? m_deviceLabelProvider() : std::nullopt;
    config.isPaused = snapshot.isPaused;
    config.testMode = snapshot.testMode;
    config.imessageDeliveryConsentAccepted = snapshot.imessageDeliveryConsentAccepted;
    return config;
}

std::vector<std::shared_ptr<ChannelProvider>> HeartbeatEnvironment::makeProviders() const {
    // Test mode replaces all three sources with fixtures driven by the same clock.
    if (m_runtimeConfigProvider().testMode) {
        return {std::make_shared<FixtureMailProvider>(m_platform.clock),
                std::make_shared<FixtureIMessageProvider>(m_platform.clock),
                std::make_shared<FixtureNotificationsProvider>(m_platform.clock)};
    }
    const fs::path home = homeDirectory();
    IMessageProvider::Dependencies messages;
    // The real sources are all found under the home directory: Messages' chat.db, the Mail folder
    // and the notifications database.
    messages.locator = ChatDBLocator{home / "Library" / "Messages" / "chat.db"};
    // Each provider set gets a fresh resolver made from the one shared contact resolver.
    messages.contactNameResolver = m_contactsResolver->makeResolver();
    return {std::make_shared<AppleMailProvider>(EnvelopeIndexLocator(home / "Library" / "Mail")),
            std::make_shared<IMessageProvider>(std::move(messages)),
            std::make_shared<NotificationsProvider>(NotificationsDBLocator::forHomeDirectory(home))};
}

void HeartbeatEnvironment::askToUnlockKeychain() {
    m_authService->askToUnlockKeychainIfNeeded();
}

ScanCoreEnvironmenting::SessionRestore HeartbeatEnvironment::restoreAuthSession() {
    // A throw anywhere below leaves this readable, so the method then reports done.
    auto access = AuthService::StoreAccess::readable;
    try {
        // A prompt waits for a person: before the lock, which the other
        // program may be waiting for.
        m_authService->askToUnlockKeychainIfNeeded();
        // A logout still owed for an ended session is sent first, without
        // the lock, which the other program may want meanwhile.
        m_authService->payOwedLogout();
        // When the lock is not taken, the restore is skipped and only reported; device
        // registration and the result below still follow.
        if (auto release = m_authService->lock().acquire()) {
            // The guard calls release on scope exit, so a restore that throws still gives up the
            // session lock.
            struct Releaser {
                AuthSessionLock::Release& release;
                ~Releaser() { release(); }
            } releaser{*release};
            access = m_authService->restoreHoldingLock();
        } else {
            m_authService->reportLockUnavailable("restore");
        }
    } catch (const std::exception& e) {
        // The restore reports its own failures; nothing may stop the scan here.
        Log::warning("[auth] session restore ended early: " + logDescription(e));
    }
    // Registration is started after every restore attempt, whether it succeeded or not.
    registerDeviceIfNeeded();
    // The restore has said why it read nothing. A held session goes on
    // while its token serves; one that needs renewing could not store it.
    if (access == AuthService::StoreAccess::locked && !m_authService->hasUsableAccessToken())
        return SessionRestore::keyringLocked;
    // Any other outcome, including a lock that was not taken, counts as done.
    return SessionRestore::done;
}

void HeartbeatEnvironment::registerDeviceIfNeeded() {
    auto auth = m_authService;
    auto signer = m_deviceSigner;
    // Its keychain reads and requests end when the program does: with this
    // environment, or with the task that asked for it (the helper's pass,
    // which a stop signal ends before the environment goes).
    m_background->tasks.start([auth, signer, asker = TaskCancellation::current()](std::stop_token stop) {
        // A stop from either the environment or the asking task triggers one combined source, and
        // its token becomes the task's cancellation scope.
        std::stop_source ending;
        const auto end = [&ending] { ending.request_stop(); };
        const std::stop_callback withEnvironment(stop, end);
        const std::stop_callback withAsker(asker, end);
        const TaskCancellation::Scope cancellation(ending.get_token());
        // The session is checked only once the task runs, so a restore that read nothing leads to
        // no registration.
        if (!auth->currentSession()) return;
        signer->registerIfNeeded();
    });
}

void HeartbeatEnvironment::warmContactNameCacheFromMessages(int limit) {
    try {
        // Skipped while paused; any error, including one from opening chat.db, is logged at info
        // level and ignored.
        if (m_runtimeConfigProvider().isPaused) return;
        IMessageProvider::Dependencies deps;
        deps.locator = ChatDBLocator{homeDirectory() / "Library" / "Messages" / "chat.db"};
        deps.contactNameResolver = m_contactsResolver->makeResolver();
        IMessageProvider provider(std::move(deps));
        // Resolving each recent handle is what warms the cache; the count only feeds the log line.
        const std::vector<std::string> handles = provider.recentSenderHandles(limit);
        int resolved = 0;
        for (const auto& handle : handles)
            if (m_contactsResolver->resolve(handle)) ++resolved;
        Log::info("[contacts] warmed cache handles=" + std::to_string(handles.size()) +
                  " resolved=" + std::to_string(resolved));
    } catch (const std::exception& e) {
        Log::info("[contacts] cache warm skipped: " + localizedDescription(e));
    }
}

void HeartbeatEnvironment::runManualScan() {
    m_runner->runOnceNow();
}

bool HeartbeatEnvironment::runScheduledScan(double slotAt, HeartbeatScheduleKind scheduleKind, bool coalesced) {
    return m_runner->runScheduled(slotAt, scheduleKind, coalesced);
}

void HeartbeatEnvironment::drainBackgroundWork() {
    // The environment's own tasks drain first, under the caller's cancellation, and then the
    // runner's.
    m_background->tasks.drain(false, TaskCancellation::current());
    m_runner->drainBackgroundWork();
}

} // namespace kestrovel
