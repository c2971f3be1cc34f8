/*
 * Tests the local-model pipeline stages: the sort stage, sort-deep, de-duplication, ranking,
 * surface translation and the driver that chains them. The LocalPipelineTest fixture builds each
 * item twice, as a ChannelMetadataItem in itemsByID and as a HeartbeatSortItem in sortItems. It
 * scripts the fake client's reply for each call kind and hands everything to the stage under test
 * through a LocalPipelineCall. That call carries a settings fetcher that counts its reads and can
 * report a pause that began after the run started, so tests see whether settings are re-read
 * before each provider fetch. The fake client records requests, call kinds, audit contexts and
 * localizer input, and an optional journal in a temporary directory captures decision records.
 */
#include "run/LocalPipelineDriver.h"

#include "foundation/Log.h"
#include "inference/LocalModelError.h"
#include "inference/ModelDecisionJournal.h"
#include "run/LocalRankStages.h"
#include "run/LocalSortStage.h"
#include "run/LocalSurfaceTranslation.h"
#include "support/LocalRunKit.h"
#include "support/RunTestKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

using namespace kestrovel;

namespace {

// Base timestamp. add() gives the n-th item kTs + n, so expected blurbs can name each item's time
// by the order it was added.
constexpr double kTs = 1767250000.0;

// Builds a sort verdict. A missing blurb stays nullopt, which is different from a whitespace-only
// blurb that the pipeline rejects for a flag.
HeartbeatSortVerdict verdict(std::string id, SortDecision d, std::optional<std::string> blurb = {}) {
    return {std::move(id), d, std::move(blurb)};
}
// Sort-deep counterpart of verdict(). A flag built without a blurb here is what triggers the
// sort-deep fallback.
HeartbeatSortDeepVerdict deepVerdict(std::string id, SortDeepDecision d, std::optional<std::string> blurb = {}) {
    return {std::move(id), d, std::move(blurb)};
}

// Flag ids in list order, so assertions check ordering as well as membership.
std::vector<std::string> idsOf(const std::vector<ModelFlag>& flags) {
    std::vector<std::string> out;
    for (const auto& f : flags)
        out.push_back(f.id);
    return out;
}
// Flag lines in list order, checked next to idsOf() to pair each id with the text chosen for it.
std::vector<std::string> blurbsOf(const std::vector<ModelFlag>& flags) {
    std::vector<std::string> out;
    for (const auto& f : flags)
        out.push_back(f.blurb);
    return out;
}

class LocalPipelineTest : public ::testing::Test {
public:
    LocalPipelineTest() {
        // These instructions are compared against every sort, sort-deep and rank request to check
        // they pass through unchanged.
        config.userInstructions = UserInstructions{"family", "ads"};
        // The mixed-case address feeds config.userIdentifiers(), which the details provider is
        // expected to receive.
        config.userEmail = "Ann@Example.com";
    }

