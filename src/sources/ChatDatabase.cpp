/*
 * Wraps a read-only SQLite connection and its prepared statements, turning failing result codes
 * into a thrown ChatDatabaseError. A statement keeps a reference to its database for error
 * reporting, so the database must outlive it. Column names are mapped to indexes once, after
 * preparation. Rows are read by stepping, then fetching typed, nullable values by column name or
 * from the first column.
 */
#include "sources/ChatDatabase.h"

#include "foundation/Text.h"

#include <sqlite3.h>

#include <cerrno>

namespace kestrovel {

ChatDatabase::ChatDatabase(const std::filesystem::path& path) {
    // NOMUTEX opens the connection without SQLite's own locking, so one connection and its
    // statements must not be used by two threads at once.
    const int rc = sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
        const int sysErr = m_db ? sqlite3_system_errno(m_db) : 0;
        // Unreadable files show up as "unable to open": name the real cause so
        // that it is reported as missing access, as the platform's own
        // authorization failure would be.
        if (sysErr == EACCES || sysErr == EPERM) message += ": permission denied";
        // The code and message are taken before closing, because a failed open can still return a
        // handle that must be closed.
        const int extended = m_db ? sqlite3_extended_errcode(m_db) : rc;
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw ChatDatabaseError(extended, std::move(message));
    }
    // From here on, errors carry extended codes, which the error type masks back to the primary
    // code.
    sqlite3_extended_result_codes(m_db, 1);
}

ChatDatabase::~ChatDatabase() {
    if (m_db) sqlite3_close_v2(m_db);
}

void ChatDatabase::fail(int code) const {
    std::string message = sqlite3_errmsg(m_db);
    const int sysErr = sqlite3_system_errno(m_db);
    // Masking with 0xff maps every extended CANTOPEN variant to the primary code before the errno
    // check.
    if ((code & 0xff) == SQLITE_CANTOPEN && (sysErr == EACCES || sysErr == EPERM)) message += ": permission denied";
    throw ChatDatabaseError(code, std::move(message));
}

ChatStatement::ChatStatement(ChatDatabase& db, std::string_view sql) : m_db(db) {
    const int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &m_stmt, nullptr);
    if (rc != SQLITE_OK) {
        // Because the constructor throws here, the destructor never runs, so the statement is
        // finalized now instead.
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        db.fail(rc);
    }
    const int n = sqlite3_column_count(m_stmt);
    for (int i = 0; i < n; ++i) {
        // emplace keeps the first index when two result columns share a name.
        if (const char* name = sqlite3_column_name(m_stmt, i)) m_columns.emplace(name, i);
    }
}

ChatStatement::~ChatStatement() {
    sqlite3_finalize(m_stmt);
}

void ChatStatement::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(m_stmt, index, value);
    if (rc != SQLITE_OK) m_db.fail(rc);
}

bool ChatStatement::step() {
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    m_db.fail(sqlite3_extended_errcode(m_db.handle()));
}

int ChatStatement::columnIndex(std::string_view column) const {
    auto it = m_columns.find(std::string(column));
    // An unknown column name throws with SQLITE_RANGE, so it reaches callers like any other SQLite
    // error.
    if (it == m_columns.end()) throw ChatDatabaseError(SQLITE_RANGE, "no column named " + std::string(column));
    return it->second;
}

std::optional<std::int64_t> ChatStatement::int64(std::string_view column) const {
    const int i = columnIndex(column);
    if (sqlite3_column_type(m_stmt, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(m_stmt, i);
}

std::optional<std::string> ChatStatement::string(std::string_view column) const {
    const int i = columnIndex(column);
    if (sqlite3_column_type(m_stmt, i) == SQLITE_NULL) return std::nullopt;
    // The text pointer is fetched before the byte count, so the count describes the converted
    // text. A null pointer on a non-NULL value yields an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, i));
    const int n = sqlite3_column_bytes(m_stmt, i);
    if (!p) return std::string();
    std::string_view raw(p, static_cast<std::size_t>(n));
    if (text::isValidUtf8(raw)) return std::string(raw);
    return text::sanitizeUtf8(raw);
}

std::optional<std::string> ChatStatement::bytes(std::string_view column) const {
    const int i = columnIndex(column);
    if (sqlite3_column_type(m_stmt, i) == SQLITE_NULL) return std::nullopt;
    const void* p = sqlite3_column_blob(m_stmt, i);
    const int n = sqlite3_column_bytes(m_stmt, i);
    // An empty blob gives an empty string, which is distinct from a NULL column.
    if (!p || n <= 0) return std::string();
    return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::optional<std::int64_t> ChatStatement::firstInt64() const {
    if (sqlite3_column_type(m_stmt, 0) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(m_stmt, 0);
}

std::optional<std::string> ChatStatement::firstString() const {
    if (sqlite3_column_type(m_stmt, 0) == SQLITE_NULL) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, 0));
    const int n = sqlite3_column_bytes(m_stmt, 0);
    if (!p) return std::string();
    // Unlike string(), this always runs the sanitizer, without checking validity first.
    return text::sanitizeUtf8(std::string_view(p, static_cast<std::size_t>(n)));
}

} // namespace kestrovel
