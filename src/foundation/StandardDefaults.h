#pragma once

// The user-defaults stores of this process: its own domain and other
// programs' domains by name. Damaged preference files are reported through Log.

#include <memory>
#include <string>

namespace kestrovel {

class UserDefaults;

class StandardDefaults {
public:
    // The running program's own domain: its bundle identifier, or the
    // executable's name for a program outside a bundle.
    static std::shared_ptr<UserDefaults> standard();
    static std::string standardDomain();
    // Another program's domain; nothing when the name cannot be a domain.
    static std::shared_ptr<UserDefaults> suite(const std::string& domain);

    StandardDefaults() = delete;
};

} // namespace kestrovel
