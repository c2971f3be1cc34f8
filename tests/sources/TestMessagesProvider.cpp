/*
 * Exercises IMessageProvider against a chat database that MessagesTestKit builds fresh for each
 * test. Rows are inserted through kit.db, a provider is made from the kit's dependencies, and
 * listSince, latestItemDate, recentSenderHandles and fetchBody are checked for which rows they
 * return and how each row becomes a ChannelMetadataItem. The cases cover the watermark and
 * date-unit rules, the one-day future cap, mention filtering in group chats, and text taken from
 * attributed bodies. They also cover SMS deduplication, sender naming, cancellation carried across
 * threads, busy retries, and how open failures map onto MailIndexError kinds. The helpers at the
 * top build received rows, list ids in their returned order, and capture the kind of a thrown
 * MailIndexError.
 */
#include "sources/IMessageProvider.h"

#include "platform/TaskCancellation.h"
#include "sources/MailIndexError.h"
#include "sources/ReadOnlyDatabase.h"

#include "support/MessagesArchive.h"
#include "support/MessagesTestKit.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <thread>

using namespace kestrovel;
using namespace kestrovel::test;

namespace {

using Message = MessagesChatDb::Message;

// Builds a message row and leaves every other field at Message's defaults; tests set isFromMe
// themselves where a row must count as sent, and a row built without chat has no chat row at all.
Message received(std::int64_t handle, std::optional<std::string> text, std::int64_t date,
                 std::optional<std::int64_t> chat = {}) {
    Message m;
    m.handleId = handle;
    m.text = std::move(text);
    m.date = date;
    m.chatId = chat;
    return m;
}

// Keeps the listing's order, so comparing its result checks both which rows came back and that
// they are newest first.
std::vector<std::string> ids(const std::vector<ChannelMetadataItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items)
        out.push_back(i.id);
    return out;
}

// Returns the kind of the MailIndexError that f throws; any other exception leaves the test. If f
// returns normally the test is marked failed, and schemaMismatch is returned only so the caller's
// comparison still has a value.
MailIndexError::Kind errorKindOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const MailIndexError& e) {
        return e.errorKind();
    }
    ADD_FAILURE() << "no MailIndexError";
    return MailIndexError::Kind::schemaMismatch;
}

} // namespace

// Four rows: one two hours old, which is before the one-hour watermark; one received ten minutes
// ago; one sent five minutes ago; and one from bob a minute ago with no chat. Only the two
// received rows after the watermark remain, with second ahead of first.
TEST(MessagesProvider, ListsReceivedMessagesSinceTheWatermarkNewestFirst) {
    MessagesTestKit kit;
    const auto ann = kit.db->addHandle("+15550100");
    const auto bob = kit.db->addHandle("bob@example.com");
    const auto annChat = kit.db->addChat({ann});
    kit.contactNames["+15550100"] = "Ann Lee";
    const auto older = kit.db->addMessage(received(ann, "before the watermark", kit.ago(7200), annChat));
    const auto first = kit.db->addMessage(received(ann, "See you at 6?", kit.ago(600), annChat));
    Message mine = received(ann, "On my way", kit.ago(300), annChat);
    mine.isFromMe = true;
    kit.db->addMessage(mine);
    const auto second = kit.db->addMessage(received(bob, "No chat row", kit.ago(60)));

    // The equality shows that the kit's file is the one ChatDBLocator::live names, so the provider
    // reads the very file the test writes.
    EXPECT_EQ(ChatDBLocator::live().chatDBURL, kit.dbPath) << "the live file is in the user's Library";
    const auto items = kit.provider().listSince(kit.clock->now() - 3600);
    ASSERT_EQ(ids(items),
              (std::vector<std::string>{"imsg:" + std::to_string(second), "imsg:" + std::to_string(first)}));
    (void)older;
    EXPECT_EQ(items[1].channel, "imessage");
    // The sender comes from kit.contactNames through the handle's address, not from the raw
    // handle.
    EXPECT_EQ(items[1].sender, "Ann Lee");
    EXPECT_EQ(items[1].subjectOrFirstLine, "See you at 6?");
    EXPECT_EQ(items[1].snippet, "See you at 6?");
    // threadId is the chat row's id written as a decimal string.
    EXPECT_EQ(items[1].threadId, std::to_string(annChat));
    EXPECT_NEAR(items[1].ts, kit.clock->now() - 600, 1e-3);
    // The fields that only mail uses stay empty on this channel.
    EXPECT_FALSE(items[1].mailFrom || items[1].mailTo || items[1].recipientRole);
    EXPECT_EQ(items[0].sender, "bob@example.com");
    EXPECT_FALSE(items[0].threadId) << "a row without chat has no thread";
}

