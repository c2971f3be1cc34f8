#pragma once

// Keychain items that must go but that the keychain would not remove yet (a
// locked keyring refuses to delete): a session the person signed out of, the
// secrets of a deleted account. Both programs read the mark from the shared
// settings, so neither reads or presents such an item again; each removes it
// at the first chance the keychain lets it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovel {

class UserDefaults;

namespace PendingSecretRemoval {

// The keychain accounts, comma-separated.
inline constexpr std::string_view key = "appConfig.pendingSecretRemoval";

std::vector<std::string> accounts(const UserDefaults& defaults);
void store(UserDefaults& defaults, const std::vector<std::string>& accounts);
bool contains(const UserDefaults& defaults, const std::string& account);
void add(UserDefaults& defaults, const std::string& account);
void remove(UserDefaults& defaults, const std::string& account);

} // namespace PendingSecretRemoval

} // namespace kestrovel
