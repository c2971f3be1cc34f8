/*
 * Implements the local model client's plumbing: loading prompt files from the program's bundle,
 * text helpers that fold, compare and rewrite blurbs around a sender placeholder, the system
 * prompt built from the clock, user instructions and calendar events, and one chat exchange with
 * the local server. The constructor fills the three prompts once, and later calls only read
 * fields. chat resolves api/chat against the endpoint, posts a single request through the HTTP
 * session under the current task's cancellation, and turns every failure into a LocalModelError.
 * insertSenderToken tries an insensitive replacement first, then a fuzzy match of the first Latin
 * word, then a prefix.
 */
#include "inference/LocalModelClient.h"

#include "foundation/DateKit.h"
#include "foundation/Text.h"
#include "inference/LocalModelSupport.h"
#include "inference/ModelDecisionJournal.h"
#include "platform/MainBundle.h"
#include "platform/TaskCancellation.h"

#include <curl/curl.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace kestrovel {

using namespace localmodel;

namespace {

// Lets unique_ptr release the CURLU handle with curl_url_cleanup on every exit from chatURL.
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies one part of a parsed URL into a std::string and frees libcurl's buffer; a failed lookup
// gives an empty string, which chatURL treats as no URL.
std::string urlPart(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return {};
    std::string out(value);
    curl_free(value);
    return out;
}

// api/chat resolved against the endpoint as a relative reference. Only
// http(s) is spoken, and plain http only to this machine: the request carries
// the user's messages.
std::optional<std::string> chatURL(const std::string& endpoint) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    // The endpoint must parse as a full URL first, or there is no base to resolve against.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, "api/chat", 0) != CURLUE_OK) return std::nullopt;
    std::string out = urlPart(url.get(), CURLUPART_URL);
    // A refusal from HttpSession::refusalFor is handled like a failed lookup, so the caller only
    // ever sees a URL or nothing.
    if (out.empty() || HttpSession::refusalFor(out)) return std::nullopt;
    return out;
}

// Internet date-time with fractional seconds, else without them.
std::optional<double> parseEventTime(std::string_view iso) {
    if (auto t = date::parseISO8601(iso)) return t;
    // Index 19 is just past YYYY-MM-DDTHH:MM:SS; if a zone marker sits there, the text has no
    // fraction, so ".000" is spliced in, turning YYYY-MM-DDTHH:MM:SS+02:00 into
    // YYYY-MM-DDTHH:MM:SS.000+02:00.
    if (iso.size() > 19 && (iso[19] == 'Z' || iso[19] == '+' || iso[19] == '-')) {
        std::string withFraction(iso.substr(0, 19));
        withFraction += ".000";
        withFraction += iso.substr(19);
        return date::parseISO8601(withFraction);
    }
    return std::nullopt;
}

// Prints the instant as zero-padded HH:MM in UTC, so the event's own offset is not kept: 14:05 at
// +02:00 prints as 12:05.
std::string hourMinuteUTC(double t) {
    const auto c = date::utcComponents(t);
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d", c.hour, c.minute);
    return buffer;
}

} // namespace

// A null session or clock falls back to the shared HttpSession or SystemClock.
LocalModelClient::LocalModelClient(std::string endpoint, std::string model, std::string translatorModel,
                                   std::string surfaceTranslatorModel, std::shared_ptr<HttpSession> session,
                                   std::shared_ptr<const Clock> now,
                                   std::shared_ptr<ModelDecisionJournal> decisionJournal,
                                   const PromptLoader& promptLoader, double requestTimeout)
    : m_endpoint(std::move(endpoint)), m_model(std::move(model)), m_translatorModel(std::move(translatorModel)),
      m_surfaceTranslatorModel(std::move(surfaceTranslatorModel)),
      m_session(session ? std::move(session) : HttpSession::shared()),
      m_now(now ? std::move(now) : SystemClock::shared()), m_decisionJournal(std::move(decisionJournal)),
      m_requestTimeout(requestTimeout) {
    m_prompts.sort = promptLoader("sort");
    m_prompts.sortDeep = promptLoader("sort-deep");
    m_prompts.rank = promptLoader("rank");
}

