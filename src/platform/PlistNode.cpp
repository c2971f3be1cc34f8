/*
 * Wraps libplist nodes. It parses XML or binary property lists after screening the bytes for input
 * libplist mishandles, converts nodes to and from PlistValue, and reads and edits dictionary
 * entries. parse() bounds the size, runs xmlIsAcceptable or binaryIsAcceptable, lets libplist
 * parse, then checks nesting with depthOf. convert() stops at the same depth limit. Dates bypass
 * libplist's date accessors and travel through a hand-built binary plist holding one object. A
 * PlistNode owns its root node and frees it on destruction and on move assignment.
 */
#include "platform/PlistNode.h"

#include <plist/plist.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrovel {

namespace {

// Offset between the 1970 epoch used by Clock and the 2001 epoch from which binary property lists
// count dates.
constexpr double kSecondsFrom1970To2001 = 978307200.0;
// Preference and Info.plist files are small; anything larger is not ours.
constexpr off_t kMaxFileBytes = 32 * 1024 * 1024;
// Deeper trees than this are refused rather than walked recursively.
constexpr int kMaxDepth = 64;

// libplist's date accessors carry whole seconds in 32 bits and drop the sign
// of a fraction, while its nodes and the binary format hold the full double.
// Dates therefore pass through the binary form of a lone date object:
// "bplist00", marker and eight bytes, a one-entry offset table, the trailer.
constexpr unsigned char kDateMarker = 0x33;
// The lone object sits directly after the 8-byte "bplist00" header.
constexpr std::size_t kLoneObjectOffset = 8;

// Serialises the date node to binary and reads the eight big-endian bytes after the date marker as
// a double; any other layout yields nullopt.
std::optional<double> dateSince2001(plist_t node) {
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &raw, &length);
    const std::unique_ptr<char, decltype(&std::free)> bytes(raw, &std::free);
    // 17 bytes at least: the 8-byte header, the marker and the eight value bytes.
    if (!raw || length < kLoneObjectOffset + 9 || static_cast<unsigned char>(raw[kLoneObjectOffset]) != kDateMarker)
        return std::nullopt;
    std::uint64_t bits = 0;
    for (std::size_t i = 1; i <= 8; ++i)
        bits = (bits << 8) | static_cast<unsigned char>(raw[kLoneObjectOffset + i]);
    return std::bit_cast<double>(bits);
}

// Most significant byte first: 1 becomes seven zero bytes followed by 0x01.
void appendBigEndian(std::string& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8)
        out += static_cast<char>((v >> shift) & 0xFF);
}

// Throws PropertyListError for a date that is no finite number.
plist_t newDate(double secondsSince1970) {
    const double since2001 = secondsSince1970 - kSecondsFrom1970To2001;
    // NaN and infinities are refused; a finite input always yields a finite difference here.
    if (!std::isfinite(since2001)) throw PropertyListError("a property-list date must be a finite number");
    std::string bytes = "bplist00";
    bytes += static_cast<char>(kDateMarker);
    appendBigEndian(bytes, std::bit_cast<std::uint64_t>(since2001));
    // The offset table starts at 17 (header 8, marker 1, value 8) and holds one byte, 8, pointing
    // at the date object.
    const std::size_t table = bytes.size();
    bytes += static_cast<char>(kLoneObjectOffset);
    // The 32-byte trailer begins with six unused bytes; the whole document is 17 + 1 + 32 = 50
    // bytes.
    bytes.append(6, '\0');
    bytes += '\x01';           // offset size
    bytes += '\x01';           // reference size
    appendBigEndian(bytes, 1); // objects
    appendBigEndian(bytes, 0); // top object
    appendBigEndian(bytes, table);
    plist_t node = nullptr;
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    // Anything other than a date node is freed before throwing, so no node leaks.
    if (!node || plist_get_node_type(node) != PLIST_DATE) {
        if (node) plist_free(node);
        throw PropertyListError("the property-list library refused a date");
    }
    return node;
}

