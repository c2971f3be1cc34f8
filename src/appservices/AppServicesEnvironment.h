#pragma once

// What the service container uses of the scan composition root: the shared
// services, the two operations it calls, and the scan environment its manual
// checks go through. The application fills it from its HeartbeatEnvironment;
// tests fill it with real services over stand-in peers.

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace kestrovel {

class AccountDeletionClient;
class AuthService;
class CalendarProviding;
class ContactNameResolver;
class DeviceSigner;
class HeartbeatEnvironment;
class HeartbeatRunner;
class HeartbeatStateStore;
class KeychainStore;
class KillSwitchClienting;
class MessagesSender;
class ScanCoreEnvironmenting;
class ServerClienting;

struct AppServicesEnvironment {
    std::shared_ptr<HeartbeatStateStore> store;
    std::shared_ptr<HeartbeatRunner> runner;
    std::shared_ptr<AuthService> authService;
    std::shared_ptr<CalendarProviding> calendarProvider;
    std::shared_ptr<MessagesSender> sender;
    std::shared_ptr<ServerClienting> serverClient;
    std::shared_ptr<KillSwitchClienting> killSwitchClient;
    std::shared_ptr<AccountDeletionClient> accountDeletionClient;
    std::shared_ptr<DeviceSigner> deviceSigner;
    // Its in-memory names are forgotten with the stored ones when the
    // account is deleted; may be null.
    std::shared_ptr<ContactNameResolver> contactsResolver;
    // Drives the standard scan core's manual scans.
    std::shared_ptr<ScanCoreEnvironmenting> scanEnvironment;
    // The keychain items holding the account's secrets (the session, the
    // device key). Account deletion checks that each is gone; one the keychain
    // refused to remove is removed again at the next start.
    std::vector<std::shared_ptr<KeychainStore>> accountSecrets;

    // Blocking; resolves the names of the `limit` most recent Messages
    // senders into the contact-name cache. Never throws.
    std::function<void(int limit)> warmContactNameCacheFromMessages;
    // Starts the background device registration and returns at once.
    std::function<void()> registerDeviceIfNeeded;
    // The decision journal's folder; empty: the local model's standard one.
    std::filesystem::path decisionJournalFolder;

    // Everything from the scan composition root, whose functions keep it alive.
    static AppServicesEnvironment from(const std::shared_ptr<HeartbeatEnvironment>& environment);
};

} // namespace kestrovel
