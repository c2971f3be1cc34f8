/*
 * Builds typedstream-style archives of attributed strings for the reader tests. Writer appends the
 * header, variable-width integers, shared strings that turn repeats into back-references, class
 * chains remembered by object number, and nested objects. archiveAttributedString writes the
 * mutable text, then one entry per run; each distinct attribute dictionary is written once, and
 * later runs name it by set number. utf16Length supplies the run lengths, and fromHex turns
 * hand-written hex into bytes.
 */
#include "support/MessagesArchive.h"

#include <map>
#include <stdexcept>
#include <utility>

namespace kestrovel::test {

namespace {

// Back-references are indices into what has already been written, so calls must come in the order
// the bytes should appear.
class Writer {
public:
    std::string out;

    void raw(std::string_view bytes) { out.append(bytes); }
    void byte(unsigned v) { out.push_back(static_cast<char>(v & 0xFF)); }

    // Values from -110 to 127 take one byte. Larger 16-bit values take 0x81 and two little-endian
    // bytes, so 1000 becomes 81 e8 03; anything else takes 0x82 and four bytes. Bytes 0x80 to 0x91
    // never begin a one-byte integer, which leaves them free for the tags written here.
    void integer(long long v) {
        if (v >= -110 && v <= 127) {
            byte(static_cast<unsigned>(v));
        } else if (v >= -32768 && v <= 32767) {
            byte(0x81);
            byte(static_cast<unsigned>(v));
            byte(static_cast<unsigned>(v >> 8));
        } else {
            byte(0x82);
            for (int i = 0; i < 4; ++i)
                byte(static_cast<unsigned>(v >> (8 * i)));
        }
    }

    void header() {
        byte(0x04);
        byte(0x0b);
        raw("streamtyped");
        integer(1000);
    }

    // A repeat writes its table index minus 110, so the first shared string becomes 0x92. A first
    // use writes 0x84, the length and the bytes.
    void shared(const std::string& s) {
        for (std::size_t i = 0; i < m_shared.size(); ++i) {
            if (m_shared[i] == s) {
                integer(static_cast<long long>(i) - 110);
                return;
            }
        }
        byte(0x84);
        integer(static_cast<long long>(s.size()));
        raw(s);
        m_shared.push_back(s);
    }

    // Walks from the most derived class. Each new class writes 0x84, its name and its version. The
    // first class already seen is written as its object number minus 110 and ends the chain
    // without 0x85.
    void classChain(const std::vector<std::pair<std::string, int>>& chain) {
        for (const auto& [name, version] : chain) {
            if (auto it = m_classes.find(name); it != m_classes.end()) {
                integer(it->second - 110);
                return;
            }
            byte(0x84);
            // Classes take numbers from the same counter as objects, so one reference space covers
            // both.
            m_classes[name] = m_objects++;
            shared(name);
            integer(version);
        }
        byte(0x85);
    }

    // Objects are numbered in the order they are opened.
    void beginObject() {
        byte(0x84);
        ++m_objects;
    }
    void end() { byte(0x86); }

    // After the class chain comes the "+" type and the length-prefixed bytes.
    void string(const std::string& text, bool isMutable) {
        beginObject();
        if (isMutable) {
            classChain({{"NSMutableString", 1}, {"NSString", 1}, {"NSObject", 0}});
        } else {
            classChain({{"NSString", 1}, {"NSObject", 0}});
        }
        shared("+");
        integer(static_cast<long long>(text.size()));
        raw(text);
        end();
    }

    void number(long long v) {
        beginObject();
        classChain({{"NSNumber", 0}, {"NSValue", 0}, {"NSObject", 0}});
        shared("*");
        // This C string object takes an object number of its own.
        byte(0x84); // a new C string naming the value's type
        ++m_objects;
        shared("q");
        shared("q");
        integer(v);
        end();
    }

