// The run from its gates to the hand-off to ranking: collection of every
// channel and the calendar, the item cap, and body sourcing.

#include "run/HeartbeatRunner.h"

#include "foundation/DeviceIdentity.h"
#include "foundation/JSONCoders.h"
#include "foundation/Log.h"
#include "foundation/Telemetry.h"
#include "foundation/Text.h"
#include "foundation/store/HeartbeatStateStore.h"
#include "platform/Clock.h"
#include "run/RunDataHelpers.h"
#include "sources/CalendarProviding.h"
#include "sources/ChannelProvider.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace kestrovel {

namespace {

// What a channel read fails with when the user paused after the run started.
class ReadCancelledError final : public Error {
public:
    ReadCancelledError() : Error("CancellationError", "cancelled", 0) {}
};

// Converts two times in seconds to whole milliseconds, cut toward zero: from 1.2345 to 1.5 is
// 265.5 ms, logged as 265.
long long elapsedMilliseconds(double from, double to) {
    return static_cast<long long>((to - from) * 1000);
}

} // namespace

// Takes the context by value because it fills in the channel bookkeeping before the record is
// made. Control leaves by one of four paths: every provider failed (a failed record is stored
// here), no items at all, no item kept a body (both go to the deterministic alerts), or ranking
// through the stages.
void HeartbeatRunner::runAfterGates(const RunnerConfig& config, double startedAt, RunContext context,
                                    std::shared_ptr<FallbackSessionFlag> flag, bool usesMorvantaSort) {
    // Reads the pause afresh, not from `config`, so a pause set after the gates passed still stops
    // the run here, before any record is stored.
    if (m_configProvider().isPaused) return;

    const std::string runID = DeviceIdentity::newUUID();
    // One end time for the whole read window, taken before any reader starts. A channel with no
    // watermark reads from `m_collectionFallback` before it: with a fallback of 3600 and an end of
    // 10000, that channel reads since 6400.
    const double readWindowEnd = m_now->now();
    const double fallbackStart = readWindowEnd - m_collectionFallback;

    const auto providers = m_providersFactory();
    std::vector<std::string> ids;
    for (const auto& p : providers)
        ids.push_back(p->channelId());
    Log::info("[hb] heartbeat start, channels=[" + text::joined(ids, ", ") + "]");

    std::optional<std::vector<CalendarEvent>> calendarEvents;
    // The calendar is read on its own thread while the channels are read. The lambda writes
    // `calendarEvents` by reference, so the join below must come before that value is read.
    std::jthread calendarRead([this, &config, &calendarEvents] { calendarEvents = fetchCalendarBlurbs(config); });

    const auto results = fetchAllProviders(providers, fallbackStart, readWindowEnd, context);

    // Results arrive in the order the readers finished. The window start is the earliest `since`
    // among them, and it stays absent when there are no providers.
    std::vector<std::string> read, failed;
    std::optional<double> windowStart;
    for (const auto& r : results) {
        (r.success ? read : failed).push_back(r.channelId);
        windowStart = windowStart ? std::min(*windowStart, r.since) : r.since;
    }
    // Sorting makes the recorded channel lists independent of which reader finished first.
    std::sort(read.begin(), read.end());
    std::sort(failed.begin(), failed.end());
    context.channelsRead = read;
    context.failedChannelIDs = failed;
    context.readWindowStart = windowStart;
    context.readWindowEnd = readWindowEnd;

    // Waits for the calendar thread, so `calendarEvents` is settled before the bookkeeping below
    // uses it.
    calendarRead.join();

    // The calendar joins the bookkeeping after the sort, so it is always last.
    // A read that found no events still read the calendar; only the later
    // steps treat it as no events at all.
    if (config.calendar) (calendarEvents ? *context.channelsRead : *context.failedChannelIDs).push_back("calendar");
    if (calendarEvents && calendarEvents->empty()) calendarEvents.reset();

    CollectedRun collected;
    collected.context = context;
    collected.runID = runID;
    collected.startedAt = startedAt;
    collected.config = config;
    collected.calendarEvents = calendarEvents;
    // `collected.failedChannelIDs` comes from `rundata::failedResults`; only the context holds the
    // sorted lists with the calendar entry.
    collected.successfulResults = rundata::successfulResults(results);
    for (const auto& r : rundata::failedResults(results))
        collected.failedChannelIDs.push_back(r.channelId);

    // Counts as "all failed" only when there was at least one provider; a calendar read does not
    // save the run. With no providers the run falls through to the empty-items path instead.
    if (!providers.empty() && collected.successfulResults.empty()) {
        const auto failedList = text::joined(collected.failedChannelIDs, ", ");
        RunOutcome outcome;
        outcome.id = runID;
        outcome.startedAt = startedAt;
        outcome.finishedAt = m_now->now();
        outcome.status = HeartbeatRun::Status::failed;
        outcome.summary = "All providers failed";
        outcome.errorMessage = "Failed providers: " + failedList;
        recordAndReport(makeRun(context, outcome), context, std::nullopt);
        Log::warning("heartbeat failed: all providers failed");
        Telemetry::captureOperationalFailure(Telemetry::Category::heartbeatProvider, "all_providers_failed",
                                             failedList);
        return;
    }

    // The items of failed results are cleared in `fetchProvider`, so only successful channels
    // contribute here.
    std::vector<ChannelMetadataItem> items;
    for (const auto& r : results)
        items.insert(items.end(), r.items.begin(), r.items.end());

    RankingHandOff handOff;
    // Body and details providers are keyed by channel id; with a repeated id, `emplace` keeps the
    // first. A details provider is a body provider that also offers details, while thread-context
    // providers are found on the channel provider itself.
    for (const auto& r : results) {
        if (!r.bodyProvider) continue;
        handOff.bodyProviders.emplace(r.channelId, r.bodyProvider);
        if (auto details = std::dynamic_pointer_cast<ChannelBodyDetailsProviding>(r.bodyProvider))
            handOff.detailsProviders.emplace(r.channelId, std::move(details));
    }
    for (const auto& p : providers)
        if (auto thread = std::dynamic_pointer_cast<ChannelThreadContextProviding>(p))
            handOff.threadContextProviders.emplace(p->channelId(), std::move(thread));

    // With nothing to sort, the alerts are built from `collected`, which is not yet moved into the
    // hand-off.
    if (items.empty()) {
        m_stages->finishWithDeterministicAlerts(*this, collected);
        return;
    }

    // Over the cap, the newest items are kept: 73 items are sorted newest first, the 50 newest
    // stay, and the log says "had 73".
    if (items.size() > static_cast<std::size_t>(sortItemCap)) {
        const auto had = items.size();
        items = rundata::sortItemsNewestFirst(std::move(items));
        items.resize(sortItemCap);
        Log::info("capped sort items at " + std::to_string(sortItemCap) + " (had " + std::to_string(had) + ")");
    }

    // `collected` is moved here; from now on the run's data lives in `handOff.run`.
    handOff.run = std::move(collected);
    handOff.readWindowEnd = readWindowEnd;
    handOff.fallbackFlag = std::move(flag);
    handOff.usesMorvantaSort = usesMorvantaSort;
    // Fills `sortItems` and `itemsByID`; an item with no usable body is dropped and counted in
    // `bodyFetchFailures`.
    sourceBodies(handOff, items);

    // Every item lost its body or was skipped by a pause, so ranking has nothing to work on.
    if (handOff.sortItems.empty()) {
        m_stages->finishWithDeterministicAlerts(*this, handOff.run);
        return;
    }
    m_stages->rankAndFinish(*this, handOff);
}

