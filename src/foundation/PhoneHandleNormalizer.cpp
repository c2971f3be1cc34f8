/*
 * Works on message handles as text. It extracts Unicode decimal digits, reduces phone-like handles
 * to one key that rewrites a leading 00972 or 972 as a single 0, lists the spellings a handle may
 * be stored under, and tells handles from names. Text containing '@' is never given a phone key
 * but always counts as a raw handle.
 */
#include "foundation/PhoneHandleNormalizer.h"

#include "foundation/Text.h"

#include <unicode/uchar.h>

#include <algorithm>

namespace kestrovel {

namespace {

bool isLetterOrMark(char32_t c) {
    // Any letter or combining mark, in any script, marks the text as a name rather than a handle.
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

} // namespace

std::string PhoneHandleNormalizer::digitsOnly(std::string_view s) {
    std::string out;
    for (char32_t c : text::toUtf32(s)) {
        // Decimal digits of any script count and are kept as the same code points, so non-ASCII
        // digits are not turned into ASCII.
        if (u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) text::appendUtf8(out, c);
    }
    return out;
}

std::optional<std::string> PhoneHandleNormalizer::canonicalPhoneKey(std::string_view s) {
    const std::string t = text::trimmed(s);
    if (t.find('@') != std::string::npos) return std::nullopt;
    const std::string d = digitsOnly(t);
    // Fewer than seven digits is too short to key.
    if (text::characterCount(d) < 7) return std::nullopt;
    // The longer prefix is tested first, since digits starting 00972 do not start with 972. For
    // example, "+972 50-123-4567" gives digits 972501234567 and key 0501234567.
    if (startsWith(d, "00972")) return "0" + d.substr(5);
    if (startsWith(d, "972")) return "0" + d.substr(3);
    return d;
}

std::vector<std::string> PhoneHandleNormalizer::replacementCandidates(std::string_view s) {
    const std::string t = text::trimmed(s);
    std::vector<std::string> list;
    auto add = [&list](std::string v) {
        // Empty and repeated spellings are skipped, keeping first-added order until the sort.
        if (v.empty() || std::find(list.begin(), list.end(), v) != list.end()) return;
        list.push_back(std::move(v));
    };
    add(t);
    add(digitsOnly(t));
    if (auto k = canonicalPhoneKey(t)) {
        add(*k);
        // From key 0501234567 this adds +972501234567, 972501234567 and 00972501234567.
        if (k->size() > 1 && (*k)[0] == '0') {
            const std::string r = k->substr(1);
            add("+972" + r);
            add("972" + r);
            add("00972" + r);
        }
    }
    std::vector<std::pair<std::size_t, std::string>> keyed;
    keyed.reserve(list.size());
    for (auto& v : list)
        keyed.emplace_back(text::characterCount(v), std::move(v));
    // Longest first by character count, with ties in byte order, so the result does not depend on
    // the order of adding.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second < b.second;
    });
    std::vector<std::string> out;
    out.reserve(keyed.size());
    for (auto& [n, v] : keyed)
        out.push_back(std::move(v));
    return out;
}

bool PhoneHandleNormalizer::isLikelyRawHandle(std::string_view s) {
    const std::string t = text::trimmed(s);
    if (t.empty()) return false;
    if (t.find('@') != std::string::npos) return true;
    for (char32_t c : text::toUtf32(t)) {
        if (isLetterOrMark(c)) return false;
    }
    // Without '@' and without letters, the text still needs at least seven digits: "050-1234567"
    // qualifies, "12-34" does not.
    return text::characterCount(digitsOnly(t)) >= 7;
}

} // namespace kestrovel
