// A second program delivering a brief against a shared store file, for the
// tests of what the daily brief cap does when both programs deliver at once.
//   BriefDeliveryChild <store-file> scheduled|manual <now>
// Fd 3 is the write end of the "arrived" pipe, fd 4 the read end of the "go"
// pipe. The child writes one byte to fd 3 when its brief reaches the sender,
// or when its delivery ended without reaching it; at the sender it waits for
// end-of-file on fd 4 before the brief counts as sent. So the test knows both
// deliveries are past the cap check before either of them sends.
// Exit code: 0 sent, 1 held back by the daily cap, 2 anything else.

#include "foundation/store/HeartbeatStateStore.h"
#include "run/HeartbeatRunner.h"
#include "run/NullKillSwitchClient.h"
#include "server/HttpSession.h"
#include "server/ServerClient.h"
#include "sources/MessagesSender.h"
#include "support/RunTestKit.h"
#include "support/TestSupport.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace kestrovel;

namespace {

constexpr int kArrivedFd = 3;
constexpr int kGoFd = 4;

void arrive() {
    const char byte = 'a';
    while (::write(kArrivedFd, &byte, 1) < 0 && errno == EINTR) {
    }
}

void waitForGo() {
    char buf[16];
    for (;;) {
        const ssize_t n = ::read(kGoFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

class HandshakeSender final : public MessagesSending {
public:
    void send(const std::string&, const std::string&, std::stop_token) override {
        reached = true;
        arrive();
        waitForGo();
    }
    bool reached = false;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: BriefDeliveryChild <store-file> scheduled|manual <now>\n");
        return 64;
    }
    const std::string storeFile = argv[1];
    const bool manual = std::string(argv[2]) == "manual";
    const double now = std::strtod(argv[3], nullptr);

    auto sender = std::make_shared<HandshakeSender>();
    HeartbeatRunner::DeliveryOutcome outcome;
    {
        auto store = std::make_shared<HeartbeatStateStore>(
            [storeFile] { return std::make_unique<SQLite::Database>(storeFile, SQLite::OPEN_READWRITE, 10000); });
        const auto clock = std::make_shared<test::FakeClock>(now);
        const ServiceConfigProvider service = [] { return ServiceConfig{"http://127.0.0.1:9", std::string("tok")}; };

        RunnerConfig config;
        config.isSignedIn = true;
        config.userIMessageHandle = "+15550100";
        config.imessageDeliveryConsentAccepted = true;

        HeartbeatRunner::Construction c;
        c.providersFactory = [] { return std::vector<std::shared_ptr<ChannelProvider>>{}; };
        c.serverClient = std::make_shared<ServerClient>(service, ServerClient::TokenRefresher{},
                                                        std::make_shared<CurlHttpSession>(), 10, nullptr);
        c.sender = sender;
        c.store = store;
        c.configProvider = [config] { return config; };
        c.now = clock;
        c.workspaceNotificationCenter = std::make_shared<test::FakeSleepWake>();
        c.killSwitchClient = std::make_shared<NullKillSwitchClient>();
        c.stages = std::make_shared<test::RecordingStages>();
        HeartbeatRunner runner(std::move(c));

        const auto context = manual ? HeartbeatRunContext::manual()
                                    : HeartbeatRunContext::scheduled(now, HeartbeatScheduleKind::production, true);
        outcome = runner.deliverBrief("brief", config, context);
    }
    if (!sender->reached) arrive();

    if (outcome == HeartbeatRunner::DeliveryOutcome{}) return 0;
    if (outcome.skippedDailyCap) return 1;
    return 2;
}
