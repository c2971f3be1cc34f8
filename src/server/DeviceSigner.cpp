/*
 * Gives this device a P-256 signing key, stored in a keychain item as a JSON record. It registers
 * the public key with the service to obtain a device id, and signs requests with that key.
 * createKeyFor makes or adopts the stored key under a lock shared between processes.
 * registerIfNeeded runs one registration at a time and stores the returned id in the record.
 * headers signs a canonical text of each request once a record with an id exists. A generation
 * counter, bumped by forgetDevice, voids key creation and registration started before it; when
 * both mutexes are held, m_keychainMutex is taken first.
 */
#include "server/DeviceSigner.h"

#include "foundation/DeviceIdentity.h"
#include "foundation/Error.h"
#include "foundation/JSONCoders.h"
#include "foundation/JsonFields.h"
#include "foundation/Log.h"
#include "foundation/Telemetry.h"
#include "platform/FileLock.h"
#include "platform/Paths.h"
#include "platform/TaskCancellation.h"
#include "server/ServiceURL.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <array>
#include <ctime>

namespace kestrovel {

namespace {

// The Key keeps its EVP_PKEY behind an untyped pointer; this only restores the type.
EVP_PKEY* pkeyOf(void* p) {
    return static_cast<EVP_PKEY*>(p);
}

// BN_clear_free wipes the number before freeing it, as these numbers can hold a private scalar.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Yields the uncompressed point: one 0x04 byte, 32 bytes of X, then 32 of Y. Any other length or
// leading byte gives nothing.
std::optional<std::string> publicPoint(EVP_PKEY* pkey) {
    std::array<unsigned char, 65> buf{};
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, buf.data(), buf.size(), &len) != 1 ||
        len != 65 || buf[0] != 0x04)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(buf.data()), len);
}

// A key is compact-representable when its public Y is the smaller of Y and
// p - Y; such keys keep the same form wherever the public key is compressed.
bool isCompactRepresentable(EVP_PKEY* pkey) {
    auto point = publicPoint(pkey);
    if (!point) return false;
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (!group) return false;
    Bn p(BN_new());
    // Y starts at byte 33 of the uncompressed point, after the prefix byte and the 32 bytes of X.
    Bn y(BN_bin2bn(reinterpret_cast<const unsigned char*>(point->data()) + 33, 32, nullptr));
    Bn negY(BN_new());
    // Compares Y with p - Y for the curve's prime p. Equal counts as compact, and any OpenSSL
    // failure counts as not compact.
    bool ok = p && y && negY && EC_GROUP_get_curve(group, p.get(), nullptr, nullptr, nullptr) == 1 &&
              BN_sub(negY.get(), p.get(), y.get()) == 1 && BN_cmp(y.get(), negY.get()) <= 0;
    EC_GROUP_free(group);
    return ok;
}

EVP_PKEY* keyFromScalar(const std::string& raw) {
    // Takes a 32-byte big-endian scalar; any other length is refused.
    if (raw.size() != 32) return nullptr;
    Bn priv(BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr));
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (!priv || !group) {
        EC_GROUP_free(group);
        return nullptr;
    }
    EVP_PKEY* pkey = nullptr;
    EC_POINT* pub = EC_POINT_new(group);
    Bn order(BN_new());
    std::array<unsigned char, 65> pubBytes{};
    // The scalar must lie in [1, n-1].
    bool inRange = order && EC_GROUP_get_order(group, order.get(), nullptr) == 1 && !BN_is_zero(priv.get()) &&
                   BN_cmp(priv.get(), order.get()) < 0;
    // The public point is derived as priv times the generator, because the key is imported as a
    // full pair and needs both halves.
    if (inRange && pub && EC_POINT_mul(group, pub, priv.get(), nullptr, nullptr, nullptr) == 1 &&
        EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, pubBytes.data(), pubBytes.size(), nullptr) ==
            65) {
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM* params = nullptr;
        // The group name, private scalar and uncompressed public point form one parameter set. A
        // failure at any step leaves pkey null.
        if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pubBytes.data(), pubBytes.size()) == 1)
            params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* ctx = params ? EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr) : nullptr;
        if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
    }
    // Intermediates are freed on every path. The returned key, or null, belongs to the caller.
    EC_POINT_free(pub);
    EC_GROUP_free(group);
    return pkey;
}

