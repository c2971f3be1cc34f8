/*
 * Tests the mail-index provider against real SQLite files that MailTree fixtures build inside
 * temporary folders. MailEnv connects each provider to a fake clock fixed at kNow and to a fake
 * sleeper, which records retry waits instead of sleeping. Tests can also swap the database opener
 * to throw chosen DatabaseError codes. The cases cover finding the newest versioned database,
 * turning rows into ChannelMetadataItem values, retries and error mapping on failed opens, and
 * reading bodies and headers from .emlx files. They also check that reading never changes the
 * database file. Log lines and telemetry messages are checked through LogCapture and a fake
 * telemetry client.
 */
#include "sources/AppleMailProvider.h"

#include "foundation/Log.h"
#include "foundation/Telemetry.h"
#include "foundation/Text.h"
#include "sources/MailIndexError.h"
#include "support/MailFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <unistd.h>

using namespace kestrovel;
using namespace kestrovel::test;
namespace fs = std::filesystem;

namespace {

constexpr double kNow = 1767225600.0; // 2026-01-01T00:00:00Z

// dir is declared first so that mail can be built from its path during member initialization. The
// clock and sleeper are shared pointers handed to every provider, so a test can read the sleeper's
// recorded waits after a call.
struct MailEnv {
    TempDir dir;
    fs::path mail = dir.path() / "Mail";
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kNow);
    std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>();

    // Builds a fresh provider on each call over the same folder, clock and sleeper. The default
    // opener opens the real file, while tests pass a lambda that throws a chosen error on open.
    AppleMailProvider provider(AppleMailProvider::Opener opener = AppleMailProvider::defaultOpener()) {
        return AppleMailProvider(EnvelopeIndexLocator(mail), std::move(opener),
                                 AppleMailProvider::defaultListSinceReader(clock),
                                 AppleMailProvider::defaultLatestDateReader(), sleeper);
    }
};

// Passes only if f throws a MailIndexError equal to expected. A normal return adds a failure, and
// any other exception type escapes and fails the test.
template <typename F> void expectMailError(F&& f, MailIndexError expected) {
    try {
        f();
        ADD_FAILURE() << "no error, expected " << expected.kind();
    } catch (const MailIndexError& e) {
        EXPECT_EQ(e, expected) << e.kind();
    }
}

// Collects ids in list order, so one comparison checks both which rows were kept and their order.
std::vector<std::string> ids(const std::vector<ChannelMetadataItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items)
        out.push_back(i.id);
    return out;
}

// Reports itself as running and keeps only the message text of each captured event. Breadcrumbs
// are dropped.
struct FakeTelemetryClient : Telemetry::Client {
    bool isRunning() const override { return true; }
    void captureMessage(const Telemetry::Event& event) override { messages.push_back(event.message); }
    void addBreadcrumb(const Telemetry::Breadcrumb&) override {}
    std::vector<std::string> messages;
};

} // namespace

// Only folders named with a capital V count, and V10 beats V8 even though "V10" sorts before "V8"
// as text. A version also needs MailData/Envelope Index to be a regular file. V11 and V12x have no
// file, v20 is lower case, V13 is a plain file and V14 has a folder at the file's path. So V10
// wins, and removing it falls back to V8.
TEST(AppleMailLocator, PicksTheHighestVersionThatHoldsTheDatabase) {
    TempDir dir;
    const fs::path mail = dir.path() / "Mail";
    MailTree v8(mail, 8);
    MailTree v10(mail, 10);
    fs::create_directories(mail / "V11" / "MailData");                    // no database
    fs::create_directories(mail / "v20" / "MailData" / "Envelope Index"); // lower-case, ignored
    fs::create_directories(mail / "V12x" / "MailData");
    writeFile(mail / "V13", "a file, not a folder");
    fs::create_directories(mail / "V14" / "MailData" / "Envelope Index"); // a folder at the file's path
    EXPECT_EQ(EnvelopeIndexLocator(mail).locate(), v10.databasePath());

    fs::remove_all(mail / "V10");
    EXPECT_EQ(EnvelopeIndexLocator(mail).locate(), v8.databasePath());
}

