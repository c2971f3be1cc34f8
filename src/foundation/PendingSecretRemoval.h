#pragma once

// Keychain items that must go but that the keychain would not remove yet (a
// locked keyring refuses to delete): a session the person signed out of, the
// secrets of a deleted account. Both programs read the mark from the shared
// settings, so neither reads or presents such an item again; each removes it
// at the first chance the keychain lets it. Every change is one
// read-change-write under the settings file's lock, so neither program drops
// an entry the other added meanwhile.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovel {

class UserDefaults;

namespace PendingSecretRemoval {

// The entries, comma-separated: the keychain account, or the account, "="
// and what the item held when it was marked; either followed by "+logout"
// while what the item holds is still to be ended at the service it came from.
inline constexpr std::string_view key = "appConfig.pendingSecretRemoval";

struct Entry {
    std::string account;
    // What the item held when it was marked, where that was known; an item
    // that holds something else since was written afterwards and stays.
    std::optional<std::string> identity;
    // The service still holds what the item holds alive: the item goes only
    // once the service has ended it.
    bool logoutOwed = false;
    bool operator==(const Entry&) const = default;
};

std::vector<Entry> entries(const UserDefaults& defaults);
std::vector<std::string> accounts(const UserDefaults& defaults);
std::optional<Entry> find(const UserDefaults& defaults, const std::string& account);
bool contains(const UserDefaults& defaults, const std::string& account);
// Marks the account, in place of any earlier mark of it. False when the
// settings could not be written.
bool add(UserDefaults& defaults, const std::string& account, std::optional<std::string> identity = std::nullopt,
         bool logoutOwed = false);
// Puts `replacement` in place of the entry while it is still exactly
// `entry`. False when the settings could not be written or the entry had
// changed meanwhile.
bool replace(UserDefaults& defaults, const Entry& entry, const Entry& replacement);
// Removes the entry while it is still exactly `entry`: a mark set anew
// since it was read stays. False when the settings could not be written.
bool remove(UserDefaults& defaults, const Entry& entry);
// Removes the account's mark, whatever it names.
bool remove(UserDefaults& defaults, const std::string& account);

} // namespace PendingSecretRemoval

} // namespace kestrovel
