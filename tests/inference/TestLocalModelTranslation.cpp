/*
 * Tests the client's translation steps: input translation into English, the translation done
 * before sort, sort-deep and rank, and the Hebrew localization of output blurbs, along with the
 * sender-token and edit-distance helpers they use. Input translation sends only texts containing
 * Hebrew to the translator model, keyed by their position, and re-asks unusable entries with the
 * same halving and seven-call limit as sort. It journals one record per attempt plus a summary
 * record. Sort, sort-deep and rank stop before any model call if that translation fails. Blurb
 * localization sends one request per qualifying item to the surface model, replacing the sender's
 * name with a token and restoring the name in the reply.
 */
#include "support/LocalModelTestSupport.h"

#include <gtest/gtest.h>

namespace kestrovel {
namespace {

using test::LocalModelHarness;
using test::sortItem;
using tools::OllamaReply;

// The three model names the harness routes queued replies by: translator, surface localizer and
// the main model.
const char* kTranslator = "qwen3:1.7b";
const char* kSurface = "translategemma:4b";
const char* kModel = "kestrovel-personal-v2";

// UTF-8 strings in Hebrew script; the tests depend only on their containing Hebrew letters, not on
// what they say.
const std::string kShalom = "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d";                                      // שלום
const std::string kDana = "\xd7\x93\xd7\xa0\xd7\x94";                                                // דנה
const std::string kHebrewLine = "\xd7\x93\xd7\xa0\xd7\x94 \xd7\xa9\xd7\x95\xd7\x90\xd7\x9c\xd7\xaa"; // דנה שואלת

// A copy of the first file's helper, since each file keeps its helpers in an anonymous namespace.
template <class F> LocalModelError captureError(F&& f) {
    try {
        f();
    } catch (const LocalModelError& e) {
        return e;
    }
    ADD_FAILURE() << "expected a LocalModelError";
    return LocalModelError::invalidEndpoint();
}

std::vector<std::string> strings(const Json& array) {
    std::vector<std::string> out;
    for (const auto& v : array)
        out.push_back(v.get<std::string>());
    return out;
}

// Builds a translator reply, keeping the given order, so tests can return entries out of order.
std::string translations(const std::vector<std::pair<std::string, std::string>>& items) {
    Json j = {{"translations", Json::array()}};
    for (const auto& [id, text] : items)
        j["translations"].push_back({{"id", id}, {"text", text}});
    return j.dump();
}

// Translates every requested item to "EN <id>", skipping the ids in `refuse`.
tools::OllamaStandIn::Responder englishResponder(std::set<std::string> refuse = {}) {
    // Parses the user message to learn which ids were asked, so the responder answers whichever
    // batch the client sends.
    return [refuse](const nlohmann::json& request) {
        const Json items = Json::parse(request["messages"][1]["content"].get<std::string>())["items"];
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& item : items) {
            const std::string id = item["id"].get<std::string>();
            if (!refuse.contains(id)) out.push_back({id, "EN " + id});
        }
        return OllamaReply::text(translations(out));
    };
}

// Each test gets a fresh harness so queued replies and journal records stay separate.
class InputTranslation : public ::testing::Test {
protected:
    LocalModelHarness h;
    std::unique_ptr<LocalModelClient> client = h.makeClient();
};

TEST_F(InputTranslation, TextsWithoutHebrewCostNothing) {
    const auto binding = LocalModelHarness::bindContext();
    // Texts without Hebrew come back untouched, padding and empty strings included, with no
    // request and no journal record.
    const std::vector<std::string> texts = {"  plain  ", "emoji \xf0\x9f\x8e\x89", ""};
    EXPECT_EQ(client->translateTextsToEnglish(texts), texts);
    EXPECT_TRUE(client->translateTextsToEnglish({}).empty());
    EXPECT_TRUE(h.server().requests().empty());
    EXPECT_TRUE(h.journalRecords().empty());
}

TEST_F(InputTranslation, HebrewTextsAreSentWholeByPositionAndReplacedTrimmed) {
    // Ids are positions in the input vector; the reply lists 3 before 1, is fenced, and pads text
    // that must be trimmed.
    h.server().enqueue(
        kTranslator,
        OllamaReply::text("```json\n" + translations({{"3", "Hi Dana"}, {"1", "  \nhello there\n "}}) + "\n```"));
    const auto binding = LocalModelHarness::bindContext("sort");
    // Positions 0 and 2 have no Hebrew, so they are not sent and are returned exactly as given,
    // spaces included.
    const std::vector<std::string> texts = {" keep me ", kShalom + " there", "", "Hi " + kDana};
    EXPECT_EQ(client->translateTextsToEnglish(texts),
              (std::vector<std::string>{" keep me ", "hello there", "", "Hi Dana"}));

    const auto requests = h.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].model, kTranslator);
    EXPECT_EQ(requests[0].json["format"], "json");
    EXPECT_EQ(requests[0].json["options"]["num_predict"], 4096);
    const std::string system = test::systemMessage(requests[0]);
    // The exact length pins the translator prompt, so any edit to it shows up here.
    EXPECT_EQ(system.size(), 398u);
    EXPECT_EQ(system, LocalModelClient::translatorSystemPrompt());
    EXPECT_TRUE(system.ends_with("Include every id exactly once."));
    // Only the Hebrew entries are sent, with their decimal positions "1" and "3" as ids.
    EXPECT_EQ(test::userMessageJSON(requests[0]), Json::parse(R"({"items":[{"id":"1","text":")" + kShalom +
                                                              R"( there"},{"id":"3","text":"Hi )" + kDana + R"("}]})"));

    const auto records = h.journalRecords();
    // One attempt record followed by a summary record; the summary lists the trimmed translations
    // in input order, even though the reply had them reversed.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["pass"], "sort-translation-attempt-1");
    EXPECT_EQ(records[0]["model"], kTranslator);
    EXPECT_FALSE(records[0]["response"].contains("strictParseError"));
    EXPECT_EQ(records[1]["pass"], "sort-translation");
    EXPECT_EQ(records[1]["response"],
              Json::parse(R"({"translations":[{"id":"1","text":"hello there"},{"id":"3","text":"Hi Dana"}]})"));
}