// In the seconds round the marker is exactly 10^15, so the whole database is read as seconds; in
// the nanoseconds round it is 10^15 + 1, so every date, the received row's included, is read as
// nanoseconds. The marker is a sent row, so it sways only the unit choice and never appears in the
// listing.
TEST(MessagesProvider, DateUnitFollowsTheLargestDate) {
    // 10^15 is still seconds; one more makes the whole database nanoseconds.
    for (const bool nanos : {false, true}) {
        MessagesTestKit kit;
        const auto h = kit.db->addHandle("+15550100");
        const double base = kit.clock->now() - 100;
        const std::int64_t raw = nanos ? MessagesChatDb::nanoseconds(base) : MessagesChatDb::seconds(base);
        kit.db->addMessage(received(h, "hello", raw));
        Message marker = received(h, "marker", nanos ? 1000000000000001LL : 1000000000000000LL);
        marker.isFromMe = true;
        kit.db->addMessage(marker);
        const auto items = kit.provider().listSince(base - 10);
        ASSERT_EQ(items.size(), 1u) << nanos;
        // In seconds mode the stored value is whole seconds counted from a constant offset, so the
        // expected time drops base's fraction after removing that same offset and adding it back;
        // nanoseconds keep base to within 1e-3.
        EXPECT_NEAR(items[0].ts, nanos ? base : std::trunc(base - 978307200.0) + 978307200.0, 1e-3) << nanos;
    }
}

// A watermark of 1767225000.75 is cut down to 1767225000 before comparing, so the row at .0 of
// that second is kept while the row one second earlier is not.
TEST(MessagesProvider, SecondsWatermarkIsTruncated) {
    MessagesTestKit kit;
    const auto h = kit.db->addHandle("+15550100");
    const double watermark = 1767225000.75;
    kit.db->addMessage(received(h, "same second", MessagesChatDb::seconds(watermark))); // .0 of that second
    kit.db->addMessage(received(h, "second before", MessagesChatDb::seconds(watermark) - 1));
    const auto items = kit.provider().listSince(watermark);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].subjectOrFirstLine, "same second");
}

// A row exactly 86400 seconds ahead of now is still listed; 86401 seconds ahead is dropped and
// logged with its row id.
TEST(MessagesProvider, FutureDatedRowsBeyondOneDayAreDroppedWithALogLine) {
    MessagesTestKit kit;
    LogCapture log;
    const auto h = kit.db->addHandle("+15550100");
    const auto tooFar =
        kit.db->addMessage(received(h, "too far", MessagesChatDb::nanoseconds(kit.clock->now() + 86401)));
    kit.db->addMessage(received(h, "edge", MessagesChatDb::nanoseconds(kit.clock->now() + 86400)));
    const auto items = kit.provider().listSince(kit.clock->now() - 10);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].subjectOrFirstLine, "edge");
    // Values of key=value pairs are redacted by the log facade; their lengths show.
    EXPECT_TRUE(log.containsSubstring("[hb] imsg row dropped: id=" + std::to_string(tooFar) +
                                      " date_raw=<date_raw:18> parsed_iso=<parsed_iso:24> reason=<reason:12>"))
        << (log.texts().empty() ? "" : log.texts().front());
}

