// Stream encoder. Small inputs go out raw or as one LZVN block; larger ones
// as a chain of v2 FSE blocks whose matches may reach into earlier blocks.

#include "lzfse/Lzfse.h"
#include "lzfse/LzfseFormat.h"

#include <algorithm>
#include <bit>
#include <memory>

namespace kestrovel::lzfse {
namespace {

using namespace detail;

// Inputs below this size are never worth a block header of tables.
constexpr std::size_t kMinLzvnInput = 8;
constexpr std::size_t kMinFseInput = 4096;
constexpr std::uint32_t kMinMatch = 4;
constexpr std::size_t kMaxMatchedInput = std::size_t(1) << 30;

// ---------------------------------------------------------------------------
// Match finder: a hash table of small buckets, each holding the most recent
// positions whose four leading bytes hash alike, with those four bytes beside
// them so most candidates are judged without touching the input.

struct Match {
    std::uint32_t length = 0;
    std::uint32_t distance = 0;
};

constexpr int kWays = 4;

struct alignas(8 * kWays) Bucket {
    std::uint32_t position[kWays];
    std::uint32_t value[kWays];
};

class MatchFinder {
public:
    MatchFinder(std::span<const std::uint8_t> in, std::uint32_t maxDistance, std::uint32_t niceLength)
        : m_in(in.data()), m_size(in.size()), m_maxDistance(maxDistance), m_nice(niceLength) {
        m_hashBits = std::clamp(int(std::bit_width(m_size)) - 2, 8, 14);
        m_buckets.reset(new Bucket[std::size_t(1) << m_hashBits]);
        // Empty slots hold position 0xFFFFFFFF, which never precedes a position.
        std::memset(m_buckets.get(), 0xFF, sizeof(Bucket) << m_hashBits);
    }

    // Positions from which four bytes can be hashed.
    std::size_t hashLimit() const { return m_size >= 4 ? m_size - 3 : 0; }

    void insert(std::size_t pos) {
        std::uint32_t v = load32(m_in + pos);
        Bucket& b = m_buckets[hash(v)];
        // Shift the older entries down one slot through copies of a fixed
        // size, which compile to a few register moves.
        std::uint32_t keep[kWays - 1];
        std::memcpy(keep, b.position, sizeof keep);
        std::memcpy(b.position + 1, keep, sizeof keep);
        std::memcpy(keep, b.value, sizeof keep);
        std::memcpy(b.value + 1, keep, sizeof keep);
        b.position[0] = std::uint32_t(pos);
        b.value[0] = v;
    }

    // Longest match at `pos` (hashable) among the remembered candidates and
    // `repeatDistance`, which wins ties because it codes cheaper.
    Match find(std::size_t pos, std::uint32_t repeatDistance) const {
        Match best;
        const std::uint32_t cur = load32(m_in + pos);
        const std::size_t maxLength = m_size - pos;
        if (repeatDistance != 0 && repeatDistance <= pos && load32(m_in + pos - repeatDistance) == cur) {
            best = {extend(pos - repeatDistance, pos, maxLength), repeatDistance};
            if (best.length >= m_nice) return best;
        }
        const Bucket& b = m_buckets[hash(cur)];
        for (int i = 0; i < kWays; ++i) {
            if (b.value[i] != cur) continue;
            std::uint32_t c = b.position[i];
            if (c >= pos || pos - c > m_maxDistance) continue;
            if (best.length >= kMinMatch &&
                (best.length >= maxLength || m_in[c + best.length] != m_in[pos + best.length]))
                continue;
            std::uint32_t length = extend(c, pos, maxLength);
            if (length > best.length) best = {length, std::uint32_t(pos - c)};
        }
        if (best.length < kMinMatch) return {};
        return best;
    }

private:
    std::uint32_t hash(std::uint32_t v) const { return (v * 2654435761u) >> (32 - m_hashBits); }

    // Length of the common run at `a` and `b` (a < b), four bytes known equal.
    std::uint32_t extend(std::size_t a, std::size_t b, std::size_t maxLength) const {
        std::size_t len = 4;
        while (len + 8 <= maxLength) {
            std::uint64_t x = load64(m_in + a + len) ^ load64(m_in + b + len);
            if (x != 0) return std::uint32_t(len + (std::countr_zero(x) >> 3));
            len += 8;
        }
        while (len < maxLength && m_in[a + len] == m_in[b + len])
            ++len;
        return std::uint32_t(len);
    }

