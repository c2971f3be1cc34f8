#pragma once

// Whether one local source can be read right now: the Mail, Messages and
// notifications rows of the settings window and the popover. A model reads
// nothing until refresh(); each refresh asks the reader for its newest item
// date on a worker and publishes the reading on the UI thread, announcing it
// even when it equals the previous one.

#include "settings/ModelObservers.h"
#include "settings/ViewDispatch.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

class ChannelLatestItemDateProviding;
class AppleMailProvider;
class IMessageProvider;
class NotificationsProvider;

struct SourceRowState {
    enum class Kind { connected, checking, notConfigured, permissionDenied, locked, error };
    Kind kind = Kind::checking;
    std::optional<double> date; // newest item, only with connected

    static SourceRowState connected(std::optional<double> date) { return {Kind::connected, date}; }
    static SourceRowState checking() { return {Kind::checking, {}}; }
    static SourceRowState notConfigured() { return {Kind::notConfigured, {}}; }
    static SourceRowState permissionDenied() { return {Kind::permissionDenied, {}}; }
    static SourceRowState locked() { return {Kind::locked, {}}; }
    static SourceRowState error() { return {Kind::error, {}}; }

    bool operator==(const SourceRowState&) const = default;
};

// "connected", "checking", "not configured", "permission needed", "error";
// a busy source reads "checking".
std::string statusText(const SourceRowState& state);

// Observers hear of every published state, on the UI thread.
class SourceRowModel : public ModelObservers {
public:
    using State = SourceRowState;
    // Turns what the reader threw into a state.
    using ErrorMapping = State (*)(std::exception_ptr);

    SourceRowModel(std::shared_ptr<ChannelLatestItemDateProviding> provider, ErrorMapping mapError,
                   ViewDispatch dispatch);
    virtual ~SourceRowModel() = default;

    const State& state() const { return m_state; }
    std::string statusText() const { return kestrovel::statusText(m_state); }
    const std::shared_ptr<ChannelLatestItemDateProviding>& provider() const { return m_provider; }

    // Returns at once; the state stays as it is while the reader works. `done`
    // runs on the UI thread after the new state is published (not when the
    // model has gone meanwhile).
    void refresh(std::function<void()> done = {});

    // One reading, on the calling thread: what refresh() publishes.
    static State read(ChannelLatestItemDateProviding& provider, ErrorMapping mapError);

private:
    void publish(State state);

    std::shared_ptr<ChannelLatestItemDateProviding> m_provider;
    ErrorMapping m_mapError;
    ViewDispatch m_dispatch;
    State m_state = State::checking();
    Liveness m_alive;
};

// Mail's and Messages' readers throw MailIndexError; the notifications reader
// NotificationsDBError. Anything else is an error state.
SourceRowState stateForMailIndexFailure(std::exception_ptr failure);
SourceRowState stateForNotificationsFailure(std::exception_ptr failure);

class AppleMailRowModel final : public SourceRowModel {
public:
    AppleMailRowModel(std::shared_ptr<ChannelLatestItemDateProviding> provider, ViewDispatch dispatch)
        : SourceRowModel(std::move(provider), stateForMailIndexFailure, std::move(dispatch)) {}
};

class IMessageRowModel final : public SourceRowModel {
public:
    IMessageRowModel(std::shared_ptr<ChannelLatestItemDateProviding> provider, ViewDispatch dispatch)
        : SourceRowModel(std::move(provider), stateForMailIndexFailure, std::move(dispatch)) {}
};

class NotificationsRowModel final : public SourceRowModel {
public:
    NotificationsRowModel(std::shared_ptr<ChannelLatestItemDateProviding> provider, ViewDispatch dispatch)
        : SourceRowModel(std::move(provider), stateForNotificationsFailure, std::move(dispatch)) {}
};

// The readers the rows wrap, over the given home folder: Mail under
// "Library/Mail", Messages' "Library/Messages/chat.db" (naming no contact),
// the notifications store under "Library/Group Containers". Nothing is
// opened or checked here.
std::shared_ptr<AppleMailProvider> makeAppleMailProvider(const std::string& home);
std::shared_ptr<IMessageProvider> makeIMessageProvider(const std::string& home);
std::shared_ptr<NotificationsProvider> makeNotificationsProvider(const std::string& home);

// The three readers a view's rows wrap; each view makes its own.
struct SourceProviders {
    std::shared_ptr<ChannelLatestItemDateProviding> mail;
    std::shared_ptr<ChannelLatestItemDateProviding> messages;
    std::shared_ptr<ChannelLatestItemDateProviding> notifications;

    static SourceProviders forHome(const std::string& home);
};

} // namespace kestrovel
