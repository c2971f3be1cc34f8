// The codec against streams written by the format's reference encoder, damaged
// streams, and round trips of our own output.

#include "lzfse/Lzfse.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kestrovel::lzfse {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Reads the whole file through the shared test helper and copies its characters into a byte
// vector.
Bytes load(const fs::path& p) {
    std::string s = test::readFile(p);
    return Bytes(s.begin(), s.end());
}

// Vectors kept with this test suite's data, which must exist: the local test below has no skip
// when the folder is absent.
fs::path localVectors() {
    return test::testDataDir() / "lzfse";
}
// Vectors in a shared formats folder beside the source tree, which may be absent; callers check
// for it and skip or stop.
fs::path sharedVectors() {
    return test::sourceDir() / ".." / "shared" / "formats" / "lzfse-vectors";
}

// 71680 bytes of 'a' (70 × 1024), standing in for run_70k.bin when that file is absent from the
// folder.
Bytes run70k() {
    return Bytes(71680, 'a');
}

// The original of a vector: NAME.lzfse and NAME.v1.lzfse both decode to NAME.bin.
Bytes originalFor(const fs::path& dir, std::string name) {
    // Strips ".v1" so both "run_70k" and "run_70k.v1" map to the same original "run_70k".
    if (name.ends_with(".v1")) name.resize(name.size() - 3);
    // Only run_70k has a generated fallback; any other missing .bin makes load read nothing, and
    // the comparison then fails.
    if (name == "run_70k" && !fs::exists(dir / "run_70k.bin")) return run70k();
    return load(dir / (name + ".bin"));
}

// One block of a stream as found by blocks(): its kind letter, where it starts and how many bytes
// it spans.
struct Block {
    char kind; // the last letter of the magic
    std::size_t offset;
    std::size_t size;
};

// Walks the block chain of a well-formed stream.
std::vector<Block> blocks(const Bytes& stream) {
    // Only for well-formed streams: header fields are read at fixed offsets from each block start
    // without checking that they lie inside the stream.
    std::vector<Block> found;
    std::size_t at = 0;
    // Reads a 32-bit field at an offset into the stream by copying its bytes, with no alignment
    // needed.
    auto u32 = [&](std::size_t off) {
        std::uint32_t v;
        std::memcpy(&v, stream.data() + off, 4);
        return v;
    };
    auto u64 = [&](std::size_t off) {
        std::uint64_t v;
        std::memcpy(&v, stream.data() + off, 8);
        return v;
    };
    // Stops when fewer than 4 bytes remain for a magic, or at the end marker or an unknown kind
    // below.
    while (at + 4 <= stream.size()) {
        // The fourth byte of the magic tells the block kind; the first three are not checked.
        char kind = char(stream[at + 3]);
        std::size_t size = 4;
        if (kind == '-') {
            // Raw block: 4-byte magic, 4-byte size, then that many bytes, e.g. a size of 1 gives a
            // 9-byte block.
            size = 8 + u32(at + 4);
        } else if (kind == 'n') {
            // LZVN block: magic, raw byte count, payload size at offset 8, then the payload; e.g.
            // an 11-byte payload gives 23 bytes.
            size = 12 + u32(at + 8);
        } else if (kind == '1') {
            // v1 block: a fixed 772-byte header plus the two sizes at offsets 20 and 24, added in
            // size_t so their sum cannot wrap at 32 bits.
            size = 772 + std::size_t(u32(at + 20)) + u32(at + 24);
        } else if (kind == '2') {
            // v2 block: the low 32 bits of the word at offset 24 plus two 20-bit fields packed
            // into the words at offsets 8 and 16.
            size = (u64(at + 24) & 0xFFFFFFFF) + ((u64(at + 8) >> 20) & 0xFFFFF) + ((u64(at + 16) >> 40) & 0xFFFFF);
        } else if (kind != '$') {
            // An unknown kind is recorded as '?' with no size and ends the walk, so magics() shows
            // where the chain broke.
            found.push_back({'?', at, 0});
            break;
        }
        found.push_back({kind, at, size});
        // The end marker is kept as a 4-byte block and ends the walk; bytes after it are never
        // visited.
        if (kind == '$') break;
        at += size;
    }
    return found;
}