// A missing path, a path that is a file, and a folder with no version folders all end as notFound
// rather than as a filesystem error.
TEST(AppleMailLocator, UnlistableOrEmptyMailFolderIsNotFound) {
    TempDir dir;
    expectMailError([&] { EnvelopeIndexLocator(dir.path() / "missing").locate(); }, MailIndexError::notFound());
    writeFile(dir.path() / "file", "x");
    expectMailError([&] { EnvelopeIndexLocator(dir.path() / "file").locate(); }, MailIndexError::notFound());
    expectMailError([&] { EnvelopeIndexLocator(dir.path()).locate(); }, MailIndexError::notFound());
}

TEST(AppleMailProvider, ListsRowsAsItems) {
    MailEnv env;
    MailTree tree(env.mail);
    // 200 ASCII characters followed by a two-byte character. The snippet expected below is exactly
    // the 200 'a's, so the cut drops the accented character whole instead of splitting its bytes.
    const std::string summary201 = std::string(200, 'a') + "\u00e9";
    tree.addMessages({
        {1, "dana@example.org", "Dana Reyes", "Friday deploy", "Works for me", 1767225000, 4242},
        {2, "ops@example.net", "", "", std::nullopt, 1767224000, 0},
        {3, std::nullopt, "", std::nullopt, summary201, 1767223000, 0},
        {4, "gone@example.org", "", "Deleted", std::nullopt, 1767225500, 0, 1},
        {5, "old@example.org", "", "Before watermark", std::nullopt, 1767135599, 0},
        {6, "edge@example.org", "", "At watermark", std::nullopt, 1767135600, 7},
    });
    LogCapture log;
    // The watermark 1767135600.9 becomes 1767135600. Row 6, dated exactly 1767135600, is kept
    // because the bound is inclusive. Row 5, one second earlier, is dropped. Row 4 is the only row
    // with the extra trailing 1 field and is left out despite having the newest date.
    auto items = env.provider().listSince(1767135600.9); // truncated to the whole second

    // Rows come back newest first: 1767225000, 1767224000, 1767223000, 1767135600.
    EXPECT_EQ(ids(items), (std::vector<std::string>{"mail:1", "mail:2", "mail:3", "mail:6"}));
    const ChannelMetadataItem& first = items[0];
    EXPECT_EQ(first.channel, "apple_mail");
    // A display name and an address are joined as Name <address>. An empty name leaves the bare
    // address, as items[1] shows.
    EXPECT_EQ(first.sender, "Dana Reyes <dana@example.org>");
    EXPECT_EQ(first.subjectOrFirstLine, "Friday deploy");
    EXPECT_EQ(first.snippet, "Works for me");
    EXPECT_EQ(first.ts, 1767225000.0);
    // The thread value 4242 becomes a string, while a thread value of 0 leaves threadId unset.
    EXPECT_EQ(first.threadId, "4242");
    // Header-derived fields stay empty in a listing; only fetchBodyDetails fills them.
    EXPECT_FALSE(first.mailFrom || first.mailTo || first.mailCc || first.recipientRole);

    EXPECT_EQ(items[1].sender, "ops@example.net");
    // An empty subject and a missing subject both fall back to "(no subject)".
    EXPECT_EQ(items[1].subjectOrFirstLine, "(no subject)");
    EXPECT_FALSE(items[1].snippet);
    EXPECT_FALSE(items[1].threadId);
    EXPECT_FALSE(items[2].sender);
    EXPECT_EQ(items[2].subjectOrFirstLine, "(no subject)");
    EXPECT_EQ(items[2].snippet, std::string(200, 'a'));
    // The debug line prints the raw date read both as Unix seconds and as Cocoa-reference seconds.
    // The ts checked above shows the Unix reading is the one used.
    EXPECT_TRUE(
        log.contains(Log::redact("[hb] mail row: id=1 date_sent_raw=1767225000 unix_iso=2025-12-31T23:50:00.000Z "
                                 "cocoa_iso=2056-12-31T23:50:00.000Z")));
}

