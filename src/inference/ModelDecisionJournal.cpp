/*
 * Writes each model request as one LZFSE-compressed JSON file in a private folder, and prunes that
 * folder by age and total size. recordJson builds the record under the mutex; writeRecord
 * compresses it, names it through recordFileName, writes it atomically and then calls prune.
 * recordFiles lists only names that match the record pattern, oldest first, and serves both prune
 * and recordURLs. Write problems travel as WriteFailure and end in one logged line, while folder
 * and read problems reach the caller as ModelDecisionJournalError.
 */
#include "inference/ModelDecisionJournal.h"

#include "foundation/DateKit.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "lzfse/Lzfse.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovel {

namespace fs = std::filesystem;

namespace {

using SortedJson = nlohmann::json; // std::map objects: keys come out in ascending byte order

// Both modes are set again with chmod or fchmod after creation, so the final permissions do not
// depend on the umask.
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// A failed step of a write; `typeName` is what the error log line names.
struct WriteFailure {
    // Always a string literal, so the pointer stays valid after the throw has unwound the stack.
    const char* typeName;
};

std::string errnoText(int err) {
    return std::strerror(err);
}

// Rebuilds the Json tree recursively as SortedJson, keeping signed and unsigned integers apart.
// NaN, infinities and binary values throw EncodingError because JSON text cannot hold them.
SortedJson recordValue(const Json& v) {
    switch (v.type()) {
    case Json::value_t::object: {
        SortedJson out = SortedJson::object();
        for (const auto& [key, child] : v.items())
            out[key] = recordValue(child);
        return out;
    }
    case Json::value_t::array: {
        SortedJson out = SortedJson::array();
        for (const auto& child : v)
            out.push_back(recordValue(child));
        return out;
    }
    case Json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        return SortedJson(s);
    }
    case Json::value_t::boolean:
        return SortedJson(v.get<bool>());
    case Json::value_t::number_integer:
        return SortedJson(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return SortedJson(v.get<std::uint64_t>());
    case Json::value_t::number_float: {
        const double d = v.get<double>();
        if (!std::isfinite(d)) throw WriteFailure{"EncodingError"};
        return SortedJson(d);
    }
    case Json::value_t::null:
        return SortedJson(nullptr);
    default: // binary or discarded values have no JSON text
        throw WriteFailure{"EncodingError"};
    }
}

// U_GET_GC_MASK gives the one-bit mask of the character's general category, so any group of
// categories can be tested with one AND.
bool hasCategory(char32_t c, std::uint32_t mask) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0;
}

