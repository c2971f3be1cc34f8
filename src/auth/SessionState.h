#pragma once

// The session's state, and the one place that reads or writes it: the
// session this program holds, the keychain item both programs share, the
// mark in the shared settings of a session the person ended, and a version
// that every Sign out press, every session stored by a sign-in and every
// change of what is held moves on.
//
// A flow (restore, renewal, sign-in, sign-out, payment) takes a reading
// here, does its slow work (the auth service, the keyring's prompt, the
// session lock) outside, and then asks this state to apply what it decided.
// The state applies it only if nothing the decision rests on changed since
// the reading; otherwise it changes nothing and the flow goes on from what
// holds now. What a press of Sign out ends, what a stored session
// supersedes, and what a removal of the item may take, are decided here.
//
// The rule for the item and its mark, across both programs: every reading
// that decides an act on them, and every write or removal, happens under the
// session lock; within this program the mark, the settling of an ended item
// and a sign-in's write are also ordered by the mark mutex (the item guard
// takes both). No write or removal passes a live holder of the session lock,
// with two exceptions, each for the reason given:
//   - The mark of a sign-out is written at once, without the session lock.
//     It only takes the session the press ended out of use (it names that
//     session's family, or, when nothing was held, whatever the item holds
//     then, which can only be that session or its renewal), it never brings
//     one back, and the other program must learn of the sign-out before the
//     logout goes. A sign-in of this program is ordered against it by the
//     mark mutex, and settles any mark it finds under the guard.
//   - A sign-out that could write no mark (no shared settings, or they refused
//     the write) removes the item even past a holder, once it has waited as
//     long as a live holder may hold the lock: nothing else keeps the ended
//     session from being read again and brought back at the next start.
//
// Before it uses the held session for a request, a program checks here that
// the shared state still holds it (holdsCurrent()): the other program's
// sign-out shows as its mark from before its logout goes, and as the item's
// absence once the item is gone.

#include "auth/AuthSession.h"
#include "auth/AuthSessionLock.h"
#include "auth/AuthSnapshot.h"
#include "foundation/PendingSecretRemoval.h"
#include "platform/Clock.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace kestrovel {

class KeychainStore;
class UserDefaults;

// The service's session that a token pair belongs to: renewals keep it, a
// new sign-in starts another.
std::string sessionFamily(const AuthSession& session);

// A logout the service refused, or that did not reach it: told in the log
// and to telemetry, as the sign-out's caller tells its own.
void reportRemoteSignOutFailure(const std::exception_ptr& failure, const std::string& consequence);

class SessionState {
public:
    using Mark = PendingSecretRemoval::Entry;

    // What a read of the keychain could make of the store.
    enum class StoreAccess { readable, locked, unreadable };

    // The stored session as read; `readable` is false when the keychain
    // refused the read, which says nothing about what it holds. `ended`: the
    // item holds, or may hold, a session the person ended, which is never
    // read: the store counts as empty.
    struct StoreRead {
        std::optional<AuthSession> session;
        StoreAccess access = StoreAccess::readable;
        std::string failure;   // why the store could not be read
        std::int32_t status{}; // the keychain's status when it could not
        bool ended = false;    // the stored session was ended by the person
        // The mark of an ended session as this read found it.
        std::optional<Mark> mark;
        bool readable() const { return access == StoreAccess::readable; }
    };

    // A sign-out under way, from the press of Sign out to its end.
    class SignOut {
    public:
        // The session held at the press; none when the keyring kept it, and
        // then the sign-out ends whatever the item holds.
        std::optional<AuthSession> session;
        // A sign-in stored a new session meanwhile, and settled what the
        // item held before: this sign-out has nothing left to mark, remove
        // or end.
        bool superseded = false;
        // Pressed while a sign-in was storing its session: once stored, that
        // session is the one this sign-out ends.
        bool awaitsStore = false;
    };

    // How the logout of the session an ended item holds went, for settling
    // the item afterwards.
    struct Paid {
        std::string family;
        bool ended = false;
        // Set where the service refused it or could not be reached.
        std::exception_ptr failure;
        // Its failure is told by whoever settles the item (the one that sent it).
        bool report = true;
        // Nothing is said here at all: a sign-in under way replaces the item
        // and tells what became of its session.
        bool quiet = false;
    };

