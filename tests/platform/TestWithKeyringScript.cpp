// scripts/with-keyring over stand-ins of the keyring daemon, secret-tool and
// dbus-send: the keyring tests either get a keyring that took a probe item,
// or the run fails with the reason, unless a machine without a keyring says
// it may skip them.

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace kestrovel {
namespace {

namespace fs = std::filesystem;

// The daemon takes its bus name after `ownerAfter` questions to the bus;
// the keyring takes the probe item from the `storeAfter`-th try (0: never).
// secret-tool notes a call made while no one owns the name: the bus would
// have started a second daemon for it.
const char* kDbusSend = R"(#!/bin/sh
n=$(($(cat "$STANDIN/asked" 2>/dev/null || echo 0) + 1))
echo $n > "$STANDIN/asked"
if [ $n -ge "$OWNER_AFTER" ]; then echo '   boolean true'; else echo '   boolean false'; fi
)";
const char* kSecretTool = R"(#!/bin/sh
asked=$(cat "$STANDIN/asked" 2>/dev/null || echo 0)
[ "$asked" -ge "$OWNER_AFTER" ] || touch "$STANDIN/activated"
case $1 in
store)
  n=$(($(cat "$STANDIN/stores" 2>/dev/null || echo 0) + 1))
  echo $n > "$STANDIN/stores"
  if [ "$STORE_AFTER" -eq 0 ] || [ $n -lt "$STORE_AFTER" ]; then
    echo 'Cannot create an item in a locked collection' >&2
    exit 1
  fi
  cat > "$STANDIN/item" ;;
lookup) cat "$STANDIN/item" ;;
clear) rm -f "$STANDIN/item" ;;
esac
)";

struct Outcome {
    int exitStatus = -1;
    std::string output; // standard output and error together
    bool activated = false;
};

struct Scenario {
    bool daemonStarts = true;
    int ownerAfter = 1;
    int storeAfter = 1;
    bool allowNoKeyring = false;
};

Outcome runScript(const Scenario& s) {
    test::TempDir dir;
    const fs::path bin = dir.path() / "bin";
    const fs::path standIn = dir.path() / "state";
    fs::create_directories(bin);
    fs::create_directories(standIn);
    auto program = [&](const char* name, const std::string& text) {
        test::writeFile(bin / name, text);
        ::chmod((bin / name).c_str(), 0755);
    };
    program("dbus-send", kDbusSend);
    program("secret-tool", kSecretTool);
    program("gnome-keyring-daemon", s.daemonStarts ? "#!/bin/sh\ncat >/dev/null\n" : "#!/bin/sh\nexit 1\n");

    std::vector<std::string> environment = {
        "PATH=" + bin.string() + ":/usr/bin:/bin",
        "HOME=" + dir.path().string(),
        "TMPDIR=" + dir.path().string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir.path() / "bus").string(),
        "STANDIN=" + standIn.string(),
        "OWNER_AFTER=" + std::to_string(s.ownerAfter),
        "STORE_AFTER=" + std::to_string(s.storeAfter),
        // Must not leak in from the run that started this test.
        "KESTROVEL_KEYRING_AVAILABLE=stale",
    };
    if (s.allowNoKeyring) environment.push_back("KESTROVEL_ALLOW_NO_KEYRING=1");

    const fs::path output = dir.path() / "output";
    test::ChildProcess child("/bin/sh",
                             {"-c",
                              "exec \"$0\" sh -c 'echo \"ran available=${KESTROVEL_KEYRING_AVAILABLE:-none}\"' 2>&1",
                              (test::sourceDir() / "scripts" / "with-keyring").string()},
                             output, environment);
    const auto status = child.waitFor(120);
    Outcome outcome;
    if (status && WIFEXITED(*status)) outcome.exitStatus = WEXITSTATUS(*status);
    outcome.output = test::readFile(output);
    outcome.activated = fs::exists(standIn / "activated");
    return outcome;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A fresh daemon that needs a moment to own its name, and a keyring that
// refuses the first tries: the probe waits and retries, and only then talks
// to the keyring, so the bus never starts a second daemon.
TEST(WithKeyringScript, WaitsForTheDaemonAndRetriesTheProbe) {
    Scenario slow;
    slow.ownerAfter = 4;
    slow.storeAfter = 3;
    const auto outcome = runScript(slow);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
    EXPECT_TRUE(contains(outcome.output, "ran available=1\n")) << outcome.output;
    EXPECT_FALSE(outcome.activated) << "the keyring was called before the daemon owned its name";
}

// Without a keyring the tests that need one would skip and the run would
// still be green: the run fails with the reason instead, unless the machine
// says it has no keyring.
TEST(WithKeyringScript, NoKeyringFailsTheRunWithTheReasonUnlessSkippingIsAllowed) {
    struct Case {
        const char* name;
        Scenario scenario;
        int exitStatus;
        std::string ran;
        std::string reason;
    };
    Scenario neverStored;
    neverStored.storeAfter = 0;
    Scenario noDaemon;
    noDaemon.daemonStarts = false;
    Scenario noDaemonAllowed = noDaemon;
    noDaemonAllowed.allowNoKeyring = true;
    const std::vector<Case> cases = {
        {"the probe item is never taken", neverStored, 1, "",
         "the keyring did not accept a probe item within 30 s: Cannot create an item in a locked collection"},
        {"the daemon does not start", noDaemon, 1, "", "gnome-keyring-daemon did not start"},
        {"the daemon does not start, skipping allowed", noDaemonAllowed, 0, "ran available=none\n",
         "gnome-keyring-daemon did not start; KESTROVEL_ALLOW_NO_KEYRING=1, so the keyring tests will skip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = runScript(c.scenario);
        EXPECT_EQ(outcome.exitStatus, c.exitStatus) << outcome.output;
        EXPECT_TRUE(contains(outcome.output, "with-keyring: " + c.reason)) << outcome.output;
        if (c.ran.empty())
            EXPECT_FALSE(contains(outcome.output, "ran ")) << outcome.output;
        else
            EXPECT_TRUE(contains(outcome.output, c.ran)) << outcome.output;
    }
}

} // namespace
} // namespace kestrovel
