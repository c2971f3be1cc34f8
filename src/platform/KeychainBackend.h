#pragma once

// Generic-password items in the user's secret store, spoken in the keychain's
// own terms (statuses, accessibility). The Linux backend talks to the Secret
// Service; tests use an in-memory fake.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace kestrovel {

// Status codes the keychain speaks (the platform's values).
namespace KeychainStatus {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t itemNotFound = -25300;
inline constexpr std::int32_t duplicateItem = -25299;
inline constexpr std::int32_t notAvailable = -25291;          // no secret service
inline constexpr std::int32_t interactionNotAllowed = -25308; // locked
inline constexpr std::int32_t authFailed = -25293;            // access refused
inline constexpr std::int32_t internalError = -26276;         // anything else the service reports
} // namespace KeychainStatus

enum class KeychainAccessibility { afterFirstUnlock, afterFirstUnlockThisDeviceOnly, other };

class KeychainBackend {
public:
    // Exactly the addressing attributes of an item. An absent access group
    // addresses only items stored without one.
    struct Query {
        std::string service;
        std::string account;
        std::optional<std::string> accessGroup;
        bool operator==(const Query&) const = default;
    };
    struct Item {
        std::string data; // raw bytes
        std::optional<KeychainAccessibility> accessibility;
    };
    virtual ~KeychainBackend() = default;
    // Each returns a keychain status (0 on success, itemNotFound when nothing
    // matches). `update` changes only what it is given.
    // A call whose task is stopped (TaskCancellation) stops waiting for the
    // store at once and returns notAvailable: it learned nothing of what is
    // stored, and a change it had sent may still be made.
    virtual std::int32_t update(const Query& q, const std::optional<std::string>& data,
                                const std::optional<KeychainAccessibility>& accessibility) = 0;
    // duplicateItem when an item with the same address exists.
    virtual std::int32_t add(const Query& q, const std::string& data, KeychainAccessibility accessibility) = 0;
    virtual std::int32_t copyMatching(const Query& q, std::optional<Item>& out) = 0;
    virtual std::int32_t remove(const Query& q) = 0;
    // Asks the desktop to unlock what keeps this item: the item itself, or,
    // while there is none, the collection a new one would go to. The desktop
    // shows its own prompt, which waits for a person: call it only where one
    // may be shown and nothing else waits on the caller. Success when nothing
    // stays locked; interactionNotAllowed when the person declined.
    // Concurrent callers share one prompt. A stop request ends that caller's
    // wait with interactionNotAllowed; the prompt stays up for the person.
    // Stopped while no prompt is up (the service did not answer the look
    // first), the call returns notAvailable. A store that never locks
    // has nothing to ask.
    // The stop of the caller's task ends the wait as `stop` does. Once the
    // store is unlocked by anyone else while the prompt is up, or before the
    // person dismissed it, the callers get success at once.
    virtual std::int32_t unlock(const Query& q, std::stop_token stop) {
        (void)q;
        (void)stop;
        return KeychainStatus::success;
    }
    // Calls `onChange` whenever the store announces that a keyring was
    // locked or unlocked, by this program or any other (the desktop's
    // keyring manager, another program's prompt). Calls come on a thread of
    // the backend's own, must return quickly, and stop once the returned
    // handle is gone. Null when the store announces nothing.
    virtual std::shared_ptr<void> watchLocking(std::function<void()> onChange) {
        (void)onChange;
        return nullptr;
    }

    // The process's backend: Secret Service on Linux.
    static std::shared_ptr<KeychainBackend> system();
};

} // namespace kestrovel
