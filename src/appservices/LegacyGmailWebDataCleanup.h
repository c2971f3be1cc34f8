#pragma once

// Removes what an old Gmail connection may have left, once per installation:
// the website data of Google's mail and sign-in hosts and two settings. No
// text, no log line; later launches skip it.

#include <set>
#include <string>
#include <vector>

namespace kestrovel {

class UserDefaults;

struct WebsiteDataRecord {
    std::string displayName;
    bool operator==(const WebsiteDataRecord&) const = default;
};

// The application's persistent website data store. This build embeds no web
// view, so the application's store is the empty one below.
class WebsiteDataStore {
public:
    virtual ~WebsiteDataStore() = default;
    // The records holding data of any of `types`, in the store's order.
    virtual std::vector<WebsiteDataRecord> fetchDataRecords(const std::set<std::string>& types) = 0;
    // Removes the data of `types` of exactly these records; returns once done.
    virtual void removeData(const std::set<std::string>& types, const std::vector<WebsiteDataRecord>& records) = 0;
};

class NullWebsiteDataStore final : public WebsiteDataStore {
public:
    std::vector<WebsiteDataRecord> fetchDataRecords(const std::set<std::string>&) override { return {}; }
    void removeData(const std::set<std::string>&, const std::vector<WebsiteDataRecord>&) override {}
};

class LegacyGmailWebDataCleanup {
public:
    static constexpr const char* doneKey = "gmail.cleanup.v1.done";
    static constexpr const char* connectionKey = "gmail.connection.v1";
    static constexpr const char* healthKey = "gmail.health.v1";

    // Cookies, session and local storage, IndexedDB: the only data fetched
    // or removed.
    static const std::set<std::string>& dataTypes();
    // Matched by the record's display name exactly.
    static const std::set<std::string>& gmailHosts();

    // Awaited once by the container's first start; never fails.
    static void runIfNeeded(UserDefaults& defaults, WebsiteDataStore& store);

    // Every record's display name, in the store's order.
    static std::vector<std::string> recordDisplayNames(WebsiteDataStore& store);
    // Fetches the records again and removes those whose name is one of
    // `names`; asks the store for nothing when none is.
    static void removeRecords(WebsiteDataStore& store, const std::vector<std::string>& names);

    LegacyGmailWebDataCleanup() = delete;
};

} // namespace kestrovel
