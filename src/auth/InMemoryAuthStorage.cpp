/*
 * A mutex-guarded map held in a shared Box, so copies of one storage share its values. A missing
 * key reads as none, and removing it does nothing.
 */
#include "auth/InMemoryAuthStorage.h"

namespace kestrovel {

void InMemoryAuthStorage::store(const std::string& key, std::string bytes) {
    std::lock_guard lock(m_box->lock);
    m_box->values[key] = std::move(bytes);
}

std::optional<std::string> InMemoryAuthStorage::retrieve(const std::string& key) const {
    std::lock_guard lock(m_box->lock);
    auto it = m_box->values.find(key);
    if (it == m_box->values.end()) return std::nullopt;
    return it->second;
}

void InMemoryAuthStorage::remove(const std::string& key) {
    std::lock_guard lock(m_box->lock);
    m_box->values.erase(key);
}

} // namespace kestrovel