// The kinds of the chain as one string, e.g. "-n21-n$" for a raw, LZVN, v2, v1, raw, LZVN chain
// with its end marker.
std::string magics(const Bytes& stream) {
    std::string kinds;
    for (const Block& b : blocks(stream))
        kinds += b.kind;
    return kinds;
}

void expectDecodesTo(const Bytes& stream, const Bytes& original, const std::string& what) {
    // The size read from the headers alone must match before decoding is tried.
    EXPECT_EQ(decodedSize(stream), std::optional<std::uint64_t>(original.size())) << what;
    Bytes out;
    ASSERT_EQ(decode(stream, out), DecodeStatus::ok) << what;
    EXPECT_TRUE(out == original) << what << ": decoded " << out.size() << " bytes, expected " << original.size();

    // Exactly sized buffer: the decoder must not need room past the result.
    Bytes exact(original.size());
    // A value decodeInto cannot leave in place by accident, so the check below shows it really
    // wrote the count.
    std::size_t written = 12345;
    ASSERT_EQ(decodeInto(stream, exact, written), DecodeStatus::ok) << what;
    EXPECT_EQ(written, original.size()) << what;
    EXPECT_TRUE(exact == original) << what;
}

void checkVectorFolder(const fs::path& dir) {
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".lzfse") continue;
        // The stem of "run_70k.v1.lzfse" is "run_70k.v1", which originalFor reduces to "run_70k".
        std::string name = entry.path().stem().string();
        expectDecodesTo(load(entry.path()), originalFor(dir, name), name);
        ++checked;
    }
    // At least nine vectors, so a wrong or mostly empty folder does not pass by checking nothing.
    EXPECT_GE(checked, 9);
}

TEST(LzfseVectors, LocalCopiesDecodeToTheirOriginals) {
    checkVectorFolder(localVectors());
}

TEST(LzfseVectors, EverySharedVectorDecodesToItsOriginal) {
    // The shared vectors may not be checked out; the test is skipped rather than failed then.
    if (!fs::exists(sharedVectors())) GTEST_SKIP() << "no vectors at " << sharedVectors();
    checkVectorFolder(sharedVectors());
}

// Each damaged stream fails with the status its defect calls for, through
// both entry points, and decodeInto writes nothing past its buffer.
TEST(LzfseVectors, InvalidStreamsFailCleanly) {
    // The expected status tells a stream cut short (truncated) from one whose content breaks a
    // rule (corrupt).
    const std::vector<std::pair<std::string, DecodeStatus>> cases = {
        {"bad_magic", DecodeStatus::corrupt},
        {"missing_end_marker", DecodeStatus::truncated},
        {"raw_truncated", DecodeStatus::truncated},
        {"lzvn_distance_too_far", DecodeStatus::corrupt},
        {"lzvn_distance_zero", DecodeStatus::corrupt},
        {"lzvn_undefined_opcode", DecodeStatus::corrupt},
        {"lzvn_raw_size_mismatch", DecodeStatus::corrupt},
        {"lzvn_payload_size_mismatch", DecodeStatus::corrupt},
        {"v2_state_out_of_range", DecodeStatus::corrupt},
        {"v2_too_many_matches", DecodeStatus::corrupt},
        {"v2_too_many_literals", DecodeStatus::corrupt},
        {"v2_header_size_mismatch", DecodeStatus::corrupt},
        {"v2_freq_sum_too_large", DecodeStatus::corrupt},
        {"v2_nonzero_padding_bits", DecodeStatus::corrupt},
    };
    // Each case runs through decode and then decodeInto with a guarded buffer.
    for (const auto& [name, expected] : cases) {
        Bytes stream = load(localVectors() / "invalid" / (name + ".lzfse"));
        // An empty stream here means the vector file is missing, which would test nothing.
        ASSERT_FALSE(stream.empty()) << name;
        Bytes out;
        EXPECT_EQ(decode(stream, out), expected) << name;
        // A failed decode must leave the output vector empty, not holding a partial result.
        EXPECT_TRUE(out.empty()) << name;

        // Room for every original, so the defect itself is what fails.
        constexpr std::size_t room = 80000;
        // 16 guard bytes of 0xA5 follow the room offered, so any write past the span shows up.
        Bytes buffer(room + 16, 0xA5);
        // On failure the written count must stay at this value, untouched.
        std::size_t written = 77;
        EXPECT_EQ(decodeInto(stream, std::span(buffer).first(room), written), expected) << name;
        EXPECT_EQ(written, 77u) << name;
        for (std::size_t i = room; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xA5) << name;
    }
}

