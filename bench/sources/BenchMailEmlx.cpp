// The .emlx reader over 1,000 generated messages (plain, multipart, HTML,
// Base64) at several body sizes: throughput, and time against input size.

#include "sources/EMLXReader.h"
#include "support/MailFixtures.h"

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace kestrovel;

// A deterministic word stream: word (i * 7 + 3) % 18 is chosen and a newline follows every 14th
// word. Seed 0 starts with words[3], "invoice". The result can exceed bytes by up to one word and
// its separator.
std::string paragraph(std::size_t bytes, int seed) {
    static const char* words[] = {"meeting", "tomorrow", "deploy", "invoice", "please",  "review",
                                  "the",     "draft",    "café",   "shalom",  "numbers", "Q3",
                                  "plan",    "call",     "me",     "when",    "you",     "can"};
    std::string out;
    int i = seed;
    while (out.size() < bytes) {
        out += words[(i * 7 + 3) % 18];
        out += (++i % 14 == 0) ? "\n" : " ";
    }
    return out;
}

// Each 3 input bytes become 4 characters, with a newline after every 76 output characters. A tail
// of 2 bytes gives 3 characters and "="; a tail of 1 byte gives 2 characters and "==".
std::string base64(std::string_view in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0, line = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += a[v >> 18 & 63], out += a[v >> 12 & 63], out += a[v >> 6 & 63], out += a[v & 63];
        if ((line += 4) >= 76) out += "\n", line = 0;
    }
    if (i < in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        if (i + 1 < in.size()) v |= (unsigned char)in[i + 1] << 8;
        out += a[v >> 18 & 63], out += a[v >> 12 & 63];
        out += i + 1 < in.size() ? a[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// The shared headers include a quoted display name that contains a comma in the To field; index %
// 4 picks the body form.
std::string message(int index, std::size_t bodyBytes) {
    const std::string headers = "From: Person " + std::to_string(index) + " <p" + std::to_string(index) +
                                "@example.org>\nTo: Me <me@example.org>, \"Team, All\" <team@example.org>\n"
                                "Cc: cc@example.org\nSubject: Message " +
                                std::to_string(index) + "\nMime-Version: 1.0\n";
    const std::string text = paragraph(bodyBytes, index);
    switch (index % 4) {
    case 0:
        return headers + "Content-Type: text/plain; charset=utf-8\n\n" + text +
               "\n\nOn Monday, Someone wrote:\n> old\n";
    case 1:
        // Two alternative parts, plain then HTML, under a boundary unique to the index and closed
        // with a trailing "--".
        return headers + "Content-Type: multipart/alternative;\n\tboundary=\"Apple-Mail=_B" + std::to_string(index) +
               "\"\n\n--Apple-Mail=_B" + std::to_string(index) +
               "\nContent-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: quoted-printable\n\n" + text +
               "\n--Apple-Mail=_B" + std::to_string(index) + "\nContent-Type: text/html; charset=utf-8\n\n<p>" + text +
               "</p>\n--Apple-Mail=_B" + std::to_string(index) + "--\n";
    case 2:
        return headers + "Content-Type: text/html; charset=utf-8\n\n<html><body><p>" + text + "</p></body></html>\n";
    default:
        // Every fourth message carries its text only in Base64.
        return headers + "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n" +
               base64(text) + "\n";
    }
}

const std::vector<std::string>& corpus(std::size_t bodyBytes) {
    // One corpus per body size, built on first request and reused for every later run at that
    // size.
    static std::map<std::size_t, std::vector<std::string>> cache;
    auto& files = cache[bodyBytes];
    if (files.empty())
        for (int i = 0; i < 1000; ++i)
            files.push_back(test::makeEmlx(message(i, bodyBytes)));
    return files;
}

void BM_EmlxReader(benchmark::State& state) {
    const auto& files = corpus(static_cast<std::size_t>(state.range(0)));
    // The input size is summed once, outside the timed loop, and feeds both the bytes-per-second
    // figure and input_MB.
    std::size_t bytes = 0;
    for (const auto& f : files)
        bytes += f.size();
    for (auto _ : state) {
        for (const auto& f : files) {
            // The body and the headers are both extracted from each file in every iteration.
            benchmark::DoNotOptimize(EMLXReader::extractTextBody(f));
            benchmark::DoNotOptimize(EMLXReader::extractMailHeaders(f));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["input_MB"] = static_cast<double>(bytes) / 1e6;
}

// Body sizes of 1, 4, 16 and 64 KiB, for time against input size.
BENCHMARK(BM_EmlxReader)->Arg(1 << 10)->Arg(4 << 10)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
