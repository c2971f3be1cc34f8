#pragma once

// The brief as the user reads it: raw handles in its lines replaced by the
// names the contact-name cache knows, then laid out by the Messages sender.

#include "sources/MessagesSender.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrovel {

struct ContactNameCacheEntry;
struct HeartbeatBlurbLocalizationItem;
struct HeartbeatSortItem;

class BriefText {
public:
    // The whole contact-name cache, newest first (the store's
    // allCachedContactNames()); may throw, which leaves texts as they are.
    using ContactNameReader = std::function<std::vector<ContactNameCacheEntry>()>;

    // Shorter written forms of a handle are too likely to be parts of other
    // numbers or words.
    static constexpr std::size_t minimumVariantCharacters = 7;

    // Every known written form of every cached handle, replaced by the
    // contact's name: literal, case-sensitive, every occurrence; newer entries
    // and longer forms first. Reads the cache once per call.
    static std::string replaceContactNames(const std::string& text, const ContactNameReader& readCache);

    // Senders and blurbs rewritten (channel, time and order kept), then
    // composed. Nothing when there are no lines.
    static std::optional<std::string> composeBriefText(const std::vector<MessagesSender::ComposeBlurb>& blurbs,
                                                       const MessagesSender::HeartbeatUsage& usage, bool testMode,
                                                       const ContactNameReader& readCache,
                                                       const std::function<double()>& now);

    // The input of the blurb localization step for one local flag: only when
    // its sort item is known and holds Hebrew in its subject or body.
    static std::optional<HeartbeatBlurbLocalizationItem>
    localizationItem(const std::string& flagId, const std::string& flagBlurb,
                     const std::optional<std::string>& flagSender,
                     const std::unordered_map<std::string, HeartbeatSortItem>& sortItems);
};

} // namespace kestrovel