// Cutting a stream anywhere before its end marker must fail, never succeed
// with partial output.
TEST(LzfseDecode, EveryPrefixOfAStreamFails) {
    // A v2 stream, a multi-block chain and a short JSON stream, so cuts fall inside every kind of
    // block.
    for (const char* name : {"json_4096", "synthetic_multiblock", "json_3k"}) {
        Bytes stream = load(localVectors() / (std::string(name) + ".lzfse"));
        ASSERT_FALSE(stream.empty());
        // Every strict prefix from 0 up to size minus 1 lacks at least the last byte of the end
        // marker.
        for (std::size_t n = 0; n < stream.size(); ++n) {
            Bytes out;
            DecodeStatus status = decode(std::span(stream).first(n), out);
            ASSERT_NE(status, DecodeStatus::ok) << name << " cut at " << n;
        }
    }
}

// Takes the stream by value and overwrites bytes at the offset, so each case damages its own copy;
// the offset plus the patch must lie inside the stream.
Bytes patched(Bytes stream, std::size_t offset, const Bytes& bytes) {
    std::copy(bytes.begin(), bytes.end(), stream.begin() + std::ptrdiff_t(offset));
    return stream;
}

TEST(LzfseDecode, LyingHeadersAndBadMatchesAreErrors) {
    // A v2 stream whose header fields at fixed offsets are patched by the cases below.
    const Bytes json4096 = load(localVectors() / "json_4096.lzfse"); // bvx2, 4096 raw bytes
    ASSERT_FALSE(json4096.empty());
    const Bytes end = {'b', 'v', 'x', '$'};
    // Builds a raw block: magic, the claimed size least significant byte first, the data as given,
    // then the end marker, so the size can lie about the data.
    auto raw = [&](std::uint32_t claimed, Bytes data) {
        Bytes s = {'b', 'v', 'x', '-'};
        for (int i = 0; i < 4; ++i)
            s.push_back(std::uint8_t(claimed >> (8 * i)));
        s.insert(s.end(), data.begin(), data.end());
        s.insert(s.end(), end.begin(), end.end());
        return s;
    };
    // Builds an LZVN block whose raw byte count is free to lie; the payload size is always the
    // true one, and the end marker can be left off.
    auto lzvn = [&](std::uint32_t rawBytes, Bytes payload, bool withEnd = true) {
        Bytes s = {'b', 'v', 'x', 'n'};
        for (int i = 0; i < 4; ++i)
            s.push_back(std::uint8_t(rawBytes >> (8 * i)));
        for (int i = 0; i < 4; ++i)
            s.push_back(std::uint8_t(payload.size() >> (8 * i)));
        s.insert(s.end(), payload.begin(), payload.end());
        if (withEnd) s.insert(s.end(), end.begin(), end.end());
        return s;
    };
    const Bytes eos = {0x06, 0, 0, 0, 0, 0, 0, 0};
    // Appends the eos bytes, which the "without its end instruction" case leaves out.
    auto withEos = [&](Bytes p) {
        p.insert(p.end(), eos.begin(), eos.end());
        return p;
    };

    const std::vector<std::tuple<std::string, Bytes, DecodeStatus>> cases = {
        {"empty input", {}, DecodeStatus::truncated},
        {"magic cut short", {'b', 'v', 'x'}, DecodeStatus::truncated},
        {"unknown magic", {'b', 'v', 'x', '3', 0, 0, 0, 0}, DecodeStatus::corrupt},
        {"raw size past the input", raw(0xFFFFFFF0u, {1, 2, 3}), DecodeStatus::truncated},
        {"raw block without end marker", Bytes{'b', 'v', 'x', '-', 1, 0, 0, 0, 'x'}, DecodeStatus::truncated},
        {"empty lzvn block", lzvn(0, eos), DecodeStatus::corrupt},
        {"lzvn claims more than it can yield", lzvn(100000, withEos({0xE1, 'x'})), DecodeStatus::corrupt},
        {"lzvn yields more than it claims", lzvn(1, withEos({0xE2, 'x', 'y'})), DecodeStatus::corrupt},
        {"lzvn yields less than it claims", lzvn(3, withEos({0xE2, 'x', 'y'})), DecodeStatus::corrupt},
        {"lzvn without its end instruction", lzvn(2, {0xE2, 'x', 'y'}), DecodeStatus::corrupt},
        {"lzvn literals past the payload", lzvn(15, withEos({0xEF, 'x'})), DecodeStatus::corrupt},
        {"lzvn match before any distance", lzvn(4, withEos({0xE1, 'x', 0xF3})), DecodeStatus::corrupt},
        {"lzvn match before the output start", lzvn(5, withEos({0x48, 0x02, 'x'})), DecodeStatus::corrupt},
        // n_raw_bytes of an FSE block one more than its triples yield.
        {"fse raw size too large", patched(json4096, 4, {0x01, 0x10}), DecodeStatus::corrupt},
        {"fse raw size too small", patched(json4096, 4, {0xFF, 0x0F}), DecodeStatus::corrupt},
        // header_size below the fixed 32-byte part.
        {"fse header size too small", patched(json4096, 24, {31, 0, 0, 0}), DecodeStatus::corrupt},
        {"fse header size past the input", patched(json4096, 24, {0xFF, 0xFF, 0, 0}), DecodeStatus::truncated},
        {"fse block cut after its header", Bytes(json4096.begin(), json4096.begin() + 200), DecodeStatus::truncated},
    };
    // Each stream is decoded into a fresh vector and must fail with the exact status of its case.
    for (const auto& [what, stream, expected] : cases) {
        Bytes out;
        EXPECT_EQ(decode(stream, out), expected) << what;
    }
    // An LZVN payload that runs past the input.
    Bytes cut = lzvn(2, withEos({0xE2, 'x', 'y'}), false);
    cut.resize(cut.size() - 3);
    Bytes out;
    EXPECT_EQ(decode(cut, out), DecodeStatus::truncated);
}

