/*
 * Tests DeterministicAlertsFinish::finish, which completes a run without any model. It builds a
 * brief from upcoming calendar events and sends it through the runner's sender. It then stores one
 * HeartbeatRun record, advances watermarks, logs a summary and posts status. The fixture's
 * collected() builds the CollectedRun input. The table test resets sender, store watermark, config
 * and pause state for each row, then checks the stored record, the send count, the watermark and
 * the log lines. The second test checks which calendar events become lines and how their start
 * times are worded.
 */
#include "run/DeterministicAlertsFinish.h"

#include "foundation/JSONCoders.h"
#include "run/HeartbeatRunner.h"
#include "support/RunTestKit.h"

#include <gtest/gtest.h>

using namespace kestrovel;

namespace {

// Picks how a row sets up delivery: a normal send, a sender that throws timeout or script failure,
// the daily cap pre-filled, or the runner paused.
enum class Send { ok, timesOut, fails, capped, paused };

// Shares the harness's clock, store, sender and config with each call to collected(). The counter
// keeps run ids distinct.
class DeterministicFinishTest : public test::RunHarness {
protected:
    // An eventCount of -1 leaves calendarEvents unset, modelling no calendar result, while 0 sets
    // an empty list. Events start 600 s ahead and are spaced 60 s apart. With three events the
    // last is at 720 s, inside the range the second test keeps (900 s in, 1900 s out).
    CollectedRun collected(int eventCount, std::vector<std::string> failed = {}, int bodyFailures = 0) {
        CollectedRun run;
        run.context = HeartbeatRunContext::manual();
        run.context.channelsRead = std::vector<std::string>{"imessage"};
        // The failed list is copied into the context here, before it is moved into the run below.
        // Reversing the order would leave the context empty.
        run.context.failedChannelIDs = failed;
        // The counter is incremented first, so runs 1 to 89 give suffixes 11 to 99. That keeps a
        // two-digit tail and a twelve-digit last group.
        run.runID = "6B3F8C1E-0000-4000-8000-0000000000" + std::to_string(10 + ++runs);
        run.startedAt = clock->now() - 5;
        run.config = config;
        if (eventCount >= 0) {
            run.calendarEvents = std::vector<CalendarEvent>{};
            for (int i = 0; i < eventCount; ++i) {
                CalendarEvent e;
                e.id = "cal:" + std::to_string(i);
                e.title = "Meeting " + std::to_string(i);
                e.startISO = JSONCoders::iso8601String(clock->now() + 600 + 60 * i);
                run.calendarEvents->push_back(e);
            }
        }
        ProviderResult read;
        read.channelId = "imessage";
        read.success = true;
        read.since = clock->now() - 7200;
        // The watermark candidate sits 60 s before now; the table test expects the stored
        // watermark to land exactly there after a non-test finish.
        read.watermarkCandidate = clock->now() - 60;
        run.successfulResults = {read};
        run.failedChannelIDs = std::move(failed);
        run.bodyFetchFailures = bodyFailures;
        return run;
    }
    int runs = 0;
};

TEST_F(DeterministicFinishTest, SummaryStatusAndRecordByOutcome) {
    // Each row is one finish outcome: the input (events, failed channels, body failures, send
    // behaviour, test mode) and the expected record fields and delivery.
    struct Row {
        const char* name;
        int events; // -1: no calendar result at all
        std::vector<std::string> failed;
        int bodyFailures;
        Send send;
        bool testMode;
        HeartbeatRun::Status status;
        std::string summary;
        std::optional<std::string> errorMessage;
        bool delivered;
    };
    // The expected error text for a send whose completion cannot be confirmed.
    const std::string unconfirmed = "We couldn't confirm Messages finished sending. Check Messages before resending "
                                    "\u2014 a resend could deliver a second brief.";
    // The rows show how the result is built. Any failed channel or body failure turns success into
    // partial. The error joins "failed providers: a, b" and the body-failure count with "; ",
    // using singular or plural. A cap skip reports "skipped_daily_cap" even with a failed channel.
    // A timeout gives partial "Delivery unconfirmed", and a script failure gives status failed.
    const Row rows[] = {
        {"nothing, no failure",
         0,
         {},
         0,
         Send::ok,
         false,
         HeartbeatRun::Status::success,
         "Nothing to report",
         std::nullopt,
         false},
        {"no calendar result",
         -1,
         {},
         0,
         Send::ok,
         false,
         HeartbeatRun::Status::success,
         "Nothing to report",
         std::nullopt,
         false},
        {"nothing, one failed channel",
         0,
         {"apple_mail"},
         0,
         Send::ok,
         false,
         HeartbeatRun::Status::partial,
         "Nothing to report",
         "failed providers: apple_mail",
         false},
        {"nothing, two failed and one body failure",
         0,
         {"apple_mail", "notifications"},
         1,
         Send::ok,
         false,
         HeartbeatRun::Status::partial,
         "Nothing to report",
         "failed providers: apple_mail, notifications; 1 body fetch failure",
         false},
        {"two body failures",
         0,
         {},
         2,
         Send::ok,
         false,
         HeartbeatRun::Status::partial,
         "Nothing to report",
         "2 body fetch failures",
         false},
        {"one alert delivered",
         1,
         {},
         0,
         Send::ok,
         false,
         HeartbeatRun::Status::success,
         "1 alert",
         std::nullopt,
         true},
        {"three alerts delivered",
         3,
         {},
         0,
         Send::ok,
         false,
         HeartbeatRun::Status::success,
         "3 alerts",
         std::nullopt,
         true},
        {"delivered with a failed channel",
         1,
         {"apple_mail"},
         0,
         Send::ok,
         false,
         HeartbeatRun::Status::partial,
         "1 alert",
         "failed providers: apple_mail",
         true},
        {"daily cap",
         1,
         {"apple_mail"},
         0,
         Send::capped,
         false,
         HeartbeatRun::Status::skipped,
         "Skipped: daily brief cap reached",
         "skipped_daily_cap",
         false},
        {"paused since the start",
         1,
         {},
         0,
         Send::paused,
         false,
         HeartbeatRun::Status::skipped,
         "Skipped: Kestrovel paused",
         "Nothing is sent until you resume.",
         false},
        {"unconfirmed",
         1,
         {"apple_mail"},
         0,
         Send::timesOut,
         false,
         HeartbeatRun::Status::partial,
         "Delivery unconfirmed",
         unconfirmed,
         false},
        {"failed",
         1,
         {},
         0,
         Send::fails,
         false,
         HeartbeatRun::Status::failed,
         "Delivery failed",
         "Messages send: " + MessagesSenderError::scriptFailed(1, "boom").description(),
         false},
        {"test mode", 1, {}, 0, Send::ok, true, HeartbeatRun::Status::success, "1 alert", std::nullopt, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts a full day later, so briefs recorded by one row do not share a day with
        // the next.
        clock->advance(86400);
        logs.clear();
        // Resetting the watermark to an hour ago lets the check below tell an advance (now - 60)
        // from no advance.
        store->setLastHeartbeatAt("imessage", clock->now() - 3600);
        // A fresh recording sender makes sent() count only this row's delivery.
        sender = std::make_shared<test::RecordingSender>();
        if (row.send == Send::timesOut) sender->failure = [] { throw MessagesSenderError::timedOut(); };
        if (row.send == Send::fails) sender->failure = [] { throw MessagesSenderError::scriptFailed(1, "boom"); };
        // Three briefs recorded at the current time are enough to trigger the skipped outcome the
        // capped row expects.
        if (row.send == Send::capped)
            for (int i = 0; i < 3; ++i)
                store->recordBriefSent(false, clock->now());
        config = readyConfig(server.baseURL());
        config.testMode = row.testMode;
        // The script runs on config reads and marks the runner paused only for the paused row.
        configScript = [&row](RunnerConfig& c, int) { c.isPaused = row.send == Send::paused; };
        // The record count before the finish lets the test require exactly one new record.
        const auto before = storedRuns().size();
        auto runner = makeRunner();
        auto run = collected(row.events, row.failed, row.bodyFailures);
        run.config.testMode = row.testMode;

        DeterministicAlertsFinish::finish(*runner, run);

        const auto runs = storedRuns();
        ASSERT_EQ(runs.size(), before + 1);
        // The new record is expected at the front, and its id must match the run that was
        // finished.
        const auto& r = runs.front();
        EXPECT_EQ(r.id, run.runID);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.summary, row.summary);
        EXPECT_EQ(r.errorMessage.value_or("(none)"), row.errorMessage.value_or("(none)"));
        // Report text exists only when there were events, so runs with nothing to report store
        // none even on success.
        EXPECT_EQ(r.reportText.has_value(), row.events > 0);
        EXPECT_EQ(r.deliveredAt.has_value(), row.delivered);
        if (row.delivered) {
            EXPECT_EQ(r.deliveredAt, r.finishedAt);
        }
        // No model was involved, so model and shadow fields stay empty and token and cost totals
        // are zero.
        EXPECT_FALSE(r.surfaceModel || r.shadowModel || r.shadowReportText || r.shadowErrorMessage);
        EXPECT_EQ(r.inputTokensTotal, 0);
        EXPECT_EQ(r.costUsd, 0);
        EXPECT_EQ(r.channelsRead, std::vector<std::string>{"imessage"});
        EXPECT_EQ(r.failedChannelIDs, row.failed);
        EXPECT_EQ(sender->sent().size(), row.delivered ? 1u : 0u);
        // For sent or attempted briefs, the report text starts with the test-mode marker in test
        // mode and with the header otherwise.
        if (row.events > 0 && (row.send == Send::ok || row.send == Send::fails)) {
            // The text delivered (or attempted) is the record's report text.
            if (row.delivered) {
                EXPECT_EQ(sender->sent()[0].first, *r.reportText);
            }
            EXPECT_EQ(r.reportText->rfind(row.testMode ? "\U0001F9EA TEST MODE\n" : "\u26A1\u23F1 Kestrovel:", 0), 0u);
        }

        const auto watermark = store->lastHeartbeatAt("imessage");
        // Test mode leaves the watermark at the reset value and logs why; otherwise it moves to
        // the read's candidate even when nothing was delivered.
        if (row.testMode) {
            EXPECT_TRUE(logged("[hb] test mode: skipping watermark advance"));
            EXPECT_EQ(watermark, clock->now() - 3600);
        } else {
            EXPECT_EQ(watermark, clock->now() - 60); // advanced even when nothing was delivered
        }
        if (row.events > 0)
            EXPECT_TRUE(logged("[hb] deterministic alerts: " + std::to_string(row.events)));
        else
            EXPECT_TRUE(logged("[hb] suppressed: nothing to report"));
        // The summary log line is built from the status's raw value and the summary, such as
        // "heartbeat success: 1 alert".
        EXPECT_TRUE(logged("heartbeat " + std::string(HeartbeatRun::rawValue(row.status)) + ": " + row.summary));
    }
    // Every finish reported its run.
    EXPECT_EQ(statusPosts().size(), std::size(rows));
}

TEST_F(DeterministicFinishTest, CalendarLinesComposeTheBrief) {
    auto runner = makeRunner();
    auto run = collected(0);
    // Builds an event starting offset seconds from the clock's current time; the title and start
    // time are the only fields set.
    const auto event = [this](std::string title, double offset) {
        CalendarEvent e;
        e.title = std::move(title);
        e.startISO = JSONCoders::iso8601String(clock->now() + offset);
        return e;
    };
    // Stand-up at 900 s becomes "in 15 min" (900 / 60) and Review at 120 s becomes "starting now".
    // The events at 1900 s and -400 s are left out. The lines keep input order, not start order.
    run.calendarEvents = std::vector<CalendarEvent>{event("Stand-up", 900), event("Review", 120),
                                                    event("Too late", 1900), event("Past", -400)};
    DeterministicAlertsFinish::finish(*runner, run);
    ASSERT_EQ(sender->sent().size(), 1u);
    EXPECT_EQ(sender->sent()[0].first,
              "\u26A1\u23F1 Kestrovel:\n\U0001F4C5 Stand-up in 15 min\n\U0001F4C5 Review \u2014 starting now");
    // The summary counts the two composed lines, not the four events passed in.
    EXPECT_EQ(storedRuns().front().summary, "2 alerts");
}

} // namespace
