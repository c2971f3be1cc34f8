/*
 * Builds a Messages chat.db under a test HOME from the stored schema script, plus one handle and
 * one incoming message per sender, all run in a single sqlite3_exec.
 */
#include "support/ChatDb.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace kestrovel::test {

void writeChatDb(const std::filesystem::path& home, double at, int senders) {
    const std::filesystem::path folder = home / "Library" / "Messages";
    std::filesystem::create_directories(folder);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "chat.db").c_str(), &db), SQLITE_OK);
    std::string sql = readFile(testDataDir() / "messages" / "chat-db.sql");
    const double reference2001 = 978307200;
    // Messages dates count nanoseconds from 2001-01-01, which is 978307200 s after 1970. A minute
    // is taken off `at`, and message i adds i ns so that no two dates match.
    const auto date = static_cast<long long>((at - 60 - reference2001) * 1e9);
    for (int i = 1; i <= senders; ++i) {
        const std::string n = std::to_string(i);
        sql += "INSERT INTO handle (ROWID, id, service) VALUES (" + n + ", '+1555555010" + n + "', 'iMessage');";
        sql += "INSERT INTO message (guid, text, handle_id, service, date, is_from_me) VALUES ('m" + n +
               "', 'Are we still on for " + n + "?', " + n + ", 'iMessage', " + std::to_string(date + i) + ", 0);";
    }
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The error text is copied and freed, and the database closed, before the assertion, which
    // returns from this function on failure.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

} // namespace kestrovel::test
