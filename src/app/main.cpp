// Kestrovel: the tray application. One composition root: the start-up steps
// in their order, then the tray, the popover and the activity window around
// the service container, torn down in reverse when the user quits.
#include "app/AppInstance.h"
#include "app/AppRelaunch.h"
#include "app/AppStopSignals.h"
#include "app/BriefFeedbackControlsModel.h"
#include "app/BriefFeedbackSender.h"
#include "app/CrashReporter.h"
#include "app/DesktopEntry.h"
#include "app/KestrovelStartUp.h"
#include "app/views/AppServicesBinding.h"
#include "app/views/AppShell.h"
#include "app/views/AppWindows.h"
#include "app/views/QtUiExecutor.h"
#include "appservices/AppServices.h"
#include "auth/AuthCallbackRouter.h"
#include "foundation/AppConfig.h"
#include "foundation/CrashReporting.h"
#include "foundation/FileLogSink.h"
#include "foundation/Log.h"
#include "foundation/StandardDefaults.h"
#include "foundation/Telemetry.h"
#include "foundation/store/HeartbeatStateStore.h"
#include "onboarding/SystemSettings.h"
#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "platform/SignalName.h"
#include "sources/MessagesSender.h"
#include "uikit/SentryConfig.h"
#include "uikit/SoftwareUpdaterController.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <QUrl>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

using namespace kestrovel;

namespace {

// Logout, shutdown and Ctrl-C end the application the way "Quit" does, so
// the crash-reporting session ends cleanly, the single-instance socket goes
// and the log is flushed. The handler only writes the signal's number to a
// pipe; the event loop reads it, and once the loop has ended, the stop
// signals' own watcher does.
int g_quitPipe[2] = {-1, -1};

extern "C" void onQuitSignal(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    (void)!::write(g_quitPipe[1], &number, 1);
    errno = saved;
}

// Lives as long as the event loop; signals that arrive before it runs are
// read once it does.
std::unique_ptr<QSocketNotifier> quitOnSignals(AppStopSignals& stopSignals) {
    if (::pipe2(g_quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        Log::warning(std::string("[app] quit signals not handled: ") + std::strerror(errno));
        return nullptr;
    }
    auto notifier = std::make_unique<QSocketNotifier>(g_quitPipe[0], QSocketNotifier::Read);
    // One signal at a time: a second one already waiting is a second stop.
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [&stopSignals] {
        unsigned char number = 0;
        if (::read(g_quitPipe[0], &number, 1) == 1) stopSignals.received(number);
    });
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    return notifier;
}

std::shared_ptr<CrashReporter> startCrashReporting() {
    if (KestrovelStartUp::isRunningTests()) return nullptr;
    const auto plist = SentryConfig::defaultPlistLookup();
    CrashReporter::StartInputs in;
    in.dsn = SentryConfig::loadDSN(plist, *StandardDefaults::standard(), AppConfig::buildMode());
    in.options.release = SentryConfig::releaseName(plist);
    in.options.appVersion = SentryConfig::appVersion(plist);
    in.options.buildNumber = SentryConfig::buildNumber(plist);
    in.options.stateFolder = CrashReporter::defaultStateFolder();
    in.options.captureFatalSignals = true;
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

// The run detail's feedback controls over the container's store and the
// service's feedback client.
ActivityWindow::FeedbackFactory feedbackFactory(const std::shared_ptr<AppServices>& services,
                                                const std::shared_ptr<UiExecutor>& ui) {
    std::weak_ptr<AppServices> weak = services;
    return [weak, ui](const HeartbeatRun& run) -> std::shared_ptr<BriefFeedbackController> {
        auto container = weak.lock();
        if (!container) return nullptr;
        auto store = container->environment().store;
        BriefFeedbackController::Dependencies d;
        d.send = briefFeedbackSender(container);
        d.recordedKinds = [store](const std::string& id) {
            if (!store) throw std::runtime_error("no store");
            return store->briefFeedbackKinds(id);
        };
        d.record = [store](const std::string& id, BriefFeedbackKind kind) {
            if (!store) throw std::runtime_error("no store");
            store->recordBriefFeedback(id, kind);
        };
        d.runInBackground = [](std::function<void()> work) { QThreadPool::globalInstance()->start(std::move(work)); };
        d.runOnUi = [ui](std::function<void()> work) { ui->post(std::move(work)); };
        d.after = [ui](double seconds, std::function<void()> work) { ui->postAfter(seconds, std::move(work)); };
        return std::make_shared<BriefFeedbackController>(run.id, d);
    };
}

// What the settings window and the wizard need of the application itself.
AppWindows::Hooks windowHooks(const std::shared_ptr<CrashReporter>& reporter, InstanceHandover handover) {
    const auto plist = SentryConfig::defaultPlistLookup();
    AppWindows::Hooks hooks;
    hooks.quit = [] { QApplication::quit(); };
    hooks.relaunch = [handover = std::move(handover)](std::function<void()> failed) {
        RelaunchThreads threads;
        threads.runInBackground = [](std::function<void()> work) {
            QThreadPool::globalInstance()->start(std::move(work));
        };
        threads.runOnUi = [](std::function<void()> work) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
        };
        relaunchInBackground(
            relaunchCommand(mainBundlePath()), [] { QApplication::quit(); }, handover, threads, std::move(failed));
    };
    auto& s = hooks.settings;
    s.openURL = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
    s.relaunchApp = hooks.relaunch;
    s.terminateApp = hooks.quit;
    s.crashReportingStarted = [reporter] { return reporter != nullptr; };
    s.captureCrashReportMessage = [reporter](const std::string& text) {
        if (reporter) reporter->captureMessage(text);
    };
    s.appVersion = SentryConfig::appVersion(plist);
    s.buildNumber = SentryConfig::buildNumber(plist);
    s.buildMode = AppConfig::buildMode();
    s.homeDirectory = platform::homeDirectory().string();
    return hooks;
}

} // namespace

