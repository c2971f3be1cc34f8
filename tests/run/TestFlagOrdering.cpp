/*
 * Tests flagorder::deduplicated and flagorder::ranked. deduplicated treats blurbs as equal when
 * they differ only in case, runs of spaces or a trailing punctuation mark. From each duplicate
 * group it keeps the flag from the higher-priority channel, logging each drop and a total. ranked
 * reorders flags by a list of ids and never drops a flag. The flag() helper builds a PendingFlag
 * with only id, blurb and item channel set.
 */
#include "run/FlagOrdering.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace kestrovel;

namespace {

// The id goes on both the flag and its item; the channel is set only on the item, which is where
// the channel priority is read.
PendingFlag flag(const std::string& id, const std::string& channel, const std::string& blurb) {
    PendingFlag f;
    f.id = id;
    f.blurb = blurb;
    f.item.id = id;
    f.item.channel = channel;
    return f;
}

std::vector<std::string> ids(const std::vector<PendingFlag>& flags) {
    std::vector<std::string> out;
    for (const auto& f : flags)
        out.push_back(f.id);
    return out;
}

TEST(FlagOrdering, DuplicatesCollapseToTheHigherPriorityChannelAndKeepVerdictOrder) {
    struct Case {
        const char* name;
        std::vector<PendingFlag> pending;
        std::vector<std::string> kept;
        std::vector<std::string> lines;
    };
    // The cases give the order imessage over apple_mail and notifications, and notifications over
    // an unlisted channel such as slack. Within one channel, the earlier flag stays. Survivors
    // keep their input order, and the summary line appears only when something was dropped.
    const std::vector<Case> cases = {
        {"mail before iMessage, differing in case, spaces and a final stop",
         {flag("m", "apple_mail", "Call  Mom back."), flag("i", "imessage", "call mom back"),
          flag("x", "email", "Other")},
         {"i", "x"},
         {"[hb] dedup: dropping cross-channel duplicate id=m channel=apple_mail (higher-priority channel kept)",
          "[hb] dedup: collapsed 1 duplicate flag(s)"}},
        {"notification listed before iMessage loses",
         {flag("n", "notifications", "Pay rent!"), flag("i", "imessage", "pay rent")},
         {"i"},
         {"[hb] dedup: dropping cross-channel duplicate id=n channel=notifications (higher-priority channel kept)",
          "[hb] dedup: collapsed 1 duplicate flag(s)"}},
        {"two flags of one channel: the later goes",
         {flag("a", "apple_mail", "Invoice"), flag("b", "apple_mail", "invoice?")},
         {"a"},
         {"[hb] dedup: dropping cross-channel duplicate id=b channel=apple_mail (higher-priority channel kept)",
          "[hb] dedup: collapsed 1 duplicate flag(s)"}},
        {"an unlisted channel loses to notifications",
         {flag("s", "slack", "Standup"), flag("n", "notifications", "standup")},
         {"n"},
         {"[hb] dedup: dropping cross-channel duplicate id=s channel=slack (higher-priority channel kept)",
          "[hb] dedup: collapsed 1 duplicate flag(s)"}},
        {"distinct blurbs stay, nothing logged",
         {flag("a", "imessage", "One"), flag("b", "imessage", "Two")},
         {"a", "b"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own log capture, so the expected lines include nothing from earlier
        // cases.
        test::LogCapture logs;
        EXPECT_EQ(ids(flagorder::deduplicated(c.pending)), c.kept);
        EXPECT_EQ(logs.texts(), c.lines);
    }
}

TEST(FlagOrdering, RankOnlyReordersAndNeverLosesAFlag) {
    const std::vector<PendingFlag> kept = {flag("A", "imessage", "a"), flag("B", "imessage", "b"),
                                           flag("C", "imessage", "c")};
    struct Case {
        std::vector<std::string> orderedIds;
        std::vector<std::string> ranked;
    };
    // Listed ids come first in list order; unknown ids and repeats are ignored; unlisted flags
    // follow in their original order. For example, {"Z", "B"} gives B, then A and C.
    const std::vector<Case> cases = {
        {{"B", "A", "C"}, {"B", "A", "C"}}, {{"Z", "B"}, {"B", "A", "C"}},
        {{"B", "B", "A"}, {"B", "A", "C"}}, {{}, {"A", "B", "C"}},
        {{"C"}, {"C", "A", "B"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids(flagorder::ranked(kept, c.orderedIds)), c.ranked);

    // Flags that share an id move together.
    const std::vector<PendingFlag> shared = {flag("A", "imessage", "a1"), flag("B", "imessage", "b"),
                                             flag("A", "imessage", "a2")};
    // Both flags with id A follow B and keep their relative order, so a1 comes before a2.
    const auto ranked = flagorder::ranked(shared, {"B", "A"});
    ASSERT_EQ(ranked.size(), 3u);
    EXPECT_EQ(ranked[0].blurb, "b");
    EXPECT_EQ(ranked[1].blurb, "a1");
    EXPECT_EQ(ranked[2].blurb, "a2");
}

} // namespace
