/*
 * Holds the feedback buttons' state and runs their sends off the UI thread. A generation counter
 * rises on every press, success and failure; sendSucceeded returns it as a token, so thanksExpired
 * clears the thanks line only if nothing happened since. The controller sends on runInBackground,
 * records and rereads the store only after the service accepted, and hands the outcome back
 * through runOnUi. Its callbacks hold a weak pointer, so they do nothing once the controller is
 * gone.
 */
#include "app/BriefFeedbackControlsModel.h"

#include "auth/AuthError.h"

#include <algorithm>

namespace kestrovel {

std::string BriefFeedbackControlsModel::title(BriefFeedbackKind kind) {
    return kind == BriefFeedbackKind::wrong ? "Something was wrong" : "Missed something";
}

void BriefFeedbackControlsModel::loaded(const std::optional<std::vector<BriefFeedbackKind>>& kinds) {
    // A failed read shows both kinds as not yet sent.
    m_sent = kinds.value_or(std::vector<BriefFeedbackKind>{});
}

bool BriefFeedbackControlsModel::press(BriefFeedbackKind kind) {
    // Refused while the kind is recorded or any send is in flight, so at most one send runs at a
    // time.
    if (!isEnabled(kind)) return false;
    m_inFlight = kind;
    // Clears an earlier thanks or failure line while the send runs.
    m_status = Status::idle;
    ++m_generation;
    return true;
}

std::uint64_t BriefFeedbackControlsModel::sendSucceeded(const std::optional<std::vector<BriefFeedbackKind>>& reloaded) {
    // When the reread failed, the old list stays and the kind just sent is not in it, so its
    // button enables again.
    if (reloaded) m_sent = *reloaded;
    m_status = Status::thanks;
    m_inFlight.reset();
    return ++m_generation;
}

void BriefFeedbackControlsModel::sendFailed(bool keyringLocked) {
    m_status = keyringLocked ? Status::keyringLocked : Status::failed;
    m_inFlight.reset();
    ++m_generation;
}

void BriefFeedbackControlsModel::thanksExpired(std::uint64_t token) {
    // Example: a success returns token 3; a press before the timer fires moves the generation to
    // 4, so the timer's 3 no longer matches and the line stays.
    if (token == m_generation && m_status == Status::thanks) m_status = Status::idle;
}

bool BriefFeedbackControlsModel::isSent(BriefFeedbackKind kind) const {
    return std::find(m_sent.begin(), m_sent.end(), kind) != m_sent.end();
}

std::string BriefFeedbackControlsModel::statusText() const {
    switch (m_status) {
    case Status::idle:
        return "";
    case Status::thanks:
        return thanksText;
    case Status::failed:
        return failedText;
    case Status::keyringLocked:
        return KeyringLockedError::message;
    }
    return "";
}

BriefFeedbackController::BriefFeedbackController(std::string runID, Dependencies dependencies)
    : m_runID(std::move(runID)), m_deps(std::move(dependencies)) {}

std::optional<std::vector<BriefFeedbackKind>> BriefFeedbackController::readKinds() const {
    try {
        // Any exception from the store read becomes nothing.
        return m_deps.recordedKinds(m_runID);
    } catch (...) {
        return std::nullopt;
    }
}

void BriefFeedbackController::appear() {
    // A store read is quick and local; the controls show it before any press.
    m_model.loaded(readKinds());
    changed();
}

void BriefFeedbackController::press(BriefFeedbackKind kind) {
    if (!m_model.press(kind)) return;
    changed();
    // Empty if the controller is not owned by a shared_ptr, in which case the outcome is dropped.
    std::weak_ptr<BriefFeedbackController> weak = weak_from_this();
    // Copies, so the background work never reads this object.
    auto deps = m_deps;
    auto runID = m_runID;
    m_deps.runInBackground([weak, deps, runID, kind] {
        bool accepted = false;
        bool keyringLocked = false;
        try {
            deps.send(runID, kind);
            accepted = true;
        } catch (const KeyringLockedError&) {
            keyringLocked = true;
        } catch (...) {
        }
        std::optional<std::vector<BriefFeedbackKind>> reloaded;
        if (accepted) {
            // Record and reread failures are swallowed: the service accepted, so the outcome still
            // counts as a success.
            try {
                deps.record(runID, kind);
            } catch (...) {
            }
            try {
                reloaded = deps.recordedKinds(runID);
            } catch (...) {
            }
        }
        deps.runOnUi([weak, accepted, keyringLocked, reloaded] {
            auto self = weak.lock();
            if (!self) return;
            if (!accepted) {
                self->m_model.sendFailed(keyringLocked);
                self->changed();
                return;
            }
            const auto token = self->m_model.sendSucceeded(reloaded);
            self->changed();
            // Locks the weak pointer again, as the controller may be gone by the time the delay
            // ends.
            self->m_deps.after(BriefFeedbackControlsModel::thanksSeconds, [weak, token] {
                if (auto later = weak.lock()) {
                    later->m_model.thanksExpired(token);
                    later->changed();
                }
            });
        });
    });
}

} // namespace kestrovel
