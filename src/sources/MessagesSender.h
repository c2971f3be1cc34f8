#pragma once

// Delivery of texts as iMessages: an AppleScript handed to osascript, and the
// layout of the brief that is sent that way.

#include "foundation/Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovel {

class UserDefaults;

// The one delivery operation the run uses.
class MessagesSending {
public:
    virtual ~MessagesSending() = default;
    // Returns when Messages took the text; throws otherwise. A stop request
    // ends the wait with CancellationError.
    virtual void send(const std::string& text, const std::string& handle, std::stop_token stop = {}) = 0;
};

// Has no words of its own: the views that show a failure word each case.
class MessagesSenderError : public Error {
public:
    enum class Kind { scriptFailed, timedOut, emptyHandle, emptyText, permissionDenied };

    static MessagesSenderError scriptFailed(std::int32_t exitCode, std::string standardError) {
        return MessagesSenderError(Kind::scriptFailed, exitCode, std::move(standardError));
    }
    static MessagesSenderError timedOut() { return MessagesSenderError(Kind::timedOut, 0, {}); }
    static MessagesSenderError emptyHandle() { return MessagesSenderError(Kind::emptyHandle, 0, {}); }
    static MessagesSenderError emptyText() { return MessagesSenderError(Kind::emptyText, 0, {}); }
    static MessagesSenderError permissionDenied() { return MessagesSenderError(Kind::permissionDenied, 0, {}); }

    Kind errorKind() const noexcept { return m_errorKind; }
    // scriptFailed's payload; 0 and empty for every other case.
    std::int32_t exitCode() const noexcept { return m_exitCode; }
    const std::string& standardError() const noexcept { return text(); }

    bool operator==(const MessagesSenderError& other) const {
        return m_errorKind == other.m_errorKind && m_exitCode == other.m_exitCode && text() == other.text();
    }

private:
    MessagesSenderError(Kind kind, std::int32_t exitCode, std::string standardError);

    Kind m_errorKind;
    std::int32_t m_exitCode;
};

class MessagesSender final : public MessagesSending {
public:
    // Stands in for the child process: takes the script, returns when it ran,
    // throws what a run would. No time limit applies to it.
    using ScriptRunner = std::function<void(const std::string& script)>;

    // One line of a brief.
    struct ComposeBlurb {
        std::string channel;
        std::optional<std::string> sender; // shown for notifications only
        std::string blurb;
        std::optional<double> itemTs; // drives the age label

        bool operator==(const ComposeBlurb&) const = default;
    };

    // Token counts and costs (US dollars) of the three ranking stages.
    struct HeartbeatUsage {
        std::optional<std::int64_t> sortInputTokens;
        std::optional<std::int64_t> sortOutputTokens;
        std::optional<double> sortCostUsd;
        std::optional<std::int64_t> deepInputTokens;
        std::optional<std::int64_t> deepOutputTokens;
        std::optional<double> deepCostUsd;
        std::optional<std::int64_t> rankInputTokens;
        std::optional<std::int64_t> rankOutputTokens;
        std::optional<double> rankCostUsd;

        // Only input counts make a stage count as reported.
        bool hasAny() const { return sortInputTokens || deepInputTokens || rankInputTokens; }
        bool operator==(const HeartbeatUsage&) const = default;
    };

    static constexpr const char* onboardingTestBody =
        "\u26A1\u23F1 Kestrovel: this is your test message. Confirm it arrived in Kestrovel to verify delivery.";
    static constexpr const char* retryingServerMessage = "\u26A1\u23F1 Kestrovel: no server, retrying";
    static constexpr const char* cantReachServerMessage = "\u26A1\u23F1 Kestrovel: can't reach server";
    // Asks Messages for something harmless, so that the system asks the user
    // for (or reports) the Automation permission.
    static constexpr const char* automationProbeScript = "tell application \"Messages\" to count of services";
    // The limits of the live composition: a brief, and the onboarding test.
    static constexpr double liveProductionTimeout = 90;
    static constexpr double liveTestTimeout = 20;
    // A stopped script gets this long to end on SIGTERM before SIGKILL.
    static constexpr double killGraceSeconds = 1.0;

    // `runner` empty: scripts go to osascript. `defaults` null: the
    // Automation outcome is not recorded.
    MessagesSender(ScriptRunner runner, std::shared_ptr<UserDefaults> defaults, double productionTimeout,
                   double testTimeout);

    // The sender both programs use: osascript, the shared defaults domain,
    // the live limits.
    static std::shared_ptr<MessagesSender> live();

    // Trims both; blank handle, then blank text, are refused. Limited by the
    // production time-out.
    void send(const std::string& text, const std::string& handle, std::stop_token stop = {}) override;
    // The onboarding test message, limited by the test time-out.
    void sendOnboardingTest(const std::string& handle, std::stop_token stop = {});
    // The Automation probe; no time limit.
    void requestAutomationGrant(std::stop_token stop = {});
    // Runs one script (no time limit when `timeout` is empty) and records the
    // Automation outcome: "granted" after a clean run, "denied" after
    // permissionDenied. A script holding a NUL is refused before it runs.
    void runScript(const std::string& script, std::optional<double> timeout, std::stop_token stop = {});

    // From now on the wait for any script this sender runs ends as its
    // time-out would, a brief already handed to Messages too: whether
    // Messages sent it is then unknown. A script not yet started is not
    // started (CancellationError: nothing was sent). For a program that must
    // end now even though a send is under way (a second stop signal).
    // Returns whether a script was under way.
    bool abandonWaits();
    // Whether a script is under way now.
    bool isWaiting() const;

    double productionTimeout() const { return m_productionTimeout; }
    double testTimeout() const { return m_testTimeout; }

    // Makes a text safe inside an AppleScript string literal: backslashes and
    // double quotes are escaped; everything else, control characters too, is
    // copied unchanged.
    static std::string escape(std::string_view text);
    // The send script for already trimmed text and handle.
    static std::string buildScript(std::string_view text, std::string_view handle);

    // The brief: nothing for no lines; `now` is called once at most.
    static std::optional<std::string> compose(const std::vector<ComposeBlurb>& blurbs, bool testMode,
                                              const std::optional<HeartbeatUsage>& usage,
                                              const std::function<double()>& now);
    // The emoji of a channel; the bullet for identifiers it does not know.
    static std::string_view channelEmoji(std::string_view channel);

private:
    void runProcess(const std::string& script, std::optional<double> timeout, std::stop_token stop);

    ScriptRunner m_runner;
    std::shared_ptr<UserDefaults> m_defaults;
    double m_productionTimeout;
    double m_testTimeout;
    mutable std::mutex m_abandonLock;
    std::stop_source m_abandon;
    int m_waiting = 0; // scripts under way; guarded by m_abandonLock
};

} // namespace kestrovel
