/*
 * Rewrites brief lines so that handles known to the contact-name cache read as names, then hands
 * the lines to MessagesSender::compose. For each cache entry, the written forms of its handle and
 * of its normalized handle are produced and sorted longest first. They are memoized per handle
 * pair for one call, while the cache itself is read afresh for every text. replaceNames applies
 * the entries in the reader's order with literal replacement. localizationItem separately picks
 * the flags whose sort item holds Hebrew script.
 */
#include "run/BriefText.h"

#include "foundation/PhoneHandleNormalizer.h"
#include "foundation/Text.h"
#include "foundation/store/ContactNameCacheEntry.h"
#include "inference/HeartbeatBlurbLocalizing.h"
#include "inference/LocalModelClient.h"
#include "server/HeartbeatApiRecords.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace kestrovel {

namespace {

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    std::size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        // The search resumes after the inserted text, so a name containing `what` is not matched
        // again: replacing "12" with "a12" in "1212" gives "a12a12".
        text.replace(pos, what.size(), with);
        pos += with.size();
    }
}

// Variants of the handle, then of its normalized form, longest first; equal
// lengths keep that order.
std::vector<std::pair<std::size_t, std::string>> variantsLongestFirst(const ContactNameCacheEntry& entry) {
    // Each pair holds a form's length as counted by text::characterCount and the form itself; that
    // count, not the byte size, is what minimumVariantCharacters is compared against.
    std::vector<std::pair<std::size_t, std::string>> variants;
    auto add = [&variants](std::string_view handle) {
        for (auto& v : PhoneHandleNormalizer::replacementCandidates(handle)) {
            const std::size_t n = text::characterCount(v);
            variants.emplace_back(n, std::move(v));
        }
    };
    add(entry.handle);
    if (entry.normalizedHandle) add(*entry.normalizedHandle);
    // Longest first, so a long form is replaced whole before a shorter form that is part of it can
    // split it; the stable sort keeps handle forms ahead of normalized ones on equal length.
    std::stable_sort(variants.begin(), variants.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    return variants;
}

} // namespace

namespace {

// The written forms of a cached handle depend on its two texts alone; one
// brief asks for the same entries up to twice per line.
class VariantMemo {
public:
    const std::vector<std::pair<std::size_t, std::string>>& variants(const ContactNameCacheEntry& entry) {
        // The key is both texts; an entry without a normalized handle is a different key from one
        // whose normalized handle is empty.
        auto key = std::make_pair(entry.handle, entry.normalizedHandle);
        auto found = m_variants.find(key);
        if (found == m_variants.end()) found = m_variants.emplace(std::move(key), variantsLongestFirst(entry)).first;
        return found->second;
    }

private:
    std::map<std::pair<std::string, std::optional<std::string>>, std::vector<std::pair<std::size_t, std::string>>>
        m_variants;
};

std::string replaceNames(const std::string& text, const BriefText::ContactNameReader& readCache, VariantMemo& memo) {
    // Empty text or no reader returns the text without calling the reader.
    if (text.empty() || !readCache) return text;
    std::vector<ContactNameCacheEntry> entries;
    try {
        // The cache is read once per text, so composeBriefText reads it once for every non-empty
        // sender and blurb; only the variants are memoized.
        entries = readCache();
    } catch (...) {
        return text; // an unreadable cache leaves the brief as the models wrote it
    }
    std::string out = text;
    // Entries are applied in the reader's order; with newest first, a handle cached twice takes
    // the newer name, since its forms are gone from the text before the older entry is reached.
    for (const auto& entry : entries) {
        // Holds views into the memo's strings, which live in map nodes that stay put; it skips a
        // form that both the handle and its normalized form produce.
        std::set<std::string_view> used;
        for (const auto& variant : memo.variants(entry)) {
            const auto& [length, written] = variant;
            if (length < BriefText::minimumVariantCharacters || !used.insert(written).second) continue;
            replaceAll(out, written, entry.displayName);
        }
    }
    return out;
}

} // namespace

std::string BriefText::replaceContactNames(const std::string& text, const ContactNameReader& readCache) {
    VariantMemo memo;
    return replaceNames(text, readCache, memo);
}

std::optional<std::string> BriefText::composeBriefText(const std::vector<MessagesSender::ComposeBlurb>& blurbs,
                                                       const MessagesSender::HeartbeatUsage& usage, bool testMode,
                                                       const ContactNameReader& readCache,
                                                       const std::function<double()>& now) {
    // One memo for the whole brief, so each entry's variants are built once however many lines ask
    // for them.
    VariantMemo memo;
    std::vector<MessagesSender::ComposeBlurb> named;
    named.reserve(blurbs.size());
    for (const auto& b : blurbs) {
        MessagesSender::ComposeBlurb line = b;
        // A sender is rewritten only when it is present and non-empty; an empty blurb is left
        // alone.
        if (line.sender && !line.sender->empty()) line.sender = replaceNames(*line.sender, readCache, memo);
        if (!line.blurb.empty()) line.blurb = replaceNames(line.blurb, readCache, memo);
        named.push_back(std::move(line));
    }
    return MessagesSender::compose(named, testMode, usage, now);
}

std::optional<HeartbeatBlurbLocalizationItem>
BriefText::localizationItem(const std::string& flagId, const std::string& flagBlurb,
                            const std::optional<std::string>& flagSender,
                            const std::unordered_map<std::string, HeartbeatSortItem>& sortItems) {
    const auto found = sortItems.find(flagId);
    // An unknown flag id gives nothing, whatever its text.
    if (found == sortItems.end()) return std::nullopt;
    const HeartbeatSortItem& item = found->second;
    if (!LocalModelClient::containsHebrewScript(item.subjectOrFirstLine) &&
        !LocalModelClient::containsHebrewScript(item.body))
        return std::nullopt;
    return HeartbeatBlurbLocalizationItem{flagId, flagBlurb, flagSender, item.subjectOrFirstLine, item.body};
}

} // namespace kestrovel
