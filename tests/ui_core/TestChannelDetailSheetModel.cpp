// The channel detail sheet's logic: its permission text per channel, the last
// read from the run history, the refresh with and without the Automation
// probe, and the relaunch failure.

#include "support/SettingsTestKit.h"

#include "platform/UserDefaults.h"
#include "settings/ChannelDetailSheetModel.h"
#include "sources/ChannelProvider.h"
#include "sources/MailIndexError.h"
#include "sources/MessagesSender.h"

#include <gtest/gtest.h>

#include <future>

using namespace kestrovel;
using namespace kestrovel::test;

namespace {

// latestItemDate() returns whatever answer gives, 1.0 by default, and a test makes it throw to
// play a reader error.
class ScriptedReader final : public ChannelLatestItemDateProviding {
public:
    std::function<std::optional<double>()> answer = [] { return std::optional<double>(1.0); };
    std::string channelId() const override { return "scripted"; }
    std::string displayName() const override { return "Scripted"; }
    std::vector<ChannelMetadataItem> listSince(double) override { return {}; }
    std::optional<double> latestItemDate() override { return answer(); }
};

// The readers are shared pointers, so a test can change a reader's answer after a sheet holding it
// has been opened.
struct Sheet {
    TempHome home;
    FakeSettingsServices services{home.path()};
    ManualDispatch dispatch;
    std::shared_ptr<ScriptedReader> mail = std::make_shared<ScriptedReader>();
    std::shared_ptr<ScriptedReader> messages = std::make_shared<ScriptedReader>();
    std::shared_ptr<ScriptedReader> notifications = std::make_shared<ScriptedReader>();

    // The last descriptor whose id matches wins, and an id that matches nothing leaves a default
    // descriptor.
    std::unique_ptr<ChannelDetailSheetModel> open(const std::string& id) {
        ChannelDescriptor d;
        for (const auto& c : ChannelDescriptor::allChannels())
            if (c.id == id) d = c;
        return std::make_unique<ChannelDetailSheetModel>(
            d, services, dispatch.dispatch(), ChannelDetailSheetModel::Providers{mail, messages, notifications});
    }
    // drainUntil returning false, meaning the model stayed busy, fails the test here.
    void settle(ChannelDetailSheetModel& m) {
        ASSERT_TRUE(dispatch.drainUntil([&] { return !m.busy(); }));
    }
};

} // namespace

TEST(ChannelDetailSheetModel, PermissionTextsPerChannelBeforeAndAfterTheFirstRefresh) {
    Sheet s;
    auto mail = s.open("apple_mail");
    auto calendar = s.open("calendar");
    // Before any refresh, mail shows a checking state, while calendar shows its not-granted text
    // straight away.
    EXPECT_EQ(mail->shownPermissionText(), "Checking");
    EXPECT_EQ(calendar->shownPermissionText(), "Optional \xC2\xB7 Not Granted");

    struct Case {
        std::function<std::optional<double>()> answer;
        std::string shown;
        bool hint;
    };
    // An empty date counts as connected. Each mail error maps to its own text, and only the
    // not-found error shows the mail account hint.
    const std::vector<Case> cases{
        {[] { return std::optional<double>(); }, "Connected", false},
        {[]() -> std::optional<double> { throw MailIndexError::locked(); }, "Granted \xC2\xB7 Temporarily Busy", false},
        {[]() -> std::optional<double> { throw MailIndexError::permissionDenied(); }, "Permission Needed", false},
        {[]() -> std::optional<double> { throw MailIndexError::notFound(); }, "Not Configured", true},
        {[]() -> std::optional<double> { throw MailIndexError::schemaMismatch("v2"); }, "Error", false},
    };
    // The same sheet is refreshed with false for each case, so no Automation probe takes part.
    for (const auto& c : cases) {
        s.mail->answer = c.answer;
        mail->refresh(false);
        s.settle(*mail);
        EXPECT_EQ(mail->shownPermissionText(), c.shown);
        EXPECT_EQ(mail->showsMailAccountHint(), c.hint);
    }

    // Denied and not determined both give the same not-granted text.
    for (auto permission : {EventKitPermission::denied, EventKitPermission::notDetermined}) {
        s.services.calendar = permission;
        calendar->refresh(false);
        s.settle(*calendar);
        EXPECT_EQ(calendar->shownPermissionText(), "Optional \xC2\xB7 Not Granted");
    }
    // "Allow Calendar": the request, then a refresh that reads it afresh.
    calendar->allowCalendar();
    // After settling, the UI queue is drained as well, so work posted by the request's refresh
    // runs before the checks.
    s.settle(*calendar);
    s.dispatch.drainUi();
    EXPECT_EQ(s.services.calendarRequests, 1);
    EXPECT_EQ(calendar->shownPermissionText(), "Granted");
    EXPECT_FALSE(calendar->showsMailAccountHint());
    // The notifications sheet shows no Automation row.
    EXPECT_FALSE(s.open("notifications")->showsAutomation());
}

