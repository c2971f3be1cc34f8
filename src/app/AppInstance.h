#pragma once

// One running application per user. A launch either becomes the running
// instance, listening on the single-instance channel, or hands its request
// (a sign-in callback URL, or "show") to the instance that runs and ends.

#include "auth/SignInCallbackChannel.h"
#include "onboarding/SystemSettings.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kestrovel {

class AppInstance {
public:
    static constexpr const char* showRequest = "show";

    struct Claim {
        // Set: this launch handed its request over (0) or could not (1) and
        // ends with this status. Absent: this launch is the running instance.
        std::optional<int> exitStatus;
        // The instance runs without a channel, for this reason.
        std::optional<std::string> channelError;
    };

    AppInstance(std::filesystem::path channelPath, SignInCallbackChannel::Handler handler);
    ~AppInstance();
    AppInstance(const AppInstance&) = delete;
    AppInstance& operator=(const AppInstance&) = delete;

    // `message`: the URL this launch was given, or "show".
    Claim claim(const std::string& message);
    // What a relaunch does with the channel while the opener runs.
    InstanceHandover handover();
    // Stops listening; the next launch becomes the running instance.
    void close();

private:
    std::unique_ptr<SignInCallbackChannel> listen();

    std::filesystem::path m_path;
    SignInCallbackChannel::Handler m_handler;
    std::unique_ptr<SignInCallbackChannel> m_channel;
};

} // namespace kestrovel