TEST(MessagesProvider, GroupMessagesNeedAConfirmedMentionOfASelfHandle) {
    MessagesTestKit kit;
    const auto me = kit.db->addHandle("+15550009999"); // a handle of the user's own sent messages
    const auto ann = kit.db->addHandle("ann@example.com");
    const auto bob = kit.db->addHandle("+15550177");
    const auto group = kit.db->addChat({ann, bob}, "Lunch crew");
    const auto oneToOne = kit.db->addChat({me});
    // This sent row ties the handle to the user's own messages, which is what makes the later
    // mention one of a self handle.
    Message sent = received(me, "hi", kit.ago(5000), oneToOne);
    sent.isFromMe = true;
    kit.db->addMessage(sent);

    // The text column is null, so the listed subject can only come from the archived body.
    Message mention = received(ann, std::nullopt, kit.ago(30), group);
    mention.attributedBody = archiveMention("@Me lunch?", "+15550009999");
    const auto kept = kit.db->addMessage(mention);
    // A group message with plain text and no attributed body carries no confirmed mention and is
    // dropped.
    Message other = received(bob, "text only, no body", kit.ago(20), group);
    kit.db->addMessage(other);
    Message otherMention = received(bob, "@Ann", kit.ago(10), group);
    // A confirmed mention, but of another participant, so it is dropped as well.
    otherMention.attributedBody = archiveMention("@Ann", "ann@example.com");
    kit.db->addMessage(otherMention);

    auto items = kit.provider().listSince(kit.clock->now() - 1000);
    ASSERT_EQ(ids(items), std::vector<std::string>{"imsg:" + std::to_string(kept)});
    // In a group the sender is the handle's address, even though the chat has a display name.
    EXPECT_EQ(items[0].sender, "ann@example.com") << "never the group's name";
    EXPECT_EQ(items[0].subjectOrFirstLine, "@Me lunch?");

    // A contact name added after the first listing shows up on the next one, so names are resolved
    // at listing time.
    kit.contactNames["ann@example.com"] = "Ann";
    items = kit.provider().listSince(kit.clock->now() - 1000);
    EXPECT_EQ(items[0].sender, "Ann");
}

// Five rows, of which three survive. A null text falls back to the archived body; an empty
// archived body, or empty text with a body that cannot be parsed, yields nothing to list. The
// subject is the first non-empty line with its leading spaces kept, while the snippet is the whole
// text; a 300-character line gives an 80-character subject and a 200-character snippet.
TEST(MessagesProvider, TextFromTheAttributedBodyAndLineRules) {
    MessagesTestKit kit;
    const auto h = kit.db->addHandle("+15550100");
    Message fromBody = received(h, std::nullopt, kit.ago(50));
    fromBody.attributedBody = archiveText("Yo");
    kit.db->addMessage(fromBody);
    Message emptyBody = received(h, std::nullopt, kit.ago(40));
    emptyBody.attributedBody = archiveText("");
    kit.db->addMessage(emptyBody);
    Message emptyTextBrokenBody = received(h, "", kit.ago(35));
    emptyTextBrokenBody.attributedBody = "broken";
    kit.db->addMessage(emptyTextBrokenBody);
    kit.db->addMessage(received(h, "\n\n  first line\r\nsecond line", kit.ago(30)));
    const std::string longLine(300, 'x');
    kit.db->addMessage(received(h, longLine, kit.ago(20)));

    const auto items = kit.provider().listSince(kit.clock->now() - 100);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].subjectOrFirstLine, std::string(80, 'x'));
    EXPECT_EQ(items[0].snippet, std::string(200, 'x'));
    EXPECT_EQ(items[1].subjectOrFirstLine, "  first line");
    EXPECT_EQ(items[1].snippet, "\n\n  first line\r\nsecond line");
    EXPECT_EQ(items[2].subjectOrFirstLine, "Yo");
    EXPECT_EQ(items[2].snippet, "Yo");
}

// The SMS row matches the iMessage row after normalization, which ignores case, doubled spaces and
// the final period, and it comes from the same number, so only the SMS copy goes. Carol's two
// identical SMS rows have no iMessage copy and both stay, and Dana's same words come from another
// number. That leaves five rows minus one, or four.
TEST(MessagesProvider, SmsCopiesOfAnIMessageAreDropped) {
    MessagesTestKit kit;
    LogCapture log;
    const auto viaIMessage = kit.db->addHandle("+15550100", "iMessage");
    // The same number is registered once per service, so two handle ids share one address.
    const auto viaSMS = kit.db->addHandle("+15550100", "SMS");
    const auto carol = kit.db->addHandle("+15550333", "SMS");
    Message sms = received(viaSMS, "Running  late, sorry.", kit.ago(40));
    sms.service = "SMS";
    const auto smsId = kit.db->addMessage(sms);
    const auto imsgId = kit.db->addMessage(received(viaIMessage, "running late, Sorry", kit.ago(39)));
    Message carolA = received(carol, "ok", kit.ago(30));
    carolA.service = "SMS";
    kit.db->addMessage(carolA);
    kit.db->addMessage(carolA); // two SMS copies without an iMessage copy both stay
    Message dana = received(kit.db->addHandle("+15550444"), "running late, sorry", kit.ago(20));
    dana.service = "SMS";
    kit.db->addMessage(dana); // same words from someone else

    const auto items = kit.provider().listSince(kit.clock->now() - 100);
    EXPECT_EQ(items.size(), 4u);
    for (const auto& i : items)
        EXPECT_NE(i.id, "imsg:" + std::to_string(smsId));
    EXPECT_TRUE(
        std::any_of(items.begin(), items.end(), [&](auto& i) { return i.id == "imsg:" + std::to_string(imsgId); }));
    EXPECT_TRUE(
        log.containsSubstring("[hb] imsg dedup: dropping SMS row id=imsg:" + std::to_string(smsId) + " sender="));
    EXPECT_TRUE(log.contains("[hb] imsg dedup: collapsed 1 SMS row(s) shadowed by iMessage"));
}

