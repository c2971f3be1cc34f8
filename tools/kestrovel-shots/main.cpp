// kestrovel-shots --out DIR [group...]: renders every registered group (or the
// named ones) and writes one PNG per fixture state.
#include "Shots.h"

#include <QApplication>
#include <QEvent>
#include <QLocale>
#include <QPixmap>

#include <algorithm>
#include <cstdio>
#include <set>

namespace kestrovel::shots {

std::vector<ShotGroup>& registeredGroups()
{
    static std::vector<ShotGroup> groups;
    return groups;
}

namespace {

class FileSink final : public ShotSink {
public:
    FileSink(std::filesystem::path folder, std::string group)
        : m_folder(std::move(folder))
        , m_group(std::move(group))
    {
    }

    void capture(const std::string& state, QWidget& widget) override
    {
        // Widgets a view retired with deleteLater() go only when an event loop
        // gets to them, and this tool never returns to one: without this they
        // would still be drawn in the picture.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        widget.adjustSize();
        widget.show();
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const auto path = m_folder / (m_group + "-" + state + ".png");
        if (!widget.grab().save(QString::fromStdString(path.string()), "PNG")) {
            std::fprintf(stderr, "kestrovel-shots: could not write %s\n", path.c_str());
            m_failed = true;
            return;
        }
        std::printf("%s\n", path.c_str());
    }

    bool failed() const { return m_failed; }

private:
    std::filesystem::path m_folder;
    std::string m_group;
    bool m_failed = false;
};

} // namespace
} // namespace kestrovel::shots

int main(int argc, char** argv)
{
    using namespace kestrovel::shots;
    std::filesystem::path out;
    std::set<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (!arg.empty() && arg[0] != '-') {
            wanted.insert(arg);
        } else {
            std::fprintf(stderr, "usage: kestrovel-shots --out DIR [group...]\n");
            return 2;
        }
    }
    if (out.empty()) {
        std::fprintf(stderr, "usage: kestrovel-shots --out DIR [group...]\n");
        return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    if (ec) {
        std::fprintf(stderr, "kestrovel-shots: cannot create %s: %s\n", out.c_str(), ec.message().c_str());
        return 1;
    }

    QApplication app(argc, argv);
    // Every group shows dates and times as the texts are written for, whatever
    // the machine's own locale is.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    auto groups = registeredGroups();
    std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    bool failed = false;
    for (const auto& name : wanted) {
        if (std::none_of(groups.begin(), groups.end(), [&](const auto& g) { return g.name == name; })) {
            std::fprintf(stderr, "kestrovel-shots: no group named %s\n", name.c_str());
            failed = true;
        }
    }
    for (const auto& group : groups) {
        if (!wanted.empty() && !wanted.count(group.name))
            continue;
        FileSink sink(out, group.name);
        group.render(sink);
        failed = failed || sink.failed();
    }
    return failed ? 1 : 0;
}
