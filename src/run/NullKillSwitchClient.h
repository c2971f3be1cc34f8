#pragma once

#include "server/KillSwitchClient.h"

namespace kestrovel {

// For composing a runner without the hosted service: heartbeats are always on.
class NullKillSwitchClient final : public KillSwitchClienting {
public:
    KillSwitchState fetchConfig() override { return KillSwitchState::enabled(); }
};

} // namespace kestrovel