// A pause and a missing calendar both give absent and log the same line. A failed read also gives
// absent but is logged and sent to telemetry; only an error derived from std::exception is caught
// here.
std::optional<std::vector<CalendarEvent>> HeartbeatRunner::fetchCalendarBlurbs(const RunnerConfig& config) {
    if (m_configProvider().isPaused || !config.calendar) {
        Log::info("[hb] calendar: no provider configured");
        return std::nullopt;
    }
    const double start = m_now->now();
    try {
        auto events = config.calendar->listUpcoming(calendarWindow);
        Log::info("[hb] calendar: " + std::to_string(events.size()) + " events in " +
                  std::to_string(elapsedMilliseconds(start, m_now->now())) + "ms");
        return events;
    } catch (const std::exception& e) {
        const auto description = localizedDescription(e);
        Log::warning("[hb] calendar FAILED: " + description);
        Telemetry::captureOperationalFailure(Telemetry::Category::heartbeatProvider, "calendar.failed", description);
        return std::nullopt;
    }
}

// Starts one reader thread per provider and blocks until each has delivered a result. A store
// error on the watermark read is ignored, and the channel falls back to `fallbackStart`. A
// lookback override can only widen the window: with a watermark of 9000, an end of 10000 and an
// override of 3600, the channel reads since min(9000, 6400) = 6400.
std::vector<ProviderResult>
HeartbeatRunner::fetchAllProviders(const std::vector<std::shared_ptr<ChannelProvider>>& providers, double fallbackStart,
                                   double readWindowEnd, const RunContext& context) {
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<ProviderResult> results;
    std::vector<std::jthread> readers;
    readers.reserve(providers.size());
    for (const auto& provider : providers) {
        const auto channel = provider->channelId();
        std::optional<double> watermark;
        try {
            watermark = m_store->lastHeartbeatAt(channel);
        } catch (...) {
        }
        double since = watermark.value_or(fallbackStart);
        if (context.lookbackOverride) since = std::min(since, readWindowEnd - *context.lookbackOverride);
        // The provider and `since` are captured by value; the mutex, condition variable and
        // results are locals shared by reference, which is why every reader is joined before the
        // function returns.
        readers.emplace_back([this, provider, since, &mutex, &finished, &results] {
            auto result = fetchProvider(provider, since);
            std::lock_guard lock(mutex);
            results.push_back(std::move(result));
            finished.notify_one();
        });
    }
    {
        std::unique_lock lock(mutex);
        // With no providers the predicate holds at once (0 == 0), so the wait never blocks.
        finished.wait(lock, [&] { return results.size() == providers.size(); });
    }
    // Joins every reader before `results` leaves the function, so no thread still holds the locals
    // it references.
    readers.clear();
    return results;
}

