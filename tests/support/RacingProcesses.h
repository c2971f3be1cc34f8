#pragma once

// Child processes that start one piece of work at the same moment, for tests
// of what two programs do to shared state at once.
//
// The children are forked, so fork while this process has no other thread
// (a lock another thread holds at the fork stays held in the child) and has
// not opened the session bus (a child cannot use its connection). Threads
// such as a stand-in server may start once the children exist; what they
// need to know (a port) reaches the children as the start message.

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrovel::test {

class RacingProcesses {
public:
    // Forks `count` children. Each runs `prepare(index)` (connections opened
    // there make the start sharper) and waits; once released it runs
    // `body(index, message)`, whose result becomes its exit code.
    RacingProcesses(int count, const std::function<void(int index)>& prepare,
                    const std::function<int(int index, const std::string& message)>& body);
    ~RacingProcesses(); // kills children that were never waited for
    RacingProcesses(const RacingProcesses&) = delete;
    RacingProcesses& operator=(const RacingProcesses&) = delete;

    // Releases every child with `message` and returns the exit codes in
    // order; -1 for a child that did not exit normally or was still running
    // after `timeoutSeconds` (it is killed then).
    std::vector<int> start(const std::string& message = {}, double timeoutSeconds = 30);

private:
    std::vector<pid_t> m_children;
    std::vector<int> m_gates; // write ends, one pipe per child
};

// One child that runs `body` at once: for setting things up without opening
// the bus in this process.
int runInChild(const std::function<int()>& body, double timeoutSeconds = 30);

} // namespace kestrovel::test
