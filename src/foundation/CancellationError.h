#pragma once

#include "foundation/Error.h"

namespace kestrovel {

// The calling task was cancelled (its stop token was requested) before the
// work could finish.
class CancellationError : public Error {
public:
    CancellationError() : Error("CancellationError", "cancelled", 0) {}
    std::string logDescription() const override { return std::string(stoppedLogDescription); }
};

} // namespace kestrovel
