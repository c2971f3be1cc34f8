// Keychain items in the freedesktop Secret Service (gnome-keyring, KWallet).
// Service, account and access group are item attributes; the accessibility
// class is kept as one more attribute so the upgrade of older items works as
// it does on the Mac. Without a reachable, unlocked service every call
// returns an error status: secrets are never written anywhere else.

#include "platform/KeychainBackend.h"

#include <libsecret/secret.h>

#include <mutex>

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

class SecretServiceKeychain final : public KeychainBackend {
public:
    ~SecretServiceKeychain() override {
        if (m_service) g_object_unref(m_service);
    }

    std::int32_t update(const Query& q, const std::optional<std::string>& data,
                        const std::optional<KeychainAccessibility>& accessibility) override {
        std::lock_guard lock(m_mutex);
        SecretItem* item = nullptr;
        if (auto st = findOne(q, &item); st != KeychainStatus::success) return st;
        std::int32_t status = KeychainStatus::success;
        GError* error = nullptr;
        if (data) {
            SecretValue* value = secret_value_new(data->data(), static_cast<gssize>(data->size()), "text/plain");
            const bool ok = secret_item_set_secret_sync(item, value, nullptr, &error);
            secret_value_unref(value);
            if (!ok) status = statusOf(error);
        }
        if (status == KeychainStatus::success && accessibility) {
            HashTable attrs;
            putAddress(attrs, q);
            attrs.put("accessible", accessibilityText(*accessibility));
            error = nullptr;
            if (!secret_item_set_attributes_sync(item, itemSchema(), attrs.table, nullptr, &error))
                status = statusOf(error);
        }
        g_object_unref(item);
        return status;
    }

    std::int32_t add(const Query& q, const std::string& data, KeychainAccessibility accessibility) override {
        std::lock_guard lock(m_mutex);
        SecretItem* existing = nullptr;
        const std::int32_t found = findOne(q, &existing);
        if (found == KeychainStatus::success) {
            g_object_unref(existing);
            return KeychainStatus::duplicateItem;
        }
        if (found != KeychainStatus::itemNotFound) return found;

        GError* error = nullptr;
        // Only the default collection is used; creating one would need a
        // prompt, which a headless helper cannot answer.
        SecretCollection* collection = secret_collection_for_alias_sync(m_service, SECRET_COLLECTION_DEFAULT,
                                                                        SECRET_COLLECTION_NONE, nullptr, &error);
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
                                                   SECRET_ITEM_CREATE_NONE, nullptr, &error);
        secret_value_unref(value);
        g_object_unref(collection);
        if (!item) return statusOf(error);
        g_object_unref(item);
        return KeychainStatus::success;
    }

    std::int32_t copyMatching(const Query& q, std::optional<Item>& out) override {
        std::lock_guard lock(m_mutex);
        out.reset();
        SecretItem* item = nullptr;
        if (auto st = findOne(q, &item); st != KeychainStatus::success) return st;
        GError* error = nullptr;
        std::int32_t status = KeychainStatus::success;
        if (!secret_item_load_secret_sync(item, nullptr, &error)) {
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
        g_object_unref(item);
        return status;
    }

    std::int32_t remove(const Query& q) override {
        std::lock_guard lock(m_mutex);
        if (auto st = connect(); st != KeychainStatus::success) return st;
        HashTable attrs;
        putAddress(attrs, q);
        GError* error = nullptr;
        GList* items =
            secret_service_search_sync(m_service, itemSchema(), attrs.table, SECRET_SEARCH_ALL, nullptr, &error);
        if (error) return statusOf(error);
        if (!items) return KeychainStatus::itemNotFound;
        std::int32_t status = KeychainStatus::success;
        for (GList* l = items; l; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            GError* e = nullptr;
            if (!secret_item_delete_sync(item, nullptr, &e) && status == KeychainStatus::success)
                status = statusOf(e);
            else if (e)
                g_error_free(e);
        }
        g_list_free_full(items, g_object_unref);
        return status;
    }

private:
    std::int32_t connect() {
        if (m_service) return KeychainStatus::success;
        GError* error = nullptr;
        // A failed connection is not cached: the service may start later.
        m_service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (!m_service) return error ? statusOf(error) : KeychainStatus::notAvailable;
        return KeychainStatus::success;
    }

    // The first item with this address. A locked item is reported as locked
    // rather than unlocked: unlocking would need a prompt.
    std::int32_t findOne(const Query& q, SecretItem** out) {
        if (auto st = connect(); st != KeychainStatus::success) return st;
        HashTable attrs;
        putAddress(attrs, q);
        GError* error = nullptr;
        GList* items =
            secret_service_search_sync(m_service, itemSchema(), attrs.table, SECRET_SEARCH_NONE, nullptr, &error);
        if (error) return statusOf(error);
        if (!items) return KeychainStatus::itemNotFound;
        auto* item = static_cast<SecretItem*>(items->data);
        g_object_ref(item);
        g_list_free_full(items, g_object_unref);
        if (secret_item_get_locked(item)) {
            g_object_unref(item);
            return KeychainStatus::interactionNotAllowed;
        }
        *out = item;
        return KeychainStatus::success;
    }

    std::mutex m_mutex;
    SecretService* m_service = nullptr;
};

} // namespace

std::shared_ptr<KeychainBackend> KeychainBackend::system() {
    static std::shared_ptr<KeychainBackend> backend = std::make_shared<SecretServiceKeychain>();
    return backend;
}

} // namespace kestrovel
