#pragma once

// Fixtures for the mail and notification readers: SQLite files built at test
// time from the schema scripts in tests/data, and .emlx files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace kestrovel::test {

// A writable connection used only to build fixture databases.
class SqlScriptDatabase {
public:
    explicit SqlScriptDatabase(const std::filesystem::path& file);
    ~SqlScriptDatabase();
    SqlScriptDatabase(const SqlScriptDatabase&) = delete;
    SqlScriptDatabase& operator=(const SqlScriptDatabase&) = delete;

    // Runs SQL text (several statements allowed); throws std::runtime_error.
    void exec(std::string_view sql);
    // Runs a script from tests/data.
    void execScript(const std::string& relativePath);
    sqlite3* handle() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

struct EnvelopeMessage {
    std::int64_t rowid = 0;
    std::optional<std::string> address; // absent: messages.sender is NULL
    std::string comment;
    std::optional<std::string> subject; // absent: the subject row is missing
    std::optional<std::string> summary; // absent: messages.summary is NULL
    std::optional<std::int64_t> dateSent;
    std::int64_t conversationId = 0;
    int deleted = 0;
};

// A ~/Library/Mail tree with one data-version folder holding an Envelope
// Index built from the V10 schema.
class MailTree {
public:
    MailTree(std::filesystem::path mailDirectory, int version = 10,
             const std::string& script = "mail/envelope-index-v10.sql");

    const std::filesystem::path& mailDirectory() const { return m_mailDirectory; }
    std::filesystem::path versionFolder() const;
    std::filesystem::path databasePath() const;

    void addMessages(const std::vector<EnvelopeMessage>& messages);
    void addMessage(const EnvelopeMessage& message) { addMessages({message}); }
    // Writes <rowid>.emlx where Mail would put it, below an account and a
    // mailbox folder; returns its path.
    std::filesystem::path writeEmlx(std::int64_t rowid, std::string_view fileBytes);

private:
    std::filesystem::path m_mailDirectory;
    int m_version;
};

// An .emlx file: the byte-count line padded as Mail writes it, the message,
// and Mail's trailing property list.
std::string makeEmlx(std::string_view message);

// Writes `file` with the V10 schema and `count` messages, `newer` of them
// dated at or after `watermark` and the rest a day or more before it.
void buildLargeEnvelopeIndex(const std::filesystem::path& file, int count, int newer, std::int64_t watermark);

} // namespace kestrovel::test
