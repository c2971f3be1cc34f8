/*
 * Runs update checks. UpdateChecker fetches the feed through an HttpSession, passes the body to
 * Appcast::parse and newerThan, and turns every failure into a failed result. checkForUpdates runs
 * one such check at a time on a worker thread and posts the result through the caller's executor.
 * SoftwareUpdaterController is the process-wide holder that creates the checker in start and hands
 * it out under its mutex.
 */
#include "uikit/SoftwareUpdaterController.h"

#include "foundation/Log.h"
#include "foundation/Text.h"
#include "server/HttpSession.h"

namespace kestrovel {

namespace {
constexpr const char* tag = "[updates]";
constexpr double feedTimeoutSeconds = 30;
} // namespace

UpdateChecker::UpdateChecker(std::string feedURL, std::string hostVersion, std::shared_ptr<HttpSession> session)
    : m_feedURL(std::move(feedURL)), m_hostVersion(std::move(hostVersion)), m_session(std::move(session)) {}

UpdateChecker::~UpdateChecker() = default;

UpdateCheckResult UpdateChecker::checkNow(std::stop_token stop) const {
    UpdateCheckResult result;
    // The result starts as failed, with its text. Only a parsed feed clears the message and sets
    // upToDate or available.
    result.message = UpdateCheckResult::failedText;
    // A URL the session refuses fails without any request being sent.
    if (HttpSession::refusalFor(m_feedURL)) return result;
    HttpRequest request;
    request.url = m_feedURL;
    request.timeoutSeconds = feedTimeoutSeconds;
    request.setHeader("Accept", "application/rss+xml,*/*;q=0.1");
    try {
        const HttpResponse response = m_session->send(request, stop);
        // Non-HTTP responses and any status outside 200–299 count as failures.
        if (!response.isHttp || response.status < 200 || response.status > 299) return result;
        const auto items = Appcast::parse(response.body);
        if (!items) return result;
        result.message.clear();
        result.item = Appcast::newerThan(*items, m_hostVersion);
        result.kind = result.item ? UpdateCheckResult::Kind::available : UpdateCheckResult::Kind::upToDate;
    } catch (const std::exception& e) {
        Log::warning(std::string(tag) + " feed check failed: " + e.what());
    }
    return result;
}

void UpdateChecker::checkForUpdates(std::function<void(std::function<void()>)> deliver,
                                    std::function<void(const UpdateCheckResult&)> done) {
    std::lock_guard lock(m_mutex);
    if (m_running) return;
    m_running = true;
    // The previous worker has already cleared m_running, so this join only waits for it to hand
    // over its result. Joining first also keeps the move-assignment from requesting a stop on that
    // worker.
    if (m_worker.joinable()) m_worker.join();
    m_worker = std::jthread([this, deliver = std::move(deliver), done = std::move(done)](std::stop_token stop) {
        auto result = checkNow(stop);
        {
            std::lock_guard inner(m_mutex);
            m_running = false;
        }
        // A stop is requested when the jthread is destroyed along with the checker, and done is
        // then not called. The posted callback holds copies of done and result.
        if (!stop.stop_requested()) deliver([done, result] { done(result); });
    });
}

SoftwareUpdaterController& SoftwareUpdaterController::shared() {
    // A function-local static, created once on first use.
    static SoftwareUpdaterController instance;
    return instance;
}

void SoftwareUpdaterController::start(const StartInputs& in) {
    if (in.isTestHost) return;
    const std::string feed = in.feedText ? text::trimmed(*in.feedText) : std::string();
    // A build other than shipped, or a missing or blank feed, only logs and leaves any existing
    // checker in place.
    if (in.buildMode == BuildMode::shipped && !feed.empty()) {
        auto checker =
            std::make_shared<UpdateChecker>(feed, in.hostVersion, in.session ? in.session : HttpSession::shared());
        {
            std::lock_guard lock(m_mutex);
            m_controller = std::move(checker);
        }
        Log::info(std::string(tag) + " started");
        return;
    }
    Log::info(std::string(tag) + " disabled (buildMode=" + std::string(rawValue(in.buildMode)) + ")");
}

std::shared_ptr<UpdateChecker> SoftwareUpdaterController::controller() const {
    std::lock_guard lock(m_mutex);
    return m_controller;
}

void SoftwareUpdaterController::resetForTesting() {
    std::lock_guard lock(m_mutex);
    m_controller.reset();
}

} // namespace kestrovel
