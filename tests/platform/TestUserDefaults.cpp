/*
 * Tests the plist-backed user defaults and the property-list parser. Each test gets a fresh
 * temporary home, and values written through one instance are expected to land in a per-domain
 * `.plist` file under its Library/Preferences folder, where another instance or a forked process
 * reads them back. The fixture passes the same warning handler to every instance it opens, so a
 * test can count exactly how many warnings a damaged file, a bad domain name or a failed write
 * produced. The last test drives `PropertyList::parse` directly on XML input.
 */
#include "platform/PlistNode.h"
#include "platform/UserDefaults.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <plist/plist.h>

#include <limits>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrovel {
namespace {

namespace fs = std::filesystem;

class PlistFileUserDefaultsTest : public ::testing::Test {
protected:
    test::TempHome home;
    std::vector<std::string> warnings;
    // Captures `this`, so every instance opened through the fixture appends to the one `warnings`
    // list that the assertions inspect.
    PlistFileUserDefaults::WarningHandler warn = [this](const std::string& w) { warnings.push_back(w); };
    fs::path prefs() const { return home.library() / "Preferences"; }
    PlistFileUserDefaults open(const std::string& domain = "app.kestrovel.mac") {
        return PlistFileUserDefaults(domain, {}, warn);
    }
};

TEST_F(PlistFileUserDefaultsTest, ValuesRoundTripThroughTheDomainFile) {
    auto d = open();
    d.setBool("flag", true);
    d.setString("text", "h\u00e9llo");
    d.setDate("when", 1767225600.25);
    d.set("count", PlistValue(std::int64_t{42}));

    const fs::path file = prefs() / "app.kestrovel.mac.plist";
    ASSERT_TRUE(fs::exists(file));
    // Masking with `perms::all` keeps only the nine permission bits: the file must be owner
    // read/write only and the folder owner-only.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(prefs()).permissions() & fs::perms::all, fs::perms::owner_all);

    // A separate instance has no in-memory copy of `d`'s writes, so every value checked below has
    // passed through the file.
    auto again = open(); // a second process's view
    EXPECT_TRUE(again.boolValue("flag"));
    EXPECT_EQ(again.string("text"), "h\u00e9llo");
    ASSERT_TRUE(again.date("when"));
    EXPECT_NEAR(*again.date("when"), 1767225600.25, 1e-6);
    // An integer is not handed back as text, yet `boolValue` still reads the same 42 as true
    // because it is nonzero.
    EXPECT_EQ(again.string("count"), std::nullopt); // not text
    EXPECT_TRUE(again.boolValue("count"));
    EXPECT_FALSE(again.hasValue("missing"));

    again.removeObject("flag");
    // Removing through `again` must be visible through `d`, so `d` cannot answer from a stale copy
    // of the file.
    EXPECT_FALSE(d.hasValue("flag"));
    EXPECT_TRUE(warnings.empty());
}

TEST_F(PlistFileUserDefaultsTest, BoolValueReadsNumbersAndTextsLikeTheMac) {
    auto d = open();
    // Numbers count as true when nonzero, the texts "YES", "true" and "1" count as true, while
    // "no", the empty text and a date read false.
    const std::vector<std::pair<PlistValue, bool>> cases = {
        {PlistValue(true), true},
        {PlistValue(false), false},
        {PlistValue(std::int64_t{0}), false},
        {PlistValue(std::int64_t{2}), true},
        {PlistValue("YES"), true},
        {PlistValue("true"), true},
        {PlistValue("1"), true},
        {PlistValue("no"), false},
        {PlistValue(""), false},
        {PlistValue(PlistDate{1}), false},
    };
    // Each round overwrites the same key, so every check sees only the value just set.
    for (const auto& [value, expected] : cases) {
        d.set("k", value);
        EXPECT_EQ(d.boolValue("k"), expected);
    }
}

TEST_F(PlistFileUserDefaultsTest, DamagedFileReadsEmptyWithOneWarningAndNextWriteReplacesIt) {
    fs::create_directories(prefs());
    const fs::path file = prefs() / "app.kestrovel.mac.plist";
    // A binary plist cut short, as a crash during a foreign write leaves it.
    PlistNode full =
        PlistNode::fromValue(PlistValue(PlistValue::Dictionary{{"a", PlistValue("x")}, {"b", PlistValue(true)}}));
    const std::string bytes = full.toBinary();
    // Keeping only the first half of the bytes leaves a header with no complete body, which must
    // not parse.
    test::writeFile(file, bytes.substr(0, bytes.size() / 2));

    auto d = open();
    EXPECT_FALSE(d.hasValue("a"));
    EXPECT_FALSE(d.boolValue("b"));
    EXPECT_EQ(d.string("a"), std::nullopt);
    // Three reads of the damaged file produce one warning, not one per query.
    EXPECT_EQ(warnings.size(), 1u);

    d.setString("fresh", "1");
    EXPECT_EQ(d.string("fresh"), "1");
    // The write that replaces the damaged file adds no further warning.
    EXPECT_EQ(warnings.size(), 1u);
    auto parsed = PropertyList::readFile(file);
    ASSERT_TRUE(parsed && parsed->asDictionary());
    // Only "fresh" is left: nothing from the damaged content is carried into the rewritten file.
    EXPECT_EQ(parsed->asDictionary()->size(), 1u);
    // No temporary files are left next to it.
    for (const auto& e : fs::directory_iterator(prefs()))
        EXPECT_TRUE(e.path().filename() == "app.kestrovel.mac.plist" ||
                    e.path().filename() == "app.kestrovel.mac.plist.lock")
            << e.path();
}

TEST_F(PlistFileUserDefaultsTest, GarbageAndNonDictionaryRootsAlsoReadEmpty) {
    fs::create_directories(prefs());
    const fs::path file = prefs() / "app.kestrovel.mac.plist";
    // Plain text, a bare binary-plist header, and a valid binary plist whose root is a string
    // rather than a dictionary.
    for (const std::string& content : {std::string("not a plist at all"), std::string("bplist00"),
                                       PlistNode::fromValue(PlistValue("x")).toBinary()}) {
        // Cleared each round so the single expected warning is counted for that content alone.
        warnings.clear();
        test::writeFile(file, content);
        auto d = open();
        EXPECT_FALSE(d.hasValue("x"));
        EXPECT_EQ(warnings.size(), 1u);
    }
}

// Builds the file with libplist directly, putting in a UID node and a nested dictionary holding
// data, then checks that a rewrite from setting one bool keeps both.
TEST_F(PlistFileUserDefaultsTest, KeysOfKindsWeDoNotModelSurviveARewrite) {
    fs::create_directories(prefs());
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "uid", plist_new_uid(7));
    plist_t nested = plist_new_dict();
    // The byte string contains a NUL, so its length of 2 is passed explicitly.
    plist_dict_set_item(nested, "blob", plist_new_data("\x00\x01", 2));
    plist_dict_set_item(root, "nested", nested);
    PlistNode node(root);
    test::writeFile(prefs() / "app.kestrovel.mac.plist", node.toBinary());

