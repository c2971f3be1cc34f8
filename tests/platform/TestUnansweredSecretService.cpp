// The Secret Service backend when the service takes calls and never answers
// them (a stopped or wedged keyring daemon): a stand-in owns the service's
// name on a private bus and leaves every call unanswered, or first lets
// clients connect, as a daemon that stopped after the program had connected.
// A call whose task is stopped ends at once with an error that says nothing
// about the store; the first connection gives up on its own.

#include "platform/KeychainBackend.h"
#include "platform/Paths.h"
#include "platform/TaskCancellation.h"

#include "support/LockedKeyring.h"
#include "support/PrivateBus.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace kestrovel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecrets = "org.freedesktop.secrets";

// The program's session bus is a private one from the start on: GLib and
// libsecret keep the session bus and the service for the whole process.
class PrivateSessionBus : public ::testing::Environment {
public:
    void SetUp() override {
        s_bus = new test::PrivateBus(test::PrivateBus::Activation::none);
        if (s_bus->address().empty()) return;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", s_bus->address().c_str(), 1);
        // Ending the bus at the end must not end the program: GLib's shared
        // connection terminates its process when its bus goes.
        m_shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (m_shared) g_dbus_connection_set_exit_on_close(m_shared, FALSE);
    }
    void TearDown() override {
        delete s_bus;
        s_bus = nullptr;
        if (m_shared) g_object_unref(m_shared);
    }
    // Empty when there is no private bus.
    static std::string address() { return s_bus ? s_bus->address() : std::string(); }

private:
    static inline test::PrivateBus* s_bus = nullptr;
    GDBusConnection* m_shared = nullptr;
};

const auto* const busEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateSessionBus);

// Owns the service's name and answers nothing, or only what a client needs
// to connect: the service's properties and a plain session.
class UnansweringService {
public:
    enum class Answers { nothing, connection };

    UnansweringService(const std::string& address, Answers answers) : m_state(std::make_shared<State>()) {
        m_state->answers = answers;
        m_connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!m_connection) return;
        g_dbus_connection_add_filter(m_connection, onMessage, new std::shared_ptr<State>(m_state),
                                     [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
        // Allows replacement, replaces, does not queue: the stand-in of an
        // earlier test may not have let go of the name yet.
        GVariant* reply = g_dbus_connection_call_sync(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", kSecrets, 0x7u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (!reply) return;
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        m_owned = result == 1; // the primary owner
    }
    ~UnansweringService() {
        if (!m_connection) return;
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }
    UnansweringService(const UnansweringService&) = delete;
    UnansweringService& operator=(const UnansweringService&) = delete;

    bool owned() const { return m_owned; }
    // Calls taken and left without an answer so far.
    int unanswered() const { return m_state->unanswered.load(); }
    bool waitUntilUnanswered(int count, double seconds = 30) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (unanswered() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    struct State {
        Answers answers = Answers::nothing;
        std::atomic<int> unanswered{0};
    };

    // Runs on GDBus's own thread.
    static GDBusMessage* onMessage(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                   gpointer data) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        State& state = **static_cast<std::shared_ptr<State>*>(data);
        const std::string_view member = g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
        GDBusMessage* reply = nullptr;
        if (state.answers == Answers::connection && member == "GetAll") {
            reply = g_dbus_message_new_method_reply(message);
            g_dbus_message_set_body(reply,
                                    g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
        } else if (state.answers == Answers::connection && member == "OpenSession") {
            const char* algorithm = nullptr;
            g_variant_get_child(g_dbus_message_get_body(message), 0, "&s", &algorithm);
            if (std::string_view(algorithm) == "plain") {
                reply = g_dbus_message_new_method_reply(message);
                g_dbus_message_set_body(reply, g_variant_new("(@vo)", g_variant_new_variant(g_variant_new_string("")),
                                                             "/org/freedesktop/secrets/session/s1"));
            } else {
                reply = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.NotSupported",
                                                        "only plain sessions");
            }
        }
        if (reply) {
            g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
            g_object_unref(reply);
        } else {
            ++state.unanswered;
        }
        // Handled here: GDBus must not answer it either.
        g_object_unref(message);
        return nullptr;
    }

    std::shared_ptr<State> m_state;
    GDBusConnection* m_connection = nullptr;
    bool m_owned = false;
};

const KeychainBackend::Query kQuery{"app.kestrovel.mac.test", "unanswered", std::nullopt};

struct BackendCall {
    const char* name;
    std::function<std::int32_t(KeychainBackend&)> run;
    // What its stop ends it with: the service "not available", as it
    // learned nothing of the store (an unlock too: no prompt was shown).
    std::int32_t stopped = KeychainStatus::notAvailable;
    bool writes = false;
};

const BackendCall kCalls[] = {
    {"copyMatching",
     [](KeychainBackend& b) {
         std::optional<KeychainBackend::Item> out;
         return b.copyMatching(kQuery, out);
     }},
    // Only the task's stop reaches it: the caller passes none of its own.
    {"unlock", [](KeychainBackend& b) { return b.unlock(kQuery, {}); }},
    {"update", [](KeychainBackend& b) { return b.update(kQuery, std::string("new"), std::nullopt); },
     KeychainStatus::notAvailable, true},
    {"add",
     [](KeychainBackend& b) { return b.add(kQuery, "new", KeychainAccessibility::afterFirstUnlockThisDeviceOnly); },
     KeychainStatus::notAvailable, true},
    {"remove", [](KeychainBackend& b) { return b.remove(kQuery); }, KeychainStatus::notAvailable, true},
};

// The call on a worker task of its own, as the application runs its work.
test::InBackground<std::int32_t> onTask(const BackendCall& call, std::stop_token stop) {
    return test::InBackground<std::int32_t>([run = call.run, stop] {
        const TaskCancellation::Scope scope(stop);
        return run(*KeychainBackend::system());
    });
}

// Well within D-Bus's 25-second wait for a reply, which alone ended these
// calls before.
constexpr double kSecondsAfterStop = 10;

// Runs each call on a task and stops the task once the service holds a
// request of the call's.
void expectEveryCallEndsAtItsStop(const UnansweringService& service) {
    for (const BackendCall& call : kCalls) {
        SCOPED_TRACE(call.name);
        std::stop_source stop;
        const int before = service.unanswered();
        const auto result = onTask(call, stop.get_token());
        ASSERT_TRUE(service.waitUntilUnanswered(before + 1)) << "the call never reached the service";
        stop.request_stop();
        EXPECT_EQ(result.result(kSecondsAfterStop), call.stopped);
    }
}

class UnansweredSecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (PrivateSessionBus::address().empty()) GTEST_SKIP() << "no private dbus-daemon (/usr/bin/dbus-daemon)";
    }
};

