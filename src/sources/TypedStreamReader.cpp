#include "sources/TypedStreamReader.h"

#include "foundation/Text.h"

#include <cstring>
#include <set>
#include <variant>

namespace kestrovel {

namespace {

// Objects nest through dictionaries and arrays; real message bodies stay far
// below this.
constexpr int kMaxDepth = 64;

constexpr std::uint8_t kTagInt16 = 0x81;
constexpr std::uint8_t kTagInt32 = 0x82;
constexpr std::uint8_t kTagFloat = 0x83;
constexpr std::uint8_t kTagNew = 0x84;
constexpr std::uint8_t kTagNil = 0x85;
constexpr std::uint8_t kTagEnd = 0x86;
constexpr std::uint8_t kTagInt64 = 0x87;
// References count from -110 (0x92), the first value that is no tag.
constexpr std::int64_t kReferenceBase = 110;

struct Damaged {};

struct Value {
    enum class Kind { nil, integer, real, bytes, object, classRef, cString, compound };
    Kind kind = Kind::nil;
    std::int64_t integer = 0;
    double real = 0;
    std::string bytes;
    std::size_t index = 0; // object table entry for object, classRef, cString
    std::vector<Value> fields;
};

struct Group {
    std::string type;
    std::vector<Value> values;
};

struct ObjectEntry {
    std::optional<std::size_t> classIndex;
    std::vector<Group> groups;
};

struct ClassEntry {
    std::string name;
    std::optional<std::size_t> superIndex;
};

struct CStringEntry {
    std::string bytes;
};

using Entry = std::variant<ObjectEntry, ClassEntry, CStringEntry>;

class Parser {
public:
    explicit Parser(std::string_view bytes) : m_data(bytes) {}

    // The index of the root object in the object table; nothing for a nil root.
    std::optional<std::size_t> parse() {
        readHeader();
        const std::string* type = readSharedString();
        if (!type || *type != "@") throw Damaged{};
        Value root = readObject(0);
        if (root.kind != Value::Kind::object) return std::nullopt;
        return root.index;
    }

    const std::vector<Entry>& entries() const { return m_entries; }

private:
    std::uint8_t readByte() {
        if (m_pos >= m_data.size()) throw Damaged{};
        return static_cast<std::uint8_t>(m_data[m_pos++]);
    }

    std::string_view readRaw(std::uint64_t count) {
        if (count > m_data.size() - m_pos) throw Damaged{};
        std::string_view out = m_data.substr(m_pos, static_cast<std::size_t>(count));
        m_pos += static_cast<std::size_t>(count);
        return out;
    }

    template <typename T> T readLittleEndian() {
        std::string_view raw = readRaw(sizeof(T));
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(raw[i])) << (8 * i);
        T out;
        if constexpr (sizeof(T) == 8) {
            std::memcpy(&out, &v, 8);
        } else {
            auto narrow = static_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint16_t>>(v);
            std::memcpy(&out, &narrow, sizeof(T));
        }
        return out;
    }

    // The integer rule after its head byte has been read.
    std::int64_t integerAfterHead(std::uint8_t head, bool allow64) {
        if (head == kTagInt16) return readLittleEndian<std::int16_t>();
        if (head == kTagInt32) return readLittleEndian<std::int32_t>();
        if (head == kTagInt64 && allow64) return readLittleEndian<std::int64_t>();
        const auto v = static_cast<std::int8_t>(head);
        if (v < -static_cast<int>(kReferenceBase)) throw Damaged{}; // any other tag
        return v;
    }

    std::int64_t readInteger(bool allow64 = false) { return integerAfterHead(readByte(), allow64); }

    std::uint64_t readLength() {
        const std::int64_t n = readInteger();
        if (n < 0) throw Damaged{};
        return static_cast<std::uint64_t>(n);
    }

    std::size_t referenceAfterHead(std::uint8_t head, std::size_t tableSize) {
        const std::int64_t v = integerAfterHead(head, false);
        const std::int64_t k = v + kReferenceBase;
        if (k < 0 || static_cast<std::uint64_t>(k) >= tableSize) throw Damaged{};
        return static_cast<std::size_t>(k);
    }

    void readHeader() {
        if (readInteger() != 4) throw Damaged{};
        const std::uint64_t n = readLength();
        // "typedstream" would be the big-endian form, which Messages never writes.
        if (readRaw(n) != "streamtyped") throw Damaged{};
        readInteger(); // system version
    }

