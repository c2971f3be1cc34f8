#pragma once

// The records a run passes between its steps.

#include "foundation/JSONCoders.h"
#include "sources/ChannelMetadataItem.h"
#include "sources/MessagesSender.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

class ChannelBodyProviding;

// The outcome of reading one channel. A failed read has no items and no
// candidate; `bodyProvider` depends only on what the reader can do.
struct ProviderResult {
    std::string channelId;
    bool success = false;
    double since = 0;
    std::vector<ChannelMetadataItem> items;
    std::optional<double> watermarkCandidate;
    std::shared_ptr<ChannelBodyProviding> bodyProvider;
};

// An item flagged for the brief, with the line to show for it.
struct PendingFlag {
    std::string id;
    std::string blurb;
    ChannelMetadataItem item;
    bool operator==(const PendingFlag&) const = default;
};

// A flag returned by a model stage.
struct ModelFlag {
    std::string id;
    std::string blurb;
    ChannelMetadataItem item;
    bool operator==(const ModelFlag&) const = default;
};

// The decision journal's request and response of the surface selection.
struct DecisionSelectionRequest {
    std::vector<std::string> itemIDs;
    bool operator==(const DecisionSelectionRequest&) const = default;
};

struct DecisionSelectionResponse {
    std::optional<std::string> surfaceModel;
    std::optional<std::string> surfaceReportText;
    std::optional<std::string> shadowModel;
    std::optional<std::string> shadowReportText;
    std::optional<std::string> localError;
    std::optional<std::string> shadowError;
    bool operator==(const DecisionSelectionResponse&) const = default;
};

// Keys equal the field names; absent values are left out.
void to_json(Json& j, const DecisionSelectionRequest& v);
void from_json(const Json& j, DecisionSelectionRequest& v);
void to_json(Json& j, const DecisionSelectionResponse& v);
void from_json(const Json& j, DecisionSelectionResponse& v);

} // namespace kestrovel
