/*
 * Drives a HeartbeatRunner through its collection phase with fake channels, a fake calendar and
 * the fixture providers. Each test then checks what reached the ranking hand-off or the
 * deterministic finish, what was logged and which run rows were stored. CollectionTest pushes each
 * channel onto the harness's provider list, so a channel must be added before the runner that
 * should read it is made. The checks cover read windows, watermark candidates, per-channel
 * failure, where the calendar sits in the channel lists, the fifty-item cap, pauses during
 * collection and de-duplication.
 */
#include "run/HeartbeatRunner.h"

#include "foundation/JSONCoders.h"
#include "foundation/Text.h"
#include "sources/FixtureCalendarProvider.h"
#include "sources/FixtureIMessageProvider.h"
#include "sources/FixtureMailProvider.h"
#include "sources/FixtureNotificationsProvider.h"
#include "sources/FixtureSet.h"
#include "support/RunTestKit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

using namespace kestrovel;
using test::FakeChannel;
using test::makeItem;

namespace {

constexpr double kNow = 1767258000.0; // 2026-01-01T09:00:00Z
// kSlot lies exactly 3600 s before kNow. Scheduled runs in these tests are given it as their slot.
constexpr double kSlot = 1767254400.0;

// Formats a time the same way the runner's log lines do, so expected lines can be built from
// offsets of kNow.
std::string iso(double t) {
    return JSONCoders::iso8601String(t);
}

// A run harness with helpers to register scripted channels and to read back the context a run
// ended with.
class CollectionTest : public test::RunHarness {
protected:
    // Appends a FakeChannel to the harness's providers and returns it, so the test can still set
    // its handlers. Looping tests call providers.clear() first so that channels don't pile up
    // across rows.
    std::shared_ptr<FakeChannel> channel(const std::string& id, std::vector<ChannelMetadataItem> items = {}) {
        auto c = std::make_shared<FakeChannel>(id);
        c->items = std::move(items);
        providers.push_back(c);
        return c;
    }
    // The context the run ended with: from the hand-off, else the finish.
    HeartbeatRunContext finalContext() {
        // At least one of the two stages must have recorded a run, since back() is read.
        if (!stages->rankings().empty()) return stages->rankings().back().run.context;
        return stages->deterministic().back().context;
    }
};

} // namespace