    // A type string or class name; nothing for nil.
    const std::string* readSharedString() {
        const std::uint8_t head = readByte();
        if (head == kTagNil) return nullptr;
        if (head == kTagNew) {
            const std::uint64_t n = readLength();
            m_shared.emplace_back(readRaw(n));
            return &m_shared.back();
        }
        return &m_shared[referenceAfterHead(head, m_shared.size())];
    }

    std::optional<std::size_t> readClass(int depth) {
        if (depth > kMaxDepth) throw Damaged{};
        const std::uint8_t head = readByte();
        if (head == kTagNil) return std::nullopt;
        if (head != kTagNew) {
            const std::size_t k = referenceAfterHead(head, m_entries.size());
            if (!std::holds_alternative<ClassEntry>(m_entries[k])) throw Damaged{};
            return k;
        }
        const std::size_t index = m_entries.size();
        m_entries.emplace_back(ClassEntry{});
        const std::string* name = readSharedString();
        if (!name) throw Damaged{};
        readInteger(); // class version
        std::string nameCopy = *name;
        std::optional<std::size_t> super = readClass(depth + 1);
        auto& entry = std::get<ClassEntry>(m_entries[index]);
        entry.name = std::move(nameCopy);
        entry.superIndex = super;
        return index;
    }

    Value readObject(int depth) {
        if (depth > kMaxDepth) throw Damaged{};
        Value v;
        const std::uint8_t head = readByte();
        if (head == kTagNil) return v;
        if (head != kTagNew) {
            const std::size_t k = referenceAfterHead(head, m_entries.size());
            if (!std::holds_alternative<ObjectEntry>(m_entries[k])) throw Damaged{};
            v.kind = Value::Kind::object;
            v.index = k;
            return v;
        }
        const std::size_t index = m_entries.size();
        m_entries.emplace_back(ObjectEntry{});
        std::optional<std::size_t> cls = readClass(depth + 1);
        std::vector<Group> groups;
        while (true) {
            if (m_pos >= m_data.size()) throw Damaged{};
            if (static_cast<std::uint8_t>(m_data[m_pos]) == kTagEnd) {
                ++m_pos;
                break;
            }
            groups.push_back(readGroup(depth + 1));
        }
        // The table may have grown while the contents were read: index again.
        auto& entry = std::get<ObjectEntry>(m_entries[index]);
        entry.classIndex = cls;
        entry.groups = std::move(groups);
        v.kind = Value::Kind::object;
        v.index = index;
        return v;
    }

    Value readCString() {
        Value v;
        const std::uint8_t head = readByte();
        if (head == kTagNil) return v;
        v.kind = Value::Kind::cString;
        if (head == kTagNew) {
            const std::string* s = readSharedString();
            if (!s) throw Damaged{};
            v.index = m_entries.size();
            m_entries.emplace_back(CStringEntry{*s});
            return v;
        }
        v.index = referenceAfterHead(head, m_entries.size());
        if (!std::holds_alternative<CStringEntry>(m_entries[v.index])) throw Damaged{};
        return v;
    }

    Value readReal(bool isDouble) {
        Value v;
        v.kind = Value::Kind::real;
        const std::uint8_t head = readByte();
        if (head == kTagFloat) {
            v.real = isDouble ? readLittleEndian<double>() : static_cast<double>(readLittleEndian<float>());
        } else {
            v.real = static_cast<double>(integerAfterHead(head, false));
        }
        return v;
    }

    // One value of the type code starting at type[pos]; advances pos past it.
    Value readTyped(const std::string& type, std::size_t& pos, int depth) {
        if (depth > kMaxDepth || pos >= type.size()) throw Damaged{};
        // Empty structs and arrays take no bytes; nested counts of them could
        // otherwise spin far beyond the size of the data.
        if (--m_valueBudget < 0) throw Damaged{};
        const char code = type[pos++];
        switch (code) {
        case '@':
            return readObject(depth);
        case '#': {
            Value v;
            if (auto cls = readClass(depth)) {
                v.kind = Value::Kind::classRef;
                v.index = *cls;
            }
            return v;
        }
        case '*':
            return readCString();
        case '+': {
            Value v;
            v.kind = Value::Kind::bytes;
            v.bytes = std::string(readRaw(readLength()));
            return v;
        }
        case 'c':
        case 'C':
        case 'B': {
            Value v;
            v.kind = Value::Kind::integer;
            v.integer = code == 'c' ? static_cast<std::int8_t>(readByte()) : readByte();
            return v;
        }
        case 'i':
        case 'I':
        case 's':
        case 'S':
        case 'l':
        case 'L':
        case 'q':
        case 'Q': {
            Value v;
            v.kind = Value::Kind::integer;
            v.integer = readInteger(true);
            return v;
        }
        case 'f':
            return readReal(false);
        case 'd':
            return readReal(true);
        case '[':
            return readArray(type, pos, depth);
        case '{':
            return readStruct(type, pos, depth);
        default:
            throw Damaged{};
        }
    }

