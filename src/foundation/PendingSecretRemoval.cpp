#include "foundation/PendingSecretRemoval.h"

#include "platform/UserDefaults.h"

#include <algorithm>

namespace kestrovel::PendingSecretRemoval {

std::vector<std::string> accounts(const UserDefaults& defaults) {
    std::vector<std::string> out;
    const auto joined = defaults.string(std::string(key));
    if (!joined) return out;
    std::size_t start = 0;
    while (start <= joined->size()) {
        const std::size_t comma = std::min(joined->find(',', start), joined->size());
        if (comma > start) out.push_back(joined->substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

void store(UserDefaults& defaults, const std::vector<std::string>& list) {
    if (list.empty()) {
        defaults.removeObject(std::string(key));
        return;
    }
    std::string joined;
    for (const auto& account : list)
        joined += (joined.empty() ? "" : ",") + account;
    defaults.setString(std::string(key), joined);
}

bool contains(const UserDefaults& defaults, const std::string& account) {
    const auto list = accounts(defaults);
    return std::ranges::find(list, account) != list.end();
}

void add(UserDefaults& defaults, const std::string& account) {
    auto list = accounts(defaults);
    if (std::ranges::find(list, account) != list.end()) return;
    list.push_back(account);
    store(defaults, list);
}

void remove(UserDefaults& defaults, const std::string& account) {
    auto list = accounts(defaults);
    if (std::ranges::find(list, account) == list.end()) return;
    std::erase(list, account);
    store(defaults, list);
}

} // namespace kestrovel::PendingSecretRemoval
