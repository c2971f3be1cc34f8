#include "sources/NotificationRecordDecoder.h"

#include "foundation/Text.h"

#include <plist/plist.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace kestrovel {

namespace {

// A reader of binary property lists ("bplist00"). Opening checks the whole
// list as the platform's reader would before it hands out anything: every
// offset lies in the object area, and every object reachable from the top is
// well formed, refers only to existing objects and is not its own ancestor.
// Lookups then follow references only as far as asked: the record needs three
// levels (top dictionary, "req", its texts).
class BinaryPlist {
public:
    static std::optional<BinaryPlist> open(std::string_view data) {
        if (data.size() < 8 + 32 || data.substr(0, 8) != "bplist00") return std::nullopt;
        BinaryPlist p;
        p.m_data = data;
        const std::size_t trailer = data.size() - 32;
        p.m_offsetSize = static_cast<unsigned char>(data[trailer + 6]);
        p.m_refSize = static_cast<unsigned char>(data[trailer + 7]);
        auto objects = p.readUInt(trailer + 8, 8);
        auto top = p.readUInt(trailer + 16, 8);
        auto table = p.readUInt(trailer + 24, 8);
        if (!objects || !top || !table) return std::nullopt;
        if (p.m_offsetSize < 1 || p.m_offsetSize > 8 || p.m_refSize < 1 || p.m_refSize > 8) return std::nullopt;
        if (*objects == 0 || *top >= *objects || *table < 8 || *table > trailer) return std::nullopt;
        if (*objects > (trailer - *table) / p.m_offsetSize) return std::nullopt;
        p.m_objectCount = *objects;
        p.m_top = *top;
        p.m_table = static_cast<std::size_t>(*table);
        for (std::uint64_t ref = 0; ref < p.m_objectCount; ++ref)
            if (!p.objectOffset(ref)) return std::nullopt;
        if (!p.graphIsSound()) return std::nullopt;
        return p;
    }

    std::uint64_t top() const { return m_top; }

    // The object's dictionary entries as (key ref, value ref) pairs; nothing
    // when it is no dictionary or one of its keys is not text.
    std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> textKeyedDictionary(std::uint64_t ref) const {
        auto header = objectHeader(ref);
        if (!header || header->type != 0xD) return std::nullopt;
        const std::uint64_t n = header->count;
        const std::size_t start = header->payload;
        if (n > (m_table - start) / (2 * m_refSize)) return std::nullopt;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
        entries.reserve(static_cast<std::size_t>(n));
        for (std::uint64_t i = 0; i < n; ++i) {
            auto k = readUInt(start + static_cast<std::size_t>(i) * m_refSize, m_refSize);
            auto v = readUInt(start + static_cast<std::size_t>(n + i) * m_refSize, m_refSize);
            if (!k || !v || *k >= m_objectCount || *v >= m_objectCount || !string(*k)) return std::nullopt;
            entries.emplace_back(*k, *v);
        }
        return entries;
    }

    // The object as text when it is an ASCII or UTF-16 string.
    std::optional<std::string> string(std::uint64_t ref) const {
        auto header = objectHeader(ref);
        if (!header) return std::nullopt;
        const std::size_t start = header->payload;
        const std::size_t room = m_table - start;
        if (header->type == 0x5) {
            if (header->count > room) return std::nullopt;
            std::string_view bytes = m_data.substr(start, static_cast<std::size_t>(header->count));
            return text::sanitizeUtf8(bytes);
        }
        if (header->type == 0x6) {
            if (header->count > room / 2) return std::nullopt;
            return utf16be(m_data.substr(start, static_cast<std::size_t>(header->count) * 2));
        }
        return std::nullopt;
    }

    // Value of the entry whose key is `key`; the last one wins, as a
    // dictionary built from the list would keep it.
    std::optional<std::uint64_t> lookup(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries,
                                        std::string_view key) const {
        std::optional<std::uint64_t> found;
        for (const auto& [k, v] : entries) {
            auto name = string(k);
            if (name && *name == key) found = v;
        }
        return found;
    }

private:
    struct Header {
        unsigned type;
        std::uint64_t count;
        std::size_t payload;
    };

    std::optional<std::uint64_t> readUInt(std::size_t at, std::size_t width) const {
        if (width == 0 || width > 8 || at > m_data.size() || width > m_data.size() - at) return std::nullopt;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i)
            v = (v << 8) | static_cast<unsigned char>(m_data[at + i]);
        return v;
    }

