#include "support/FakeUserDefaults.h"

namespace kestrovel::test {

std::optional<PlistValue> FakeUserDefaults::object(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(key);
    if (it == m_values.end()) return std::nullopt;
    return it->second;
}

void FakeUserDefaults::set(const std::string& key, const PlistValue& value) {
    std::lock_guard lock(m_mutex);
    m_values[key] = value;
    m_writes.push_back(key);
}

void FakeUserDefaults::removeObject(const std::string& key) {
    std::lock_guard lock(m_mutex);
    m_values.erase(key);
    m_writes.push_back("-" + key);
}

std::vector<std::string> FakeUserDefaults::writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
}

std::map<std::string, PlistValue> FakeUserDefaults::all() const {
    std::lock_guard lock(m_mutex);
    return m_values;
}

} // namespace kestrovel::test
