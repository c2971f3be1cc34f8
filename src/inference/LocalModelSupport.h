#pragma once

// Helpers shared by the local model client's stage files.

#include "foundation/Error.h"
#include "inference/ModelDecisionAudit.h"

#include <deque>
#include <exception>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovel::localmodel {

// The words of an error as users and journal records see them.
inline std::string localizedDescription(const std::exception& e) {
    if (const auto* own = dynamic_cast<const Error*>(&e)) return own->description();
    return e.what();
}

// The bound audit context with the model and pass of one of the client's
// own records; nothing when no context is bound.
inline std::optional<ModelDecisionAuditContext> auditContext(const std::string& model, std::string_view passSuffix) {
    auto context = ModelDecisionAudit::context();
    if (!context) return std::nullopt;
    context->model = model;
    context->pass += passSuffix;
    return context;
}

// The text of the first complete objects of the array under `key` in a reply
// that did not parse as a whole: the array is found by its key, then every
// object at its top level that closes before the text ends is cut out.
// Braces inside strings (escaped quotes included) do not count.
std::vector<std::string> salvageArrayObjects(std::string_view content, std::string_view key);

// A prompt or marker file's text; nothing when it is missing, unreadable or
// not UTF-8.
std::optional<std::string> readUtf8File(const std::filesystem::path& path);

// Puts the entries an attempt left unresolved back on the work queue. When the
// attempt resolved nothing at all and there are two or more, they go back as
// two halves, so one entry the model chokes on cannot sink the whole batch.
template <class Queue, class Batch> void requeueUnresolved(Queue& queue, Batch&& unresolved, bool resolvedAny) {
    if (unresolved.empty()) return;
    if (unresolved.size() < 2 || resolvedAny) {
        queue.push_back(std::move(unresolved));
        return;
    }
    const auto half = static_cast<std::ptrdiff_t>(unresolved.size() / 2);
    queue.emplace_back(std::make_move_iterator(unresolved.begin()), std::make_move_iterator(unresolved.begin() + half));
    queue.emplace_back(std::make_move_iterator(unresolved.begin() + half), std::make_move_iterator(unresolved.end()));
}

} // namespace kestrovel::localmodel
