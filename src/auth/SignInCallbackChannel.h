#pragma once

// The hand-over of a sign-in callback from a second launch (started by the
// desktop for the URL scheme) to the running application: a Unix socket in
// the private runtime folder. Only peers running as the same user are heard.

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrovel {

class SignInCallbackChannelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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
    // or another instance already listens.
    SignInCallbackChannel(std::filesystem::path path, Handler handler);
    ~SignInCallbackChannel();
    SignInCallbackChannel(const SignInCallbackChannel&) = delete;
    SignInCallbackChannel& operator=(const SignInCallbackChannel&) = delete;

    // From a second process: hands `url` to the running application. True
    // when its pending sign-in took it; false when nobody listens or it was
    // dropped.
    static bool send(const std::filesystem::path& path, const std::string& url, double timeoutSeconds = 5);

private:
    void serve();
    void answer(int connection);

    std::filesystem::path m_path;
    Handler m_handler;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};

} // namespace kestrovel
