#pragma once

// An in-memory keychain whose answers tests can script: refuse every call,
// act locked, fail one operation with a chosen status, or hold items with an
// older accessibility or bytes that are not text.

#include "platform/KeychainBackend.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

namespace kestrovel::test {

class FakeKeychain final : public KeychainBackend {
public:
    enum class Operation { update, add, copyMatching, remove, unlock };

    std::int32_t update(const Query& q, const std::optional<std::string>& data,
                        const std::optional<KeychainAccessibility>& accessibility) override;
    std::int32_t add(const Query& q, const std::string& data, KeychainAccessibility accessibility) override;
    std::int32_t copyMatching(const Query& q, std::optional<Item>& out) override;
    std::int32_t remove(const Query& q) override;
    // A prompt: the answer set with answerPrompts, after whilePrompting ran.
    std::int32_t unlock(const Query& q, std::stop_token stop) override;
    // Told of every lock(), unlockNow() and accepted prompt, on the caller's
    // thread, as a desktop's keyring announces them.
    std::shared_ptr<void> watchLocking(std::function<void()> onChange) override;

    // Each call takes this long, one caller at a time, as the Secret Service
    // does over D-Bus: a race between two callers gets room to show.
    void takeTimePerCall(std::chrono::milliseconds duration);
    // Every call answers `status` (and changes nothing) until cleared.
    void failAll(std::optional<std::int32_t> status);
    // The next call of `op` answers `status` without doing anything.
    void failNext(Operation op, std::int32_t status);

    // Acts as a locked keyring: every call but unlock answers
    // interactionNotAllowed until a prompt is accepted (or unlockNow).
    void lock();
    void unlockNow();
    bool locked() const;
    // What the person answers to prompts from now on (declines by default).
    void answerPrompts(bool accept);
    // Runs while a prompt is up, before its answer; for seeing what the
    // caller holds while it waits for a person.
    void whilePrompting(std::function<void()> hook);
    // Runs `hook` once, on the caller's thread, just before the next call of
    // `op` on the item of `account`: a step placed between what a caller
    // read and what it does next.
    void beforeNext(Operation op, std::string account, std::function<void()> hook);
    // As beforeNext, just after that call has answered.
    void afterNext(Operation op, std::string account, std::function<void()> hook);
    // Prompts shown so far (unlock calls that found the keyring locked).
    int prompts() const;

    // Direct access to the stored items, bypassing scripted failures.
    void put(const Query& q, std::string data, std::optional<KeychainAccessibility> accessibility);
    std::optional<Item> item(const Query& q) const;
    std::size_t itemCount() const;

    // Calls seen so far, in order.
    std::vector<std::pair<Operation, Query>> calls() const;

private:
    using Key = std::tuple<std::string, std::string, std::optional<std::string>>;
    static Key keyOf(const Query& q) { return {q.service, q.account, q.accessGroup}; }
    std::optional<std::int32_t> scripted(Operation op, const Query& q);
    // Runs the first hook for `op` on `q`'s item, before its call or after it.
    void runHook(Operation op, const Query& q, bool after);

    mutable std::mutex m_mutex;
    std::map<Key, Item> m_items;
    std::optional<std::int32_t> m_failAll;
    std::chrono::milliseconds m_callDuration{0};
    std::map<Operation, std::int32_t> m_failNext;
    std::vector<std::pair<Operation, Query>> m_calls;
    bool m_locked = false;
    bool m_acceptPrompts = false;
    int m_prompts = 0;
    std::function<void()> m_whilePrompting;
    std::vector<std::weak_ptr<std::function<void()>>> m_watchers;
    struct Hook {
        Operation op;
        std::string account;
        bool after;
        std::function<void()> run;
    };
    std::vector<Hook> m_hooks;
    void announceLocking();
};

} // namespace kestrovel::test
