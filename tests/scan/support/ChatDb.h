#pragma once

// Messages' database under a test's HOME, for passes over the real readers.

#include <filesystem>

namespace kestrovel::test {

// `senders` messages, one from each of as many handles, received a minute
// before `at` (seconds since 1970). Fails the calling test where it cannot
// be written.
void writeChatDb(const std::filesystem::path& home, double at, int senders = 1);

} // namespace kestrovel::test
