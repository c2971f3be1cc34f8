// Opening the settings window with every row model refreshing against fixture
// sources (a Mail index of 5,000 messages, a chat.db of 2,000 messages, a
// notifications store of 2,000 records). The window opens on Connections:
// its three rows and the calendar permission; the second case also has a
// channel detail sheet open, whose own three rows refresh at the same time.
//
// Reported per opening:
//   ui_thread_us          construction and the refresh call, plus every
//                         result handler the UI thread runs afterwards
//   longest_ui_step_us    the longest single stretch the UI thread was busy
//   all_rows_resolved_us  from the start until every row has its reading
//   reads_on_ui_thread    source reads made on the UI thread (goal: 0)
// and, for comparison, the same three reads made on the calling thread.

#include "support/MailFixtures.h"
#include "support/MessagesChatDb.h"
#include "support/NotificationsFixtures.h"
#include "support/SettingsTestKit.h"

#include "settings/ChannelDescriptor.h"
#include "settings/ChannelDetailSheetModel.h"
#include "settings/ConnectionsPaneModel.h"
#include "settings/SettingsPane.h"
#include "sources/AppleMailProvider.h"
#include "sources/IMessageProvider.h"
#include "sources/NotificationsProvider.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

using namespace kestrovel;
using namespace kestrovel::test;

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

struct FixtureHome {
    TempHome home;
    FixtureHome() {
        MailTree mail(home.library() / "Mail");
        std::vector<EnvelopeMessage> messages;
        for (int i = 1; i <= 5000; ++i)
            messages.push_back({i, "a@x.org", "", "subject", std::nullopt, 1767000000 + i});
        mail.addMessages(messages);
        MessagesChatDb chat(home.library() / "Messages" / "chat.db");
        const auto handle = chat.addHandle("+15550001111");
        for (int i = 0; i < 2000; ++i) {
            MessagesChatDb::Message m;
            m.text = "hello";
            m.handleId = handle;
            m.date = MessagesChatDb::nanoseconds(1767000000 + i);
            chat.addMessage(m);
        }
        NotificationsDatabase notes(home.library() / "Group Containers" / "group.com.apple.usernoted" / "db2" / "db");
        notes.addApp(1, "com.example.chat");
        for (int i = 1; i <= 2000; ++i)
            notes.addRecord(i, 1, 757400000.0 + i, std::nullopt);
    }
};

FixtureHome& fixture() {
    static FixtureHome f;
    return f;
}

// A reader that counts the readings made on the UI thread.
class ThreadCheckedReader final : public ChannelLatestItemDateProviding {
public:
    ThreadCheckedReader(std::shared_ptr<ChannelLatestItemDateProviding> inner, std::thread::id ui,
                        std::atomic<int>& onUi)
        : m_inner(std::move(inner)), m_ui(ui), m_onUi(onUi) {}
    std::string channelId() const override { return m_inner->channelId(); }
    std::string displayName() const override { return m_inner->displayName(); }
    std::vector<ChannelMetadataItem> listSince(double since) override { return m_inner->listSince(since); }
    std::optional<double> latestItemDate() override {
        if (std::this_thread::get_id() == m_ui) ++m_onUi;
        return m_inner->latestItemDate();
    }

private:
    std::shared_ptr<ChannelLatestItemDateProviding> m_inner;
    std::thread::id m_ui;
    std::atomic<int>& m_onUi;
};

SourceProviders checkedReaders(const std::string& home, std::atomic<int>& onUi) {
    const auto ui = std::this_thread::get_id();
    auto real = SourceProviders::forHome(home);
    return {std::make_shared<ThreadCheckedReader>(real.mail, ui, onUi),
            std::make_shared<ThreadCheckedReader>(real.messages, ui, onUi),
            std::make_shared<ThreadCheckedReader>(real.notifications, ui, onUi)};
}

