#pragma once

namespace kestrovel {

// Access to calendar events or reminders, as the user granted it.
enum class EventKitPermission { granted, denied, notDetermined };

} // namespace kestrovel