// Each row sets up a single channel, with or without a stored watermark, and checks the one since
// value that channel was asked for. It also checks that the context's window runs from there to
// kNow. Worked from the rows: with no watermark, a scheduled run looks back 3600 s and a manual
// one 7200 s. A scheduled run starts at its watermark. A manual run takes the older of the
// watermark and kNow − 7200: a 30-minute watermark gives kNow − 7200, and a three-day one gives
// the watermark itself.
TEST_F(CollectionTest, EachChannelIsReadFromItsWatermarkOrTheLookBack) {
    struct Row {
        const char* name;
        std::optional<double> watermark;
        bool manual;
        double since;
        bool breakWatermarks = false;
    } rows[] = {
        {"no watermark, scheduled", std::nullopt, false, kNow - 3600},
        {"no watermark, manual", std::nullopt, true, kNow - 7200},
        {"30-minute-old watermark, scheduled", kNow - 1800, false, kNow - 1800},
        {"30-minute-old watermark, manual", kNow - 1800, true, kNow - 7200},
        {"three-day-old watermark, manual", kNow - 3 * 86400, true, kNow - 3 * 86400},
        {"unreadable watermark, scheduled", kNow - 60, false, kNow - 3600, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clearing keeps each row to its own single channel.
        providers.clear();
        auto c = channel("imessage");
        if (row.watermark) store->setLastHeartbeatAt("imessage", *row.watermark);
        // An unreadable watermark must be treated as absent, so this row falls back to the
        // one-hour look-back even though a watermark was stored.
        if (row.breakWatermarks) breakStoreTable("channel_watermark");
        // A fresh runner per row, so each row reads its own stored watermark.
        auto runner = makeRunner();
        if (row.manual)
            runner->runOnceNow();
        else
            runner->runScheduled(kSlot, HeartbeatScheduleKind::production, false);
        // Exactly one list call per channel per run.
        ASSERT_EQ(c->sinceSeen().size(), 1u);
        EXPECT_EQ(c->sinceSeen()[0], row.since);
        EXPECT_EQ(finalContext().readWindowStart, row.since);
        EXPECT_EQ(finalContext().readWindowEnd, kNow);
        // The broken table is never repaired, so this row is the last one and the loop stops after
        // it.
        if (row.breakWatermarks) break;
    }
}

// Three channels: mail reports a latest source date, imessage reports none, and notifications
// throws when asked for one. With no stored watermarks, the scheduled run reads every channel from
// kNow − 3600. The fakes return all their items, so mail's item at kNow − 7000 still counts toward
// items=2.
TEST_F(CollectionTest, ReadsAreLoggedWithTheirWatermarkCandidates) {
    auto mail = std::make_shared<test::FakeLatestChannel>("apple_mail");
    mail->items = {makeItem("mail:1", "apple_mail", kNow - 3600, "x"),
                   makeItem("mail:2", "apple_mail", kNow - 7000, "y")};
    mail->onLatest = [] { return std::optional<double>(kNow - 60); };
    providers.push_back(mail);
    channel("imessage", {makeItem("imsg:1", "imessage", kNow - 3600, "hi")});
    auto broken = std::make_shared<test::FakeLatestChannel>("notifications");
    // A throwing latest-date lookup is logged as latest_source=unknown; it does not fail the
    // channel.
    broken->onLatest = []() -> std::optional<double> { throw std::runtime_error("no date"); };
    providers.push_back(broken);

    makeRunner()->runScheduled(kSlot, HeartbeatScheduleKind::production, false);

    // The start line lists every registered channel.
    EXPECT_TRUE(logged("[hb] heartbeat start, channels=[apple_mail, imessage, notifications]"));
    const auto since = iso(kNow - 3600);
    // Worked values: mail's newest item is at kNow − 3600, and with a latest source date its
    // candidate is kNow − 3599. imessage's newest item is also at kNow − 3600, and without such a
    // date its candidate is that time plus 1 ms. notifications has no items, so its candidate
    // stays unchanged.
    EXPECT_TRUE(loggedAt(LogLevel::info, "[hb] apple_mail: since=" + since + " items=2 in 0ms latest_source=" +
                                             iso(kNow - 60) + " watermark_candidate=" + iso(kNow - 3599)));
    EXPECT_TRUE(loggedAt(
        LogLevel::info, "[hb] imessage: since=" + since +
                            " items=1 in 0ms latest_source=unknown watermark_candidate=" + "2026-01-01T08:00:00.001Z"));
    EXPECT_TRUE(loggedAt(LogLevel::info, "[hb] notifications: since=" + since +
                                             " items=0 in 0ms latest_source=unknown watermark_candidate=unchanged"));

    // A scheduled run that collected items reaches ranking exactly once.
    ASSERT_EQ(stages->rankings().size(), 1u);
    const auto handOff = stages->rankings()[0];
    for (const auto& r : handOff.run.successfulResults) {
        if (r.channelId == "apple_mail") {
            EXPECT_EQ(r.watermarkCandidate, kNow - 3599);
        }
        if (r.channelId == "notifications") {
            // No items means no candidate at all, not a zero one.
            EXPECT_FALSE(r.watermarkCandidate);
        }
        EXPECT_EQ(r.bodyProvider, nullptr);
    }
    // Three items, under the cap: collected order is kept.
    ASSERT_EQ(handOff.sortItems.size(), 3u);
    // All three collected items survive into the sort list, so no body fetch is counted as failed.
    EXPECT_EQ(handOff.run.bodyFetchFailures, 0);
}

// Stored watermarks put mail at kNow − 600 and notifications at kNow − 900. imessage has none, so
// it starts at kNow − 3600 before its list call throws.
TEST_F(CollectionTest, AFailedChannelDoesNotStopTheOthers) {
    store->setLastHeartbeatAt("apple_mail", kNow - 600);
    store->setLastHeartbeatAt("notifications", kNow - 900);
    channel("notifications", {makeItem("n:1", "notifications", kNow - 10, "ping")});
    channel("apple_mail", {makeItem("m:1", "apple_mail", kNow - 20, "hello")});
    auto failing = channel("imessage");
    failing->onList = [](double) -> std::vector<ChannelMetadataItem> { throw std::runtime_error("chat.db is locked"); };

    makeRunner()->runScheduled(kSlot, HeartbeatScheduleKind::production, false);

    ASSERT_EQ(stages->rankings().size(), 1u);
    const auto handOff = stages->rankings()[0];
    // Only the successful channels appear, sorted by name rather than by registration order
    // (notifications was added first).
    EXPECT_EQ(handOff.run.context.channelsRead, (std::vector<std::string>{"apple_mail", "notifications"}));
    EXPECT_EQ(handOff.run.context.failedChannelIDs, (std::vector<std::string>{"imessage"}));
    EXPECT_EQ(handOff.run.failedChannelIDs, (std::vector<std::string>{"imessage"}));
    // The failed read's start counts for the window too.
    EXPECT_EQ(handOff.run.context.readWindowStart, kNow - 3600);
    // Only the items of the two successful channels reach the sort list.
    EXPECT_EQ(handOff.sortItems.size(), 2u);
    EXPECT_TRUE(loggedAt(LogLevel::warning, "[hb] imessage FAILED: chat.db is locked"));
    const auto events = telemetry.client->messages();
    // Exactly one failure event is sent per failed channel.
    EXPECT_EQ(std::count(events.begin(), events.end(), "heartbeat.provider: imessage.failed"), 1);

    const auto runs = storedRuns();
    ASSERT_EQ(runs.size(), 1u);
    // The stored row carries the same failed list as the hand-off.
    EXPECT_EQ(runs[0].failedChannelIDs, (std::vector<std::string>{"imessage"}));
}

// Both channels fail while the calendar succeeds, and the run is still recorded as "All providers
// failed": a calendar read alone doesn't keep the run alive. No stage is reached. The stored row,
// the warning, the telemetry event and the status post all record the failure.
TEST_F(CollectionTest, AllProvidersFailedIsRecordedAsAFailedRun) {
    auto calendar = std::make_shared<test::FakeCalendar>();
    calendar->onList = [](double) { return std::vector<CalendarEvent>{CalendarEvent{"e", "Standup"}}; };
    config.calendar = calendar;
    auto slow = channel("notifications");
    // notifications waits, for at most 60 s, until imessage's failure is logged, so the two
    // results finish in a fixed order: imessage, then notifications.
    slow->onList = [this](double) -> std::vector<ChannelMetadataItem> {
        // The fast read has failed once its line is out; only handing its
        // result over is left, and the pause below covers that.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!logs.containsSubstring("[hb] imessage FAILED") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        throw std::runtime_error("gone");
    };
    auto fast = channel("imessage");
    fast->onList = [](double) -> std::vector<ChannelMetadataItem> { throw std::runtime_error("gone"); };

    // A manual check, so no stored watermark affects the reads.
    makeRunner()->runOnceNow();

    // Neither the ranking hand-off nor the deterministic finish runs.
    EXPECT_TRUE(stages->rankings().empty() && stages->deterministic().empty());
    const auto runs = storedRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, HeartbeatRun::Status::failed);
    EXPECT_EQ(runs[0].summary, "All providers failed");
    // Result order is completion order; the channel lists are sorted.
    EXPECT_EQ(runs[0].errorMessage, "Failed providers: imessage, notifications");
    // The calendar's successful read is the only entry in channelsRead.
    EXPECT_EQ(runs[0].channelsRead, (std::vector<std::string>{"calendar"}));
    EXPECT_EQ(runs[0].failedChannelIDs, (std::vector<std::string>{"imessage", "notifications"}));
    EXPECT_EQ(runs[0].readWindowEnd, kNow);
    // Nothing was delivered.
    EXPECT_FALSE(runs[0].deliveredAt);
    EXPECT_TRUE(loggedAt(LogLevel::warning, "heartbeat failed: all providers failed"));
    const auto events = telemetry.client->messages();
    EXPECT_EQ(std::count(events.begin(), events.end(), "heartbeat.provider: all_providers_failed"), 1);
    // Exactly one status post goes out, and it is marked failed.
    const auto posts = statusPosts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["status"], "failed");
}

