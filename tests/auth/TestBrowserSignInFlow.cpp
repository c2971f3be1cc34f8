// The browser sign-in flow: every ending, exactly once; the callback router;
// the hand-over socket; and the whole Linux path (xdg-open, the browser
// coming back to the URL scheme, a second launch handing the callback over).

#include "auth/AuthCallbackRouter.h"
#include "auth/BrowserSignInFlow.h"
#include "auth/LiveSupabaseAuthClient.h"
#include "auth/SignInCallbackChannel.h"
#include "auth/XdgOpenBrowserSession.h"

#include "AuthStandIn.h"
#include "platform/TaskCancellation.h"
#include "support/AuthTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrovel {
namespace {

namespace fs = std::filesystem;
// The authorize URL handed to every flow. The scripted browsers ignore it.
constexpr const char* kAuthorize = "https://p.supabase.co/auth/v1/authorize?provider=google";

// Turns every outcome into one string, so the table can compare them: "url " plus the callback on
// success, "code: text" for an AuthError, and "task cancelled" for a cancellation raised before
// the flow starts.
std::string run(BrowserSignInFlow& flow, const std::optional<std::string>& scheme = std::string("kestrovel-mac")) {
    try {
        return "url " + flow.authenticate(kAuthorize, scheme);
    } catch (const AuthError& e) {
        return e.code() + ": " + e.text();
    } catch (const TaskCancelledError&) {
        return "task cancelled";
    }
}

// Each flow gets a 180 s time-out. By default it gets a fake sleeper, whose wait returns at once,
// so a flow with no completion by then ends as timed out.
std::shared_ptr<BrowserSignInFlow> flowWith(BrowserSignInFlow::SessionFactory browser,
                                            std::shared_ptr<Sleeper> sleeper = nullptr) {
    return BrowserSignInFlow::create(std::make_shared<PresentationAnchor>(), std::move(browser), 180,
                                     sleeper ? sleeper : std::make_shared<test::FakeSleeper>());
}

TEST(BrowserSignInFlowTest, EveryCompletionEndsAsTheTableSays) {
    using Done = BrowserSignInFlow::Completion;
    // browser scripts what the session sends to the completion. expected is run()'s string, and
    // logLine must appear in the log.
    struct Case {
        const char* name;
        std::function<void(const Done&)> browser;
        std::string expected;
        std::string logLine;
    };
    const Case cases[] = {
        {"callback", [](const Done& d) { d("kestrovel-mac://auth-callback?code=c", std::nullopt); },
         "url kestrovel-mac://auth-callback?code=c", "[auth] browser completion success"},
        {"user cancelled",
         [](const Done& d) {
             // With the first field true, code 1 ends as oauth_cancelled with empty text. Codes 2
             // and 3 share the return-to-window message, and any other code, such as 7, gets the
             // generic one.
             d(std::nullopt, BrowserSessionError{true, 1});
         },
         "oauth_cancelled: ", "[auth] browser completion code=1"},
        {"no presentation context",
         [](const Done& d) {
             d(std::nullopt, BrowserSessionError{true, 2});
         },
         "oauth_failed: Couldn\u2019t return to the sign-in window. Close it and try again.",
         "[auth] browser completion code=2"},
        {"invalid presentation context",
         [](const Done& d) {
             d(std::nullopt, BrowserSessionError{true, 3});
         },
         "oauth_failed: Couldn\u2019t return to the sign-in window. Close it and try again.",
         "[auth] browser completion code=3"},
        {"other session error",
         [](const Done& d) {
             d(std::nullopt, BrowserSessionError{true, 7});
         },
         "oauth_failed: Couldn\u2019t complete browser sign-in. Try again.", "[auth] browser completion code=7"},
        {"other failure",
         [](const Done& d) {
             // With the first field false, the code is logged as an "error code", and the text
             // asks to check the connection.
             d(std::nullopt, BrowserSessionError{false, -1009});
         },
         "oauth_failed: Browser sign-in failed. Check your connection and try again.",
         "[auth] browser completion error code=-1009"},
        {"neither URL nor error", [](const Done& d) { d(std::nullopt, std::nullopt); },
         "oauth_failed: The browser didn\u2019t return a sign-in result. Try again.",
         "[auth] browser completion missing result"},
        // A callback arriving twice still ends the flow once.
        {"completion twice",
         [](const Done& d) {
             d("kestrovel-mac://auth-callback?code=1", std::nullopt);
             // The second call comes after the flow has already ended on the first, so it changes
             // neither the result nor the log.
             d(std::nullopt, BrowserSessionError{true, 1});
         },
         "url kestrovel-mac://auth-callback?code=1", "[auth] browser completion success"},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        auto browsers = std::make_shared<test::BrowserLog>();
        // The real sleeper: the 180 s never pass within the test.
        auto flow = flowWith(
            test::scriptedBrowser([f = c.browser](const std::string&, const Done& done) { f(done); }, true, browsers),
            SystemSleeper::shared());
        EXPECT_EQ(run(*flow), c.expected) << c.name;
        EXPECT_TRUE(log.contains(c.logLine)) << c.name;
        EXPECT_TRUE(log.contains("[auth] browser start scheme: kestrovel-mac")) << c.name;
        ASSERT_EQ(browsers->sessions.size(), 1u);
        // Every ending, success included, cancels the browser session exactly once.
        EXPECT_EQ(browsers->sessions[0]->cancels.load(), 1) << c.name;
    }
}

TEST(BrowserSignInFlowTest, NoAnswerWithin180SecondsTimesOut) {
    test::LogCapture log;
    auto sleeper = std::make_shared<test::FakeSleeper>();
    auto browsers = std::make_shared<test::BrowserLog>();
    // A null script never completes, so only the sleeper's return can end the flow.
    auto flow = flowWith(test::scriptedBrowser(nullptr, true, browsers), sleeper);
    EXPECT_EQ(run(*flow), "oauth_timed_out: ");
    // Exactly one wait of the full 180 s is requested before the flow times out.
    EXPECT_EQ(sleeper->waits(), std::vector<double>{180});
    EXPECT_TRUE(log.contains("[auth] browser completion timeout"));
    EXPECT_EQ(browsers->sessions.at(0)->cancels.load(), 1);
    // A callback after the time-out changes nothing.
    flow->handleCompletion("kestrovel-mac://auth-callback?code=late", std::nullopt);
    EXPECT_FALSE(log.contains("[auth] browser completion success"));
}

TEST(BrowserSignInFlowTest, SessionThatCannotStartStartsNoTimeOut) {
    auto sleeper = std::make_shared<test::FakeSleeper>();
    // The session fails to start, so the flow fails at once and never begins its 180 s wait.
    auto flow = flowWith(test::scriptedBrowser(nullptr, false), sleeper);
    EXPECT_EQ(run(*flow), "oauth_failed: Couldn\u2019t open browser sign-in. Try again.");
    EXPECT_TRUE(sleeper->waits().empty());
}

TEST(BrowserSignInFlowTest, CancellationBeforeAndDuringTheFlow) {
    {
        int created = 0;
        auto flow = flowWith([&created](const std::string&, const std::optional<std::string>&,
                                        BrowserSignInFlow::Completion) -> std::shared_ptr<BrowserAuthSession> {
            ++created;
            return nullptr;
        });
        std::stop_source stop;
        // The token is already stopped when run() begins, so the flow throws TaskCancelledError
        // before it asks the factory for a session; created stays 0.
        stop.request_stop();
        TaskCancellation::Scope scope(stop.get_token());
        EXPECT_EQ(run(*flow), "task cancelled");
        EXPECT_EQ(created, 0);
    }
    {
        test::LogCapture log;
        auto browsers = std::make_shared<test::BrowserLog>();
        // The real sleeper keeps the flow waiting until the canceller's stop ends the wait.
        auto flow = flowWith(test::scriptedBrowser(nullptr, true, browsers), SystemSleeper::shared());
        std::stop_source stop;
        // Cancels once the browser is open.
        std::thread canceller([&stop, browsers] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (bool open = false; !open && std::chrono::steady_clock::now() < deadline;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // The flow's thread adds to sessions, so it is read under the browser log's mutex.
                std::lock_guard lock(browsers->mutex);
                open = !browsers->sessions.empty();
            }
            stop.request_stop();
        });
        TaskCancellation::Scope scope(stop.get_token());
        // A cancel after the browser opened ends as oauth_cancelled, not as the task-cancelled
        // error seen before the start.
        EXPECT_EQ(run(*flow), "oauth_cancelled: ");
        canceller.join();
        EXPECT_TRUE(log.contains("[auth] browser completion cancelled"));
        EXPECT_EQ(browsers->sessions.at(0)->cancels.load(), 1);
    }
}

