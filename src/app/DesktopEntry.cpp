#include "app/DesktopEntry.h"

#include "app/KestrovelStartUp.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "platform/Paths.h"
#include "platform/ProcessRunner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kestrovel {

std::filesystem::path DesktopEntry::applicationsFolder() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && dataHome[0] == '/') return std::filesystem::path(dataHome) / "applications";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".local" / "share" / "applications";
}

std::filesystem::path DesktopEntry::configFolder() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome && configHome[0] == '/') return configHome;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".config";
}

std::filesystem::path DesktopEntry::programLinkPath(const std::filesystem::path& applicationsFolder) {
    return applicationsFolder.parent_path() / "app.kestrovel.mac" / "Kestrovel";
}

bool DesktopEntry::updateProgramLink(const std::filesystem::path& link, const std::filesystem::path& executable) {
    if (!executable.is_absolute() || link.filename().empty()) return false;
    const auto folder = link.parent_path();
    if (!platform::createPrivateDirectories(folder)) return false;
    // Whoever can write the folder can point the link, and with it the
    // browser's callback, at a program of their own.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Log::warning("[app] the program link's folder is not a private folder of ours; the link is not used");
        return false;
    }
    std::error_code ec;
    if (std::filesystem::read_symlink(link, ec) == executable && !ec) return true;
    const auto temporary = folder / ("." + link.filename().string() + ".tmp");
    ::unlink(temporary.c_str());
    if (::symlink(executable.c_str(), temporary.c_str()) != 0) return false;
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string DesktopEntry::quoteExecArgument(const std::string& argument) {
    // Quotes only when needed: launchers that split the line at the first
    // space themselves (xdg-open outside a desktop it knows) would take the
    // quotes as part of the program name. "%" starts a field code either way
    // and is doubled.
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    if (!argument.empty() && argument.find_first_of(reserved) == std::string::npos) {
        std::string bare;
        for (char c : argument) {
            if (c == '%') bare += '%';
            bare += c;
        }
        return bare;
    }
    // Inside double quotes the characters ", `, $ and \ are escaped with a
    // backslash; key values then escape every backslash once more.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        if (c == '\\') quoted += "\\\\\\";
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string DesktopEntry::text(const std::filesystem::path& executable, const std::string& scheme) {
    std::ostringstream out;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Kestrovel\n"
        << "Exec=" << quoteExecArgument(executable.string()) << " %u\n"
        << "MimeType=x-scheme-handler/" << scheme << ";\n"
        << "NoDisplay=true\n"
        << "Terminal=false\n";
    return out.str();
}

std::string DesktopEntry::launcherText(const std::filesystem::path& executable) {
    std::ostringstream out;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Kestrovel\n"
        << "Exec=" << quoteExecArgument(executable.string()) << "\n"
        << "Terminal=false\n";
    return out.str();
}

namespace {

// Writes `text` to folder/name unless it already holds it (atomic replace,
// 0600 from creation); false, leaving any old file, when it cannot.
bool writeIfChanged(const std::filesystem::path& folder, const std::string& name, const std::string& text) {
    const auto target = folder / name;
    {
        std::ifstream in(target, std::ios::binary);
        if (in) {
            std::ostringstream current;
            current << in.rdbuf();
            if (current.str() == text) return true;
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return false;
    return platform::writePrivateFileAtomically(target, text);
}

} // namespace

bool DesktopEntry::install(const std::filesystem::path& folder, const std::filesystem::path& executable,
                           const std::string& scheme) {
    Registration registration;
    registration.isTestHost = KestrovelStartUp::isRunningTests();
    return install(folder, executable, scheme, registration);
}

bool DesktopEntry::isDefaultHandler(const std::filesystem::path& configFolder, const std::string& scheme) {
    std::ifstream in(configFolder / "mimeapps.list", std::ios::binary);
    if (!in) return false;
    const std::string key = "x-scheme-handler/" + scheme;
    bool inDefaults = false;
    std::string line;
    // A list of defaults is a few lines long; a huge file is not read to its end.
    for (int count = 0; count < 100000 && std::getline(in, line); ++count) {
        line = text::trimmed(line);
        if (line.starts_with('[')) {
            inDefaults = line == "[Default Applications]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inDefaults || equals == std::string::npos || text::trimmed(line.substr(0, equals)) != key) continue;
        const std::string value = line.substr(equals + 1);
        return text::trimmed(value.substr(0, value.find(';'))) == fileName;
    }
    return false;
}

bool DesktopEntry::registerDefaultHandler(const std::string& scheme, const Registration& registration) {
    if (registration.isTestHost) return true;
    const auto config = registration.configFolder.empty() ? configFolder() : registration.configFolder;
    if (isDefaultHandler(config, scheme)) return true;
    try {
        platform::ProcessOptions options;
        options.timeoutSeconds = registration.timeoutSeconds;
        const auto result = platform::ProcessRunner::run(registration.xdgMime,
                                                         {"default", fileName, "x-scheme-handler/" + scheme}, options);
        if (!result.timedOut && result.exitStatus == 0) return true;
        Log::warning("[app] xdg-mime did not register the sign-in link handler (status " +
                     (result.exitStatus ? std::to_string(*result.exitStatus) : std::string("none")) + ")");
    } catch (const platform::ProcessLaunchError& error) {
        Log::warning(std::string("[app] xdg-mime could not be started: ") + error.what());
    }
    return false;
}

bool DesktopEntry::install(const std::filesystem::path& folder, const std::filesystem::path& executable,
                           const std::string& scheme, const Registration& registration) {
    // A path with a line break would add lines of its own to the file.
    if (executable.string().find_first_of("\r\n") != std::string::npos) return false;
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '+' && c != '.') return false;
    // Launchers that split Exec at the first space themselves (Debian's
    // xdg-open outside a desktop it knows among them) run the first word,
    // quotes and all, and the browser's callback never arrives. A program
    // whose path would need quoting is therefore started through a link of
    // ours whose path needs none; it is kept current on every start, so it
    // never points at a program that has since moved.
    const auto bare = [](const std::filesystem::path& path) {
        return quoteExecArgument(path.string()) == path.string();
    };
    const auto link = programLinkPath(folder);
    const bool linked = updateProgramLink(link, executable);
    const bool useLink = !bare(executable) && linked && bare(link);
    if (!bare(executable) && !useLink)
        Log::warning(
            "[app] no program link to start the sign-in link handler through; its entry names the quoted path");
    const auto program = useLink ? link : executable;
    if (!writeIfChanged(folder, fileName, text(program, scheme))) return false;
    if (!writeIfChanged(folder, launcherFileName, launcherText(program))) return false;
    return registerDefaultHandler(scheme, registration);
}

} // namespace kestrovel