// A registration that the program's end cut short (the starter's task was
// stopped) failed at nothing: it says the program is ending.
void logRegisterFailure(const std::string& words) {
    // A cancelled task is logged as info with the shared stopped wording, not as a warning.
    if (TaskCancellation::isCancelled()) {
        Log::info("[device] register " + std::string(stoppedLogDescription));
        return;
    }
    Log::warning("[device] register failed: " + words);
}

} // namespace

// ---- Key ----

DeviceSigner::Key::~Key() {
    // The Key owns its EVP_PKEY and frees it with itself.
    EVP_PKEY_free(pkeyOf(m_pkey));
}

std::shared_ptr<DeviceSigner::Key> DeviceSigner::Key::generate() {
    // Only compact-representable keys are kept. Up to 64 fresh keys are tried, and a failed
    // generation or 64 rejects give null.
    for (int attempt = 0; attempt < 64; ++attempt) {
        EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        if (!pkey) return nullptr;
        if (isCompactRepresentable(pkey)) return std::shared_ptr<Key>(new Key(pkey));
        EVP_PKEY_free(pkey);
    }
    return nullptr;
}

// Rebuilds a stored scalar without the compact test, so any scalar in range loads. Null when
// keyFromScalar refuses it.
std::shared_ptr<DeviceSigner::Key> DeviceSigner::Key::fromRaw(const std::string& raw) {
    EVP_PKEY* pkey = keyFromScalar(raw);
    if (!pkey) return nullptr;
    return std::shared_ptr<Key>(new Key(pkey));
}

std::string DeviceSigner::Key::rawRepresentation() const {
    BIGNUM* bn = nullptr;
    // Gives an empty string when the private scalar can't be read.
    if (EVP_PKEY_get_bn_param(pkeyOf(m_pkey), OSSL_PKEY_PARAM_PRIV_KEY, &bn) != 1) return {};
    Bn owned(bn);
    std::array<unsigned char, 32> out{};
    // Left-padding with zeros keeps a scalar with leading zero bytes at exactly 32 bytes, the
    // length fromRaw requires.
    if (BN_bn2binpad(bn, out.data(), 32) != 32) return {};
    std::string raw(reinterpret_cast<const char*>(out.data()), out.size());
    // Only the stack copy is wiped; the returned string still holds the scalar.
    OPENSSL_cleanse(out.data(), out.size());
    return raw;
}

std::string DeviceSigner::Key::x963PublicKey() const {
    // Empty when the public point can't be read in uncompressed form.
    return publicPoint(pkeyOf(m_pkey)).value_or(std::string());
}

std::optional<std::string> DeviceSigner::Key::signature(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return std::nullopt;
    std::optional<std::string> out;
    size_t len = 0;
    // ECDSA over the SHA-256 of the message. The first EVP_DigestSign, with a null buffer, only
    // reports the largest signature size.
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkeyOf(m_pkey)) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) ==
            1) {
        std::string sig(len, '\0');
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1) {
            // The second call sets len to the actual size, which varies between signatures, so the
            // string is cut to it.
            sig.resize(len);
            out = std::move(sig);
        }
    }
    EVP_MD_CTX_free(ctx);
    return out;
}

// ---- helpers ----

