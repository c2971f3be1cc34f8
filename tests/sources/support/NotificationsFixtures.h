#pragma once

// The notification store and its records, built at test time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrovel::test {

struct NotificationRequest {
    std::optional<std::string> titl;
    std::optional<std::string> body;
    std::optional<std::string> cate;
    std::optional<std::string> thre;
};

// A binary property list shaped like a stored record: app, date, uuid and a
// "req" dictionary with the given entries (written with libplist).
std::string notificationRecordPlist(const NotificationRequest& request, const std::string& app = "com.example.Chat");
// The same record without a "req" dictionary.
std::string notificationRecordWithoutReq();

class NotificationsDatabase {
public:
    // Creates the store at `file` (folders included) from the schema script.
    explicit NotificationsDatabase(std::filesystem::path file);
    const std::filesystem::path& path() const { return m_file; }

    void addApp(std::int64_t appId, const std::string& identifier);
    void addRecord(std::int64_t recId, std::int64_t appId, double deliveredCocoa,
                   const std::optional<std::string>& data);

private:
    std::filesystem::path m_file;
};

} // namespace kestrovel::test
