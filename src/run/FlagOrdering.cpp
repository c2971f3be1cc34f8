/*
 * Two reorderings of PendingFlag lists, with no state beyond each call. deduplicated walks the
 * flags in the order rundata::sortPendingFlags gives, keeps the first flag for each comparison
 * key, then picks the survivors by id from the original list. ranked rebuilds the list by id from
 * the service's order.
 */
#include "run/FlagOrdering.h"

#include "foundation/Log.h"
#include "run/RunDataHelpers.h"

#include <map>
#include <set>

namespace kestrovel::flagorder {

std::vector<PendingFlag> deduplicated(const std::vector<PendingFlag>& pending) {
    std::set<std::string> seenKeys;
    std::set<std::string> keptIDs;
    int dropped = 0;
    // The first flag seen for a key wins, so the walk order decides which channel's flag survives.
    for (const auto& [position, flag] : rundata::sortPendingFlags(pending)) {
        if (!seenKeys.insert(rundata::dedupKey(flag.blurb)).second) {
            ++dropped;
            Log::info("[hb] dedup: dropping cross-channel duplicate id=" + flag.id + " channel=" + flag.item.channel +
                      " (higher-priority channel kept)");
            continue;
        }
        keptIDs.insert(flag.id);
    }
    if (dropped > 0) Log::info("[hb] dedup: collapsed " + std::to_string(dropped) + " duplicate flag(s)");
    // The survivors are picked out of the original `pending` by id, not taken from the
    // priority-sorted walk.
    return rundata::pendingFlags(pending, keptIDs);
}

std::vector<PendingFlag> ranked(const std::vector<PendingFlag>& kept, const std::vector<std::string>& orderedIds) {
    // Positions are grouped by id, so flags sharing an id are emitted together at the first
    // mention of that id.
    std::map<std::string, std::vector<std::size_t>> positionsByID;
    for (std::size_t i = 0; i < kept.size(); ++i)
        positionsByID[kept[i].id].push_back(i);
    std::vector<PendingFlag> result;
    result.reserve(kept.size());
    std::set<std::string> placed;
    for (const auto& id : orderedIds) {
        const auto found = positionsByID.find(id);
        // For example, kept [a, b, c] and orderedIds [c, x, c, a] give c, a, then b: x is unknown
        // and the second c is skipped.
        if (found == positionsByID.end() || !placed.insert(id).second) continue;
        for (const auto position : found->second)
            result.push_back(kept[position]);
    }
    for (const auto& flag : kept)
        if (!placed.count(flag.id)) result.push_back(flag);
    return result;
}

} // namespace kestrovel::flagorder
