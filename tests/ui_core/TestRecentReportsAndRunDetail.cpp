/*
 * Checks the models behind the recent-reports list and the single-run detail view, built from
 * fixture runs with a fixed US English locale. The list model is checked for its row limit, its
 * "show more" and empty-note flags, and for keeping each run's id. The detail model is checked for
 * its title, headings, facts and channel-list text for delivered, undelivered and empty runs.
 */
#include "app/RecentReportsListModel.h"
#include "app/RunDetailModel.h"
#include "ui_core/support/RunFixtures.h"

#include <gtest/gtest.h>

namespace kestrovel {
namespace {

using test::makeRun;
using test::makeRuns;
using test::RunFields;

const QLocale english(QLocale::English, QLocale::UnitedStates);

// A limit of 0 or below shows no rows but still sets `showsMore`, since runs remain hidden. No
// limit shows every run. The empty note appears only when there are no runs at all.
TEST(RecentReportsListModelTest, LimitRowsAndShowMore) {
    struct Case {
        int runs;
        std::optional<int> limit;
        std::size_t rows;
        bool more, empty;
    } cases[] = {
        {0, 3, 0, false, true}, {5, 3, 3, true, false},  {3, 3, 3, false, false}, {5, std::nullopt, 5, false, false},
        {2, 0, 0, true, false}, {2, -1, 0, true, false},
    };
    for (const auto& c : cases) {
        auto m = RecentReportsListModel::make(makeRuns(c.runs), c.limit, english);
        EXPECT_EQ(m.rows.size(), c.rows) << c.runs;
        EXPECT_EQ(m.showsMore, c.more) << c.runs;
        EXPECT_EQ(m.showsEmptyNote, c.empty) << c.runs;
    }
}

// The two runs share a summary and finish time, so only their ids tell the rows apart. Rows keep
// the input order, and row 0 carries the id of `runs[0]`.
TEST(RecentReportsListModelTest, RowsKeepOrderAndIdentity) {
    RunFields fields;
    fields.summary = "same";
    auto runs = makeRuns(2, fields);
    runs[1].finishedAt = runs[0].finishedAt;
    auto m = RecentReportsListModel::make(runs, 3, english);
    ASSERT_EQ(m.rows.size(), 2u);
    EXPECT_NE(m.rows[0].runID, m.rows[1].runID);
    EXPECT_EQ(m.rows[0].runID, runs[0].id);
    EXPECT_EQ(m.rows[0].summary, "same");
}

// A delivered run with one known and one unknown channel. Its failed-channel list is present but
// empty, which the detail shows as "None".
RunFields delivered(HeartbeatTriggerSource trigger) {
    RunFields s;
    s.trigger = trigger;
    s.reportText = "brief";
    s.deliveredAt = 1781510470;
    s.channelsRead = std::vector<std::string>{"imessage", "zz_unknown"};
    s.failedChannelIDs = std::vector<std::string>{};
    s.readWindowStart = 1781424000;
    return s;
}

// The facts are checked by position: index 2 lists the channels read, with the unknown id shown
// unchanged, index 3 the failed channels, and index 5 the read-window end.
TEST(RunDetailModelTest, DeliveredManualAndScheduledRuns) {
    const auto naming = ChannelNaming::catalogue();
    auto m = RunDetailModel::make(makeRun(delivered(HeartbeatTriggerSource::manual)), naming, english);
    EXPECT_EQ(m.title, "Manual check");
    EXPECT_EQ(m.sectionHeading, "What it sent");
    EXPECT_EQ(m.briefText, "brief");
    EXPECT_EQ(m.manualBriefLine, "One manual brief used.");
    EXPECT_TRUE(m.showsBriefFeedback);
    ASSERT_EQ(m.facts.size(), 6u);
    EXPECT_EQ(m.facts[2], (std::pair<std::string, std::string>{"What this check read", "iMessage, zz_unknown"}));
    EXPECT_EQ(m.facts[3].second, "None");
    EXPECT_EQ(m.facts[5], (std::pair<std::string, std::string>{"Read window ends", "Not run"}));
    EXPECT_FALSE(m.olderRunNote);

    // Only the trigger changes, and it drives both the title and the manual-brief line.
    m = RunDetailModel::make(makeRun(delivered(HeartbeatTriggerSource::scheduled)), naming, english);
    EXPECT_EQ(m.title, "Daily check");
    EXPECT_EQ(m.manualBriefLine, "No manual brief used.");
}

// A run with a report but no delivery time gets the not-delivered heading. It counts no manual
// brief even though its trigger is manual, and with no channel data it gets only two facts plus
// the older-run note.
TEST(RunDetailModelTest, UndeliveredAndEmptyRuns) {
    const auto naming = ChannelNaming::catalogue();
    RunFields composed;
    composed.trigger = HeartbeatTriggerSource::manual;
    composed.reportText = "brief";
    auto m = RunDetailModel::make(makeRun(composed), naming, english);
    EXPECT_EQ(m.sectionHeading, "Brief prepared, not delivered");
    EXPECT_EQ(m.sentValue, "Unavailable / not delivered");
    EXPECT_EQ(m.manualBriefLine, "No manual brief used.");
    EXPECT_TRUE(m.showsBriefFeedback);
    EXPECT_EQ(m.olderRunNote, "Details aren't available for checks before 1.0");
    EXPECT_EQ(m.facts.size(), 2u);

    // A run with default fields still shows placeholder brief text, but hides the feedback
    // controls.
    m = RunDetailModel::make(makeRun(RunFields{}), naming, english);
    EXPECT_EQ(m.sectionHeading, "Brief prepared, not delivered");
    EXPECT_EQ(m.briefText, "No brief prepared.");
    EXPECT_FALSE(m.showsBriefFeedback);
}

// While `readWindowStart` is unset the result is "Not run", whether the list is empty or absent.
// Once the start is set, an empty list reads "None". Duplicate ids are repeated, an unknown id is
// shown as given, and an already capitalised id comes out as written.
TEST(RunDetailModelTest, ChannelListText) {
    const auto naming = ChannelNaming::catalogue();
    RunFields s;
    s.channelsRead = std::vector<std::string>{};
    auto run = makeRun(s);
    EXPECT_EQ(RunDetailModel::channelListText(run, run.channelsRead, naming), "Not run");
    EXPECT_EQ(RunDetailModel::channelListText(run, std::nullopt, naming), "Not run");
    run.readWindowStart = 1;
    EXPECT_EQ(RunDetailModel::channelListText(run, run.channelsRead, naming), "None");
    EXPECT_EQ(RunDetailModel::channelListText(run, std::vector<std::string>{"apple_mail", "apple_mail", "x"}, naming),
              "Mail, Mail, x");
    EXPECT_EQ(RunDetailModel::channelListText(run, std::vector<std::string>{"imessage", "github", "Slack"}, naming),
              "iMessage, GitHub, Slack");
}

} // namespace
} // namespace kestrovel
