/*
 * Turns an agent property list from the bundle into a systemd user service and timer. It reads and
 * checks Label, BundleProgram and StartCalendarInterval, then renders the text of both unit files.
 * status asks systemctl is-enabled about the timer; registerAgent writes both units, reloads and
 * enables the timer; unregisterAgent disables it, deletes the files and reloads. Every systemctl
 * call runs with --user under a time-out and an output limit, and in register and unregister a
 * launch failure becomes a SchedulerAgentError.
 */
#include "scan/SystemdAgentRegistry.h"

#include "foundation/Text.h"
#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "platform/ProcessRunner.h"
#include "platform/PropertyList.h"
#include "sources/MessagesSender.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kestrovel {

namespace fs = std::filesystem;

namespace {

// A label must start with this prefix and continue past it; the rest becomes the unit name.
constexpr std::string_view kLabelPrefix = "app.kestrovel.mac.";
constexpr double kSystemctlTimeoutSeconds = 30;
// After the stop signal a pass may still wait out a brief's send it has
// handed to Messages; then it records the run and writes out its log.
constexpr double kRecordAfterSendSeconds = 30;

// The stop time-out adds the longest production send, its kill grace and the time to record,
// rounded up to whole seconds for TimeoutStopSec.
int stopTimeoutSeconds() {
    return static_cast<int>(
        std::ceil(MessagesSender::liveProductionTimeout + MessagesSender::killGraceSeconds + kRecordAfterSendSeconds));
}

platform::ProcessResult systemctl(const fs::path& program, std::vector<std::string> arguments) {
    // Every call goes to the user's service manager, never the system one.
    arguments.insert(arguments.begin(), "--user");
    platform::ProcessOptions options;
    options.timeoutSeconds = kSystemctlTimeoutSeconds;
    options.outputLimit = 64 * 1024;
    return platform::ProcessRunner::run(program, arguments, options);
}

// A result with no exit status, such as a timed-out one, fails too: an empty optional never equals
// 0.
bool succeeded(const platform::ProcessResult& r) {
    return r.exitStatus == 0;
}

std::string failureText(const std::string& what, const platform::ProcessResult& r) {
    // systemctl's own error text wins; only when it is blank does the message fall back to "timed
    // out" or to the exit status, or -1 when there is none.
    std::string words = text::trimmed(text::sanitizeUtf8(r.standardError));
    if (words.empty()) words = r.timedOut ? "timed out" : "exit status " + std::to_string(r.exitStatus.value_or(-1));
    return what + ": " + words;
}

// Allows only the prefix plus at least one letter, digit, dot, hyphen or underscore, with no "..",
// so the label can become a file name in the unit folder.
bool isSafeLabel(std::string_view label) {
    if (label.size() <= kLabelPrefix.size() || label.substr(0, kLabelPrefix.size()) != kLabelPrefix) return false;
    for (char c : label)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    return label.find("..") == std::string_view::npos;
}

// A path as one ExecStart word: quoted, with systemd's specifier and
// variable characters doubled. Nothing for a path a unit file cannot carry.
std::optional<std::string> execWord(const fs::path& path) {
    std::string out = "\"";
    for (char c : path.string()) {
        const auto u = static_cast<unsigned char>(c);
        // A unit file line cannot hold control characters, so a path that contains one gets no
        // ExecStart word.
        if (u < 0x20 || u == 0x7F) return std::nullopt;
        // Backslash escapes quotes and backslashes inside the quotes, and % and $ are doubled
        // against expansion; for example, /opt/a%b becomes "/opt/a%%b".
        if (c == '"' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        if (c == '$') out += '$';
        out += c;
    }
    return out + "\"";
}

// Pads to two digits, so 8 gives "08"; the fields passed here are range-checked and never
// negative.
std::string twoDigits(int64_t v) {
    return (v < 10 ? "0" : "") + std::to_string(v);
}

// One StartCalendarInterval dictionary as an OnCalendar expression; missing
// keys are wildcards, as launchd reads them.
std::optional<std::string> onCalendar(const PlistValue& entry) {
    if (!entry.asDictionary()) return std::nullopt;
    // An absent key stays a wildcard and passes; a present key that is not an integer or is out of
    // range rejects the whole entry.
    auto field = [&](const char* key, int64_t lo, int64_t hi, std::optional<int64_t>& out) {
        const PlistValue* v = entry.find(key);
        if (!v) return true;
        if (!v->asInteger() || *v->asInteger() < lo || *v->asInteger() > hi) return false;
        out = *v->asInteger();
        return true;
    };
    std::optional<int64_t> minute, hour, day, weekday, month;
    // Weekday accepts 0 through 7 because both 0 and 7 mean Sunday, as the table below has them.
    if (!field("Minute", 0, 59, minute) || !field("Hour", 0, 23, hour) || !field("Day", 1, 31, day) ||
        !field("Weekday", 0, 7, weekday) || !field("Month", 1, 12, month))
        return std::nullopt;
    static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    std::string s;
    if (weekday) s += std::string(kWeekdays[*weekday]) + " ";
    // Example: Hour 8 with Minute 0 gives "*-*-* 08:00:00", and adding Weekday 1 gives "Mon *-*-*
    // 08:00:00"; seconds are always 00.
    s += "*-" + (month ? twoDigits(*month) : "*") + "-" + (day ? twoDigits(*day) : "*") + " ";
    s += (hour ? twoDigits(*hour) : "*") + ":" + (minute ? twoDigits(*minute) : "*") + ":00";
    return s;
}

void writePrivateFile(const fs::path& path, const std::string& bytes) {
    // Writes to a sibling temporary file and renames it over the target, so readers see either the
    // old file or the whole new one.
    const fs::path temporary = path.string() + ".tmp";
    ::unlink(temporary.c_str());
    // A leftover temporary is unlinked first because O_EXCL would refuse it; O_NOFOLLOW refuses a
    // symbolic link there, and mode 0600 keeps the file to the user.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw SchedulerAgentError("cannot write " + path.string() + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted write is retried; a zero or failed write ends the loop, and the
        // comparison below catches the shortfall.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool ok = done == bytes.size() && ::close(fd) == 0;
    // On any failure the temporary is removed before the error is thrown, so no partial file is
    // left behind.
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        throw SchedulerAgentError("cannot write " + path.string() + ": " + std::strerror(err));
    }
}

} // namespace

