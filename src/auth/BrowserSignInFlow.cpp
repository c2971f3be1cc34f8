/*
 * Runs one browser sign-in as a rendezvous. authenticate starts the session and blocks until an
 * outcome is stored. The browser's completion, the timeout thread and the cancellation callback
 * race to call finish, and only the first one to find m_waiting set stores an outcome. finish
 * stops the timeout thread, which authenticate then joins.
 */
#include "auth/BrowserSignInFlow.h"

#include "foundation/Log.h"
#include "platform/TaskCancellation.h"

#include <stop_token>

namespace kestrovel {

std::shared_ptr<BrowserSignInFlow> BrowserSignInFlow::create(std::shared_ptr<PresentationAnchor> anchor,
                                                             SessionFactory makeSession, double timeoutSeconds,
                                                             std::shared_ptr<Sleeper> sleeper) {
    // Plain new is used because the constructor is private. Shared ownership is needed for
    // weak_from_this and shared_from_this below.
    return std::shared_ptr<BrowserSignInFlow>(
        new BrowserSignInFlow(std::move(anchor), std::move(makeSession), timeoutSeconds, std::move(sleeper)));
}

BrowserSignInFlow::BrowserSignInFlow(std::shared_ptr<PresentationAnchor> anchor, SessionFactory makeSession,
                                     double timeoutSeconds, std::shared_ptr<Sleeper> sleeper)
    : m_anchor(std::move(anchor)), m_makeSession(std::move(makeSession)), m_timeout(timeoutSeconds),
      m_sleeper(sleeper ? std::move(sleeper) : SystemSleeper::shared()) {}

BrowserSignInFlow::~BrowserSignInFlow() {
    m_timeoutStop.request_stop();
    if (m_timeoutTask.joinable()) {
        // The timeout thread's weak.lock can leave it holding the last reference, so this
        // destructor may run on that thread. Joining itself would throw, so it detaches instead.
        if (m_timeoutTask.get_id() == std::this_thread::get_id())
            m_timeoutTask.detach();
        else
            m_timeoutTask.join();
    }
}

std::string BrowserSignInFlow::authenticate(const std::string& url, const std::optional<std::string>& scheme) {
    const std::stop_token cancellation = TaskCancellation::current();
    if (cancellation.stop_requested()) throw TaskCancelledError();
    {
        std::lock_guard lock(m_mutex);
        m_waiting = true;
        m_outcome.reset();
        // A fresh stop source for this attempt, since the previous attempt's finish already
        // stopped the old one.
        m_timeoutStop = std::stop_source();
    }
    Outcome outcome = AuthError::oauthCancelled();
    {
        // Holds the flow strongly until it has run, as a cancellation must
        // still dismiss the browser.
        std::stop_callback onCancel(cancellation, [self = shared_from_this()] {
            Log::info("[auth] browser completion cancelled");
            self->finish(AuthError::oauthCancelled());
        });
        startSession(url, scheme);
        std::unique_lock lock(m_mutex);
        // Only a stored outcome ends this wait, so every ending must reach finish. This can be the
        // completion, the timeout, the cancellation, or a failed start.
        m_finished.wait(lock, [this] { return m_outcome.has_value(); });
        outcome = std::move(*m_outcome);
        m_outcome.reset();
    }
    // Leaving the block above deregisters the cancel callback. The timeout thread is moved out
    // under the mutex but joined outside it, since it may be blocked on that mutex inside finish.
    std::thread timeoutTask;
    {
        std::lock_guard lock(m_mutex);
        timeoutTask = std::move(m_timeoutTask);
    }
    if (timeoutTask.joinable()) timeoutTask.join();
    if (auto* error = std::get_if<AuthError>(&outcome)) throw *error;
    return std::get<std::string>(outcome);
}

void BrowserSignInFlow::startSession(const std::string& url, const std::optional<std::string>& scheme) {
    Log::info("[auth] browser start scheme: " + (scheme ? *scheme : std::string("missing")));
    std::weak_ptr<BrowserSignInFlow> weak = weak_from_this();
    auto session = m_makeSession(
        url, scheme, [weak](std::optional<std::string> callbackURL, std::optional<BrowserSessionError> error) {
            if (auto self = weak.lock()) self->handleCompletion(std::move(callbackURL), error);
        });
    {
        std::lock_guard lock(m_mutex);
        if (!m_waiting) {
            // Cancelled before the browser was shown.
            if (session) session->cancel();
            return;
        }
        m_session = session;
    }
    // A factory that returns no session ends the flow at once with a failure.
    if (!session) {
        Log::info("[auth] browser start failed");
        finish(AuthError::oauthFailed("Couldn\u2019t open browser sign-in. Try again."));
        return;
    }
    session->setPresentationContextProvider(m_anchor);
    if (!session->start()) {
        Log::info("[auth] browser start failed");
        finish(AuthError::oauthFailed("Couldn\u2019t open browser sign-in. Try again."));
        return;
    }
    std::lock_guard lock(m_mutex);
    if (!m_waiting) return; // completed while starting
    // The timer sleeps against this attempt's stop token, and finish requests that stop. It
    // therefore fires only if nothing else ended the flow first, for example after 180 s with no
    // callback.
    m_timeoutTask = std::thread([weak, sleeper = m_sleeper, timeout = m_timeout, stop = m_timeoutStop.get_token()] {
        if (!sleeper->sleep(timeout, stop)) return;
        Log::info("[auth] browser completion timeout");
        if (auto self = weak.lock()) self->finish(AuthError::oauthTimedOut());
    });
}

void BrowserSignInFlow::handleCompletion(std::optional<std::string> callbackURL,
                                         std::optional<BrowserSessionError> error) {
    {
        std::lock_guard lock(m_mutex);
        // Completions arriving after the flow has ended return here, so late or repeated calls do
        // nothing.
        if (!m_waiting) return;
    }
    if (error) {
        if (error->webAuthenticationSession) {
            Log::info("[auth] browser completion code=" + std::to_string(error->code));
            // Code 1 becomes a plain cancellation. Codes 2 and 3, which concern the presentation
            // context, get the return-to-window message.
            if (error->code == 1)
                finish(AuthError::oauthCancelled());
            else if (error->code == 2 || error->code == 3)
                finish(AuthError::oauthFailed("Couldn\u2019t return to the sign-in window. Close it and try again."));
            else
                finish(AuthError::oauthFailed("Couldn\u2019t complete browser sign-in. Try again."));
        } else {
            Log::info("[auth] browser completion error code=" + std::to_string(error->code));
            finish(AuthError::oauthFailed("Browser sign-in failed. Check your connection and try again."));
        }
        return;
    }
    if (!callbackURL) {
        Log::info("[auth] browser completion missing result");
        finish(AuthError::oauthFailed("The browser didn\u2019t return a sign-in result. Try again."));
        return;
    }
    Log::info("[auth] browser completion success");
    finish(std::move(*callbackURL));
}

void BrowserSignInFlow::finish(Outcome outcome) {
    std::shared_ptr<BrowserAuthSession> session;
    {
        std::lock_guard lock(m_mutex);
        // Only the first finish gets past this point, so the waiting caller is resumed exactly
        // once.
        if (!m_waiting) return;
        m_waiting = false;
        m_timeoutStop.request_stop();
        session = std::move(m_session);
    }
    // Closes the browser after a time-out or cancellation; harmless otherwise.
    if (session) session->cancel();
    {
        // The outcome is stored after the cancel call, so cancel runs without the mutex held. The
        // waiter cannot leave early, because it waits for the outcome and not for m_waiting.
        std::lock_guard lock(m_mutex);
        m_outcome = std::move(outcome);
    }
    m_finished.notify_all();
}

} // namespace kestrovel