// With no providers at all, the run logs an empty channel list and goes straight to the
// deterministic finish, with no read window start. With two channels that return nothing, it also
// finishes deterministically: both reads succeed, nothing fails, and ranking is skipped.
TEST_F(CollectionTest, NothingToReadFinishesWithoutModels) {
    makeRunner()->runOnceNow();
    EXPECT_TRUE(logged("[hb] heartbeat start, channels=[]"));
    ASSERT_EQ(stages->deterministic().size(), 1u);
    auto run = stages->deterministic()[0];
    EXPECT_EQ(run.bodyFetchFailures, 0);
    EXPECT_EQ(run.context.channelsRead, std::vector<std::string>{});
    EXPECT_FALSE(run.context.readWindowStart);
    EXPECT_EQ(run.context.readWindowEnd, kNow);

    // These channels are added before the second runner is made. stages keeps the first run's
    // entry, so the new one is at index 1.
    channel("imessage");
    channel("apple_mail");
    makeRunner()->runOnceNow();
    ASSERT_EQ(stages->deterministic().size(), 2u);
    run = stages->deterministic()[1];
    EXPECT_EQ(run.successfulResults.size(), 2u);
    EXPECT_TRUE(run.failedChannelIDs.empty());
    EXPECT_TRUE(stages->rankings().empty());
}

