#pragma once

// An in-memory user-defaults domain for tests, with a record of the writes.

#include "platform/UserDefaults.h"

#include <map>
#include <mutex>
#include <vector>

namespace kestrovel::test {

class FakeUserDefaults final : public UserDefaults {
public:
    std::optional<PlistValue> object(const std::string& key) const override;
    void set(const std::string& key, const PlistValue& value) override;
    void removeObject(const std::string& key) override;
    bool update(const std::string& key, const Change& change) override;
    // While set, every write fails (an unwritable settings file).
    void failWrites(bool fail);

    // Keys written or removed so far, in order ("-key" for a removal).
    std::vector<std::string> writes() const;
    std::map<std::string, PlistValue> all() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, PlistValue> m_values;
    std::vector<std::string> m_writes;
    bool m_failWrites = false;
};

} // namespace kestrovel::test
