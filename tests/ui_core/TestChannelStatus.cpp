// The channel catalogue, the source row models over the real readers and
// their fixture databases, and the status resolver.

#include "support/MailFixtures.h"
#include "support/MessagesChatDb.h"
#include "support/NotificationsFixtures.h"
#include "support/SettingsTestKit.h"

#include "settings/ChannelDescriptor.h"
#include "settings/ChannelStatusResolver.h"
#include "settings/SourceRowModel.h"
#include "sources/AppleMailProvider.h"
#include "sources/IMessageProvider.h"
#include "sources/MailIndexError.h"
#include "sources/NotificationsProvider.h"
#include "sources/ReadOnlyDatabase.h"

#include <gtest/gtest.h>

#include <future>
#include <sqlite3.h>
#include <stdexcept>
#include <thread>

using namespace kestrovel;
using namespace kestrovel::test;
namespace fs = std::filesystem;
using Kind = SourceRowState::Kind;

TEST(ChannelCatalogue, FourteenRowsLocalFirstAndLookupFallsBackToTheId) {
    const auto& all = ChannelDescriptor::allChannels();
    ASSERT_EQ(all.size(), 14u);
    std::vector<std::string> ids;
    for (const auto& c : all) {
        ids.push_back(c.id);
        EXPECT_EQ(c.displayName, c.shortName);
        EXPECT_FALSE(c.icon);
    }
    EXPECT_EQ(ids,
              (std::vector<std::string>{"apple_mail", "imessage", "calendar", "notifications", "asana", "github",
                                        "jira", "linear", "monday", "notion", "outlook", "rss", "slack", "telegram"}));
    EXPECT_EQ(&ChannelDescriptor::allChannels(), &all);
    EXPECT_EQ(all[0].displayName, "Mail");
    EXPECT_EQ(all[2].detailDescription,
              "Uses events in the next 24 hours as context when deciding what needs your attention. Kestrovel never "
              "creates or edits calendar events.");

    const auto local = ChannelDescriptor::freeChannels();
    ASSERT_EQ(local.size(), 4u);
    EXPECT_EQ(local[0].id, "apple_mail");
    EXPECT_EQ(local[3].id, "notifications");
    for (const auto& c : local)
        EXPECT_EQ(c.tier, ChannelTier::local);

    auto other = all[0];
    other.tier = ChannelTier::hosted;
    EXPECT_NE(other, all[0]);
    other = all[0];
    other.icon = "envelope";
    EXPECT_NE(other, all[0]);

    EXPECT_EQ(channelDisplayName("slack"), "Slack");
    EXPECT_EQ(channelDisplayName("apple_mail"), "Mail");
    EXPECT_EQ(channelDisplayName("gmail"), "gmail");
}

namespace {

// A reader that answers what it is told.
class ScriptedReader final : public ChannelLatestItemDateProviding {
public:
    explicit ScriptedReader(std::function<std::optional<double>()> answer) : m_answer(std::move(answer)) {}
    std::string channelId() const override { return "scripted"; }
    std::string displayName() const override { return "Scripted"; }
    std::vector<ChannelMetadataItem> listSince(double) override { return {}; }
    std::optional<double> latestItemDate() override { return m_answer(); }

private:
    std::function<std::optional<double>()> m_answer;
};

struct Home {
    TempHome home;
    std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>();
    fs::path mailDir() const { return home.library() / "Mail"; }
    fs::path chatDb() const { return home.library() / "Messages" / "chat.db"; }
    fs::path notificationsDb() const {
        return home.library() / "Group Containers" / "group.com.apple.usernoted" / "db2" / "db";
    }
    std::shared_ptr<AppleMailProvider> mail(AppleMailProvider::Opener opener = AppleMailProvider::defaultOpener()) {
        return std::make_shared<AppleMailProvider>(EnvelopeIndexLocator(mailDir()), std::move(opener),
                                                   AppleMailProvider::defaultListSinceReader(),
                                                   AppleMailProvider::defaultLatestDateReader(), sleeper);
    }
    std::shared_ptr<NotificationsProvider>
    notifications(NotificationsProvider::Opener opener = NotificationsProvider::defaultOpener()) {
        return std::make_shared<NotificationsProvider>(
            NotificationsDBLocator::forHomeDirectory(home.path()), std::move(opener),
            NotificationsProvider::defaultListSinceReader(), NotificationsProvider::defaultLatestDateReader(),
            NotificationsProvider::defaultDedupeBundleIds(), NotificationsProvider::defaultDevToolBundleIds(),
            NotificationsProvider::defaultMissedCallNoiseBundleIds(), NotificationsProvider::defaultBundleNames(),
            sleeper);
    }
    std::shared_ptr<IMessageProvider> messages(IMessageProvider::Opener opener = IMessageProvider::defaultOpener) {
        IMessageProvider::Dependencies deps;
        deps.locator = ChatDBLocator{chatDb()};
        deps.opener = std::move(opener);
        deps.sleeper = sleeper;
        return std::make_shared<IMessageProvider>(std::move(deps));
    }
};

SourceRowState refreshed(SourceRowModel& model, ManualDispatch& d) {
    model.refresh();
    d.drainUi();
    return model.state();
}

} // namespace

