/*
 * Tests a resolver that turns a message handle (a phone number or e-mail address) into a display
 * name. The Sources fixture wires fake callbacks for the authorization status, the indexed contact
 * lookup, the full contact scan, the persisted name reader and writer, and the Messages lookup,
 * and counts each call. The tests pin the order of sources: blank handles stop at once. While
 * authorized, the resolver tries the lookup, then the scan for phone handles, then Messages, and
 * keeps hits and misses in memory. While not authorized, it tries persisted names, then Messages,
 * on every call.
 */
#include "sources/ContactNameResolver.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

using namespace kestrovel;
using namespace kestrovel::test;

namespace {

// Substitutes for Contacts, the persistent cache and Messages, counting calls.
struct Sources {
    // Defaulting to authorized sends every test down the Contacts path unless it sets another
    // status.
    int status = ContactsAuthorizationStatus::authorized;
    std::vector<ContactRecord> byQuery; // what the indexed lookup returns
    std::vector<ContactRecord> all;     // what the scan walks
    // lookupThrows makes every indexed lookup throw. scanThrowsAfterFirst throws on reaching the
    // second record, so only all[0] can be visited without an exception.
    bool lookupThrows = false;
    bool scanThrowsAfterFirst = false;
    std::map<std::string, std::string> persisted;
    std::optional<std::string> messagesName;
    // Each entry is a (handle, name, source tag) triple passed to the persist callback; the tests
    // expect the tag "contacts" or "messages".
    std::vector<std::tuple<std::string, std::string, std::string>> written;
    int lookups = 0, scans = 0, persistedReads = 0, messagesCalls = 0;
    std::vector<ContactQuery> queries;

    // The lambdas capture this and read the fields on each call, so a Sources object must outlive
    // its resolver, and fields changed after make() still take effect.
    std::shared_ptr<ContactNameResolver> make() {
        return ContactNameResolver::create(
            [this] { return status; },
            [this](const ContactQuery& q) {
                ++lookups;
                queries.push_back(q);
                if (lookupThrows) throw std::runtime_error("store offline");
                return byQuery;
            },
            [this](const std::function<bool(const ContactRecord&)>& visit) {
                ++scans;
                for (std::size_t i = 0; i < all.size(); ++i) {
                    if (i == 1 && scanThrowsAfterFirst) throw std::runtime_error("scan broke");
                    // The visitor returning false ends the walk, which is how the resolver stops
                    // scanning once it has a name.
                    if (!visit(all[i])) return;
                }
            },
            [this](const std::string& h) -> std::optional<std::string> {
                ++persistedReads;
                auto it = persisted.find(h);
                if (it == persisted.end()) return std::nullopt;
                return it->second;
            },
            [this](const std::string& h, const std::string& n, const std::string& s) { written.emplace_back(h, n, s); },
            [this](const std::string&) {
                ++messagesCalls;
                return messagesName;
            });
    }
};

// The full name is optional so that a record can lack one; then the resolver has to fall back to
// the nickname or the organization.
ContactRecord contact(std::optional<std::string> full, std::vector<std::string> phones = {}, std::string nick = {},
                      std::string org = {}) {
    ContactRecord c;
    c.formattedFullName = std::move(full);
    c.phoneNumbers = std::move(phones);
    c.nickname = std::move(nick);
    c.organizationName = std::move(org);
    return c;
}

} // namespace

TEST(ContactNameResolver, BlankHandlesResolveToNothingSilently) {
    Sources s;
    auto resolver = s.make();
    LogCapture log;
    // A handle of only whitespace counts as blank: no source is asked and nothing is logged.
    EXPECT_EQ(resolver->resolve(" \n\t "), std::nullopt);
    EXPECT_TRUE(log.texts().empty());
    EXPECT_EQ(s.lookups + s.messagesCalls + s.persistedReads, 0);
}