    // An item the run holds, sent with the given body.
    ChannelMetadataItem& add(const std::string& id, const std::string& channel, std::string subject = "Subject",
                             bool truncated = false, std::optional<std::string> sender = std::string("Dana")) {
        // Returns the map entry so callers can set fields such as snippet afterwards. std::map
        // nodes do not move on later inserts, so the reference survives further add() calls. The
        // HeartbeatSortItem is a separate copy, so a snippet set this way reaches only the
        // metadata item.
        ChannelMetadataItem item;
        item.id = id;
        item.channel = channel;
        item.sender = std::move(sender);
        item.subjectOrFirstLine = std::move(subject);
        // Timestamps grow with insertion order: the first item gets kTs, the second kTs + 1, and
        // so on.
        item.ts = kTs + static_cast<double>(sortItems.size());
        HeartbeatSortItem s;
        s.id = id;
        s.channel = channel;
        s.sender = item.sender;
        s.subjectOrFirstLine = item.subjectOrFirstLine;
        // Every sort item carries the same clipped body and placeholder headers. A test can
        // therefore tell when the stage swapped in a fetched body or headers taken from a details
        // provider.
        s.body = "clipped body";
        s.bodyTruncated = truncated;
        s.ts = item.ts;
        s.mailFrom = "from@sort.item";
        s.mailTo = std::vector<std::string>{"to@sort.item"};
        s.threadContext = std::vector<HeartbeatThreadContextPeer>{};
        s.isFromMe = false;
        sortItems.push_back(s);
        return itemsByID[id] = item;
    }
    // Finds the sort item by id so a test can edit what the model is sent. Throws logic_error for
    // an unknown id. The reference is invalidated by the next add(), because push_back may
    // reallocate the vector.
    HeartbeatSortItem& sent(const std::string& id) {
        for (auto& s : sortItems)
            if (s.id == id) return s;
        throw std::logic_error(id);
    }
    // Every sort call returns these verdicts with fixed usage: 100 input tokens, 10 output tokens
    // and 0.5 USD, the figures the usage assertions expect.
    void sortReplies(std::vector<HeartbeatSortVerdict> verdicts) {
        client->onSort = [verdicts](const HeartbeatSortRequest&) {
            HeartbeatSortResponse r;
            r.verdicts = verdicts;
            r.inputTokens = 100;
            r.outputTokens = 10;
            r.costUsd = 0.5;
            return r;
        };
    }
    // Sort-deep replies report 200 input and 20 output tokens and leave cost unset.
    void deepReplies(std::vector<HeartbeatSortDeepVerdict> verdicts) {
        client->onSortDeep = [verdicts](const HeartbeatSortDeepRequest&) {
            HeartbeatSortDeepResponse r;
            r.verdicts = verdicts;
            r.inputTokens = 200;
            r.outputTokens = 20;
            return r;
        };
    }
    // Rank replies report only a cost of 0.25, so rank token usage stays unset in results.
    void rankReplies(std::vector<std::string> ids) {
        client->onRank = [ids](const HeartbeatRankRequest&) {
            HeartbeatRankResponse r;
            r.orderedIds = ids;
            r.costUsd = 0.25;
            return r;
        };
    }
    // The journal lives under the temp dir and uses the fake clock. Tests that never call this
    // pass a null journal pointer through call().
    void withJournal() {
        journal = std::make_shared<ModelDecisionJournal>(dir.path() / "journal", 14,
                                                         ModelDecisionJournal::defaultMaximumBytes, clock);
    }
    // Decodes every journal record file into JSON. Requires withJournal() first.
    std::vector<Json> records() const {
        std::vector<Json> out;
        for (const auto& f : journal->recordURLs())
            out.push_back(Json::parse(ModelDecisionJournal::decodeRecord(f)));
        return out;
    }
    // Builds the call with a fixed run id and the given label. Under "local" the pipeline
    // translates; the "replay" label skips translation.
    LocalPipelineCall call(HeartbeatInferenceClienting& c, std::string label = "local") {
        return LocalPipelineCall{c,
                                 std::move(label),
                                 "0f0e0d0c-aaaa-bbbb-cccc-000000000001",
                                 journal.get(),
                                 [this] {
                                     // Each read is counted and reports pausedLater. A test can
                                     // thus pause the run after it started and count how often a
                                     // stage re-checked settings before a provider fetch.
                                     ++configReads;
                                     RunnerConfig fresh = config;
                                     fresh.isPaused = pausedLater;
                                     return fresh;
                                 },
                                 config,
                                 events};
    }
    // Bundles the fixture's current items and providers. It is rebuilt on every call, so edits
    // made between stage calls take effect.
    LocalPipelineDriver::Inputs inputs() const { return {sortItems, itemsByID, bodyProviders, detailsProviders}; }
    // Runs only the sort stage. pipeline() runs the whole driver: sort, then sort-deep,
    // de-duplication, rank and translation.
    LocalSortOutcome sortStage() { return LocalSortStage::run(call(*client), inputs()); }
    ModelPipelineResult pipeline(std::string label = "local") {
        return LocalPipelineDriver::run(call(*client, std::move(label)), inputs());
    }
    // Warning-level log text only, in capture order.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& l : logs.lines())
            if (l.level == LogLevel::warning) out.push_back(l.text);
        return out;
    }

    test::TempDir dir;
    test::LogCapture logs;
    std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>(kTs);
    std::shared_ptr<test::ScriptedLocalizingClient> client = std::make_shared<test::ScriptedLocalizingClient>();
    std::shared_ptr<ModelDecisionJournal> journal;
    RunnerConfig config;
    std::optional<std::vector<CalendarEvent>> events;
    std::vector<HeartbeatSortItem> sortItems;
    std::map<std::string, ChannelMetadataItem> itemsByID;
    std::map<std::string, std::shared_ptr<ChannelBodyProviding>> bodyProviders;
    std::map<std::string, std::shared_ptr<ChannelBodyDetailsProviding>> detailsProviders;
    // The pause state the settings fetcher reports. The config snapshot passed to the call is not
    // affected.
    bool pausedLater = false;
    int configReads = 0;
};

// MARK: sort stage

