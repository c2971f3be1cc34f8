#pragma once

// The Apple Mail channel: lists new messages from Mail's read-only Envelope
// Index and, for single items, reads the body and recipient headers from the
// message's .emlx file.

#include "platform/Clock.h"
#include "sources/ChannelProvider.h"
#include "sources/EMLXReader.h"
#include "sources/ReadOnlyDatabase.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrovel {

// Finds "V<n>/MailData/Envelope Index" under the user's Mail folder, newest
// data version first.
class EnvelopeIndexLocator {
public:
    explicit EnvelopeIndexLocator(std::filesystem::path mailDirectory) : m_mailDirectory(std::move(mailDirectory)) {}
    // ~/Library/Mail of the current user.
    static EnvelopeIndexLocator forCurrentUser();

    const std::filesystem::path& mailDirectory() const { return m_mailDirectory; }
    // Throws MailIndexError::notFound.
    std::filesystem::path locate() const;

private:
    std::filesystem::path m_mailDirectory;
};

class AppleMailProvider final : public ChannelLatestItemDateProviding, public ChannelBodyDetailsProviding {
public:
    using Opener = std::function<std::unique_ptr<ReadOnlyDatabase>(const std::filesystem::path&)>;
    using ListSinceReader = std::function<std::vector<ChannelMetadataItem>(ReadOnlyDatabase&, std::int64_t)>;
    using LatestDateReader = std::function<std::optional<double>(ReadOnlyDatabase&)>;

    static Opener defaultOpener();
    // `clock` decides which rows count as dated too far ahead.
    static ListSinceReader defaultListSinceReader(std::shared_ptr<Clock> clock = SystemClock::shared());
    static LatestDateReader defaultLatestDateReader();

    explicit AppleMailProvider(EnvelopeIndexLocator locator, Opener opener = defaultOpener(),
                               ListSinceReader listSinceReader = defaultListSinceReader(),
                               LatestDateReader latestDateReader = defaultLatestDateReader(),
                               std::shared_ptr<Sleeper> sleeper = SystemSleeper::shared());

    std::string channelId() const override { return "apple_mail"; }
    std::string displayName() const override { return "Apple Mail"; }
    const EnvelopeIndexLocator& locator() const { return m_locator; }

    // Throws MailIndexError (notFound, locked, permissionDenied) or another
    // DatabaseError unchanged.
    std::vector<ChannelMetadataItem> listSince(double since) override;
    std::optional<double> latestItemDate() override;
    // Never throw: an all-absent result when nothing can be read.
    std::optional<std::string> fetchBody(const std::string& itemId) override;
    ChannelBodyDetails fetchBodyDetails(const std::string& itemId,
                                        const std::set<std::string>& userIdentifiers) override;

    // Steps, public for tests.
    static std::optional<std::int64_t> parseRowID(std::string_view itemId);
    static std::optional<std::filesystem::path> findEMLXFile(const std::filesystem::path& root,
                                                             const std::string& fileName);
    static std::set<std::string> extractAddresses(std::string_view entry);
    static std::optional<std::string> recipientRole(const std::optional<EMLXReader::MailHeaders>& headers,
                                                    const std::set<std::string>& userIdentifiers);

private:
    template <typename T, typename Read> T guardedRead(Read&& read);

    EnvelopeIndexLocator m_locator;
    Opener m_opener;
    ListSinceReader m_listSinceReader;
    LatestDateReader m_latestDateReader;
    std::shared_ptr<Sleeper> m_sleeper;
};

} // namespace kestrovel
