#pragma once

// A website data store whose records the test sets; it answers each fetch
// with the records of that moment and records every call.

#include "appservices/LegacyGmailWebDataCleanup.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kestrovel::test {

class RecordingWebsiteDataStore final : public WebsiteDataStore {
public:
    struct Removal {
        std::set<std::string> types;
        std::vector<WebsiteDataRecord> records;
    };

    explicit RecordingWebsiteDataStore(std::vector<std::string> names = {}) { setRecords(std::move(names)); }

    void setRecords(std::vector<std::string> names) {
        std::lock_guard lock(m_mutex);
        m_records.clear();
        for (auto& n : names)
            m_records.push_back({std::move(n)});
    }
    // Records to answer from the second fetch on (a record that went away).
    std::vector<WebsiteDataRecord> laterRecords;
    bool changesAfterFirstFetch = false;

    std::vector<WebsiteDataRecord> fetchDataRecords(const std::set<std::string>& types) override {
        std::lock_guard lock(m_mutex);
        m_fetchTypes.push_back(types);
        if (changesAfterFirstFetch && m_fetchTypes.size() > 1) return laterRecords;
        return m_records;
    }
    void removeData(const std::set<std::string>& types, const std::vector<WebsiteDataRecord>& records) override {
        std::lock_guard lock(m_mutex);
        m_removals.push_back({types, records});
    }

    std::vector<std::set<std::string>> fetches() const {
        std::lock_guard lock(m_mutex);
        return m_fetchTypes;
    }
    std::vector<Removal> removals() const {
        std::lock_guard lock(m_mutex);
        return m_removals;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<WebsiteDataRecord> m_records;
    std::vector<std::set<std::string>> m_fetchTypes;
    std::vector<Removal> m_removals;
};

} // namespace kestrovel::test
