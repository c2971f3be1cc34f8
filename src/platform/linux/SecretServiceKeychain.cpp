// Keychain items in the freedesktop Secret Service (gnome-keyring, KWallet).
// Service, account and access group are item attributes; the accessibility
// class is kept as one more attribute so the upgrade of older items works as
// it does on the Mac. Without a reachable, unlocked service every call
// returns an error status: secrets are never written anywhere else. No call
// but `unlock` ever makes the service prompt: a locked item or collection is
// reported as such, and only a program that can show a prompt asks for one.
//
// The Secret Service has no add-if-absent, and both programs write the same
// items: every change runs under a lock file that all our processes share,
// so an address holds one item. Older builds could leave several; reads then
// pick one by a rule every process shares, and the next write removes the
// rest.
//
// A service that stops answering (a stopped or wedged daemon) must not hold
// the program: every wait for it ends when the calling task is stopped, and
// the first connection gives up after a while even for a caller nobody
// stops. Once connected, every call but the prompt (which waits for a
// person) is bounded by D-Bus's own wait for a reply.

#include "platform/KeychainBackend.h"
#include "platform/Paths.h"
#include "platform/TaskCancellation.h"
#include "platform/linux/SdBusSignalPump.h"

#include <libsecret/secret.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kestrovel {

namespace {

const SecretSchema* itemSchema() {
    static const SecretSchema schema = {"app.kestrovel.mac.GenericPassword",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"accessible", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

const char* accessibilityText(KeychainAccessibility a) {
    switch (a) {
    case KeychainAccessibility::afterFirstUnlock:
        return "afterFirstUnlock";
    case KeychainAccessibility::afterFirstUnlockThisDeviceOnly:
        return "afterFirstUnlockThisDeviceOnly";
    case KeychainAccessibility::other:
        return "other";
    }
    return "other";
}

std::optional<KeychainAccessibility> accessibilityFrom(const char* s) {
    if (!s) return std::nullopt;
    const std::string_view v(s);
    if (v == "afterFirstUnlock") return KeychainAccessibility::afterFirstUnlock;
    if (v == "afterFirstUnlockThisDeviceOnly") return KeychainAccessibility::afterFirstUnlockThisDeviceOnly;
    return KeychainAccessibility::other;
}

struct HashTable {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    ~HashTable() { g_hash_table_unref(table); }
    void put(const char* k, const std::string& v) { g_hash_table_insert(table, g_strdup(k), g_strdup(v.c_str())); }
};

// An absent access group is stored as the empty text, so a query without a
// group addresses only items that were stored without one.
void putAddress(HashTable& h, const KeychainBackend::Query& q) {
    h.put("service", q.service);
    h.put("account", q.account);
    h.put("accessGroup", q.accessGroup.value_or(std::string()));
}

// What a call ended by its task's stop returns: the service did not answer
// it, which says nothing about what the store holds.
constexpr std::int32_t stoppedStatus = KeychainStatus::notAvailable;

// libsecret leaves each of its calls to D-Bus's default wait for a reply
// (25 s), and connecting takes several (the service's properties, then a
// session): the whole connection gets as long as one call would. A service
// that takes longer to let us in is taken as absent; the next call tries
// again.
constexpr auto connectLimit = std::chrono::seconds(25);

// Stopped as soon as either token is.
class EitherStop {
public:
    EitherStop(std::stop_token a, std::stop_token b)
        : m_onA(std::move(a), Request{m_source}), m_onB(std::move(b), Request{m_source}) {}
    EitherStop(const EitherStop&) = delete;
    EitherStop& operator=(const EitherStop&) = delete;
    std::stop_token token() const { return m_source.get_token(); }

private:
    struct Request {
        std::stop_source source;
        void operator()() { source.request_stop(); }
    };
    std::stop_source m_source;
    std::stop_callback<Request> m_onA;
    std::stop_callback<Request> m_onB;
};

// Waits until `stop` is requested or `limit` has passed; true when stopped.
bool stoppedWithin(std::stop_token stop, std::chrono::milliseconds limit) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    return never.wait_for(lock, stop, limit, [] { return false; }) || stop.stop_requested();
}

// Hands libsecret's blocking calls a cancellable that goes off when the
// calling task is stopped or, with a limit, once the limit has passed: the
// call then returns at once with a cancelled error. A request it had sent
// may still be carried out by the service later.
class CallCancellable {
public:
    explicit CallCancellable(std::stop_token stop, std::optional<std::chrono::milliseconds> limit = std::nullopt)
        : m_cancellable(g_cancellable_new(), g_object_unref), m_onStop(std::move(stop), Cancel{get()}) {
        if (limit)
            m_deadline = std::jthread([cancellable = get(), limit = *limit](std::stop_token done) {
                if (!stoppedWithin(done, limit)) g_cancellable_cancel(cancellable);
            });
    }
    CallCancellable(const CallCancellable&) = delete;
    CallCancellable& operator=(const CallCancellable&) = delete;
    GCancellable* get() const { return m_cancellable.get(); }

private:
    struct Cancel {
        GCancellable* cancellable;
        void operator()() const { g_cancellable_cancel(cancellable); }
    };
    // First, so that it goes last: the stop callback and the deadline
    // thread are gone by then.
    std::unique_ptr<GCancellable, void (*)(gpointer)> m_cancellable;
    std::stop_callback<Cancel> m_onStop;
    std::jthread m_deadline;
};

// A mutex whose waiters give up when their task is stopped: the holder may
// be waiting for a service that does not answer.
class StoppableMutex {
public:
    bool lock(std::stop_token stop) {
        std::unique_lock guard(m_mutex);
        if (!m_free.wait(guard, stop, [&] { return !m_held; })) return false;
        m_held = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard guard(m_mutex);
            m_held = false;
        }
        // Every waiter: one woken just as its stop came would not pass it on.
        m_free.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_free;
    bool m_held = false;
};

class StoppableLock {
public:
    StoppableLock(StoppableMutex& mutex, std::stop_token stop)
        : m_mutex(mutex.lock(std::move(stop)) ? &mutex : nullptr) {}
    ~StoppableLock() {
        if (m_mutex) m_mutex->unlock();
    }
    StoppableLock(const StoppableLock&) = delete;
    StoppableLock& operator=(const StoppableLock&) = delete;
    // False when the task was stopped before its turn came.
    explicit operator bool() const { return m_mutex != nullptr; }

private:
    StoppableMutex* m_mutex;
};

// The lock file all our processes take around a change (flock, so threads
// of one process exclude each other too). Its holder may be another program
// waiting for a service that does not answer: a stopped caller stops
// waiting for it. When the file cannot be had the write goes ahead without
// it; a duplicate that may then appear reads like any other.
class WritersLock {
public:
    WritersLock(const std::filesystem::path& path, std::stop_token stop) {
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0) return;
        // flock cannot be waited on together with a stop, so a contended
        // lock is tried again briefly.
        for (;;) {
            if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) return;
            const int error = errno;
            if (error == EINTR) continue;
            if (error == EWOULDBLOCK) {
                if (!stoppedWithin(stop, std::chrono::milliseconds(20))) continue;
                m_stopped = true;
            }
            ::close(m_fd);
            m_fd = -1;
            return;
        }
    }
    ~WritersLock() {
        if (m_fd >= 0) ::close(m_fd);
    }
    WritersLock(const WritersLock&) = delete;
    WritersLock& operator=(const WritersLock&) = delete;
    bool stopped() const { return m_stopped; }

private:
    int m_fd = -1;
    bool m_stopped = false;
};

