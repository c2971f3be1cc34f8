#include "settings/QtViewDispatch.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <thread>

namespace kestrovel {

ViewDispatch qtViewDispatch() {
    ViewDispatch d;
    d.background = [](ViewDispatch::Task task) { std::thread(std::move(task)).detach(); };
    d.ui = [](ViewDispatch::Task task) {
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
    };
    return d;
}

} // namespace kestrovel
