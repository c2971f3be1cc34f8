#include "RunTestKit.h"

#include "foundation/DeviceIdentity.h"
#include "platform/Paths.h"
#include "server/HttpSession.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <stdexcept>

namespace kestrovel::test {

// Every item gets the same fixed sender. The snippet and subject fall back to the header's
// defaults: no snippet, and "Subject".
ChannelMetadataItem makeItem(std::string id, std::string channel, double ts, std::optional<std::string> snippet,
                             std::string subject) {
    ChannelMetadataItem item;
    item.id = std::move(id);
    item.channel = std::move(channel);
    item.sender = "Ann";
    item.subjectOrFirstLine = std::move(subject);
    item.snippet = std::move(snippet);
    item.ts = ts;
    return item;
}

std::vector<ChannelMetadataItem> FakeChannelCore::listSince(double since) {
    {
        std::lock_guard lock(m_mutex);
        m_since.push_back(since);
    }
    // Without an onList hook, every call returns the same fixed `items`, whatever `since` is.
    return onList ? onList(since) : items;
}

std::vector<double> FakeChannelCore::sinceSeen() const {
    std::lock_guard lock(m_mutex);
    return m_since;
}

void RecordingSender::send(const std::string& text, const std::string& to, std::stop_token) {
    // The failure hook runs before anything is recorded, so a throwing hook leaves the message out
    // of sent().
    if (failure) failure();
    std::lock_guard lock(m_mutex);
    m_sent.emplace_back(text, to);
}

std::vector<std::pair<std::string, std::string>> RecordingSender::sent() const {
    std::lock_guard lock(m_mutex);
    return m_sent;
}

namespace {

// Builds a success outcome from the collected run's id and start time and the runner's current
// time, then stores and reports it through the runner. The stages' finishes end a run the way a
// real finish would, with its own summary text.
void recordFinish(HeartbeatRunner& runner, const CollectedRun& run, const std::string& summary) {
    HeartbeatRunner::RunOutcome outcome;
    outcome.id = run.runID;
    outcome.startedAt = run.startedAt;
    outcome.finishedAt = runner.currentTime();
    outcome.status = HeartbeatRun::Status::success;
    outcome.summary = summary;
    runner.recordAndReport(HeartbeatRunner::makeRun(run.context, outcome), run.context, std::nullopt);
}

} // namespace

void RecordingStages::finishWithDeterministicAlerts(HeartbeatRunner& runner, const CollectedRun& run) {
    {
        std::lock_guard lock(m_mutex);
        m_deterministic.push_back(run);
    }
    recordFinish(runner, run, "deterministic by stages");
}

void RecordingStages::rankAndFinish(HeartbeatRunner& runner, const RankingHandOff& handOff) {
    {
        std::lock_guard lock(m_mutex);
        m_rankings.push_back(handOff);
    }
    // duringRanking runs after the hand-off is recorded but before the run is stored, which lets a
    // test act while the run is still unfinished.
    if (duringRanking) duringRanking();
    recordFinish(runner, handOff.run, "ranking by stages");
}

std::vector<CollectedRun> RecordingStages::deterministic() const {
    std::lock_guard lock(m_mutex);
    return m_deterministic;
}

std::vector<RankingHandOff> RecordingStages::rankings() const {
    std::lock_guard lock(m_mutex);
    return m_rankings;
}

SleepWakeObserver::Token FakeSleepWake::addWillSleepObserver(Callback callback) {
    // `false` files the callback as a sleep observer, and `true` files a wake one. This matches
    // the flags postSleep and postWake dispatch with.
    return m_registry.add(false, std::move(callback));
}

SleepWakeObserver::Token FakeSleepWake::addDidWakeObserver(Callback callback) {
    {
        std::lock_guard lock(m_mutex);
        // The callback is copied before the original is moved into the registry, so
        // lastWakeCallback still returns it after removeObserver.
        m_lastWake = callback;
    }
    return m_registry.add(true, std::move(callback));
}

SleepWakeObserver::Callback FakeSleepWake::lastWakeCallback() const {
    std::lock_guard lock(m_mutex);
    return m_lastWake;
}

HeartbeatSortResponse IdleLocalClient::sort(const HeartbeatSortRequest&, const RetryNotification&) {
    // Every operation throws, so a test fails loudly if the runner reaches this client instead of
    // going through its stages.
    throw std::logic_error("the local sort was asked directly");
}
HeartbeatSortDeepResponse IdleLocalClient::sortDeep(const HeartbeatSortDeepRequest&) {
    throw std::logic_error("the local sort-deep was asked directly");
}
HeartbeatRankResponse IdleLocalClient::rank(const HeartbeatRankRequest&) {
    throw std::logic_error("the local rank was asked directly");
}

RunHarness::RunHarness() {
    // The defaults are installed before anything else is built. The server is started before its
    // baseURL is read, and the provider captures that URL by value.
    DeviceIdentity::setStandardDefaults(m_defaults);
    server.start();
    session = std::make_shared<CurlHttpSession>();
    store = std::make_shared<HeartbeatStateStore>(HeartbeatStateStore::defaultOpener());
    const std::string url = server.baseURL();
    auto provider = [url] { return ServiceConfig{url, std::string("tok")}; };
    serverClient =
        std::make_shared<ServerClient>(provider, ServerClient::TokenRefresher{}, session, 10, nullptr, sleeper, clock);
    killSwitch = std::make_shared<KillSwitchClient>(provider, session, 10, nullptr);
    statusReporter = std::make_shared<StatusReporter>(provider, session, 10, nullptr);
    config = readyConfig(url);
    // Every query reports the same fixed slot, whatever the time. Because makeRunner forwards
    // through `this`, a test may replace dueSlot even after the runner exists.
    dueSlot = [](double) { return std::optional<double>(1767254400.0); }; // 2026-01-01T08:00:00Z
}

RunHarness::~RunHarness() {
    // Clears the defaults installed in the constructor, so a later test does not inherit this
    // one's FakeUserDefaults.
    DeviceIdentity::setStandardDefaults(nullptr);
}

RunnerConfig RunHarness::readyConfig(const std::string& serverURL) {
    RunnerConfig c;
    c.serverURL = serverURL;
    c.isSignedIn = true;
    c.userEmail = "ann@example.com";
    c.userFullName = "Ann Example";
    c.userIMessageHandle = "+15550100";
    c.deviceLabel = "Test Mac";
    c.imessageDeliveryConsentAccepted = true;
    return c;
}

std::unique_ptr<HeartbeatRunner> RunHarness::makeRunner() {
    HeartbeatRunner::Construction c;
    c.providersFactory = [this] { return providers; };
    c.serverClient = serverClient;
    // liveSender wins over the recorder. It is read only here, so a test must set it before
    // makeRunner.
    c.sender = liveSender ? liveSender : std::shared_ptr<MessagesSending>(sender);
    c.store = store;
    c.configProvider = [this] {
        // Each call bumps the counter and copies `config` under the lock, and configScript edits
        // only that copy. For example, a script that pauses on call 2 affects only that run: call
        // 3 starts again from the unchanged `config`.
        std::lock_guard lock(m_configMutex);
        const int call = ++configCalls;
        RunnerConfig snapshot = config;
        if (configScript) configScript(snapshot, call);
        return snapshot;
    };
    c.now = clock;
    c.collectionFallback = 3600;
    c.workspaceNotificationCenter = sleepWake;
    c.wakeCatchUpThreshold = 7200;
    c.killSwitchClient = killSwitch;
    c.killSwitchObserver = [this](const KillSwitchState& s) { killSwitchSeen.push_back(s); };
    c.iMessageDeliverySuccessHandler = [] {};
    c.statusReporter = statusReporter;
    // realStages, when set, replaces the recorder. Like liveSender, it is read only at
    // construction.
    c.stages = realStages ? realStages : std::static_pointer_cast<HeartbeatRunStages>(stages);
    c.localModelClient = localModelClient;
    c.decisionJournal = decisionJournal;
    c.mostRecentDueSlot = [this](double now) { return dueSlot(now); };
    auto runner = std::make_unique<HeartbeatRunner>(std::move(c));
    runner->setAccessStateObserver([this](const ServerAccessState& s) { accessSeen.push_back(s); });
    return runner;
}

std::vector<Json> RunHarness::statusPosts() {
    std::vector<Json> out;
    for (const auto& r : server.received("/heartbeat/status"))
        out.push_back(Json::parse(r.body));
    return out;
}

std::vector<HeartbeatRun> RunHarness::storedRuns() {
    return store->recentRuns(50);
}

std::vector<std::string> RunHarness::linesAt(LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& l : logs.lines())
        if (l.level == level) out.push_back(l.text);
    return out;
}

