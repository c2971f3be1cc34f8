#include "auth/XdgOpenBrowserSession.h"

#include "platform/ProcessRunner.h"

#include <utility>

namespace kestrovel {

XdgOpenBrowserSession::XdgOpenBrowserSession(std::string url, std::optional<std::string> scheme,
                                             BrowserSignInFlow::Completion completion,
                                             std::shared_ptr<AuthCallbackRouter> router, std::filesystem::path opener)
    : m_url(std::move(url)), m_scheme(std::move(scheme)), m_completion(std::move(completion)),
      m_router(std::move(router)), m_opener(std::move(opener)) {}

bool XdgOpenBrowserSession::start() {
    // Registered before the browser opens, so a fast callback is not lost.
    if (m_scheme && m_router) {
        auto completion = m_completion;
        const auto id =
            m_router->expect(*m_scheme, [completion](const std::string& url) { completion(url, std::nullopt); });
        std::lock_guard lock(m_mutex);
        m_registration = id;
    }
    bool opened = false;
    try {
        platform::ProcessOptions options;
        options.timeoutSeconds = openerTimeoutSeconds;
        const auto result = platform::ProcessRunner::run(m_opener, {m_url}, options);
        opened = !result.timedOut && result.exitStatus == 0;
    } catch (const platform::ProcessLaunchError&) {
        opened = false;
    }
    if (!opened) cancel();
    return opened;
}

void XdgOpenBrowserSession::cancel() {
    std::optional<std::uint64_t> id;
    {
        std::lock_guard lock(m_mutex);
        id = std::exchange(m_registration, std::nullopt);
    }
    if (id && m_router) m_router->withdraw(*id);
}

BrowserSignInFlow::SessionFactory XdgOpenBrowserSession::factory(std::shared_ptr<AuthCallbackRouter> router,
                                                                 std::filesystem::path opener) {
    return [router, opener](const std::string& url, const std::optional<std::string>& scheme,
                            BrowserSignInFlow::Completion completion) -> std::shared_ptr<BrowserAuthSession> {
        return std::make_shared<XdgOpenBrowserSession>(url, scheme, std::move(completion), router, opener);
    };
}

} // namespace kestrovel