// Blocks of synthetic_multiblock copy from the blocks before them; alone,
// those matches reach before the start of the output.
TEST(LzfseDecode, MatchesBeforeTheOutputStartAreErrors) {
    const Bytes stream = load(localVectors() / "synthetic_multiblock.lzfse");
    const std::vector<Block> chain = blocks(stream);
    // Indices 1, 2 and 3 below are then the LZVN, v2 and v1 blocks, each of which copies from
    // output of blocks before it.
    ASSERT_EQ(magics(stream), "-n21-n$");
    const Bytes end = {'b', 'v', 'x', '$'};
    for (std::size_t i : {1, 2, 3}) {
        // Copies one block out of the chain by the offset and size the walk found.
        Bytes alone(stream.begin() + std::ptrdiff_t(chain[i].offset),
                    stream.begin() + std::ptrdiff_t(chain[i].offset + chain[i].size));
        // The end marker is added so a failure comes from the block's matches, not from a missing
        // marker.
        alone.insert(alone.end(), end.begin(), end.end());
        Bytes out;
        EXPECT_EQ(decode(alone, out), DecodeStatus::corrupt) << "block " << i << " (" << chain[i].kind << ")";
    }
}

// The fixed v1 header makes single fields easy to damage.
TEST(LzfseDecode, BadV1HeaderFieldsAreErrors) {
    const Bytes stream = load(localVectors() / "run_70k.v1.lzfse");
    // The fixed offsets patched below only apply to a lone v1 block followed by the end marker.
    ASSERT_EQ(magics(stream), "1$");
    const std::vector<std::tuple<std::string, std::size_t, Bytes>> cases = {
        {"literal count not a multiple of 4", 12, {5}},
        {"literal count over the limit", 12, {0x44, 0x9C}}, // 40004
        {"literal bits positive", 28, {1, 0, 0, 0}},
        {"literal bits below -7", 28, {0xF8, 0xFF, 0xFF, 0xFF}}, // -8
        {"literal state out of range", 32, {0x00, 0x04}},        // 1024
        {"L state out of range", 44, {64, 0}},
        {"D state out of range", 48, {0x00, 0x01}},                          // 256
        {"L frequencies short of 64", 50, {59, 0}},                          // l_freq[0] 60 -> 59
        {"literal frequencies short of 1024", 258 + 2 * 0x61, {0xFF, 0x03}}, // 1023
        {"literal frequencies over 1024", 258, {1, 0}},                      // literal_freq[0] 0 -> 1
    };
    // Each case patches its own copy of the stream, and every one must be corrupt rather than
    // truncated.
    for (const auto& [what, offset, bytes] : cases) {
        Bytes out;
        EXPECT_EQ(decode(patched(stream, offset, bytes), out), DecodeStatus::corrupt) << what;
    }
}

