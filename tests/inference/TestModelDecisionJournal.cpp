/*
 * Exercises ModelDecisionJournal and the per-thread audit context. A fixture points each journal
 * at a not-yet-created folder inside a temporary directory and gives it a fake clock fixed at
 * kMarch4, so every expected file name shares one millisecond prefix. Tests write records with
 * recordSuccess or recordFailure, then read them back through recordURLs and decodeRecord,
 * comparing exact JSON text or file names. Helpers make sparse files with chosen sizes and
 * modification times, so listing order and the age and size pruning rules can be checked without
 * waiting or using real disk space.
 */
#include "inference/ModelDecisionJournal.h"

#include "foundation/DateKit.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovel {
namespace {

namespace fs = std::filesystem;
using test::FakeClock;
using test::LogCapture;
using test::TempDir;

// 2025-03-04T05:06:07.089Z
constexpr double kMarch4 = 1741064767.089;
constexpr const char* kRunID = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// Builds a context in the order run, pipeline, model, pass. The model is fixed, so tests vary only
// the other three and every expected record shows that model.
ModelDecisionAuditContext ctx(std::string run = kRunID, std::string pipeline = "local", std::string pass = "sort") {
    return {std::move(run), std::move(pipeline), "kestrovel-personal-v2", std::move(pass)};
}

// Reduces listed paths to bare file names and keeps the journal's order, so tests can check the
// listing order as well as the contents.
std::vector<std::string> names(const std::vector<fs::path>& urls) {
    std::vector<std::string> out;
    for (const auto& u : urls)
        out.push_back(u.filename().string());
    return out;
}

// Lists every entry directly in the folder, sorted, whether or not it is a record; tests use it to
// show that nothing extra was created.
std::vector<std::string> folderNames(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

void setModified(const fs::path& p, double t) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(std::floor(t));
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(std::llround((t - std::floor(t)) * 1e9));
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A file of `size` bytes (sparse, so large sizes cost nothing) modified at `t`.
fs::path makeFile(const fs::path& dir, const std::string& name, std::uintmax_t size, double t) {
    const fs::path p = dir / name;
    // Writing one byte creates the file and resize_file then grows it. The time is set last
    // because resizing would change it.
    test::writeFile(p, "x");
    fs::resize_file(p, size);
    setModified(p, t);
    return p;
}

// Masks off the file-type bits so only permission bits remain and the result can be compared with
// values such as 0700.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// A request whose JSON is produced when the journal converts it.
struct DatedRequest {
    std::function<Json()> build;
};
// Lets the journal convert a DatedRequest to Json, so build runs at conversion time rather than
// when the request is created.
void to_json(Json& j, const DatedRequest& r) { j = r.build(); }

// Each test gets its own temporary folder. The clock is held by shared pointer, so a test can
// advance it between two journals on the same folder.
struct JournalFixture : ::testing::Test {
    TempDir tmp;
    fs::path dir = tmp.path() / "ledger";
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kMarch4);

    // Reads dir at call time, so a test can change dir before calling open. Retention stays at its
    // default, and tests may shrink the byte cap.
    std::unique_ptr<ModelDecisionJournal> open(std::int64_t maxBytes = ModelDecisionJournal::defaultMaximumBytes) {
        return std::make_unique<ModelDecisionJournal>(dir, ModelDecisionJournal::defaultRetentionDays, maxBytes, clock);
    }
};

// --- audit context -------------------------------------------------------

TEST(ModelDecisionAuditTest, BindingsNestRestoreAndStayOnTheirThread) {
    // The test relies on the thread starting with no bound context.
    EXPECT_FALSE(ModelDecisionAudit::context().has_value());
    const auto outer = ctx("run-a", "local", "sort");
    const auto inner = ctx("run-a", "local", "sort-deep");
    {
        // A Binding sets the context for its scope. withContext sets one only while its closure
        // runs and then restores the outer one.
        ModelDecisionAudit::Binding bindOuter(outer);
        EXPECT_EQ(ModelDecisionAudit::context(), outer);
        const auto seen = ModelDecisionAudit::withContext(inner, [] { return ModelDecisionAudit::context(); });
        EXPECT_EQ(seen, inner);
        EXPECT_EQ(ModelDecisionAudit::context(), outer);
        {
            // Binding to nullopt hides the outer context inside this scope, and leaving the scope
            // restores it.
            ModelDecisionAudit::Binding cleared(std::nullopt);
            EXPECT_FALSE(ModelDecisionAudit::context().has_value());
        }
        EXPECT_EQ(ModelDecisionAudit::context(), outer);
        // Another thread sees nothing unless the context is handed over.
        auto other = std::async(std::launch::async, [] { return ModelDecisionAudit::context(); });
        EXPECT_FALSE(other.get().has_value());
        // The context is captured by value on this thread, and withContext installs it on the
        // worker thread for the duration of the closure.
        auto handed = std::async(std::launch::async, [c = ModelDecisionAudit::context()] {
            return ModelDecisionAudit::withContext(c, [] { return ModelDecisionAudit::context(); });
        });
        EXPECT_EQ(handed.get(), outer);
    }
    // Once the outer Binding is destroyed, the thread is back to having no context.
    EXPECT_FALSE(ModelDecisionAudit::context().has_value());
    EXPECT_NE(outer, inner);
}

// --- record content ------------------------------------------------------

TEST_F(JournalFixture, SuccessRecordIsCompactSortedJsonWithWholeSecondDates) {
    auto journal = open();
    // Records encode their dates while the journal converts them, so this
    // request is built at that moment, as a record's own to_json would.
    const DatedRequest request{[] {
        Json r = Json::object();
        // A slash and non-ASCII letters: the expected output keeps them unescaped.
        r["zeta"] = "a/b ü שלום";
        // Dates lose their fraction; texts that merely look like dates (event
        // times are text, a message may be a bare timestamp) are kept as sent.
        const std::string stamp = JSONCoders::iso8601String(1741064767.999);
        r["items"] = Json::array({Json{{"ts", JSONCoders::encodeDate(1741064767.999)},
                                       {"id", "mail:1"},
                                       {"subjectOrFirstLine", stamp},
                                       {"threadContext",
                                        Json::array({Json{{"ts", JSONCoders::encodeDate(1741064767.999)},
                                                          {"text", stamp}}})}}});
        // A plain string in date form. The expected output keeps its fraction, unlike the encoded
        // dates.
        r["events"] = Json::array({Json{{"startISO", "2025-03-04T09:30:00.123Z"}}});
        // Encoded with a half-second fraction; the expected slotAt shows the fraction dropped.
        r["slotAt"] = JSONCoders::encodeDate(1741064400.5);
        r["alpha"] = 1.5;
        return r;
    }};
    // Response keys are given out of order, and the expected text lists them sorted.
    const Json response = Json{{"verdicts", Json::array()}, {"model", "m"}};
    journal->recordSuccess(ctx(), request, response);

    const auto urls = journal->recordURLs();
    ASSERT_EQ(urls.size(), 1u);
    // The expected text has no whitespace and sorted keys at every level. recordedAt comes from
    // the fake clock without its milliseconds, and the request and response are nested as given.
    EXPECT_EQ(
        ModelDecisionJournal::decodeRecord(urls[0]),
        R"({"model":"kestrovel-personal-v2","pass":"sort","pipeline":"local","recordedAt":"2025-03-04T05:06:07Z",)"
        R"("request":{"alpha":1.5,"events":[{"startISO":"2025-03-04T09:30:00.123Z"}],)"
        R"("items":[{"id":"mail:1","subjectOrFirstLine":"2025-03-04T05:06:07.999Z",)"
        R"("threadContext":[{"text":"2025-03-04T05:06:07.999Z","ts":"2025-03-04T05:06:07Z"}],)"
        R"("ts":"2025-03-04T05:06:07Z"}],"slotAt":"2025-03-04T05:00:00Z","zeta":"a/b ü שלום"},)"
        R"("response":{"model":"m","verdicts":[]},"runID":"1b4e28ba-2fa1-11d2-883f-0016d3cca427",)"
        R"("schemaVersion":1,"status":"success"})");
}

// A failure record carries error in place of response and otherwise has the same fields, sorted
// the same way.
TEST_F(JournalFixture, FailureRecordCarriesTheErrorText) {
    auto journal = open();
    journal->recordFailure(ctx("r1", "hosted", "sort"), Json{{"items", Json::array()}},
                           "Local model returned HTTP 503");
    const auto urls = journal->recordURLs();
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(ModelDecisionJournal::decodeRecord(urls[0]),
              R"({"error":"Local model returned HTTP 503","model":"kestrovel-personal-v2","pass":"sort",)"
              R"("pipeline":"hosted","recordedAt":"2025-03-04T05:06:07Z","request":{"items":[]},"runID":"r1",)"
              R"("schemaVersion":1,"status":"failure"})");
}

// --- file names and sequence numbers -------------------------------------

TEST_F(JournalFixture, FileNamesFollowThePattern) {
    struct Case {
        std::string runID, pipeline, pass, expected;
    };
    const std::string fortyLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
    // Expected names follow the pattern clock milliseconds, run id, three-digit sequence,
    // pipeline, pass. The run id is cut to 12 characters (kRunID becomes 1b4e28ba-2fa). Pipeline
    // and pass are lowercased, with spaces, dots, slashes and punctuation turned into hyphens, and
    // the forty-letter pass is cut to 32. Non-ASCII letters stay, and an empty part leaves an
    // empty segment.
    const std::vector<Case> cases = {
        {kRunID, "Local", "Sort Deep", "1741064767089-1b4e28ba-2fa-001-local-sort-deep.json.lzfse"},
        {"abcd1234", "local", "sort", "1741064767089-abcd1234-001-local-sort.json.lzfse"},
        {"r2", "Local Pipeline!", "p", "1741064767089-r2-001-local-pipeline--p.json.lzfse"},
        {"r3", "x", fortyLetters, "1741064767089-r3-001-x-abcdefghijklmnopqrstuvwxyzabcdef.json.lzfse"},
        {"r4", "Éte", "שלום", "1741064767089-r4-001-éte-שלום.json.lzfse"},
        {"r5", "../a/b", "x.json", "1741064767089-r5-001----a-b-x-json.json.lzfse"},
        {"r6", "", "sort", "1741064767089-r6-001--sort.json.lzfse"},
        {"r7", "local", "", "1741064767089-r7-001-local-.json.lzfse"},
        // The run id comes from outside the journal: it may not add a folder level.
        {"../../x y", "local", "sort", "1741064767089-______x_y-001-local-sort.json.lzfse"},
    };
    auto journal = open();
    std::set<std::string> expected;
    // Every case uses a different run id, so each file gets sequence 001.
    for (const auto& c : cases) {
        journal->recordSuccess(ctx(c.runID, c.pipeline, c.pass), Json::object(), Json::object());
        expected.insert(c.expected);
    }
    const auto listed = names(journal->recordURLs());
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
    EXPECT_EQ(folderNames(dir).size(), cases.size()); // nothing written outside or beside
}

TEST_F(JournalFixture, SequenceNumbersCountPerRunAndRestartPerInstance) {
    {
        auto journal = open();
        for (int i = 0; i < 3; ++i)
            journal->recordSuccess(ctx("run-a"), Json::object(), Json::object());
        journal->recordSuccess(ctx("run-b"), Json::object(), Json::object()); // same millisecond as the others
    }
    // One second later, so the second journal's prefix is 1000 milliseconds higher.
    clock->advance(1.0);
    // A new journal numbers run-a from 001 again: sequence counters belong to the instance, not to
    // the folder. The different prefix keeps the name from colliding.
    auto journal = open();
    journal->recordSuccess(ctx("run-a"), Json::object(), Json::object());
    EXPECT_EQ(names(journal->recordURLs()), (std::vector<std::string>{
                                                "1741064767089-run-a-001-local-sort.json.lzfse",
                                                "1741064767089-run-a-002-local-sort.json.lzfse",
                                                "1741064767089-run-a-003-local-sort.json.lzfse",
                                                "1741064767089-run-b-001-local-sort.json.lzfse",
                                                "1741064768089-run-a-001-local-sort.json.lzfse",
                                            }));
}

// --- write failures --------------------------------------------------------

TEST_F(JournalFixture, UnencodableRecordWritesNothingAndKeepsItsNumber) {
    auto journal = open();
    LogCapture log;
    // NaN and infinity cannot be encoded. Each call is expected to log one error and write no
    // file.
    journal->recordSuccess(ctx(), Json{{"score", std::numeric_limits<double>::quiet_NaN()}}, Json::object());
    journal->recordFailure(ctx(), Json{{"score", std::numeric_limits<double>::infinity()}}, "x");
    EXPECT_TRUE(journal->recordURLs().empty());
    // The type name itself is masked by the log's key=value redaction.
    ASSERT_EQ(log.lines().size(), 2u);
    for (const auto& line : log.lines()) {
        EXPECT_TRUE(line.text.starts_with("[decision-ledger] write failed error=")) << line.text;
        EXPECT_EQ(line.level, LogLevel::error);
    }

    // This record still gets 001, so a failed encoding does not use up a sequence number.
    journal->recordSuccess(ctx(), Json::object(), Json::object());
    EXPECT_EQ(names(journal->recordURLs()),
              std::vector<std::string>{"1741064767089-1b4e28ba-2fa-001-local-sort.json.lzfse"});
}

TEST_F(JournalFixture, UnwritableFolderLogsAndSkipsTheNumber) {
    auto journal = open();
    // Replacing the folder with a plain file after opening makes the next write fail.
    fs::remove(dir);
    test::writeFile(dir, "not a folder");
    LogCapture log;
    journal->recordSuccess(ctx(), Json::object(), Json::object());
    EXPECT_TRUE(log.containsSubstring("[decision-ledger] write failed error="));

    fs::remove(dir);
    fs::create_directory(dir);
    // The record gets 002. Unlike an encoding failure, a failed write did use up 001.
    journal->recordSuccess(ctx(), Json::object(), Json::object());
    EXPECT_EQ(names(journal->recordURLs()),
              std::vector<std::string>{"1741064767089-1b4e28ba-2fa-002-local-sort.json.lzfse"});
}

TEST_F(JournalFixture, ConcurrentWritersGetDistinctNumbers) {
    auto journal = open();
    // jthread joins when destroyed, so clearing the vector waits for all 40 writes to finish.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                journal->recordSuccess(ctx("run"), Json::object(), Json::object());
        });
    writers.clear();
    const auto listed = names(journal->recordURLs());
    ASSERT_EQ(listed.size(), 40u);
    // Four threads writing 10 records each to one run must produce 40 distinct files, the last
    // listed being sequence 040.
    EXPECT_EQ(listed.back(), "1741064767089-run-040-local-sort.json.lzfse");
}

