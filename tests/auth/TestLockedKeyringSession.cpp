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

// A program's session service over the real keychain.
struct OverTheKeyring {
    explicit OverTheKeyring(AuthService::UnlockPrompts prompts)
        : service(std::make_shared<AuthService>(
              client, keychain, AuthSessionLock::fileLock(dir.path() / "auth-session.lock", 10, nullptr), clock,
              prompts)) {}
    std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
    std::shared_ptr<test::FakeAuthClient> client = std::make_shared<test::FakeAuthClient>(clock);
    test::TempDir dir;
    std::shared_ptr<KeychainStore> keychain = std::make_shared<KeychainStore>(
        "app.kestrovel.mac", AuthService::keychainAccount, std::string(KeychainStore::kestrovelSharedAccessGroup));
    std::shared_ptr<AuthService> service;
};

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
        const OverTheKeyring program(prompts);
        const auto& clock = program.clock;
        const auto& client = program.client;
        const auto keychain = program.keychain;
        const auto service = program.service;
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

// The look at the shared state before each request goes to the keyring; a
// keyring daemon that stopped answering (hung, not gone) must not hold the
// request for D-Bus's 25 s wait: the look gives up within its bound, says
// nothing, and the held session goes on.
TEST(LockedKeyringSession, TheLookBeforeARequestDoesNotWaitForAKeyringThatStoppedAnswering) {
    test::LockedKeyring* keyring = test::LockedKeyringEnvironment::keyring();
    if (!keyring) {
        if (!test::LockedKeyringEnvironment::skipAllowed())
            FAIL() << "no private gnome-keyring: " << test::LockedKeyringEnvironment::reason();
        GTEST_SKIP() << "no private gnome-keyring: " << test::LockedKeyringEnvironment::reason();
    }
    const OverTheKeyring program(AuthService::UnlockPrompts::never);
    const auto& clock = program.clock;
    const auto keychain = program.keychain;
    const auto service = program.service;
    const AuthSession stored = test::makeSession("access-held", "refresh-held", clock->now() + 3600);
    ASSERT_TRUE(keyring->unlockWithoutPrompt());
    keychain->set(stored.encode());
    service->restoreFromKeychain();
    ASSERT_TRUE(service->isSignedIn());
    ASSERT_EQ(service->currentAccessToken(), "access-held");

    keyring->pause();
    struct Resume {
        test::LockedKeyring* keyring;
        ~Resume() { keyring->resume(); }
    } resume{keyring};
    const test::InBackground<std::string> look([service] { return service->currentAccessToken(); });
    // Well within D-Bus's own wait, and far beyond the look's bound.
    const auto token = look.result(15);
    keyring->resume();
    EXPECT_EQ(token, std::optional<std::string>("access-held")) << "the request waited for the stopped keyring";
    EXPECT_TRUE(look.result(60).has_value());
    EXPECT_TRUE(service->isSignedIn());
    keychain->deleteItem();
}

} // namespace
} // namespace kestrovel
