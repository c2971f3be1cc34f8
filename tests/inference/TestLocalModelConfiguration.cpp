/*
 * Covers where the local model's settings come from on disk. A flag file, or a folder with that
 * name, under the current home's Application Support turns the model on, unless the environment
 * map has the test-host key. The flag file's text may name an absolute ledger folder. The tests
 * also pin the model names, LocalModelError descriptions and equality, and the search order for
 * prompt files across resource folders. They cover the bundle lookup from the executable path, the
 * prompts shipped in the built bundles, Hebrew-script detection and code-fence stripping.
 */
#include "inference/LocalModelClient.h"
#include "inference/LocalModelConfiguration.h"
#include "platform/MainBundle.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kestrovel {
namespace {

using test::TempDir;
using test::TempHome;
using test::writeFile;

// The folder that holds the flag file and the default ledger, inside the temporary home's Library.
std::filesystem::path flagFolder(const TempHome& home) {
    return home.library() / "Application Support" / "Kestrovel";
}

TEST(LocalModelConfiguration, FlagFileSwitchesTheLocalModelOnOutsideATestHost) {
    TempHome home;
    const std::map<std::string, std::string> plain;
    // An empty environment map with no flag file means disabled.
    EXPECT_FALSE(LocalModelConfiguration::isEnabled(plain));
    // The marker path follows the temporary home, so it lies inside this test's own tree.
    EXPECT_EQ(LocalModelConfiguration::markerURL(), flagFolder(home) / "local-model.enabled");

    writeFile(flagFolder(home) / "local-model.enabled", "");
    // The file's existence alone enables the model, and empty content is enough.
    EXPECT_TRUE(LocalModelConfiguration::isEnabled(plain));
    // Any value of the test-host key, the empty one included, keeps it off.
    EXPECT_FALSE(LocalModelConfiguration::isEnabled({{"XCTestConfigurationFilePath", ""}}));
}

TEST(LocalModelConfiguration, AFolderNamedLikeTheFlagFileCountsAndLeavesTheDefaultLedger) {
    TempHome home;
    std::filesystem::create_directories(flagFolder(home) / "local-model.enabled");
    // A directory at the marker path also enables the model. It has no readable content, so the
    // ledger falls back to the default.
    EXPECT_TRUE(LocalModelConfiguration::isEnabled({}));
    EXPECT_EQ(LocalModelConfiguration::decisionLedgerDirectoryURL(), flagFolder(home) / "decision-ledger");
}

TEST(LocalModelConfiguration, LedgerFolderComesFromTheFlagFileContent) {
    TempHome home;
    const auto marker = flagFolder(home) / "local-model.enabled";
    struct Case {
        std::string content;
        std::filesystem::path expected;
    };
    // The content is trimmed, and it must be valid UTF-8 and an absolute path. It is normalized
    // lexically, so "/tmp/a/../ledger" becomes "/tmp/ledger" and a trailing slash is dropped.
    // Anything else, "~" included, gives the default folder.
    const std::vector<Case> cases = {
        {"", flagFolder(home) / "decision-ledger"},
        {"  \n\t\n", flagFolder(home) / "decision-ledger"},
        {"/tmp/a/../ledger\n", "/tmp/ledger"},
        {"  /var/x/./journal/  ", "/var/x/journal"},
        // A relative path would name a different folder in each program.
        {"relative/ledger", flagFolder(home) / "decision-ledger"},
        {"~/ledger", flagFolder(home) / "decision-ledger"},
        // Not UTF-8: unreadable as text, so the default.
        {std::string("/tmp/\xff\xfe"), flagFolder(home) / "decision-ledger"},
    };
    for (const auto& c : cases) {
        // Each round overwrites the same marker, and the next line must see the new content, so
        // the value is read afresh on each call.
        writeFile(marker, c.content);
        EXPECT_EQ(LocalModelConfiguration::decisionLedgerDirectoryURL(), c.expected) << c.content;
    }
    // Once the marker is removed, the default folder comes back.
    std::filesystem::remove(marker);
    EXPECT_EQ(LocalModelConfiguration::decisionLedgerDirectoryURL(), flagFolder(home) / "decision-ledger");
}

TEST(LocalModelConfiguration, ModelNames) {
    EXPECT_STREQ(LocalModelConfiguration::surfaceModel, "kestrovel-personal-v2");
    EXPECT_STREQ(LocalModelConfiguration::translatorModel, "qwen3:1.7b");
    EXPECT_STREQ(LocalModelConfiguration::surfaceTranslatorModel, "translategemma:4b");
}

// Each factory's description is a fixed prefix followed by its argument, and what() returns the
// same text. Equality compares both kind and payload: a different status, or a different kind with
// the same text, makes two errors unequal.
TEST(LocalModelError, DescriptionsAndEquality) {
    EXPECT_EQ(LocalModelError::promptsUnavailable("rank.md").description(), "Local model prompt unavailable: rank.md");
    EXPECT_EQ(LocalModelError::transport("x").description(), "Local model transport failed: x");
    EXPECT_EQ(LocalModelError::httpStatus(503).description(), "Local model returned HTTP 503");
    EXPECT_EQ(LocalModelError::malformedResponse("y").description(), "Local model response was malformed: y");
    EXPECT_EQ(LocalModelError::invalidVerdicts("z").description(), "Local model verdicts were invalid: z");
    EXPECT_EQ(LocalModelError::translationFailed("w").description(), "Local Hebrew translation failed: w");
    EXPECT_EQ(LocalModelError::invalidEndpoint().description(), "Local model endpoint is invalid");
    EXPECT_STREQ(LocalModelError::httpStatus(404).what(), "Local model returned HTTP 404");

    EXPECT_EQ(LocalModelError::httpStatus(500), LocalModelError::httpStatus(500));
    EXPECT_FALSE(LocalModelError::httpStatus(500) == LocalModelError::httpStatus(502));
    EXPECT_FALSE(LocalModelError::transport("a") == LocalModelError::malformedResponse("a"));
    EXPECT_EQ(LocalModelError::invalidEndpoint(), LocalModelError::invalidEndpoint());
}

// Two resource folders inside one temporary directory, searched in the order they are passed.
class PromptLoading : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path first() const { return dir.path() / "first"; }
    std::filesystem::path second() const { return dir.path() / "second"; }
};

