#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace kestrovel {

// The switch and fixed names of the local model path. Nothing is cached: the
// flag file is looked at anew on every call, so both programs pick up a
// change at their next scan environment.
class LocalModelConfiguration {
public:
    static constexpr const char* surfaceModel = "kestrovel-personal-v2";
    static constexpr const char* translatorModel = "qwen3:1.7b";
    static constexpr const char* surfaceTranslatorModel = "translategemma:4b";

    // ~/Library/Application Support/Kestrovel/local-model.enabled
    static std::filesystem::path markerURL();
    // The folder named by the flag file's trimmed content when that is an
    // absolute path, else decision-ledger next to the flag file.
    static std::filesystem::path decisionLedgerDirectoryURL();
    // False under a test host; otherwise whether anything exists at the flag
    // file's path (a folder of that name counts).
    static bool isEnabled(const std::map<std::string, std::string>& environment);

    // The process environment as a map, for isEnabled.
    static std::map<std::string, std::string> processEnvironment();

    LocalModelConfiguration() = delete;
};

} // namespace kestrovel