// With the clock fixed at kNow, a row dated kNow + 86400 passes and kNow + 86401 is dropped with a
// log line. A row at INT64_MAX is dropped as well, and formatting it does not throw.
TEST(AppleMailProvider, FutureRowsBeyondOneDayAreDropped) {
    MailEnv env;
    MailTree tree(env.mail);
    const auto now = static_cast<std::int64_t>(kNow);
    tree.addMessages({{1, "a@x.org", "", "s", std::nullopt, now + 86400},
                      {2, "b@x.org", "", "s", std::nullopt, now + 86401},
                      {3, "c@x.org", "", "s", std::nullopt, INT64_MAX}}); // a bad clock far beyond any calendar
    LogCapture log;
    auto provider = env.provider();
    EXPECT_EQ(ids(provider.listSince(0)), std::vector<std::string>{"mail:1"});
    EXPECT_TRUE(log.contains(Log::redact("[hb] mail row dropped: id=2 date_sent_raw=1767312001 "
                                         "parsed_iso=2026-01-02T00:00:01.000Z reason=future-dated")));
    // The newest date is not capped.
    EXPECT_EQ(provider.latestItemDate(), static_cast<double>(INT64_MAX));
}

// 501 rows with dates that rise by one second each. Newest first puts row 501 at the front, and
// the cap of 500 cuts only the oldest, row 1, so the list ends at row 2.
TEST(AppleMailProvider, ListIsCappedAtFiveHundredNewestFirst) {
    MailEnv env;
    MailTree tree(env.mail);
    std::vector<EnvelopeMessage> messages;
    for (int i = 1; i <= 501; ++i)
        messages.push_back({i, "a@x.org", "", "s", std::nullopt, 1767000000 + i});
    tree.addMessages(messages);
    auto items = env.provider().listSince(0);
    ASSERT_EQ(items.size(), 500u);
    EXPECT_EQ(items.front().id, "mail:501");
    EXPECT_EQ(items.back().id, "mail:2");
}

// The provider is created before any rows exist and then reused. The second answer therefore shows
// the empty result was not cached. Row 2 is newer but carries the trailing 1 field and is ignored.
TEST(AppleMailProvider, LatestItemDate) {
    MailEnv env;
    MailTree tree(env.mail);
    auto provider = env.provider();
    EXPECT_EQ(provider.latestItemDate(), std::nullopt);
    tree.addMessages(
        {{1, "a@x.org", "", "s", std::nullopt, 1767000000}, {2, "a@x.org", "", "s", std::nullopt, 1767100000, 0, 1}});
    EXPECT_EQ(provider.latestItemDate(), 1767000000.0);
}

// An exclusive transaction on the rollback-journal schema keeps the provider's reads busy. The
// provider waits 0.1, 0.3 and 0.9 seconds, each three times the one before, then fails with
// locked. The sleeper is fake, so no real time passes.
TEST(AppleMailProvider, BusyDatabaseIsRetriedThenReportedLocked) {
    MailEnv env;
    MailTree tree(env.mail, 10, "mail/envelope-index-v2.sql"); // rollback journal: a writer blocks readers
    SqlScriptDatabase holder(tree.databasePath());
    holder.exec("BEGIN EXCLUSIVE");
    auto provider = env.provider();
    expectMailError([&] { provider.listSince(0); }, MailIndexError::locked());
    EXPECT_EQ(env.sleeper->waits(), (std::vector<double>{0.1, 0.3, 0.9}));
    expectMailError([&] { provider.latestItemDate(); }, MailIndexError::locked());
    // Releases the lock before holder and tree are destroyed.
    holder.exec("ROLLBACK");
}

// The opener answers SQLITE_BUSY only on its first call. One 0.1-second wait then comes before a
// successful second open.
TEST(AppleMailProvider, OneBusyAnswerCostsOneShortWait) {
    MailEnv env;
    MailTree tree(env.mail);
    tree.addMessage({1, "a@x.org", "", "s", std::nullopt, 1767000000});
    std::atomic<int> opens{0};
    auto provider = env.provider([&](const fs::path& file) {
        if (opens++ == 0) throw DatabaseError(SQLITE_BUSY, "database is locked");
        return ReadOnlyDatabase::open(file);
    });
    EXPECT_EQ(provider.listSince(0).size(), 1u);
    EXPECT_EQ(env.sleeper->waits(), std::vector<double>{0.1});
}