// The size read from the headers alone is only given for a chain of blocks
// that reaches the end marker inside the input.
TEST(LzfseDecode, DecodedSizeNeedsTheWholeChain) {
    const Bytes stream = load(localVectors() / "synthetic_multiblock.lzfse");
    ASSERT_EQ(magics(stream), "-n21-n$");
    // No prefix of the stream, down to zero bytes, yields a size.
    for (std::size_t n = 0; n < stream.size(); ++n)
        ASSERT_EQ(decodedSize(std::span(stream).first(n)), std::nullopt) << "cut at " << n;

    // A raw block after the end marker: the size still counts only the chain up to the marker.
    Bytes junk = stream;
    junk.insert(junk.end(), {'b', 'v', 'x', '-', 1, 0, 0, 0, 'x'});
    EXPECT_EQ(decodedSize(junk), std::optional<std::uint64_t>(5596)) << "bytes after the end marker";

    // A v2 header of size 0 with empty payloads would be a block of no bytes
    // that the walk never gets past.
    Bytes empty = {'b', 'v', 'x', '2'};
    // Magic and 28 zero bytes: a v2 header whose sizes are all zero.
    empty.resize(32);
    EXPECT_EQ(decodedSize(empty), std::nullopt);
    const Bytes json4096 = load(localVectors() / "json_4096.lzfse");
    // Header size 31 is below the fixed 32-byte part, and magic '3' is unknown; neither gets a
    // size.
    EXPECT_EQ(decodedSize(patched(json4096, 24, {31, 0, 0, 0})), std::nullopt);
    EXPECT_EQ(decodedSize(patched(json4096, 3, {'3'})), std::nullopt);
}

TEST(LzfseDecode, AFewBytesClaimingAGigabyteCostLittle) {
    // An LZVN block that claims 1 GiB of output from a 3-byte payload that
    // cannot produce it: the error must come before any such allocation.
    Bytes stream = {'b', 'v', 'x', 'n', 0, 0, 0, 0x40, 3, 0, 0, 0, 0x06, 0, 0, 'b', 'v', 'x', '$'};
    // The headers alone do claim 1 GiB; only decoding shows the payload cannot produce it.
    ASSERT_EQ(decodedSize(stream), std::optional<std::uint64_t>(std::uint64_t(1) << 30));
    Bytes out;
    EXPECT_NE(decode(stream, out), DecodeStatus::ok);
    // Under 1 MiB reserved shows the claimed size was not allocated up front.
    EXPECT_LT(out.capacity(), std::size_t(1) << 20);
}

