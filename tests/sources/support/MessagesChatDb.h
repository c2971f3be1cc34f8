#pragma once

// A chat.db built at test time with the tables and columns Messages uses
// (trimmed to what the readers touch plus their neighbours), filled through
// small helpers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace kestrovel::test {

class MessagesChatDb {
public:
    // Creates the file and its schema (removing one already there).
    explicit MessagesChatDb(std::filesystem::path path);
    ~MessagesChatDb();
    MessagesChatDb(const MessagesChatDb&) = delete;
    MessagesChatDb& operator=(const MessagesChatDb&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    void exec(const std::string& sql);

    std::int64_t addHandle(const std::string& id, const std::string& service = "iMessage");
    // A chat with the given handles joined; two or more make it a group.
    std::int64_t addChat(const std::vector<std::int64_t>& handles, const std::optional<std::string>& displayName = {});

    struct Message {
        std::optional<std::string> text;
        std::optional<std::string> attributedBody;
        std::int64_t handleId = 0;
        std::optional<std::string> service = std::string("iMessage");
        std::optional<std::int64_t> date; // raw value in the database's unit
        bool isFromMe = false;
        std::optional<std::int64_t> chatId;
    };
    std::int64_t addMessage(const Message& m);
    void joinChat(std::int64_t chatId, std::int64_t messageId);

    // Raw dates of an instant (seconds since 1970).
    static std::int64_t nanoseconds(double unixTime);
    static std::int64_t seconds(double unixTime);

private:
    std::filesystem::path m_path;
    sqlite3* m_db = nullptr;
    int m_guid = 0;
};

// The schema statements, shared with the benchmark.
const char* messagesChatDbSchema();

} // namespace kestrovel::test
