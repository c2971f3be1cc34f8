/*
 * Compares two version strings by splitting each, up to any dash, into runs of digits, runs of
 * other non-separator characters and single separator characters. The shorter leading dotted
 * number list is padded with ".0" parts, then the parts are walked pairwise. Numbers compare by
 * value and letter runs by byte order, while separators always match. A leftover tail decides by
 * whether it begins with letters.
 */
#include "uikit/VersionComparator.h"

#include <cctype>
#include <string>
#include <vector>

namespace kestrovel::VersionComparator {

namespace {

enum class Kind { number, string, separator };

struct Part {
    Kind kind;
    std::string text;
};

Kind kindOf(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isdigit(u)) return Kind::number;
    if (std::isspace(u) || std::ispunct(u)) return Kind::separator;
    return Kind::string; // letters and any non-ASCII byte
}

// "1.0b10" splits into 1 . 0 b 10; each separator stays its own part, so "1..0" gives two "."
// parts.
std::vector<Part> split(std::string_view v) {
    std::vector<Part> parts;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (c == '-') break; // a dash ends the comparable part
        const Kind kind = kindOf(c);
        if (kind != Kind::separator && !parts.empty() && parts.back().kind == kind) {
            parts.back().text += c;
            continue;
        }
        parts.push_back({kind, std::string(1, c)});
    }
    return parts;
}

// Counts the numbers in the leading run of number and "." parts and sets prefixEnd just past that
// run; for 1 . 0 b 1 it returns 2 and sets prefixEnd to 3.
std::size_t prefixNumbers(const std::vector<Part>& parts, std::size_t& prefixEnd) {
    std::size_t numbers = 0;
    prefixEnd = 0;
    while (prefixEnd < parts.size() && (parts[prefixEnd].kind == Kind::number || parts[prefixEnd].text == ".")) {
        if (parts[prefixEnd].kind == Kind::number) ++numbers;
        ++prefixEnd;
    }
    return numbers;
}

// "1.0" and "1.0.0" name the same version: pad the shorter dotted prefix.
void balance(std::vector<Part>& a, std::vector<Part>& b) {
    std::size_t endA = 0, endB = 0;
    std::size_t na = prefixNumbers(a, endA), nb = prefixNumbers(b, endB);
    auto pad = [](std::vector<Part>& parts, std::size_t end, std::size_t count) {
        std::vector<Part> extra;
        for (std::size_t i = 0; i < count; ++i) {
            extra.push_back({Kind::separator, "."});
            extra.push_back({Kind::number, "0"});
        }
        parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(end), extra.begin(), extra.end());
    };
    // No padding is done when either side has no leading number.
    if (na == 0 || nb == 0) return;
    if (na < nb) pad(a, endA, nb - na);
    if (nb < na) pad(b, endB, na - nb);
}

// Leading zeros are stripped (all zeros become "0"), then the shorter digit string is the smaller
// and equal lengths compare digit by digit: "009" against "10" becomes "9" against "10", giving
// -1.
int compareNumbers(const std::string& a, const std::string& b) {
    auto strip = [](const std::string& s) {
        const auto first = s.find_first_not_of('0');
        return first == std::string::npos ? std::string("0") : s.substr(first);
    };
    const std::string x = strip(a), y = strip(b);
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
}

} // namespace

int compare(std::string_view va, std::string_view vb) {
    auto a = split(va), b = split(vb);
    balance(a, b);
    const std::size_t shared = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < shared; ++i) {
        const Part& x = a[i];
        const Part& y = b[i];
        if (x.kind == y.kind) {
            if (x.kind == Kind::number) {
                if (int c = compareNumbers(x.text, y.text)) return c;
            } else if (x.kind == Kind::string) {
                if (int c = x.text.compare(y.text)) return c < 0 ? -1 : 1;
            }
            continue;
        }
        // Of two parts of different kinds, a number outranks a letter run or a separator in the
        // other version.
        if (x.kind == Kind::number) return 1;
        if (y.kind == Kind::number) return -1;
        // A string against a separator: the string is the pre-release.
        return x.kind == Kind::string ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    const bool aLonger = a.size() > b.size();
    // For "1.0b1" against "1.0" the three shared parts match and a's next part is "b", so the
    // result is -1.
    const Part& next = aLonger ? a[shared] : b[shared];
    // "1.0b1" is older than "1.0"; "1.0.1" is newer than "1.0".
    if (next.kind == Kind::string) return aLonger ? -1 : 1;
    return aLonger ? 1 : -1;
}

} // namespace kestrovel::VersionComparator