TEST_F(InputTranslation, UnusableTranslationsAreAskedAgain) {
    std::vector<std::string> texts;
    for (int i = 0; i < 6; ++i)
        texts.push_back(kShalom + " " + std::to_string(i));
    // Prose before the JSON; a duplicate; one still in Hebrew; one blank; one
    // without its text; one id not asked for; one good.
    h.server().enqueue(kTranslator,
                       OllamaReply::text(R"(Here you go: {"translations":[{"id":"0","text":"a"},{"id":"0","text":"a"},)"
                                         R"({"id":"1","text":"Hello )" +
                                         kDana +
                                         R"("},{"id":"2","text":" \n "},{"id":"3"},)"
                                         R"({"id":"9","text":"x"},{"id":"4","text":"four"}]})"));
    // The queued reply is used once; every later call goes to the responder, which translates
    // everything.
    h.server().setResponder(kTranslator, englishResponder());
    const auto binding = LocalModelHarness::bindContext("sort");

    const auto out = client->translateTextsToEnglish(texts);
    // Trace of the first reply: "0" is repeated, "1" still contains Hebrew, "2" is blank, "3" has
    // no text, "9" was not asked, and only "4" is accepted. Everything else comes from the re-ask,
    // so position 4 keeps "four".
    EXPECT_EQ(out, (std::vector<std::string>{"EN 0", "EN 1", "EN 2", "EN 3", "four", "EN 5"}));
    const auto requests = h.server().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(test::sentIDs(requests[1]), (std::vector<std::string>{"0", "1", "2", "3", "5"}));

    // The attempt record keeps what was asked, unresolved items included.
    const Json asked = h.journalRecords()[0]["request"]["items"];
    ASSERT_EQ(asked.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(asked[i]["id"], std::to_string(i));
        EXPECT_EQ(asked[i]["text"], texts[i]);
    }

    const Json first = h.journalRecords()[0]["response"];
    // returnedIDs keeps duplicates and unexpected ids as sent, but the entry without text is not
    // counted as returned.
    EXPECT_EQ(strings(first["returnedIDs"]), (std::vector<std::string>{"0", "0", "1", "2", "9", "4"}));
    EXPECT_EQ(strings(first["acceptedIDs"]), (std::vector<std::string>{"4"}));
    EXPECT_EQ(strings(first["unresolvedIDs"]), (std::vector<std::string>{"0", "1", "2", "3", "5"}));
    EXPECT_EQ(strings(first["duplicateIDs"]), (std::vector<std::string>{"0"}));
    EXPECT_EQ(strings(first["unexpectedIDs"]), (std::vector<std::string>{"9"}));
    EXPECT_EQ(strings(first["invalidTranslationIDs"]), (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(first.contains("strictParseError"));
}

TEST_F(InputTranslation, NoProgressHalvesTheBatchAndALoneFailureGivesUpAfterSevenRequests) {
    std::vector<std::string> texts;
    for (int i = 0; i < 5; ++i)
        texts.push_back(kShalom + std::to_string(i));
    h.server().enqueue(kTranslator, OllamaReply::text("not json at all"));
    // Trace: the unparsable first reply makes no progress, so five ids split into 0,1 and 2,3,4.
    // The responder always refuses "4", so after the 2,3,4 batch resolves 2 and 3, id 4 is asked
    // alone until the seventh request.
    h.server().setResponder(kTranslator, englishResponder({"4"}));
    const auto binding = LocalModelHarness::bindContext("sort");

    EXPECT_EQ(captureError([&] { client->translateTextsToEnglish(texts); }),
              LocalModelError::translationFailed("translation unresolved 1 of 5 ids after 7 attempts"));
    const auto requests = h.server().requests();
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(test::sentIDs(requests[1]), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(test::sentIDs(requests[2]), (std::vector<std::string>{"2", "3", "4"}));
    EXPECT_EQ(test::sentIDs(requests[3]), (std::vector<std::string>{"4"}));
    const auto records = h.journalRecords();
    // Seven attempt records plus one failing summary record, which lists all five items asked for.
    ASSERT_EQ(records.size(), 8u);
    EXPECT_EQ(records.back()["pass"], "sort-translation");
    EXPECT_EQ(records.back()["status"], "failure");
    EXPECT_EQ(records.back()["error"], "translation unresolved 1 of 5 ids after 7 attempts");
    EXPECT_EQ(records.back()["request"]["items"].size(), 5u);
}

TEST_F(InputTranslation, FailedRequestIsRethrownAfterTwoFailureRecords) {
    // "{}" makes no progress on the one text, so it is asked again; the HTTP 500 on that call is
    // thrown unwrapped and the responder is never reached.
    h.server().enqueue(kTranslator, OllamaReply::text("{}"));
    OllamaReply failing;
    failing.status = 500;
    h.server().enqueue(kTranslator, failing);
    h.server().setResponder(kTranslator, englishResponder());
    const auto binding = LocalModelHarness::bindContext("sort");

    EXPECT_EQ(captureError([&] { client->translateTextsToEnglish({kShalom}); }), LocalModelError::httpStatus(500));
    EXPECT_EQ(h.server().requests().size(), 2u);
    const auto records = h.journalRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1]["pass"], "sort-translation-attempt-2");
    EXPECT_EQ(records[1]["error"], "Local model returned HTTP 500");
    EXPECT_EQ(records[2]["pass"], "sort-translation");
    EXPECT_EQ(records[2]["status"], "failure");
}