TEST_F(PromptLoading, PromptsFolderFirstThenTopLevelThenTheNextBundle) {
    writeFile(first() / "sort.md", "top of first\n");
    writeFile(first() / "prompts" / "sort.md", "\n\n  prompts of first\n\n");
    writeFile(second() / "prompts" / "rank.md", "rank of second");
    // Returned exactly as read, blank lines included.
    EXPECT_EQ(LocalModelClient::loadPrompt("sort", {first(), second()}), "\n\n  prompts of first\n\n");
    EXPECT_EQ(LocalModelClient::loadPrompt("rank", {first(), second()}), "rank of second");
}

TEST_F(PromptLoading, BlankAndNonUtf8FilesAreSkipped) {
    writeFile(first() / "prompts" / "sort-deep.md", " \n\t \n");
    writeFile(first() / "sort-deep.md", std::string("bad \xc3\x28 bytes"));
    writeFile(second() / "sort-deep.md", "deep");
    // Whitespace-only or non-UTF-8 files are skipped, and the search moves on to the next
    // candidate.
    EXPECT_EQ(LocalModelClient::loadPrompt("sort-deep", {first(), second()}), "deep");
}

TEST_F(PromptLoading, NothingFoundNamesTheFile) {
    writeFile(first() / "prompts" / "rank.md", "   ");
    try {
        LocalModelClient::loadPrompt("rank", {first(), second()});
        FAIL() << "expected promptsUnavailable";
    } catch (const LocalModelError& e) {
        // When no candidate is usable, the error names the file with its ".md" extension.
        EXPECT_EQ(e, LocalModelError::promptsUnavailable("rank.md"));
        EXPECT_EQ(e.description(), "Local model prompt unavailable: rank.md");
    }
}

