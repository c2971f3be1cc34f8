#include "server/DeviceSigner.h"

#include "HeartbeatStandIn.h"
#include "foundation/Text.h"
#include "platform/TaskCancellation.h"
#include "server/AccountDeletionClient.h"
#include "server/KillSwitchClient.h"
#include "server/ServerClient.h"
#include "server/StatusReporter.h"
#include "support/FakeKeychain.h"
#include "support/KeyringItems.h"
#include "support/RacingProcesses.h"
#include "support/ServerTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <chrono>
#include <ctime>
#include <thread>

using namespace kestrovel;
using kestrovel::standin::ScriptedReply;
using kestrovel::standin::SignatureCheck;

namespace {

// The keychain item the fixture's signers read and write; tests plant and inspect records here
// directly.
const KeychainBackend::Query kItem{"app.kestrovel.mac", "device-key", "ZT8WKM3B5N.app.kestrovel.shared"};

// Independent check of a signature with OpenSSL: the public point, the
// message, and the DER signature.
bool opensslVerifies(const std::string& point, const std::string& message, const std::string& der) {
    // Builds an EC public key on prime256v1 from the point through OSSL_PARAM, then verifies the
    // DER ECDSA signature over the SHA-256 of the message.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(kctx);
    EVP_PKEY_fromdata(kctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // If the key import failed, key stays null and rc stays 0, so the result is false instead of a
    // call on a null key; each object is freed below on every path.
    int rc = key ? EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) : 0;
    // EVP_DigestVerify returns 1 only for a matching signature; a mismatch or an error gives
    // another value, and both map to false.
    if (rc == 1)
        rc = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                              reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(kctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return rc == 1;
}

class DeviceSignerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.start();
        serverURL = server.baseURL();
    }

    // The config lambda captures this, so serverURL and token are read on every request, not when
    // the signer is built.
    std::shared_ptr<DeviceSigner> makeSigner(std::optional<std::string> deviceName = std::nullopt) {
        return std::make_shared<DeviceSigner>(
            keychain,
            [this] {
                return ServiceConfig{serverURL, token};
            },
            session, "INSTALL-UUID", std::move(deviceName), "Version 14.5 (Build 23F79)", "1.2.3");
    }

    void putRecord(const DeviceSigner::Record& r) { keychain->put(kItem, DeviceSigner::encodeRecord(r), std::nullopt); }
    std::optional<DeviceSigner::Record> storedRecord() {
        auto item = keychain->item(kItem);
        if (!item) return std::nullopt;
        return DeviceSigner::decodeRecord(item->data);
    }
    // Log lines are compared as the log keeps them, after redaction.
    bool logged(const std::string& line) { return logs.contains(Log::redact(line)); }

    test::TempHome home; // key creation takes a lock in the runtime folder
    standin::HeartbeatStandIn server{"tok"};
    std::shared_ptr<HttpSession> session = std::make_shared<CurlHttpSession>();
    std::shared_ptr<test::FakeKeychain> keychain = std::make_shared<test::FakeKeychain>();
    std::string serverURL;
    std::optional<std::string> token = "tok";
    test::TelemetryCapture telemetry;
    test::LogCapture logs;
};

} // namespace