    // Where the object starts; nothing unless that lies in the object area.
    std::optional<std::size_t> objectOffset(std::uint64_t ref) const {
        if (ref >= m_objectCount) return std::nullopt;
        auto offset = readUInt(m_table + static_cast<std::size_t>(ref) * m_offsetSize, m_offsetSize);
        if (!offset || *offset < 8 || *offset >= m_table) return std::nullopt;
        return static_cast<std::size_t>(*offset);
    }

    static bool hasCount(unsigned type) { return type == 0x4 || type == 0x5 || type == 0x6 || type >= 0xA; }

    std::optional<Header> objectHeader(std::uint64_t ref) const {
        auto at = objectOffset(ref);
        if (!at) return std::nullopt;
        const auto marker = static_cast<unsigned char>(m_data[*at]);
        Header h{static_cast<unsigned>(marker >> 4), static_cast<std::uint64_t>(marker & 0x0F), *at + 1};
        if (h.count == 0x0F && hasCount(h.type)) {
            if (h.payload >= m_table) return std::nullopt;
            const auto intMarker = static_cast<unsigned char>(m_data[h.payload]);
            if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3) return std::nullopt;
            const std::size_t width = std::size_t(1) << (intMarker & 0x0F);
            if (h.payload + 1 + width > m_table) return std::nullopt;
            auto count = readUInt(h.payload + 1, width);
            if (!count) return std::nullopt;
            h.count = *count;
            h.payload += 1 + width;
        }
        if (h.payload > m_table) return std::nullopt;
        return h;
    }

    // For a well-formed object: where its references start and how many
    // there are (none for a scalar). Nothing for an unknown marker or an
    // object that runs past the object area.
    std::optional<std::pair<std::size_t, std::uint64_t>> references(std::uint64_t ref) const {
        auto h = objectHeader(ref);
        if (!h) return std::nullopt;
        const std::size_t room = m_table - h->payload;
        auto fits = [&](std::uint64_t bytes) { return bytes <= room; };
        switch (h->type) {
        case 0x0: // null, false, true, fill
            if (h->count != 0x0 && h->count != 0x8 && h->count != 0x9 && h->count != 0xF) return std::nullopt;
            break;
        case 0x1: // integers of 1 to 16 bytes
            if (h->count > 4 || !fits(std::uint64_t(1) << h->count)) return std::nullopt;
            break;
        case 0x2: // reals of 4 or 8 bytes
            if ((h->count != 2 && h->count != 3) || !fits(std::uint64_t(1) << h->count)) return std::nullopt;
            break;
        case 0x3: // date
            if (h->count != 3 || !fits(8)) return std::nullopt;
            break;
        case 0x4: // data
        case 0x5: // ASCII text
            if (!fits(h->count)) return std::nullopt;
            break;
        case 0x6: // UTF-16 text
            if (h->count > room / 2) return std::nullopt;
            break;
        case 0x8: // UID
            if (!fits(h->count + 1)) return std::nullopt;
            break;
        case 0xA: // array, ordered set, set
        case 0xB:
        case 0xC:
            if (h->count > room / m_refSize) return std::nullopt;
            return std::pair{h->payload, h->count};
        case 0xD:
            if (h->count > room / m_refSize / 2) return std::nullopt;
            return std::pair{h->payload, 2 * h->count};
        default:
            return std::nullopt;
        }
        return std::pair{h->payload, std::uint64_t(0)};
    }

    // Depth-first from the top object, without recursion: an object met again
    // while it is still on the path is a cycle; one already finished is only
    // shared (as repeated texts are) and is not walked twice.
    bool graphIsSound() const {
        enum : unsigned char { unseen, onPath, done };
        std::vector<unsigned char> state(static_cast<std::size_t>(m_objectCount), unseen);
        struct Frame {
            std::uint64_t ref;
            std::size_t next;
            std::uint64_t left;
        };
        std::vector<Frame> path;
        auto enter = [&](std::uint64_t ref) {
            if (ref >= m_objectCount || state[ref] == onPath) return false;
            if (state[ref] == done) return true;
            auto refs = references(ref);
            if (!refs) return false;
            state[ref] = onPath;
            path.push_back({ref, refs->first, refs->second});
            return true;
        };
        if (!enter(m_top)) return false;
        while (!path.empty()) {
            Frame& frame = path.back();
            if (frame.left == 0) {
                state[frame.ref] = done;
                path.pop_back();
                continue;
            }
            auto child = readUInt(frame.next, m_refSize);
            frame.next += m_refSize;
            --frame.left;
            if (!child || !enter(*child)) return false;
        }
        return true;
    }

    static std::string utf16be(std::string_view bytes) {
        std::string out;
        out.reserve(bytes.size());
        const std::size_t n = bytes.size() / 2;
        auto unit = [&](std::size_t i) {
            return static_cast<char16_t>((static_cast<unsigned char>(bytes[2 * i]) << 8) |
                                         static_cast<unsigned char>(bytes[2 * i + 1]));
        };
        for (std::size_t i = 0; i < n; ++i) {
            const char16_t u = unit(i);
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
                const char32_t cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(unit(i + 1)) - 0xDC00);
                text::appendUtf8(out, cp);
                ++i;
            } else if (u >= 0xD800 && u <= 0xDFFF) {
                text::appendUtf8(out, 0xFFFD); // an unpaired surrogate
            } else {
                text::appendUtf8(out, u);
            }
        }
        return out;
    }

    std::string_view m_data;
    std::size_t m_offsetSize = 0;
    std::size_t m_refSize = 0;
    std::uint64_t m_objectCount = 0;
    std::uint64_t m_top = 0;
    std::size_t m_table = 0;
};

