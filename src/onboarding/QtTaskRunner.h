#pragma once

// Runs blocking work on a thread of its own and hands the continuation to the
// thread of a Qt object; a continuation whose object is gone is dropped.

#include "onboarding/OnboardingServices.h"

#include <QObject>
#include <QPointer>

namespace kestrovel {

class QtTaskRunner final : public UiTaskRunner {
public:
    explicit QtTaskRunner(QObject* context) : m_context(context) {}
    void run(std::function<void()> work, std::function<void()> then) override;

private:
    QPointer<QObject> m_context;
};

} // namespace kestrovel