PlistValue convert(plist_t node, int depth) {
    if (!node || depth > kMaxDepth) return PlistValue();
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return PlistValue(b != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // The 64 bits are read back as signed, so a negative integer stored by build() returns
        // with its sign.
        return PlistValue(static_cast<std::int64_t>(v));
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return PlistValue(v);
    }
    case PLIST_STRING: {
        // By pointer and length: the copying getter aborts on a string that
        // holds a NUL, which a damaged file can.
        uint64_t len = 0;
        const char* s = plist_get_string_ptr(node, &len);
        return PlistValue(s ? std::string(s, static_cast<std::size_t>(len)) : std::string());
    }
    case PLIST_DATE: {
        // A date that is no number cannot be written back; it reads as a kind we do not model.
        const auto since2001 = dateSince2001(node);
        if (!since2001 || !std::isfinite(*since2001)) return PlistValue();
        return PlistValue(PlistDate{kSecondsFrom1970To2001 + *since2001});
    }
    case PLIST_DATA: {
        uint64_t len = 0;
        const char* d = plist_get_data_ptr(node, &len);
        return PlistValue(PlistData{d ? std::string(d, static_cast<std::size_t>(len)) : std::string()});
    }
    case PLIST_ARRAY: {
        PlistValue::Array out;
        const uint32_t n = plist_array_get_size(node);
        out.reserve(n);
        // Each element is converted even when it fails, as an empty value, so positions in the
        // array are kept.
        for (uint32_t i = 0; i < n; ++i)
            out.push_back(convert(plist_array_get_item(node, i), depth + 1));
        return PlistValue(std::move(out));
    }
    case PLIST_DICT: {
        PlistValue::Dictionary out;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        while (it) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            if (!key) break;
            out.emplace_back(std::string(key), convert(item, depth + 1));
            // libplist hands out a copy of each key; it is freed after being copied into the
            // result.
            std::free(key);
        }
        // The iterator is plain allocated memory and is freed the same way.
        std::free(it);
        return PlistValue(std::move(out));
    }
    default:
        return PlistValue();
    }
}

// Lets build() free a half-built array or dictionary, with the children already appended, when a
// nested build() throws, for example for a non-finite date.
struct NodeDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using OwnedNode = std::unique_ptr<void, NodeDeleter>;

// Throws PropertyListError for a value the format cannot hold; nothing built
// so far is kept.
plist_t build(const PlistValue& v) {
    if (const auto* b = v.asBool()) return plist_new_bool(*b ? 1 : 0);
    // Negative integers are stored as their two's-complement unsigned value; convert() restores
    // them.
    if (const auto* i = v.asInteger()) return plist_new_uint(static_cast<uint64_t>(*i));
    if (const auto* r = v.asReal()) return plist_new_real(*r);
    if (const auto* s = v.asString()) return plist_new_string(s->c_str());
    if (const auto* d = v.asDate()) return newDate(d->secondsSince1970);
    if (const auto* d = v.asData()) return plist_new_data(d->bytes.data(), d->bytes.size());
    if (const auto* a = v.asArray()) {
        OwnedNode arr(plist_new_array());
        for (const auto& item : *a)
            plist_array_append_item(arr.get(), build(item));
        return arr.release();
    }
    if (const auto* m = v.asDictionary()) {
        OwnedNode dict(plist_new_dict());
        for (const auto& [k, item] : *m)
            plist_dict_set_item(dict.get(), k.c_str(), build(item));
        return dict.release();
    }
    // Values of kinds we do not model cannot be written back; an empty
    // string keeps the key present.
    return plist_new_string("");
}

// Returns the deepest level reached below node, counting the root as `depth`: an array holding an
// array holding a number gives 2 from a start of 0. Once past kMaxDepth it stops descending and
// returns early.
int depthOf(plist_t node, int depth) {
    if (depth > kMaxDepth) return depth;
    int deepest = depth;
    const auto type = plist_get_node_type(node);
    if (type == PLIST_ARRAY) {
        const uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n && deepest <= kMaxDepth; ++i)
            deepest = std::max(deepest, depthOf(plist_array_get_item(node, i), depth + 1));
    } else if (type == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        while (it && deepest <= kMaxDepth) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            if (!key) break;
            std::free(key);
            deepest = std::max(deepest, depthOf(item, depth + 1));
        }
        std::free(it);
    }
    return deepest;
}

// libplist trusts its input in ways a damaged file can exploit: it aborts on
// a string or key that holds a NUL and recurses once per nesting level. Such
// bytes are refused before libplist sees them.
bool xmlIsAcceptable(std::string_view bytes) {
    // Any raw NUL byte refuses the whole file.
    if (bytes.find('\0') != std::string_view::npos) return false;
    int depth = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // "&#0;", "&#x00;" and "&#X0;" all name U+0000 and are refused; "&#32;" passes, as does
        // "&#x;" with no digits.
        if (bytes[i] == '&' && i + 2 < bytes.size() && bytes[i + 1] == '#') {
            // A numeric character reference that names U+0000.
            std::size_t j = i + 2;
            const bool hex = j < bytes.size() && (bytes[j] == 'x' || bytes[j] == 'X');
            if (hex) ++j;
            bool digits = false, nonZero = false;
            while (j < bytes.size() && std::isxdigit(static_cast<unsigned char>(bytes[j]))) {
                digits = true;
                if (bytes[j] != '0') nonZero = true;
                ++j;
            }
            if (digits && !nonZero) return false;
        } else if (bytes[i] == '<' && i + 1 < bytes.size()) {
            const std::string_view rest = bytes.substr(i + 1);
            const auto closes = rest.find('>');
            // Only an opening array or dict tag that does not end in "/>" deepens nesting, so
            // "<dict/>" leaves the count unchanged.
            const bool selfClosing = closes != std::string_view::npos && closes > 0 && rest[closes - 1] == '/';
            if ((rest.starts_with("array") || rest.starts_with("dict")) && !selfClosing) {
                // The 65th open array or dict refuses the file.
                if (++depth > kMaxDepth) return false;
            } else if (rest.starts_with("/array") || rest.starts_with("/dict")) {
                --depth;
            }
        }
    }
    return true;
}

