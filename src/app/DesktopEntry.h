#pragma once

// The desktop's registration of the sign-in callback scheme: a hidden
// .desktop file in the user's applications folder whose Exec line starts this
// program with the callback URL, so a second launch can hand it to the
// running one, made the scheme's default handler through xdg-mime; beside it
// a visible entry that starts (or brings forward) the application itself.
// Where the program's path would need quoting in Exec, both entries start it
// through a link in a private folder of ours whose path needs none.

#include <filesystem>
#include <string>

namespace kestrovel {

class DesktopEntry {
public:
    static constexpr const char* fileName = "kestrovel.desktop";
    // The visible entry in the desktop's application list.
    static constexpr const char* launcherFileName = "kestrovel-app.desktop";

    // How the file becomes the scheme's default handler.
    struct Registration {
        // Started with its arguments as separate entries, never through a shell.
        std::filesystem::path xdgMime = "/usr/bin/xdg-mime";
        // Where xdg-mime keeps mimeapps.list; empty: configFolder().
        std::filesystem::path configFolder;
        // A test host never changes the desktop's defaults.
        bool isTestHost = false;
        double timeoutSeconds = 10;
    };

    // ~/.local/share/applications (XDG_DATA_HOME when it is absolute).
    static std::filesystem::path applicationsFolder();
    // ~/.config (XDG_CONFIG_HOME when it is absolute).
    static std::filesystem::path configFolder();

    // The link the entries name when the program's own path would need
    // quoting: <data home>/app.kestrovel.mac/Kestrovel, beside the folder
    // `applicationsFolder`.
    static std::filesystem::path programLinkPath(const std::filesystem::path& applicationsFolder);
    // Points `link` at `executable` (atomic replace) in a folder that must be
    // ours, a real folder and writable by no one else; a folder we create is
    // 0700. False, leaving any old link, when that cannot be done.
    static bool updateProgramLink(const std::filesystem::path& link, const std::filesystem::path& executable);

    // The file's text for `executable` and `scheme`.
    static std::string text(const std::filesystem::path& executable, const std::string& scheme);
    // The visible entry: starting it again asks the running instance to show
    // its popover, the only way back to it on a desktop without a tray.
    static std::string launcherText(const std::filesystem::path& executable);
    // Keeps the program link current, then writes both files where their text
    // differs (atomic replace, 0600 from creation); returns false, leaving any
    // old file, when it cannot. Then makes the scheme handler the default,
    // except under a test host.
    static bool install(const std::filesystem::path& folder, const std::filesystem::path& executable,
                        const std::string& scheme);
    static bool install(const std::filesystem::path& folder, const std::filesystem::path& executable,
                        const std::string& scheme, const Registration& registration);

    // Whether mimeapps.list in `configFolder` names this file first as the
    // scheme's default application.
    static bool isDefaultHandler(const std::filesystem::path& configFolder, const std::string& scheme);
    // Runs "xdg-mime default kestrovel.desktop x-scheme-handler/<scheme>"
    // unless the file already is the default or this is a test host. False
    // when xdg-mime cannot be started, fails or times out.
    static bool registerDefaultHandler(const std::string& scheme, const Registration& registration);

    // One Exec argument quoted as the Desktop Entry rules ask.
    static std::string quoteExecArgument(const std::string& argument);

    DesktopEntry() = delete;
};

} // namespace kestrovel
