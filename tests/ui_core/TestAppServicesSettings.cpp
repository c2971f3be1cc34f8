// The settings models bound to the real service container over its stand-in
// services: history removal through the real store, the pane request,
// unlocking a locked keyring, and the UI thread never waiting for a worker.

#include "support/AppServicesTestKit.h"

#include "foundation/store/HeartbeatStateStore.h"
#include "settings/AccountPaneModel.h"
#include "settings/AppServicesSettings.h"
#include "settings/ConnectionsPaneModel.h"
#include "settings/PrivacyPaneModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrovel::test {
namespace {

class AppServicesSettingsTest : public AppServicesHarness {
protected:
    ViewDispatch dispatch() {
        ViewDispatch d;
        d.background = [this](ViewDispatch::Task task) { m_workers.emplace_back(std::move(task)); };
        d.ui = [this](ViewDispatch::Task task) { ui->post(std::move(task)); };
        return d;
    }
    ~AppServicesSettingsTest() override {
        for (auto& t : m_workers)
            t.join();
    }
    std::vector<std::thread> m_workers;
};

TEST_F(AppServicesSettingsTest, HistoryRemovalAndPaneRequestGoThroughTheContainer) {
    auto services = makeSettled();
    for (int i = 1; i <= 3; ++i)
        store->recordRun(makeRun("A0000000-0000-0000-0000-00000000000" + std::to_string(i), clock->now() - 100 * i,
                                 HeartbeatRun::Status::success));
    bool refreshed = false;
    services->refreshRuns([&] { refreshed = true; });
    settle([&] { return refreshed; });
    ASSERT_EQ(services->recentRuns().size(), 3u);

    AppServicesSettings settings(services, ui, {});
    PrivacyPaneModel privacy(settings, dispatch());
    privacy.askDelete();
    privacy.confirmDelete();
    settle([&] { return privacy.lastDeleteOutcome().has_value(); });
    EXPECT_EQ(privacy.outcomeText(), "Removed 3 records");
    EXPECT_TRUE(services->recentRuns().empty());
    EXPECT_TRUE(store->recentRuns(50).empty());

    int notices = 0;
    ServicesSubscription subscription(settings, [&] { ++notices; });
    AccountPaneModel account(settings, dispatch());
    account.openConnections();
    EXPECT_EQ(services->requestedSettingsPane(), SettingsPane::connections);
    EXPECT_EQ(settings.requestedSettingsPane(), SettingsPane::connections);
    EXPECT_GE(notices, 1);
    EXPECT_EQ(settings.schedulerAgentStatusName(), std::string(displayName(services->schedulerAgentStatus())));
}

TEST_F(AppServicesSettingsTest, ASettingChangedElsewhereReachesTheObserversAndTheOpenPanes) {
    auto services = makeSettled();
    auto& config = *services->config();
    config.setUserIMessageHandle("me@example.com");
    config.setIMessageDeliveryUnverified(false);
    {
        AppServicesSettings settings(services, ui, {});
        int notices = 0;
        ServicesSubscription subscription(settings, [&] { ++notices; });
        ConnectionsPaneModel connections(settings, dispatch());
        int paneNotices = 0;
        connections.addObserver([&] { ++paneNotices; });

        // As the onboarding window does when the test delivery is confirmed.
        config.acceptLegalDisclosure();
        EXPECT_GE(notices, 1);
        config.setIMessageDeliveryUnverified(true);
        EXPECT_GE(paneNotices, 1);
        EXPECT_TRUE(connections.showsDeliveryUnverified());
    }
    // The settings outlive no window: a later change reaches nothing freed.
    config.setIMessageDeliveryUnverified(false);
}

TEST_F(AppServicesSettingsTest, UnlockingTheKeyringFromTheAccountPaneSignsBackIn) {
    auto services = makeKeyringLocked();
    AppServicesSettings settings(services, ui, {});
    int notices = 0;
    ServicesSubscription subscription(settings, [&] { ++notices; });
    // The pane's worker returns once the container's unlock has finished.
    std::atomic<bool> returned{false};
    ViewDispatch d = dispatch();
    d.background = [queue = d.background, &returned](ViewDispatch::Task task) {
        queue([task = std::move(task), &returned] {
            task();
            returned = true;
        });
    };
    AccountPaneModel account(settings, d);
    EXPECT_TRUE(settings.keyringLocked());
    EXPECT_EQ(account.phase(), AccountPaneModel::Phase::keyringLocked);

    // The person accepts the desktop's prompt; meanwhile this thread keeps
    // serving the UI.
    keychain->answerPrompts(true);
    account.unlockKeyring();
    settle([&] { return returned.load() && services->isSignedIn(); });
    EXPECT_EQ(keychain->prompts(), 1);
    EXPECT_FALSE(settings.keyringLocked());
    EXPECT_EQ(account.phase(), AccountPaneModel::Phase::signedInIdle);
    EXPECT_GE(notices, 1);
}

} // namespace
} // namespace kestrovel::test
