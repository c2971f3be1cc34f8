#pragma once

// One of three statuses per catalogue row, from a snapshot of the three
// source rows and the calendar permission.

#include "settings/SourceRowModel.h"
#include "sources/EventKitPermission.h"

#include <string>

namespace kestrovel {

struct ChannelDescriptor;

enum class ChannelStatus { connectedHealthy, connectedFailing, notConfigured };

struct ChannelStatusResolver {
    SourceRowState mailState;
    SourceRowState iMessageState;
    EventKitPermission calendarPermission = EventKitPermission::notDetermined;
    SourceRowState notificationsState;

    ChannelStatus status(const ChannelDescriptor& descriptor) const;
    static ChannelStatus status(const SourceRowState& rowState);
};

} // namespace kestrovel
