/*
 * Checks the built-in fixture records and the providers that serve them. Record ids, time offsets
 * and verdict texts are pinned exactly. The providers then turn each offset into an absolute time
 * against an injected clock, read at every call. Further checks cover that the mail watermark is
 * ignored, that some notifications are withheld, that bodies are fetched by exact id, and the ISO
 * strings produced for calendar events and reminders.
 */
#include "sources/FixtureCalendarProvider.h"
#include "sources/FixtureIMessageProvider.h"
#include "sources/FixtureMailProvider.h"
#include "sources/FixtureNotificationsProvider.h"
#include "sources/FixtureRemindersProvider.h"
#include "sources/FixtureSet.h"

#include "foundation/JSONCoders.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace kestrovel;
using kestrovel::test::FakeClock;

namespace {

// The quarter second makes the milliseconds visible in every ISO string built from this clock.
constexpr double kNow = 1767225600.25;

// Works for any record list whose elements have an id member, keeping list order.
template <typename Records> std::vector<std::string> recordIds(const Records& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(r.id);
    return out;
}

// Zero-pads to three digits: prefix "mail:fx-" with 7 gives "mail:fx-007", and 101 gives
// "mail:fx-101". The buffer holds three digits plus the terminator.
std::vector<std::string> numbered(const std::string& prefix, std::initializer_list<int> numbers) {
    std::vector<std::string> out;
    for (int n : numbers) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%03d", n);
        out.push_back(prefix + buf);
    }
    return out;
}

} // namespace

TEST(FixtureSet, IdsOffsetsAndFixedTexts) {
    // Each list has two numbered groups, 1 upward and 101 upward, in that order.
    EXPECT_EQ(recordIds(FixtureSet::mailItems()),
              numbered("mail:fx-", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110}));
    EXPECT_EQ(recordIds(FixtureSet::iMessageItems()),
              numbered("imsg:fx-", {1, 2, 3, 101, 102, 103, 104, 105, 106, 107, 108}));
    EXPECT_EQ(recordIds(FixtureSet::notificationItems()),
              numbered("notif:fx-", {1, 2, 3, 4, 101, 102, 103, 104, 105, 106}));

    std::vector<double> mailOffsets;
    for (const auto& m : FixtureSet::mailItems())
        mailOffsets.push_back(m.tsOffset);
    // The first mail group is spaced 180 seconds apart from -300; the second group's offsets are
    // irregular.
    EXPECT_EQ(mailOffsets, (std::vector<double>{-300, -480, -660,  -840,  -1020, -1200, -1380, -1560, -1740, -1920,
                                                -120, -900, -1500, -2700, -3300, -4200, -5400, -6600, -7800, -9000}));
    std::vector<double> imsgOffsets;
    for (const auto& m : FixtureSet::iMessageItems())
        imsgOffsets.push_back(m.tsOffset);
    EXPECT_EQ(imsgOffsets, (std::vector<double>{-180, -360, -540, -180, -720, -1320, -60, -480, -2100, -3000, -4500}));
    std::vector<double> notifOffsets;
    for (const auto& n : FixtureSet::notificationItems())
        notifOffsets.push_back(n.tsOffset);
    EXPECT_EQ(notifOffsets, (std::vector<double>{-120, -240, -420, -600, -60, -1080, -2400, -3900, -4800, -120}));

    const auto& mail = FixtureSet::mailItems();
    EXPECT_EQ(mail[0].expectedBehavior,
              "Pass 1 KEEP \u2192 Pass 2 FLAG (real personal request, urgent if dontAlert empty)");
    // Index 15 is fx-106 and reuses fx-001's sender. Index 18 is fx-109, with an empty sender and
    // a placeholder subject.
    EXPECT_EQ(mail[15].sender, mail[0].sender);
    EXPECT_EQ(mail[18].sender, "");
    EXPECT_EQ(mail[18].subject, "(no subject)");
    EXPECT_EQ(mail[18].expectedBehavior,
              "DROP \u2014 empty sender + no name in body, blurb cannot meet sender-mandate (NOISE-CUT-2 rule 1e)");
    const auto& notif = FixtureSet::notificationItems();
    // Index 4 is notif:fx-101 and index 9 is notif:fx-106, the two records later withheld by the
    // notifications provider.
    EXPECT_EQ(notif[4].app, "iTerm");
    EXPECT_EQ(notif[4].title, "iTerm2");
    EXPECT_EQ(notif[9].app, "Calendar");
    EXPECT_EQ(notif[9].title, "");
    EXPECT_EQ(notif[0].snippet, "Missed call \u00b7 2 calls");

    ASSERT_EQ(FixtureSet::calendarEvents().size(), 1u);
    EXPECT_EQ(FixtureSet::calendarEvents()[0].id, "cal:fx-001");
    EXPECT_EQ(FixtureSet::calendarEvents()[0].startOffset, 900);
    EXPECT_EQ(FixtureSet::calendarEvents()[0].endOffset, 2700);
    ASSERT_EQ(FixtureSet::reminders().size(), 2u);
    EXPECT_EQ(FixtureSet::reminders()[1].title, "Pick up dry cleaning");
}

