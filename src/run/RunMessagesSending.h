#pragma once

// What the run needs of the Messages sender: one blocking send that throws
// on failure, and the two server notices. The sender itself implements it.

#include <string>

namespace kestrovel {

class RunMessagesSending {
public:
    virtual ~RunMessagesSending() = default;
    virtual void send(const std::string& text, const std::string& to) = 0;
};

namespace ServerNotices {
inline constexpr const char* retryingServerMessage = "\u26A1\u23F1 Kestrovel: no server, retrying";
inline constexpr const char* cantReachServerMessage = "\u26A1\u23F1 Kestrovel: can't reach server";
} // namespace ServerNotices

} // namespace kestrovel