TEST_F(UnansweredSecretServiceTest, StopEndsEveryCallWaitingForTheConnection) {
    UnansweringService service(PrivateSessionBus::address(), UnansweringService::Answers::nothing);
    ASSERT_TRUE(service.owned());
    expectEveryCallEndsAtItsStop(service);
    // Nobody stops this one: the connection still gives up, well before the
    // 50 seconds that D-Bus's waits for its steps add up to.
    const auto unstopped = onTask(kCalls[0], {});
    EXPECT_EQ(unstopped.result(40), KeychainStatus::notAvailable);
}

TEST_F(UnansweredSecretServiceTest, StopEndsEveryCallTheServiceLeftUnanswered) {
    UnansweringService service(PrivateSessionBus::address(), UnansweringService::Answers::connection);
    ASSERT_TRUE(service.owned());
    expectEveryCallEndsAtItsStop(service);
}

// The open lock files of this process at `path`.
int openedHere(const fs::path& path) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        if (fs::read_symlink(entry.path(), unreadable) == path) ++count;
    }
    return count;
}

// Another program holds the writers' lock file while it waits for the
// service: a stopped write stops waiting for the lock.
TEST_F(UnansweredSecretServiceTest, StopEndsAWriteWaitingForAnotherWritersLock) {
    UnansweringService service(PrivateSessionBus::address(), UnansweringService::Answers::connection);
    ASSERT_TRUE(service.owned());
    const fs::path lockFile = platform::runtimeDirectory() / "app.kestrovel.mac.keychain.lock";
    const int held = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    for (const BackendCall& call : kCalls) {
        if (!call.writes) continue;
        SCOPED_TRACE(call.name);
        std::stop_source stop;
        const auto result = onTask(call, stop.get_token());
        // Opened by the write, which now waits for our lock.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (openedHere(lockFile) < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(openedHere(lockFile), 2) << "the write never came to the lock";
        stop.request_stop();
        EXPECT_EQ(result.result(kSecondsAfterStop), KeychainStatus::notAvailable);
    }
    ::close(held);
}

} // namespace
} // namespace kestrovel