    Value readArray(const std::string& type, std::size_t& pos, int depth) {
        std::uint64_t count = 0;
        bool sawDigit = false;
        while (pos < type.size() && type[pos] >= '0' && type[pos] <= '9') {
            count = count * 10 + static_cast<std::uint64_t>(type[pos] - '0');
            if (count > m_data.size()) throw Damaged{}; // more elements than bytes left
            sawDigit = true;
            ++pos;
        }
        if (!sawDigit || pos >= type.size()) throw Damaged{};
        Value v;
        if (type[pos] == 'c' || type[pos] == 'C') {
            ++pos;
            v.kind = Value::Kind::bytes;
            v.bytes = std::string(readRaw(count));
        } else {
            v.kind = Value::Kind::compound;
            const std::size_t elementStart = pos;
            for (std::uint64_t i = 0; i < count; ++i) {
                pos = elementStart;
                v.fields.push_back(readTyped(type, pos, depth + 1));
            }
            if (count == 0) skipTypeCode(type, pos, depth + 1);
        }
        if (pos >= type.size() || type[pos] != ']') throw Damaged{};
        ++pos;
        return v;
    }

    Value readStruct(const std::string& type, std::size_t& pos, int depth) {
        while (pos < type.size() && type[pos] != '=' && type[pos] != '}')
            ++pos;
        if (pos >= type.size()) throw Damaged{};
        if (type[pos] == '=') ++pos;
        Value v;
        v.kind = Value::Kind::compound;
        while (true) {
            if (pos >= type.size()) throw Damaged{};
            if (type[pos] == '}') {
                ++pos;
                return v;
            }
            v.fields.push_back(readTyped(type, pos, depth + 1));
        }
    }

    // Advances past one type code without reading data (an empty array's element).
    void skipTypeCode(const std::string& type, std::size_t& pos, int depth) {
        if (depth > kMaxDepth || pos >= type.size()) throw Damaged{};
        const char code = type[pos++];
        if (code == '[') {
            while (pos < type.size() && type[pos] >= '0' && type[pos] <= '9')
                ++pos;
            skipTypeCode(type, pos, depth + 1);
            if (pos >= type.size() || type[pos] != ']') throw Damaged{};
            ++pos;
        } else if (code == '{') {
            while (pos < type.size() && type[pos] != '=' && type[pos] != '}')
                ++pos;
            if (pos < type.size() && type[pos] == '=') ++pos;
            while (pos < type.size() && type[pos] != '}')
                skipTypeCode(type, pos, depth + 1);
            if (pos >= type.size()) throw Damaged{};
            ++pos;
        }
    }

    Group readGroup(int depth) {
        const std::string* type = readSharedString();
        if (!type || type->empty()) throw Damaged{};
        Group g;
        g.type = *type; // copy: the shared table may grow while values are read
        std::size_t pos = 0;
        while (pos < g.type.size())
            g.values.push_back(readTyped(g.type, pos, depth));
        return g;
    }

    std::string_view m_data;
    std::size_t m_pos = 0;
    std::int64_t m_valueBudget = static_cast<std::int64_t>(m_data.size()) * 2 + 64;
    // A deque would keep pointers stable; strings are copied out before the
    // table can grow instead.
    std::vector<std::string> m_shared;
    std::vector<Entry> m_entries;
};

// --- reading Foundation objects out of the parsed table ---

class Objects {
public:
    explicit Objects(const std::vector<Entry>& entries) : m_entries(entries) {}

    const ObjectEntry* object(const Value& v) const {
        if (v.kind != Value::Kind::object || v.index >= m_entries.size()) return nullptr;
        return std::get_if<ObjectEntry>(&m_entries[v.index]);
    }

    // Whether the object's class, or one of its superclasses, has this name.
    bool isKindOf(const ObjectEntry& o, std::string_view className) const {
        std::optional<std::size_t> cls = o.classIndex;
        for (int steps = 0; cls && steps <= kMaxDepth; ++steps) {
            const auto* c = std::get_if<ClassEntry>(&m_entries[*cls]);
            if (!c) return false;
            if (c->name == className) return true;
            cls = c->superIndex;
        }
        return false;
    }