// Never lets a read error escape: any throw from `listSince` returns a result with no items,
// before `success` is set. The body provider is attached even to a failed result.
ProviderResult HeartbeatRunner::fetchProvider(const std::shared_ptr<ChannelProvider>& provider, double since) {
    ProviderResult result;
    result.channelId = provider->channelId();
    result.since = since;
    result.bodyProvider = std::dynamic_pointer_cast<ChannelBodyProviding>(provider);
    const double start = m_now->now();

    // Returns a copy of `result` as it stands, so each caller clears `items` before calling it.
    auto fail = [&](const std::string& description) {
        Log::warning("[hb] " + result.channelId + " FAILED: " + description);
        Telemetry::captureOperationalFailure(Telemetry::Category::heartbeatProvider, result.channelId + ".failed",
                                             description);
        return result;
    };

    try {
        // A pause is checked afresh before each channel is read, and it ends as a failed channel
        // through the handlers below.
        if (m_configProvider().isPaused) throw ReadCancelledError();
        result.items = provider->listSince(since);
    } catch (const std::exception& e) {
        result.items.clear();
        return fail(localizedDescription(e));
    } catch (...) {
        result.items.clear();
        return fail(Error::genericDescription("ChannelProviderError", 0));
    }
    const auto elapsed = elapsedMilliseconds(start, m_now->now());

    // The source's latest item date is only logged; an error reading it is ignored.
    std::optional<double> latest;
    if (auto dated = std::dynamic_pointer_cast<ChannelLatestItemDateProviding>(provider)) {
        try {
            latest = dated->latestItemDate();
        } catch (...) {
        }
    }
    // The candidate is set a step past the newest item, using the largest `ts` rather than the
    // first one. With a newest time of 1000.25, `apple_mail` gets 1001.25 and any other channel
    // gets 1000.251. A read with no items leaves it absent, and the log says "unchanged".
    if (!result.items.empty()) {
        double newest = result.items.front().ts;
        for (const auto& item : result.items)
            newest = std::max(newest, item.ts);
        result.watermarkCandidate = newest + (result.channelId == "apple_mail" ? 1.0 : 0.001);
    }
    result.success = true;
    Log::info(
        "[hb] " + result.channelId + ": since=" + JSONCoders::iso8601String(since) +
        " items=" + std::to_string(result.items.size()) + " in " + std::to_string(elapsed) + "ms latest_source=" +
        (latest ? JSONCoders::iso8601String(*latest) : std::string("unknown")) + " watermark_candidate=" +
        (result.watermarkCandidate ? JSONCoders::iso8601String(*result.watermarkCandidate) : std::string("unchanged")));
    return result;
}

