// Stream decoder. Every length, distance, state and table read from the
// stream is checked before use; the decoder never reads outside the input nor
// writes outside the output it was given.

#include "lzfse/Lzfse.h"
#include "lzfse/LzfseFormat.h"

#include <algorithm>
#include <bit>
#include <memory>

namespace kestrovel::lzfse {
namespace {

using namespace detail;

// Extra room asked of a growing output so match and literal copies can move
// 16 bytes at a time without a bounds check per byte.
constexpr std::size_t kCopySlack = 64;
// Wide copies may write this far past the bytes they own.
constexpr std::size_t kCopyOverrun = 32;
// The densest LZVN instruction (a 2-byte long match) yields 271 bytes, so a
// payload can never honestly claim more than this many bytes per byte.
constexpr std::uint64_t kMaxLzvnExpansion = 136;

// ---------------------------------------------------------------------------
// Output sinks: a contiguous buffer holding the whole decoded stream so far.

struct SpanSink {
    std::uint8_t* data;
    std::size_t cap;

    DecodeStatus reserve(std::size_t needed) { return needed <= cap ? DecodeStatus::ok : DecodeStatus::outputTooSmall; }
};

struct VectorSink {
    std::vector<std::uint8_t>& vec;
    std::size_t maxOutput;
    std::uint8_t* data = nullptr;
    std::size_t cap = 0;

    DecodeStatus reserve(std::size_t needed) {
        if (needed > maxOutput) return DecodeStatus::tooLarge;
        if (needed + kCopySlack > vec.size()) {
            // Grow geometrically, but never far past what the caller allows.
            std::size_t ceiling = maxOutput > SIZE_MAX - kCopySlack ? SIZE_MAX : maxOutput + kCopySlack;
            std::size_t doubled = vec.size() > SIZE_MAX / 2 ? SIZE_MAX : vec.size() * 2;
            vec.resize(std::max(needed + kCopySlack, std::min(doubled, ceiling)));
        }
        data = vec.data();
        cap = vec.size();
        return DecodeStatus::ok;
    }
};

// ---------------------------------------------------------------------------
// Copies. `fast` is only passed when at least kCopyOverrun bytes of the
// buffer lie past the end of the copy.

inline void copyLiterals(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, bool fast) {
    if (fast) {
        for (std::size_t i = 0; i < n; i += 16)
            std::memcpy(dst + i, src + i, 16);
    } else {
        std::memcpy(dst, src, n);
    }
}

// Copies `n` bytes from `distance` back, byte by byte as far as the result is
// concerned: overlapping copies repeat the pattern.
inline void copyMatch(std::uint8_t* dst, std::size_t distance, std::size_t n, bool fast) {
    const std::uint8_t* src = dst - distance;
    if (!fast) {
        for (std::size_t i = 0; i < n; ++i)
            dst[i] = src[i];
        return;
    }
    if (distance >= 16) {
        for (std::size_t i = 0; i < n; i += 16)
            std::memcpy(dst + i, src + i, 16);
    } else if (distance >= 8) {
        for (std::size_t i = 0; i < n; i += 8)
            std::memcpy(dst + i, src + i, 8);
    } else {
        // Lay down one whole multiple of the period that is at least 8 bytes,
        // then repeat it 8 bytes at a time from that larger distance.
        std::size_t period = distance * ((8 + distance - 1) / distance);
        std::size_t i = 0;
        for (; i < period && i < n; ++i)
            dst[i] = src[i];
        for (; i < n; i += 8)
            std::memcpy(dst + i, dst + i - period, 8);
    }
}

// ---------------------------------------------------------------------------
// Backward bit reader over one payload: the last bit written is read first.
// Never touches a byte outside [start, start + size).

class BackwardBits {
public:
    // `bits` is the header's end adjustment (-7..0): the top -bits bits of the
    // last byte are padding and must be zero.
    bool init(const std::uint8_t* start, std::size_t size, std::int32_t bits) {
        m_start = start;
        m_p = start + size;
        if (bits < -7 || bits > 0) return false;
        if (size == 0) return bits == 0;
        refill();
        int pad = -bits;
        if (pad > 0) {
            if (((m_acc >> (m_count - pad)) & ((std::uint64_t(1) << pad) - 1)) != 0) return false;
            m_count -= pad;
        }
        return true;
    }

