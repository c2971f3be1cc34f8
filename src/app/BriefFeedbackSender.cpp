#include "app/BriefFeedbackSender.h"

#include "appservices/AppServices.h"
#include "auth/AuthService.h"
#include "foundation/AppConfig.h"
#include "server/DeviceSigner.h"
#include "server/HttpSession.h"

#include <stdexcept>

// The feedback client belongs to the onboarding and feedback work; until it
// is part of the build, a verdict cannot be sent and the controls say so.
#if __has_include("onboarding/FeedbackClient.h")
#include "onboarding/FeedbackClient.h"
#define KESTROVEL_HAS_FEEDBACK_CLIENT 1
#endif

namespace kestrovel {

BriefFeedbackSend briefFeedbackSender(const std::shared_ptr<AppServices>& services) {
    std::weak_ptr<AppServices> weak = services;
    return [weak](const std::string& runID, BriefFeedbackKind kind) {
        auto container = weak.lock();
        if (!container) throw std::runtime_error("the application is shutting down");
#ifdef KESTROVEL_HAS_FEEDBACK_CLIENT
        const std::string serverURL = container->config()->serverURL();
        auto auth = container->environment().authService;
        // The person pressed the button: one unlock prompt at most, and a
        // locked keyring that keeps the session is said as such.
        const AuthService::UserAction action;
        if (auth) auth->requireSessionForAction();
        ServiceConfigProvider provider = [serverURL, auth]() {
            ServiceConfig config{serverURL, std::nullopt};
            try {
                if (auth) config.accessToken = auth->currentAccessToken();
            } catch (...) {
                // No token: the client refuses before anything is sent.
            }
            return config;
        };
        FeedbackClient client(provider, HttpSession::shared(), 30, container->environment().deviceSigner);
        // A reply that declines the verdict is a failed send, as for the
        // written feedback: nothing is recorded and the user can try again.
        if (!client.send(FeedbackClient::BriefFeedbackRequest(runID, kind)).accepted)
            throw std::runtime_error("feedback not accepted");
#else
        (void)runID;
        (void)kind;
        throw std::runtime_error("feedback client unavailable");
#endif
    };
}

} // namespace kestrovel