// Each row swaps the calendar configuration and runs a manual check over imessage (one item) and
// an empty apple_mail. When read, calendar is appended after the sorted channels rather than
// sorted among them. When its read fails, it goes to the end of the context's failed list, but the
// run's own failedChannelIDs stays empty.
TEST_F(CollectionTest, TheCalendarJoinsTheChannelListsLast) {
    struct Row {
        const char* name;
        std::function<std::vector<CalendarEvent>(double)> list; // none: no calendar configured
        bool read;
        bool failed;
        bool events;
        std::string line;
        LogLevel level = LogLevel::info;
    } rows[] = {
        {"no calendar", nullptr, false, false, false, "[hb] calendar: no provider configured"},
        {"two events",
         [](double) {
             return std::vector<CalendarEvent>{CalendarEvent{"1", "A"}, CalendarEvent{"2", "B"}};
         },
         true, false, true, "[hb] calendar: 2 events in 0ms"},
        // Nothing in the window is a successful read with nothing to add.
        {"no events", [](double) { return std::vector<CalendarEvent>{}; }, true, false, false,
         "[hb] calendar: 0 events in 0ms"},
        {"read fails", [](double) -> std::vector<CalendarEvent> { throw std::runtime_error("EventKit denied"); }, false,
         true, false, "[hb] calendar FAILED: EventKit denied", LogLevel::warning},
    };
    // The imessage item makes sure every row reaches a ranking hand-off, so back() is always this
    // row's.
    channel("imessage", {makeItem("imsg:1", "imessage", kNow - 5, "hi")});
    channel("apple_mail");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<double> within;
        if (row.list) {
            auto calendar = std::make_shared<test::FakeCalendar>();
            // Records the span the runner asks the calendar for. Rows with a calendar expect
            // 86400.
            calendar->onList = [&row, &within](double w) {
                within = w;
                return row.list(w);
            };
            config.calendar = calendar;
        } else {
            // Clearing the calendar yields the "no provider configured" line and keeps calendar
            // out of both lists.
            config.calendar.reset();
        }
        makeRunner()->runOnceNow();
        const auto handOff = stages->rankings().back();
        EXPECT_TRUE(loggedAt(row.level, row.line));
        const auto& read = *handOff.run.context.channelsRead;
        const auto& failed = *handOff.run.context.failedChannelIDs;
        // The calendar counts as read even when it returns no events.
        EXPECT_EQ(read.back() == "calendar", row.read);
        EXPECT_EQ(!failed.empty() && failed.back() == "calendar", row.failed);
        // apple_mail sorts ahead of imessage, so it leads the list.
        EXPECT_EQ(read.front(), "apple_mail");
        // calendarEvents is set only when at least one event came back.
        EXPECT_EQ(handOff.run.calendarEvents.has_value(), row.events);
        EXPECT_TRUE(handOff.run.failedChannelIDs.empty());
        if (row.list) {
            EXPECT_EQ(within, 86400.0);
        }
    }
}