std::vector<std::string> RunHarness::hbLines() const {
    std::vector<std::string> out;
    // rfind(prefix, 0) == 0 is a starts-with test. Lines starting with "[hb] POST", "[hb] retry:"
    // or the raw-byte "[hb] " prefix are dropped, and every other captured text is kept.
    for (const auto& t : logs.texts())
        if (t.rfind("[hb] POST", 0) != 0 && t.rfind("[hb] \xE2\x86\x90", 0) != 0 && t.rfind("[hb] retry:", 0) != 0)
            out.push_back(t);
    return out;
}

bool RunHarness::logged(const std::string& line) const {
    // The capture holds redacted text, so the expected line is redacted the same way; otherwise a
    // line containing redactable parts would never match.
    return logs.contains(Log::redact(line));
}

bool RunHarness::loggedAt(LogLevel level, const std::string& line) const {
    const auto redacted = Log::redact(line);
    for (const auto& l : logs.lines())
        if (l.level == level && l.text == redacted) return true;
    return false;
}

void RunHarness::breakStoreTable(const std::string& table) {
    // Opens the store's database file inside the temporary HOME with a separate connection and
    // drops the table. The store's own connection meets the missing table on its next use.
    SQLite::Database db(platform::applicationSupportDirectory() / "app.kestrovel.mac" / "heartbeat.sqlite",
                        SQLite::OPEN_READWRITE);
    db.exec("DROP TABLE " + table);
}

} // namespace kestrovel::test
