/*
 * Tests the decoder for notification records and the provider that reads notifications from a
 * database. The decoder tests feed binary property lists, built byte by byte or patched at single
 * offsets, and XML ones. Each must either decode to a Content of title, body, optional category
 * and optional thread, or be rejected as nullopt. The provider tests build a database at the path
 * NotifEnv sets up under a temporary home directory. They then check listing since a watermark
 * with its filters and summary log, the latest-date query, retry waits read back from a shared
 * FakeSleeper, and how open failures become NotificationsDBError kinds or pass through as
 * DatabaseError.
 */
#include "sources/NotificationsProvider.h"

#include "foundation/DateKit.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "support/MailFixtures.h"
#include "support/NotificationsFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>

using namespace kestrovel;
using namespace kestrovel::test;
namespace fs = std::filesystem;

namespace {

// {app: "com.example.Chat", date: 757400000.5, req: {titl: "Ana", body: "See you at 6?"}}
std::string exampleRecord() {
    // The decoded content is the one in the comment above the function; other tests patch single
    // offsets of this array, so any change to its layout breaks their patches.
    const unsigned char bytes[] = {
        0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd3, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x53, 0x61,
        0x70, 0x70, 0x54, 0x64, 0x61, 0x74, 0x65, 0x53, 0x72, 0x65, 0x71, 0x5f, 0x10, 0x10, 0x63, 0x6f, 0x6d,
        0x2e, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x43, 0x68, 0x61, 0x74, 0x23, 0x41, 0xc6, 0x92,
        0x80, 0xe0, 0x40, 0x00, 0x00, 0xd2, 0x07, 0x08, 0x09, 0x0a, 0x54, 0x62, 0x6f, 0x64, 0x79, 0x54, 0x74,
        0x69, 0x74, 0x6c, 0x5d, 0x53, 0x65, 0x65, 0x20, 0x79, 0x6f, 0x75, 0x20, 0x61, 0x74, 0x20, 0x36, 0x3f,
        0x53, 0x41, 0x6e, 0x61, 0x08, 0x0f, 0x13, 0x18, 0x1c, 0x2f, 0x38, 0x3d, 0x42, 0x47, 0x55, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x59};
    // Builds the string with an explicit length so the embedded zero bytes are kept.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The example whose "req" holds itself as the value of "body".
std::string cyclicRecord() {
    std::string bytes = exampleRecord();
    // Patches a fresh copy, so exampleRecord itself stays intact for every other caller.
    bytes[0x3b] = 0x06;
    return bytes;
}

using Content = NotificationRecordDecoder::Content;

// Owns a temporary home directory, the path beneath it where tests create the database, and one
// sleeper shared by every provider this env makes.
struct NotifEnv {
    TempDir dir;
    fs::path dbPath = dir.path() / "Library" / "Group Containers" / "group.com.apple.usernoted" / "db2" / "db";
    std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>();

    // Only the opener can be replaced; all readers and bundle-id tables are the defaults. Each
    // call builds a new provider but hands it the same sleeper, so waits from several providers of
    // one env add up.
    NotificationsProvider provider(NotificationsProvider::Opener opener = NotificationsProvider::defaultOpener()) {
        return NotificationsProvider(
            NotificationsDBLocator::forHomeDirectory(dir.path()), std::move(opener),
            NotificationsProvider::defaultListSinceReader(), NotificationsProvider::defaultLatestDateReader(),
            NotificationsProvider::defaultDedupeBundleIds(), NotificationsProvider::defaultDevToolBundleIds(),
            NotificationsProvider::defaultMissedCallNoiseBundleIds(), NotificationsProvider::defaultBundleNames(),
            sleeper);
    }
};

// Passes only if f throws a NotificationsDBError equal to expected. A normal return records a
// failure, and any other exception type propagates out of the helper.
template <typename F> void expectNotifError(F&& f, NotificationsDBError expected) {
    try {
        f();
        ADD_FAILURE() << "no error, expected " << expected.kind();
    } catch (const NotificationsDBError& e) {
        EXPECT_EQ(e, expected) << e.kind();
    }
}

} // namespace

TEST(NotificationRecordDecoder, DecodesRecords) {
    // The hand-built binary record yields title and body, with neither category nor thread.
    EXPECT_EQ(NotificationRecordDecoder::decode(exampleRecord()),
              (Content{"Ana", "See you at 6?", std::nullopt, std::nullopt}));
    // Non-ASCII text, including a character outside the basic plane, comes back unchanged in title
    // and body, and category and thread are carried through.
    EXPECT_EQ(
        NotificationRecordDecoder::decode(notificationRecordPlist(
            {"Zo\u00eb \U0001F600", "caf\u00e9", "com.apple.messages.IncomingFilesCategory.Madrid", "chat-9"})),
        (Content{"Zo\u00eb \U0001F600", "caf\u00e9", "com.apple.messages.IncomingFilesCategory.Madrid", "chat-9"}));
    // "req" present with nothing in it still decodes.
    EXPECT_EQ(NotificationRecordDecoder::decode(notificationRecordPlist({})), (Content{"", "", {}, {}}));
    // The same record as XML.
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            "<key>req</key><dict><key>titl</key><string>Ana</string>"
                            "<key>body</key><integer>5</integer><key>thre</key><string>t1</string></dict>"
                            "</dict></plist>";
    // A body that is not text decodes as an empty body rather than failing the record, while a
    // missing category stays nullopt and the thread is still read.
    EXPECT_EQ(NotificationRecordDecoder::decode(xml), (Content{"Ana", "", std::nullopt, "t1"}));
}

TEST(NotificationRecordDecoder, RejectsWhatIsNotARecord) {
    std::string badTrailer = exampleRecord();
    badTrailer[badTrailer.size() - 1] = 0x7f; // offset table past the objects
    std::string badRef = exampleRecord();
    badRef[0x0b] = 0x40; // a key reference beyond the object count
    const std::string arrayTop = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>";
    const std::string reqNotDict =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>req</key><string>x</string></dict></plist>";
    // A hundred thousand nested, unclosed arrays must still come back as nullopt.
    std::string deepXml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < 100000; ++i)
        deepXml += "<array>";
    // Covers empty input, plain text, a binary record cut to 60 bytes, a damaged trailer, a bad
    // key reference, no req, a non-dictionary top, a non-dictionary req, deep nesting, and a
    // binary header followed by filler bytes.
    const std::vector<std::string> inputs{"",
                                          "not a plist",
                                          exampleRecord().substr(0, 60),
                                          badTrailer,
                                          badRef,
                                          notificationRecordWithoutReq(),
                                          arrayTop,
                                          reqNotDict,
                                          deepXml,
                                          std::string("bplist00") + std::string(40, '\xff')};
    // The index in the failure message names the entry that decoded.
    for (std::size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(NotificationRecordDecoder::decode(inputs[i]), std::nullopt) << "input " << i;
}

// A property list that the platform's reader refuses is no record, even where
// the refused part is not one the decoder needs.
TEST(NotificationRecordDecoder, RejectsDamagedPropertyLists) {
    // Returns a copy of the example with the single byte at offset at replaced.
    auto patched = [](std::size_t at, unsigned char value) {
        std::string bytes = exampleRecord();
        bytes[at] = static_cast<char>(value);
        return bytes;
    };
    // One more offset-table entry (for an object nothing refers to) pointing
    // into the table itself.
    std::string strayOffset = exampleRecord();
    // The inserted byte shifts every later byte by one.
    strayOffset.insert(0x64, 1, '\x5a');
    strayOffset[strayOffset.size() - 17] = 0x0c; // 12 objects
    const std::vector<std::pair<const char*, std::string>> inputs{
        {"top key not text", patched(0x09, 0x05)}, // "app" key -> the real
        {"req key not text", patched(0x39, 0x05)}, // "body" key -> the real
        {"req key is the top dictionary", patched(0x39, 0x00)},
        {"req value is req", cyclicRecord()},
        {"top value is top", patched(0x0c, 0x00)},        // "app" -> the top dictionary
        {"offset past the objects", patched(0x5e, 0x59)}, // object 5 (the date) -> the offset table
        {"offset before the objects", patched(0x5e, 0x02)},
        {"unreferenced offset outside", strayOffset},
        {"unknown marker", patched(0x2f, 0x93)}, // the date's marker
    };
    // Every labelled damage must be rejected, even where the damaged object is not read for the
    // Content.
    for (const auto& [what, bytes] : inputs)
        EXPECT_EQ(NotificationRecordDecoder::decode(bytes), std::nullopt) << what;
    // Shared objects are not cycles: one text referred to twice still decodes.
    EXPECT_EQ(NotificationRecordDecoder::decode(patched(0x3b, 0x0a)), (Content{"Ana", "Ana", {}, {}}));
}

// Records are newest first from w + 10 down to just before w. The listing must keep records dated
// at or after the watermark, filter some, drop undecodable ones, and return the rest in descending
// date order.
TEST(NotificationsProvider, ListsFiltersAndCounts) {
    NotifEnv env;
    NotificationsDatabase db(env.dbPath);
    db.addApp(1, "com.apple.MobileSMS");
    db.addApp(2, "com.apple.Terminal");
    db.addApp(3, "com.apple.FaceTime");
    db.addApp(4, "com.hnc.Discord");
    db.addApp(5, "com.hnc.discord");
    db.addApp(6, "net.whatsapp.WhatsApp");
    db.addApp(7, "");
    db.addApp(8, "...");
    db.addApp(9, "_system_center_:com.apple.battery-monitor");
    const double w = 757400000.0;
    // Records 1 to 3 account for the summary's one deduped, one dev-tool-filtered and one
    // missed-call-filtered record; none of them is listed.
    db.addRecord(1, 1, w + 10, notificationRecordPlist({"Mom", "hi"}));
    db.addRecord(2, 2, w + 9, notificationRecordPlist({"Terminal", "done"}));
    db.addRecord(3, 3, w + 8, notificationRecordPlist({"Missed call", "Ana"}));
    // Records 4 and 5, with no data and with no req, are counted as decode failures along with
    // cyclic record 13.
    db.addRecord(4, 4, w + 7, std::nullopt);
    db.addRecord(5, 4, w + 6, notificationRecordWithoutReq());
    // Decodes with empty title and body, yet appears neither in the items nor in any count of the
    // summary.
    db.addRecord(6, 4, w + 5, notificationRecordPlist({}));
    db.addRecord(7, 4, w + 4, notificationRecordPlist({"Discord", "ping", std::nullopt, "thread-1"}));
    // An empty title makes the body the subject, and the snippet is cut to 200 characters. Trace:
    // 201 'b's give a 201-character subject and a 200-character snippet.
    db.addRecord(8, 5, w + 3, notificationRecordPlist({"", std::string(201, 'b')}));
    db.addRecord(9, 6, w + 2, notificationRecordPlist({"Ana", std::string(200, 'c')}));
    // An empty bundle id gives the sender "Unknown", and an empty body leaves the snippet unset.
    db.addRecord(10, 7, w + 1, notificationRecordPlist({"Untitled", ""}));
    db.addRecord(11, 8, w, notificationRecordPlist({"Dots", "x"}));              // exactly at the watermark
    db.addRecord(12, 9, w - 0.001, notificationRecordPlist({"Battery", "low"})); // before it
    db.addRecord(13, 4, w + 0.5, cyclicRecord());

    LogCapture log;
    // The watermark is inclusive: record 11 at exactly w is listed, while record 12 at w minus
    // 0.001 is not.
    auto items = env.provider().listSince(date::fromReferenceDate(w));
    // Five survive: records 7, 8, 9, 10 and 11, in that date order.
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].id, "notif:7");
    EXPECT_EQ(items[0].channel, "notifications");
    EXPECT_EQ(items[0].sender, "Discord");
    EXPECT_EQ(items[0].subjectOrFirstLine, "Discord");
    EXPECT_EQ(items[0].snippet, "ping");
    EXPECT_EQ(items[0].threadId, "thread-1");
    // The item's timestamp is its stored date converted the same way as the watermark.
    EXPECT_EQ(items[0].ts, date::fromReferenceDate(w + 4));
    EXPECT_FALSE(items[0].mailFrom || items[0].mailTo || items[0].mailCc || items[0].recipientRole);

    EXPECT_EQ(items[1].sender, "discord"); // the name table keeps its case
    EXPECT_EQ(items[1].subjectOrFirstLine, std::string(201, 'b'));
    EXPECT_EQ(items[1].snippet, std::string(200, 'b'));
    EXPECT_EQ(items[2].sender, "WhatsApp");
    EXPECT_EQ(items[2].snippet, std::string(200, 'c'));
    // This is record 10, from the app with the empty bundle id.
    EXPECT_EQ(items[3].sender, "Unknown");
    EXPECT_FALSE(items[3].snippet);
    EXPECT_EQ(items[4].id, "notif:11");
    EXPECT_EQ(items[4].sender, "...");

    // An id absent from the name table is logged once with its derived name, through Log::redact.
    EXPECT_TRUE(
        log.contains(Log::redact("[hb] notifications: unmapped bundle id=com.hnc.discord \u2192 derived=discord")));
    // The summary line ends with the kept count and each filter's count. Its elapsed milliseconds
    // vary, so only its start and end are matched.
    bool summary = false;
    for (const auto& line : log.texts())
        if (line.starts_with("[hb] notifications: 5 items in ") &&
            line.ends_with("ms (1 deduped, 1 dev-tool-filtered, 1 missed-call-filtered, 3 decode-failed)"))
            summary = true;
    EXPECT_TRUE(summary);
}

