/*
 * Tests the update path from version text to alert. VersionComparator orders build strings.
 * Appcast parses a feed into eligible items and picks one newer than the running build.
 * UpdateChecker fetches a feed through an HttpSession and turns the status, the body or a
 * transport failure into a result, which UpdateAlertText then words. CannedSession answers checks
 * from memory, while the loopback tests talk to a real HTTP server on this machine, and the shared
 * SoftwareUpdaterController is reset around its test.
 */
#include "AppcastStandIn.h"
#include "server/HttpSession.h"
#include "support/TestSupport.h"
#include "uikit/Appcast.h"
#include "uikit/SoftwareUpdaterController.h"
#include "uikit/UpdateAlertText.h"
#include "uikit/VersionComparator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace kestrovel {
namespace {

// Each pair is checked both ways, so a comparator that ignored argument order would fail. The
// cases cover prerelease letters sorting before the final release, digit runs compared as numbers
// (b9 before b10), a trailing parenthesised build, and digit runs too long for a 64-bit integer.
TEST(VersionComparatorTest, Orderings) {
    const std::pair<const char*, const char*> older[] = {
        {"1.0a1", "1.0b1"},
        {"1.0b1", "1.0"},
        {"1.0b9", "1.0b10"},
        {"1.1.1b2", "1.1.2a1"},
        {"0.9", "1.0a1"},
        {"1.0b1 (1234)", "1.0 (1234)"},
        {"201210251627", "201211051041"},
        {"1.0", "1.0.1"},
        {"99999999999999999999999", "100000000000000000000000"},
        {"212", "231"},
    };
    for (const auto& [a, b] : older) {
        EXPECT_LT(VersionComparator::compare(a, b), 0) << a << " < " << b;
        EXPECT_GT(VersionComparator::compare(b, a), 0) << b << " > " << a;
    }
    // Trailing zero components, leading zeros and a suffix after a hyphen make no difference, and
    // two empty strings compare equal.
    const std::pair<const char*, const char*> equal[] = {
        {"1.0", "1.0.0"}, {"3.3 (5847)", "3.3.0 (5847)"}, {"1.5.5-abc", "1.5.5-def"}, {"007", "7"}, {"", ""}};
    for (const auto& [a, b] : equal)
        EXPECT_EQ(VersionComparator::compare(a, b), 0) << a << " == " << b;
}

// Of the four items only two are read. The beta-channel item is skipped, and so is the last one,
// which has only a file URL enclosure and no link. The third item's enclosure attributes override
// its element version (240, not 1), and the enclosure inside its deltas block is not taken as the
// item's.
constexpr const char* feed = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
  <channel>
    <title>Kestrovel</title>
    <item><title>1.5</title><sparkle:version>231</sparkle:version>
      <sparkle:shortVersionString>1.5</sparkle:shortVersionString>
      <sparkle:releaseNotesLink>
        https://updates.example.com/notes/1.5.html
      </sparkle:releaseNotesLink>
      <enclosure url="https://updates.example.com/Kestrovel-1.5.zip" length="1" type="application/octet-stream"/>
    </item>
    <item><title>beta</title><sparkle:version>900</sparkle:version><sparkle:channel>beta</sparkle:channel>
      <link>https://updates.example.com/beta</link></item>
    <item><title>attr wins</title><sparkle:version>1</sparkle:version>
      <enclosure url="https://updates.example.com/k.zip" sparkle:version="240" sparkle:shortVersionString="1.6"/>
      <sparkle:deltas><enclosure url="https://x/d" sparkle:version="999"/></sparkle:deltas></item>
    <item><title>no link</title><sparkle:version>500</sparkle:version>
      <enclosure url="file:///etc/passwd" sparkle:version="500"/></item>
  </channel>
</rss>)";

TEST(AppcastTest, ReadsEligibleItemsAndPicksTheNewest) {
    auto items = Appcast::parse(feed);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    // The release-notes link, trimmed of its surrounding whitespace, is used as the item's link in
    // preference to its enclosure URL.
    EXPECT_EQ((*items)[0].link, "https://updates.example.com/notes/1.5.html");
    EXPECT_EQ((*items)[1].version, "240");
    EXPECT_EQ((*items)[1].displayVersion, "1.6");
    // newerThan is strict and picks the newest. Against 212 it returns 240, while against 240
    // itself, or against 1000, it returns nothing.
    auto newer = Appcast::newerThan(*items, "212");
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->version, "240");
    EXPECT_FALSE(Appcast::newerThan(*items, "240"));
    EXPECT_FALSE(Appcast::newerThan(*items, "1000"));
}

