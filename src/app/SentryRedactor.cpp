/*
 * Scrubs crash-reporting events and breadcrumbs in place, and JSON fields into copies, before they
 * are sent. scrubEvent and scrubBreadcrumb pick out the text fields, hand free text to the log's
 * redaction, and hand nested data to scrub. scrub walks objects and arrays through scrubObject and
 * scrubValue, carrying a sensitive key down through arrays. Strings under a sensitive key become a
 * marker, every other string is redacted, and numbers, booleans and null pass unchanged.
 */
#include "app/SentryRedactor.h"

#include "foundation/Log.h"
#include "foundation/Text.h"

#include <unordered_set>

namespace kestrovel::SentryRedactor {

namespace {

constexpr int kMaxDepth = 32;

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Json scrubValue(const Json& value, const std::string* sensitiveKey, int depth);

Json scrubObject(const Json& object, int depth) {
    Json out = Json::object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        // Each key is judged afresh, so an object under a sensitive key does not pass that key on
        // to its own members.
        out[key] = scrubValue(it.value(), isSensitiveKey(key) ? &key : nullptr, depth + 1);
    }
    return out;
}

Json scrubValue(const Json& value, const std::string* sensitiveKey, int depth) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // The marker keeps the key as written: {"Subject": text} becomes <Subject:N>, where N is
        // text::characterCount of the text.
        if (sensitiveKey) return "<" + *sensitiveKey + ":" + std::to_string(text::characterCount(text)) + ">";
        return Log::redact(text);
    }
    // Too deep to walk: nothing below is sent rather than something unscrubbed.
    if ((value.is_object() || value.is_array()) && depth > kMaxDepth) return nullptr;
    if (value.is_object()) return scrubObject(value, depth);
    if (value.is_array()) {
        Json out = Json::array();
        // A list under a sensitive key holds that key's contents.
        for (const auto& element : value)
            out.push_back(scrubValue(element, sensitiveKey, depth + 1));
        return out;
    }
    return value;
}

} // namespace

bool isSensitiveKey(std::string_view key) {
    // Built once, on first use; the keys are kept lower-cased.
    static const std::unordered_set<std::string_view> keys = {
        "body", "sender", "subjectorfirstline", "snippet", "reason", "title", "location", "subject", "from"};
    return keys.contains(lowerAscii(key));
}

Json scrub(const Json& fields) {
    if (fields.is_object()) return scrubObject(fields, 0);
    return scrubValue(fields, nullptr, 0);
}

void scrubEvent(Json& event) {
    // Both keys end up as one logentry that holds only the redacted formatted text, so any other
    // fields are dropped. When both keys are present, the text from message, handled second, is
    // the one kept. When neither form holds a string, an empty text goes through the redaction.
    for (const char* key : {"logentry", "message"}) {
        if (!event.contains(key)) continue;
        const Json& old = event[key];
        std::string formatted;
        if (old.is_string())
            formatted = old.get<std::string>();
        else if (old.is_object() && old.contains("formatted") && old["formatted"].is_string())
            formatted = old["formatted"].get<std::string>();
        else if (old.is_object() && old.contains("message") && old["message"].is_string())
            formatted = old["message"].get<std::string>();
        event.erase(key);
        event["logentry"] = Json{{"formatted", Log::redact(formatted)}};
    }
    if (event.contains("exception")) {
        Json& exceptions = event["exception"];
        Json* values = exceptions.is_object() && exceptions.contains("values") ? &exceptions["values"] : &exceptions;
        if (values->is_array())
            for (auto& exception : *values)
                if (exception.is_object() && exception.contains("value") && exception["value"].is_string())
                    exception["value"] = Log::redact(exception["value"].get<std::string>());
    }
    if (event.contains("extra")) event["extra"] = scrub(event["extra"]);
}

void scrubBreadcrumb(Json& breadcrumb) {
    if (breadcrumb.contains("message") && breadcrumb["message"].is_string())
        breadcrumb["message"] = Log::redact(breadcrumb["message"].get<std::string>());
    if (breadcrumb.contains("data")) breadcrumb["data"] = scrub(breadcrumb["data"]);
}

} // namespace kestrovel::SentryRedactor
