// lzfse -encode | -decode: compresses or expands stdin to stdout.

#include "lzfse/Lzfse.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int usage() {
    std::fputs("usage: lzfse -encode | -decode  (reads stdin, writes stdout)\n", stderr);
    return 2;
}

bool readAll(std::FILE* in, std::vector<std::uint8_t>& bytes) {
    std::uint8_t buffer[1 << 16];
    for (;;) {
        std::size_t n = std::fread(buffer, 1, sizeof buffer, in);
        bytes.insert(bytes.end(), buffer, buffer + n);
        if (n < sizeof buffer) return !std::ferror(in);
    }
}

bool writeAll(std::FILE* out, const std::vector<std::uint8_t>& bytes) {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) return false;
    return std::fflush(out) == 0;
}

const char* describe(kestrovel::lzfse::DecodeStatus status) {
    using kestrovel::lzfse::DecodeStatus;
    switch (status) {
    case DecodeStatus::truncated:
        return "the stream ends before its end marker";
    case DecodeStatus::corrupt:
        return "the stream is damaged";
    case DecodeStatus::tooLarge:
        return "the decoded data would be too large";
    default:
        return "the stream cannot be decoded";
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return usage();
    const bool encode = std::strcmp(argv[1], "-encode") == 0;
    if (!encode && std::strcmp(argv[1], "-decode") != 0) return usage();

    std::vector<std::uint8_t> input;
    if (!readAll(stdin, input)) {
        std::fputs("lzfse: cannot read the input\n", stderr);
        return 1;
    }
    std::vector<std::uint8_t> output;
    if (encode) {
        output = kestrovel::lzfse::encode(input);
    } else {
        auto status = kestrovel::lzfse::decode(input, output);
        if (status != kestrovel::lzfse::DecodeStatus::ok) {
            std::fprintf(stderr, "lzfse: %s\n", describe(status));
            return 1;
        }
    }
    if (!writeAll(stdout, output)) {
        std::fputs("lzfse: cannot write the output\n", stderr);
        return 1;
    }
    return 0;
}
