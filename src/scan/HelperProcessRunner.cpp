#include "scan/HelperProcessRunner.h"

#include "foundation/Text.h"
#include "platform/ProcessRunner.h"

namespace kestrovel {

namespace {

const std::optional<text::Regex>& urlPattern() {
    static const auto re = text::Regex::compile(R"([A-Za-z][A-Za-z0-9+.-]*://[^\s]+)");
    return re;
}

const std::optional<text::Regex>& secretParameterPattern() {
    static const auto re = text::Regex::compile(R"((?i)(access_token|refresh_token|code|token)=([^\s&]+))");
    return re;
}

// Bytes of a capped stream as text: invalid UTF-8, including a character cut
// at the cap, becomes U+FFFD.
std::string streamText(std::string_view bytes) {
    return HelperProcessRunner::redact(text::sanitizeUtf8(bytes.substr(0, HelperProcessRunner::perStreamCaptureLimit)));
}

std::string capOutput(const std::string& output) {
    if (output.size() <= HelperProcessRunner::outputLimit) return output;
    std::string cut = text::sanitizeUtf8(std::string_view(output).substr(0, HelperProcessRunner::outputLimit));
    if (cut.size() <= HelperProcessRunner::outputLimit) return cut;
    // The replacement for a cut character is longer than what it replaced;
    // make room for it so the limit holds.
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::size_t end = HelperProcessRunner::outputLimit - replacement.size();
    while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80)
        --end;
    cut.resize(end);
    cut += replacement;
    return cut;
}

} // namespace

std::string HelperProcessRunner::redact(std::string_view input) {
    std::string text = urlPattern() ? urlPattern()->replaceAll(input, "[URL omitted]") : std::string(input);
    const auto& re = secretParameterPattern();
    if (!re) return text;
    std::string out;
    std::size_t last = 0;
    for (const auto& match : re->findAll(text)) {
        const auto& whole = match.groups[0];
        out.append(text, last, static_cast<std::size_t>(whole.begin) - last);
        out += match.group(text, 1);
        out += "=[omitted]";
        last = static_cast<std::size_t>(whole.end);
    }
    out.append(text, last, std::string::npos);
    return out;
}

HelperProcessResult HelperProcessRunner::run(const std::filesystem::path& executable,
                                             const std::vector<std::string>& arguments, std::stop_token stop) const {
    platform::ProcessOptions options;
    options.stop = std::move(stop);
    options.timeoutSeconds = m_timeLimit;
    options.outputLimit = perStreamCaptureLimit;
    // A child past the limit is asked to end first, so it can still flush its log.
    options.terminateGraceSeconds = m_terminateGrace;
    const platform::ProcessResult process = platform::ProcessRunner::run(executable, arguments, options);

    HelperProcessResult result;
    if (process.terminatingSignal) {
        result.status = *process.terminatingSignal;
        result.reason = HelperProcessResult::TerminationReason::uncaughtSignal;
    } else {
        result.status = process.exitStatus.value_or(-1);
    }
    result.output = capOutput("stdout: " + streamText(process.standardOutput) + "\n" +
                              "stderr: " + streamText(process.standardError));
    return result;
}

} // namespace kestrovel
