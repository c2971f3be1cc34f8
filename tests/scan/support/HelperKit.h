#pragma once

// The built KestrovelScheduler run as the schedule runs it, over a private
// home, runtime folder and settings domain, and what it leaves behind: its
// log, its store records. Shared by the helper's tests.

#include "auth/AuthService.h"
#include "auth/AuthSession.h"
#include "auth/SupabaseAuthAPI.h"
#include "auth/SupabaseAuthClienting.h"
#include "foundation/Calendar.h"
#include "foundation/DateKit.h"
#include "foundation/JSONCoders.h"
#include "foundation/KeychainStore.h"
#include "foundation/store/HeartbeatStateStore.h"
#include "platform/UserDefaults.h"
#include "scan/HeartbeatEnvironment.h"
#include "scan/SchedulerSchedule.h"
#include "support/ChildProcess.h"
#include "support/StoreFixtures.h"
#include "support/TestSupport.h"

#include "AuthStandIn.h"
#include "HeartbeatStandIn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace kestrovel::test {

namespace fs = std::filesystem;

inline fs::path helperProgram() {
    return binaryDir() / "Kestrovel.app" / "Contents" / "Library" / "LoginItems" / "KestrovelScheduler.app" /
           "Contents" / "MacOS" / "KestrovelScheduler";
}

// A fixed-offset zone in which the local hour is `hour` now.
inline std::string zoneWithLocalHour(int hour) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    int offset = hour - utc.tm_hour;
    while (offset > 14)
        offset -= 24;
    while (offset < -12)
        offset += 24;
    if (offset == 0) return "Etc/UTC";
    // The Etc zones count the other way round: Etc/GMT-3 is three hours ahead.
    return offset > 0 ? "Etc/GMT-" + std::to_string(offset) : "Etc/GMT+" + std::to_string(-offset);
}

inline double dueSlotNow(const std::string& zone) {
    return *SchedulerSchedule::production.mostRecentDueSlot(date::systemNow(), *Calendar::withTimeZone(zone));
}

// A private home, runtime folder and settings domain, and ways to run the
// helper over them and read what it left.
struct HelperKit {
    TempHome home;
    fs::path runtime = std::getenv("XDG_RUNTIME_DIR");
    fs::path lock = runtime / "app.kestrovel.mac" / "scheduler.lock";
    fs::path program = helperProgram();
    std::map<std::string, std::string> extraEnvironment;
    // The helper leads a process group of its own, as when run from a shell,
    // so a signal can go to its whole group.
    bool ownProcessGroup = false;

    void prepare() {
        ASSERT_TRUE(fs::exists(program)) << program;
        fs::create_directories(lock.parent_path());
        fs::permissions(lock.parent_path(), fs::perms::owner_all);
        fs::create_directories(storeFolder());
        fs::permissions(storeFolder(), fs::perms::owner_all);
    }

    std::shared_ptr<UserDefaults> settings() {
        return std::make_shared<PlistFileUserDefaults>("app.kestrovel.mac", home.library() / "Preferences");
    }

    std::vector<std::string> environment(const std::string& zone) const {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const auto eq = entry.find('=');
            if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        vars["TZ"] = zone;
        vars["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.path() / "no-bus").string();
        vars.erase("KESTROVEL_OSASCRIPT");
        for (const auto& [name, value] : extraEnvironment)
            vars[name] = value;
        std::vector<std::string> out;
        for (const auto& [name, value] : vars)
            out.push_back(name + "=" + value);
        return out;
    }

    std::unique_ptr<ChildProcess> start(const std::string& zone, const fs::path& exe = {}) {
        return std::make_unique<ChildProcess>(exe.empty() ? program : exe, std::vector<std::string>{}, "/dev/null",
                                              environment(zone), std::nullopt, ownProcessGroup);
    }

    // Runs one pass to its end; its exit status, or -1 when it did not end
    // within the bound (a hang).
    int runPass(const std::string& zone, double bound = 90, const fs::path& exe = {}) {
        auto child = start(zone, exe);
        const auto status = child->waitFor(bound);
        if (!status) return -1;
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    }

    // Every line the helpers wrote to their daily log files.
    std::string log() const {
        std::string all;
        const fs::path folder = home.library() / "Logs" / "KestrovelScheduler";
        std::error_code ec;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder, ec))
            files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files)
            all += readFile(f);
        return all;
    }
    bool logged(const std::string& part) const { return log().find(part) != std::string::npos; }
    std::size_t loggedCount(const std::string& part) const {
        const std::string text = log();
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    HeartbeatStateStore store() { return HeartbeatStateStore(fastFileOpener(storeFile())); }
};

inline std::string iso(double t) {
    return JSONCoders::iso8601String(t);
}

// Signed in through the stand-in auth service (the session in the real
// keyring, removed again at the end), the heartbeat stand-in accepting that
// session, test mode on (the built-in fixture set), a delivery handle and
// consent, and the recording osascript.
struct SignedInScan {
    HelperKit& kit;
    standin::AuthStandIn auth;
    std::unique_ptr<standin::HeartbeatStandIn> service;
    std::unique_ptr<KeychainStore> item;
    fs::path record;

    explicit SignedInScan(HelperKit& k) : kit(k) {}
    ~SignedInScan() {
        try {
            if (item) item->deleteItem();
            KeychainStore("app.kestrovel.mac", "device-key", std::string(KeychainStore::kestrovelSharedAccessGroup))
                .deleteItem();
        } catch (...) {
        }
    }

    // Sets everything up; `script` adds the service's replies before it starts.
    void prepare(const std::function<void(standin::HeartbeatStandIn&)>& script) {
        auth.start();
        const AuthSession session =
            SupabaseAuthMapping::toAuthSession(SupabaseAuthAPI::parseSession(auth.mintSession(3600), 0));
        service = std::make_unique<standin::HeartbeatStandIn>(session.accessToken);
        script(*service);
        service->start();

        item = std::make_unique<KeychainStore>(KeychainService::kestrovel, AuthService::keychainAccount,
                                               std::string(KeychainStore::kestrovelSharedAccessGroup));
        item->set(session.encode());

        auto defaults = kit.settings();
        defaults->setString("KV_SERVER_URL", service->baseURL());
        defaults->setString("KV_SUPABASE_URL", auth.baseURL());
        defaults->setString("KV_SUPABASE_ANON_KEY", standin::AuthStandIn::defaultAnonKey);
        defaults->setBool("appConfig.testMode", true);
        defaults->setString("appConfig.userIMessageHandle", "+15555550100");
        defaults->setBool("appConfig.imessageDeliveryConsentAccepted", true);
        record = kit.home.path() / "osascript.record";
        kit.extraEnvironment["DBUS_SESSION_BUS_ADDRESS"] = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        kit.extraEnvironment["KESTROVEL_OSASCRIPT"] = (binaryDir() / "tools" / "osascript" / "osascript").string();
        kit.extraEnvironment["KESTROVEL_OSASCRIPT_RECORD"] = record.string();
    }
};

} // namespace kestrovel::test
