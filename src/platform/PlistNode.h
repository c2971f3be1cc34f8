#pragma once

// Owning handle of a libplist tree, for code that must keep values it does
// not model (the preference files keep every key other programs wrote).

#include "platform/PropertyList.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrovel {

class PlistNode {
public:
    PlistNode() = default;
    explicit PlistNode(void* node) : m_node(node) {}
    PlistNode(PlistNode&& o) noexcept : m_node(std::exchange(o.m_node, nullptr)) {}
    PlistNode& operator=(PlistNode&& o) noexcept;
    PlistNode(const PlistNode&) = delete;
    PlistNode& operator=(const PlistNode&) = delete;
    ~PlistNode();

    explicit operator bool() const { return m_node != nullptr; }
    void* get() const { return m_node; }
    bool isDictionary() const;

    static PlistNode parse(std::string_view bytes);
    static PlistNode newDictionary();
    // Throws PropertyListError for a value the format cannot hold.
    static PlistNode fromValue(const PlistValue& value);
    // Bytes of a regular file of sane size; nothing otherwise.
    static std::optional<std::string> readFileBytes(const std::filesystem::path& path);

    PlistValue toValue() const;
    std::string toBinary() const;

    // Dictionary edits; the node must be a dictionary. setValue throws
    // PropertyListError for a value the format cannot hold, leaving the node as it was.
    std::optional<PlistValue> valueForKey(const std::string& key) const;
    void setValue(const std::string& key, const PlistValue& value);
    void removeKey(const std::string& key);

private:
    void* m_node = nullptr;
};

} // namespace kestrovel
