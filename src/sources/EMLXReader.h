#pragma once

// Reads one Apple Mail .emlx file held in memory: the plain-text body with the
// quoted reply history cut off, and the From, To and Cc header values. Pure
// functions: no files, no log lines, no state, no exceptions; every failure is
// an absent result. Every text returned is valid UTF-8.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovel {

class EMLXReader {
public:
    struct MailHeaders {
        std::optional<std::string> from;
        std::vector<std::string> to;
        std::vector<std::string> cc;
        bool operator==(const MailHeaders&) const = default;
    };

    // MIME entities nested deeper than this are not walked: hostile input
    // cannot exhaust the stack, and real mail nests a few levels at most.
    static constexpr int kMaxNestingDepth = 32;

    static std::optional<std::string> extractTextBody(std::string_view file);
    static std::optional<MailHeaders> extractMailHeaders(std::string_view file);
    // The text cut before the first line that starts quoted history, trimmed.
    static std::string trimQuotedHistory(std::string_view text);

    // Steps of the reader, public for tests.
    using HeaderMap = std::map<std::string, std::string>;
    // The counted RFC 822 message inside the file.
    static std::optional<std::string_view> messageBytes(std::string_view file);
    static std::optional<std::pair<std::string_view, std::string_view>> splitHeaderAndBody(std::string_view data);
    static HeaderMap parseHeaders(std::string_view headerBlock);
    static std::optional<std::string> headerParameter(std::string_view value, std::string_view name);
    static std::vector<std::string_view> splitMultipart(std::string_view body, std::string_view boundary);
    static std::string decodeBody(std::string_view body, std::string_view transferEncoding, std::string_view charset);
    static std::vector<std::string> parseAddressList(const std::optional<std::string>& value);

    EMLXReader() = delete;
};

} // namespace kestrovel
