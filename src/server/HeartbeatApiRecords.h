/*
 * Declares the records exchanged for heartbeat slot claims and for the sort, sort-deep and rank
 * endpoints, along with their JSON converters. Two decision enums carry their own wire-word
 * conversions. Of the two, SortDecision adds "review" to the "flag" and "drop" it shares with
 * SortDeepDecision. Requests and responses are plain data, and all encoding and decoding happens
 * in the to_json/from_json overloads declared at the end, whose bodies live in
 * HeartbeatApiRecords.cpp.
 */
#pragma once

// The bodies exchanged with the heartbeat service's ranking endpoints. Writers
// keep the declared key order; readers are strict (see foundation/JsonFields.h)
// and ignore keys they do not know.

#include "foundation/JSONCoders.h"
#include "foundation/UserInstructions.h"
#include "server/JsonBody.h"
#include "sources/CalendarEvent.h"
#include "sources/HeartbeatThreadContextPeer.h"
#include "sources/ReminderItem.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovel {

// The words are lower-case and case-sensitive. sortDecisionFromRawValue gives nothing for any
// other text, and the JSON reader then throws.
enum class SortDecision { flag, drop, review };
std::string_view rawValue(SortDecision d);
std::optional<SortDecision> sortDecisionFromRawValue(std::string_view raw);

// Has no "review" word; reading "review" into this type fails.
enum class SortDeepDecision { flag, drop };
std::string_view rawValue(SortDeepDecision d);
std::optional<SortDeepDecision> sortDeepDecisionFromRawValue(std::string_view raw);

struct HeartbeatClaimRequest {
    // A date held as a double, written and read through the JSONCoders date codec.
    double slotAt = 0;
    std::optional<std::string> claimedBy;
    std::optional<std::string> source;
};

struct HeartbeatClaimResponse {
    // `claimed` and `slotAt` are both required when read.
    bool claimed = false;
    double slotAt = 0;
};

struct HeartbeatSortItem {
    // id, channel, subjectOrFirstLine, body, bodyTruncated and ts are required when read. Every
    // other field is optional and left out when unset, except `sender`.
    std::string id;
    std::string channel;
    std::optional<std::string> sender; // always written, null when absent
    std::string subjectOrFirstLine;
    std::string body;
    bool bodyTruncated = false;
    double ts = 0;
    std::optional<std::string> threadId;
    std::optional<std::string> mailFrom;
    std::optional<std::vector<std::string>> mailTo;
    std::optional<std::vector<std::string>> mailCc;
    std::optional<std::string> recipientRole;
    // Written through threadContextPeerJson, so each peer's sender appears as null when it is
    // missing.
    std::optional<std::vector<HeartbeatThreadContextPeer>> threadContext;
    std::optional<bool> isFromMe;
};

struct HeartbeatSortRequest {
    std::vector<HeartbeatSortItem> items;
    std::optional<UserInstructions> userInstructions;
    std::optional<std::vector<CalendarEvent>> events;
    std::optional<std::vector<ReminderItem>> reminders;
    std::optional<std::string> userName;
    // The key on the wire is spelled exactly as this field is.
    std::optional<std::string> client_run_id;
};

struct HeartbeatSortVerdict {
    std::string id;
    // A decoded verdict always overwrites this default, because `decision` is required when read.
    SortDecision decision = SortDecision::drop;
    std::optional<std::string> blurb;
};

struct HeartbeatSortResponse {
    std::vector<HeartbeatSortVerdict> verdicts;
    // These usage fields are written only when set and are reset on every read. The same holds for
    // the other two responses.
    std::optional<std::int64_t> inputTokens;
    std::optional<std::int64_t> outputTokens;
    std::optional<double> costUsd;
};

struct HeartbeatSortDeepRequest {
    // Has the same shape as HeartbeatSortRequest without userName and client_run_id.
    std::vector<HeartbeatSortItem> items;
    std::optional<UserInstructions> userInstructions;
    std::optional<std::vector<CalendarEvent>> events;
    std::optional<std::vector<ReminderItem>> reminders;
};

struct HeartbeatSortDeepVerdict {
    std::string id;
    SortDeepDecision decision = SortDeepDecision::drop;
    std::optional<std::string> blurb;
};

struct HeartbeatSortDeepResponse {
    std::vector<HeartbeatSortDeepVerdict> verdicts;
    std::optional<std::int64_t> inputTokens;
    std::optional<std::int64_t> outputTokens;
    std::optional<double> costUsd;
};

struct HeartbeatRankItem {
    // All three fields are required when read and are always written.
    std::string id;
    std::string blurb;
    std::string channel;
};

struct HeartbeatRankRequest {
    std::vector<HeartbeatRankItem> items;
    std::optional<UserInstructions> userInstructions;
};

struct HeartbeatRankResponse {
    // Required when read; the order of the ids is the ranking.
    std::vector<std::string> orderedIds;
    std::optional<std::int64_t> inputTokens;
    std::optional<std::int64_t> outputTokens;
    std::optional<double> costUsd;
};

// Each record type has one writer and one reader, which the jsonfields array helpers and the
// nested-record writers in the cpp rely on.
void to_json(Json& j, SortDecision d);
void from_json(const Json& j, SortDecision& d);
void to_json(Json& j, SortDeepDecision d);
void from_json(const Json& j, SortDeepDecision& d);
void to_json(Json& j, const HeartbeatClaimRequest& v);
void from_json(const Json& j, HeartbeatClaimRequest& v);
void to_json(Json& j, const HeartbeatClaimResponse& v);
void from_json(const Json& j, HeartbeatClaimResponse& v);
void to_json(Json& j, const HeartbeatSortItem& v);
void from_json(const Json& j, HeartbeatSortItem& v);
void to_json(Json& j, const HeartbeatSortRequest& v);
void from_json(const Json& j, HeartbeatSortRequest& v);
void to_json(Json& j, const HeartbeatSortVerdict& v);
void from_json(const Json& j, HeartbeatSortVerdict& v);
void to_json(Json& j, const HeartbeatSortResponse& v);
void from_json(const Json& j, HeartbeatSortResponse& v);
void to_json(Json& j, const HeartbeatSortDeepRequest& v);
void from_json(const Json& j, HeartbeatSortDeepRequest& v);
void to_json(Json& j, const HeartbeatSortDeepVerdict& v);
void from_json(const Json& j, HeartbeatSortDeepVerdict& v);
void to_json(Json& j, const HeartbeatSortDeepResponse& v);
void from_json(const Json& j, HeartbeatSortDeepResponse& v);
void to_json(Json& j, const HeartbeatRankItem& v);
void from_json(const Json& j, HeartbeatRankItem& v);
void to_json(Json& j, const HeartbeatRankRequest& v);
void from_json(const Json& j, HeartbeatRankRequest& v);
void to_json(Json& j, const HeartbeatRankResponse& v);
void from_json(const Json& j, HeartbeatRankResponse& v);

// The thread-context peer as the sort item carries it: `sender` always
// present, null when absent.
Json threadContextPeerJson(const HeartbeatThreadContextPeer& peer);

} // namespace kestrovel
