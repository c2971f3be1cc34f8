#include "onboarding/QtTaskRunner.h"

#include <QMetaObject>

#include <thread>

namespace kestrovel {

void QtTaskRunner::run(std::function<void()> work, std::function<void()> then) {
    QPointer<QObject> context = m_context;
    std::thread([context, work = std::move(work), then = std::move(then)]() mutable {
        try {
            work();
        } catch (...) {
            // Work reports its outcome through what it captured; nothing may
            // escape a thread.
        }
        if (!context) return;
        QMetaObject::invokeMethod(
            context.data(),
            [context, then = std::move(then)] {
                if (context && then) then();
            },
            Qt::QueuedConnection);
    }).detach();
}

} // namespace kestrovel