// MARK: prompt resources

std::filesystem::path LocalModelClient::bundleResourcesFolder() {
    const auto exe = platform::MainBundle::executablePath();
    // With no executable path, the result is an empty path, which loadBundledPrompt treats as
    // having no folder to search.
    if (!exe || exe->empty()) return {};
    const auto folder = exe->parent_path();
    // <Name>.app/Contents/MacOS/<program> -> <Name>.app/Contents/Resources; a
    // program outside a bundle keeps its resources next to itself.
    if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents")
        return folder.parent_path() / "Resources";
    return folder;
}

std::string LocalModelClient::loadBundledPrompt(const std::string& name) {
    const auto resources = bundleResourcesFolder();
    std::vector<std::filesystem::path> folders;
    // With no resources folder, the list stays empty and loadPrompt throws promptsUnavailable at
    // once.
    if (!resources.empty()) folders.push_back(resources);
    return loadPrompt(name, folders);
}

std::string LocalModelClient::loadPrompt(const std::string& name,
                                         const std::vector<std::filesystem::path>& resourceFolders) {
    const std::string fileName = name + ".md";
    for (const auto& folder : resourceFolders) {
        // Within each folder, prompts/<name>.md is tried before <name>.md, and folders are tried
        // in the given order; the first usable file wins.
        for (const auto& candidate : {folder / "prompts" / fileName, folder / fileName}) {
            auto content = readUtf8File(candidate);
            // readUtf8File gives nothing for a missing, non-regular, unreadable or non-UTF-8 file,
            // and a blank file is also skipped, so both fall through to the next candidate.
            if (!content) continue;
            if (text::trimmed(*content).empty()) continue;
            // The content is returned untrimmed; trimming was only used to test for blankness.
            return *content;
        }
    }
    throw LocalModelError::promptsUnavailable(fileName);
}

// MARK: text helpers

bool LocalModelClient::containsHebrewScript(std::string_view value) {
    for (char32_t c : text::toUtf32(value)) {
        // Covers the Hebrew block U+0590–U+05FF and the Hebrew presentation forms U+FB1D–U+FB4F;
        // one such code point is enough.
        if ((c >= 0x0590 && c <= 0x05FF) || (c >= 0xFB1D && c <= 0xFB4F)) return true;
    }
    return false;
}

std::string LocalModelClient::stripCodeFence(std::string_view value) {
    std::string trimmedText = text::trimmed(value);
    // Text that does not start with three backticks after trimming comes back trimmed and
    // otherwise unchanged.
    if (trimmedText.rfind("```", 0) != 0) return trimmedText;
    std::vector<std::string_view> lines;
    std::string_view rest(trimmedText);
    // Splits on LF only, so a CR from CRLF line ends stays at the end of each line.
    while (true) {
        const auto lf = rest.find('\n');
        if (lf == std::string_view::npos) {
            lines.push_back(rest);
            break;
        }
        lines.push_back(rest.substr(0, lf));
        rest.remove_prefix(lf + 1);
    }
    // The closing fence counts only if the last line, trimmed, is exactly three backticks; an
    // unclosed fence keeps its last line.
    const bool closed = text::trimmed(lines.back()) == "```";
    // The opening line is dropped whole, with any language tag after the backticks:
    // "```json\n{}\n```" yields "{}".
    lines.erase(lines.begin());
    // The emptiness check covers a lone "```", whose single line is both the opening and the
    // closing fence and has already been removed.
    if (closed && !lines.empty()) lines.pop_back();
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

bool LocalModelClient::containsAlphanumeric(std::string_view value) {
    for (char32_t c : text::toUtf32(value)) {
        // Letters, marks and numbers count; punctuation, symbols and spaces do not.
        const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
        if (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) return true;
    }
    return false;
}

namespace {

// Composes to NFC so that a precomposed accented letter and a base letter plus combining mark
// compare equal in editDistance; if ICU fails, the input comes back unchanged.
std::string normalizedNFC(std::string_view value) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(value);
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), value.size()));
    icu::UnicodeString result = nfc->normalize(source, status);
    if (U_FAILURE(status)) return std::string(value);
    std::string out;
    result.toUTF8String(out);
    return out;
}

