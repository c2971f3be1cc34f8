// The one-time removal of what an old Gmail connection left: the two hosts'
// website data (matched by exact display name, every record of that name)
// and the two legacy settings, over real settings files in a temporary home.

#include "appservices/support/RecordingWebsiteDataStore.h"
#include "support/TestSupport.h"

#include "appservices/LegacyGmailWebDataCleanup.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

using namespace kestrovel;
using namespace kestrovel::test;

namespace {

// Every fetch and the single removal are expected to name exactly these four website data types,
// as sets and so in any order.
const std::set<std::string> kFourTypes{"WKWebsiteDataTypeCookies", "WKWebsiteDataTypeSessionStorage",
                                       "WKWebsiteDataTypeLocalStorage", "WKWebsiteDataTypeIndexedDBDatabases"};

// Each test gets a fresh temporary home whose settings already hold both legacy keys plus an
// unrelated key that the cleanup must leave as it is.
struct Defaults {
    TempHome home;
    PlistFileUserDefaults defaults{"app.kestrovel.mac", home.library() / "Preferences", [](const std::string&) {}};
    Defaults() {
        defaults.setString(LegacyGmailWebDataCleanup::connectionKey, "x");
        defaults.setBool(LegacyGmailWebDataCleanup::healthKey, true);
        defaults.setString("appConfig.userIMessageHandle", "me@example.com");
    }
    // True only when neither legacy key remains; the done marker is checked separately.
    bool legacyKeysGone() const {
        return !defaults.hasValue(LegacyGmailWebDataCleanup::connectionKey) &&
               !defaults.hasValue(LegacyGmailWebDataCleanup::healthKey);
    }
};

// Keeps record order and duplicates, so the expected lists below compare position by position.
std::vector<std::string> names(const std::vector<WebsiteDataRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(r.displayName);
    return out;
}

} // namespace

TEST(LegacyGmailWebDataCleanup, RemovesEveryRecordOfTheTwoHostsAndNothingElse) {
    Defaults d;
    // Matching is exact and case-sensitive: "Accounts.Google.com", bare "google.com" and
    // "mail.google.com.evil.org" survive, while both "mail.google.com" entries go, giving three
    // removed records in listing order.
    RecordingWebsiteDataStore store({"mail.google.com", "google.com", "Accounts.Google.com", "example.org",
                                     "accounts.google.com", "mail.google.com", "mail.google.com.evil.org"});
    LegacyGmailWebDataCleanup::runIfNeeded(d.defaults, store);

    // Listed, then fetched again for the removal; always the four types.
    EXPECT_EQ(store.fetches(), (std::vector<std::set<std::string>>{kFourTypes, kFourTypes}));
    const auto removals = store.removals();
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].types, kFourTypes);
    EXPECT_EQ(names(removals[0].records),
              (std::vector<std::string>{"mail.google.com", "accounts.google.com", "mail.google.com"}));
    EXPECT_TRUE(d.legacyKeysGone());
    EXPECT_TRUE(d.defaults.boolValue(LegacyGmailWebDataCleanup::doneKey));
    // The unrelated key seeded by Defaults must come through the removal of the legacy keys
    // unchanged.
    EXPECT_EQ(d.defaults.string("appConfig.userIMessageHandle"), "me@example.com");
}

TEST(LegacyGmailWebDataCleanup, DoneOnceEvenWithNothingStoredThenNeverAgain) {
    Defaults d;
    // An empty store still completes the run: the keys are cleared and the done marker is set, so
    // the next call skips the work.
    NullWebsiteDataStore none;
    LegacyGmailWebDataCleanup::runIfNeeded(d.defaults, none);
    EXPECT_TRUE(d.legacyKeysGone());
    EXPECT_TRUE(d.defaults.boolValue(LegacyGmailWebDataCleanup::doneKey));

    // Done: no store call, and keys written since are left alone.
    d.defaults.setString(LegacyGmailWebDataCleanup::connectionKey, "again");
    // This store holds a matching host, yet once the marker is set the run makes no fetch or
    // removal and leaves the rewritten connection key in place.
    RecordingWebsiteDataStore store({"mail.google.com"});
    LegacyGmailWebDataCleanup::runIfNeeded(d.defaults, store);
    EXPECT_TRUE(store.fetches().empty());
    EXPECT_TRUE(store.removals().empty());
    EXPECT_TRUE(d.defaults.hasValue(LegacyGmailWebDataCleanup::connectionKey));
}

TEST(LegacyGmailWebDataCleanup, OnlyRecordsStillThereAtRemovalAreAskedFor) {
    struct Case {
        std::vector<WebsiteDataRecord> later;
        std::vector<std::vector<std::string>> removed;
    };
    const Case cases[] = {
        {{{"accounts.google.com"}, {"example.org"}}, {{"accounts.google.com"}}},
        {{{"example.org"}}, {}}, // both gone: no removal call at all
    };
    for (const auto& c : cases) {
        Defaults d;
        RecordingWebsiteDataStore store({"mail.google.com", "accounts.google.com"});
        // The second fetch returns laterRecords, so only matches still present then are removed;
        // in the second case neither host remains, so no removal call is made, yet the done marker
        // is still set.
        store.changesAfterFirstFetch = true;
        store.laterRecords = c.later;
        LegacyGmailWebDataCleanup::runIfNeeded(d.defaults, store);
        std::vector<std::vector<std::string>> removed;
        for (const auto& r : store.removals())
            removed.push_back(names(r.records));
        EXPECT_EQ(removed, c.removed);
        EXPECT_TRUE(d.defaults.boolValue(LegacyGmailWebDataCleanup::doneKey));
    }
}
