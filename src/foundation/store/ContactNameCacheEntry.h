#pragma once

// A display name found for a message handle, remembered across runs and
// across both programs.

#include "foundation/JSONCoders.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kestrovel {

struct ContactNameCacheEntry {
    std::string handle;
    std::optional<std::string> normalizedHandle;
    std::string displayName;
    std::string source;
    double resolvedAt;

    bool operator==(const ContactNameCacheEntry&) const = default;
};

struct ContactNameCacheStats {
    int64_t count = 0;
    std::optional<double> mostRecentResolvedAt;

    bool operator==(const ContactNameCacheStats&) const = default;
};

void to_json(Json& json, const ContactNameCacheEntry& entry);
ContactNameCacheEntry contactNameCacheEntryFromJson(const Json& json);
void to_json(Json& json, const ContactNameCacheStats& stats);
ContactNameCacheStats contactNameCacheStatsFromJson(const Json& json);

} // namespace kestrovel
