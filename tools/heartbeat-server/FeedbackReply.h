#pragma once

// How the stand-in answers POST /feedback: a written report (message,
// log_excerpt, last_error_id, app_version, build_mode) or a brief verdict
// (run_id, client_run_id, kind), every field a string, nothing else.

#include <nlohmann/json.hpp>

namespace kestrovel::standin {

// {"accepted": true, "id": "feedback-<n>"} for a well-formed body; status 400
// and an error text otherwise.
nlohmann::json feedbackReply(const nlohmann::json& body, int& status);

} // namespace kestrovel::standin