int main(int argc, char** argv) {
    // A second launch (the desktop starting us for the sign-in callback, or
    // the user starting us again) hands its URL or a "show" to the running
    // instance and ends. That happens before any GUI exists: the desktop may
    // start us where no display can be opened, and the callback must still
    // arrive.
    const std::string message = argc > 1 ? std::string(argv[1]) : std::string(AppInstance::showRequest);

    // Requests that arrive before the event loop runs wait in its queue.
    QObject uiContext;
    auto ui = std::make_shared<QtUiExecutor>(&uiContext);
    auto router = std::make_shared<AuthCallbackRouter>();
    std::shared_ptr<CrashReporter> reporter;
    std::shared_ptr<AppServices> services;
    std::unique_ptr<AppShell> shell;
    std::unique_ptr<AppWindows> windows;
    std::unique_ptr<AppServicesBinding> binding;

    // Sign-in callbacks from a second launch go to the router (any thread);
    // "show" brings the popover up on the GUI thread.
    AppInstance instance(SignInCallbackChannel::defaultPath(), [router, ui, &shell](const std::string& url) {
        if (url == AppInstance::showRequest) {
            ui->post([&shell] {
                if (shell) shell->showPopover();
            });
            return true;
        }
        return router->deliver(url);
    });
    const auto claim = instance.claim(message);
    if (claim.exitStatus) return *claim.exitStatus;

    // Written once the container exists, before anything else reads it.
    std::shared_ptr<MessagesSender> sender;
    AppStopSignals stopSignals({[] { QApplication::quit(); }, [&sender] { return sender && sender->abandonWaits(); }});

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Kestrovel"));
    const auto quitNotifier = quitOnSignals(stopSignals);
    if (claim.channelError) Log::warning("[app] single-instance channel unavailable: " + *claim.channelError);

    KestrovelStartUp::Steps steps;
    steps.isRunningTests = [] { return KestrovelStartUp::isRunningTests(); };
    steps.startCrashReporting = [&] { reporter = startCrashReporting(); };
    steps.startUpdater = [] { startUpdater(); };
    steps.cleanupOldLogFiles = [] { FileLogSink::shared().cleanupOldFiles(); };
    steps.rotateLogFileIfNeeded = [] { FileLogSink::shared().rotateIfNeeded(); };
    steps.createServices = [&] { services = AppServices::create(ui, router); };
    steps.startServices = [&] { ui->post([&services] { services->startAsync(); }); };
    KestrovelStartUp::run(steps);
    sender = services->environment().sender;

    shell = std::make_unique<AppShell>(ChannelNaming::catalogue(), feedbackFactory(services, ui));
    windows = std::make_unique<AppWindows>(services, ui, windowHooks(reporter, instance.handover()));
    AppServicesBinding::Openers openers;
    openers.openSettings = [&windows] { windows->openSettings(); };
    openers.openOnboarding = [&windows] { windows->openOnboarding(); };
    openers.quit = [] { QApplication::quit(); };
    binding = std::make_unique<AppServicesBinding>(services, shell.get(), openers);
    // Each showing of the popover awaits the container's start (only the
    // first call runs the one-time start) and then asks for onboarding while
    // it is incomplete.
    QObject::connect(shell.get(), &AppShell::popoverShown, &uiContext, [&services, &openers] {
        services->startAsync([&services, &openers] {
            if (!services->config()->onboardingComplete() && openers.openOnboarding) openers.openOnboarding();
        });
    });

    if (auto exe = platform::MainBundle::executablePath())
        if (!DesktopEntry::install(DesktopEntry::applicationsFolder(), *exe, AppConfig::fallbackURLScheme))
            Log::warning("[app] could not register the sign-in link handler with the desktop");

    shell->showTrayIcon();
    if (!shell->trayIconVisible() || !QSystemTrayIcon::isSystemTrayAvailable()) shell->showPopover();
    Log::info("[app] tray icon shown");

    const int status = app.exec();
    // The event loop reads the stop signals no more, while the teardown may
    // wait for a brief handed to Messages: the next stop ends that wait.
    if (quitNotifier) quitNotifier->setEnabled(false);
    stopSignals.quitting();
    stopSignals.watch(g_quitPipe[0]);

    // Reverse order of creation. The single-instance channel stays until the
    // container is gone, which may wait for a brief handed to Messages: a
    // launch meanwhile is told to wait, and starts once this one has ended,
    // never beside it.
    instance.handover().release();
    binding.reset();
    windows.reset();
    shell.reset();
    QThreadPool::globalInstance()->waitForDone();
    services.reset();
    instance.close();
    CrashReporting::stop();
    Telemetry::setClient(nullptr);
    reporter.reset();
    FileLogSink::shared().flush();
    return status;
}