// Case- and diacritic-insensitive form of one character: decomposed, marks
// dropped, case folded.
std::string foldedForSearch(std::string_view value) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    std::string decomposed(value);
    // If ICU cannot decompose, the original text is used, so accents on precomposed letters
    // survive and the fold is only case-insensitive.
    if (U_SUCCESS(status)) {
        icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), value.size()));
        icu::UnicodeString result = nfd->normalize(source, status);
        if (U_SUCCESS(status)) {
            decomposed.clear();
            result.toUTF8String(decomposed);
        }
    }
    std::string withoutMarks;
    for (char32_t c : text::toUtf32(decomposed)) {
        // After NFD, accents are separate combining marks, so dropping general category M turns
        // "é" into "e".
        if (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) continue;
        text::appendUtf8(withoutMarks, c);
    }
    return text::caseFolded(withoutMarks);
}

// Replaces every case- and diacritic-insensitive occurrence of `needle` in
// `haystack` (compared character by character) with `replacement`.
std::string replaceInsensitive(std::string_view haystack, std::string_view needle, std::string_view replacement) {
    const std::string foldedNeedle = foldedForSearch(needle);
    // An empty or all-mark needle folds to nothing and would match everywhere, so the haystack is
    // returned as it is.
    if (foldedNeedle.empty()) return std::string(haystack);
    const auto chars = text::characters(haystack);
    std::vector<std::string> folded;
    // Each user-perceived character is folded on its own, so a match always starts and ends on a
    // character boundary.
    folded.reserve(chars.size());
    for (const auto& c : chars)
        folded.push_back(foldedForSearch(c));

    std::string out;
    std::size_t i = 0;
    while (i < chars.size()) {
        std::string acc;
        std::size_t j = i;
        bool matched = false;
        // Grows the folded run from character i and stops on an exact match or as soon as the run
        // is no longer a prefix of the folded needle: with the needle "Café", the haystack "CAFE
        // news" folds c,a,f,e, matches, and becomes "<replacement> news".
        while (j < chars.size() && acc.size() < foldedNeedle.size()) {
            acc += folded[j];
            ++j;
            if (acc == foldedNeedle) {
                matched = true;
                break;
            }
            if (foldedNeedle.compare(0, acc.size(), acc) != 0) break;
        }
        // Matches are taken leftmost first and never overlap; without a match, one original
        // character is copied and the scan moves on by one.
        if (matched && j > i) {
            out += replacement;
            i = j;
        } else {
            out += chars[i];
            ++i;
        }
    }
    return out;
}

