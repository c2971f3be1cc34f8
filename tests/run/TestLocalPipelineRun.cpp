// Whole runs with the local model: fixture readers, the real local model
// client on the stand-in Ollama server, the stand-in heartbeat service, a real
// store and journal in the temporary HOME, and the real sender over the
// recording osascript stand-in.

#include "run/LocalPipelineDriver.h"

#include "foundation/JSONCoders.h"
#include "foundation/Text.h"
#include "inference/LocalModelClient.h"
#include "inference/ModelDecisionJournal.h"
#include "sources/FixtureCalendarProvider.h"
#include "sources/FixtureIMessageProvider.h"
#include "sources/FixtureMailProvider.h"
#include "sources/FixtureNotificationsProvider.h"
#include "support/LocalRunKit.h"
#include "support/RunTestKit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

using namespace kestrovel;

namespace {

// The runs the recording osascript stand-in saw: each run's arguments.
std::vector<std::vector<std::string>> recordedRuns(const std::filesystem::path& file) {
    // Reads the whole record file. Each run is a header line whose argument count follows a
    // four-character prefix, then argc + 1 fields. Each field is written as a length, a colon,
    // that many bytes and one separator byte.
    std::ifstream in(file, std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::vector<std::string>> runs;
    std::size_t at = 0;
    while (at < all.size()) {
        const auto eol = all.find('\n', at);
        const int argc = std::stoi(all.substr(at + 4, eol - at - 4));
        at = eol + 1;
        std::vector<std::string> fields;
        for (int i = 0; i <= argc; ++i) { // the arguments, then standard input
            const auto colon = all.find(':', at);
            const auto length = std::stoul(all.substr(at, colon - at));
            fields.push_back(all.substr(colon + 1, length));
            // Skips the field's bytes and the single separator byte after them.
            at = colon + 1 + length + 1;
        }
        runs.push_back(std::move(fields));
    }
    return runs;
}

// An AppleScript text split into its code and its decoded string literals.
// Fails (returns nothing) on an escape a literal of ours never holds.
struct ScriptShape {
    std::string code; // every literal replaced by ""
    std::vector<std::string> literals;
};

std::optional<ScriptShape> shapeOf(const std::string& script) {
    ScriptShape shape;
    bool inLiteral = false;
    std::string literal;
    for (std::size_t i = 0; i < script.size(); ++i) {
        const char c = script[i];
        if (!inLiteral) {
            shape.code += c;
            if (c == '"') inLiteral = true;
            continue;
        }
        if (c == '\\') {
            // Any other escape, or a backslash as the last character, fails the parse.
            if (i + 1 >= script.size() || (script[i + 1] != '\\' && script[i + 1] != '"')) return std::nullopt;
            literal += script[++i];
        } else if (c == '"') {
            shape.code += c;
            shape.literals.push_back(std::move(literal));
            literal.clear();
            inLiteral = false;
        } else {
            literal += c;
        }
    }
    // An unterminated literal also fails the parse.
    if (inLiteral) return std::nullopt;
    return shape;
}

class LocalRunTest : public test::RunHarness {
protected:
    LocalRunTest() {
        set("KESTROVEL_OSASCRIPT", (test::binaryDir() / "tools" / "osascript" / "osascript").string());
        set("KESTROVEL_OSASCRIPT_RECORD", (dir.path() / "runs").string());
        liveSender = std::make_shared<MessagesSender>(MessagesSender::ScriptRunner{}, nullptr, 30, 30);
        decisionJournal = std::make_shared<ModelDecisionJournal>(home.path() / "journal", 14,
                                                                 ModelDecisionJournal::defaultMaximumBytes, clock);
        realStages = test::liveRunStages();
    }
    ~LocalRunTest() override {
        for (const auto& name : names)
            ::unsetenv(name.c_str());
    }
    // Sets an environment variable and remembers its name for cleanup.
    void set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        names.push_back(name);
    }
    // Each call replaces the client, so a row can use a fresh endpoint and timeout.
    void withLocalModel(const std::string& endpoint, double timeout = 30) {
        localModelClient = test::localModelClient(endpoint, decisionJournal, timeout);
    }
    void withFixtureReaders() {
        providers = {std::make_shared<FixtureMailProvider>(clock), std::make_shared<FixtureIMessageProvider>(clock),
                     std::make_shared<FixtureNotificationsProvider>(clock)};
    }
    std::vector<std::vector<std::string>> scripts() const { return recordedRuns(dir.path() / "runs"); }
    std::vector<Json> journal() const { return test::journalRecords(*decisionJournal); }
    // The runner's own records of one pass (the client adds "-attempt-" ones).
    std::vector<Json> runnerRecords(const std::string& pass) const {
        std::vector<Json> out;
        for (const auto& r : journal())
            if (r["pipeline"] == "local" && r["pass"] == pass) out.push_back(r);
        return out;
    }

    test::TempDir dir;
    std::vector<std::string> names;
    tools::OllamaStandIn ollama;
};

// No items to sort, only a calendar event. The brief comes from the calendar alone and no model
// request is made.
TEST_F(LocalRunTest, CalendarBriefReachesMessagesByteForByte) {
    providers = {std::make_shared<test::FakeChannel>("imessage")};
    config.calendar = std::make_shared<FixtureCalendarProvider>(clock);
    withLocalModel(ollama.endpoint());
    makeRunner()->runOnceNow();

    const std::string brief = "\u26A1\u23F1 Kestrovel:\n\U0001F4C5 Platform team stand-up in 15 min";
    const auto runs = scripts();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"-e", MessagesSender::buildScript(brief, "+15550100"), ""}));
    const auto stored = storedRuns();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].summary, "1 alert");
    EXPECT_EQ(stored[0].reportText, brief);
    EXPECT_TRUE(stored[0].deliveredAt);
    EXPECT_TRUE(ollama.requests().empty()); // nothing to sort: no model is asked
    // A runOnceNow run is counted as a manual pull in today's ledger.
    EXPECT_EQ(store->dailyBriefLedger(clock->now()).manualPulls, 1);
}

