#pragma once

// The user's own free-text instructions, sent with every sort, sort-deep and
// rank request.

#include "foundation/JSONCoders.h"

#include <optional>
#include <string>

namespace kestrovel {

struct UserInstructions {
    std::optional<std::string> alert;     // what the user wants to hear about
    std::optional<std::string> dontAlert; // what the user does not

    // An absent text equals only an absent text, never an empty one.
    bool operator==(const UserInstructions&) const = default;
};

// Writes only the texts that are present and non-empty (no trimming), so
// instructions without any text become {}.
void to_json(Json& j, const UserInstructions& value);
// Absent keys and null give absent texts; a value of another type throws
// JSONDecodingError("typeMismatch", ...).
void from_json(const Json& j, UserInstructions& value);

} // namespace kestrovel