    // The guard every reading that decides an act on the item, and every
    // write of the item or its mark, honours.
    class ItemGuard {
    public:
        // `toWrite`: waits as long as a live holder may keep the session lock.
        ItemGuard(SessionState& state, bool toWrite);
        ~ItemGuard();
        ItemGuard(const ItemGuard&) = delete;
        ItemGuard& operator=(const ItemGuard&) = delete;
        // Whether the session lock was had; the mark mutex always is.
        bool held() const { return m_release.has_value(); }
        // Gives both up before the scope ends.
        void release();

    private:
        std::optional<AuthSessionLock::Release> m_release;
        std::unique_lock<std::mutex> m_marks;
    };

    SessionState(std::shared_ptr<KeychainStore> keychain, const AuthSessionLock& lock, std::shared_ptr<Clock> clock,
                 std::shared_ptr<UserDefaults> sharedDefaults);
    SessionState(const SessionState&) = delete;
    SessionState& operator=(const SessionState&) = delete;

    // --- what this program holds ---

    // What is held, and the version it was read at.
    struct Reading {
        std::optional<AuthSession> held;
        std::uint64_t version = 0;
    };
    Reading reading() const;
    std::optional<AuthSession> held() const;
    // Holds `session` (none: nothing) where nothing changed since `version`
    // (no press, no stored sign-in, nothing else held), and moves `version`
    // on with it. Otherwise changes nothing and says so: what holds now
    // decided otherwise. A session the person ended, here or in the other
    // program, is never held: nothing is, in its place.
    bool hold(const std::optional<AuthSession>& session, std::uint64_t& version);
    // Holds `session` whatever happened meanwhile: for a session this
    // program has only just been given to hold.
    void holdNow(const std::optional<AuthSession>& session);
    // The views' state, without a message.
    AuthSnapshot snapshot() const;
    // Whether a restore under way may say so: nothing is held. Clearing
    // always applies.
    bool setRestoring(bool restoring);

    // Before a request with the held session: whether the shared state still
    // holds it. No mark names it ended, and the item holds its family, a
    // session stored since (which is then held in its place), or cannot be
    // read. Where the person ended it, here or in the other program, it is
    // dropped here too, and so it is where the item is gone without a mark
    // (the other program found the session dead at the service).
    struct Current {
        std::optional<AuthSession> session; // held now
        bool changed = false;               // something else is held than before
        bool itemGone = false;              // dropped for an item gone without a mark
    };
    Current holdsCurrent();

    // --- the keyring as this program last saw it ---

    bool keyringKeepsSession() const;
    // Nobody held usable and the keyring locked, or the held session ahead
    // of the store, or an ended item awaiting removal.
    bool awaitsKeyring() const;
    bool endedPending() const;
    bool keyringLocked() const;
    void setKeyringLocked(bool locked);
    // The held session is one rotation ahead of the store.
    bool hasUnstoredRotation() const;
    bool isSpentInStore(const std::string& refreshToken) const;
    void setSpentInStore(std::optional<std::string> refreshToken);
    // After a rotation the store would not take: what it still holds is
    // spent, unless something spent is already known.
    void keepSpent(const std::optional<std::string>& spent, const std::string& fromRefreshToken);

    // --- the item ---

    // What the item holds, as the keychain gives it, with no mark applied.
    StoreRead readItem();
    // The look before a request: as readItem(), but it changes nothing in
    // the keychain, and a keyring that does not answer within
    // lookLimitSeconds reads as unreadable, which says nothing.
    StoreRead lookAtItem();
    static constexpr double lookLimitSeconds = 1;
    // The item as the mark lets it be read: an ended session reads as none,
    // and an ended item is settled where it can be.
    StoreRead readStore();
    // While the store holds the spent past of the held session, writes the
    // held one over it so that the other program finds it; once the store
    // holds anything else, nothing in it is spent any more.
    StoreRead reconcileStore(StoreRead store);
    // Whether the held session is newer than what the (readable) store
    // holds: its spent past.
    bool holdsNewerThan(const StoreRead& store) const;
    // The stored session unless the person ended it; none when unreadable.
    std::optional<AuthSession> loadStoredSession();
    // Throws the keychain's error, or refreshFailed for text it cannot store.
    void persist(const AuthSession& session);
    // Removes the item; a keychain that refuses is told to the caller.
    void removeItem();
    // As removeItem(), where a refusal changes nothing for the caller.
    void removeItemIfAllowed();
    // Copies an item from before the shared access group, and drops the
    // old development token.
    void migrateKeychainAccessGroup();
    // What the item holds; throws the keychain's error.
    std::optional<AuthSession> readItemOrThrow();
    // Unlocks what keeps the item; throws the keychain's error.
    void unlockKeyring(std::stop_token stop);
    // Calls `onChange` whenever the desktop says a keyring was locked or
    // unlocked; the watch lasts as long as the handle.
    std::shared_ptr<void> watchKeyring(std::function<void()> onChange);

