#pragma once

// An in-memory keychain whose answers tests can script: refuse every call,
// act locked, fail one operation with a chosen status, or hold items with an
// older accessibility or bytes that are not text.

#include "platform/KeychainBackend.h"

#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

namespace kestrovel::test {

class FakeKeychain final : public KeychainBackend {
public:
    enum class Operation { update, add, copyMatching, remove };

    std::int32_t update(const Query& q, const std::optional<std::string>& data,
                        const std::optional<KeychainAccessibility>& accessibility) override;
    std::int32_t add(const Query& q, const std::string& data, KeychainAccessibility accessibility) override;
    std::int32_t copyMatching(const Query& q, std::optional<Item>& out) override;
    std::int32_t remove(const Query& q) override;

    // Every call answers `status` (and changes nothing) until cleared.
    void failAll(std::optional<std::int32_t> status);
    // The next call of `op` answers `status` without doing anything.
    void failNext(Operation op, std::int32_t status);

    // Direct access to the stored items, bypassing scripted failures.
    void put(const Query& q, std::string data, std::optional<KeychainAccessibility> accessibility);
    std::optional<Item> item(const Query& q) const;
    std::size_t itemCount() const;

    // Calls seen so far, in order.
    std::vector<std::pair<Operation, Query>> calls() const;

private:
    using Key = std::tuple<std::string, std::string, std::optional<std::string>>;
    static Key keyOf(const Query& q) { return {q.service, q.account, q.accessGroup}; }
    std::optional<std::int32_t> scripted(Operation op, const Query& q);

    mutable std::mutex m_mutex;
    std::map<Key, Item> m_items;
    std::optional<std::int32_t> m_failAll;
    std::map<Operation, std::int32_t> m_failNext;
    std::vector<std::pair<Operation, Query>> m_calls;
};

} // namespace kestrovel::test