TEST_F(InputTranslation, SortTranslatesItemsInstructionsAndEventsBeforeSorting) {
    h.server().setResponder(kTranslator, englishResponder());
    h.server().setFallback(kModel, OllamaReply::text(test::verdictsReply({test::drop("a"), test::drop("b")})));
    HeartbeatSortRequest request;
    // Positions count both fields of each item in order, so a's subject is 0, a's body is 1, b's
    // subject is 2 and b's body is 3; only positions 0 and 3 hold Hebrew.
    auto first = sortItem("a", kShalom, "plain body");
    first.threadContext = std::vector<HeartbeatThreadContextPeer>{};
    first.isFromMe = true;
    request.items = {first, sortItem("b", "plain", kHebrewLine)};
    // The instructions are translated as their own list: the empty always-alert is position 0 and
    // the never-alert is position 1, which gives "EN 1". The empty always-alert comes back as
    // nullopt.
    request.userInstructions = UserInstructions{std::string(""), kDana};
    CalendarEvent e;
    e.id = "e";
    e.title = kShalom;
    e.calendarName = "Work";
    e.startISO = "2025-06-01T09:00:00Z";
    e.endISO = "2025-06-01T09:30:00Z";
    // The event title is translated in a separate list, where it is position 0.
    request.events = std::vector<CalendarEvent>{e};

    const auto translated = client->translateSortRequest(request);
    ASSERT_EQ(translated.items.size(), 2u);
    EXPECT_EQ(translated.items[0].subjectOrFirstLine, "EN 0");
    EXPECT_EQ(translated.items[0].body, "plain body");
    EXPECT_EQ(translated.items[1].body, "EN 3");
    // The translated copy drops thread context and the from-me flag, and leaves reminders, user
    // name and run id unset.
    EXPECT_FALSE(translated.items[0].threadContext);
    EXPECT_FALSE(translated.items[0].isFromMe);
    EXPECT_EQ(translated.userInstructions, (UserInstructions{std::nullopt, std::string("EN 1")}));
    ASSERT_TRUE(translated.events);
    EXPECT_EQ((*translated.events)[0].title, "EN 0");
    EXPECT_FALSE((*translated.events)[0].location);
    EXPECT_FALSE(translated.reminders || translated.userName || translated.client_run_id);
    // Items, instructions and events: one translator request each.
    EXPECT_EQ(h.server().requests(kTranslator).size(), 3u);

    h.server().clearRequests();
    // sort performs the same translation itself before calling the main model; the requests were
    // cleared so that only this run's traffic is inspected.
    client->sort(request);
    const auto sortRequests = h.server().requests(kModel);
    ASSERT_EQ(sortRequests.size(), 1u);
    const Json sent = test::userMessageJSON(sortRequests[0]);
    EXPECT_EQ(sent["items"][0]["subjectOrFirstLine"], "EN 0");
    const std::string system = test::systemMessage(sortRequests[0]);
    EXPECT_NE(system.find("NEVER ALERT (the user explicitly does not want these surfaced):\nEN 1"), std::string::npos);
    EXPECT_NE(system.find("- 09:00\u201309:30 EN 0 (Work)"), std::string::npos);
}