    // --- the mark ---

    std::optional<Mark> endedMark() const;
    // Whether `session` is one the person ended: the mark names its family,
    // or names none, which ends whatever the item held then; or a sign-out
    // under way here ends it.
    bool isEnded(const AuthSession& session, const std::optional<Mark>& mark) const;
    static bool isMarkedEnded(const AuthSession& session, const std::optional<Mark>& mark);
    // The ended item's session is owed a logout: the mark says so, or names
    // nothing (nothing was held to end when it was set).
    static bool logoutOwed(const Mark& mark);
    // False when the settings could not be written.
    bool clearEndedMark(const Mark& mark);
    // Puts `replacement` in place of `mark`, where the mark is still as read.
    void rewriteEndedMark(const Mark& mark, const Mark& replacement);
    // Whether a mark can be written at all.
    bool hasSharedSettings() const { return m_sharedDefaults != nullptr; }

    // With the item guard held (or, for a sign-out without a mark, past it):
    // the one place an ended item goes. An item that holds a session begun
    // after the mark stays, and the mark is spent. While the mark says the
    // service is owed a logout, the item goes only once `paid` says this
    // program has just ended the very session it holds; until then it stays,
    // marked with that session's name.
    void settleEndedItem(const Mark& mark, const StoreRead& item, const std::optional<Paid>& paid = std::nullopt);

    // --- sign-out and sign-in ---

    // The press of Sign out: from here the held session is dead for every
    // new use in this program. Null while a sign-out is already under way (a
    // second press). Pressed while a sign-in writes its session, it ends that
    // session once it is stored.
    std::shared_ptr<SignOut> press();
    // What `signOut` ends, once a sign-in's write it was pressed during is
    // over (the keychain bounds it).
    std::optional<AuthSession> awaitEnded(const std::shared_ptr<SignOut>& signOut);
    bool superseded(const std::shared_ptr<SignOut>& signOut) const;
    // Marks `signOut`'s session ended in the shared settings, at once (see the
    // exceptions above), unless a sign-in superseded it. False when no mark
    // could be written.
    bool markEnded(const std::shared_ptr<SignOut>& signOut, bool logoutOwed);
    void finish(const std::shared_ptr<SignOut>& signOut);
    // From here a press of Sign out ends the session a sign-in is storing.
    void beginStore();
    // The end of a sign-in's write of `stored` (none: the write failed): a
    // sign-out pressed before it was superseded by it, one pressed during it
    // ends it. Whether the new session is held here.
    bool settleStore(const std::optional<AuthSession>& stored);

private:
    // The session a sign-out under way here ends, as a mark: it applies from
    // the press on, before the shared mark is written (and where it cannot be).
    std::optional<Mark> endingMark() const;
    StoreRead readItemBy(bool onlyLook);
    bool keyringKeepsSessionLocked() const;                 // m_mutex held
    void setHeldLocked(std::optional<AuthSession> session); // m_mutex held

    std::shared_ptr<KeychainStore> m_keychain;
    const AuthSessionLock& m_lock;
    std::shared_ptr<Clock> m_clock;
    std::shared_ptr<UserDefaults> m_sharedDefaults;

    mutable std::mutex m_mutex; // guards the fields below; never held across a call out
    std::optional<AuthSession> m_session;
    std::uint64_t m_version = 0;
    std::optional<std::string> m_spentInStore;
    bool m_keyringLocked = false; // the last read of the store found the keyring locked
    // An ended session's item awaits removal, as this program last saw it.
    bool m_endedPending = false;
    bool m_restoring = false; // a restore is asking the service to accept the stored session
    // The sign-outs under way here.
    std::vector<std::shared_ptr<SignOut>> m_signOuts;
    // A sign-in is writing its session to the item.
    bool m_storing = false;
    std::condition_variable m_storeSettled;
    // Orders a sign-out's mark against a sign-in's store and against the
    // settling of an ended item, within this program. Taken after the
    // session lock, never the other way round.
    std::mutex m_markMutex;
};

} // namespace kestrovel