TEST_F(DeviceSignerTest, SignsTheExactCanonicalTextVerifiableWithOpenSSL) {
    auto key = DeviceSigner::Key::generate();
    ASSERT_TRUE(key);
    putRecord({"software", DeviceSigner::base64Encode(key->rawRepresentation()), "dev-7"});
    auto signer = makeSigner();

    const std::string body = "{\"a\":1}";
    auto before = std::time(nullptr);
    // A lower-case method and an escaped query: the canonical text below shows the method in upper
    // case and the path kept byte for byte.
    auto h = signer->headers("post", "/heartbeat/sort?x=%20y", body);
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h["X-Device-Id"], "dev-7");
    long long ts = std::stoll(h["X-Device-Ts"]);
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, std::time(nullptr));
    // The timestamp must be plain decimal seconds with no padding or sign, since it has to
    // round-trip through to_string.
    EXPECT_EQ(std::to_string(ts), h["X-Device-Ts"]);
    // The nonce has a fixed length of 36 characters and no lower-case letters.
    EXPECT_EQ(h["X-Device-Nonce"].size(), 36u);
    EXPECT_EQ(h["X-Device-Nonce"], text::uppercased(h["X-Device-Nonce"]));

    // Canonical text is five newline-joined parts: the upper-case method, the path with its query,
    // the timestamp, the nonce, and the hex SHA-256 of the body.
    std::string message = "POST\n/heartbeat/sort?x=%20y\n" + h["X-Device-Ts"] + "\n" + h["X-Device-Nonce"] + "\n" +
                          DeviceSigner::sha256Hex(body);
    EXPECT_EQ(message, DeviceSigner::canonicalText("post", "/heartbeat/sort?x=%20y", h["X-Device-Ts"],
                                                   h["X-Device-Nonce"], body));
    auto der = DeviceSigner::base64Decode(h["X-Device-Sig"]);
    ASSERT_TRUE(der);
    EXPECT_EQ(static_cast<unsigned char>((*der)[0]), 0x30); // DER sequence
    EXPECT_TRUE(opensslVerifies(key->x963PublicKey(), message, *der));
    // One extra byte in the message must make verification fail, which shows the check does not
    // accept just any input.
    EXPECT_FALSE(opensslVerifies(key->x963PublicKey(), message + "x", *der));
    // verifySignature returns a problem as a value; nullopt means it found none.
    EXPECT_TRUE(standin::HeartbeatStandIn::verifySignature(
                    DeviceSigner::base64Encode(key->x963PublicKey()), "POST", "/heartbeat/sort?x=%20y",
                    h["X-Device-Ts"], h["X-Device-Nonce"], body, h["X-Device-Sig"]) == std::nullopt);

    // A second call gets a fresh nonce and therefore a different signature, even with the same
    // body.
    auto again = signer->headers("POST", "/x", body);
    EXPECT_NE(again["X-Device-Nonce"], h["X-Device-Nonce"]);
    EXPECT_NE(again["X-Device-Sig"], h["X-Device-Sig"]);
}

