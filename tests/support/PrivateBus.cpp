/*
 * Starts a dbus-daemon as a child process and learns the bus's address from what the daemon
 * prints. The constructor makes a temporary folder first, which holds the address file and, for a
 * bus without activation, the written configuration and often the socket. The daemon runs with
 * either the stock session configuration or that written one. When the daemon cannot be spawned,
 * or no complete address line appears within ten seconds, m_address stays empty, which address()
 * reports to callers.
 */
#include "support/PrivateBus.h"

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kestrovel::test {

namespace {

// The session bus's own rules, without the folders of services it may start.
std::string configurationWithoutActivation(const std::string& listen) {
    // Has no service folders, so a name asked for is only ever there if some process owns it; the
    // policy lets any client send anywhere and own any name.
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>" +
           listen +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

} // namespace

PrivateBus::PrivateBus(Activation activation) : m_dir(std::make_unique<TempDir>()) {
    const auto out = m_dir->path() / "address";
    std::string configuration = "--session";
    if (activation == Activation::none) {
        // The socket goes with the folder, unless the folder's path leaves
        // no room for the socket's name in an address.
        const std::string folder = m_dir->path().string();
        // A Unix socket path has a small fixed limit and the daemon adds its own socket name
        // inside the folder, so a folder path of 100 characters falls back to a socket in /tmp.
        const std::string listen = folder.size() < 90 ? "unix:dir=" + folder : "unix:tmpdir=/tmp";
        const auto file = m_dir->path() / "bus.conf";
        writeFile(file, configurationWithoutActivation(listen));
        // Replaces "--session", so the daemon reads only the written rules.
        configuration = "--config-file=" + file.string();
    }
    try {
        m_daemon = std::make_unique<ChildProcess>(
            "/usr/bin/dbus-daemon", std::vector<std::string>{configuration, "--nofork", "--print-address"}, out);
    } catch (const std::exception&) {
        // A daemon that could not start leaves m_address empty.
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = readFile(out);
        // The daemon writes the address followed by a newline; until that newline is in the file
        // the line may be half written, so only a full line is taken, without its newline.
        if (!text.empty() && text.back() == '\n') {
            m_address = text.substr(0, text.size() - 1);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

PrivateBus::~PrivateBus() = default;

} // namespace kestrovel::test
