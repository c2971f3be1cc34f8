#pragma once

// The scrubbing every crash-reporting event and breadcrumb passes before it
// leaves the process: item contents under the sensitive keys become their
// length only, every other text goes through the log's redaction. Nested maps
// and lists are walked and keys compare without case, so message text cannot
// slip out one level down or under "Subject".

#include "foundation/JSONCoders.h"

#include <string>
#include <string_view>

namespace kestrovel::SentryRedactor {

// "body", "sender", "subjectOrFirstLine", "snippet", "reason", "title",
// "location", "subject", "from".
bool isSensitiveKey(std::string_view key);

// A new map with the same keys; non-objects come back scrubbed as values.
Json scrub(const Json& fields);
// The event's message (formatted text only), exception values and extra data.
void scrubEvent(Json& event);
// The breadcrumb's message and data.
void scrubBreadcrumb(Json& breadcrumb);

} // namespace kestrovel::SentryRedactor
