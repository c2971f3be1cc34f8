#pragma once

// The run tests' kit: scriptable channel readers, a recording sender, the
// recording later stages, a sleep/wake center that tests post to, and a
// harness that wires a real runner to the stand-in service, the real state
// store in a temporary HOME and a fake clock.

#include "HeartbeatStandIn.h"
#include "foundation/store/HeartbeatStateStore.h"
#include "platform/SleepWakeObserver.h"
#include "run/HeartbeatRunStages.h"
#include "run/HeartbeatRunner.h"
#include "server/KillSwitchClient.h"
#include "server/ServerClient.h"
#include "server/StatusReporter.h"
#include "server/support/ServerTestSupport.h"
#include "sources/CalendarProviding.h"
#include "sources/ChannelProvider.h"
#include "sources/MessagesSender.h"
#include "support/FakeUserDefaults.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrovel::test {

ChannelMetadataItem makeItem(std::string id, std::string channel, double ts, std::optional<std::string> snippet = {},
                             std::string subject = "Subject");

// Every hook is optional; without one a reader returns its `items`, no body,
// empty details, no peers and no latest date.
class FakeChannelCore : public virtual ChannelProvider {
public:
    explicit FakeChannelCore(std::string channel) : m_channel(std::move(channel)) {}
    std::string channelId() const override { return m_channel; }
    std::string displayName() const override { return m_channel; }
    std::vector<ChannelMetadataItem> listSince(double since) override;

    std::vector<double> sinceSeen() const;

    std::vector<ChannelMetadataItem> items;
    std::function<std::vector<ChannelMetadataItem>(double)> onList;
    std::function<std::optional<std::string>(const std::string&)> onBody;
    std::function<ChannelBodyDetails(const std::string&, const std::set<std::string>&)> onDetails;
    std::function<std::vector<HeartbeatThreadContextPeer>(const std::string&, const std::string&, double, double, int)>
        onThread;
    std::function<std::optional<double>()> onLatest;

protected:
    std::optional<std::string> body(const std::string& id) { return onBody ? onBody(id) : std::nullopt; }

private:
    std::string m_channel;
    mutable std::mutex m_mutex;
    std::vector<double> m_since;
};

class FakeChannel final : public FakeChannelCore {
public:
    using FakeChannelCore::FakeChannelCore;
};

class FakeBodyChannel final : public FakeChannelCore, public ChannelBodyProviding {
public:
    using FakeChannelCore::FakeChannelCore;
    std::optional<std::string> fetchBody(const std::string& id) override { return body(id); }
};

class FakeDetailsChannel final : public FakeChannelCore, public ChannelBodyDetailsProviding {
public:
    using FakeChannelCore::FakeChannelCore;
    std::optional<std::string> fetchBody(const std::string& id) override { return body(id); }
    ChannelBodyDetails fetchBodyDetails(const std::string& id, const std::set<std::string>& ids) override {
        return onDetails ? onDetails(id, ids) : ChannelBodyDetails{};
    }
};

class FakeThreadChannel final : public FakeChannelCore,
                                public ChannelBodyProviding,
                                public ChannelThreadContextProviding {
public:
    using FakeChannelCore::FakeChannelCore;
    std::optional<std::string> fetchBody(const std::string& id) override { return body(id); }
    std::vector<HeartbeatThreadContextPeer> fetchThreadContext(const std::string& threadId, const std::string& except,
                                                               double from, double to, int limit) override {
        return onThread ? onThread(threadId, except, from, to, limit) : std::vector<HeartbeatThreadContextPeer>{};
    }
};

class FakeLatestChannel final : public FakeChannelCore, public ChannelLatestItemDateProviding {
public:
    using FakeChannelCore::FakeChannelCore;
    std::optional<double> latestItemDate() override { return onLatest ? onLatest() : std::nullopt; }
};

class FakeCalendar final : public CalendarProviding {
public:
    std::function<std::vector<CalendarEvent>(double)> onList;
    std::vector<CalendarEvent> listUpcoming(double within) override {
        return onList ? onList(within) : std::vector<CalendarEvent>{};
    }
    EventKitPermission permissionStatus() override { return EventKitPermission::granted; }
    bool requestPermission() override { return true; }
};

class RecordingSender final : public MessagesSending {
public:
    void send(const std::string& text, const std::string& to, std::stop_token stop = {}) override;
    std::vector<std::pair<std::string, std::string>> sent() const;
    std::function<void()> failure; // throws when set

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_sent;
};

