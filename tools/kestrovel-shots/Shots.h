#pragma once

#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestrovel::shots {

// Where a group puts its pictures: each call grabs the widget as it is now
// and writes "<group>-<state>.png" into the output folder.
class ShotSink {
public:
    virtual ~ShotSink() = default;
    virtual void capture(const std::string& state, QWidget& widget) = 0;
};

struct ShotGroup {
    std::string name;
    std::function<void(ShotSink&)> render;
};

std::vector<ShotGroup>& registeredGroups();

// A group registers itself from its own file:
//   static const shots::GroupRegistration popover{"popover", [](shots::ShotSink& sink) { ... }};
struct GroupRegistration {
    GroupRegistration(std::string name, std::function<void(ShotSink&)> render)
    {
        registeredGroups().push_back({std::move(name), std::move(render)});
    }
};

} // namespace kestrovel::shots