    void dictionary(const std::vector<ArchiveAttribute>& attributes) {
        beginObject();
        classChain({{"NSDictionary", 0}, {"NSObject", 0}});
        // The "i" count is followed by key and value pairs, each object preceded by an "@" type.
        shared("i");
        integer(static_cast<long long>(attributes.size()));
        for (const auto& a : attributes) {
            shared("@");
            string(a.key, false);
            shared("@");
            if (const auto* s = std::get_if<std::string>(&a.value)) {
                string(*s, false);
            } else {
                number(std::get<long long>(a.value));
            }
        }
        end();
    }

private:
    std::vector<std::string> m_shared;
    std::map<std::string, int> m_classes;
    int m_objects = 0;
};

// Two runs give equal keys only when they have the same keys, value kinds and values in the same
// order. The "s" and "n" prefixes keep the string "5" apart from the number 5.
std::string attributeKey(const std::vector<ArchiveAttribute>& attributes) {
    std::string k;
    for (const auto& a : attributes) {
        k += a.key + '\x01';
        if (const auto* s = std::get_if<std::string>(&a.value)) {
            k += "s" + *s;
        } else {
            k += "n" + std::to_string(std::get<long long>(a.value));
        }
        k += '\x02';
    }
    return k;
}

} // namespace

// Skips continuation bytes and counts lead bytes from 0xF0 up as two units (a surrogate pair). For
// "Olá 👋" that is 4 + 2 = 6.
std::size_t utf16Length(std::string_view utf8) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if ((c & 0xC0) == 0x80) continue;
        n += (c >= 0xF0) ? 2 : 1;
    }
    return n;
}

std::string archiveAttributedString(const std::string& text, const std::vector<ArchiveRun>& runs) {
    Writer w;
    w.header();
    w.shared("@");
    w.beginObject();
    w.classChain({{"NSMutableAttributedString", 0}, {"NSAttributedString", 0}, {"NSObject", 0}});
    w.shared("@");
    w.string(text, true);
    // Maps each attribute key to a set number, starting at 1 in order of first appearance. A run
    // that repeats a set writes only its number and length.
    std::map<std::string, int> sets;
    for (const auto& run : runs) {
        const std::string key = attributeKey(run.attributes);
        auto it = sets.find(key);
        const bool isNew = it == sets.end();
        if (isNew) it = sets.emplace(key, static_cast<int>(sets.size()) + 1).first;
        w.shared("iI");
        w.integer(it->second);
        w.integer(static_cast<long long>(run.length));
        if (isNew) {
            w.shared("@");
            w.dictionary(run.attributes);
        }
    }
    // Closes the attributed string object.
    w.end();
    return w.out;
}

std::string archiveText(const std::string& text) {
    // Empty text gets no runs at all.
    if (text.empty()) return archiveAttributedString(text, {});
    // One run covering the whole text, with part index 0.
    return archiveAttributedString(text, {{utf16Length(text), {{kPartKey, 0LL}}}});
}

std::string archiveMention(const std::string& text, const std::string& handle) {
    return archiveAttributedString(text, {{utf16Length(text), {{kMentionKey, handle}, {kPartKey, 0LL}}}});
}

// The root is a plain immutable string with no attributed-string wrapper.
std::string archivePlainString(const std::string& text) {
    Writer w;
    w.header();
    w.shared("@");
    w.string(text, false);
    return w.out;
}

std::string fromHex(std::string_view hex) {
    std::string out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int hi = -1;
    // Anything that is not a hex digit, spaces included, is skipped, so test hex can be grouped
    // freely; each pair is read high nibble first.
    for (char c : hex) {
        const int v = nibble(c);
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<char>(hi * 16 + v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd hex length");
    return out;
}

std::string lunchMentionExample() {
    return fromHex("040b73747265616d747970656481e803840140848484194e534d757461626c6541747472696275746564537472"
                   "696e67008484124e5341747472696275746564537472696e67008484084e534f626a6563740085928484840f4e"
                   "534d757461626c65537472696e67018484084e53537472696e67019584012b0b4c756e63682c2053616d3f8684"
                   "0269490107928484840c4e5344696374696f6e617279009584016901928498981d5f5f6b494d4d657373616765"
                   "506172744174747269627574654e616d658692848484084e534e756d626572008484074e5356616c7565009584"
                   "012a849b9b00868699020392849a9b02928498981c5f5f6b494d4d656e74696f6e436f6e6669726d65644d656e"
                   "74696f6e86928498980c2b313535353030303131313186928498981d5f5f6b494d4d6573736167655061727441"
                   "74747269627574654e616d6586929c8699010186");
}

} // namespace kestrovel::test
