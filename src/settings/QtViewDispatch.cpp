/*
 * Builds the application's ViewDispatch: background tasks run on a detached thread or on a
 * BackgroundTasks owner, and UI tasks are queued onto the Qt application object.
 */
#include "settings/QtViewDispatch.h"

#include "run/BackgroundTasks.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <thread>

namespace kestrovel {

ViewDispatch qtViewDispatch() {
    ViewDispatch d;
    d.background = [](ViewDispatch::Task task) { std::thread(std::move(task)).detach(); };
    d.ui = [](ViewDispatch::Task task) {
        // With no QCoreApplication instance the task is dropped, not run.
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
    };
    return d;
}

ViewDispatch qtViewDispatch(BackgroundTasks& work) {
    ViewDispatch d = qtViewDispatch();
    d.background = [&work](ViewDispatch::Task task) {
        // The stop token is ignored, so a started task runs to its end.
        work.start([task = std::move(task)](std::stop_token) { task(); });
    };
    return d;
}

} // namespace kestrovel