std::optional<NotificationRecordDecoder::Content> decodeBinary(std::string_view data) {
    auto plist = BinaryPlist::open(data);
    if (!plist) return std::nullopt;
    auto top = plist->textKeyedDictionary(plist->top());
    if (!top) return std::nullopt;
    auto reqRef = plist->lookup(*top, "req");
    if (!reqRef) return std::nullopt;
    auto req = plist->textKeyedDictionary(*reqRef);
    if (!req) return std::nullopt;
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        auto ref = plist->lookup(*req, key);
        if (!ref) return std::nullopt;
        return plist->string(*ref);
    };
    NotificationRecordDecoder::Content content;
    content.title = text("titl").value_or("");
    content.body = text("body").value_or("");
    content.category = text("cate");
    content.threadId = text("thre");
    return content;
}

// libplist's XML reader recurses once per nesting level; documents nested
// deeper than any record could be are refused before it sees them.
bool xmlNestingWithinLimit(std::string_view data, int limit) {
    int depth = 0;
    for (std::size_t i = 0; i + 1 < data.size(); ++i) {
        if (data[i] != '<') continue;
        if (data[i + 1] == '/') {
            if (depth > 0) --depth;
        } else if (data.substr(i + 1, 4) == "dict" || data.substr(i + 1, 5) == "array") {
            const std::size_t close = data.find('>', i);
            if (close != std::string_view::npos && close > 0 && data[close - 1] == '/') continue;
            if (++depth > limit) return false;
        }
    }
    return true;
}

struct PlistDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};

std::optional<std::string> plistString(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    std::uint64_t length = 0;
    const char* p = plist_get_string_ptr(node, &length);
    if (!p) return std::nullopt;
    return text::sanitizeUtf8(std::string_view(p, static_cast<std::size_t>(length)));
}

std::optional<NotificationRecordDecoder::Content> decodeOther(std::string_view data) {
    if (data.size() > std::numeric_limits<std::uint32_t>::max() || !xmlNestingWithinLimit(data, 64))
        return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &raw);
    std::unique_ptr<void, PlistDeleter> root(raw);
    if (!raw || plist_get_node_type(raw) != PLIST_DICT) return std::nullopt;
    plist_t req = plist_dict_get_item(raw, "req");
    if (!req || plist_get_node_type(req) != PLIST_DICT) return std::nullopt;
    NotificationRecordDecoder::Content content;
    content.title = plistString(plist_dict_get_item(req, "titl")).value_or("");
    content.body = plistString(plist_dict_get_item(req, "body")).value_or("");
    content.category = plistString(plist_dict_get_item(req, "cate"));
    content.threadId = plistString(plist_dict_get_item(req, "thre"));
    return content;
}

} // namespace

std::optional<NotificationRecordDecoder::Content> NotificationRecordDecoder::decode(std::string_view data) {
    try {
        if (data.substr(0, 6) == "bplist") return decodeBinary(data);
        return decodeOther(data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace kestrovel