TEST(AppleMailProvider, DatabaseErrorsMapToTheChannelErrors) {
    MailEnv env;
    MailTree tree(env.mail);
    // Permission-style codes, including CANTOPEN with a permission message, map to
    // permissionDenied. The shared-cache lock code maps to locked. CORRUPT has no mapping and
    // escapes as the original DatabaseError with its code intact.
    struct Case {
        int code;
        const char* message;
        std::optional<MailIndexError> mapped;
    };
    const std::vector<Case> cases{
        {SQLITE_AUTH, "authorization denied", MailIndexError::permissionDenied()},
        {SQLITE_PERM, "access permission denied", MailIndexError::permissionDenied()},
        {SQLITE_CANTOPEN, "unable to open: Permission Denied", MailIndexError::permissionDenied()},
        {SQLITE_LOCKED_SHAREDCACHE, "locked", MailIndexError::locked()},
        {SQLITE_CORRUPT, "database disk image is malformed", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh provider whose opener throws that case's code on every call.
        auto provider = env.provider(
            [&](const fs::path&) -> std::unique_ptr<ReadOnlyDatabase> { throw DatabaseError(c.code, c.message); });
        try {
            provider.listSince(0);
            ADD_FAILURE() << c.message;
        } catch (const MailIndexError& e) {
            ASSERT_TRUE(c.mapped) << c.message;
            EXPECT_EQ(e, *c.mapped);
        } catch (const DatabaseError& e) {
            EXPECT_FALSE(c.mapped) << c.message;
            EXPECT_EQ(e.resultCode(), c.code);
        }
    }
}

// Three failing inputs. A missing file gives notFound. 8192 bytes that are not a database give a
// DatabaseError whose primary code is SQLITE_NOTADB. The older schema makes listSince throw while
// latestItemDate still answers. The contents are unchanged after each attempt, and so is the last
// file's modification time, so reading never writes to the file.
TEST(AppleMailProvider, DamagedOrForeignDatabasesFailWithoutBeingWritten) {
    MailEnv env;
    // Missing file.
    expectMailError([&] { env.provider().listSince(0); }, MailIndexError::notFound());

    // Not a database at all.
    const fs::path file = env.mail / "V10" / "MailData" / "Envelope Index";
    fs::create_directories(file.parent_path());
    const std::string garbage(8192, '\x5a');
    writeFile(file, garbage);
    try {
        env.provider().listSince(0);
        ADD_FAILURE() << "listed a file that is not a database";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.primaryResultCode(), SQLITE_NOTADB);
    }
    EXPECT_EQ(readFile(file), garbage);

    // An older layout without the columns the list reads.
    fs::remove(file);
    MailTree old(env.mail, 10, "mail/envelope-index-v2.sql");
    const std::string before = readFile(old.databasePath());
    const auto mtime = fs::last_write_time(old.databasePath());
    EXPECT_THROW(env.provider().listSince(0), DatabaseError);
    EXPECT_EQ(env.provider().latestItemDate(), 1700000000.0);
    EXPECT_EQ(readFile(old.databasePath()), before);
    EXPECT_EQ(fs::last_write_time(old.databasePath()), mtime);
}

TEST(AppleMailProvider, BodyDetailsFromTheEmlxFile) {
    MailEnv env;
    MailTree tree(env.mail);
    const std::string message = "From: Dana Reyes <dana@example.org>\n"
                                "To: Sam Lee <SAM@Example.NET>, ops@example.net\n"
                                "Cc: \"Lee, Pat\" <pat@example.net>\n"
                                "Subject: Re: Friday deploy\n\n"
                                "Works for me.\n\nOn Thu, Sam wrote:\n> old\n";
    tree.writeEmlx(12345, makeEmlx(message));
    // A hidden folder holds a file with the same name and different text; the expected body shows
    // it is never chosen.
    fs::create_directories(tree.versionFolder() / ".hidden");
    writeFile(tree.versionFolder() / ".hidden" / "12345.emlx", makeEmlx("Subject: hidden\n\nwrong file"));
    auto provider = env.provider();

    auto details = provider.fetchBodyDetails("mail:12345", {"  <sam@example.net> "});
    EXPECT_EQ(details.body, "Works for me.");
    EXPECT_EQ(details.mailFrom, "Dana Reyes <dana@example.org>");
    EXPECT_EQ(details.mailTo, (std::vector<std::string>{"Sam Lee <SAM@Example.NET>", "ops@example.net"}));
    EXPECT_EQ(details.mailCc, std::vector<std::string>{"\"Lee, Pat\" <pat@example.net>"});
    EXPECT_EQ(details.recipientRole, "direct");
    EXPECT_EQ(provider.fetchBodyDetails("mail:12345", {"PAT@example.net"}).recipientRole, "cc");
    EXPECT_EQ(provider.fetchBodyDetails("mail:12345", {}).recipientRole, "unknown");
    EXPECT_EQ(provider.fetchBody("mail:12345"), "Works for me.");
}