// Tries sources for each item's body in a fixed order: provider details, the trimmed snippet, a
// fetched body, and then, for `apple_mail` only, text built from the mail metadata. An item that
// gets none of them is counted as a failure. An item skipped by a pause is not counted.
void HeartbeatRunner::sourceBodies(RankingHandOff& handOff, const std::vector<ChannelMetadataItem>& items) {
    const bool morvanta = handOff.usesMorvantaSort;
    const auto userIdentifiers = handOff.run.config.userIdentifiers();
    int& failures = handOff.run.bodyFetchFailures;

    for (const auto& item : items) {
        // A reader that repeats an id would give two sort items the service
        // cannot tell apart; the first one stands.
        if (handOff.itemsByID.count(item.id)) continue;

        const auto snippet = text::trimmed(item.snippet.value_or(""));
        std::optional<ChannelBodyDetails> details;
        std::optional<std::string> candidate;
        const char* label = nullptr;

        if (const auto it = handOff.detailsProviders.find(item.channel); it != handOff.detailsProviders.end()) {
            // A pause found here drops the item without counting a failure.
            if (m_configProvider().isPaused) continue;
            try {
                details = it->second->fetchBodyDetails(item.id, userIdentifiers);
                if (details->body && !text::trimmed(*details->body).empty()) {
                    candidate = *details->body;
                    label = "provider-details";
                }
            } catch (...) {
                // A details error discards the details altogether, so the mail header fields below
                // fall back to the item's own.
                details.reset();
            }
        }
        if (!candidate && !snippet.empty()) {
            candidate = snippet;
            label = "snippet";
        }
        // Without a snippet or a details body, a channel with no body provider cannot supply one,
        // so the item is counted as a failure.
        if (!candidate) {
            const auto it = handOff.bodyProviders.find(item.channel);
            if (it == handOff.bodyProviders.end()) {
                ++failures;
                continue;
            }
            if (m_configProvider().isPaused) continue;
            std::optional<std::string> body;
            try {
                body = it->second->fetchBody(item.id);
            } catch (...) {
                body.reset();
            }
            if (body && !text::trimmed(*body).empty()) {
                candidate = std::move(body);
                label = "provider";
            } else if (auto mail = item.channel == "apple_mail" ? rundata::mailItemText(item) : std::nullopt) {
                Log::info("[hb] body source fallback: id=" + item.id + " channel=" + item.channel +
                          " reason=missing-mail-body");
                candidate = std::move(mail);
                label = "mail-metadata";
            } else {
                ++failures;
                continue;
            }
        }

        rundata::ClippedText clipped;
        if (morvanta) {
            clipped.text = text::trimmed(*candidate);
            // Under the Morvanta sort the body is trimmed and capped by character count: 9000
            // characters become the first 8000, marked as truncated.
            if (text::characterCount(clipped.text) > static_cast<std::size_t>(morvantaBodyLimit)) {
                clipped.text = text::prefixCharacters(clipped.text, morvantaBodyLimit);
                clipped.truncated = true;
            }
        } else {
            clipped = rundata::clippedBodyText(*candidate);
        }
        Log::info("[hb] body source: id=" + item.id + " channel=" + item.channel + " source=" + label +
                  " truncated=" + (clipped.truncated ? "true" : "false"));

        std::optional<std::vector<HeartbeatThreadContextPeer>> threadContext;
        // Thread context is read only for Morvanta iMessage items that have a thread id. It covers
        // the 86400 seconds before the window's end and at most 20 peers. A failure leaves an
        // empty list rather than none, so the item still shows that the read was tried.
        if (morvanta && item.channel == "imessage" && item.threadId) {
            if (const auto it = handOff.threadContextProviders.find(item.channel);
                it != handOff.threadContextProviders.end()) {
                try {
                    threadContext = it->second->fetchThreadContext(*item.threadId, item.id,
                                                                   handOff.readWindowEnd - threadContextLookback,
                                                                   handOff.readWindowEnd, threadContextLimit);
                    Log::info("[hb] thread context: id=" + item.id + " peers=" + std::to_string(threadContext->size()));
                } catch (const std::exception& e) {
                    Log::warning("[hb] thread context failed: id=" + item.id + " error=" + localizedDescription(e));
                    threadContext.emplace();
                } catch (...) {
                    Log::warning("[hb] thread context failed: id=" + item.id +
                                 " error=" + Error::genericDescription("ChannelProviderError", 0));
                    threadContext.emplace();
                }
            }
        }

        HeartbeatSortItem sortItem;
        sortItem.id = item.id;
        sortItem.channel = item.channel;
        sortItem.sender = item.sender;
        sortItem.subjectOrFirstLine = item.subjectOrFirstLine;
        sortItem.body = std::move(clipped.text);
        sortItem.bodyTruncated = clipped.truncated;
        sortItem.ts = item.ts;
        sortItem.threadId = item.threadId;
        // A details field replaces the item's own field only when that field is present.
        sortItem.mailFrom = details && details->mailFrom ? details->mailFrom : item.mailFrom;
        sortItem.mailTo = details && details->mailTo ? details->mailTo : item.mailTo;
        sortItem.mailCc = details && details->mailCc ? details->mailCc : item.mailCc;
        sortItem.recipientRole = details && details->recipientRole ? details->recipientRole : item.recipientRole;
        sortItem.threadContext = std::move(threadContext);
        // Under the Morvanta sort, `isFromMe` is set to false for every iMessage item.
        if (morvanta && item.channel == "imessage") sortItem.isFromMe = false;
        handOff.sortItems.push_back(std::move(sortItem));
        // Recording the item here is what lets a repeated id be skipped at the top of the loop.
        handOff.itemsByID.emplace(item.id, item);
    }
}

} // namespace kestrovel
