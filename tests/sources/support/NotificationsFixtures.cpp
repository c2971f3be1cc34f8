/*
 * Builds test data for the notification store. Binary property lists shaped like stored records
 * are written with libplist, and SQLite rows go into the app and record tables of a store created
 * from the schema script. Each insert opens its own SqlScriptDatabase on the file, so a
 * NotificationsDatabase keeps only the path between calls.
 */
#include "support/NotificationsFixtures.h"

#include "support/MailFixtures.h"

#include <plist/plist.h>
#include <sqlite3.h>

#include <cstdlib>
#include <stdexcept>

namespace kestrovel::test {

namespace {

// Takes ownership of root and frees it, along with any dictionaries set inside it; if no bytes
// come back, the result is an empty string.
std::string toBinary(plist_t root) {
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    std::string out(bytes ? bytes : "", bytes ? length : 0);
    free(bytes);
    plist_free(root);
    return out;
}

// Every record shares these fixed top-level values; only app varies.
plist_t recordTop(const std::string& app) {
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "app", plist_new_string(app.c_str()));
    plist_dict_set_item(top, "date", plist_new_real(757400000.5));
    const char uuid[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    plist_dict_set_item(top, "uuid", plist_new_data(uuid, sizeof uuid));
    plist_dict_set_item(top, "styl", plist_new_uint(1));
    return top;
}

} // namespace

std::string notificationRecordPlist(const NotificationRequest& request, const std::string& app) {
    plist_t top = recordTop(app);
    plist_t req = plist_new_dict();
    // Absent entries are left out of req rather than written as empty strings; dest is always
    // added.
    auto put = [&](const char* key, const std::optional<std::string>& v) {
        if (v) plist_dict_set_item(req, key, plist_new_string(v->c_str()));
    };
    put("titl", request.titl);
    put("body", request.body);
    put("cate", request.cate);
    put("thre", request.thre);
    plist_dict_set_item(req, "dest", plist_new_uint(7));
    plist_dict_set_item(top, "req", req);
    return toBinary(top);
}

std::string notificationRecordWithoutReq() {
    return toBinary(recordTop("com.example.Chat"));
}

NotificationsDatabase::NotificationsDatabase(std::filesystem::path file) : m_file(std::move(file)) {
    std::filesystem::create_directories(m_file.parent_path());
    SqlScriptDatabase db(m_file);
    db.execScript("notifications/usernoted-db2.sql");
}

void NotificationsDatabase::addApp(std::int64_t appId, const std::string& identifier) {
    SqlScriptDatabase db(m_file);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db.handle(), "INSERT INTO app (app_id, identifier, badge) VALUES (?, ?, NULL)", -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, appId);
    sqlite3_bind_text(s, 2, identifier.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    // The step result is kept before finalizing, so the statement is released even when the insert
    // fails.
    if (rc != SQLITE_DONE) throw std::runtime_error("addApp failed");
}

void NotificationsDatabase::addRecord(std::int64_t recId, std::int64_t appId, double deliveredCocoa,
                                      const std::optional<std::string>& data) {
    SqlScriptDatabase db(m_file);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db.handle(),
                       "INSERT INTO record (rec_id, app_id, uuid, data, request_date, delivered_date, presented, "
                       "style) VALUES (?, ?, randomblob(16), ?, ?, ?, 1, 1)",
                       -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, recId);
    sqlite3_bind_int64(s, 2, appId);
    // An absent payload stores NULL in data.
    if (data)
        sqlite3_bind_blob(s, 3, data->data(), static_cast<int>(data->size()), SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(s, 3);
    // The one time fills both request_date and delivered_date; uuid is random for each row, and
    // presented and style are fixed at 1.
    sqlite3_bind_double(s, 4, deliveredCocoa);
    sqlite3_bind_double(s, 5, deliveredCocoa);
    const int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) throw std::runtime_error("addRecord failed");
}

} // namespace kestrovel::test
