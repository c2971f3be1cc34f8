/*
 * Reads and writes the two instruction texts straight through AppConfig and caps each edit to a
 * character limit before storing it. A picked example waits in m_pendingExample until it is
 * applied or cancelled. relativeTime turns the config's update stamp into English relative text
 * with a lazily built, mutex-guarded formatter.
 */
#include "settings/InstructionsPaneModel.h"

#include "foundation/AppConfig.h"
#include "foundation/Text.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>
#include <mutex>

namespace kestrovel {

const char* InstructionsPaneModel::placeholder(Field field) {
    if (field == Field::alert)
        return "e.g. \"Anything from Dana Lee. Mentions of the Acme contract at Brio. Messages with 'urgent' in them "
               "from clients I currently work with: Ana, Tom, QA team.\"";
    return "e.g. \"Newsletters from Saturday Digest. Dependabot PRs on GitHub. Any iMessage from group chats unless "
           "I'm @-mentioned.\"";
}

const std::string& InstructionsPaneModel::text(Field field) const {
    // Returns a reference into the config's stored value, which a later edit can change.
    return field == Field::alert ? m_config.userInstructionsAlert() : m_config.userInstructionsDontAlert();
}

std::string InstructionsPaneModel::capped(std::string_view input) {
    std::string clean = text::sanitizeUtf8(input);
    // Counts user-perceived characters, not bytes. A 3005-character text keeps its first 3000,
    // while a 3000-character text passes unchanged.
    if (text::characterCount(clean) > maxInstructionLength) return text::prefixCharacters(clean, maxInstructionLength);
    return clean;
}

void InstructionsPaneModel::edit(Field field, std::string_view newText) {
    // The value is stored even when it equals the current text.
    const std::string value = capped(newText);
    if (field == Field::alert)
        m_config.setUserInstructionsAlert(value);
    else
        m_config.setUserInstructionsDontAlert(value);
}

std::size_t InstructionsPaneModel::characterCount(Field field) const {
    return text::characterCount(text(field));
}

std::string InstructionsPaneModel::counterText(Field field) const {
    return std::to_string(characterCount(field)) + " / " + std::to_string(maxInstructionLength);
}

void InstructionsPaneModel::applyPendingExample() {
    // The pending example is cleared whether or not it was applied, and nothing is written when
    // none was picked.
    if (m_pendingExample) m_config.setUserInstructionsAlert(*m_pendingExample);
    m_pendingExample.reset();
}

std::optional<std::string> InstructionsPaneModel::lastUpdatedText(double now) const {
    const auto updatedAt = m_config.userInstructionsUpdatedAt();
    if (!updatedAt) return std::nullopt;
    return "Last updated " + relativeTime(*updatedAt, now);
}

std::string InstructionsPaneModel::relativeTime(double date, double now) {
    // The largest whole unit of the distance, spelled out: "5 minutes ago",
    // "in 2 hours".
    const double delta = date - now;
    const double magnitude = std::fabs(delta);
    struct Unit {
        double seconds;
        URelativeDateTimeUnit unit;
    };
    // Ordered from largest to smallest, so the first unit the distance reaches is the largest
    // whole unit. A month counts as 30 days and a year as 365.
    static constexpr Unit units[] = {
        {365.0 * 86400, UDAT_REL_UNIT_YEAR}, {30.0 * 86400, UDAT_REL_UNIT_MONTH}, {7.0 * 86400, UDAT_REL_UNIT_WEEK},
        {86400, UDAT_REL_UNIT_DAY},          {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE},
        {1, UDAT_REL_UNIT_SECOND},
    };
    // Distances under one second fall back to seconds with a count of 0.
    Unit chosen = units[6];
    for (const auto& u : units) {
        if (magnitude >= u.seconds) {
            chosen = u;
            break;
        }
    }
    // Truncated, not rounded: 5400 s in the past picks hours and gives a count of 1, which formats
    // as "1 hour ago".
    const double count = std::trunc(magnitude / chosen.seconds);
    // A date before `now` gives a negative count, which the formatter reads as past ("ago"). A
    // later date reads as future ("in").
    const double signedCount = delta < 0 ? -count : count;

    static std::once_flag once;
    static std::unique_ptr<icu::RelativeDateTimeFormatter> formatter;
    static std::mutex formatterMutex;
    // Built once on first use. If ICU fails to create it, it stays null for the life of the
    // process.
    std::call_once(once, [] {
        UErrorCode status = U_ZERO_ERROR;
        auto f = std::make_unique<icu::RelativeDateTimeFormatter>(icu::Locale::getEnglish(), nullptr, UDAT_STYLE_LONG,
                                                                  UDISPCTX_CAPITALIZATION_NONE, status);
        if (U_SUCCESS(status)) formatter = std::move(f);
    });
    // Without a formatter, the count is always labelled in seconds and as past, whatever the
    // chosen unit or direction.
    if (!formatter) return std::to_string(static_cast<long long>(count)) + " seconds ago";
    // Every call shares one formatter, so formatting is serialized across threads.
    std::lock_guard lock(formatterMutex);
    icu::UnicodeString out;
    UErrorCode status = U_ZERO_ERROR;
    formatter->formatNumeric(signedCount, chosen.unit, out, status);
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

} // namespace kestrovel