TEST(ContactNameResolver, AuthorizedFindsInContactsCachesAndPersists) {
    Sources s;
    // The first record has no full name and an empty nickname, so its organization is used; the
    // second record is never consulted.
    s.byQuery = {contact(std::nullopt, {}, "", "Acme Ltd"), contact("Second Person")};
    auto resolver = s.make();
    LogCapture log;
    // The handle is trimmed before use: the persisted triple holds it without spaces, and the
    // trimmed second call hits the same memory entry.
    EXPECT_EQ(resolver->resolve("  +15550100123 "), "Acme Ltd") << "first contact only, organization as last resort";
    EXPECT_EQ(resolver->resolve("+15550100123"), "Acme Ltd");
    EXPECT_EQ(s.lookups, 1) << "the second call is served from memory";
    EXPECT_EQ(s.persistedReads, 0) << "never read while authorized";
    ASSERT_EQ(s.written.size(), 1u);
    EXPECT_EQ(s.written[0],
              std::make_tuple(std::string("+15550100123"), std::string("Acme Ltd"), std::string("contacts")));
    EXPECT_EQ(s.queries[0].kind, ContactQuery::Kind::phoneNumber);
    // Only the call that reached the sources logs; the second call, served from memory, adds no
    // line.
    EXPECT_EQ(log.texts().size(), 1u);
    EXPECT_TRUE(log.containsSubstring("[contacts] resolve handle="));
}

TEST(ContactNameResolver, AuthorizedMissIsRememberedUntilInvalidated) {
    Sources s;
    // A persisted name exists, but the authorized path never reads it, so the stale value cannot
    // come back.
    s.persisted["ann@example.com"] = "Stale Name";
    auto resolver = s.make();
    LogCapture log;
    EXPECT_EQ(resolver->resolve("ann@example.com"), std::nullopt);
    EXPECT_EQ(resolver->resolve("ann@example.com"), std::nullopt);
    EXPECT_EQ(s.lookups, 1);
    EXPECT_EQ(s.scans, 0) << "e-mail handles are not scanned";
    EXPECT_EQ(s.persistedReads, 0);
    EXPECT_EQ(s.queries[0].kind, ContactQuery::Kind::emailAddress);
    EXPECT_EQ(log.texts().size(), 1u);
    // Invalidating drops the remembered miss, so the next resolve goes to the lookup again.
    resolver->invalidateCache();
    resolver->resolve("ann@example.com");
    EXPECT_EQ(s.lookups, 2);
}

TEST(ContactNameResolver, ScanMatchesTheLastSevenDigits) {
    Sources s;
    // The handle ends in 1234567. The first record ends in 0000000. The second matches but has no
    // name, so the scan moves on. The third matches and is returned, and the fourth is never used.
    // All of this happens within a single scan call.
    s.all = {contact("No Name Match", {"+1 555 000 0000"}), contact(std::nullopt, {"054-123-4567"}),
             contact("Dana Cohen", {"+972 54 123 4567"}), contact("Later Match", {"0541234567"})};
    auto resolver = s.make();
    EXPECT_EQ(resolver->resolve("+972541234567"), "Dana Cohen") << "a match without a name moves on";
    EXPECT_EQ(s.scans, 1);

    Sources six;
    // Six digits are too few to compare a seven-digit tail, so the scan is skipped and the result
    // is empty.
    six.all = {contact("Six", {"123456"})};
    EXPECT_EQ(six.make()->resolve("123456"), std::nullopt);
    EXPECT_EQ(six.scans, 0) << "fewer than seven digits are never scanned";
}

TEST(ContactNameResolver, FailingContactsAreLoggedAndFallThrough) {
    Sources s;
    s.lookupThrows = true;
    s.scanThrowsAfterFirst = true;
    // The lookup throws and is logged. The scan then sees all[0], whose tail 0100123 matches the
    // tail of +15550100123. It returns before index 1, so the scan's own throw never fires.
    s.all = {contact("Found First", {"5550100123"}), contact("Never", {"5550100123"})};
    LogCapture log;
    EXPECT_EQ(s.make()->resolve("+15550100123"), "Found First");
    EXPECT_TRUE(log.contains("[contacts] primary lookup failed: store offline"));

    Sources broken;
    broken.scanThrowsAfterFirst = true;
    // The first record's "111" does not match, so the visitor asks for more. The scan then throws
    // at index 1, and the resolver falls through to Messages, whose name is persisted with the
    // "messages" tag.
    broken.all = {contact("No Digits Match", {"111"}), contact("x", {"5550100123"})};
    broken.messagesName = "From Messages";
    LogCapture log2;
    EXPECT_EQ(broken.make()->resolve("+15550100123"), "From Messages");
    EXPECT_TRUE(log2.contains("[contacts] fallback scan failed: scan broke"));
    ASSERT_EQ(broken.written.size(), 1u);
    EXPECT_EQ(std::get<2>(broken.written[0]), "messages");
}