// Runs once with exactly 50 items and once with 51. Timestamps rise by 1 s from kNow − 1000, so
// imsg:50 is the newest. At the cap, the collected order is kept and no cap line is logged. Above
// it, the list is ordered newest first and cut to 50, while the channel's own result keeps all 51
// items.
TEST_F(CollectionTest, TheCapKeepsTheFiftyNewest) {
    for (const int count : {50, 51}) {
        SCOPED_TRACE(count);
        providers.clear();
        // Clearing the logs makes the "capped" check look only at this row's run.
        logs.clear();
        std::vector<ChannelMetadataItem> items;
        for (int i = 0; i < count; ++i)
            items.push_back(makeItem("imsg:" + std::to_string(i), "imessage", kNow - 1000 + i, "text"));
        // Two items share the time at the boundary: the earlier in collected order stays.
        if (count == 51) items[1].ts = items[0].ts;
        channel("imessage", items);
        makeRunner()->runOnceNow();
        const auto handOff = stages->rankings().back();
        ASSERT_EQ(handOff.sortItems.size(), 50u);
        if (count == 50) {
            EXPECT_EQ(handOff.sortItems.front().id, "imsg:0");
            EXPECT_FALSE(logs.containsSubstring("capped sort items"));
        } else {
            // Newest first: imsg:50 leads. imsg:0 and imsg:1 tie as the oldest; imsg:0 comes first
            // in collected order, so it is kept at the back and imsg:1 is the one dropped.
            EXPECT_EQ(handOff.sortItems.front().id, "imsg:50");
            EXPECT_EQ(handOff.sortItems.back().id, "imsg:0");
            EXPECT_TRUE(loggedAt(LogLevel::info, "capped sort items at 50 (had 51)"));
            // The cap trims only the sort list, not what the channel returned.
            EXPECT_EQ(handOff.run.successfulResults[0].items.size(), 51u);
        }
    }
}

// From the fourth config read on, the runner sees itself paused, so every channel read is
// cancelled after the run has started. The cancellation's description is logged for each channel.
// With every read failed, the run is stored as "All providers failed", with calendar after the
// sorted channels.
TEST_F(CollectionTest, APauseDuringCollectionFailsEveryRead) {
    config.calendar = std::make_shared<test::FakeCalendar>();
    channel("imessage", {makeItem("imsg:1", "imessage", kNow, "hi")});
    channel("apple_mail", {makeItem("mail:1", "apple_mail", kNow, "hi")});
    // Calls 1-3: the gates' two snapshots and the run start's pause check.
    configScript = [](RunnerConfig& c, int call) { c.isPaused = call >= 4; };
    makeRunner()->runOnceNow();
    // The cancellation error's description, including its typographic apostrophe.
    const std::string cancelled = "The operation couldn\u2019t be completed. (Kestrovel.CancellationError error 0.)";
    EXPECT_TRUE(loggedAt(LogLevel::warning, "[hb] imessage FAILED: " + cancelled));
    EXPECT_TRUE(loggedAt(LogLevel::warning, "[hb] apple_mail FAILED: " + cancelled));
    EXPECT_TRUE(loggedAt(LogLevel::info, "[hb] calendar: no provider configured"));
    const auto runs = storedRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].summary, "All providers failed");
    EXPECT_EQ(runs[0].failedChannelIDs, (std::vector<std::string>{"apple_mail", "imessage", "calendar"}));
}

// A pause seen by the third config read, the run start's own check, stops the run before it
// begins. Nothing is stored, the start line is never logged, and no status is posted.
TEST_F(CollectionTest, APauseRightAfterTheGatesLeavesNoTrace) {
    channel("imessage", {makeItem("imsg:1", "imessage", kNow, "hi")});
    configScript = [](RunnerConfig& c, int call) { c.isPaused = call >= 3; };
    makeRunner()->runOnceNow();
    EXPECT_TRUE(storedRuns().empty());
    EXPECT_FALSE(logs.containsSubstring("heartbeat start"));
    EXPECT_TRUE(statusPosts().empty());
}

