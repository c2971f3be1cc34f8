// The settings window: every pane and the channel detail sheet in their main
// states, over fixed services and settings kept in a temporary home.

#include "Shots.h"

#include "onboarding/OnboardingServices.h"
#include "onboarding/views/FeedbackPane.h"
#include "platform/Clock.h"
#include "run/BackgroundTasks.h"
#include "server/AccountDeletionClient.h"
#include "settings/ChannelDescriptor.h"
#include "settings/FixtureSettingsServices.h"
#include "settings/QtViewDispatch.h"
#include "settings/views/AboutPane.h"
#include "settings/views/AccountPane.h"
#include "settings/views/ChannelDetailSheet.h"
#include "settings/views/ConfirmationDialog.h"
#include "settings/views/ConnectionsPane.h"
#include "settings/views/DiagnosticsPane.h"
#include "settings/views/InstructionsPane.h"
#include "settings/views/PrivacyPane.h"
#include "settings/views/SettingsWindow.h"
#include "sources/MessagesSender.h"
#include "uikit/SoftwareUpdaterController.h"
#include "uikit/UpdateAlertText.h"
#include "uikit/views/UpdateAlert.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>

#include <future>
#include <memory>
#include <stdexcept>

namespace kestrovel::shots {
namespace {

constexpr double kNow = 1765661400; // 2025-12-13 21:30 UTC

// Lets the workers answer and their results reach the widgets.
void settle(int ms = 600) {
    // Pumps the event loop for a fixed time, sleeping 10 ms between passes, so queued results from
    // worker threads reach the widgets. Anything that arrives after `ms` milliseconds is not in
    // the picture.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents();
        QThread::msleep(10);
    }
}

// Settings written in the pictures are stamped five minutes before "now".
class EarlierClock final : public Clock {
public:
    // 300 seconds before `kNow`.
    double now() const override { return kNow - 300; }
};

// Members are destroyed in reverse order: `work` first, then `services`, then `home`. The services
// never outlive the tasks that read them, and the directory outlives the services stored in it.
struct Fixture {
    QTemporaryDir home;
    std::unique_ptr<FixtureSettingsServices> services;
    // The panes' reads run here and have ended before the services go.
    BackgroundTasks work;
    explicit Fixture(BuildMode mode = BuildMode::debug) {
        // All settings and stored data live under the temporary home, with writes stamped by the
        // earlier clock.
        services = std::make_unique<FixtureSettingsServices>(home.path().toStdString(), mode,
                                                             std::make_shared<EarlierClock>());
        auto& s = *services;
        s.config().setUserIMessageHandle("ana.lindqvist@example.com");
        s.config().setIMessageDeliveryUnverified(false);
        s.calendar = EventKitPermission::granted;
        // Two stored runs, one 3600 s (one hour) old and one 90000 s (25 hours) old, each with its
        // own channel list.
        s.runs = {settingsRun("R2", kNow - 3600, {{"imessage", "notifications"}}),
                  settingsRun("R1", kNow - 90000, {{"apple_mail", "imessage", "calendar"}})};
    }
};

// Fixes the size before showing, then waits the default 600 ms so that background reads land
// before the grab.
void capture(ShotSink& sink, const std::string& state, QWidget& widget, int w = 720, int h = 560) {
    widget.setFixedSize(w, h);
    widget.show();
    settle();
    sink.capture(state, widget);
}

// The confirmation a pane is asking, drawn over the pane as the window-modal
// sheet it is (the platform shows it as a window of its own), then answered
// with Cancel so the pane is left as it was.
void captureConfirmation(ShotSink& sink, const std::string& state, QWidget& pane) {
    // A short wait so the pane has time to open its confirmation before it is looked up.
    settle(100);
    QMessageBox* box = ui::shownConfirmation(&pane);
    if (!box) throw std::runtime_error("no confirmation is showing for " + state);
    box->adjustSize();
    QPixmap picture = pane.grab();
    QPainter painter(&picture);
    // Dims the whole pane with black at alpha 60 before the box is drawn on top.
    painter.fillRect(picture.rect(), QColor(0, 0, 0, 60));
    const QPixmap sheet = box->grab();
    // Centres the box horizontally; a 720-wide pane and a 420-wide box give x = 150. It is pinned
    // to the top edge like a sheet.
    const int x = (picture.width() - sheet.width()) / 2;
    // A slightly darker band, one pixel wider on each side and one pixel taller, gives the box an
    // edge.
    painter.fillRect(QRect(x - 1, 0, sheet.width() + 2, sheet.height() + 1), QColor(0, 0, 0, 70));
    painter.drawPixmap(x, 0, sheet);
    painter.end();
    QLabel composed;
    composed.setPixmap(picture);
    composed.setFixedSize(picture.size());
    sink.capture(state, composed);
    // Rejecting is the Cancel answer, and the short settle lets the pane handle it before the next
    // step.
    box->reject();
    settle(50);
}

// The widget as it is on screen now, at its own size.
void captureAsShown(ShotSink& sink, const std::string& state, QWidget& widget) {
    // Unlike `capture`, this neither resizes, shows nor settles; it grabs the widget as it already
    // is.
    QLabel picture;
    picture.setPixmap(widget.grab());
    picture.setFixedSize(widget.size());
    sink.capture(state, picture);
}

class Immediate final : public UiTaskRunner {
public:
    void run(std::function<void()> work, std::function<void()> then) override {
        work();
        then();
    }
};

void connections(ShotSink& sink) {
    {
        Fixture f;
        SettingsWindow window(*f.services, qtViewDispatch(f.work));
        capture(sink, "connections", window);
    }
    {
        // The Feedback pane in its place in the window, as the application
        // hosts it.
        Fixture f;
        // Static so the captureless factory can name it, and so it outlives any pane the window
        // builds from that factory.
        static Immediate runner;
        SettingsWindow::Hosted hosted;
        hosted.feedbackPane = []() -> QWidget* {
            FeedbackPane::Services s;
            s.appVersion = "1.4+212";
            s.buildMode = "debug";
            s.readExcerpt = [] {
                return std::string("2025-12-13T21:24:02.118Z info app [scan] run finished status=success items=9");
            };
            s.send = [](const FeedbackClient::Request&) { return FeedbackClient::Response{true, "f-1"}; };
            return new FeedbackPane(s, runner);
        };
        // Asks the window to open on the Feedback pane.
        f.services->requestedPane = SettingsPane::feedback;
        SettingsWindow window(*f.services, qtViewDispatch(f.work), std::move(hosted));
        capture(sink, "window-feedback", window, 720, 640);
    }
    {
        Fixture f;
        f.services->config().setIMessageDeliveryUnverified(true);
        f.services->calendar = EventKitPermission::denied;
        ConnectionsPane pane(*f.services, qtViewDispatch(f.work));
        // The draft goes both into the field and into the model, so the two agree on the invalid
        // value.
        auto* field = pane.findChild<QLineEdit*>("destination");
        field->setText(QStringLiteral("ana@example"));
        pane.model().setDestination("ana@example");
        capture(sink, "connections-invalid-destination", pane, 560, 560);
    }
}

void detailSheets(ShotSink& sink) {
    Fixture f;
    // Every sheet in the loop gets a probe that throws a permission denial.
    f.services->automationProbe = [] { throw MessagesSenderError::permissionDenied(); };
    for (const auto& channel : ChannelDescriptor::freeChannels()) {
        ChannelDetailSheet sheet(channel, *f.services, qtViewDispatch(f.work));
        if (channel.id == "imessage") {
            // Only the iMessage sheet is refreshed, and it gets a taller 520-pixel picture.
            sheet.model().refresh(true);
        }
        capture(sink, "detail-" + channel.id, sheet, 520, channel.id == "imessage" ? 520 : 440);
        if (channel.id == "notifications") {
            // Clicks every button whose text starts with the phrase. `captureConfirmation` then
            // throws if no confirmation appeared.
            for (auto* b : sheet.findChildren<QPushButton*>())
                if (b->text().startsWith(QStringLiteral("I changed access"))) b->click();
            captureConfirmation(sink, "detail-relaunch-confirmation", sheet);
        }
    }
    {
        // The opener fails after the sheet has shown for a while: the message
        // appears under the controls. The picture is the sheet at the size it
        // took by itself, not one fitted for the picture.
        std::function<void()> failLater;
        // The relaunch hook keeps the failure callback instead of calling it, so the failure can
        // be delivered later with `failLater()`.
        f.services->relaunch = [&failLater](std::function<void()> failed) { failLater = std::move(failed); };
        ChannelDetailSheet sheet(ChannelDescriptor::freeChannels()[0], *f.services, qtViewDispatch(f.work));
        sheet.show();
        settle();
        for (auto* b : sheet.findChildren<QPushButton*>())
            if (b->text().startsWith(QStringLiteral("I changed access"))) b->click();
        settle(100);
        // Finds the confirming button on the shown confirmation; the throw stops the run if there
        // is none.
        auto* relaunch = ui::confirmationButton(ui::shownConfirmation(&sheet), QStringLiteral("Relaunch Kestrovel"));
        if (!relaunch) throw std::runtime_error("no relaunch confirmation is showing");
        relaunch->click();
        settle(100);
        if (!failLater) throw std::runtime_error("the relaunch did not start");
        failLater();
        settle();
        captureAsShown(sink, "detail-relaunch-failed", sheet);
        // Clears the hook because its lambda refers to `failLater`, which ends with this block,
        // while `f` is still used by the sheet below.
        f.services->relaunch = nullptr;
    }
    // A long description and name, laid out right to left.
    ChannelDescriptor rtl{"apple_mail",
                          "\xD7\x93\xD7\x95\xD7\x90\xD7\xA8",
                          "\xD7\x93\xD7\x95\xD7\x90\xD7\xA8",
                          ChannelTier::local,
                          std::nullopt,
                          "\xD7\xA7\xD7\x95\xD7\xA8\xD7\x90 \xD7\x93\xD7\x95\xD7\x90\xD7\xA8 \xD7\x97\xD7\x93\xD7\xA9 "
                          "\xD7\x9E\xD7\x9B\xD7\x9C \xD7\x94\xD7\x97\xD7\xA9\xD7\x91\xD7\x95\xD7\xA0\xD7\x95\xD7\xAA "
                          "(Envelope Index) \xD7\x91\xD7\x9E\xD7\x97\xD7\xA9\xD7\x91 \xD7\x94\xD7\x96\xD7\x94."};
    ChannelDetailSheet sheet(rtl, *f.services, qtViewDispatch(f.work));
    // The direction set on the sheet is inherited by its child widgets.
    sheet.setLayoutDirection(Qt::RightToLeft);
    capture(sink, "detail-rtl", sheet, 520, 440);
}

void instructions(ShotSink& sink) {
    {
        Fixture f;
        // The pane's clock returns `kNow`, so the times it shows are stable.
        InstructionsPane pane(*f.services, [] { return kNow; });
        capture(sink, "whatmatters-empty", pane, 600, 720);
        // Picking an example must raise a confirmation; otherwise `captureConfirmation` throws.
        pane.pickExample(InstructionsPaneModel::workExample);
        captureConfirmation(sink, "whatmatters-example-confirmation", pane);
    }
    {
        Fixture f;
        InstructionsPane pane(*f.services, [] { return kNow; });
        std::string full;
        // 300 repetitions, far more text than the editor shows at once.
        for (int i = 0; i < 300; ++i)
            full += "Clients! \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";
        pane.editor(InstructionsPaneModel::Field::alert)->setPlainText(QString::fromStdString(full));
        pane.editor(InstructionsPaneModel::Field::dontAlert)
            ->setPlainText(
                QStringLiteral("\u05D4\u05D5\u05D3\u05E2\u05D5\u05EA \u05DE\u05E7\u05D1\u05D5\u05E6\u05D5\u05EA "
                               "\u05E9\u05DC \u05D4\u05E9\u05DB\u05D5\u05E0\u05D4 \u2014 newsletters"));
        capture(sink, "whatmatters-full", pane, 600, 720);
    }
}

void privacy(ShotSink& sink) {
    {
        Fixture f;
        PrivacyPane pane(*f.services, qtViewDispatch(f.work));
        capture(sink, "privacy-not-acknowledged", pane, 600, 860);
        pane.askDelete();
        captureConfirmation(sink, "privacy-delete-confirmation", pane);
    }
    {
        Fixture f;
        f.services->config().setImessageDeliveryConsentAccepted(true);
        // The deletion reports 3 and returns at once.
        f.services->runDeletion = [] { return 3LL; };
        PrivacyPane pane(*f.services, qtViewDispatch(f.work));
        // Confirms directly, without the question that `askDelete` raises.
        pane.model().confirmDelete();
        capture(sink, "privacy-removed", pane, 600, 860);
    }
    {
        Fixture f;
        f.services->runDeletion = []() -> long long {
            // The deletion throws, so the pane shows the failed removal.
            throw std::runtime_error("SQLite error 13: database or disk is full");
        };
        PrivacyPane pane(*f.services, qtViewDispatch(f.work));
        pane.model().confirmDelete();
        capture(sink, "privacy-delete-failed", pane, 600, 860);
    }
}

void account(ShotSink& sink) {
    {
        Fixture f;
        f.services->authError = "Sign-in was cancelled. Try again when you're ready.";
        AccountPane pane(*f.services, qtViewDispatch(f.work));
        capture(sink, "account-signed-out", pane, 600, 480);
    }
    {
        Fixture f;
        f.services->keyringIsLocked = true;
        AccountPane pane(*f.services, qtViewDispatch(f.work));
        capture(sink, "account-keyring-locked", pane, 600, 480);
    }
    {
        // A held session whose renewal needs the locked keyring.
        Fixture f;
        f.services->signedIn = true;
        f.services->email = "ana.lindqvist@example.com";
        f.services->keyringIsLocked = true;
        AccountPane pane(*f.services, qtViewDispatch(f.work));
        capture(sink, "account-keyring-locked-signed-in", pane, 600, 480);
    }
    {
        // The keyring opened; the session is read and renewed.
        Fixture f;
        f.services->restoring = true;
        AccountPane pane(*f.services, qtViewDispatch(f.work));
        capture(sink, "account-restoring", pane, 600, 480);
    }
    {
        // "Sign out" pressed; the service has not answered yet.
        Fixture f;
        f.services->signedIn = true;
        f.services->email = "ana.lindqvist@example.com";
        f.services->signOutUnderWay = true;
        AccountPane pane(*f.services, qtViewDispatch(f.work));
        capture(sink, "account-signing-out", pane, 600, 480);
    }
    {
        // Deleting with the keyring locked, the unlock prompt dismissed.
        Fixture f;
        f.services->signedIn = true;
        f.services->email = "ana.lindqvist@example.com";
        // The deletion waits on the shared future until the prompt counts as dismissed. A shared
        // future is used because std::function needs a copyable callable and std::future is
        // move-only.
        std::promise<void> dismissed;
        f.services->accountDeletion = [answer = dismissed.get_future().share()] {
            answer.wait();
            throw std::runtime_error("Your keyring is locked. Unlock it and try again.");
        };
        AccountPane pane(*f.services, qtViewDispatch(f.work));
        pane.model().beginDelete();
        pane.model().confirmDelete();
        // The keyring is locked and published while the deletion is still blocked. Releasing it
        // afterwards makes the refusal arrive with the locked state already visible.
        f.services->keyringIsLocked = true;
        f.services->publish();
        dismissed.set_value();
        capture(sink, "account-keyring-locked-delete-refused", pane, 600, 480);
    }
    {
        Fixture f;
        f.services->signedIn = true;
        f.services->email = "ana.lindqvist@example.com";
        // Deleting this account fails with server status 500.
        f.services->accountDeletion = [] { throw AccountDeletionError::serverError(500); };
        AccountPane pane(*f.services, qtViewDispatch(f.work));
        capture(sink, "account-signed-in", pane, 600, 560);
        // The question is captured and cancelled first, then the deletion is started and
        // confirmed.
        pane.askDelete();
        captureConfirmation(sink, "account-delete-confirmation", pane);
        pane.model().beginDelete();
        pane.model().confirmDelete();
        capture(sink, "account-delete-failed", pane, 600, 560);
    }
    {
        // The deletion outlives the picture: its services stay for the process.
        static Fixture& f = *new Fixture;
        f.services->signedIn = true;
        f.services->email = "ana.lindqvist@example.com";
        f.services->accountDeletion = [] { QThread::sleep(3); };
        AccountPane pane(*f.services, qtViewDispatch(f.work));
        pane.model().beginDelete();
        pane.model().confirmDelete();
        capture(sink, "account-deleting", pane, 600, 560);
    }
}

void diagnostics(ShotSink& sink) {
    {
        Fixture f;
        f.services->config().setOnboardingComplete(true);
        f.services->agentStatus = "Requires approval";
        f.services->agentWarning = "Scheduler needs approval in System Settings.";
        // All times are offsets from `kNow`, so the pane's relative text stays fixed.
        f.services->fire = SchedulerFireRecord{"F",
                                               kNow - 48000,
                                               HeartbeatScheduleKind::production,
                                               "app.kestrovel.mac.scheduler.plist",
                                               kNow - 48600,
                                               SchedulerFireOutcome::scanFinished,
                                               true,
                                               std::nullopt,
                                               kNow - 47900};
        f.services->completedRun = settingsRun("S", kNow - 47900, std::nullopt);
        f.services->completedRun->scheduledSlotAt = kNow - 48600;
        // 37 cached entries, updated 7200 s (two hours) before `kNow`.
        f.services->cacheStats = {37, kNow - 7200};
        f.services->contacts = ContactsAuthorization::denied;
        DiagnosticsPane pane(*f.services, qtViewDispatch(f.work), [] { return kNow; });
        capture(sink, "diagnostics", pane, 640, 1150);
        // The expanded section needs a taller picture, 1400 instead of 1150 pixels.
        pane.setFixturesExpanded(true);
        capture(sink, "diagnostics-fixtures", pane, 640, 1400);
    }
    {
        Fixture f;
        f.services->crashStarted = true;
        f.services->contacts = ContactsAuthorization::authorized;
        DiagnosticsPane pane(*f.services, qtViewDispatch(f.work), [] { return kNow; });
        capture(sink, "diagnostics-fresh", pane, 640, 1000);
    }
    {
        // A pass the stop ended: its fire stays at scan_started.
        Fixture f;
        f.services->fire = SchedulerFireRecord{"F",
                                               kNow - 600,
                                               HeartbeatScheduleKind::production,
                                               "app.kestrovel.mac.scheduler.plist",
                                               kNow - 1800,
                                               SchedulerFireOutcome::scanStarted,
                                               false,
                                               std::nullopt,
                                               std::nullopt};
        // Matches the fire record's identifier "F", marking that fire as the one the stop ended.
        f.services->stoppedFireID = "F";
        DiagnosticsPane pane(*f.services, qtViewDispatch(f.work), [] { return kNow; });
        capture(sink, "diagnostics-stopped", pane, 640, 1000);
    }
}

void about(ShotSink& sink) {
    {
        // A shipped build whose bundle names a feed: the check is offered.
        Fixture f(BuildMode::shipped);
        SoftwareUpdaterController updater;
        SoftwareUpdaterController::StartInputs in;
        in.feedText = "https://updates.kestrovel.app/appcast.xml";
        in.hostVersion = "212";
        // Started with a feed and a host version; the second block never calls `start`.
        updater.start(in);
        AboutPane pane(*f.services, updater);
        capture(sink, "about-shipped", pane, 600, 440);
    }
    {
        Fixture f(BuildMode::shipped);
        SoftwareUpdaterController updater;
        AboutPane pane(*f.services, updater);
        capture(sink, "about-shipped-no-feed", pane, 600, 440);
    }
    // The answers to a check.
    UpdateCheckResult available;
    available.kind = UpdateCheckResult::Kind::available;
    available.item = AppcastItem{"231", "1.5", "https://kestrovel.app/releases/1.5"};
    UpdateCheckResult upToDate;
    upToDate.kind = UpdateCheckResult::Kind::upToDate;
    // A default-constructed result is used for the failed check.
    const std::pair<const char*, UpdateCheckResult> answers[] = {
        {"update-available", available}, {"update-up-to-date", upToDate}, {"update-failed", UpdateCheckResult{}}};
    for (const auto& [name, result] : answers) {
        // The box is grabbed after a short settle and deleted here once captured.
        QMessageBox* box = UpdateAlert::show(UpdateAlertText::make(result, "1.4"));
        settle(50);
        sink.capture(name, *box);
        delete box;
    }
    {
        Fixture f(BuildMode::debug);
        // Built with no updater.
        AboutPane pane(*f.services);
        capture(sink, "about-debug", pane, 600, 440);
    }
    {
        Fixture f(BuildMode::shipped);
        // A shipped build asked to open Diagnostics; the picture shows which pane the window
        // opens.
        f.services->requestedPane = SettingsPane::diagnostics;
        SettingsWindow window(*f.services, qtViewDispatch(f.work));
        capture(sink, "window-shipped-diagnostics-request", window);
    }
}

// Renders every settings function in this order under one group name.
const GroupRegistration registration{"settings", [](ShotSink& sink) {
                                         connections(sink);
                                         detailSheets(sink);
                                         instructions(sink);
                                         privacy(sink);
                                         account(sink);
                                         diagnostics(sink);
                                         about(sink);
                                     }};

} // namespace
} // namespace kestrovel::shots
