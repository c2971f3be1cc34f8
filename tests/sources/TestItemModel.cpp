/*
 * Checks how ChannelMetadataItem and HeartbeatThreadContextPeer convert to and from JSON. It also
 * checks item equality and hashing, MailIndexError equality and description, and that optional
 * capability interfaces are found with dynamic_cast on a ChannelProvider. Values become Json by
 * implicit conversion and come back with get<T>(). JSONCoders::encode and decode carry them to and
 * from text. The tests fix the key order, which keys may be left out, and the JSONDecodingError
 * kinds raised on bad input.
 */
#include "sources/ChannelMetadataItem.h"
#include "sources/ChannelProvider.h"
#include "sources/FixtureNotificationsProvider.h"
#include "sources/HeartbeatThreadContextPeer.h"
#include "sources/MailIndexError.h"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace kestrovel;

namespace {

// Sets all eleven fields, including both optional recipient lists, so round-trip and hash tests
// cover every key; two calls give equal values.
ChannelMetadataItem fullItem() {
    return ChannelMetadataItem{"mail:42",
                               "apple_mail",
                               "Dana Reyes <dana@example.org>",
                               "Friday deploy",
                               "Works for me",
                               1741944413.25,
                               "4242",
                               "Dana Reyes <dana@example.org>",
                               std::vector<std::string>{"Sam Lee <sam@example.net>", "ops@example.net"},
                               std::vector<std::string>{"\"Lee, Pat\" <pat@example.net>"},
                               "direct"};
}

} // namespace

TEST(ItemModel, MinimalItemEncodesOnlyRequiredKeysAndRoundTrips) {
    ChannelMetadataItem item;
    item.id = "notif:7";
    item.channel = "notifications";
    item.subjectOrFirstLine = "Ana";
    item.ts = 1767225600.5;
    // Unset optional fields are left out entirely rather than written as null. The double ts is
    // written as a UTC timestamp string with three fractional digits, so the .5 seconds becomes
    // .500.
    const Json j = item;
    EXPECT_EQ(
        JSONCoders::encode(j),
        R"({"id":"notif:7","channel":"notifications","subjectOrFirstLine":"Ana","ts":"2026-01-01T00:00:00.500Z"})");
    // Decoding must turn the timestamp string back into exactly the same double; .5 is exact in
    // binary, so equality holds.
    EXPECT_EQ(j.get<ChannelMetadataItem>(), item);
}

TEST(ItemModel, FullItemRoundTripsWithFieldNamesAsKeys) {
    const ChannelMetadataItem item = fullItem();
    const Json j = item;
    std::vector<std::string> keys;
    // The Json object keeps keys in insertion order, so this loop reads the order the encoder
    // wrote them in.
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "channel", "sender", "subjectOrFirstLine", "snippet", "ts",
                                              "threadId", "mailFrom", "mailTo", "mailCc", "recipientRole"}));
    // Goes through text as well as Json, so the string timestamp and the list fields must survive
    // a full encode and decode.
    EXPECT_EQ(JSONCoders::decode(JSONCoders::encode(j)).get<ChannelMetadataItem>(), item);
}

TEST(ItemModel, DecodingRequiresTheFourKeysAndIgnoresUnknownOnes) {
    const Json ok = JSONCoders::decode(
        R"({"id":"a","channel":"c","subjectOrFirstLine":"s","ts":"2026-01-01T00:00:00.000Z","extra":1})");
    EXPECT_EQ(ok.get<ChannelMetadataItem>().id, "a");
    // Each of the four required keys is erased in turn; each absence must raise JSONDecodingError
    // of kind keyNotFound, while the unknown "extra" key never causes a failure.
    for (const char* missing : {"id", "channel", "subjectOrFirstLine", "ts"}) {
        Json j = ok;
        j.erase(missing);
        try {
            (void)j.get<ChannelMetadataItem>();
            ADD_FAILURE() << "decoded without " << missing;
        } catch (const JSONDecodingError& e) {
            EXPECT_EQ(e.kind(), "keyNotFound") << missing;
        }
    }
    Json wrongType = ok;
    // An optional key that is present but of the wrong type throws rather than being read as
    // absent.
    wrongType["mailTo"] = "not a list";
    EXPECT_THROW((void)wrongType.get<ChannelMetadataItem>(), JSONDecodingError);
}

