/*
 * Derives values from a run's settings snapshot and builds the two kinds of run context. manual()
 * hands out one shared context built on first use, while scheduled() builds a fresh one for each
 * slot.
 */
#include "run/RunnerConfig.h"

#include "foundation/Text.h"
#include "sources/CalendarProviding.h"

namespace kestrovel {

std::vector<std::string> RunnerConfig::missingConfig() const {
    std::vector<std::string> missing;
    if (serverURL.empty()) missing.emplace_back("server URL");
    if (!isSignedIn) missing.emplace_back("Sign in to Settings \u2192 Account & billing");
    if (userIMessageHandle.empty()) missing.emplace_back("iMessage handle");
    return missing;
}

std::string RunnerConfig::userFirstName() const {
    const auto name = text::toUtf32(userFullName.value_or(""));
    std::u32string first;
    bool inWord = false;
    // Leading whitespace is skipped and the first whitespace after a non-blank character ends the
    // word, so "  Ana Maria" gives "Ana".
    for (const char32_t c : name) {
        if (text::isWhitespaceOrNewline(c)) {
            if (inWord) break;
            continue;
        }
        inWord = true;
        first.push_back(c);
    }
    auto word = text::trimmed(text::fromUtf32(first));
    // The cap counts characters, not bytes, so a 45-character name keeps its first 40.
    if (text::characterCount(word) > 40) word = text::prefixCharacters(word, 40);
    return word.empty() ? "the user" : word;
}

std::set<std::string> RunnerConfig::userIdentifiers() const {
    std::set<std::string> ids;
    auto add = [&ids](const std::string& value) {
        auto v = text::lowercased(text::trimmed(value));
        // The set drops duplicates: an e-mail equal to the handle after lower-casing yields one
        // entry.
        if (!v.empty()) ids.insert(std::move(v));
    };
    if (userEmail) add(*userEmail);
    add(userIMessageHandle);
    return ids;
}

const HeartbeatRunContext& HeartbeatRunContext::manual() {
    // A function-local static is built once, thread-safely, and every caller gets the same
    // reference, with the 7200 s lookback and no slot.
    static const HeartbeatRunContext context = [] {
        HeartbeatRunContext c;
        c.triggerSource = HeartbeatTriggerSource::manual;
        c.lookbackOverride = manualLookback;
        return c;
    }();
    return context;
}

HeartbeatRunContext HeartbeatRunContext::scheduled(double slotAt, HeartbeatScheduleKind scheduleKind, bool coalesced) {
    HeartbeatRunContext c;
    c.scheduledSlotAt = slotAt;
    c.triggerSource = HeartbeatTriggerSource::scheduled;
    c.coalesced = coalesced;
    c.scheduleKind = scheduleKind;
    c.claimSource = "scheduled";
    return c;
}

} // namespace kestrovel
