#include "app/AppInstance.h"

#include "foundation/Log.h"

#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

namespace kestrovel {

namespace {

std::string secondsText(double seconds) {
    std::ostringstream text;
    text << seconds << " s";
    return text.str();
}

} // namespace

AppInstance::AppInstance(std::filesystem::path channelPath, SignInCallbackChannel::Handler handler)
    : AppInstance(std::move(channelPath), std::move(handler), Waits{defaultWaitSeconds, defaultEndingWaitSeconds}) {}

AppInstance::AppInstance(std::filesystem::path channelPath, SignInCallbackChannel::Handler handler, Waits waits)
    : m_path(std::move(channelPath)), m_handler(std::move(handler)), m_waits(waits) {}

AppInstance::~AppInstance() = default;

std::unique_ptr<SignInCallbackChannel> AppInstance::listen() {
    return std::make_unique<SignInCallbackChannel>(m_path, m_handler);
}

AppInstance::Claim AppInstance::claim(const std::string& message) {
    using Reply = SignInCallbackChannel::Reply;
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    Claim claim;
    const auto started = Clock::now();
    // Since when the running instance has said it is ending.
    std::optional<Clock::time_point> endingSince;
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
            // The running instance is quitting or relaunching ("wait"), or has
            // just started or all but gone (no answer): ask again until it
            // answers or has gone, but never run beside it. One that said it
            // is ending gets as long as its quit may take.
            if (reply == Reply::wait && !endingSince) {
                endingSince = Clock::now();
                Log::info("[app] the running instance is ending; this launch starts once it has ended");
            }
            const auto now = Clock::now();
            if (endingSince && now >= *endingSince + seconds(m_waits.ending)) {
                Log::warning("[app] the running instance is still ending after " + secondsText(m_waits.ending) +
                             "; not starting a second one");
                claim.exitStatus = 1;
                return claim;
            }
            if (!endingSince && now >= started + seconds(m_waits.unanswered)) {
                Log::warning("[app] the running instance did not answer within " + secondsText(m_waits.unanswered) +
                             "; not starting a second one");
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
