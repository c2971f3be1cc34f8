// The session service over the real keychain when the keyring holding the
// session is locked (a gnome-keyring of this program's own, its prompts
// answered by a stand-in prompter: support/LockedKeyring.h). Only a program
// allowed to prompt asks to unlock it; the other leaves everything as it was.

#include "auth/AuthService.h"
#include "foundation/KeychainStore.h"

#include "support/AuthTestSupport.h"
#include "support/LockedKeyring.h"

#include <gtest/gtest.h>

namespace kestrovel {
namespace {

const auto* const keyringEnvironment = ::testing::AddGlobalTestEnvironment(new test::LockedKeyringEnvironment);

TEST(LockedKeyringSession, RestoreAsksToUnlockOnlyWhereAllowed) {
    test::LockedKeyring* keyring = test::LockedKeyringEnvironment::keyring();
    if (!keyring) {
        if (!test::LockedKeyringEnvironment::skipAllowed())
            FAIL() << "no private gnome-keyring: " << test::LockedKeyringEnvironment::reason();
        GTEST_SKIP() << "no private gnome-keyring: " << test::LockedKeyringEnvironment::reason();
    }
    for (const auto prompts : {AuthService::UnlockPrompts::never, AuthService::UnlockPrompts::ask}) {
        const bool ask = prompts == AuthService::UnlockPrompts::ask;
        SCOPED_TRACE(ask ? "ask" : "never");
        auto clock = std::make_shared<test::FakeClock>();
        auto client = std::make_shared<test::FakeAuthClient>(clock);
        test::TempDir dir;
        auto keychain = std::make_shared<KeychainStore>("app.kestrovel.mac", AuthService::keychainAccount,
                                                        std::string(KeychainStore::kestrovelSharedAccessGroup));
        auto service = std::make_shared<AuthService>(
            client, keychain, AuthSessionLock::fileLock(dir.path() / "auth-session.lock", 10, nullptr), clock, prompts);
        const AuthSession stored = test::makeSession("access-stored", "refresh-stored", clock->now() + 3600);
        ASSERT_TRUE(keyring->unlockWithoutPrompt());
        keychain->set(stored.encode());
        ASSERT_TRUE(keyring->lock());
        keyring->answerWithPassword();

        const auto restored = test::InBackground<bool>([service] {
            service->restoreFromKeychain();
            return true;
        });
        ASSERT_TRUE(restored.result()) << "the restore did not return";
        EXPECT_EQ(keyring->answerPending(), !ask);
        EXPECT_EQ(keyring->isLocked(), !ask);
        EXPECT_EQ(service->isSignedIn(), ask);
        EXPECT_EQ(client->setSessionCount(), ask ? 1 : 0);
        if (ask) {
            ASSERT_TRUE(service->currentSession());
            EXPECT_EQ(service->currentSession()->refreshToken, "refresh-stored");
        } else {
            EXPECT_EQ(service->restoreHoldingLock(), AuthService::StoreAccess::locked);
            EXPECT_FALSE(service->isSignedIn());
            EXPECT_TRUE(keyring->answerPending());
            // The answer goes to the one prompt allowed here.
            ASSERT_TRUE(test::InBackground<bool>([keychain] {
                            keychain->unlock({});
                            return true;
                        }).result());
        }
        keychain->deleteItem();
    }
}

} // namespace
} // namespace kestrovel