TEST_F(LocalPipelineTest, SortVerdictsBecomeFlagsEscalationsOrNothing) {
    // 130 characters, longer than the 120-character subject limit, yet the test expects the
    // model's own blurb to be kept whole once trimmed.
    const std::string longBlurb(130, 'b');
    const std::string longSubject = std::string(119, 's') + "\u00e9\u0301x"; // 121 characters, one of two code points
    // The seven items cover a flag, a drop, a subject to clip, a blank subject, no subject and no
    // sender, a truncated review, and an item that gets no verdict.
    add("flag", "imessage");
    add("drop", "imessage");
    add("whole", "apple_mail", "  " + longSubject + "\n");
    add("blank", "apple_mail", " \n ");
    add("bare", "notifications", "", false, std::nullopt);
    // A truncated item under review is escalated. No providers are registered, so its trimmed
    // snippet becomes the body and no settings are read.
    add("deep", "apple_mail", "Contract", true).snippet = "  the snippet  ";
    add("silent", "imessage");
    // The flag blurb is padded with whitespace to check trimming. "ghost" names no item and only
    // logs a warning. "drop" yields no flag despite its blurb.
    sortReplies({verdict("flag", SortDecision::flag, "\n " + longBlurb + " \t"),
                 verdict("drop", SortDecision::drop, "ignored"), verdict("ghost", SortDecision::flag, "who?"),
                 verdict("whole", SortDecision::review), verdict("blank", SortDecision::review),
                 verdict("bare", SortDecision::review), verdict("deep", SortDecision::review, "unused")});

    const auto out = sortStage();

    // Flags follow verdict order. Reviewed items that are not truncated become flags on their
    // fallback line. "silent", which got no verdict, yields nothing.
    EXPECT_EQ(idsOf(out.flags), (std::vector<std::string>{"flag", "whole", "blank", "bare"}));
    // Fallback lines, traced. "whole" is trimmed and then clipped to 120 characters, so the
    // trailing x is dropped while the accented e keeps its combining mark. "blank" has only
    // whitespace, so the sender is used. "bare" has neither subject nor sender, so the channel
    // name is used.
    EXPECT_EQ(blurbsOf(out.flags),
              (std::vector<std::string>{longBlurb, std::string(119, 's') + "\u00e9\u0301", "Dana", "notifications"}));
    EXPECT_EQ(warnings(), (std::vector<std::string>{"[hb] local sort referenced unknown id=ghost"}));
    ASSERT_EQ(out.escalated.size(), 1u);
    const auto& rebuilt = out.escalated[0];
    EXPECT_EQ(rebuilt.body, "the snippet");
    // The body is now whole, so the truncation mark is cleared.
    EXPECT_FALSE(rebuilt.bodyTruncated);
    EXPECT_EQ(rebuilt.mailFrom, "from@sort.item"); // no details: the sort item's headers
    EXPECT_FALSE(rebuilt.threadContext);
    EXPECT_FALSE(rebuilt.isFromMe);
    // sortItemsByID holds the rebuilt item for escalated ids and the untouched original for every
    // other id.
    EXPECT_EQ(out.sortItemsByID.at("deep").body, "the snippet");
    EXPECT_EQ(out.sortItemsByID.at("flag").body, "clipped body");
    ASSERT_EQ(out.escalatedItems.size(), 1u);
    // Each escalated entry is paired with its metadata item, snippet included.
    EXPECT_EQ(out.escalatedItems[0].second, itemsByID.at("deep"));
    EXPECT_EQ(out.usage.inputTokens, 100);
    EXPECT_EQ(out.usage.costUsd, 0.5);
    EXPECT_EQ(configReads, 0); // no provider, no settings read

    // The request: every item in order, the instructions and events, nothing else.
    ASSERT_EQ(client->sortRequests.size(), 1u);
    const auto& request = client->sortRequests[0];
    EXPECT_EQ(request.items.size(), sortItems.size());
    EXPECT_EQ(request.userInstructions, config.userInstructions);
    // The fixture's events are nullopt and no name or run id is configured for the request, so
    // every optional field must stay unset.
    EXPECT_FALSE(request.events || request.reminders || request.userName || request.client_run_id);
}