// --- folder and file permissions -------------------------------------------

TEST_F(JournalFixture, CreatesPrivateFoldersAndFiles) {
    // Changing dir before open makes the journal create the missing a and b levels; each created
    // folder is expected to be 0700.
    dir = tmp.path() / "a" / "b" / "ledger";
    auto journal = open();
    EXPECT_EQ(modeOf(tmp.path() / "a"), 0700u);
    EXPECT_EQ(modeOf(dir), 0700u);
    // A zero umask means the file's 0600 mode must come from the journal itself rather than from
    // the process mask.
    const mode_t old = ::umask(0);
    journal->recordSuccess(ctx(), Json::object(), Json::object());
    ::umask(old);
    const auto urls = journal->recordURLs();
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(modeOf(urls[0]), 0600u);
}

TEST_F(JournalFixture, ExistingFolderKeepsItsPermissionsAndBadPathsThrow) {
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
    // The journal is destroyed at once; only its construction matters here.
    open();
    EXPECT_EQ(modeOf(dir), 0755u);

    const fs::path file = tmp.path() / "plain";
    test::writeFile(file, "x");
    // A path that is a file, a path beneath a file, and a relative path are each expected to
    // throw.
    EXPECT_THROW(ModelDecisionJournal(file, 14, 1, clock), ModelDecisionJournalError);
    EXPECT_THROW(ModelDecisionJournal(file / "sub", 14, 1, clock), ModelDecisionJournalError);
    EXPECT_THROW(ModelDecisionJournal("relative/ledger", 14, 1, clock), ModelDecisionJournalError);
    // The relative path must be rejected before anything is created under the working directory.
    EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(JournalFixture, FolderPathIsStandardized) {
    // The .. and . parts are expected to be resolved without the x folder ever being created.
    dir = tmp.path() / "x" / ".." / "ledger" / ".";
    auto journal = open();
    EXPECT_EQ(journal->directory(), tmp.path() / "ledger");
    EXPECT_FALSE(fs::exists(tmp.path() / "x"));
}

// --- listing ---------------------------------------------------------------

TEST_F(JournalFixture, ListingSkipsWhatIsNotARecordFile) {
    auto journal = open();
    const double t = clock->now() - 100;
    makeFile(dir, "1741064767000-run-002-local-sort.json.lzfse", 10, t + 1);
    makeFile(dir, "1741064767000-run-001-local-sort.json.lzfse", 10, t + 1); // same time: by name
    // It has the oldest modification time, so it is listed first despite its higher sequence
    // number.
    makeFile(dir, "1741064760000-run-003-local-sort.json.lzfse", 10, t);
    makeFile(dir, "notes.txt", 10, t);
    makeFile(dir, "notes.json.lzfse", 10, t);                             // not a name this journal writes
    makeFile(dir, ".1741064767000-run-001-local-sort.json.lzfse", 10, t); // hidden
    // A folder and a symlink with record-shaped names are also skipped. Together with the hidden
    // file and notes.json.lzfse, they make up the four skipped entries in the log; each ends in
    // .json.lzfse, while notes.txt is passed over without being counted.
    fs::create_directory(dir / "1741064767000-run-009-local-sort.json.lzfse");
    fs::create_symlink(dir / "notes.txt", dir / "1741064767000-run-010-local-sort.json.lzfse");

    LogCapture log;
    EXPECT_EQ(names(journal->recordURLs()), (std::vector<std::string>{
                                                "1741064760000-run-003-local-sort.json.lzfse",
                                                "1741064767000-run-001-local-sort.json.lzfse",
                                                "1741064767000-run-002-local-sort.json.lzfse",
                                            }));
    EXPECT_TRUE(log.contains("[decision-ledger] skipped 4 entries that are not record files"));
}

TEST_F(JournalFixture, MissingFolderListsNothing) {
    auto journal = open();
    // Removing the folder after opening makes listing return empty and log a message rather than
    // throw.
    fs::remove(dir);
    LogCapture log;
    EXPECT_TRUE(journal->recordURLs().empty());
    EXPECT_TRUE(log.contains("[decision-ledger] journal folder is missing"));
}

TEST(ModelDecisionJournalDecodeTest, ReadAndFormatErrors) {
    TempDir tmp;
    try {
        // A missing file is expected to raise readFailed.
        ModelDecisionJournal::decodeRecord(tmp.path() / "missing.json.lzfse");
        FAIL() << "no error";
    } catch (const ModelDecisionJournalError& e) {
        EXPECT_EQ(e.kind(), "readFailed");
    }
    // Empty input, plain JSON and a few bytes that do not form a complete stream are all expected
    // to be reported as notLZFSE.
    for (const std::string bytes : {"", "{\"not\":\"lzfse\"}", "bvx2\x01\x02"}) {
        test::writeFile(tmp.path() / "bad.json.lzfse", bytes);
        try {
            ModelDecisionJournal::decodeRecord(tmp.path() / "bad.json.lzfse");
            FAIL() << "no error for " << bytes;
        } catch (const ModelDecisionJournalError& e) {
            EXPECT_EQ(e.kind(), "notLZFSE");
            // The description names only the file, in curly quotes, not its folder.
            EXPECT_EQ(e.description(), "The record file \u201Cbad.json.lzfse\u201D is not an LZFSE stream");
        }
    }
}

// --- pruning -----------------------------------------------------------------

TEST_F(JournalFixture, AgeRuleRemovesFilesBeforeTheCutoff) {
    auto journal = open();
    // Assumes the default retention is 14 days of 86400 seconds, counted back from the fake
    // clock's now.
    const double cutoff = clock->now() - 14 * 86400.0;
    const auto atCutoff = makeFile(dir, "1000000000001-run-001-local-sort.json.lzfse", 10, cutoff);
    // One millisecond older than the cutoff, so it is expected to be deleted, while the file
    // exactly at the cutoff stays.
    const auto justBefore = makeFile(dir, "1000000000002-run-001-local-sort.json.lzfse", 10, cutoff - 0.001);
    // Old files without record names survive, so the age rule touches only record files.
    const auto foreignOld = makeFile(dir, "old-notes.json.lzfse", 10, cutoff - 86400);
    const auto otherOld = makeFile(dir, "old.txt", 10, cutoff - 86400);

    // Pruning is expected to run as part of writing a record, so a write triggers it.
    journal->recordSuccess(ctx(), Json::object(), Json::object());
    EXPECT_TRUE(fs::exists(atCutoff));
    EXPECT_FALSE(fs::exists(justBefore));
    EXPECT_TRUE(fs::exists(foreignOld));
    EXPECT_TRUE(fs::exists(otherOld));
}

TEST_F(JournalFixture, SizeRuleRemovesOldestUntilWithinTheCap) {
    constexpr std::uintmax_t MiB = 1024 * 1024;
    auto journal = open();
    const double t = clock->now() - 3600;
    // Sparse files take no real disk space, yet their reported size counts toward the cap.
    const auto a = makeFile(dir, "1000000000001-run-001-local-sort.json.lzfse", 100 * MiB, t);
    const auto b = makeFile(dir, "1000000000002-run-001-local-sort.json.lzfse", 100 * MiB, t + 1);
    // The 500 MiB foreign file is left out of the total; if it were counted, b would be removed
    // too.
    const auto foreign = makeFile(dir, "big.bin", 500 * MiB, t - 10);
    journal->recordSuccess(ctx(), Json::object(), Json::object()); // a small newest record
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b)); // 100 MiB + the new record is within 128 MiB
    EXPECT_TRUE(fs::exists(foreign));
    // The survivors are b and the new record.
    EXPECT_EQ(journal->recordURLs().size(), 2u);
}

