// A second process for the crash-reporting tests.
//   CrashingApp <dsn> <state-folder> segv|abort|vanish
// starts a reporter that records fatal signals into <state-folder>, waits
// until its session start has reached the collector, then ends without a
// clean quit: by a memory fault, by abort(), or by leaving at once without
// ending its session (as a power loss or a kill would).

#include "app/CrashReporter.h"
#include "app/SentryDsn.h"
#include "server/HttpSession.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

using namespace kestrovel;

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const auto dsn = SentryDsn::parse(argv[1]);
    if (!dsn) return 2;
    CrashReporter::Options options;
    options.dsn = *dsn;
    options.release = "kestrovel-mac@1.3.0+100";
    options.appVersion = "1.3.0";
    options.buildNumber = "100";
    options.stateFolder = argv[2];
    options.captureFatalSignals = true;
    auto reporter = std::make_shared<CrashReporter>(options, std::make_shared<CurlHttpSession>(), nullptr);
    if (!reporter->flush(10)) return 3;

    const std::string mode = argv[3];
    if (mode == "segv") {
        // A page the process may not touch: a genuine fault, not a raised signal.
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return 4;
        *static_cast<volatile int*>(page) = 1;
    } else if (mode == "abort") {
        std::abort();
    } else if (mode == "vanish") {
        ::_exit(0);
    }
    return 5;
}
