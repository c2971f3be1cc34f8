#pragma once

// The browser session on Linux: the authorize URL goes to the desktop's
// default browser through xdg-open, and the callback comes back through the
// callback router (the URL-scheme handler forwards it to the running app).

#include "auth/AuthCallbackRouter.h"
#include "auth/BrowserSignInFlow.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrovel {

class XdgOpenBrowserSession final : public BrowserAuthSession {
public:
    // How long the opener has to report a failure. xdg-open may run the
    // browser in the foreground and return only when it closes, so an opener
    // still running after this has opened the browser.
    static constexpr double openerTimeoutSeconds = 10;

    XdgOpenBrowserSession(std::string url, std::optional<std::string> scheme, BrowserSignInFlow::Completion completion,
                          std::shared_ptr<AuthCallbackRouter> router, std::filesystem::path opener,
                          double openerTimeout = openerTimeoutSeconds);

    void setPresentationContextProvider(std::shared_ptr<PresentationAnchor>) override {}
    bool start() override;
    void cancel() override;

    static std::filesystem::path defaultOpener() { return "/usr/bin/xdg-open"; }
    static BrowserSignInFlow::SessionFactory factory(std::shared_ptr<AuthCallbackRouter> router,
                                                     std::filesystem::path opener = defaultOpener(),
                                                     double openerTimeout = openerTimeoutSeconds);

private:
    std::string m_url;
    std::optional<std::string> m_scheme;
    BrowserSignInFlow::Completion m_completion;
    std::shared_ptr<AuthCallbackRouter> m_router;
    std::filesystem::path m_opener;
    double m_openerTimeout;
    struct RunningOpener; // shared with the thread that waits for the opener and reaps it
    std::mutex m_mutex;   // the callback may end the session while start() runs
    std::optional<std::uint64_t> m_registration;
    std::shared_ptr<RunningOpener> m_running;
};

} // namespace kestrovel
