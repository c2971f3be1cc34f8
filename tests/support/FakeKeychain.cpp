/*
 * Works as an in-memory keychain backend. Each item operation runs the same way: a one-shot
 * before-hook runs without the lock, then under m_mutex the call is recorded, delayed and checked
 * against the scripted failures. If none applies, it acts on the item map keyed by service,
 * account and access group. Last comes the after-hook. Locking changes notify the watchers outside
 * the mutex, and unlock counts prompts and runs the whilePrompting hook without holding the lock.
 */
#include "support/FakeKeychain.h"

#include <algorithm>
#include <thread>

namespace kestrovel::test {

void FakeKeychain::takeTimePerCall(std::chrono::milliseconds duration) {
    std::lock_guard lock(m_mutex);
    // The sleep happens inside scripted while m_mutex is held, so concurrent callers queue one
    // after another.
    m_callDuration = duration;
}

void FakeKeychain::beforeNext(Operation op, std::string account, std::function<void()> hook) {
    std::lock_guard lock(m_mutex);
    // Hooks are appended and runHook takes the first match, so two hooks for the same operation
    // and account fire on successive calls in the order they were added.
    m_hooks.push_back({op, std::move(account), false, std::move(hook)});
}

void FakeKeychain::afterNext(Operation op, std::string account, std::function<void()> hook) {
    std::lock_guard lock(m_mutex);
    m_hooks.push_back({op, std::move(account), true, std::move(hook)});
}

// Matching uses only the operation and the account, not the service or the access group.
void FakeKeychain::runHook(Operation op, const Query& q, bool after) {
    std::function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        const auto it = std::ranges::find_if(
            m_hooks, [&](const Hook& h) { return h.op == op && h.account == q.account && h.after == after; });
        // The hook is removed under the mutex but run after the mutex is released, so it can call
        // back into this fake (put, lock, item) without deadlocking on the non-recursive mutex.
        if (it == m_hooks.end()) return;
        hook = std::move(it->run);
        m_hooks.erase(it);
    }
    hook();
}

// The caller must hold m_mutex. The call is recorded even when it fails. The order is failAll,
// then locked, then failNext. Example: failNext(add, X) while locked makes add answer
// interactionNotAllowed, and X waits for the first add after unlocking.
std::optional<std::int32_t> FakeKeychain::scripted(Operation op, const Query& q) {
    m_calls.emplace_back(op, q);
    if (m_callDuration.count() > 0) std::this_thread::sleep_for(m_callDuration);
    if (m_failAll) return m_failAll;
    if (m_locked) return KeychainStatus::interactionNotAllowed;
    if (auto it = m_failNext.find(op); it != m_failNext.end()) {
        const std::int32_t status = it->second;
        m_failNext.erase(it);
        return status;
    }
    return std::nullopt;
}

std::int32_t FakeKeychain::update(const Query& q, const std::optional<std::string>& data,
                                  const std::optional<KeychainAccessibility>& accessibility) {
    runHook(Operation::update, q, false);
    // The immediately invoked lambda releases the lock before the after-hook runs.
    const std::int32_t status = [&]() -> std::int32_t {
        std::lock_guard lock(m_mutex);
        if (auto st = scripted(Operation::update, q)) return *st;
        auto it = m_items.find(keyOf(q));
        if (it == m_items.end()) return KeychainStatus::itemNotFound;
        // Only the parts given are replaced; a missing item answers itemNotFound and is not
        // created.
        if (data) it->second.data = *data;
        if (accessibility) it->second.accessibility = *accessibility;
        return KeychainStatus::success;
    }();
    runHook(Operation::update, q, true);
    return status;
}

std::int32_t FakeKeychain::add(const Query& q, const std::string& data, KeychainAccessibility accessibility) {
    runHook(Operation::add, q, false);
    const std::int32_t status = [&]() -> std::int32_t {
        std::lock_guard lock(m_mutex);
        if (auto st = scripted(Operation::add, q)) return *st;
        // add never overwrites an existing item.
        if (m_items.contains(keyOf(q))) return KeychainStatus::duplicateItem;
        m_items[keyOf(q)] = Item{data, accessibility};
        return KeychainStatus::success;
    }();
    runHook(Operation::add, q, true);
    return status;
}

