#pragma once

// The scheduled agents on Linux: each agent property list of the application
// bundle (Contents/Library/LaunchAgents/<name>) becomes a systemd user service
// and timer of the same schedule, registered with `systemctl --user`. Without
// a working user manager, or without the property list, an agent is not found.

#include "scan/SchedulerAgentStatus.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovel {

class SystemdAgentRegistry {
public:
    struct Locations {
        std::filesystem::path systemctl;  // the program, run with an argument vector
        std::filesystem::path bundleRoot; // the folder holding Contents/
        std::filesystem::path unitFolder; // ~/.config/systemd/user
    };

    // The unit files one agent property list stands for.
    struct Units {
        std::string baseName; // "kestrovel-scheduler"
        std::string service;  // file text of <baseName>.service
        std::string timer;    // file text of <baseName>.timer
        std::string timerName() const { return baseName + ".timer"; }
    };

    explicit SystemdAgentRegistry(Locations locations) : m_locations(std::move(locations)) {}

    // The running application's bundle; systemctl from KESTROVEL_SYSTEMCTL
    // (an absolute path) else /usr/bin/systemctl; $XDG_CONFIG_HOME/systemd/user
    // else ~/.config/systemd/user.
    static SystemdAgentRegistry live();

    SchedulerAgentStatus status(std::string_view plistName) const;
    // Writes the unit files, reloads the user manager and enables the timer.
    void registerAgent(std::string_view plistName) const;
    // Disables the timer and removes the unit files.
    void unregisterAgent(std::string_view plistName) const;

    // Nothing when the property list is missing, damaged, or names something
    // we would not run (a label or program outside the bundle's rules).
    std::optional<Units> unitsFor(std::string_view plistName) const;

private:
    bool managerReachable() const;
    Locations m_locations;
};

} // namespace kestrovel