    auto d = open();
    d.setBool("appConfig.isPaused", true);

    const std::string after = test::readFile(prefs() / "app.kestrovel.mac.plist");
    PlistNode reread = PlistNode::parse(after);
    ASSERT_TRUE(reread.isDictionary());
    // The UID is read through the raw libplist node rather than through the defaults API.
    plist_t uid = plist_dict_get_item(static_cast<plist_t>(reread.get()), "uid");
    ASSERT_NE(uid, nullptr);
    ASSERT_EQ(plist_get_node_type(uid), PLIST_UID);
    uint64_t uidValue = 0;
    plist_get_uid_val(uid, &uidValue);
    EXPECT_EQ(uidValue, 7u);
    auto nestedValue = d.object("nested");
    ASSERT_TRUE(nestedValue);
    ASSERT_TRUE(nestedValue->find("blob"));
    EXPECT_EQ(nestedValue->find("blob")->asData()->bytes, std::string("\x00\x01", 2));
    EXPECT_TRUE(d.boolValue("appConfig.isPaused"));
}

// Four forked children each write twelve distinct keys through their own instance; the parent then
// expects all 48 keys, so a write that drops another process's key shows up as a missing value.
TEST_F(PlistFileUserDefaultsTest, ForkedWritersOfDifferentKeysLoseNeither) {
    constexpr int kWriters = 4;
    constexpr int kKeysEach = 12;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Children use a no-op handler and leave through `_exit`, which skips atexit handlers
            // and static destructors in the copied process.
            PlistFileUserDefaults d("app.kestrovel.mac", {}, [](const std::string&) {});
            for (int k = 0; k < kKeysEach; ++k)
                d.setString("w" + std::to_string(w) + ".k" + std::to_string(k), std::to_string(k));
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Each child must have exited normally with status 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto d = open();
    for (int w = 0; w < kWriters; ++w)
        for (int k = 0; k < kKeysEach; ++k)
            EXPECT_EQ(d.string("w" + std::to_string(w) + ".k" + std::to_string(k)), std::to_string(k));
    EXPECT_TRUE(warnings.empty());
}