// Pipeline and pass: letters, marks, numbers, "-" and "_" stay, anything else
// (separators, dots, slashes) becomes "-", so a component adds no folder
// level and no extension; cut to 32 characters, lower-cased.
std::string sanitizeComponent(std::string_view input) {
    // Cuts to 32 characters before lower-casing. Example: "Chat.Summary/v2" becomes
    // "Chat-Summary-v2" and then "chat-summary-v2".
    std::u32string scalars = text::toUtf32(input);
    for (char32_t& c : scalars) {
        if (c == U'-' || c == U'_') continue;
        if (!hasCategory(c, U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) c = U'-';
    }
    return text::lowercased(text::prefixCharacters(text::fromUtf32(scalars), 32));
}

// The run id comes from the caller; only letters, digits and "-" reach the
// file name.
std::string runComponent(std::string_view runID) {
    // Cuts to 12 characters first, then replaces everything except letters, decimal digits and "-"
    // with "_". Example: "ab.c/123" becomes "ab_c_123".
    std::u32string scalars = text::toUtf32(text::prefixCharacters(runID, 12));
    for (char32_t& c : scalars) {
        if (c == U'-') continue;
        if (!hasCategory(c, U_GC_L_MASK | U_GC_ND_MASK)) c = U'_';
    }
    return text::fromUtf32(scalars);
}

// Truncates toward zero, e.g. 12.3456 s gives 12345. Out-of-range values are clamped so the cast
// cannot overflow; NaN fails the first test and yields the minimum.
std::int64_t millisecondsSince1970(double seconds) {
    const double ms = std::trunc(seconds * 1000.0);
    if (!(ms > -9.2e18)) return std::numeric_limits<std::int64_t>::min();
    if (!(ms < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(ms);
}

// Only names this journal writes count as records: anything else in the
// folder (the user may have named a folder of their own) is never removed.
bool isRecordFileName(const std::string& name) {
    // Name must be longer than the suffix. The cheap suffix test runs first, and the regex only
    // sees valid UTF-8. If the pattern fails to compile, no name counts as a record, so nothing is
    // listed or pruned.
    static const std::string suffix = "." + std::string(ModelDecisionJournal::fileExtension);
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    if (!text::isValidUtf8(name)) return false;
    static const auto pattern = text::Regex::compile(R"(^[0-9]{13,}-[\p{L}\p{Nd}_-]*-[0-9]{3,})"
                                                     R"(-[\p{L}\p{M}\p{N}_-]*-[\p{L}\p{M}\p{N}_-]*\.json\.lzfse\z)");
    return pattern && pattern->matches(name);
}

// Fractional seconds on the same scale as m_now->now(), which prune compares against.
double modificationTime(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Creates `dir` and any missing parents, each new folder 0700. Folders that
// already exist are left as they are.
void createFolders(const fs::path& dir) {
    // Builds the path one component at a time; the root is skipped because mkdir on it can only
    // fail.
    fs::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        if (prefix == prefix.root_path()) continue;
        if (::mkdir(prefix.c_str(), kPrivateFolderMode) == 0) {
            // mkdir's mode passes through the umask; the folder must be 0700 whatever it is.
            if (::chmod(prefix.c_str(), kPrivateFolderMode) != 0) {
                const int err = errno;
                throw ModelDecisionJournalError("folderUnavailable", 0,
                                                "The permissions of the journal folder \u201C" + prefix.string() +
                                                    "\u201D could not be set: " + errnoText(err));
            }
            continue;
        }
        const int err = errno;
        struct stat st {};
        // stat follows symlinks, so a link to a folder is accepted; an existing non-folder is
        // reported as ENOTDIR.
        if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        throw ModelDecisionJournalError("folderUnavailable", 0,
                                        "The journal folder \u201C" + dir.string() + "\u201D could not be created: " +
                                            (err == EEXIST ? errnoText(ENOTDIR) : errnoText(err)));
    }
}

// write may accept fewer bytes than asked, so the loop resumes at the offset reached; EINTR
// retries, and any other error throws.
void writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw WriteFailure{"FileSystemError"};
        }
        done += static_cast<std::size_t>(n);
    }
}

// Temporary file (hidden, so listings never see it) created and kept 0600
// whatever the umask, filled, synced, then renamed over the final name: the
// record's content is never readable by others, not even briefly.
void writeAtomically(const fs::path& dir, const fs::path& target, std::span<const std::uint8_t> bytes) {
    // mkostemp fills in the XXXXXX in place, which is why tmp's buffer must be writable. The
    // leading "." keeps the file out of recordFiles.
    std::string tmp = (dir / ".record-XXXXXX").string();
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) throw WriteFailure{"FileSystemError"};
    bool ok = false;
    try {
        if (::fchmod(fd, kPrivateFileMode) != 0) throw WriteFailure{"FileSystemError"};
        writeAll(fd, bytes);
        if (::fsync(fd) != 0) throw WriteFailure{"FileSystemError"};
        ok = true;
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    // A failed close can report a deferred write error, so it counts as a failed write.
    if (::close(fd) != 0) ok = false;
    // rename within the same folder replaces the target in one step, so readers see either the
    // whole record or none.
    if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw WriteFailure{"FileSystemError"};
    }
}

} // namespace

