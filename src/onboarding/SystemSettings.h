#pragma once

// Opening a page of the system's privacy settings, and relaunching the
// application so that a newly granted permission takes effect.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovel {

// Hands URLs to the desktop. Where the desktop has no handler for a URL (the
// macOS settings and Messages addresses on Linux) the live workspace only
// records and logs what it was asked to open.
class Workspace {
public:
    virtual ~Workspace() = default;
    // The desktop's answer is not looked at.
    virtual void open(const std::string& url) = 0;
};

// Web links (http and https) go to `openWebLink` when one is given; every
// other address is only recorded and logged. Everything asked for is recorded.
class RecordingWorkspace final : public Workspace {
public:
    explicit RecordingWorkspace(std::function<void(const std::string&)> openWebLink = {});
    void open(const std::string& url) override;
    const std::vector<std::string>& opened() const { return m_opened; }

private:
    std::function<void(const std::string&)> m_openWebLink;
    std::vector<std::string> m_opened;
};

class SystemSettings {
public:
    static constexpr const char* privacyURLPrefix = "x-apple.systempreferences:com.apple.preference.security?";
    static constexpr const char* fullDiskAccessAnchor = "Privacy_AllFiles";
    static constexpr const char* automationAnchor = "Privacy_Automation";
    static constexpr const char* calendarsAnchor = "Privacy_Calendars";
    static constexpr const char* messagesURL = "messages://";

    // The prefix followed directly by the anchor; nothing is opened when that
    // does not form a URL.
    static void openPrivacyPane(Workspace& workspace, std::string_view anchor);
    // Whether the text can be handed over as a URL at all.
    static bool formsURL(std::string_view text);

    SystemSettings() = delete;
};

// The command that starts a fresh instance: the opener program with "-n" and
// the bundle path as one argument.
struct RelaunchCommand {
    std::filesystem::path program;
    std::vector<std::string> arguments;
};

// The running application's bundle folder (Kestrovel.app), or the folder of
// an executable that does not sit in a bundle.
std::filesystem::path mainBundlePath();
// The opener program: KESTROVEL_OPEN when it names an absolute path, else
// /usr/bin/open when that is the real opener; empty when there is none.
std::filesystem::path openProgramPath();
RelaunchCommand relaunchCommand(const std::filesystem::path& bundlePath);

// How the running instance lets a new one take its place: `release`, before
// the opener runs, makes a later launch (the new instance among them) wait
// for this one to go instead of handing itself over to it; `reclaim`, when
// the relaunch failed, makes later launches hand themselves over again.
// Either may be empty.
struct InstanceHandover {
    std::function<void()> release;
    std::function<void()> reclaim;
};

// Starts the command and, once it has started a new instance, calls
// `terminate` exactly once. Throws the launch's error and leaves the running
// instance alone when it fails (also when the opener reports failure).
void relaunchApp(const RelaunchCommand& command, const std::function<void()>& terminate,
                 const InstanceHandover& handover = {});

} // namespace kestrovel