// Where the full body of a reviewed, truncated item comes from.
TEST_F(LocalPipelineTest, ReviewedTruncatedItemBodySources) {
    // How a scripted provider behaves: absent, throwing, returning whitespace, or returning its
    // padded text.
    enum class Source { none, throws, blank, body };
    struct Row {
        const char* name;
        Source details;
        std::optional<std::string> snippet;
        Source plain;
        bool paused;
        std::optional<std::string> escalatedBody; // empty: flagged on its subject, or abandoned
        bool abandoned;
        // Expected settings reads: one before each provider fetch actually attempted, and none
        // when no provider is consulted.
        int configReads;
    };
    // The rows trace this order. First the details body exactly as fetched, untrimmed. Failing
    // that, the trimmed snippet, then the plain body as fetched, then a flag on the subject. A
    // pause seen at a read before a fetch abandons the item without any flag, while a snippet used
    // with no provider needs no read.
    const Row rows[] = {
        {"details body as fetched", Source::body, "snip", Source::body, false, " details body ", false, 1},
        {"blank details: snippet", Source::blank, " snip ", Source::body, false, "snip", false, 1},
        {"details throw: snippet", Source::throws, "snip", Source::none, false, "snip", false, 1},
        {"no snippet: plain body", Source::blank, " ", Source::body, false, " plain body ", false, 2},
        {"plain body throws: subject", Source::none, std::nullopt, Source::throws, false, std::nullopt, false, 1},
        {"plain body blank: subject", Source::none, std::nullopt, Source::blank, false, std::nullopt, false, 1},
        {"no provider, no snippet: subject", Source::none, std::nullopt, Source::none, false, std::nullopt, false, 0},
        {"paused before details: abandoned", Source::body, "snip", Source::body, true, std::nullopt, true, 1},
        {"paused before plain body: abandoned", Source::none, std::nullopt, Source::body, true, std::nullopt, true, 1},
        {"paused, no provider: snippet", Source::none, "snip", Source::none, true, "snip", false, 0},
    };
    // Each row starts from empty items and providers, and the read counter is reset, so nothing
    // carries over between rows.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sortItems.clear();
        itemsByID.clear();
        bodyProviders.clear();
        detailsProviders.clear();
        configReads = 0;
        pausedLater = row.paused;
        // "m" is truncated and reviewed. "f" is flagged after it to show that later verdicts are
        // still handled.
        add("m", "apple_mail", "Quarterly numbers", true).snippet = row.snippet;
        add("f", "imessage");
        // "Blank" means whitespace with a newline, which the stage treats like having no body.
        const auto script = [](Source s, const std::string& text) -> std::optional<std::string> {
            if (s == Source::throws) throw std::runtime_error("unreadable");
            if (s == Source::blank) return std::string(" \n");
            return text;
        };
        if (row.details != Source::none) {
            auto p = std::make_shared<test::FakeDetailsChannel>("apple_mail");
            // Captures row by reference. The lambda runs only inside this iteration's sortStage().
            p->onDetails = [&](const std::string& id, const std::set<std::string>& ids) {
                EXPECT_EQ(id, "m");
                // The details lookup is expected to receive the configured user identifiers.
                EXPECT_EQ(ids, config.userIdentifiers());
                ChannelBodyDetails d;
                d.body = script(row.details, " details body ");
                d.mailTo = std::vector<std::string>{"to@details"};
                return d;
            };
            detailsProviders["apple_mail"] = p;
        }
        if (row.plain != Source::none) {
            auto p = std::make_shared<test::FakeBodyChannel>("apple_mail");
            p->onBody = [&](const std::string&) { return script(row.plain, " plain body "); };
            bodyProviders["apple_mail"] = p;
        }
        sortReplies({verdict("m", SortDecision::review), verdict("f", SortDecision::flag, "later flag")});

        const auto out = sortStage();

        EXPECT_EQ(configReads, row.configReads);
        EXPECT_EQ(out.flags.back().id, "f"); // later verdicts are handled either way
        if (row.escalatedBody) {
            ASSERT_EQ(out.escalated.size(), 1u);
            EXPECT_EQ(out.escalated[0].body, *row.escalatedBody);
            // A details reply that returned, even with a blank body, supplies mailTo. A throwing
            // details call leaves the sort item's headers. mailFrom always stays the sort item's,
            // because the scripted details set no sender.
            const bool detailsFetched = row.details == Source::body || row.details == Source::blank;
            EXPECT_EQ(out.escalated[0].mailTo,
                      std::vector<std::string>{detailsFetched ? "to@details" : "to@sort.item"});
            EXPECT_EQ(out.escalated[0].mailFrom, "from@sort.item");
            EXPECT_EQ(out.flags.size(), 1u);
        } else {
            EXPECT_TRUE(out.escalated.empty());
            const std::vector<std::string> expected =
                row.abandoned ? std::vector<std::string>{"f"} : std::vector<std::string>{"m", "f"};
            EXPECT_EQ(idsOf(out.flags), expected);
            if (!row.abandoned) {
                EXPECT_EQ(out.flags[0].blurb, "Quarterly numbers");
            }
        }
    }
}

