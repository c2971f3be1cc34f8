// Where the hosted auth service is configured, and the clients chosen when
// the configuration fails.

#include "auth/RefreshOnlySupabaseAuthClient.h"
#include "auth/SupabaseConfig.h"

#include "foundation/HeartbeatRuntimeConfig.h"
#include "support/AuthTestSupport.h"
#include "support/FakeUserDefaults.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrovel {
namespace {

using Plist = std::map<std::string, std::string>;

// Builds a key lookup that owns its map, because the map is moved into the lambda's capture and so
// outlives the caller's argument. A missing key yields nullopt, while a present key returns its
// string as stored, blank or not, and the loader decides what blank means.
SupabaseConfig::PlistLookup lookup(Plist values) {
    return [values = std::move(values)](const std::string& key) -> std::optional<std::string> {
        auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

// Runs the loader against fresh settings seeded from `defaults` and flattens the outcome into one
// comparable string: "url anonKey" on success, or "error: " plus the user message. Every AuthError
// must be of kind invalidConfig; any other exception type escapes and fails the test.
std::string load(const Plist& plist, const Plist& defaults, BuildMode mode) {
    test::FakeUserDefaults d;
    for (const auto& [k, v] : defaults)
        d.setString(k, v);
    try {
        const auto c = SupabaseConfig::load(lookup(plist), d, mode);
        return c.url + " " + c.anonKey;
    } catch (const AuthError& e) {
        EXPECT_EQ(e.errorKind(), AuthError::Kind::invalidConfig);
        return "error: " + e.userMessage();
    }
}

// The table pins the resolution order. Shipped reads only the plist, even when overrides exist and
// the plist is empty. Debug and pro prefer the settings overrides. A whitespace-only override
// falls back to the plist. Both sources are trimmed, and a value that trims to empty counts as
// unset. When both keys are missing, only the URL is reported, so the URL is checked first.
TEST(SupabaseConfigTest, ResolutionByBuildMode) {
    const Plist plist{{"KV_SUPABASE_URL", "https://p.supabase.co"}, {"KV_SUPABASE_ANON_KEY", "plist-key"}};
    const Plist overrides{{"KV_SUPABASE_URL", "http://127.0.0.1:8788"}, {"KV_SUPABASE_ANON_KEY", "dev-key"}};
    // Each row carries its own plist, settings and mode, so rows share no state. `name` labels any
    // failing row.
    struct Case {
        const char* name;
        Plist plist;
        Plist defaults;
        BuildMode mode;
        std::string expected;
    };
    const Case cases[] = {
        {"shipped reads the plist", plist, overrides, BuildMode::shipped, "https://p.supabase.co plist-key"},
        {"shipped ignores overrides even without plist values",
         {},
         overrides,
         BuildMode::shipped,
         "error: KV_SUPABASE_URL is not set"},
        {"debug takes the overrides", plist, overrides, BuildMode::debug, "http://127.0.0.1:8788 dev-key"},
        {"pro takes the overrides", plist, overrides, BuildMode::pro, "http://127.0.0.1:8788 dev-key"},
        {"blank override falls back to the plist",
         plist,
         {{"KV_SUPABASE_URL", " \n "}},
         BuildMode::debug,
         "https://p.supabase.co plist-key"},
        {"values are trimmed",
         {{"KV_SUPABASE_URL", "\t https://p.supabase.co \n"}, {"KV_SUPABASE_ANON_KEY", " key\n"}},
         {},
         BuildMode::shipped,
         "https://p.supabase.co key"},
        {"plist value that trims to empty is not set",
         {{"KV_SUPABASE_URL", "  "}, {"KV_SUPABASE_ANON_KEY", "k"}},
         {},
         BuildMode::shipped,
         "error: KV_SUPABASE_URL is not set"},
        {"both missing: only the URL is named", {}, {}, BuildMode::debug, "error: KV_SUPABASE_URL is not set"},
        {"key missing",
         {{"KV_SUPABASE_URL", "https://p.supabase.co"}},
         {},
         BuildMode::shipped,
         "error: KV_SUPABASE_ANON_KEY is not set"},
        {"URL the parser refuses, trimmed in the message",
         {{"KV_SUPABASE_URL", " not a url \n"}, {"KV_SUPABASE_ANON_KEY", "k"}},
         {},
         BuildMode::shipped,
         "error: KV_SUPABASE_URL is not a valid URL: not a url"},
    };
    // EXPECT_EQ keeps going after a mismatch, so one run reports every failing row, each tagged
    // with its name.
    for (const auto& c : cases)
        EXPECT_EQ(load(c.plist, c.defaults, c.mode), c.expected) << c.name;
}

// loadSupabaseConfig takes no build mode here and resolves to the default one. That default is
// shipped in this program, so the settings URL below must lose to the plist.
TEST(SupabaseConfigTest, RuntimeSettingsForwardToTheLoader) {
    test::FakeUserDefaults d;
    // The test program has no bundle, so its build mode is shipped.
    EXPECT_EQ(SupabaseConfig::defaultBuildMode(), BuildMode::shipped);
    // With the shipped default mode, this loopback override must be ignored.
    d.setString("KV_SUPABASE_URL", "http://127.0.0.1:1");
    const auto c = HeartbeatRuntimeConfig::loadSupabaseConfig(
        d, lookup({{"KV_SUPABASE_URL", "https://p.supabase.co"}, {"KV_SUPABASE_ANON_KEY", "k"}}));
    EXPECT_EQ(c, (SupabaseConfig{"https://p.supabase.co", "k"}));
    // The settings still hold a URL, but under shipped an empty plist leaves the URL unset, so
    // loading throws.
    EXPECT_THROW(HeartbeatRuntimeConfig::loadSupabaseConfig(d, lookup({})), AuthError);
}

// Each of the four client operations must throw the same invalidConfig error carrying the message
// given at construction. A second round shows that an earlier failure leaves the answer unchanged.
TEST(RestrictedAuthClientTest, FailingClientRepeatsTheConfigurationProblem) {
    FailingSupabaseAuthClient client("KV_SUPABASE_ANON_KEY is not set");
    const AuthError expected = AuthError::invalidConfig("KV_SUPABASE_ANON_KEY is not set");
    for (int round = 0; round < 2; ++round) {
        // ADD_FAILURE records a non-fatal failure only when the call returns normally. A thrown
        // AuthError is compared whole against the expected one.
        auto expectConfig = [&expected](const std::function<void()>& call) {
            try {
                call();
                ADD_FAILURE();
            } catch (const AuthError& e) {
                EXPECT_EQ(e, expected);
            }
        };
        expectConfig([&] { client.signInWithGoogle("kestrovel-mac://auth-callback"); });
        expectConfig([&] { client.setSession("a", "r"); });
        expectConfig([&] { client.refreshSession("r"); });
        expectConfig([&] { client.signOut(AuthSession{}); });
    }
}

TEST(RestrictedAuthClientTest, HelperNeverSignsInInteractively) {
    // A port nothing listens on: the refusal comes before any network.
    RefreshOnlySupabaseAuthClient client(SupabaseConfig{"http://127.0.0.1:9", "k"});
    // The three redirects are the app's own scheme, an empty string and a foreign https URL. All
    // of them must get the same oauthFailed refusal.
    for (const char* redirect : {"kestrovel-mac://auth-callback", "", "https://example.com/cb"}) {
        try {
            client.signInWithGoogle(redirect);
            ADD_FAILURE();
        } catch (const AuthError& e) {
            EXPECT_EQ(e, AuthError::oauthFailed("Google sign-in is only available in the menu-bar app."));
        }
    }
}

} // namespace
} // namespace kestrovel
