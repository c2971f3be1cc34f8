/*
 * Runs the three classification stages against the local model: sort, which retries and salvages,
 * and sort-deep and rank, which are single calls. Sort and sort-deep first turn Hebrew request
 * text into English; rank translates only the instructions. Each stage builds a system prompt from
 * instructions, events and its own prompt text, sends the items as an items envelope and checks
 * the reply ids against the input ids. Sort keeps a queue of batches and accepts verdicts item by
 * item, sending the rest again and splitting a batch that yields nothing. It journals every
 * attempt. Sort-deep and rank throw on the first bad reply.
 */
#include "inference/LocalModelClient.h"

#include "foundation/Text.h"
#include "inference/LocalModelSupport.h"
#include "inference/ModelDecisionJournal.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

namespace kestrovel {

using namespace localmodel;

namespace localmodel {

// Works on the text with any code fence removed. The key is put into the pattern unescaped, so it
// must hold no regex metacharacters; "verdicts" and "translations" have none. The result is empty
// if the pattern does not compile, the key is absent, or no '[' follows it.
std::vector<std::string> salvageArrayObjects(std::string_view content, std::string_view key) {
    std::vector<std::string> objects;
    const std::string stripped = LocalModelClient::stripCodeFence(content);
    const auto pattern = text::Regex::compile("\"" + std::string(key) + "\"\\s*:");
    if (!pattern) return objects;
    const auto match = pattern->firstMatch(stripped);
    if (!match) return objects;
    // Searches from the end of the matched key and colon, so the first '[' after them opens the
    // array even with whitespace in between.
    const auto bracket = stripped.find('[', static_cast<std::size_t>(match->groups[0].end));
    if (bracket == std::string::npos) return objects;

    // The scan state: whether the scan is inside a string literal, whether the previous string
    // byte was a backslash, the object nesting depth, and where the current top-level object
    // began.
    bool inString = false;
    bool escapePending = false;
    int depth = 0;
    std::optional<std::size_t> objectStart;
    // Every structural character is ASCII, and no byte of a multi-byte UTF-8
    // sequence is, so scanning bytes sees the same characters.
    for (std::size_t i = bracket + 1; i < stripped.size(); ++i) {
        const char c = stripped[i];
        if (inString) {
            if (escapePending)
                escapePending = false;
            else if (c == '\\')
                escapePending = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{') {
            // Only a brace at depth 0 starts a cut, so nested objects stay inside their parent's
            // text.
            if (depth == 0) objectStart = i;
            ++depth;
        } else if (c == '}') {
            // A stray closing brace outside any object is skipped rather than driving the depth
            // negative.
            if (depth == 0) continue;
            // Closing the top-level object cuts it out whole. Example: in
            // [{"id":"a"},{"id":"b","x":{"y":1}},{"id":"c" the first two objects come back. The
            // unfinished third is dropped because its brace never closes.
            if (depth == 1 && objectStart) {
                objects.push_back(stripped.substr(*objectStart, i - *objectStart + 1));
                objectStart.reset();
                depth = 0;
            } else {
                --depth;
            }
        } else if (c == ']' && depth == 0) {
            // The array's own closing bracket ends the scan. Brackets inside objects sit at a
            // depth above 0 and are ignored.
            break;
        }
    }
    return objects;
}

} // namespace localmodel

namespace {

// Decodes each salvaged object on its own, so one bad object costs only its own ids; the objects
// that decode keep their input order.
template <class T> std::vector<T> decodeEach(const std::vector<std::string>& objects) {
    std::vector<T> out;
    for (const auto& object : objects) {
        try {
            out.push_back(JSONCoders::decode(object).get<T>());
        } catch (const std::exception&) {
            // An object that does not decode is left out; the ids it should
            // have answered are asked again.
        }
    }
    return out;
}

// A blurb counts only if something other than whitespace remains after trimming.
bool hasUsableBlurb(const std::optional<std::string>& blurb) {
    return blurb && !text::trimmed(*blurb).empty();
}

// Groups verdicts by id, holding pointers into verdicts. The vector must outlive the map and must
// not be resized while the map is in use. A group of two or more marks a duplicate.
template <class Verdict>
std::map<std::string, std::vector<const Verdict*>> groupByID(const std::vector<Verdict>& verdicts) {
    std::map<std::string, std::vector<const Verdict*>> groups;
    for (const auto& v : verdicts)
        groups[v.id].push_back(&v);
    return groups;
}

} // namespace

std::vector<HeartbeatSortVerdict> LocalModelClient::salvageSortVerdicts(std::string_view content) {
    return decodeEach<HeartbeatSortVerdict>(salvageArrayObjects(content, "verdicts"));
}

// Checks a full verdict set against the items: the counts must match and the two id sets must be
// equal, which also rules out a repeated verdict id. Example: items a, b with verdicts a, a give
// the sets {a} and {a, b} and throw. Verdicts a, b, b give a count of 3 against 2 and throw. After
// that, a flag needs a usable blurb, and a review is allowed only on an item whose body was
// truncated.
void LocalModelClient::validateSortVerdicts(const std::vector<HeartbeatSortVerdict>& verdicts,
                                            const std::vector<HeartbeatSortItem>& items) {
    std::set<std::string> verdictIDs;
    std::map<std::string, const HeartbeatSortItem*> itemsByID;
    for (const auto& v : verdicts)
        verdictIDs.insert(v.id);
    for (const auto& item : items)
        itemsByID.emplace(item.id, &item);
    std::set<std::string> itemIDs;
    for (const auto& [id, item] : itemsByID)
        itemIDs.insert(id);
    if (verdicts.size() != items.size() || verdictIDs != itemIDs)
        throw LocalModelError::invalidVerdicts("sort ids do not match input ids");
    for (const auto& v : verdicts) {
        switch (v.decision) {
        case SortDecision::flag:
            if (!hasUsableBlurb(v.blurb)) throw LocalModelError::invalidVerdicts("flag missing blurb for " + v.id);
            break;
        case SortDecision::review: {
            auto it = itemsByID.find(v.id);
            if (it == itemsByID.end() || !it->second->bodyTruncated)
                throw LocalModelError::invalidVerdicts("review on untruncated item " + v.id);
            break;
        }
        case SortDecision::drop:
            break;
        }
    }
}

// The same id and count check as for sort. Here only a flag has a further rule: it needs a usable
// blurb.
void LocalModelClient::validateSortDeepVerdicts(const std::vector<HeartbeatSortDeepVerdict>& verdicts,
                                                const std::vector<HeartbeatSortItem>& items) {
    std::set<std::string> verdictIDs;
    std::set<std::string> itemIDs;
    for (const auto& v : verdicts)
        verdictIDs.insert(v.id);
    for (const auto& item : items)
        itemIDs.insert(item.id);
    if (verdicts.size() != items.size() || verdictIDs != itemIDs)
        throw LocalModelError::invalidVerdicts("sort-deep ids do not match input ids");
    for (const auto& v : verdicts) {
        if (v.decision == SortDeepDecision::flag && !hasUsableBlurb(v.blurb))
            throw LocalModelError::invalidVerdicts("sort-deep flag missing blurb for " + v.id);
    }
}

// MARK: stages

HeartbeatSortResponse LocalModelClient::sort(const HeartbeatSortRequest& request, const RetryNotification&) {
    // The retry notification is not used, since retries happen inside sortWithAttempts.
    // Translation runs first, so a translation failure throws before any sort call.
    const HeartbeatSortRequest translated = translateSortRequest(request);
    const std::string system = systemPrompt(translated.userInstructions, translated.events, true) + m_prompts.sort;
    return sortWithAttempts(translated.items, system);
}

// At most seven chat calls are made: attemptIndex starts at 0 and the loop stops once it reaches 6
// after an attempt. A batch that is empty once accepted ids are removed is skipped without a call
// or an attempt number.
HeartbeatSortResponse LocalModelClient::sortWithAttempts(const std::vector<HeartbeatSortItem>& items,
                                                         const std::string& systemPrompt) const {
    {
        // Ids must be unique, because acceptance and the final assembly look items up by id. A
        // repeat throws before any call.
        std::set<std::string> seen;
        for (const auto& item : items)
            if (!seen.insert(item.id).second) throw LocalModelError::invalidVerdicts("sort input ids are not unique");
    }
    HeartbeatSortResponse response;
    response.costUsd = 0.0;
    // No items means no call and an empty response with zero cost.
    if (items.empty()) return response;

    std::map<std::string, HeartbeatSortVerdict> accepted;
    // Starts as one batch holding every item; requeueUnresolved appends the retry batches at the
    // back.
    std::deque<std::vector<HeartbeatSortItem>> queue{items};
    int attemptIndex = 0;
    int calls = 0;

    while (!queue.empty()) {
        std::vector<HeartbeatSortItem> toSend;
        // Items are moved out of the front batch, which is popped right after. An item accepted in
        // an earlier attempt is left out.
        for (auto& item : queue.front())
            if (!accepted.contains(item.id)) toSend.push_back(std::move(item));
        queue.pop_front();
        if (toSend.empty()) continue;

        const ItemsEnvelope<HeartbeatSortItem> envelope{toSend};
        OllamaChatResponse reply;
        try {
            const std::string user = encodeJSON(envelope);
            ++calls;
            // A failure of the call itself, including encoding the request, is journaled as a
            // failed attempt and ends the whole sort with no retry.
            reply = chat(m_model, {{"system", systemPrompt}, {"user", user}}, std::string("json"), 4096);
        } catch (const std::exception& e) {
            recordSortAttemptFailure(attemptIndex + 1, toSend, localizedDescription(e));
            throw;
        }

        // Token counts add up over every attempt and stay absent if no reply reported them.
        if (reply.promptEvalCount) response.inputTokens = response.inputTokens.value_or(0) + *reply.promptEvalCount;
        if (reply.evalCount) response.outputTokens = response.outputTokens.value_or(0) + *reply.evalCount;

        const std::string& content = reply.message.content;
        std::vector<HeartbeatSortVerdict> verdicts;
        std::optional<std::string> strictParseError;
        try {
            // A reply that is not a complete envelope is salvaged object by object instead, and
            // the parse error is kept for the telemetry.
            verdicts = decodeJSON<SortEnvelope>(content).verdicts;
        } catch (const std::exception& e) {
            strictParseError = localizedDescription(e);
            verdicts = salvageSortVerdicts(content);
        }

        SortAttemptTelemetry telemetry;
        telemetry.rawContent = content;
        telemetry.promptEvalCount = reply.promptEvalCount;
        telemetry.evalCount = reply.evalCount;
        telemetry.strictParseError = strictParseError;
        for (const auto& v : verdicts)
            telemetry.returnedIDs.push_back(v.id);

        // Duplicates and unsent ids are only recorded. A duplicated id leaves its item unresolved,
        // and an unexpected id is otherwise ignored.
        const auto groups = groupByID(verdicts);
        std::set<std::string> sentIDs;
        for (const auto& item : toSend)
            sentIDs.insert(item.id);
        for (const auto& [id, group] : groups) {
            if (group.size() >= 2) telemetry.duplicateIDs.push_back(id);
            if (!sentIDs.contains(id)) telemetry.unexpectedIDs.push_back(id);
        }

        std::vector<HeartbeatSortItem> unresolved;
        for (auto& item : toSend) {
            auto it = groups.find(item.id);
            bool fits = false;
            // An item is accepted only with exactly one verdict that fits. A drop always fits, a
            // flag fits with a usable blurb, and a review fits only on a truncated body. These are
            // the same rules validateSortVerdicts applies at the end.
            if (it != groups.end() && it->second.size() == 1) {
                const HeartbeatSortVerdict& verdict = *it->second.front();
                switch (verdict.decision) {
                case SortDecision::drop:
                    fits = true;
                    break;
                case SortDecision::flag:
                    fits = hasUsableBlurb(verdict.blurb);
                    break;
                case SortDecision::review:
                    fits = item.bodyTruncated;
                    break;
                }
                if (fits) {
                    accepted.emplace(item.id, verdict);
                    telemetry.acceptedIDs.push_back(item.id);
                }
            }
            if (!fits) {
                telemetry.unresolvedIDs.push_back(item.id);
                unresolved.push_back(std::move(item));
            }
        }

        if (m_decisionJournal) {
            // Journaled only when a journal exists and an audit context is bound. The pass gets a
            // suffix such as -attempt-3 for the third attempt.
            if (auto context = auditContext(m_model, "-attempt-" + std::to_string(attemptIndex + 1)))
                m_decisionJournal->recordSuccess(*context, ItemsEnvelope<HeartbeatSortItem>{envelope.items}, telemetry);
        }

        // Example: a batch of 5 with nothing accepted goes back as batches of 2 and 3. If any item
        // was accepted, the rest go back as one batch.
        requeueUnresolved(queue, std::move(unresolved), !telemetry.acceptedIDs.empty());
        if (queue.empty() || attemptIndex >= 6) break;
        ++attemptIndex;
    }

    std::size_t missing = 0;
    for (const auto& item : items)
        if (!accepted.contains(item.id)) ++missing;
    // Any item still not accepted after the loop fails the whole sort. The calls count includes
    // only attempts that started a chat call.
    if (missing > 0)
        throw LocalModelError::invalidVerdicts("sort unresolved " + std::to_string(missing) + " of " +
                                               std::to_string(items.size()) + " ids after " + std::to_string(calls) +
                                               " attempts");
    // Verdicts come back in input item order, not reply order.
    for (const auto& item : items)
        response.verdicts.push_back(accepted.at(item.id));
    // A final check over the assembled set; every verdict in it already passed the same rules when
    // it was accepted.
    validateSortVerdicts(response.verdicts, items);
    return response;
}

// No record is written when there is no journal or no audit context is bound.
void LocalModelClient::recordSortAttemptFailure(int attempt, const std::vector<HeartbeatSortItem>& items,
                                                const std::string& error) const {
    if (!m_decisionJournal) return;
    if (auto context = auditContext(m_model, "-attempt-" + std::to_string(attempt)))
        m_decisionJournal->recordFailure(*context, ItemsEnvelope<HeartbeatSortItem>{items}, error);
}

HeartbeatSortDeepResponse LocalModelClient::sortDeep(const HeartbeatSortDeepRequest& request) {
    const HeartbeatSortDeepRequest translated = translateSortDeepRequest(request);
    const std::string user = encodeJSON(ItemsEnvelope<HeartbeatSortItem>{translated.items});
    const std::string system = systemPrompt(translated.userInstructions, translated.events, true) + m_prompts.sortDeep;
    // One call with no retry or salvage. A reply that does not decode or fails validation throws.
    const auto reply = chat(m_model, {{"system", system}, {"user", user}}, std::string("json"), 4096);
    auto envelope = decodeJSON<SortDeepEnvelope>(reply.message.content);
    // Checked against the translated items, whose ids are the same as the request's because only
    // their texts were replaced.
    validateSortDeepVerdicts(envelope.verdicts, translated.items);
    HeartbeatSortDeepResponse response;
    response.verdicts = std::move(envelope.verdicts);
    // The token counts are those of this one call, absent when the server leaves them out.
    response.inputTokens = reply.promptEvalCount;
    response.outputTokens = reply.evalCount;
    response.costUsd = 0.0;
    return response;
}

HeartbeatRankResponse LocalModelClient::rank(const HeartbeatRankRequest& request) {
    // Only the instructions are translated; the rank items go to the model as given.
    const auto instructions = translateInstructions(request.userInstructions);
    const std::string user = encodeJSON(ItemsEnvelope<HeartbeatRankItem>{request.items});
    const std::string system = systemPrompt(instructions, std::nullopt, false) + m_prompts.rank;
    const auto reply = chat(m_model, {{"system", system}, {"user", user}}, std::string("json"), 2048);
    auto envelope = decodeJSON<RankEnvelope>(reply.message.content);
    const std::set<std::string> returned(envelope.orderedIds.begin(), envelope.orderedIds.end());
    std::set<std::string> sent;
    for (const auto& item : request.items)
        sent.insert(item.id);
    // Both checks are needed, because equal sets can hide a repeated id. Example: items a, b
    // answered as a, b, a give {a, b} on both sides but a count of 3 against 2.
    if (returned != sent || envelope.orderedIds.size() != request.items.size())
        throw LocalModelError::invalidVerdicts("rank ids do not match input ids");
    HeartbeatRankResponse response;
    response.orderedIds = std::move(envelope.orderedIds);
    response.inputTokens = reply.promptEvalCount;
    response.outputTokens = reply.evalCount;
    response.costUsd = 0.0;
    return response;
}

} // namespace kestrovel
