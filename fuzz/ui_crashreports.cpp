// The crash reporter's outside bytes: the collector's rate-limit headers, a
// crash record left on disk by an earlier launch, and the configured DSN.
// Each gives a value or nothing, never a crash.
#include "app/CrashReporterSignalHandler.h"
#include "app/SentryDsn.h"
#include "app/SentryRateLimits.h"

#include <cstdint>
#include <string>

using namespace kestrovel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    SentryRateLimits limits;
    limits.update(200, text, std::nullopt, 1000);
    limits.update(429, std::nullopt, text, 1000);
    (void)limits.isLimited("default", 1000);
    (void)CrashReporterSignalHandler::parse(text);
    (void)SentryDsn::parse(text);
    return 0;
}