TEST(AppcastTest, BadFeeds) {
    // Text that is not XML, a truncated document and a non-rss root give no result at all. A valid
    // rss with no items gives an empty list, so a caller can tell a broken feed from one with
    // nothing in it.
    EXPECT_FALSE(Appcast::parse("this is not xml"));
    EXPECT_FALSE(Appcast::parse("<rss><channel><item>"));
    EXPECT_FALSE(Appcast::parse("<html><body>moved</body></html>"));
    auto empty = Appcast::parse("<rss><channel><title>x</title></channel></rss>");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // A 1000-digit version still parses and still compares as newer than 212, so digit runs are
    // compared without overflowing.
    const std::string huge = "<rss xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel>"
                             "<item><sparkle:version>" +
                             std::string(1000, '9') +
                             "</sparkle:version><link>https://e.example/x</link></item></channel></rss>";
    auto items = Appcast::parse(huge);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_TRUE(Appcast::newerThan(*items, "212"));
}

// Answers every send with the same canned reply, or throws a transport error while fail is set.
// requests counts every call, including the ones that throw.
class CannedSession final : public HttpSession {
public:
    HttpResponse reply;
    bool fail = false;
    int requests = 0;
    HttpResponse send(const HttpRequest&, std::stop_token) override {
        ++requests;
        if (fail) throw HttpTransportError("timed out");
        return reply;
    }
};

// The updater is one shared instance, so it is reset first and last to keep its controller from
// leaking into other tests. With the first flag set, start makes no controller and logs nothing. A
// debug build, or a blank feed URL, logs the disabled line with the build mode. Only a shipped
// build with a real URL and a session starts a controller.
TEST(SoftwareUpdaterTest, StartGatesAndLogLines) {
    test::LogCapture log;
    auto& updater = SoftwareUpdaterController::shared();
    updater.resetForTesting();
    updater.start({true, BuildMode::shipped, std::string("https://u.example/feed.xml"), "1", nullptr});
    EXPECT_FALSE(updater.controller());
    EXPECT_TRUE(log.texts().empty());
    updater.start({false, BuildMode::debug, std::string("https://u.example/feed.xml"), "1", nullptr});
    EXPECT_FALSE(updater.controller());
    EXPECT_TRUE(log.contains("[updates] disabled (buildMode=debug)"));
    updater.start({false, BuildMode::shipped, std::string("   "), "1", nullptr});
    EXPECT_TRUE(log.contains("[updates] disabled (buildMode=shipped)"));
    EXPECT_FALSE(updater.controller());
    updater.start(
        {false, BuildMode::shipped, std::string("https://u.example/feed.xml"), "1", std::make_shared<CannedSession>()});
    EXPECT_TRUE(updater.controller());
    EXPECT_TRUE(log.contains("[updates] started"));
    updater.resetForTesting();
}

TEST(SoftwareUpdaterTest, ChecksTellAndLink) {
    auto session = std::make_shared<CannedSession>();
    UpdateChecker checker("https://u.example/feed.xml", "212", session);
    session->reply = {200, feed, true};
    auto result = checker.checkNow();
    EXPECT_EQ(result.kind, UpdateCheckResult::Kind::available);
    // The newest eligible item has no notes link, so its link falls back to its enclosure URL.
    EXPECT_EQ(result.item->link, "https://updates.example.com/k.zip");
    session->reply = {500, "", true};
    EXPECT_EQ(checker.checkNow().kind, UpdateCheckResult::Kind::failed);
    session->reply = {200, "garbage", true};
    EXPECT_EQ(checker.checkNow().kind, UpdateCheckResult::Kind::failed);
    session->fail = true;
    // A transport failure comes back with the same message the alert shows for a failed check.
    EXPECT_EQ(checker.checkNow().message, "The update feed could not be read.");
    session->fail = false;
    session->reply = {200, "<rss><channel/></rss>", true};
    EXPECT_EQ(checker.checkNow().kind, UpdateCheckResult::Kind::upToDate);
    // Comparing the request count before and after shows the refusal happens before the session is
    // ever called.
    const int before = session->requests;
    EXPECT_EQ(UpdateChecker("http://example.com/feed", "1", session).checkNow().kind,
              UpdateCheckResult::Kind::failed); // plain http off loopback is refused before sending
    EXPECT_EQ(session->requests, before);
}

