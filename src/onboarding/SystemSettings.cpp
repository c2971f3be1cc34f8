#include "onboarding/SystemSettings.h"

#include "foundation/Log.h"
#include "platform/MainBundle.h"
#include "platform/ProcessRunner.h"

#include <cstdlib>
#include <stdexcept>

namespace kestrovel {

RecordingWorkspace::RecordingWorkspace(std::function<void(const std::string&)> openWebLink)
    : m_openWebLink(std::move(openWebLink)) {}

void RecordingWorkspace::open(const std::string& url) {
    m_opened.push_back(url);
    const bool web = url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
    if (web && m_openWebLink && SystemSettings::formsURL(url)) {
        m_openWebLink(url);
        return;
    }
    Log::info("[workspace] no handler on this desktop for " + url);
}

bool SystemSettings::formsURL(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7f) return false;
        if (std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
}

void SystemSettings::openPrivacyPane(Workspace& workspace, std::string_view anchor) {
    const std::string url = std::string(privacyURLPrefix) + std::string(anchor);
    if (!formsURL(url)) return;
    workspace.open(url);
}

std::filesystem::path mainBundlePath() {
    const auto exe = platform::MainBundle::executablePath();
    if (!exe) return std::filesystem::current_path();
    const auto macos = exe->parent_path();
    const auto contents = macos.parent_path();
    if (macos.filename() == "MacOS" && contents.filename() == "Contents") return contents.parent_path();
    return macos;
}

std::filesystem::path openProgramPath() {
    if (const char* p = std::getenv("KESTROVEL_OPEN"); p && *p == '/') return p;
    // Debian may link /usr/bin/open to openvt, which must not be handed a
    // bundle path; only a program that really is "open" is used.
    std::error_code ec;
    const auto real = std::filesystem::canonical("/usr/bin/open", ec);
    if (!ec && real.filename() == "open") return real;
    return {};
}

RelaunchCommand relaunchCommand(const std::filesystem::path& bundlePath) {
    return {openProgramPath(), {"-n", bundlePath.string()}};
}

void relaunchApp(const RelaunchCommand& command, const std::function<void()>& terminate,
                 const InstanceHandover& handover) {
    if (command.program.empty()) throw platform::ProcessLaunchError("no program that opens a new instance");
    platform::ProcessOptions options;
    options.timeoutSeconds = 10;
    // A new instance that still found this one listening would hand itself
    // over to it and end, and this one is about to quit: none would be left.
    if (handover.release) handover.release();
    try {
        // Throws ProcessLaunchError when the opener cannot start.
        const auto result = platform::ProcessRunner::run(command.program, command.arguments, options);
        if (result.timedOut || !result.exitStatus || *result.exitStatus != 0)
            throw platform::ProcessLaunchError("the opener did not start a new instance");
    } catch (...) {
        if (handover.reclaim) handover.reclaim();
        throw;
    }
    if (terminate) terminate();
}

} // namespace kestrovel
