#pragma once

// One interactive sign-in in the user's browser: opens the authorize URL,
// waits for the browser to come back to the callback scheme, and turns every
// ending (callback, failure, no answer within 180 s, the caller's task being
// cancelled) into the callback URL or an AuthError, resuming the caller
// exactly once.

#include "auth/AuthError.h"
#include "platform/Clock.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

namespace kestrovel {

// The calling task was cancelled before the sign-in began.
class TaskCancelledError : public std::runtime_error {
public:
    TaskCancelledError() : std::runtime_error("cancelled") {}
};

// Supplies the window a browser sheet is shown over. On Linux the browser
// opens its own window, so there is nothing to supply.
class PresentationAnchor {
public:
    virtual ~PresentationAnchor() = default;
};

struct BrowserSessionError {
    // A web-authentication-session error (codes 1 cancelled by the user,
    // 2 no presentation context, 3 invalid presentation context), or any
    // other failure with its numeric code.
    bool webAuthenticationSession = false;
    long code = 0;
};

// The part of a browser session the flow uses.
class BrowserAuthSession {
public:
    virtual ~BrowserAuthSession() = default;
    virtual void setPresentationContextProvider(std::shared_ptr<PresentationAnchor> anchor) = 0;
    // False when the browser could not be shown.
    virtual bool start() = 0;
    // Dismisses the browser and ends the session; harmless after the end.
    virtual void cancel() = 0;
};

class BrowserSignInFlow : public std::enable_shared_from_this<BrowserSignInFlow> {
public:
    using Completion =
        std::function<void(std::optional<std::string> callbackURL, std::optional<BrowserSessionError> error)>;
    using SessionFactory = std::function<std::shared_ptr<BrowserAuthSession>(
        const std::string& url, const std::optional<std::string>& scheme, Completion completion)>;

    static constexpr double defaultTimeoutSeconds = 180;

    static std::shared_ptr<BrowserSignInFlow> create(std::shared_ptr<PresentationAnchor> anchor,
                                                     SessionFactory makeSession,
                                                     double timeoutSeconds = defaultTimeoutSeconds,
                                                     std::shared_ptr<Sleeper> sleeper = nullptr);
    ~BrowserSignInFlow();

    // Blocks the calling worker until the flow ends. Throws
    // TaskCancelledError when the calling task is already cancelled (no
    // browser opens), else AuthError for every failed ending. Cancelling the
    // calling task while waiting ends it with oauthCancelled.
    std::string authenticate(const std::string& url, const std::optional<std::string>& scheme);

    // The session's completion; callable from any thread, any number of times.
    void handleCompletion(std::optional<std::string> callbackURL, std::optional<BrowserSessionError> error);

private:
    BrowserSignInFlow(std::shared_ptr<PresentationAnchor> anchor, SessionFactory makeSession, double timeoutSeconds,
                      std::shared_ptr<Sleeper> sleeper);
    using Outcome = std::variant<std::string, AuthError>;
    void startSession(const std::string& url, const std::optional<std::string>& scheme);
    // The single exit of every path; later calls find nothing to resume.
    void finish(Outcome outcome);

    std::shared_ptr<PresentationAnchor> m_anchor;
    SessionFactory m_makeSession;
    double m_timeout;
    std::shared_ptr<Sleeper> m_sleeper;

    std::mutex m_mutex; // guards the fields below
    std::condition_variable m_finished;
    bool m_waiting = false; // a caller waits (the continuation is held)
    std::optional<Outcome> m_outcome;
    std::shared_ptr<BrowserAuthSession> m_session;
    std::stop_source m_timeoutStop;
    std::thread m_timeoutTask; // joined by the caller, never by itself
};

} // namespace kestrovel