    const std::uint8_t* m_in;
    std::size_t m_size;
    std::uint32_t m_maxDistance;
    std::uint32_t m_nice;
    int m_hashBits = 14;
    std::unique_ptr<Bucket[]> m_buckets;
};

// Greedy parse with lazy evaluation of the next position. Calls
// sink(literalStart, literalLength, matchLength, distance) for each match and
// once more, with matchLength 0, for the trailing literals (if any).
template <typename Sink> void parse(std::span<const std::uint8_t> in, MatchFinder& finder, Sink&& sink) {
    const std::size_t limit = finder.hashLimit();
    std::size_t pos = 0, literalStart = 0;
    std::uint32_t lastDistance = 0;
    std::size_t misses = 0;
    while (pos < limit) {
        Match m = finder.find(pos, lastDistance);
        finder.insert(pos);
        std::size_t inserted = pos + 1; // every position below is in the table
        if (m.length == 0) {
            // Step faster through data that keeps failing to match; it is
            // almost certainly incompressible there.
            pos += 1 + std::min<std::size_t>(++misses >> 7, 31);
            continue;
        }
        misses = 0;
        // A longer match one byte on is worth a literal.
        while (pos + 1 < limit && m.length < 128) {
            Match next = finder.find(pos + 1, lastDistance);
            finder.insert(pos + 1);
            inserted = pos + 2;
            if (next.length <= m.length) break;
            m = next;
            ++pos;
        }
        sink(literalStart, pos - literalStart, m.length, m.distance);
        lastDistance = m.distance;
        std::size_t end = pos + m.length;
        // Remember the positions inside the match; of a long match the first
        // and last few are enough.
        const std::size_t insertEnd = std::min(end, limit);
        const std::size_t headEnd = std::min(insertEnd, pos + 16);
        for (std::size_t p = inserted; p < headEnd; ++p)
            finder.insert(p);
        for (std::size_t p = std::max({inserted, headEnd, insertEnd >= 16 ? insertEnd - 16 : 0}); p < insertEnd; ++p)
            finder.insert(p);
        pos = end;
        literalStart = pos;
    }
    if (literalStart < in.size()) sink(literalStart, in.size() - literalStart, 0u, 0u);
}

// ---------------------------------------------------------------------------
// Block writers.

void appendRawBlock(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> in) {
    std::size_t at = out.size();
    out.resize(at + 8 + in.size());
    store32(out.data() + at, kMagicRaw);
    store32(out.data() + at + 4, std::uint32_t(in.size()));
    if (!in.empty()) std::memcpy(out.data() + at + 8, in.data(), in.size());
}

void appendEnd(std::vector<std::uint8_t>& out) {
    std::size_t at = out.size();
    out.resize(at + 4);
    store32(out.data() + at, kMagicEnd);
}

// LSB-first bit appender writing straight into a buffer with 8 bytes of slack.
class BitWriter {
public:
    explicit BitWriter(std::uint8_t* p) : m_start(p), m_p(p) {}

