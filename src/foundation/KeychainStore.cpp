/*
 * Wraps one stored secret behind a backend that answers with numeric statuses, turning every
 * status other than success (and item-not-found where that is harmless) into a KeychainError.
 * Every call uses the one query built in the constructor. set() tries an update before an add.
 * get() and peek() share one read helper that treats a missing or non-UTF-8 item as absent, and
 * only get() rewrites an item's accessibility. has() folds any error into false.
 */
#include "foundation/KeychainStore.h"

#include "foundation/Text.h"
#include "platform/TaskCancellation.h"

namespace kestrovel {

std::string KeychainError::logDescription() const {
    // Only unhandled errors get the extra detail; an encoding failure always carries status 0,
    // which says nothing, so its plain description is used.
    if (m_kind != Kind::unhandled) return description();
    const std::string status = " (keychain status " + std::to_string(m_status) + ")";
    // The locked case is tested first; isLocked() means an unhandled error whose status is
    // interaction-not-allowed.
    if (isLocked()) return "the keyring is locked" + status;
    // A stopped call answers "not available" without having asked anything.
    if (m_status == KeychainStatus::notAvailable && TaskCancellation::isCancelled())
        return std::string(stoppedLogDescription);
    // Reached only when the task was not cancelled, so here not-available reflects an actual
    // absence of a keyring service.
    if (m_status == KeychainStatus::notAvailable) return "no keyring service answers" + status;
    return description() + status;
}

KeychainStore::KeychainStore(std::string service, std::string account, std::optional<std::string> accessGroup,
                             std::shared_ptr<KeychainBackend> backend)
    : m_query{std::move(service), std::move(account), std::move(accessGroup)},
      m_backend(backend ? std::move(backend) : KeychainBackend::system()) {}

void KeychainStore::set(const std::string& value) {
    // Texts are UTF-8 throughout; bytes that are not cannot be stored without loss.
    if (!text::isValidUtf8(value)) throw KeychainError::encodingFailed();

    // Update first so an existing item keeps its accessibility.
    const std::int32_t updated = m_backend->update(m_query, value, std::nullopt);
    if (updated == KeychainStatus::success) return;
    // Only item-not-found falls through to add; any other failure, a locked keyring included,
    // throws without trying an add.
    if (updated != KeychainStatus::itemNotFound) throw KeychainError::unhandled(updated);

    // New items get the device-only accessibility, the same level get() tightens older items to.
    const std::int32_t added = m_backend->add(m_query, value, KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    if (added != KeychainStatus::success) throw KeychainError::unhandled(added);
}

namespace {

std::optional<KeychainBackend::Item> readItem(KeychainBackend& backend, const KeychainBackend::Query& query) {
    std::optional<KeychainBackend::Item> item;
    const std::int32_t status = backend.copyMatching(query, item);
    if (status == KeychainStatus::itemNotFound) return std::nullopt;
    if (status != KeychainStatus::success) throw KeychainError::unhandled(status);
    // A found item with no data, or with bytes that are not UTF-8, reads as absent rather than as
    // an error.
    if (!item || !text::isValidUtf8(item->data)) return std::nullopt;
    return item;
}

} // namespace

std::optional<std::string> KeychainStore::get() {
    auto item = readItem(*m_backend, m_query);
    if (!item) return std::nullopt;
    // Items written by older builds could follow the user to another machine;
    // tighten them on the first good read. A failure is retried next time.
    if (item->accessibility == KeychainAccessibility::afterFirstUnlock)
        (void)m_backend->update(m_query, std::nullopt, KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    return std::move(item->data);
}

std::optional<std::string> KeychainStore::peek() {
    auto item = readItem(*m_backend, m_query);
    if (!item) return std::nullopt;
    return std::move(item->data);
}

void KeychainStore::deleteItem() {
    const std::int32_t status = m_backend->remove(m_query);
    // Missing counts as removed, so deleting twice is not an error.
    if (status == KeychainStatus::success || status == KeychainStatus::itemNotFound) return;
    throw KeychainError::unhandled(status);
}

void KeychainStore::unlock(std::stop_token stop) {
    const std::int32_t status = m_backend->unlock(m_query, std::move(stop));
    if (status != KeychainStatus::success) throw KeychainError::unhandled(status);
}

bool KeychainStore::has() {
    try {
        // Goes through get(), so a check can also tighten an older item's accessibility; a locked
        // keyring or any backend failure reads as no item.
        return get().has_value();
    } catch (...) {
        return false;
    }
}

} // namespace kestrovel
