/*
 * Tests the contact-name cache of HeartbeatStateStore. Upserts trim the handle and name, derive a
 * phone key, and skip blank input. Lookups try the exact handle first, then fall back to the phone
 * key. Most tests use an in-memory store; the last writes rows straight into a file to check that
 * unreadable rows are skipped.
 */
#include "foundation/store/HeartbeatStateStore.h"

#include "support/StoreFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace kestrovel {
namespace {

constexpr double kT0 = 1'767'225'600;

HeartbeatStateStore memoryStore() {
    return HeartbeatStateStore(HeartbeatStateStore::inMemoryOpener());
}

TEST(ContactNameCache, StoresTrimmedHandleAndNameWithThePhoneKey) {
    auto store = memoryStore();
    store.upsertContactName("  +972 50-123-4567\n", "\tDana Levi  ", "contacts", kT0 + 0.5);
    auto all = store.allCachedContactNames();
    ASSERT_EQ(all.size(), 1u);
    // The phone key of "+972 50-123-4567" is its digits 972501234567 with the 972 prefix turned
    // into a leading zero, 0501234567; an address or a five-digit number gets none.
    EXPECT_EQ(all[0], (ContactNameCacheEntry{"+972 50-123-4567", "0501234567", "Dana Levi", "contacts", kT0 + 0.5}));

    store.upsertContactName("ann@example.com", "Ann", "messages", kT0);
    EXPECT_EQ(store.cachedContactName("ann@example.com")->normalizedHandle, std::nullopt);
    store.upsertContactName("12345", "Short", "messages", kT0);
    EXPECT_EQ(store.cachedContactName("12345")->normalizedHandle, std::nullopt);
}

TEST(ContactNameCache, BlankHandleOrNameStoresNothing) {
    auto store = memoryStore();
    store.upsertContactName("", "Ann", "contacts", kT0);
    store.upsertContactName(" \n ", "Ann", "contacts", kT0);
    store.upsertContactName("ann@example.com", "  ", "contacts", kT0);
    // With nothing stored, the count is 0 and there is no latest time.
    EXPECT_EQ(store.contactNameCacheStats(), (ContactNameCacheStats{0, std::nullopt}));
    EXPECT_FALSE(store.cachedContactName(""));
    EXPECT_FALSE(store.cachedContactName("   "));
}

TEST(ContactNameCache, LookupIsExactFirstThenByPhoneKey) {
    auto store = memoryStore();
    store.upsertContactName("050-123-4567", "Dana", "contacts", kT0);
    store.upsertContactName("ann@example.com", "Ann", "contacts", kT0);
    struct Case {
        const char* lookup;
        std::optional<std::string> name;
    };
    // "00972 (50) 123 4567" has the digits 00972501234567, which reduce to the same key,
    // 0501234567.
    const Case cases[] = {
        {"050-123-4567 ", "Dana"}, // exact after trimming
        {"+972501234567", "Dana"}, // country prefix instead of the leading zero
        {"00972 (50) 123 4567", "Dana"},
        {"0501234568", std::nullopt}, // another number
        {"ann@example.com", "Ann"},
        {"Ann@Example.com", std::nullopt}, // exact and case-sensitive; addresses have no key
        {"bob@example.com", std::nullopt},
    };
    for (const auto& c : cases) {
        auto entry = store.cachedContactName(c.lookup);
        EXPECT_EQ(entry ? std::optional<std::string>(entry->displayName) : std::nullopt, c.name) << c.lookup;
    }
}

TEST(ContactNameCache, KeyFallbackPrefersTheLatestResolvedAndUpsertReplacesEvenWithOlderTime) {
    auto store = memoryStore();
    store.upsertContactName("+972501234567", "Newer", "messages", kT0 + 100);
    store.upsertContactName("0501234567", "Older", "contacts", kT0);
    // Both handles share the key 0501234567; the fallback picks the row resolved later, at kT0 +
    // 100.
    EXPECT_EQ(store.cachedContactName("972-50-123-4567")->displayName, "Newer");

    // The same handle with an earlier time still replaces the row, which makes Older, at kT0, the
    // latest for the key.
    store.upsertContactName("+972501234567", "Replaced", "contacts", kT0 - 5);
    auto e = store.cachedContactName("+972501234567");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (ContactNameCacheEntry{"+972501234567", "0501234567", "Replaced", "contacts", kT0 - 5}));
    EXPECT_EQ(store.cachedContactName("972-50-123-4567")->displayName, "Older");

    auto all = store.allCachedContactNames();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].displayName, "Older");
    // The latest time in the stats is the maximum left after the replacement, kT0.
    EXPECT_EQ(store.contactNameCacheStats(), (ContactNameCacheStats{2, kT0}));
}

TEST(ContactNameCache, UnreadableRowsAreSkipped) {
    test::TempDir dir;
    const auto file = dir.path() / "heartbeat.sqlite";
    HeartbeatStateStore store(test::fastFileOpener(file));
    store.upsertContactName("+972501234567", "Dana", "contacts", kT0);
    // A row without a handle (the key column allows NULL), resolved later
    // than Dana under the same phone key, and a name stored as bytes.
    test::execSQL(file, "INSERT INTO contact_name_cache VALUES (NULL, '0501234567', 'Ghost', 'contacts', 1767225700);"
                        "INSERT INTO contact_name_cache VALUES ('b@example.com', NULL, x'414243', 'messages', 1);");
    auto all = store.allCachedContactNames();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].displayName, "Dana");
    EXPECT_EQ(all[1].displayName, "ABC");
    EXPECT_EQ(store.contactNameCacheStats().count, 3) << "the count is of rows, readable or not";
    EXPECT_EQ(store.cachedContactName("+972501234567")->displayName, "Dana") << "exact handle first";
    // The fallback returns nothing here instead of dropping to the readable Dana row.
    EXPECT_FALSE(store.cachedContactName("050 123 4567")) << "the latest row for the key is unreadable";
}

} // namespace
} // namespace kestrovel
