#pragma once

// The modules loaded into this process (the program and its shared
// libraries), as the collector needs them to turn the return addresses of a
// stack trace back into functions: where each is loaded, how large it is, and
// its build id. A path inside the user's home folder is sent relative to it,
// so the user's name does not leave with it.

#include "foundation/JSONCoders.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovel {

class CrashReporterDebugImages {
public:
    struct Image {
        std::string codeFile;
        std::uint64_t address = 0;
        std::uint64_t size = 0;
        std::string buildId; // lower-case hex; empty when the module has none
    };

    // What is loaded now; `home` is the folder whose prefix is replaced by "~".
    static std::vector<Image> loaded(const std::filesystem::path& home);

    // The collector's image record: type "elf", code_file, code_id, debug_id,
    // image_addr, image_size.
    static Json toJson(const Image& image);
    static Json toJson(const std::vector<Image>& images);

    // The debug id the collector derives from an ELF build id: its first 16
    // bytes as a UUID whose first three fields are byte-swapped. Nothing
    // without at least one byte of hex.
    static std::optional<std::string> debugId(std::string_view buildIdHex);

    CrashReporterDebugImages() = delete;
};

} // namespace kestrovel
