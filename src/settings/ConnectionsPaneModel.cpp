/*
 * Holds the Connections pane's state. It keeps three source rows built from the given providers, a
 * calendar permission read on a background worker, and the destination text whose validity is
 * worked out once per edit. Any change to a row, any change published by the services, and every
 * update made here calls changed(), so one observer list drives the view. refreshStatuses runs the
 * row refreshes one after another and finishes on the UI dispatch. saveDestination and
 * testDelivery write only through the services' config.
 */
#include "settings/ConnectionsPaneModel.h"

#include "foundation/AppConfig.h"
#include "foundation/Text.h"
#include "settings/ChannelDescriptor.h"
#include "settings/DeliveryDestination.h"
#include "settings/SettingsServices.h"

namespace kestrovel {

// Builds the source providers from the services' home directory and delegates to the full
// constructor.
ConnectionsPaneModel::ConnectionsPaneModel(SettingsServices& services, ViewDispatch dispatch)
    : ConnectionsPaneModel(services, dispatch, SourceProviders::forHome(services.homeDirectory())) {}

// Members start in declaration order, so m_destinationValid, declared after m_destination, reads
// the already seeded stored handle. The subscription comes last and triggers changed() whenever
// the services publish.
ConnectionsPaneModel::ConnectionsPaneModel(SettingsServices& services, ViewDispatch dispatch, Providers providers)
    : m_services(services), m_dispatch(dispatch), m_mail(std::move(providers.mail), dispatch),
      m_messages(std::move(providers.messages), dispatch),
      m_notifications(std::move(providers.notifications), dispatch),
      m_destination(services.config().userIMessageHandle()),
      m_destinationValid(delivery::validDestination(m_destination)), m_subscription(services, [this] { changed(); }) {
    // Each row's observer captures this. The rows are members, so they end with the model.
    for (SourceRowModel* row : {static_cast<SourceRowModel*>(&m_mail), static_cast<SourceRowModel*>(&m_messages),
                                static_cast<SourceRowModel*>(&m_notifications)})
        row->addObserver([this] { changed(); });
}

ChannelStatusResolver ConnectionsPaneModel::resolver() const {
    return ChannelStatusResolver{m_mail.state(), m_messages.state(), m_calendarPermission, m_notifications.state()};
}

std::string ConnectionsPaneModel::statusWord(const ChannelDescriptor& channel) const {
    // This is checked before the resolver, so Calendar reads "Optional" and never "Connected" or
    // "Failing" until permission is granted.
    if (channel.id == "calendar" && m_calendarPermission != EventKitPermission::granted) return "Optional";
    switch (resolver().status(channel)) {
    case ChannelStatus::connectedHealthy:
        return "Connected";
    case ChannelStatus::connectedFailing:
        return "Failing";
    case ChannelStatus::notConfigured:
        return "Not connected";
    }
    // Reached only for a status value outside the three enumerators.
    return "Not connected";
}

void ConnectionsPaneModel::refreshStatuses(std::function<void()> done) {
    // One liveness token is copied into every nested step, but only the final UI step checks it.
    // If the model is gone by then, nothing is stored and `done` never runs.
    auto alive = m_alive.watch();
    m_mail.refresh([this, alive, done]() mutable {
        m_messages.refresh([this, alive, done]() mutable {
            m_notifications.refresh([this, alive, done]() mutable {
                auto ui = m_dispatch.ui;
                // The permission is read on the background queue and passed by value into the UI
                // closure. Only there is it written to m_calendarPermission.
                SettingsServices* services = &m_services;
                m_dispatch.background([this, services, ui, alive, done]() mutable {
                    const auto permission = services->calendarPermission();
                    ui([this, permission, alive, done] {
                        if (alive.expired()) return;
                        m_calendarPermission = permission;
                        changed();
                        if (done) done();
                    });
                });
            });
        });
    });
}

void ConnectionsPaneModel::setDestination(std::string text) {
    m_destination = std::move(text);
    m_destinationValid = delivery::validDestination(m_destination);
    changed();
}

bool ConnectionsPaneModel::showsInvalidDestination() const {
    // An empty field is invalid but shows no error, so a cleared field stays quiet.
    return !m_destination.empty() && !m_destinationValid;
}

bool ConnectionsPaneModel::canSaveDestination() const {
    return m_destinationValid && m_destination != m_services.config().userIMessageHandle();
}

bool ConnectionsPaneModel::canTestDelivery() const {
    // This checks the stored handle rather than the typed text, so unsaved edits never enable a
    // test delivery.
    return delivery::validDestination(m_services.config().userIMessageHandle());
}

bool ConnectionsPaneModel::showsDeliveryUnverified() const {
    return m_services.config().iMessageDeliveryUnverified();
}

void ConnectionsPaneModel::saveDestination() {
    // The field keeps what was typed; only the stored value is trimmed.
    m_services.config().setUserIMessageHandle(text::trimmed(m_destination));
}

void ConnectionsPaneModel::testDelivery() {
    // The flag and the test step are set before the window opens, so it starts at the test step in
    // verify-only mode.
    m_services.setVerifyingDeliveryOnly(true);
    m_services.config().setOnboardingStep(OnboardingStep::test);
    m_services.openOnboardingWindow();
}

} // namespace kestrovel
