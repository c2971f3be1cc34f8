/*
 * Strict readers for JSON record fields. Each turns a missing key, a null, a non-object record or
 * a wrong type into a JSONDecodingError whose kind and message depend on the failure. Every reader
 * checks that the record is an object first. required is the shared lookup behind the required*
 * readers.
 */
#include "sources/EventKitRecordCoding.h"

namespace kestrovel::eventkitcoding {

namespace {
// The message names the expected type and the key, e.g. `Expected to decode String but found
// another type at key "title".`
[[noreturn]] void mismatch(const char* expected, const char* key) {
    throw JSONDecodingError("typeMismatch", std::string("Expected to decode ") + expected +
                                                " but found another type at key \"" + key + "\".");
}
} // namespace

void requireObject(const Json& j) {
    if (!j.is_object())
        throw JSONDecodingError("typeMismatch", "Expected to decode Dictionary but found another type.");
}

const Json& required(const Json& j, const char* key) {
    requireObject(j);
    auto it = j.find(key);
    if (it == j.end())
        throw JSONDecodingError("keyNotFound", std::string("No value associated with key \"") + key + "\".");
    // A key that is present but null is reported as valueNotFound, distinct from a missing key.
    if (it->is_null())
        throw JSONDecodingError("valueNotFound",
                                std::string("Expected a value at key \"") + key + "\" but found null.");
    return *it;
}

std::string requiredString(const Json& j, const char* key) {
    const Json& v = required(j, key);
    if (!v.is_string()) mismatch("String", key);
    return v.get<std::string>();
}

bool requiredBool(const Json& j, const char* key) {
    const Json& v = required(j, key);
    if (!v.is_boolean()) mismatch("Bool", key);
    return v.get<bool>();
}

std::vector<std::string> requiredStringArray(const Json& j, const char* key) {
    const Json& v = required(j, key);
    if (!v.is_array()) mismatch("Array<String>", key);
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        // One non-string element rejects the whole array. The error names the array's key, not the
        // element's index.
        if (!e.is_string()) mismatch("String", key);
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::optional<std::string> optionalString(const Json& j, const char* key) {
    requireObject(j);
    auto it = j.find(key);
    // Missing and null are both absent, but a present value of another type still throws.
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) mismatch("String", key);
    return it->get<std::string>();
}

} // namespace kestrovel::eventkitcoding