std::int32_t statusOf(GError* error) {
    if (!error) return KeychainStatus::internalError;
    std::int32_t status = KeychainStatus::internalError;
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_ACCESS_DENIED:
        case G_DBUS_ERROR_AUTH_FAILED:
            status = KeychainStatus::authFailed;
            break;
        default:
            status = KeychainStatus::notAvailable;
            break;
        }
    } else if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
        status = KeychainStatus::interactionNotAllowed;
    } else if (error->domain == G_IO_ERROR) {
        // No bus, no service behind the name, or a connection that went away.
        status = KeychainStatus::notAvailable;
    }
    g_error_free(error);
    return status;
}

class SecretServiceKeychain final : public KeychainBackend, public std::enable_shared_from_this<SecretServiceKeychain> {
private:
    // One call's turn at the service: this process's turn, a connection, for
    // a change the writers' lock, then a cancellable for the calls; each is
    // given up when the calling task is stopped. `status` says why there is
    // no turn.
    struct Turn {
        enum class Kind { read, change };
        Turn(SecretServiceKeychain& keychain, std::stop_token stop, Kind kind) : turn(keychain.m_mutex, stop) {
            if (!turn) {
                status = stoppedStatus;
                return;
            }
            status = keychain.connect(stop);
            if (status != KeychainStatus::success) return;
            if (kind == Kind::change) {
                writers.emplace(keychain.lockPath(), stop);
                if (writers->stopped()) {
                    status = stoppedStatus;
                    return;
                }
            }
            cancel.emplace(stop);
        }
        StoppableLock turn;
        std::optional<WritersLock> writers;
        std::optional<CallCancellable> cancel;
        std::int32_t status = KeychainStatus::success;
    };

public:
    ~SecretServiceKeychain() override {
        if (m_service) g_object_unref(m_service);
    }