    inline void put(std::uint32_t value, int bits) {
        m_acc |= std::uint64_t(value) << m_count;
        m_count += bits;
    }
    inline void flush() {
        store64(m_p, m_acc);
        int bytes = m_count >> 3;
        m_p += bytes;
        m_acc = bytes == 0 ? m_acc : (m_acc >> (8 * bytes));
        m_count &= 7;
    }
    // Pads to a whole byte; returns the byte count and sets the (negative)
    // padding adjustment the decoder needs.
    std::size_t finish(std::int32_t& bits) {
        flush();
        bits = 0;
        if (m_count > 0) {
            store64(m_p, m_acc);
            ++m_p;
            bits = -(8 - m_count);
        }
        return std::size_t(m_p - m_start);
    }

private:
    std::uint8_t* m_start;
    std::uint8_t* m_p;
    std::uint64_t m_acc = 0;
    int m_count = 0;
};

// Scales symbol counts to frequencies summing to exactly `states`, keeping
// every symbol that occurs.
void normalize(const std::uint32_t* counts, int symbols, int states, std::uint16_t* freq) {
    std::uint64_t total = 0;
    for (int s = 0; s < symbols; ++s)
        total += counts[s];
    std::fill(freq, freq + symbols, std::uint16_t(0));
    if (total == 0) {
        freq[0] = std::uint16_t(states);
        return;
    }
    int sum = 0, largest = 0;
    for (int s = 0; s < symbols; ++s) {
        if (counts[s] == 0) continue;
        std::uint64_t scaled = (std::uint64_t(counts[s]) * std::uint64_t(states) * 2 / total + 1) / 2;
        int f = std::max<int>(1, int(scaled));
        freq[s] = std::uint16_t(f);
        sum += f;
        if (f > freq[largest]) largest = s;
    }
    int excess = sum - states;
    if (excess < freq[largest] / 4) {
        freq[largest] = std::uint16_t(freq[largest] - excess);
        return;
    }
    // Take the surplus evenly from the larger symbols, never below 1.
    for (int shift = 3; excess > 0; shift = std::max(shift - 1, 0)) {
        for (int s = 0; s < symbols && excess > 0; ++s) {
            if (freq[s] <= 1) continue;
            int take = std::min((freq[s] - 1) >> shift, excess);
            freq[s] = std::uint16_t(freq[s] - take);
            excess -= take;
        }
    }
}

struct EncoderEntry {
    std::int16_t bits;    // k: bits emitted from the high part of the range
    std::int16_t split;   // states at or above this emit k bits, below k - 1
    std::int16_t deltaHi; // next state offset after emitting k bits
    std::int16_t deltaLo; // next state offset after emitting k - 1 bits
};

void buildEncoderTable(const std::uint16_t* freq, int symbols, int states, EncoderEntry* table) {
    int base = 0;
    for (int s = 0; s < symbols; ++s) {
        int f = freq[s];
        if (f == 0) {
            table[s] = {};
            continue;
        }
        int k = std::countl_zero(std::uint32_t(f)) - std::countl_zero(std::uint32_t(states));
        table[s].bits = std::int16_t(k);
        table[s].split = std::int16_t((f << k) - states);
        table[s].deltaHi = std::int16_t(base - f + (states >> k));
        table[s].deltaLo = std::int16_t(k > 0 ? base - f + (states >> (k - 1)) : 0);
        base += f;
    }
}

// Emits the bits that let the decoder step from the state holding `symbol`
// to `state`, and moves `state` to that earlier state.
inline void encodeSymbol(std::int32_t& state, const EncoderEntry& e, BitWriter& out) {
    if (state >= e.split) {
        out.put(std::uint32_t(state) & ((1u << e.bits) - 1), e.bits);
        state = e.deltaHi + (state >> e.bits);
    } else {
        int k = e.bits - 1;
        out.put(std::uint32_t(state) & ((1u << k) - 1), k);
        state = e.deltaLo + (state >> k);
    }
}

int lSymbol(std::uint32_t v) {
    if (v < 16) return int(v);
    if (v < 20) return 16;
    if (v < 28) return 17;
    if (v < 60) return 18;
    return 19;
}
int mSymbol(std::uint32_t v) {
    if (v < 16) return int(v);
    if (v < 24) return 16;
    if (v < 56) return 17;
    if (v < 312) return 18;
    return 19;
}
// Distances group four symbols per extra bit; with u = v + 4 the group is
// bit_width(u) - 3 and the position inside it the next two bits.
int dSymbol(std::uint32_t v) {
    std::uint32_t u = v + 4;
    int g = std::bit_width(u) - 3;
    return 4 * g + int(u >> g) - 4;
}

// One prefix code of a frequency in a v2 header: (code, length).
std::pair<std::uint32_t, int> frequencyCode(std::uint32_t v) {
    if (v == 0) return {0, 2};
    if (v == 1) return {2, 2};
    if (v == 2) return {1, 3};
    if (v == 3) return {5, 3};
    if (v < 8) return {3 + 8 * (v - 4), 5};
    if (v < 24) return {7 + 16 * (v - 8), 8};
    return {15 + 16 * (v - 24), 14};
}

struct Triple {
    std::uint32_t l, m, d;
};

// Collects triples and literals for one v2 block at a time and writes the
// block when a format limit would be passed.
class FseBlockWriter {
public:
    explicit FseBlockWriter(std::vector<std::uint8_t>& out) : m_out(out) {
        m_literals.reserve(kMaxLiteralsPerBlock);
        m_triples.reserve(kMaxMatchesPerBlock);
    }

