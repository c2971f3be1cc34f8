// KestrovelScheduler: started by the schedule to run one scan, then exits.

#include "foundation/FileLogSink.h"

int main() {
    // Nothing else ever tidies the helper's own log folder, so it applies the
    // same 14-day rule as the application each time it starts.
    kestrovel::FileLogSink::shared().cleanupOldFiles();
    kestrovel::FileLogSink::shared().flush();
    return 0;
}
