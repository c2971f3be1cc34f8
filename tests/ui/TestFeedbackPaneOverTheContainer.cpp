// The feedback pane bound to the real container: the excerpt from this
// application's log folder, the report through the session's token to the
// heartbeat stand-in, the text kept until the service took it.

#include "onboarding/views/FeedbackPane.h"

#include "foundation/AppConfig.h"
#include "foundation/FileLogSink.h"
#include "foundation/JSONCoders.h"
#include "foundation/Log.h"
#include "onboarding/AppServicesOnboarding.h"
#include "onboarding/QtTaskRunner.h"
#include "support/AppServicesTestKit.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

// Fontconfig keeps its pattern cache for the life of the process; that is
// not ours to free.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace kestrovel {
namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "ui_TestFeedbackPaneOverTheContainer";
        static char* argv[] = {name, nullptr};
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        m_app = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { m_app.reset(); }

private:
    std::unique_ptr<QApplication> m_app;
};
[[maybe_unused]] auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class FeedbackPaneOverTheContainer : public test::AppServicesHarness {
protected:
    // Plays both UI threads: Qt's event loop and the container's executor.
    void waitFor(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            QApplication::processEvents();
            ui->runUntil(done, 0.02);
        }
        ASSERT_TRUE(done());
    }
};

TEST_F(FeedbackPaneOverTheContainer, AReportCarriesTheMessageTheExcerptAndTheBuild) {
    Log::info("[feedback] what the excerpt shows");
    ASSERT_TRUE(FileLogSink::shared().flush());
    authClient->onSignIn = [] {
        return AuthSession{"access", "refresh", 1767258000.0 + 3600, "USER-1", "ada@example.com", std::nullopt};
    };
    auto services = makeSettled();
    bool signedIn = false;
    services->signInWithGoogle([&] { signedIn = true; });
    settle([&] { return signedIn; });
    server.acceptToken("access");

    QObject context;
    QtTaskRunner runner(&context);
    auto pane = std::make_unique<FeedbackPane>(
        FeedbackPane::servicesFor(
            services, AppServicesOnboarding::feedbackAppVersion([](const std::string&) { return std::nullopt; }),
            AppConfig::buildMode()),
        runner);
    pane->show();
    waitFor([&] { return !pane->excerptEditor()->toPlainText().isEmpty(); });
    EXPECT_TRUE(pane->excerptEditor()->toPlainText().contains("[feedback] what the excerpt shows"));

    // The service refuses first: the text stays for a retry.
    server.script("POST", "/feedback", {{500, "{}", 0, false, "application/json", {{"Connection", "close"}}}});
    pane->messageEditor()->setPlainText("  Nothing arrived  ");
    pane->sendButton()->click();
    EXPECT_FALSE(pane->sendButton()->isEnabled());
    waitFor([&] { return pane->model().status() != FeedbackPaneModel::Status::sending; });
    EXPECT_EQ(pane->statusLabel()->text(), "Couldn't send: server error 500");
    EXPECT_EQ(pane->messageEditor()->toPlainText(), "  Nothing arrived  ");

    // The last answer closes the connection, so the stand-in stops at once.
    server.script("POST", "/feedback",
                  {{200, R"({"accepted":true,"id":"f-1"})", 0, false, "application/json", {{"Connection", "close"}}}});
    pane->retryButton()->click();
    waitFor([&] { return pane->model().status() != FeedbackPaneModel::Status::sending; });
    EXPECT_EQ(pane->statusLabel()->text(), QString::fromUtf8("Sent \u2014 thanks."));
    EXPECT_EQ(pane->messageEditor()->toPlainText(), "");

    const auto got = server.received("/feedback");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].header("Authorization"), "Bearer access");
    const Json body = JSONCoders::decode(got[1].body);
    EXPECT_EQ(body["message"], "Nothing arrived");
    EXPECT_NE(body["log_excerpt"].get<std::string>().find("[feedback] what the excerpt shows"), std::string::npos);
    EXPECT_EQ(body["last_error_id"], "");
    EXPECT_EQ(body["app_version"],
              AppServicesOnboarding::feedbackAppVersion([](const std::string&) { return std::nullopt; }))
        << "the test program has no bundle: 0+0";
    EXPECT_EQ(body["build_mode"], std::string(rawValue(AppConfig::buildMode())));

    pane.reset();
    QApplication::processEvents();
    drainQuietly();
}

TEST(FeedbackAppVersion, ShortVersionPlusBuildNumber) {
    EXPECT_EQ(AppServicesOnboarding::feedbackAppVersion([](const std::string& key) -> std::optional<std::string> {
                  if (key == "CFBundleShortVersionString") return "1.4";
                  if (key == "CFBundleVersion") return "27";
                  return std::nullopt;
              }),
              "1.4+27");
}

} // namespace
} // namespace kestrovel
