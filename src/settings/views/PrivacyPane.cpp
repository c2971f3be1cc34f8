/*
 * Builds the privacy page. It holds static text and links about what is sent and what is kept, a
 * delete-history row with an outcome status, and a delivery-consent status. Link buttons open
 * their URLs through the services object. A delete goes through a confirmation dialog that ends in
 * either confirmDelete or cancelDelete on the model. render() shows the model's consent, its last
 * delete outcome and its in-progress flag; it runs on model notifications, on services changes
 * through a subscription, and once at the end of construction.
 */
#include "settings/views/PrivacyPane.h"

#include "settings/SettingsServices.h"
#include "settings/views/ConfirmationDialog.h"
#include "settings/views/SettingsWidgets.h"
#include "uikit/ProductConstants.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovel {

using namespace ui;

PrivacyPane::PrivacyPane(SettingsServices& services, ViewDispatch dispatch, QWidget* parent)
    : QWidget(parent), m_services(services), m_model(services, std::move(dispatch)) {
    auto* column = scrollingPage(this, 16, 24);
    column->addWidget(textLabel("Privacy & data", 16, Emphasis::primary, true));
    column->addWidget(textLabel("Understand what leaves this Mac and control the local copy.", 0, Emphasis::secondary));

    auto* hosted = new QGroupBox(QStringLiteral("Hosted processing"));
    auto* hostedLayout = new QVBoxLayout(hosted);
    hostedLayout->addWidget(textLabel("Message excerpts and selected bodies", 0, Emphasis::primary, true));
    hostedLayout->addWidget(textLabel("Sent for classification and your brief", 0, Emphasis::secondary));
    // This Details link and the Privacy Policy link further down both open the privacy policy URL.
    auto* details = linkButton("Details \xE2\x80\xBA");
    connect(details, &QPushButton::clicked, this,
            [this] { m_services.openURL(std::string(product::privacyPolicyURL)); });
    hostedLayout->addWidget(details);
    hostedLayout->addWidget(textLabel("Launch processors: Morvanta / Uvel and OpenRouter providers", 11));
    column->addWidget(hosted);

    column->addWidget(textLabel("Local history", 0, Emphasis::primary, true));
    column->addWidget(textLabel(PrivacyPaneModel::historySentence(), 0, Emphasis::secondary));
    column->addWidget(
        textLabel("Running a scan is separate: message content \xE2\x80\x94 including full message bodies "
                  "and sender and recipient addresses \xE2\x80\x94 is sent to our server and on to our "
                  "AI providers so they can judge what needs you. We don't store that content. See the "
                  "Privacy Policy for exactly what is sent and who receives it.",
                  0, Emphasis::secondary));
    auto* policy = linkButton("Privacy Policy");
    connect(policy, &QPushButton::clicked, this,
            [this] { m_services.openURL(std::string(product::privacyPolicyURL)); });
    column->addWidget(policy);
    auto* deleteRow = new QHBoxLayout;
    m_delete = new QPushButton(QStringLiteral("Delete local history"));
    m_delete->setObjectName("deleteHistory");
    m_delete->setStyleSheet("QPushButton { color: #d7261e; }");
    m_delete->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    deleteRow->addWidget(m_delete);
    // The outcome status starts empty, and render() shows it only once a delete outcome exists.
    // Its stretch factor of 1 lets the outcome text take the rest of the row.
    m_outcome = statusRow(true, "", yellow(), &m_outcomeText, &m_outcomeIcon);
    m_outcomeText->setObjectName("outcome");
    deleteRow->addWidget(m_outcome, 1);
    // Takes the row's room while no outcome shows.
    deleteRow->addStretch(0);
    column->addLayout(deleteRow);
    connect(m_delete, &QPushButton::clicked, this, [this] { askDelete(); });

    column->addWidget(divider());
    column->addWidget(textLabel("iMessage delivery", 0, Emphasis::primary, true));
    auto* consent = statusRow(true, "", yellow(), &m_consentText, &m_consentIcon);
    m_consentText->setObjectName("consent");
    column->addWidget(consent);
    column->addWidget(
        textLabel("Reports always travel by iMessage. Pause Kestrovel from the menu bar to stop scheduled "
                  "and manual checks until you resume, or sign out under Account.",
                  0, Emphasis::tertiary));
    // Reuses the static legal-links row at the bottom of the page.
    column->addWidget(legalLinks(services));
    column->addStretch(1);

    // The observer and the subscription are installed only after every widget exists, because both
    // call render().
    m_model.addObserver([this] { render(); });
    m_subscription = std::make_unique<ServicesSubscription>(services, [this] { render(); });
    render();
}

// Static, so it can build the row without a pane. The connections use the row as their context and
// capture services by reference, so services must outlive the row.
QWidget* PrivacyPane::legalLinks(SettingsServices& services) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    auto* privacy = linkButton("Privacy Policy");
    auto* terms = linkButton("Terms");
    QObject::connect(privacy, &QPushButton::clicked, row,
                     [&services] { services.openURL(std::string(product::privacyPolicyURL)); });
    QObject::connect(terms, &QPushButton::clicked, row,
                     [&services] { services.openURL(std::string(product::termsURL)); });
    layout->addWidget(privacy);
    layout->addWidget(terms);
    layout->addStretch(1);
    return row;
}

void PrivacyPane::askDelete() {
    // The model is told that a delete was requested before the dialog opens. The answer then
    // settles it through either confirmDelete or cancelDelete.
    m_model.askDelete();
    askConfirmation(
        this,
        {PrivacyPaneModel::confirmationTitle, PrivacyPaneModel::confirmationMessage, "Delete local history", true},
        [this](bool confirmed) {
            if (confirmed)
                m_model.confirmDelete();
            else
                m_model.cancelDelete();
        });
}

void PrivacyPane::render() {
    // With colourText false, the consent text keeps the secondary colour and only the icon shows
    // ok or warning.
    setStatus(m_consentIcon, m_consentText, m_model.consentAccepted(), m_model.consentText(), yellow(), false);
    const auto& outcome = m_model.lastDeleteOutcome();
    // The outcome row stays hidden until the model holds a delete outcome.
    m_outcome->setVisible(outcome.has_value());
    if (outcome)
        setStatus(m_outcomeIcon, m_outcomeText, outcome->success, m_model.outcomeText().value_or(""), yellow());
    // The button is disabled while a delete is in progress, so a second request cannot start.
    m_delete->setEnabled(!m_model.deleting());
}

} // namespace kestrovel
