#pragma once

// What the feedback pane shows and does, without widgets: the capped message,
// the editable log excerpt, the send status and its texts. The pane runs the
// send and the log read on workers and hands their outcomes back here on the
// UI thread; outcomes that no longer apply are dropped.

#include "onboarding/FeedbackClient.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace kestrovel {

class FeedbackPaneModel {
public:
    enum class Status { failure, idle, sending, success };

    static constexpr std::size_t messageCharacterLimit = 5000;
    static constexpr int logExcerptLineCount = 200;
    static constexpr double successDisplaySeconds = 3;
    static constexpr double requestTimeoutSeconds = 30;
    // Shown when the service answered but did not take the report.
    static constexpr const char* notAcceptedText = "the service did not accept this report";

    // Build facts that go with every report.
    FeedbackPaneModel(std::string appVersion, std::string buildMode);

    const std::string& message() const { return m_message; }
    // Keeps the first 5000 characters of what the editor holds.
    void setMessage(const std::string& text);
    const std::string& logExcerpt() const { return m_logExcerpt; }
    void setLogExcerpt(const std::string& text) { m_logExcerpt = text; }
    bool logExpanded() const { return m_logExpanded; }
    void setLogExpanded(bool expanded) { m_logExpanded = expanded; }

    Status status() const { return m_status; }
    const std::string& failureText() const { return m_failureText; }

    bool isSendDisabled() const;
    bool isCancelDisabled() const { return m_status == Status::sending; }
    bool showsPlaceholder() const { return m_message.empty(); }
    bool showsRetry() const { return m_status == Status::failure; }
    // "12 / 5000"; red from 5000 on.
    std::string counterText() const;
    bool counterAtLimit() const;
    // The status line: nothing, "Sending…", "Sent — thanks." or "Couldn't send: " + the reason.
    std::string statusText() const;
    static std::string logPreviewLabel();

    // Loading the excerpt: the pane asks, reads the log on a worker, then
    // hands the text back with the ticket it was given.
    std::optional<std::uint64_t> excerptLoadIfNeeded();
    void excerptLoaded(std::uint64_t ticket, const std::string& text);

    // Send Feedback, Retry and Command-Return: the request to send, or nothing
    // when the trimmed message is empty or a send is already under way.
    struct Submission {
        std::uint64_t ticket;
        FeedbackClient::Request request;
    };
    std::optional<Submission> beginSubmit();
    // The send's outcome, from the worker: a response, or the error it threw.
    void submitFinished(std::uint64_t ticket, const std::optional<FeedbackClient::Response>& response,
                        std::exception_ptr error);
    // The success text has shown for its time; true when the status went idle.
    bool successDisplayElapsed(std::uint64_t ticket);

    // Cancel: the message is emptied, the status idle, and a fresh excerpt is
    // to be read (the ticket to hand back with it).
    std::uint64_t resetForm();

    std::uint64_t lastSubmitTicket() const { return m_submitTicket; }

private:
    std::string m_appVersion;
    std::string m_buildMode;
    std::string m_message;
    std::string m_logExcerpt;
    bool m_logExpanded = false;
    Status m_status = Status::idle;
    std::string m_failureText;
    std::string m_sentMessage;
    std::uint64_t m_submitTicket = 0;
    std::uint64_t m_excerptTicket = 0;
    bool m_excerptReplaces = false;
};

} // namespace kestrovel