TEST(SourceRowModel, FreshModelIsCheckingAndReadsNothingUntilRefreshed) {
    int reads = 0;
    ManualDispatch d;
    AppleMailRowModel model(std::make_shared<ScriptedReader>([&] { return ++reads, std::optional<double>(); }),
                            d.dispatch());
    EXPECT_EQ(model.state(), SourceRowState::checking());
    EXPECT_EQ(model.statusText(), "checking");
    EXPECT_EQ(reads, 0);
    model.refresh();
    // The reading waits for the UI thread; the state is untouched until then.
    EXPECT_EQ(model.state(), SourceRowState::checking());
    d.drainUi();
    EXPECT_EQ(model.state(), SourceRowState::connected(std::nullopt));
    EXPECT_EQ(model.statusText(), "connected");
}

TEST(SourceRowModel, RealReadersOverAHomeFolderGiveEveryState) {
    Home h;
    ManualDispatch d;
    AppleMailRowModel mail(h.mail(), d.dispatch());
    IMessageRowModel messages(h.messages(), d.dispatch());
    NotificationsRowModel notifications(h.notifications(), d.dispatch());

    // Nothing there yet: not configured.
    EXPECT_EQ(refreshed(mail, d), SourceRowState::notConfigured());
    EXPECT_EQ(refreshed(messages, d), SourceRowState::notConfigured());
    EXPECT_EQ(refreshed(notifications, d), SourceRowState::notConfigured());
    EXPECT_EQ(mail.statusText(), "not configured");

    // Databases with items: connected with the newest date; an empty one
    // connected without a date.
    MailTree tree(h.mailDir());
    EXPECT_EQ(refreshed(mail, d), SourceRowState::connected(std::nullopt));
    tree.addMessage({1, "a@x.org", "", "s", std::nullopt, 1767000000});
    EXPECT_EQ(refreshed(mail, d), SourceRowState::connected(1767000000.0));
    {
        MessagesChatDb chat(h.chatDb());
        const auto handle = chat.addHandle("+15550001111");
        MessagesChatDb::Message m;
        m.text = "hi";
        m.handleId = handle;
        m.date = MessagesChatDb::nanoseconds(1767000100);
        chat.addMessage(m);
    }
    const auto messagesState = refreshed(messages, d);
    EXPECT_EQ(messagesState.kind, Kind::connected);
    ASSERT_TRUE(messagesState.date);
    EXPECT_NEAR(*messagesState.date, 1767000100, 1);
    NotificationsDatabase notes(h.notificationsDb());
    notes.addApp(1, "com.example.chat");
    notes.addRecord(1, 1, 757400000.0, std::nullopt);
    EXPECT_EQ(refreshed(notifications, d), SourceRowState::connected(757400000.0 + 978307200.0));

    // A writer holding the files: busy, which reads "checking".
    SqlScriptDatabase mailHolder(tree.databasePath());
    mailHolder.exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; CREATE TABLE held(x);");
    EXPECT_EQ(refreshed(mail, d), SourceRowState::locked());
    EXPECT_EQ(mail.statusText(), "checking");
    mailHolder.exec("ROLLBACK");
    SqlScriptDatabase notesHolder(h.notificationsDb());
    notesHolder.exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO dbinfo VALUES ('k', 'v');");
    EXPECT_EQ(refreshed(notifications, d), SourceRowState::locked());
    notesHolder.exec("ROLLBACK");
}

