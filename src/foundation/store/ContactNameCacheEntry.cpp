#include "foundation/store/ContactNameCacheEntry.h"

#include "foundation/store/StoreJsonFields.h"

namespace kestrovel {

using namespace storejson;

void to_json(Json& j, const ContactNameCacheEntry& e) {
    j = Json::object();
    j["handle"] = e.handle;
    if (e.normalizedHandle) j["normalizedHandle"] = *e.normalizedHandle;
    j["displayName"] = e.displayName;
    j["source"] = e.source;
    j["resolvedAt"] = JSONCoders::encodeDate(e.resolvedAt);
}

ContactNameCacheEntry contactNameCacheEntryFromJson(const Json& j) {
    requireObject(j);
    return ContactNameCacheEntry{stringValue(requiredKey(j, "handle"), "handle"), optionalString(j, "normalizedHandle"),
                                 stringValue(requiredKey(j, "displayName"), "displayName"),
                                 stringValue(requiredKey(j, "source"), "source"),
                                 JSONCoders::decodeDate(requiredKey(j, "resolvedAt"))};
}

void to_json(Json& j, const ContactNameCacheStats& s) {
    j = Json::object();
    j["count"] = s.count;
    if (s.mostRecentResolvedAt) j["mostRecentResolvedAt"] = JSONCoders::encodeDate(*s.mostRecentResolvedAt);
}

ContactNameCacheStats contactNameCacheStatsFromJson(const Json& j) {
    requireObject(j);
    return ContactNameCacheStats{integerValue(requiredKey(j, "count"), "count"),
                                 optionalDate(j, "mostRecentResolvedAt")};
}

} // namespace kestrovel
