#pragma once

// Names a Messages handle (phone number or e-mail address): in-memory cache,
// then Contacts (only when authorized), the persistent contact-name cache
// (only when Contacts is not authorized), then Messages' own participant
// names. Every outside source is a function value, so the order and the
// caching run unchanged with substitutes.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrovel {

// Contacts' authorization status, by its raw values.
namespace ContactsAuthorizationStatus {
inline constexpr int notDetermined = 0;
inline constexpr int restricted = 1;
inline constexpr int denied = 2;
inline constexpr int authorized = 3;
} // namespace ContactsAuthorizationStatus

// One contact with the fields the resolver fetches.
struct ContactRecord {
    // What the full-name formatter makes of the contact (given and family
    // name in the user's order); nothing when it makes nothing.
    std::optional<std::string> formattedFullName;
    std::string nickname;
    std::string organizationName;
    std::vector<std::string> phoneNumbers;
};

// The indexed Contacts query: by e-mail address or by phone number.
struct ContactQuery {
    enum class Kind { emailAddress, phoneNumber };
    Kind kind = Kind::phoneNumber;
    std::string value;
};

// A name and a handle that names nobody: empty, "missing value", "unknown",
// the handle itself, or a raw handle.
bool isUsableDisplayName(const std::string& name, const std::string& handle);

class ContactNameResolver : public std::enable_shared_from_this<ContactNameResolver> {
public:
    using AuthStatusProvider = std::function<int()>;
    // Both may throw; the failure is logged and counts as nothing found.
    using ContactsLookup = std::function<std::vector<ContactRecord>(const ContactQuery&)>;
    // The visitor returns false to stop the enumeration.
    using ContactsScan = std::function<void(const std::function<bool(const ContactRecord&)>& visitor)>;
    using PersistentCacheLookup = std::function<std::optional<std::string>(const std::string& handle)>;
    using PersistentCacheWriter =
        std::function<void(const std::string& handle, const std::string& displayName, const std::string& source)>;
    using MessagesNameLookup = std::function<std::optional<std::string>(const std::string& handle)>;

    static std::shared_ptr<ContactNameResolver> create(AuthStatusProvider authStatusProvider,
                                                       ContactsLookup contactsLookup, ContactsScan contactsScan,
                                                       PersistentCacheLookup persistentCacheLookup,
                                                       PersistentCacheWriter persistentCacheWriter,
                                                       MessagesNameLookup messagesNameLookup);

    // The platform's contact store. This system keeps no address book of its
    // own, so Contacts reports itself not authorized (restricted: the user
    // cannot grant it) and only the persistent cache and Messages name anyone.
    static std::shared_ptr<ContactNameResolver> createWithSystemContacts(PersistentCacheLookup persistentCacheLookup,
                                                                         PersistentCacheWriter persistentCacheWriter,
                                                                         MessagesNameLookup messagesNameLookup);

    // Any thread; blocks for the lookups it needs.
    std::optional<std::string> resolve(const std::string& handle);
    // A function that resolves while this resolver exists and gives nothing afterwards.
    std::function<std::optional<std::string>(const std::string&)> makeResolver();
    // Forgets every in-memory hit and miss (the contact store changed).
    void invalidateCache();

protected:
    ContactNameResolver(AuthStatusProvider authStatusProvider, ContactsLookup contactsLookup, ContactsScan contactsScan,
                        PersistentCacheLookup persistentCacheLookup, PersistentCacheWriter persistentCacheWriter,
                        MessagesNameLookup messagesNameLookup);

private:
    std::optional<std::string> lookupInContacts(const std::string& handle);
    std::optional<std::string> messagesStep(const std::string& handle);
    void remember(const std::string& handle, std::optional<std::string> name);

    AuthStatusProvider m_authStatusProvider;
    ContactsLookup m_contactsLookup;
    ContactsScan m_contactsScan;
    PersistentCacheLookup m_persistentCacheLookup;
    PersistentCacheWriter m_persistentCacheWriter;
    MessagesNameLookup m_messagesNameLookup;

    std::mutex m_lock; // guards m_cache only; lookups run outside it
    std::unordered_map<std::string, std::optional<std::string>> m_cache;
};

} // namespace kestrovel
