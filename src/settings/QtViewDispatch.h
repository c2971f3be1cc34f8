#pragma once

// The settings models' dispatch in the application: work on a thread of its
// own (a reader or probe that hangs holds only that thread), results queued
// to the Qt event loop.

#include "settings/ViewDispatch.h"

namespace kestrovel {

ViewDispatch qtViewDispatch();

} // namespace kestrovel
