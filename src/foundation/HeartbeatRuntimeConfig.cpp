/*
 * Builds the settings snapshot from a UserDefaults store and an Info.plist lookup, trimming each
 * text value and treating a blank one as absent. The build mode decides whether developer
 * overrides in defaults are honoured. isSchedulerProcess, infoPlistString and sharedDefaults let
 * the KestrovelScheduler helper reach the enclosing application's settings. In the helper,
 * Info.plist is read from the application bundle on disk, and its CFBundleIdentifier selects the
 * settings suite.
 */
#include "foundation/HeartbeatRuntimeConfig.h"

#include "foundation/IMessageConsent.h"
#include "foundation/StandardDefaults.h"
#include "foundation/Text.h"
#include "platform/MainBundle.h"
#include "platform/UserDefaults.h"

#include <filesystem>

namespace kestrovel {

namespace fs = std::filesystem;

namespace {
// " x " gives "x"; nothing, "" or "   " give no value.
std::optional<std::string> trimmedPresent(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string t = text::trimmed(*value);
    if (t.empty()) return std::nullopt;
    return t;
}
} // namespace

// Copies fields as given, with no trimming or checks, unlike load.
HeartbeatRuntimeConfig HeartbeatRuntimeConfig::make(std::string serverURL, std::string userIMessageHandle,
                                                    std::optional<UserInstructions> userInstructions, bool testMode,
                                                    bool imessageDeliveryConsentAccepted, bool isPaused) {
    HeartbeatRuntimeConfig c;
    c.serverURL = std::move(serverURL);
    c.userIMessageHandle = std::move(userIMessageHandle);
    c.userInstructions = std::move(userInstructions);
    c.isPaused = isPaused;
    c.testMode = testMode;
    c.imessageDeliveryConsentAccepted = imessageDeliveryConsentAccepted;
    return c;
}

HeartbeatRuntimeConfig HeartbeatRuntimeConfig::load(const UserDefaults& defaults, const PlistLookup& plistLookup,
                                                    BuildMode buildMode) {
    const auto alert = trimmedPresent(defaults.string("appConfig.userInstructions.alert"));
    const auto dontAlert = trimmedPresent(defaults.string("appConfig.userInstructions.dontAlert"));

    std::optional<std::string> server;
    // Outside shipped builds, a server URL stored in defaults overrides the plist. In a shipped
    // build a stored value is ignored and only the plist counts.
    if (buildMode != BuildMode::shipped) server = trimmedPresent(defaults.string(serverURLKey));
    if (!server && plistLookup) server = trimmedPresent(plistLookup(serverURLKey));

    HeartbeatRuntimeConfig c;
    // With no server URL anywhere, the field is empty rather than absent.
    c.serverURL = server.value_or(std::string());
    c.userIMessageHandle = trimmedPresent(defaults.string("appConfig.userIMessageHandle")).value_or(std::string());
    c.userInstructions = buildUserInstructions(alert.value_or(std::string()), dontAlert.value_or(std::string()));
    // Shipped builds always run with testMode false, whatever is stored.
    c.testMode = buildMode != BuildMode::shipped && defaults.boolValue("appConfig.testMode");
    c.imessageDeliveryConsentAccepted = IMessageConsent::resolve(defaults);
    c.isPaused = defaults.boolValue("appConfig.isPaused");
    return c;
}

std::optional<UserInstructions> HeartbeatRuntimeConfig::buildUserInstructions(std::string_view alert,
                                                                              std::string_view dontAlert) {
    std::string a = text::trimmed(alert);
    std::string d = text::trimmed(dontAlert);
    if (a.empty() && d.empty()) return std::nullopt;
    UserInstructions u;
    if (!a.empty()) u.alert = std::move(a);
    if (!d.empty()) u.dontAlert = std::move(d);
    return u;
}

HeartbeatRuntimeConfig::PlistLookup HeartbeatRuntimeConfig::defaultPlistLookup() {
    return [](const std::string& key) { return infoPlistString(key); };
}

BuildMode HeartbeatRuntimeConfig::defaultBuildMode() {
    // Computed once per process; later changes to the plist are not seen.
    static const BuildMode mode = resolveBuildMode(infoPlistString("BUILD_MODE"));
    return mode;
}

// Recognises the helper by its bundle identifier, or failing that by the name of argv[0], so
// "/x/KestrovelScheduler" counts.
bool HeartbeatRuntimeConfig::isSchedulerProcess() {
    if (platform::MainBundle::bundleIdentifier() == std::optional<std::string>(helperBundleIdentifier)) return true;
    const auto identity = platform::MainBundle::processIdentity();
    if (identity.arguments.empty()) return false;
    return fs::path(identity.arguments.front()).filename() == "KestrovelScheduler";
}

// In the application, the bundle's own info is tried first and the file on disk is the fallback.
// In the helper, the bundle is skipped and the file is always read.
std::optional<std::string> HeartbeatRuntimeConfig::infoPlistString(const std::string& key) {
    const bool helper = isSchedulerProcess();
    if (!helper)
        if (auto v = platform::MainBundle::infoString(key)) return v;

    const auto identity = platform::MainBundle::processIdentity();
    fs::path exe;
    // Prefers the reported executable path and falls back to argv[0]; with neither, there is no
    // value.
    if (identity.executablePath)
        exe = *identity.executablePath;
    else if (!identity.arguments.empty() && !identity.arguments.front().empty())
        exe = identity.arguments.front();
    else
        return std::nullopt;

    std::error_code ec;
    // A relative argv[0] is resolved against the working directory. lexically_normal then removes
    // "." and ".." segments without resolving symlinks.
    fs::path standard = fs::absolute(exe, ec);
    if (ec) return std::nullopt;
    standard = standard.lexically_normal();

    // For .../X.app/Contents/MacOS/X, two parents give .../X.app/Contents.
    fs::path contents = standard.parent_path().parent_path();
    if (helper && contents.parent_path().filename() == "KestrovelScheduler.app")
        // Contents, KestrovelScheduler.app, LoginItems, Library: up to the
        // enclosing application's Contents folder.
        contents = contents.parent_path().parent_path().parent_path().parent_path();
    const auto dict = PropertyList::readFile(contents / "Info.plist");
    if (!dict) return std::nullopt;
    // A key holding a non-text value gives no value.
    if (const auto* v = dict->find(key))
        if (const auto* s = v->asString()) return *s;
    return std::nullopt;
}

// In the helper, settings live in the application's domain, named by the enclosing application's
// CFBundleIdentifier. The standard store is used when that identifier is unreadable, equals the
// helper's own, or no suite can be made.
std::shared_ptr<UserDefaults> HeartbeatRuntimeConfig::sharedDefaults() {
    if (isSchedulerProcess()) {
        const auto id = infoPlistString("CFBundleIdentifier");
        if (id && *id != helperBundleIdentifier)
            if (auto suite = StandardDefaults::suite(*id)) return suite;
    }
    return StandardDefaults::standard();
}

} // namespace kestrovel