// Splits on Unicode whitespace and newlines; leading, trailing or repeated spaces produce no empty
// pieces.
std::vector<std::string> whitespaceSeparated(std::string_view value) {
    std::vector<std::string> pieces;
    std::string current;
    for (char32_t c : text::toUtf32(value)) {
        if (text::isWhitespaceOrNewline(c)) {
            if (!current.empty()) pieces.push_back(std::move(current));
            current.clear();
        } else {
            text::appendUtf8(current, c);
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

const text::Regex& latinWordPattern() {
    // An ASCII letter followed by letters, straight or curly apostrophes and hyphens, so "don't"
    // and "well-known" each count as one word.
    static const text::Regex regex = *text::Regex::compile("[A-Za-z][A-Za-z'\u2019-]*");
    return regex;
}

} // namespace

// Levenshtein distance over user-perceived characters, each NFC-normalized: "jon" to "john" is 1.
std::size_t LocalModelClient::editDistance(std::string_view a, std::string_view b) {
    std::vector<std::string> left;
    std::vector<std::string> right;
    for (auto& c : text::characters(a))
        left.push_back(normalizedNFC(c));
    for (auto& c : text::characters(b))
        right.push_back(normalizedNFC(c));
    // Against an empty side, the distance is the other side's character count.
    if (left.empty()) return right.size();
    if (right.empty()) return left.size();
    // Only two rows are kept: previous holds row i−1 and current holds row i; after the swap,
    // previous holds the latest row, which is why the answer is read from it.
    std::vector<std::size_t> previous(right.size() + 1);
    std::vector<std::size_t> current(right.size() + 1);
    for (std::size_t j = 0; j <= right.size(); ++j)
        previous[j] = j;
    for (std::size_t i = 1; i <= left.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= right.size(); ++j) {
            const std::size_t cost = left[i - 1] == right[j - 1] ? 0 : 1;
            // The three choices are deletion, insertion and substitution; substitution costs 0
            // when the characters are equal.
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
        }
        std::swap(previous, current);
    }
    return previous[right.size()];
}

std::string LocalModelClient::insertSenderToken(std::string_view blurb, std::string_view sender,
                                                std::string_view token) {
    std::string replaced = replaceInsensitive(blurb, sender, token);
    // Any change means at least one occurrence of the sender's name was replaced with the token,
    // which is the preferred result.
    if (replaced != blurb) return replaced;

    // The last resort keeps the blurb whole and puts "token: " before it.
    auto prefixed = [&] {
        std::string out(token);
        out += ": ";
        out += blurb;
        return out;
    };

    const auto match = latinWordPattern().firstMatch(blurb);
    if (!match) return prefixed();
    const auto begin = static_cast<std::size_t>(match->groups[0].begin);
    const auto end = static_cast<std::size_t>(match->groups[0].end);
    // The first Latin word may stand for the sender only if no letter or digit comes before it: "–
    // Sam asked" qualifies, while "3 Sam asked", or Hebrew text before the word, falls back to the
    // prefix.
    if (containsAlphanumeric(blurb.substr(0, begin))) return prefixed();

    const std::string word = text::lowercased(blurb.substr(begin, end - begin));
    // Only the sender's first whitespace-separated piece is compared, lowercased like the word.
    const auto senderPieces = whitespaceSeparated(sender);
    if (senderPieces.empty()) return prefixed();
    const std::string senderWord = text::lowercased(senderPieces.front());
    const std::size_t wordLength = text::characterCount(word);
    const std::size_t senderLength = text::characterCount(senderWord);
    // Words of fewer than two characters are never treated as the sender.
    if (wordLength < 2 || senderLength < 2) return prefixed();

    const double n = static_cast<double>(std::max(wordLength, senderLength));
    // The tolerance is 40% of the longer length, rounded up, and at least 1: "jon" against "john"
    // gives n=4, a threshold of ceil(1.6)=2 and a distance of 1, so the word is replaced.
    const double threshold = std::max(1.0, std::ceil(0.4 * n));
    if (static_cast<double>(editDistance(word, senderWord)) <= threshold) {
        // Only that word is swapped for the token; the text before and after it is kept byte for
        // byte.
        std::string out(blurb.substr(0, begin));
        out += token;
        out += blurb.substr(end);
        return out;
    }
    return prefixed();
}

// MARK: system prompt

std::string LocalModelClient::eventLine(const CalendarEvent& event) {
    std::string time;
    if (event.isAllDay) {
        time = "(all-day)";
    } else {
        const auto start = parseEventTime(event.startISO);
        const auto end = parseEventTime(event.endISO);
        // Both ends must parse; otherwise the raw ISO texts are shown, joined by an en dash.
        if (start && end)
            time = hourMinuteUTC(*start) + "\u2013" + hourMinuteUTC(*end);
        else
            time = event.startISO + "\u2013" + event.endISO;
    }
    return "- " + time + " " + event.title + " (" + event.calendarName + ")";
}

std::string LocalModelClient::systemPrompt(const std::optional<UserInstructions>& instructions,
                                           const std::optional<std::vector<CalendarEvent>>& events,
                                           bool includeEvents) const {
    std::vector<std::string> sections;
    // The current time is always the first section, even when nothing else is added.
    sections.push_back("CURRENT TIME: " + JSONCoders::iso8601String(m_now->now()));

    if (instructions) {
        const std::string alert = instructions->alert ? text::trimmed(*instructions->alert) : std::string();
        const std::string dontAlert = instructions->dontAlert ? text::trimmed(*instructions->dontAlert) : std::string();
        // Instructions that are blank after trimming add no section at all.
        if (!alert.empty() || !dontAlert.empty()) {
            std::string section = "USER INSTRUCTIONS \u2014 direct rules from the user. Honor literally.";
            if (!alert.empty()) section += "\n\nALWAYS ALERT (the user explicitly wants these surfaced):\n" + alert;
            if (!dontAlert.empty())
                section += "\n\nNEVER ALERT (the user explicitly does not want these surfaced):\n" + dontAlert;
            sections.push_back(std::move(section));
        }
    }

    // Events appear only when the caller asks for them and the list is present and non-empty.
    if (includeEvents && events && !events->empty()) {
        std::string section = "UPCOMING CALENDAR EVENTS (next 24h):\n";
        for (std::size_t i = 0; i < events->size(); ++i) {
            if (i > 0) section += '\n';
            section += eventLine((*events)[i]);
        }
        sections.push_back(std::move(section));
    }

    std::string out;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += sections[i];
    }
    // Whatever sections came before, the prompt ends with a blank line, a --- rule and a blank
    // line.
    out += "\n\n---\n\n";
    return out;
}

