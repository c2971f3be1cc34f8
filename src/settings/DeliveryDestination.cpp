#include "settings/DeliveryDestination.h"

#include "foundation/Text.h"

#include <unicode/uchar.h>

namespace kestrovel::delivery {

bool validDestination(std::string_view input) {
    const std::string candidate = text::trimmed(text::sanitizeUtf8(input));
    if (candidate.find('@') != std::string::npos) {
        static const auto pattern = text::Regex::compile(R"(^[^\s@]+@[^\s@]+\.[^\s@]+$)");
        return pattern && pattern->matches(candidate);
    }
    const std::u32string scalars = text::toUtf32(candidate);
    if (scalars.empty() || scalars.front() != U'+') return false;
    int digits = 0;
    for (std::size_t i = 1; i < scalars.size(); ++i) {
        const char32_t c = scalars[i];
        if (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
            ++digits;
        } else if (c != U' ' && c != U'(' && c != U')' && c != U'-') {
            return false;
        }
    }
    return digits >= 7 && digits <= 15;
}

} // namespace kestrovel::delivery
