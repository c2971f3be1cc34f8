#pragma once

// The one text kit of the system. "Characters" are user-perceived characters
// (extended grapheme clusters). All texts are UTF-8; functions that take
// outside bytes replace invalid sequences with U+FFFD.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovel::text {

// Invalid UTF-8 becomes U+FFFD (one per maximal invalid subsequence).
std::string sanitizeUtf8(std::string_view bytes);
bool isValidUtf8(std::string_view bytes);

// Grapheme clusters.
std::size_t characterCount(std::string_view utf8);
// The first `count` characters (the whole text when it is shorter).
std::string prefixCharacters(std::string_view utf8, std::size_t count);
// The last `count` characters.
std::string suffixCharacters(std::string_view utf8, std::size_t count);
// Splits into characters.
std::vector<std::string> characters(std::string_view utf8);

// Trims Unicode white space and line breaks (Foundation's whitespacesAndNewlines).
std::string trimmed(std::string_view utf8);
// Trims Unicode white space only (no line breaks).
std::string trimmedWhitespace(std::string_view utf8);
bool isWhitespaceOrNewline(char32_t c);

// Case mapping, locale independent.
std::string lowercased(std::string_view utf8);
std::string uppercased(std::string_view utf8);
std::string caseFolded(std::string_view utf8);

// Unicode scalar values.
std::u32string toUtf32(std::string_view utf8);
std::string fromUtf32(std::u32string_view s);
void appendUtf8(std::string& out, char32_t c);

// The parts in order with `separator` between each two.
std::string joined(const std::vector<std::string>& parts, std::string_view separator);

// Regular expressions on ICU (never std::regex). Match offsets are byte
// offsets into the UTF-8 subject.
struct RegexGroup {
    std::ptrdiff_t begin = -1; // -1 when the group did not take part
    std::ptrdiff_t end = -1;
    bool matched() const { return begin >= 0; }
};

struct RegexMatch {
    std::vector<RegexGroup> groups; // groups[0] is the whole match
    std::string_view group(std::string_view subject, std::size_t i) const {
        if (i >= groups.size() || !groups[i].matched()) return {};
        return subject.substr(static_cast<std::size_t>(groups[i].begin),
                              static_cast<std::size_t>(groups[i].end - groups[i].begin));
    }
};

class Regex {
public:
    enum Flags : unsigned { None = 0, CaseInsensitive = 1, DotAll = 2, Multiline = 4 };

    // Nothing when the pattern does not compile.
    static std::optional<Regex> compile(std::string_view pattern, unsigned flags = None);

    Regex(const Regex&);
    Regex& operator=(const Regex&);
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

    // Safe to call from several threads at once.
    std::vector<RegexMatch> findAll(std::string_view subject) const;
    std::optional<RegexMatch> firstMatch(std::string_view subject) const;
    bool matches(std::string_view subject) const { return firstMatch(subject).has_value(); }
    // Replaces every match with `replacement` taken literally.
    std::string replaceAll(std::string_view subject, std::string_view replacement) const;

private:
    struct Impl;
    explicit Regex(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> m_impl;
};

} // namespace kestrovel::text
