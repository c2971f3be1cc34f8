/*
 * Declares the notifications provider and the two types it relies on. A locator resolves the
 * database path under a home directory, and an error type carries the kinds the provider throws.
 * The provider keeps every dependency as a member set once by the constructor: opener, readers,
 * filter sets, display names and sleeper. The defaults come from the static default functions, so
 * any single step can be swapped. RawRow is what a list reader yields per record, and makeItem
 * combines it with decoded content into a channel item.
 */
#pragma once

// The notifications channel: recent notifications from the system's
// notification store, read-only, minus those other channels already read,
// developer tools and FaceTime.

#include "foundation/Error.h"
#include "platform/Clock.h"
#include "sources/ChannelProvider.h"
#include "sources/NotificationRecordDecoder.h"
#include "sources/ReadOnlyDatabase.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrovel {

// Holds only a path; nothing touches the file system until locate is called.
class NotificationsDBLocator {
public:
    // "Library/Group Containers/group.com.apple.usernoted/db2/db" under `home`.
    static NotificationsDBLocator forHomeDirectory(const std::filesystem::path& home);
    // The store of the current user.
    static NotificationsDBLocator forCurrentUser();
    explicit NotificationsDBLocator(std::filesystem::path dbURL) : m_dbURL(std::move(dbURL)) {}

    const std::filesystem::path& dbURL() const { return m_dbURL; }
    // The path when a file that is not a directory is there; otherwise
    // NotificationsDBError::notFound.
    std::filesystem::path locate() const;

private:
    std::filesystem::path m_dbURL;
};

// The constructor is private, so errors are made only through the three factories. Equality
// compares the kind alone.
class NotificationsDBError : public Error {
public:
    enum class Kind { notFound, locked, permissionDenied };
    static NotificationsDBError notFound() { return NotificationsDBError(Kind::notFound); }
    static NotificationsDBError locked() { return NotificationsDBError(Kind::locked); }
    static NotificationsDBError permissionDenied() { return NotificationsDBError(Kind::permissionDenied); }

    Kind errorKind() const noexcept { return m_kind; }
    bool operator==(const NotificationsDBError& other) const { return m_kind == other.m_kind; }

private:
    explicit NotificationsDBError(Kind kind);
    Kind m_kind;
};

// No member changes after construction, but each read locates and opens the database again.
class NotificationsProvider final : public ChannelLatestItemDateProviding {
public:
    struct RawRow {
        // Becomes the item id in makeItem.
        std::int64_t rowid = 0;
        // Kept in its stored case; lower-casing happens only for filtering.
        std::string bundleId;
        double deliveredCocoa = 0; // seconds since 2001-01-01 UTC
        // Raw property-list payload. Empty when the row has no blob, which listSince counts as a
        // decode failure.
        std::optional<std::string> data;
        bool operator==(const RawRow&) const = default;
    };

    using Opener = std::function<std::unique_ptr<ReadOnlyDatabase>(const std::filesystem::path&)>;
    // The watermark in seconds since 2001-01-01 UTC.
    using ListSinceReader = std::function<std::vector<RawRow>(ReadOnlyDatabase&, double)>;
    using LatestDateReader = std::function<std::optional<double>(ReadOnlyDatabase&)>;
    using BundleSet = std::unordered_set<std::string>;
    using BundleNames = std::unordered_map<std::string, std::string>;

    static Opener defaultOpener();
    static ListSinceReader defaultListSinceReader();
    // Its result is already converted by date::fromReferenceDate, unlike the reference-date
    // seconds ListSinceReader takes.
    static LatestDateReader defaultLatestDateReader();
    // Lower-case identifiers, tested against the lower-cased bundle id.
    static const BundleSet& defaultDedupeBundleIds();
    // Rows from these ids are dropped and counted as dev-tool-filtered.
    static const BundleSet& defaultDevToolBundleIds();
    // Rows from these ids are dropped and counted as missed-call-filtered.
    static const BundleSet& defaultMissedCallNoiseBundleIds();
    // Keys keep their case: looked up with the identifier as stored.
    static const BundleNames& defaultBundleNames();

    // Every argument is taken by value and moved into its member, so the default sets and names
    // are copies of the statics.
    explicit NotificationsProvider(NotificationsDBLocator locator, Opener opener = defaultOpener(),
                                   ListSinceReader listSinceReader = defaultListSinceReader(),
                                   LatestDateReader latestDateReader = defaultLatestDateReader(),
                                   BundleSet dedupeBundleIds = defaultDedupeBundleIds(),
                                   BundleSet devToolBundleIds = defaultDevToolBundleIds(),
                                   BundleSet missedCallNoiseBundleIds = defaultMissedCallNoiseBundleIds(),
                                   BundleNames bundleNames = defaultBundleNames(),
                                   std::shared_ptr<Sleeper> sleeper = SystemSleeper::shared());

    std::string channelId() const override { return "notifications"; }
    std::string displayName() const override { return "Notifications"; }

    // Throw NotificationsDBError or another DatabaseError unchanged.
    std::vector<ChannelMetadataItem> listSince(double since) override;
    std::optional<double> latestItemDate() override;

    // Steps, public for tests.
    ChannelMetadataItem makeItem(const RawRow& row, const NotificationRecordDecoder::Content& content) const;
    static std::optional<std::string> snippet(const std::string& body);
    static std::string derivedDisplayName(const std::string& bundleId);

private:
    // T is the reader's result type, named explicitly by each caller.
    template <typename T, typename Read> T guardedRead(Read&& read);

    NotificationsDBLocator m_locator;
    Opener m_opener;
    ListSinceReader m_listSinceReader;
    LatestDateReader m_latestDateReader;
    BundleSet m_dedupeBundleIds;
    BundleSet m_devToolBundleIds;
    BundleSet m_missedCallNoiseBundleIds;
    BundleNames m_bundleNames;
    // Shared ownership lets one sleeper serve several providers. It is passed by reference to
    // withBusyRetry on each read.
    std::shared_ptr<Sleeper> m_sleeper;
};

} // namespace kestrovel