TEST(NotificationsProvider, LatestItemDate) {
    NotifEnv env;
    NotificationsDatabase db(env.dbPath);
    auto provider = env.provider();
    // An existing database with no records gives nullopt rather than an error.
    EXPECT_EQ(provider.latestItemDate(), std::nullopt);
    db.addApp(1, "com.example.chat");
    db.addRecord(1, 1, 757400000.5, std::nullopt);
    db.addRecord(2, 1, 757300000.0, std::nullopt);
    // Records without data still count. The result is the larger stored date, 757400000.5, plus
    // the fixed 978307200 offset this test expects.
    EXPECT_EQ(provider.latestItemDate(), 757400000.5 + 978307200.0);
}

// Both a missing file and a directory at the database path must fail as notFound at once, so the
// sleeper records no wait.
TEST(NotificationsProvider, MissingDatabaseOrDirectoryIsNotFoundWithoutWaiting) {
    NotifEnv env;
    auto provider = env.provider();
    expectNotifError([&] { provider.listSince(0); }, NotificationsDBError::notFound());
    fs::create_directories(env.dbPath);
    expectNotifError([&] { provider.latestItemDate(); }, NotificationsDBError::notFound());
    EXPECT_TRUE(env.sleeper->waits().empty());
}

// While the holder keeps an exclusive write open, every open answers busy. The provider waits 0.1,
// 0.3 and 0.9 seconds, each three times the one before, and then throws locked.
TEST(NotificationsProvider, BusyDatabaseRetriesThenLocked) {
    NotifEnv env;
    NotificationsDatabase db(env.dbPath);
    SqlScriptDatabase holder(env.dbPath);
    // In WAL mode only an exclusive-locking writer keeps readers out.
    holder.exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO dbinfo VALUES ('k', 'v');");
    auto provider = env.provider();
    expectNotifError([&] { provider.listSince(0); }, NotificationsDBError::locked());
    EXPECT_EQ(env.sleeper->waits(), (std::vector<double>{0.1, 0.3, 0.9}));
    // Ends the holder's transaction so the database is released before teardown.
    holder.exec("ROLLBACK");
}

