#include "sources/ReadOnlyDatabase.h"

#include "foundation/Text.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace kestrovel {

namespace {

// A file: URI for `path`, with the characters that URIs reserve escaped, so a
// path holding "?" or "#" cannot add parameters of its own.
std::string fileUri(const std::filesystem::path& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "file:";
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    out += "?mode=ro";
    return out;
}

// The system refused the file (no read access, or a sandbox that hides it).
bool refusedBySystem(sqlite3* db) {
    const int err = sqlite3_system_errno(db);
    return err == EACCES || err == EPERM;
}

constexpr const char* kRefusedSuffix = ": permission denied";

// The connection's last error. An open connection can still fail to open a
// file it needs later (a journal, the WAL index); the errno is trusted only
// for such a failure, since after other errors it may be left from an earlier
// call.
[[noreturn]] void throwLastError(sqlite3* db) {
    const int code = sqlite3_extended_errcode(db);
    std::string message = sqlite3_errmsg(db);
    if ((code & 0xff) == SQLITE_CANTOPEN && refusedBySystem(db)) message += kRefusedSuffix;
    throw DatabaseError(code, std::move(message));
}

} // namespace

DatabaseError::DatabaseError(int resultCode, std::string message)
    : Error("DatabaseError", "sqlite", resultCode, text::sanitizeUtf8(message)), m_resultCode(resultCode) {}

std::string DatabaseError::description() const {
    return "SQLite error " + std::to_string(m_resultCode) + ": " + text();
}

bool DatabaseError::isPermissionDenied() const {
    const int primary = primaryResultCode();
    if (primary == SQLITE_PERM || primary == SQLITE_AUTH) return true;
    std::string lower = text();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("permission denied") != std::string::npos;
}

std::unique_ptr<ReadOnlyDatabase> ReadOnlyDatabase::open(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    // Each connection serves one operation on one thread: no mutex needed.
    const int rc = sqlite3_open_v2(fileUri(file).c_str(), &db,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const int code = db ? sqlite3_extended_errcode(db) : rc;
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (db && refusedBySystem(db)) message += kRefusedSuffix;
        sqlite3_close_v2(db);
        throw DatabaseError(code, std::move(message));
    }
    sqlite3_extended_result_codes(db, 1);
    // No busy timeout: busy answers come back at once.
    sqlite3_busy_timeout(db, 0);
    return std::unique_ptr<ReadOnlyDatabase>(new ReadOnlyDatabase(db));
}

ReadOnlyDatabase::~ReadOnlyDatabase() {
    sqlite3_close_v2(m_db);
}

ReadOnlyDatabase::Statement ReadOnlyDatabase::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        throwLastError(m_db);
    }
    return Statement(m_db, stmt);
}

ReadOnlyDatabase::Statement::Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {
    const int n = sqlite3_column_count(stmt);
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        if (name) m_columns.emplace(name, i);
    }
}

ReadOnlyDatabase::Statement::Statement(Statement&& other) noexcept
    : m_db(other.m_db), m_stmt(other.m_stmt), m_columns(std::move(other.m_columns)) {
    other.m_stmt = nullptr;
}

ReadOnlyDatabase::Statement::~Statement() {
    sqlite3_finalize(m_stmt);
}

void ReadOnlyDatabase::Statement::check(int rc) const {
    if (rc != SQLITE_OK) throwLastError(m_db);
}

void ReadOnlyDatabase::Statement::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(m_stmt, index, value));
}

void ReadOnlyDatabase::Statement::bind(int index, double value) {
    check(sqlite3_bind_double(m_stmt, index, value));
}

void ReadOnlyDatabase::Statement::bind(int index, std::string_view value) {
    check(sqlite3_bind_text(m_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
}

bool ReadOnlyDatabase::Statement::step() {
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throwLastError(m_db);
}

int ReadOnlyDatabase::Statement::indexOf(std::string_view column) const {
    auto it = m_columns.find(std::string(column));
    return it == m_columns.end() ? -1 : it->second;
}

std::optional<std::int64_t> ReadOnlyDatabase::Statement::int64At(int i) const {
    if (i < 0 || sqlite3_column_type(m_stmt, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(m_stmt, i);
}

std::optional<double> ReadOnlyDatabase::Statement::realAt(int i) const {
    if (i < 0 || sqlite3_column_type(m_stmt, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(m_stmt, i);
}

std::optional<std::int64_t> ReadOnlyDatabase::Statement::int64(std::string_view column) const {
    return int64At(indexOf(column));
}

std::optional<double> ReadOnlyDatabase::Statement::real(std::string_view column) const {
    return realAt(indexOf(column));
}

std::optional<std::string> ReadOnlyDatabase::Statement::text(std::string_view column) const {
    return textAt(indexOf(column));
}

std::optional<std::string> ReadOnlyDatabase::Statement::textAt(int i) const {
    if (i < 0 || sqlite3_column_type(m_stmt, i) == SQLITE_NULL) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, i));
    const int n = sqlite3_column_bytes(m_stmt, i);
    std::string_view raw(p ? p : "", p ? static_cast<std::size_t>(n) : 0);
    if (text::isValidUtf8(raw)) return std::string(raw);
    return text::sanitizeUtf8(raw);
}

std::optional<std::string> ReadOnlyDatabase::Statement::blob(std::string_view column) const {
    const int i = indexOf(column);
    if (i < 0 || sqlite3_column_type(m_stmt, i) == SQLITE_NULL) return std::nullopt;
    const void* p = sqlite3_column_blob(m_stmt, i);
    const int n = sqlite3_column_bytes(m_stmt, i);
    return std::string(static_cast<const char*>(p ? p : ""), p ? static_cast<std::size_t>(n) : 0);
}

} // namespace kestrovel