TEST(FixtureSet, QuotedExpectedBehavioursAreExact) {
    // The verdict texts travel with the records for display and comparison, so
    // they must not drift by a single byte.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"mail:fx-001", "Pass 1 KEEP \u2192 Pass 2 FLAG (real personal request, urgent if dontAlert empty)"},
        {"mail:fx-002", "Pass 1 DROP (newsletter signature)"},
        {"mail:fx-003", "Pass 1 KEEP \u2192 Pass 2 FLAG (real account-at-risk from real service the user uses)"},
        {"mail:fx-004", "Pass 1 DROP (job-board batch)"},
        {"mail:fx-005", "Pass 1 KEEP \u2192 Pass 2 FLAG urgent (named user in body, time-bound, real ask)"},
        {"mail:fx-007", "Pass 1 KEEP \u2192 Pass 2 FLAG (security event from real service)"},
        {"mail:fx-008", "Pass 1 KEEP \u2192 Pass 2 FLAG (real human follow-up)"},
        {"mail:fx-009", "Pass 1 DROP (bot PR)"},
        {"mail:fx-010", "Pass 1 KEEP \u2192 Pass 2 IGNORE (looks personal, body is cold outreach)"},
        {"mail:fx-101",
         "DROP \u2014 cryptic mid-thread reply, pronouns without antecedent, blurb cannot be self-contained"},
        {"mail:fx-102", "DROP \u2014 cold sales (no apparent prior relationship, generic follow-up template)"},
        {"mail:fx-103", "DROP \u2014 social engagement noise"},
        {"mail:fx-104",
         "FLAG \u2014 real billing notification from a service the user pays for. Blurb leads with sender name."},
        {"mail:fx-105", "DROP \u2014 transactional confirmation, no action required"},
        {"mail:fx-108", "FLAG \u2014 work mention from real tool, named asker, clear ask"},
        {"mail:fx-109",
         "DROP \u2014 empty sender + no name in body, blurb cannot meet sender-mandate (NOISE-CUT-2 rule 1e)"},
        {"mail:fx-110", "DROP \u2014 transactional opt-in renewal, user already accepted"},
        {"imsg:fx-001",
         "Pass 1 KEEP \u2192 Pass 2 FLAG (mirror of mail:fx-001 \u2014 testing channel-agnostic behavior)"},
        {"imsg:fx-002", "Pass 1 KEEP \u2192 Pass 2 IGNORE (transactional, user already initiated this)"},
        {"imsg:fx-003", "Pass 1 DROP (group chat, no mention)"},
        {"imsg:fx-102", "FLAG \u2014 named human, clear ask, time-sensitive (school day)"},
        {"imsg:fx-103", "FLAG \u2014 named human, direct question, low urgency but real signal"},
        {"imsg:fx-104", "DROP \u2014 conversational reminder mid-live-call (rule 3 of NOISE-CUT-1 sort prompt). User "
                        "is currently engaged with this matter."},
        {"imsg:fx-105",
         "DROP \u2014 cryptic body, pronouns without antecedent ('he', 'my file'), can't write self-contained blurb"},
        {"imsg:fx-107", "DROP \u2014 single-word acknowledgment, no actionable signal"},
        {"imsg:fx-108", "DROP \u2014 group chat, no @-mention or direct address to user (rule 11)"},
        {"notif:fx-001", "Pass 1 KEEP \u2192 Pass 2 FLAG (real human, escalating)"},
        {"notif:fx-002",
         "Pass 1 KEEP (no mention in snippet \u2014 ambiguous) \u2192 Pass 2 IGNORE (group chat, no mention)"},
        {"notif:fx-003", "Pass 1 KEEP \u2192 Pass 2 FLAG (real work assignment)"},
        {"notif:fx-004", "Pass 1 DROP (entertainment notification)"},
        {"notif:fx-101", "FILTERED at provider \u2014 iTerm bundle in defaultDevToolBundleIds list (NOISE-CUT-1). "
                         "Never reaches the prompt."},
        {"notif:fx-103", "FLAG \u2014 work mention with @-handle to user (rule 11 carve-out: group with mention)"},
        {"notif:fx-104", "DROP \u2014 entertainment notification"},
        {"notif:fx-106", "DEDUPED at provider \u2014 com.apple.iCal in defaultDedupeBundleIds (UX-2 deterministic "
                         "Calendar path handles this separately)"},
    };
    // Records of all three channels are gathered so that each expected id can be found regardless
    // of channel. An id missing from the fixtures stops the test.
    std::vector<std::pair<std::string, std::string>> all;
    for (const auto& r : FixtureSet::mailItems())
        all.emplace_back(r.id, r.expectedBehavior);
    for (const auto& r : FixtureSet::iMessageItems())
        all.emplace_back(r.id, r.expectedBehavior);
    for (const auto& r : FixtureSet::notificationItems())
        all.emplace_back(r.id, r.expectedBehavior);
    for (const auto& want : expected) {
        auto it = std::find_if(all.begin(), all.end(), [&](const auto& r) { return r.first == want.first; });
        ASSERT_NE(it, all.end()) << want.first;
        EXPECT_EQ(it->second, want.second) << want.first;
    }
}