std::int32_t FakeKeychain::copyMatching(const Query& q, std::optional<Item>& out) {
    runHook(Operation::copyMatching, q, false);
    const std::int32_t status = [&]() -> std::int32_t {
        std::lock_guard lock(m_mutex);
        // out is cleared first, so a failed call never leaves a value from an earlier call.
        out.reset();
        if (auto st = scripted(Operation::copyMatching, q)) return *st;
        auto it = m_items.find(keyOf(q));
        if (it == m_items.end()) return KeychainStatus::itemNotFound;
        out = it->second;
        return KeychainStatus::success;
    }();
    runHook(Operation::copyMatching, q, true);
    return status;
}

std::int32_t FakeKeychain::remove(const Query& q) {
    runHook(Operation::remove, q, false);
    const std::int32_t status = [&]() -> std::int32_t {
        std::lock_guard lock(m_mutex);
        if (auto st = scripted(Operation::remove, q)) return *st;
        // erase returns 1 or 0, which maps to success or itemNotFound.
        return m_items.erase(keyOf(q)) ? KeychainStatus::success : KeychainStatus::itemNotFound;
    }();
    runHook(Operation::remove, q, true);
    return status;
}

// unlock ignores hooks, failNext and the call duration; when the keyring is not locked it answers
// success without a prompt.
std::int32_t FakeKeychain::unlock(const Query& q, std::stop_token stop) {
    std::function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        m_calls.emplace_back(Operation::unlock, q);
        if (m_failAll) return *m_failAll;
        if (!m_locked) return KeychainStatus::success;
        ++m_prompts;
        hook = m_whilePrompting;
    }
    // Running the hook without the mutex lets it inspect the fake while the prompt is up.
    if (hook) hook();
    {
        std::lock_guard lock(m_mutex);
        // A declined prompt or a stop request leaves the keyring locked; the stop token is read
        // only after the hook has returned.
        if (!m_acceptPrompts || stop.stop_requested()) return KeychainStatus::interactionNotAllowed;
        m_locked = false;
    }
    announceLocking();
    return KeychainStatus::success;
}

std::shared_ptr<void> FakeKeychain::watchLocking(std::function<void()> onChange) {
    // Only a weak_ptr is kept: the returned pointer is the registration, and dropping it stops
    // notices; expired entries stay in the list but are skipped.
    auto watch = std::make_shared<std::function<void()>>(std::move(onChange));
    std::lock_guard lock(m_mutex);
    m_watchers.push_back(watch);
    return watch;
}

void FakeKeychain::announceLocking() {
    // Live watchers are collected under the mutex and called without it, so a watcher may call
    // locked() or another method.
    std::vector<std::shared_ptr<std::function<void()>>> live;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& weak : m_watchers)
            if (auto watch = weak.lock()) live.push_back(std::move(watch));
    }
    for (const auto& watch : live)
        (*watch)();
}

void FakeKeychain::lock() {
    {
        std::lock_guard lock(m_mutex);
        m_locked = true;
    }
    announceLocking();
}

void FakeKeychain::unlockNow() {
    {
        std::lock_guard lock(m_mutex);
        m_locked = false;
    }
    announceLocking();
}

bool FakeKeychain::locked() const {
    std::lock_guard lock(m_mutex);
    return m_locked;
}

void FakeKeychain::answerPrompts(bool accept) {
    std::lock_guard lock(m_mutex);
    m_acceptPrompts = accept;
}

void FakeKeychain::whilePrompting(std::function<void()> hook) {
    std::lock_guard lock(m_mutex);
    m_whilePrompting = std::move(hook);
}

int FakeKeychain::prompts() const {
    std::lock_guard lock(m_mutex);
    return m_prompts;
}

void FakeKeychain::failAll(std::optional<std::int32_t> status) {
    std::lock_guard lock(m_mutex);
    m_failAll = status;
}

void FakeKeychain::failNext(Operation op, std::int32_t status) {
    std::lock_guard lock(m_mutex);
    m_failNext[op] = status;
}

// This bypasses hooks, scripted failures and the call record.
void FakeKeychain::put(const Query& q, std::string data, std::optional<KeychainAccessibility> accessibility) {
    std::lock_guard lock(m_mutex);
    m_items[keyOf(q)] = Item{std::move(data), accessibility};
}

std::optional<KeychainBackend::Item> FakeKeychain::item(const Query& q) const {
    std::lock_guard lock(m_mutex);
    auto it = m_items.find(keyOf(q));
    if (it == m_items.end()) return std::nullopt;
    return it->second;
}

std::size_t FakeKeychain::itemCount() const {
    std::lock_guard lock(m_mutex);
    return m_items.size();
}

std::vector<std::pair<FakeKeychain::Operation, KeychainBackend::Query>> FakeKeychain::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

} // namespace kestrovel::test