TEST(ChannelDetailSheetModel, LastSuccessfulReadIsTheNewestRunListingTheChannel) {
    Sheet s;
    auto sheet = s.open("imessage");
    EXPECT_FALSE(sheet->lastSuccessfulRead());
    // The failed run A at 100 is still expected for imessage ahead of Z at 50. Mail gets B at 200,
    // and C, which lists no channels, counts for none, so notifications has no date.
    s.services.runs = {settingsRun("C", 300, std::nullopt), settingsRun("B", 200, {{"apple_mail"}}),
                       settingsRun("A", 100, {{"imessage", "apple_mail"}}, HeartbeatRun::Status::failed),
                       settingsRun("Z", 50, {{"imessage"}})};
    EXPECT_EQ(sheet->lastSuccessfulRead(), 100);
    EXPECT_EQ(s.open("apple_mail")->lastSuccessfulRead(), 200);
    EXPECT_FALSE(s.open("notifications")->lastSuccessfulRead());
}

TEST(ChannelDetailSheetModel, OpeningNeverProbesAndCheckAgainProbesOnlyMessages) {
    Sheet s;
    {
        // The stored Automation state is written to the temp home's preferences, and the scope
        // ends the file object before the sheet opens.
        PlistFileUserDefaults file("app.kestrovel.mac", s.home.library() / "Preferences", [](const std::string&) {});
        file.setString("appConfig.automationLastKnown", "granted");
    }
    auto sheet = s.open("imessage");
    // Before appear() nothing is read, so the state is unknown. After appear() the stored value
    // shows with zero probes.
    EXPECT_EQ(sheet->shownAutomation(), "Unknown");
    sheet->appear();
    s.dispatch.drainUi();
    s.settle(*sheet);
    EXPECT_EQ(sheet->shownAutomation(), "Granted");
    EXPECT_EQ(s.services.automationProbes, 0);

    struct Case {
        std::function<void()> probe;
        std::string automation;
        std::optional<std::string> error;
    };
    // A denied probe shows Denied with the settings hint. A timeout or any other exception shows
    // Unknown with the sign-in hint, and an empty probe shows Granted with no error.
    const std::vector<Case> cases{
        {[] { throw MessagesSenderError::permissionDenied(); }, "Denied",
         "Enable Messages under Kestrovel in Automation settings, then check again."},
        {[] { throw MessagesSenderError::timedOut(); }, "Unknown",
         "Open Messages and check your sign-in, then try again."},
        {[] { throw std::runtime_error("spawn failed"); }, "Unknown",
         "Open Messages and check your sign-in, then try again."},
        {{}, "Granted", std::nullopt},
    };
    for (const auto& c : cases) {
        s.services.automationProbe = c.probe;
        sheet->refresh(true);
        // The sheet is busy as soon as refresh(true) returns, before any queued work runs.
        EXPECT_TRUE(sheet->busy());
        s.settle(*sheet);
        EXPECT_EQ(sheet->shownAutomation(), c.automation);
        EXPECT_EQ(sheet->errorText(), c.error);
    }
    EXPECT_EQ(s.services.automationProbes, 4);

    // A refresh with true on the other three channels leaves the probe count at 4.
    for (const char* id : {"apple_mail", "calendar", "notifications"}) {
        auto other = s.open(id);
        other->refresh(true);
        s.settle(*other);
    }
    EXPECT_EQ(s.services.automationProbes, 4);

    // Unknown when nothing is stored.
    TempHome fresh;
    FakeSettingsServices services(fresh.path());
    // A fresh home with nothing stored shows Unknown even after appear().
    ChannelDetailSheetModel bare(ChannelDescriptor::allChannels()[1], services, s.dispatch.dispatch(),
                                 {s.mail, s.messages, s.notifications});
    bare.appear();
    s.dispatch.drainUi();
    s.settle(bare);
    EXPECT_EQ(bare.shownAutomation(), "Unknown");
}

