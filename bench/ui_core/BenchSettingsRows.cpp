// Opening the Connections pane with its three source rows refreshing against
// fixture sources: the time the UI thread spends (construction and the
// refresh call) against the time until every row is resolved, and the time
// the same three reads would cost if made on the UI thread.

#include "support/MailFixtures.h"
#include "support/MessagesChatDb.h"
#include "support/NotificationsFixtures.h"
#include "support/SettingsTestKit.h"

#include "settings/ConnectionsPaneModel.h"
#include "sources/AppleMailProvider.h"
#include "sources/IMessageProvider.h"
#include "sources/NotificationsProvider.h"

#include <benchmark/benchmark.h>

#include <chrono>

using namespace kestrovel;
using namespace kestrovel::test;

namespace {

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

void BM_OpenConnectionsPane(benchmark::State& state) {
    auto& f = fixture();
    FixtureSettingsServices services(f.home.path());
    double uiSeconds = 0, resolvedSeconds = 0;
    for (auto _ : state) {
        ManualDispatch dispatch(ManualDispatch::Background::threads);
        const auto start = std::chrono::steady_clock::now();
        ConnectionsPaneModel model(services, dispatch.dispatch());
        bool done = false;
        model.refreshStatuses([&] { done = true; });
        const auto returned = std::chrono::steady_clock::now();
        dispatch.drainUntil([&] { return done; });
        const auto resolved = std::chrono::steady_clock::now();
        uiSeconds += std::chrono::duration<double>(returned - start).count();
        resolvedSeconds += std::chrono::duration<double>(resolved - start).count();
        if (model.mail().state().kind != SourceRowState::Kind::connected) state.SkipWithError("mail row not connected");
    }
    state.counters["ui_thread_us"] = uiSeconds / static_cast<double>(state.iterations()) * 1e6;
    state.counters["all_rows_resolved_us"] = resolvedSeconds / static_cast<double>(state.iterations()) * 1e6;
}
BENCHMARK(BM_OpenConnectionsPane)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
