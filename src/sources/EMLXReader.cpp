/*
 * Extracts a readable body and the address headers from an Apple Mail .emlx file. messageBytes
 * first cuts out the counted message. splitHeaderAndBody and parseHeaders then give a lower-cased
 * header map. parseEntity walks MIME entities recursively, preferring text parts, and decodeBody
 * undoes the transfer encoding and charset. trimQuotedHistory then cuts the body before the first
 * line that looks like quoted reply history. Every step returns views or copies of its input and
 * keeps no state between calls.
 */
#include "sources/EMLXReader.h"

#include "foundation/Text.h"
#include "sources/MimeDecoding.h"

#include <algorithm>
#include <cstdint>

namespace kestrovel {

namespace {

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Lower-casing that stays exact for non-ASCII text but skips ICU for the
// common ASCII line.
std::string lowerText(std::string_view s) {
    // ASCII lines are lowered byte by byte; any other line goes to text::lowercased.
    return isAscii(s) ? asciiLower(s) : text::lowercased(s);
}

bool isAsciiSpaceOrNewline(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Trims white space and line breaks (Unicode ones included).
std::string trimText(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && isAsciiSpaceOrNewline(s[b]))
        ++b;
    while (e > b && isAsciiSpaceOrNewline(s[e - 1]))
        --e;
    std::string_view inner = s.substr(b, e - b);
    // The Unicode trim runs only when a byte left at either end is non-ASCII, so pure-ASCII edges
    // never reach text::trimmed.
    if (!inner.empty() &&
        (static_cast<unsigned char>(inner.front()) >= 0x80 || static_cast<unsigned char>(inner.back()) >= 0x80))
        return text::trimmed(inner);
    return std::string(inner);
}

std::string_view trimSpacesTabs(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    return s.substr(b, e - b);
}

bool startsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) {
    return s.find(p) != std::string_view::npos;
}

// Case-insensitive (ASCII) search for `needle` in `hay`.
std::size_t findNoCase(std::string_view hay, std::string_view needle) {
    // An empty needle matches at index 0. The scan is a plain quadratic search, which is enough
    // for header values.
    if (needle.size() > hay.size()) return std::string_view::npos;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && lower(hay[i + k]) == lower(needle[k]))
            ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

struct EntityHeaders {
    std::string contentType;      // lower-cased
    std::string transferEncoding; // lower-cased
    std::string charset;
};

// Missing headers fall back to text/plain, 7bit and utf-8. The charset is read from the raw, not
// lower-cased, Content-Type so its value keeps its original case.
EntityHeaders entityHeaders(const EMLXReader::HeaderMap& headers) {
    EntityHeaders h;
    auto ct = headers.find("content-type");
    std::string rawType = ct != headers.end() ? ct->second : std::string("text/plain");
    h.contentType = lowerText(rawType);
    auto te = headers.find("content-transfer-encoding");
    h.transferEncoding = te != headers.end() ? lowerText(te->second) : std::string("7bit");
    h.charset = EMLXReader::headerParameter(rawType, "charset=").value_or("utf-8");
    return h;
}

// The lower-cased content type of a part, when its header block splits off.
std::optional<std::string> partContentType(std::string_view part) {
    auto split = EMLXReader::splitHeaderAndBody(part);
    // A part with no blank line after its headers yields nothing and is skipped by the
    // type-preferring passes in parseEntity.
    if (!split) return std::nullopt;
    auto headers = EMLXReader::parseHeaders(split->first);
    auto ct = headers.find("content-type");
    return ct != headers.end() ? lowerText(ct->second) : std::string("text/plain");
}

std::optional<std::string> parseEntity(std::string_view data, int depth) {
    // Depth counts from 0 at the top-level message, so up to kMaxNestingDepth + 1 levels are
    // walked.
    if (depth > EMLXReader::kMaxNestingDepth) return std::nullopt;
    auto split = EMLXReader::splitHeaderAndBody(data);
    if (!split) return std::nullopt;
    const auto headers = EMLXReader::parseHeaders(split->first);
    const EntityHeaders h = entityHeaders(headers);
    const std::string_view body = split->second;

    // Any non-multipart type, HTML included, is decoded as its body text.
    if (!startsWith(h.contentType, "multipart/")) return EMLXReader::decodeBody(body, h.transferEncoding, h.charset);

    auto ct = headers.find("content-type");
    auto boundary = EMLXReader::headerParameter(ct != headers.end() ? ct->second : std::string(), "boundary=");
    // A multipart entity without a boundary parameter yields nothing rather than treating its body
    // as text.
    if (!boundary) return std::nullopt;
    const auto parts = EMLXReader::splitMultipart(body, *boundary);

    // Plain text first, then any text (HTML included), then whatever a part
    // yields: that is how an alternative nested in a mixed multipart is reached.
    std::vector<std::optional<std::string>> types;
    types.reserve(parts.size());
    for (auto part : parts)
        types.push_back(partContentType(part));
    for (std::string_view prefix : {std::string_view("text/plain"), std::string_view("text/")}) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // A part whose headers did not split has no type and is left for the final pass.
            if (!types[i] || !startsWith(*types[i], prefix)) continue;
            if (auto text = parseEntity(parts[i], depth + 1)) return text;
        }
    }
    // The last pass takes the first part of any type that yields text. That includes nested
    // multiparts and parts already tried above.
    for (auto part : parts)
        if (auto text = parseEntity(part, depth + 1)) return text;
    return std::nullopt;
}