// MARK: chat exchange

std::string LocalModelClient::encodeJSONValue(const Json& value) {
    std::string encoded = JSONCoders::encode(value);
    // Encoded text that is not valid UTF-8 is reported as malformedResponse before any request is
    // built from it.
    if (!text::isValidUtf8(encoded)) throw LocalModelError::malformedResponse("could not encode request");
    return encoded;
}

Json LocalModelClient::decodeJSONValue(std::string_view content) {
    // The code fence is stripped before the UTF-8 check and decoding, so a fenced JSON reply
    // decodes like a bare one; decoder errors become malformedResponse.
    const std::string stripped = stripCodeFence(content);
    if (!text::isValidUtf8(stripped)) throw LocalModelError::malformedResponse("response was not UTF-8");
    try {
        return JSONCoders::decode(stripped);
    } catch (const Error& e) {
        throw LocalModelError::malformedResponse(e.description());
    }
}

OllamaChatResponse LocalModelClient::chat(const std::string& model, const std::vector<OllamaMessage>& messages,
                                          const std::optional<std::string>& format, std::int64_t numPredict) const {
    const auto url = chatURL(m_endpoint);
    // The endpoint is checked on every call, so a refused endpoint throws invalidEndpoint before
    // anything is sent.
    if (!url) throw LocalModelError::invalidEndpoint();

    OllamaChatRequest request;
    request.model = model;
    request.messages = messages;
    request.format = format;
    request.options.numPredict = numPredict;
    const std::string body = JSONCoders::encode(Json(request));

    HttpRequest http;
    http.method = "POST";
    http.url = *url;
    http.headers = {{"Content-Type", "application/json"}};
    http.body = body;
    // The timeout applies to this one request, and the reply is awaited whole.
    http.timeoutSeconds = m_requestTimeout;

    try {
        // The calling task's cancellation ends a wait that can last minutes.
        const auto response = m_session->send(http, TaskCancellation::current());
        if (!response.isHttp) throw LocalModelError::transport("non-HTTP response");
        // Any status outside 200–299 throws httpStatus with that code, before the body is read.
        if (response.status < 200 || response.status > 299)
            throw LocalModelError::httpStatus(static_cast<int>(response.status));
        try {
            return JSONCoders::decode(response.body).get<OllamaChatResponse>();
        } catch (const LocalModelError&) {
            throw;
        } catch (const Error& e) {
            throw LocalModelError::malformedResponse(e.description());
        } catch (const Json::exception& e) {
            throw LocalModelError::malformedResponse(e.what());
        }
    } catch (const LocalModelError&) {
        throw;
    } catch (const Error& e) {
        throw LocalModelError::transport(e.description());
    } catch (const std::exception& e) {
        throw LocalModelError::transport(e.what());
    }
}

} // namespace kestrovel