TEST_F(DeviceSignerTest, EmptyBodyAndNoBodySignTheSameDigest) {
    // A missing body and an empty body must give the same canonical text, so both hash as empty
    // input.
    EXPECT_EQ(DeviceSigner::canonicalText("GET", "/config", "1", "N", std::nullopt),
              DeviceSigner::canonicalText("GET", "/config", "1", "N", std::string()));
    // The well-known SHA-256 digest of empty input, written in lower-case hex.
    EXPECT_EQ(DeviceSigner::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(DeviceSignerTest, NoHeadersWithoutAUsableRegisteredKey) {
    // Thirty-two bytes of one repeated value, the right length for a raw scalar, so in most rows
    // only the record's other fields decide the outcome.
    auto raw = DeviceSigner::base64Encode(std::string(32, '\x11'));
    struct Row {
        const char* name;
        std::optional<std::string> stored;
        std::vector<std::string> reports;
    };
    // Missing items, non-records, records with no device id and non-Base64 key data give no
    // headers and no report. A registered record whose key cannot be loaded is reported as
    // device_key_unreadable.
    std::vector<Row> rows = {
        {"no item", std::nullopt, {}},
        {"not a record", std::string("password=hunter2"), {}},
        {"no device id", DeviceSigner::encodeRecord({"software", raw, std::nullopt}), {}},
        {"key data not Base64", DeviceSigner::encodeRecord({"software", "***", "d"}), {}},
        {"kind in other case", DeviceSigner::encodeRecord({"Software", raw, "d"}), {"auth: device_key_unreadable"}},
        {"enclave blob on a machine without one",
         DeviceSigner::encodeRecord({"secure_enclave", raw, "d"}),
         {"auth: device_key_unreadable"}},
        {"scalar of wrong length",
         DeviceSigner::encodeRecord({"software", DeviceSigner::base64Encode("abc"), "d"}),
         {"auth: device_key_unreadable"}},
        {"zero scalar",
         DeviceSigner::encodeRecord({"software", DeviceSigner::base64Encode(std::string(32, '\0')), "d"}),
         {"auth: device_key_unreadable"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh keychain for each row keeps the rows apart; makeSigner picks it up because it
        // reads the member.
        keychain = std::make_shared<test::FakeKeychain>();
        if (row.stored) keychain->put(kItem, *row.stored, std::nullopt);
        // Only telemetry added during this row is compared.
        auto before = telemetry.client->events().size();
        EXPECT_TRUE(makeSigner()->headers("GET", "/config", std::nullopt).empty());
        auto events = telemetry.client->events();
        std::vector<std::string> reports;
        for (auto i = before; i < events.size(); ++i)
            reports.push_back(events[i].message);
        EXPECT_EQ(reports, row.reports);
    }
    auto events = telemetry.client->events();
    ASSERT_FALSE(events.empty());
    // The last report comes from the zero-scalar row, and its detail names the stored kind,
    // redacted the way the log would redact it.
    EXPECT_EQ(events.back().extras, (decltype(events.back().extras){{"detail", Log::redact("kind=software")}}));
}

TEST_F(DeviceSignerTest, CreatedKeyStaysInUseWhateverRecordIsReadLater) {
    auto signer = makeSigner();
    // createKey on an empty keychain stores a new software key with no device id, readable after
    // first unlock on this device only.
    auto created = signer->createKey();
    ASSERT_TRUE(created);
    EXPECT_EQ(created->kind, "software");
    EXPECT_EQ(DeviceSigner::base64Decode(created->keyData)->size(), 32u);
    EXPECT_FALSE(created->deviceId);
    EXPECT_EQ(keychain->item(kItem)->accessibility, KeychainAccessibility::afterFirstUnlockThisDeviceOnly);

    auto other = DeviceSigner::Key::generate();
    DeviceSigner::Record otherRecord{"software", DeviceSigner::base64Encode(other->rawRepresentation()), "d"};
    // currentKey is handed a different record but still returns the key this signer created.
    auto inUse = signer->currentKey(otherRecord);
    EXPECT_EQ(inUse->rawRepresentation(), *DeviceSigner::base64Decode(created->keyData));
}

TEST_F(DeviceSignerTest, CreateKeyKeepsAReadableRecordAndReplacesOnlyUnreadableText) {
    DeviceSigner::Record existing{"software", DeviceSigner::base64Encode(std::string(32, '\x22')), std::nullopt};
    putRecord(existing);
    // A readable record that already exists is returned and left as it is, not overwritten.
    EXPECT_EQ(makeSigner()->createKey(), existing);
    EXPECT_EQ(storedRecord(), existing);

    // Text that is not a record: loadRecord gives nothing, and createKey replaces the text with a
    // new record.
    keychain->put(kItem, "not json", std::nullopt);
    auto signer = makeSigner();
    EXPECT_FALSE(signer->loadRecord());
    auto created = signer->createKey();
    ASSERT_TRUE(created);
    EXPECT_EQ(storedRecord(), created);
}

// The other program stored its key between our read and our write: ours is
// dropped and theirs is used, so the registered key is the one that signs.
TEST_F(DeviceSignerTest, ConcurrentCreationInAnotherProgramWins) {
    auto theirs = DeviceSigner::Key::generate();
    DeviceSigner::Record theirRecord{"software", DeviceSigner::base64Encode(theirs->rawRepresentation()), std::nullopt};
    putRecord(theirRecord);
    // The next lookup reports no item although theirs is stored, so createKey goes down the
    // first-creation path, yet their record is the one returned and kept.
    keychain->failNext(test::FakeKeychain::Operation::copyMatching, KeychainStatus::itemNotFound);
    auto signer = makeSigner();
    EXPECT_EQ(signer->createKey(), theirRecord);
    EXPECT_EQ(storedRecord(), theirRecord);

    // Once their record is registered as dev-1, the signer signs with their key, and OpenSSL
    // verifies that against their public point.
    theirRecord.deviceId = "dev-1";
    putRecord(theirRecord);
    auto h = signer->headers("GET", "/config", std::nullopt);
    ASSERT_EQ(h.size(), 4u);
    auto msg = DeviceSigner::canonicalText("GET", "/config", h["X-Device-Ts"], h["X-Device-Nonce"], std::nullopt);
    EXPECT_TRUE(opensslVerifies(theirs->x963PublicKey(), msg, *DeviceSigner::base64Decode(h["X-Device-Sig"])));
}

// Several programs create the device key at the same moment in the real
// keychain, from no item and from an item that is not a record: one item
// remains, every program registers that item's key, and every program's
// signed request verifies at the service.
TEST(DeviceSignerAcrossPrograms, ProgramsCreatingTheKeyAtOnceAllSignWithTheOneStoredKey) {
    if (!std::getenv("KESTROVEL_KEYRING_AVAILABLE"))
        GTEST_SKIP() << "no unlocked keyring (run under dbus-run-session -- scripts/with-keyring)";
    test::TempHome home; // the creation lock lives in the runtime folder
    constexpr int programs = 4;
    struct Round {
        std::optional<std::string> stored; // the item before the race
        KeychainBackend::Query item;
        std::vector<int> codes;
        std::vector<standin::ReceivedRequest> registrations, signedRequests;
    };
    // Round 0 starts from no item; round 1 starts from an item holding text that is not a record.
    std::vector<Round> rounds(2);
    rounds[1].stored = "not a record";
    // Everything that touches the keychain before the checks runs in
    // children, and the service starts only once they are forked.
    for (std::size_t n = 0; n < rounds.size(); ++n) {
        Round& round = rounds[n];
        // An access group of its own keeps parallel test processes apart.
        round.item = {DeviceSigner::keychainService, DeviceSigner::keychainAccount,
                      "test.device-" + std::to_string(::getpid()) + "-" + std::to_string(n)};
        const auto& q = round.item;
        if (round.stored) {
            ASSERT_EQ(test::runInChild([&] { return test::KeyringItems::plant(q, *round.stored) ? 0 : 1; }), 0);
        }
        std::shared_ptr<DeviceSigner> signer; // each child builds its own
        std::string serverURL;
        // The provider reads serverURL by reference, so the URL set in the second callback reaches
        // both the registration and the config fetch.
        const auto provider = [&serverURL] { return ServiceConfig{serverURL, std::string("tok")}; };
        // The first callback prepares each racer before the start; the second runs after the start
        // with the service URL and returns that racer's exit code.
        test::RacingProcesses racers(
            programs,
            [&](int i) {
                signer = std::make_shared<DeviceSigner>(nullptr, provider, std::make_shared<CurlHttpSession>(),
                                                        "INSTALL-" + std::to_string(i), std::nullopt, "os", "1",
                                                        q.accessGroup);
                (void)signer->loadRecord(); // connects to the keychain before the start
            },
            [&](int, const std::string& url) {
                serverURL = url;
                signer->registerIfNeeded();
                try {
                    // The config fetch is signed; any exception from it makes that racer return 1.
                    KillSwitchClient(provider, std::make_shared<CurlHttpSession>(), 15, signer).fetchConfig();
                } catch (const std::exception&) {
                    return 1;
                }
                return 0;
            });
        standin::HeartbeatStandIn server("tok");
        server.start();
        round.codes = racers.start(server.baseURL());
        round.registrations = server.received("/device/register");
        round.signedRequests = server.received("/config");
    }

    for (std::size_t n = 0; n < rounds.size(); ++n) {
        SCOPED_TRACE("round " + std::to_string(n));
        const Round& round = rounds[n];
        EXPECT_EQ(round.codes, std::vector<int>(programs, 0));
        // The values are read and the item deleted before the count is asserted, so cleanup
        // happens even when that check fails.
        const auto items = test::KeyringItems::values(round.item);
        KeychainStore(round.item.service, round.item.account, round.item.accessGroup).deleteItem();
        ASSERT_EQ(items.size(), 1u);
        const auto record = DeviceSigner::decodeRecord(items[0]);
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->deviceId);
        const auto storedKey = DeviceSigner::Key::fromRaw(*DeviceSigner::base64Decode(record->keyData));
        ASSERT_TRUE(storedKey);
        const auto publicKey = DeviceSigner::base64Encode(storedKey->x963PublicKey());
        // There must be at least one registration, and every registration carries the public key
        // of the one stored key, whichever program sent it.
        EXPECT_FALSE(round.registrations.empty());
        for (const auto& reg : round.registrations)
            EXPECT_EQ(Json::parse(reg.body)["publicKey"], publicKey);
        EXPECT_EQ(round.signedRequests.size(), std::size_t(programs));
        for (const auto& r : round.signedRequests)
            EXPECT_EQ(r.signature, SignatureCheck::valid) << r.signatureProblem;
    }
}

TEST_F(DeviceSignerTest, AKeychainThatRefusesLeavesNothingStoredAndNothingSigned) {
    // Every keychain call fails, so nothing can be stored, registered or signed.
    keychain->failAll(KeychainStatus::notAvailable);
    auto signer = makeSigner();
    EXPECT_FALSE(signer->createKey());
    signer->registerIfNeeded();
    EXPECT_TRUE(signer->headers("POST", "/heartbeat/sort", std::string("{}")).empty());
    EXPECT_TRUE(server.received().empty());
    // Failures are lifted before counting, so the item count itself can be read.
    keychain->failAll(std::nullopt);
    EXPECT_EQ(keychain->itemCount(), 0u);
    auto messages = telemetry.client->messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "auth: device_key_persist_failed");
    // No log line may contain the keyData field name, so the persist failure does not log the
    // stored record.
    for (const auto& line : logs.texts())
        EXPECT_EQ(line.find("keyData"), std::string::npos);
}

TEST_F(DeviceSignerTest, RegistrationSendsThePublicKeyAndThenEveryClientSigns) {
    auto signer = makeSigner();
    // Before registration there is no device id, so no headers are produced.
    EXPECT_TRUE(signer->headers("GET", "/config", std::nullopt).empty());
    signer->registerIfNeeded();

    auto reg = server.received("/device/register");
    ASSERT_EQ(reg.size(), 1u);
    // Registration carries only the bearer token, with no X-Device-Id, since the device has no id
    // yet.
    EXPECT_EQ(reg[0].header("Authorization"), std::optional<std::string>("Bearer tok"));
    EXPECT_FALSE(reg[0].header("X-Device-Id"));
    auto body = Json::parse(reg[0].body);
    // The six fields are publicKey, keyKind, deviceUUID, platform, osVersion and appVersion.
    EXPECT_EQ(body.size(), 6u); // no deviceName
    // 88 Base64 characters encode the 65-byte point: 65 bytes round up to 22 groups of three, and
    // 22 times 4 is 88.
    EXPECT_EQ(body["publicKey"].get<std::string>().size(), 88u);
    auto point = DeviceSigner::base64Decode(body["publicKey"].get<std::string>());
    ASSERT_EQ(point->size(), 65u);
    // 0x04 marks an uncompressed point, carrying both coordinates.
    EXPECT_EQ(static_cast<unsigned char>((*point)[0]), 0x04);
    EXPECT_EQ(body["keyKind"], "software");
    EXPECT_EQ(body["deviceUUID"], "INSTALL-UUID");
    EXPECT_EQ(body["platform"], "macos");
    EXPECT_EQ(body["osVersion"], "Version 14.5 (Build 23F79)");
    EXPECT_EQ(body["appVersion"], "1.2.3");
    EXPECT_TRUE(logged("[device] registered device kind=software"));
    EXPECT_EQ(storedRecord()->deviceId, std::optional<std::string>("device-1"));
    EXPECT_EQ(server.registeredPublicKey("device-1"), body["publicKey"].get<std::string>());

    // Registered: no more registration traffic, and every client's request verifies at the service.
    signer->registerIfNeeded();
    // Still one registration after the second call, since the record already has an id.
    EXPECT_EQ(server.received("/device/register").size(), 1u);

    auto provider = [this] { return ServiceConfig{serverURL, token}; };
    // All four clients are built over the same signer, so each of their requests carries device
    // headers.
    ServerClient hb(provider, {}, session, 10, signer, std::make_shared<test::FakeSleeper>());
    hb.sort(HeartbeatSortRequest{});
    KillSwitchClient(provider, session, 15, signer).fetchConfig();
    StatusReporter(provider, session, 10, signer).report(StatusReporter::Payload{});
    AccountDeletionClient(provider, session, 60, signer).deleteAccount();
    for (const char* path : {"/heartbeat/sort", "/config", "/heartbeat/status", "/account"}) {
        auto got = server.received(path);
        ASSERT_EQ(got.size(), 1u) << path;
        EXPECT_EQ(got[0].signature, SignatureCheck::valid) << path << ": " << got[0].signatureProblem;
    }

    // A tampered signature is caught by the service.
    auto h = signer->headers("POST", "/heartbeat/sort", std::string("{}"));
    // The signed body was {} but the check uses a body differing by one space, so verification
    // must report a problem.
    EXPECT_TRUE(standin::HeartbeatStandIn::verifySignature(*server.registeredPublicKey("device-1"), "POST",
                                                           "/heartbeat/sort", h["X-Device-Ts"], h["X-Device-Nonce"],
                                                           "{ }", h["X-Device-Sig"])
                    .has_value());
}

TEST_F(DeviceSignerTest, DeviceNameIsSentWhenPresentEvenEmpty) {
    // An empty name is still present, so it is sent as an empty field rather than left out.
    makeSigner(std::string(""))->registerIfNeeded();
    auto body = Json::parse(server.received("/device/register").at(0).body);
    EXPECT_EQ(body["deviceName"], "");
}

TEST_F(DeviceSignerTest, FailedRegistrationsLogAndLeaveTheKeyForTheNextTry) {
    struct Row {
        const char* name;
        ScriptedReply reply;
        std::string logPrefix;
        std::vector<std::string> reports;
        bool registered;
    };
    // 299 is the top of the success range and 300 the first failure. Non-2xx statuses are reported
    // with their code, while bad 2xx bodies and dropped connections are only logged.
    std::vector<Row> rows = {
        {"299 is success", {299, R"({"deviceId":"d-299"})"}, "[device] registered device kind=software", {}, true},
        {"300",
         {300, R"({"deviceId":"x"})"},
         "[device] register returned 300",
         {"auth: device_register_http_300"},
         false},
        {"500 HTML page",
         {500, "<html>oops</html>"},
         "[device] register returned 500",
         {"auth: device_register_http_500"},
         false},
        {"no device id", {200, R"({"id":"x"})"}, "[device] register failed: ", {}, false},
        {"device id not text", {200, R"({"deviceId":5})"}, "[device] register failed: ", {}, false},
        {"not JSON", {200, "<html></html>"}, "[device] register failed: ", {}, false},
        {"dropped connection",
         [] {
             // A 200 reply whose connection is dropped, so the body never arrives in full.
             ScriptedReply r{200, std::string(40, ' ')};
             r.dropConnection = true;
             return r;
         }(),
         "[device] register failed: ",
         {},
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Fresh keychain, logs and scripts for each row; the telemetry baseline keeps earlier
        // rows' reports out.
        keychain = std::make_shared<test::FakeKeychain>();
        logs.clear();
        server.clearScripts();
        server.script("POST", "/device/register", {row.reply});
        auto before = telemetry.client->events().size();
        auto signer = makeSigner();
        signer->registerIfNeeded();
        bool found = false;
        for (const auto& l : logs.texts())
            found = found || l.rfind(Log::redact(row.logPrefix), 0) == 0;
        EXPECT_TRUE(found) << row.logPrefix;
        auto events = telemetry.client->events();
        std::vector<std::string> reports;
        for (auto i = before; i < events.size(); ++i)
            reports.push_back(events[i].message);
        EXPECT_EQ(reports, row.reports);
        // A failed registration still leaves the created key stored.
        ASSERT_TRUE(storedRecord());
        EXPECT_EQ(storedRecord()->deviceId.has_value(), row.registered);
        if (!row.registered) {
            // The next call tries again with the same key.
            auto keyData = storedRecord()->keyData;
            // On the retry the record keeps the same key data and gains a device id.
            signer->registerIfNeeded();
            EXPECT_EQ(storedRecord()->keyData, keyData);
            EXPECT_TRUE(storedRecord()->deviceId);
        }
    }
}

TEST_F(DeviceSignerTest, NoRegistrationRequestWithoutServerOrToken) {
    // An empty URL, a missing token, an empty token and a blank URL each stop registration before
    // any request goes out.
    for (auto [url, tok] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"", "tok"}, {serverURL, std::nullopt}, {serverURL, ""}, {"   ", "tok"}}) {
        serverURL = url;
        token = tok;
        makeSigner()->registerIfNeeded();
    }
    EXPECT_TRUE(server.received().empty());
}

TEST_F(DeviceSignerTest, DoubleSlashIsKeptBeforeTheRegisterPath) {
    serverURL = server.baseURL() + "//";
    makeSigner()->registerIfNeeded();
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].path, "//device/register");
}