TEST(BrowserSignInFlowTest, RedirectWithoutSchemeStartsWithoutOne) {
    test::LogCapture log;
    auto browsers = std::make_shared<test::BrowserLog>();
    auto flow = flowWith(test::scriptedBrowser(nullptr, true, browsers));
    (void)run(*flow, std::nullopt);
    EXPECT_TRUE(log.contains("[auth] browser start scheme: missing"));
    // The factory receives the missing scheme as nullopt rather than a default scheme.
    EXPECT_EQ(browsers->schemes, std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_EQ(LiveSupabaseAuthClient::schemeOf("kestrovel-mac://auth-callback"), "kestrovel-mac");
    // A URL with no "://", an empty string, an empty scheme or a scheme starting with a digit all
    // give no scheme.
    for (const char* none : {"auth-callback", "", "://x", "1abc://x"})
        EXPECT_EQ(LiveSupabaseAuthClient::schemeOf(none), std::nullopt) << none;
}

TEST(AuthCallbackRouterTest, CallbacksAreTakenOnlyByAPendingSignIn) {
    test::LogCapture log;
    AuthCallbackRouter router;
    const std::string callback = "kestrovel-mac://auth-callback?code=secret-code";
    // With nothing pending, a callback is refused.
    EXPECT_FALSE(router.deliver(callback));

    std::vector<std::string> got;
    // expect() registers one pending receiver for the scheme and returns an id for withdrawing it.
    const auto id = router.expect("kestrovel-mac", [&got](const std::string& url) { got.push_back(url); });
    EXPECT_FALSE(router.deliver("other-app://auth-callback?code=x"));
    // The host must be exactly auth-callback; a longer one that starts with it is refused.
    EXPECT_FALSE(router.deliver("kestrovel-mac://auth-callbackx?code=x"));
    // The scheme matches regardless of case. The receiver gets the URL exactly as delivered.
    EXPECT_TRUE(router.deliver("KESTROVEL-MAC://auth-callback?code=1"));
    EXPECT_FALSE(router.deliver(callback)); // taken once; the next finds nothing pending
    EXPECT_EQ(got, std::vector<std::string>{"KESTROVEL-MAC://auth-callback?code=1"});

    // Withdrawn (the sign-in was cancelled): dropped.
    const auto again = router.expect("kestrovel-mac", [&got](const std::string& url) { got.push_back(url); });
    router.withdraw(again);
    // id was used up by the earlier delivery, so withdrawing it again affects nothing.
    router.withdraw(id); // an old id withdraws nothing
    EXPECT_FALSE(router.deliver(callback));
    EXPECT_EQ(got.size(), 1u);
    // The code in a callback URL never reaches the log.
    for (const auto& line : log.texts())
        EXPECT_EQ(line.find("secret-code"), std::string::npos) << line;

    struct Case {
        const char* url;
        bool matches;
    };
    // A fragment or a trailing slash still matches. A missing "//", or auth-callback given as a
    // path under another host, does not.
    for (const Case& c :
         {Case{"kestrovel-mac://auth-callback", true}, Case{"kestrovel-mac://auth-callback#e=1", true},
          Case{"kestrovel-mac://auth-callback/?code=1", true}, Case{"kestrovel-mac:auth-callback", false},
          Case{"kestrovel-mac://evil.example/auth-callback", false}, Case{"", false}})
        EXPECT_EQ(AuthCallbackRouter::isCallbackFor(c.url, "kestrovel-mac"), c.matches) << c.url;
}

// Each test runs under a temporary home, so defaultPath() falls inside it.
class CallbackChannelTest : public ::testing::Test {
protected:
    test::TempHome home;
};

TEST_F(CallbackChannelTest, HandsOverWithinThisUserOnly) {
    const fs::path path = SignInCallbackChannel::defaultPath();
    // The socket's folder is private to the owner (0700).
    EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // With no listener, send() fails rather than blocking.
    EXPECT_FALSE(SignInCallbackChannel::send(path, "kestrovel-mac://auth-callback?code=1"));

    std::vector<std::string> got;
    std::mutex mutex;
    {
        // The handler's return value becomes send()'s result. Here only URLs carrying code= are
        // accepted.
        SignInCallbackChannel channel(path, [&](const std::string& url) {
            std::lock_guard lock(mutex);
            got.push_back(url);
            return url.find("code=") != std::string::npos;
        });
        EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
        // While a channel listens on the path, a second channel on it throws instead of taking it
        // over.
        EXPECT_THROW(SignInCallbackChannel(path, nullptr), SignInCallbackChannelError);
        EXPECT_TRUE(SignInCallbackChannel::send(path, "kestrovel-mac://auth-callback?code=1"));
        EXPECT_FALSE(SignInCallbackChannel::send(path, "kestrovel-mac://auth-callback?error=x"));
        // A URL containing a newline, and one of 20000 characters, are refused without reaching
        // the handler.
        EXPECT_FALSE(SignInCallbackChannel::send(path, "bad\nline"));
        EXPECT_FALSE(SignInCallbackChannel::send(path, std::string(20000, 'x')));
    }
    // Only the code=1 and error=x URLs reached the handler.
    EXPECT_EQ(got.size(), 2u);
    // Destroying the channel removes its socket file.
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(CallbackChannelTest, RefusesAFolderOthersCanReachAndReplacesAStaleSocket) {
    const fs::path open = home.path() / "shared";
    fs::create_directories(open);
    ::chmod(open.c_str(), 0777);
    // A folder with mode 0777 is reachable by others, so the channel refuses to listen there.
    EXPECT_THROW(SignInCallbackChannel(open / "app.sock", nullptr), SignInCallbackChannelError);

    // A listener that died without cleaning up leaves its socket file behind.
    const fs::path path = SignInCallbackChannel::defaultPath();
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Binding creates the socket file. Closing without unlinking leaves it with no listener, as a
    // crashed listener would.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
    ASSERT_TRUE(fs::exists(path));
    // The channel replaces the stale file and listens where it stood.
    SignInCallbackChannel channel(path, [](const std::string&) { return true; });
    EXPECT_TRUE(SignInCallbackChannel::send(path, "kestrovel-mac://auth-callback?code=1"));
}

// The whole Linux path against the stand-in: xdg-open runs our stand-in
// browser, which follows the authorize step and, like the second launch the
// desktop starts for the URL scheme, hands the callback to the running app.
TEST_F(CallbackChannelTest, SignInThroughTheDesktopPath) {
    standin::AuthStandIn server;
    server.start();
    const fs::path socket = SignInCallbackChannel::defaultPath();
    auto router = std::make_shared<AuthCallbackRouter>();
    // The channel answers a send with whether a pending sign-in took the URL.
    SignInCallbackChannel channel(socket, [router](const std::string& url) { return router->deliver(url); });

    const fs::path opener = home.path() / "xdg-open";
    test::writeFile(opener, "#!/bin/sh\nexec '" + (test::binaryDir() / "tools/auth-server/auth-server").string() +
                                "' browse \"$1\" --socket '" + socket.string() + "'\n");
    ::chmod(opener.c_str(), 0700);

    LiveSupabaseAuthClient client(SupabaseConfig{server.baseURL(), standin::AuthStandIn::defaultAnonKey},
                                  std::make_shared<PresentationAnchor>(),
                                  XdgOpenBrowserSession::factory(router, opener));
    const AuthSession session = client.signInWithGoogle("kestrovel-mac://auth-callback");
    EXPECT_EQ(session.email, "ada@example.com");
    // The sign-in is over: a replayed callback finds nothing pending.
    EXPECT_FALSE(SignInCallbackChannel::send(socket, "kestrovel-mac://auth-callback?code=replayed"));

    // An opener that fails: the browser never opened.
    const fs::path failing = home.path() / "failing-open";
    // An opener that exits with status 3 at once.
    test::writeFile(failing, "#!/bin/sh\nexit 3\n");
    ::chmod(failing.c_str(), 0700);
    LiveSupabaseAuthClient broken(SupabaseConfig{server.baseURL(), standin::AuthStandIn::defaultAnonKey},
                                  std::make_shared<PresentationAnchor>(),
                                  XdgOpenBrowserSession::factory(router, failing));
    try {
        broken.signInWithGoogle("kestrovel-mac://auth-callback");
        ADD_FAILURE();
    } catch (const AuthError& e) {
        EXPECT_EQ(e, AuthError::oauthFailed("Couldn\u2019t open browser sign-in. Try again."));
    }
}

// Stands for the flow's 180 s wait: tells when the wait begins (the browser
// counted as open) and returns only when the flow ends it.
class WaitingSleeper final : public Sleeper {
public:
    // Marks the wait as begun, then waits on a condition that is never notified and whose
    // predicate stays false. Only a stop request on the token ends the wait.
    bool sleep(double, std::stop_token stop) override {
        started = true;
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait(lock, stop, [] { return false; });
        return false;
    }
    // Atomic because the test thread polls it while the flow's thread sets it.
    std::atomic<bool> started{false};
};

// xdg-open in its generic mode runs the browser in the foreground and returns
// when the browser closes: an opener still running has opened the browser,
// and it is reaped once it ends.
TEST_F(CallbackChannelTest, AnOpenerThatKeepsRunningHasOpenedTheBrowser) {
    auto router = std::make_shared<AuthCallbackRouter>();
    const fs::path opener = home.path() / "foreground-open";
    const fs::path pidFile = home.path() / "opener.pid";
    const fs::path closeBrowser = home.path() / "close";
    // The pid is written to a temporary file and then renamed, so the reader never sees a partial
    // number. The script then runs until the close file appears, as a foreground browser would.
    test::writeFile(opener, "#!/bin/sh\necho $$ > '" + pidFile.string() + ".tmp' && mv '" + pidFile.string() +
                                ".tmp' '" + pidFile.string() + "'\nwhile [ ! -e '" + closeBrowser.string() +
                                "' ]; do sleep 0.05; done\nexit 0\n");
    ::chmod(opener.c_str(), 0700);
    auto sleeper = std::make_shared<WaitingSleeper>();
    // The opener's bound is short here; the opener outlives it whatever it is.
    auto flow = BrowserSignInFlow::create(std::make_shared<PresentationAnchor>(),
                                          XdgOpenBrowserSession::factory(router, opener, 0.1), 180, sleeper);
    // The flow runs on another thread, because it blocks in the waiting sleeper until a completion
    // arrives.
    auto result = std::async(std::launch::async, [&flow] { return run(*flow); });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Spins until the flow has begun its wait, has already ended, or 30 s have passed.
    while (!sleeper->started && std::chrono::steady_clock::now() < deadline &&
           result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    // The user signs in after the opener's bound, with the browser still open.
    EXPECT_TRUE(router->deliver("kestrovel-mac://auth-callback?code=1"));
    EXPECT_EQ(result.get(), "url kestrovel-mac://auth-callback?code=1");

    // The flow counted the opener as opened once its bound passed, which on
    // a busy machine can be before the script has written its pid.
    while (!fs::exists(pidFile) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(pidFile));
    const pid_t pid = std::stoi(test::readFile(pidFile));
    // Creating the close file lets the opener script exit, so the flow's side can reap it.
    test::writeFile(closeBrowser, "");
    // Reaped, not left a zombie: a zombie still answers signal 0.
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(::kill(pid, 0), 0) << "opener left unreaped";
}

} // namespace
} // namespace kestrovel
