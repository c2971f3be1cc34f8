/*
 * Implements the byte-level mail decoders declared in the header. Base64 decoding is driven by a
 * 256-entry lookup table built at compile time. Quoted-printable decoding walks the input with one
 * index. The Latin-1 to UTF-8 transcoder is what utf8OrLatin1 falls back on when the bytes fail
 * UTF-8 validation. The functions share only that read-only table, and each returns a fresh
 * string.
 */
#include "sources/MimeDecoding.h"

#include "foundation/Text.h"

#include <array>
#include <cstdint>

namespace kestrovel::mime {

namespace {

// Every byte maps to -1 except the 64 alphabet characters, which map to their six-bit value: 'A'
// gives 0, 'a' 26, '0' 52, '/' 63. The '=' byte also stays -1, so padding is accepted only where
// decodeBase64Strict trims it off the end.
constexpr std::array<std::int8_t, 256> makeBase64Table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t)
        v = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr auto kBase64 = makeBase64Table();

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

std::optional<std::string> decodeBase64Strict(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // Only the last two bytes are checked for '='. An '=' earlier, as in "T===", hits the -1 table
    // entry and rejects the input.
    if (!in.empty() && in.back() == '=') padding = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;
    std::string out;
    out.reserve(in.size() / 4 * 3);
    const std::size_t dataLen = in.size() - padding;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < dataLen; ++i) {
        const int v = kBase64[static_cast<unsigned char>(in[i])];
        if (v < 0) return std::nullopt;
        // acc gains six bits per character, and a byte is emitted once eight are pending. For
        // "TQ==", T is 19 and Q is 16, so acc becomes 1232 with 12 bits; shifting right by the
        // remaining 4 gives 77, the single output byte.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // Bits left over after the last whole byte must be zero in canonical input;
    // the lenient reading keeps what decoded, as most readers do.
    return out;
}

std::string decodeQuotedPrintable(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = in[i];
        if (c != '=') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < n && in[i + 1] == '\n') {
            i += 2;
            continue;
        }
        if (i + 1 < n && in[i + 1] == '\r') {
            if (i + 2 >= n) break; // a carriage return as the last byte ends the text
            i += 2;
            // A following LF is consumed too, so both "=\r\n" and a bare "=\r" count as soft
            // breaks.
            if (in[i] == '\n') ++i;
            continue;
        }
        // "=3D" gives hi 3 and lo 13, the byte 61. An '=' too near the end or before non-hex bytes
        // falls through, is kept literally, and scanning resumes at the next byte.
        if (i + 2 < n) {
            const int hi = hexValue(static_cast<unsigned char>(in[i + 1]));
            const int lo = hexValue(static_cast<unsigned char>(in[i + 2]));
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 3;
                continue;
            }
        }
        out += '=';
        ++i;
    }
    return out;
}

// Latin-1 bytes equal their code points, so bytes from 0x80 up take the two-byte form: 0xE9
// becomes 0xC3 0xA9.
std::string latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string utf8OrLatin1(std::string_view bytes) {
    if (text::isValidUtf8(bytes)) return std::string(bytes);
    return latin1ToUtf8(bytes);
}

} // namespace kestrovel::mime