    // Literals then a match of any length; matchLength 0 means literals only.
    void add(const std::uint8_t* literals, std::size_t literalLength, std::uint32_t matchLength,
             std::uint32_t distance) {
        // Runs longer than one triple can carry ride on literal-only triples
        // that repeat the last distance, which costs almost nothing.
        while (literalLength > kMaxL || (matchLength == 0 && literalLength > 0)) {
            std::size_t l = std::min<std::size_t>(literalLength, kMaxL);
            push(literals, l, 0, m_lastDistance);
            literals += l;
            literalLength -= l;
        }
        if (matchLength == 0) return;
        m_lastDistance = distance;
        std::uint32_t m = std::min(matchLength, kMaxM);
        push(literals, literalLength, m, distance);
        matchLength -= m;
        while (matchLength > 0) {
            m = std::min(matchLength, kMaxM);
            push(nullptr, 0, m, distance);
            matchLength -= m;
        }
    }

    void finish() { flush(); }

private:
    void push(const std::uint8_t* literals, std::size_t l, std::uint32_t m, std::uint32_t d) {
        if (m_triples.size() == kMaxMatchesPerBlock || m_literals.size() + l > kMaxLiteralsPerBlock) flush();
        m_literals.insert(m_literals.end(), literals, literals + l);
        m_triples.push_back({std::uint32_t(l), m, d});
        m_rawBytes += l + m;
    }

    void flush();