TEST(FixtureProviders, ListEveryRecordRelativeToTheCall) {
    // One shared clock drives every provider, so advancing it moves the timestamps of later
    // listings.
    auto clock = std::make_shared<FakeClock>(kNow);
    FixtureMailProvider mail(clock);
    FixtureIMessageProvider imsg(clock);
    FixtureNotificationsProvider notif(clock);
    EXPECT_EQ(mail.channelId(), "apple_mail");
    EXPECT_EQ(imsg.displayName(), "iMessage");
    EXPECT_EQ(notif.displayName(), "Notifications");

    // Even a watermark far beyond kNow returns all 20 records.
    const auto mails = mail.listSince(kNow + 1e6); // a future watermark changes nothing
    ASSERT_EQ(mails.size(), 20u);
    // ts is the clock time plus the record's offset: kNow - 300 for the first mail.
    EXPECT_EQ(mails[0].ts, kNow - 300);
    EXPECT_EQ(mails[0].channel, "apple_mail");
    EXPECT_EQ(mails[0].subjectOrFirstLine, FixtureSet::mailItems()[0].subject);
    EXPECT_EQ(mails[0].sender, FixtureSet::mailItems()[0].sender);
    // The fixture mail provider leaves these optional fields empty.
    EXPECT_FALSE(mails[0].snippet || mails[0].threadId || mails[0].mailFrom || mails[0].recipientRole);
    EXPECT_EQ(imsg.listSince(0).size(), 11u);

    const auto notifs = notif.listSince(0);
    // fx-101 and fx-106 are absent, matching their verdict texts, so 8 of the 10 notifications are
    // listed.
    EXPECT_EQ(recordIds(notifs), numbered("notif:fx-", {1, 2, 3, 4, 102, 103, 104, 105}));
    // A notification's app name is reported as the sender.
    EXPECT_EQ(notifs[0].sender, FixtureSet::notificationItems()[0].app);
    EXPECT_EQ(notifs[0].snippet, "Missed call \u00b7 2 calls");
    EXPECT_EQ(notifs[0].ts, kNow - 120);

    // Advancing by one second shifts the same record by exactly one second, so times are computed
    // per call, not at construction.
    clock->advance(1);
    const auto later = mail.listSince(0);
    EXPECT_EQ(later[0].id, mails[0].id);
    EXPECT_EQ(later[0].ts - mails[0].ts, 1.0);
}

