/*
 * Works as a settings domain: a map behind a mutex. set and removeObject both go through update,
 * so failWrites blocks them too and every write lands in the log. update hands the current value
 * to the change and either stores the result or erases the key.
 */
#include "support/FakeUserDefaults.h"

namespace kestrovel::test {

std::optional<PlistValue> FakeUserDefaults::object(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(key);
    if (it == m_values.end()) return std::nullopt;
    return it->second;
}

void FakeUserDefaults::set(const std::string& key, const PlistValue& value) {
    update(key, [&value](std::optional<PlistValue>) -> std::optional<PlistValue> { return value; });
}

void FakeUserDefaults::removeObject(const std::string& key) {
    update(key, [](std::optional<PlistValue>) -> std::optional<PlistValue> { return std::nullopt; });
}

bool FakeUserDefaults::update(const std::string& key, const Change& change) {
    std::lock_guard lock(m_mutex);
    // When writes fail, the change is never called and nothing is logged.
    if (m_failWrites) return false;
    auto it = m_values.find(key);
    // The change runs while m_mutex is held, so it must not call back into this object.
    auto value = change(it == m_values.end() ? std::nullopt : std::optional<PlistValue>(it->second));
    if (value) {
        m_values[key] = std::move(*value);
        m_writes.push_back(key);
    } else {
        m_values.erase(key);
        // Removing a key that is absent still logs "-key".
        m_writes.push_back("-" + key);
    }
    return true;
}

void FakeUserDefaults::failWrites(bool fail) {
    std::lock_guard lock(m_mutex);
    m_failWrites = fail;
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
