/*
 * Maps each catalogue row to a status. The three source-backed ids go through their row state,
 * calendar goes through its permission, and any other id, hosted ones included, is not configured.
 */
#include "settings/ChannelStatusResolver.h"

#include "settings/ChannelDescriptor.h"

namespace kestrovel {

ChannelStatus ChannelStatusResolver::status(const SourceRowState& rowState) {
    switch (rowState.kind) {
    case SourceRowState::Kind::connected:
        return ChannelStatus::connectedHealthy;
    case SourceRowState::Kind::permissionDenied:
    case SourceRowState::Kind::error:
        return ChannelStatus::connectedFailing;
    case SourceRowState::Kind::checking:
    // Checking and locked count as not configured, so a row mid-check or busy is never reported as
    // failing.
    case SourceRowState::Kind::notConfigured:
    case SourceRowState::Kind::locked:
        return ChannelStatus::notConfigured;
    }
    // Reached only for a kind value outside the listed cases.
    return ChannelStatus::notConfigured;
}

ChannelStatus ChannelStatusResolver::status(const ChannelDescriptor& descriptor) const {
    if (descriptor.id == "apple_mail") return status(mailState);
    if (descriptor.id == "imessage") return status(iMessageState);
    if (descriptor.id == "calendar") {
        switch (calendarPermission) {
        case EventKitPermission::granted:
            return ChannelStatus::connectedHealthy;
        case EventKitPermission::denied:
            return ChannelStatus::connectedFailing;
        case EventKitPermission::notDetermined:
            return ChannelStatus::notConfigured;
        }
    }
    if (descriptor.id == "notifications") return status(notificationsState);
    // Also reached for a calendar permission outside its three values, since that switch has no
    // default.
    return ChannelStatus::notConfigured;
}

} // namespace kestrovel