TEST_F(InputTranslation, ATranslationFailureEndsTheStageBeforeTheModelCall) {
    OllamaReply failing;
    failing.status = 503;
    // Every translator call answers with 503, while the main model would succeed if it were ever
    // reached.
    h.server().setFallback(kTranslator, failing);
    h.server().setFallback(kModel, OllamaReply::text(test::verdictsReply({test::drop("a")})));
    HeartbeatSortRequest sortRequest;
    sortRequest.items = {sortItem("a", kShalom)};
    EXPECT_EQ(captureError([&] { client->sort(sortRequest); }), LocalModelError::httpStatus(503));
    HeartbeatSortDeepRequest deepRequest;
    deepRequest.items = sortRequest.items;
    EXPECT_EQ(captureError([&] { client->sortDeep(deepRequest); }), LocalModelError::httpStatus(503));
    HeartbeatRankRequest rankRequest;
    rankRequest.items = {{"a", "x", "imessage"}};
    // Rank needs translation here only because its instructions contain Hebrew; its blurb "x" does
    // not.
    rankRequest.userInstructions = UserInstructions{kDana, std::nullopt};
    EXPECT_EQ(captureError([&] { client->rank(rankRequest); }), LocalModelError::httpStatus(503));
    // No stage reaches the main model once translation has failed.
    EXPECT_TRUE(h.server().requests(kModel).empty());
}