TEST_F(JournalFixture, SizeRuleBoundaries) {
    const double t = clock->now() - 3600;
    {
        // Exactly at the cap: nothing goes.
        auto journal = open(/*maxBytes=*/2000);
        journal->recordSuccess(ctx(), Json::object(), Json::object());
        const auto written = journal->recordURLs().at(0);
        // Dating the first record after old leaves old as the oldest, so the size rule picks it
        // first.
        setModified(written, t + 10);
        const auto size = fs::file_size(written);
        // Assumes each empty record has the same size. With a 100-byte record, old is 1800 bytes,
        // and 1800 + 100 + 100 makes exactly 2000 once the second record is written.
        const auto old = makeFile(dir, "1000000000001-run-001-local-sort.json.lzfse", 2000 - 2 * size, t);
        journal->recordSuccess(ctx(), Json::object(), Json::object());
        EXPECT_TRUE(fs::exists(old));
        EXPECT_EQ(journal->recordURLs().size(), 3u);
        // One byte more: the oldest goes, the rest stays.
        fs::resize_file(old, 2000 - 2 * size + 1);
        // Resizing changed the modification time, so it is reset to keep old the oldest.
        setModified(old, t);
        journal->recordSuccess(ctx(), Json::object(), Json::object());
        EXPECT_FALSE(fs::exists(old));
        EXPECT_EQ(journal->recordURLs().size(), 3u);
    }
    // The second case starts from an empty folder, and its new journal counts sequence numbers
    // from 001 again.
    fs::remove_all(dir);
    {
        // A single record larger than the cap stays; the newest is never removed by size.
        auto journal = open(/*maxBytes=*/1);
        journal->recordSuccess(ctx(), Json::object(), Json::object());
        EXPECT_EQ(journal->recordURLs().size(), 1u);
        // Each record alone exceeds the 1-byte cap. The previous record is removed, but the newest
        // is kept.
        journal->recordSuccess(ctx(), Json::object(), Json::object());
        EXPECT_EQ(names(journal->recordURLs()),
                  std::vector<std::string>{"1741064767089-1b4e28ba-2fa-002-local-sort.json.lzfse"});
    }
}

} // namespace
} // namespace kestrovel
