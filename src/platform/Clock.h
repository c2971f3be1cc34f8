#pragma once

// Time seams: services take a Clock and a Sleeper so tests never wait for real.

#include <functional>
#include <memory>
#include <stop_token>

namespace kestrovel {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since 1970, UTC.
    virtual double now() const = 0;
};

class SystemClock final : public Clock {
public:
    double now() const override;
    static std::shared_ptr<Clock> shared();
};

class Sleeper {
public:
    virtual ~Sleeper() = default;
    // Waits `seconds`; returns false at once when `stop` is requested
    // (before or during the wait).
    virtual bool sleep(double seconds, std::stop_token stop = {}) = 0;
};

class SystemSleeper final : public Sleeper {
public:
    bool sleep(double seconds, std::stop_token stop = {}) override;
    static std::shared_ptr<Sleeper> shared();
};

} // namespace kestrovel