    std::int32_t update(const Query& q, const std::optional<std::string>& data,
                        const std::optional<KeychainAccessibility>& accessibility) override {
        const Turn turn(*this, TaskCancellation::current(), Turn::Kind::change);
        if (turn.status != KeychainStatus::success) return turn.status;
        const CallCancellable& cancel = *turn.cancel;
        Items items;
        if (auto st = items.search(m_service, q, cancel.get()); st != KeychainStatus::success) return st;
        SecretItem* item = items.chosen();
        if (secret_item_get_locked(item)) return KeychainStatus::interactionNotAllowed;
        std::int32_t status = KeychainStatus::success;
        GError* error = nullptr;
        if (data) {
            SecretValue* value = secret_value_new(data->data(), static_cast<gssize>(data->size()), "text/plain");
            const bool ok = secret_item_set_secret_sync(item, value, cancel.get(), &error);
            secret_value_unref(value);
            if (!ok) status = statusOf(error);
        }
        if (status == KeychainStatus::success && accessibility) {
            HashTable attrs;
            putAddress(attrs, q);
            attrs.put("accessible", accessibilityText(*accessibility));
            error = nullptr;
            if (!secret_item_set_attributes_sync(item, itemSchema(), attrs.table, cancel.get(), &error))
                status = statusOf(error);
        }
        // Leftovers of older builds go; one that cannot be deleted now never
        // sorts before the chosen item and goes with the next write.
        if (status == KeychainStatus::success) items.deleteAllButChosen(cancel.get());
        return status;
    }

    std::int32_t add(const Query& q, const std::string& data, KeychainAccessibility accessibility) override {
        const Turn turn(*this, TaskCancellation::current(), Turn::Kind::change);
        if (turn.status != KeychainStatus::success) return turn.status;
        const CallCancellable& cancel = *turn.cancel;
        Items existing;
        const std::int32_t found = existing.search(m_service, q, cancel.get());
        if (found == KeychainStatus::success) return KeychainStatus::duplicateItem;
        if (found != KeychainStatus::itemNotFound) return found;

        GError* error = nullptr;
        // Only the default collection is used; creating one would need a
        // prompt, which a headless helper cannot answer.
        SecretCollection* collection = secret_collection_for_alias_sync(m_service, SECRET_COLLECTION_DEFAULT,
                                                                        SECRET_COLLECTION_NONE, cancel.get(), &error);
        if (!collection) return error ? statusOf(error) : KeychainStatus::notAvailable;
        if (secret_collection_get_locked(collection)) {
            g_object_unref(collection);
            return KeychainStatus::interactionNotAllowed;
        }
        HashTable attrs;
        putAddress(attrs, q);
        attrs.put("accessible", accessibilityText(accessibility));
        const std::string label = q.service + " (" + q.account + ")";
        SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
        SecretItem* item = secret_item_create_sync(collection, itemSchema(), attrs.table, label.c_str(), value,
                                                   SECRET_ITEM_CREATE_NONE, cancel.get(), &error);
        secret_value_unref(value);
        g_object_unref(collection);
        if (!item) return statusOf(error);
        g_object_unref(item);
        return KeychainStatus::success;
    }