    // The UTF-8 contents of an NSString; nothing for any other value.
    std::optional<std::string> string(const Value& v) const {
        const ObjectEntry* o = object(v);
        if (!o || !isKindOf(*o, "NSString")) return std::nullopt;
        for (const auto& g : o->groups) {
            if (g.type == "+" && g.values.size() == 1) return g.values[0].bytes;
        }
        return std::nullopt;
    }

    // Attribute dictionary: key text -> value text when the value is a string.
    std::map<std::string, std::optional<std::string>> dictionary(const Value& v) const {
        const ObjectEntry* o = object(v);
        if (!o || !isKindOf(*o, "NSDictionary")) throw Damaged{};
        const auto& groups = o->groups;
        if (groups.empty() || groups[0].values.size() != 1 || groups[0].values[0].kind != Value::Kind::integer)
            throw Damaged{};
        const std::int64_t count = groups[0].values[0].integer;
        if (count < 0 || static_cast<std::uint64_t>(count) * 2 > groups.size() - 1) throw Damaged{};
        std::map<std::string, std::optional<std::string>> out;
        for (std::int64_t i = 0; i < count; ++i) {
            const Group& key = groups[static_cast<std::size_t>(1 + 2 * i)];
            const Group& value = groups[static_cast<std::size_t>(2 + 2 * i)];
            if (key.type != "@" || value.type != "@" || key.values.size() != 1 || value.values.size() != 1)
                throw Damaged{};
            auto name = string(key.values[0]);
            if (!name) continue; // only text keys can name an attribute
            out.emplace(text::sanitizeUtf8(*name), string(value.values[0]).transform(text::sanitizeUtf8));
        }
        return out;
    }

private:
    const std::vector<Entry>& m_entries;
};

ArchivedAttributedString readAttributedString(const Objects& objects, const ObjectEntry& root) {
    const auto& groups = root.groups;
    if (groups.empty() || groups[0].type != "@" || groups[0].values.size() != 1) throw Damaged{};
    auto text = objects.string(groups[0].values[0]);
    if (!text) throw Damaged{};
    ArchivedAttributedString out;
    out.text = text::sanitizeUtf8(*text);

    std::map<std::int64_t, std::map<std::string, std::optional<std::string>>> sets;
    std::size_t i = 1;
    while (i < groups.size()) {
        const Group& run = groups[i++];
        if (run.type != "iI" || run.values.size() != 2 || run.values[0].kind != Value::Kind::integer ||
            run.values[1].kind != Value::Kind::integer || run.values[1].integer < 0)
            throw Damaged{};
        const std::int64_t setNumber = run.values[0].integer;
        auto found = sets.find(setNumber);
        if (found == sets.end()) {
            // The first use of a set number carries its dictionary.
            if (i >= groups.size() || groups[i].type != "@" || groups[i].values.size() != 1) throw Damaged{};
            found = sets.emplace(setNumber, objects.dictionary(groups[i].values[0])).first;
            ++i;
        }
        out.runs.push_back({static_cast<std::uint64_t>(run.values[1].integer), found->second});
    }
    // Runs that reach past the end of the text describe characters that are
    // not there: the platform refuses such a string, and so do we, rather than
    // report a mention on text nobody can see.
    std::uint64_t textUnits = 0;
    for (char32_t c : text::toUtf32(out.text))
        textUnits += c >= 0x10000 ? 2 : 1;
    std::uint64_t runUnits = 0;
    for (const auto& r : out.runs) {
        runUnits += r.length;
        if (runUnits > textUnits) throw Damaged{};
    }
    return out;
}

} // namespace

std::optional<ArchivedAttributedString> TypedStreamReader::decodeAttributedString(std::string_view bytes) {
    try {
        Parser parser(bytes);
        const std::optional<std::size_t> root = parser.parse();
        if (!root) return std::nullopt;
        Objects objects(parser.entries());
        Value rootValue;
        rootValue.kind = Value::Kind::object;
        rootValue.index = *root;
        const ObjectEntry* object = objects.object(rootValue);
        if (!object || !objects.isKindOf(*object, "NSAttributedString")) return std::nullopt;
        return readAttributedString(objects, *object);
    } catch (const Damaged&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

} // namespace kestrovel