TEST(LzfseDecode, ReferenceQuirksThatAreKept) {
    // Bytes after the end marker are not part of the stream.
    Bytes stream = load(localVectors() / "one_byte.lzfse");
    // Four junk bytes after the end marker must be ignored, not rejected.
    stream.insert(stream.end(), {'j', 'u', 'n', 'k'});
    Bytes out;
    ASSERT_EQ(decode(stream, out), DecodeStatus::ok);
    EXPECT_EQ(out, Bytes{'A'});
}

TEST(LzfseDecode, OutputLimitsAreReportedNotPassed) {
    const Bytes original = load(localVectors() / "synthetic_multiblock.bin");
    const Bytes stream = load(localVectors() / "synthetic_multiblock.lzfse");
    ASSERT_FALSE(stream.empty());

    Bytes out;
    // A limit one byte short of the result gives tooLarge and leaves the vector empty; the exact
    // size is allowed.
    EXPECT_EQ(decode(stream, out, original.size() - 1), DecodeStatus::tooLarge);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(decode(stream, out, original.size()), DecodeStatus::ok);
    EXPECT_EQ(out, original);

    // Every buffer shorter than the result fails; guard bytes behind it stay.
    for (std::size_t size :
         {std::size_t(0), std::size_t(999), std::size_t(1000), std::size_t(2500), original.size() - 1}) {
        // 64 guard bytes of 0x5A follow each buffer, so a write past the span is caught.
        Bytes buffer(size + 64, 0x5A);
        std::size_t written = 0;
        EXPECT_EQ(decodeInto(stream, std::span(buffer).first(size), written), DecodeStatus::outputTooSmall) << size;
        for (std::size_t i = size; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0x5A) << size;
    }
    // A roomier buffer is fine and only the result counts.
    Bytes roomy(original.size() + 100);
    std::size_t written = 0;
    ASSERT_EQ(decodeInto(stream, roomy, written), DecodeStatus::ok);
    EXPECT_EQ(written, original.size());
    EXPECT_TRUE(std::equal(original.begin(), original.end(), roomy.begin()));
}

// ---------------------------------------------------------------------------
// Our encoder.

Bytes randomBytes(std::size_t n, std::uint32_t seed) {
    // A fixed seed makes each input the same on every run, so expected block kinds stay stable.
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = std::uint8_t(rng());
    return b;
}

// JSON-like records with repeated keys and varying values.
Bytes jsonLike(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s = "[";
    static const char* words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "mail", "calendar", "urgent", "later"};
    // Appends whole records until the string reaches n, then cuts it to exactly n, usually
    // mid-record.
    for (int i = 0; s.size() < n; ++i) {
        s += "{\"id\":" + std::to_string(rng() % 100000) + ",\"kind\":\"" + words[rng() % 9] + "\",\"score\":0." +
             std::to_string(rng() % 1000) + ",\"text\":\"" + words[rng() % 9] + " " + words[rng() % 9] + "\"},";
    }
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

// Letters repeating with the given period, e.g. period 3 gives "abcabc...".
Bytes pattern(std::size_t n, std::size_t period) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = std::uint8_t('a' + i % period);
    return b;
}

// Many short distinct matches, so blocks fill up on their triple limit.
Bytes manyMatches(std::size_t n) {
    // Each step adds a 5-byte slice of a 4096-byte random pool and one random byte, 6 bytes a
    // step; 400000 bytes take about 66700 steps.
    std::mt19937 rng(9);
    Bytes words = randomBytes(4096, 11);
    Bytes b;
    while (b.size() < n) {
        // The pool size minus 8 keeps each 5-byte slice inside the pool.
        std::size_t at = rng() % (words.size() - 8);
        b.insert(b.end(), words.begin() + std::ptrdiff_t(at), words.begin() + std::ptrdiff_t(at + 5));
        b.push_back(std::uint8_t(rng()));
    }
    b.resize(n);
    return b;
}