// Normalization trims, lowercases, collapses any run of whitespace (tabs and newlines included)
// into one space and removes a single trailing punctuation mark, so "sorry." loses its period and
// "?!" keeps "?".
TEST(MessagesProvider, NormalizedBodyRules) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  Running  LATE, sorry.  ", "running late, sorry"},
        {"Really?!", "really?"}, // only one trailing mark goes
        {"a\tb\n\nc", "a b c"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IMessageProvider::normalizedBody(c.in), c.out) << c.in;
}

// With no contact name, a one-to-one chat's display name is used after trimming. A name that is
// just the handle's number in another format is not, and neither is a missing name; both leave the
// handle's address.
TEST(MessagesProvider, OneToOneSenderFallsBackToAUsableChatName) {
    MessagesTestKit kit;
    const struct {
        std::optional<std::string> chatName;
        std::string expected;
    } cases[] = {
        {"  Dana Cohen  ", "Dana Cohen"},
        {"+15550100", "+15550100"},
        {"+1 (555) 010-0000", "+15550100"},
        {std::nullopt, "+15550100"},
    };
    const auto h = kit.db->addHandle("+15550100");
    for (const auto& c : cases) {
        const auto chat = kit.db->addChat({h}, c.chatName);
        const auto id = kit.db->addMessage(received(h, "hi", kit.ago(10), chat));
        const auto items = kit.provider().listSince(kit.clock->now() - 100);
        auto it =
            std::find_if(items.begin(), items.end(), [&](auto& i) { return i.id == "imsg:" + std::to_string(id); });
        ASSERT_NE(it, items.end());
        EXPECT_EQ(it->sender, c.expected) << c.chatName.value_or("(none)");
        // Empties the message table between rounds while the chats stay, so each listing holds
        // only the row just added.
        kit.db->exec("DELETE FROM message");
    }
    // A display name equal to the handle adds nothing, so it is not usable.
    EXPECT_EQ(IMessageProvider::usableChatDisplayName(std::string("Ann"), "Ann"), std::nullopt);
}

// A run makes its providers, then lists them on threads of its own: the
// name lookups of that listing still end with the run.
TEST(MessagesProvider, AListingOnAnotherThreadIsStoppedWithTheTaskThatMadeTheProvider) {
    MessagesTestKit kit;
    const auto h = kit.db->addHandle("+15550100");
    kit.db->addMessage(received(h, "hello", kit.ago(10)));
    std::vector<bool> stoppedAtLookup;
    auto deps = kit.dependencies();
    deps.contactNameResolver = [&](const std::string&) -> std::optional<std::string> {
        stoppedAtLookup.push_back(TaskCancellation::isCancelled());
        return std::nullopt;
    };
    std::stop_source run;
    // Held in an optional so it can be built inside the scope block and still outlive that block.
    std::optional<IMessageProvider> provider;
    {
        // The scope exists only while the provider is constructed; the provider keeps the token
        // that is current at that moment.
        const TaskCancellation::Scope scope(run.get_token());
        provider.emplace(deps);
    }
    // The stop is requested after the scope has closed, and the listing below runs on a new thread
    // that has no scope of its own. Only the token captured at construction can make the resolver
    // see a cancelled task.
    run.request_stop();
    std::thread([&] { provider->listSince(kit.clock->now() - 100); }).join();
    // The resolver ran exactly once and saw the cancellation.
    EXPECT_EQ(stoppedAtLookup, std::vector<bool>{true});
}

