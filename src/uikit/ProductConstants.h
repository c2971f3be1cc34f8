#pragma once

// The product's fixed addresses and names. Every text that names the web
// site, its legal pages or the support address takes them from here, so a
// change of address is one edit. The support address is the core's own, which
// its refusal and deletion texts already carry.

#include "server/KillSwitchState.h"

#include <string_view>

namespace kestrovel::product {

inline constexpr std::string_view name = "Kestrovel";
inline constexpr std::string_view makerName = "Morvanta Labs";

inline constexpr std::string_view webSiteHost = "kestrovel.app";
inline constexpr std::string_view webSiteURL = "https://kestrovel.app";
inline constexpr std::string_view privacyPolicyURL = "https://kestrovel.app/privacy";
inline constexpr std::string_view termsURL = "https://kestrovel.app/terms";

inline constexpr std::string_view supportEmail = kestrovelSupportEmail;
inline constexpr std::string_view supportMailtoURL = "mailto:support@kestrovel.app";

static_assert(webSiteURL.substr(webSiteURL.size() - webSiteHost.size()) == webSiteHost);
static_assert(privacyPolicyURL.substr(0, webSiteURL.size()) == webSiteURL);
static_assert(privacyPolicyURL.substr(webSiteURL.size()) == "/privacy");
static_assert(termsURL.substr(0, webSiteURL.size()) == webSiteURL);
static_assert(termsURL.substr(webSiteURL.size()) == "/terms");
static_assert(supportMailtoURL.substr(0, 7) == "mailto:");
static_assert(supportMailtoURL.substr(7) == supportEmail);

} // namespace kestrovel::product
