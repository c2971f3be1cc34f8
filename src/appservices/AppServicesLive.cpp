// The application's own composition of the container.

#include "appservices/AppServices.h"

#include "auth/AuthCallbackRouter.h"
#include "auth/AuthError.h"
#include "auth/AuthService.h"
#include "auth/BrowserSignInFlow.h"
#include "auth/LiveSupabaseAuthClient.h"
#include "auth/RefreshOnlySupabaseAuthClient.h"
#include "auth/SupabaseConfig.h"
#include "auth/XdgOpenBrowserSession.h"
#include "foundation/AppConfig.h"
#include "foundation/KeychainStore.h"
#include "foundation/Log.h"
#include "foundation/StandardDefaults.h"
#include "inference/ModelDecisionJournal.h"
#include "scan/HeartbeatEnvironment.h"
#include "scan/SchedulerAgentService.h"
#include "scan/SchedulerSchedule.h"
#include "server/DeviceSigner.h"
#include "sources/CalendarProvider.h"

namespace kestrovel {

// Copies each shared service out of the composition root. The root itself becomes the scan
// environment, so the container's manual scans run through the same object.
AppServicesEnvironment AppServicesEnvironment::from(const std::shared_ptr<HeartbeatEnvironment>& environment) {
    AppServicesEnvironment env;
    env.store = environment->storePointer();
    env.runner = environment->runner();
    env.authService = environment->authService();
    env.calendarProvider = environment->calendarProvider();
    env.sender = environment->sender();
    env.serverClient = environment->serverClient();
    env.killSwitchClient = environment->killSwitchClient();
    env.accountDeletionClient = environment->accountDeletionClient();
    env.deviceSigner = environment->deviceSigner();
    env.contactsResolver = environment->contactsResolver();
    env.scanEnvironment = environment;
    // The same items the session service and the device signer keep, in the
    // process's secret store, which both use.
    for (const char* account : {AuthService::keychainAccount, DeviceSigner::keychainAccount})
        env.accountSecrets.push_back(std::make_shared<KeychainStore>(
            KeychainService::kestrovel, account, std::string(KeychainStore::kestrovelSharedAccessGroup)));
    // The lambdas capture the shared pointer by value, so calling them after this function returns
    // still reaches the same root.
    env.warmContactNameCacheFromMessages = [environment](int limit) {
        environment->warmContactNameCacheFromMessages(limit);
    };
    env.registerDeviceIfNeeded = [environment] { environment->registerDeviceIfNeeded(); };
    // When the root has no decision journal, the folder stays empty.
    if (const auto& journal = environment->decisionJournal()) env.decisionJournalFolder = journal->directory();
    return env;
}

namespace {

// The application's one presentation anchor; the browser opens its own window here.
std::shared_ptr<PresentationAnchor> sharedPresentationAnchor() {
    // A function-local static, initialised once even across threads. Every call returns the same
    // anchor, so each auth client built here presents from it.
    static const auto anchor = std::make_shared<PresentationAnchor>();
    return anchor;
}

} // namespace

std::shared_ptr<AppServices> AppServices::create(std::shared_ptr<UiExecutor> ui,
                                                 std::shared_ptr<AuthCallbackRouter> signInCallbacks) {
    // The router is settled before the auth client is built. The browser session factory and
    // deps.signInCallbacks must hold the same object, or callback URLs handed to signInCallbacks()
    // would never reach the browser session.
    if (!signInCallbacks) signInCallbacks = std::make_shared<AuthCallbackRouter>();
    // This one defaults object feeds the config, the Supabase load and deps.standardDefaults
    // alike.
    auto standardDefaults = StandardDefaults::standard();
    auto config = std::make_shared<AppConfig>(standardDefaults);
    std::vector<std::string> problems;

    std::shared_ptr<SupabaseAuthClienting> authClient;
    // A bad Supabase configuration does not stop creation. A FailingSupabaseAuthClient carrying
    // the error's text is built instead, and the problem is recorded.
    try {
        const auto supabase = SupabaseConfig::load(SupabaseConfig::defaultPlistLookup(), *standardDefaults,
                                                   SupabaseConfig::defaultBuildMode());
        authClient = std::make_shared<LiveSupabaseAuthClient>(supabase, sharedPresentationAnchor(),
                                                              XdgOpenBrowserSession::factory(signInCallbacks));
    } catch (const AuthError& e) {
        authClient = std::make_shared<FailingSupabaseAuthClient>(e.text());
        problems.emplace_back(startupSupabaseProblem);
        Log::error("Supabase config invalid: " + e.text());
    }
    // An empty server URL is recorded and logged, but creation carries on.
    if (config->serverURL().empty()) {
        problems.emplace_back(startupServerURLProblem);
        Log::error("KV_SERVER_URL not set in Info.plist or UserDefaults");
    }

    // A keyring locked at login (an automatic login leaves it so) is
    // unlocked the way other desktop programs do it: the desktop asks.
    HeartbeatEnvironment::Platform platform;
    // This must be set before live() builds the environment, which receives the platform by move.
    platform.keychainUnlockPrompts = true;
    auto environment = HeartbeatEnvironment::live(authClient, std::move(platform));
    Dependencies deps;
    deps.config = config;
    deps.environment = AppServicesEnvironment::from(environment);
    deps.schedulerAgentService = std::make_shared<SchedulerAgentService>(
        SchedulerAgentService::live([] { return SchedulerSchedule::production; }));
    // Problems are kept in the order they were found. If both checks failed, the error reads the
    // Supabase text, then the separator, then the KV_SERVER_URL text. With no problems it stays
    // empty.
    deps.startupConfigError = joinStartupProblems(problems);
    deps.ui = std::move(ui);
    deps.standardDefaults = standardDefaults;
    deps.signInCallbacks = std::move(signInCallbacks);
    // The local `environment` goes out of scope at return, so after that `owner` holds the root
    // alongside the container.
    deps.owner = environment;
    // All remaining setup happens in the designated create().
    return create(std::move(deps));
}

} // namespace kestrovel