// imessage's watermark is at kNow − 60, yet all three items are older, and they are still handed
// on. imsg:1 appears twice and only its first copy, with body "first", is kept, which leaves two
// sort items.
TEST_F(CollectionTest, RepeatedIdsAndItemsOlderThanTheWatermarkAreHandedOnOnce) {
    store->setLastHeartbeatAt("imessage", kNow - 60);
    auto first = makeItem("imsg:1", "imessage", kNow - 7200, "first");
    auto again = makeItem("imsg:1", "imessage", kNow - 7100, "again");
    channel("imessage", {first, again, makeItem("imsg:2", "imessage", kNow - 5000, "other")});
    makeRunner()->runScheduled(kSlot, HeartbeatScheduleKind::production, false);
    const auto handOff = stages->rankings().back();
    ASSERT_EQ(handOff.sortItems.size(), 2u);
    EXPECT_EQ(handOff.sortItems[0].body, "first");
    // itemsByID also holds the first copy's snippet.
    EXPECT_EQ(handOff.itemsByID.at("imsg:1").snippet, "first");
    EXPECT_EQ(handOff.run.bodyFetchFailures, 0);
    // The candidate is not newer than the stored watermark; moving it is the finish's decision.
    EXPECT_EQ(handOff.run.successfulResults[0].watermarkCandidate, kNow - 5000 + 0.001);
}

// Runs a manual check over the bundled fixture providers and calendar. It then builds the hosted
// sort request and the audit context from the hand-off.
TEST_F(CollectionTest, AWholeRunOverTheFixtureSet) {
    providers = {std::make_shared<FixtureMailProvider>(clock), std::make_shared<FixtureIMessageProvider>(clock),
                 std::make_shared<FixtureNotificationsProvider>(clock)};
    config.calendar = std::make_shared<FixtureCalendarProvider>(clock);
    auto runner = makeRunner();
    runner->runOnceNow();
    ASSERT_EQ(stages->rankings().size(), 1u);
    const auto handOff = stages->rankings()[0];
    std::size_t total = 0;
    for (const auto& r : handOff.run.successfulResults)
        total += r.items.size();
    // Notifications may add more items, so the total is at least the mail and iMessage fixture
    // counts.
    EXPECT_GE(total, FixtureSet::mailItems().size() + FixtureSet::iMessageItems().size());
    // Every collected item up to the cap of 50 either reaches the sort list or is counted as a
    // body fetch failure.
    EXPECT_EQ(handOff.sortItems.size() + static_cast<std::size_t>(handOff.run.bodyFetchFailures),
              std::min<std::size_t>(total, 50));
    EXPECT_EQ(handOff.itemsByID.size(), handOff.sortItems.size());
    for (const auto& item : handOff.sortItems)
        EXPECT_FALSE(item.body.empty()) << item.id;
    EXPECT_EQ(handOff.run.context.channelsRead,
              (std::vector<std::string>{"apple_mail", "imessage", "notifications", "calendar"}));
    EXPECT_EQ(handOff.bodyProviders.size(), 2u);

    const auto request = HeartbeatRunner::makeHostedSortRequest(handOff);
    // The request reuses the run id as its client run id and leaves reminders unset.
    EXPECT_EQ(request.client_run_id, handOff.run.runID);
    EXPECT_EQ(request.userName, "Ann");
    EXPECT_EQ(request.events, handOff.run.calendarEvents);
    EXPECT_FALSE(request.reminders);
    const auto audit = HeartbeatRunner::hostedAuditContext(handOff.run.runID, "sort");
    EXPECT_EQ(audit.pipeline, "hosted");
    EXPECT_EQ(audit.model, "deepseek/deepseek-v4-flash");
    // The audit run id differs from the run id as text but matches it once uppercased.
    EXPECT_NE(audit.runID, handOff.run.runID);
    EXPECT_EQ(text::uppercased(audit.runID), handOff.run.runID);

    const auto runs = storedRuns();
    ASSERT_EQ(runs.size(), 1u);
    // The stored row uses the same id and records a manual trigger.
    EXPECT_EQ(runs[0].id, handOff.run.runID);
    EXPECT_EQ(runs[0].triggerSource, HeartbeatTriggerSource::manual);
}
