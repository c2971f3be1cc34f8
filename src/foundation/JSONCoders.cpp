/*
 * Applies the shared rules on top of nlohmann ordered_json. encode walks the whole tree to refuse
 * non-finite floats before dumping. decode cleans the UTF-8 first and maps parse exceptions to
 * JSONDecodingError. A thread-local counter, raised and lowered by WholeSecondDates, switches
 * encodeDate between millisecond and whole-second text on the current thread only.
 */
#include "foundation/JSONCoders.h"

#include "foundation/DateKit.h"
#include "foundation/Text.h"

#include <cmath>

namespace kestrovel::JSONCoders {

namespace {
// A counter rather than a flag, so guards can nest. With two nested guards it reads 2, and when
// the inner one ends it reads 1, so whole seconds stay on.
thread_local int t_wholeSecondDates = 0;

void checkFinite(const Json& v) {
    switch (v.type()) {
    case Json::value_t::number_float:
        if (!std::isfinite(v.get<double>())) throw JSONEncodingError("Unable to encode a non-finite number");
        break;
    case Json::value_t::array:
    case Json::value_t::object:
        for (const auto& child : v) checkFinite(child);
        break;
    default:
        break;
    }
}
} // namespace

std::string encode(const Json& value) {
    checkFinite(value);
    // Indent -1 gives compact output, and ensure_ascii false keeps non-ASCII text unescaped. The
    // replace handler substitutes invalid UTF-8 in strings instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json decode(std::string_view bytes) {
    const std::string clean = text::sanitizeUtf8(bytes);
    try {
        return Json::parse(clean);
    } catch (const Json::exception& e) {
        throw JSONDecodingError("dataCorrupted", std::string("The given data was not valid JSON. ") + e.what());
    }
}

std::string iso8601String(double t) { return date::iso8601(t); }

std::optional<double> iso8601Date(std::string_view s) { return date::parseISO8601(s); }

Json encodeDate(double t) { return Json(t_wholeSecondDates > 0 ? date::iso8601WholeSeconds(t) : date::iso8601(t)); }

WholeSecondDates::WholeSecondDates() { ++t_wholeSecondDates; }
WholeSecondDates::~WholeSecondDates() { --t_wholeSecondDates; }

double decodeDate(const Json& value) {
    if (!value.is_string()) throw JSONDecodingError("typeMismatch", "Expected to decode String but found another type.");
    const auto& s = value.get_ref<const std::string&>();
    if (auto t = date::parseISO8601(s)) return *t;
    throw JSONDecodingError("dataCorrupted", "Invalid ISO 8601 date: " + s);
}

} // namespace kestrovel::JSONCoders
