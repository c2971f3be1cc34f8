#pragma once

// The excerpt a written feedback report carries: the last lines of today's
// daily log file (the UTC day, named as the file log sink names it). Lines
// are redacted when they are written, so nothing is redacted here. Only
// reads, never fails: every problem gives the empty text.

#include <filesystem>
#include <functional>
#include <string>

namespace kestrovel {

class FeedbackLogReader {
public:
    using ClockFunction = std::function<double()>;

    // The last `count` lines of the day file of `clock()` in `baseURL`,
    // joined by "\n" with none after the last. One final newline of the file
    // is dropped; a carriage return stays part of its line. A file that is
    // missing, unreadable or not valid UTF-8 as a whole gives "". Memory use
    // is bounded by the excerpt, not by the file: the file is checked in
    // pieces and only its tail is kept.
    static std::string lastLines(int count, const std::filesystem::path& baseURL, const ClockFunction& clock = {});
    // This application's log folder, where its file log sink writes.
    static std::filesystem::path defaultBaseURL();

    FeedbackLogReader() = delete;
};

} // namespace kestrovel
