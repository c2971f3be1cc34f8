/*
 * Tests how HeartbeatRunner picks each collected item's body text during a manual run. The sources
 * checked are a provider details fetch, a body fetch, the item's snippet, or mail metadata text.
 * An item with none of these is dropped and counted as a body-fetch failure. The harness installs
 * fake channel providers and runs once. runOnce() then reads the ranking hand-off, or the
 * deterministic stage's record when nothing was ranked. Under the morvanta sort provider the
 * length cap changes and iMessage items get thread context. The last test pauses the runner
 * partway through body sourcing.
 */
#include "run/HeartbeatRunner.h"

#include "foundation/Text.h"
#include "support/RunTestKit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

using namespace kestrovel;
using test::makeItem;

namespace {

constexpr double kNow = 1767258000.0;

struct Outcome {
    std::optional<HeartbeatSortItem> item;
    int failures = 0;
};

class BodiesTest : public test::RunHarness {
protected:
    // Scripts the server's /config reply so the next run uses the morvanta sort provider.
    void useMorvanta() {
        server.script("GET", "/config", {{200, R"({"heartbeats_enabled":true,"sort_provider":"morvanta"})"}});
    }
    // One manual run over `providers`; the single item's sort item, if any.
    Outcome runOnce() {
        // Fresh stages and cleared logs make each call report only its own run.
        stages = std::make_shared<test::RecordingStages>();
        logs.clear();
        makeRunner()->runOnceNow();
        Outcome out;
        if (!stages->rankings().empty()) {
            const auto handOff = stages->rankings().back();
            if (!handOff.sortItems.empty()) out.item = handOff.sortItems.front();
            out.failures = handOff.run.bodyFetchFailures;
        } else if (!stages->deterministic().empty()) {
            out.failures = stages->deterministic().back().bodyFetchFailures;
        }
        return out;
    }
    // Builds the exact info line the runner logs for the source it chose for an item.
    std::string bodySourceLine(const ChannelMetadataItem& item, const std::string& label, bool truncated) {
        return "[hb] body source: id=" + item.id + " channel=" + item.channel + " source=" + label +
               " truncated=" + (truncated ? "true" : "false");
    }
};

// The details carry their own sender, recipient and role, so cases can tell headers taken from
// details from those taken from the item.
ChannelBodyDetails detailsWith(std::optional<std::string> body) {
    ChannelBodyDetails d;
    d.body = std::move(body);
    d.mailFrom = "boss@example.com";
    d.mailTo = std::vector<std::string>{"ann@example.com"};
    d.recipientRole = "direct";
    return d;
}

// Throws with the text "unreadable". The first test requires that text never reaches the logs; the
// thread-context test expects it in a warning.
[[noreturn]] void fail() {
    throw std::runtime_error("unreadable");
}

// One body-sourcing scenario. It holds the item, a factory for its provider, the provider mode,
// and the expected body, source label, truncation flag, failure count and fallback line. An
// optional check covers extra fields.
struct BodyCase {
    const char* name;
    ChannelMetadataItem item;
    // Installs the item's reader into the harness.
    std::function<std::shared_ptr<ChannelProvider>(const ChannelMetadataItem&)> reader;
    bool morvanta;
    std::optional<std::string> body; // absent: the item is left out
    std::string label;
    bool truncated = false;
    int failures = 0;
    bool fallbackLine = false;
    std::function<void(const HeartbeatSortItem&)> check = nullptr;
};

// Builds a fake provider of the given type on the item's channel that lists only this one item.
template <class Reader> std::shared_ptr<Reader> reader(const ChannelMetadataItem& item) {
    auto r = std::make_shared<Reader>(item.channel);
    r->items = {item};
    return r;
}

} // namespace

