#pragma once

// The state of the two brief feedback buttons of one run: which kinds are
// already recorded, which send is in flight, and the line after the buttons.
// The service is asked first; the local record follows only its acceptance.

#include "foundation/store/HeartbeatRun.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

class BriefFeedbackControlsModel {
public:
    // keyringLocked: the send needed the session, and the locked keyring
    // kept it; trying again only helps once it is unlocked.
    enum class Status { idle, thanks, failed, keyringLocked };

    static constexpr const char* thanksText = "Thanks — noted.";
    static constexpr const char* failedText = "Couldn't send — try again";
    static constexpr double thanksSeconds = 3;

    static std::string title(BriefFeedbackKind kind);

    // The kinds read from the store when the controls appear; nothing when
    // the read failed.
    void loaded(const std::optional<std::vector<BriefFeedbackKind>>& kinds);
    // A press; true when a send for `kind` must start now.
    bool press(BriefFeedbackKind kind);
    // The service accepted; `reloaded` is the store's list after recording,
    // nothing when it could not be read. Returns the token of the thanks
    // timer to hand back to thanksExpired.
    std::uint64_t sendSucceeded(const std::optional<std::vector<BriefFeedbackKind>>& reloaded);
    void sendFailed(bool keyringLocked = false);
    // The thanks timer of `token` ran out; a later press or send outdates it.
    void thanksExpired(std::uint64_t token);

    bool isSent(BriefFeedbackKind kind) const;
    bool isEnabled(BriefFeedbackKind kind) const { return !isSent(kind) && !m_inFlight; }
    std::optional<BriefFeedbackKind> inFlight() const { return m_inFlight; }
    Status status() const { return m_status; }
    // Empty while idle.
    std::string statusText() const;

private:
    std::vector<BriefFeedbackKind> m_sent;
    std::optional<BriefFeedbackKind> m_inFlight;
    Status m_status = Status::idle;
    std::uint64_t m_generation = 0;
};

// Runs the model's sends off the UI thread and brings their outcomes back.
// Every collaborator is injected: the UI supplies its executor and timer, the
// container its store and feedback sender.
class BriefFeedbackController : public std::enable_shared_from_this<BriefFeedbackController> {
public:
    struct Dependencies {
        // Sends one record to the service; throws on any failure.
        std::function<void(const std::string& runID, BriefFeedbackKind kind)> send;
        // Store reads and writes; both may throw.
        std::function<std::vector<BriefFeedbackKind>(const std::string& runID)> recordedKinds;
        std::function<void(const std::string& runID, BriefFeedbackKind kind)> record;
        // Runs work away from the UI thread.
        std::function<void(std::function<void()>)> runInBackground;
        // Runs work on the UI thread.
        std::function<void(std::function<void()>)> runOnUi;
        // Runs work on the UI thread after a delay.
        std::function<void(double seconds, std::function<void()>)> after;
    };

    BriefFeedbackController(std::string runID, Dependencies dependencies);

    // UI thread only.
    void appear();
    void press(BriefFeedbackKind kind);
    const BriefFeedbackControlsModel& model() const { return m_model; }
    // Called on the UI thread after every change of the model.
    void setOnChange(std::function<void()> onChange) { m_onChange = std::move(onChange); }

private:
    void changed() {
        if (m_onChange) m_onChange();
    }
    std::optional<std::vector<BriefFeedbackKind>> readKinds() const;

    std::string m_runID;
    Dependencies m_deps;
    BriefFeedbackControlsModel m_model;
    std::function<void()> m_onChange;
};

} // namespace kestrovel