// KESTROVEL_SYSTEMCTL and XDG_CONFIG_HOME count only as absolute paths; otherwise
// /usr/bin/systemctl and ~/.config apply, with units under systemd/user.
SystemdAgentRegistry SystemdAgentRegistry::live() {
    Locations where;
    const char* program = std::getenv("KESTROVEL_SYSTEMCTL");
    where.systemctl = program && program[0] == '/' ? fs::path(program) : fs::path("/usr/bin/systemctl");
    // The bundle root sits two levels above Info.plist; without it unitsFor yields nothing, and
    // every status reads notFound.
    if (auto info = platform::MainBundle::infoPlistPath()) where.bundleRoot = info->parent_path().parent_path();
    const char* config = std::getenv("XDG_CONFIG_HOME");
    where.unitFolder =
        (config && config[0] == '/' ? fs::path(config) : platform::homeDirectory() / ".config") / "systemd" / "user";
    return SystemdAgentRegistry(std::move(where));
}

std::optional<SystemdAgentRegistry::Units> SystemdAgentRegistry::unitsFor(std::string_view plistName) const {
    // A name with a slash could reach outside LaunchAgents, so it is refused.
    if (m_locations.bundleRoot.empty() || plistName.find('/') != std::string_view::npos) return std::nullopt;
    const auto plist = PropertyList::readFile(m_locations.bundleRoot / "Contents" / "Library" / "LaunchAgents" /
                                              std::string(plistName));
    if (!plist || !plist->asDictionary()) return std::nullopt;
    const PlistValue* label = plist->find("Label");
    const PlistValue* program = plist->find("BundleProgram");
    const PlistValue* interval = plist->find("StartCalendarInterval");
    if (!label || !label->asString() || !isSafeLabel(*label->asString())) return std::nullopt;
    if (!program || !program->asString() || !interval) return std::nullopt;

    const fs::path relative(*program->asString());
    // BundleProgram must be relative and have no ".." part, so the program resolves inside the
    // bundle.
    if (relative.empty() || relative.is_absolute()) return std::nullopt;
    for (const auto& part : relative)
        if (part == "..") return std::nullopt;
    const auto exec = execWord(m_locations.bundleRoot / relative);
    if (!exec) return std::nullopt;

    std::vector<std::string> calendars;
    // An array rejects the whole list on any bad entry; a bad single dictionary adds nothing and
    // fails the emptiness check below.
    if (const auto* list = interval->asArray()) {
        for (const auto& entry : *list) {
            auto c = onCalendar(entry);
            if (!c) return std::nullopt;
            calendars.push_back(*c);
        }
    } else if (auto c = onCalendar(*interval)) {
        calendars.push_back(*c);
    }
    if (calendars.empty()) return std::nullopt;

    // The label after the prefix, with dots turned into hyphens: "scheduler.test" becomes
    // "kestrovel-scheduler-test".
    std::string base = label->asString()->substr(kLabelPrefix.size());
    for (char& c : base)
        if (c == '.') c = '-';
    Units units;
    units.baseName = "kestrovel-" + base;
    // Only a lone 08:00 daily calendar gets the daily description; the rest of the unit text is
    // the same.
    const bool daily = calendars.size() == 1 && calendars[0] == "*-*-* 08:00:00";
    // At logout systemd stops the unit. Only the helper gets the TERM: it ends
    // its scan as it decides and waits for a brief it has already handed to
    // osascript, which would otherwise be killed mid-send and recorded as a
    // failed delivery. Whatever is left after the stop time-out is killed, so
    // that time-out outlasts the longest send the helper may wait for.
    units.service = "[Unit]\nDescription=Kestrovel scheduled scan\n\n[Service]\nType=oneshot\nExecStart=" + *exec +
                    "\nKillMode=mixed\nTimeoutStopSec=" + std::to_string(stopTimeoutSeconds()) + "\n";
    units.timer = std::string("[Unit]\nDescription=") +
                  (daily ? "Kestrovel daily scan at 08:00" : "Kestrovel scheduled scan") + "\n\n[Timer]\n";
    for (const auto& c : calendars)
        units.timer += "OnCalendar=" + c + "\n";
    // Persistent=true runs a missed time once the timer is active again, AccuracySec=1s keeps
    // systemd's default minute of slack off the start, and WantedBy ties the timer to
    // timers.target.
    units.timer += "Persistent=true\nAccuracySec=1s\n\n[Install]\nWantedBy=timers.target\n";
    return units;
}

