// The instructions editor: its cap and counter in user-perceived characters,
// the example templates and the last-change line, over a real AppConfig.

#include "support/SettingsTestKit.h"

#include "foundation/Text.h"
#include "platform/UserDefaults.h"
#include "settings/InstructionsPaneModel.h"

#include <gtest/gtest.h>

using namespace kestrovel;
using namespace kestrovel::test;
using Field = InstructionsPaneModel::Field;

namespace {

std::string repeated(const std::string& unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += unit;
    return s;
}

} // namespace

// Each edit goes through the model into the config, and the test reads it back there. The cap is
// 3000 perceived characters, and the counter turns red from exactly 3000.
TEST(InstructionsPaneModel, CapAndCounterCountPerceivedCharacters) {
    TempHome home;
    FakeSettingsServices services(home.path());
    InstructionsPaneModel model(services.config());

    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // ZWJ
    const std::string accented = "e\xCC\x81\xCC\xA3";                                                      // ẹ́
    const std::string flag = "\xF0\x9F\x87\xB3\xF0\x9F\x87\xB1";
    struct Case {
        std::string pasted;
        std::size_t stored;
        std::string counter;
        bool red;
    };
    // Each unit counts as one character whatever its byte length. 3001 joined units are cut to
    // 3000, 2999 accented units stay whole, a very long paste of the flag unit is cut to 3000, and
    // empty text counts 0.
    const std::vector<Case> cases{
        {repeated("a", 2999), 2999, "2999 / 3000", false},
        {repeated("a", 3000), 3000, "3000 / 3000", true},
        {repeated("a", 5000), 3000, "3000 / 3000", true},
        {repeated(family, 3001), 3000, "3000 / 3000", true},
        {repeated(accented, 2999), 2999, "2999 / 3000", false},
        {repeated(flag, 100000), 3000, "3000 / 3000", true},
        {"", 0, "0 / 3000", false},
    };
    for (const auto& c : cases) {
        model.edit(Field::dontAlert, c.pasted);
        EXPECT_EQ(text::characterCount(services.config().userInstructionsDontAlert()), c.stored);
        EXPECT_EQ(model.counterText(Field::dontAlert), c.counter);
        EXPECT_EQ(model.counterAtLimit(Field::dontAlert), c.red);
    }
    // A cut never splits a character.
    model.edit(Field::alert, repeated(family, 3001));
    EXPECT_EQ(services.config().userInstructionsAlert(), repeated(family, 3000));

    // Invalid bytes become U+FFFD before counting.
    model.edit(Field::alert, std::string("ok\xFF\xFE", 4));
    EXPECT_TRUE(text::isValidUtf8(services.config().userInstructionsAlert()));
    // The two letters plus two replacement characters count as four.
    EXPECT_EQ(model.counterText(Field::alert), "4 / 3000");
}

TEST(InstructionsPaneModel, LongStoredValueShowsWholeUntilTheNextEdit) {
    TempHome home;
    {
        // The writer is destroyed at the end of this block, before the services open the same
        // preferences.
        PlistFileUserDefaults file("app.kestrovel.mac", home.library() / "Preferences", [](const std::string&) {});
        file.setString("appConfig.userInstructions.alert", repeated("b", 3200));
    }
    FakeSettingsServices services(home.path());
    InstructionsPaneModel model(services.config());
    // A stored value past the cap loads whole and shows an over-limit counter in red.
    EXPECT_EQ(model.text(Field::alert).size(), 3200u);
    EXPECT_EQ(model.counterText(Field::alert), "3200 / 3000");
    EXPECT_TRUE(model.counterAtLimit(Field::alert));
    model.edit(Field::alert, model.text(Field::alert) + "c");
    // The next edit cuts it to the cap, dropping the typed character along with the excess.
    EXPECT_EQ(model.text(Field::alert), repeated("b", 3000));
}

TEST(InstructionsPaneModel, EditsStampTheChangeTimeAndTemplatesAskFirst) {
    TempHome home;
    FakeSettingsServices services(home.path());
    auto& config = services.config();
    InstructionsPaneModel model(config);
    // Nothing has been stamped yet, so there is no last-updated line.
    EXPECT_FALSE(model.lastUpdatedText(1767225600));

    model.edit(Field::alert, "x");
    // Any edit stamps the change time, even one that sets the field back to empty.
    model.edit(Field::alert, "");
    EXPECT_EQ(model.text(Field::alert), "");
    ASSERT_TRUE(config.userInstructionsUpdatedAt());
    const double stamped = *config.userInstructionsUpdatedAt();
    // 300 seconds after the stamp reads as 5 minutes.
    EXPECT_EQ(*model.lastUpdatedText(stamped + 300), "Last updated 5 minutes ago");

    config.setUserInstructionsDontAlert("keep me");
    model.edit(Field::alert, "mine");
    // Picking an example only stages it; nothing is written until it is applied.
    model.pickExample(InstructionsPaneModel::familyExample);
    ASSERT_TRUE(model.pendingExample());
    // A marker value that shows whether cancel or apply writes a new stamp.
    config.setUserInstructionsUpdatedAt(1.0);
    model.cancelPendingExample();
    EXPECT_FALSE(model.pendingExample());
    EXPECT_EQ(model.text(Field::alert), "mine");
    EXPECT_EQ(config.userInstructionsUpdatedAt(), 1.0);

    model.pickExample(InstructionsPaneModel::workExample);
    model.applyPendingExample();
    // Applying writes only the alert field, leaves the other field alone, and restamps the change
    // time.
    EXPECT_EQ(model.text(Field::alert), InstructionsPaneModel::workExample);
    EXPECT_EQ(model.text(Field::dontAlert), "keep me");
    EXPECT_NE(config.userInstructionsUpdatedAt(), 1.0);
    EXPECT_FALSE(model.pendingExample());

    // Confirming the example the field already holds still stores it.
    config.setUserInstructionsUpdatedAt(1.0);
    model.pickExample(InstructionsPaneModel::workExample);
    model.applyPendingExample();
    EXPECT_NE(config.userInstructionsUpdatedAt(), 1.0);
}

TEST(InstructionsPaneModel, RelativeTimeAndPlaceholders) {
    const double now = 1767225600;
    // Each gap is shown in one whole unit, in the singular for one: 60 seconds is a minute, 7200
    // seconds two hours, three days of seconds three days, and short gaps stay in seconds.
    EXPECT_EQ(InstructionsPaneModel::relativeTime(now - 60, now), "1 minute ago");
    EXPECT_EQ(InstructionsPaneModel::relativeTime(now - 7200, now), "2 hours ago");
    EXPECT_EQ(InstructionsPaneModel::relativeTime(now - 3 * 86400, now), "3 days ago");
    EXPECT_EQ(InstructionsPaneModel::relativeTime(now - 5, now), "5 seconds ago");
    // Both placeholders have fixed lengths in perceived characters.
    EXPECT_EQ(text::characterCount(InstructionsPaneModel::placeholder(Field::alert)), 155u);
    EXPECT_EQ(text::characterCount(InstructionsPaneModel::placeholder(Field::dontAlert)), 120u);
}