// Retention is stored in seconds; 14 days gives 1,209,600.
ModelDecisionJournal::ModelDecisionJournal(fs::path directory, int retentionDays, std::int64_t maximumBytes,
                                           std::shared_ptr<const Clock> clock)
    : m_retentionInterval(static_cast<double>(retentionDays) * 86400.0), m_maximumBytes(maximumBytes),
      m_now(std::move(clock)) {
    if (retentionDays < 1 || maximumBytes < 1 || !m_now) {
        std::fputs("ModelDecisionJournal: retentionDays and maximumBytes must be at least 1, clock must be set\n",
                   stderr);
        std::abort();
    }
    if (!directory.is_absolute())
        throw ModelDecisionJournalError("folderUnavailable", 0,
                                        "The journal folder \u201C" + directory.string() + "\u201D is not absolute");
    m_directory = directory.lexically_normal();
    // Drops a trailing separator: "/a/b/" normalizes to a path whose filename is empty and becomes
    // "/a/b"; the root "/" has no relative path and stays.
    if (!m_directory.has_filename() && m_directory.has_relative_path()) m_directory = m_directory.parent_path();
    createFolders(m_directory);
}

// Swallows anything the logger throws, so the noexcept callers cannot terminate.
void ModelDecisionJournal::logWriteFailure(std::string_view typeName) noexcept {
    try {
        Log::error("[decision-ledger] write failed error=" + std::string(typeName));
    } catch (...) {
    }
}

// The lock covers encoding, naming, writing and pruning, so sequence numbers and folder changes
// from threads of this instance never interleave.
void ModelDecisionJournal::recordJson(const ModelDecisionAuditContext& context, Json request,
                                      std::optional<Json> response, std::optional<std::string> error) noexcept {
    try {
        std::lock_guard lock(m_mutex);
        std::string json;
        try {
            SortedJson record = SortedJson::object();
            record["schemaVersion"] = 1;
            record["recordedAt"] = date::iso8601WholeSeconds(m_now->now());
            record["runID"] = context.runID;
            record["pipeline"] = context.pipeline;
            record["model"] = context.model;
            record["pass"] = context.pass;
            // Chosen only by whether a response is present; a failure without text records "" as
            // its error.
            record["status"] = response ? "success" : "failure";
            record["request"] = recordValue(request);
            if (response)
                record["response"] = recordValue(*response);
            else
                record["error"] = error.value_or(std::string());
            // Compact output with non-ASCII kept as UTF-8; invalid UTF-8 becomes U+FFFD instead of
            // throwing.
            json = record.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
        } catch (const WriteFailure&) {
            throw;
        } catch (...) {
            throw WriteFailure{"EncodingError"};
        }
        // Exceptions other than WriteFailure that escape the write are logged as FileSystemError
        // by the outer handler.
        writeRecord(json, context);
    } catch (const WriteFailure& failure) {
        logWriteFailure(failure.typeName);
    } catch (...) {
        logWriteFailure("FileSystemError");
    }
}