// The first review escalates "m". A second review of the same id flags it on its subject instead
// of escalating it again.
TEST_F(LocalPipelineTest, SecondReviewOfAnEscalatedItemFlagsItOnItsSubject) {
    add("m", "apple_mail", "Lease", true).snippet = "Sign by Friday";
    sortReplies({verdict("m", SortDecision::review), verdict("m", SortDecision::review)});
    const auto out = sortStage();
    ASSERT_EQ(out.escalated.size(), 1u);
    EXPECT_EQ(idsOf(out.flags), std::vector<std::string>{"m"});
    EXPECT_EQ(out.flags[0].blurb, "Lease");
}

// "b" is flagged with only whitespace. That counts as a missing blurb and aborts the whole driver
// run with invalidVerdicts naming "b".
TEST_F(LocalPipelineTest, FlagWithoutBlurbFailsThePipeline) {
    add("a", "imessage");
    add("b", "imessage");
    add("c", "imessage", "Subject", true).snippet = "body";
    sortReplies({verdict("a", SortDecision::flag, "fine"), verdict("b", SortDecision::flag, " \n\t"),
                 verdict("c", SortDecision::review)});
    try {
        pipeline();
        FAIL() << "no error";
    } catch (const LocalModelError& e) {
        EXPECT_EQ(e, LocalModelError::invalidVerdicts("flag missing blurb for b"));
        EXPECT_EQ(e.description(), "Local model verdicts were invalid: flag missing blurb for b");
    }
    EXPECT_EQ(client->calls, std::vector<std::string>{"sort"}); // "c" was never escalated
}

TEST_F(LocalPipelineTest, SortCallIsJournaledUnderItsContext) {
    withJournal();
    add("a", "imessage");
    sortReplies({verdict("a", SortDecision::flag, "Call Dana")});
    pipeline();
    // Audit context of the sort pass: the fixed run id, the call label, the model name and the
    // pass name.
    const ModelDecisionAuditContext sortContext{"0f0e0d0c-aaaa-bbbb-cccc-000000000001", "local",
                                                "kestrovel-personal-v2", "sort"};
    ASSERT_EQ(client->contexts.size(), 1u);
    EXPECT_EQ(client->contexts[0], sortContext);
    // The audit context is set only while the call runs and is cleared afterwards.
    EXPECT_FALSE(ModelDecisionAudit::context());
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["status"], "success");
    EXPECT_EQ(recs[0]["pass"], "sort");
    EXPECT_EQ(recs[0]["runID"], sortContext.runID);

    // Second run: the sort throws and the driver rethrows. The journal gains a failure record
    // carrying the error's description.
    client->onSort = [](const HeartbeatSortRequest&) -> HeartbeatSortResponse {
        throw LocalModelError::httpStatus(500);
    };
    EXPECT_THROW(pipeline(), LocalModelError);
    recs = records();
    ASSERT_EQ(recs.size(), 2u);
    // Record file order is not assumed, so the failure record is picked by its status.
    const auto& failure = recs[0]["status"] == "failure" ? recs[0] : recs[1];
    EXPECT_EQ(failure["status"], "failure");
    EXPECT_EQ(failure["model"], "kestrovel-personal-v2");
    EXPECT_EQ(failure["error"], "Local model returned HTTP 500");
}

// MARK: sort-deep