    std::int32_t copyMatching(const Query& q, std::optional<Item>& out) override {
        out.reset();
        const Turn turn(*this, TaskCancellation::current(), Turn::Kind::read);
        if (turn.status != KeychainStatus::success) return turn.status;
        const CallCancellable& cancel = *turn.cancel;
        Items items;
        if (auto st = items.search(m_service, q, cancel.get()); st != KeychainStatus::success) return st;
        SecretItem* item = items.chosen();
        // Unlocking would need a prompt.
        if (secret_item_get_locked(item)) return KeychainStatus::interactionNotAllowed;
        GError* error = nullptr;
        std::int32_t status = KeychainStatus::success;
        if (!secret_item_load_secret_sync(item, cancel.get(), &error)) {
            status = statusOf(error);
        } else if (SecretValue* value = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            Item result;
            result.data.assign(bytes ? bytes : "", bytes ? length : 0);
            GHashTable* attrs = secret_item_get_attributes(item);
            result.accessibility =
                accessibilityFrom(static_cast<const char*>(g_hash_table_lookup(attrs, "accessible")));
            g_hash_table_unref(attrs);
            secret_value_unref(value);
            out = std::move(result);
        }
        return status;
    }

    std::int32_t remove(const Query& q) override {
        const Turn turn(*this, TaskCancellation::current(), Turn::Kind::change);
        if (turn.status != KeychainStatus::success) return turn.status;
        const CallCancellable& cancel = *turn.cancel;
        Items items;
        if (auto st = items.search(m_service, q, cancel.get()); st != KeychainStatus::success) return st;
        return items.deleteAll(cancel.get());
    }

    std::int32_t unlock(const Query& q, std::stop_token stop) override {
        // The caller's own stop, and that of the task it runs in.
        const EitherStop stops(std::move(stop), TaskCancellation::current());
        const std::stop_token stopped = stops.token();
        // Stopped with no prompt on screen, the service not even asked: it
        // learned nothing. With one up, the stop only ends this wait for it.
        const auto stoppedAt = [this] {
            std::lock_guard flight(m_prompt.mutex);
            return m_prompt.shown ? KeychainStatus::interactionNotAllowed : stoppedStatus;
        };
        if (stopped.stop_requested()) return stoppedAt();
        // Heard before the first look, so that an unlock by anyone after it
        // ends the wait below.
        listenForLockNews();
        std::uint64_t news = lockNews();
        bool locked = false;
        if (auto st = stillLocked(q, stopped, locked); st != KeychainStatus::success)
            return stopped.stop_requested() ? stoppedAt() : st;
        // Most of the time nothing is locked: no prompt.
        if (!locked) return KeychainStatus::success;

        // A prompt already on screen answers every caller that comes while it
        // is up: the person is asked once, not once per item or thread. The
        // prompt runs on a thread of its own and always to its end: a stop
        // only ends the caller's wait. Withdrawing a prompt that is up (the
        // service's Dismiss) makes gnome-keyring abort, which locks every
        // keyring of the session and can leave the call waiting for an
        // answer that never comes.
        std::unique_lock flight(m_prompt.mutex);
        const std::uint64_t round = m_prompt.round;
        if (!m_prompt.shown) {
            m_prompt.shown = true;
            std::thread([self = shared_from_this(), q] {
                const std::int32_t answer = self->unlockNow(q);
                std::lock_guard done(self->m_prompt.mutex);
                self->m_prompt.shown = false;
                self->m_prompt.answer = answer;
                ++self->m_prompt.round;
                self->m_prompt.answered.notify_all();
            }).detach();
        }
        for (;;) {
            if (!m_prompt.answered.wait(flight, stopped,
                                        [&] { return m_prompt.round != round || m_prompt.news != news; }))
                return KeychainStatus::interactionNotAllowed;
            const bool answered = m_prompt.round != round;
            const std::int32_t answer = m_prompt.answer;
            news = m_prompt.news;
            if (answered && answer == KeychainStatus::success) return answer;
            flight.unlock();
            // Another program may have unlocked the keyring while the prompt
            // is up (the prompt may stay: it is the daemon's to withdraw), or
            // before the person dismissed it: either way nothing is locked
            // any more, and that is the answer.
            const std::int32_t checked = stillLocked(q, stopped, locked);
            if (checked == KeychainStatus::success && !locked) return KeychainStatus::success;
            if (answered) return answer;
            if (stopped.stop_requested()) return KeychainStatus::interactionNotAllowed;
            flight.lock();
        }
    }

