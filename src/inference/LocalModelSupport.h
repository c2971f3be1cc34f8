#pragma once

// Helpers shared by the local model client's stage files.

#include "foundation/Error.h"
#include "inference/ModelDecisionAudit.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovel::localmodel {

// The words of an error as users and journal records see them.
inline std::string localizedDescription(const std::exception& e) {
    if (const auto* own = dynamic_cast<const Error*>(&e)) return own->description();
    return e.what();
}

// The bound audit context with the model and pass of one of the client's
// own records; nothing when no context is bound.
inline std::optional<ModelDecisionAuditContext> auditContext(const std::string& model, std::string_view passSuffix) {
    auto context = ModelDecisionAudit::context();
    if (!context) return std::nullopt;
    context->model = model;
    context->pass += passSuffix;
    return context;
}

// The text of the first complete objects of the array under `key` in a reply
// that did not parse as a whole: the array is found by its key, then every
// object at its top level that closes before the text ends is cut out.
// Braces inside strings (escaped quotes included) do not count.
std::vector<std::string> salvageArrayObjects(std::string_view content, std::string_view key);

} // namespace kestrovel::localmodel
