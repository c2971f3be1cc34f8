/*
 * Delivers text as iMessages by handing AppleScript to osascript, or to an injected runner, and
 * turns the outcome into MessagesSenderError or CancellationError. send, sendOnboardingTest and
 * requestAutomationGrant all go through runScript, which records the Automation outcome in the
 * defaults and counts running scripts under m_abandonLock. abandonWaits trips m_abandon: runScript
 * then refuses new scripts, and runProcess passes its token to the child process as the expire
 * token. compose builds the brief text from blurbs, using the ICU relative-date formatter and
 * local-calendar helpers defined here.
 */
#include "sources/MessagesSender.h"

#include "foundation/AppConfig.h"
#include "foundation/CancellationError.h"
#include "foundation/DateKit.h"
#include "foundation/HeartbeatRuntimeConfig.h"
#include "foundation/Text.h"
#include "platform/ProcessRunner.h"
#include "platform/UserDefaults.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/uchar.h>

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <mutex>

namespace kestrovel {

namespace {

// Gives the case name passed to Error; the final return only covers a value outside the enum.
const char* kindName(MessagesSenderError::Kind kind) {
    switch (kind) {
    case MessagesSenderError::Kind::scriptFailed:
        return "scriptFailed";
    case MessagesSenderError::Kind::timedOut:
        return "timedOut";
    case MessagesSenderError::Kind::emptyHandle:
        return "emptyHandle";
    case MessagesSenderError::Kind::emptyText:
        return "emptyText";
    case MessagesSenderError::Kind::permissionDenied:
        return "permissionDenied";
    }
    return "unknown";
}

// osascript reports a refused Apple event in words, or by its number -1743.
bool isPermissionFailure(const std::string& standardError) {
    // The words are matched case-insensitively through the lowercased copy, and the error number
    // on the unchanged text.
    const std::string lower = text::lowercased(standardError);
    return lower.find("not authorized") != std::string::npos || standardError.find("-1743") != std::string::npos ||
           lower.find("not allowed assistive access") != std::string::npos;
}

// A script of this many bytes or more is fed through standard input rather than as an argument.
constexpr std::size_t kLongestArgument = 128 * 1024;

constexpr const char* kHeader = "\u26A1\u23F1 Kestrovel:";
// Test mode puts a marker line above the usual header.
constexpr const char* kTestModeHeader = "\U0001F9EA TEST MODE\n\u26A1\u23F1 Kestrovel:";

// Only the English phrases of a relative date in the abbreviated, numeric
// style are needed, so one formatter serves every call under a lock.
class RelativeAgeFormatter {
public:
    // Returns an empty string when the formatter could not be built or formatting fails;
    // UDAT_DIRECTION_LAST gives the phrasing of a past time.
    std::string phrase(double quantity, UDateRelativeUnit unit) {
        std::lock_guard lock(m_mutex);
        if (!m_formatter) return {};
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString out;
        m_formatter->format(quantity, UDAT_DIRECTION_LAST, unit, out, status);
        if (U_FAILURE(status)) return {};
        std::string utf8;
        out.toUTF8String(utf8);
        return utf8;
    }

    // A function-local static, so it is built once, on first use, and that construction is
    // thread-safe.
    static RelativeAgeFormatter& shared() {
        static RelativeAgeFormatter formatter;
        return formatter;
    }

private:
    // On failure the pointer is reset, and every later phrase call returns an empty string instead
    // of using a half-built formatter.
    RelativeAgeFormatter() {
        UErrorCode status = U_ZERO_ERROR;
        m_formatter = std::make_unique<icu::RelativeDateTimeFormatter>(icu::Locale("en_US"), nullptr, UDAT_STYLE_SHORT,
                                                                       UDISPCTX_CAPITALIZATION_NONE, status);
        if (U_FAILURE(status)) m_formatter.reset();
    }

