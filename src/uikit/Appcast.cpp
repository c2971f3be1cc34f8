/*
 * Turns an RSS update feed into a list of eligible items and picks the one newer than the running
 * build. parse walks the XML once with a streaming reader and collects one item's texts at a time
 * into ItemFields. At the item's end tag, finish checks those texts and either yields an
 * AppcastItem or drops the item. newerThan then compares the versions of the kept items with
 * VersionComparator.
 */
#include "uikit/Appcast.h"

#include "uikit/VersionComparator.h"

#include <QXmlStreamReader>

namespace kestrovel {

namespace {

constexpr const char* sparkleNamespace = "http://www.andymatuschak.org/xml-namespaces/sparkle";
// Versions and links beyond this are nonsense in a feed; such items are skipped.
constexpr qsizetype maxFieldLength = 2048;

bool isWebLink(const QString& url) {
    return url.startsWith(QLatin1String("https://")) || url.startsWith(QLatin1String("http://"));
}

// Raw texts of one item as read. A version or short version may come from an element or from an
// enclosure attribute, and finish decides which one wins.
struct ItemFields {
    QString elementVersion, enclosureVersion, elementShort, enclosureShort, link, notes, enclosureURL, enclosureOS;
    bool onChannel = false;
};

// Returns nothing for an item on a named channel, an enclosure marked for another OS, an item
// without a usable version, or an item without an http(s) link. The enclosure attribute beats the
// element: an empty enclosureVersion with elementVersion " 412 " gives "412".
std::optional<AppcastItem> finish(const ItemFields& f) {
    if (f.onChannel) return std::nullopt; // only the default channel is followed
    if (!f.enclosureOS.isEmpty() && f.enclosureOS != QLatin1String("linux")) return std::nullopt;
    const QString version = (f.enclosureVersion.isEmpty() ? f.elementVersion : f.enclosureVersion).trimmed();
    if (version.isEmpty() || version.size() > maxFieldLength) return std::nullopt;
    QString link;
    // Takes the first candidate, in the order item link, release-notes link, enclosure URL, that
    // is a web link of at most 2048 characters. Later candidates are ignored once one is chosen.
    for (const QString& candidate : {f.link.trimmed(), f.notes.trimmed(), f.enclosureURL.trimmed()})
        if (link.isEmpty() && isWebLink(candidate) && candidate.size() <= maxFieldLength) link = candidate;
    if (link.isEmpty()) return std::nullopt;
    QString shown = (f.enclosureShort.isEmpty() ? f.elementShort : f.enclosureShort).trimmed();
    // An absent or overlong display version falls back to the version, so displayVersion is never
    // empty.
    if (shown.isEmpty() || shown.size() > maxFieldLength) shown = version;
    return AppcastItem{version.toStdString(), shown.toStdString(), link.toStdString()};
}

} // namespace

std::optional<std::vector<AppcastItem>> Appcast::parse(const std::string& xml) {
    QXmlStreamReader reader(QByteArray::fromStdString(xml));
    std::vector<AppcastItem> items;
    bool sawChannel = false;
    std::optional<ItemFields> item;
    // Counts open elements, so a feed nested deeper than 64 is rejected as a whole.
    int depth = 0;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            if (++depth > 64) return std::nullopt;
            const auto name = reader.name();
            const bool sparkle = reader.namespaceUri() == QLatin1String(sparkleNamespace);
            if (!sparkle && name == QLatin1String("channel")) sawChannel = true;
            // Only an item met while none is open starts a record. An item tag inside an open item
            // matches no branch below and is only counted.
            if (!sparkle && name == QLatin1String("item") && !item) {
                item.emplace();
                continue;
            }
            // Elements outside an item, such as the channel's own title, are only counted.
            if (!item) continue;
            // readElementText and skipCurrentElement consume the end tag themselves, so depth is
            // lowered in each branch instead of in the end-element branch.
            if (sparkle && name == QLatin1String("deltas")) {
                reader.skipCurrentElement(); // delta archives are never offered
                --depth;
            } else if (sparkle && name == QLatin1String("version")) {
                item->elementVersion = reader.readElementText(QXmlStreamReader::SkipChildElements);
                --depth;
            } else if (sparkle && name == QLatin1String("shortVersionString")) {
                item->elementShort = reader.readElementText(QXmlStreamReader::SkipChildElements);
                --depth;
            } else if (sparkle && name == QLatin1String("releaseNotesLink")) {
                item->notes = reader.readElementText(QXmlStreamReader::SkipChildElements);
                --depth;
            } else if (sparkle && name == QLatin1String("channel")) {
                // Marks the item as belonging to a non-default channel. This element's end tag is
                // still to come, so depth is not lowered here.
                item->onChannel = true;
            } else if (!sparkle && name == QLatin1String("link")) {
                item->link = reader.readElementText(QXmlStreamReader::SkipChildElements);
                --depth;
            } else if (!sparkle && name == QLatin1String("enclosure")) {
                // The attributes are read at the start tag. The enclosure stays open, and its end
                // tag lowers depth.
                const auto attrs = reader.attributes();
                item->enclosureURL = attrs.value(QLatin1String("url")).toString();
                item->enclosureVersion =
                    attrs.value(QLatin1String(sparkleNamespace), QLatin1String("version")).toString();
                item->enclosureShort =
                    attrs.value(QLatin1String(sparkleNamespace), QLatin1String("shortVersionString")).toString();
                item->enclosureOS = attrs.value(QLatin1String(sparkleNamespace), QLatin1String("os")).toString();
            }
        } else if (reader.isEndElement()) {
            --depth;
            if (item && reader.name() == QLatin1String("item") &&
                reader.namespaceUri() != QLatin1String(sparkleNamespace)) {
                // Items that finish rejects are dropped silently; the rest keep feed order.
                if (auto done = finish(*item)) items.push_back(std::move(*done));
                item.reset();
            }
        }
    }
    // A reader error, such as truncated XML, or a document without a channel element makes the
    // whole feed unreadable, even if items were collected.
    if (reader.hasError() || !sawChannel) return std::nullopt;
    return items;
}

// Keeps the highest version as VersionComparator orders them, and the first of equal ones. It is
// offered only if hostVersion compares strictly below it: with items 410 and 412, host 411 gives
// 412 and host 412 gives nothing.
std::optional<AppcastItem> Appcast::newerThan(const std::vector<AppcastItem>& items, const std::string& hostVersion) {
    const AppcastItem* best = nullptr;
    for (const auto& item : items)
        if (!best || VersionComparator::compare(item.version, best->version) > 0) best = &item;
    if (!best || VersionComparator::compare(hostVersion, best->version) >= 0) return std::nullopt;
    return *best;
}

} // namespace kestrovel