TEST(SourceRowModel, ReaderFailuresMapToStatesAndWords) {
    Home h;
    MailTree tree(h.mailDir());
    NotificationsDatabase notes(h.notificationsDb());
    { MessagesChatDb chat(h.chatDb()); }
    ManualDispatch d;
    auto refusing = [](int code, const char* message) {
        return [code, message](const fs::path&) -> std::unique_ptr<ReadOnlyDatabase> {
            throw DatabaseError(code, message);
        };
    };
    struct Case {
        int code;
        const char* message;
        SourceRowState expected;
        const char* word;
    };
    const std::vector<Case> cases{
        {SQLITE_AUTH, "authorization denied", SourceRowState::permissionDenied(), "permission needed"},
        {SQLITE_CANTOPEN, "unable to open: permission denied", SourceRowState::permissionDenied(), "permission needed"},
        {SQLITE_CORRUPT, "database disk image is malformed", SourceRowState::error(), "error"},
        {SQLITE_NOTADB, "file is not a database", SourceRowState::error(), "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        AppleMailRowModel mail(h.mail(refusing(c.code, c.message)), d.dispatch());
        IMessageRowModel messages(h.messages(refusing(c.code, c.message)), d.dispatch());
        NotificationsRowModel notifications(h.notifications(refusing(c.code, c.message)), d.dispatch());
        EXPECT_EQ(refreshed(mail, d), c.expected);
        EXPECT_EQ(refreshed(messages, d), c.expected);
        EXPECT_EQ(refreshed(notifications, d), c.expected);
        EXPECT_EQ(mail.statusText(), c.word);
    }

    // Errors the readers do not raise themselves, and foreign ones.
    struct Thrown {
        std::function<void()> raise;
        SourceRowState mail;
        SourceRowState notifications;
    };
    const std::vector<Thrown> thrown{
        {[] { throw MailIndexError::schemaMismatch("no messages table"); }, SourceRowState::error(),
         SourceRowState::error()},
        {[] { throw MailIndexError::notFound(); }, SourceRowState::notConfigured(), SourceRowState::error()},
        {[] { throw NotificationsDBError::permissionDenied(); }, SourceRowState::error(),
         SourceRowState::permissionDenied()},
        {[] { throw std::runtime_error("cancelled"); }, SourceRowState::error(), SourceRowState::error()},
        {[] { throw 42; }, SourceRowState::error(), SourceRowState::error()},
    };
    for (const auto& t : thrown) {
        auto reader = std::make_shared<ScriptedReader>([&]() -> std::optional<double> {
            t.raise();
            return std::nullopt;
        });
        AppleMailRowModel mail(reader, d.dispatch());
        NotificationsRowModel notifications(reader, d.dispatch());
        EXPECT_EQ(refreshed(mail, d), t.mail);
        EXPECT_EQ(refreshed(notifications, d), t.notifications);
    }
}

TEST(SourceRowModel, EqualReadingStillNotifiesAndAnyStateCanFollowAny) {
    ManualDispatch d;
    std::vector<std::function<std::optional<double>()>> answers{
        [] { return std::optional<double>(5.0); },
        [] { return std::optional<double>(5.0); },
        []() -> std::optional<double> { throw MailIndexError::locked(); },
        []() -> std::optional<double> { throw MailIndexError::notFound(); },
        [] { return std::optional<double>(); },
    };
    std::size_t next = 0;
    IMessageRowModel model(std::make_shared<ScriptedReader>([&] { return answers[next++](); }), d.dispatch());
    int notices = 0;
    model.addObserver([&] { ++notices; });
    EXPECT_EQ(refreshed(model, d), SourceRowState::connected(5.0));
    EXPECT_EQ(refreshed(model, d), SourceRowState::connected(5.0));
    EXPECT_EQ(notices, 2);
    EXPECT_EQ(refreshed(model, d), SourceRowState::locked());
    EXPECT_EQ(refreshed(model, d), SourceRowState::notConfigured());
    EXPECT_EQ(refreshed(model, d), SourceRowState::connected(std::nullopt));
    EXPECT_EQ(notices, 5);
    EXPECT_NE(SourceRowState::connected(1.0), SourceRowState::connected(2.0));
    EXPECT_NE(SourceRowState::connected(std::nullopt), SourceRowState::connected(0.0));
}

TEST(SourceRowModel, AHangingReaderNeverHoldsTheCallerAndAGoneModelIgnoresItsLateAnswer) {
    ManualDispatch d(ManualDispatch::Background::threads);
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto reader = std::make_shared<ScriptedReader>([gate] {
        gate.wait();
        return std::optional<double>(7.0);
    });
    auto model = std::make_unique<NotificationsRowModel>(reader, d.dispatch());
    bool done = false;
    model->refresh([&] { done = true; });
    EXPECT_EQ(model->state(), SourceRowState::checking());
    EXPECT_FALSE(d.drainUntil([&] { return done; }, std::chrono::milliseconds(50)));
    release.set_value();
    EXPECT_TRUE(d.drainUntil([&] { return done; }));
    EXPECT_EQ(model->state(), SourceRowState::connected(7.0));

    // The view closes while a reading is under way.
    std::promise<void> second;
    auto gate2 = second.get_future().share();
    auto slow = std::make_shared<ScriptedReader>([gate2] {
        gate2.wait();
        return std::optional<double>(8.0);
    });
    auto closing = std::make_unique<AppleMailRowModel>(slow, d.dispatch());
    bool lateDone = false;
    closing->refresh([&] { lateDone = true; });
    closing.reset();
    second.set_value();
    d.drainUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_FALSE(lateDone);
}

TEST(ChannelStatusResolver, RowStatesCalendarPermissionAndOtherIds) {
    const auto& all = ChannelDescriptor::allChannels();
    const auto& mail = all[0];
    const auto& messages = all[1];
    const auto& calendar = all[2];
    const auto& notifications = all[3];

    ChannelStatusResolver fresh{SourceRowState::checking(), SourceRowState::checking(),
                                EventKitPermission::notDetermined, SourceRowState::checking()};
    for (const auto& c : ChannelDescriptor::freeChannels())
        EXPECT_EQ(fresh.status(c), ChannelStatus::notConfigured) << c.id;

    struct Row {
        SourceRowState state;
        ChannelStatus status;
    };
    const std::vector<Row> table{
        {SourceRowState::connected(std::nullopt), ChannelStatus::connectedHealthy},
        {SourceRowState::connected(1.0), ChannelStatus::connectedHealthy},
        {SourceRowState::permissionDenied(), ChannelStatus::connectedFailing},
        {SourceRowState::error(), ChannelStatus::connectedFailing},
        {SourceRowState::checking(), ChannelStatus::notConfigured},
        {SourceRowState::notConfigured(), ChannelStatus::notConfigured},
        {SourceRowState::locked(), ChannelStatus::notConfigured},
    };
    for (const auto& row : table) {
        ChannelStatusResolver r{row.state, SourceRowState::checking(), EventKitPermission::granted,
                                SourceRowState::checking()};
        EXPECT_EQ(r.status(mail), row.status);
        EXPECT_EQ(r.status(messages), ChannelStatus::notConfigured);
        EXPECT_EQ(r.status(calendar), ChannelStatus::connectedHealthy);
        ChannelStatusResolver m{SourceRowState::error(), row.state, EventKitPermission::denied, row.state};
        EXPECT_EQ(m.status(messages), row.status);
        EXPECT_EQ(m.status(notifications), row.status);
        // Calendar follows the permission alone.
        EXPECT_EQ(m.status(calendar), ChannelStatus::connectedFailing);
    }
    ChannelStatusResolver healthy{SourceRowState::connected(1.0), SourceRowState::connected(1.0),
                                  EventKitPermission::granted, SourceRowState::connected(1.0)};
    for (std::size_t i = 4; i < all.size(); ++i)
        EXPECT_EQ(healthy.status(all[i]), ChannelStatus::notConfigured) << all[i].id;
    EXPECT_EQ(healthy.status(ChannelDescriptor{"gmail", "Gmail", "Gmail", ChannelTier::local, {}, ""}),
              ChannelStatus::notConfigured);
}