    // Tops the accumulator up to at least 56 bits while bytes remain.
    inline void refill() {
        if (m_p - m_start >= 8) {
            int n = (63 - m_count) >> 3;
            if (n > 0) {
                std::uint64_t v = load64(m_p - 8);
                m_p -= n;
                m_acc = (m_acc << (8 * n)) | (v >> (64 - 8 * n));
                m_count += 8 * n;
            }
        } else {
            while (m_count <= 55 && m_p > m_start) {
                --m_p;
                m_acc = (m_acc << 8) | *m_p;
                m_count += 8;
            }
        }
    }

    // Takes the next k (0..32) bits. Unless `Checked` is false, which the
    // caller may only pass when it knows enough bits are buffered, reading past
    // the payload start marks the reader bad and yields 0.
    template <bool Checked = true> inline std::uint32_t pull(int k) {
        if constexpr (Checked) {
            if (k > m_count) [[unlikely]] {
                m_bad = true;
                return 0;
            }
        }
        m_count -= k;
        return static_cast<std::uint32_t>((m_acc >> m_count) & ((std::uint64_t(1) << k) - 1));
    }

    // Takes the next k bits, `mask` being (1 << k) - 1; only when the caller
    // knows enough bits are buffered.
    inline std::uint32_t pullMasked(int k, std::uint32_t mask) {
        m_count -= k;
        return static_cast<std::uint32_t>(m_acc >> m_count) & mask;
    }

    // Bits buffered since the last refill.
    int buffered() const { return m_count; }

    bool bad() const { return m_bad; }

private:
    const std::uint8_t* m_start = nullptr;
    const std::uint8_t* m_p = nullptr;
    std::uint64_t m_acc = 0;
    int m_count = 0;
    bool m_bad = false;
};

// ---------------------------------------------------------------------------
// FSE decoding tables.

struct LiteralEntry {
    std::uint8_t bits;
    std::uint8_t symbol;
    std::int16_t delta;
    std::uint32_t mask; // (1 << bits) - 1
};

struct ValueEntry {
    std::uint8_t totalBits; // state bits + extra bits
    std::uint8_t valueBits; // extra bits
    std::int16_t delta;
    std::int32_t base;
};

// Walks the states of each symbol as the format lays them out: contiguous
// runs in symbol order, the first `j0` states of a run using one more bit.
template <typename Emit> void forEachState(int states, const std::uint16_t* freq, int symbols, Emit emit) {
    int state = 0;
    for (int s = 0; s < symbols; ++s) {
        int f = freq[s];
        if (f == 0) continue;
        int k = std::countl_zero(std::uint32_t(f)) - std::countl_zero(std::uint32_t(states));
        int j0 = ((2 * states) >> k) - f;
        for (int j = 0; j < f; ++j, ++state) {
            if (j < j0) {
                emit(state, s, k, ((f + j) << k) - states);
            } else {
                emit(state, s, k - 1, (j - j0) << (k - 1));
            }
        }
    }
}

// A table must cover exactly its states when the block uses it; an unused
// table may be short but never over-full.
bool checkFrequencies(const std::uint16_t* freq, int symbols, int states, bool used) {
    int sum = 0;
    for (int s = 0; s < symbols; ++s)
        sum += freq[s];
    return used ? sum == states : sum <= states;
}

void buildLiteralTable(const std::uint16_t* freq, LiteralEntry* table) {
    forEachState(kLiteralStates, freq, kLiteralSymbols, [&](int state, int symbol, int bits, int delta) {
        table[state] = {std::uint8_t(bits), std::uint8_t(symbol), std::int16_t(delta), (1u << bits) - 1};
    });
}

void buildValueTable(const std::uint16_t* freq, int symbols, int states, const std::uint8_t* extraBits,
                     const std::int32_t* base, ValueEntry* table) {
    forEachState(states, freq, symbols, [&](int state, int symbol, int bits, int delta) {
        table[state] = {std::uint8_t(bits + extraBits[symbol]), extraBits[symbol], std::int16_t(delta), base[symbol]};
    });
}

template <bool Checked>
inline void decodeLiteral(const LiteralEntry* table, std::int32_t& state, std::uint8_t& out, BackwardBits& in) {
    const LiteralEntry e = table[state];
    out = e.symbol;
    if constexpr (Checked) {
        state = e.delta + std::int32_t(in.pull(e.bits));
    } else {
        state = e.delta + std::int32_t(in.pullMasked(e.bits, e.mask));
    }
}

template <bool Checked>
inline std::int32_t decodeValue(const ValueEntry* table, std::int32_t& state, BackwardBits& in) {
    const ValueEntry e = table[state];
    std::uint32_t bits = in.template pull<Checked>(e.totalBits);
    state = e.delta + std::int32_t(bits >> e.valueBits);
    return e.base + std::int32_t(bits & ((std::uint32_t(1) << e.valueBits) - 1));
}

// ---------------------------------------------------------------------------
// LZFSE block header in its expanded (v1) form.

struct BlockHeader {
    std::uint32_t nRawBytes = 0;
    std::uint32_t nLiterals = 0;
    std::uint32_t nMatches = 0;
    std::uint32_t nLiteralPayloadBytes = 0;
    std::uint32_t nLmdPayloadBytes = 0;
    std::int32_t literalBits = 0;
    std::int32_t lmdBits = 0;
    std::uint32_t literalState[4] = {};
    std::uint32_t lState = 0, mState = 0, dState = 0;
    // l_freq, m_freq, d_freq, literal_freq, in stream order.
    std::uint16_t freq[kLSymbols + kMSymbols + kDSymbols + kLiteralSymbols] = {};