// 60000 'x' characters come back as exactly 50000; because they are ASCII, bytes and characters
// agree.
TEST(AppleMailProvider, BodyIsCutToFiftyThousandCharacters) {
    MailEnv env;
    MailTree tree(env.mail);
    tree.writeEmlx(7, makeEmlx("Subject: long\n\n" + std::string(60000, 'x')));
    auto body = env.provider().fetchBody("mail:7");
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), 50000u);
}

TEST(AppleMailProvider, BodyFetchFailuresGiveEmptyDetails) {
    MailEnv env;
    LogCapture log;
    auto telemetry = std::make_shared<FakeTelemetryClient>();
    // Fixes the telemetry environment so captured messages are predictable. The client is cleared
    // at the end so later tests do not report into this fake.
    Telemetry::setEnvironment({[] { return false; }, [](const std::string&) { return std::optional<std::string>(); },
                               [] { return std::string("DEVICE"); }});
    Telemetry::setClient(telemetry);

    auto provider = env.provider();
    // No database to locate.
    EXPECT_EQ(provider.fetchBodyDetails("mail:1", {"a@b.c"}), ChannelBodyDetails{});
    // A failure at the locator step is logged as failed and sent to telemetry once.
    EXPECT_TRUE(log.containsSubstring(Log::redact("[hb] body-fetch failed: id=mail:1 step=locator")));
    EXPECT_EQ(telemetry->messages, std::vector<std::string>{"heartbeat.body_fetch: locator"});

    // Ids that are not mail row ids never touch the file system.
    for (const char* id : {"mail:12a", "imsg:12", "mail:", "MAIL:12", "mail:+", "mail:99999999999999999999"}) {
        EXPECT_EQ(provider.fetchBodyDetails(id, {}), ChannelBodyDetails{}) << id;
        EXPECT_TRUE(log.contains(Log::redact(std::string("[hb] body-fetch nil: id=") + id + " step=parseRowID"))) << id;
    }
    EXPECT_EQ(telemetry->messages.size(), 1u);

    MailTree tree(env.mail);
    // Only the exact name matches.
    tree.writeEmlx(5, makeEmlx("Subject: x\n\nbody"));
    // Row 6's file is renamed to 6.partial.emlx, so no exact 6.emlx exists and the lookup ends at
    // findEMLXFile.
    fs::rename(tree.writeEmlx(6, makeEmlx("Subject: x\n\nbody")),
               tree.versionFolder() / "0A1B2C3D-0000-4000-8000-00000000A001" / "6.partial.emlx");
    EXPECT_EQ(provider.fetchBodyDetails("mail:6", {}), ChannelBodyDetails{});
    EXPECT_TRUE(log.contains(Log::redact("[hb] body-fetch nil: id=mail:6 step=findEMLXFile")));
    // A minus sign makes the id unparseable even though 5.emlx exists.
    EXPECT_EQ(provider.fetchBodyDetails("mail:-5", {}), ChannelBodyDetails{});

    Telemetry::setClient(nullptr);
}

// With every permission bit removed the read fails and is logged under the step name
// Data(contentsOf:). Root ignores mode bits, so the test is skipped when run as root.
TEST(AppleMailProvider, UnreadableFileIsReported) {
    if (::geteuid() == 0) GTEST_SKIP() << "file modes do not stop root";
    MailEnv env;
    MailTree tree(env.mail);
    const fs::path file = tree.writeEmlx(9, makeEmlx("Subject: x\n\nbody"));
    fs::permissions(file, fs::perms::none);
    LogCapture log;
    EXPECT_EQ(env.provider().fetchBodyDetails("mail:9", {}), ChannelBodyDetails{});
    EXPECT_TRUE(log.containsSubstring(Log::redact("[hb] body-fetch failed: id=mail:9 step=Data(contentsOf:)")));
}

