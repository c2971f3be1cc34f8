// The Connections pane's rows and delivery destination, over a real AppConfig
// in a temporary home and the real readers (no source databases there).

#include "support/SettingsTestKit.h"

#include "platform/UserDefaults.h"
#include "settings/ChannelDescriptor.h"
#include "settings/ConnectionsPaneModel.h"
#include "settings/DeliveryDestination.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace kestrovel;
using namespace kestrovel::test;

TEST(DeliveryDestination, ValidationTable) {
    struct Case {
        const char* text;
        bool valid;
    };
    const std::vector<Case> cases{
        {"me@example.com", true},
        {"  me@example.com \n", true},
        {"me@example", false},
        {"me@example.", false},
        {"me@@example.com", false},
        {"a@b@example.com", false},
        {"my name@example.com", false},
        {"@example.com", false},
        {"+1 (555) 123-4567", true},
        {"+15551234567", true},
        {"+12345", false},
        {"+1234567", true},
        {"+123456789012345", true},
        {"+1234567890123456", false},
        {"15551234567", false},
        {"+1.555.123.4567", false},
        {"+\xEF\xBC\x91\xEF\xBC\x95\xEF\xBC\x95\xEF\xBC\x95\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94", true},
        {"\xE2\x80\x8F+15551234567", false},
        {"+1555\xE2\x80\x8F"
         "1234567",
         false},
        {"", false},
        {"   ", false},
        {"+", false},
        {"+1 555 123 4567 ext 9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(delivery::validDestination(c.text), c.valid) << '"' << c.text << '"';
}

TEST(DeliveryDestination, LongInputIsRefusedBeforeThePattern) {
    // No address or phone number is this long, however well formed.
    EXPECT_TRUE(delivery::validDestination(std::string(240, 'a') + "@example.com"));
    EXPECT_FALSE(delivery::validDestination(std::string(600, 'a') + "@example.com"));
    EXPECT_FALSE(delivery::validDestination("+1" + std::string(600, ' ') + "5551234567"));

    // Junk the pattern takes quadratic time over; the check runs per keystroke
    // on the UI thread. The bound is only a backstop against a hang.
    std::string junk = "a@";
    while (junk.size() < (1u << 20))
        junk += "b.";
    junk += "@";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(delivery::validDestination(junk));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

namespace {

struct Pane {
    TempHome home;
    FakeSettingsServices services{home.path()};
    ManualDispatch dispatch;
};

} // namespace

TEST(ConnectionsPaneModel, RowsReadNotConnectedThenTheirStatesAfterRefresh) {
    Pane p;
    ConnectionsPaneModel model(p.services, p.dispatch.dispatch());
    const auto rows = ChannelDescriptor::freeChannels();
    std::vector<std::string> words;
    for (const auto& c : rows)
        words.push_back(model.statusWord(c));
    EXPECT_EQ(words, (std::vector<std::string>{"Not connected", "Not connected", "Optional", "Not connected"}));

    p.services.calendar = EventKitPermission::denied;
    bool done = false;
    int notices = 0;
    model.addObserver([&] { ++notices; });
    model.refreshStatuses([&] { done = true; });
    EXPECT_TRUE(p.dispatch.drainUntil([&] { return done; }));
    // Each row, then the calendar permission.
    EXPECT_EQ(notices, 4);
    // No databases in the temporary home: not configured.
    EXPECT_EQ(model.mail().state(), SourceRowState::notConfigured());
    EXPECT_EQ(model.statusWord(rows[2]), "Optional");

    p.services.calendar = EventKitPermission::granted;
    done = false;
    model.refreshStatuses([&] { done = true; });
    EXPECT_TRUE(p.dispatch.drainUntil([&] { return done; }));
    EXPECT_EQ(model.statusWord(rows[2]), "Connected");
}

TEST(ConnectionsPaneModel, DestinationEditingSavingAndTestDelivery) {
    Pane p;
    auto& config = p.services.config();
    config.setUserIMessageHandle("me@example.com");
    config.setIMessageDeliveryUnverified(false);
    ConnectionsPaneModel model(p.services, p.dispatch.dispatch());
    // The field starts from the saved destination.
    EXPECT_EQ(model.destination(), "me@example.com");
    EXPECT_FALSE(model.canSaveDestination());
    EXPECT_TRUE(model.canTestDelivery());
    EXPECT_FALSE(model.showsInvalidDestination());

    model.setDestination("me@example");
    EXPECT_TRUE(model.showsInvalidDestination());
    EXPECT_FALSE(model.canSaveDestination());
    model.setDestination("me@example.org");
    EXPECT_FALSE(model.showsInvalidDestination());
    EXPECT_TRUE(model.canSaveDestination());
    model.setDestination("   ");
    EXPECT_TRUE(model.showsInvalidDestination());
    model.setDestination("");
    EXPECT_FALSE(model.showsInvalidDestination());
    EXPECT_FALSE(model.canSaveDestination());

    // Saved trimmed; the field keeps its spaces, so saving stays possible.
    model.setDestination(" new@example.org ");
    model.saveDestination();
    EXPECT_EQ(config.userIMessageHandle(), "new@example.org");
    EXPECT_EQ(model.destination(), " new@example.org ");
    EXPECT_TRUE(model.canSaveDestination());
    EXPECT_TRUE(model.showsDeliveryUnverified());
    // Stored in the settings file, where the helper reads it.
    PlistFileUserDefaults file("app.kestrovel.mac", p.home.library() / "Preferences", [](const std::string&) {});
    EXPECT_EQ(file.string("appConfig.userIMessageHandle"), "new@example.org");

    // Saving the same value again leaves the flag as it is.
    config.setIMessageDeliveryUnverified(false);
    model.saveDestination();
    EXPECT_FALSE(model.showsDeliveryUnverified());

    // An unsaved edit is not handed on: the test uses the saved destination.
    model.setDestination("+1 555 000 1111");
    model.testDelivery();
    EXPECT_TRUE(p.services.verifyingDeliveryOnly);
    EXPECT_EQ(config.onboardingStep(), OnboardingStep::test);
    EXPECT_EQ(p.services.onboardingOpened, 1);
    EXPECT_EQ(config.userIMessageHandle(), "new@example.org");

    // An invalid saved destination cannot be tested.
    config.setUserIMessageHandle("+12");
    EXPECT_FALSE(model.canTestDelivery());
}