bool isHeaderLine(std::string_view trimmedLine, std::string_view lowerLine) {
    static constexpr std::string_view english[] = {"from:", "sent:", "to:", "cc:", "bcc:", "subject:", "date:"};
    // English labels are matched against the lower-cased line. These Hebrew counterparts are
    // matched against the trimmed line as written, since lower-casing does not change them.
    static constexpr std::string_view hebrew[] = {"מאת:", "נשלח:", "אל:", "עותק:", "נושא:", "תאריך:"};
    for (auto p : english)
        if (startsWith(lowerLine, p)) return true;
    for (auto p : hebrew)
        if (startsWith(trimmedLine, p)) return true;
    return false;
}

int headerLineCount(std::size_t from, const std::vector<std::string_view>& lines) {
    int count = 0;
    // The window is the line itself plus up to five following lines.
    const std::size_t end = std::min(lines.size(), from + 6);
    for (std::size_t i = from; i < end; ++i) {
        const std::string t = trimText(lines[i]);
        if (!t.empty() && isHeaderLine(t, lowerText(t))) ++count;
    }
    return count;
}

bool isQuoteStart(std::size_t index, const std::vector<std::string_view>& lines, const std::string& t) {
    if (t.empty()) return false;
    const std::string l = lowerText(t);
    if (startsWith(l, "on ") && contains(l, " wrote:")) return true;
    if (contains(l, "בתאריך") && (contains(l, "כתב") || contains(l, "כתבה"))) return true;
    if (l == "-----original message-----") return true;
    if (startsWith(t, ">")) return true;
    // A header-like line alone is not enough. At least two header lines must fall in its six-line
    // window, so a body line that merely starts with "Subject:" is kept. For example, "From: a"
    // followed by "Sent: b" counts 2 and starts the quote.
    return isHeaderLine(t, l) && headerLineCount(index, lines) >= 2;
}

} // namespace

std::optional<std::string_view> EMLXReader::messageBytes(std::string_view file) {
    // The first line holds the decimal byte count of the message that follows, e.g. "12\n" then
    // the message.
    const std::size_t lf = file.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view first = file.substr(0, lf);
    if (!isAscii(first)) return std::nullopt;
    first = trimSpacesTabs(first);
    if (!first.empty() && first.front() == '+') first.remove_prefix(1);
    if (first.empty()) return std::nullopt;
    std::uint64_t count = 0;
    for (char c : first) {
        if (c < '0' || c > '9') return std::nullopt; // a sign other than "+", or CR before the LF
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Leading zeros are fine; a value beyond a 64-bit count is not.
        if (count > (static_cast<std::uint64_t>(INT64_MAX) - digit) / 10) return std::nullopt;
        count = count * 10 + digit;
    }
    std::string_view rest = file.substr(lf + 1);
    // A count larger than the remaining bytes is clamped, so a short file still yields what it
    // has. Anything after the counted bytes is ignored.
    return rest.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(count, rest.size())));
}