std::string DeviceSigner::sha256Hex(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    // Two lowercase hex digits per byte: 0xA3 gives "a3", and the 32-byte digest gives 64
    // characters.
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

std::string DeviceSigner::base64Encode(const std::string& bytes) {
    // Allows four characters per started group of three bytes: 32 bytes need 4 * 11 = 44, padding
    // included.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // A negative count from EVP_EncodeBlock leaves an empty string.
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// Decodes the standard alphabet strictly. The length must be a multiple of four, '=' may appear
// only in the last group's third and fourth places, and any other character gives nothing.
std::optional<std::string> DeviceSigner::base64Decode(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        int v[4];
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt; // data after padding
            v[k] = value(c);
            if (v[k] < 0) return std::nullopt;
        }
        if (pad == 1 && text[i + 2] == '=') return std::nullopt;
        // Packs four 6-bit values into 24 bits. "QQ==" gives 16, 16, 0, 0, so triple is 0x410000,
        // and with two pads only the byte 0x41 is kept.
        unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out += static_cast<char>((triple >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((triple >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(triple & 0xFF);
    }
    return out;
}

std::string DeviceSigner::canonicalText(const std::string& method, const std::string& path,
                                        const std::string& timestamp, const std::string& nonce,
                                        std::optional<std::string_view> body) {
    // Only ASCII a-z are upper-cased, so "post" is signed as "POST".
    std::string upper = method;
    for (auto& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Five lines joined by newlines with none at the end; the last is the hex SHA-256 of the body.
    // A missing body hashes as empty, so no body and an empty body sign alike.
    return upper + "\n" + path + "\n" + timestamp + "\n" + nonce + "\n" + sha256Hex(body.value_or(std::string_view()));
}

std::string DeviceSigner::encodeRecord(const Record& record) {
    Json j = Json::object();
    j["kind"] = record.kind;
    j["keyData"] = record.keyData;
    // deviceId is written only once a registration has supplied one.
    if (record.deviceId) j["deviceId"] = *record.deviceId;
    return JSONCoders::encode(j);
}

// Any parse failure, a non-object, or a missing kind or keyData string gives nothing, the same as
// having no record.
std::optional<DeviceSigner::Record> DeviceSigner::decodeRecord(const std::string& text) {
    try {
        Json j = JSONCoders::decode(text);
        jsonfields::object(j);
        Record r;
        r.kind = jsonfields::requiredString(j, "kind");
        r.keyData = jsonfields::requiredString(j, "keyData");
        r.deviceId = jsonfields::optionalString(j, "deviceId");
        return r;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- DeviceSigner ----

DeviceSigner::DeviceSigner(std::shared_ptr<KeychainBackend> keychain, ServiceConfigProvider configProvider,
                           std::shared_ptr<HttpSession> session, std::string deviceUUID,
                           std::optional<std::string> deviceName, std::string osVersion, std::string appVersion,
                           std::optional<std::string> accessGroup)
    : m_item{keychainService, keychainAccount, accessGroup},
      m_backend(keychain ? std::move(keychain) : KeychainBackend::system()),
      m_keychain(keychainService, keychainAccount, accessGroup, m_backend), m_configProvider(std::move(configProvider)),
      m_session(std::move(session)), m_deviceUUID(std::move(deviceUUID)), m_deviceName(std::move(deviceName)),
      m_osVersion(std::move(osVersion)), m_appVersion(std::move(appVersion)) {}

// The caller holds m_keychainMutex. A keychain error, a missing item and an undecodable item all
// give nothing.
std::optional<DeviceSigner::Record> DeviceSigner::loadRecordLocked() {
    std::optional<std::string> text;
    try {
        text = m_keychain.get();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    return decodeRecord(*text);
}

// The entry point for callers that do not already hold m_keychainMutex.
std::optional<DeviceSigner::Record> DeviceSigner::loadRecord() {
    std::lock_guard lock(m_keychainMutex);
    return loadRecordLocked();
}

// Overwrites the item. A failure is reported to telemetry and gives false, using Error's
// description where there is one, else what().
bool DeviceSigner::persistRecordLocked(const Record& record) {
    try {
        m_keychain.set(encodeRecord(record));
        return true;
    } catch (const Error& e) {
        Telemetry::captureOperationalFailure(Telemetry::Category::auth, "device_key_persist_failed", e.description());
    } catch (const std::exception& e) {
        Telemetry::captureOperationalFailure(Telemetry::Category::auth, "device_key_persist_failed", e.what());
    }
    return false;
}

bool DeviceSigner::persistRecord(const Record& record) {
    std::lock_guard lock(m_keychainMutex);
    return persistRecordLocked(record);
}

// No generation means no check. It takes m_mutex, so callers must not hold it. They hold
// m_keychainMutex instead, which keeps forgetDevice from bumping the generation between this check
// and their write.
bool DeviceSigner::generationIsCurrent(std::optional<std::uint64_t> generation) {
    if (!generation) return true;
    std::lock_guard lock(m_mutex);
    return *generation == m_generation;
}

// Passes no generation, so forgetDevice cannot void this creation.
std::optional<DeviceSigner::Record> DeviceSigner::createKey() {
    return createKeyFor(std::nullopt);
}

std::optional<DeviceSigner::Record> DeviceSigner::createKeyFor(std::optional<std::uint64_t> generation) {
    std::lock_guard lock(m_keychainMutex);
    // A forgetDevice since the registration began voids the creation before anything is written.
    if (!generationIsCurrent(generation)) return std::nullopt;
    // The other program may be creating its key right now. Read, write and
    // read back as one step for both, so an unreadable item is replaced once
    // and every process ends up with the key that stays stored.
    FileLock creation(platform::runtimeDirectory() / "app.kestrovel.mac.device-key.lock");

    // Reading first: an item that exists but is not a record may be replaced;
    // when there is none, the new record is only added, so a key the other
    // program wrote meanwhile is never overwritten.
    bool itemExists = false;
    bool readFailed = false;
    try {
        // A stored record that decodes is kept and returned unchanged.
        if (auto text = m_keychain.get()) {
            if (auto record = decodeRecord(*text)) return record;
            itemExists = true;
        }
    } catch (const std::exception&) {
        readFailed = true;
    }
    (void)readFailed;

    // No Secure Enclave here: keys are software keys.
    auto key = Key::generate();
    if (!key) {
        Telemetry::captureOperationalFailure(Telemetry::Category::auth, "device_key_persist_failed",
                                             "key generation failed");
        return std::nullopt;
    }
    // keyData is the base64 of the 32-byte scalar. A new record has no device id until a
    // registration stores one.
    Record record{"software", base64Encode(key->rawRepresentation()), std::nullopt};

    // A present but undecodable item is overwritten. Otherwise the record is only added.
    if (itemExists) {
        if (!persistRecordLocked(record)) return std::nullopt;
    } else {
        std::string text;
        try {
            text = encodeRecord(record);
        } catch (const std::exception& e) {
            Telemetry::captureOperationalFailure(Telemetry::Category::auth, "device_key_persist_failed", e.what());
            return std::nullopt;
        }
        std::int32_t status = m_backend->add(m_item, text, KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
        // duplicateItem means another process added its record first. That is accepted, and the
        // read-back below returns that record.
        if (status != KeychainStatus::success && status != KeychainStatus::duplicateItem) {
            Telemetry::captureOperationalFailure(Telemetry::Category::auth, "device_key_persist_failed",
                                                 KeychainError::unhandled(status).description());
            return std::nullopt;
        }
    }

    // Whatever is stored now is the key in use, ours or the one that won.
    auto stored = loadRecordLocked();
    if (!stored) return std::nullopt;
    // Ours is cached only if ours is what is stored. Otherwise currentKey later decodes the stored
    // key.
    if (stored->kind == record.kind && stored->keyData == record.keyData) {
        std::lock_guard state(m_mutex);
        m_cachedKey = key;
    }
    return stored;
}

std::shared_ptr<DeviceSigner::Key> DeviceSigner::currentKey(const Record& record) {
    {
        std::lock_guard lock(m_mutex);
        // A cached key is returned whatever record is passed; only forgetDevice empties the cache.
        if (m_cachedKey) return m_cachedKey;
    }
    // Undecodable key data gives null without telemetry. Only "software" records are read; any
    // other kind is reported as unreadable.
    auto raw = base64Decode(record.keyData);
    if (!raw) return nullptr;
    std::shared_ptr<Key> key;
    if (record.kind == "software") key = Key::fromRaw(*raw);
    if (!key)
        Telemetry::captureOperationalFailure(Telemetry::Category::auth, "device_key_unreadable", "kind=" + record.kind);
    // Another thread may have cached a key meanwhile; the first one stored stays.
    std::lock_guard lock(m_mutex);
    if (!m_cachedKey) m_cachedKey = key;
    return m_cachedKey;
}

std::map<std::string, std::string> DeviceSigner::headers(const std::string& method, const std::string& path,
                                                         std::optional<std::string_view> body) {
    std::shared_ptr<Registration> running;
    {
        std::lock_guard lock(m_mutex);
        running = m_registration;
    }
    // Waits for a registration in progress, so a request made during it can carry the id it
    // stores. The wait also ends if the caller's own task is cancelled.
    if (running) awaitRegistration(running);

    auto record = loadRecord();
    // Without a stored device id or a usable key, no headers are added and the request goes
    // unsigned.
    if (!record || !record->deviceId) return {};
    auto key = currentKey(*record);
    if (!key) return {};

    // Whole seconds from time(), plus a fresh UUID nonce for each request. Both are sent and
    // signed; a signature failure also gives no headers.
    std::string timestamp = std::to_string(static_cast<long long>(std::time(nullptr)));
    std::string nonce = DeviceIdentity::newUUID();
    std::string text = canonicalText(method, path, timestamp, nonce, body);
    auto sig = key->signature(text);
    if (!sig) {
        Telemetry::captureOperationalFailure(Telemetry::Category::auth, "device_signature_failed");
        return {};
    }
    return {{"X-Device-Id", *record->deviceId},
            {"X-Device-Ts", timestamp},
            {"X-Device-Nonce", nonce},
            {"X-Device-Sig", base64Encode(*sig)}};
}

void DeviceSigner::registerIfNeeded() {
    // Nothing to do once the stored record has an id.
    if (auto record = loadRecord(); record && record->deviceId) return;

    std::shared_ptr<Registration> registration;
    std::uint64_t generation = 0;
    bool starter = false;
    {
        // The first caller becomes the starter and records the generation its registration belongs
        // to. Later callers share the same Registration and only wait.
        std::lock_guard lock(m_mutex);
        if (m_registration) {
            registration = m_registration;
        } else {
            registration = std::make_shared<Registration>();
            m_registration = registration;
            generation = m_generation;
            starter = true;
        }
    }
    if (!starter) {
        awaitRegistration(registration);
        return;
    }
    try {
        // The program ending stops its starter's task: the request goes with it
        // rather than holding the program up until its own time-out.
        const std::stop_callback ending(TaskCancellation::current(),
                                        [registration] { registration->stop.request_stop(); });
        // Runs on the registration's own stop source, which forgetDevice can also trigger. The
        // callback is removed when the try block ends.
        performRegistration(registration->stop.get_token(), generation);
    } catch (const std::exception& e) {
        logRegisterFailure(logDescription(e));
    } catch (...) {
        logRegisterFailure("unknown error");
    }
    {
        std::lock_guard lock(m_mutex);
        // forgetDevice may have dropped this registration and a newer one may have started, so
        // only our own entry is cleared.
        if (m_registration == registration) m_registration.reset();
        // done is set under m_mutex, the lock awaitRegistration's predicate reads it under, so no
        // waiter misses the notify.
        registration->done = true;
    }
    registration->finished.notify_all();
}

void DeviceSigner::awaitRegistration(const std::shared_ptr<Registration>& registration) {
    std::unique_lock lock(m_mutex);
    // Returns when the registration is done or the waiter's task is cancelled; the registration
    // itself keeps running.
    registration->finished.wait(lock, TaskCancellation::current(), [&] { return registration->done; });
}

void DeviceSigner::performRegistration(std::stop_token stop, std::uint64_t generation) {
    // Makes or adopts the key for this generation. Stops when that fails, the generation is stale,
    // or a device id is already stored.
    auto record = createKeyFor(generation);
    if (!record || record->deviceId) return;

    ServiceConfig config;
    try {
        config = m_configProvider ? m_configProvider() : ServiceConfig{};
    } catch (...) {
        return;
    }
    // Without a server URL or access token nothing is sent, and a later call tries again.
    if (config.serverURL.empty() || !config.accessToken || config.accessToken->empty()) return;

    auto key = currentKey(*record);
    if (!key) return;

    std::string url = ServiceURL::compose(config.serverURL, "/device/register");
    if (!HttpSession::parsesAsURL(url)) return;

    std::string body;
    try {
        Json j = Json::object();
        // The public key is sent as the base64 of the 65-byte uncompressed point.
        j["publicKey"] = base64Encode(key->x963PublicKey());
        j["keyKind"] = record->kind;
        j["deviceUUID"] = m_deviceUUID;
        if (m_deviceName) j["deviceName"] = *m_deviceName;
        j["platform"] = platformName;
        j["osVersion"] = m_osVersion;
        j["appVersion"] = m_appVersion;
        body = JSONCoders::encode(j);
    } catch (const std::exception& e) {
        Log::warning(std::string("[device] register encode failed: ") + e.what());
        return;
    }

    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.timeoutSeconds = registrationTimeoutSeconds;
    request.setHeader("Content-Type", "application/json");
    request.setHeader("Accept", "application/json");
    request.setHeader("Authorization", "Bearer " + *config.accessToken);
    request.body = body;

    HttpResponse response;
    try {
        // The registration's stop token, not the task's, cancels this send.
        response = m_session->send(request, stop);
    } catch (const std::exception& e) {
        logRegisterFailure(e.what());
        return;
    }
    if (!response.isHttp) return;
    // Any status outside 2xx is logged and reported with the status in the event name, such as
    // device_register_http_500.
    if (response.status < 200 || response.status > 299) {
        Log::warning("[device] register returned " + std::to_string(response.status));
        Telemetry::captureOperationalFailure(Telemetry::Category::auth,
                                             "device_register_http_" + std::to_string(response.status));
        return;
    }
    std::string deviceId;
    try {
        Json j = JSONCoders::decode(response.body);
        jsonfields::object(j);
        deviceId = jsonfields::requiredString(j, "deviceId");
    } catch (const Error& e) {
        Log::warning("[device] register failed: " + e.description());
        return;
    }

    // The id is stored together with the key data it was registered with.
    Record registered{record->kind, record->keyData, deviceId};
    bool stored = false;
    {
        std::lock_guard lock(m_keychainMutex);
        // A forgetDevice that started meanwhile wins: nothing is stored.
        if (!generationIsCurrent(generation)) return;
        stored = persistRecordLocked(registered);
    }
    if (stored)
        Log::info("[device] registered device kind=" + record->kind);
    else
        Log::warning("[device] registered device kind=" + record->kind + " but its id could not be stored");
}

void DeviceSigner::forgetDevice() {
    // Holding m_keychainMutex throughout keeps a creation or registration from writing between the
    // generation bump and the delete.
    std::lock_guard keychainLock(m_keychainMutex);
    {
        std::lock_guard lock(m_mutex);
        m_cachedKey.reset();
        if (m_registration) {
            m_registration->stop.request_stop();
            m_registration.reset();
        }
        // The bump voids key creation and registration work started before this call.
        ++m_generation;
    }
    try {
        // Deletion errors are ignored; the cache and generation are reset regardless.
        m_keychain.deleteItem();
    } catch (const std::exception&) {
    }
}

} // namespace kestrovel