TEST_F(BodiesTest, EachItemTakesTheBestTextItsChannelOffers) {
    auto mail = [](std::optional<std::string> snippet, std::string subject = "Quarterly numbers") {
        // The item's own mailFrom differs from the details' sender, so a case can show which one
        // reached the sort item.
        auto item = makeItem("mail:1", "apple_mail", kNow - 60, std::move(snippet), std::move(subject));
        item.mailFrom = "item@example.com";
        return item;
    };
    // Returns a factory for a provider whose details and body callbacks are the given functions;
    // throwing versions simulate unreadable mail.
    auto details = [](std::function<ChannelBodyDetails()> fetch, std::function<std::optional<std::string>()> body) {
        return [fetch, body](const ChannelMetadataItem& item) {
            auto r = reader<test::FakeDetailsChannel>(item);
            r->onDetails = [fetch](const std::string&, const std::set<std::string>&) { return fetch(); };
            r->onBody = [body](const std::string&) { return body(); };
            return std::static_pointer_cast<ChannelProvider>(r);
        };
    };
    auto bodies = [](std::function<std::optional<std::string>()> body) {
        return [body](const ChannelMetadataItem& item) {
            auto r = reader<test::FakeBodyChannel>(item);
            r->onBody = [body](const std::string&) { return body(); };
            return std::static_pointer_cast<ChannelProvider>(r);
        };
    };
    auto plain = [](const ChannelMetadataItem& item) {
        return std::static_pointer_cast<ChannelProvider>(reader<test::FakeChannel>(item));
    };
    auto none = []() -> std::optional<std::string> { return std::nullopt; };
    auto throwsBody = []() -> std::optional<std::string> { fail(); };
    auto throwsDetails = []() -> ChannelBodyDetails { fail(); };
    // Fifty-one "word " repeats make 255 characters. Keeping 50 * 5 - 1 = 249 characters gives
    // fifty words separated by single spaces, with no trailing space.
    auto words51 = [] {
        std::string s;
        for (int i = 0; i < 51; ++i)
            s += "word ";
        return s;
    }();
    std::string fifty = words51.substr(0, 50 * 5 - 1);

    const std::vector<BodyCase> cases{
        {"details body", mail(std::nullopt), details([] { return detailsWith("  Full mail body  "); }, none), false,
         "Full mail body", "provider-details"},
        {"details without body, snippet: headers still from the details", mail("the snippet"),
         details([] { return detailsWith(" "); }, none), false, "the snippet", "snippet", false, 0, false,
         [](const HeartbeatSortItem& s) {
             EXPECT_EQ(s.mailFrom, "boss@example.com");
             EXPECT_EQ(s.mailTo, std::vector<std::string>{"ann@example.com"});
             EXPECT_EQ(s.recipientRole, "direct");
             EXPECT_FALSE(s.mailCc);
         }},
        {"details throw, snippet: headers from the item", mail("the snippet"), details(throwsDetails, none), false,
         "the snippet", "snippet", false, 0, false,
         [](const HeartbeatSortItem& s) {
             EXPECT_EQ(s.mailFrom, "item@example.com");
             EXPECT_FALSE(s.recipientRole);
         }},
        {"details and body throw, no subject: left out and counted", mail(std::nullopt, " (no subject) "),
         details(throwsDetails, throwsBody), false, std::nullopt, "", false, 1},
        {"details and body throw, usable subject: mail text", mail(std::nullopt), details(throwsDetails, throwsBody),
         false, "From: Ann\nSubject: Quarterly numbers", "mail-metadata", false, 0, true},
        {"blank mail body: mail text", mail(std::nullopt), details(throwsDetails, [] { return std::string("  \n"); }),
         false, "From: Ann\nSubject: Quarterly numbers", "mail-metadata", false, 0, true},
        {"notification without snippet or body reader", makeItem("n:1", "notifications", kNow, std::nullopt), plain,
         false, std::nullopt, "", false, 1},
        {"blank body on another channel: left out and counted", makeItem("n:1", "notifications", kNow, std::nullopt),
         bodies([] { return std::string("   "); }), false, std::nullopt, "", false, 1},
        {"no body on another channel", makeItem("n:1", "notifications", kNow, " "), bodies(none), false, std::nullopt,
         "", false, 1},
        {"fetched body", makeItem("n:1", "notifications", kNow, std::nullopt),
         bodies([] { return std::string(" text "); }), false, "text", "provider"},
        {"51 words are clipped to 50", makeItem("i:1", "imessage", kNow, words51), plain, false, fifty, "snippet", true,
         0, false, [](const HeartbeatSortItem& s) { EXPECT_FALSE(s.isFromMe || s.threadContext); }},
        {"morvanta: 8000 characters are sent whole", makeItem("n:1", "notifications", kNow, std::string(8000, 'a')),
         plain, true, std::string(8000, 'a'), "snippet", false, 0, false,
         [](const HeartbeatSortItem& s) { EXPECT_FALSE(s.isFromMe); }},
        {"morvanta: 8001 characters are cut", makeItem("n:1", "notifications", kNow, std::string(8001, 'a')), plain,
         true, std::string(8000, 'a'), "snippet", true},
        {"morvanta: an iMessage item without a thread", makeItem("i:1", "imessage", kNow, words51), plain, true,
         text::trimmed(words51), "snippet", false, 0, false,
         [](const HeartbeatSortItem& s) {
             EXPECT_EQ(s.isFromMe, false);
             EXPECT_FALSE(s.threadContext);
         }},
    };

    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Clearing scripts keeps the morvanta config reply of one case from reaching the next.
        server.clearScripts();
        if (row.morvanta) useMorvanta();
        providers = {row.reader(row.item)};
        const auto out = runOnce();
        EXPECT_EQ(out.failures, row.failures);
        // A dropped item must leave no sort item and no body-source line.
        if (!row.body) {
            EXPECT_FALSE(out.item);
            EXPECT_FALSE(logs.containsSubstring("body source"));
            continue;
        }
        ASSERT_TRUE(out.item);
        EXPECT_EQ(out.item->body, *row.body);
        EXPECT_EQ(out.item->bodyTruncated, row.truncated);
        EXPECT_EQ(out.item->subjectOrFirstLine, row.item.subjectOrFirstLine);
        EXPECT_EQ(out.item->sender, row.item.sender);
        EXPECT_EQ(out.item->ts, row.item.ts);
        const auto line = bodySourceLine(row.item, row.label, row.truncated);
        EXPECT_TRUE(loggedAt(LogLevel::info, line)) << line;
        const auto fallback = "[hb] body source fallback: id=" + row.item.id + " channel=" + row.item.channel +
                              " reason=missing-mail-body";
        // The missing-mail-body fallback line appears exactly in the mail-metadata cases.
        EXPECT_EQ(loggedAt(LogLevel::info, fallback), row.fallbackLine);
        if (row.fallbackLine) {
            // The fallback line comes right before the body-source line.
            const auto texts = logs.texts();
            // Captured log texts are redacted, so the expected line is redacted the same way
            // before comparing.
            const auto at = std::find(texts.begin(), texts.end(), Log::redact(fallback));
            ASSERT_NE(at, texts.end());
            ASSERT_NE(at + 1, texts.end());
            EXPECT_EQ(*(at + 1), Log::redact(line));
        }
        // Fetch errors must not show up in the logs for any case.
        EXPECT_FALSE(logs.containsSubstring("unreadable"));
        if (row.check) row.check(*out.item);
    }
}