    std::vector<std::uint8_t>& m_out;
    std::vector<std::uint8_t> m_literals;
    std::vector<Triple> m_triples;
    std::size_t m_rawBytes = 0;
    // Any distance already used is valid for a literal-only triple later on,
    // and 1 is valid once a literal has been written.
    std::uint32_t m_lastDistance = 1;
};

void FseBlockWriter::flush() {
    if (m_triples.empty()) return;
    while (m_literals.size() % 4 != 0)
        m_literals.push_back(0);
    const std::size_t nLiterals = m_literals.size();
    const std::size_t nMatches = m_triples.size();

    // Distances equal to the previous triple's become the cheap repeat code.
    std::uint32_t previous = 0;
    for (Triple& t : m_triples) {
        std::uint32_t d = t.d;
        t.d = d == previous ? 0 : d;
        previous = d;
    }

    std::uint32_t lCounts[kLSymbols] = {}, mCounts[kMSymbols] = {}, dCounts[kDSymbols] = {};
    std::uint32_t literalCounts[kLiteralSymbols] = {};
    for (const Triple& t : m_triples) {
        ++lCounts[lSymbol(t.l)];
        ++mCounts[mSymbol(t.m)];
        ++dCounts[dSymbol(t.d)];
    }
    for (std::uint8_t b : m_literals)
        ++literalCounts[b];

    std::uint16_t freq[kLSymbols + kMSymbols + kDSymbols + kLiteralSymbols];
    std::uint16_t* lFreq = freq;
    std::uint16_t* mFreq = lFreq + kLSymbols;
    std::uint16_t* dFreq = mFreq + kMSymbols;
    std::uint16_t* literalFreq = dFreq + kDSymbols;
    normalize(lCounts, kLSymbols, kLStates, lFreq);
    normalize(mCounts, kMSymbols, kMStates, mFreq);
    normalize(dCounts, kDSymbols, kDStates, dFreq);
    normalize(literalCounts, kLiteralSymbols, kLiteralStates, literalFreq);

    EncoderEntry lTable[kLSymbols], mTable[kMSymbols], dTable[kDSymbols], literalTable[kLiteralSymbols];
    buildEncoderTable(lFreq, kLSymbols, kLStates, lTable);
    buildEncoderTable(mFreq, kMSymbols, kMStates, mTable);
    buildEncoderTable(dFreq, kDSymbols, kDStates, dTable);
    buildEncoderTable(literalFreq, kLiteralSymbols, kLiteralStates, literalTable);

    // Worst case: 630 table bytes, 10 bits per literal, 54 bits per triple.
    const std::size_t at = m_out.size();
    const std::size_t bound = kV2FixedHeaderSize + 640 + nLiterals * 10 / 8 + 16 + kLmdPadding + nMatches * 7 + 16;
    m_out.resize(at + bound);
    std::uint8_t* block = m_out.data() + at;

    // Frequency tables.
    std::size_t tableBytes;
    {
        BitWriter w(block + kV2FixedHeaderSize);
        for (std::uint16_t f : freq) {
            auto [code, length] = frequencyCode(f);
            w.put(code, length);
            w.flush();
        }
        std::int32_t unused;
        tableBytes = w.finish(unused);
    }
    const std::size_t headerSize = kV2FixedHeaderSize + tableBytes;

    // Literals, last group first, so the decoder meets them in order.
    std::int32_t literalBits;
    std::int32_t ls[4] = {0, 0, 0, 0};
    std::uint8_t* literalPayload = block + headerSize;
    std::size_t literalBytes;
    {
        BitWriter w(literalPayload);
        for (std::size_t g = nLiterals; g > 0; g -= 4) {
            encodeSymbol(ls[3], literalTable[m_literals[g - 1]], w);
            encodeSymbol(ls[2], literalTable[m_literals[g - 2]], w);
            encodeSymbol(ls[1], literalTable[m_literals[g - 3]], w);
            encodeSymbol(ls[0], literalTable[m_literals[g - 4]], w);
            w.flush();
        }
        literalBytes = w.finish(literalBits);
    }

    // Triples, last first, after the zero bytes the L/M/D payload opens with.
    std::int32_t lmdBits;
    std::int32_t lState = 0, mState = 0, dState = 0;
    std::uint8_t* lmdPayload = literalPayload + literalBytes;
    std::size_t lmdBytes;
    {
        std::memset(lmdPayload, 0, kLmdPadding);
        BitWriter w(lmdPayload + kLmdPadding);
        for (std::size_t i = nMatches; i > 0; --i) {
            const Triple& t = m_triples[i - 1];
            int ds = dSymbol(t.d), ms = mSymbol(t.m), lsym = lSymbol(t.l);
            w.put(t.d - std::uint32_t(kDBase[ds]), kDExtraBits[ds]);
            encodeSymbol(dState, dTable[ds], w);
            w.put(t.m - std::uint32_t(kMBase[ms]), kMExtraBits[ms]);
            encodeSymbol(mState, mTable[ms], w);
            w.put(t.l - std::uint32_t(kLBase[lsym]), kLExtraBits[lsym]);
            encodeSymbol(lState, lTable[lsym], w);
            w.flush();
        }
        lmdBytes = kLmdPadding + w.finish(lmdBits);
    }

    std::uint64_t w0 = std::uint64_t(nLiterals) | (std::uint64_t(literalBytes) << 20) |
                       (std::uint64_t(nMatches) << 40) | (std::uint64_t(literalBits + 7) << 60);
    std::uint64_t w1 = std::uint64_t(ls[0]) | (std::uint64_t(ls[1]) << 10) | (std::uint64_t(ls[2]) << 20) |
                       (std::uint64_t(ls[3]) << 30) | (std::uint64_t(lmdBytes) << 40) |
                       (std::uint64_t(lmdBits + 7) << 60);
    std::uint64_t w2 = std::uint64_t(headerSize) | (std::uint64_t(lState) << 32) | (std::uint64_t(mState) << 42) |
                       (std::uint64_t(dState) << 52);
    store32(block, kMagicV2);
    store32(block + 4, std::uint32_t(m_rawBytes));
    store64(block + 8, w0);
    store64(block + 16, w1);
    store64(block + 24, w2);
    m_out.resize(at + headerSize + literalBytes + lmdBytes);

    m_literals.clear();
    m_triples.clear();
    m_rawBytes = 0;
}

// ---------------------------------------------------------------------------
// LZVN.

class LzvnWriter {
public:
    explicit LzvnWriter(std::vector<std::uint8_t>& out) : m_out(out) {}

    void add(const std::uint8_t* literals, std::size_t literalLength, std::uint32_t matchLength,
             std::uint32_t distance) {
        // Up to three literals ride on the match instruction; keep them there
        // when that saves a byte or there is nothing else to write.
        std::size_t riders = 0;
        if (matchLength > 0) {
            if (literalLength <= 3) {
                riders = literalLength;
            } else if (literalLength >= 16 && literalLength <= 18) {
                riders = literalLength - 15;
            }
        }
        writeLiterals(literals, literalLength - riders);
        if (matchLength > 0) writeMatch(literals + literalLength - riders, riders, matchLength, distance);
    }

    void finish() {
        static constexpr std::uint8_t kEnd[8] = {0x06, 0, 0, 0, 0, 0, 0, 0};
        m_out.insert(m_out.end(), kEnd, kEnd + 8);
    }

private:
    void writeLiterals(const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            std::size_t chunk = std::min<std::size_t>(n, 271);
            if (chunk < 16) {
                m_out.push_back(std::uint8_t(0xE0 | chunk));
            } else {
                m_out.push_back(0xE0);
                m_out.push_back(std::uint8_t(chunk - 16));
            }
            m_out.insert(m_out.end(), p, p + chunk);
            p += chunk;
            n -= chunk;
        }
    }

