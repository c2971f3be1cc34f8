#pragma once

// Removes what an old Gmail connection may have left, once per installation:
// the website data records of Google's mail and sign-in hosts and two
// settings. No text, no log line; later launches skip it.

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kestrovel {

class UserDefaults;

// The application's website data store (cookies, session and local storage,
// IndexedDB). This build embeds no web view, so the live store is empty.
class WebsiteDataStore {
public:
    virtual ~WebsiteDataStore() = default;
    // Display names of the records holding any of the cleanup's data types.
    virtual std::vector<std::string> recordDisplayNames() = 0;
    // Removes those data types of the records with these names.
    virtual void removeRecords(const std::set<std::string>& displayNames) = 0;
};

class NullWebsiteDataStore final : public WebsiteDataStore {
public:
    std::vector<std::string> recordDisplayNames() override { return {}; }
    void removeRecords(const std::set<std::string>&) override {}
};

class LegacyGmailWebDataCleanup {
public:
    static constexpr const char* doneKey = "gmail.cleanup.v1.done";
    static constexpr const char* connectionKey = "gmail.connection.v1";
    static constexpr const char* healthKey = "gmail.health.v1";
    static const std::set<std::string>& gmailHosts();

    // Awaited once by the container's start; never fails.
    static void runIfNeeded(UserDefaults& defaults, WebsiteDataStore& store);
};

} // namespace kestrovel
