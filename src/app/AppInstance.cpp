#include "app/AppInstance.h"

#include "foundation/Log.h"

#include <chrono>
#include <thread>

namespace kestrovel {

AppInstance::AppInstance(std::filesystem::path channelPath, SignInCallbackChannel::Handler handler, double waitSeconds)
    : m_path(std::move(channelPath)), m_handler(std::move(handler)), m_waitSeconds(waitSeconds) {}

AppInstance::~AppInstance() = default;

std::unique_ptr<SignInCallbackChannel> AppInstance::listen() {
    return std::make_unique<SignInCallbackChannel>(m_path, m_handler);
}

AppInstance::Claim AppInstance::claim(const std::string& message) {
    using Reply = SignInCallbackChannel::Reply;
    Claim claim;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(m_waitSeconds);
    while (true) {
        try {
            m_channel = listen();
            return claim;
        } catch (const SignInCallbackChannelError& error) {
            const Reply reply = SignInCallbackChannel::request(m_path, message);
            if (reply == Reply::accepted) {
                claim.exitStatus = 0;
                return claim;
            }
            // A callback nobody was waiting for is dropped; a second tray is never started for it.
            if (reply == Reply::dropped ||
                (message != showRequest && error.reason() == SignInCallbackChannelError::Reason::unavailable)) {
                claim.exitStatus = 1;
                return claim;
            }
            if (error.reason() == SignInCallbackChannelError::Reason::unavailable) {
                claim.channelError = error.what();
                return claim;
            }
            // The running instance is relaunching, or has just started or is
            // ending: ask again until it answers or has gone, but never run
            // beside it.
            if (std::chrono::steady_clock::now() >= deadline) {
                Log::warning("[app] the running instance did not answer; not starting a second one");
                claim.exitStatus = 1;
                return claim;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

InstanceHandover AppInstance::handover() {
    // The channel keeps listening while the opener runs: a launch meanwhile,
    // the new instance among them, is told to wait. It takes the channel once
    // this instance has quit, or hands itself over to it when the relaunch
    // failed and it stays.
    InstanceHandover handover;
    handover.release = [this] {
        if (m_channel) m_channel->setHandingOver(true);
    };
    handover.reclaim = [this] {
        if (m_channel) m_channel->setHandingOver(false);
    };
    return handover;
}

void AppInstance::close() {
    m_channel.reset();
}

} // namespace kestrovel
