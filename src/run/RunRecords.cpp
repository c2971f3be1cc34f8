/*
 * Turns the surface-selection request and response of the decision journal into JSON and back,
 * each field under its own name. Decoding first checks that the value is an object, requires the
 * item ID array and reads each response string as optional.
 */
#include "run/RunRecords.h"

#include "foundation/JsonFields.h"

namespace kestrovel {

namespace {

// An absent value gets no key at all, not a null, so the encoded response holds only the fields
// that were set.
void putIfPresent(Json& j, const char* key, const std::optional<std::string>& value) {
    if (value) j[key] = *value;
}

} // namespace

void to_json(Json& j, const DecisionSelectionRequest& v) {
    j = Json::object();
    j["itemIDs"] = v.itemIDs;
}

void from_json(const Json& j, DecisionSelectionRequest& v) {
    jsonfields::object(j);
    v.itemIDs = jsonfields::requiredStringArray(j, "itemIDs");
}

void to_json(Json& j, const DecisionSelectionResponse& v) {
    j = Json::object();
    putIfPresent(j, "surfaceModel", v.surfaceModel);
    putIfPresent(j, "surfaceReportText", v.surfaceReportText);
    putIfPresent(j, "shadowModel", v.shadowModel);
    putIfPresent(j, "shadowReportText", v.shadowReportText);
    putIfPresent(j, "localError", v.localError);
    putIfPresent(j, "shadowError", v.shadowError);
}

void from_json(const Json& j, DecisionSelectionResponse& v) {
    jsonfields::object(j);
    v.surfaceModel = jsonfields::optionalString(j, "surfaceModel");
    v.surfaceReportText = jsonfields::optionalString(j, "surfaceReportText");
    v.shadowModel = jsonfields::optionalString(j, "shadowModel");
    v.shadowReportText = jsonfields::optionalString(j, "shadowReportText");
    v.localError = jsonfields::optionalString(j, "localError");
    v.shadowError = jsonfields::optionalString(j, "shadowError");
}

} // namespace kestrovel