TEST_F(LocalPipelineTest, SortDeepOutcomes) {
    struct Row {
        const char* name;
        std::function<void(LocalPipelineTest&)> script;
        std::vector<std::string> flagIDs;
        std::vector<std::string> blurbs;
        bool deepUsage;
        std::vector<std::string> warnings;
    };
    // Prefix and suffix of the sort-deep failure warning; each row builds the error text between
    // them.
    const std::string deepFailed = "[hb] local sort-deep failed: ";
    const std::string tail = " \u2014 conservatively surfacing reviewed items";
    const Row rows[] = {
        {"unknown id and a flag",
         [](LocalPipelineTest& t) {
             // Unknown ids are warned about and skipped, blurbs are trimmed, and drops are
             // omitted. Deep flags follow the sort flag in reply order.
             t.deepReplies({deepVerdict("ghost", SortDeepDecision::flag, "x"),
                            deepVerdict("d2", SortDeepDecision::flag, " Pay rent \n"),
                            deepVerdict("d1", SortDeepDecision::drop)});
         },
         {"f", "d2"},
         {"sorted", "Pay rent"},
         true,
         {"[hb] local sort-deep referenced unknown id=ghost"}},
        {"every item dropped",
         [](LocalPipelineTest& t) {
             // Dropping every escalated item leaves only the sort flag, while the reply's usage is
             // still recorded.
             t.deepReplies({deepVerdict("d1", SortDeepDecision::drop), deepVerdict("d2", SortDeepDecision::drop)});
         },
         {"f"},
         {"sorted"},
         true,
         {}},
        {"call throws: every escalated item on its fallback line",
         [](LocalPipelineTest& t) {
             // A throwing call records no usage. Every escalated item is surfaced on its fallback
             // line, and d1's blank subject falls back to the sender.
             t.client->onSortDeep = [](const HeartbeatSortDeepRequest&) -> HeartbeatSortDeepResponse {
                 throw LocalModelError::transport("timed out");
             };
         },
         {"f", "d1", "d2"},
         {"sorted", "Dana", "Lease renewal"},
         false,
         {"[hb] local sort-deep failed: Local model transport failed: timed out \u2014 conservatively surfacing "
          "reviewed items"}},
        {"flag without blurb: earlier flags kept, usage kept",
         [](LocalPipelineTest& t) {
             // The blank blurb for d1 fails validation after d2 was accepted. The accepted flag
             // and the usage stay, then the fallback appends every escalated item, so d2 appears
             // twice until de-duplication.
             t.deepReplies({deepVerdict("d2", SortDeepDecision::flag, "Pay rent"),
                            deepVerdict("d1", SortDeepDecision::flag, "  ")});
         },
         {"f", "d2", "d1", "d2"},
         {"sorted", "Pay rent", "Dana", "Lease renewal"},
         true,
         {deepFailed + "Local model verdicts were invalid: sort-deep flag missing blurb for d1" + tail}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sortItems.clear();
        itemsByID.clear();
        logs.clear();
        add("f", "imessage");
        // d1's subject is blank, so its fallback line is the sender, "Dana".
        add("d1", "apple_mail", " ", true).snippet = "first body";
        add("d2", "apple_mail", "Lease renewal", true).snippet = "second body";
        sortReplies({verdict("f", SortDecision::flag, "sorted"), verdict("d1", SortDecision::review),
                     verdict("d2", SortDecision::review)});
        row.script(*this);
        const auto sorted = sortStage();
        // Filled when sort-deep returns a reply, even one that later fails validation. A throwing
        // call leaves it empty.
        std::optional<LocalStageUsage> usage;
        const auto merged = LocalRankStages::sortDeep(call(*client), sorted, usage);
        EXPECT_EQ(idsOf(merged), row.flagIDs);
        EXPECT_EQ(blurbsOf(merged), row.blurbs);
        EXPECT_EQ(usage.has_value(), row.deepUsage);
        if (usage) {
            EXPECT_EQ(usage->inputTokens, 200);
        }
        EXPECT_EQ(warnings(), row.warnings);
        // deepRequests accumulates across rows, so the last entry belongs to this row.
        ASSERT_FALSE(client->deepRequests.empty());
        const auto& request = client->deepRequests.back();
        ASSERT_EQ(request.items.size(), 2u);
        // Escalated items are sent with the body the sort stage chose, here the snippet.
        EXPECT_EQ(request.items[1].body, "second body");
        EXPECT_EQ(request.userInstructions, config.userInstructions);
    }
}

// The fallback after a partly used sort-deep reply names an item twice; the
// brief still shows it once, with its first line.
TEST_F(LocalPipelineTest, AnItemFlaggedTwiceGetsOneLine) {
    // Traced: the deep reply flags d2 "Pay rent" and then d1 without a blurb. The fallback appends
    // d1 "Invoice" and d2 "Lease renewal", so d2 has two lines and the first one, "Pay rent",
    // survives.
    add("d1", "apple_mail", "Invoice", true).snippet = "first body";
    add("d2", "apple_mail", "Lease renewal", true).snippet = "second body";
    sortReplies({verdict("d1", SortDecision::review), verdict("d2", SortDecision::review)});
    deepReplies({deepVerdict("d2", SortDeepDecision::flag, "Pay rent"), deepVerdict("d1", SortDeepDecision::flag)});
    rankReplies({"d1", "d2"});
    const auto result = pipeline();
    std::vector<std::string> lines;
    for (const auto& b : result.blurbs)
        lines.push_back(b.blurb);
    EXPECT_EQ(lines, (std::vector<std::string>{"Invoice", "Pay rent"}));
    ASSERT_EQ(client->rankRequests.size(), 1u);
    // The rank request lists each id once, after de-duplication.
    EXPECT_EQ(client->rankRequests[0].items.size(), 2u);
}

// A drop leaves nothing to escalate or rank. Only the sort call is made and journaled, and only
// sort usage is set.
TEST_F(LocalPipelineTest, NothingEscalatedMeansNoSortDeepCall) {
    withJournal();
    add("a", "imessage");
    sortReplies({verdict("a", SortDecision::drop)});
    const auto result = pipeline();
    EXPECT_TRUE(result.blurbs.empty());
    EXPECT_EQ(client->calls, std::vector<std::string>{"sort"});
    EXPECT_EQ(result.usage.sortInputTokens, 100);
    EXPECT_FALSE(result.usage.deepInputTokens || result.usage.rankInputTokens || result.usage.rankCostUsd);
    EXPECT_EQ(records().size(), 1u);
}

// MARK: merge, de-duplication and rank

TEST_F(LocalPipelineTest, DuplicatesKeepTheHigherPriorityChannelAtItsMergedPlace) {
    // A bare flag with only id, channel and blurb set.
    const auto flag = [](std::string id, std::string channel, std::string blurb) {
        ModelFlag f;
        f.id = std::move(id);
        f.item.channel = std::move(channel);
        f.blurb = std::move(blurb);
        return f;
    };
    // Two duplicate pairs whose blurbs differ only in case, spacing and end punctuation: mail with
    // imsg, and other with notif.
    const std::vector<ModelFlag> merged = {
        flag("mail", "apple_mail", "Dinner at   eight?"), flag("other", "slack", "Build is red"),
        flag("keep", "apple_mail", "Something else"),     flag("imsg", "imessage", "dinner at eight"),
        flag("notif", "notifications", "build is RED!"),
    };
    // imessage beats apple_mail and notifications beats slack. Each survivor stays at its own
    // merged position, so the result reads keep, imsg, notif.
    EXPECT_EQ(idsOf(LocalRankStages::deduplicated(merged)), (std::vector<std::string>{"keep", "imsg", "notif"}));
}

TEST_F(LocalPipelineTest, RankOrdersSurvivorsAndFallsBackToMergedOrder) {
    for (const char* id : {"a", "b", "c", "d"})
        add(id, "imessage", std::string("Subject ") + id);
    sortReplies({verdict("a", SortDecision::flag, "A"), verdict("b", SortDecision::flag, "B"),
                 verdict("c", SortDecision::flag, "C"), verdict("d", SortDecision::flag, "D")});
    rankReplies({"c", "ghost", "a", "c"}); // a repeat, an unknown id, two left out
    auto result = pipeline();
    std::vector<std::string> lines;
    for (const auto& b : result.blurbs)
        lines.push_back(b.blurb);
    // Ranked ids come first, with the repeat and the unknown id ignored. The unranked survivors b
    // and d follow in merged order.
    EXPECT_EQ(lines, (std::vector<std::string>{"C", "A", "B", "D"}));
    EXPECT_EQ(result.usage.rankCostUsd, 0.25);
    ASSERT_EQ(client->rankRequests.size(), 1u);
    // Rank items are sent in merged order, each with its blurb and channel.
    EXPECT_EQ(client->rankRequests[0].items[1].blurb, "B");
    EXPECT_EQ(client->rankRequests[0].items[1].channel, "imessage");

    // A rank failure keeps merged order, records no rank usage and logs a warning.
    client->onRank = [](const HeartbeatRankRequest&) -> HeartbeatRankResponse {
        throw LocalModelError::malformedResponse("not json");
    };
    result = pipeline();
    lines.clear();
    for (const auto& b : result.blurbs)
        lines.push_back(b.blurb);
    EXPECT_EQ(lines, (std::vector<std::string>{"A", "B", "C", "D"}));
    EXPECT_FALSE(result.usage.rankInputTokens || result.usage.rankCostUsd);
    EXPECT_EQ(warnings().back(),
              "[hb] local rank failed: Local model response was malformed: not json \u2014 using input order");
}

// The two blurbs differ only in case and a final full stop, so one survivor remains and rank is
// skipped.
TEST_F(LocalPipelineTest, OneSurvivorIsNotRanked) {
    add("a", "imessage");
    add("b", "apple_mail");
    sortReplies({verdict("a", SortDecision::flag, "Same line."), verdict("b", SortDecision::flag, "same line")});
    const auto result = pipeline();
    ASSERT_EQ(result.blurbs.size(), 1u);
    EXPECT_EQ(client->calls, std::vector<std::string>{"sort"});
}

// MARK: surface translation and assembly

TEST_F(LocalPipelineTest, OnlyHebrewItemsAreTranslatedInPlace) {
    // Only items whose subject, body or escalated body hold Hebrew text go to the localizer. The
    // item whose blurb alone is Hebrew does not.
    add("en", "imessage", "Dinner?");
    add("he", "imessage", "\u05E9\u05DC\u05D5\u05DD");
    // No snippet is set, and the sort item's body is edited, so only the body carries the Hebrew
    // letter.
    add("body", "apple_mail", "English subject").snippet = std::nullopt;
    sent("body").body = "see \uFB2A";
    add("deep", "apple_mail", "English", true).snippet = "\u05D7\u05D5\u05D6\u05D4";
    add("blurb", "notifications", "English", false, std::nullopt);
    sortReplies({verdict("en", SortDecision::flag, "Dinner"), verdict("he", SortDecision::flag, "Hello"),
                 verdict("body", SortDecision::flag, "Body"), verdict("deep", SortDecision::review),
                 verdict("blurb", SortDecision::flag, "\u05D1\u05D3\u05D9\u05E7\u05D4")});
    deepReplies({deepVerdict("deep", SortDeepDecision::flag, "Contract")});
    // An empty ranking keeps merged order: the sort flags first, then the deep flag.
    rankReplies({});

    const auto result = pipeline();

    ASSERT_EQ(client->localized.size(), 1u);
    std::vector<std::string> sentIDs;
    for (const auto& item : client->localized[0])
        sentIDs.push_back(item.id);
    EXPECT_EQ(sentIDs, (std::vector<std::string>{"he", "body", "deep"}));
    EXPECT_EQ(client->localized[0][2].originalBody, "\u05D7\u05D5\u05D6\u05D4"); // the body sort-deep saw
    // The localizer is told each item's sender.
    EXPECT_EQ(client->localized[0][0].canonicalSender, "Dana");
    const ModelDecisionAuditContext translation{"0f0e0d0c-aaaa-bbbb-cccc-000000000001", "local", "translategemma:4b",
                                                "surface-translation"};
    EXPECT_EQ(client->contexts.back(), translation);
    // The fake localizer prefixes "he:" to each line it translates. The blurb that was already
    // Hebrew stays unchanged, and every blurb keeps its item's timestamp.
    std::vector<MessagesSender::ComposeBlurb> expected = {
        {"imessage", std::string("Dana"), "Dinner", kTs},
        {"imessage", std::string("Dana"), "he:Hello", kTs + 1},
        {"apple_mail", std::string("Dana"), "he:Body", kTs + 2},
        {"notifications", std::nullopt, "\u05D1\u05D3\u05D9\u05E7\u05D4", kTs + 4},
        {"apple_mail", std::string("Dana"), "he:Contract", kTs + 3},
    };
    EXPECT_EQ(result.blurbs, expected);
    EXPECT_EQ(result.usage.sortInputTokens, 100);
    EXPECT_EQ(result.usage.deepOutputTokens, 20);
    EXPECT_EQ(result.usage.rankCostUsd, 0.25);
    // The rank reply has a cost but no token counts.
    EXPECT_FALSE(result.usage.rankInputTokens);
}

// Translation runs only under the "local" label and only with a client that can localize.
TEST_F(LocalPipelineTest, NoTranslationOffTheLocalLabelOrWithoutALocalizer) {
    add("he", "imessage", "\u05E9\u05DC\u05D5\u05DD");
    sortReplies({verdict("he", SortDecision::flag, "Hello")});
    EXPECT_EQ(pipeline("replay").blurbs[0].blurb, "Hello");
    EXPECT_TRUE(client->localized.empty());

    // A client without the localizing interface, reusing the same sort script.
    test::ScriptedLocalClient plain;
    plain.onSort = client->onSort;
    EXPECT_EQ(LocalPipelineDriver::run(call(plain), inputs()).blurbs[0].blurb, "Hello");
}

TEST_F(LocalPipelineTest, FailedTranslationFailsTheWholePipeline) {
    withJournal();
    add("he", "imessage", "\u05E9\u05DC\u05D5\u05DD");
    add("en", "imessage", "Dinner");
    sortReplies({verdict("he", SortDecision::flag, "Hello"), verdict("en", SortDecision::flag, "Dinner")});
    rankReplies({"en", "he"});
    // The localizer throws, and the driver lets the error through instead of surfacing
    // untranslated lines.
    client->onLocalize = [](const std::vector<HeartbeatBlurbLocalizationItem>&) -> std::map<std::string, std::string> {
        throw LocalModelError::translationFailed("surface item he was not translated to Hebrew");
    };
    try {
        pipeline();
        FAIL() << "no error";
    } catch (const LocalModelError& e) {
        EXPECT_EQ(e.description(), "Local Hebrew translation failed: surface item he was not translated to Hebrew");
    }
    // The runner journals the sort and rank; the translator journals itself.
    std::vector<std::string> passes;
    for (const auto& r : records())
        passes.push_back(r["pass"].get<std::string>() + ":" + r["status"].get<std::string>());
    // Sorted, because record order is not fixed.
    std::sort(passes.begin(), passes.end());
    EXPECT_EQ(passes, (std::vector<std::string>{"rank:success", "sort:success"}));
}

} // namespace
