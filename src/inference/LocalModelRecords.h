/*
 * Declares the plain value types used by the local model stages. They cover one chat round trip
 * with the server, the item envelopes sent as user messages, the envelopes expected back inside
 * the reply text, and one telemetry record per attempt. The JSON hooks for these types are
 * declared alongside. The types are aggregates with no behavior of their own: the stages fill
 * requests, decode the reply content into an envelope and journal the telemetry. Most types are
 * only written or only read, matching the one direction the stages use them in.
 */
#pragma once

// What the local model client sends to and reads from Ollama, the JSON
// envelopes that travel inside message contents, and the per-attempt
// telemetry the client journals. Readers are strict about required members
// and ignore members they do not know.

#include "foundation/JSONCoders.h"
#include "server/HeartbeatApiRecords.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel::localmodel {

struct OllamaMessage {
    std::string role;
    std::string content;
};

// Defaults for a request that leaves the options alone. Temperature 0 with a fixed seed asks the
// server for repeatable replies.
struct OllamaOptions {
    double temperature = 0;
    std::int64_t numCtx = 32768;
    std::int64_t numPredict = 0;
    std::int64_t seed = 42;
};

struct OllamaChatRequest {
    std::string model;
    std::vector<OllamaMessage> messages;
    bool stream = false;
    bool think = false;
    // When absent, no format member is sent. The stages pass "json" for structured replies and
    // nothing for the free-text surface translation.
    std::optional<std::string> format;
    OllamaOptions options;
};

struct OllamaChatResponse {
    OllamaMessage message;
    std::optional<std::int64_t> promptEvalCount;
    std::optional<std::int64_t> evalCount;
};

// Written as {"items":[...]} as the user message of every batch, with each element encoded by its
// own to_json.
template <class T> struct ItemsEnvelope { std::vector<T> items; };

struct SortEnvelope {
    std::vector<HeartbeatSortVerdict> verdicts;
};

struct SortDeepEnvelope {
    std::vector<HeartbeatSortDeepVerdict> verdicts;
};

struct RankEnvelope {
    std::vector<std::string> orderedIds;
};

struct TranslationRequestItem {
    std::string id;
    std::string text;
};

// Same shape as the request item; the id echoes the request id so that replies can be matched
// back.
struct TranslationResponseItem {
    std::string id;
    std::string text;
};

struct TranslationEnvelope {
    std::vector<TranslationResponseItem> translations;
};

struct SurfaceTranslationRequestItem {
    std::string id;
    std::string text;
    // A trimmed, non-empty sender name, or absent.
    std::optional<std::string> canonicalSender;
};

// One attempt of a sort batch. returnedIDs lists every verdict id in reply order, repeats
// included. duplicateIDs and unexpectedIDs list each id once. Every sent id lands in exactly one
// of acceptedIDs or unresolvedIDs.
struct SortAttemptTelemetry {
    std::string rawContent;
    std::optional<std::int64_t> promptEvalCount;
    std::optional<std::int64_t> evalCount;
    std::vector<std::string> returnedIDs;
    std::vector<std::string> acceptedIDs;
    std::vector<std::string> unresolvedIDs;
    std::vector<std::string> unexpectedIDs;
    std::vector<std::string> duplicateIDs;
    std::optional<std::string> strictParseError;
};

struct TranslationAttemptTelemetry {
    std::string rawContent;
    std::optional<std::int64_t> promptEvalCount;
    std::optional<std::int64_t> evalCount;
    std::vector<std::string> returnedIDs;
    std::vector<std::string> acceptedIDs;
    std::vector<std::string> unresolvedIDs;
    std::vector<std::string> unexpectedIDs;
    std::vector<std::string> duplicateIDs;
    // Ids whose single reply was empty after trimming or still held Hebrew. Each of these is also
    // listed in unresolvedIDs.
    std::vector<std::string> invalidTranslationIDs;
    std::optional<std::string> strictParseError;
};

void to_json(Json& j, const OllamaMessage& v);
void from_json(const Json& j, OllamaMessage& v);
void to_json(Json& j, const OllamaOptions& v);
void to_json(Json& j, const OllamaChatRequest& v);
void from_json(const Json& j, OllamaChatResponse& v);

template <class T> void to_json(Json& j, const ItemsEnvelope<T>& v) {
    Json items = Json::array();
    for (const auto& item : v.items)
        items.push_back(Json(item));
    j = Json::object();
    j["items"] = std::move(items);
}

void from_json(const Json& j, SortEnvelope& v);
void from_json(const Json& j, SortDeepEnvelope& v);
void from_json(const Json& j, RankEnvelope& v);
void to_json(Json& j, const TranslationRequestItem& v);
void to_json(Json& j, const TranslationResponseItem& v);
void from_json(const Json& j, TranslationResponseItem& v);
void to_json(Json& j, const TranslationEnvelope& v);
void from_json(const Json& j, TranslationEnvelope& v);
void to_json(Json& j, const SurfaceTranslationRequestItem& v);
void to_json(Json& j, const SortAttemptTelemetry& v);
void to_json(Json& j, const TranslationAttemptTelemetry& v);
void from_json(const Json& j, TranslationAttemptTelemetry& v);

} // namespace kestrovel::localmodel
