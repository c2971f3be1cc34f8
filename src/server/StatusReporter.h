#pragma once

// Tells the service how each run ended: one best-effort POST per run.

#include "server/ServiceClientBase.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kestrovel {

class StatusReporter final : public ServiceClientBase {
public:
    struct Payload {
        std::string runId;
        std::string status;
        std::string summary;
        std::optional<std::string> errorCode;
        std::optional<std::string> errorMessage;
        std::string startedAt;
        std::string finishedAt;
        std::optional<std::string> scheduledSlotAt;
        std::optional<std::string> triggerSource;
        std::optional<std::int64_t> inputTokensTotal;
        std::optional<std::int64_t> outputTokensTotal;
        std::optional<double> costUsd;
        std::string deviceUUID;
        std::string appVersion;
        std::string buildMode;
    };

    using ServiceClientBase::ServiceClientBase;
    // Best effort: sends once, never throws; a failure is at most one warning.
    void report(const Payload& payload);

    static std::string encode(const Payload& payload); // throws JSONEncodingError
};

} // namespace kestrovel
