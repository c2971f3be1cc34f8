/*
 * A sheet for granting Calendar and Contacts access: two permission buttons, notes and Done.
 * Clicking a button marks it busy and asks the runner to run the request off the UI thread. The
 * completion then stores the answer and renders again. Labels, enabled states and the note's
 * visibility all come from OptionalContextSheetModel through render. The shared m_alive flag lets
 * a completion that arrives after the sheet is gone do nothing.
 */
#include "onboarding/views/OptionalContextSheet.h"

#include "onboarding/OnboardingServices.h"
#include "onboarding/views/ViewKit.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovel {

using namespace viewkit;
using M = OptionalContextSheetModel;

OptionalContextSheet::OptionalContextSheet(OnboardingServices& services, UiTaskRunner& runner,
                                           std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), m_services(services), m_runner(runner), m_dismiss(std::move(dismiss)) {
    auto* c = new QVBoxLayout(this);
    c->setContentsMargins(20, 20, 20, 20);
    c->setSpacing(10);
    c->addWidget(title(M::title, 1.2));
    c->addWidget(label(M::intro));
    m_calendar = new QPushButton;
    m_contacts = new QPushButton;
    // Both rows are laid out the same way: name on the left, button on the right.
    for (auto [text, button] : {std::pair{M::calendarRow, m_calendar}, std::pair{M::contactsRow, m_contacts}}) {
        auto* row = new QHBoxLayout;
        auto* name = label(text);
        name->setWordWrap(false);
        row->addWidget(name);
        row->addStretch(1);
        row->addWidget(button);
        c->addLayout(row);
    }
    // The note is built once, and render shows or hides it.
    m_note = label(M::notGrantedNote, Tone::primary, 0.85);
    c->addWidget(m_note);
    c->addWidget(label(M::namesNote, Tone::secondary, 0.85));
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* done = new QPushButton("Done");
    done->setDefault(true);
    row->addWidget(done);
    c->addLayout(row);
    connect(m_calendar, &QPushButton::clicked, this, [this] { request(true); });
    connect(m_contacts, &QPushButton::clicked, this, [this] { request(false); });
    connect(done, &QPushButton::clicked, this, [this] {
        if (m_dismiss) m_dismiss();
    });
    // Gives the buttons their first labels and states, since they are created empty.
    render();
}

OptionalContextSheet::~OptionalContextSheet() {
    *m_alive = false;
}

void OptionalContextSheet::request(bool calendar) {
    (calendar ? m_model.calendarBusy : m_model.contactsBusy) = true;
    render();
    // granted is shared by the two lambdas: the background job writes it, the completion reads it.
    auto granted = std::make_shared<bool>(false);
    // A raw pointer is passed to the background job, so the services must outlive every pending
    // request.
    OnboardingServices* services = &m_services;
    std::weak_ptr<bool> alive = m_alive;
    m_runner.run(
        [services, granted, calendar] {
            *granted = calendar ? services->requestCalendarPermission() : services->requestContactsPermission();
        },
        [this, alive, granted, calendar] {
            // Returns if the sheet was destroyed, or if its flag was cleared, before the answer
            // arrived.
            if (alive.expired() || !*alive.lock()) return;
            // The answer first, then the busy flag, so the label never flashes back.
            (calendar ? m_model.calendarResult : m_model.contactsResult) = *granted;
            (calendar ? m_model.calendarBusy : m_model.contactsBusy) = false;
            render();
        });
}

void OptionalContextSheet::render() {
    m_calendar->setText(q(m_model.calendarLabel()));
    // Each button stays disabled while its own request is pending; the other stays usable.
    m_calendar->setEnabled(!m_model.calendarBusy);
    m_contacts->setText(q(m_model.contactsLabel()));
    m_contacts->setEnabled(!m_model.contactsBusy);
    m_note->setVisible(m_model.showsNotGrantedNote());
}

} // namespace kestrovel
