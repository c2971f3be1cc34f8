/*
 * Looks up a display name for a Messages handle by building an AppleScript, running it through
 * osascript and picking a name out of its text output. resolve drives the steps. script turns the
 * handle into candidate spellings and asks every service about each one. parseOutput splits the
 * reply into rows and keeps the first usable name whose row handle matches, handlesMatch decides
 * that match, and errorSummary shortens what is logged. Every member is static and no state is
 * kept between calls.
 */
#include "sources/MessagesParticipantNameLookup.h"

#include "foundation/Log.h"
#include "foundation/PhoneHandleNormalizer.h"
#include "foundation/Text.h"
#include "platform/ProcessRunner.h"
#include "platform/TaskCancellation.h"
#include "sources/ContactNameResolver.h"
#include "sources/MessagesSender.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace kestrovel {

namespace {

// Always returns at least one piece: empty input gives one empty string, and adjacent or trailing
// separators give empty pieces; for example "a||b|" split on "|" gives "a", "", "b", "".
std::vector<std::string> split(std::string_view s, std::string_view separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = s.find(separator, start);
        if (at == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, at - start));
        start = at + separator.size();
    }
}

// May return an empty list when the normalizer offers no candidates; lowercasing lets handlesMatch
// compare the two lists with plain equality.
std::vector<std::string> lowercasedCandidates(const std::string& s) {
    auto list = PhoneHandleNormalizer::replacementCandidates(s);
    for (auto& v : list)
        v = text::lowercased(v);
    return list;
}

} // namespace

std::string MessagesParticipantNameLookup::script(const std::string& handle) {
    auto candidates = PhoneHandleNormalizer::replacementCandidates(handle);
    // With no normalized candidates the raw handle is used, so the AppleScript list is never empty
    // and the loop asks about at least one handle.
    if (candidates.empty()) candidates.push_back(handle);
    std::string list;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i) list += ", ";
        list += '"';
        list += MessagesSender::escape(candidates[i]);
        list += '"';
    }
    auto quoted = [](std::string_view prefix, const std::string& value) {
        std::string line(prefix);
        line += value;
        line += '"';
        return line;
    };
    std::string listLine = "    set targetHandles to {";
    listLine += list;
    listLine += '}';
    // Each found participant adds one row of handle, full name and name; the inner try blocks
    // leave an unreadable property as an empty field, and the outer try skips a service that has
    // no such participant, so one person can appear once per service.
    const std::vector<std::string> lines = {
        "tell application \"Messages\"",
        listLine,
        quoted("    set fieldSeparator to \"", MessagesSender::escape(fieldSeparator)),
        quoted("    set rowSeparator to \"", MessagesSender::escape(rowSeparator)),
        "    set output to \"\"",
        "",
        "    repeat with targetHandle in targetHandles",
        "        repeat with targetService in services",
        "            try",
        "                set targetParticipant to participant (targetHandle as text) of targetService",
        "                set candidateHandle to \"\"",
        "                set candidateFullName to \"\"",
        "                set candidateName to \"\"",
        "                try",
        "                    set candidateHandle to handle of targetParticipant as text",
        "                end try",
        "                try",
        "                    set candidateFullName to full name of targetParticipant as text",
        "                end try",
        "                try",
        "                    set candidateName to name of targetParticipant as text",
        "                end try",
        "                set candidateRow to candidateHandle & fieldSeparator & candidateFullName & fieldSeparator & "
        "candidateName",
        "                if output is \"\" then",
        "                    set output to candidateRow",
        "                else",
        "                    set output to output & rowSeparator & candidateRow",
        "                end if",
        "            end try",
        "        end repeat",
        "    end repeat",
        "",
        "    return output",
        "end tell",
    };
    // Joined with newlines and no trailing newline, so the whole program goes to osascript as a
    // single -e argument.
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// Three tests, cheapest first: equal after trimming and case folding; the same last seven digits,
// for example "+1 (555) 123-4567" against "555-123-4567" (both end in 1234567); or any shared
// lowercased normalizer candidate. A blank side never matches.
bool MessagesParticipantNameLookup::handlesMatch(const std::string& a, const std::string& b) {
    const std::string ta = text::trimmed(a);
    const std::string tb = text::trimmed(b);
    if (ta.empty() || tb.empty()) return false;
    if (text::caseFolded(ta) == text::caseFolded(tb)) return true;
    const std::string da = PhoneHandleNormalizer::digitsOnly(ta);
    const std::string db = PhoneHandleNormalizer::digitsOnly(tb);
    if (text::characterCount(da) >= 7 && text::characterCount(db) >= 7 &&
        text::suffixCharacters(da, 7) == text::suffixCharacters(db, 7))
        return true;
    const auto ca = lowercasedCandidates(ta);
    const auto cb = lowercasedCandidates(tb);
    return std::any_of(ca.begin(), ca.end(),
                       [&](const std::string& v) { return std::find(cb.begin(), cb.end(), v) != cb.end(); });
}

