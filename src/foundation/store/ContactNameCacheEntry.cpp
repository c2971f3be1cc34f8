/*
 * Converts contact-name cache entries and their stats to and from JSON. Dates pass through
 * JSONCoders and the required-date readers, and optional fields are written only when present.
 */
#include "foundation/store/ContactNameCacheEntry.h"

#include "foundation/store/StoreJsonFields.h"

namespace kestrovel {

namespace jf = jsonfields;
using storejson::requiredInteger;

void to_json(Json& j, const ContactNameCacheEntry& e) {
    j = Json::object();
    j["handle"] = e.handle;
    // An absent normalizedHandle omits the key instead of writing null.
    if (e.normalizedHandle) j["normalizedHandle"] = *e.normalizedHandle;
    j["displayName"] = e.displayName;
    j["source"] = e.source;
    j["resolvedAt"] = JSONCoders::encodeDate(e.resolvedAt);
}

ContactNameCacheEntry contactNameCacheEntryFromJson(const Json& j) {
    jf::object(j);
    // This is aggregate initialization, so the reads must follow the struct's member order:
    // handle, normalizedHandle, displayName, source, resolvedAt.
    return ContactNameCacheEntry{jf::requiredString(j, "handle"), jf::optionalString(j, "normalizedHandle"),
                                 jf::requiredString(j, "displayName"), jf::requiredString(j, "source"),
                                 jf::requiredDate(j, "resolvedAt")};
}

void to_json(Json& j, const ContactNameCacheStats& s) {
    j = Json::object();
    j["count"] = s.count;
    if (s.mostRecentResolvedAt) j["mostRecentResolvedAt"] = JSONCoders::encodeDate(*s.mostRecentResolvedAt);
}

ContactNameCacheStats contactNameCacheStatsFromJson(const Json& j) {
    jf::object(j);
    // count is read through storejson's requiredInteger, and a missing mostRecentResolvedAt stays
    // absent.
    return ContactNameCacheStats{requiredInteger(j, "count"), jf::optionalDate(j, "mostRecentResolvedAt")};
}

} // namespace kestrovel
