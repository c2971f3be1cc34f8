// The shell bound to the real container (its stand-in services, the real
// store in a temporary home, a manual UI executor): what the container
// publishes reaches the popover and the activity window, the popover's
// commands become container operations, and the coverage refresh of a
// partial check goes through the source row models.

#include "app/views/AppServicesBinding.h"
#include "app/views/AppShell.h"
#include "support/AppServicesTestKit.h"

#include "foundation/Log.h"
#include "settings/SourceRowModel.h"
#include "sources/ChannelProvider.h"
#include "sources/MailIndexError.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace kestrovel {
namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "ui_TestAppServicesBinding";
        static char* argv[] = {name, nullptr};
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        m_app = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { m_app.reset(); }

private:
    std::unique_ptr<QApplication> m_app;
};
[[maybe_unused]] auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// A source whose readability the test sets; counts its probes.
class ScriptedSource final : public ChannelLatestItemDateProviding {
public:
    std::string channelId() const override { return "scripted"; }
    std::string displayName() const override { return "Scripted"; }
    std::vector<ChannelMetadataItem> listSince(double) override { return {}; }
    std::optional<double> latestItemDate() override {
        ++probes;
        if (!readable) throw MailIndexError::permissionDenied();
        return 1767250000.0;
    }
    std::atomic<bool> readable{false};
    std::atomic<int> probes{0};
};

class AppServicesBindingTest : public test::AppServicesHarness {
protected:
    PopoverCoverageRefresh::Dependencies coverage() {
        PopoverCoverageRefresh::Dependencies d;
        d.providers = {mail, messages, notifications};
        d.calendarPermission = [this] {
            ++calendarReads;
            return calendarGranted.load() ? EventKitPermission::granted : EventKitPermission::denied;
        };
        // Reads run where the dispatch sends them; results come back through
        // the container's executor, which the test drains.
        d.dispatch.background = [](ViewDispatch::Task task) { task(); };
        d.dispatch.ui = [this](ViewDispatch::Task task) { ui->post(std::move(task)); };
        return d;
    }
    // Container work, then the binding's queued drawing.
    void pump() {
        drainQuietly();
        QApplication::processEvents();
        ui->runPending();
        QApplication::processEvents();
    }
    QStringList popoverTexts() {
        QStringList out;
        for (auto* label : shell->popover()->findChildren<QLabel*>())
            if (label->isVisibleTo(shell->popover())) out << label->text();
        for (auto* button : shell->popover()->findChildren<QPushButton*>())
            if (button->isVisibleTo(shell->popover())) out << button->text();
        return out;
    }
    QPushButton* popoverButton(const QString& text) {
        for (auto* button : shell->popover()->findChildren<QPushButton*>())
            if (button->text() == text) return button;
        return nullptr;
    }
    void bind(const std::shared_ptr<AppServices>& services) {
        shell = std::make_unique<AppShell>(ChannelNaming::catalogue(), nullptr);
        AppServicesBinding::Openers openers;
        openers.openSettings = [this] { ++settingsOpened; };
        openers.openOnboarding = [this] { ++onboardingOpened; };
        binding = std::make_unique<AppServicesBinding>(services, shell.get(), openers, coverage());
    }
    void TearDown() override {
        binding.reset();
        shell.reset();
        QApplication::processEvents();
        drainQuietly();
    }

    std::shared_ptr<ScriptedSource> mail = std::make_shared<ScriptedSource>();
    std::shared_ptr<ScriptedSource> messages = std::make_shared<ScriptedSource>();
    std::shared_ptr<ScriptedSource> notifications = std::make_shared<ScriptedSource>();
    std::atomic<bool> calendarGranted{false};
    std::atomic<int> calendarReads{0};
    int settingsOpened = 0;
    int onboardingOpened = 0;
    std::unique_ptr<AppShell> shell;
    std::unique_ptr<AppServicesBinding> binding;
};

HeartbeatRun partialRun(const std::string& id, double at) {
    auto run = test::makeRun(id, at, HeartbeatRun::Status::partial, "Partial coverage");
    run.channelsRead = std::vector<std::string>{"imessage"};
    run.failedChannelIDs = std::vector<std::string>{"apple_mail", "calendar"};
    return run;
}

