/*
 * Encodes and decodes the local model records as JSON through the to_json/from_json hooks that the
 * Json type finds by argument type. Each reader builds a fresh value and moves it into the target
 * only after every required member has been read. A throw from a missing or mistyped member
 * therefore leaves the target as it was. Writers leave out an optional member that has no value
 * rather than writing null. The two telemetry writers share one helper for their common leading
 * fields.
 */
#include "inference/LocalModelRecords.h"

#include "foundation/JsonFields.h"

namespace kestrovel::localmodel {

namespace jf = jsonfields;

namespace {

// The fields every attempt record starts with, in their written order.
template <class T> void attemptToJson(Json& j, const T& v) {
    // Replaces whatever j held, so a caller adds its own extra fields after this call.
    j = Json::object();
    j["rawContent"] = v.rawContent;
    if (v.promptEvalCount) j["promptEvalCount"] = *v.promptEvalCount;
    if (v.evalCount) j["evalCount"] = *v.evalCount;
    j["returnedIDs"] = jf::arrayOf(v.returnedIDs);
    j["acceptedIDs"] = jf::arrayOf(v.acceptedIDs);
    j["unresolvedIDs"] = jf::arrayOf(v.unresolvedIDs);
    j["unexpectedIDs"] = jf::arrayOf(v.unexpectedIDs);
    j["duplicateIDs"] = jf::arrayOf(v.duplicateIDs);
}

} // namespace

void to_json(Json& j, const OllamaMessage& v) {
    j = Json::object();
    j["role"] = v.role;
    j["content"] = v.content;
}

void from_json(const Json& j, OllamaMessage& v) {
    OllamaMessage out;
    out.role = jf::requiredString(j, "role");
    out.content = jf::requiredString(j, "content");
    v = std::move(out);
}

// Temperature 0 goes out as the integer 0 and 0.7 as the double 0.7. The other options use the
// snake_case names the server reads.
void to_json(Json& j, const OllamaOptions& v) {
    j = Json::object();
    // Whole values go out as integers, as the server's own examples write them.
    if (v.temperature == static_cast<double>(static_cast<std::int64_t>(v.temperature)))
        j["temperature"] = static_cast<std::int64_t>(v.temperature);
    else
        j["temperature"] = v.temperature;
    j["num_ctx"] = v.numCtx;
    j["num_predict"] = v.numPredict;
    j["seed"] = v.seed;
}

// Messages keep their order. Format is written only when set, while stream and think are always
// written, so their false defaults go out explicitly.
void to_json(Json& j, const OllamaChatRequest& v) {
    j = Json::object();
    j["model"] = v.model;
    Json messages = Json::array();
    for (const auto& m : v.messages)
        messages.push_back(Json(m));
    j["messages"] = std::move(messages);
    j["stream"] = v.stream;
    j["think"] = v.think;
    if (v.format) j["format"] = *v.format;
    j["options"] = Json(v.options);
}

// The server's snake_case token counts become optional fields that stay absent when the reply
// lacks them. Other members of the reply are ignored.
void from_json(const Json& j, OllamaChatResponse& v) {
    OllamaChatResponse out;
    out.message = jf::required(j, "message").get<OllamaMessage>();
    out.promptEvalCount = jf::optionalInt64(j, "prompt_eval_count");
    out.evalCount = jf::optionalInt64(j, "eval_count");
    v = std::move(out);
}

// A reply without a verdicts array throws here; the sort stage catches that and falls back on
// salvage.
void from_json(const Json& j, SortEnvelope& v) {
    v.verdicts = jf::requiredArrayOf<HeartbeatSortVerdict>(j, "verdicts");
}

void from_json(const Json& j, SortDeepEnvelope& v) {
    v.verdicts = jf::requiredArrayOf<HeartbeatSortDeepVerdict>(j, "verdicts");
}

void from_json(const Json& j, RankEnvelope& v) {
    // The ids keep the model's order, since that order is the ranking.
    v.orderedIds = jf::stringArray(jf::required(j, "orderedIds"), "orderedIds");
}

void to_json(Json& j, const TranslationRequestItem& v) {
    j = Json::object();
    j["id"] = v.id;
    j["text"] = v.text;
}

void to_json(Json& j, const TranslationResponseItem& v) {
    j = Json::object();
    j["id"] = v.id;
    j["text"] = v.text;
}

void from_json(const Json& j, TranslationResponseItem& v) {
    TranslationResponseItem out;
    out.id = jf::requiredString(j, "id");
    out.text = jf::requiredString(j, "text");
    v = std::move(out);
}

void to_json(Json& j, const TranslationEnvelope& v) {
    Json items = Json::array();
    for (const auto& t : v.translations)
        items.push_back(Json(t));
    j = Json::object();
    j["translations"] = std::move(items);
}

// This type is used in both directions: reading parses a translator reply, and writing puts
// accepted translations into the journal.
void from_json(const Json& j, TranslationEnvelope& v) {
    v.translations = jf::requiredArrayOf<TranslationResponseItem>(j, "translations");
}

void to_json(Json& j, const SurfaceTranslationRequestItem& v) {
    j = Json::object();
    j["id"] = v.id;
    j["text"] = v.text;
    // canonicalSender is left out when absent, so a recorded request shows a sender only when one
    // was sent.
    if (v.canonicalSender) j["canonicalSender"] = *v.canonicalSender;
}

void to_json(Json& j, const SortAttemptTelemetry& v) {
    attemptToJson(j, v);
    // strictParseError comes after the shared fields and appears only when the whole reply failed
    // to decode and salvage was used.
    if (v.strictParseError) j["strictParseError"] = *v.strictParseError;
}

void to_json(Json& j, const TranslationAttemptTelemetry& v) {
    attemptToJson(j, v);
    j["invalidTranslationIDs"] = jf::arrayOf(v.invalidTranslationIDs);
    if (v.strictParseError) j["strictParseError"] = *v.strictParseError;
}

// Unlike the optional counts, every array member is required here. A record with an empty list
// must still carry it as [], which the writer always does.
void from_json(const Json& j, TranslationAttemptTelemetry& v) {
    TranslationAttemptTelemetry out;
    out.rawContent = jf::requiredString(j, "rawContent");
    out.promptEvalCount = jf::optionalInt64(j, "promptEvalCount");
    out.evalCount = jf::optionalInt64(j, "evalCount");
    out.returnedIDs = jf::stringArray(jf::required(j, "returnedIDs"), "returnedIDs");
    out.acceptedIDs = jf::stringArray(jf::required(j, "acceptedIDs"), "acceptedIDs");
    out.unresolvedIDs = jf::stringArray(jf::required(j, "unresolvedIDs"), "unresolvedIDs");
    out.unexpectedIDs = jf::stringArray(jf::required(j, "unexpectedIDs"), "unexpectedIDs");
    out.duplicateIDs = jf::stringArray(jf::required(j, "duplicateIDs"), "duplicateIDs");
    out.invalidTranslationIDs = jf::stringArray(jf::required(j, "invalidTranslationIDs"), "invalidTranslationIDs");
    out.strictParseError = jf::optionalString(j, "strictParseError");
    v = std::move(out);
}

} // namespace kestrovel::localmodel
