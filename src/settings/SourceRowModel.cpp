/*
 * Drives the source rows. statusText labels a state, SourceRowModel reads a provider's newest item
 * date off the UI thread and publishes it, the mapping functions turn reader exceptions into
 * states, and the factories build the three readers under a home folder. A refresh hands copies to
 * the worker, reads through read(), then hops to the UI thread, where a liveness check guards both
 * publish and the done callback.
 */
#include "settings/SourceRowModel.h"

#include "sources/AppleMailProvider.h"
#include "sources/IMessageProvider.h"
#include "sources/MailIndexError.h"
#include "sources/NotificationsProvider.h"

#include <filesystem>

namespace kestrovel {

std::string statusText(const SourceRowState& state) {
    switch (state.kind) {
    case SourceRowState::Kind::connected:
        return "connected";
    case SourceRowState::Kind::checking:
    // Locked shares the checking label, since a busy source is shown as still being checked.
    case SourceRowState::Kind::locked:
        return "checking";
    case SourceRowState::Kind::notConfigured:
        return "not configured";
    case SourceRowState::Kind::permissionDenied:
        return "permission needed";
    case SourceRowState::Kind::error:
        return "error";
    }
    return "error";
}

SourceRowModel::SourceRowModel(std::shared_ptr<ChannelLatestItemDateProviding> provider, ErrorMapping mapError,
                               ViewDispatch dispatch)
    : m_provider(std::move(provider)), m_mapError(mapError), m_dispatch(std::move(dispatch)) {}

SourceRowState SourceRowModel::read(ChannelLatestItemDateProviding& provider, ErrorMapping mapError) {
    try {
        // Anything the reader throws, of any type, goes to mapError. With the shown mappings, read
        // returns a state in every case.
        return State::connected(provider.latestItemDate());
    } catch (...) {
        return mapError(std::current_exception());
    }
}

void SourceRowModel::refresh(std::function<void()> done) {
    // The worker holds its own shared_ptr, so the reader stays alive even if the model is
    // destroyed first.
    auto provider = m_provider;
    auto mapError = m_mapError;
    auto ui = m_dispatch.ui;
    auto alive = m_alive.watch();
    m_dispatch.background([this, provider, mapError, ui, alive, done = std::move(done)]() mutable {
        State state = read(*provider, mapError);
        ui([this, state, alive, done = std::move(done)] {
            // A model destroyed meanwhile drops the reading and skips done.
            if (alive.expired()) return;
            publish(state);
            if (done) done();
        });
    });
}

void SourceRowModel::publish(State state) {
    // Assigned and announced every time: an equal reading is news too.
    m_state = state;
    changed();
}

SourceRowState stateForMailIndexFailure(std::exception_ptr failure) {
    try {
        // Rethrowing is how the exception's type is tested. A schemaMismatch kind, or any other
        // exception type, ends as error.
        std::rethrow_exception(failure);
    } catch (const MailIndexError& e) {
        switch (e.errorKind()) {
        case MailIndexError::Kind::notFound:
            return SourceRowState::notConfigured();
        case MailIndexError::Kind::locked:
            return SourceRowState::locked();
        case MailIndexError::Kind::permissionDenied:
            return SourceRowState::permissionDenied();
        case MailIndexError::Kind::schemaMismatch:
            return SourceRowState::error();
        }
    } catch (...) {
    }
    return SourceRowState::error();
}

SourceRowState stateForNotificationsFailure(std::exception_ptr failure) {
    try {
        // Only these three kinds map to named states; another kind, or any other exception, falls
        // through to error.
        std::rethrow_exception(failure);
    } catch (const NotificationsDBError& e) {
        switch (e.errorKind()) {
        case NotificationsDBError::Kind::notFound:
            return SourceRowState::notConfigured();
        case NotificationsDBError::Kind::locked:
            return SourceRowState::locked();
        case NotificationsDBError::Kind::permissionDenied:
            return SourceRowState::permissionDenied();
        }
    } catch (...) {
    }
    return SourceRowState::error();
}

std::shared_ptr<AppleMailProvider> makeAppleMailProvider(const std::string& home) {
    // A home of "/Users/a", for example, gives the locator "/Users/a/Library/Mail".
    return std::make_shared<AppleMailProvider>(EnvelopeIndexLocator(std::filesystem::path(home) / "Library" / "Mail"));
}

std::shared_ptr<IMessageProvider> makeIMessageProvider(const std::string& home) {
    IMessageProvider::Dependencies deps;
    deps.locator = ChatDBLocator{std::filesystem::path(home) / "Library" / "Messages" / "chat.db"};
    // The resolver names nobody, so Messages rows never resolve contact names.
    deps.contactNameResolver = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    return std::make_shared<IMessageProvider>(std::move(deps));
}

std::shared_ptr<NotificationsProvider> makeNotificationsProvider(const std::string& home) {
    return std::make_shared<NotificationsProvider>(NotificationsDBLocator::forHomeDirectory(home));
}

SourceProviders SourceProviders::forHome(const std::string& home) {
    return {makeAppleMailProvider(home), makeIMessageProvider(home), makeNotificationsProvider(home)};
}

} // namespace kestrovel