// MARK: surface blurb localization

HeartbeatBlurbLocalizationItem blurbItem(std::string id, std::string blurb, std::optional<std::string> sender,
                                         std::string subject, std::string body = "") {
    // The fields are in the order id, blurb, sender, subject, body; the subject and body are the
    // sources checked for Hebrew.
    return {std::move(id), std::move(blurb), std::move(sender), std::move(subject), std::move(body)};
}

std::string token(int n) {
    // A placeholder numbered by n; each request holds a single blurb, so only number 0 is used.
    return std::string(LocalModelClient::senderTokenPrefix) + std::to_string(n);
}

class BlurbLocalization : public ::testing::Test {
protected:
    LocalModelHarness h;
    std::unique_ptr<LocalModelClient> client = h.makeClient();
};

TEST_F(BlurbLocalization, OnlyItemsWithHebrewSourcesAreTranslated) {
    const auto binding = LocalModelHarness::bindContext("surface-translation", kSurface);
    EXPECT_TRUE(client->localizeBlurbs({}).empty());
    // An item whose blurb contains Hebrew but whose subject and body do not is skipped, so the map
    // stays empty and no request is made.
    EXPECT_TRUE(client->localizeBlurbs({blurbItem("a", kShalom + " blurb", std::nullopt, "English", "body")}).empty());
    EXPECT_TRUE(h.server().requests().empty());
    EXPECT_TRUE(h.journalRecords().empty());

    // The responder echoes token(0) at both ends only if the prompt contains it, with padding
    // around the reply, so the test checks both the trimming and that every copy of the token is
    // replaced.
    h.server().setResponder(kSurface, [](const nlohmann::json& request) {
        const std::string prompt = request["messages"][0]["content"].get<std::string>();
        const auto at = prompt.find(token(0));
        const std::string name = at == std::string::npos ? "" : token(0);
        return OllamaReply::text("  " + name + " " + kHebrewLine + " " + name + "\n");
    });
    // The sender is padded with spaces; the restored name and the journaled canonicalSender are
    // both trimmed. Item y has no Hebrew source and is left out of the result.
    const auto out = client->localizeBlurbs({
        blurbItem("x", "Dana Rivers asked about the invoice", std::string("  Dana Rivers "), "Invoice", kShalom),
        blurbItem("y", "English only", std::nullopt, "English", "English"),
    });
    ASSERT_EQ(out.size(), 1u);
    // The placeholder goes back to the sender's name at every place.
    EXPECT_EQ(out.at("x"), "Dana Rivers " + kHebrewLine + " Dana Rivers");

    const auto requests = h.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].model, kSurface);
    EXPECT_FALSE(requests[0].json.contains("format"));
    // Localization sends no JSON format field, caps output at 512 tokens, and uses one user
    // message with no system message.
    EXPECT_EQ(requests[0].json["options"]["num_predict"], 512);
    ASSERT_EQ(requests[0].json["messages"].size(), 1u);
    EXPECT_EQ(requests[0].json["messages"][0]["role"], "user");
    // The prompt ends with the blurb, the sender's name already replaced by the token.
    EXPECT_EQ(requests[0].json["messages"][0]["content"],
              "You are a professional English (en) to Hebrew (he) translator. Your goal is to accurately convey the "
              "meaning and nuances of the original English text while adhering to Hebrew grammar, vocabulary, and "
              "cultural sensitivities.\nProduce only the Hebrew translation, without any additional explanations or "
              "commentary. The text is a concise iMessage attention-digest line. Translate it faithfully without "
              "summarizing, adding facts, omitting meaning, or changing urgency. Preserve email addresses, phone "
              "numbers, identifiers, URLs, dates, times, and amounts exactly. Please translate the following English "
              "text into Hebrew:\n\n\n" +
                  token(0) + " asked about the invoice");

    const auto records = h.journalRecords();
    ASSERT_EQ(records.size(), 1u);
    // Only a single summary record is written, under the bound pass name; there are no per-attempt
    // records.
    EXPECT_EQ(records[0]["pass"], "surface-translation");
    EXPECT_EQ(records[0]["model"], kSurface);
    EXPECT_EQ(records[0]["request"]["items"][0]["canonicalSender"], "Dana Rivers");
    EXPECT_EQ(records[0]["response"]["translations"][0]["id"], "x");
}