bool SystemdAgentRegistry::managerReachable() const {
    try {
        // show-environment is a query with no effect, used only to see whether a user manager
        // answers.
        return succeeded(systemctl(m_locations.systemctl, {"show-environment"}));
    } catch (const platform::ProcessLaunchError&) {
        return false;
    }
}

SchedulerAgentStatus SystemdAgentRegistry::status(std::string_view plistName) const {
    const auto units = unitsFor(plistName);
    // An unconvertible property list and an unreachable manager both read as notFound; reconcile
    // then skips unregistering it and leaves the cause to registerAgent's error.
    if (!units || !managerReachable()) return SchedulerAgentStatus::notFound;
    platform::ProcessResult r;
    try {
        // The exit status of is-enabled is not checked; its printed state alone decides the
        // result.
        r = systemctl(m_locations.systemctl, {"is-enabled", units->timerName()});
    } catch (const platform::ProcessLaunchError&) {
        return SchedulerAgentStatus::notFound;
    }
    const std::string state = text::trimmed(text::sanitizeUtf8(r.standardOutput));
    if (state == "enabled") return SchedulerAgentStatus::enabled;
    if (state == "disabled") return SchedulerAgentStatus::notRegistered;
    // A masked timer cannot be enabled until it is unmasked, so it is reported as
    // requiresApproval.
    if (state == "masked" || state == "masked-runtime") return SchedulerAgentStatus::requiresApproval;
    // Our unit files exist only while registered: a missing unit is simply
    // not registered (systemd 252 says so on standard error, later ones print "not-found").
    if (state == "not-found" || (state.empty() && r.standardError.find("No such file") != std::string::npos))
        return SchedulerAgentStatus::notRegistered;
    return SchedulerAgentStatus::unknown;
}

void SystemdAgentRegistry::registerAgent(std::string_view plistName) const {
    const auto units = unitsFor(plistName);
    // All checks run before anything is written: a usable property list, then a reachable manager,
    // then the unit folder.
    if (!units) throw SchedulerAgentError("no usable agent property list " + std::string(plistName));
    if (!managerReachable()) throw SchedulerAgentError::noUserManager();
    if (!platform::createPrivateDirectories(m_locations.unitFolder))
        throw SchedulerAgentError("cannot create " + m_locations.unitFolder.string());
    // Both files are written before daemon-reload, so systemd reads them before enable names the
    // timer.
    writePrivateFile(m_locations.unitFolder / (units->baseName + ".service"), units->service);
    writePrivateFile(m_locations.unitFolder / units->timerName(), units->timer);
    try {
        auto reload = systemctl(m_locations.systemctl, {"daemon-reload"});
        if (!succeeded(reload)) throw SchedulerAgentError(failureText("daemon-reload", reload));
        // enable --now links the timer into timers.target and also starts it at once.
        auto enable = systemctl(m_locations.systemctl, {"enable", "--now", units->timerName()});
        if (!succeeded(enable)) throw SchedulerAgentError(failureText("enable", enable));
    } catch (const platform::ProcessLaunchError& e) {
        throw SchedulerAgentError(std::string("systemctl: ") + e.what());
    }
}

void SystemdAgentRegistry::unregisterAgent(std::string_view plistName) const {
    const auto units = unitsFor(plistName);
    // Unlike registerAgent, there is no reachability check here; a dead manager shows up as a
    // failed or unlaunchable disable.
    if (!units) throw SchedulerAgentError("no usable agent property list " + std::string(plistName));
    try {
        auto disable = systemctl(m_locations.systemctl, {"disable", "--now", units->timerName()});
        if (!succeeded(disable)) throw SchedulerAgentError(failureText("disable", disable));
        std::error_code ec;
        // Files are removed only after disable succeeds, and removal errors go into ec unreported,
        // so an already-missing file is no failure.
        fs::remove(m_locations.unitFolder / units->timerName(), ec);
        fs::remove(m_locations.unitFolder / (units->baseName + ".service"), ec);
        // The timer is already off; a failed reload only leaves a stale unit listed.
        systemctl(m_locations.systemctl, {"daemon-reload"});
    } catch (const platform::ProcessLaunchError& e) {
        throw SchedulerAgentError(std::string("systemctl: ") + e.what());
    }
}

} // namespace kestrovel
