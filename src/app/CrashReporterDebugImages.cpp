/*
 * Lists the modules mapped into the process and turns them into JSON image records. loaded() walks
 * each module through dl_iterate_phdr with collect(), which sizes the module from its loadable
 * segments and reads its build id from its note segments through buildIdIn(). Paths under the home
 * folder are then shortened. toJson() renders each Image, derives debug_id from the build id
 * through debugId(), and wraps the list under an "images" key.
 */
#include "app/CrashReporterDebugImages.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace kestrovel {

namespace {

// Caps how many modules one walk collects; collect() ends the walk once this many are held.
constexpr std::size_t kMaxImages = 1024;

// Writes two lower-case digits per byte, high nibble first, so the byte 0x3c becomes "3c".
std::string hexBytes(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xf]);
    }
    return out;
}

// The GNU build id among one loaded note segment's notes, read within its bounds.
std::string buildIdIn(const unsigned char* notes, std::size_t size) {
    // Each note is a header, then the name, then the descriptor, with the name and descriptor each
    // padded to a multiple of four bytes.
    std::size_t pos = 0;
    auto align4 = [](std::size_t n) { return (n + 3) & ~std::size_t(3); };
    while (size - pos >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) header;
        std::memcpy(&header, notes + pos, sizeof header);
        pos += sizeof header;
        const std::size_t name = align4(header.n_namesz);
        const std::size_t desc = align4(header.n_descsz);
        // If a note's padded parts would run past the segment, the search ends with no id instead
        // of reading beyond the segment.
        if (name > size - pos || desc > size - pos - name) return {};
        // The GNU name is four bytes including its terminating NUL, so namesz must be exactly 4.
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && std::memcmp(notes + pos, "GNU", 4) == 0 &&
            header.n_descsz > 0)
            return hexBytes(notes + pos + name, header.n_descsz);
        pos += name + desc;
    }
    return {};
}

std::string executablePath() {
    char path[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length; a failure
    // gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

struct Collecting {
    std::vector<CrashReporterDebugImages::Image> images;
    std::string executable;
};

// Called once per module by dl_iterate_phdr, and a nonzero return ends the walk. The module spans
// from its lowest loadable address to its highest loadable end: segments at 0x0 (size 0x1000) and
// 0x2000 (size 0x500) give offset 0 and size 0x2500, placed at dlpi_addr.
int collect(dl_phdr_info* info, std::size_t, void* data) {
    auto* c = static_cast<Collecting*>(data);
    if (c->images.size() >= kMaxImages) return 1;
    std::uint64_t low = UINT64_MAX, high = 0;
    std::string buildId;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const auto& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD) {
            low = std::min<std::uint64_t>(low, segment.p_vaddr);
            high = std::max<std::uint64_t>(high, segment.p_vaddr + segment.p_memsz);
        } else if (segment.p_type == PT_NOTE && buildId.empty()) {
            buildId =
                buildIdIn(reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr), segment.p_memsz);
        }
    }
    // A module with no loadable segment leaves low above high and is left out.
    if (low >= high) return 0;
    CrashReporterDebugImages::Image image;
    // The program itself comes without a name.
    image.codeFile = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : c->executable;
    image.address = info->dlpi_addr + low;
    image.size = high - low;
    image.buildId = std::move(buildId);
    c->images.push_back(std::move(image));
    return 0;
}

} // namespace

std::vector<CrashReporterDebugImages::Image> CrashReporterDebugImages::loaded(const std::filesystem::path& home) {
    Collecting c;
    c.executable = executablePath();
    ::dl_iterate_phdr(collect, &c);
    // Trailing slashes are trimmed first, so a home of "/home/u/" turns "/home/u/lib/a.so" into
    // "~/lib/a.so". The slash added back keeps "/home/u2/..." from matching. A home of "/" or an
    // empty home rewrites nothing.
    std::string prefix = home.string();
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    if (prefix.size() > 1) {
        prefix += '/';
        for (auto& image : c.images)
            if (image.codeFile.starts_with(prefix)) image.codeFile = "~/" + image.codeFile.substr(prefix.size());
    }
    return c.images;
}

// Reads up to 16 bytes from pairs of lower-case hex digits. Upper-case digits or a lone last digit
// within the first 32 give nothing. Bytes that are missing stay zero, so "ab" yields
// "000000ab-0000-0000-0000-000000000000".
std::optional<std::string> CrashReporterDebugImages::debugId(std::string_view hex) {
    unsigned char bytes[16] = {};
    std::size_t count = 0;
    for (std::size_t i = 0; i < hex.size() && count < 16; i += 2) {
        if (i + 1 >= hex.size()) return std::nullopt;
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[count++] = static_cast<unsigned char>(hi * 16 + lo);
    }
    if (count == 0) return std::nullopt;
    // The build id's bytes are little-endian fields to the collector.
    std::reverse(bytes, bytes + 4);
    std::reverse(bytes + 4, bytes + 6);
    std::reverse(bytes + 6, bytes + 8);
    // Example: the bytes 01 23 45 67 89 ab cd ef 00 11 22 33 44 55 66 77 give
    // "67452301-ab89-efcd-0011-223344556677".
    const std::string h = hexBytes(bytes, 16);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

Json CrashReporterDebugImages::toJson(const Image& image) {
    char address[24];
    std::snprintf(address, sizeof address, "0x%llx", static_cast<unsigned long long>(image.address));
    Json out = Json::object();
    out["type"] = "elf";
    out["code_file"] = image.codeFile;
    if (!image.buildId.empty()) {
        out["code_id"] = image.buildId;
        // debug_id appears only alongside a code_id.
        if (auto id = debugId(image.buildId)) out["debug_id"] = *id;
    }
    out["image_addr"] = address;
    out["image_size"] = image.size;
    return out;
}

Json CrashReporterDebugImages::toJson(const std::vector<Image>& images) {
    Json list = Json::array();
    for (const auto& image : images)
        list.push_back(toJson(image));
    return Json{{"images", list}};
}

} // namespace kestrovel
