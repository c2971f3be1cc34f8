/*
 * Builds the connections pane: a clickable row for each free channel with its status word, the
 * delivery destination with save and test, and an entry to optional context sources. Edits and
 * clicks go to the model, which the pane observes. On each change, render reads the status words,
 * validity and button states from the model. A row opens that channel's detail sheet, one at a
 * time; closing the sheet refreshes the statuses.
 */
#include "settings/views/ConnectionsPane.h"

#include "settings/ChannelDescriptor.h"
#include "settings/SettingsServices.h"
#include "settings/views/ChannelDetailSheet.h"
#include "settings/views/SettingsWidgets.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovel {

using namespace ui;

// With no model given, the pane builds its own from the same services and dispatch.
ConnectionsPane::ConnectionsPane(SettingsServices& services, ViewDispatch dispatch,
                                 std::unique_ptr<ConnectionsPaneModel> model, OptionalContextPresenter optionalContext,
                                 QWidget* parent)
    : QWidget(parent), m_services(services), m_dispatch(dispatch),
      m_model(model ? std::move(model) : std::make_unique<ConnectionsPaneModel>(services, dispatch)),
      m_optionalContext(std::move(optionalContext)) {
    auto* column = scrollingPage(this, 20, 24);

    auto* sources = new QGroupBox(QStringLiteral("Connections"));
    auto* sourcesLayout = new QVBoxLayout(sources);
    for (const auto& channel : ChannelDescriptor::freeChannels()) {
        // Each row is a flat button that holds its own layout of labels, so a click anywhere on
        // the row counts.
        auto* row = new QPushButton;
        row->setFlat(true);
        row->setObjectName(qs("channel-" + channel.id));
        row->setCursor(Qt::PointingHandCursor);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(6, 2, 6, 2);
        rowLayout->addWidget(textLabel(channel.displayName));
        rowLayout->addStretch(1);
        auto* word = textLabel("", 0, Emphasis::secondary);
        word->setWordWrap(false);
        word->setObjectName(qs("status-" + channel.id));
        // Room for the longest word, so a later reading never clips.
        word->setMinimumWidth(word->fontMetrics().horizontalAdvance(QStringLiteral("Not connected")) + 4);
        word->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        rowLayout->addWidget(word);
        auto* chevron = textLabel("\xE2\x80\xBA", 11, Emphasis::tertiary);
        chevron->setWordWrap(false);
        rowLayout->addWidget(chevron);
        row->setMinimumHeight(30);
        // Kept in the order freeChannels returns; render relies on that order to match each label
        // to its channel by index.
        m_statusWords.push_back(word);
        // The descriptor is captured by value, so the lambda keeps its own copy after the loop's
        // list is gone.
        connect(row, &QPushButton::clicked, this, [this, channel] { openDetail(channel); });
        sourcesLayout->addWidget(row);
    }
    sourcesLayout->addWidget(textLabel("The sources Kestrovel follows on this Mac.", 11, Emphasis::secondary));
    column->addWidget(sources);

    auto* delivery = new QGroupBox(QStringLiteral("Delivery"));
    auto* deliveryLayout = new QVBoxLayout(delivery);
    auto* fieldRow = new QHBoxLayout;
    fieldRow->addWidget(textLabel("Send briefs to"));
    m_destination = new QLineEdit(qs(m_model->destination()));
    m_destination->setObjectName("destination");
    fieldRow->addWidget(m_destination, 1);
    deliveryLayout->addLayout(fieldRow);
    m_invalid = colouredLabel(ConnectionsPaneModel::invalidDestinationText, red());
    deliveryLayout->addWidget(m_invalid);
    auto* buttons = new QHBoxLayout;
    m_save = new QPushButton(QStringLiteral("Save destination"));
    m_test = new QPushButton(QStringLiteral("Test delivery"));
    buttons->addWidget(m_save);
    buttons->addWidget(m_test);
    buttons->addStretch(1);
    deliveryLayout->addLayout(buttons);
    m_unverified = statusRow(false, "Delivery still needs checking", orange());
    deliveryLayout->addWidget(m_unverified);
    deliveryLayout->addWidget(
        textLabel("Changing your destination requires a new confirmed test.", 11, Emphasis::secondary));
    column->addWidget(delivery);

    auto* optional = new QPushButton(QStringLiteral("Add Calendar or Contacts"));
    optional->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    column->addWidget(optional);
    column->addStretch(1);

    // textEdited fires only for user edits, so the field's initial text never reaches the model as
    // an edit.
    connect(m_destination, &QLineEdit::textEdited, this,
            [this](const QString& text) { m_model->setDestination(text.toStdString()); });
    connect(m_save, &QPushButton::clicked, this, [this] { m_model->saveDestination(); });
    connect(m_test, &QPushButton::clicked, this, [this] { m_model->testDelivery(); });
    connect(optional, &QPushButton::clicked, this, [this] {
        // The presenter is optional; when one is given, it receives the pane and a callback that
        // refreshes the statuses.
        if (m_optionalContext) m_optionalContext(this, [this] { m_model->refreshStatuses(); });
    });

    m_model->addObserver([this] { render(); });
    render();
    // The first render draws whatever the model already holds; the statuses are asked for
    // afterwards.
    m_model->refreshStatuses();
}

ConnectionsPane::~ConnectionsPane() = default;

void ConnectionsPane::openDetail(const ChannelDescriptor& channel) {
    // Only one sheet at a time: a click while a sheet is open does nothing.
    if (m_sheet) return;
    // A null model makes the sheet build its own from the descriptor, services and dispatch.
    m_sheet = new ChannelDetailSheet(channel, m_services, m_dispatch, nullptr, this);
    connect(m_sheet, &QDialog::finished, this, [this] {
        // deleteLater rather than delete, because the sheet itself is emitting finished.
        m_sheet->deleteLater();
        m_sheet = nullptr;
        m_model->refreshStatuses();
    });
    m_sheet->open();
}

void ConnectionsPane::render() {
    const auto channels = ChannelDescriptor::freeChannels();
    // Bounded by both sizes, so a channel list longer than the labels made at construction leaves
    // the extra channels unlabelled instead of indexing past the end.
    for (std::size_t i = 0; i < channels.size() && i < m_statusWords.size(); ++i)
        m_statusWords[i]->setText(qs(m_model->statusWord(channels[i])));
    m_invalid->setVisible(m_model->showsInvalidDestination());
    m_save->setEnabled(m_model->canSaveDestination());
    m_test->setEnabled(m_model->canTestDelivery());
    m_unverified->setVisible(m_model->showsDeliveryUnverified());
}

} // namespace kestrovel
