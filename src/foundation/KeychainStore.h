#pragma once

// One secret text in one generic-password item, addressed by service, account
// and optional access group. On Linux the items live in the Secret Service;
// there is never a plaintext fallback.

#include "foundation/Error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrovel {

class KeychainError : public Error {
public:
    enum class Kind { unhandled, encodingFailed };
    static KeychainError unhandled(std::int32_t status) { return KeychainError(Kind::unhandled, status); }
    static KeychainError encodingFailed() { return KeychainError(Kind::encodingFailed, 0); }

    Kind errorKind() const { return m_kind; }
    std::int32_t status() const { return m_status; }
    bool operator==(const KeychainError& o) const {
        return m_kind == o.m_kind && (m_kind != Kind::unhandled || m_status == o.m_status);
    }

private:
    KeychainError(Kind k, std::int32_t status)
        : Error("KeychainError", k == Kind::unhandled ? "unhandled" : "encodingFailed",
                k == Kind::unhandled ? 0 : 1),
          m_kind(k), m_status(status) {}
    Kind m_kind;
    std::int32_t m_status;
};

// Status codes the keychain speaks (the platform's values).
namespace KeychainStatus {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t itemNotFound = -25300;
inline constexpr std::int32_t duplicateItem = -25299;
inline constexpr std::int32_t notAvailable = -25291;    // no secret service
inline constexpr std::int32_t interactionNotAllowed = -25308; // locked
inline constexpr std::int32_t authFailed = -25293;
} // namespace KeychainStatus

enum class KeychainAccessibility { afterFirstUnlock, afterFirstUnlockThisDeviceOnly, other };

// The item operations the store needs, in the keychain's own terms; the Linux
// backend speaks Secret Service, tests use an in-memory fake.
class KeychainBackend {
public:
    struct Query {
        std::string service;
        std::string account;
        std::optional<std::string> accessGroup;
    };
    struct Item {
        std::string data; // raw bytes
        std::optional<KeychainAccessibility> accessibility;
    };
    virtual ~KeychainBackend() = default;
    // Each returns a keychain status (0 on success).
    virtual std::int32_t update(const Query& q, const std::optional<std::string>& data,
                                const std::optional<KeychainAccessibility>& accessibility) = 0;
    virtual std::int32_t add(const Query& q, const std::string& data, KeychainAccessibility accessibility) = 0;
    virtual std::int32_t copyMatching(const Query& q, std::optional<Item>& out) = 0;
    virtual std::int32_t remove(const Query& q) = 0;

    // The process's backend: Secret Service on Linux.
    static std::shared_ptr<KeychainBackend> system();
};

class KeychainStore {
public:
    static constexpr const char* kestrovelSharedAccessGroup = "ZT8WKM3B5N.app.kestrovel.shared";

    KeychainStore(std::string service, std::string account, std::optional<std::string> accessGroup = std::nullopt,
                  std::shared_ptr<KeychainBackend> backend = nullptr);

    const std::string& service() const { return m_query.service; }
    const std::string& account() const { return m_query.account; }
    const std::optional<std::string>& accessGroup() const { return m_query.accessGroup; }

    void set(const std::string& value);     // throws KeychainError
    std::optional<std::string> get();       // throws KeychainError
    void deleteItem();                      // throws KeychainError; a missing item is success
    bool has();                             // never throws

private:
    KeychainBackend::Query m_query;
    std::shared_ptr<KeychainBackend> m_backend;
};

} // namespace kestrovel
