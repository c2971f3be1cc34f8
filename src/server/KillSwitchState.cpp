/*
 * Holds the behaviour of the config answer and of the account's standing: a shared default with
 * everything enabled, a trimmed and shortened display of the reason, and the JSON mapping of the
 * snake_case keys. It also maps service error codes to a standing and gives the user-facing text
 * for each standing.
 */
#include "server/KillSwitchState.h"

#include "foundation/JsonFields.h"
#include "foundation/Text.h"

namespace kestrovel {

// A function-local static, built once on first use and shared by every caller.
const KillSwitchState& KillSwitchState::enabled() {
    static const KillSwitchState state{true, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    return state;
}

std::optional<std::string> KillSwitchState::displayReason(std::size_t maxLength) const {
    if (!killSwitchReason) return std::nullopt;
    std::string reason = text::trimmed(*killSwitchReason);
    if (reason.empty()) return std::nullopt;
    // A zero limit is raised to one so that the cut below leaves room for "…": with a limit of 4,
    // "abcdef" becomes "abc…", counted by text::characterCount.
    if (maxLength == 0) maxLength = 1;
    if (text::characterCount(reason) <= maxLength) return reason;
    return text::prefixCharacters(reason, maxLength - 1) + "\xE2\x80\xA6";
}

// Absent optionals are left out rather than written as null, and from_json reads absent and null
// alike, so a value survives the round trip.
void to_json(Json& j, const KillSwitchState& v) {
    j = Json::object();
    j["heartbeats_enabled"] = v.heartbeatsEnabled;
    if (v.killSwitchReason) j["kill_switch_reason"] = *v.killSwitchReason;
    if (v.minVersion) j["min_version"] = *v.minVersion;
    if (v.message) j["message"] = *v.message;
    if (v.sortProvider) j["sort_provider"] = *v.sortProvider;
}

void from_json(const Json& j, KillSwitchState& v) {
    jsonfields::object(j);
    // This key is required: a missing or null value fails decoding even though the field defaults
    // to true.
    v.heartbeatsEnabled = jsonfields::requiredBool(j, "heartbeats_enabled");
    v.killSwitchReason = jsonfields::optionalString(j, "kill_switch_reason");
    v.minVersion = jsonfields::optionalString(j, "min_version");
    v.message = jsonfields::optionalString(j, "message");
    v.sortProvider = jsonfields::optionalString(j, "sort_provider");
}

std::optional<ServerAccessState> ServerAccessState::from(const std::string& errorCode,
                                                         std::optional<std::string> message) {
    if (errorCode == "not_allowlisted") return notAllowlisted();
    if (errorCode == "account_paused") return paused(std::move(message));
    return std::nullopt;
}

std::optional<std::string> ServerAccessState::popoverMessage() const {
    switch (m_kind) {
    case Kind::paused: {
        // A message that is blank after trimming falls back to the fixed support text.
        std::string trimmed = m_message ? text::trimmed(*m_message) : std::string();
        if (!trimmed.empty()) return trimmed;
        return std::string("Your account is paused \xE2\x80\x94 contact ") + kestrovelSupportEmail;
    }
    case Kind::allowed:
        return std::nullopt;
    case Kind::notAllowlisted:
        return std::string("This account can't use Kestrovel right now \xE2\x80\x94 ") + kestrovelSupportEmail;
    }
    // Reached only if m_kind holds a value outside the enumerators.
    return std::nullopt;
}

} // namespace kestrovel
