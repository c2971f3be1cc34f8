/*
 * Runs a one-time cleanup gated by a defaults flag. It lists the records of four website data
 * types and keeps those whose display name is exactly one of the Gmail hosts. It then removes them
 * by fetching the records again, deletes two settings, and sets the done flag last.
 * recordDisplayNames and removeRecords pair up: one gives names, the other turns names back into
 * live records.
 */
#include "appservices/LegacyGmailWebDataCleanup.h"

#include "platform/UserDefaults.h"

namespace kestrovel {

const std::set<std::string>& LegacyGmailWebDataCleanup::dataTypes() {
    // A function-local static, built once on the first call and shared by every fetch and removal
    // after that.
    static const std::set<std::string> types{"WKWebsiteDataTypeCookies", "WKWebsiteDataTypeSessionStorage",
                                             "WKWebsiteDataTypeLocalStorage", "WKWebsiteDataTypeIndexedDBDatabases"};
    return types;
}

const std::set<std::string>& LegacyGmailWebDataCleanup::gmailHosts() {
    static const std::set<std::string> hosts{"mail.google.com", "accounts.google.com"};
    return hosts;
}

std::vector<std::string> LegacyGmailWebDataCleanup::recordDisplayNames(WebsiteDataStore& store) {
    std::vector<std::string> names;
    for (auto& record : store.fetchDataRecords(dataTypes()))
        names.push_back(std::move(record.displayName));
    return names;
}

void LegacyGmailWebDataCleanup::removeRecords(WebsiteDataStore& store, const std::vector<std::string>& names) {
    // A set makes each lookup logarithmic, and repeated names in `names` collapse into one.
    const std::set<std::string> wanted(names.begin(), names.end());
    // Fetched afresh: a record that went away since the listing is not asked for.
    std::vector<WebsiteDataRecord> selected;
    for (auto& record : store.fetchDataRecords(dataTypes()))
        if (wanted.count(record.displayName)) selected.push_back(std::move(record));
    // When nothing matched, the store's removal is never called at all.
    if (!selected.empty()) store.removeData(dataTypes(), selected);
}

void LegacyGmailWebDataCleanup::runIfNeeded(UserDefaults& defaults, WebsiteDataStore& store) {
    // Once the flag is set, the function returns before touching the store or the other settings.
    if (defaults.boolValue(doneKey)) return;
    std::vector<std::string> matched;
    for (auto& name : recordDisplayNames(store))
        if (gmailHosts().count(name)) matched.push_back(std::move(name));
    if (!matched.empty()) removeRecords(store, matched);
    // The two settings are removed even when no website record matched.
    defaults.removeObject(connectionKey);
    defaults.removeObject(healthKey);
    // Last: a run cut short runs again whole at the next launch.
    defaults.setBool(doneKey, true);
}

} // namespace kestrovel
