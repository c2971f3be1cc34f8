#pragma once

// The hand-over of a sign-in callback from a second launch (started by the
// desktop for the URL scheme) to the running application: a Unix socket in
// the private runtime folder. Only peers running as the same user are heard.
// The listener also holds a lock file beside the socket for as long as it
// lives, so there is never more than one, whatever the socket file's fate.

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrovel {

class SignInCallbackChannelError : public std::runtime_error {
public:
    // `otherInstance`: another listener holds the channel; `unavailable`: the
    // channel cannot be used at all (folder not private, socket errors).
    enum class Reason { otherInstance, unavailable };
    explicit SignInCallbackChannelError(const std::string& what, Reason reason = Reason::unavailable)
        : std::runtime_error(what), m_reason(reason) {}
    Reason reason() const { return m_reason; }

private:
    Reason m_reason;
};

class SignInCallbackChannel {
public:
    // Receives one URL; returns whether a pending sign-in took it.
    using Handler = std::function<bool(const std::string& url)>;

    static constexpr std::size_t maxMessageBytes = 16 * 1024;

    // <runtime folder>/app.kestrovel.mac/app.sock
    static std::filesystem::path defaultPath();

    // Listens at `path` on a thread of its own. Throws
    // SignInCallbackChannelError when the folder is not private to this user
    // or another instance already holds the channel.
    SignInCallbackChannel(std::filesystem::path path, Handler handler);
    ~SignInCallbackChannel();
    SignInCallbackChannel(const SignInCallbackChannel&) = delete;
    SignInCallbackChannel& operator=(const SignInCallbackChannel&) = delete;

    // While set, every request is answered `wait` instead of being handled:
    // the instance is about to hand its place to a new one.
    void setHandingOver(bool handingOver) {
        m_handingOver = handingOver;
        m_waitLogged = false;
    }

    enum class Reply {
        accepted,    // the handler took it
        dropped,     // heard, but the handler did not take it (or refused)
        wait,        // the listener is handing over; ask again later
        unreachable, // nobody answered
    };
    // From a second process: hands `url` to the running application.
    static Reply request(const std::filesystem::path& path, const std::string& url, double timeoutSeconds = 5);
    // True when the handler took `url`.
    static bool send(const std::filesystem::path& path, const std::string& url, double timeoutSeconds = 5);

private:
    void serve();
    void answer(int connection);

    std::filesystem::path m_path;
    Handler m_handler;
    int m_lock = -1;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_handingOver{false};
    std::atomic<bool> m_waitLogged{false};
    std::thread m_thread;
};

} // namespace kestrovel
