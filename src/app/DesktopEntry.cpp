#include "app/DesktopEntry.h"

#include <fcntl.h>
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

std::string DesktopEntry::quoteExecArgument(const std::string& argument) {
    // Inside double quotes the characters ", `, $ and \ are escaped with a
    // backslash; "%" is a field code and is doubled. Key values then escape
    // the backslash itself once more.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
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

bool DesktopEntry::install(const std::filesystem::path& folder, const std::filesystem::path& executable,
                           const std::string& scheme) {
    // A path with a line break would add lines of its own to the file.
    if (executable.string().find_first_of("\r\n") != std::string::npos) return false;
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '+' && c != '.') return false;
    const std::string wanted = text(executable, scheme);
    const auto target = folder / fileName;
    {
        std::ifstream in(target, std::ios::binary);
        if (in) {
            std::ostringstream current;
            current << in.rdbuf();
            if (current.str() == wanted) return true;
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return false;
    const auto temporary = folder / (std::string(".") + fileName + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const bool written = ::write(fd, wanted.data(), wanted.size()) == static_cast<ssize_t>(wanted.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace kestrovel