TEST_F(AppServicesBindingTest, PublicationsReachThePopoverAndCommandsReachTheContainer) {
    auto services = makeSignedIn();
    bind(services);
    pump();
    EXPECT_EQ(shell->popover()->model().state, PopoverState::firstCheck);
    EXPECT_TRUE(popoverTexts().contains("Ready for your first check."));

    // "Check now" runs a manual check through the container; its run shows.
    ASSERT_TRUE(popoverButton("Check now"));
    popoverButton("Check now")->click();
    settle([&] { return scanEnvironment->manualScans.load() == 1 && !services->recentRuns().empty(); });
    pump();
    EXPECT_NE(shell->popover()->model().state, PopoverState::firstCheck);
    EXPECT_TRUE(shell->popover()->model().lastCheckLine.has_value());

    // "Pause" sets the setting; the popover then offers "Resume".
    ASSERT_TRUE(popoverButton("Pause"));
    popoverButton("Pause")->click();
    EXPECT_TRUE(config->isPaused());
    pump();
    EXPECT_EQ(shell->popover()->model().state, PopoverState::userPaused);
    ASSERT_TRUE(popoverButton("Resume"));
    popoverButton("Resume")->click();
    EXPECT_FALSE(config->isPaused());

    // "What matters to you ›" asks the settings window for its pane.
    ASSERT_TRUE(popoverButton(QString::fromUtf8("What matters to you \u203A")));
    popoverButton(QString::fromUtf8("What matters to you \u203A"))->click();
    EXPECT_EQ(services->requestedSettingsPane(), SettingsPane::whatMatters);
    EXPECT_EQ(settingsOpened, 1);
}

TEST_F(AppServicesBindingTest, UnlockAsksTheDesktopAndTheSessionComesBack) {
    auto services = makeKeyringLocked();
    bind(services);
    pump();
    EXPECT_EQ(shell->popover()->model().state, PopoverState::keyringLocked);
    EXPECT_TRUE(popoverTexts().contains("Your keyring is locked."));
    EXPECT_FALSE(popoverButton("Sign in"));
    const QString unlock = QString::fromUtf8("Unlock\u2026");
    ASSERT_TRUE(popoverButton(unlock));

    keychain->answerPrompts(true);
    popoverButton(unlock)->click();
    settle([&] { return services->isSignedIn(); });
    pump();
    EXPECT_EQ(keychain->prompts(), 1);
    EXPECT_EQ(shell->popover()->model().state, PopoverState::firstCheck);
    EXPECT_FALSE(popoverButton(unlock));
}

// From the press of Sign out until it ends, the popover shows it under way
// with Check now disabled.
TEST_F(AppServicesBindingTest, ASignOutShowsInThePopoverUntilItEnds) {
    auto services = makeSignedIn();
    bind(services);
    pump();
    bool done = false;
    services->signOut([&] { done = true; });
    QApplication::processEvents(); // the binding's drawing; the sign-out's end waits for the UI executor
    EXPECT_EQ(shell->popover()->model().state, PopoverState::signingOut);
    EXPECT_TRUE(popoverTexts().contains(QString::fromUtf8("Signing out\u2026")));
    ASSERT_TRUE(popoverButton("Check now"));
    EXPECT_FALSE(popoverButton("Check now")->isEnabled());

    settle([&] { return done; });
    pump();
    EXPECT_EQ(shell->popover()->model().state, PopoverState::signedOut);
}

// The popover is a popup window holding the keyboard grab: a desktop prompt
// asked for while it shows cannot take typing. The keyring's stand-in notes,
// as each prompt comes up, whether the popover was still on screen.
TEST_F(AppServicesBindingTest, ThePopoverIsGoneBeforeAnyPromptItSetsOff) {
    auto services = makeKeyringLocked();
    bind(services);
    std::atomic<bool> onScreen{false};
    std::mutex seenMutex;
    std::vector<bool> onScreenAtPrompt;
    QObject watch;
    QObject::connect(shell.get(), &AppShell::popoverShown, &watch, [&] { onScreen = true; });
    QObject::connect(shell.get(), &AppShell::popoverHidden, &watch, [&] { onScreen = false; });
    keychain->whilePrompting([&] {
        std::lock_guard lock(seenMutex);
        onScreenAtPrompt.push_back(onScreen.load());
    });
    const auto seen = [&] {
        std::lock_guard lock(seenMutex);
        return onScreenAtPrompt;
    };
    const auto showPopover = [&] {
        shell->showPopover();
        pump();
        ASSERT_TRUE(shell->popoverVisible());
        ASSERT_TRUE(onScreen.load());
    };

    // Check now where it will prompt. The keyring-locked state offers only
    // "Unlock…", but the container may find the keyring keeping the session
    // only when the check runs; the command is sent as the popover sends it.
    showPopover();
    ASSERT_TRUE(services->mayAskToUnlock());
    emit shell->popover()->actionTriggered(PopoverAction::checkNow);
    settle([&] { return keychain->prompts() == 1 && !services->isHeartbeatInFlight(); });
    pump();
    EXPECT_EQ(seen(), std::vector<bool>{false});
    EXPECT_FALSE(shell->popoverVisible());

    // "Unlock…", answered: the session comes back.
    showPopover();
    keychain->answerPrompts(true);
    ASSERT_TRUE(popoverButton(QString::fromUtf8("Unlock\u2026")));
    popoverButton(QString::fromUtf8("Unlock\u2026"))->click();
    settle([&] { return services->isSignedIn() && !services->keyringLocked(); });
    pump();
    EXPECT_EQ(seen(), (std::vector<bool>{false, false}));
    EXPECT_FALSE(shell->popoverVisible());

    // A Check now that asks nothing leaves the popover as it was.
    showPopover();
    ASSERT_FALSE(services->mayAskToUnlock());
    ASSERT_TRUE(popoverButton("Check now"));
    popoverButton("Check now")->click();
    settle([&] { return scanEnvironment->manualScans.load() == 1 && !services->isHeartbeatInFlight(); });
    pump();
    EXPECT_TRUE(shell->popoverVisible());
    EXPECT_EQ(keychain->prompts(), 2);
    keychain->whilePrompting({});
}

