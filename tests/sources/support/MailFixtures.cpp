/*
 * Builds SQLite fixture files and message files for the mail reader tests. SqlScriptDatabase opens
 * or creates a database file and runs SQL text or schema scripts from the test data folder.
 * MailTree creates its Envelope Index from a script when it is constructed; addMessages then
 * reopens the file to insert rows, and writeEmlx places message files in numbered folders.
 * buildLargeEnvelopeIndex fills a fresh database with fixed row ids for volume tests. Stmt wraps
 * one prepared statement, binding absent values as NULL and stepping it to completion.
 */
#include "support/MailFixtures.h"

#include "support/TestSupport.h"

#include <sqlite3.h>

#include <stdexcept>

namespace kestrovel::test {

namespace fs = std::filesystem;

namespace {

// Owns one prepared statement and finalizes it on destruction; a failed prepare throws SQLite's
// message.
struct Stmt {
    Stmt(sqlite3* db, const char* sql) : db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(s); }
    // Binds at the 1-based index i. SQLITE_TRANSIENT makes SQLite copy the bytes, so the string
    // need not outlive the bind; nullopt binds NULL.
    void text(int i, const std::optional<std::string>& v) {
        if (v)
            sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(s, i);
    }
    void int64(int i, const std::optional<std::int64_t>& v) {
        if (v)
            sqlite3_bind_int64(s, i, *v);
        else
            sqlite3_bind_null(s, i);
    }
    // Runs the statement; returns the first column of the first row when there is one.
    std::optional<std::int64_t> run() {
        // Steps until SQLite stops returning rows, keeping column 0 of the first row only; any end
        // other than SQLITE_DONE throws.
        std::optional<std::int64_t> first;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW)
            if (!first) first = sqlite3_column_int64(s, 0);
        if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        // Resetting and clearing lets each loop reuse the statement, and any parameter left
        // unbound next time is NULL, not the previous message's value.
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        return first;
    }
    sqlite3* db;
    sqlite3_stmt* s = nullptr;
};

// Row id of a de-duplicated text row (addresses, subjects, summaries).
std::int64_t internRow(Stmt& insert, Stmt& select) {
    // The insert ignores a repeated text, and the id always comes from the select, whether this
    // insert added the row or it was there before.
    insert.run();
    auto id = select.run();
    // No row means there is no id to store, so the fixture fails loudly.
    if (!id) throw std::runtime_error("fixture row missing");
    return *id;
}

} // namespace

// READWRITE|CREATE makes a missing file. On failure the message is copied before the close,
// because closing the handle frees it.
SqlScriptDatabase::SqlScriptDatabase(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        std::string message = sqlite3_errmsg(m_db);
        sqlite3_close(m_db);
        throw std::runtime_error(message);
    }
}

SqlScriptDatabase::~SqlScriptDatabase() {
    sqlite3_close(m_db);
}

