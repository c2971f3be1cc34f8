#pragma once

// The delivery checklist's texts and the kind of a failed delivery,
// classified from the error the delivery threw.

#include <exception>

namespace kestrovel {

namespace IMessageTroubleshooting {

enum class Failure { permissionDenied, scriptFailed, emptyHandle, other };

// Only the Messages sender's own errors get a specific kind.
Failure failureFor(const std::exception& error);
Failure failureFor(std::exception_ptr error);

inline constexpr const char* title = "Let\u2019s get your brief delivered.";
inline constexpr const char* checkMessagesHeading = "1. Check Messages";
inline constexpr const char* checkMessagesText = "Make sure you are signed in on this Mac.";
inline constexpr const char* openMessagesButton = "Open Messages";
inline constexpr const char* checkDestinationHeading = "2. Check the destination";
inline constexpr const char* editButton = "Edit";
inline constexpr const char* checkAutomationHeading = "3. Check Automation";
inline constexpr const char* checkAutomationText = "Allow Kestrovel to control Messages.";
inline constexpr const char* openAutomationButton = "Open Automation settings";
inline constexpr const char* permissionNote =
    "Messages permission was denied. Enable it in Automation settings before retrying.";
inline constexpr const char* verifyNote = "Only confirming that a test arrived verifies delivery.";
inline constexpr const char* retryingLabel = "Sending\u2026";

inline bool showsPermissionNote(Failure failure) {
    return failure == Failure::permissionDenied;
}

} // namespace IMessageTroubleshooting

} // namespace kestrovel
