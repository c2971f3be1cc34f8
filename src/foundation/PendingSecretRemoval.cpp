/*
 * Keeps the pending-removal list as one comma-joined string in the settings and converts between
 * that string and Entry values. Reads parse the stored string. Every write goes through change(),
 * which runs an edit on the list parsed from the value UserDefaults::update hands in and encodes
 * the result, so the edit works on the value current at write time. An empty list is encoded as no
 * value.
 */
#include "foundation/PendingSecretRemoval.h"

#include "platform/UserDefaults.h"

#include <algorithm>
#include <functional>

namespace kestrovel::PendingSecretRemoval {

namespace {

// Marks an entry whose logout is still owed; it is written after the identity, so parsing strips
// it before splitting at '='.
constexpr std::string_view kLogoutOwed = "+logout";

std::vector<Entry> parse(const std::optional<PlistValue>& value) {
    std::vector<Entry> out;
    const std::string* joined = value ? value->asString() : nullptr;
    if (!joined) return out;
    std::size_t start = 0;
    // The <= reads the last item, which has no comma after it; find gives npos there, clamped to
    // the size. For example, "a,b=x+logout" yields account a, then account b with identity x and
    // logoutOwed set.
    while (start <= joined->size()) {
        const std::size_t comma = std::min(joined->find(',', start), joined->size());
        // Empty items, as from two adjacent commas or a trailing comma, are skipped.
        if (comma > start) {
            std::string item = joined->substr(start, comma - start);
            // An item that is only "+logout" stays an account of that name, since the suffix needs
            // something before it.
            const bool owed = item.size() > kLogoutOwed.size() && item.ends_with(kLogoutOwed);
            if (owed) item.resize(item.size() - kLogoutOwed.size());
            const auto equals = item.find('=');
            // No '=' means no identity; an item beginning with '=' has an empty account and is
            // dropped.
            if (equals == std::string::npos)
                out.push_back({item, std::nullopt, owed});
            else if (equals > 0)
                out.push_back({item.substr(0, equals), item.substr(equals + 1), owed});
        }
        start = comma + 1;
    }
    return out;
}

std::optional<PlistValue> encode(const std::vector<Entry>& list) {
    // An empty list becomes no value rather than an empty string.
    if (list.empty()) return std::nullopt;
    std::string joined;
    for (const auto& entry : list) {
        if (!joined.empty()) joined += ',';
        joined += entry.account;
        if (entry.identity) joined += '=' + *entry.identity;
        if (entry.logoutOwed) joined += kLogoutOwed;
    }
    return PlistValue(joined);
}

bool change(UserDefaults& defaults, const std::function<void(std::vector<Entry>&)>& edit) {
    return defaults.update(std::string(key), [&edit](std::optional<PlistValue> current) {
        auto list = parse(current);
        edit(list);
        return encode(list);
    });
}

} // namespace

std::vector<Entry> entries(const UserDefaults& defaults) {
    return parse(defaults.object(std::string(key)));
}

std::vector<std::string> accounts(const UserDefaults& defaults) {
    std::vector<std::string> out;
    for (auto& entry : entries(defaults))
        out.push_back(std::move(entry.account));
    return out;
}

std::optional<Entry> find(const UserDefaults& defaults, const std::string& account) {
    for (auto& entry : entries(defaults))
        if (entry.account == account) return std::move(entry);
    return std::nullopt;
}

bool contains(const UserDefaults& defaults, const std::string& account) {
    return find(defaults, account).has_value();
}

bool add(UserDefaults& defaults, const std::string& account, std::optional<std::string> identity, bool logoutOwed) {
    return change(defaults, [&](std::vector<Entry>& list) {
        // Any earlier entry for the account is dropped first, so each account appears once and the
        // new mark goes to the end.
        std::erase_if(list, [&](const Entry& e) { return e.account == account; });
        list.push_back({account, std::move(identity), logoutOwed});
    });
}

bool replace(UserDefaults& defaults, const Entry& entry, const Entry& replacement) {
    bool found = false;
    const bool written = change(defaults, [&](std::vector<Entry>& list) {
        for (auto& e : list) {
            // Entries compare on all three fields, so a changed identity or logout flag counts as
            // a different entry.
            if (e != entry) continue;
            e = replacement;
            found = true;
            // Only the first equal entry is replaced.
            return;
        }
    });
    // found is set inside the edit; when no entry still matched, the list is written back
    // unchanged and the call reports false.
    return written && found;
}

bool remove(UserDefaults& defaults, const Entry& entry) {
    // std::erase drops every entry equal to the given one, and nothing else.
    return change(defaults, [&](std::vector<Entry>& list) { std::erase(list, entry); });
}

bool remove(UserDefaults& defaults, const std::string& account) {
    return change(defaults, [&](std::vector<Entry>& list) {
        // Matches on the account alone, so identity and logout flag do not matter.
        std::erase_if(list, [&](const Entry& e) { return e.account == account; });
    });
}

} // namespace kestrovel::PendingSecretRemoval