TEST(ContactNameResolver, NotAuthorizedUsesThePersistentCacheThenMessagesEveryTime) {
    Sources s;
    s.status = ContactsAuthorizationStatus::denied;
    // The persisted value comes back exactly as stored, surrounding spaces included, and Messages
    // is not asked.
    s.persisted["+15550100123"] = " Stored As Is ";
    s.messagesName = "Messages Name";
    auto resolver = s.make();
    LogCapture log;
    EXPECT_EQ(resolver->resolve("+15550100123"), " Stored As Is ");
    EXPECT_EQ(s.messagesCalls, 0);
    EXPECT_TRUE(s.written.empty()) << "a persisted name is not written back";
    EXPECT_EQ(s.lookups, 0);

    Sources none;
    none.status = ContactsAuthorizationStatus::denied;
    auto r = none.make();
    LogCapture log2;
    // Both misses reach Messages, and each call logs one skipped line.
    EXPECT_EQ(r->resolve("+15550100999"), std::nullopt);
    EXPECT_EQ(r->resolve("+15550100999"), std::nullopt);
    EXPECT_EQ(none.messagesCalls, 2) << "misses are not remembered while not authorized";
    EXPECT_EQ(log2.texts(), (std::vector<std::string>(2, "[contacts] resolve handle skipped: auth=<auth:1>")))
        << "the status value is redacted by the log facade";
}

TEST(ContactNameResolver, UnusableMessagesNamesAreRejected) {
    // notDetermined counts as not authorized, so these names come from Messages. Each one is
    // rejected: a placeholder word, whitespace, or the handle itself, even when spaced, punctuated
    // or padded. Rejected names are not persisted.
    for (const char* bad : {"missing value", "UNKNOWN", "  ", "+15550100123", "+1 (555) 010-0123", "+15550100123 "}) {
        Sources s;
        s.status = ContactsAuthorizationStatus::notDetermined;
        s.messagesName = bad;
        EXPECT_EQ(s.make()->resolve("+15550100123"), std::nullopt) << bad;
        EXPECT_TRUE(s.written.empty()) << bad;
    }
    // The comparison with an e-mail handle ignores case. Whitespace around a real name does not
    // disqualify it.
    EXPECT_FALSE(isUsableDisplayName("ANN@example.com", "ann@EXAMPLE.com"));
    EXPECT_TRUE(isUsableDisplayName(" Ann ", "ann@example.com"));
}

TEST(ContactNameResolver, SystemContactsAreNotAuthorizedHere) {
    int messagesCalls = 0;
    // With the real contact store, which is not authorized in this environment, resolve goes to
    // the persisted reader, which finds nothing, and then asks Messages once.
    auto resolver = ContactNameResolver::createWithSystemContacts(
        [](const std::string&) -> std::optional<std::string> { return std::nullopt; },
        [](const std::string&, const std::string&, const std::string&) {},
        [&](const std::string&) -> std::optional<std::string> {
            ++messagesCalls;
            return "Ann Lee";
        });
    EXPECT_EQ(resolver->resolve("+15550100123"), "Ann Lee");
    EXPECT_EQ(messagesCalls, 1);
}

TEST(ContactNameResolver, TheResolverFunctionOutlivesNothing) {
    Sources s;
    s.byQuery = {contact("Ann")};
    auto resolver = s.make();
    // The returned function does not keep the resolver alive: after reset it yields an empty
    // result instead of a name.
    auto resolve = resolver->makeResolver();
    EXPECT_EQ(resolve("+15550100123"), "Ann");
    resolver.reset();
    EXPECT_EQ(resolve("+15550100123"), std::nullopt);
}