// sqlite3_exec runs every statement in the text in turn. The string copy gives it a terminating
// null that a string_view need not have; SQLite allocates the error text, and it is freed after
// copying.
void SqlScriptDatabase::exec(std::string_view sql) {
    char* error = nullptr;
    if (sqlite3_exec(m_db, std::string(sql).c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "sqlite error";
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

// An empty read counts as a missing script, so a deliberately empty script is also rejected.
void SqlScriptDatabase::execScript(const std::string& relativePath) {
    const std::string script = readFile(testDataDir() / relativePath);
    if (script.empty()) throw std::runtime_error("missing script " + relativePath);
    exec(script);
}

// Creates the folders and runs the schema. The connection closes when the constructor ends, and
// each later call opens its own.
MailTree::MailTree(fs::path mailDirectory, int version, const std::string& script)
    : m_mailDirectory(std::move(mailDirectory)), m_version(version) {
    fs::create_directories(databasePath().parent_path());
    SqlScriptDatabase db(databasePath());
    db.execScript(script);
}

fs::path MailTree::versionFolder() const {
    // Version 10 gives the folder "V10".
    return m_mailDirectory / ("V" + std::to_string(m_version));
}

fs::path MailTree::databasePath() const {
    return versionFolder() / "MailData" / "Envelope Index";
}

void MailTree::addMessages(const std::vector<EnvelopeMessage>& messages) {
    SqlScriptDatabase db(databasePath());
    // All inserts share one transaction; if a statement throws, COMMIT is never reached.
    db.exec("BEGIN");
    Stmt insAddress(db.handle(), "INSERT OR IGNORE INTO addresses (address, comment) VALUES (?, ?)");
    Stmt selAddress(db.handle(), "SELECT ROWID FROM addresses WHERE address = ? AND comment = ?");
    Stmt insSubject(db.handle(), "INSERT OR IGNORE INTO subjects (subject) VALUES (?)");
    Stmt selSubject(db.handle(), "SELECT ROWID FROM subjects WHERE subject = ?");
    Stmt insSummary(db.handle(), "INSERT OR IGNORE INTO summaries (summary) VALUES (?)");
    Stmt selSummary(db.handle(), "SELECT ROWID FROM summaries WHERE summary = ?");
    // RETURNING ROWID lets run() hand back the new global row id from this one statement.
    Stmt insGlobal(db.handle(), "INSERT INTO message_global_data (message_id) VALUES (?) RETURNING ROWID");
    // The mailbox, flags, read and size values are fixed in the SQL, and the 11 placeholders are
    // bound in order below.
    Stmt insMessage(db.handle(),
                    "INSERT INTO messages (ROWID, message_id, global_message_id, remote_id, sender, subject_prefix, "
                    "subject, summary, date_sent, date_received, mailbox, flags, read, deleted, size, "
                    "conversation_id) VALUES (?, ?, ?, ?, ?, '', ?, ?, ?, ?, 1, 8590195840, 0, ?, 1130, ?)");
    for (const auto& m : messages) {
        // Stays nullopt, binding a NULL sender, when the message has no address.
        std::optional<std::int64_t> sender;
        if (m.address) {
            insAddress.text(1, m.address);
            insAddress.text(2, m.comment);
            selAddress.text(1, m.address);
            selAddress.text(2, m.comment);
            sender = internRow(insAddress, selAddress);
        }
        std::int64_t subject = 999999999; // a subject row that does not exist
        if (m.subject) {
            insSubject.text(1, m.subject);
            selSubject.text(1, m.subject);
            subject = internRow(insSubject, selSubject);
        }
        std::optional<std::int64_t> summary;
        if (m.summary) {
            insSummary.text(1, m.summary);
            selSummary.text(1, m.summary);
            summary = internRow(insSummary, selSummary);
        }
        // For rowid 5 this gives 5*7919+13 = 39608. The value is stored as message_id in both
        // tables.
        const std::int64_t hash = m.rowid * 7919 + 13;
        insGlobal.int64(1, hash);
        const auto global = insGlobal.run();
        insMessage.int64(1, m.rowid);
        insMessage.int64(2, hash);
        insMessage.int64(3, global);
        // The remote id is 90000 plus the rowid, e.g. 90005.
        insMessage.int64(4, 90000 + m.rowid);
        insMessage.int64(5, sender);
        insMessage.int64(6, subject);
        insMessage.int64(7, summary);
        // dateSent fills both the sent and the received dates, so an absent date makes both NULL.
        insMessage.int64(8, m.dateSent);
        insMessage.int64(9, m.dateSent);
        // Placeholder 10 is the deleted column and 11 is conversation_id.
        insMessage.int64(10, m.deleted);
        insMessage.int64(11, m.conversationId);
        insMessage.run();
    }
    db.exec("COMMIT");
}

fs::path MailTree::writeEmlx(std::int64_t rowid, std::string_view fileBytes) {
    // Mail spreads files over numeric folders: the thousands of the row id,
    // least significant digit first.
    fs::path folder = versionFolder() / "0A1B2C3D-0000-4000-8000-00000000A001" / "INBOX.mbox" /
                      "5E7A3C1B-2D4F-4A6B-8C9D-0E1F2A3B4C5D" / "Data";
    // For rowid 12345, q starts at 12, giving Data/2/1/Messages/12345.emlx; a rowid below 1000
    // goes straight into Data/Messages.
    for (std::int64_t q = rowid / 1000; q > 0; q /= 10)
        folder /= std::to_string(q % 10);
    folder /= "Messages";
    fs::create_directories(folder);
    const fs::path file = folder / (std::to_string(rowid) + ".emlx");
    writeFile(file, fileBytes);
    return file;
}

std::string makeEmlx(std::string_view message) {
    // The byte count is padded with spaces to ten characters: a 250-byte message starts with
    // "250", seven spaces and a newline. The property list after the message is not counted.
    std::string count = std::to_string(message.size());
    if (count.size() < 10) count.append(10 - count.size(), ' ');
    std::string out = count + "\n";
    out += message;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n\t<key>date-received</key>\n\t<integer>1741944415</integer>\n"
           "\t<key>flags</key>\n\t<integer>8590195840</integer>\n</dict>\n</plist>\n";
    return out;
}

// Rows get explicit ROWIDs from 1 to count. Message i uses sender 1 + i % 500 and the subject,
// summary and global row with its own number.
void buildLargeEnvelopeIndex(const fs::path& file, int count, int newer, std::int64_t watermark) {
    fs::create_directories(file.parent_path());
    SqlScriptDatabase db(file);
    db.execScript("mail/envelope-index-v10.sql");
    db.exec("BEGIN");
    Stmt insAddress(db.handle(), "INSERT INTO addresses (ROWID, address, comment) VALUES (?, ?, ?)");
    Stmt insSubject(db.handle(), "INSERT INTO subjects (ROWID, subject) VALUES (?, ?)");
    Stmt insSummary(db.handle(), "INSERT INTO summaries (ROWID, summary) VALUES (?, ?)");
    Stmt insGlobal(db.handle(), "INSERT INTO message_global_data (ROWID, message_id) VALUES (?, ?)");
    Stmt insMessage(db.handle(),
                    "INSERT INTO messages (ROWID, message_id, global_message_id, remote_id, sender, subject_prefix, "
                    "subject, summary, date_sent, date_received, mailbox, flags, read, deleted, size, "
                    "conversation_id) VALUES (?, ?, ?, ?, ?, '', ?, ?, ?, ?, 1, 8590195840, 1, 0, 4096, ?)");
    // Exactly 500 addresses, so message senders cycle through them.
    const int senders = 500;
    for (int i = 1; i <= senders; ++i) {
        insAddress.int64(1, i);
        insAddress.text(2, "person" + std::to_string(i) + "@example.org");
        insAddress.text(3, "Person " + std::to_string(i));
        insAddress.run();
    }
    for (int i = 1; i <= count; ++i) {
        insSubject.int64(1, i);
        insSubject.text(2, "Subject line number " + std::to_string(i));
        insSubject.run();
        insSummary.int64(1, i);
        insSummary.text(2, "Preview text of message " + std::to_string(i) +
                               " with enough words to look like a real summary of a real body.");
        insSummary.run();
        insGlobal.int64(1, i);
        insGlobal.int64(2, static_cast<std::int64_t>(i) * 104729);
        insGlobal.run();
        // The newest `newer` rows fall at or after the watermark; older ones
        // spread over the year before it, in no particular row order.
        const std::int64_t date = i > count - newer
                                      ? watermark + (i - (count - newer)) * 60
                                      : watermark - 86400 - (static_cast<std::int64_t>(i) * 7919) % 31536000;
        insMessage.int64(1, i);
        insMessage.int64(2, static_cast<std::int64_t>(i) * 104729);
        insMessage.int64(3, i);
        insMessage.int64(4, 100000 + i);
        insMessage.int64(5, 1 + i % senders);
        insMessage.int64(6, i);
        insMessage.int64(7, i);
        insMessage.int64(8, date);
        // Received three seconds after sent.
        insMessage.int64(9, date + 3);
        // Placeholder 10 here is conversation_id, because read and deleted are fixed in the SQL.
        // Every 97th row gets 0; the rest get i/3, so rows 3, 4 and 5 share conversation 1.
        insMessage.int64(10, i % 97 == 0 ? 0 : i / 3);
        insMessage.run();
    }
    db.exec("COMMIT");
}

} // namespace kestrovel::test
