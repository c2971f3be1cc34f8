/*
 * Accepts a feedback body only in one of two exact shapes and gives each accepted one a sequential
 * id.
 */
#include "FeedbackReply.h"

#include <atomic>
#include <initializer_list>
#include <string>

namespace kestrovel::standin {

namespace {

bool hasExactlyStrings(const nlohmann::json& body, std::initializer_list<const char*> keys) {
    // The size check makes the match exact, so a body with any extra key is refused.
    if (!body.is_object() || body.size() != keys.size()) return false;
    for (const char* key : keys)
        if (!body.contains(key) || !body[key].is_string()) return false;
    return true;
}

} // namespace

nlohmann::json feedbackReply(const nlohmann::json& body, int& status) {
    // One counter for the whole process, starting at 1; it advances only when a body is accepted.
    static std::atomic<int> next{1};
    const bool report =
        hasExactlyStrings(body, {"message", "log_excerpt", "last_error_id", "app_version", "build_mode"});
    // run_id and client_run_id must be the same string.
    const bool verdict = hasExactlyStrings(body, {"run_id", "client_run_id", "kind"}) &&
                         body["run_id"] == body["client_run_id"] &&
                         (body["kind"] == "missed" || body["kind"] == "wrong");
    if (!report && !verdict) {
        status = 400;
        return {{"error", "bad_feedback"}};
    }
    status = 200;
    return {{"accepted", true}, {"id", "feedback-" + std::to_string(next++)}};
}

} // namespace kestrovel::standin
