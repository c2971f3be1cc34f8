#pragma once

// The desktop's registration of the sign-in callback scheme: a .desktop file
// in the user's applications folder whose Exec line starts this program with
// the callback URL, so a second launch can hand it to the running one.

#include <filesystem>
#include <string>

namespace kestrovel {

class DesktopEntry {
public:
    static constexpr const char* fileName = "kestrovel.desktop";

    // ~/.local/share/applications (XDG_DATA_HOME when it is absolute).
    static std::filesystem::path applicationsFolder();

    // The file's text for `executable` and `scheme`.
    static std::string text(const std::filesystem::path& executable, const std::string& scheme);
    // Writes the file when its text differs (atomic replace, 0600 from
    // creation); returns false, leaving any old file, when it cannot.
    static bool install(const std::filesystem::path& folder, const std::filesystem::path& executable,
                        const std::string& scheme);

    // One Exec argument quoted as the Desktop Entry rules ask.
    static std::string quoteExecArgument(const std::string& argument);

    DesktopEntry() = delete;
};

} // namespace kestrovel
