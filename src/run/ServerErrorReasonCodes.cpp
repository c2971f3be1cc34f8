/*
 * Maps an exception from a hosted call to a reason code made of a stage prefix and the error kind.
 * The three public functions differ only in the stage they pass to one shared switch.
 */
#include "run/ServerErrorReasonCodes.h"

#include "server/ServerClientError.h"

namespace kestrovel::reasoncodes {

namespace {

using K = ServerClientError::Kind;

enum class Stage { sort, sortDeep, rank };

std::string code(Stage stage, const std::exception& error) {
    const std::string prefix = stage == Stage::sort ? "sort." : stage == Stage::sortDeep ? "sort_deep." : "rank.";
    // Anything that is not a ServerClientError gives "<stage>.unknown".
    const auto* e = dynamic_cast<const ServerClientError*>(&error);
    if (!e) return prefix + "unknown";
    switch (e->errorKind()) {
    case K::notConfigured:
        return prefix + "notConfigured";
    case K::authRequired:
        // Only two kinds append data: the error's text after auth_required, and the HTTP status
        // after serverError, as in "rank.serverError.503".
        return prefix + "auth_required." + e->text();
    case K::invalidURL:
        return prefix + "invalidURL";
    case K::serverError:
        return prefix + "serverError." + std::to_string(e->status());
    case K::decoding:
        return prefix + "decoding";
    case K::transport:
        return prefix + "transport";
    case K::unauthorized:
        return prefix + "unauthorized";
    case K::rateLimited:
        return prefix + "rateLimited";
    case K::tooManyItems:
        // A stage-specific kind gives its code only in its own stage; elsewhere it breaks out to
        // "unknown", so a sortDeep timeout passed to the sort stage reads "sort.unknown".
        if (stage == Stage::sort) return prefix + "tooManyItems";
        break;
    case K::sortUpstreamTimeout:
        if (stage == Stage::sort) return prefix + "upstreamTimeout";
        break;
    case K::sortMalformedResponse:
        if (stage == Stage::sort) return prefix + "malformedResponse";
        break;
    case K::sortDeepUpstreamTimeout:
        if (stage == Stage::sortDeep) return prefix + "upstreamTimeout";
        break;
    case K::sortDeepMalformedResponse:
        if (stage == Stage::sortDeep) return prefix + "malformedResponse";
        break;
    case K::rankUpstreamTimeout:
        if (stage == Stage::rank) return prefix + "upstreamTimeout";
        break;
    case K::rankMalformedResponse:
        if (stage == Stage::rank) return prefix + "malformedResponse";
        break;
    // Paused and allowlist failures have no code of their own and also end as "unknown".
    case K::accountPaused:
    case K::notAllowlisted:
        break;
    }
    return prefix + "unknown";
}

} // namespace

std::string sortReasonCode(const std::exception& error) {
    return code(Stage::sort, error);
}
std::string sortDeepReasonCode(const std::exception& error) {
    return code(Stage::sortDeep, error);
}
std::string rankReasonCode(const std::exception& error) {
    return code(Stage::rank, error);
}

} // namespace kestrovel::reasoncodes
