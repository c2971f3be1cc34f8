// Messages listing against history size and against the provider's own
// statements in the sqlite3 shell; attributed-body decoding throughput.
//
//   BenchMessages                      (figures as counters: ms per call, ratios)

#include "sources/ContactNameResolver.h"
#include "sources/DefaultMentionDetector.h"
#include "sources/IMessageProvider.h"
#include "sources/ReadOnlyDatabase.h"
#include "sources/TypedStreamReader.h"

#include "support/MessagesArchive.h"
#include "support/MessagesChatDb.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>

using namespace kestrovel;
using namespace kestrovel::test;

namespace {

constexpr double kNow = 1767225600.0; // 2026-01-01T00:00:00Z
// One hour before the fixed now; the generated database places its newer messages just after it.
constexpr double kWatermark = kNow - 3600;
// Handle i, chat i and its join row share the same ROWID, one chat per handle.
constexpr int kChats = 2000;
// The count every listing check expects: the messages that are both after the watermark and from
// others.
constexpr int kNewer = 100;

std::filesystem::path benchFolder() {
    static const std::filesystem::path dir = [] {
        // KESTROVEL_BENCH_DIR keeps the generated databases between runs.
        if (const char* keep = std::getenv("KESTROVEL_BENCH_DIR")) {
            std::filesystem::create_directories(keep);
            return std::filesystem::path(keep);
        }
        // A name built from the process id keeps concurrent runs from sharing files; main removes
        // the folder unless the environment variable is set.
        auto d = std::filesystem::temp_directory_path() / ("kestrovel-bench-messages-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// `total` messages in 2000 one-to-one chats; the newest 100 after the
// watermark, the rest spread over the year before it; every fifth is the user's.
std::filesystem::path buildChatDb(long total) {
    const auto path = benchFolder() / ("chat-" + std::to_string(total) + ".db");
    // An existing file with the same total is reused as it is, without checking what it holds.
    if (std::filesystem::exists(path)) return path;
    MessagesChatDb db(path);
    std::ostringstream sql;
    // No journal, no syncing and a single transaction keep a million-row build fast; ANALYZE at
    // the end gives the planner statistics.
    sql << "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;"
        << "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " << kChats << ") "
        << "INSERT INTO handle (ROWID, id, service) SELECT i, printf('+1555%07d', i), 'iMessage' FROM n;"
        << "INSERT INTO chat (ROWID, guid, style, chat_identifier, display_name) "
        << "SELECT ROWID, 'iMessage;-;' || id, 45, id, '' FROM handle;"
        << "INSERT INTO chat_handle_join (chat_id, handle_id) SELECT ROWID, ROWID FROM handle;"
        << "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " << total << ") "
        << "INSERT INTO message (ROWID, guid, text, handle_id, service, date, is_from_me) SELECT i, 'g' || i, "
        << "'message number ' || i || ' about lunch and the weekly report', (i % " << kChats << ") + 1, "
        << "CASE WHEN i % 7 = 0 THEN 'SMS' ELSE 'iMessage' END, "
        << "CASE WHEN i > " << (total - kNewer) << " THEN " << MessagesChatDb::nanoseconds(kWatermark) << " + (i - "
        << (total - kNewer) << ") * 1000000000 "
        << "ELSE " << MessagesChatDb::nanoseconds(kWatermark - 365 * 86400.0) << " + i * ("
        << static_cast<long long>(365 * 86400.0 * 1e9 / total) << ") END, "
        << "CASE WHEN i % 5 = 0 AND i <= " << (total - kNewer) << " THEN 1 ELSE 0 END FROM n;"
        << "INSERT INTO chat_message_join (chat_id, message_id, message_date) SELECT handle_id, ROWID, date FROM "
           "message;"
        << "COMMIT; ANALYZE;";
    db.exec(sql.str());
    return path;
}

struct FixedClock final : Clock {
    // Fixed, so every listing sees the same "now" whatever the wall clock says.
    double now() const override { return kNow; }
};

// A resolver whose names come from its in-memory cache after the first call.
std::shared_ptr<ContactNameResolver> warmResolver() {
    // Static, so its cache stays warm across benchmarks. Each lookup names the contact after the
    // last four characters of the queried value; the other hooks do nothing or return nothing.
    static auto resolver =
        ContactNameResolver::create([] { return ContactsAuthorizationStatus::authorized; },
                                    [](const ContactQuery& q) {
                                        ContactRecord c;
                                        c.formattedFullName = "Person " + q.value.substr(q.value.size() - 4);
                                        return std::vector<ContactRecord>{c};
                                    },
                                    [](const std::function<bool(const ContactRecord&)>&) {},
                                    [](const std::string&) -> std::optional<std::string> { return std::nullopt; },
                                    [](const std::string&, const std::string&, const std::string&) {},
                                    [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    return resolver;
}

IMessageProvider makeProvider(const std::filesystem::path& db) {
    IMessageProvider::Dependencies deps;
    deps.locator = ChatDBLocator{db};
    deps.clock = std::make_shared<FixedClock>();
    // Each provider gets a resolver made from the one shared warm instance.
    deps.contactNameResolver = warmResolver()->makeResolver();
    return IMessageProvider(std::move(deps));
}

// The listing statement alone, on an open connection: what history size may not change.
void BM_ListingStatement(benchmark::State& state) {
    const auto path = buildChatDb(state.range(0));
    const auto db = ReadOnlyDatabase::open(path);
    IMessageListingContext ctx;
    // The dates are stored in nanoseconds, so the since value is made with the same unit flag.
    ctx.nanoseconds = true;
    ctx.sinceRaw = IMessageProvider::rawDate(kWatermark, true);
    DefaultMentionDetector detector;
    ctx.mentionDetector = &detector;
    auto resolve = warmResolver()->makeResolver();
    ContactNameResolving resolving = resolve;
    // ctx holds only pointers, so detector and resolving must outlive the timed loop, which they
    // do as locals.
    ctx.contactNameResolver = &resolving;
    ctx.now = kNow;
    std::size_t n = 0;
    for (auto _ : state)
        n = IMessageProvider::defaultListSinceReader(*db, ctx).size();
    if (n != static_cast<std::size_t>(kNewer)) state.SkipWithError("unexpected item count");
    state.counters["items"] = static_cast<double>(n);
}

// The whole call: file check, open, unit, self handles, listing, names.
void BM_ListSince(benchmark::State& state) {
    const auto path = buildChatDb(state.range(0));
    // Unlike the statement benchmark, each call here also checks the file and opens it, as the
    // comment above says.
    auto provider = makeProvider(path);
    std::size_t n = 0;
    for (auto _ : state)
        n = provider.listSince(kWatermark).size();
    if (n != static_cast<std::size_t>(kNewer)) state.SkipWithError("unexpected item count");
}

// Attributed bodies of varied length, a fifth with a mention.
std::vector<std::string> generatedBodies() {
    std::vector<std::string> out;
    // A fixed seed makes every run decode the same 1,000 bodies of 2 to 61 words each.
    std::mt19937 rng(7);
    const std::string words[] = {"lunch", "meeting",    "tomorrow", "ok",  "\xF0\x9F\x91\x8D",
                                 "call",  "Ol\xC3\xA1", "report",   "see", "you"};
    for (int i = 0; i < 1000; ++i) {
        std::string text;
        const int count = 2 + static_cast<int>(rng() % 60);
        for (int w = 0; w < count; ++w)
            text += words[rng() % 10] + std::string(" ");
        if (i % 5 == 0) {
            // Every fifth body, 200 of 1,000, starts with a mention. The first run, 3 UTF-16 units
            // long, covers "@Me" and carries the mention; the second, utf16Length(text) + 1 long,
            // covers the space and the text, so the runs span the whole string.
            out.push_back(archiveAttributedString("@Me " + text, {{3, {{kMentionKey, "+15550001111"}, {kPartKey, 0LL}}},
                                                                  {utf16Length(text) + 1, {{kPartKey, 0LL}}}}));
        } else {
            out.push_back(archiveText(text));
        }
    }
    return out;
}

void BM_TypedStreamDecode(benchmark::State& state) {
    // Built once and cycled through with the index modulo 1,000, so each iteration decodes one
    // body.
    static const auto bodies = generatedBodies();
    std::size_t i = 0;
    for (auto _ : state) {
        auto t = DefaultMentionDetector::plainText(bodies[i++ % bodies.size()]);
        benchmark::DoNotOptimize(t);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_MentionCheck(benchmark::State& state) {
    static const auto bodies = generatedBodies();
    const DefaultMentionDetector detector;
    // The same handle the generated mentions carry, so the mentioned fifth of the bodies should
    // match.
    const std::set<std::string> me = {"+15550001111"};
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(detector.mentionsAnyHandle(bodies[i++ % bodies.size()], me));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The provider's three statements in the sqlite3 shell, timed by the shell
// itself (".timer on"), summed per run; the shell's own start-up is left out.
void BM_ShellStatements(benchmark::State& state) {
    const auto path = buildChatDb(state.range(0));
    const auto script = benchFolder() / "statements.sql";
    {
        // The script is rewritten on each call; the statement text matches the provider's, with
        // the since value made by the same rawDate call.
        std::ofstream out(script);
        // Result rows go to /dev/null, so what the pipe carries is the timer lines read below.
        out << ".timer on\n.output /dev/null\n"
            << "SELECT MAX(date) FROM message;\n"
            << "SELECT DISTINCT h.id\nFROM handle h\nJOIN message m ON m.handle_id = h.ROWID\nWHERE m.is_from_me = 1;\n"
            << "SELECT\n    m.ROWID            AS rowid,\n    m.text             AS text,\n"
               "    m.attributedBody   AS attributed_body,\n    m.service          AS service,\n"
               "    m.date             AS date_raw,\n    h.id               AS sender_handle,\n"
               "    c.ROWID            AS chat_rowid,\n    c.display_name     AS chat_display_name,\n"
               "    (SELECT COUNT(*) FROM chat_handle_join chj WHERE chj.chat_id = c.ROWID) AS handle_count\n"
               "FROM message m\nLEFT JOIN handle h ON h.ROWID = m.handle_id\n"
               "LEFT JOIN chat_message_join cmj ON cmj.message_id = m.ROWID\nLEFT JOIN chat c ON c.ROWID = "
               "cmj.chat_id\n"
               "WHERE m.is_from_me = 0\n  AND m.date >= "
            << IMessageProvider::rawDate(kWatermark, true) << "\nORDER BY m.date DESC\nLIMIT 500;\n";
    }
    // stderr is merged into the pipe, so the parse sees all of the shell's output.
    const std::string command = "sqlite3 -readonly '" + path.string() + "' < '" + script.string() + "' 2>&1";
    double childCpu = 0;
    for (auto _ : state) {
        // RUSAGE_CHILDREN counts only children already waited for; pclose waits, so the
        // before/after difference is this shell's CPU time.
        rusage before{};
        ::getrusage(RUSAGE_CHILDREN, &before);
        FILE* p = ::popen(command.c_str(), "r");
        std::string output;
        char buf[4096];
        std::size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, p)) > 0)
            output.append(buf, got);
        ::pclose(p);
        rusage after{};
        ::getrusage(RUSAGE_CHILDREN, &after);
        auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        childCpu +=
            seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
        // "Run Time: real 0.012 user ..." once per statement.
        double total = 0;
        std::size_t pos = 0;
        // Every "real " value is summed, e.g. 0.012 + 0.003 + 0.020 = 0.035 s for the three
        // statements.
        while ((pos = output.find("real ", pos)) != std::string::npos) {
            total += std::strtod(output.c_str() + pos + 5, nullptr);
            pos += 5;
        }
        // Given in seconds, and it replaces the benchmark's own timing because the registration
        // uses UseManualTime.
        state.SetIterationTime(total);
    }
    // The shell's CPU time (start-up included), comparable with the CPU
    // column of the other benchmarks on a busy machine.
    state.counters["shell_cpu_ms"] = childCpu * 1000 / static_cast<double>(state.iterations());
}

} // namespace

// 10,000 and 1,000,000 messages, always with the same 100 newer ones, to show whether history size
// changes the time.
BENCHMARK(BM_ListingStatement)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListSince)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShellStatements)->Arg(10000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedStreamDecode);
BENCHMARK(BM_MentionCheck);

// A hand-written main, so the generated databases can be removed after every benchmark has run.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // With the variable set, the folder and its databases are kept for the next run.
    if (!std::getenv("KESTROVEL_BENCH_DIR")) {
        std::error_code ec;
        std::filesystem::remove_all(benchFolder(), ec);
    }
    return 0;
}
