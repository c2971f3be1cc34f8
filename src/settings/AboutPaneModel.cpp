/*
 * Formats the version line, reading "0" for an empty version or build: ("", "212") gives "0 (build
 * 212)".
 */
#include "settings/AboutPaneModel.h"

namespace kestrovel {

std::string AboutPaneModel::versionLine(const std::string& version, const std::string& build) {
    return (version.empty() ? "0" : version) + " (build " + (build.empty() ? "0" : build) + ")";
}

} // namespace kestrovel