    std::shared_ptr<void> watchLocking(std::function<void()> onChange) override { return listen(std::move(onChange)); }

private:
    struct LockWatch {
        LockWatch(sd_bus* bus, std::function<void()> onChange) : onChange(std::move(onChange)), pump(bus) {}
        static int onSignal(sd_bus_message*, void* userdata, sd_bus_error*) {
            static_cast<LockWatch*>(userdata)->onChange();
            return 0;
        }
        std::function<void()> onChange;
        // Last, so it stops before the callback goes.
        platform::SdBusSignalPump pump;
    };

    static std::shared_ptr<LockWatch> listen(std::function<void()> onChange) {
        sd_bus* bus = nullptr;
        // The session bus the service is on, by a connection of the watch's
        // own: GLib's shared one is pumped by nobody here.
        if (sd_bus_open_user(&bus) < 0 || !bus) return nullptr;
        auto watch = std::make_shared<LockWatch>(bus, std::move(onChange));
        // gnome-keyring tells a collection's Locked change both ways; a
        // service that tells only one of them is still heard.
        const bool listening =
            watch->pump.addMatch("type='signal',sender='org.freedesktop.secrets',"
                                 "interface='org.freedesktop.Secret.Service',member='CollectionChanged'",
                                 &LockWatch::onSignal, watch.get()) &&
            watch->pump.addMatch("type='signal',sender='org.freedesktop.secrets',"
                                 "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                                 "path_namespace='/org/freedesktop/secrets/collection'",
                                 &LockWatch::onSignal, watch.get()) &&
            watch->pump.start();
        if (!listening) return nullptr;
        return watch;
    }

    // The unlock waits hear of every lock change from the first unlock on;
    // without a watch they wait for the prompt's answer alone.
    void listenForLockNews() {
        std::lock_guard lock(m_lockNewsMutex);
        if (m_lockNews) return;
        m_lockNews = listen([this] {
            std::lock_guard news(m_prompt.mutex);
            ++m_prompt.news;
            m_prompt.answered.notify_all();
        });
    }

    std::uint64_t lockNews() {
        std::lock_guard lock(m_prompt.mutex);
        return m_prompt.news;
    }

    // Owns a list of referenced objects.
    struct ObjectList {
        GList* list = nullptr;
        ObjectList() = default;
        ObjectList(const ObjectList&) = delete;
        ObjectList& operator=(const ObjectList&) = delete;
        ~ObjectList() { g_list_free_full(list, g_object_unref); }
        void add(gpointer object) { list = g_list_append(list, g_object_ref(object)); }
    };

    // What keeps the item locked: its locked copies or, with none stored,
    // the collection a new item would be created in. Looked up under the
    // mutex, which the prompt itself never holds: it may wait for minutes.
    std::int32_t lockedHolders(const Query& q, ObjectList& out, std::stop_token stop) {
        const Turn turn(*this, stop, Turn::Kind::read);
        if (turn.status != KeychainStatus::success) return turn.status;
        const CallCancellable& cancel = *turn.cancel;
        Items items;
        const std::int32_t found = items.search(m_service, q, cancel.get());
        if (found == KeychainStatus::success) {
            for (SecretItem* item : items.all())
                if (secret_item_get_locked(item)) out.add(item);
            return KeychainStatus::success;
        }
        if (found != KeychainStatus::itemNotFound) return found;
        GError* error = nullptr;
        SecretCollection* collection = secret_collection_for_alias_sync(m_service, SECRET_COLLECTION_DEFAULT,
                                                                        SECRET_COLLECTION_NONE, cancel.get(), &error);
        if (!collection) return error ? statusOf(error) : KeychainStatus::notAvailable;
        if (secret_collection_get_locked(collection)) out.add(collection);
        g_object_unref(collection);
        return KeychainStatus::success;
    }

    std::int32_t stillLocked(const Query& q, std::stop_token stop, bool& locked) {
        ObjectList holders;
        const std::int32_t status = lockedHolders(q, holders, std::move(stop));
        locked = holders.list != nullptr;
        return status;
    }

