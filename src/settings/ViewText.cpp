/*
 * Formats text for the settings views: capitalised words, user-facing failure words, and counted
 * nouns.
 */
#include "settings/ViewText.h"

#include "foundation/Error.h"
#include "foundation/Text.h"

namespace kestrovel::viewtext {

std::string capitalizedWords(std::string_view text) {
    std::string out;
    bool atWordStart = true;
    for (const auto& c : text::characters(text)) {
        // Only single-byte space, tab and newline start a new word. Any other character,
        // multi-byte ones included, continues the word.
        const bool space = c.size() == 1 && (c[0] == ' ' || c[0] == '\t' || c[0] == '\n');
        if (space) {
            out += c;
            atWordStart = true;
            continue;
        }
        out += atWordStart ? text::uppercased(c) : text::lowercased(c);
        atWordStart = false;
    }
    return out;
}

std::string failureDescription(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        return e.description();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    // Reached for a thrown value that is neither an Error nor a std::exception.
    return Error::genericDescription("Error", 0);
}

std::string counted(long long count, std::string_view word) {
    std::string out = std::to_string(count) + " " + std::string(word);
    // Zero takes the plural too: counted(0, "record") gives "0 records".
    if (count != 1) out += "s";
    return out;
}

} // namespace kestrovel::viewtext
