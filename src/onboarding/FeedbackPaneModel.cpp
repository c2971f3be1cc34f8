/*
 * Holds the feedback pane's state and hands out tickets, so that results coming back from workers
 * can be matched to the request that started them. Excerpt loads and submits each keep their own
 * counter, and a result whose ticket is not the latest is dropped. A send runs beginSubmit, then
 * submitFinished, then successDisplayElapsed. An excerpt read starts from excerptLoadIfNeeded or
 * resetForm and ends in excerptLoaded.
 */
#include "onboarding/FeedbackPaneModel.h"

#include "foundation/Text.h"

namespace kestrovel {

FeedbackPaneModel::FeedbackPaneModel(std::string appVersion, std::string buildMode)
    : m_appVersion(std::move(appVersion)), m_buildMode(std::move(buildMode)) {}

void FeedbackPaneModel::setMessage(const std::string& value) {
    // Counts characters, not bytes: a 5001-character paste keeps its first 5000.
    m_message = text::characterCount(value) <= messageCharacterLimit
                    ? value
                    : text::prefixCharacters(value, messageCharacterLimit);
}

bool FeedbackPaneModel::isSendDisabled() const {
    // A message of only whitespace keeps Send disabled.
    return m_status == Status::sending || text::trimmed(m_message).empty();
}

std::string FeedbackPaneModel::counterText() const {
    return std::to_string(text::characterCount(m_message)) + " / " + std::to_string(messageCharacterLimit);
}

bool FeedbackPaneModel::counterAtLimit() const {
    return text::characterCount(m_message) >= messageCharacterLimit;
}

std::string FeedbackPaneModel::statusText() const {
    switch (m_status) {
    case Status::idle:
        return {};
    case Status::sending:
        return "Sending\u2026";
    case Status::success:
        return "Sent \u2014 thanks.";
    case Status::failure:
        return "Couldn't send: " + m_failureText;
    }
    return {};
}

std::string FeedbackPaneModel::logPreviewLabel() {
    return "Log preview (last " + std::to_string(logExcerptLineCount) + " lines)";
}

std::optional<std::uint64_t> FeedbackPaneModel::excerptLoadIfNeeded() {
    // Any non-empty excerpt, edited or not, suppresses the load; an empty one, including one the
    // user cleared, triggers a fresh read.
    if (!m_logExcerpt.empty()) return std::nullopt;
    // A load on appear must not replace text the user types before it returns.
    m_excerptReplaces = false;
    return ++m_excerptTicket;
}

void FeedbackPaneModel::excerptLoaded(std::uint64_t ticket, const std::string& value) {
    // A late result from ticket 1 arriving after resetForm issued ticket 2 is dropped.
    if (ticket != m_excerptTicket) return;
    // A load on appear never overwrites what the user typed in the meantime;
    // the one Cancel asked for replaces the edits.
    if (!m_excerptReplaces && !m_logExcerpt.empty()) return;
    m_logExcerpt = value;
}

std::optional<FeedbackPaneModel::Submission> FeedbackPaneModel::beginSubmit() {
    const std::string trimmed = text::trimmed(m_message);
    // The disabled button is not the only way in (Retry, the shortcut), so a
    // second send while one is under way is refused here too.
    if (trimmed.empty() || m_status == Status::sending) return std::nullopt;
    m_status = Status::sending;
    m_failureText.clear();
    // The untrimmed text is kept so that success can remove exactly what was sent.
    m_sentMessage = m_message;
    return Submission{++m_submitTicket, {trimmed, m_logExcerpt, "", m_appVersion, m_buildMode}};
}

void FeedbackPaneModel::submitFinished(std::uint64_t ticket, const std::optional<FeedbackClient::Response>& response,
                                       std::exception_ptr error) {
    // Ignored when a newer submit has started or the status has left sending, for example after
    // resetForm.
    if (ticket != m_submitTicket || m_status != Status::sending) return;
    std::string failure;
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const FeedbackClientError& e) {
            failure = e.description();
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            // Exceptions outside std::exception get a generic description.
            failure = Error::genericDescription("FeedbackPane", 0);
        }
    } else if (!response || !response->accepted) {
        // A missing response and accepted false both count as failure.
        failure = notAcceptedText;
    }
    if (!failure.empty()) {
        m_status = Status::failure;
        m_failureText = failure;
        return;
    }
    // Only what was sent is cleared: text typed after it while the send ran stays.
    if (m_message == m_sentMessage)
        m_message.clear();
    else if (m_message.compare(0, m_sentMessage.size(), m_sentMessage) == 0)
        m_message.erase(0, m_sentMessage.size());
    // Reached after the sent text has been removed. If "Hi" was sent and the editor now holds "Hi
    // again", " again" remains; if the sent prefix was edited, the message is left untouched.
    m_status = Status::success;
}

bool FeedbackPaneModel::successDisplayElapsed(std::uint64_t ticket) {
    // A timer left over from an older submit, or one firing after the status changed, leaves the
    // status alone.
    if (ticket != m_submitTicket || m_status != Status::success) return false;
    m_status = Status::idle;
    return true;
}

std::uint64_t FeedbackPaneModel::resetForm() {
    m_message.clear();
    m_status = Status::idle;
    m_failureText.clear();
    // The next excerptLoaded for this ticket overwrites the user's edits; the new ticket voids any
    // pending load.
    m_excerptReplaces = true;
    return ++m_excerptTicket;
}

} // namespace kestrovel