    // Runs to its end whatever the callers do: no cancellable reaches the
    // prompt (see unlock).
    std::int32_t unlockNow(const Query& q) {
        ObjectList locked;
        if (auto st = lockedHolders(q, locked, {}); st != KeychainStatus::success) return st;
        if (!locked.list) return KeychainStatus::success;
        GError* error = nullptr;
        GList* unlocked = nullptr;
        const gint count = secret_service_unlock_sync(m_service, locked.list, nullptr, &unlocked, &error);
        g_list_free_full(unlocked, g_object_unref);
        if (error) return statusOf(error);
        // The person dismissed the prompt.
        if (count < static_cast<gint>(g_list_length(locked.list))) return KeychainStatus::interactionNotAllowed;
        return KeychainStatus::success;
    }

    // Every item stored under one address, the one that is read first.
    class Items {
    public:
        Items() = default;
        Items(const Items&) = delete;
        Items& operator=(const Items&) = delete;
        ~Items() { g_list_free_full(m_list, g_object_unref); }

        std::int32_t search(SecretService* service, const Query& q, GCancellable* cancellable) {
            HashTable attrs;
            putAddress(attrs, q);
            GError* error = nullptr;
            m_list =
                secret_service_search_sync(service, itemSchema(), attrs.table, SECRET_SEARCH_ALL, cancellable, &error);
            if (error) return statusOf(error);
            for (GList* l = m_list; l; l = l->next)
                m_items.push_back(static_cast<SecretItem*>(l->data));
            if (m_items.empty()) return KeychainStatus::itemNotFound;
            // The service lists them in no promised order; every process must
            // read the same one: the last written, then the last created, then
            // the last object path (gnome-keyring numbers items upwards).
            std::sort(m_items.begin(), m_items.end(), [](SecretItem* a, SecretItem* b) {
                const auto key = [](SecretItem* i) {
                    const std::string_view path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(i));
                    return std::make_tuple(secret_item_get_modified(i), secret_item_get_created(i), path.size(), path);
                };
                return key(a) > key(b);
            });
            return KeychainStatus::success;
        }

        SecretItem* chosen() const { return m_items.front(); }
        const std::vector<SecretItem*>& all() const { return m_items; }

        void deleteAllButChosen(GCancellable* cancellable) {
            for (std::size_t i = 1; i < m_items.size(); ++i)
                (void)deleteItem(m_items[i], cancellable);
        }

        // The first failure's status, after trying every item.
        std::int32_t deleteAll(GCancellable* cancellable) {
            std::int32_t status = KeychainStatus::success;
            for (SecretItem* item : m_items)
                if (const std::int32_t st = deleteItem(item, cancellable); status == KeychainStatus::success)
                    status = st;
            return status;
        }

    private:
        static std::int32_t deleteItem(SecretItem* item, GCancellable* cancellable) {
            GError* error = nullptr;
            return secret_item_delete_sync(item, cancellable, &error) ? KeychainStatus::success : statusOf(error);
        }

        GList* m_list = nullptr;
        std::vector<SecretItem*> m_items;
    };

    // Shared by every process of the user that writes our items; taken only
    // once the service answered, so nothing is created without one.
    static std::filesystem::path lockPath() { return platform::runtimeDirectory() / "app.kestrovel.mac.keychain.lock"; }

    std::int32_t connect(std::stop_token stop) {
        if (m_service) return KeychainStatus::success;
        const CallCancellable cancel(std::move(stop), connectLimit);
        GError* error = nullptr;
        // A failed connection is not cached: the service may start later.
        m_service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel.get(), &error);
        if (!m_service) return error ? statusOf(error) : KeychainStatus::notAvailable;
        return KeychainStatus::success;
    }

    // One caller at a time talks to the service.
    StoppableMutex m_mutex;
    SecretService* m_service = nullptr;

    struct Prompt {
        std::mutex mutex;
        // Told of each answer and of each lock change the service announces.
        std::condition_variable_any answered;
        bool shown = false;
        std::uint64_t round = 0; // prompts answered so far
        std::int32_t answer = KeychainStatus::success;
        std::uint64_t news = 0; // lock changes announced so far
    } m_prompt;

    std::mutex m_lockNewsMutex;
    // Last, so that it stops before the prompt's state goes.
    std::shared_ptr<LockWatch> m_lockNews;
};

} // namespace

std::shared_ptr<KeychainBackend> KeychainBackend::system() {
    static std::shared_ptr<KeychainBackend> backend = std::make_shared<SecretServiceKeychain>();
    return backend;
}

} // namespace kestrovel