// The later stages as a recorder. Each finish records a run with the summary
// "<finish> by stages", so whole runs still leave one record.
class RecordingStages final : public HeartbeatRunStages {
public:
    void finishWithDeterministicAlerts(HeartbeatRunner& runner, const CollectedRun& run) override;
    void rankAndFinish(HeartbeatRunner& runner, const RankingHandOff& handOff) override;

    std::vector<CollectedRun> deterministic() const;
    std::vector<RankingHandOff> rankings() const;
    std::function<void()> duringRanking;

private:
    mutable std::mutex m_mutex;
    std::vector<CollectedRun> m_deterministic;
    std::vector<RankingHandOff> m_rankings;
};

// A local model client that must never be asked: the local pipeline's steps
// stand in for its calls.
class IdleLocalClient final : public HeartbeatInferenceClienting {
public:
    HeartbeatSortResponse sort(const HeartbeatSortRequest&, const RetryNotification&) override;
    HeartbeatSortDeepResponse sortDeep(const HeartbeatSortDeepRequest&) override;
    HeartbeatRankResponse rank(const HeartbeatRankRequest&) override;
};

class FakeSleepWake final : public SleepWakeObserver {
public:
    Token addWillSleepObserver(Callback callback) override;
    Token addDidWakeObserver(Callback callback) override;
    void removeObserver(Token token) override { m_registry.remove(token); }
    void postWake() { m_registry.dispatch(true); }
    void postSleep() { m_registry.dispatch(false); }
    std::size_t registrations() const { return m_registry.count(); }
    // The last wake callback ever registered, kept even after its removal.
    Callback lastWakeCallback() const;

private:
    SleepWakeRegistry m_registry;
    mutable std::mutex m_mutex;
    Callback m_lastWake;
};

class RunHarness : public ::testing::Test {
protected:
    RunHarness();
    ~RunHarness() override;

    // A configured, signed-in, unpaused snapshot.
    static RunnerConfig readyConfig(const std::string& serverURL);

    std::unique_ptr<HeartbeatRunner> makeRunner();
    // Waits for the runner's background work; then the stand-in has every status post.
    std::vector<Json> statusPosts();
    std::vector<HeartbeatRun> storedRuns();
    std::vector<std::string> linesAt(LogLevel level) const;
    std::vector<std::string> hbLines() const;
    // Whether a line was written, compared in the redacted form the log keeps.
    bool logged(const std::string& line) const;
    bool loggedAt(LogLevel level, const std::string& line) const;
    // Makes one table of the store unusable behind the store's back.
    void breakStoreTable(const std::string& table);

    TempHome home;
    LogCapture logs;
    TelemetryCapture telemetry;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(1767258000.0); // 2026-01-01T09:00:00Z
    std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>();
    standin::HeartbeatStandIn server{"tok"};
    std::shared_ptr<HttpSession> session;
    std::shared_ptr<HeartbeatStateStore> store;
    std::shared_ptr<ServerClient> serverClient;
    std::shared_ptr<KillSwitchClienting> killSwitch;
    std::shared_ptr<StatusReporter> statusReporter;
    std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
    // When set, runners send through it instead of the recorder (a real
    // MessagesSender over the osascript stand-in).
    std::shared_ptr<MessagesSending> liveSender;
    std::shared_ptr<RecordingStages> stages = std::make_shared<RecordingStages>();
    // When set, the runner gets these instead of `stages`.
    std::shared_ptr<HeartbeatRunStages> realStages;
    std::shared_ptr<HeartbeatInferenceClienting> localModelClient;
    std::shared_ptr<ModelDecisionJournal> decisionJournal;
    std::shared_ptr<FakeSleepWake> sleepWake = std::make_shared<FakeSleepWake>();
    std::vector<std::shared_ptr<ChannelProvider>> providers;
    HeartbeatRunner::DueSlotFinder dueSlot;
    std::vector<KillSwitchState> killSwitchSeen;
    std::vector<ServerAccessState> accessSeen;

    // The snapshot every configProvider call returns; `configScript`, when set,
    // may change it by call number (1-based).
    RunnerConfig config;
    std::function<void(RunnerConfig&, int call)> configScript;
    std::atomic<int> configCalls{0};

private:
    std::shared_ptr<FakeUserDefaults> m_defaults = std::make_shared<FakeUserDefaults>();
    std::mutex m_configMutex;
};

} // namespace kestrovel::test
