// Kestrovel: the tray application. One composition root: the start-up steps
// in their order, then the tray, the popover and the activity window around
// the service container, torn down in reverse when the user quits.
#include "app/CrashReporter.h"
#include "app/DesktopEntry.h"
#include "app/KestrovelStartUp.h"
#include "app/SentryConfig.h"
#include "app/SoftwareUpdaterController.h"
#include "app/views/AppShell.h"
#include "auth/SignInCallbackChannel.h"
#include "foundation/AppConfig.h"
#include "foundation/CrashReporting.h"
#include "foundation/FileLogSink.h"
#include "foundation/Log.h"
#include "foundation/StandardDefaults.h"
#include "foundation/Telemetry.h"
#include "platform/MainBundle.h"

#include <QApplication>
#include <QMetaObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

using namespace kestrovel;

namespace {

constexpr const char* showRequest = "show";

std::shared_ptr<CrashReporter> startCrashReporting() {
    if (KestrovelStartUp::isRunningTests()) return nullptr;
    const auto plist = SentryConfig::defaultPlistLookup();
    CrashReporter::StartInputs in;
    in.dsn = SentryConfig::loadDSN(plist, *StandardDefaults::standard(), AppConfig::buildMode());
    in.options.release = SentryConfig::releaseName(plist);
    in.options.appVersion = SentryConfig::appVersion(plist);
    in.options.buildNumber = SentryConfig::buildNumber(plist);
    return CrashReporter::start(std::move(in));
}

void startUpdater() {
    const auto plist = SentryConfig::defaultPlistLookup();
    SoftwareUpdaterController::StartInputs in;
    in.isTestHost = KestrovelStartUp::isRunningTests();
    in.buildMode = AppConfig::buildMode();
    in.feedText = plist(SoftwareUpdaterController::feedKey);
    in.hostVersion = SentryConfig::buildNumber(plist);
    SoftwareUpdaterController::shared().start(in);
}

} // namespace

int main(int argc, char** argv) {
    // A second launch (the desktop starting us for the sign-in callback, or
    // the user starting us again) hands its URL or a "show" to the running
    // instance and ends.
    const std::string message = argc > 1 ? std::string(argv[1]) : std::string(showRequest);
    const auto channelPath = SignInCallbackChannel::defaultPath();

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Kestrovel"));

    std::shared_ptr<CrashReporter> reporter;
    std::unique_ptr<AppShell> shell;
    KestrovelStartUp::Steps steps;
    steps.isRunningTests = [] { return KestrovelStartUp::isRunningTests(); };
    steps.startCrashReporting = [&] { reporter = startCrashReporting(); };
    steps.startUpdater = [] { startUpdater(); };
    steps.cleanupOldLogFiles = [] { FileLogSink::shared().cleanupOldFiles(); };
    steps.rotateLogFileIfNeeded = [] { FileLogSink::shared().rotateIfNeeded(); };
    steps.createServices = [&] { shell = std::make_unique<AppShell>(ChannelNaming::localPlaceholder(), nullptr); };
    steps.startServices = [] {};

    std::unique_ptr<SignInCallbackChannel> channel;
    QPointer<QApplication> application(&app);
    AppShell* shellForChannel = nullptr;
    try {
        channel = std::make_unique<SignInCallbackChannel>(channelPath,
                                                          [&shellForChannel, application](const std::string& url) {
                                                              if (url == showRequest) {
                                                                  if (application)
                                                                      QMetaObject::invokeMethod(
                                                                          application,
                                                                          [&shellForChannel] {
                                                                              if (shellForChannel)
                                                                                  shellForChannel->showPopover();
                                                                          },
                                                                          Qt::QueuedConnection);
                                                                  return true;
                                                              }
                                                              return false;
                                                          });
    } catch (const SignInCallbackChannelError& error) {
        if (SignInCallbackChannel::send(channelPath, message)) return 0;
        // A callback nobody was waiting for is dropped; a second tray is never started for it.
        if (message != showRequest) return 1;
        Log::warning(std::string("[app] single-instance channel unavailable: ") + error.what());
    }

    KestrovelStartUp::run(steps);
    shellForChannel = shell.get();

    if (auto exe = platform::MainBundle::executablePath())
        if (!DesktopEntry::install(DesktopEntry::applicationsFolder(), *exe, AppConfig::fallbackURLScheme))
            Log::warning("[app] could not register the sign-in link handler with the desktop");

    QObject::connect(shell.get(), &AppShell::quitClicked, &app, &QApplication::quit);
    shell->showTrayIcon();
    if (!shell->trayIconVisible() || !QSystemTrayIcon::isSystemTrayAvailable()) shell->showPopover();
    Log::info("[app] tray icon shown");

    const int status = app.exec();

    shellForChannel = nullptr;
    channel.reset();
    shell.reset();
    CrashReporting::stop();
    Telemetry::setClient(nullptr);
    reporter.reset();
    FileLogSink::shared().flush();
    return status;
}