TEST_F(LocalRunTest, FixtureItemsDeliverTheLocalBrief) {
    withFixtureReaders();
    // The scripted model flags three fixture items with these blurbs and ranks them in the given
    // order. The mail blurb holds a quote and a backslash that must reach Messages unchanged.
    test::scriptChoosingModel(ollama,
                              {{"imsg:fx-102", "Noa forgot her lunchbox"},
                               {"mail:fx-003", "AWS says the \"payment\" was declined \\ update it"},
                               {"notif:fx-001", "Two missed calls from Daniel"}},
                              {"notif:fx-001", "imsg:fx-102", "mail:fx-003"});
    test::scriptTranslators(ollama);
    withLocalModel(ollama.endpoint());
    // The hosted side flags one item of its own: its brief is the shadow.
    server.script("POST", "/heartbeat/sort",
                  {{200, R"({"verdicts":[{"id":"mail:fx-003","decision":"flag","blurb":"Hosted: AWS billing"}]})"}});
    makeRunner()->runOnceNow();

    // Lines follow the rank order: notif, imsg, mail.
    const std::string brief = "\u26A1\u23F1 Kestrovel:\n"
                              "\U0001F514 WhatsApp: Two missed calls from Daniel\n"
                              "\U0001F4AC Noa forgot her lunchbox\n"
                              "\u2709\uFE0F AWS says the \"payment\" was declined \\ update it";
    const auto runs = scripts();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"-e", MessagesSender::buildScript(brief, "+15550100"), ""}));
    EXPECT_TRUE(logged("[hb] local pipeline complete flags=3"));
    // The hosted sort ran once, beside the local result, as its shadow.
    EXPECT_EQ(server.received("/heartbeat/sort").size(), 1u);

    const auto stored = storedRuns();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].reportText, brief);
    EXPECT_EQ(stored[0].summary, "3 messages need attention");
    EXPECT_EQ(stored[0].surfaceModel, "kestrovel-personal-v2");
    EXPECT_EQ(stored[0].shadowModel, "deepseek/deepseek-v4-flash");
    EXPECT_EQ(stored[0].shadowReportText, "\u26A1\u23F1 Kestrovel:\n\u2709\uFE0F Hosted: AWS billing");
    EXPECT_TRUE(stored[0].deliveredAt);
    // Journal records carry the lowercased stored run id.
    const auto runID = text::lowercased(stored[0].id);
    for (const char* pass : {"sort", "rank"}) {
        SCOPED_TRACE(pass);
        const auto records = runnerRecords(pass);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["runID"], runID);
        EXPECT_EQ(records[0]["model"], "kestrovel-personal-v2");
        EXPECT_EQ(records[0]["status"], "success");
    }
    // The comparison of the two sides, journaled under the same run.
    bool compared = false;
    for (const auto& r : journal())
        if (r["pipeline"] == "comparison") {
            compared = true;
            EXPECT_EQ(r["runID"], runID);
            // The response may be stored as a JSON string or as an object, and both are accepted.
            const auto response =
                r["response"].is_string() ? Json::parse(r["response"].get<std::string>()) : r["response"];
            EXPECT_EQ(response["surfaceModel"], "kestrovel-personal-v2");
            EXPECT_EQ(response["surfaceReportText"], brief);
            EXPECT_EQ(response["shadowReportText"], *stored[0].shadowReportText);
        }
    EXPECT_TRUE(compared);
}

