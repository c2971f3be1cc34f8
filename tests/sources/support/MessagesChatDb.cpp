/*
 * Creates a throwaway chat.db for tests. The constructor replaces any file at the path, opens it
 * and runs the shared schema. The add methods then insert rows through a prepared-statement
 * wrapper that turns every failed step into an exception. Chats and messages draw their guids from
 * one counter, so guids are unique across both tables within one object. A message must exist
 * before it is joined to a chat, because the join copies its date.
 */
#include "support/MessagesChatDb.h"

#include <sqlite3.h>

#include <cmath>
#include <stdexcept>

namespace kestrovel::test {

// Several statements sit in one string, which is why the constructor runs it through exec:
// sqlite3_exec runs each in turn, while a single prepare would stop after the first.
const char* messagesChatDbSchema() {
    return R"SQL(
CREATE TABLE message (
  ROWID INTEGER PRIMARY KEY AUTOINCREMENT,
  guid TEXT UNIQUE NOT NULL,
  text TEXT,
  replace INTEGER DEFAULT 0,
  service_center TEXT,
  handle_id INTEGER DEFAULT 0,
  subject TEXT,
  country TEXT,
  attributedBody BLOB,
  version INTEGER DEFAULT 0,
  type INTEGER DEFAULT 0,
  service TEXT,
  account TEXT,
  account_guid TEXT,
  error INTEGER DEFAULT 0,
  date INTEGER,
  date_read INTEGER,
  date_delivered INTEGER,
  is_delivered INTEGER DEFAULT 0,
  is_finished INTEGER DEFAULT 0,
  is_emote INTEGER DEFAULT 0,
  is_from_me INTEGER DEFAULT 0,
  is_empty INTEGER DEFAULT 0,
  is_read INTEGER DEFAULT 0,
  is_system_message INTEGER DEFAULT 0,
  is_sent INTEGER DEFAULT 0,
  cache_has_attachments INTEGER DEFAULT 0,
  cache_roomnames TEXT,
  item_type INTEGER DEFAULT 0,
  other_handle INTEGER DEFAULT 0,
  group_title TEXT,
  associated_message_guid TEXT,
  associated_message_type INTEGER DEFAULT 0,
  balloon_bundle_id TEXT,
  payload_data BLOB,
  destination_caller_id TEXT,
  reply_to_guid TEXT,
  has_unseen_mention INTEGER DEFAULT 0,
  thread_originator_guid TEXT
);
CREATE TABLE handle (
  ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE,
  id TEXT NOT NULL,
  country TEXT,
  service TEXT NOT NULL,
  uncanonicalized_id TEXT,
  person_centric_id TEXT,
  UNIQUE (id, service)
);
CREATE TABLE chat (
  ROWID INTEGER PRIMARY KEY AUTOINCREMENT,
  guid TEXT UNIQUE NOT NULL,
  style INTEGER,
  state INTEGER,
  account_id TEXT,
  properties BLOB,
  chat_identifier TEXT,
  service_name TEXT,
  room_name TEXT,
  account_login TEXT,
  is_archived INTEGER DEFAULT 0,
  last_addressed_handle TEXT,
  display_name TEXT,
  group_id TEXT,
  is_filtered INTEGER DEFAULT 0
);
CREATE TABLE chat_message_join (
  chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
  message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE,
  message_date INTEGER DEFAULT 0,
  PRIMARY KEY (chat_id, message_id)
);
CREATE TABLE chat_handle_join (
  chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
  handle_id INTEGER REFERENCES handle (ROWID) ON DELETE CASCADE,
  UNIQUE (chat_id, handle_id)
);
CREATE INDEX message_idx_date ON message (date);
CREATE INDEX message_idx_handle ON message (handle_id, date);
CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join (message_id);
)SQL";
}

MessagesChatDb::MessagesChatDb(std::filesystem::path path) : m_path(std::move(path)) {
    std::filesystem::create_directories(m_path.parent_path());
    // Removing first makes every fixture start from an empty file; remove on a missing path just
    // returns false, so a fresh path works too.
    std::filesystem::remove(m_path);
    if (sqlite3_open(m_path.c_str(), &m_db) != SQLITE_OK) throw std::runtime_error("cannot create chat.db fixture");
    exec(messagesChatDbSchema());
}

MessagesChatDb::~MessagesChatDb() {
    sqlite3_close(m_db);
}

// A failure in any statement of the script throws with SQLite's message, or "unknown" when none is
// given; the error buffer is freed before the throw.
void MessagesChatDb::exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message = err ? err : "unknown";
        sqlite3_free(err);
        throw std::runtime_error("fixture SQL failed: " + message);
    }
}

