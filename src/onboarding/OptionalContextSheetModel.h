/*
 * Holds the optional-context sheet's fixed texts and, separately for Calendar and Contacts, a busy
 * flag and the answer received. The button labels and the not-granted note are derived from these.
 */
#pragma once

// The optional-context sheet's state: two independent permission requests,
// Calendar and Contacts, each with its busy flag and the answer it got here.

#include <optional>
#include <string>

namespace kestrovel {

struct OptionalContextSheetModel {
    static constexpr const char* title = "Add a little context.";
    static constexpr const char* intro = "These permissions are optional and can be added later.";
    static constexpr const char* calendarRow = "Calendar \u00B7 next 24 hours";
    static constexpr const char* contactsRow = "Contacts \u00B7 sender names";
    static constexpr const char* notGrantedNote = "Access wasn\u2019t granted. You can change it in System Settings.";
    static constexpr const char* namesNote = "Resolved names may be sent as sender labels when preparing your brief.";

    bool calendarBusy = false;
    bool contactsBusy = false;
    std::optional<bool> calendarResult;
    std::optional<bool> contactsResult;

    std::string calendarLabel() const {
        // Busy wins over any answer, and a missing answer counts as not allowed, so a request
        // never asked and a denied one both read "Allow Calendar".
        return calendarBusy ? "Requesting\u2026" : calendarResult.value_or(false) ? "Allowed" : "Allow Calendar";
    }
    std::string contactsLabel() const {
        return contactsBusy ? "Requesting\u2026" : contactsResult.value_or(false) ? "Allowed" : "Allow Contacts";
    }
    // Only an explicit false shows the note: a request still unanswered keeps it hidden, even
    // though its label reads the same as a denial.
    bool showsNotGrantedNote() const {
        return (calendarResult && !*calendarResult) || (contactsResult && !*contactsResult);
    }
};

} // namespace kestrovel