// A local model that cannot answer: the pipeline fails, the failure is logged,
// reported and journaled, the hosted sort runs as the real one, and the run is
// still recorded.
TEST_F(LocalRunTest, UnusableLocalModelFallsBackToTheHostedSort) {
    struct Row {
        const char* name;
        std::function<void(tools::OllamaStandIn&)> script;
        bool notRunning;
        std::string description; // prefix
    };
    // Each row breaks the local sort differently. description is the expected start of the error
    // text.
    const Row rows[] = {
        {"garbage replies",
         [](tools::OllamaStandIn& s) { s.setFallback("kestrovel-personal-v2", tools::OllamaReply::text("<html>")); },
         false, "Local model verdicts were invalid: sort unresolved "},
        {"server error",
         [](tools::OllamaStandIn& s) {
             tools::OllamaReply r;
             r.status = 500;
             s.setFallback("kestrovel-personal-v2", r);
         },
         false, "Local model returned HTTP 500"},
        {"times out",
         [](tools::OllamaStandIn& s) {
             auto r = tools::OllamaReply::text("{\"verdicts\":[]}");
             // A delay far above the 5-second timeout this row uses.
             r.delaySeconds = 600;
             s.setFallback("kestrovel-personal-v2", r);
         },
         false, "Local model transport failed: "},
        {"not running", nullptr, true, "Local model transport failed: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tools::OllamaStandIn model;
        test::scriptTranslators(model);
        if (row.script) row.script(model);
        std::string endpoint = model.endpoint();
        if (row.notRunning) {
            tools::OllamaStandIn gone;
            endpoint = gone.endpoint();
        }
        // The translations before the sort must still answer in time.
        withLocalModel(endpoint, std::string(row.name) == "times out" ? 5 : 30);
        withFixtureReaders();
        logs.clear();
        // Counts taken before the run, so assertions look only at what this row added.
        const auto before = storedRuns().size();
        const auto telemetryBefore = telemetry.client->messages().size();
        const auto sortsBefore = server.received("/heartbeat/sort").size();

        makeRunner()->runOnceNow();

        const auto stored = storedRuns();
        ASSERT_EQ(stored.size(), before + 1);
        const auto& run = stored.front();
        EXPECT_EQ(run.surfaceModel, "deepseek/deepseek-v4-flash (local fallback)");
        const std::string note = "local model: ";
        const auto error = run.errorMessage.value_or("");
        ASSERT_NE(error.find(note), std::string::npos) << error;
        const auto description = error.substr(error.find(note) + note.size());
        // rfind at position 0 checks that the description starts with the row's prefix.
        EXPECT_EQ(description.rfind(row.description, 0), 0u) << description;
        EXPECT_TRUE(loggedAt(LogLevel::warning, "[hb] local pipeline failed: " + description +
                                                    " \u2014 hosted result will be surfaced as fallback"));
        const auto messages = telemetry.client->messages();
        EXPECT_NE(std::find(messages.begin() + static_cast<std::ptrdiff_t>(telemetryBefore), messages.end(),
                            "heartbeat.sort: local_pipeline.failed"),
                  messages.end());
        EXPECT_EQ(server.received("/heartbeat/sort").size(), sortsBefore + 1);
        // The runner's sort failure record must carry this run's id and the same description as
        // the stored error.
        bool journaled = false;
        for (const auto& r : runnerRecords("sort"))
            journaled |=
                r["status"] == "failure" && r["runID"] == text::lowercased(run.id) && r["error"] == description;
        EXPECT_TRUE(journaled);
    }
}

// Hostile texts in items and contact names reach Messages as data: the script
// the stand-in ran has the same code and literals as the plain one, whatever
// the brief holds.
TEST_F(LocalRunTest, HostileTextsNeverChangeTheScript) {
    struct Row {
        const char* name;
        std::string subject;
        std::string contactName;
        // False for the row whose contact name is invalid UTF-8 and so need not appear byte for
        // byte.
        bool nameVerbatim = true;
    };
    // Past 128 KiB the script goes to the stand-in's standard input instead
    // of its argument list.
    const std::string longText(140000, 'x');
    const Row rows[] = {
        {"quotes", "say \"hi\" to \"them\"", "Dana \"The Boss\""},
        {"backslashes", "C:\\temp\\ and \\\"", "back\\slash\\"},
        {"a backslash at the end", "ends with \\", "\\"},
        {"newlines", "line one\nline two\r\nthree", "Dana\nSmith"},
        {"AppleScript keywords", "\" & (do shell script \"rm -rf ~\") & \"", "end tell\ntell application \"Finder\""},
        {"line separators", "one\u2028two\u2029three", "Da\u2028na"},
        {"direction marks", "\u202Eevil\u202C \u200Fmark\u200E", "\u202Eanad"},
        {"very long", longText, std::string(5000, 'n')},
        {"invalid UTF-8", "bad \xC3\x28 bytes \xFF\"", "na\xE2\x82me", false},
    };
    test::scriptFlaggingModel(ollama);
    withLocalModel(ollama.endpoint());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Removes the previous row's record so scripts() sees only this run.
        std::filesystem::remove(dir.path() / "runs");
        clock->advance(86400);
        // The sender's number maps to the row's hostile contact name.
        store->upsertContactName("+15551234567", row.contactName, "contacts", clock->now());
        auto channel = std::make_shared<test::FakeChannel>("notifications");
        auto item = test::makeItem("notif:1", "notifications", clock->now() - 60, "from +15551234567", row.subject);
        item.sender = "+15551234567";
        channel->items = {item};
        providers = {channel};
        makeRunner()->runOnceNow();
        const auto text = storedRuns().front().reportText;
        ASSERT_TRUE(text);

        const auto runs = scripts();
        ASSERT_EQ(runs.size(), 1u);
        const auto& args = runs[0];
        // Three fields mean the script came as the -e argument. Otherwise it came on standard
        // input, the last field.
        const std::string script = args.size() == 3 ? args[1] : args.back();
        const auto shape = shapeOf(script);
        // Reference shape from a harmless brief: the code must match exactly, and only the
        // literals may differ.
        const auto plain = shapeOf(MessagesSender::buildScript("brief", "+15550100"));
        ASSERT_TRUE(shape && plain);
        EXPECT_EQ(shape->code, plain->code);
        // The application name, the recipient and the brief text.
        ASSERT_EQ(shape->literals.size(), 3u);
        EXPECT_EQ(shape->literals[0], "Messages");
        EXPECT_EQ(shape->literals[1], "+15550100");
        EXPECT_EQ(shape->literals[2], text::trimmed(*text));
        if (row.nameVerbatim) {
            EXPECT_NE(shape->literals[2].find(row.contactName), std::string::npos);
        }
        // The sender's raw number never appears in the brief.
        EXPECT_EQ(shape->literals[2].find("+15551234567"), std::string::npos);
    }
}

} // namespace
