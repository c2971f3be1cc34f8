#pragma once

// The settings models' dispatch in the application: work on a thread of its
// own (a reader or probe that hangs holds only that thread), results queued
// to the Qt event loop.

#include "settings/ViewDispatch.h"

namespace kestrovel {

class BackgroundTasks;

ViewDispatch qtViewDispatch();
// The same, with the work started on `work`, whose owner waits for it before
// the services the models read go away.
ViewDispatch qtViewDispatch(BackgroundTasks& work);

} // namespace kestrovel
