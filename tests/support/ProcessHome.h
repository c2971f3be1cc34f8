#pragma once

// Every test program runs in a folder of its own: before any other code of the
// program runs, HOME, TMPDIR and XDG_RUNTIME_DIR point into a fresh private
// tree, which is removed when the program exits. Code that reads these once
// and keeps the answer (the log's file sink, the standard defaults) therefore
// never reaches the home of whoever runs the tests.

#include <filesystem>

namespace kestrovel::test {

// The private tree of this program (holds home/, tmp/ and runtime/).
std::filesystem::path processRoot();

// Removes a folder tree, including folders a test left without permissions.
void removeTree(const std::filesystem::path& root);

} // namespace kestrovel::test
