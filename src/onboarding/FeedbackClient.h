#pragma once

// Sends user feedback to the heartbeat service's /feedback endpoint: written
// reports from the feedback pane and one-tap verdicts on a delivered brief.
// Callers make a fresh client for every send; it keeps nothing between sends.

#include "foundation/Error.h"
#include "server/ServiceClientBase.h"

#include <string>

namespace kestrovel {

enum class BriefFeedbackKind;

class FeedbackClientError : public Error {
public:
    enum class Kind { notConfigured, validation, serverError, transport, unauthorized, forbidden };

    static FeedbackClientError notConfigured(std::string detail) { return {Kind::notConfigured, std::move(detail), 0}; }
    static FeedbackClientError validation(std::string detail) { return {Kind::validation, std::move(detail), 0}; }
    static FeedbackClientError serverError(int status) { return {Kind::serverError, {}, status}; }
    static FeedbackClientError transport(std::string detail) { return {Kind::transport, std::move(detail), 0}; }
    static FeedbackClientError unauthorized() { return {Kind::unauthorized, {}, 0}; }
    static FeedbackClientError forbidden() { return {Kind::forbidden, {}, 0}; }

    Kind errorKind() const noexcept { return m_kind; }
    // serverError's status; 0 for every other case.
    int status() const noexcept { return m_status; }
    // The words the feedback pane shows after "Couldn't send: ".
    std::string description() const override;

    bool operator==(const FeedbackClientError& o) const {
        return m_kind == o.m_kind && text() == o.text() && m_status == o.m_status;
    }

private:
    FeedbackClientError(Kind kind, std::string detail, int status);
    Kind m_kind;
    int m_status;
};

class FeedbackClient final : public ServiceClientBase {
public:
    // A written report. The client puts no limit on the fields.
    struct Request {
        std::string message;
        std::string log_excerpt;
        std::string last_error_id;
        std::string app_version;
        std::string build_mode;
        bool operator==(const Request&) const = default;
    };

    // A verdict on one delivered brief.
    struct BriefFeedbackRequest {
        // `runID` is the run's canonical UUID text; it goes out upper-case.
        BriefFeedbackRequest(const std::string& runID, BriefFeedbackKind kind);
        std::string run_id;
        std::string client_run_id;
        std::string kind;
        bool operator==(const BriefFeedbackRequest&) const = default;
    };

    struct Response {
        bool accepted = false;
        std::string id;
        bool operator==(const Response&) const = default;
    };

    static constexpr const char* path = "/feedback";

    // configProvider, session, timeoutSeconds, deviceSigner (may be null).
    using ServiceClientBase::ServiceClientBase;

    // Throw FeedbackClientError only. A reply with accepted false is returned
    // like any other: the caller decides what it means.
    Response send(const Request& request);
    Response send(const BriefFeedbackRequest& request);

    // The JSON bodies exactly as they go out.
    static std::string encode(const Request& request);
    static std::string encode(const BriefFeedbackRequest& request);

private:
    Response post(const std::string& body);
};

} // namespace kestrovel