TEST_F(BlurbLocalization, RepliesAreChecked) {
    struct Case {
        std::optional<std::string> sender;
        std::string reply;
        std::optional<std::string> errorSuffix; // nothing: accepted
    };
    // The error suffix is appended to "surface item <id>": a reply that loses the token, is blank,
    // or has no Hebrew is rejected. A Hebrew-script sender restored into the reply supplies the
    // Hebrew itself.
    const std::vector<Case> cases = {
        {std::string("Dana"), kHebrewLine, " did not preserve canonical sender token"},
        {std::string("Dana"), token(0) + " asked", " was not translated to Hebrew"},
        {std::nullopt, "   ", " was not translated to Hebrew"},
        {std::nullopt, "Still English", " was not translated to Hebrew"},
        // A name that is Hebrew itself passes the Hebrew test once restored.
        {kDana, token(0) + " \xf0\x9f\x91\x8d", std::nullopt},
        {std::string("   "), kHebrewLine + " \xf0\x9f\x8e\x89", std::nullopt},
    };
    for (const auto& c : cases) {
        h.server().clearRequests();
        h.server().enqueue(kSurface, OllamaReply::text(c.reply));
        // The subject holds Hebrew, so every case qualifies for localization.
        const auto item = blurbItem("s1", "Dana asked", c.sender, kShalom);
        if (!c.errorSuffix) {
            EXPECT_EQ(client->localizeBlurbs({item}).size(), 1u) << c.reply;
            continue;
        }
        EXPECT_EQ(captureError([&] { client->localizeBlurbs({item}); }),
                  LocalModelError::translationFailed("surface item s1" + *c.errorSuffix))
            << c.reply;
    }
    // A sender made of spaces is no sender: the blurb goes out unchanged.
    EXPECT_NE(h.server().requests()[0].json["messages"][0]["content"].get<std::string>().find(":\n\n\nDana asked"),
              std::string::npos);
}

