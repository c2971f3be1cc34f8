// Delivery overhead: one send through MessagesSender to the recording
// osascript stand-in, against spawning the same stand-in bare (posix_spawn
// and waitpid, output to /dev/null) with the same arguments.
//
//   BenchMessagesSender      (compare the two times; the goal is <= 1.2)

#include "sources/MessagesSender.h"

#include "support/MessagesOsascript.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

using namespace kestrovel;
using namespace kestrovel::test;

namespace {

const std::string kText = "Invoice 1042 is due Friday \"today\" \\ and a second line\nwith more";
const std::string kHandle = "me@example.com";

void BM_SendThroughMessagesSender(benchmark::State& state) {
    ::setenv("KESTROVEL_OSASCRIPT", MessagesOsascript::path().c_str(), 1);
    MessagesSender sender({}, nullptr, 90, 20);
    for (auto _ : state)
        sender.send(kText, kHandle);
}

void BM_SpawnStandInBare(benchmark::State& state) {
    const std::string path = MessagesOsascript::path().string();
    // The script is built once, outside the loop, so the bare case times only the spawn and the
    // wait.
    const std::string script = MessagesSender::buildScript(kText, kHandle);
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // All three standard descriptors go to /dev/null, so neither case pays for the child's
        // output.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string a0 = path, a1 = "-e", a2 = script;
        char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) != 0)
            throw std::runtime_error("spawn failed");
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

} // namespace

// The bare case is registered on both sides of the sender case, so drift over the run shows as a
// difference between its two times.
BENCHMARK(BM_SpawnStandInBare)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_SendThroughMessagesSender)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_SpawnStandInBare)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

BENCHMARK_MAIN();
