#pragma once

// Byte-level decoders for mail bodies: transfer encodings and the two text
// decodings the mail reader knows. Each works on untrusted bytes and never
// fails hard.

#include <optional>
#include <string>
#include <string_view>

namespace kestrovel::mime {

// Strict Base64 (RFC 4648 alphabet, padding required): nothing when a byte
// outside the alphabet appears or the length is not a multiple of four.
std::optional<std::string> decodeBase64Strict(std::string_view input);

// Quoted-printable: "=XX" becomes the byte, "=" before LF or CR LF is a soft
// line break, every other "=" stays as written.
std::string decodeQuotedPrintable(std::string_view input);

// ISO Latin-1 to UTF-8: every byte is one code point.
std::string latin1ToUtf8(std::string_view bytes);

// UTF-8 when the bytes are valid UTF-8, else read as ISO Latin-1; the result
// is always valid UTF-8.
std::string utf8OrLatin1(std::string_view bytes);

} // namespace kestrovel::mime