TEST_F(DeviceSignerTest, ConcurrentCallersJoinOneRegistration) {
    // A reply held back long enough for the three callers to overlap in one registration.
    server.script("POST", "/device/register", {ScriptedReply{200, R"({"deviceId":"joined"})", 1.0}});
    auto signer = makeSigner();
    std::vector<std::jthread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&] { signer->registerIfNeeded(); });
    // A signing call waits for the running registration and then signs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits up to 60 s for the request to arrive, so headers() below is called while the
    // registration is still running.
    while (server.received("/device/register").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto h = signer->headers("GET", "/config", std::nullopt);
    // Clearing the vector joins every jthread before the counts are checked.
    callers.clear();
    EXPECT_EQ(server.received("/device/register").size(), 1u);
    EXPECT_EQ(h["X-Device-Id"], "joined");
}

TEST_F(DeviceSignerTest, ForgetDeviceCancelsARunningRegistrationWhichStoresNothing) {
    // The reply never comes in time: only the cancellation can end the registration.
    server.script("POST", "/device/register", {ScriptedReply{200, R"({"deviceId":"late"})", 600.0}});
    auto signer = makeSigner();
    auto start = std::chrono::steady_clock::now();
    std::jthread registering([&] { signer->registerIfNeeded(); });
    while (server.received("/device/register").empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    signer->forgetDevice();
    // join returns only because forgetDevice cancelled the request; the 60 s bound below is far
    // under the 600 s the reply would take.
    registering.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_TRUE(logged("[device] register failed: cancelled"));
    // Forgetting removes the item, so there are no headers until a new key registers.
    EXPECT_EQ(keychain->itemCount(), 0u);
    EXPECT_TRUE(signer->headers("GET", "/config", std::nullopt).empty());

    // The next registration registers a new key as a new device.
    auto firstKey = server.received("/device/register")[0].body;
    signer->registerIfNeeded();
    auto all = server.received("/device/register");
    ASSERT_EQ(all.size(), 2u);
    // The second registration sends a new key, whose public key differs from the cancelled
    // attempt's.
    EXPECT_NE(Json::parse(all[1].body)["publicKey"], Json::parse(firstKey)["publicKey"]);
    EXPECT_TRUE(storedRecord()->deviceId);
}

// The program's end stops the task that started the registration: the
// registration ends with it, stores nothing, and its line says the program is
// ending rather than that the registration failed.
TEST_F(DeviceSignerTest, ARegistrationTheProgramsEndCutsShortSaysSo) {
    server.script("POST", "/device/register", {ScriptedReply{200, R"({"deviceId":"late"})", 600.0}});
    auto signer = makeSigner();
    std::stop_source stop;
    std::jthread registering([&] {
        // Installs the stop source's token as this thread's cancellation, the way the end of a
        // program would.
        const TaskCancellation::Scope scope(stop.get_token());
        signer->registerIfNeeded();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.received("/device/register").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The count is taken before stopping, so the assert checks that exactly one request went out.
    const auto requests = server.received("/device/register").size();
    stop.request_stop();
    registering.join();
    ASSERT_EQ(requests, 1u);

    EXPECT_TRUE(logged("[device] register stopped: the program is ending"));
    // A stop at the end of the program is not a failure: there must be no warning lines and no
    // telemetry.
    for (const auto& line : logs.lines())
        EXPECT_NE(line.level, LogLevel::warning) << line.text;
    ASSERT_TRUE(storedRecord());
    // The key stays stored but unregistered.
    EXPECT_FALSE(storedRecord()->deviceId);
    EXPECT_TRUE(telemetry.client->messages().empty());
}

TEST(DeviceSignerBase64, StrictStandardAlphabetWithPadding) {
    // aGk= decodes to hi; empty input decodes to an empty string, not a failure.
    EXPECT_EQ(DeviceSigner::base64Decode("aGk="), std::optional<std::string>("hi"));
    EXPECT_EQ(DeviceSigner::base64Decode(""), std::optional<std::string>(""));
    // Rejected in turn: missing padding, padding in the middle, a trailing newline, the URL-safe
    // alphabet, padding only, extra padding and a leading space.
    for (const char* bad : {"aGk", "aG=k", "aGk=\n", "a-k=", "====", "aGk==", " aGk="})
        EXPECT_FALSE(DeviceSigner::base64Decode(bad)) << bad;
    // 65 bytes take 22 four-character groups, 88 characters in all, the length of an encoded
    // public point.
    EXPECT_EQ(DeviceSigner::base64Encode(std::string(65, '\x04')).size(), 88u);
}