    void writeMatch(const std::uint8_t* riders, std::size_t l, std::uint32_t m, std::uint32_t d) {
        std::uint32_t first = 0;
        const std::uint32_t shortLimit = std::uint32_t(10 - 2 * l);
        if (d == m_distance && l == 0) {
            first = 0; // the whole match continues the current distance
        } else if (d == m_distance) {
            first = std::min(m, shortLimit);
            m_out.push_back(std::uint8_t((l << 6) | ((first - 3) << 3) | 6));
            m_out.insert(m_out.end(), riders, riders + l);
        } else if (d < 1536) {
            first = std::min(m, shortLimit);
            m_out.push_back(std::uint8_t((l << 6) | ((first - 3) << 3) | (d >> 8)));
            m_out.push_back(std::uint8_t(d & 0xFF));
            m_out.insert(m_out.end(), riders, riders + l);
        } else if (d < 16384 && m <= 34 && m > shortLimit) {
            first = m;
            std::uint32_t w = (d << 2) | ((m - 3) & 3);
            m_out.push_back(std::uint8_t(0xA0 | (l << 3) | ((m - 3) >> 2)));
            m_out.push_back(std::uint8_t(w & 0xFF));
            m_out.push_back(std::uint8_t(w >> 8));
            m_out.insert(m_out.end(), riders, riders + l);
        } else {
            first = std::min(m, shortLimit);
            m_out.push_back(std::uint8_t((l << 6) | ((first - 3) << 3) | 7));
            m_out.push_back(std::uint8_t(d & 0xFF));
            m_out.push_back(std::uint8_t(d >> 8));
            m_out.insert(m_out.end(), riders, riders + l);
        }
        m_distance = d;
        std::uint32_t rest = m - first;
        while (rest > 15) {
            std::uint32_t chunk = std::min<std::uint32_t>(rest, 271);
            m_out.push_back(0xF0);
            m_out.push_back(std::uint8_t(chunk - 16));
            rest -= chunk;
        }
        if (rest > 0) m_out.push_back(std::uint8_t(0xF0 | rest));
    }

    std::vector<std::uint8_t>& m_out;
    std::uint32_t m_distance = 0; // none yet in this block
};

// One LZVN block (header, instructions, end instruction), or nothing when it
// would not be smaller than the input.
bool appendLzvnBlock(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> in) {
    std::vector<std::uint8_t> payload;
    payload.reserve(in.size() + in.size() / 8 + 16);
    LzvnWriter writer(payload);
    MatchFinder finder(in, kMaxLzvnD, 128);
    parse(in, finder, [&](std::size_t start, std::size_t literalLength, std::uint32_t m, std::uint32_t d) {
        writer.add(in.data() + start, literalLength, m, d);
    });
    writer.finish();
    if (payload.size() >= in.size()) return false;
    std::size_t at = out.size();
    out.resize(at + 12);
    store32(out.data() + at, kMagicLzvn);
    store32(out.data() + at + 4, std::uint32_t(in.size()));
    store32(out.data() + at + 8, std::uint32_t(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return true;
}

} // namespace

std::vector<std::uint8_t> encode(std::span<const std::uint8_t> input) {
    std::vector<std::uint8_t> out;
    out.reserve(input.size() + input.size() / 64 + 64);
    if (input.size() < kMinLzvnInput) {
        appendRawBlock(out, input);
    } else if (input.size() > kMaxMatchedInput) {
        // The match finder indexes positions with 32-bit integers; inputs this
        // large are stored in raw blocks instead.
        for (std::size_t at = 0; at < input.size(); at += kMaxMatchedInput)
            appendRawBlock(out, input.subspan(at, std::min(kMaxMatchedInput, input.size() - at)));
    } else if (input.size() < kMinFseInput) {
        if (!appendLzvnBlock(out, input)) appendRawBlock(out, input);
    } else {
        FseBlockWriter writer(out);
        MatchFinder finder(input, kMaxD, 256);
        parse(input, finder, [&](std::size_t start, std::size_t literalLength, std::uint32_t m, std::uint32_t d) {
            writer.add(input.data() + start, literalLength, m, d);
        });
        writer.finish();
    }
    appendEnd(out);
    return out;
}

} // namespace kestrovel::lzfse
