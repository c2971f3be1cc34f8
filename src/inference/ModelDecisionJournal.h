#pragma once

// The decision journal: one LZFSE-compressed JSON file per model request of a
// run, kept in the decision-ledger folder while the local model is enabled.
// Both programs write into the same folder and either may prune it.
//
// File name: <ms since 1970, 13+ digits>-<run id, first 12 characters>-
// <sequence within the run, 3+ digits>-<pipeline>-<pass>.json.lzfse
// File content: the LZFSE stream of the record's compact JSON, keys sorted at
// every level, "/" unescaped, dates as whole-second ISO 8601 UTC.
//
// Readers of the folder use recordURLs() and decodeRecord(); pruning to the
// age and size limits runs after every successful write.

#include "foundation/Error.h"
#include "foundation/JSONCoders.h"
#include "inference/ModelDecisionAudit.h"
#include "platform/Clock.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovel {

// kinds in order: folderUnavailable (the journal folder cannot be created or
// is not a folder), readFailed (a record file cannot be read), notLZFSE (its
// content does not decompress).
class ModelDecisionJournalError : public Error {
public:
    ModelDecisionJournalError(std::string kind, int caseIndex, std::string text)
        : Error("ModelDecisionJournalError", std::move(kind), caseIndex, std::move(text)) {}
    std::string description() const override { return text(); }
};

class ModelDecisionJournal {
public:
    static constexpr std::string_view fileExtension = "json.lzfse";
    static constexpr int defaultRetentionDays = 14;
    static constexpr std::int64_t defaultMaximumBytes = 134217728;

    // `directory` must be absolute; the composition root resolves it from the
    // local-model settings. Missing folders on the way are created 0700; a
    // folder that already exists keeps its permissions. Throws
    // ModelDecisionJournalError when the folder cannot be created or the path
    // is not a folder. retentionDays >= 1 and maximumBytes >= 1 are the
    // caller's to respect: a violation aborts.
    ModelDecisionJournal(std::filesystem::path directory, int retentionDays, std::int64_t maximumBytes,
                         std::shared_ptr<const Clock> clock);

    ModelDecisionJournal(const ModelDecisionJournal&) = delete;
    ModelDecisionJournal& operator=(const ModelDecisionJournal&) = delete;

    const std::filesystem::path& directory() const { return m_directory; }

    // Record one request and its response, or its failure text. Request and
    // response are any values convertible to Json (their own to_json). These
    // never throw: a record that cannot be encoded or written is given up with
    // one error log line. Calls from several threads run one at a time.
    template <class Request, class Response>
    void recordSuccess(const ModelDecisionAuditContext& context, const Request& request,
                       const Response& response) noexcept {
        std::optional<Json> req, resp;
        try {
            const JSONCoders::WholeSecondDates wholeSeconds;
            req.emplace(request);
            resp.emplace(response);
        } catch (...) {
            logWriteFailure("EncodingError");
            return;
        }
        recordJson(context, std::move(*req), std::move(resp), {});
    }

    template <class Request>
    void recordFailure(const ModelDecisionAuditContext& context, const Request& request,
                       std::string_view error) noexcept {
        std::optional<Json> req;
        std::string text;
        try {
            const JSONCoders::WholeSecondDates wholeSeconds;
            req.emplace(request);
            text.assign(error);
        } catch (...) {
            logWriteFailure("EncodingError");
            return;
        }
        recordJson(context, std::move(*req), std::nullopt, std::move(text));
    }

    // The record files, oldest first (by modification time, then by name).
    // Anything else in the folder is skipped with a log line; a folder that
    // cannot be listed gives an empty list.
    std::vector<std::filesystem::path> recordURLs();

    // The JSON text of one record file exactly as written. Throws
    // ModelDecisionJournalError (readFailed, notLZFSE).
    static std::string decodeRecord(const std::filesystem::path& file);

private:
    struct RecordFile {
        std::filesystem::path url;
        double modifiedAt = 0;
        std::int64_t size = 0;
    };

    void recordJson(const ModelDecisionAuditContext& context, Json request, std::optional<Json> response,
                    std::optional<std::string> error) noexcept;
    void writeRecord(const std::string& json, const ModelDecisionAuditContext& context);
    std::filesystem::path recordFileName(const ModelDecisionAuditContext& context);
    void prune();
    std::vector<RecordFile> recordFiles(bool logSkipped) const;
    static void logWriteFailure(std::string_view typeName) noexcept;

    std::filesystem::path m_directory;
    double m_retentionInterval;
    std::int64_t m_maximumBytes;
    std::shared_ptr<const Clock> m_now;
    std::mutex m_mutex;
    std::map<std::string, std::int64_t> m_sequenceByRun;
};

} // namespace kestrovel
