/*
 * Converts the heartbeat claim, sort, sort-deep and rank records to and from JSON through one
 * to_json/from_json pair per type. Every writer first makes `j` an empty object and adds optional
 * keys only when they are set; `sender` is the exception and is written as null. Every reader
 * first checks for an object through jsonfields and then fills each field from its jsonfields
 * reader. Sort and sort-deep verdicts and responses go through shared templates, so the two differ
 * only in their decision enum. Decision words that are not known throw JSONDecodingError with the
 * "dataCorrupted" code.
 */
#include "server/HeartbeatApiRecords.h"

#include "foundation/JsonFields.h"

namespace kestrovel {

namespace jf = jsonfields;

namespace {

// Adds a key only for a value that is set, so missing usage is left out instead of written as
// null. `j` must already be an object; both callers reset it to one before calling.
void usageToJson(Json& j, const std::optional<std::int64_t>& in, const std::optional<std::int64_t>& out,
                 const std::optional<double>& cost) {
    if (in) j["inputTokens"] = *in;
    if (out) j["outputTokens"] = *out;
    if (cost) j["costUsd"] = *cost;
}

// Works for any record with inputTokens, outputTokens and costUsd members. Each field is assigned
// from its optional reader, so an earlier value in `r` never survives the read.
template <class R> void usageFromJson(const Json& j, R& r) {
    r.inputTokens = jf::optionalInt64(j, "inputTokens");
    r.outputTokens = jf::optionalInt64(j, "outputTokens");
    r.costUsd = jf::optionalNumber(j, "costUsd");
}

// Both decision readers land here for text outside their word set. For example, "review" read as a
// SortDeepDecision fails even though it is valid for SortDecision.
[[noreturn]] void badDecision(const std::string& text) {
    throw JSONDecodingError("dataCorrupted", "Cannot initialize decision from invalid String value " + text);
}

// Sort and sort-deep verdicts and responses share one shape; only the
// decision words differ.
template <class V> void verdictToJson(Json& j, const V& v) {
    // Resetting `j` first means a reused Json keeps only these keys. The decision is written
    // through the to_json overload for V's enum type.
    j = Json::object();
    j["id"] = v.id;
    j["decision"] = Json(v.decision);
    if (v.blurb) j["blurb"] = *v.blurb;
}
template <class V> void verdictFromJson(const Json& j, V& v) {
    // The from_json overload picked for `decision` depends on V's field type, so the accepted
    // words differ between sort and sort-deep verdicts.
    jf::object(j);
    v.id = jf::requiredString(j, "id");
    from_json(jf::required(j, "decision"), v.decision);
    v.blurb = jf::optionalString(j, "blurb");
}
template <class R> void verdictsResponseToJson(Json& j, const R& v) {
    // The usage keys come after `verdicts`, which keeps the declared key order.
    j = Json::object();
    j["verdicts"] = jf::arrayOf(v.verdicts);
    usageToJson(j, v.inputTokens, v.outputTokens, v.costUsd);
}
template <class R> void verdictsResponseFromJson(const Json& j, R& v) {
    jf::object(j);
    // The element type comes from the verdicts vector's value_type, so one template decodes both
    // verdict kinds.
    v.verdicts = jf::requiredArrayOf<typename decltype(v.verdicts)::value_type>(j, "verdicts");
    usageFromJson(j, v);
}

} // namespace

// Maps each enumerator to its lower-case wire word, the inverse of sortDecisionFromRawValue.
std::string_view rawValue(SortDecision d) {
    switch (d) {
    case SortDecision::flag:
        return "flag";
    case SortDecision::drop:
        return "drop";
    case SortDecision::review:
        return "review";
    }
    // Reached only for a value outside the three enumerators, such as an integer cast to the enum;
    // that value is written as "drop".
    return "drop";
}

// The match is exact and case-sensitive: "Flag" or " flag" gives nothing.
std::optional<SortDecision> sortDecisionFromRawValue(std::string_view raw) {
    if (raw == "flag") return SortDecision::flag;
    if (raw == "drop") return SortDecision::drop;
    if (raw == "review") return SortDecision::review;
    return std::nullopt;
}

std::string_view rawValue(SortDeepDecision d) {
    // Any value other than flag is written as "drop", including one that is not an enumerator.
    return d == SortDeepDecision::flag ? "flag" : "drop";
}

std::optional<SortDeepDecision> sortDeepDecisionFromRawValue(std::string_view raw) {
    if (raw == "flag") return SortDeepDecision::flag;
    if (raw == "drop") return SortDeepDecision::drop;
    return std::nullopt;
}

void to_json(Json& j, SortDecision d) {
    // Writes a bare JSON string rather than an object.
    j = std::string(rawValue(d));
}
void from_json(const Json& j, SortDecision& d) {
    // `d` is assigned only after the word is recognised, so a failed read leaves it unchanged.
    auto text = jf::string(j, "decision");
    auto v = sortDecisionFromRawValue(text);
    if (!v) badDecision(text);
    d = *v;
}
void to_json(Json& j, SortDeepDecision d) {
    j = std::string(rawValue(d));
}
void from_json(const Json& j, SortDeepDecision& d) {
    auto text = jf::string(j, "decision");
    auto v = sortDeepDecisionFromRawValue(text);
    if (!v) badDecision(text);
    d = *v;
}

void to_json(Json& j, const HeartbeatClaimRequest& v) {
    j = Json::object();
    // The slot time is a double and passes through the shared date encoder. requiredDate below
    // must accept what encodeDate writes.
    j["slotAt"] = JSONCoders::encodeDate(v.slotAt);
    if (v.claimedBy) j["claimedBy"] = *v.claimedBy;
    if (v.source) j["source"] = *v.source;
}
void from_json(const Json& j, HeartbeatClaimRequest& v) {
    jf::object(j);
    v.slotAt = jf::requiredDate(j, "slotAt");
    v.claimedBy = jf::optionalString(j, "claimedBy");
    v.source = jf::optionalString(j, "source");
}

void to_json(Json& j, const HeartbeatClaimResponse& v) {
    j = Json::object();
    j["claimed"] = v.claimed;
    j["slotAt"] = JSONCoders::encodeDate(v.slotAt);
}
void from_json(const Json& j, HeartbeatClaimResponse& v) {
    jf::object(j);
    v.claimed = jf::requiredBool(j, "claimed");
    v.slotAt = jf::requiredDate(j, "slotAt");
}

// Unlike the writers that omit unset optionals, this always emits all seven keys and writes a
// missing sender as null.
Json threadContextPeerJson(const HeartbeatThreadContextPeer& p) {
    Json j = Json::object();
    j["id"] = p.id;
    j["threadId"] = p.threadId;
    j["ts"] = JSONCoders::encodeDate(p.ts);
    j["body"] = p.body;
    j["isFromMe"] = p.isFromMe;
    j["sender"] = p.sender ? Json(*p.sender) : Json(nullptr);
    j["bodyTruncated"] = p.bodyTruncated;
    return j;
}

// Only `sender` is written as null when unset. The optional fields from threadId onward are left
// out when unset.
void to_json(Json& j, const HeartbeatSortItem& v) {
    j = Json::object();
    j["id"] = v.id;
    j["channel"] = v.channel;
    j["sender"] = v.sender ? Json(*v.sender) : Json(nullptr);
    j["subjectOrFirstLine"] = v.subjectOrFirstLine;
    j["body"] = v.body;
    j["bodyTruncated"] = v.bodyTruncated;
    j["ts"] = JSONCoders::encodeDate(v.ts);
    if (v.threadId) j["threadId"] = *v.threadId;
    if (v.mailFrom) j["mailFrom"] = *v.mailFrom;
    if (v.mailTo) j["mailTo"] = jf::arrayOf(*v.mailTo);
    if (v.mailCc) j["mailCc"] = jf::arrayOf(*v.mailCc);
    if (v.recipientRole) j["recipientRole"] = *v.recipientRole;
    // Peers are built here through threadContextPeerJson rather than jf::arrayOf, so each peer
    // gets the null-sender form. The reader below decodes peers with HeartbeatThreadContextPeer's
    // own from_json.
    if (v.threadContext) {
        Json peers = Json::array();
        for (const auto& p : *v.threadContext)
            peers.push_back(threadContextPeerJson(p));
        j["threadContext"] = std::move(peers);
    }
    if (v.isFromMe) j["isFromMe"] = *v.isFromMe;
}
void from_json(const Json& j, HeartbeatSortItem& v) {
    jf::object(j);
    v.id = jf::requiredString(j, "id");
    v.channel = jf::requiredString(j, "channel");
    v.sender = jf::optionalString(j, "sender");
    v.subjectOrFirstLine = jf::requiredString(j, "subjectOrFirstLine");
    v.body = jf::requiredString(j, "body");
    v.bodyTruncated = jf::requiredBool(j, "bodyTruncated");
    v.ts = jf::requiredDate(j, "ts");
    v.threadId = jf::optionalString(j, "threadId");
    v.mailFrom = jf::optionalString(j, "mailFrom");
    v.mailTo = jf::optionalStringArray(j, "mailTo");
    v.mailCc = jf::optionalStringArray(j, "mailCc");
    v.recipientRole = jf::optionalString(j, "recipientRole");
    v.threadContext = jf::optionalArrayOf<HeartbeatThreadContextPeer>(j, "threadContext");
    v.isFromMe = jf::optionalBool(j, "isFromMe");
}

void to_json(Json& j, const HeartbeatSortRequest& v) {
    j = Json::object();
    j["items"] = jf::arrayOf(v.items);
    if (v.userInstructions) j["userInstructions"] = Json(*v.userInstructions);
    if (v.events) j["events"] = jf::arrayOf(*v.events);
    if (v.reminders) j["reminders"] = jf::arrayOf(*v.reminders);
    if (v.userName) j["userName"] = *v.userName;
    // Only the sort request carries client_run_id; the key keeps the snake-case spelling of the
    // field.
    if (v.client_run_id) j["client_run_id"] = *v.client_run_id;
}
void from_json(const Json& j, HeartbeatSortRequest& v) {
    jf::object(j);
    v.items = jf::requiredArrayOf<HeartbeatSortItem>(j, "items");
    // jf::optional yields a pointer only when the key is there. Otherwise the field is reset, so
    // no earlier value survives the read.
    if (const Json* u = jf::optional(j, "userInstructions"))
        v.userInstructions = u->get<UserInstructions>();
    else
        v.userInstructions.reset();
    v.events = jf::optionalArrayOf<CalendarEvent>(j, "events");
    v.reminders = jf::optionalArrayOf<ReminderItem>(j, "reminders");
    v.userName = jf::optionalString(j, "userName");
    v.client_run_id = jf::optionalString(j, "client_run_id");
}

void to_json(Json& j, const HeartbeatSortVerdict& v) {
    verdictToJson(j, v);
}
void from_json(const Json& j, HeartbeatSortVerdict& v) {
    verdictFromJson(j, v);
}

void to_json(Json& j, const HeartbeatSortResponse& v) {
    verdictsResponseToJson(j, v);
}
void from_json(const Json& j, HeartbeatSortResponse& v) {
    verdictsResponseFromJson(j, v);
}

void to_json(Json& j, const HeartbeatSortDeepRequest& v) {
    j = Json::object();
    // The same keys as the sort request, minus userName and client_run_id.
    j["items"] = jf::arrayOf(v.items);
    if (v.userInstructions) j["userInstructions"] = Json(*v.userInstructions);
    if (v.events) j["events"] = jf::arrayOf(*v.events);
    if (v.reminders) j["reminders"] = jf::arrayOf(*v.reminders);
}
void from_json(const Json& j, HeartbeatSortDeepRequest& v) {
    jf::object(j);
    v.items = jf::requiredArrayOf<HeartbeatSortItem>(j, "items");
    if (const Json* u = jf::optional(j, "userInstructions"))
        v.userInstructions = u->get<UserInstructions>();
    else
        v.userInstructions.reset();
    v.events = jf::optionalArrayOf<CalendarEvent>(j, "events");
    v.reminders = jf::optionalArrayOf<ReminderItem>(j, "reminders");
}

void to_json(Json& j, const HeartbeatSortDeepVerdict& v) {
    verdictToJson(j, v);
}
void from_json(const Json& j, HeartbeatSortDeepVerdict& v) {
    verdictFromJson(j, v);
}

void to_json(Json& j, const HeartbeatSortDeepResponse& v) {
    verdictsResponseToJson(j, v);
}
void from_json(const Json& j, HeartbeatSortDeepResponse& v) {
    verdictsResponseFromJson(j, v);
}

// All three fields are always written, and the reader requires all three.
void to_json(Json& j, const HeartbeatRankItem& v) {
    j = Json::object();
    j["id"] = v.id;
    j["blurb"] = v.blurb;
    j["channel"] = v.channel;
}
void from_json(const Json& j, HeartbeatRankItem& v) {
    jf::object(j);
    v.id = jf::requiredString(j, "id");
    v.blurb = jf::requiredString(j, "blurb");
    v.channel = jf::requiredString(j, "channel");
}

// The rank request carries only items and optional user instructions, with no events or reminders.
void to_json(Json& j, const HeartbeatRankRequest& v) {
    j = Json::object();
    j["items"] = jf::arrayOf(v.items);
    if (v.userInstructions) j["userInstructions"] = Json(*v.userInstructions);
}
void from_json(const Json& j, HeartbeatRankRequest& v) {
    jf::object(j);
    v.items = jf::requiredArrayOf<HeartbeatRankItem>(j, "items");
    if (const Json* u = jf::optional(j, "userInstructions"))
        v.userInstructions = u->get<UserInstructions>();
    else
        v.userInstructions.reset();
}

void to_json(Json& j, const HeartbeatRankResponse& v) {
    j = Json::object();
    // Writes the ids in the order given, which is the ranking.
    j["orderedIds"] = jf::arrayOf(v.orderedIds);
    usageToJson(j, v.inputTokens, v.outputTokens, v.costUsd);
}
void from_json(const Json& j, HeartbeatRankResponse& v) {
    jf::object(j);
    // The key is first required and then read as a string array; the key name is passed along to
    // that reader.
    v.orderedIds = jf::stringArray(jf::required(j, "orderedIds"), "orderedIds");
    usageFromJson(j, v);
}

} // namespace kestrovel