std::optional<std::pair<std::string_view, std::string_view>> EMLXReader::splitHeaderAndBody(std::string_view data) {
    // A CRLF blank line anywhere in the data is preferred over an earlier bare-LF one. The LF form
    // is tried only when no CRLF pair exists.
    std::size_t pos = data.find("\r\n\r\n");
    std::size_t sepLen = 4;
    if (pos == std::string_view::npos) {
        pos = data.find("\n\n");
        sepLen = 2;
    }
    if (pos == std::string_view::npos) return std::nullopt;
    return std::make_pair(data.substr(0, pos), data.substr(pos + sepLen));
}

EMLXReader::HeaderMap EMLXReader::parseHeaders(std::string_view block) {
    // The block is made valid UTF-8 (falling back to Latin-1) before any parsing, so all keys and
    // values are UTF-8.
    const std::string decoded = mime::utf8OrLatin1(block);
    HeaderMap map;
    std::optional<std::pair<std::string, std::string>> current;
    auto store = [&] {
        // Keys are lower-cased, values are not. A repeated header replaces the earlier value, so
        // the last occurrence wins.
        if (current) map[lowerText(current->first)] = std::move(current->second);
        current.reset();
    };
    std::string_view rest = decoded;
    while (true) {
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A folded continuation line is joined to the current value with one space. With no
        // current header, as when the block starts indented, the line is dropped.
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (current) {
                current->second += ' ';
                current->second += trimSpacesTabs(line);
            }
        } else {
            store();
            const std::size_t colon = line.find(':');
            // A line without a colon closes the current header and starts none.
            if (colon != std::string_view::npos)
                current.emplace(std::string(trimSpacesTabs(line.substr(0, colon))),
                                std::string(trimSpacesTabs(line.substr(colon + 1))));
        }
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    store();
    return map;
}

std::optional<std::string> EMLXReader::headerParameter(std::string_view value, std::string_view name) {
    const std::size_t at = findNoCase(value, name);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view after = value.substr(at + name.size());
    // A parameter name at the very end, e.g. "charset=", yields an empty string, not nothing.
    if (after.empty()) return std::string();
    if (after.front() == '"') {
        const std::size_t close = after.find('"', 1);
        // An unterminated quoted value yields nothing.
        if (close == std::string_view::npos) return std::nullopt;
        return std::string(after.substr(1, close - 1));
    }
    // An unquoted value runs to the next ';' or space. For example, `text/plain; charset=UTF-8;
    // format=flowed` gives "UTF-8".
    return std::string(after.substr(0, after.find_first_of("; ")));
}

std::vector<std::string_view> EMLXReader::splitMultipart(std::string_view body, std::string_view boundary) {
    std::vector<std::string_view> parts;
    const std::string delimiter = "--" + std::string(boundary);
    std::size_t searchFrom = 0;
    std::optional<std::size_t> partStart;
    while (true) {
        const std::size_t at = body.find(delimiter, searchFrom);
        if (at == std::string_view::npos) break; // a part only counts when a delimiter closes it
        // Text before the first delimiter (the preamble) is never a part, because no part has
        // started yet.
        if (partStart) {
            std::string_view part = body.substr(*partStart, at - *partStart);
            // The line break before the next delimiter belongs to the delimiter, so one trailing
            // LF and then one CR are dropped.
            if (!part.empty() && part.back() == '\n') part.remove_suffix(1);
            if (!part.empty() && part.back() == '\r') part.remove_suffix(1);
            parts.push_back(part);
        }
        std::size_t next = at + delimiter.size();
        // A delimiter followed by "--" closes the multipart. For example, "--b\r\nA\r\n--b--"
        // gives the single part "A".
        if (body.substr(next, 2) == "--") break;
        if (next < body.size() && body[next] == '\r') ++next;
        if (next < body.size() && body[next] == '\n') ++next;
        partStart = next;
        searchFrom = next;
    }
    return parts;
}

std::string EMLXReader::decodeBody(std::string_view body, std::string_view transferEncoding, std::string_view charset) {
    std::string bytes;
    if (transferEncoding == "quoted-printable") {
        bytes = mime::decodeQuotedPrintable(body);
    } else if (transferEncoding == "base64") {
        std::string compact;
        compact.reserve(body.size());
        for (char c : body)
            if (c != '\t' && c != '\n' && c != '\r' && c != ' ') compact += c;
        // Whitespace is removed first because strict decoding would reject line-wrapped base64. If
        // decoding still fails, the undecoded body is kept as text.
        auto decoded = mime::decodeBase64Strict(compact);
        bytes = decoded ? std::move(*decoded) : std::string(body);
    } else {
        bytes = std::string(body);
    }
    const std::string cs = lowerText(charset);
    // Only Latin-1 names get a direct Latin-1 conversion. UTF-8 and every unrecognised charset
    // take the UTF-8-or-Latin-1 route.
    if (contains(cs, "utf-8") || contains(cs, "utf8")) return mime::utf8OrLatin1(bytes);
    if (contains(cs, "iso-8859-1") || contains(cs, "latin-1")) return mime::latin1ToUtf8(bytes);
    return mime::utf8OrLatin1(bytes);
}

