// CPU the tray application's shell uses while it waits with the popover
// hidden: the real service container (in a private HOME), the tray icon, the
// popover and activity window bound to it. Held against a bare QApplication
// with a tray icon over the same period in the same process.
//   BenchShellIdle [seconds]   (default 10)
#include "app/ChannelNaming.h"
#include "app/views/AppServicesBinding.h"
#include "app/views/AppShell.h"
#include "app/views/QtUiExecutor.h"
#include "appservices/AppServices.h"

#include <QApplication>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace kestrovel;

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// CPU seconds the process spends while the event loop runs for `seconds`.
double idleFor(double seconds) {
    const double before = cpuSeconds();
    QTimer::singleShot(static_cast<int>(seconds * 1000), [] { QApplication::exit(0); });
    QApplication::exec();
    return cpuSeconds() - before;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    char home[] = "/tmp/kestrovel-idle-XXXXXX";
    if (!::mkdtemp(home)) return 1;
    const std::string runtime = std::string(home) + "/run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    setenv("HOME", home, 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The container leaves the desktop's scheduler registration alone.
    setenv("KESTROVEL_TEST", "1", 1);

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    double bare = 0;
    {
        QPixmap pixmap(22, 22);
        pixmap.fill(Qt::darkGray);
        QSystemTrayIcon tray{QIcon(pixmap)};
        tray.show();
        bare = idleFor(seconds);
    }

    QObject context;
    auto ui = std::make_shared<QtUiExecutor>(&context);
    auto services = AppServices::create(ui);
    services->startAsync();
    double shellCpu = 0;
    {
        AppShell shell(ChannelNaming::catalogue(), nullptr);
        AppServicesBinding binding(services, &shell, {});
        shell.showTrayIcon();
        shell.hidePopover();
        idleFor(3); // the container's start settles first
        shellCpu = idleFor(seconds);
    }
    QThreadPool::globalInstance()->waitForDone();
    services.reset();
    std::filesystem::remove_all(home);

    std::printf("idle CPU over %.0f s, popover hidden: shell %.1f ms, bare tray program %.1f ms", seconds,
                shellCpu * 1000, bare * 1000);
    if (bare > 0) std::printf(" (ratio %.2f)", shellCpu / bare);
    std::printf("; %.3f%% of one core\n", shellCpu / seconds * 100);
    return 0;
}