    std::mutex m_mutex;
    std::unique_ptr<icu::RelativeDateTimeFormatter> m_formatter;
};

// Whole local calendar days from `from` to `to` (`to` later), as a calendar
// counts them, so a day with a clock change still counts as one.
int localDaysBetween(double from, double to) {
    // plusDays(n) rebuilds the same local wall time n days later from the components. The estimate
    // from elapsed seconds is then corrected in both directions: from 10:00 to 09:00 three days on
    // gives 2; across a 23-hour day, 10:00 to 10:00 next day gives an estimate of 0, which the
    // upward loop raises to 1.
    const auto c = date::localComponents(from);
    auto plusDays = [&](int days) {
        return date::fromLocalComponents(c.year, c.month, c.day + days, c.hour, c.minute, c.second) +
               c.millisecond / 1000.0;
    };
    int days = static_cast<int>((to - from) / 86400);
    while (days > 0 && plusDays(days) > to)
        --days;
    while (plusDays(days + 1) <= to)
        ++days;
    return days;
}

// Weeks use integer division, so 13 days reads as one week. The hour case is reached only when
// more than 24 hours passed without a full calendar day, as over a 25-hour day.
std::string relativePhrase(double itemTs, double now) {
    const int days = localDaysBetween(itemTs, now);
    if (days >= 7) return RelativeAgeFormatter::shared().phrase(days / 7, UDAT_RELATIVE_WEEKS);
    if (days >= 1) return RelativeAgeFormatter::shared().phrase(days, UDAT_RELATIVE_DAYS);
    // A day shortened by a clock change: the hours are what is left.
    return RelativeAgeFormatter::shared().phrase(static_cast<int>((now - itemTs) / 3600), UDAT_RELATIVE_HOURS);
}

// "MMM d" of the local date, in the fixed English month names.
std::string monthDay(double t) {
    // The modulo keeps the index inside the table for months 1 to 12.
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto c = date::localComponents(t);
    return std::string(months[(c.month - 1) % 12]) + " " + std::to_string(c.day);
}

// No label when the timestamp is missing or the item is at most a day old; the negated test also
// refuses a future time and NaN. Under 14 days (1,209,600 s) gives a relative phrase; older gives
// the date, as in "[Mar 4]".
std::optional<std::string> ageLabel(std::optional<double> itemTs, double now) {
    if (!itemTs) return std::nullopt;
    const double age = now - *itemTs;
    if (!(age > 86400)) return std::nullopt;
    if (age < 1209600) return "[" + relativePhrase(*itemTs, now) + "]";
    return "[" + monthDay(*itemTs) + "]";
}

// Four decimals, so 0.0123456 prints as "0.0123".
std::string money(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", value);
    return buf;
}

// A stage appears only when its input count is present; missing output or cost print as 0. With
// Sort at 1200 in, 300 out, $0.0021 and nothing else, the line reads "⏱ Sort 1200→300 $0.0021 ·
// Total $0.0021". No reported stage gives nothing.
std::optional<std::string> usageLine(const MessagesSender::HeartbeatUsage& usage) {
    std::string parts;
    double total = 0;
    auto stage = [&](const char* name, const std::optional<std::int64_t>& input,
                     const std::optional<std::int64_t>& output, const std::optional<double>& cost) {
        if (!input) return;
        if (!parts.empty()) parts += " \u00B7 ";
        parts += name;
        parts += ' ';
        parts += std::to_string(*input);
        parts += "\u2192";
        parts += std::to_string(output.value_or(0));
        parts += " $";
        parts += money(cost.value_or(0));
        total += cost.value_or(0);
    };
    stage("Sort", usage.sortInputTokens, usage.sortOutputTokens, usage.sortCostUsd);
    stage("Deep", usage.deepInputTokens, usage.deepOutputTokens, usage.deepCostUsd);
    stage("Rank", usage.rankInputTokens, usage.rankOutputTokens, usage.rankCostUsd);
    if (parts.empty()) return std::nullopt;
    return "\u23F1 " + parts + " \u00B7 Total $" + money(total);
}

// Space separators and tabs only: a notification sender keeps its line breaks.
std::string trimSpacesAndTabs(std::string_view s) {
    // Decoded to code points so multi-byte space separators are recognized; line breaks are not in
    // the space-separator category and so stay.
    const std::u32string u = text::toUtf32(s);
    auto isSpace = [](char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; };
    std::size_t begin = 0, end = u.size();
    while (begin < end && isSpace(u[begin]))
        ++begin;
    while (end > begin && isSpace(u[end - 1]))
        --end;
    return text::fromUtf32(std::u32string_view(u).substr(begin, end - begin));
}

} // namespace

// The standard error text is kept as the Error text, which standardError() returns; the exit code
// is stored beside it.
MessagesSenderError::MessagesSenderError(Kind kind, std::int32_t exitCode, std::string standardError)
    : Error("MessagesSenderError", kindName(kind), static_cast<int>(kind), std::move(standardError)), m_errorKind(kind),
      m_exitCode(exitCode) {}

MessagesSender::MessagesSender(ScriptRunner runner, std::shared_ptr<UserDefaults> defaults, double productionTimeout,
                               double testTimeout)
    : m_runner(std::move(runner)), m_defaults(std::move(defaults)), m_productionTimeout(productionTimeout),
      m_testTimeout(testTimeout) {}

std::shared_ptr<MessagesSender> MessagesSender::live() {
    return std::make_shared<MessagesSender>(ScriptRunner{}, HeartbeatRuntimeConfig::sharedDefaults(),
                                            liveProductionTimeout, liveTestTimeout);
}

// Works byte by byte; every byte of a multi-byte UTF-8 character is 0x80 or above, so it never
// equals a backslash or quote and is copied intact.
std::string MessagesSender::escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

// The message goes through the first service of type iMessage; both the handle and the text are
// escaped, so a quote in either stays inside its literal.
std::string MessagesSender::buildScript(std::string_view text, std::string_view handle) {
    std::string script = "tell application \"Messages\"\n"
                         "    set targetService to first service whose service type = iMessage\n"
                         "    set targetBuddy to participant \"";
    script += escape(handle);
    script += "\" of targetService\n    send \"";
    script += escape(text);
    script += "\" to targetBuddy\nend tell";
    return script;
}

// The handle is checked first, so a call with both blank throws emptyHandle; the trimmed text, not
// the original, is what is sent.
void MessagesSender::send(const std::string& text, const std::string& handle, std::stop_token stop) {
    const std::string h = text::trimmed(handle);
    const std::string t = text::trimmed(text);
    if (h.empty()) throw MessagesSenderError::emptyHandle();
    if (t.empty()) throw MessagesSenderError::emptyText();
    runScript(buildScript(t, h), m_productionTimeout, std::move(stop));
}

void MessagesSender::sendOnboardingTest(const std::string& handle, std::stop_token stop) {
    const std::string h = text::trimmed(handle);
    if (h.empty()) throw MessagesSenderError::emptyHandle();
    runScript(buildScript(onboardingTestBody, h), m_testTimeout, std::move(stop));
}

// The empty timeout becomes an infinite limit in runProcess.
void MessagesSender::requestAutomationGrant(std::stop_token stop) {
    runScript(automationProbeScript, std::nullopt, std::move(stop));
}

// The NUL check runs before the waiting count goes up. The check of m_abandon and the increment
// share one lock with abandonWaits, so a script is either counted before the stop or refused after
// it; the Waiting guard lowers the count on every exit, throws included.
void MessagesSender::runScript(const std::string& script, std::optional<double> timeout, std::stop_token stop) {
    // A NUL would cut the script short in the argument vector, so what runs
    // would differ from what was built.
    if (script.find('\0') != std::string::npos) throw platform::ProcessLaunchError("script contains a NUL character");
    {
        std::lock_guard lock(m_abandonLock);
        if (m_abandon.stop_requested()) throw CancellationError();
        ++m_waiting;
    }
    struct Waiting {
        MessagesSender& sender;
        ~Waiting() {
            std::lock_guard lock(sender.m_abandonLock);
            --sender.m_waiting;
        }
    } const waiting{*this};
    // With an injected runner, the timeout and the stop token are not used.
    try {
        if (m_runner) {
            m_runner(script);
        } else {
            runProcess(script, timeout, std::move(stop));
        }
    } catch (const MessagesSenderError& e) {
        if (e.errorKind() == MessagesSenderError::Kind::permissionDenied && m_defaults)
            m_defaults->setString(AppConfig::automationLastKnownKey, "denied");
        throw;
    }
    // Reached only when the script ran without throwing.
    if (m_defaults) m_defaults->setString(AppConfig::automationLastKnownKey, "granted");
}

// The stop is permanent: a stop_source cannot be reset, so every later runScript on this sender
// throws CancellationError.
bool MessagesSender::abandonWaits() {
    std::lock_guard lock(m_abandonLock);
    m_abandon.request_stop();
    return m_waiting > 0;
}

bool MessagesSender::isWaiting() const {
    std::lock_guard lock(m_abandonLock);
    return m_waiting > 0;
}

// A token stopped before the launch throws at once, without starting a process.
void MessagesSender::runProcess(const std::string& script, std::optional<double> timeout, std::stop_token stop) {
    if (stop.stop_requested()) throw CancellationError();
    platform::ProcessOptions options;
    // A missing timeout means no limit, expressed as infinity.
    options.timeoutSeconds = timeout ? *timeout : std::numeric_limits<double>::infinity();
    options.terminateGraceSeconds = killGraceSeconds;
    options.stop = std::move(stop);
    // Only the caller's token may stop a script: a brief handed to Messages
    // is let finish when the task that sent it is stopped.
    options.stopsWithCallingTask = false;
    {
        std::lock_guard lock(m_abandonLock);
        // The abandon token is read under the lock and handed to the process as expire, kept apart
        // from the caller's stop token.
        options.expire = m_abandon.get_token();
    }
    std::vector<std::string> arguments = {"-e", script};
    // Linux takes no single argument beyond 128 KiB; osascript reads a
    // script given no -e argument from its standard input instead.
    if (script.size() >= kLongestArgument) {
        arguments.clear();
        options.standardInput = script;
    }
    // Checks are ordered: a stop or no launch first, then success, which wins even when the time
    // ran out, then the timeout, then failures.
    const auto result = platform::ProcessRunner::run(platform::osascriptPath(), arguments, options);

    // Abandoned before osascript started: nothing reached Messages.
    if (result.stopped || !result.started) throw CancellationError();
    // A script that finished as its time ran out did its work.
    if (result.exitStatus == 0) return;
    if (result.timedOut) throw MessagesSenderError::timedOut();
    // Non-zero exit status when there is one, otherwise the terminating signal, otherwise -1.
    const std::int32_t status = result.exitStatus ? *result.exitStatus : result.terminatingSignal.value_or(-1);
    const std::string standardError = text::isValidUtf8(result.standardError) ? result.standardError : std::string();
    // Standard error that is not valid UTF-8 was replaced by an empty string, so it can only end
    // as scriptFailed.
    if (isPermissionFailure(standardError)) throw MessagesSenderError::permissionDenied();
    throw MessagesSenderError::scriptFailed(status, standardError);
}

// Matches the four identifiers exactly; any other identifier, including a different case, gets the
// bullet.
std::string_view MessagesSender::channelEmoji(std::string_view channel) {
    if (channel == "apple_mail") return "\u2709\uFE0F";
    if (channel == "imessage") return "\U0001F4AC";
    if (channel == "notifications") return "\U0001F514";
    if (channel == "calendar") return "\U0001F4C5";
    return "\u2022";
}

// An empty list returns before now is called, and now is read once so every age label uses the
// same reference time.
std::optional<std::string> MessagesSender::compose(const std::vector<ComposeBlurb>& blurbs, bool testMode,
                                                   const std::optional<HeartbeatUsage>& usage,
                                                   const std::function<double()>& now) {
    if (blurbs.empty()) return std::nullopt;
    const double reference = now();
    std::string out = testMode ? kTestModeHeader : kHeader;
    for (const auto& b : blurbs) {
        out += '\n';
        out += channelEmoji(b.channel);
        out += ' ';
        // The sender is shown only on notification lines, and is left out when nothing remains
        // after trimming spaces and tabs.
        if (b.channel == "notifications" && b.sender) {
            const std::string sender = trimSpacesAndTabs(*b.sender);
            if (!sender.empty()) {
                out += sender;
                out += ": ";
            }
        }
        if (auto label = ageLabel(b.itemTs, reference)) {
            out += *label;
            out += ' ';
        }
        // The blurb is appended unchanged; escaping for AppleScript happens later, when
        // buildScript wraps the whole brief.
        out += b.blurb;
    }
    // The usage line is added only in test mode, and only when at least one stage reported an
    // input count.
    if (testMode && usage && usage->hasAny()) {
        if (auto line = usageLine(*usage)) {
            out += '\n';
            out += *line;
        }
    }
    return out;
}

} // namespace kestrovel