    const std::uint16_t* lFreq() const { return freq; }
    const std::uint16_t* mFreq() const { return freq + kLSymbols; }
    const std::uint16_t* dFreq() const { return freq + kLSymbols + kMSymbols; }
    const std::uint16_t* literalFreq() const { return freq + kLSymbols + kMSymbols + kDSymbols; }
};
constexpr int kFrequencyCount = kLSymbols + kMSymbols + kDSymbols + kLiteralSymbols;

inline std::uint16_t load16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Unpacks the fixed fields of a v1 header (all but the frequencies); `p`
// must hold kV1HeaderSize bytes.
void readV1Fields(const std::uint8_t* p, BlockHeader& h) {
    h.nRawBytes = load32(p + 4);
    h.nLiterals = load32(p + 12);
    h.nMatches = load32(p + 16);
    h.nLiteralPayloadBytes = load32(p + 20);
    h.nLmdPayloadBytes = load32(p + 24);
    h.literalBits = static_cast<std::int32_t>(load32(p + 28));
    for (int i = 0; i < 4; ++i)
        h.literalState[i] = load16(p + 32 + 2 * i);
    h.lmdBits = static_cast<std::int32_t>(load32(p + 40));
    h.lState = load16(p + 44);
    h.mState = load16(p + 46);
    h.dState = load16(p + 48);
}

// Unpacks the fixed fields of a v2 header and returns its stated header size;
// `p` must hold kV2FixedHeaderSize bytes.
std::size_t readV2Fields(const std::uint8_t* p, BlockHeader& h) {
    h.nRawBytes = load32(p + 4);
    std::uint64_t w0 = load64(p + 8), w1 = load64(p + 16), w2 = load64(p + 24);
    h.nLiterals = std::uint32_t(w0 & 0xFFFFF);
    h.nLiteralPayloadBytes = std::uint32_t((w0 >> 20) & 0xFFFFF);
    h.nMatches = std::uint32_t((w0 >> 40) & 0xFFFFF);
    h.literalBits = std::int32_t((w0 >> 60) & 7) - 7;
    for (int i = 0; i < 4; ++i)
        h.literalState[i] = std::uint32_t((w1 >> (10 * i)) & 0x3FF);
    h.nLmdPayloadBytes = std::uint32_t((w1 >> 40) & 0xFFFFF);
    h.lmdBits = std::int32_t((w1 >> 60) & 7) - 7;
    h.lState = std::uint32_t((w2 >> 32) & 0x3FF);
    h.mState = std::uint32_t((w2 >> 42) & 0x3FF);
    h.dState = std::uint32_t((w2 >> 52) & 0x3FF);
    return std::size_t(w2 & 0xFFFFFFFF);
}

// Reads the 360 prefix-coded frequencies of a v2 header. The codes must fill
// the table bytes exactly (fewer than 8 bits left over).
bool readV2Frequencies(const std::uint8_t* p, std::size_t size, std::uint16_t* freq) {
    if (size == 0) {
        std::fill(freq, freq + kFrequencyCount, std::uint16_t(0));
        return true;
    }
    const std::uint64_t totalBits = std::uint64_t(size) * 8;
    std::uint64_t acc = 0;
    int count = 0;
    std::size_t next = 0;
    std::uint64_t used = 0;
    for (int i = 0; i < kFrequencyCount; ++i) {
        while (count <= 56) {
            std::uint64_t byte = next < size ? p[next] : 0;
            ++next;
            acc |= byte << count;
            count += 8;
        }
        std::uint32_t b = static_cast<std::uint32_t>(acc);
        int length;
        std::uint32_t value;
        if ((b & 1) == 0) {
            length = 2;
            value = (b >> 1) & 1;
        } else if ((b & 3) == 1) {
            length = 3;
            value = 2 + ((b >> 2) & 1);
        } else if ((b & 7) == 3) {
            length = 5;
            value = 4 + ((b >> 3) & 3);
        } else if ((b & 15) == 7) {
            length = 8;
            value = 8 + ((b >> 4) & 15);
        } else {
            length = 14;
            value = 24 + ((b >> 4) & 1023);
        }
        acc >>= length;
        count -= length;
        used += std::uint64_t(length);
        if (used > totalBits) return false;
        freq[i] = static_cast<std::uint16_t>(value);
    }
    return (used + 7) / 8 == size;
}

// ---------------------------------------------------------------------------

template <typename Sink> class StreamDecoder {
public:
    StreamDecoder(std::span<const std::uint8_t> input, Sink& sink) : m_in(input), m_sink(sink) {}

    DecodeStatus run(std::size_t& written) {
        for (;;) {
            if (remaining() < 4) return DecodeStatus::truncated;
            std::uint32_t magic = load32(m_in.data() + m_ip);
            DecodeStatus status;
            switch (magic) {
            case kMagicEnd:
                // Whatever follows the end marker is not part of the stream.
                written = m_op;
                return DecodeStatus::ok;
            case kMagicRaw:
                status = rawBlock();
                break;
            case kMagicLzvn:
                status = lzvnBlock();
                break;
            case kMagicV1:
            case kMagicV2:
                status = lzfseBlock(magic == kMagicV2);
                break;
            default:
                return DecodeStatus::corrupt;
            }
            if (status != DecodeStatus::ok) return status;
        }
    }

private:
    std::size_t remaining() const { return m_in.size() - m_ip; }

    // Makes room for a block of `n` bytes; its bytes may never pass the end.
    DecodeStatus reserveBlock(std::uint64_t n) {
        if (n > std::uint64_t(SIZE_MAX) - m_op) return DecodeStatus::tooLarge;
        return m_sink.reserve(m_op + std::size_t(n));
    }

    // True when a write ending at `end` leaves room for wide copies.
    bool roomy(std::size_t end) const { return end + kCopyOverrun <= m_sink.cap; }

    DecodeStatus rawBlock() {
        if (remaining() < 8) return DecodeStatus::truncated;
        const std::uint8_t* h = m_in.data() + m_ip;
        std::uint32_t n = load32(h + 4);
        if (remaining() - 8 < n) return DecodeStatus::truncated;
        if (auto s = reserveBlock(n); s != DecodeStatus::ok) return s;
        if (n > 0) std::memcpy(m_sink.data + m_op, h + 8, n);
        m_op += n;
        m_ip += 8 + std::size_t(n);
        return DecodeStatus::ok;
    }

    DecodeStatus lzvnBlock() {
        if (remaining() < 12) return DecodeStatus::truncated;
        const std::uint8_t* h = m_in.data() + m_ip;
        std::uint32_t nRaw = load32(h + 4);
        std::uint32_t nPayload = load32(h + 8);
        if (remaining() - 12 < nPayload) return DecodeStatus::truncated;
        if (nRaw == 0 || nRaw > std::uint64_t(nPayload) * kMaxLzvnExpansion) return DecodeStatus::corrupt;
        if (auto s = reserveBlock(nRaw); s != DecodeStatus::ok) return s;
        DecodeStatus status = lzvnPayload(h + 12, nPayload, m_op + nRaw);
        if (status != DecodeStatus::ok) return status;
        m_ip += 12 + std::size_t(nPayload);
        return DecodeStatus::ok;
    }

    enum class Op : std::uint8_t { smlD, medD, lrgD, preD, smlM, lrgM, smlL, lrgL, nop, eos, undefined };

    static constexpr std::array<Op, 256> makeOpTable() {
        std::array<Op, 256> t{};
        for (int b = 0; b < 256; ++b) {
            Op op;
            if (b == 0x06) {
                op = Op::eos;
            } else if (b == 0x0E || b == 0x16) {
                op = Op::nop;
            } else if (b == 0x1E || b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || (b >= 0x70 && b <= 0x7F) ||
                       (b >= 0xD0 && b <= 0xDF)) {
                op = Op::undefined;
            } else if (b >= 0xA0 && b <= 0xBF) {
                op = Op::medD;
            } else if (b == 0xE0) {
                op = Op::lrgL;
            } else if (b >= 0xE1 && b <= 0xEF) {
                op = Op::smlL;
            } else if (b == 0xF0) {
                op = Op::lrgM;
            } else if (b >= 0xF1) {
                op = Op::smlM;
            } else if ((b & 7) == 7) {
                op = Op::lrgD;
            } else if ((b & 7) == 6) {
                op = Op::preD;
            } else {
                op = Op::smlD;
            }
            t[b] = op;
        }
        return t;
    }
    static constexpr std::array<Op, 256> kOps = makeOpTable();

    DecodeStatus lzvnPayload(const std::uint8_t* payload, std::size_t size, std::size_t blockEnd) {
        std::uint8_t* out = m_sink.data;
        std::size_t ip = 0;
        std::size_t op = m_op;
        std::size_t distance = 0; // no distance yet in this block
        for (;;) {
            if (ip >= size) return DecodeStatus::corrupt; // no end-of-stream instruction
            const std::uint8_t* p = payload + ip;
            const std::size_t avail = size - ip;
            const std::uint8_t b = p[0];
            std::size_t fixed = 1, literals = 0, match = 0;
            std::size_t newDistance = 0;
            bool setsDistance = false;
            switch (kOps[b]) {
            case Op::eos:
                if (avail != 8 || op != blockEnd) return DecodeStatus::corrupt;
                m_op = op;
                return DecodeStatus::ok;
            case Op::nop:
                ip += 1;
                continue;
            case Op::undefined:
                return DecodeStatus::corrupt;
            case Op::smlD:
                fixed = 2;
                if (avail < fixed) return DecodeStatus::corrupt;
                literals = b >> 6;
                match = ((b >> 3) & 7) + 3;
                newDistance = (std::size_t(b & 7) << 8) | p[1];
                setsDistance = true;
                break;
            case Op::medD: {
                fixed = 3;
                if (avail < fixed) return DecodeStatus::corrupt;
                std::uint32_t w = load16(p + 1);
                literals = (b >> 3) & 3;
                match = ((std::size_t(b & 7) << 2) | (w & 3)) + 3;
                newDistance = w >> 2;
                setsDistance = true;
                break;
            }
            case Op::lrgD:
                fixed = 3;
                if (avail < fixed) return DecodeStatus::corrupt;
                literals = b >> 6;
                match = ((b >> 3) & 7) + 3;
                newDistance = load16(p + 1);
                setsDistance = true;
                break;
            case Op::preD:
                literals = b >> 6;
                match = ((b >> 3) & 7) + 3;
                break;
            case Op::smlM:
                match = b & 15;
                break;
            case Op::lrgM:
                fixed = 2;
                if (avail < fixed) return DecodeStatus::corrupt;
                match = std::size_t(p[1]) + 16;
                break;
            case Op::smlL:
                literals = b & 15;
                break;
            case Op::lrgL:
                fixed = 2;
                if (avail < fixed) return DecodeStatus::corrupt;
                literals = std::size_t(p[1]) + 16;
                break;
            }
            if (avail - fixed < literals) return DecodeStatus::corrupt;
            if (blockEnd - op < literals + match) return DecodeStatus::corrupt;
            const bool fast = roomy(op + literals + match);
            if (literals > 0) {
                if (fast && avail - fixed >= literals + 16) {
                    copyLiterals(out + op, p + fixed, literals, true);
                } else {
                    std::memcpy(out + op, p + fixed, literals);
                }
                op += literals;
            }
            if (setsDistance) distance = newDistance;
            if (match > 0) {
                if (distance == 0 || distance > op) return DecodeStatus::corrupt;
                copyMatch(out + op, distance, match, fast);
                op += match;
            }
            ip += fixed + literals;
        }
    }

    DecodeStatus readHeader(bool v2, BlockHeader& h, std::size_t& headerSize) {
        const std::uint8_t* p = m_in.data() + m_ip;
        if (v2) {
            if (remaining() < kV2FixedHeaderSize) return DecodeStatus::truncated;
            headerSize = readV2Fields(p, h);
            if (headerSize < kV2FixedHeaderSize) return DecodeStatus::corrupt;
            if (remaining() < headerSize) return DecodeStatus::truncated;
            if (!readV2Frequencies(p + kV2FixedHeaderSize, headerSize - kV2FixedHeaderSize, h.freq))
                return DecodeStatus::corrupt;
        } else {
            if (remaining() < kV1HeaderSize) return DecodeStatus::truncated;
            headerSize = kV1HeaderSize;
            readV1Fields(p, h);
            for (int i = 0; i < kFrequencyCount; ++i)
                h.freq[i] = load16(p + 50 + 2 * i);
        }
        if (h.nLiterals > kMaxLiteralsPerBlock || h.nLiterals % 4 != 0 || h.nMatches > kMaxMatchesPerBlock)
            return DecodeStatus::corrupt;
        for (std::uint32_t s : h.literalState)
            if (s >= std::uint32_t(kLiteralStates)) return DecodeStatus::corrupt;
        if (h.lState >= std::uint32_t(kLStates) || h.mState >= std::uint32_t(kMStates) ||
            h.dState >= std::uint32_t(kDStates))
            return DecodeStatus::corrupt;
        if (h.literalBits < -7 || h.literalBits > 0 || h.lmdBits < -7 || h.lmdBits > 0) return DecodeStatus::corrupt;
        const bool literalsUsed = h.nLiterals > 0, lmdUsed = h.nMatches > 0;
        if (!checkFrequencies(h.lFreq(), kLSymbols, kLStates, lmdUsed) ||
            !checkFrequencies(h.mFreq(), kMSymbols, kMStates, lmdUsed) ||
            !checkFrequencies(h.dFreq(), kDSymbols, kDStates, lmdUsed) ||
            !checkFrequencies(h.literalFreq(), kLiteralSymbols, kLiteralStates, literalsUsed))
            return DecodeStatus::corrupt;
        // A block yields at most its literals plus its longest possible matches.
        if (h.nRawBytes > std::uint64_t(h.nLiterals) + std::uint64_t(h.nMatches) * kMaxM) return DecodeStatus::corrupt;
        return DecodeStatus::ok;
    }

    DecodeStatus lzfseBlock(bool v2) {
        BlockHeader h;
        std::size_t headerSize = 0;
        if (auto s = readHeader(v2, h, headerSize); s != DecodeStatus::ok) return s;
        const std::uint64_t blockSize =
            std::uint64_t(headerSize) + h.nLiteralPayloadBytes + std::uint64_t(h.nLmdPayloadBytes);
        if (remaining() < blockSize) return DecodeStatus::truncated;
        if (auto s = reserveBlock(h.nRawBytes); s != DecodeStatus::ok) return s;

        const std::uint8_t* literalPayload = m_in.data() + m_ip + headerSize;
        const std::uint8_t* lmdPayload = literalPayload + h.nLiteralPayloadBytes;

        if (!m_literals) m_literals = std::make_unique<std::uint8_t[]>(kMaxLiteralsPerBlock + kCopySlack);
        std::uint8_t* lit = m_literals.get();

        if (h.nLiterals > 0) {
            buildLiteralTable(h.literalFreq(), m_literalTable);
            BackwardBits in;
            if (!in.init(literalPayload, h.nLiteralPayloadBytes, h.literalBits)) return DecodeStatus::corrupt;
            std::int32_t s0 = std::int32_t(h.literalState[0]), s1 = std::int32_t(h.literalState[1]),
                         s2 = std::int32_t(h.literalState[2]), s3 = std::int32_t(h.literalState[3]);
            const LiteralEntry* t = m_literalTable;
            for (std::uint32_t i = 0; i < h.nLiterals; i += 4) {
                in.refill();
                // Four literals take at most 40 bits.
                if (in.buffered() >= 40) [[likely]] {
                    decodeLiteral<false>(t, s0, lit[i], in);
                    decodeLiteral<false>(t, s1, lit[i + 1], in);
                    decodeLiteral<false>(t, s2, lit[i + 2], in);
                    decodeLiteral<false>(t, s3, lit[i + 3], in);
                } else {
                    decodeLiteral<true>(t, s0, lit[i], in);
                    decodeLiteral<true>(t, s1, lit[i + 1], in);
                    decodeLiteral<true>(t, s2, lit[i + 2], in);
                    decodeLiteral<true>(t, s3, lit[i + 3], in);
                }
            }
            if (in.bad()) return DecodeStatus::corrupt;
        }

        const std::size_t blockEnd = m_op + h.nRawBytes;
        std::size_t op = m_op;
        if (h.nMatches > 0) {
            buildValueTable(h.lFreq(), kLSymbols, kLStates, kLExtraBits.data(), kLBase.data(), m_lTable);
            buildValueTable(h.mFreq(), kMSymbols, kMStates, kMExtraBits.data(), kMBase.data(), m_mTable);
            buildValueTable(h.dFreq(), kDSymbols, kDStates, kDExtraBits.data(), kDBase.data(), m_dTable);
            BackwardBits in;
            if (!in.init(lmdPayload, h.nLmdPayloadBytes, h.lmdBits)) return DecodeStatus::corrupt;
            std::int32_t ls = std::int32_t(h.lState), ms = std::int32_t(h.mState), ds = std::int32_t(h.dState);
            std::size_t previousDistance = 0; // none yet in this block
            std::size_t litPos = 0;
            std::uint8_t* out = m_sink.data;
            for (std::uint32_t t = 0; t < h.nMatches; ++t) {
                in.refill();
                std::size_t l, m, d;
                // One triple takes at most 54 bits.
                if (in.buffered() >= 54) [[likely]] {
                    l = std::size_t(decodeValue<false>(m_lTable, ls, in));
                    m = std::size_t(decodeValue<false>(m_mTable, ms, in));
                    d = std::size_t(decodeValue<false>(m_dTable, ds, in));
                } else {
                    l = std::size_t(decodeValue<true>(m_lTable, ls, in));
                    m = std::size_t(decodeValue<true>(m_mTable, ms, in));
                    d = std::size_t(decodeValue<true>(m_dTable, ds, in));
                    if (in.bad()) return DecodeStatus::corrupt;
                }
                if (d == 0) {
                    d = previousDistance;
                } else {
                    previousDistance = d;
                }
                if (h.nLiterals - litPos < l || blockEnd - op < l + m) return DecodeStatus::corrupt;
                const bool fast = roomy(op + l + m);
                copyLiterals(out + op, lit + litPos, l, fast);
                litPos += l;
                op += l;
                if (d == 0 || d > op) return DecodeStatus::corrupt;
                copyMatch(out + op, d, m, fast);
                op += m;
            }
        }
        // The header's size must be the truth: a mismatch means a damaged block.
        if (op != blockEnd) return DecodeStatus::corrupt;
        m_op = op;
        m_ip += std::size_t(blockSize);
        return DecodeStatus::ok;
    }

    std::span<const std::uint8_t> m_in;
    Sink& m_sink;
    std::size_t m_ip = 0;
    std::size_t m_op = 0;
    std::unique_ptr<std::uint8_t[]> m_literals;
    LiteralEntry m_literalTable[kLiteralStates];
    ValueEntry m_lTable[kLStates];
    ValueEntry m_mTable[kMStates];
    ValueEntry m_dTable[kDStates];
};

} // namespace

std::optional<std::uint64_t> decodedSize(std::span<const std::uint8_t> input) {
    std::uint64_t total = 0;
    std::size_t ip = 0;
    BlockHeader h;
    for (;;) {
        const std::size_t left = input.size() - ip;
        if (left < 4) return std::nullopt;
        const std::uint8_t* p = input.data() + ip;
        std::uint64_t size;
        switch (load32(p)) {
        case kMagicEnd:
            return total;
        case kMagicRaw:
            if (left < 8) return std::nullopt;
            h.nRawBytes = load32(p + 4);
            size = 8 + std::uint64_t(h.nRawBytes);
            break;
        case kMagicLzvn:
            if (left < 12) return std::nullopt;
            h.nRawBytes = load32(p + 4);
            size = 12 + std::uint64_t(load32(p + 8));
            break;
        case kMagicV1:
            if (left < kV1HeaderSize) return std::nullopt;
            readV1Fields(p, h);
            size = kV1HeaderSize + std::uint64_t(h.nLiteralPayloadBytes) + h.nLmdPayloadBytes;
            break;
        case kMagicV2:
            if (left < kV2FixedHeaderSize) return std::nullopt;
            size = readV2Fields(p, h);
            if (size < kV2FixedHeaderSize) return std::nullopt;
            size += std::uint64_t(h.nLiteralPayloadBytes) + h.nLmdPayloadBytes;
            break;
        default:
            return std::nullopt;
        }
        if (size > left || total > UINT64_MAX - h.nRawBytes) return std::nullopt;
        total += h.nRawBytes;
        ip += std::size_t(size);
    }
}

DecodeStatus decode(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output, std::size_t maxOutput) {
    output.clear();
    // Sizing the output once from the headers spares the copies and the
    // unused half of geometric growth. The headers are only trusted as far
    // as a plausible ratio to the input: a few damaged bytes that claim a
    // gigabyte must not cost a gigabyte before the damage is found. Beyond
    // that, or past the cap, the output grows as it decodes.
    constexpr std::uint64_t kTrustedRatio = 256, kTrustedFloor = std::uint64_t(64) << 20;
    const std::uint64_t trusted = kTrustedFloor + kTrustedRatio * input.size();
    if (auto size = decodedSize(input); size && *size <= maxOutput && *size <= trusted)
        output.resize(std::size_t(*size) + kCopySlack);
    VectorSink sink{output, maxOutput};
    std::size_t written = 0;
    StreamDecoder<VectorSink> decoder(input, sink);
    DecodeStatus status = decoder.run(written);
    if (status == DecodeStatus::ok) {
        output.resize(written);
    } else {
        output.clear();
    }
    return status;
}

DecodeStatus decodeInto(std::span<const std::uint8_t> input, std::span<std::uint8_t> output, std::size_t& written) {
    SpanSink sink{output.data(), output.size()};
    std::size_t count = 0;
    StreamDecoder<SpanSink> decoder(input, sink);
    DecodeStatus status = decoder.run(count);
    if (status == DecodeStatus::ok) written = count;
    return status;
}

} // namespace kestrovel::lzfse
