#pragma once

// The channel reader of the user's Messages conversations (iMessage and SMS),
// strictly read-only over ~/Library/Messages/chat.db.

#include "platform/Clock.h"
#include "sources/ChannelProvider.h"
#include "sources/MentionDetecting.h"
#include "sources/ReadOnlyDatabase.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace kestrovel {

struct ChatDBLocator {
    std::filesystem::path chatDBURL;

    // ~/Library/Messages/chat.db of the current user.
    static ChatDBLocator live();
    // The path when a file that is not a directory is there; MailIndexError::notFound otherwise.
    std::filesystem::path locate() const;
};

using ContactNameResolving = std::function<std::optional<std::string>(const std::string& handle)>;

// What one listing hands its reader.
struct IMessageListingContext {
    std::int64_t sinceRaw = 0;
    bool nanoseconds = false;
    std::set<std::string> selfHandles;
    const MentionDetecting* mentionDetector = nullptr;
    const ContactNameResolving* contactNameResolver = nullptr;
    double now = 0; // for the future-date check
};

class IMessageProvider final : public ChannelLatestItemDateProviding,
                               public ChannelBodyProviding,
                               public ChannelThreadContextProviding {
public:
    using Opener = std::function<std::unique_ptr<ReadOnlyDatabase>(const std::filesystem::path&)>;
    using ListSinceReader =
        std::function<std::vector<ChannelMetadataItem>(ReadOnlyDatabase&, const IMessageListingContext&)>;
    using LatestDateReader = std::function<std::optional<double>(ReadOnlyDatabase&, double now)>;
    using SelfHandlesReader = std::function<std::set<std::string>(ReadOnlyDatabase&)>;
    using RecentSenderHandlesReader = std::function<std::vector<std::string>(ReadOnlyDatabase&, int limit)>;
    using EncodingDetector = std::function<bool(ReadOnlyDatabase&)>;

    struct Dependencies {
        ChatDBLocator locator = ChatDBLocator::live();
        Opener opener = defaultOpener;
        ListSinceReader listSinceReader = defaultListSinceReader;
        LatestDateReader latestDateReader = defaultLatestDateReader;
        SelfHandlesReader selfHandlesReader = defaultSelfHandlesReader;
        RecentSenderHandlesReader recentSenderHandlesReader = defaultRecentSenderHandlesReader;
        EncodingDetector encodingDetector = defaultEncodingDetector;
        std::shared_ptr<const MentionDetecting> mentionDetector; // DefaultMentionDetector when empty
        ContactNameResolving contactNameResolver;                // names nobody when empty
        std::shared_ptr<Clock> clock;                            // system clock when empty
        std::shared_ptr<Sleeper> sleeper;                        // system sleeper when empty
    };

    static constexpr int rowsPerListing = 500;
    static constexpr double futureTolerance = 86400;
    static constexpr std::int64_t nanosecondThreshold = 1000000000000000LL;
    static constexpr std::size_t firstLineChars = 80;
    static constexpr std::size_t snippetChars = 200;
    static constexpr std::size_t bodyCharCap = 50000;
    static constexpr std::size_t threadContextBodyCharCap = 2000;
    // The shared schedule of withBusyRetry.
    static constexpr std::array<double, 3> busyRetryDelays{kBusyRetryDelays[0], kBusyRetryDelays[1],
                                                           kBusyRetryDelays[2]};

    // Takes the cancellation of the task that makes it (TaskCancellation): a
    // run makes its providers and may read them on threads of its own, and
    // the name lookups of a listing must still end with the run.
    explicit IMessageProvider(Dependencies deps);

    std::string channelId() const override { return "imessage"; }
    std::string displayName() const override { return "iMessage"; }

    // Received messages dated at or after `since`, newest first (at most 500 rows read).
    std::vector<ChannelMetadataItem> listSince(double since) override;
    std::optional<double> latestItemDate() override;
    // The full text of a listed item, at most 50000 characters.
    std::optional<std::string> fetchBody(const std::string& itemId) override;
    // The newest `limit` messages of a chat dated in [from, to), oldest first.
    std::vector<HeartbeatThreadContextPeer> fetchThreadContext(const std::string& threadId,
                                                               const std::string& excludingItemID, double from,
                                                               double to, int limit) override;
    // The handles that wrote to the user most recently, newest first.
    std::vector<std::string> recentSenderHandles(int limit);

    // Static defaults shared by every instance.
    static std::unique_ptr<ReadOnlyDatabase> defaultOpener(const std::filesystem::path& path);
    static bool defaultEncodingDetector(ReadOnlyDatabase& db);
    static std::set<std::string> defaultSelfHandlesReader(ReadOnlyDatabase& db);
    static std::vector<ChannelMetadataItem> defaultListSinceReader(ReadOnlyDatabase& db,
                                                                   const IMessageListingContext& ctx);
    static std::optional<double> defaultLatestDateReader(ReadOnlyDatabase& db, double now);
    static std::vector<std::string> defaultRecentSenderHandlesReader(ReadOnlyDatabase& db, int limit);

    // Date units of chat.db: seconds or nanoseconds since 2001-01-01 UTC.
    static std::int64_t rawDate(double date, bool nanoseconds);
    static double dateFromRaw(std::int64_t raw, bool nanoseconds);
    // "imsg:" and a decimal row id.
    static std::optional<std::int64_t> rowID(const std::string& itemId);
    static std::optional<std::string> usableChatDisplayName(const std::optional<std::string>& name,
                                                            const std::string& handle);
    static std::string normalizedBody(const std::string& text);

    struct Candidate {
        ChannelMetadataItem item;
        std::optional<std::string> service;
        std::string normalizedBody;
    };
    // Drops SMS copies of a message that also arrived over iMessage.
    static std::vector<ChannelMetadataItem> dropSMSTwins(std::vector<Candidate> candidates);

private:
    template <typename Operation> auto withAttempts(Operation&& op);

    Dependencies m_deps;
    std::stop_token m_cancellation;
};

} // namespace kestrovel