TEST(MessagesProvider, AMessageInTwoChatsIsListedOnce) {
    MessagesTestKit kit;
    const auto h = kit.db->addHandle("+15550100");
    const auto a = kit.db->addChat({h});
    const auto b = kit.db->addChat({h});
    const auto id = kit.db->addMessage(received(h, "hello", kit.ago(10), a));
    // The same message row is joined to a second chat, and the listing must not repeat it per
    // chat.
    kit.db->joinChat(b, id);
    const auto items = kit.provider().listSince(kit.clock->now() - 100);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, "imsg:" + std::to_string(id));
}

// A missing file, and then a directory at the same path, both give notFound from every entry
// point, and the sleeper records no waits, so not-found is never retried.
TEST(MessagesProvider, MissingDatabaseOrADirectoryIsNotFoundWithoutWaiting) {
    MessagesTestKit kit;
    std::filesystem::remove(kit.dbPath);
    auto provider = kit.provider();
    EXPECT_EQ(errorKindOf([&] { provider.listSince(0); }), MailIndexError::Kind::notFound);
    EXPECT_EQ(errorKindOf([&] { provider.latestItemDate(); }), MailIndexError::Kind::notFound);
    EXPECT_EQ(errorKindOf([&] { provider.recentSenderHandles(5); }), MailIndexError::Kind::notFound);
    EXPECT_EQ(errorKindOf([&] { provider.fetchBody("imsg:1"); }), MailIndexError::Kind::notFound);
    std::filesystem::create_directories(kit.dbPath);
    EXPECT_EQ(errorKindOf([&] { provider.listSince(0); }), MailIndexError::Kind::notFound);
    EXPECT_TRUE(kit.sleeper->waits().empty());
}

// With the opener always busy, there are four attempts and three waits, each three times the
// previous (0.1, 0.3, 0.9), before the error becomes locked. With one busy answer, the second
// attempt opens the empty database after a single 0.1 wait and lists nothing.
TEST(MessagesProvider, BusyDatabaseIsRetriedThenLocked) {
    MessagesTestKit kit;
    int attempts = 0;
    int busyAnswers = 100;
    auto deps = kit.dependencies();
    deps.opener = [&](const std::filesystem::path& p) {
        ++attempts;
        // The count falls on every call, so busyAnswers = 1 makes only the first attempt busy.
        if (busyAnswers-- > 0) throw DatabaseError(SQLITE_BUSY, "database is locked");
        return IMessageProvider::defaultOpener(p);
    };
    IMessageProvider provider(deps);
    EXPECT_EQ(errorKindOf([&] { provider.listSince(0); }), MailIndexError::Kind::locked);
    EXPECT_EQ(attempts, 4);
    EXPECT_EQ(kit.sleeper->waits(), (std::vector<double>{0.1, 0.3, 0.9}));

    attempts = 0;
    busyAnswers = 1;
    // A fresh sleeper, so the waits of the first provider do not mix into this count.
    auto kit2Sleeper = std::make_shared<FakeSleeper>();
    deps.sleeper = kit2Sleeper;
    IMessageProvider once(deps);
    EXPECT_TRUE(once.listSince(0).empty());
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(kit2Sleeper->waits(), std::vector<double>{0.1});
}

TEST(MessagesProvider, ARealWriteLockHeldByMessagesEndsAsLocked) {
    MessagesTestKit kit;
    // An exclusive lock with a write still pending keeps every reader out, which makes the
    // provider see a real busy database instead of a thrown one.
    kit.db->exec(
        "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO handle (id, service) VALUES ('x', 'SMS');");
    auto provider = kit.provider();
    EXPECT_EQ(errorKindOf([&] { provider.listSince(0); }), MailIndexError::Kind::locked);
    // Three waits, the same retry schedule as the injected busy opener.
    EXPECT_EQ(kit.sleeper->waits().size(), 3u);
    // Ends the transaction the test opened, which releases the lock on the kit's file.
    kit.db->exec("COMMIT");
}

