#pragma once

// A dbus-daemon of the test's own, ended with the object: parallel tests
// never compete for a name, and nothing reaches the session of whoever runs
// them.

#include <memory>
#include <string>

namespace kestrovel::test {

class PrivateBus {
public:
    // `standard`: the bus starts the session's services when asked for
    // them, as a desktop's does. `none`: only what the test starts is ever
    // there, so a service that went away stays away.
    enum class Activation { standard, none };

    explicit PrivateBus(Activation activation = Activation::standard);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    // Empty when the daemon could not be started.
    const std::string& address() const { return m_address; }

private:
    std::unique_ptr<class ChildProcess> m_daemon;
    std::unique_ptr<class TempDir> m_dir;
    std::string m_address;
};

} // namespace kestrovel::test
