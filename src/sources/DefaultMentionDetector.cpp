/*
 * Answers two questions about a message's archived attributed-string bytes by decoding them with
 * TypedStreamReader: whether any text run carries a confirmed mention of one of the caller's
 * handles, and what its plain text is. Both return their "nothing" result (false or no value) for
 * empty input or bytes that fail to decode.
 */
#include "sources/DefaultMentionDetector.h"

#include "sources/TypedStreamReader.h"

namespace kestrovel {

bool DefaultMentionDetector::mentionsAnyHandle(std::string_view archivedBody,
                                               const std::set<std::string>& selfHandles) const {
    // Both guards return before decoding, so an empty handle set costs nothing even for a large
    // body.
    if (selfHandles.empty() || archivedBody.empty()) return false;
    const auto decoded = TypedStreamReader::decodeAttributedString(archivedBody);
    if (!decoded) return false;
    for (const auto& run : decoded->runs) {
        // A run that covers no text carries no attribute the string would show.
        if (run.length == 0) continue;
        auto it = run.attributes.find(mentionAttributeName);
        // A mention counts only when the attribute holds a value and that value equals one of the
        // handles exactly; the first such run ends the scan.
        if (it != run.attributes.end() && it->second && selfHandles.contains(*it->second)) return true;
    }
    return false;
}

std::optional<std::string> DefaultMentionDetector::plainText(std::string_view archivedBody) {
    if (archivedBody.empty()) return std::nullopt;
    auto decoded = TypedStreamReader::decodeAttributedString(archivedBody);
    // Empty decoded text is reported as no text, the same as damaged bytes.
    if (!decoded || decoded->text.empty()) return std::nullopt;
    return std::move(decoded->text);
}

} // namespace kestrovel
