// listSince over Envelope Index files of 2,000 and 200,000 messages with 50
// newer than the watermark, and the same statement run by the sqlite3 shell
// on the same files. Run by hand: BenchMailListSince [--benchmark_filter=...]

#include "sources/AppleMailProvider.h"
#include "support/MailFixtures.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>

// Declared by hand for posix_spawnp, which needs the process environment passed in.
extern char** environ;

namespace {

using namespace kestrovel;
namespace fs = std::filesystem;

// Seven days (7 × 86400 s) before a fixed epoch second; both benchmarks use it, and the fixture
// builds its newer messages after it.
constexpr std::int64_t kWatermark = 1767225600 - 7 * 86400;
// The count listSince must return on both index sizes; any other count skips the run with an
// error.
constexpr int kNewer = 50;

struct Fixture {
    // Held by pointer so the temporary home lives as long as the static fixture.
    std::unique_ptr<test::TempHome> home;
    std::map<int, fs::path> mailDirs;
};

Fixture& fixture() {
    // Built once on first use; both index files of 2,000 and 200,000 messages are generated before
    // any benchmark times anything.
    static Fixture f = [] {
        Fixture made;
        made.home = std::make_unique<test::TempHome>();
        for (int count : {2000, 200000}) {
            const fs::path mail = made.home->path() / ("Mail-" + std::to_string(count));
            // Each index sits under V10/MailData in its own Mail directory, and the provider is
            // given only that directory.
            test::buildLargeEnvelopeIndex(mail / "V10" / "MailData" / "Envelope Index", count, kNewer, kWatermark);
            made.mailDirs[count] = mail;
        }
        return made;
    }();
    return f;
}

void BM_ListSince(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    // The provider is built once, outside the timed loop, so only listing is timed.
    AppleMailProvider provider(EnvelopeIndexLocator(fixture().mailDirs[count]));
    for (auto _ : state) {
        auto items = provider.listSince(static_cast<double>(kWatermark));
        if (items.size() != kNewer) state.SkipWithError("unexpected item count");
        benchmark::DoNotOptimize(items);
    }
}

// The provider's own statement, run once per iteration by the sqlite3 shell.
void BM_Sqlite3Shell(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::string file = (fixture().mailDirs[count] / "V10" / "MailData" / "Envelope Index").string();
    const std::string sql = "SELECT m.ROWID AS rowid, a.address AS address, a.comment AS comment, s.subject AS "
                            "subject_text, su.summary AS summary_text, m.date_sent AS date_sent, m.conversation_id AS "
                            "conversation_id FROM messages m LEFT JOIN addresses a ON a.ROWID = m.sender LEFT JOIN "
                            "subjects s ON s.ROWID = m.subject LEFT JOIN summaries su ON su.ROWID = m.summary WHERE "
                            "m.date_sent >= " +
                            std::to_string(kWatermark) + " AND m.deleted = 0 ORDER BY m.date_sent DESC LIMIT 500;";
    for (auto _ : state) {
        // The file actions are set up afresh each iteration, with stdout sent to /dev/null, so the
        // rows are still formatted but not printed.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"sqlite3", "-readonly", file.c_str(), sql.c_str(), nullptr};
        pid_t pid = 0;
        // posix_spawnp searches PATH for sqlite3; a failure skips the benchmark instead of timing
        // nothing.
        if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("sqlite3 shell not found");
            posix_spawn_file_actions_destroy(&actions);
            // The actions are destroyed before the loop ends, so the early exit does not leak
            // them.
            break;
        }
        int status = 0;
        // Waiting for the shell puts its whole run, start-up included, inside the iteration and
        // leaves no zombie.
        waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
    }
}

// Two index sizes, a hundredfold apart, with the same 50 newer messages.
BENCHMARK(BM_ListSince)->Arg(2000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite3Shell)->Arg(2000)->Arg(200000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
