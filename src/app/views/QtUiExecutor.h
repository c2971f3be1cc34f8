#pragma once

// The container's way onto the GUI thread: a queued call on a context object
// that lives there. Work posted after the context is gone is dropped.

#include "appservices/UiExecutor.h"

#include <QObject>
#include <QPointer>

namespace kestrovel {

class QtUiExecutor final : public UiExecutor {
public:
    // `context` must live on the GUI thread.
    explicit QtUiExecutor(QObject* context);

    void post(std::function<void()> task) override;
    void postAfter(double seconds, std::function<void()> task) override;

private:
    QPointer<QObject> m_context;
};

} // namespace kestrovel