TEST_F(BodiesTest, ThreadContextOfIMessageItemsUnderTheMorvantaProvider) {
    auto item = makeItem("imsg:7", "imessage", kNow - 30, "see you");
    item.threadId = "chat-1";
    auto thread = std::make_shared<test::FakeThreadChannel>("imessage");
    thread->items = {item};
    std::vector<std::tuple<std::string, std::string, double, double, int>> calls;
    HeartbeatThreadContextPeer peer{"imsg:6", "chat-1", kNow - 90, "earlier", true, std::nullopt, false};
    bool throwNext = false;
    // Records each thread-context call's arguments and, when throwNext is set, throws instead of
    // returning the one peer.
    thread->onThread = [&](const std::string& t, const std::string& except, double from, double to, int limit) {
        calls.emplace_back(t, except, from, to, limit);
        if (throwNext) fail();
        return std::vector<HeartbeatThreadContextPeer>{peer};
    };
    providers = {thread};

    // Without the provider flag nothing is fetched.
    auto out = runOnce();
    ASSERT_TRUE(out.item);
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(out.item->threadContext);
    EXPECT_FALSE(out.item->isFromMe);

    useMorvanta();
    out = runOnce();
    ASSERT_EQ(calls.size(), 1u);
    // The call names the item's thread, excludes the item's own id, covers the 86400 s ending at
    // kNow, and asks for at most 20 peers.
    EXPECT_EQ(calls[0], std::make_tuple(std::string("chat-1"), std::string("imsg:7"), kNow - 86400, kNow, 20));
    EXPECT_EQ(out.item->threadContext, std::vector<HeartbeatThreadContextPeer>{peer});
    EXPECT_TRUE(loggedAt(LogLevel::info, "[hb] thread context: id=imsg:7 peers=1"));

    useMorvanta();
    throwNext = true;
    out = runOnce();
    ASSERT_TRUE(out.item);
    // A failed fetch gives an empty peer list rather than none, plus a warning that includes the
    // error text.
    EXPECT_EQ(out.item->threadContext, std::vector<HeartbeatThreadContextPeer>{});
    EXPECT_TRUE(loggedAt(LogLevel::warning, "[hb] thread context failed: id=imsg:7 error=unreadable"));
    // Body source first, then the thread context.
    const auto texts = logs.texts();
    const auto body =
        std::find(texts.begin(), texts.end(),
                  Log::redact("[hb] body source: id=imsg:7 channel=imessage source=snippet truncated=false"));
    ASSERT_NE(body, texts.end());
    EXPECT_EQ(*(body + 1), Log::redact("[hb] thread context failed: id=imsg:7 error=unreadable"));
}

