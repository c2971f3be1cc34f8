/*
 * Turns operational faults and breadcrumbs into tagged events for the crash reporter. A
 * process-wide State, guarded by one mutex, holds the installed client, the replaceable
 * Environment and the cached build mode. Each capture first resolves a running client, falling
 * back to a crash-reporting forwarder, and drops the event when no client is running. Scope values
 * come from the Environment callbacks when they are set, else from the bundle,
 * HeartbeatRuntimeConfig and DeviceIdentity.
 */
#include "foundation/Telemetry.h"

#include "foundation/BuildMode.h"
#include "foundation/CrashReporting.h"
#include "foundation/DeviceIdentity.h"
#include "foundation/HeartbeatRuntimeConfig.h"
#include "foundation/Log.h"
#include "platform/MainBundle.h"

#include <array>
#include <mutex>

namespace kestrovel {

namespace {

// Indexed by the Category enum's ordinal, so the entries must stay in enum order; rawValue and
// categoryFromRawValue both rely on that. For example, Category::auth has ordinal 10 and maps to
// "auth".
constexpr std::array<std::string_view, 12> kRawValues = {
    "heartbeat.sort",
    "heartbeat.sort_deep",
    "heartbeat.rank",
    "heartbeat.delivery",
    "heartbeat.provider",
    "heartbeat.claim",
    "heartbeat.kill_switch",
    "heartbeat.watermark",
    "heartbeat.body_fetch",
    "scheduler",
    "auth",
    "helper",
};

std::optional<std::string> defaultInfoString(const std::string& key) {
    return platform::MainBundle::infoString(key);
}

struct State {
    std::mutex mutex;
    std::shared_ptr<Telemetry::Client> client;
    Telemetry::Environment environment;
    std::optional<std::string> buildMode;
};

// A function-local static, built on first use, so the first caller on any thread gets a
// constructed state.
State& state() {
    static State s;
    return s;
}

// Returns a copy taken under the lock, so callers can run its callbacks without holding the mutex.
Telemetry::Environment currentEnvironment() {
    std::lock_guard lock(state().mutex);
    return state().environment;
}

// Hands events to the process's crash-reporting client when no richer
// client was installed; that client takes the message only.
class CrashReportingForwarder final : public Telemetry::Client {
public:
    bool isRunning() const override { return CrashReporting::isEnabled(); }
    void captureMessage(const Telemetry::Event& event) override { CrashReporting::captureMessage(event.message); }
    void addBreadcrumb(const Telemetry::Breadcrumb&) override {}
};

// Copies the client under the lock but calls isRunning outside it. A null result, from a client
// that is not running, makes every capture return early.
std::shared_ptr<Telemetry::Client> runningClient() {
    std::shared_ptr<Telemetry::Client> client;
    {
        std::lock_guard lock(state().mutex);
        client = state().client;
    }
    if (!client) {
        static const auto forwarder = std::make_shared<CrashReportingForwarder>();
        client = forwarder;
    }
    if (!client->isRunning()) return nullptr;
    return client;
}

} // namespace

std::string_view Telemetry::rawValue(Category category) {
    return kRawValues[static_cast<std::size_t>(category)];
}

std::optional<Telemetry::Category> Telemetry::categoryFromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < kRawValues.size(); ++i)
        if (kRawValues[i] == raw) return static_cast<Category>(i);
    return std::nullopt;
}

void Telemetry::setClient(std::shared_ptr<Client> client) {
    std::lock_guard lock(state().mutex);
    state().client = std::move(client);
}

void Telemetry::setEnvironment(Environment environment) {
    std::lock_guard lock(state().mutex);
    state().environment = std::move(environment);
    // Dropping the cached value makes the next buildMode call re-read BUILD_MODE through the new
    // environment.
    state().buildMode.reset();
}

void Telemetry::resetForTesting() {
    std::lock_guard lock(state().mutex);
    state().client.reset();
    state().environment = {};
    state().buildMode.reset();
}

std::string Telemetry::processRole() {
    auto env = currentEnvironment();
    bool scheduler = env.isSchedulerProcess ? env.isSchedulerProcess() : HeartbeatRuntimeConfig::isSchedulerProcess();
    return scheduler ? "scheduler" : "app";
}

std::string Telemetry::buildMode() {
    std::lock_guard lock(state().mutex);
    // Resolved once and cached until setEnvironment or resetForTesting clears it. The read runs
    // while the state mutex is held, so an infoPlistString callback must not call back into
    // Telemetry.
    if (!state().buildMode) {
        std::optional<std::string> raw;
        raw = state().environment.infoPlistString ? state().environment.infoPlistString("BUILD_MODE")
                                                  : defaultInfoString("BUILD_MODE");
        state().buildMode = std::string(kestrovel::rawValue(resolveBuildMode(raw)));
    }
    return *state().buildMode;
}

std::string Telemetry::appVersion() {
    auto env = currentEnvironment();
    auto v = env.infoPlistString ? env.infoPlistString("CFBundleShortVersionString")
                                 : defaultInfoString("CFBundleShortVersionString");
    return v ? *v : "0";
}

void Telemetry::captureOperationalFailure(Category category, std::string_view errorCode,
                                          std::optional<std::string_view> detail) {
    auto client = runningClient();
    if (!client) return;
    Event event;
    // The message is "<category>: <code>"; for example, heartbeat.claim with code "lease_lost"
    // gives "heartbeat.claim: lease_lost".
    event.message = std::string(rawValue(category)) + ": " + std::string(errorCode);
    event.level = Level::warning;
    auto env = currentEnvironment();
    // Tags are kept in this fixed order. The device tag uses the environment's installUUID when it
    // is set, else DeviceIdentity.
    event.tags = {
        {"category", std::string(rawValue(category))},
        {"error_code", std::string(errorCode)},
        {"process_role", processRole()},
        {"build_mode", buildMode()},
        {"app_version", appVersion()},
        {"device_uuid", env.installUUID ? env.installUUID() : DeviceIdentity::installUUID()},
    };
    // The detail goes into extras, not tags, and only after Log::redact.
    if (detail) event.extras.emplace_back("detail", Log::redact(*detail));
    client->captureMessage(event);
}

void Telemetry::captureBreadcrumb(Category category, std::string_view message, Level level) {
    auto client = runningClient();
    if (!client) return;
    Breadcrumb crumb;
    crumb.level = level;
    crumb.category = std::string(rawValue(category));
    // Breadcrumb text is redacted as well; the category is the raw-value string.
    crumb.message = Log::redact(message);
    client->addBreadcrumb(crumb);
}

} // namespace kestrovel
