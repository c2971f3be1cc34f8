#pragma once

// Drives the recording osascript stand-in (tools/osascript) through its
// environment variables for the life of the object.

#include "support/TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrovel::test {

class MessagesOsascript {
public:
    MessagesOsascript();
    ~MessagesOsascript();
    MessagesOsascript(const MessagesOsascript&) = delete;
    MessagesOsascript& operator=(const MessagesOsascript&) = delete;

    static std::filesystem::path path() { return binaryDir() / "tools" / "osascript" / "osascript"; }

    void reply(const std::string& text);
    void replyBytes(const std::string& bytes); // through a file: any bytes
    void standardError(const std::string& text);
    void exitStatus(int status);
    void sleepSeconds(double seconds);
    // Prints `line` on standard error over and over and never answers.
    void standardErrorFlood(const std::string& line);
    // Only SIGKILL stops it.
    void ignoreTerminate();
    // Each run records itself, then answers only once `release` exists.
    void holdUntil(const std::filesystem::path& release);
    // The process id of every run so far, in order.
    std::vector<int> pids() const;

    struct Run {
        std::vector<std::string> arguments;
        std::string standardInput;
    };
    // Every run recorded so far, in order.
    std::vector<Run> runs() const;

private:
    void set(const char* name, const std::string& value);
    TempDir m_dir;
    std::vector<std::string> m_names;
};

} // namespace kestrovel::test
