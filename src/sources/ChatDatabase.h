#pragma once

// A read-only connection to Messages' chat.db. It never writes, never waits
// on a busy lock (the provider's retry loop does), and reports SQLite failures
// with their result code so the caller can map them.

#include "foundation/Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kestrovel {

class ChatDatabaseError : public Error {
public:
    ChatDatabaseError(int extendedCode, std::string message)
        : Error("DatabaseError", "sqlite", extendedCode & 0xff, std::move(message)), m_extendedCode(extendedCode) {}

    int extendedCode() const noexcept { return m_extendedCode; }
    int primaryCode() const noexcept { return m_extendedCode & 0xff; }
    const std::string& message() const noexcept { return text(); }
    std::string description() const override {
        return "SQLite error " + std::to_string(primaryCode()) + ": " + message();
    }

private:
    int m_extendedCode;
};

class ChatDatabase;

// One prepared statement; values are read by column name.
class ChatStatement {
public:
    ChatStatement(ChatDatabase& db, std::string_view sql);
    ~ChatStatement();
    ChatStatement(const ChatStatement&) = delete;
    ChatStatement& operator=(const ChatStatement&) = delete;

    void bind(int index, std::int64_t value); // 1-based
    // Advances to the next row; false after the last.
    bool step();

    std::optional<std::int64_t> int64(std::string_view column) const;
    // Text read as UTF-8; invalid sequences become U+FFFD.
    std::optional<std::string> string(std::string_view column) const;
    std::optional<std::string> bytes(std::string_view column) const;
    // First column of the current row as an integer.
    std::optional<std::int64_t> firstInt64() const;
    std::optional<std::string> firstString() const;

private:
    int columnIndex(std::string_view column) const;
    ChatDatabase& m_db;
    sqlite3_stmt* m_stmt = nullptr;
    std::unordered_map<std::string, int> m_columns;
};

class ChatDatabase {
public:
    // Opens read-only; throws ChatDatabaseError.
    explicit ChatDatabase(const std::filesystem::path& path);
    ~ChatDatabase();
    ChatDatabase(const ChatDatabase&) = delete;
    ChatDatabase& operator=(const ChatDatabase&) = delete;

    sqlite3* handle() const { return m_db; }
    [[noreturn]] void fail(int code) const;

private:
    sqlite3* m_db = nullptr;
};

} // namespace kestrovel
