#pragma once

// The short, stable reason codes of a failed hosted call: the stage, a full
// stop and the failure kind. Safe to send to the status endpoint and the
// crash reporter: they carry no item data, at most the reason text of an
// authentication failure or an HTTP status.

#include <exception>
#include <string>

namespace kestrovel::reasoncodes {

std::string sortReasonCode(const std::exception& error);
std::string sortDeepReasonCode(const std::exception& error);
std::string rankReasonCode(const std::exception& error);

} // namespace kestrovel::reasoncodes
