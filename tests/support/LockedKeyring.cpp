#include "support/LockedKeyring.h"

#include "support/ChildProcess.h"
#include "support/PrivateBus.h"
#include "support/TestSupport.h"

#define GCR_API_SUBJECT_TO_CHANGE 1
#include <gcr/gcr-base.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrovel::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";

std::optional<fs::path> onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t from = 0;
    while (from <= folders.size()) {
        const std::size_t to = std::min(folders.find(':', from), folders.size());
        const fs::path candidate = fs::path(folders.substr(from, to - from)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        from = to + 1;
    }
    return std::nullopt;
}

// One method call; the reply, or nothing when the call failed.
GVariant* call(GDBusConnection* connection, const char* name, const char* path, const char* interface,
               const char* method, GVariant* parameters) {
    return g_dbus_connection_call_sync(connection, name, path, interface, method, parameters, nullptr,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
}

template <typename Condition> bool waitUntil(Condition&& condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Counts what a monitor of the bus sees: unlock requests to the service, and
// the pings that mark how far it has read.
struct Watch {
    std::atomic<int> unlocks{0};
    std::atomic<int> pings{0};
};

GDBusMessage* onWatched(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    Watch& watch = **static_cast<std::shared_ptr<Watch>*>(data);
    const char* member = g_dbus_message_get_member(message);
    if (member && std::string_view(member) == "Unlock") ++watch.unlocks;
    if (member && std::string_view(member) == "Ping") ++watch.pings;
    // A monitor must never answer: GDBus would reply to a call it cannot
    // handle, and the bus drops a monitor that sends anything.
    g_object_unref(message);
    return nullptr;
}

} // namespace

struct LockedKeyring::Parts {
    // Nothing but the daemon below may ever serve the keyring's name.
    PrivateBus bus{PrivateBus::Activation::none};
    TempDir dir;
    bool prompter = false;
    std::unique_ptr<ChildProcess> daemon;
    GDBusConnection* own = nullptr;     // this object's probes
    GDBusConnection* monitor = nullptr; // sees every unlock request to the service
    // Shared with the monitor's filter, which runs on GDBus's thread and may
    // still be running while the connection closes.
    std::shared_ptr<Watch> watch = std::make_shared<Watch>();
    GDBusConnection* shared = nullptr; // the process's session bus, as GLib and libsecret use it

    ~Parts() {
        if (prompter) gcr_mock_prompter_stop();
        daemon.reset();
        for (GDBusConnection* connection : {own, monitor}) {
            if (!connection) continue;
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
    }

    bool watchUnlocks() {
        monitor = connect();
        if (!monitor) return false;
        g_dbus_connection_add_filter(monitor, onWatched, new std::shared_ptr<Watch>(watch),
                                     [](gpointer data) { delete static_cast<std::shared_ptr<Watch>*>(data); });
        const char* rules[] = {"type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'",
                               "type='method_call',interface='org.freedesktop.DBus.Peer',member='Ping',"
                               "destination='org.freedesktop.secrets'"};
        GVariant* reply =
            call(monitor, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                 "BecomeMonitor", g_variant_new("(@asu)", g_variant_new_strv(rules, 2), 0u));
        if (!reply) return false;
        g_variant_unref(reply);
        return true;
    }

    GDBusConnection* connect() const {
        return g_dbus_connection_new_for_address_sync(
            bus.address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }

    // The default collection's object path, or empty.
    std::string defaultCollection() const {
        GVariant* reply = call(own, kSecrets, kServicePath, "org.freedesktop.Secret.Service", "ReadAlias",
                               g_variant_new("(s)", "default"));
        if (!reply) return {};
        const char* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        std::string out = path && std::string_view(path) != "/" ? path : "";
        g_variant_unref(reply);
        return out;
    }
};

LockedKeyring::LockedKeyring() {
    const auto keyringDaemon = onPath("gnome-keyring-daemon");
    if (!keyringDaemon) {
        m_unavailable = "gnome-keyring-daemon is not installed";
        return;
    }
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
        m_unavailable = "/usr/bin/dbus-daemon is not installed";
        return;
    }
    m_parts = std::make_unique<Parts>();
    Parts& p = *m_parts;
    if (p.bus.address().empty()) {
        m_unavailable = "the private dbus-daemon did not start";
        return;
    }
    // The stand-in prompter and everything after it find the bus here.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", p.bus.address().c_str(), 1);
    const char* prompter = gcr_mock_prompter_start();
    p.prompter = true;
    if (!prompter) {
        m_unavailable = "the stand-in prompter could not connect to the private bus";
        return;
    }
    const std::string prompterName = prompter;

    const fs::path root = p.dir.path();
    for (const char* folder : {"home", "data", "config", "cache", "runtime"})
        fs::create_directories(root / folder);
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    const fs::path passwordFile = root / "password";
    writeFile(passwordFile, password);
    // Only what the daemon needs: its files inside this tree, its prompts
    // to the stand-in, and no display to show any of its own.
    const std::vector<std::string> environment{
        "PATH=/usr/bin:/bin",
        "HOME=" + (root / "home").string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(),
        "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + p.bus.address(),
        "GNOME_KEYRING_TEST_PROMPTER=" + prompterName,
    };
    // --unlock reads the login password from standard input, creates the
    // login keyring with it and makes it the default collection.
    try {
        p.daemon = std::make_unique<ChildProcess>(
            *keyringDaemon, std::vector<std::string>{"--foreground", "--unlock", "--components=secrets"}, "/dev/null",
            environment, passwordFile);
    } catch (const std::exception& e) {
        m_unavailable = e.what();
        return;
    }
    p.own = p.connect();
    if (!p.own || !p.watchUnlocks()) {
        m_unavailable = "cannot connect to the private bus";
        return;
    }
    // Ready once the daemon serves the default collection it created.
    bool exited = false;
    const bool ready = waitUntil(
        [&] {
            if (p.daemon->waitFor(0)) {
                exited = true;
                return true;
            }
            return !p.defaultCollection().empty();
        },
        30);
    if (!ready || exited) {
        m_unavailable = exited ? "gnome-keyring-daemon ended at its start" : "gnome-keyring-daemon did not come up";
        return;
    }
    // Ending the bus at the end must not end this program: the shared
    // connection GLib hands out terminates its process when its bus goes.
    p.shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!p.shared) {
        m_unavailable = "cannot connect to the private bus";
        return;
    }
    g_dbus_connection_set_exit_on_close(p.shared, FALSE);
}

LockedKeyring::~LockedKeyring() {
    if (!m_parts) return;
    GDBusConnection* shared = m_parts->shared;
    m_parts.reset();
    if (shared) g_object_unref(shared);
}

void LockedKeyring::pause() {
    m_parts->daemon->kill(SIGSTOP);
}

void LockedKeyring::resume() {
    m_parts->daemon->kill(SIGCONT);
}

bool LockedKeyring::lock() {
    const std::string collection = m_parts->defaultCollection();
    if (collection.empty()) return false;
    const char* paths[] = {collection.c_str()};
    GVariant* reply = call(m_parts->own, kSecrets, kServicePath, "org.freedesktop.Secret.Service", "Lock",
                           g_variant_new("(@ao)", g_variant_new_objv(paths, 1)));
    if (!reply) return false;
    g_variant_unref(reply);
    return isLocked() == true;
}

bool LockedKeyring::unlockWithoutPrompt() {
    const std::string collection = m_parts->defaultCollection();
    if (collection.empty()) return false;
    GVariant* opened = call(m_parts->own, kSecrets, kServicePath, "org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (!opened) return false;
    const char* sessionPath = nullptr;
    GVariant* output = nullptr;
    g_variant_get(opened, "(v&o)", &output, &sessionPath);
    const std::string session = sessionPath;
    g_variant_unref(output);
    g_variant_unref(opened);

    // gnome-keyring's own way in for the login session, which knows the
    // password and never prompts.
    const std::string_view secret(password);
    GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1);
    GVariant* parameters = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
    GVariant* reply =
        call(m_parts->own, kSecrets, kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
             "UnlockWithMasterPassword",
             g_variant_new("(o(o@ay@ays))", collection.c_str(), session.c_str(), parameters, value, "text/plain"));
    if (reply) g_variant_unref(reply);
    GVariant* closed =
        call(m_parts->own, kSecrets, session.c_str(), "org.freedesktop.Secret.Session", "Close", nullptr);
    if (closed) g_variant_unref(closed);
    return reply && isLocked() == false;
}

std::optional<bool> LockedKeyring::isLocked() {
    const std::string collection = m_parts->defaultCollection();
    if (collection.empty()) return std::nullopt;
    GVariant* reply = call(m_parts->own, kSecrets, collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"));
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool locked = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return locked;
}

int LockedKeyring::unlockRequests() {
    // The bus hands the monitor what it routes in order: once the monitor
    // saw this ping, it saw every request sent before it.
    const Watch& watch = *m_parts->watch;
    const int pings = watch.pings.load() + 1;
    GVariant* reply = call(m_parts->own, kSecrets, kServicePath, "org.freedesktop.DBus.Peer", "Ping", nullptr);
    if (reply) g_variant_unref(reply);
    const bool seen = waitUntil([&] { return watch.pings.load() >= pings; }, 30);
    return seen ? watch.unlocks.load() : -1;
}

void LockedKeyring::answerWithPassword(const std::string& answer) {
    gcr_mock_prompter_expect_password_ok(answer.c_str(), nullptr);
}

void LockedKeyring::answerWithCancel() {
    gcr_mock_prompter_expect_password_cancel();
}

void LockedKeyring::delayAnswers(std::chrono::milliseconds delay) {
    gcr_mock_prompter_set_delay_msec(static_cast<guint>(delay.count()));
}

bool LockedKeyring::answerPending() const {
    return gcr_mock_prompter_is_expecting();
}

bool LockedKeyring::waitUntilAnswerTaken(double seconds) const {
    return waitUntil([] { return !gcr_mock_prompter_is_expecting(); }, seconds);
}

bool LockedKeyring::waitUntilNoPrompt(double seconds) const {
    return waitUntil([] { return !gcr_mock_prompter_is_prompting(); }, seconds);
}

namespace {
LockedKeyring* g_keyring = nullptr;
std::string g_reason;
} // namespace

void LockedKeyringEnvironment::SetUp() {
    g_keyring = new LockedKeyring();
    if (!g_keyring->unavailable().empty()) {
        g_reason = g_keyring->unavailable();
        delete g_keyring;
        g_keyring = nullptr;
    }
}

void LockedKeyringEnvironment::TearDown() {
    delete g_keyring;
    g_keyring = nullptr;
}

LockedKeyring* LockedKeyringEnvironment::keyring() {
    return g_keyring;
}

std::string LockedKeyringEnvironment::reason() {
    return g_reason;
}

bool LockedKeyringEnvironment::skipAllowed() {
    const char* allow = std::getenv("KESTROVEL_ALLOW_NO_KEYRING");
    return allow && std::string(allow) == "1";
}

} // namespace kestrovel::test