TEST(FixtureProviders, BodiesByExactId) {
    // Providers built without a clock still serve bodies, since fetching by id needs no time.
    FixtureMailProvider mail;
    FixtureIMessageProvider imsg;
    EXPECT_EQ(mail.fetchBody("mail:fx-003"), FixtureSet::mailItems()[2].body);
    EXPECT_EQ(imsg.fetchBody("imsg:fx-107"), "ok");
    // Ids match exactly: a case change or another channel's id gives no body.
    EXPECT_EQ(mail.fetchBody("imsg:fx-001"), std::nullopt);
    EXPECT_EQ(mail.fetchBody("MAIL:FX-001"), std::nullopt);
    EXPECT_EQ(imsg.fetchBody("mail:fx-001"), std::nullopt);
}

TEST(FixtureProviders, IMessageFirstLine) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"\n\nfirst\nsecond", "first"}, {"one line", "one line"}, {"", ""}, {"\n\n", "\n\n"}, {"a\n\nb", "a"}};
    for (const auto& [body, first] : cases)
        EXPECT_EQ(FixtureIMessageProvider::firstLine(body), first) << body;
}

TEST(FixtureProviders, CalendarAndReminders) {
    auto clock = std::make_shared<FakeClock>(kNow);
    FixtureCalendarProvider calendar(clock);
    const auto events = calendar.listUpcoming(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, "cal:fx-001");
    // The event starts at kNow + 900. Its end, kNow + 2700, is compared as a literal to pin the
    // UTC format with milliseconds.
    EXPECT_EQ(events[0].startISO, JSONCoders::iso8601String(kNow + 900));
    EXPECT_EQ(events[0].endISO, "2026-01-01T00:45:00.250Z");
    EXPECT_FALSE(events[0].location);
    EXPECT_FALSE(events[0].isAllDay);
    EXPECT_TRUE(events[0].attendeeNames.empty());
    EXPECT_EQ(events[0].calendarName, "Test");
    // Fixture providers report access as granted, and a permission request succeeds.
    EXPECT_EQ(calendar.permissionStatus(), EventKitPermission::granted);
    EXPECT_TRUE(calendar.requestPermission());

    FixtureRemindersProvider reminders(clock);
    const auto items = reminders.listDueAndOverdue(0);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, "rem:fx-001");
    // Due times are kNow plus the offset. A reminder due an hour ago is overdue, and one due in
    // two hours is not.
    EXPECT_EQ(items[0].dueISO, JSONCoders::iso8601String(kNow - 3600));
    EXPECT_TRUE(items[0].isOverdue);
    EXPECT_EQ(items[1].dueISO, JSONCoders::iso8601String(kNow + 7200));
    EXPECT_FALSE(items[1].isOverdue);
    EXPECT_EQ(items[1].listName, "Test");
    EXPECT_EQ(reminders.permissionStatus(), EventKitPermission::granted);
}