// AUTH, PERM, and CANTOPEN with a permission message all map to permissionDenied; the shared-cache
// lock, an extended LOCKED code, maps to locked; CORRUPT has no mapping and escapes as the
// DatabaseError itself.
TEST(MessagesProvider, DatabaseErrorsAreMapped) {
    MessagesTestKit kit;
    const struct {
        int code;
        const char* message;
        std::optional<MailIndexError::Kind> kind; // nothing: the database error itself
    } cases[] = {
        {SQLITE_AUTH, "authorization denied", MailIndexError::Kind::permissionDenied},
        {SQLITE_PERM, "access permission denied", MailIndexError::Kind::permissionDenied},
        {SQLITE_CANTOPEN, "unable to open: Permission Denied", MailIndexError::Kind::permissionDenied},
        {SQLITE_LOCKED_SHAREDCACHE, "locked", MailIndexError::Kind::locked},
        {SQLITE_CORRUPT, "database disk image is malformed", std::nullopt},
    };
    for (const auto& c : cases) {
        auto deps = kit.dependencies();
        deps.opener = [&](const std::filesystem::path&) -> std::unique_ptr<ReadOnlyDatabase> {
            throw DatabaseError(c.code, c.message);
        };
        IMessageProvider provider(deps);
        try {
            provider.latestItemDate();
            ADD_FAILURE() << c.message;
        } catch (const MailIndexError& e) {
            EXPECT_EQ(c.kind, e.errorKind()) << c.message;
        } catch (const DatabaseError& e) {
            EXPECT_FALSE(c.kind) << c.message;
            // primaryResultCode strips any extended part, and only the corrupt case reaches this
            // handler.
            EXPECT_EQ(e.primaryResultCode(), SQLITE_CORRUPT);
        }
    }
    // Any other failure of a custom reader passes through unchanged.
    auto deps = kit.dependencies();
    // The reader receives the open database and a double, and its own exception type passes
    // through unchanged.
    deps.latestDateReader = [](ReadOnlyDatabase&, double) -> std::optional<double> {
        throw std::runtime_error("reader");
    };
    IMessageProvider provider(deps);
    EXPECT_THROW(provider.latestItemDate(), std::runtime_error);
}

TEST(MessagesProvider, AnUnreadableFileIsPermissionDenied) {
    // Root bypasses file permission bits, so the open would succeed.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    MessagesTestKit kit;
    std::filesystem::permissions(kit.dbPath, std::filesystem::perms::none);
    auto provider = kit.provider();
    EXPECT_EQ(errorKindOf([&] { provider.listSince(0); }), MailIndexError::Kind::permissionDenied);
    // Restores owner access so the kit can remove the file afterwards.
    std::filesystem::permissions(kit.dbPath, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(MessagesProvider, OlderLayoutFailsWithTheDatabaseErrorAndNothingIsWritten) {
    MessagesTestKit kit;
    // Closes the kit's connection and removes its file so a database with the older layout can be
    // created at the same path.
    kit.db.reset();
    std::filesystem::remove(kit.dbPath);
    {
        MessagesChatDb old(kit.dbPath);
        old.exec("ALTER TABLE message DROP COLUMN attributedBody");
        old.addHandle("+15550100");
    }
    // Captures the bytes so any write by the provider, even one that leaves the size alone, would
    // show.
    const std::string before = readFile(kit.dbPath);
    auto provider = kit.provider();
    try {
        provider.listSince(0);
        ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.primaryResultCode(), SQLITE_ERROR);
        EXPECT_NE(e.description().find("attributedBody"), std::string::npos) << e.description();
    }
    // latestItemDate does not need the missing column and finds no messages, so it returns no date
    // instead of throwing.
    EXPECT_TRUE(provider.latestItemDate() == std::nullopt);
    EXPECT_EQ(readFile(kit.dbPath), before);
    // No journal or WAL file appears, so the failed read created neither beside the database.
    EXPECT_FALSE(std::filesystem::exists(kit.dbPath.string() + "-journal"));
    EXPECT_FALSE(std::filesystem::exists(kit.dbPath.string() + "-wal"));
}

// An empty table gives no date. A sent row, even one 100 seconds in the future, never counts, and
// a received row two days ahead is beyond the one-day cap. The first row that counts is the one
// from an hour ago.
TEST(MessagesProvider, LatestItemDateIgnoresSentAndFarFutureMessages) {
    MessagesTestKit kit;
    auto provider = kit.provider();
    EXPECT_EQ(provider.latestItemDate(), std::nullopt) << "empty table";
    const auto h = kit.db->addHandle("+15550100");
    Message sent = received(h, "mine", kit.ago(-100));
    sent.isFromMe = true;
    kit.db->addMessage(sent);
    kit.db->addMessage(received(h, "in two days", MessagesChatDb::nanoseconds(kit.clock->now() + 2 * 86400)));
    EXPECT_EQ(provider.latestItemDate(), std::nullopt) << "only a message beyond the cap";
    kit.db->addMessage(received(h, "an hour ago", kit.ago(3600)));
    EXPECT_NEAR(provider.latestItemDate().value_or(0), kit.clock->now() - 3600, 1e-3);
}
