#pragma once

// Shared pieces of the server tests.

#include "support/TelemetryCapture.h"
