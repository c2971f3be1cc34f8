/*
 * Tests IMessageProvider against a Messages chat database built by MessagesTestKit. It covers
 * fetchBody on "imsg:" row ids, fetchThreadContext windows inside one chat, and the ranking from
 * recentSenderHandles. The message helper fills the row fields each test needs. The kit's db,
 * clock, contactNames and provider() supply data and the provider under test. LogCapture records
 * the "[hb] body-fetch nil" lines logged whenever a body comes back as nothing.
 */
#include "sources/IMessageProvider.h"

#include "support/MessagesArchive.h"
#include "support/MessagesTestKit.h"

#include <gtest/gtest.h>

using namespace kestrovel;
using namespace kestrovel::test;

namespace {

using Message = MessagesChatDb::Message;

// Builds one database row. chat stays unset for messages outside any chat, and date takes the
// value returned by kit.ago or MessagesChatDb::nanoseconds.
Message message(std::int64_t handle, std::optional<std::string> text, std::int64_t date,
                std::optional<std::int64_t> chat = {}, bool fromMe = false) {
    Message m;
    m.handleId = handle;
    m.text = std::move(text);
    m.date = date;
    m.chatId = chat;
    m.isFromMe = fromMe;
    return m;
}

} // namespace

TEST(MessagesBodies, IdsThatAreNoMessageIdsAnswerNothingWithoutTheDatabase) {
    MessagesTestKit kit;
    std::filesystem::remove(kit.dbPath); // a database access would throw notFound
    auto provider = kit.provider();
    LogCapture log;
    // The cases are the wrong prefix, nothing after the prefix, trailing letters, an inner space,
    // two signs and a value past int64. Each is rejected while parsing, before any database
    // access, so the missing file never throws.
    for (const char* id : {"mail:12", "imsg:", "imsg:12a", "imsg: 12", "imsg:+-1", "imsg:99999999999999999999"}) {
        EXPECT_EQ(provider.fetchBody(id), std::nullopt) << id;
    }
    // Each rejected id logs one line, six in all.
    EXPECT_EQ(log.texts().size(), 6u);
    EXPECT_TRUE(log.containsSubstring("[hb] body-fetch nil: id=mail:12 step="));
    // A single leading + or - sign is accepted by the row id parser.
    EXPECT_EQ(IMessageProvider::rowID("imsg:+42"), 42);
    EXPECT_EQ(IMessageProvider::rowID("imsg:-7"), -7);
}

TEST(MessagesBodies, BodyIsTheTextOrTheArchivedTextCutTo50000Characters) {
    MessagesTestKit kit;
    const auto h = kit.db->addHandle("+15550100");
    // Exactly 50000 characters are kept whole, and 50001 are cut to the first 50000.
    const auto exact = kit.db->addMessage(message(h, std::string(50000, 'a'), kit.ago(10)));
    const auto over = kit.db->addMessage(message(h, std::string(50001, 'b'), kit.ago(9)));
    Message archived = message(h, std::nullopt, kit.ago(8));
    archived.attributedBody = archiveText("from the archive");
    // With text null, the body comes from the archived attributed body instead.
    const auto fromArchive = kit.db->addMessage(archived);
    Message emptyArchive = message(h, "", kit.ago(7));
    emptyArchive.attributedBody = archiveText("");
    // Both empty text and empty archived text give nothing, and that nil is logged.
    const auto nothing = kit.db->addMessage(emptyArchive);
    auto provider = kit.provider();
    LogCapture log;

    EXPECT_EQ(provider.fetchBody("imsg:" + std::to_string(exact))->size(), 50000u);
    EXPECT_EQ(provider.fetchBody("imsg:" + std::to_string(over)), std::string(50000, 'b'));
    EXPECT_EQ(provider.fetchBody("imsg:" + std::to_string(fromArchive)), "from the archive");
    // Successful fetches log nothing.
    EXPECT_TRUE(log.texts().empty());
    EXPECT_EQ(provider.fetchBody("imsg:" + std::to_string(nothing)), std::nullopt);
    EXPECT_TRUE(log.containsSubstring("[hb] body-fetch nil: id=imsg:" + std::to_string(nothing) + " step="));
    EXPECT_EQ(provider.fetchBody("imsg:999"), std::nullopt);
    // Two log lines, one for the empty row and one for the missing row 999.
    EXPECT_EQ(log.texts().size(), 2u);
}