TEST_F(BlurbLocalization, AFailureStopsTheRestAndJournalsEveryRequestItem) {
    h.server().enqueue(kSurface, OllamaReply::text(kHebrewLine));
    h.server().enqueue(kSurface, OllamaReply::text("English"));
    // The fallback would translate item c, but the failure on b stops the loop, so only two
    // requests are sent.
    h.server().setFallback(kSurface, OllamaReply::text(kHebrewLine));
    const auto binding = LocalModelHarness::bindContext("surface-translation", kSurface);
    const std::vector<HeartbeatBlurbLocalizationItem> items = {blurbItem("a", "one", std::nullopt, kShalom),
                                                               blurbItem("b", "two", std::nullopt, kShalom),
                                                               blurbItem("c", "three", std::nullopt, kShalom)};
    EXPECT_EQ(captureError([&] { client->localizeBlurbs(items); }),
              LocalModelError::translationFailed("surface item b was not translated to Hebrew"));
    EXPECT_EQ(h.server().requests().size(), 2u);
    const auto records = h.journalRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["status"], "failure");
    // The journaled error carries the translationFailed prefix in front of the item message.
    EXPECT_EQ(records[0]["error"], "Local Hebrew translation failed: surface item b was not translated to Hebrew");
    EXPECT_EQ(records[0]["request"]["items"].size(), 3u);

    // A transport failure is passed on unwrapped.
    OllamaReply dropped;
    dropped.dropConnection = true;
    h.server().enqueue(kSurface, dropped);
    // A dropped connection surfaces as a transport error rather than being wrapped as a
    // translation failure.
    EXPECT_EQ(captureError([&] { client->localizeBlurbs({items[0]}); }).errorKind(), LocalModelError::Kind::transport);
}

TEST(SenderToken, Insertion) {
    const std::string t = "TOKEN";
    struct Case {
        std::string sender;
        std::string blurb;
        std::string expected;
    };
    // Matching ignores case and accents in both directions and accepts a nearby misspelling of the
    // first name. A name that cannot be matched, such as a short form, a different script or a
    // loose initial, instead puts "TOKEN: " before the blurb. Apostrophes are ignored, and the
    // possessive is swallowed with the name.
    const std::vector<Case> cases = {
        {"Dana Rivers", "dana rivers asked about the invoice", "TOKEN asked about the invoice"},
        {"Jos\xc3\xa9", "Jose sent the contract", "TOKEN sent the contract"},
        {"Jose", "Jos\xc3\xa9 sent the contract", "TOKEN sent the contract"},
        {"Michael Rivers", "Micheal wants the report", "TOKEN wants the report"},
        {"Samuel", "3 messages from Sam", "TOKEN: 3 messages from Sam"},
        // Every occurrence, inside words too ("called" holds one as well).
        {"Al", "Ali called about the deal", "TOKENi cTOKENled about the deTOKEN"},
        {"Jo", "Yo, call me", "TOKEN, call me"},
        {"J Smith", "Jo called", "TOKEN: Jo called"},
        {"Bartholomew", "Bob called", "TOKEN: Bob called"},
        {"\xd7\x93\xd7\xa0\xd7\x94", "\xf0\x9f\x91\x8b hi from Dana", "TOKEN: \xf0\x9f\x91\x8b hi from Dana"},
        {"Dana", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d Dan", "TOKEN: \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d Dan"},
        {"O'Brien", "OBrien's note", "TOKEN note"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LocalModelClient::insertSenderToken(c.blurb, c.sender, t), c.expected)
            << c.sender << " / " << c.blurb;
}

TEST(SenderToken, EditDistanceCountsCharacters) {
    // Swapping two letters counts as two substitutions, not as one transposition.
    EXPECT_EQ(LocalModelClient::editDistance("micheal", "michael"), 2u);
    EXPECT_EQ(LocalModelClient::editDistance("", "abc"), 3u);
    EXPECT_EQ(LocalModelClient::editDistance("abc", ""), 3u);
    // Canonically equivalent spellings are equal; an emoji with a skin tone is one character.
    EXPECT_EQ(LocalModelClient::editDistance("jos\xc3\xa9", "jose\xcc\x81"), 0u);
    EXPECT_EQ(LocalModelClient::editDistance("a\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "ab"), 1u);
    // The distance counts characters, not bytes: the two Hebrew strings differ by one letter,
    // which is two bytes.
    EXPECT_EQ(LocalModelClient::editDistance("\xd7\x93\xd7\xa0\xd7\x94", "\xd7\x93\xd7\xa0"), 1u);
}

} // namespace
} // namespace kestrovel
