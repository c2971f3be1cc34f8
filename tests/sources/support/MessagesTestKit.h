#pragma once

// A temporary HOME with a chat.db fixture, fake time, and a provider over it.

#include "sources/IMessageProvider.h"
#include "support/MessagesChatDb.h"
#include "support/TestSupport.h"

#include <map>
#include <memory>

namespace kestrovel::test {

struct MessagesTestKit {
    TempHome home;
    std::filesystem::path dbPath = home.library() / "Messages" / "chat.db";
    std::unique_ptr<MessagesChatDb> db = std::make_unique<MessagesChatDb>(dbPath);
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(1767225600.0); // 2026-01-01T00:00:00Z
    std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>();
    std::map<std::string, std::string> contactNames;

    IMessageProvider::Dependencies dependencies() {
        IMessageProvider::Dependencies deps;
        deps.locator = ChatDBLocator{dbPath};
        deps.clock = clock;
        deps.sleeper = sleeper;
        deps.contactNameResolver = [this](const std::string& h) -> std::optional<std::string> {
            auto it = contactNames.find(h);
            if (it == contactNames.end()) return std::nullopt;
            return it->second;
        };
        return deps;
    }
    IMessageProvider provider() { return IMessageProvider(dependencies()); }

    // Raw date in nanoseconds, `secondsAgo` before the fake now.
    std::int64_t ago(double secondsAgo) const { return MessagesChatDb::nanoseconds(clock->now() - secondsAgo); }
};

} // namespace kestrovel::test