// The search must finish despite two symlink cycles: back points to the account and self to its
// own parent folder. A body marked base64 that does not decode is returned as its raw text. A file
// whose leading count of 9999 runs past its end is still parsed from the bytes present. An id with
// no file gives empty details.
TEST(AppleMailProvider, SearchSurvivesSymlinkLoopsAndDamagedFiles) {
    MailEnv env;
    MailTree tree(env.mail);
    const fs::path account = tree.versionFolder() / "0A1B2C3D-0000-4000-8000-00000000A001";
    fs::create_directories(account / "Loop.mbox");
    fs::create_directory_symlink(account, account / "Loop.mbox" / "back");
    fs::create_directory_symlink(account / "Loop.mbox", account / "Loop.mbox" / "self");
    tree.writeEmlx(3300, makeEmlx("Subject: x\nContent-Transfer-Encoding: base64\n\n!!not base64!!"));
    // A truncated file whose count runs past its end still yields its text.
    tree.writeEmlx(3301, "9999      \nFrom: a@b.c\nTo: me@x.org\n\nhalf a mess");

    LogCapture log;
    auto provider = env.provider();
    EXPECT_EQ(provider.fetchBody("mail:3300"), "!!not base64!!");
    auto truncated = provider.fetchBodyDetails("mail:3301", {"me@x.org"});
    EXPECT_EQ(truncated.body, "half a mess");
    EXPECT_EQ(truncated.recipientRole, "direct");
    EXPECT_EQ(provider.fetchBodyDetails("mail:4000", {}), ChannelBodyDetails{});
}

// To takes precedence when the address appears in both To and Cc. User entries lose spaces, quotes
// and angle brackets before matching, and entries left empty never match. When both lists are
// empty, or there are no headers at all, the role is nullopt instead of unknown. A To entry
// holding two comma-separated addresses is split, so the second one matches.
TEST(AppleMailProvider, RecipientRoles) {
    using Headers = EMLXReader::MailHeaders;
    struct Case {
        std::optional<Headers> headers;
        std::set<std::string> user;
        std::optional<std::string> role;
    };
    const std::vector<Case> cases{
        {Headers{"x", {"Sam <SAM@EXAMPLE.NET>"}, {}}, {"  <sam@example.net> "}, "direct"},
        {Headers{"x", {"other@example.net"}, {"Sam <sam@example.net>"}}, {"'sam@example.net'"}, "cc"},
        {Headers{"x", {"sam@example.net"}, {"sam@example.net"}}, {"sam@example.net"}, "direct"},
        {Headers{"x", {"other@example.net"}, {}}, {}, "unknown"},
        {Headers{"x", {"other@example.net"}, {}}, {"  ", "<>"}, "unknown"},
        {Headers{"x", {"other@example.net"}, {}}, {"sam@example.net"}, "unknown"},
        {Headers{"x", {}, {}}, {"sam@example.net"}, std::nullopt},
        {std::nullopt, {"sam@example.net"}, std::nullopt},
        {Headers{"x", {"\"Team\" <team@lists.example.org>, sam@example.net"}, {}}, {"sam@example.net"}, "direct"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppleMailProvider::recipientRole(c.headers, c.user), c.role);
    // For a quoted display name the set holds the lowercased bare address and also a second
    // lowercased entry that starts inside the quotes; the test pins both.
    EXPECT_EQ(AppleMailProvider::extractAddresses("\"Dana\" <Dana@Example.org>"),
              (std::set<std::string>{"dana\" <dana@example.org", "dana@example.org"}));
}

// The folder name contains ?, &, # and %41, which in a SQLite URI filename would read as options,
// a fragment or an escape. The provider, built with only a locator, must still find the file, list
// its row and leave its bytes unchanged.
TEST(AppleMailProvider, PathCharactersCannotAddOpenOptions) {
    TempDir dir;
    // A folder name that would read as URI parameters if it were not escaped.
    const fs::path mail = dir.path() / "Mail?mode=rwc&cache=shared#x %41";
    MailTree tree(mail);
    tree.addMessage({1, "a@x.org", "", "s", std::nullopt, 1767000000});
    const std::string before = readFile(tree.databasePath());
    AppleMailProvider provider{EnvelopeIndexLocator(mail)};
    EXPECT_EQ(provider.listSince(0).size(), 1u);
    EXPECT_EQ(readFile(tree.databasePath()), before);
}
