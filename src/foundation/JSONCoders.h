#pragma once

// The shared JSON coding rules: compact output in declared key order, dates as
// ISO 8601 text with milliseconds, non-finite numbers refused, invalid UTF-8 in
// outside bytes read as U+FFFD.

#include "foundation/Error.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kestrovel {

using Json = nlohmann::ordered_json;

class JSONEncodingError : public Error {
public:
    explicit JSONEncodingError(std::string text) : Error("EncodingError", "invalidValue", 0, std::move(text)) {}
    std::string description() const override { return text(); }
};

// kind: "typeMismatch", "valueNotFound", "keyNotFound", "dataCorrupted".
class JSONDecodingError : public Error {
public:
    JSONDecodingError(std::string kind, std::string text)
        : Error("DecodingError", kind, indexOf(kind), std::move(text)) {}
    std::string description() const override { return text(); }

private:
    static int indexOf(const std::string& k) {
        if (k == "typeMismatch") return 0;
        if (k == "valueNotFound") return 1;
        if (k == "keyNotFound") return 2;
        return 3;
    }
};

namespace JSONCoders {

// Compact text of `value`; throws JSONEncodingError when it holds NaN or an
// infinity anywhere.
std::string encode(const Json& value);
// Parses JSON bytes (invalid UTF-8 becomes U+FFFD first); throws
// JSONDecodingError("dataCorrupted", ...) on bad syntax.
Json decode(std::string_view bytes);

// Dates: the ISO 8601 form with exactly three fractional digits and "Z".
std::string iso8601String(double t);
std::optional<double> iso8601Date(std::string_view s);
Json encodeDate(double t);

// While one of these lives on a thread, encodeDate on that thread writes whole
// seconds ("2025-03-04T05:06:07Z"): the form of records kept on disk rather
// than sent over the wire.
class WholeSecondDates {
public:
    WholeSecondDates();
    ~WholeSecondDates();
    WholeSecondDates(const WholeSecondDates&) = delete;
    WholeSecondDates& operator=(const WholeSecondDates&) = delete;
};
// A JSON string in that form, else JSONDecodingError: "typeMismatch" for a
// value of another type, "dataCorrupted" with "Invalid ISO 8601 date: <text>".
double decodeDate(const Json& value);

} // namespace JSONCoders

} // namespace kestrovel
