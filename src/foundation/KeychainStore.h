#pragma once

// One secret text in one generic-password item, addressed by service, account
// and optional access group. On Linux the items live in the Secret Service;
// there is never a plaintext fallback.

#include "foundation/Error.h"
#include "platform/KeychainBackend.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace kestrovel {

class KeychainError : public Error {
public:
    enum class Kind { unhandled, encodingFailed };
    static KeychainError unhandled(std::int32_t status) { return KeychainError(Kind::unhandled, status); }
    static KeychainError encodingFailed() { return KeychainError(Kind::encodingFailed, 0); }

    Kind errorKind() const { return m_kind; }
    std::int32_t status() const { return m_status; }
    // The keyring is locked: the item is there, but cannot be read or written.
    bool isLocked() const { return m_kind == Kind::unhandled && m_status == KeychainStatus::interactionNotAllowed; }
    std::string logDescription() const override;
    bool operator==(const KeychainError& o) const {
        return m_kind == o.m_kind && (m_kind != Kind::unhandled || m_status == o.m_status);
    }

private:
    KeychainError(Kind k, std::int32_t status)
        : Error("KeychainError", k == Kind::unhandled ? "unhandled" : "encodingFailed", k == Kind::unhandled ? 0 : 1),
          m_kind(k), m_status(status) {}
    Kind m_kind;
    std::int32_t m_status;
};

class KeychainStore {
public:
    static constexpr const char* kestrovelSharedAccessGroup = "ZT8WKM3B5N.app.kestrovel.shared";

    KeychainStore(std::string service, std::string account, std::optional<std::string> accessGroup = std::nullopt,
                  std::shared_ptr<KeychainBackend> backend = nullptr);

    const std::string& service() const { return m_query.service; }
    const std::string& account() const { return m_query.account; }
    const std::optional<std::string>& accessGroup() const { return m_query.accessGroup; }
    // The secret store holding the item, for reaching its neighbours.
    const std::shared_ptr<KeychainBackend>& backend() const { return m_backend; }

    void set(const std::string& value); // throws KeychainError
    std::optional<std::string> get();   // throws KeychainError
    // As get(), changing nothing: an older item's access is left as it is
    // (get() tightens it). For looks that must stay reads.
    std::optional<std::string> peek(); // throws KeychainError
    void deleteItem();                 // throws KeychainError; a missing item is success
    bool has();                        // never throws
    // Asks the desktop to unlock what keeps this item when it is locked; the
    // desktop's prompt waits for a person, so never call it on the UI thread
    // or while others wait on the caller. Throws KeychainError when the item
    // stays locked (the person declined, or `stop` ended the wait).
    void unlock(std::stop_token stop);

private:
    KeychainBackend::Query m_query;
    std::shared_ptr<KeychainBackend> m_backend;
};

} // namespace kestrovel