std::optional<std::uint64_t> readBigEndian(std::string_view b, std::size_t at, std::size_t width) {
    // Nullopt when the width is outside 1..8 or the bytes run past the end; the checks are ordered
    // so at + width cannot overflow.
    if (width == 0 || width > 8 || at > b.size() || b.size() - at < width) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < width; ++k)
        v = (v << 8) | static_cast<unsigned char>(b[at + k]);
    return v;
}

bool binaryIsAcceptable(std::string_view b) {
    // A binary plist needs at least the 8-byte header and the 32-byte trailer.
    if (b.size() < 8 + 32) return false;
    const std::size_t trailer = b.size() - 32;
    // The trailer gives offset size at +6, reference size at +7, then 8-byte object count, top
    // object index and offset table position; the 50-byte date document from newDate has its
    // trailer at 18, one object, top 0, table at 17.
    const std::size_t offsetSize = static_cast<unsigned char>(b[trailer + 6]);
    const std::size_t refSize = static_cast<unsigned char>(b[trailer + 7]);
    const auto count = readBigEndian(b, trailer + 8, 8);
    const auto top = readBigEndian(b, trailer + 16, 8);
    const auto table = readBigEndian(b, trailer + 24, 8);
    if (!count || !top || !table || offsetSize == 0 || offsetSize > 8 || refSize == 0 || refSize > 8) return false;
    if (*count == 0 || *count > trailer || *top >= *count || *table > trailer) return false;
    // Dividing rather than multiplying keeps count * offsetSize from overflowing; the table must
    // fit between its start and the trailer.
    if ((trailer - *table) / offsetSize < *count) return false;
    const std::size_t n = static_cast<std::size_t>(*count);

    std::vector<std::size_t> offsets(n);
    for (std::size_t k = 0; k < n; ++k) {
        const auto off = readBigEndian(b, static_cast<std::size_t>(*table) + k * offsetSize, offsetSize);
        // Every object must start after the header and before the offset table.
        if (!off || *off < 8 || *off >= *table) return false;
        offsets[k] = static_cast<std::size_t>(*off);
    }
    // Length of an object: the low nibble, or an integer object after the marker.
    auto lengthAt = [&](std::size_t at, std::size_t& len, std::size_t& start) {
        const unsigned low = static_cast<unsigned char>(b[at]) & 0x0F;
        start = at + 1;
        if (low != 0x0F) {
            len = low;
            return true;
        }
        if (start >= b.size()) return false;
        const unsigned char intMarker = static_cast<unsigned char>(b[start]);
        if ((intMarker & 0xF0) != 0x10 || (intMarker & 0x0F) > 3) return false;
        const std::size_t width = std::size_t(1) << (intMarker & 0x0F);
        const auto v = readBigEndian(b, start + 1, width);
        if (!v || *v > b.size()) return false;
        len = static_cast<std::size_t>(*v);
        start += 1 + width;
        return true;
    };

    std::vector<std::vector<std::size_t>> children(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t at = offsets[k];
        const unsigned kind = static_cast<unsigned char>(b[at]) >> 4;
        std::size_t len = 0, start = 0;
        // In the binary format, kinds 0x5 and 0x6 are ASCII and UTF-16 strings, 0xA an array, 0xC
        // a set and 0xD a dictionary.
        if (kind == 0x5 || kind == 0x6 || kind == 0xA || kind == 0xC || kind == 0xD) {
            if (!lengthAt(at, len, start)) return false;
        }
        if (kind == 0x5) {
            if (start > b.size() || b.size() - start < len) return false;
            if (b.substr(start, len).find('\0') != std::string_view::npos) return false;
        } else if (kind == 0x6) {
            // In UTF-16 a unit whose two bytes are both zero is U+0000.
            if (len > b.size() / 2 || start > b.size() || b.size() - start < len * 2) return false;
            for (std::size_t u = 0; u < len; ++u)
                if (b[start + 2 * u] == 0 && b[start + 2 * u + 1] == 0) return false;
        } else if (kind == 0xA || kind == 0xC || kind == 0xD) {
            // A dictionary lists its keys and then its values, so it holds twice len references.
            const std::size_t refs = kind == 0xD ? len * 2 : len;
            // Division again keeps the reference count from overflowing the size check.
            if (len > b.size() || start > b.size() || (b.size() - start) / refSize < refs) return false;
            for (std::size_t r = 0; r < refs; ++r) {
                const auto ref = readBigEndian(b, start + r * refSize, refSize);
                // A reference must name an existing object; children are recorded for the depth
                // walk below.
                if (!ref || *ref >= n) return false;
                children[k].push_back(static_cast<std::size_t>(*ref));
            }
        }
    }
    // Nesting from the top object, refusing cycles and deep chains.
    std::vector<int> depthSeen(n, -1);
    // Depth-first walk from the top object using an explicit stack, so a deep file cannot exhaust
    // the call stack.
    std::vector<std::pair<std::size_t, int>> stack{{static_cast<std::size_t>(*top), 0}};
    std::size_t visits = 0;
    while (!stack.empty()) {
        const auto [obj, d] = stack.back();
        stack.pop_back();
        // A cycle keeps pushing ever greater depths until one passes kMaxDepth; the visit cap of
        // 4n + 1024 bounds work on objects shared by many parents.
        if (d > kMaxDepth || ++visits > 4 * n + 1024) return false;
        // An object is walked again only when it is reached at a greater depth than before.
        if (depthSeen[obj] >= d) continue;
        depthSeen[obj] = d;
        for (std::size_t c : children[obj])
            stack.emplace_back(c, d + 1);
    }
    return true;
}

} // namespace