TEST_F(PlistFileUserDefaultsTest, DomainNamesCannotLeaveThePreferencesFolder) {
    for (const std::string bad : {"", ".", "..", "../escape", "a/b"})
        EXPECT_FALSE(PlistFileUserDefaults::isValidDomainName(bad)) << bad;
    EXPECT_TRUE(PlistFileUserDefaults::isValidDomainName("app.kestrovel.mac"));

    // An instance opened with a rejected name discards writes, creates no file outside the
    // Preferences folder and warns once.
    auto d = open("../escape");
    d.setString("k", "v");
    EXPECT_FALSE(d.hasValue("k"));
    EXPECT_FALSE(fs::exists(home.library() / "escape.plist"));
    EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(PlistFileUserDefaultsTest, FailedWriteIsReportedNotSilent) {
    fs::create_directories(home.library());
    // A regular file sits where the Preferences folder belongs, so the folder cannot be created
    // and the write fails.
    test::writeFile(prefs(), "a file where the folder should be");
    auto d = open();
    d.setBool("appConfig.isPaused", true);
    EXPECT_FALSE(d.boolValue("appConfig.isPaused"));
    ASSERT_EQ(warnings.size(), 1u);
    // The warning names the key whose write was lost.
    EXPECT_NE(warnings[0].find("appConfig.isPaused"), std::string::npos);
}

TEST_F(PlistFileUserDefaultsTest, ADateTheFileCannotHoldIsRefusedAndTheFileKept) {
    auto d = open();
    d.setString("text", "kept");
    d.setDate("when", 1e12); // far beyond 32-bit seconds, still a date
    // NaN cannot be stored as a date, so this second write is refused, while the earlier 1e12 and
    // the "text" key stay in the file.
    d.setDate("when", std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(d.date("when"), 1e12);
    EXPECT_EQ(d.string("text"), "kept");
    ASSERT_EQ(warnings.size(), 1u);
    // The warning quotes the refused key and says it was not saved.
    EXPECT_NE(warnings[0].find("\"when\" not saved"), std::string::npos) << warnings[0];
}

TEST(PropertyListTest, XmlInfoPlistParsesAndDeepNestingIsRefused) {
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>app.kestrovel.mac</string>
<key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key><array><string>kv</string></array></dict></array>
</dict></plist>)";
    auto v = PropertyList::parse(xml);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v->find("CFBundleIdentifier")->asString(), "app.kestrovel.mac");

    std::string deep = "<plist version=\"1.0\">";
    for (int i = 0; i < 200; ++i)
        deep += "<array>";
    for (int i = 0; i < 200; ++i)
        deep += "</array>";
    deep += "</plist>";
    // Two hundred nested arrays are refused outright, and empty input also parses to nothing.
    EXPECT_EQ(PropertyList::parse(deep), std::nullopt);
    EXPECT_EQ(PropertyList::parse(""), std::nullopt);
}

} // namespace
} // namespace kestrovel
