#pragma once

// Categorised operational-failure events for the crash reporter. A fault the
// system survives is logged and reported once here; nothing happens while the
// crash-reporting client is not running (always the case in the helper).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrovel {

class Telemetry {
public:
    enum class Category {
        heartbeatSort,
        heartbeatSortDeep,
        heartbeatRank,
        heartbeatDelivery,
        heartbeatProvider,
        heartbeatClaim,
        heartbeatKillSwitch,
        heartbeatWatermark,
        heartbeatBodyFetch,
        scheduler,
        auth,
        helper,
    };

    enum class Level { debug, info, warning, error, fatal };

    static std::string_view rawValue(Category category);
    // Exactly the twelve raw values, case-sensitive.
    static std::optional<Category> categoryFromRawValue(std::string_view raw);

    // One event as it is handed to the crash-reporting client. Tags keep the
    // order in which they were set.
    struct Event {
        std::string message;
        Level level = Level::info;
        std::vector<std::pair<std::string, std::string>> tags;
        std::vector<std::pair<std::string, std::string>> extras;
    };
    struct Breadcrumb {
        Level level = Level::info;
        std::string category;
        std::string message;
    };

    // What telemetry needs of the crash-reporting client.
    class Client {
    public:
        virtual ~Client() = default;
        virtual bool isRunning() const = 0;
        virtual void captureMessage(const Event& event) = 0;
        virtual void addBreadcrumb(const Breadcrumb& breadcrumb) = 0;
    };

    // Installed by the application once its crash-reporting client runs;
    // without one every call is a no-op.
    static void setClient(std::shared_ptr<Client> client);

    // Where the scope values come from. Defaults read the process's own
    // settings; tests replace them.
    struct Environment {
        std::function<bool()> isSchedulerProcess;
        std::function<std::optional<std::string>(const std::string& key)> infoPlistString;
        std::function<std::string()> installUUID;
    };
    static void setEnvironment(Environment environment);

    static void captureOperationalFailure(Category category, std::string_view errorCode,
                                          std::optional<std::string_view> detail = std::nullopt);
    static void captureBreadcrumb(Category category, std::string_view message, Level level);

    // "scheduler" in the helper program, else "app".
    static std::string processRole();
    // "shipped", "debug" or "pro"; read once per process.
    static std::string buildMode();
    // CFBundleShortVersionString, "0" when there is none; read per event.
    static std::string appVersion();

    // Test seam: forget the cached build mode.
    static void resetForTesting();

    Telemetry() = delete;
};

} // namespace kestrovel