TEST(LzfseEncode, RoundTripsAndPicksTheBlockKind) {
    struct Case {
        std::string what;
        Bytes input;
        // Expected kinds by magic, e.g. "2$" is one v2 block then the end marker.
        std::string kinds; // expected block kinds by magic, "" to skip
    };
    const Bytes text = load(localVectors() / "text_100.bin");
    const std::vector<Case> cases = {
        {"empty", {}, "-$"},
        {"one byte", {'A'}, "-$"},
        {"seven bytes", pattern(7, 7), "-$"},
        {"32 repeated bytes", Bytes(32, 'z'), "n$"},
        {"short prose LZVN cannot shrink", text, "-$"},
        {"4095 bytes of JSON", jsonLike(4095, 1), "n$"},
        {"4095 random bytes", randomBytes(4095, 2), "-$"},
        {"4096 bytes of JSON", jsonLike(4096, 3), "2$"},
        {"4097 bytes of JSON", jsonLike(4097, 4), "2$"},
        {"incompressible", randomBytes(100000, 5), "222$"},
        {"one long run", Bytes(1 << 20, 0), "2$"},
        {"short period", pattern(300000, 3), "2$"},
        {"period just past the window",
         [] {
             // 262140 random bytes written twice, so every repeat lies 262140 bytes back.
             Bytes b = randomBytes(262140, 6);
             Bytes twice = b;
             twice.insert(twice.end(), b.begin(), b.end());
             return twice;
         }(),
         ""},
        {"triple limit", manyMatches(400000), ""},
        {"200 KB of JSON", jsonLike(200000, 7), ""},
    };
    for (const auto& c : cases) {
        Bytes stream = encode(c.input);
        // Cases with no expected kinds are only checked for the round trip.
        if (!c.kinds.empty()) {
            EXPECT_EQ(magics(stream), c.kinds) << c.what;
        }
        // Every case, whatever its kinds, must decode back to its input through both entry points.
        expectDecodesTo(stream, c.input, c.what);
    }
}

TEST(LzfseEncode, BlocksSplitAtTheFormatLimits) {
    // 40000 literals per block at most: 100 KB of noise needs three blocks.
    EXPECT_EQ(magics(encode(randomBytes(100000, 12))), "222$");
    // 10000 triples per block at most: about 66000 matches need seven.
    Bytes many = manyMatches(400000);
    std::string kinds = magics(encode(many));
    // At least seven blocks plus the end marker.
    EXPECT_GE(kinds.size(), 7u + 1) << kinds;
    // The first character not '2' is the last one, the end marker, so every block before it is a
    // v2 block.
    EXPECT_EQ(kinds.find_first_not_of('2'), kinds.size() - 1) << kinds;
}

TEST(LzfseEncode, CompressesJsonAsWellAsTheReference) {
    // Reference stream sizes for the same inputs.
    const std::vector<std::pair<std::string, std::size_t>> cases = {{"json_3k", 760}, {"json_4096", 1535}};
    for (const auto& [name, referenceSize] : cases) {
        Bytes original = load(localVectors() / (name + ".bin"));
        ASSERT_FALSE(original.empty());
        Bytes ours = encode(original);
        // Our output may be at most 10% larger, e.g. up to 836 bytes against 760.
        EXPECT_LE(double(ours.size()), 1.10 * double(referenceSize)) << name << ": " << ours.size();
    }
    // The 200 KB case needs the shared vectors; without them the test ends after the local cases.
    if (!fs::exists(sharedVectors())) return;
    Bytes original = load(sharedVectors() / "json_200k.bin");
    Bytes ours = encode(original);
    EXPECT_LE(double(ours.size()), 1.10 * double(load(sharedVectors() / "json_200k.lzfse").size()));
    expectDecodesTo(ours, original, "json_200k");
}

} // namespace
} // namespace kestrovel::lzfse
