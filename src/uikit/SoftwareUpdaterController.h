#pragma once

// The application's one holder of its update checker. It starts at launch
// only in shipped builds whose bundle names an update feed, and then lets the
// About pane ask for a check. A check reads the feed and tells: the newest
// version and a web link. Nothing is ever downloaded or installed.

#include "foundation/BuildMode.h"
#include "uikit/Appcast.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace kestrovel {

class HttpSession;

struct UpdateCheckResult {
    enum class Kind { upToDate, available, failed };
    Kind kind = Kind::failed;
    std::optional<AppcastItem> item; // available only
    std::string message;             // failed only

    static constexpr const char* failedText = "The update feed could not be read.";
};

// Reads one feed; every failure becomes a `failed` result.
class UpdateChecker {
public:
    UpdateChecker(std::string feedURL, std::string hostVersion, std::shared_ptr<HttpSession> session);
    ~UpdateChecker();
    UpdateChecker(const UpdateChecker&) = delete;
    UpdateChecker& operator=(const UpdateChecker&) = delete;

    // Blocking; call it away from the UI thread.
    UpdateCheckResult checkNow(std::stop_token stop = {}) const;
    // Runs the check on a worker and hands the result to `done` through
    // `deliver` (the UI thread's executor). A check already running is kept
    // and this request is ignored.
    void checkForUpdates(std::function<void(std::function<void()>)> deliver,
                         std::function<void(const UpdateCheckResult&)> done);

    const std::string& feedURL() const { return m_feedURL; }

private:
    std::string m_feedURL;
    std::string m_hostVersion;
    std::shared_ptr<HttpSession> m_session;
    std::mutex m_mutex;
    std::jthread m_worker;
    bool m_running = false;
};

class SoftwareUpdaterController {
public:
    static constexpr const char* feedKey = "SUFeedURL";

    static SoftwareUpdaterController& shared();

    struct StartInputs {
        bool isTestHost = false;
        BuildMode buildMode = BuildMode::shipped;
        std::optional<std::string> feedText;  // the Info.plist value
        std::string hostVersion = "0";        // CFBundleVersion
        std::shared_ptr<HttpSession> session; // the shared session when empty
    };
    void start(const StartInputs& inputs);

    // Present after a successful start; the About pane offers a check only then.
    std::shared_ptr<UpdateChecker> controller() const;

    // Test seam.
    void resetForTesting();

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<UpdateChecker> m_controller;
};

} // namespace kestrovel
