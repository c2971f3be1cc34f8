#pragma once

// Property-list values as plain C++ values, and reading/writing them with
// libplist (XML or binary on input, binary on output, as the Mac writes
// preference files).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrovel {

struct PlistDate {
    double secondsSince1970 = 0;
    bool operator==(const PlistDate&) const = default;
};
struct PlistData {
    std::string bytes;
    bool operator==(const PlistData&) const = default;
};
// A value of a kind we do not model (UID, null); kept only as "present".
struct PlistOther {
    bool operator==(const PlistOther&) const = default;
};

class PlistValue {
public:
    using Array = std::vector<PlistValue>;
    using Dictionary = std::vector<std::pair<std::string, PlistValue>>; // in file order

    PlistValue() : m_value(PlistOther{}) {}
    PlistValue(bool v) : m_value(v) {}
    PlistValue(int v) : m_value(static_cast<std::int64_t>(v)) {}
    PlistValue(std::int64_t v) : m_value(v) {}
    PlistValue(double v) : m_value(v) {}
    PlistValue(std::string v) : m_value(std::move(v)) {}
    PlistValue(const char* v) : m_value(std::string(v)) {}
    PlistValue(PlistDate v) : m_value(v) {}
    PlistValue(PlistData v) : m_value(std::move(v)) {}
    PlistValue(Array v) : m_value(std::move(v)) {}
    PlistValue(Dictionary v) : m_value(std::move(v)) {}

    const bool* asBool() const { return std::get_if<bool>(&m_value); }
    const std::int64_t* asInteger() const { return std::get_if<std::int64_t>(&m_value); }
    const double* asReal() const { return std::get_if<double>(&m_value); }
    const std::string* asString() const { return std::get_if<std::string>(&m_value); }
    const PlistDate* asDate() const { return std::get_if<PlistDate>(&m_value); }
    const PlistData* asData() const { return std::get_if<PlistData>(&m_value); }
    const Array* asArray() const { return std::get_if<Array>(&m_value); }
    const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&m_value); }
    bool isOther() const { return std::holds_alternative<PlistOther>(m_value); }

    // Dictionary lookup; nothing when this is not a dictionary or lacks the key.
    const PlistValue* find(std::string_view key) const;

    bool operator==(const PlistValue&) const = default;

private:
    std::variant<PlistOther, bool, std::int64_t, double, std::string, PlistDate, PlistData, Array, Dictionary> m_value;
};

// A value the format cannot hold (a date that is no finite number), refused
// rather than written as another one.
class PropertyListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace PropertyList {
// Parses XML or binary property-list bytes; nothing when they are not one.
std::optional<PlistValue> parse(std::string_view bytes);
// Reads a file; nothing when it is missing, unreadable, too large or not a
// property list.
std::optional<PlistValue> readFile(const std::filesystem::path& path);
// Binary property-list bytes. Throws PropertyListError for a date that is no
// finite number.
std::string serializeBinary(const PlistValue& value);
} // namespace PropertyList

} // namespace kestrovel
