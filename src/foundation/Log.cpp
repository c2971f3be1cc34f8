/*
 * Every log call except debug passes through emit(), which redacts the message once and sends that
 * same text to the system log, to the shared file sink, to crash reporting for errors when it is
 * enabled, and to an optional observer. Redaction runs a fixed series of regex passes over
 * sanitised UTF-8: bearer tokens, three-part tokens, JSON string pairs, email addresses, then
 * key=value pairs. Pairs keep their key and the character count of their value unless the key is
 * on the allow-list. Cheap scans before the bearer, token, JSON, address and pair passes skip work
 * without changing the result. The compiled patterns and the allow-list are function-local statics
 * built on first use.
 */
#include "foundation/Log.h"

#include "foundation/CrashReporting.h"
#include "foundation/FileLogSink.h"
#include "foundation/Text.h"
#include "platform/SystemLog.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kestrovel {

namespace {

constexpr std::string_view kSubsystem = "app.kestrovel.mac";
constexpr std::string_view kCategory = "heartbeat";

// Keys whose values carry no personal content and stay readable in logs.
constexpr std::array<std::string_view, 50> kAllowedKeys = {"id",
                                                           "threadId",
                                                           "channel",
                                                           "ts",
                                                           "route",
                                                           "path",
                                                           "method",
                                                           "status",
                                                           "count",
                                                           "items",
                                                           "bytes",
                                                           "model",
                                                           "pass",
                                                           "latency",
                                                           "latencyMs",
                                                           "attempt",
                                                           "attempts",
                                                           "level",
                                                           "subsystem",
                                                           "category",
                                                           "errorCode",
                                                           "code",
                                                           "deviceUUID",
                                                           "runId",
                                                           "scheduledSlotAt",
                                                           "schedule_kind",
                                                           "trigger_source",
                                                           "triggerSource",
                                                           "buildMode",
                                                           "appVersion",
                                                           "inputTokens",
                                                           "outputTokens",
                                                           "costUsd",
                                                           "slot",
                                                           "source",
                                                           "since",
                                                           "body_len",
                                                           "errno",
                                                           "env",
                                                           "environment",
                                                           "heartbeats_enabled",
                                                           "sort_provider",
                                                           "candidates",
                                                           "elapsed",
                                                           "threshold",
                                                           "date_sent_raw",
                                                           "latest_source",
                                                           "watermark_candidate",
                                                           "truncated",
                                                           "result"};

const std::unordered_set<std::string_view>& allowedKeys() {
    // Built once from the array; the views point at string literals, which live for the whole
    // program, so the set's entries never dangle.
    static const std::unordered_set<std::string_view> keys(kAllowedKeys.begin(), kAllowedKeys.end());
    return keys;
}

// An empty pattern makes its pass return the text unchanged while the other passes still run.
struct Patterns {
    std::optional<text::Regex> bearer;
    std::optional<text::Regex> jwt;
    std::optional<text::Regex> jsonPair;
    std::optional<text::Regex> jsonTail;
    std::optional<text::Regex> email;
    std::optional<text::Regex> keyValue;
};

const Patterns& patterns() {
    // jsonPair matches a quoted key and a complete quoted value, escaped quotes included; jsonTail
    // matches the same shape with the value running unterminated to the end of the text. keyValue
    // takes a value up to the next comma, the next whitespace-led key=, or the end.
    static const Patterns p{
        text::Regex::compile(R"((?i)Bearer\s+[A-Za-z0-9._\-+/=]+)"),
        text::Regex::compile(R"(\b[A-Za-z0-9_\-]{20,}\.[A-Za-z0-9_\-]{20,}\.[A-Za-z0-9_\-]{20,}\b)"),
        text::Regex::compile(R"rx("(\w+)"\s*:\s*"((?:\\.|[^"\\])*)")rx"),
        text::Regex::compile(R"rx("(\w+)"\s*:\s*"((?:\\.|[^"\\])*)$)rx"),
        text::Regex::compile(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})"),
        text::Regex::compile(R"((\w+)=([^,\s][^,]*?)(?=\s+\w+=|,|$))"),
    };
    return p;
}

std::string replaceEvery(const std::optional<text::Regex>& re, std::string input, std::string_view with) {
    if (!re) return input;
    return re->replaceAll(input, with);
}

// Characters as the user sees them; plain ASCII without CR LF is one per byte,
// which spares the break iterator for the common case.
std::size_t characters(std::string_view value) {
    bool ascii = true;
    for (std::size_t i = 0; i < value.size() && ascii; ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        // A CR LF pair is two bytes but one user-perceived character, so it forces the full count.
        // For example, "a\r\nb" is 4 bytes but 3 characters.
        if (c >= 0x80 || (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n')) ascii = false;
    }
    return ascii ? value.size() : text::characterCount(value);
}

// Cheap tests that rule a step out before its pattern runs. Each is a
// necessary condition for the pattern to match, so skipping changes nothing.
bool mayHoldBearer(std::string_view s) {
    static constexpr std::string_view word = "bearer";
    if (s.size() < word.size()) return false;
    for (std::size_t i = 0; i + word.size() <= s.size(); ++i) {
        std::size_t k = 0;
        // OR-ing 0x20 folds uppercase ASCII letters to lowercase and leaves bytes at or above 0x80
        // above it, so any casing of the word passes, matching the pattern's case-insensitive
        // flag.
        while (k < word.size() && (static_cast<char>(s[i + k] | 0x20) == word[k]))
            ++k;
        if (k == word.size()) return true;
    }
    return false;
}

bool isTokenChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A token needs a run of token characters and dots at least 62 long with two dots.
bool mayHoldJWT(std::string_view s) {
    std::size_t run = 0, dots = 0;
    for (char c : s) {
        if (isTokenChar(c) || c == '.') {
            ++run;
            if (c == '.') ++dots;
            // Three parts of at least 20 characters joined by two dots give 20+1+20+1+20 = 62, so
            // a shorter run or one with fewer dots cannot match.
            if (run >= 62 && dots >= 2) return true;
        } else {
            // Any other character ends the run, since the pattern's parts hold only token
            // characters and the dots between them.
            run = dots = 0;
        }
    }
    return false;
}

// These are exactly the address pattern's local-part class; the domain class below adds only the
// dot.
bool isLocalChar(char c) {
    return isTokenChar(c) || c == '.' || c == '%' || c == '+';
}
bool isDomainChar(char c) {
    return isTokenChar(c) || c == '.';
}

// The address pattern has no anchors and no character class holds '@', so
// every match lies within the local run before one '@' and the domain run
// after it. Running it on those short windows gives the same matches as on
// the whole text without the cost of trying every start position of long
// words.
std::string replaceAddresses(const std::optional<text::Regex>& re, std::string input) {
    if (!re || input.find('@') == std::string::npos) return input;
    struct Span {
        std::size_t begin, end;
    };
    std::vector<Span> found;
    std::size_t searchFrom = 0;
    for (std::size_t at = input.find('@'); at != std::string::npos; at = input.find('@', at + 1)) {
        // An '@' inside the previous match has already been covered, so it starts no new window.
        if (at < searchFrom) continue;
        std::size_t begin = at;
        // The walk back stops at searchFrom, so a window never reaches into an earlier match; the
        // spans stay disjoint and in ascending order.
        while (begin > searchFrom && isLocalChar(input[begin - 1]))
            --begin;
        // With no local character before the '@' nothing can match here.
        if (begin == at) continue;
        std::size_t end = at + 1;
        while (end < input.size() && isDomainChar(input[end]))
            ++end;
        const std::string_view window(input.data() + begin, end - begin);
        // Each window holds exactly one '@', because neither character class contains it, so at
        // most one address fits and the first match is the only one.
        if (auto m = re->firstMatch(window)) {
            // Group 0 offsets are relative to the window, so begin shifts them back into the whole
            // text.
            found.push_back({begin + static_cast<std::size_t>(m->groups[0].begin),
                             begin + static_cast<std::size_t>(m->groups[0].end)});
            searchFrom = found.back().end;
        }
    }
    for (auto it = found.rbegin(); it != found.rend(); ++it)
        input.replace(it->begin, it->end - it->begin, "<email>");
    return input;
}

// Replaces each pair whose key is not allowed, visiting matches from the
// last to the first so earlier ranges stay valid while the text changes.
template <class Build> std::string redactPairs(const std::optional<text::Regex>& re, std::string input, Build build) {
    if (!re) return input;
    const auto matches = re->findAll(input);
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        // A match lacking either the key or the value group is left as it is.
        if (it->groups.size() < 3 || !it->groups[1].matched() || !it->groups[2].matched()) continue;
        const std::string key(it->group(input, 1));
        if (allowedKeys().contains(key)) continue;
        // Counted in user-perceived characters, not bytes, so a two-byte letter counts once.
        const std::size_t n = characters(it->group(input, 2));
        const auto begin = static_cast<std::size_t>(it->groups[0].begin);
        const auto end = static_cast<std::size_t>(it->groups[0].end);
        input.replace(begin, end - begin, build(key, n));
    }
    return input;
}

std::string redactJSONPairs(std::string input, const std::optional<text::Regex>& re, std::string_view closing) {
    return redactPairs(re, std::move(input), [closing](const std::string& key, std::size_t n) {
        // For example, "name":"Ann" becomes "name":"<name:3>". With an empty closing, a tail such
        // as "name":"An at the end of the text becomes "name":"<name:2> and gains no closing
        // quote.
        std::string out = "\"" + key + "\":\"<" + key + ":" + std::to_string(n) + ">";
        out += closing;
        return out;
    });
}

std::string redactKeyValuePairs(std::string input, const std::optional<text::Regex>& re) {
    return redactPairs(re, std::move(input), [](const std::string& key, std::size_t n) {
        // For example, token=abc12 becomes token=<token:5>, while status=200 stays because status
        // is on the allow-list.
        return key + "=<" + key + ":" + std::to_string(n) + ">";
    });
}

std::mutex g_observerMutex;
Log::Observer g_observer;

std::string_view levelWord(LogLevel level) {
    switch (level) {
    case LogLevel::info:
        return "info";
    case LogLevel::warning:
        return "warning";
    case LogLevel::error:
        return "error";
    }
    // Reached only for a value outside the three enumerators.
    return "info";
}

void emit(LogLevel level, std::string_view message) {
    const std::string r = Log::redact(message);

    // The system log gets two types here: warnings go out as errors, the same as errors.
    platform::SystemLog::write(
        level == LogLevel::info ? platform::SystemLog::Type::info : platform::SystemLog::Type::error, r);

    // The time is taken now, on the caller's thread; the write happens later.
    FileLogSink& sink = FileLogSink::shared();
    sink.submit(sink.now(), levelWord(level), kSubsystem, kCategory, r);

    // Only errors reach crash reporting, and only in redacted form.
    if (level == LogLevel::error && CrashReporting::isEnabled()) CrashReporting::captureMessage(r);

    // The observer is copied under the lock and called after the lock is released, so an observer
    // may call setObserver without deadlocking.
    Log::Observer obs;
    {
        std::lock_guard lock(g_observerMutex);
        obs = g_observer;
    }
    if (obs) obs(level, r);
}

} // namespace

// Debug messages are dropped entirely: no redaction, no output, no observer call.
void Log::debug(std::string_view) {}
void Log::info(std::string_view m) {
    emit(LogLevel::info, m);
}
void Log::warning(std::string_view m) {
    emit(LogLevel::warning, m);
}
void Log::error(std::string_view m) {
    emit(LogLevel::error, m);
}

std::string Log::redact(std::string_view message) {
    const Patterns& p = patterns();
    // Offsets below are byte offsets into valid UTF-8.
    std::string s = text::sanitizeUtf8(message);
    // Token passes run first, so a bearer value is already a placeholder before the pair passes
    // look at the text. For example, "Authorization: Bearer abc.def" becomes "Authorization:
    // Bearer <redacted>".
    if (mayHoldBearer(s)) s = replaceEvery(p.bearer, std::move(s), "Bearer <redacted>");
    if (mayHoldJWT(s)) s = replaceEvery(p.jwt, std::move(s), "<redacted-jwt>");
    // A JSON pair needs both a quote and a colon, so text lacking either skips both passes.
    if (s.find('"') != std::string::npos && s.find(':') != std::string::npos) {
        s = redactJSONPairs(std::move(s), p.jsonPair, "\"");
        // Runs after complete pairs are replaced, so what is left for it is a last value cut off
        // before its closing quote.
        s = redactJSONPairs(std::move(s), p.jsonTail, "");
    }
    s = replaceAddresses(p.email, std::move(s));
    // The key=value pattern needs an '=', so text without one skips this last pass.
    if (s.find('=') != std::string::npos) s = redactKeyValuePairs(std::move(s), p.keyValue);
    return s;
}

void Log::setObserver(Observer observer) {
    std::lock_guard lock(g_observerMutex);
    // Takes effect for the next emit; a call already past its copy still uses the previous
    // observer.
    g_observer = std::move(observer);
}

} // namespace kestrovel
