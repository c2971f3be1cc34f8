// Stand-in for osascript. Environment:
//   KESTROVEL_OSASCRIPT_RECORD      file to which each run is appended:
//                                   "run <argc>\n", then per argument and for
//                                   standard input "<byte count>:<bytes>\n"
//   KESTROVEL_OSASCRIPT_REPLY       text printed on standard output
//   KESTROVEL_OSASCRIPT_REPLY_FILE  file whose bytes are printed instead
//   KESTROVEL_OSASCRIPT_STDERR      text printed on standard error
//   KESTROVEL_OSASCRIPT_EXIT        exit status (default 0)
//   KESTROVEL_OSASCRIPT_SLEEP       seconds to wait before answering (a hang)
//   KESTROVEL_OSASCRIPT_STDERR_FLOOD  text printed on standard error over and
//                                   over, without end (never answers)
//   KESTROVEL_OSASCRIPT_IGNORE_TERM set: SIGTERM is ignored, only SIGKILL stops it
//   KESTROVEL_OSASCRIPT_PID_FILE    file to which each run appends "<pid>\n"
//   KESTROVEL_OSASCRIPT_HOLD        file that must appear before the run
//                                   answers (after recording it), so a test
//                                   can act while a send is under way; given
//                                   up on after five minutes
// Like osascript, it reads the script from standard input only when no -e
// argument is given.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

void record(std::ofstream& out, const std::string& bytes) {
    out << bytes.size() << ':' << bytes << '\n';
}

} // namespace

int main(int argc, char** argv) {
    if (env("KESTROVEL_OSASCRIPT_IGNORE_TERM")) std::signal(SIGTERM, SIG_IGN);
    if (const char* path = env("KESTROVEL_OSASCRIPT_PID_FILE")) {
        std::ofstream out(path, std::ios::app);
        out << ::getpid() << '\n';
    }
    bool hasScriptArgument = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-e") == 0) hasScriptArgument = true;
    }
    std::string input;
    if (!hasScriptArgument) input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());

    if (const char* path = env("KESTROVEL_OSASCRIPT_RECORD")) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << "run " << (argc - 1) << '\n';
        for (int i = 1; i < argc; ++i)
            record(out, argv[i]);
        record(out, input);
    }
    if (const char* flood = env("KESTROVEL_OSASCRIPT_STDERR_FLOOD")) {
        const std::string line = std::string(flood) + '\n';
        for (;;) {
            if (::write(STDERR_FILENO, line.data(), line.size()) < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (const char* path = env("KESTROVEL_OSASCRIPT_HOLD")) {
        // Bounded, so a stand-in whose test went away does not linger.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (::access(path, F_OK) != 0 && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (const char* seconds = env("KESTROVEL_OSASCRIPT_SLEEP")) {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::strtod(seconds, nullptr)));
    }
    if (const char* path = env("KESTROVEL_OSASCRIPT_REPLY_FILE")) {
        std::ifstream in(path, std::ios::binary);
        std::cout << in.rdbuf();
    } else if (const char* reply = env("KESTROVEL_OSASCRIPT_REPLY")) {
        std::cout << reply;
    }
    std::cout.flush();
    if (const char* err = env("KESTROVEL_OSASCRIPT_STDERR")) std::cerr << err;
    const char* status = env("KESTROVEL_OSASCRIPT_EXIT");
    return status ? std::atoi(status) : 0;
}