TEST(SoftwareUpdaterTest, ChecksALoopbackFeedOffTheCallingThread) {
    standin::AppcastStandIn feed;
    ASSERT_GT(feed.port(), 0);
    UpdateChecker checker(feed.feedURL(), "212", HttpSession::shared());
    feed.setFeed(standin::AppcastStandIn::feedWithItem("231", "1.5", "https://kestrovel.app/releases/1.5"));

    // The answer is handed to the deliverer, never run on the checking thread.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::function<void()>> delivered;
    std::optional<UpdateCheckResult> answer;
    // Stores the handed-over work instead of running it, then wakes the waiting test thread. This
    // lets the test show that the answer callback stays unrun until that work is invoked.
    const auto deliver = [&](std::function<void()> work) {
        std::lock_guard lock(mutex);
        delivered.push_back(std::move(work));
        arrived.notify_all();
    };
    checker.checkForUpdates(deliver, [&](const UpdateCheckResult& r) { answer = r; });
    {
        std::unique_lock lock(mutex);
        // The twenty-second bound makes a stalled fetch fail the test rather than hang it.
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(20), [&] { return !delivered.empty(); }));
    }
    EXPECT_FALSE(answer);
    delivered.front()();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, UpdateCheckResult::Kind::available);
    EXPECT_EQ(answer->item->displayVersion, "1.5");
    EXPECT_EQ(answer->item->link, "https://kestrovel.app/releases/1.5");

    // The status alone decides failure: a 500 fails even when its body is a valid empty feed.
    const std::pair<int, const char*> failures[] = {{500, "<rss><channel/></rss>"}, {200, "not xml"}, {404, ""}};
    for (const auto& [status, body] : failures) {
        feed.setFeed(body, status);
        EXPECT_EQ(checker.checkNow().kind, UpdateCheckResult::Kind::failed) << status << " " << body;
    }
    feed.setFeed("<rss><channel><title>Kestrovel</title></channel></rss>");
    EXPECT_EQ(checker.checkNow().kind, UpdateCheckResult::Kind::upToDate);
}

// The feed holds each request for 600 seconds. The stopper polls every 5 ms, giving up after 60 s,
// until the server has the request, then requests a stop. The check must then come back failed
// within 20 s and after exactly one request, so the stop is not followed by a retry.
TEST(SoftwareUpdaterTest, AHangingFeedEndsWhenTheCheckIsStopped) {
    standin::AppcastStandIn feed;
    feed.setHangSeconds(600);
    UpdateChecker checker(feed.feedURL(), "212", HttpSession::shared());
    std::stop_source stop;
    const auto started = std::chrono::steady_clock::now();
    // Stops the check once the feed holds its request.
    std::jthread stopper([&stop, &feed, started] {
        while (feed.requestCount() == 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop.request_stop();
    });
    EXPECT_EQ(checker.checkNow(stop.get_token()).kind, UpdateCheckResult::Kind::failed);
    // Well inside the request's own 30-second limit: the stop ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(feed.requestCount(), 1);
}

TEST(UpdateAlertTextTest, TellsAndLinksOnlyForANewerVersion) {
    UpdateCheckResult available;
    available.kind = UpdateCheckResult::Kind::available;
    available.item = AppcastItem{"231", "1.5", "https://kestrovel.app/releases/1.5"};
    auto text = UpdateAlertText::make(available, "1.4");
    EXPECT_EQ(text.title, "A new version of Kestrovel is available.");
    EXPECT_EQ(text.message,
              "Kestrovel 1.5 is available \u2014 you have 1.4. Its web page says what is new and how to install it.");
    EXPECT_EQ(text.link, "https://kestrovel.app/releases/1.5");

    UpdateCheckResult upToDate;
    upToDate.kind = UpdateCheckResult::Kind::upToDate;
    // An empty current version is shown as 0.
    text = UpdateAlertText::make(upToDate, "");
    EXPECT_EQ(text.title, "You\u2019re up to date.");
    EXPECT_EQ(text.message, "Kestrovel 0 is the newest version available.");
    EXPECT_FALSE(text.link);

    // A default-constructed result is worded as a failed check and carries no link.
    text = UpdateAlertText::make(UpdateCheckResult{}, "1.4");
    EXPECT_EQ(text.title, "Couldn\u2019t check for updates.");
    EXPECT_EQ(text.message, "The update feed could not be read.");
    EXPECT_FALSE(text.link);

    // A feed's version text of any length shows only its start.
    available.item->displayVersion = std::string(500, '9');
    // A 500-character display version is cut to 39 characters plus an ellipsis, so 40 nines in a
    // row never appear in the message.
    text = UpdateAlertText::make(available, "1.4");
    EXPECT_EQ(text.message.find(std::string(40, '9')), std::string::npos);
    EXPECT_NE(text.message.find(std::string(39, '9') + "\u2026"), std::string::npos);
}

} // namespace
} // namespace kestrovel
