// Codec throughput on the interoperability vectors, and our stream sizes
// beside the reference encoder's. Run by hand from a Release build.

#include "lzfse/Lzfse.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace kestrovel;

// The vectors directory is reached relative to the test source directory; main exits with status 1
// if it is missing.
fs::path vectors() {
    return test::sourceDir() / ".." / "shared" / "formats" / "lzfse-vectors";
}

Bytes load(const fs::path& p) {
    std::string s = test::readFile(p);
    return Bytes(s.begin(), s.end());
}

// Checks every vector and prints our output size against the reference's.
bool reportVectors() {
    bool allGood = true;
    std::printf("%-28s %10s %10s %10s %7s %s\n", "vector", "original", "reference", "ours", "ratio", "decode");
    for (const auto& entry : fs::directory_iterator(vectors())) {
        if (entry.path().extension() != ".lzfse") continue;
        std::string name = entry.path().stem().string();
        // A vector stored as "x.v1.lzfse" has stem "x.v1" and is checked against "x.bin".
        std::string base = name.ends_with(".v1") ? name.substr(0, name.size() - 3) : name;
        Bytes original = load(vectors() / (base + ".bin"));
        Bytes reference = load(entry.path());
        Bytes decoded;
        // The reference stream must decode with status ok and match the original byte for byte.
        bool ok = lzfse::decode(reference, decoded) == lzfse::DecodeStatus::ok && decoded == original;
        allGood = allGood && ok;
        Bytes ours = lzfse::encode(original);
        Bytes back;
        // Our own stream must also round-trip, or the run's exit status becomes 1.
        bool roundTrip = lzfse::decode(ours, back) == lzfse::DecodeStatus::ok && back == original;
        allGood = allGood && roundTrip;
        // The ratio is ours over the reference, so 900 bytes against 1000 prints 0.900, meaning
        // ours is smaller.
        std::printf("%-28s %10zu %10zu %10zu %7.3f %s%s\n", name.c_str(), original.size(), reference.size(),
                    ours.size(), double(ours.size()) / double(reference.size()), ok ? "ok" : "FAILED",
                    roundTrip ? "" : " (our stream does not round-trip)");
    }
    return allGood;
}

void decodeBench(benchmark::State& state, const Bytes& stream, std::size_t size) {
    // The output buffer is sized to the original once, outside the loop, so decodeInto is timed
    // without any allocation.
    Bytes out(size);
    for (auto _ : state) {
        std::size_t written = 0;
        auto status = lzfse::decodeInto(stream, out, written);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}

// Decodes through the vector-returning call instead, for comparison with the preallocated variant
// above.
void decodeVectorBench(benchmark::State& state, const Bytes& stream, std::size_t size) {
    Bytes out;
    for (auto _ : state) {
        auto status = lzfse::decode(stream, out);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}

void encodeBench(benchmark::State& state, const Bytes& original) {
    for (auto _ : state) {
        Bytes stream = lzfse::encode(original);
        benchmark::DoNotOptimize(stream.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(original.size()));
}

} // namespace

int main(int argc, char** argv) {
    if (!fs::exists(vectors())) {
        std::fprintf(stderr, "no vectors at %s\n", vectors().c_str());
        return 1;
    }
    bool good = reportVectors();
    static std::vector<std::pair<std::string, Bytes>> inputs;
    for (const char* name : {"json_200k", "random_1m"}) {
        Bytes original = load(vectors() / (std::string(name) + ".bin"));
        Bytes stream = load(vectors() / (std::string(name) + ".lzfse"));
        inputs.emplace_back(name, original);
        // RegisterBenchmark keeps its own copies of stream and size, so the locals may go out of
        // scope before the benchmarks run.
        benchmark::RegisterBenchmark((std::string("Decode/") + name).c_str(), decodeBench, stream, original.size());
        benchmark::RegisterBenchmark((std::string("DecodeGrowing/") + name).c_str(), decodeVectorBench, stream,
                                     original.size());
        benchmark::RegisterBenchmark((std::string("Encode/") + name).c_str(), encodeBench, original);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The exit status reflects only the vector checks, not the timings.
    return good ? 0 : 1;
}
