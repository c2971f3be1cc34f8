/*
 * Opens the authorize URL in the desktop browser by running an opener program, and routes the
 * returning callback to the flow's completion. start registers the scheme with the router before
 * launching anything. It then runs the opener on a detached thread and waits up to the timeout for
 * the opener to end or for cancel. The session counts as opened unless the opener ended with a
 * failure within that time. cancel withdraws the registration and wakes the wait, and start calls
 * it itself when opening fails.
 */
#include "auth/XdgOpenBrowserSession.h"

#include "platform/ProcessRunner.h"

#include <chrono>
#include <condition_variable>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrovel {

XdgOpenBrowserSession::XdgOpenBrowserSession(std::string url, std::optional<std::string> scheme,
                                             BrowserSignInFlow::Completion completion,
                                             std::shared_ptr<AuthCallbackRouter> router, std::filesystem::path opener,
                                             double openerTimeout)
    : m_url(std::move(url)), m_scheme(std::move(scheme)), m_completion(std::move(completion)),
      m_router(std::move(router)), m_opener(std::move(opener)), m_openerTimeout(openerTimeout) {}

// Held through a shared_ptr by the detached thread, so it outlives the session. The thread sets
// ended and failed once; cancel sets cancelled.
struct XdgOpenBrowserSession::RunningOpener {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    bool failed = false;
    bool cancelled = false;
};

bool XdgOpenBrowserSession::start() {
    // Registered before the browser opens, so a fast callback is not lost.
    if (m_scheme && m_router) {
        // The router's handler captures a copy of the completion rather than this, so it does not
        // depend on the session object.
        auto completion = m_completion;
        const auto id =
            m_router->expect(*m_scheme, [completion](const std::string& url) { completion(url, std::nullopt); });
        std::lock_guard lock(m_mutex);
        m_registration = id;
    }
    auto running = std::make_shared<RunningOpener>();
    {
        std::lock_guard lock(m_mutex);
        m_running = running;
    }
    bool started = true;
    // std::thread throws system_error when it cannot start a thread. start then reports failure
    // without waiting.
    try {
        // The opener may live as long as the browser, so its own thread waits
        // for it and reaps it, however long that takes.
        std::thread([running, opener = m_opener, url = m_url] {
            bool failed = true;
            try {
                platform::ProcessOptions options;
                // An infinite timeout keeps the runner from killing the opener, which may run as
                // long as the browser does.
                options.timeoutSeconds = std::numeric_limits<double>::infinity();
                const auto result = platform::ProcessRunner::run(opener, {url}, options);
                // A nonzero exit status or an exception from the runner counts as a failed open.
                failed = result.exitStatus != 0;
            } catch (const std::exception&) {
                failed = true;
            }
            {
                std::lock_guard lock(running->mutex);
                running->ended = true;
                running->failed = failed;
            }
            // All waiters are notified after the lock is released.
            running->changed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        started = false;
    }
    bool opened = started;
    if (started) {
        std::unique_lock lock(running->mutex);
        // The wait ends on the opener's end, on cancel, or on timeout. For example: exit 0 after
        // 0.2 s means opened; exit 3 after 1 s means not opened; still running at 10 s means
        // opened.
        running->changed.wait_for(lock, std::chrono::duration<double>(m_openerTimeout),
                                  [&running] { return running->ended || running->cancelled; });
        opened = !(running->ended && running->failed);
    }
    // Withdrawing the registration on failure keeps a late callback from reaching the completion.
    if (!opened) cancel();
    return opened;
}

void XdgOpenBrowserSession::cancel() {
    std::optional<std::uint64_t> id;
    std::shared_ptr<RunningOpener> running;
    {
        std::lock_guard lock(m_mutex);
        // The exchange means the registration is withdrawn at most once, even if cancel runs
        // twice.
        id = std::exchange(m_registration, std::nullopt);
        running = m_running;
    }
    // withdraw is called outside m_mutex.
    if (id && m_router) m_router->withdraw(*id);
    // Ends start()'s wait; the opener itself is the user's browser and stays.
    if (running) {
        {
            std::lock_guard lock(running->mutex);
            running->cancelled = true;
        }
        running->changed.notify_all();
    }
}

BrowserSignInFlow::SessionFactory XdgOpenBrowserSession::factory(std::shared_ptr<AuthCallbackRouter> router,
                                                                 std::filesystem::path opener, double openerTimeout) {
    // Each call of the returned factory builds a fresh session for its URL and scheme, sharing the
    // captured router, opener and timeout.
    return [router, opener,
            openerTimeout](const std::string& url, const std::optional<std::string>& scheme,
                           BrowserSignInFlow::Completion completion) -> std::shared_ptr<BrowserAuthSession> {
        return std::make_shared<XdgOpenBrowserSession>(url, scheme, std::move(completion), router, opener,
                                                       openerTimeout);
    };
}

} // namespace kestrovel