std::vector<std::string> EMLXReader::parseAddressList(const std::optional<std::string>& value) {
    std::vector<std::string> out;
    // An absent or all-whitespace value gives an empty list.
    if (!value || trimText(*value).empty()) return out;
    const std::string& v = *value;
    std::string current;
    bool inQuotes = false;
    auto finish = [&] {
        std::string t = trimText(current);
        if (!t.empty()) out.push_back(std::move(t));
        current.clear();
    };
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (c == '\\') {
            // The backslash itself stays in the entry; only the character after it is protected.
            current += c;
            if (i + 1 < v.size()) {
                const char next = v[++i];
                // The escape only hides a quote; an escaped comma still separates.
                if (next == ',' && !inQuotes)
                    finish();
                else
                    current += next;
            }
        } else if (c == '"') {
            // Quotes stay in the entry. Commas between them do not split, so `"Doe, J" <j@x>, k@y`
            // gives two entries.
            inQuotes = !inQuotes;
            current += c;
        } else if (c == ',' && !inQuotes) {
            finish();
        } else {
            current += c;
        }
    }
    // The final entry has no trailing comma to close it. Empty entries, as from ",,", are dropped
    // by finish.
    finish();
    return out;
}

std::optional<std::string> EMLXReader::extractTextBody(std::string_view file) {
    auto message = messageBytes(file);
    if (!message) return std::nullopt;
    auto text = parseEntity(*message, 0);
    // When MIME parsing yields nothing, the whole message, headers included, is used as the text.
    // So this returns nothing only when messageBytes fails.
    if (!text) text = mime::utf8OrLatin1(*message);
    return trimQuotedHistory(*text);
}

std::optional<EMLXReader::MailHeaders> EMLXReader::extractMailHeaders(std::string_view file) {
    auto message = messageBytes(file);
    if (!message) return std::nullopt;
    auto split = splitHeaderAndBody(*message);
    if (!split) return std::nullopt;
    const auto headers = parseHeaders(split->first);
    MailHeaders result;
    auto lookup = [&](const char* name) -> std::optional<std::string> {
        auto it = headers.find(name);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    };
    if (auto from = lookup("from")) {
        std::string t = trimText(*from);
        // A From header that is blank after trimming leaves from unset.
        if (!t.empty()) result.from = std::move(t);
    }
    result.to = parseAddressList(lookup("to"));
    result.cc = parseAddressList(lookup("cc"));
    return result;
}

std::string EMLXReader::trimQuotedHistory(std::string_view input) {
    std::string normalised;
    normalised.reserve(input.size());
    // CRLF and lone CR both become LF, so line splitting and the offsets below work on one kind of
    // break.
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '\r') {
            normalised += '\n';
            if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
        } else {
            normalised += input[i];
        }
    }
    std::vector<std::string_view> lines;
    std::string_view rest = normalised;
    while (true) {
        const std::size_t lf = rest.find('\n');
        lines.push_back(rest.substr(0, lf));
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    // Starting at 1 means the first line is never taken as the start of quoted history.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (!isQuoteStart(i, lines, trimText(lines[i]))) continue;
        // Lines are views into `normalised`: the kept text is its prefix up to line i.
        const std::size_t cut = static_cast<std::size_t>(lines[i].data() - normalised.data());
        // cut - 1 drops the LF that ends the line before the quote. Only the first matching line
        // is ever examined, because both branches return.
        std::string kept = trimText(std::string_view(normalised).substr(0, cut > 0 ? cut - 1 : 0));
        if (!kept.empty()) return kept;
        // When the text before the quote is blank, the whole message is kept rather than returning
        // nothing.
        return trimText(normalised);
    }
    return trimText(normalised);
}

} // namespace kestrovel
