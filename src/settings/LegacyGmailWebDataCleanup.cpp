/*
 * Deletes leftover Gmail web data once per installation. Unless the done flag is set, it removes
 * the records named exactly as a Google host, clears two settings, and then sets the flag.
 */
#include "settings/LegacyGmailWebDataCleanup.h"

#include "platform/UserDefaults.h"

namespace kestrovel {

const std::set<std::string>& LegacyGmailWebDataCleanup::gmailHosts() {
    static const std::set<std::string> hosts{"mail.google.com", "accounts.google.com"};
    return hosts;
}

void LegacyGmailWebDataCleanup::runIfNeeded(UserDefaults& defaults, WebsiteDataStore& store) {
    if (defaults.boolValue(doneKey)) return;
    std::set<std::string> matched;
    for (const auto& name : store.recordDisplayNames())
        if (gmailHosts().count(name)) matched.insert(name);
    if (!matched.empty()) store.removeRecords(matched);
    defaults.removeObject(connectionKey);
    defaults.removeObject(healthKey);
    // This is set last, so every later call returns at the first check.
    defaults.setBool(doneKey, true);
}

} // namespace kestrovel
