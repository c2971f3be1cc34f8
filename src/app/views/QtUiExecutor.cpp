#include "app/views/QtUiExecutor.h"

#include <QMetaObject>
#include <QTimer>

#include <cmath>

namespace kestrovel {

QtUiExecutor::QtUiExecutor(QObject* context) : m_context(context) {}

void QtUiExecutor::post(std::function<void()> task) {
    // QPointer is read on any thread here only to pick the target; the call
    // itself runs on the context's thread, or not at all once it is gone.
    QObject* context = m_context.data();
    if (!context) return;
    QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
}

void QtUiExecutor::postAfter(double seconds, std::function<void()> task) {
    QObject* context = m_context.data();
    if (!context) return;
    const int ms = seconds <= 0 ? 0 : static_cast<int>(std::min(std::ceil(seconds * 1000.0), 2147483647.0));
    QTimer::singleShot(ms, Qt::PreciseTimer, context, std::move(task));
}

} // namespace kestrovel
