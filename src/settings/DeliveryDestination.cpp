#include "settings/DeliveryDestination.h"

#include "foundation/Text.h"

#include <unicode/uchar.h>

namespace kestrovel::delivery {

namespace {

// A character is numeric when its first scalar has a Unicode numeric type:
// digits of every script and other numerals alike.
bool isNumericCharacter(const std::string& character) {
    const std::u32string scalars = text::toUtf32(character);
    return !scalars.empty() &&
           u_getIntPropertyValue(static_cast<UChar32>(scalars.front()), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// "+" and 7 to 15 numeric characters, with spaces, parentheses and hyphens
// between them; counted in user-perceived characters.
bool validPhoneNumber(const std::string& trimmed) {
    const auto chars = text::characters(trimmed);
    if (chars.empty() || chars.front() != "+") return false;
    std::size_t digits = 0;
    for (std::size_t i = 1; i < chars.size(); ++i) {
        const std::string& c = chars[i];
        if (isNumericCharacter(c))
            ++digits;
        else if (c != " " && c != "(" && c != ")" && c != "-")
            return false;
    }
    return digits >= 7 && digits <= 15;
}

} // namespace

bool validDestination(std::string_view input) {
    // The pattern's time grows with the square of the length on junk, and the
    // check runs at every keystroke.
    if (input.size() > maxDestinationBytes) return false;
    const std::string candidate = text::trimmed(text::sanitizeUtf8(input));
    if (candidate.find('@') != std::string::npos) {
        static const auto pattern = text::Regex::compile(R"(^[^\s@]+@[^\s@]+\.[^\s@]+$)");
        return pattern && pattern->matches(candidate);
    }
    return validPhoneNumber(candidate);
}

} // namespace kestrovel::delivery