TEST_F(BodiesTest, APauseDuringBodySourcingDropsOnlyItemsThatNeedAFetch) {
    auto mailReader = std::make_shared<test::FakeDetailsChannel>("apple_mail");
    mailReader->items = {makeItem("mail:1", "apple_mail", kNow - 10, "has snippet"),
                         makeItem("mail:2", "apple_mail", kNow - 20, "has snippet too")};
    int detailsCalls = 0;
    // Each details fetch is checked to receive these two identities.
    mailReader->onDetails = [&](const std::string&, const std::set<std::string>& ids) {
        ++detailsCalls;
        EXPECT_EQ(ids, (std::set<std::string>{"ann@example.com", "+15550100"}));
        return ChannelBodyDetails{};
    };
    auto notes = std::make_shared<test::FakeBodyChannel>("notifications");
    notes->items = {makeItem("n:1", "notifications", kNow - 30, std::nullopt),
                    makeItem("n:2", "notifications", kNow - 40, "snippet")};
    // Mail's items come first in collected order.
    std::atomic<bool> mailRead{false};
    // Marks the mail read as done so the notifications read can wait for it.
    mailReader->onList = [&](double) {
        mailRead = true;
        return mailReader->items;
    };
    notes->onList = [&](double) {
        // Mail's read has ended once its summary line is out; only handing its
        // result over is left, and the pause below covers that.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The wait is capped at 60 s so a missing log line cannot hang the test. The extra 50 ms
        // gives mail's result time to be handed over before the notifications list returns.
        while (!(mailRead && logs.containsSubstring("[hb] apple_mail: since=")) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return notes->items;
    };
    providers = {mailReader, notes};
    // Calls 1-3: the gates and the run start; 4-6: the calendar and the two
    // reads; 7: mail:1's details fetch; from 8 on the user has paused.
    configScript = [&](RunnerConfig& c, int call) { c.isPaused = call >= 8; };
    // With no calendar configured, the config-read count in the comment above follows only from
    // the gates, the run start and the reads.
    config.calendar.reset();
    const auto out = runOnce();
    ASSERT_EQ(stages->rankings().size(), 1u);
    const auto handOff = stages->rankings()[0];
    std::vector<std::string> ids;
    for (const auto& s : handOff.sortItems)
        ids.push_back(s.id);
    // mail:1 got its details before the pause; mail:2 and the fetch for n:1 are skipped, uncounted.
    EXPECT_EQ(ids, (std::vector<std::string>{"mail:1", "n:2"}));
    EXPECT_EQ(handOff.run.bodyFetchFailures, 0);
    // A single details call shows the pause was seen before mail:2's fetch, not after it.
    EXPECT_EQ(detailsCalls, 1);
    (void)out;
}