TEST(ChannelDetailSheetModel, AHangingProbeLeavesTheSheetResponsiveAndBusy) {
    Sheet s;
    // With real background threads, the probe blocked on the gate does not stop drainUntil from
    // running the rest of the work.
    ManualDispatch threads(ManualDispatch::Background::threads);
    std::promise<void> release;
    auto gate = release.get_future().share();
    // The probe blocks on the shared future until release.set_value() is called.
    s.services.automationProbe = [gate] { gate.wait(); };
    ChannelDetailSheetModel sheet(ChannelDescriptor::allChannels()[1], s.services, threads.dispatch(),
                                  {s.mail, s.messages, s.notifications});
    sheet.refresh(true);
    // The rows are read while the probe hangs: waiting for them (seconds on
    // a busy machine) must not need the probe to return.
    EXPECT_TRUE(threads.drainUntil(
        [&] { return sheet.messages().state().kind == SourceRowState::Kind::connected; }));
    EXPECT_TRUE(sheet.busy());
    // Releasing the gate lets the probe return, so busy clears and Automation reads Granted.
    release.set_value();
    EXPECT_TRUE(threads.drainUntil([&] { return !sheet.busy(); }));
    EXPECT_EQ(sheet.shownAutomation(), "Granted");
}

TEST(ChannelDetailSheetModel, RelaunchAndSettingsLinks) {
    Sheet s;
    auto sheet = s.open("imessage");
    sheet->askRelaunch();
    EXPECT_TRUE(sheet->relaunchAsked());
    // The opener started, then failed: the sheet learns it after the call.
    std::function<void()> failLater;
    // The stub keeps the failure callback instead of calling it, so the failure arrives only after
    // confirmRelaunch has returned.
    s.services.relaunch = [&](std::function<void()> failed) { failLater = std::move(failed); };
    sheet->confirmRelaunch();
    // Confirming clears the question right away, and no error shows until the failure callback
    // runs.
    EXPECT_FALSE(sheet->relaunchAsked());
    EXPECT_FALSE(sheet->errorText());
    ASSERT_TRUE(failLater);
    failLater();
    EXPECT_EQ(sheet->errorText(), "Couldn\xE2\x80\x99t relaunch. Quit and reopen Kestrovel.");
    // A sheet closed meanwhile is not reached.
    auto closed = s.open("apple_mail");
    // failLater now holds this sheet's callback, and calling it after reset must not reach the
    // destroyed sheet.
    closed->confirmRelaunch();
    closed.reset();
    failLater();

    sheet = s.open("imessage");
    // A relaunch that throws at once gives the same error text as a later failure.
    s.services.relaunch = [](std::function<void()>) { throw std::runtime_error("open failed"); };
    sheet->confirmRelaunch();
    EXPECT_EQ(sheet->errorText(), "Couldn\xE2\x80\x99t relaunch. Quit and reopen Kestrovel.");

    sheet->openFullDiskAccess();
    sheet->openAutomationSettings();
    sheet->openCalendarSettings();
    sheet->openMessages();
    sheet->openInternetAccounts();
    // Three links open settings anchors and two open URLs, and each list is in call order.
    EXPECT_EQ(s.services.openedAnchors,
              (std::vector<std::string>{"Privacy_AllFiles", "Privacy_Automation", "Privacy_Calendars"}));
    EXPECT_EQ(s.services.openedURLs,
              (std::vector<std::string>{"messages://", "x-apple.systempreferences:com.apple.preferences."
                                                       "internetaccounts"}));
}
