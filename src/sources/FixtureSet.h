#pragma once

// The built-in data set that test mode runs a whole scan on. Each record
// carries, as text, the verdict expected for it. Offsets are seconds added to
// the moment a provider is called (negative: in the past).

#include <string>
#include <vector>

namespace kestrovel {

struct FixtureMail {
    std::string id;
    std::string sender;
    std::string subject;
    std::string body;
    double tsOffset = 0;
    std::string expectedBehavior;
    bool operator==(const FixtureMail&) const = default;
};

struct FixtureIMessage {
    std::string id;
    std::string sender;
    std::string body;
    double tsOffset = 0;
    std::string expectedBehavior;
    bool operator==(const FixtureIMessage&) const = default;
};

struct FixtureNotification {
    std::string id;
    std::string app;
    std::string title;
    std::string snippet;
    double tsOffset = 0;
    std::string expectedBehavior;
    bool operator==(const FixtureNotification&) const = default;
};

struct FixtureCalendar {
    std::string id;
    std::string title;
    double startOffset = 0;
    double endOffset = 0;
    std::string expectedBehavior;
    bool operator==(const FixtureCalendar&) const = default;
};

struct FixtureReminder {
    std::string id;
    std::string title;
    double dueOffset = 0;
    bool isOverdue = false;
    std::string expectedBehavior;
    bool operator==(const FixtureReminder&) const = default;
};

class FixtureSet {
public:
    static const std::vector<FixtureMail>& mailItems();
    static const std::vector<FixtureIMessage>& iMessageItems();
    static const std::vector<FixtureNotification>& notificationItems();
    static const std::vector<FixtureCalendar>& calendarEvents();
    static const std::vector<FixtureReminder>& reminders();

    FixtureSet() = delete;
};

} // namespace kestrovel