PlistNode& PlistNode::operator=(PlistNode&& o) noexcept {
    if (this != &o) {
        // The current node is freed before taking the other's; self-assignment changes nothing.
        if (m_node) plist_free(static_cast<plist_t>(m_node));
        m_node = std::exchange(o.m_node, nullptr);
    }
    return *this;
}

PlistNode::~PlistNode() {
    if (m_node) plist_free(static_cast<plist_t>(m_node));
}

bool PlistNode::isDictionary() const {
    return m_node && plist_get_node_type(m_node) == PLIST_DICT;
}

PlistNode PlistNode::parse(std::string_view bytes) {
    // Fewer than 8 bytes cannot hold even the binary header; more than 32 MiB is refused.
    if (bytes.size() < 8 || bytes.size() > static_cast<std::size_t>(kMaxFileBytes)) return PlistNode();
    const bool binary = bytes.starts_with("bplist00");
    // Anything not starting with "bplist00" is screened as XML.
    if (binary ? !binaryIsAcceptable(bytes) : !xmlIsAcceptable(bytes)) return PlistNode();
    plist_t out = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &out);
    PlistNode node(out);
    // A failed parse gives an empty node, which is returned as it is; a parsed tree deeper than
    // kMaxDepth is dropped and freed.
    if (node && depthOf(out, 0) > kMaxDepth) return PlistNode();
    return node;
}

PlistNode PlistNode::newDictionary() {
    return PlistNode(plist_new_dict());
}

PlistNode PlistNode::fromValue(const PlistValue& value) {
    return PlistNode(build(value));
}

std::optional<std::string> PlistNode::readFileBytes(const std::filesystem::path& path) {
    // The descriptor is opened first and fstat checks it, so the type and size checks apply to the
    // very file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // FIFOs, devices and folders are refused, as are files over the size limit.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // Interrupted reads are retried; end of file or an error ends the loop, and whatever was read
    // is returned, shorter if the file shrank.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    return bytes;
}

PlistValue PlistNode::toValue() const {
    return convert(static_cast<plist_t>(m_node), 0);
}

std::string PlistNode::toBinary() const {
    if (!m_node) return {};
    char* out = nullptr;
    uint32_t len = 0;
    plist_to_bin(static_cast<plist_t>(m_node), &out, &len);
    // An empty string when there is no node or libplist produced nothing.
    std::string bytes(out ? out : "", out ? len : 0);
    std::free(out);
    return bytes;
}

std::optional<PlistValue> PlistNode::valueForKey(const std::string& key) const {
    if (!isDictionary()) return std::nullopt;
    plist_t item = plist_dict_get_item(static_cast<plist_t>(m_node), key.c_str());
    if (!item) return std::nullopt;
    // Nullopt only when the node is no dictionary or the key is missing; a present value of a kind
    // not modelled comes back as an empty PlistValue.
    return convert(item, 0);
}

void PlistNode::setValue(const std::string& key, const PlistValue& value) {
    if (!isDictionary()) return;
    // An existing key's value is replaced; if build() throws, the dictionary is left unchanged.
    plist_dict_set_item(static_cast<plist_t>(m_node), key.c_str(), build(value));
}

void PlistNode::removeKey(const std::string& key) {
    if (!isDictionary()) return;
    // The key is removed only when it is present.
    if (plist_dict_get_item(static_cast<plist_t>(m_node), key.c_str()))
        plist_dict_remove_item(static_cast<plist_t>(m_node), key.c_str());
}

} // namespace kestrovel