std::optional<std::string> MessagesParticipantNameLookup::parseOutput(std::string_view output,
                                                                      const std::string& handle) {
    const std::string h = text::trimmed(handle);
    // Rows come in the order the script found them, so the first row that yields a name wins; a
    // row with fewer than three fields is skipped, and fields past the third are ignored.
    for (const std::string& row : split(text::trimmed(output), rowSeparator)) {
        if (row.empty()) continue;
        const auto fields = split(row, fieldSeparator);
        if (fields.size() < 3) continue;
        const std::string& rowHandle = fields[0];
        if (!handlesMatch(rowHandle, h)) continue;
        // The full name is tried before the plain name. Each is rejected when blank, when it is a
        // placeholder word, when it only repeats the handle, or when it looks like a raw handle,
        // and it must then pass isUsableDisplayName against the row's own handle.
        for (std::size_t i = 1; i <= 2; ++i) {
            const std::string n = text::trimmed(fields[i]);
            if (n.empty()) continue;
            const std::string lower = text::lowercased(n);
            if (lower == "missing value" || lower == "unknown") continue;
            if (text::caseFolded(n) == text::caseFolded(h)) continue;
            if (PhoneHandleNormalizer::isLikelyRawHandle(n)) continue;
            if (isUsableDisplayName(n, rowHandle)) return n;
        }
    }
    return std::nullopt;
}

// Blank text becomes "unknown"; anything longer than 240 characters is cut to 240 and followed by
// "...", so a 300-character error logs as 243 characters.
std::string MessagesParticipantNameLookup::errorSummary(std::string_view errorText) {
    const std::string t = text::trimmed(errorText);
    if (t.empty()) return "unknown";
    if (text::characterCount(t) <= 240) return t;
    return text::prefixCharacters(t, 240) + "...";
}

std::optional<std::string> MessagesParticipantNameLookup::resolve(const std::string& handle) {
    return resolve(handle, Settings{});
}

// Every failure path returns nullopt, and every path after the process starts except invalid
// standard output logs one line under the "[messages-name]" tag.
std::optional<std::string> MessagesParticipantNameLookup::resolve(const std::string& handle, const Settings& settings) {
    const std::string h = text::trimmed(handle);
    if (h.empty()) return std::nullopt;
    // A stopped task starts no more lookups; the caller already
    // goes on without a name when one fails.
    if (TaskCancellation::isCancelled()) return std::nullopt;
    const std::filesystem::path runner =
        settings.osascriptPath.empty() ? platform::osascriptPath() : settings.osascriptPath;
    platform::ProcessOptions options;
    options.timeoutSeconds = settings.timeoutSeconds;
    platform::ProcessResult result;
    // A runner that cannot even be launched throws; that is logged and yields no name rather than
    // an exception for the caller.
    try {
        result = platform::ProcessRunner::run(runner, {"-e", script(h)}, options);
    } catch (const std::exception& e) {
        Log::info(std::string("[messages-name] lookup failed to start: ") + e.what());
        return std::nullopt;
    }
    if (result.stopped) {
        Log::info("[messages-name] lookup failed: stopped");
        return std::nullopt;
    }
    if (result.timedOut) {
        std::ostringstream reason;
        // Standard error is passed through sanitizeUtf8 here, while the non-zero exit path below
        // drops invalid UTF-8 entirely.
        reason << "timed out after " << settings.timeoutSeconds << " s; " << text::sanitizeUtf8(result.standardError);
        Log::info("[messages-name] lookup failed: " + errorSummary(reason.str()));
        return std::nullopt;
    }
    if (result.exitStatus == 0) {
        // Output that is not valid UTF-8 gives no name and is not logged.
        if (!text::isValidUtf8(result.standardOutput)) return std::nullopt;
        return parseOutput(result.standardOutput, h);
    }
    // Invalid UTF-8 in standard error is replaced by an empty string, which errorSummary reports
    // as "unknown".
    const std::string err = text::isValidUtf8(result.standardError) ? result.standardError : std::string();
    Log::info("[messages-name] lookup failed: " + errorSummary(err));
    return std::nullopt;
}

} // namespace kestrovel
