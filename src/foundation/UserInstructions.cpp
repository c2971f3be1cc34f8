/*
 * Converts UserInstructions to and from JSON. Writing drops absent or empty texts. Reading treats
 * a missing key and null alike and throws typeMismatch for a non-object or a non-string value.
 */
#include "foundation/UserInstructions.h"

namespace kestrovel {

namespace {
std::optional<std::string> optionalText(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        throw JSONDecodingError(
            "typeMismatch", std::string("Expected to decode String but found another type at key \"") + key + "\".");
    return it->get<std::string>();
}
} // namespace

void to_json(Json& j, const UserInstructions& value) {
    j = Json::object();
    // An empty text is not written, so after a round trip it reads back as absent, not as "".
    if (value.alert && !value.alert->empty()) j["alert"] = *value.alert;
    if (value.dontAlert && !value.dontAlert->empty()) j["dontAlert"] = *value.dontAlert;
}

void from_json(const Json& j, UserInstructions& value) {
    if (!j.is_object())
        throw JSONDecodingError("typeMismatch", "Expected to decode Dictionary<String, Any> but found another type.");
    value.alert = optionalText(j, "alert");
    value.dontAlert = optionalText(j, "dontAlert");
}

} // namespace kestrovel
