#pragma once

// The scan lock lives with the run, which takes it for a resend; the scan
// code and the application reach it under this name too.

#include "run/ScanRunLock.h"
