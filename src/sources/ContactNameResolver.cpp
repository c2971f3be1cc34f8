/*
 * Resolves a Messages handle to a display name through a fixed chain of injected sources, caching
 * outcomes in memory. resolve trims the handle and checks the cache under the mutex, then runs
 * lookups without the lock. If Contacts is not authorized, it tries the persistent cache and then
 * Messages; if authorized, it tries Contacts and then Messages. Names from Contacts or Messages
 * are written back to the persistent cache with their source. makeResolver hands out a function
 * holding a weak reference, which requires the resolver to be owned by the shared_ptr that create
 * returns.
 */
#include "sources/ContactNameResolver.h"

#include "foundation/Log.h"
#include "foundation/Text.h"
#include "foundation/PhoneHandleNormalizer.h"

#include <exception>

namespace kestrovel {

namespace {

// Logs carry only the handle's last four characters.
std::string lastFour(const std::string& h) {
    return text::suffixCharacters(h, 4);
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return text::caseFolded(a) == text::caseFolded(b);
}

// Order of preference: a non-empty formatted full name, then nickname, then organization; nothing
// when all are empty.
std::optional<std::string> displayName(const ContactRecord& contact) {
    if (contact.formattedFullName && !contact.formattedFullName->empty()) return contact.formattedFullName;
    if (!contact.nickname.empty()) return contact.nickname;
    if (!contact.organizationName.empty()) return contact.organizationName;
    return std::nullopt;
}

std::string errorText(std::exception_ptr e) {
    try {
        // Rethrowing recovers the message from an exception_ptr; non-standard exceptions get a
        // fixed text.
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

bool isUsableDisplayName(const std::string& name, const std::string& handle) {
    const std::string n = text::trimmed(name);
    const std::string h = text::trimmed(handle);
    if (n.empty()) return false;
    const std::string lower = text::lowercased(n);
    if (lower == "missing value" || lower == "unknown") return false;
    if (equalsIgnoringCase(n, h)) return false;
    return !PhoneHandleNormalizer::isLikelyRawHandle(n);
}

ContactNameResolver::ContactNameResolver(AuthStatusProvider authStatusProvider, ContactsLookup contactsLookup,
                                         ContactsScan contactsScan, PersistentCacheLookup persistentCacheLookup,
                                         PersistentCacheWriter persistentCacheWriter,
                                         MessagesNameLookup messagesNameLookup)
    : m_authStatusProvider(std::move(authStatusProvider)), m_contactsLookup(std::move(contactsLookup)),
      m_contactsScan(std::move(contactsScan)), m_persistentCacheLookup(std::move(persistentCacheLookup)),
      m_persistentCacheWriter(std::move(persistentCacheWriter)), m_messagesNameLookup(std::move(messagesNameLookup)) {}

std::shared_ptr<ContactNameResolver>
ContactNameResolver::create(AuthStatusProvider authStatusProvider, ContactsLookup contactsLookup,
                            ContactsScan contactsScan, PersistentCacheLookup persistentCacheLookup,
                            PersistentCacheWriter persistentCacheWriter, MessagesNameLookup messagesNameLookup) {
    // Plain new is used because the constructor is protected, which make_shared cannot reach.
    return std::shared_ptr<ContactNameResolver>(new ContactNameResolver(
        std::move(authStatusProvider), std::move(contactsLookup), std::move(contactsScan),
        std::move(persistentCacheLookup), std::move(persistentCacheWriter), std::move(messagesNameLookup)));
}

std::shared_ptr<ContactNameResolver>
ContactNameResolver::createWithSystemContacts(PersistentCacheLookup persistentCacheLookup,
                                              PersistentCacheWriter persistentCacheWriter,
                                              MessagesNameLookup messagesNameLookup) {
    // Status restricted means resolve never takes the Contacts path, so it never calls the two
    // empty Contacts stubs.
    return create([] { return ContactsAuthorizationStatus::restricted; },
                  [](const ContactQuery&) { return std::vector<ContactRecord>{}; },
                  [](const std::function<bool(const ContactRecord&)>&) {}, std::move(persistentCacheLookup),
                  std::move(persistentCacheWriter), std::move(messagesNameLookup));
}

void ContactNameResolver::remember(const std::string& handle, std::optional<std::string> name) {
    std::lock_guard lock(m_lock);
    m_cache[handle] = std::move(name);
}

std::optional<std::string> ContactNameResolver::resolve(const std::string& handle) {
    const std::string h = text::trimmed(handle);
    if (h.empty()) return std::nullopt;
    {
        std::lock_guard lock(m_lock);
        // The trimmed handle is the key, so " x" and "x" share an entry, and a cached miss returns
        // nothing without any lookup. The lock is released before lookups, so two threads may look
        // up the same handle at once; the last remember wins.
        if (auto it = m_cache.find(h); it != m_cache.end()) return it->second;
    }
    // Without a status function, the status is taken as not determined, which sends the call down
    // the unauthorized path.
    const int status = m_authStatusProvider ? m_authStatusProvider() : ContactsAuthorizationStatus::notDetermined;
    if (status != ContactsAuthorizationStatus::authorized) {
        if (m_persistentCacheLookup) {
            // An empty persisted name counts as none. A hit is cached in memory but not written
            // back to the persistent cache.
            if (auto p = m_persistentCacheLookup(h); p && !p->empty()) {
                remember(h, p);
                Log::info("[contacts] resolve handle=" + lastFour(h) + " result=persisted");
                return p;
            }
        }
        if (auto n = messagesStep(h)) return n;
        // Not remembered: access may be granted, or Messages may learn the name, later.
        Log::info("[contacts] resolve handle skipped: auth=" + std::to_string(status));
        return std::nullopt;
    }
    if (auto c = lookupInContacts(h)) {
        remember(h, c);
        if (m_persistentCacheWriter) m_persistentCacheWriter(h, *c, "contacts");
        Log::info("[contacts] resolve handle=" + lastFour(h) + " result=found");
        return c;
    }
    if (auto n = messagesStep(h)) return n;
    // The miss is cached, so later calls return nothing until invalidateCache runs.
    remember(h, std::nullopt);
    Log::info("[contacts] resolve handle=" + lastFour(h) + " result=nil");
    return std::nullopt;
}

std::optional<std::string> ContactNameResolver::messagesStep(const std::string& h) {
    if (!m_messagesNameLookup) return std::nullopt;
    const auto m = m_messagesNameLookup(h);
    if (!m) return std::nullopt;
    const std::string n = text::trimmed(*m);
    // A Messages name that is blank, a placeholder or the handle itself is discarded and not
    // cached.
    if (!isUsableDisplayName(n, h)) return std::nullopt;
    remember(h, n);
    if (m_persistentCacheWriter) m_persistentCacheWriter(h, n, "messages");
    Log::info("[contacts] resolve handle=" + lastFour(h) + " result=messages");
    return n;
}

std::optional<std::string> ContactNameResolver::lookupInContacts(const std::string& h) {
    ContactQuery query;
    query.kind = h.find('@') != std::string::npos ? ContactQuery::Kind::emailAddress : ContactQuery::Kind::phoneNumber;
    query.value = h;
    std::vector<ContactRecord> contacts;
    if (m_contactsLookup) {
        try {
            contacts = m_contactsLookup(query);
        } catch (...) {
            Log::info("[contacts] primary lookup failed: " + errorText(std::current_exception()));
        }
    }
    if (!contacts.empty()) {
        // Only the first returned contact is used. If it has no usable name, an e-mail handle
        // stops here, while a phone handle goes on to the full scan.
        if (auto name = displayName(contacts.front())) return name;
    }
    if (query.kind == ContactQuery::Kind::emailAddress) return std::nullopt;

    const std::string digits = PhoneHandleNormalizer::digitsOnly(h);
    if (text::characterCount(digits) < 7) return std::nullopt;
    // Phone numbers match on their last seven digits. "+1 (555) 010-4477" gives "15550104477" and
    // the target "0104477", which a stored "555-010-4477" also ends with.
    const std::string target = text::suffixCharacters(digits, 7);
    std::optional<std::string> found;
    if (m_contactsScan) {
        try {
            m_contactsScan([&](const ContactRecord& contact) {
                for (const auto& number : contact.phoneNumbers) {
                    const std::string d = PhoneHandleNormalizer::digitsOnly(number);
                    if (text::characterCount(d) < 7 || text::suffixCharacters(d, 7) != target) continue;
                    // A matching contact without a name does not stop the scan; the first matching
                    // contact with a name stops it by returning false.
                    if (auto name = displayName(contact)) {
                        found = std::move(name);
                        return false;
                    }
                }
                return true;
            });
        } catch (...) {
            // A name found before the scan threw is still returned, since found is captured by
            // reference.
            Log::info("[contacts] fallback scan failed: " + errorText(std::current_exception()));
        }
    }
    return found;
}

std::function<std::optional<std::string>(const std::string&)> ContactNameResolver::makeResolver() {
    std::weak_ptr<ContactNameResolver> weak = weak_from_this();
    return [weak](const std::string& handle) -> std::optional<std::string> {
        // The weak reference keeps the returned function from extending the resolver's lifetime.
        if (auto self = weak.lock()) return self->resolve(handle);
        return std::nullopt;
    };
}

void ContactNameResolver::invalidateCache() {
    std::lock_guard lock(m_lock);
    // Both hits and misses are cleared; the persistent cache is untouched.
    m_cache.clear();
}

} // namespace kestrovel
