/*
 * Sorts a failed delivery's error into the troubleshooting checklist's Failure kinds, from either
 * an exception reference or an exception_ptr.
 */
#include "onboarding/IMessageTroubleshootingModel.h"

#include "sources/MessagesSender.h"

namespace kestrovel {

IMessageTroubleshooting::Failure IMessageTroubleshooting::failureFor(const std::exception& error) {
    // Any error that is not a MessagesSenderError is other.
    const auto* sender = dynamic_cast<const MessagesSenderError*>(&error);
    if (!sender) return Failure::other;
    switch (sender->errorKind()) {
    case MessagesSenderError::Kind::permissionDenied:
        return Failure::permissionDenied;
    case MessagesSenderError::Kind::scriptFailed:
        return Failure::scriptFailed;
    case MessagesSenderError::Kind::emptyHandle:
        return Failure::emptyHandle;
    case MessagesSenderError::Kind::timedOut:
    // Time-outs and empty text have no checklist step of their own.
    case MessagesSenderError::Kind::emptyText:
        return Failure::other;
    }
    return Failure::other;
}

IMessageTroubleshooting::Failure IMessageTroubleshooting::failureFor(std::exception_ptr error) {
    try {
        // A null pointer skips the rethrow and gives other, as does a thrown non-std exception.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return failureFor(e);
    } catch (...) {
    }
    return Failure::other;
}

} // namespace kestrovel
