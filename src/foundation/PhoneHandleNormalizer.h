#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovel {

// Text rules that make differently written phone handles comparable. Pure and
// infallible; every input is UTF-8.
class PhoneHandleNormalizer {
public:
    // The decimal digits (any script) of `s`, in order; nothing is trimmed.
    static std::string digitsOnly(std::string_view s);
    // The canonical phone key stored as `normalized_handle`: the digits with a
    // leading 00972/972 turned into 0; nothing for e-mail addresses and for
    // fewer than seven digits.
    static std::optional<std::string> canonicalPhoneKey(std::string_view s);
    // The written forms of one handle, longest first.
    static std::vector<std::string> replacementCandidates(std::string_view s);
    // Whether a display text is itself a handle (an address, or a number
    // without letters).
    static bool isLikelyRawHandle(std::string_view s);
};

} // namespace kestrovel