TEST(NotificationsProvider, OneBusyAnswerThenSuccess) {
    NotifEnv env;
    NotificationsDatabase db(env.dbPath);
    db.addApp(1, "com.example.chat");
    db.addRecord(1, 1, 757400000.0, notificationRecordPlist({"T", "B"}));
    // Atomic because the opener may be called from wherever the provider runs it.
    std::atomic<int> opens{0};
    auto provider = env.provider([&](const fs::path& file) {
        // Only the first open fails as busy, so exactly one 0.1-second wait comes before the
        // successful read.
        if (opens++ == 0) throw DatabaseError(SQLITE_BUSY, "database is locked");
        return ReadOnlyDatabase::open(file);
    });
    EXPECT_EQ(provider.listSince(0).size(), 1u);
    EXPECT_EQ(env.sleeper->waits(), std::vector<double>{0.1});
}

TEST(NotificationsProvider, DatabaseErrorsMap) {
    NotifEnv env;
    NotificationsDatabase db(env.dbPath);
    struct Case {
        int code;
        const char* message;
        bool permission;
    };
    // SQLITE_AUTH and a SQLITE_CANTOPEN whose message says permission denied, even in capitals,
    // become permissionDenied. SQLITE_CORRUPT passes through as a DatabaseError with its result
    // code kept.
    for (const Case& c : {Case{SQLITE_AUTH, "authorization denied", true},
                          Case{SQLITE_CANTOPEN, "unable to open database: PERMISSION DENIED", true},
                          Case{SQLITE_CORRUPT, "database disk image is malformed", false}}) {
        auto provider = env.provider(
            [&](const fs::path&) -> std::unique_ptr<ReadOnlyDatabase> { throw DatabaseError(c.code, c.message); });
        try {
            provider.listSince(0);
            ADD_FAILURE();
        } catch (const NotificationsDBError& e) {
            EXPECT_TRUE(c.permission);
            EXPECT_EQ(e, NotificationsDBError::permissionDenied());
        } catch (const DatabaseError& e) {
            EXPECT_FALSE(c.permission);
            EXPECT_EQ(e.resultCode(), c.code);
        }
    }
    // A file that is not a database is never changed.
    fs::remove(env.dbPath);
    // Four kilobytes of one repeated byte are not a database: opening throws DatabaseError, and
    // the file still matches byte for byte afterwards.
    writeFile(env.dbPath, std::string(4096, 'q'));
    EXPECT_THROW(env.provider().listSince(0), DatabaseError);
    EXPECT_EQ(readFile(env.dbPath), std::string(4096, 'q'));
}

TEST(NotificationsProvider, DerivedNames) {
    // The derived name is the last non-empty dot-separated part, with any prefix up to a colon
    // dropped. Trace: "a..b." gives "b". An empty id gives "Unknown", and "..." has no non-empty
    // part, so it stays as it is.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "Unknown"},      {"...", "..."}, {"com.example.App", "App"},
        {"single", "single"}, {"a..b.", "b"}, {"_system_center_:com.apple.battery-monitor", "battery-monitor"}};
    for (const auto& [id, name] : cases)
        EXPECT_EQ(NotificationsProvider::derivedDisplayName(id), name) << id;
}
