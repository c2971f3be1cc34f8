/*
 * Tracks how long the crash-reporting collector asks for items to be held back, per data category,
 * from each reply's headers. update parses the rate-limit header, or else applies the 429 rule,
 * and records end times through limit, which keeps the later end for each category. isLimited
 * compares a time against both the all-categories entry and the entry for the asked category.
 * Expired entries stay in the map and simply stop matching.
 */
#include "app/SentryRateLimits.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace kestrovel {

namespace {

constexpr double kDefaultSeconds = 60;
// A limit longer than this is read as this; the process never outlives it.
constexpr double kLongestSeconds = 366.0 * 24 * 3600;

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Always yields at least one piece, which is the whole text when there is no separator, so callers
// may read the first field without checking.
std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> out;
    while (true) {
        const auto at = s.find(separator);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

// Seconds as an integer or a decimal fraction; nothing for anything else.
std::optional<double> seconds(std::string_view text) {
    text = trimmed(text);
    if (text.empty() || text.size() > 32) return std::nullopt;
    bool dot = false;
    // Only digits and a single dot pass. Signs, exponents, a second dot or an HTTP date all fail,
    // so a Retry-After given as a date falls back to the default.
    for (char c : text) {
        if (c == '.' && !dot) {
            dot = true;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
    }
    if (text == ".") return std::nullopt;
    const double value = std::strtod(std::string(text).c_str(), nullptr);
    if (!std::isfinite(value)) return std::nullopt;
    return std::min(value, kLongestSeconds);
}

} // namespace

bool SentryRateLimits::isKnownCategory(std::string_view category) {
    static constexpr std::array<std::string_view, 13> known = {
        "default", "error",    "transaction", "security", "attachment", "session", "profile",
        "replay",  "feedback", "monitor",     "span",     "log_item",   "internal"};
    return std::find(known.begin(), known.end(), category) != known.end();
}

void SentryRateLimits::limit(const std::string& category, double until) {
    auto [it, inserted] = m_until.try_emplace(category, until);
    // Two limits for one category: the longer holds.
    if (!inserted) it->second = std::max(it->second, until);
}

void SentryRateLimits::update(int status, const std::optional<std::string>& rateLimits,
                              const std::optional<std::string>& retryAfter, double now) {
    // A header that is present wins even on a reply other than 429, and the 429 fallback is
    // skipped. For "60:error;transaction:org, 10::key", errors and transactions are held until
    // now+60, and everything is held until now+10.
    if (rateLimits && !trimmed(*rateLimits).empty()) {
        for (auto entry : split(*rateLimits, ',')) {
            entry = trimmed(entry);
            if (entry.empty()) continue;
            const auto fields = split(entry, ':');
            const auto wait = seconds(fields[0]);
            if (!wait) continue;
            const std::string_view categories = fields.size() > 1 ? trimmed(fields[1]) : std::string_view();
            if (categories.empty()) {
                limit("", now + *wait);
                continue;
            }
            // Scope, reason and anything after them are informational.
            for (auto category : split(categories, ';')) {
                category = trimmed(category);
                // An entry that names only unknown categories limits nothing.
                if (isKnownCategory(category)) limit(std::string(category), now + *wait);
            }
        }
        return;
    }
    if (status != 429) return;
    const auto wait = retryAfter ? seconds(*retryAfter) : std::nullopt;
    limit("", now + wait.value_or(kDefaultSeconds));
}

bool SentryRateLimits::isLimited(std::string_view category, double now) const {
    // Either the all-categories entry or the category's own entry is enough, as long as it has not
    // yet run out.
    for (std::string_view key : {std::string_view(), category}) {
        const auto it = m_until.find(key);
        if (it != m_until.end() && now < it->second) return true;
    }
    return false;
}

} // namespace kestrovel