void ModelDecisionJournal::writeRecord(const std::string& json, const ModelDecisionAuditContext& context) {
    std::vector<std::uint8_t> compressed;
    try {
        compressed = lzfse::encode(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    } catch (...) {
        throw WriteFailure{"CompressionError"};
    }
    const fs::path target = recordFileName(context);
    writeAtomically(m_directory, target, compressed);
    // Runs only after the rename succeeded, since writeAtomically throws otherwise.
    prune();
}

fs::path ModelDecisionJournal::recordFileName(const ModelDecisionAuditContext& context) {
    // Keyed by the full run id, not the cut component. The first record of a run in this instance
    // is 1, and the counter lives only in memory. Example: run "run-7", pipeline "Triage", pass
    // "first" at 1234.5678 s gives "0000001234567-run-7-001-triage-first.json.lzfse".
    const std::int64_t sequence = ++m_sequenceByRun[context.runID];
    const std::string run = runComponent(context.runID);
    const std::string pipeline = sanitizeComponent(context.pipeline);
    const std::string pass = sanitizeComponent(context.pass);
    const std::int64_t ms = millisecondsSince1970(m_now->now());
    char head[64];
    std::snprintf(head, sizeof head, "%013lld", static_cast<long long>(ms));
    char seq[32];
    std::snprintf(seq, sizeof seq, "%03lld", static_cast<long long>(sequence));
    std::string name =
        std::string(head) + "-" + run + "-" + seq + "-" + pipeline + "-" + pass + "." + std::string(fileExtension);
    return m_directory / name;
}

// Lists the folder, keeping only regular files with record names; fstatat does not follow
// symlinks, so links and folders are counted as skipped.
std::vector<ModelDecisionJournal::RecordFile> ModelDecisionJournal::recordFiles(bool logSkipped) const {
    std::vector<RecordFile> files;
    DIR* dir = ::opendir(m_directory.c_str());
    if (!dir) {
        const int err = errno;
        if (logSkipped) {
            if (err == ENOENT)
                Log::warning("[decision-ledger] journal folder is missing");
            else
                Log::warning("[decision-ledger] journal folder cannot be listed: " + errnoText(err));
        }
        return files;
    }
    const int dirFd = ::dirfd(dir);
    std::size_t skipped = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') continue; // hidden, ".", "..", and writes still in progress
        struct stat st {};
        if (!isRecordFileName(name) || ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            ++skipped;
            continue;
        }
        files.push_back({m_directory / name, modificationTime(st), static_cast<std::int64_t>(st.st_size)});
    }
    ::closedir(dir);
    if (logSkipped && skipped > 0)
        Log::info("[decision-ledger] skipped " + std::to_string(skipped) + " entries that are not record files");
    // Equal modification times fall back to the file name, so the order is stable for prune.
    std::sort(files.begin(), files.end(), [](const RecordFile& a, const RecordFile& b) {
        if (a.modifiedAt != b.modifiedAt) return a.modifiedAt < b.modifiedAt;
        return a.url.filename().string() < b.url.filename().string();
    });
    return files;
}

// Takes the lock so the listing does not interleave with a write or a prune.
std::vector<fs::path> ModelDecisionJournal::recordURLs() {
    std::lock_guard lock(m_mutex);
    std::vector<fs::path> urls;
    for (auto& file : recordFiles(true))
        urls.push_back(std::move(file.url));
    return urls;
}

// Two passes: records past the retention age are unlinked first, and the folder is listed again so
// the size pass only sees survivors. Unlink failures in the age pass are ignored.
void ModelDecisionJournal::prune() {
    auto files = recordFiles(false);
    if (files.empty()) return;
    const double cutoff = m_now->now() - m_retentionInterval;
    for (const auto& file : files) {
        if (file.modifiedAt < cutoff) ::unlink(file.url.c_str());
    }
    files = recordFiles(false);
    std::int64_t total = 0;
    for (const auto& file : files)
        total += file.size;
    // A lone file stays even above the limit.
    if (total <= m_maximumBytes || files.size() < 2) return;
    // The newest record always stays, however large it is.
    for (std::size_t i = 0; i + 1 < files.size() && total > m_maximumBytes; ++i) {
        // A failed unlink leaves the total unchanged, so the next older file is tried.
        if (::unlink(files[i].url.c_str()) == 0) total -= files[i].size;
    }
}

// Reads the whole file in 64 KiB chunks, retrying EINTR, then decompresses it. The bytes are
// returned as they are, without checking that they are JSON.
std::string ModelDecisionJournal::decodeRecord(const fs::path& file) {
    const std::string name = file.filename().string();
    auto readError = [&](int err) {
        return ModelDecisionJournalError(
            "readFailed", 1, "The record file \u201C" + name + "\u201D could not be read: " + errnoText(err));
    };
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw readError(errno);
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw readError(err);
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    std::vector<std::uint8_t> out;
    if (lzfse::decode(bytes, out) != lzfse::DecodeStatus::ok)
        throw ModelDecisionJournalError("notLZFSE", 2,
                                        "The record file \u201C" + name + "\u201D is not an LZFSE stream");
    return std::string(out.begin(), out.end());
}

} // namespace kestrovel
