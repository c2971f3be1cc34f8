#pragma once

// The collector's rate limits, kept per data category until they run out.
// A reply's "X-Sentry-Rate-Limits" header wins; a 429 without it falls back
// to "Retry-After", and a 429 with neither to 60 seconds for everything.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovel {

class SentryRateLimits {
public:
    // Categories the collector may name; limits naming only others are ignored.
    static bool isKnownCategory(std::string_view category);

    // Takes in one reply's status and limit headers, received at `now`.
    void update(int status, const std::optional<std::string>& rateLimits, const std::optional<std::string>& retryAfter,
                double now);
    // Whether items of `category` ("default", "error", "session", …) are held back at `now`.
    bool isLimited(std::string_view category, double now) const;

private:
    void limit(const std::string& category, double until);
    // Category -> end of its limit; "" stands for every category.
    std::map<std::string, double, std::less<>> m_until;
};

} // namespace kestrovel
