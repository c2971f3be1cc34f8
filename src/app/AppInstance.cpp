#include "app/AppInstance.h"

#include "foundation/Log.h"

namespace kestrovel {

AppInstance::AppInstance(std::filesystem::path channelPath, SignInCallbackChannel::Handler handler)
    : m_path(std::move(channelPath)), m_handler(std::move(handler)) {}

AppInstance::~AppInstance() = default;

std::unique_ptr<SignInCallbackChannel> AppInstance::listen() {
    return std::make_unique<SignInCallbackChannel>(m_path, m_handler);
}

AppInstance::Claim AppInstance::claim(const std::string& message) {
    Claim claim;
    try {
        m_channel = listen();
    } catch (const SignInCallbackChannelError& error) {
        if (SignInCallbackChannel::send(m_path, message)) {
            claim.exitStatus = 0;
            return claim;
        }
        // A callback nobody was waiting for is dropped; a second tray is never started for it.
        if (message != showRequest) {
            claim.exitStatus = 1;
            return claim;
        }
        claim.channelError = error.what();
    }
    return claim;
}

InstanceHandover AppInstance::handover() {
    InstanceHandover handover;
    handover.release = [this] { m_channel.reset(); };
    handover.reclaim = [this] {
        try {
            m_channel = listen();
        } catch (const SignInCallbackChannelError& error) {
            Log::warning(std::string("[app] single-instance channel unavailable: ") + error.what());
        }
    };
    return handover;
}

void AppInstance::close() {
    m_channel.reset();
}

} // namespace kestrovel
