#include "platform/PlistNode.h"

#include <plist/plist.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovel {

namespace {

constexpr double kSecondsFrom1970To2001 = 978307200.0;
// Preference and Info.plist files are small; anything larger is not ours.
constexpr off_t kMaxFileBytes = 32 * 1024 * 1024;
// Deeper trees than this are refused rather than walked recursively.
constexpr int kMaxDepth = 64;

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
        return PlistValue(static_cast<std::int64_t>(v));
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return PlistValue(v);
    }
    case PLIST_STRING: {
        char* s = nullptr;
        plist_get_string_val(node, &s);
        PlistValue v(std::string(s ? s : ""));
        std::free(s);
        return v;
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        return PlistValue(PlistDate{kSecondsFrom1970To2001 + sec + usec / 1e6});
    }
    case PLIST_DATA: {
        char* d = nullptr;
        uint64_t len = 0;
        plist_get_data_val(node, &d, &len);
        PlistValue v(PlistData{std::string(d ? d : "", d ? len : 0)});
        std::free(d);
        return v;
    }
    case PLIST_ARRAY: {
        PlistValue::Array out;
        const uint32_t n = plist_array_get_size(node);
        out.reserve(n);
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
            std::free(key);
        }
        std::free(it);
        return PlistValue(std::move(out));
    }
    default:
        return PlistValue();
    }
}

plist_t build(const PlistValue& v) {
    if (const auto* b = v.asBool()) return plist_new_bool(*b ? 1 : 0);
    if (const auto* i = v.asInteger()) return plist_new_uint(static_cast<uint64_t>(*i));
    if (const auto* r = v.asReal()) return plist_new_real(*r);
    if (const auto* s = v.asString()) return plist_new_string(s->c_str());
    if (const auto* d = v.asDate()) {
        const double since2001 = d->secondsSince1970 - kSecondsFrom1970To2001;
        double whole = std::floor(since2001);
        int32_t usec = static_cast<int32_t>(std::llround((since2001 - whole) * 1e6));
        if (usec >= 1000000) {
            whole += 1;
            usec -= 1000000;
        }
        return plist_new_date(static_cast<int32_t>(whole), usec);
    }
    if (const auto* d = v.asData()) return plist_new_data(d->bytes.data(), d->bytes.size());
    if (const auto* a = v.asArray()) {
        plist_t arr = plist_new_array();
        for (const auto& item : *a)
            plist_array_append_item(arr, build(item));
        return arr;
    }
    if (const auto* m = v.asDictionary()) {
        plist_t dict = plist_new_dict();
        for (const auto& [k, item] : *m)
            plist_dict_set_item(dict, k.c_str(), build(item));
        return dict;
    }
    // Values of kinds we do not model cannot be written back; an empty
    // string keeps the key present.
    return plist_new_string("");
}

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

} // namespace

PlistNode& PlistNode::operator=(PlistNode&& o) noexcept {
    if (this != &o) {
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
    if (bytes.size() < 8 || bytes.size() > static_cast<std::size_t>(kMaxFileBytes)) return PlistNode();
    plist_t out = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &out);
    PlistNode node(out);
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
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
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
    std::string bytes(out ? out : "", out ? len : 0);
    std::free(out);
    return bytes;
}

std::optional<PlistValue> PlistNode::valueForKey(const std::string& key) const {
    if (!isDictionary()) return std::nullopt;
    plist_t item = plist_dict_get_item(static_cast<plist_t>(m_node), key.c_str());
    if (!item) return std::nullopt;
    return convert(item, 0);
}

void PlistNode::setValue(const std::string& key, const PlistValue& value) {
    if (!isDictionary()) return;
    plist_dict_set_item(static_cast<plist_t>(m_node), key.c_str(), build(value));
}

void PlistNode::removeKey(const std::string& key) {
    if (!isDictionary()) return;
    if (plist_dict_get_item(static_cast<plist_t>(m_node), key.c_str()))
        plist_dict_remove_item(static_cast<plist_t>(m_node), key.c_str());
}

} // namespace kestrovel
