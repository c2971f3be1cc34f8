/*
 * Reads and writes Secret Service items directly through libsecret's synchronous calls, using a
 * schema and attribute table built here. values searches for every item matching service, account
 * and access group and loads their secrets. plant creates one more item in the default collection.
 * Each function opens its own service connection and releases every object it acquired.
 */
#include "support/KeyringItems.h"

#include <libsecret/secret.h>

namespace kestrovel::test {

namespace {

// The item schema of the keychain backend, spelled out again so that the
// tests read the store as an outsider would.
const SecretSchema* schema() {
    // Every attribute is a string, and the list ends with an entry whose name is null.
    static const SecretSchema s = {"app.kestrovel.mac.GenericPassword",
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
    return &s;
}

GHashTable* addressOf(const KeychainBackend::Query& q) {
    // The table owns its keys and values (g_free for both), so g_hash_table_unref frees them.
    GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(t, g_strdup("service"), g_strdup(q.service.c_str()));
    g_hash_table_insert(t, g_strdup("account"), g_strdup(q.account.c_str()));
    // An absent access group becomes an empty-string attribute, so such a query matches only items
    // stored with an empty group. "accessible" is left out, so values matches any accessibility.
    g_hash_table_insert(t, g_strdup("accessGroup"), g_strdup(q.accessGroup.value_or(std::string()).c_str()));
    return t;
}

} // namespace

std::vector<std::string> KeyringItems::values(const KeychainBackend::Query& q) {
    std::vector<std::string> out;
    // A failed connection yields an empty vector, the same as finding no items.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
    if (!service) return out;
    GHashTable* attrs = addressOf(q);
    // SECRET_SEARCH_ALL returns every match, not just the first; LOAD_SECRETS lets
    // secret_item_get_secret answer without another call.
    GList* items = secret_service_search_sync(
        service, schema(), attrs, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        nullptr, nullptr);
    for (GList* l = items; l; l = l->next) {
        SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(l->data));
        gsize length = 0;
        const gchar* bytes = value ? secret_value_get(value, &length) : nullptr;
        // Passing the length keeps zero bytes and non-text data; an item without a loaded secret
        // yields an empty string.
        out.emplace_back(bytes ? bytes : "", bytes ? length : 0);
        if (value) secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attrs);
    g_object_unref(service);
    return out;
}

bool KeyringItems::plant(const KeychainBackend::Query& q, const std::string& data) {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
    if (!service) return false;
    // Without a default collection, nothing is created and false is returned.
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    bool ok = false;
    if (collection) {
        GHashTable* attrs = addressOf(q);
        // The accessibility attribute is always this fixed value, whatever the query holds.
        g_hash_table_insert(attrs, g_strdup("accessible"), g_strdup("afterFirstUnlockThisDeviceOnly"));
        SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
        // SECRET_ITEM_CREATE_NONE does not replace a matching item, so each call adds a duplicate
        // under the same address.
        SecretItem* item = secret_item_create_sync(collection, schema(), attrs, "planted", value,
                                                   SECRET_ITEM_CREATE_NONE, nullptr, nullptr);
        ok = item != nullptr;
        if (item) g_object_unref(item);
        secret_value_unref(value);
        g_hash_table_unref(attrs);
        g_object_unref(collection);
    }
    g_object_unref(service);
    return ok;
}

} // namespace kestrovel::test