namespace {

// Owns one prepared statement for a single use: bind with the helpers, call run once, and the
// destructor finalizes it. Each binder maps an empty optional to SQL NULL, and SQLITE_TRANSIENT
// makes SQLite copy the bytes, so temporaries passed in may die before run.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    Stmt(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(s); }
    void text(int i, const std::optional<std::string>& v) {
        if (v) {
            sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(s, i);
        }
    }
    void blob(int i, const std::optional<std::string>& v) {
        if (v) {
            sqlite3_bind_blob(s, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(s, i);
        }
    }
    void integer(int i, const std::optional<std::int64_t>& v) {
        if (v) {
            sqlite3_bind_int64(s, i, *v);
        } else {
            sqlite3_bind_null(s, i);
        }
    }
    // Only SQLITE_DONE counts as success, so a statement that yields rows or breaks a constraint,
    // such as a duplicate guid, throws.
    void run(sqlite3* db) {
        if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    }
};

} // namespace

// The pair (id, service) is UNIQUE in the schema, so adding the same handle twice throws; country
// is always 'us'.
std::int64_t MessagesChatDb::addHandle(const std::string& id, const std::string& service) {
    Stmt st(m_db, "INSERT INTO handle (id, country, service) VALUES (?, 'us', ?)");
    st.text(1, id);
    st.text(2, service);
    st.run(m_db);
    return sqlite3_last_insert_rowid(m_db);
}

std::int64_t MessagesChatDb::addChat(const std::vector<std::int64_t>& handles,
                                     const std::optional<std::string>& displayName) {
    Stmt st(m_db, "INSERT INTO chat (guid, style, chat_identifier, service_name, display_name) VALUES (?, ?, ?, "
                  "'iMessage', ?)");
    // The counter is shared with addMessage: a first chat gets chat-guid-1, and a message added
    // next gets msg-guid-2. The same guid also fills chat_identifier.
    const std::string guid = "chat-guid-" + std::to_string(++m_guid);
    st.text(1, guid);
    // Two or more handles choose style 43; fewer, including none, choose 45.
    st.integer(2, handles.size() >= 2 ? 43 : 45);
    st.text(3, guid);
    st.text(4, displayName);
    st.run(m_db);
    const std::int64_t chat = sqlite3_last_insert_rowid(m_db);
    // Runs after the chat row exists, so a handle listed twice fails the UNIQUE join key and
    // throws with the chat already inserted.
    for (std::int64_t h : handles) {
        Stmt j(m_db, "INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (?, ?)");
        j.integer(1, chat);
        j.integer(2, h);
        j.run(m_db);
    }
    return chat;
}

std::int64_t MessagesChatDb::addMessage(const Message& m) {
    Stmt st(m_db, "INSERT INTO message (guid, text, attributedBody, handle_id, service, date, is_from_me) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?)");
    st.text(1, "msg-guid-" + std::to_string(++m_guid));
    st.text(2, m.text);
    st.blob(3, m.attributedBody);
    // handleId is always bound, 0 when unset, while an unset date or service becomes NULL.
    st.integer(4, m.handleId);
    st.text(5, m.service);
    st.integer(6, m.date);
    st.integer(7, m.isFromMe ? 1 : 0);
    st.run(m_db);
    const std::int64_t id = sqlite3_last_insert_rowid(m_db);
    if (m.chatId) joinChat(*m.chatId, id);
    return id;
}

void MessagesChatDb::joinChat(std::int64_t chatId, std::int64_t messageId) {
    // INSERT ... SELECT copies the message's date into message_date; a NULL date stays NULL rather
    // than taking the default 0, and an unknown messageId inserts no row yet still finishes
    // without error.
    Stmt st(m_db, "INSERT INTO chat_message_join (chat_id, message_id, message_date) "
                  "SELECT ?, ROWID, date FROM message WHERE ROWID = ?");
    st.integer(1, chatId);
    st.integer(2, messageId);
    st.run(m_db);
}

std::int64_t MessagesChatDb::nanoseconds(double unixTime) {
    // Shifts the Unix instant by a fixed offset into the database's epoch and scales to
    // nanoseconds, rounding to nearest: unixTime 978307201.5 gives 1500000000.
    return static_cast<std::int64_t>(std::llround((unixTime - 978307200.0) * 1e9));
}

std::int64_t MessagesChatDb::seconds(double unixTime) {
    // Uses the same offset, but keeps whole seconds truncated toward zero: 978307201.9 gives 1 and
    // 978307199.5 gives 0, where nanoseconds would give -500000000.
    return static_cast<std::int64_t>(std::trunc(unixTime - 978307200.0));
}

} // namespace kestrovel::test