TEST_F(PromptLoading, BundledPromptsAreFoundFromTheExecutable) {
    const auto contents = dir.path() / "Kestrovel.app" / "Contents";
    writeFile(contents / "Resources" / "prompts" / "sort.md", "bundled sort");
    // The override places the executable in the MacOS folder of a bundle, whose sibling Resources
    // folder is searched. Resetting it to nullopt afterwards lets later tests see the real
    // identity.
    platform::MainBundle::overrideProcessIdentity(
        platform::ProcessIdentity{contents / "MacOS" / "Kestrovel", {"Kestrovel"}});
    EXPECT_EQ(LocalModelClient::bundleResourcesFolder(), contents / "Resources");
    EXPECT_EQ(LocalModelClient::loadBundledPrompt("sort"), "bundled sort");
    // Only the bundle's folder is searched, so a prompt missing from it throws.
    EXPECT_THROW(LocalModelClient::loadBundledPrompt("rank"), LocalModelError);
    platform::MainBundle::overrideProcessIdentity(std::nullopt);
}

TEST(PromptResources, BothProgramsCarryTheThreeStagePrompts) {
    // The build lays the prompts into both bundles; a missing one would turn
    // the local model off at start-up.
    const auto app = test::binaryDir() / "Kestrovel.app" / "Contents";
    // The helper bundle sits inside the main app bundle, under Library/LoginItems.
    const auto helper = app / "Library" / "LoginItems" / "KestrovelScheduler.app" / "Contents";
    for (const auto& resources : {app / "Resources", helper / "Resources"}) {
        for (const char* name : {"sort", "sort-deep", "rank"}) {
            // loadPrompt throws when a prompt is absent or blank, so a missing file fails the test
            // with an exception.
            const std::string prompt = LocalModelClient::loadPrompt(name, {resources});
            EXPECT_FALSE(prompt.empty()) << resources << " " << name;
        }
    }
    // Each asks for exactly the reply shape its stage parses.
    EXPECT_NE(LocalModelClient::loadPrompt("sort", {app / "Resources"}).find(R"({"verdicts":[)"), std::string::npos);
    EXPECT_NE(LocalModelClient::loadPrompt("sort-deep", {app / "Resources"}).find(R"({"verdicts":[)"),
              std::string::npos);
    // The rank prompt asks for the ordered-id envelope that decodeJSON<RankEnvelope> reads.
    EXPECT_NE(LocalModelClient::loadPrompt("rank", {app / "Resources"}).find(R"({"orderedIds":[)"), std::string::npos);
}

TEST(LocalModelText, HebrewScriptDetection) {
    struct Case {
        std::string text;
        bool hebrew;
    };
    // One Hebrew-block code point anywhere in mixed text is enough. Detection works on decoded
    // code points, and the empty text gives false.
    const std::vector<Case> cases = {
        {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", true},           // שלום
        {"Meeting with \xd7\x93\xd7\xa0\xd7\x94 at 5", true}, // mixed script
        {"Latin \xef\xac\xa0 only", true},                    // U+FB20
        {"\xd7\xbf", true},                                   // U+05FF, unassigned but in the block
        {"\xef\xad\x90", false},                              // U+FB50
        {"\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7", false},  // Arabic
        {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd emoji", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LocalModelClient::containsHebrewScript(c.text), c.hebrew) << c.text;
}

TEST(LocalModelText, CodeFenceStripping) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The ends are trimmed first. Then an opening fence line and its language tag are dropped, and
    // a closing fence is dropped if there is one. A fence in the middle of text is left alone, and
    // a lone fence gives the empty string.
    const std::vector<Case> cases = {
        {"```json\n{}\n```", "{}"},
        {"  \n```json\n{\"a\":1}\n```  \n", "{\"a\":1}"},
        {"```", ""},
        {"```\nA\nB", "A\nB"},
        {"```json\nA\n\nB\n  ```  ", "A\n\nB"},
        {"  text with ``` inside  ", "text with ``` inside"},
        {"{\"verdicts\":[]}", "{\"verdicts\":[]}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LocalModelClient::stripCodeFence(c.in), c.out) << c.in;
}

} // namespace
} // namespace kestrovel
