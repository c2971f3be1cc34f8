#include "app/views/AppWindows.h"
#include "onboarding/views/OnboardingWizardView.h"
#include "settings/views/SettingsWindow.h"
#include "support/AppServicesTestKit.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace kestrovel {
namespace {

// One application for the whole run, torn down before static destruction.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "ui_TestAppWindows";
        static char* argv[] = {name, nullptr};
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        m_app = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { m_app.reset(); }

private:
    std::unique_ptr<QApplication> m_app;
};
[[maybe_unused]] auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class AppWindowsTest : public test::AppServicesHarness {};

TEST_F(AppWindowsTest, SettingsOpenerMakesOneWindowOnTheRequestedPane) {
    auto services = makeSettled();
    AppWindows::Hooks hooks;
    hooks.settings.homeDirectory = home.path().string();
    auto windows = std::make_unique<AppWindows>(services, ui, hooks);
    EXPECT_EQ(windows->settingsWindow(), nullptr);

    services->setRequestedSettingsPane(SettingsPane::about);
    windows->openSettings();
    auto* window = windows->settingsWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->shownPane(), SettingsPane::about);
    EXPECT_FALSE(services->requestedSettingsPane().has_value());

    // A second request raises the same window on the newly asked pane.
    window->hide();
    services->setRequestedSettingsPane(SettingsPane::privacy);
    windows->openSettings();
    EXPECT_EQ(windows->settingsWindow(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->shownPane(), SettingsPane::privacy);

    QApplication::processEvents();
    drainQuietly();
    windows.reset();
    QApplication::processEvents();
}

TEST_F(AppWindowsTest, OnboardingOpenerMakesOneWizard) {
    auto services = makeSettled();
    AppWindows::Hooks hooks;
    hooks.settings.homeDirectory = home.path().string();
    auto windows = std::make_unique<AppWindows>(services, ui, hooks);

    windows->openOnboarding();
    auto* wizard = windows->onboardingWindow();
    ASSERT_TRUE(wizard);
    EXPECT_TRUE(wizard->isVisible());
    wizard->hide();
    windows->openOnboarding();
    EXPECT_EQ(windows->onboardingWindow(), wizard);
    EXPECT_TRUE(wizard->isVisible());

    QApplication::processEvents();
    drainQuietly();
    windows.reset();
    QApplication::processEvents();
}

} // namespace
} // namespace kestrovel
