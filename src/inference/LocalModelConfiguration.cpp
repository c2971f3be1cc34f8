/*
 * Finds the local-model flag file in the application support folder: its presence turns the
 * feature on, and its trimmed content may name an absolute folder for the decision ledger. Also
 * copies the process environment into a map and supplies the UTF-8 file reader used for the flag
 * file and for prompts.
 */
#include "inference/LocalModelConfiguration.h"

#include "inference/LocalModelSupport.h"

#include "foundation/Log.h"
#include "foundation/Text.h"
#include "platform/Paths.h"

#include <fstream>
#include <sstream>

// environ is the POSIX process environment array; no standard header is required to declare it.
extern char** environ;

namespace kestrovel {

using localmodel::readUtf8File;

namespace {

std::filesystem::path flagFolder() {
    return platform::applicationSupportDirectory() / "Kestrovel";
}


} // namespace

std::filesystem::path LocalModelConfiguration::markerURL() {
    return flagFolder() / "local-model.enabled";
}

std::filesystem::path LocalModelConfiguration::decisionLedgerDirectoryURL() {
    const auto marker = markerURL();
    const auto fallback = marker.parent_path() / "decision-ledger";
    const auto content = readUtf8File(marker);
    // A missing, unreadable or blank flag file puts the ledger in decision-ledger beside the flag
    // file.
    if (!content) return fallback;
    const std::string named = text::trimmed(*content);
    if (named.empty()) return fallback;
    const std::filesystem::path path(named);
    // A relative path would resolve against each program's own working
    // folder, so the app and the helper would journal to different places.
    if (!path.is_absolute()) {
        Log::warning("[local-model] decision ledger folder in the flag file is not an absolute path; using the "
                     "default folder");
        return fallback;
    }
    auto normal = path.lexically_normal();
    // "/a/b/" and "/a/b" name the same folder; keep one spelling.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

bool LocalModelConfiguration::isEnabled(const std::map<std::string, std::string>& environment) {
    // While this test-configuration variable is set, the feature is off whether or not the flag
    // file exists.
    if (environment.contains("XCTestConfigurationFilePath")) return false;
    std::error_code ec;
    // The error_code overload makes an inaccessible location count as absent instead of throwing.
    return std::filesystem::exists(markerURL(), ec);
}

std::map<std::string, std::string> LocalModelConfiguration::processEnvironment() {
    std::map<std::string, std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        // Entries without '=' are skipped, and emplace keeps the first value when a name appears
        // twice.
        out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return out;
}

std::optional<std::string> localmodel::readUtf8File(const std::filesystem::path& path) {
    std::error_code ec;
    // A non-regular file, a failed open or read, and bytes that are not valid UTF-8 all give no
    // content.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string bytes = buffer.str();
    if (!text::isValidUtf8(bytes)) return std::nullopt;
    return bytes;
}

} // namespace kestrovel
