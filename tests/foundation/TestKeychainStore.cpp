#include "foundation/KeychainStore.h"

#include "support/FakeKeychain.h"

#include <gtest/gtest.h>

namespace kestrovel {
namespace {

using test::FakeKeychain;
using Op = FakeKeychain::Operation;
using Query = KeychainBackend::Query;

constexpr const char* kShared = KeychainStore::kestrovelSharedAccessGroup;

class KeychainStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
    Query address{"app.kestrovel.mac", "auth-session", std::string(kShared)};
    KeychainStore store{"app.kestrovel.mac", "auth-session", std::string(kShared), keychain};
};

TEST_F(KeychainStoreTest, MissingItemIsNoValueNotAnError) {
    EXPECT_EQ(store.get(), std::nullopt);
    EXPECT_FALSE(store.has());
    EXPECT_NO_THROW(store.deleteItem());
}

TEST_F(KeychainStoreTest, FirstSetCreatesThisDeviceOnlyItemAndGetReadsIt) {
    store.set("{\"token\":\"abc\"}");
    auto item = keychain->item(address);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->data, "{\"token\":\"abc\"}");
    EXPECT_EQ(item->accessibility, KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    EXPECT_EQ(store.get(), "{\"token\":\"abc\"}");
    EXPECT_TRUE(store.has());
}

TEST_F(KeychainStoreTest, EmptyTextIsAValue) {
    store.set("");
    EXPECT_EQ(store.get(), std::optional<std::string>(""));
    EXPECT_TRUE(store.has());
}

TEST_F(KeychainStoreTest, SecondSetReplacesDataAndKeepsAccessibility) {
    keychain->put(address, "old", KeychainAccessibility::other);
    store.set("new");
    auto item = keychain->item(address);
    EXPECT_EQ(item->data, "new");
    EXPECT_EQ(item->accessibility, KeychainAccessibility::other);
    EXPECT_EQ(keychain->itemCount(), 1u);
}

TEST_F(KeychainStoreTest, AccessGroupIsPartOfTheAddressOnlyWhenGiven) {
    KeychainStore legacy("app.kestrovel.mac", "auth-session", std::nullopt, keychain);
    legacy.set("legacy");
    store.set("shared");
    EXPECT_EQ(legacy.get(), "legacy");
    EXPECT_EQ(store.get(), "shared");
    const auto calls = keychain->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front().second.accessGroup, std::nullopt);
    EXPECT_EQ(calls.back().second.accessGroup, std::optional<std::string>(kShared));
}

TEST_F(KeychainStoreTest, GetUpgradesAfterFirstUnlockItemsOnly) {
    keychain->put(address, "v", KeychainAccessibility::afterFirstUnlock);
    EXPECT_EQ(store.get(), "v");
    EXPECT_EQ(keychain->item(address)->accessibility, KeychainAccessibility::afterFirstUnlockThisDeviceOnly);

    const auto before = keychain->calls().size();
    EXPECT_EQ(store.get(), "v");
    const auto calls = keychain->calls();
    ASSERT_EQ(calls.size(), before + 1); // one read, no second update
    EXPECT_EQ(calls.back().first, Op::copyMatching);
}

TEST_F(KeychainStoreTest, FailedUpgradeStillReturnsTheValue) {
    keychain->put(address, "v", KeychainAccessibility::afterFirstUnlock);
    keychain->failNext(Op::update, KeychainStatus::authFailed);
    EXPECT_EQ(store.get(), "v");
    EXPECT_EQ(keychain->item(address)->accessibility, KeychainAccessibility::afterFirstUnlock);
}

TEST_F(KeychainStoreTest, DataThatIsNotUtf8ReadsAsNothing) {
    keychain->put(address, std::string("\xff\xfe", 2), KeychainAccessibility::afterFirstUnlock);
    EXPECT_EQ(store.get(), std::nullopt);
    EXPECT_FALSE(store.has());
    // Unreadable content is left alone, not upgraded.
    EXPECT_EQ(keychain->item(address)->accessibility, KeychainAccessibility::afterFirstUnlock);
}

TEST_F(KeychainStoreTest, TextThatIsNotUtf8IsRefusedBeforeTouchingTheKeychain) {
    try {
        store.set(std::string("\xc3", 1));
        FAIL() << "expected encodingFailed";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e, KeychainError::encodingFailed());
    }
    EXPECT_TRUE(keychain->calls().empty());
}

TEST_F(KeychainStoreTest, RefusedOrLockedKeychainSurfacesItsStatus) {
    for (std::int32_t status :
         {KeychainStatus::authFailed, KeychainStatus::interactionNotAllowed, KeychainStatus::notAvailable}) {
        SCOPED_TRACE(status);
        keychain->failAll(status);
        try {
            (void)store.get();
            FAIL() << "get should throw";
        } catch (const KeychainError& e) {
            EXPECT_EQ(e, KeychainError::unhandled(status));
        }
        EXPECT_FALSE(store.has());
        EXPECT_THROW(store.set("x"), KeychainError);
        EXPECT_THROW(store.deleteItem(), KeychainError);
        keychain->failAll(std::nullopt);
        EXPECT_EQ(keychain->itemCount(), 0u);
    }
}

TEST_F(KeychainStoreTest, DuplicateOnAddAfterMissingUpdateIsReported) {
    // The other program created the item between our update and add.
    keychain->failNext(Op::add, KeychainStatus::duplicateItem);
    try {
        store.set("mine");
        FAIL() << "expected unhandled(-25299)";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e, KeychainError::unhandled(-25299));
        EXPECT_EQ(e.errorKind(), KeychainError::Kind::unhandled);
    }
}

TEST_F(KeychainStoreTest, DeleteRemovesTheItem) {
    store.set("x");
    store.deleteItem();
    EXPECT_FALSE(store.has());
    EXPECT_NO_THROW(store.deleteItem());
}

TEST(KeychainErrorTest, EqualityComparesStatusOnlyForUnhandled) {
    EXPECT_EQ(KeychainError::unhandled(-1), KeychainError::unhandled(-1));
    EXPECT_NE(KeychainError::unhandled(-1), KeychainError::unhandled(-2));
    EXPECT_NE(KeychainError::unhandled(0), KeychainError::encodingFailed());
    EXPECT_EQ(KeychainError::unhandled(-1).description(),
              "The operation couldn\u2019t be completed. (Kestrovel.KeychainError error 0.)");
}

} // namespace
} // namespace kestrovel
