/*
 * Builds the popover's sentences from heartbeat runs: lists of failed sources, skip reasons, a
 * look back past a skip, and the coverage and allowance counts. Everything is derived from run
 * fields and the locale, and nothing here keeps state between calls.
 */
#include "app/MenuBarPopoverText.h"

#include "foundation/Text.h"
#include "uikit/RunDateText.h"

#include <QStringList>

namespace kestrovel::MenuBarPopover {

namespace {

// Known channel ids map to display names. Any other id reads as a generic source, so it still
// shows up in the list.
std::string sourceName(const std::string& id) {
    if (id == "apple_mail") return "Mail";
    if (id == "imessage") return "Messages";
    if (id == "notifications") return "Notifications";
    if (id == "calendar") return "Calendar";
    return "A source";
}

} // namespace

std::string failedSourcesText(const HeartbeatRun& run, const QLocale& locale) {
    QStringList names;
    if (run.failedChannelIDs)
        for (const auto& id : *run.failedChannelIDs)
            names << QString::fromStdString(sourceName(id));
    // With no failed ids, or no list at all, the sentence stays generic. Otherwise the locale
    // joins the names, so in English two names X and Y become "X and Y couldn’t be read."
    if (names.isEmpty()) return "Sources couldn’t be read.";
    return locale.createSeparatedList(names).toStdString() + " couldn’t be read.";
}

std::string skipReasonText(const HeartbeatRun& run) {
    // Rules are tried in order on the lowercased summary, and the first fragment found wins. So a
    // summary containing both "cap" and "paused" reads as the allowance text.
    static const std::pair<const char*, const char*> rules[] = {
        {"claimed", "Another check already ran for this time slot."},
        {"cap", "The brief allowance for this period is used."},
        {"exhausted", "The brief allowance for this period is used."},
        {"missing", "Finish setting up your account and delivery destination."},
        {"no config", "Finish setting up your account and delivery destination."},
        {"kill switch", "Checks are temporarily paused by the service."},
        {"paused", "Kestrovel was paused."},
        {"consent", "Delivery consent is required."},
    };
    const std::string lower = text::lowercased(run.summary);
    for (const auto& [fragment, text] : rules)
        if (lower.find(fragment) != std::string::npos) return text;
    return "The check did not run. Review its details in Recent activity.";
}

std::optional<std::string> historyLine(const std::vector<HeartbeatRun>& runs, const QLocale& locale) {
    // Only a newest run that was skipped gets a history line.
    if (runs.empty() || runs.front().status != HeartbeatRun::Status::skipped) return std::nullopt;
    // Walks the older runs from index 1, passing over further skips, and describes the first run
    // that was not skipped. If every older run was skipped, there is no line.
    for (std::size_t i = 1; i < runs.size(); ++i) {
        const HeartbeatRun& run = runs[i];
        const char* phrase = nullptr;
        switch (run.status) {
        case HeartbeatRun::Status::skipped:
            continue;
        case HeartbeatRun::Status::success:
            phrase = run.reportText && !run.reportText->empty() ? "a brief was sent" : "nothing to flag";
            break;
        case HeartbeatRun::Status::partial:
            phrase = "the check was incomplete";
            break;
        case HeartbeatRun::Status::failed:
            phrase = "the check failed";
            break;
        }
        // Example: an older success with report text gives "Before that: a brief was sent
        // (<date>)."
        return std::string("Before that: ") + phrase + " (" + RunDateText::abbreviated(run.finishedAt, locale) + ").";
    }
    return std::nullopt;
}

std::optional<std::string> coverageHeadline(bool statePartial, const std::optional<HeartbeatRun>& lastRun) {
    if (!statePartial || !lastRun || !lastRun->failedChannelIDs || lastRun->failedChannelIDs->empty())
        return std::nullopt;
    const auto n = lastRun->failedChannelIDs->size();
    // n counts the failed channel ids, so 1 gives "1 source" and 3 gives "3 sources".
    return "The last check ran with " + std::to_string(n) + " source" + (n == 1 ? "" : "s") + " unavailable.";
}

std::string failedSourceName(const std::optional<HeartbeatRun>& lastRun, const ChannelNaming& naming) {
    if (!lastRun || !lastRun->failedChannelIDs || lastRun->failedChannelIDs->empty()) return "source";
    // Only the first failed channel is named, through the naming catalogue.
    return naming.nameOf(lastRun->failedChannelIDs->front());
}

std::string allowanceLine(long long n) {
    // Plural unless exactly one, so 0 gives "0 manual briefs left today".
    return std::to_string(n) + " manual brief" + (n == 1 ? "" : "s") + " left today";
}

} // namespace kestrovel::MenuBarPopover
