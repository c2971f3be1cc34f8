#pragma once

// The service's answer of /config and the account's standing with it.

#include "foundation/JSONCoders.h"
#include "server/JsonBody.h"

#include <optional>
#include <string>

namespace kestrovel {

// Where users are sent when the service refuses them.
inline constexpr const char* kestrovelSupportEmail = "support@kestrovel.app";

struct KillSwitchState {
    bool heartbeatsEnabled = true;
    std::optional<std::string> killSwitchReason;
    std::optional<std::string> minVersion;
    std::optional<std::string> message;
    std::optional<std::string> sortProvider;

    static const KillSwitchState& enabled();

    bool usesMorvantaSort() const { return sortProvider && *sortProvider == "morvanta"; }
    // The reason trimmed, cut to `maxLength` characters with "…" when longer;
    // nothing when there is no reason or it is blank.
    std::optional<std::string> displayReason(std::size_t maxLength) const;

    bool operator==(const KillSwitchState&) const = default;
};

void to_json(Json& j, const KillSwitchState& v);
void from_json(const Json& j, KillSwitchState& v);

class ServerAccessState {
public:
    enum class Kind { paused, allowed, notAllowlisted };

    static ServerAccessState paused(std::optional<std::string> message) {
        return ServerAccessState(Kind::paused, std::move(message));
    }
    static ServerAccessState allowed() { return ServerAccessState(Kind::allowed, std::nullopt); }
    static ServerAccessState notAllowlisted() { return ServerAccessState(Kind::notAllowlisted, std::nullopt); }

    // "not_allowlisted" and "account_paused" only, compared exactly.
    static std::optional<ServerAccessState> from(const std::string& errorCode, std::optional<std::string> message);

    Kind kind() const { return m_kind; }
    const std::optional<std::string>& message() const { return m_message; }
    bool isDenied() const { return m_kind != Kind::allowed; }
    std::optional<std::string> popoverMessage() const;

    bool operator==(const ServerAccessState&) const = default;

private:
    ServerAccessState(Kind kind, std::optional<std::string> message) : m_kind(kind), m_message(std::move(message)) {}
    Kind m_kind;
    std::optional<std::string> m_message;
};

} // namespace kestrovel