TEST(ItemModel, EqualityAndHashCoverEveryField) {
    const ChannelMetadataItem a = fullItem();
    ChannelMetadataItem roleDiffers = a;
    roleDiffers.recipientRole = "cc";
    ChannelMetadataItem snippetDiffers = a;
    snippetDiffers.snippet = "other";
    ChannelMetadataItem toAbsent = a;
    // An absent list must compare unequal to a present one, not just to a different list.
    toAbsent.mailTo.reset();
    EXPECT_NE(a, roleDiffers);
    EXPECT_NE(a, snippetDiffers);
    EXPECT_NE(a, toAbsent);
    // Five values go in, but a and fullItem() are equal, so the hash must agree with == and the
    // set holds four.
    std::unordered_set<ChannelMetadataItem> set{a, fullItem(), roleDiffers, snippetDiffers, toAbsent};
    EXPECT_EQ(set.size(), 4u);
}

TEST(ItemModel, MailIndexErrorEquality) {
    // schemaMismatch compares its payload, so "x" and "y" differ.
    EXPECT_EQ(MailIndexError::schemaMismatch("x"), MailIndexError::schemaMismatch("x"));
    EXPECT_FALSE(MailIndexError::schemaMismatch("x") == MailIndexError::schemaMismatch("y"));
    EXPECT_EQ(MailIndexError::locked(), MailIndexError::locked());
    EXPECT_FALSE(MailIndexError::locked() == MailIndexError::notFound());
    // The description embeds the error domain and the case's numeric code, 3 for permissionDenied,
    // after a typographic apostrophe.
    EXPECT_EQ(MailIndexError::permissionDenied().description(),
              "The operation couldn\u2019t be completed. (Kestrovel.MailIndexError error 3.)");
}

TEST(ItemModel, ThreadContextPeerCodesSevenKeysInOrder) {
    HeartbeatThreadContextPeer peer{"imsg:12", "chat-7", 1767225600.0, "See you at 6?", false, "+15550100", true};
    const Json j = peer;
    // All seven keys are always written in this fixed order, and ts uses the same timestamp string
    // as items.
    EXPECT_EQ(JSONCoders::encode(j), R"({"id":"imsg:12","threadId":"chat-7","ts":"2026-01-01T00:00:00.000Z",)"
                                     R"("body":"See you at 6?","isFromMe":false,"sender":"+15550100",)"
                                     R"("bodyTruncated":true})");
    EXPECT_EQ(j.get<HeartbeatThreadContextPeer>(), peer);

    HeartbeatThreadContextPeer mine{"imsg:13", "chat-7", 1767225601.0, "On my way", true, std::nullopt, false};
    const Json m = mine;
    ASSERT_TRUE(m.contains("sender"));
    // Unlike an item's optional fields, an absent sender is written as an explicit null.
    EXPECT_TRUE(m["sender"].is_null());
    EXPECT_EQ(m.get<HeartbeatThreadContextPeer>(), mine);
    Json withoutSender = m;
    withoutSender.erase("sender");
    // Decoding also accepts a missing sender key as nullopt.
    EXPECT_EQ(withoutSender.get<HeartbeatThreadContextPeer>(), mine);
    Json withoutFlag = m;
    withoutFlag.erase("bodyTruncated");
    // bodyTruncated is required even though it is a plain flag.
    EXPECT_THROW((void)withoutFlag.get<HeartbeatThreadContextPeer>(), JSONDecodingError);
}

TEST(ItemModel, CapabilitiesAreFoundByConformanceTest) {
    FixtureNotificationsProvider notifications;
    ChannelProvider& provider = notifications;
    // The fixture provider implements none of the three capability interfaces, so each cast
    // through the base reference gives null.
    EXPECT_EQ(dynamic_cast<ChannelBodyProviding*>(&provider), nullptr);
    EXPECT_EQ(dynamic_cast<ChannelLatestItemDateProviding*>(&provider), nullptr);
    EXPECT_EQ(dynamic_cast<ChannelThreadContextProviding*>(&provider), nullptr);
    // listSince(0) still returns the fixture's items through the base interface.
    EXPECT_FALSE(provider.listSince(0).empty());
}