// The UI thread's busy time: every result handler it runs is timed.
struct TimedUi {
    ManualDispatch manual{ManualDispatch::Background::threads};
    Clock::duration busy{};
    Clock::duration longest{};

    ViewDispatch dispatch() {
        ViewDispatch d = manual.dispatch();
        auto post = d.ui;
        d.ui = [this, post](ViewDispatch::Task task) {
            post([this, task = std::move(task)] {
                const auto start = Clock::now();
                task();
                note(Clock::now() - start);
            });
        };
        return d;
    }
    void note(Clock::duration d) {
        busy += d;
        longest = std::max(longest, d);
    }
};

bool resolved(const SourceRowModel& row) {
    return row.state().kind != SourceRowState::Kind::checking;
}

// Totals over the openings of one benchmark.
struct Openings {
    double ui = 0, longest = 0, all = 0;
    std::atomic<int> readsOnUi{0};

    // The opening's work was started at `start` on this thread: runs the UI
    // thread's share until `resolvedAll` holds and adds up the times.
    void finish(TimedUi& timed, Clock::time_point start, const std::function<bool()>& resolvedAll) {
        timed.note(Clock::now() - start);
        timed.manual.drainUntil(resolvedAll);
        all += micros(Clock::now() - start);
        ui += micros(timed.busy);
        longest += micros(timed.longest);
    }
    void report(benchmark::State& state) const {
        const auto n = static_cast<double>(state.iterations());
        state.counters["ui_thread_us"] = ui / n;
        state.counters["longest_ui_step_us"] = longest / n;
        state.counters["all_rows_resolved_us"] = all / n;
        state.counters["reads_on_ui_thread"] = readsOnUi.load();
    }
};

// Argument 1: the Mail detail sheet is open over the window too, so six row
// models and two permission reads run at once.
void BM_OpenSettingsWindow(benchmark::State& state) {
    auto& f = fixture();
    const auto home = f.home.path().string();
    FixtureSettingsServices services(f.home.path());
    services.calendar = EventKitPermission::granted;
    Openings openings;
    for (auto _ : state) {
        TimedUi timed;
        const auto start = Clock::now();
        SettingsSelection selection;
        if (selection.shownPane() != SettingsPane::connections) state.SkipWithError("not on Connections");
        ConnectionsPaneModel pane(services, timed.dispatch(), checkedReaders(home, openings.readsOnUi));
        std::optional<ChannelDetailSheetModel> sheet;
        if (state.range(0) == 1)
            sheet.emplace(ChannelDescriptor::freeChannels()[0], services, timed.dispatch(),
                          checkedReaders(home, openings.readsOnUi));
        bool paneDone = false;
        pane.refreshStatuses([&] { paneDone = true; });
        if (sheet) sheet->appear();
        openings.finish(timed, start, [&] {
            return paneDone && (!sheet || (!sheet->busy() && resolved(sheet->mail()) && resolved(sheet->messages()) &&
                                           resolved(sheet->notifications())));
        });
        if (pane.statusWord(ChannelDescriptor::freeChannels()[0]) != "Connected" ||
            (sheet && sheet->permissionText() != "connected"))
            state.SkipWithError("mail row not connected");
    }
    openings.report(state);
}
BENCHMARK(BM_OpenSettingsWindow)->ArgName("detail_sheet")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same three readings made on the calling thread: what the UI thread
// would spend if the rows read their sources there.
void BM_ThreeReadsOnTheCallingThread(benchmark::State& state) {
    auto& f = fixture();
    const auto providers = SourceProviders::forHome(f.home.path().string());
    for (auto _ : state) {
        benchmark::DoNotOptimize(SourceRowModel::read(*providers.mail, stateForMailIndexFailure));
        benchmark::DoNotOptimize(SourceRowModel::read(*providers.messages, stateForMailIndexFailure));
        benchmark::DoNotOptimize(SourceRowModel::read(*providers.notifications, stateForNotificationsFailure));
    }
}
BENCHMARK(BM_ThreeReadsOnTheCallingThread)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
