/*
 * Decides the run detail view's title, labelled facts, coverage rows and brief section for one
 * run, as plain text with no widgets. make fills the model field by field. It uses channelListText
 * for the rows of read and unavailable sources, and showsBriefFeedbackFor for the feedback flag.
 */
#include "app/RunDetailModel.h"

#include "uikit/RunDateText.h"

namespace kestrovel {

std::string RunDetailModel::channelListText(const HeartbeatRun& run, const std::optional<std::vector<std::string>>& ids,
                                            const ChannelNaming& naming) {
    // With no list kept, the run's own coverage availability text stands in. An empty list reads
    // None when a read window began, and Not run otherwise.
    if (!ids) return run.coverageAvailability();
    if (ids->empty()) return run.readWindowStart ? "None" : "Not run";
    std::string text;
    for (std::size_t i = 0; i < ids->size(); ++i) {
        if (i) text += ", ";
        text += naming.nameOf((*ids)[i]);
    }
    return text;
}

bool RunDetailModel::showsBriefFeedbackFor(const HeartbeatRun& run) {
    return run.deliveredAt.has_value() || run.reportText.has_value();
}

RunDetailModel RunDetailModel::make(const HeartbeatRun& run, const ChannelNaming& naming, const QLocale& locale) {
    RunDetailModel model;
    const bool manual = run.triggerSource == HeartbeatTriggerSource::manual;
    model.title = manual ? "Manual check" : "Daily check";
    auto when = [&](const std::optional<double>& t) { return t ? RunDateText::numeric(*t, locale) : "Not run"; };
    model.facts.emplace_back("Started", RunDateText::numeric(run.startedAt, locale));
    model.facts.emplace_back("Finished", RunDateText::numeric(run.finishedAt, locale));
    // Runs without a channelsRead list get the older-run note instead of any coverage row, which
    // leaves only Started and Finished as facts.
    if (run.channelsRead) {
        model.facts.emplace_back("What this check read", channelListText(run, run.channelsRead, naming));
        model.facts.emplace_back("Unavailable sources", channelListText(run, run.failedChannelIDs, naming));
        model.facts.emplace_back("Read window starts", when(run.readWindowStart));
        model.facts.emplace_back("Read window ends", when(run.readWindowEnd));
    } else {
        model.olderRunNote = olderRunText;
    }
    model.sectionHeading = run.deliveredAt ? "What it sent" : "Brief prepared, not delivered";
    model.hasBrief = run.reportText.has_value();
    model.briefText = run.reportText ? *run.reportText : "No brief prepared.";
    model.sentValue = run.deliveredAt ? RunDateText::numeric(*run.deliveredAt, locale) : "Unavailable / not delivered";
    // Only a delivered manual run counts as using a manual brief; a manual run that was not
    // delivered still reads No manual brief used.
    model.manualBriefLine = run.deliveredAt && manual ? "One manual brief used." : "No manual brief used.";
    model.showsBriefFeedback = showsBriefFeedbackFor(run);
    return model;
}

} // namespace kestrovel
