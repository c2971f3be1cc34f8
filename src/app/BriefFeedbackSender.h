#pragma once

// How the brief feedback controls reach the service: one verdict for one run
// through the heartbeat service's feedback client, with the signed-in
// user's token and the device's signature. Throws on any failure.

#include "foundation/store/HeartbeatRun.h"

#include <functional>
#include <memory>
#include <string>

namespace kestrovel {

class AppServices;

using BriefFeedbackSend = std::function<void(const std::string& runID, BriefFeedbackKind kind)>;

BriefFeedbackSend briefFeedbackSender(const std::shared_ptr<AppServices>& services);

} // namespace kestrovel
