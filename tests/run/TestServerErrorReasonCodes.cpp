/*
 * Tests the mapping from server client errors to reason-code strings for the three stages: sort,
 * sort_deep and rank. Each code is the stage prefix plus a case name. Kinds shared by all stages
 * map in every stage, while stage-specific kinds map only in their own stage and read "unknown"
 * elsewhere. Errors of any other type are always "unknown".
 */
#include "run/ServerErrorReasonCodes.h"

#include "inference/LocalModelError.h"
#include "server/ServerClientError.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kestrovel;
using namespace kestrovel::reasoncodes;
using K = ServerClientError::Kind;

// Each row gives one error and the code expected from each of the three functions.
TEST(ServerErrorReasonCodes, EachStageNamesOnlyItsOwnCases) {
    struct Row {
        ServerClientError error;
        const char* sort;
        const char* deep;
        const char* rank;
    } rows[] = {
        {ServerClientError::notConfigured("x"), "sort.notConfigured", "sort_deep.notConfigured", "rank.notConfigured"},
        {ServerClientError::authRequired("token_missing"), "sort.auth_required.token_missing",
         "sort_deep.auth_required.token_missing", "rank.auth_required.token_missing"},
        {ServerClientError::authRequired(""), "sort.auth_required.", "sort_deep.auth_required.", "rank.auth_required."},
        {ServerClientError::invalidURL("x"), "sort.invalidURL", "sort_deep.invalidURL", "rank.invalidURL"},
        {ServerClientError::serverError(503), "sort.serverError.503", "sort_deep.serverError.503",
         "rank.serverError.503"},
        {ServerClientError::decoding("raw server text"), "sort.decoding", "sort_deep.decoding", "rank.decoding"},
        {ServerClientError::transport("timed out"), "sort.transport", "sort_deep.transport", "rank.transport"},
        {ServerClientError::tooManyItems(50, 61), "sort.tooManyItems", "sort_deep.unknown", "rank.unknown"},
        {ServerClientError::accountPaused("paused by admin"), "sort.unknown", "sort_deep.unknown", "rank.unknown"},
        {ServerClientError::of(K::unauthorized), "sort.unauthorized", "sort_deep.unauthorized", "rank.unauthorized"},
        {ServerClientError::of(K::rateLimited), "sort.rateLimited", "sort_deep.rateLimited", "rank.rateLimited"},
        {ServerClientError::of(K::sortUpstreamTimeout), "sort.upstreamTimeout", "sort_deep.unknown", "rank.unknown"},
        {ServerClientError::of(K::sortMalformedResponse), "sort.malformedResponse", "sort_deep.unknown",
         "rank.unknown"},
        {ServerClientError::of(K::sortDeepUpstreamTimeout), "sort.unknown", "sort_deep.upstreamTimeout",
         "rank.unknown"},
        {ServerClientError::of(K::sortDeepMalformedResponse), "sort.unknown", "sort_deep.malformedResponse",
         "rank.unknown"},
        {ServerClientError::of(K::rankUpstreamTimeout), "sort.unknown", "sort_deep.unknown", "rank.upstreamTimeout"},
        {ServerClientError::of(K::rankMalformedResponse), "sort.unknown", "sort_deep.unknown",
         "rank.malformedResponse"},
        {ServerClientError::of(K::notAllowlisted), "sort.unknown", "sort_deep.unknown", "rank.unknown"},
    };
    // The error description is streamed into each failure so a failing row can be identified.
    for (const auto& row : rows) {
        EXPECT_EQ(sortReasonCode(row.error), row.sort) << row.error.description();
        EXPECT_EQ(sortDeepReasonCode(row.error), row.deep) << row.error.description();
        EXPECT_EQ(rankReasonCode(row.error), row.rank) << row.error.description();
    }
}

// Errors that are not server client errors, such as a plain runtime error or a local model error,
// fall back to the stage's unknown code.
TEST(ServerErrorReasonCodes, OtherErrorsAreUnknown) {
    const std::runtime_error cancelled("cancelled");
    const LocalModelError local = LocalModelError::transport("down");
    EXPECT_EQ(sortReasonCode(cancelled), "sort.unknown");
    EXPECT_EQ(sortDeepReasonCode(local), "sort_deep.unknown");
    EXPECT_EQ(rankReasonCode(local), "rank.unknown");
}