TEST(MessagesBodies, ThreadContextIsTheNewestInTheWindowOldestFirst) {
    MessagesTestKit kit;
    const auto ann = kit.db->addHandle("+15550100");
    const auto chat = kit.db->addChat({ann});
    const auto otherChat = kit.db->addChat({ann});
    // A contact name is present, yet context peers must still carry the raw handle.
    kit.contactNames["+15550100"] = "Ann Lee"; // context keeps raw handles
    const double from = kit.clock->now() - 1000;
    const double to = kit.clock->now() - 100;
    // The window includes its lower bound but excludes its upper bound: "at from" is in, while
    // "before from" and "at to" are out.
    const auto atFrom = kit.db->addMessage(message(ann, "at from", MessagesChatDb::nanoseconds(from), chat));
    kit.db->addMessage(message(ann, "before from", MessagesChatDb::nanoseconds(from - 1), chat));
    kit.db->addMessage(message(ann, "at to", MessagesChatDb::nanoseconds(to), chat));
    const auto mine =
        kit.db->addMessage(message(ann, "  my reply \n", MessagesChatDb::nanoseconds(from + 10), chat, true));
    const auto item = kit.db->addMessage(message(ann, "the item itself", MessagesChatDb::nanoseconds(from + 20), chat));
    kit.db->addMessage(message(ann, " \n\t ", MessagesChatDb::nanoseconds(from + 30), chat));
    const auto longOne =
        kit.db->addMessage(message(ann, std::string(2001, 'z'), MessagesChatDb::nanoseconds(from + 40), chat));
    kit.db->addMessage(message(ann, "other chat", MessagesChatDb::nanoseconds(from + 50), otherChat));
    auto provider = kit.provider();

    const std::string thread = std::to_string(chat);
    // Within the window, the current item's own id is skipped, the whitespace-only row is dropped
    // and the other chat's row never appears. Bodies are trimmed, and a 2001-character body is cut
    // to 2000 with bodyTruncated set. This leaves atFrom, mine and longOne, oldest first.
    auto peers = provider.fetchThreadContext(thread, "imsg:" + std::to_string(item), from, to, 10);
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(peers[0].id, "imsg:" + std::to_string(atFrom));
    EXPECT_EQ(peers[0].sender, "+15550100");
    EXPECT_FALSE(peers[0].isFromMe);
    EXPECT_NEAR(peers[0].ts, from, 1e-3);
    EXPECT_EQ(peers[1].id, "imsg:" + std::to_string(mine));
    EXPECT_EQ(peers[1].body, "my reply");
    EXPECT_TRUE(peers[1].isFromMe);
    // Messages from me carry no sender.
    EXPECT_EQ(peers[1].sender, std::nullopt);
    EXPECT_EQ(peers[2].id, "imsg:" + std::to_string(longOne));
    EXPECT_TRUE(peers[2].bodyTruncated);
    EXPECT_EQ(peers[2].body.size(), 2000u);
    EXPECT_EQ(peers[2].threadId, thread);

    // The newest two of the window (the whitespace row counts towards the limit), oldest first.
    peers = provider.fetchThreadContext(thread, "mail:1", from, to, 3);
    // With limit 3, the newest rows in the window are longOne, the whitespace row and item.
    // Dropping the whitespace row afterwards leaves two, and item now counts because the current
    // id is a mail id.
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].id, "imsg:" + std::to_string(item));
    EXPECT_EQ(peers[1].id, "imsg:" + std::to_string(longOne));

    // A zero limit, or a thread id that is not a single integer (including empty), gives an empty
    // result.
    for (const auto& [t, limit] : std::vector<std::pair<std::string, int>>{{thread, 0}, {"1 2", 5}, {"", 5}, {"x", 5}})
        EXPECT_TRUE(provider.fetchThreadContext(t, "", from, to, limit).empty()) << t << " " << limit;
}

TEST(MessagesBodies, ExactlyTwoThousandCharactersAreNotTruncated) {
    MessagesTestKit kit;
    const auto h = kit.db->addHandle("+15550100");
    const auto chat = kit.db->addChat({h});
    Message archived = message(h, std::nullopt, kit.ago(10), chat);
    // The 2000-character boundary is checked on an archived body, not only on plain text.
    archived.attributedBody = archiveText(std::string(2000, 'q'));
    kit.db->addMessage(archived);
    const auto peers =
        kit.provider().fetchThreadContext(std::to_string(chat), "", kit.clock->now() - 100, kit.clock->now(), 5);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_FALSE(peers[0].bodyTruncated);
    EXPECT_EQ(peers[0].body.size(), 2000u);
}

TEST(MessagesBodies, RecentSenderHandlesRankByNewestMessage) {
    MessagesTestKit kit;
    const auto ann = kit.db->addHandle("+15550100");
    const auto bob = kit.db->addHandle("bob@example.com");
    const auto empty = kit.db->addHandle("");
    kit.db->addMessage(message(ann, "long ago", kit.ago(90000)));
    kit.db->addMessage(message(bob, "yesterday", kit.ago(50000)));
    kit.db->addMessage(message(ann, "just now", kit.ago(5)));
    kit.db->addMessage(message(empty, "system", kit.ago(1)));
    kit.db->addMessage(message(bob, "mine", kit.ago(0), {}, true));
    auto provider = kit.provider();
    // Handles rank by their newest received message, so Ann's message 5 seconds ago beats Bob's
    // 50000. Bob's own message at 0 does not count because it is from me, and the empty handle is
    // skipped.
    EXPECT_EQ(provider.recentSenderHandles(10), (std::vector<std::string>{"+15550100", "bob@example.com"}));
    // A limit of 1 keeps only the top of that ranking.
    EXPECT_EQ(provider.recentSenderHandles(1), (std::vector<std::string>{"+15550100"}));
}