TEST_F(AppServicesBindingTest, TheActivityWindowFollowsTheRoute) {
    auto services = makeSignedIn();
    bind(services);
    pump();
    services->setResendError(std::string("earlier failure"));
    binding->openCompanion(AppServices::CompanionRoute::signIn());
    EXPECT_FALSE(services->resendError());
    ASSERT_TRUE(shell->activityWindow()->isVisible());
    EXPECT_EQ(shell->activityWindow()->screen(), ActivityScreen::signIn);

    // Clearing the route from outside closes the window.
    services->setCompanionRoute(std::nullopt);
    pump();
    EXPECT_FALSE(shell->activityWindow()->isVisible());
}

// "Open Messages" (popover and delivery help) names an application this
// desktop does not have: like the other such actions it is recorded and
// logged instead of vanishing.
TEST_F(AppServicesBindingTest, OpenMessagesIsRecordedAndLogged) {
    auto services = makeSignedIn();
    bind(services);
    pump();
    std::vector<std::string> lines;
    Log::setObserver([&lines](LogLevel, const std::string& line) { lines.push_back(line); });
    emit shell->popoverAction(PopoverAction::openMessages);
    emit shell->openMessagesRequested();
    Log::setObserver({});
    const std::vector<std::string> messagesApp(2, "file:///System/Applications/Messages.app");
    EXPECT_EQ(binding->workspace().opened(), messagesApp);
    int logged = 0;
    for (const auto& line : lines)
        if (line.find("Messages.app") != std::string::npos) ++logged;
    EXPECT_EQ(logged, 2);
}

TEST_F(AppServicesBindingTest, CoverageRefreshProbesTheRowsWhileThePartialStateShows) {
    store->recordRun(partialRun("C0000000-0000-0000-0000-000000000001", clock->now() - 600));
    auto services = makeSignedIn();
    bind(services);
    pump();
    ASSERT_EQ(shell->popover()->model().state, PopoverState::partial);
    EXPECT_EQ(shell->popover()->model().headline, "The last check ran with 2 sources unavailable.");
    // Nothing is probed while the popover is hidden.
    EXPECT_EQ(mail->probes.load(), 0);

    shell->showPopover();
    pump();
    EXPECT_EQ(mail->probes.load(), 1);
    EXPECT_EQ(messages->probes.load(), 1);
    EXPECT_EQ(notifications->probes.load(), 1);
    EXPECT_EQ(calendarReads.load(), 1);
    EXPECT_TRUE(binding->coverage().coverageChecked());
    EXPECT_EQ(binding->coverage().mail().state().kind, SourceRowState::Kind::permissionDenied);
    ASSERT_TRUE(shell->popover()->model().fixControl);
    EXPECT_EQ(shell->popover()->model().fixControl->title, "Fix Mail access");

    // Every source readable but Calendar: still the fix button.
    for (auto* source : {mail.get(), messages.get(), notifications.get()})
        source->readable = true;
    shell->hidePopover();
    shell->showPopover();
    pump();
    EXPECT_EQ(mail->probes.load(), 2);
    EXPECT_TRUE(shell->popover()->model().fixControl.has_value());

    // Calendar granted too: the sources are back and the detail says so.
    calendarGranted = true;
    shell->hidePopover();
    shell->showPopover();
    pump();
    EXPECT_FALSE(shell->popover()->model().fixControl.has_value());
    EXPECT_EQ(shell->popover()->model().detail,
              "All sources are connected now. The last check\u2019s results may be incomplete.");

    // A newer run that is not partial ends the partial state: no more probes.
    store->recordRun(test::makeRun("C0000000-0000-0000-0000-000000000002", clock->now() - 60,
                                   HeartbeatRun::Status::success, "Nothing to report"));
    services->refreshRuns();
    pump();
    EXPECT_EQ(shell->popover()->model().state, PopoverState::quiet);
    EXPECT_FALSE(binding->coverage().coverageChecked());
    const int probes = mail->probes.load();
    shell->hidePopover();
    shell->showPopover();
    pump();
    EXPECT_EQ(mail->probes.load(), probes);
}

} // namespace
} // namespace kestrovel
