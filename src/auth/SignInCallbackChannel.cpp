#include "auth/SignInCallbackChannel.h"

#include "foundation/Log.h"
#include "platform/Paths.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrovel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVerb = "open-url ";
constexpr int kReadTimeoutMs = 2000;

sockaddr_un addressOf(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (p.size() >= sizeof addr.sun_path) throw SignInCallbackChannelError("socket path too long");
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

// The folder must be ours alone: a folder others can write could hold a
// socket that impersonates the application.
void checkPrivateFolder(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw SignInCallbackChannelError("socket folder missing");
    if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        throw SignInCallbackChannelError("socket folder is not private");
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One line of at most `limit` bytes, within the time-out; nothing otherwise.
std::optional<std::string> readLine(int fd, std::size_t limit, int timeoutMs) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[1024];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        line.append(buf, static_cast<std::size_t>(n));
        if (auto nl = line.find('\n'); nl != std::string::npos) {
            line.resize(nl);
            return line;
        }
        if (line.size() > limit) return std::nullopt;
    }
}

bool connectTo(int fd, const fs::path& path) {
    const sockaddr_un addr = addressOf(path);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

} // namespace

fs::path SignInCallbackChannel::defaultPath() {
    const fs::path folder = platform::runtimeDirectory() / "app.kestrovel.mac";
    platform::createPrivateDirectories(folder);
    return folder / "app.sock";
}

SignInCallbackChannel::SignInCallbackChannel(fs::path path, Handler handler)
    : m_path(std::move(path)), m_handler(std::move(handler)) {
    using Reason = SignInCallbackChannelError::Reason;
    checkPrivateFolder(m_path.parent_path());
    const sockaddr_un addr = addressOf(m_path);

    // Two launches that both find no socket (the first start, or the moment
    // the running instance has gone) would both bind one; the lock decides
    // between them. The kernel releases it when its holder ends, crash or
    // not, and close-on-exec keeps it from the programs this one starts.
    const fs::path lockPath = m_path.parent_path() / (m_path.filename().string() + ".lock");
    m_lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lock < 0) throw SignInCallbackChannelError("lock file unavailable");
    if (::flock(m_lock, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(m_lock);
        if (held) throw SignInCallbackChannelError("another instance is listening", Reason::otherInstance);
        throw SignInCallbackChannelError("lock file unavailable");
    }
    const auto fail = [this](const char* what, Reason reason = Reason::unavailable) {
        if (m_listener >= 0) ::close(m_listener);
        ::close(m_lock);
        throw SignInCallbackChannelError(what, reason);
    };

    // A socket left by a crashed instance answers no connection; remove it.
    struct stat st {};
    if (::lstat(m_path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) fail("socket path holds another file");
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && connectTo(probe, m_path);
        if (probe >= 0) ::close(probe);
        if (live) fail("another instance is listening", Reason::otherInstance);
        ::unlink(m_path.c_str());
    }

    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) fail("socket failed");
    const mode_t old = ::umask(077);
    const int bound = ::bind(m_listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0 || ::listen(m_listener, 8) != 0) fail("could not listen");
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        ::unlink(m_path.c_str());
        fail("pipe failed");
    }
    m_thread = std::thread([this] { serve(); });
}

SignInCallbackChannel::~SignInCallbackChannel() {
    if (m_wake[1] >= 0) (void)!::write(m_wake[1], "x", 1);
    if (m_thread.joinable()) m_thread.join();
    // The file goes while the socket still listens and the lock is held: a
    // launch that finds the path free may bind its own socket there at once,
    // and that socket must not be the one removed.
    ::unlink(m_path.c_str());
    if (m_listener >= 0) ::close(m_listener);
    for (int fd : m_wake)
        if (fd >= 0) ::close(fd);
    if (m_lock >= 0) ::close(m_lock);
}

void SignInCallbackChannel::serve() {
    while (true) {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        answer(connection);
        ::close(connection);
    }
}

void SignInCallbackChannel::answer(int connection) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
        Log::warning("[auth] callback hand-over refused: peer is another user");
        return;
    }
    auto line = readLine(connection, maxMessageBytes, kReadTimeoutMs);
    if (!line || line->rfind(kVerb, 0) != 0) {
        writeAll(connection, "refused\n");
        return;
    }
    if (m_handingOver) {
        // A waiting launch asks again every moment; once is enough to tell.
        if (!m_waitLogged.exchange(true)) Log::info("[app] a new launch waits until this instance has ended");
        writeAll(connection, "wait\n");
        return;
    }
    const bool taken = m_handler && m_handler(line->substr(kVerb.size()));
    writeAll(connection, taken ? "accepted\n" : "dropped\n");
}

SignInCallbackChannel::Reply SignInCallbackChannel::request(const fs::path& path, const std::string& url,
                                                            double timeoutSeconds) {
    if (url.size() + kVerb.size() + 1 > maxMessageBytes || url.find('\n') != std::string::npos ||
        url.find('\0') != std::string::npos)
        return Reply::dropped;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Reply::unreachable;
    Reply result = Reply::unreachable;
    try {
        ucred peer{};
        socklen_t len = sizeof peer;
        // The code in the URL goes only to a listener of our own.
        if (connectTo(fd, path) && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 &&
            peer.uid == ::getuid() && writeAll(fd, std::string(kVerb) + url + "\n")) {
            const auto reply = readLine(fd, 64, static_cast<int>(timeoutSeconds * 1000));
            if (reply)
                result = *reply == "accepted" ? Reply::accepted : *reply == "wait" ? Reply::wait : Reply::dropped;
        }
    } catch (const SignInCallbackChannelError&) {
        result = Reply::unreachable;
    }
    ::close(fd);
    return result;
}

bool SignInCallbackChannel::send(const fs::path& path, const std::string& url, double timeoutSeconds) {
    return request(path, url, timeoutSeconds) == Reply::accepted;
}

} // namespace kestrovel
