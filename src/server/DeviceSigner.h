#pragma once

// The device's P-256 signing key: created once per keychain, kept with the
// device id the service assigned in the shared keychain item "device-key",
// registered with the service, and used to sign requests.

#include "foundation/KeychainStore.h"
#include "server/HttpSession.h"
#include "server/ServiceConfig.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

class DeviceSigner final : public DeviceSigning {
public:
    static constexpr const char* keychainService = "app.kestrovel.mac";
    static constexpr const char* keychainAccount = "device-key";
    static constexpr const char* platformName = "macos";
    static constexpr double registrationTimeoutSeconds = 30;

    // The keychain record: which kind of key, its stored form, and the device
    // id once registered.
    struct Record {
        std::string kind;
        std::string keyData;
        std::optional<std::string> deviceId;
        bool operator==(const Record&) const = default;
    };

    // A P-256 private key held in memory.
    class Key {
    public:
        ~Key();
        Key(const Key&) = delete;
        Key& operator=(const Key&) = delete;

        static std::shared_ptr<Key> generate();
        // From the 32-byte raw private scalar; nothing for bytes that are not one.
        static std::shared_ptr<Key> fromRaw(const std::string& raw);
        std::string rawRepresentation() const;
        // 0x04, X, Y: 65 bytes.
        std::string x963PublicKey() const;
        // ECDSA over SHA-256 of `message`, DER; nothing when signing fails.
        std::optional<std::string> signature(const std::string& message) const;

    private:
        explicit Key(void* pkey) : m_pkey(pkey) {}
        void* m_pkey; // EVP_PKEY
    };

    // `keychain` is the backend holding the item (the process's secret store
    // when null); the item is addressed by service, account and access group.
    DeviceSigner(std::shared_ptr<KeychainBackend> keychain, ServiceConfigProvider configProvider,
                 std::shared_ptr<HttpSession> session, std::string deviceUUID, std::optional<std::string> deviceName,
                 std::string osVersion, std::string appVersion,
                 std::optional<std::string> accessGroup = std::string(KeychainStore::kestrovelSharedAccessGroup));

    std::map<std::string, std::string> headers(const std::string& method, const std::string& path,
                                               std::optional<std::string_view> body) override;

    // Runs or joins the one registration; returns at once once a device id is
    // stored. A stop of the calling task ends its wait, and the registration
    // itself when this caller is the one running it.
    void registerIfNeeded();
    // Drops the key and the device id; a running registration is cancelled
    // and stores nothing.
    void forgetDevice();

    std::optional<Record> loadRecord();
    std::optional<Record> createKey();
    std::shared_ptr<Key> currentKey(const Record& record);
    bool persistRecord(const Record& record);

    // The text that is signed for one request.
    static std::string canonicalText(const std::string& method, const std::string& path, const std::string& timestamp,
                                     const std::string& nonce, std::optional<std::string_view> body);
    static std::string sha256Hex(std::string_view bytes);
    static std::string base64Encode(const std::string& bytes);
    // Standard alphabet with padding; nothing for any other text.
    static std::optional<std::string> base64Decode(const std::string& text);

    static std::string encodeRecord(const Record& record); // throws JSONEncodingError
    static std::optional<Record> decodeRecord(const std::string& text);

private:
    struct Registration {
        bool done = false; // guarded by m_mutex
        std::condition_variable_any finished;
        std::stop_source stop;
    };

    void performRegistration(std::stop_token stop, std::uint64_t generation);
    // Waits for `registration` to end, or for the calling task's stop.
    void awaitRegistration(const std::shared_ptr<Registration>& registration);
    std::optional<Record> loadRecordLocked();
    bool persistRecordLocked(const Record& record);
    // Creation as createKey(); with a generation, nothing is written once
    // forgetDevice has run since that generation.
    std::optional<Record> createKeyFor(std::optional<std::uint64_t> generation);
    bool generationIsCurrent(std::optional<std::uint64_t> generation);

    KeychainBackend::Query m_item;
    std::shared_ptr<KeychainBackend> m_backend;
    KeychainStore m_keychain;
    ServiceConfigProvider m_configProvider;
    std::shared_ptr<HttpSession> m_session;
    std::string m_deviceUUID;
    std::optional<std::string> m_deviceName;
    std::string m_osVersion;
    std::string m_appVersion;

    std::mutex m_mutex; // guards the fields below
    std::shared_ptr<Key> m_cachedKey;
    std::shared_ptr<Registration> m_registration;
    std::uint64_t m_generation = 0; // advanced by forgetDevice

    std::mutex m_keychainMutex; // one keychain operation at a time
};

} // namespace kestrovel
