#include "support/MessagesOsascript.h"

#include <sstream>
#include <stdexcept>

namespace kestrovel::test {

MessagesOsascript::MessagesOsascript() {
    if (!std::filesystem::exists(path())) throw std::runtime_error("osascript stand-in not built: " + path().string());
    set("KESTROVEL_OSASCRIPT_RECORD", (m_dir.path() / "runs.txt").string());
    set("KESTROVEL_OSASCRIPT_PID_FILE", (m_dir.path() / "pids.txt").string());
}

MessagesOsascript::~MessagesOsascript() {
    for (const auto& n : m_names)
        ::unsetenv(n.c_str());
}

void MessagesOsascript::set(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
    m_names.emplace_back(name);
}

void MessagesOsascript::reply(const std::string& text) {
    set("KESTROVEL_OSASCRIPT_REPLY", text);
}

void MessagesOsascript::replyBytes(const std::string& bytes) {
    const auto file = m_dir.path() / "reply.bin";
    writeFile(file, bytes);
    set("KESTROVEL_OSASCRIPT_REPLY_FILE", file.string());
}

void MessagesOsascript::standardError(const std::string& text) {
    set("KESTROVEL_OSASCRIPT_STDERR", text);
}
void MessagesOsascript::exitStatus(int status) {
    set("KESTROVEL_OSASCRIPT_EXIT", std::to_string(status));
}
void MessagesOsascript::sleepSeconds(double seconds) {
    set("KESTROVEL_OSASCRIPT_SLEEP", std::to_string(seconds));
}

void MessagesOsascript::standardErrorFlood(const std::string& line) {
    set("KESTROVEL_OSASCRIPT_STDERR_FLOOD", line);
}
void MessagesOsascript::ignoreTerminate() {
    set("KESTROVEL_OSASCRIPT_IGNORE_TERM", "1");
}

void MessagesOsascript::holdUntil(const std::filesystem::path& release) {
    set("KESTROVEL_OSASCRIPT_HOLD", release.string());
}

std::vector<int> MessagesOsascript::pids() const {
    std::vector<int> out;
    std::istringstream in(readFile(m_dir.path() / "pids.txt"));
    // Reads whitespace-separated integers and stops at the first token that is not one.
    for (int pid; in >> pid;)
        out.push_back(pid);
    return out;
}

// The record is length-prefixed: a line "run <argc>", then argc argument fields and one
// standard-input field, each "<length>:<bytes>" and a line feed. For "run 1\n2:-e\n0:\n" this
// yields arguments {"-e"} and empty input; values may hold colons or line feeds, since only the
// length decides where they end.
std::vector<MessagesOsascript::Run> MessagesOsascript::runs() const {
    const std::string data = readFile(m_dir.path() / "runs.txt");
    std::vector<Run> out;
    std::size_t pos = 0;
    auto field = [&]() {
        const std::size_t colon = data.find(':', pos);
        const std::size_t n = std::stoul(data.substr(pos, colon - pos));
        std::string v = data.substr(colon + 1, n);
        pos = colon + 1 + n + 1; // value and its line feed
        return v;
    };
    while (pos < data.size()) {
        const std::size_t eol = data.find('\n', pos);
        // pos + 4 skips "run " to reach the count.
        const int argc = std::stoi(data.substr(pos + 4, eol - pos - 4)); // "run <argc>"
        pos = eol + 1;
        Run run;
        for (int i = 0; i < argc; ++i)
            run.arguments.push_back(field());
        run.standardInput = field();
        out.push_back(std::move(run));
    }
    return out;
}

} // namespace kestrovel::test
