/*
 * Implements the text kit on a hand-written UTF-8 decoder plus ICU. decodeOne is the shared
 * validator: isValidUtf8, sanitizeUtf8, toUtf32 and both trims step through bytes with it.
 * forEachBoundary feeds grapheme boundaries, taken from ICU's character break iterator or from
 * decodeOne when ICU data is missing, to the counting, prefix, suffix and splitting functions.
 * Regex wraps one shared compiled ICU pattern, which each match call clones.
 */
#include "foundation/Text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uregex.h>
#include <unicode/utext.h>

#include <algorithm>
#include <mutex>

namespace kestrovel::text {

namespace {

// Decodes one scalar at `i`; returns its length, or 0 with `len` set to the
// length of the maximal invalid subpart (at least 1).
std::size_t decodeOne(std::string_view s, std::size_t i, char32_t& out, std::size_t& badLen) {
    // badLen starts at 1, so a stray continuation byte or an illegal lead byte is one invalid
    // subpart.
    const auto b0 = static_cast<unsigned char>(s[i]);
    badLen = 1;
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // The narrowed second-byte ranges reject overlong forms (E0, F0), surrogates (ED) and
        // values above U+10FFFF (F4). For example, ED A0 80 would be U+D800 and fails because A0
        // is above 9F.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // A truncated sequence reports the bytes seen so far. For example, E2 82 at the end of the
        // input gives badLen 2, so sanitizing emits one U+FFFD for both bytes.
        if (i + k >= s.size()) {
            badLen = k;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (b < l || b > h) {
            badLen = k;
            return 0;
        }
        // Each continuation byte adds six payload bits: E2 82 AC gives ((0x2 << 6 | 0x02) << 6) |
        // 0x2C = 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    out = cp;
    return need + 1;
}

icu::UnicodeString toUnicode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Character boundaries as byte offsets (first 0, last size).
template <typename Fn> void forEachBoundary(std::string_view valid, Fn&& fn) {
    // One break iterator per thread, created lazily. It stays null when ICU has no character-break
    // data, which selects the scalar fallback below.
    thread_local std::unique_ptr<icu::BreakIterator> iter = [] {
        UErrorCode st = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
        if (U_FAILURE(st)) it.reset();
        return it;
    }();
    if (!iter) {
        // No ICU data: fall back to scalar boundaries.
        std::size_t i = 0;
        // The fallback reports 0 first and then the end of each scalar; a false return from the
        // callback stops early.
        fn(std::size_t{0});
        while (i < valid.size()) {
            char32_t c;
            std::size_t bad;
            std::size_t n = decodeOne(valid, i, c, bad);
            i += n ? n : bad;
            if (!fn(i)) return;
        }
        return;
    }
    UErrorCode st = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, valid.data(), static_cast<int64_t>(valid.size()), &st);
    if (U_FAILURE(st)) return;
    iter->setText(ut, st);
    if (U_SUCCESS(st)) {
        // Offsets are byte offsets because the iterator runs over a UTF-8 UText, from 0 up to the
        // text size.
        for (int32_t p = iter->first(); p != icu::BreakIterator::DONE; p = iter->next()) {
            if (!fn(static_cast<std::size_t>(p))) break;
        }
    }
    // Detach the iterator from the UText before closing it.
    iter->setText(icu::UnicodeString());
    utext_close(ut);
}

bool isSpaceSeparator(char32_t c) {
    const auto t = u_charType(static_cast<UChar32>(c));
    return t == U_SPACE_SEPARATOR || t == U_LINE_SEPARATOR || t == U_PARAGRAPH_SEPARATOR;
}

bool isWhitespaceOnly(char32_t c) {
    // Tab is a control character, not a separator, so it is added explicitly.
    return c == U'\t' || isSpaceSeparator(c);
}

template <typename Pred> std::string trimWith(std::string_view in, Pred pred) {
    // The input is sanitized first so that every position decodes. Each side stops at the first
    // scalar that fails the predicate.
    const std::string s = sanitizeUtf8(in);
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t c;
        std::size_t bad;
        std::size_t n = decodeOne(s, begin, c, bad);
        if (!n || !pred(c)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last scalar before
        // end.
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        char32_t c;
        std::size_t bad;
        std::size_t n = decodeOne(s, start, c, bad);
        if (!n || !pred(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

} // namespace

bool isValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t c;
        std::size_t bad;
        std::size_t n = decodeOne(bytes, i, c, bad);
        // Any invalid subpart makes the whole text invalid; an empty text counts as valid.
        if (!n) return false;
        i += n;
    }
    return true;
}

std::string sanitizeUtf8(std::string_view bytes) {
    // Valid input is copied unchanged, with no per-scalar rebuild.
    if (isValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t c;
        std::size_t bad;
        std::size_t n = decodeOne(bytes, i, c, bad);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            // The UTF-8 form of U+FFFD, one per invalid subpart. For example, "a\xC3" gives "a"
            // followed by a single replacement.
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

void appendUtf8(std::string& out, char32_t c) {
    // Values above U+10FFFF and surrogates cannot be encoded, so they become U+FFFD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // For example, U+1F600 gives F0 9F 98 80.
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::u32string toUtf32(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t c;
        std::size_t bad;
        std::size_t n = decodeOne(utf8, i, c, bad);
        if (n) {
            out += c;
            i += n;
        } else {
            out += U'\uFFFD';
            i += bad;
        }
    }
    return out;
}

std::string fromUtf32(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s)
        appendUtf8(out, c);
    return out;
}

std::size_t characterCount(std::string_view utf8) {
    // In ASCII only CR LF joins two scalars into one character.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; }))
        return utf8.size();
    const std::string s = sanitizeUtf8(utf8);
    if (s.empty()) return 0;
    std::size_t count = 0;
    forEachBoundary(s, [&](std::size_t) {
        ++count;
        return true;
    });
    // Boundaries include both 0 and the end, so n characters give n+1 callbacks. For example, "e"
    // plus U+0301 has boundaries 0 and 3, so the count is 1.
    return count ? count - 1 : 0;
}

std::string prefixCharacters(std::string_view utf8, std::size_t count) {
    const std::string s = sanitizeUtf8(utf8);
    // A count of 0 gives an empty string; a count past the end leaves cut at the full size.
    if (count == 0) return {};
    std::size_t seen = 0, cut = s.size();
    forEachBoundary(s, [&](std::size_t pos) {
        // Offset 0 is the start of the text, not the end of a character, so it is not counted.
        if (pos == 0) return true;
        if (++seen == count) {
            cut = pos;
            return false;
        }
        return true;
    });
    return s.substr(0, cut);
}

std::vector<std::string> characters(std::string_view utf8) {
    const std::string s = sanitizeUtf8(utf8);
    std::vector<std::string> out;
    std::size_t prev = 0;
    forEachBoundary(s, [&](std::size_t pos) {
        // The pos > prev test skips the initial 0 boundary, so an empty text yields no pieces.
        if (pos > prev) out.emplace_back(s.substr(prev, pos - prev));
        prev = pos;
        return true;
    });
    return out;
}

std::string suffixCharacters(std::string_view utf8, std::size_t count) {
    const std::string s = sanitizeUtf8(utf8);
    std::vector<std::size_t> bounds;
    forEachBoundary(s, [&](std::size_t pos) {
        bounds.push_back(pos);
        return true;
    });
    const std::size_t chars = bounds.empty() ? 0 : bounds.size() - 1;
    // bounds[chars - count] is the start of the count-th character from the end; with 5 characters
    // and count 2 that is bounds[3]. With no boundaries, chars is 0 and the whole text is
    // returned.
    if (count >= chars) return s;
    return s.substr(bounds[chars - count]);
}

bool isWhitespaceOrNewline(char32_t c) {
    // 0x0A to 0x0D covers LF, VT, FF and CR, and 0x85 is NEL; line and paragraph separators come
    // in through isWhitespaceOnly.
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || isWhitespaceOnly(c);
}

std::string trimmed(std::string_view utf8) {
    return trimWith(utf8, isWhitespaceOrNewline);
}

std::string trimmedWhitespace(std::string_view utf8) {
    return trimWith(utf8, isWhitespaceOnly);
}

std::string lowercased(std::string_view utf8) {
    auto u = toUnicode(sanitizeUtf8(utf8));
    // The root locale keeps the mapping locale independent, so "I" always lowercases to "i".
    u.toLower(icu::Locale::getRoot());
    return toUtf8(u);
}

std::string uppercased(std::string_view utf8) {
    auto u = toUnicode(sanitizeUtf8(utf8));
    u.toUpper(icu::Locale::getRoot());
    return toUtf8(u);
}

std::string caseFolded(std::string_view utf8) {
    auto u = toUnicode(sanitizeUtf8(utf8));
    // Full case folding maps case variants to one form; for example, "Straße" folds to "strasse".
    u.foldCase();
    return toUtf8(u);
}

// ---------------------------------------------------------------- Regex

struct Regex::Impl {
    // Owned by this Impl alone; Regex copies share the Impl through the shared_ptr, and the
    // expression is closed when the last copy goes.
    URegularExpression* compiled = nullptr;
    ~Impl() {
        if (compiled) uregex_close(compiled);
    }
};

Regex::Regex(std::shared_ptr<const Impl> impl) : m_impl(std::move(impl)) {}
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::optional<Regex> Regex::compile(std::string_view pattern, unsigned flags) {
    UErrorCode st = U_ZERO_ERROR;
    const std::string p = sanitizeUtf8(pattern);
    UText* ut = utext_openUTF8(nullptr, p.data(), static_cast<int64_t>(p.size()), &st);
    if (U_FAILURE(st)) return std::nullopt;
    uint32_t icuFlags = 0;
    if (flags & CaseInsensitive) icuFlags |= UREGEX_CASE_INSENSITIVE;
    if (flags & DotAll) icuFlags |= UREGEX_DOTALL;
    if (flags & Multiline) icuFlags |= UREGEX_MULTILINE;
    UParseError pe;
    URegularExpression* re = uregex_openUText(ut, icuFlags, &pe, &st);
    utext_close(ut);
    // The pattern text is already closed at this point; a partly created expression is closed too
    // before nothing is returned.
    if (U_FAILURE(st) || !re) {
        if (re) uregex_close(re);
        return std::nullopt;
    }
    auto impl = std::make_shared<Impl>();
    impl->compiled = re;
    return Regex(std::move(impl));
}

std::vector<RegexMatch> Regex::findAll(std::string_view subjectIn) const {
    std::vector<RegexMatch> out;
    if (!m_impl) return out;
    // A compiled pattern is shared; matching needs a private clone.
    UErrorCode st = U_ZERO_ERROR;
    // A uregex object holds match state, so a clone per call keeps concurrent findAll calls on one
    // Regex apart.
    URegularExpression* re = uregex_clone(m_impl->compiled, &st);
    if (U_FAILURE(st) || !re) return out;
    const std::string_view subject = subjectIn;
    std::string clean;
    const bool valid = isValidUtf8(subject);
    if (!valid) clean = sanitizeUtf8(subject);
    // An invalid subject is matched in sanitized form, and the offsets then refer to that
    // sanitized text.
    const std::string_view text = valid ? subject : std::string_view(clean);
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &st);
    if (U_SUCCESS(st)) uregex_setUText(re, ut, &st);
    if (U_SUCCESS(st)) {
        const int32_t groups = uregex_groupCount(re, &st);
        while (U_SUCCESS(st) && uregex_findNext(re, &st)) {
            RegexMatch m;
            m.groups.resize(static_cast<std::size_t>(groups) + 1);
            for (int32_t g = 0; g <= groups; ++g) {
                UErrorCode gs = U_ZERO_ERROR;
                const int64_t b = uregex_start64(re, g, &gs);
                const int64_t e = uregex_end64(re, g, &gs);
                // A group that did not take part keeps the default -1 pair.
                if (U_SUCCESS(gs) && b >= 0) m.groups[static_cast<std::size_t>(g)] = {b, e};
            }
            out.push_back(std::move(m));
        }
    }
    uregex_close(re);
    if (ut) utext_close(ut);
    return out;
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view subject) const {
    // Small subjects only in practice; findAll keeps one code path.
    auto all = findAll(subject);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

std::string Regex::replaceAll(std::string_view subjectIn, std::string_view replacement) const {
    // Sanitizing first makes findAll's offsets refer to this same string. For example, matches
    // [2,4) and [6,7) in "abcdefgh" with replacement "X" give "abXefXh".
    const std::string subject = sanitizeUtf8(subjectIn);
    const auto matches = findAll(subject);
    std::string out;
    std::size_t pos = 0;
    for (const auto& m : matches) {
        const auto b = static_cast<std::size_t>(m.groups[0].begin);
        const auto e = static_cast<std::size_t>(m.groups[0].end);
        out.append(subject, pos, b - pos);
        out.append(replacement);
        pos = e;
    }
    out.append(subject, pos, std::string::npos);
    return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // A separator goes before every part except the first, so one part has no separator and an
        // empty list gives "".
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

} // namespace kestrovel::text
