/*
 * Lists the sales waiting for the patient's card and lets the user settle or cancel one. The page
 * reads its rows from the ventes_instance service, filtered by the search text, and sums them up
 * in a line of text. To settle, it reads the sale again and opens a dialog for the mode and the
 * amounts. The dialog checks that they cover the total, stores them, then runs the action the page
 * gave it, which reads them back and writes. The page refreshes after each attempt, successful or
 * not.
 */
#include "ui/pages/ventes_instance.h"

#include "core/i18n.h"
#include "core/money.h"
#include "database/database.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QTableView>
#include <QVBoxLayout>

namespace {

QString col(const char* key)
{
    return config::color(QString::fromUtf8(key));
}

// A null or missing value converts to an empty string, so it gets the dash as well.
QString text_or_dash(const QVariant& v)
{
    const QString t = v.toString();
    return t.isEmpty() ? QStringLiteral("—") : t;
}

} // namespace

// Prepares the form with the whole total on the card part and the first mode chosen. A missing
// total converts to 0.
SettleDialog::SettleDialog(const QVariantMap& vente, QWidget* parent)
    : QDialog(parent), m_total(vente.value(QStringLiteral("total")).toDouble()),
      m_mode(ventes_instance::mode_labels().first())
{
    setWindowTitle(_("Régler vente #%1").arg(vente.value(QStringLiteral("id")).toLongLong()));
    setMinimumWidth(420);
    auto* layout = new QVBoxLayout(this);
    // The translated text is escaped because it is placed inside HTML; a "<" or "&" in it would
    // otherwise be read as markup.
    auto* head = new QLabel(QStringLiteral("<b>") + _("Total à régler :").toHtmlEscaped() + QStringLiteral("</b> ") +
                                format_da(m_total),
                            this);
    head->setObjectName(QStringLiteral("settle_head"));
    head->setTextFormat(Qt::RichText);
    layout->addWidget(head);
    auto* form = new QFormLayout;
    m_modes = new ModernComboBox(this);
    m_modes->setObjectName(QStringLiteral("settle_mode"));
    // The item shows the translation and carries the untranslated label. The order matters:
    // apply_mode() and submit() turn the item's position straight into a Mode.
    for (const QString& m : ventes_instance::mode_labels())
        m_modes->addItem(_(m), m);
    m_chifa = new ModernDoubleSpinBox(0, followup::MAX_AMOUNT, 2, this);
    m_chifa->setObjectName(QStringLiteral("settle_chifa"));
    // The box can't go below 0, so a negative total starts as 0.
    m_chifa->setValue(std::max(0.0, m_total));
    m_cash = new ModernDoubleSpinBox(0, followup::MAX_AMOUNT, 2, this);
    m_cash->setObjectName(QStringLiteral("settle_cash"));
    form->addRow(_("Mode de règlement :"), m_modes);
    form->addRow(_("Montant Carte Chifa (DA) :"), m_chifa);
    form->addRow(_("Montant Espèces (DA) :"), m_cash);
    layout->addLayout(form);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* ok = new StylishButton(_("Régler"), col("primary"), QStringLiteral("white"), 130, this);
    ok->setObjectName(QStringLiteral("dialog_ok"));
    auto* cancel = new StylishButton(_("Annuler"), col("text_light"), QStringLiteral("white"), 130, this);
    cancel->setObjectName(QStringLiteral("dialog_cancel"));
    // Buttons in a QDialog are auto-default unless told otherwise, and Enter in an amount field
    // could then press one.
    ok->setAutoDefault(false);
    cancel->setAutoDefault(false);
    row->addWidget(ok);
    row->addWidget(cancel);
    layout->addLayout(row);
    // Connected after the items are added: the first addItem() changes the current index, which
    // would call apply_mode() before the amount boxes exist.
    connect(m_modes, &QComboBox::currentIndexChanged, this, &SettleDialog::apply_mode);
    connect(ok, &QPushButton::clicked, this, &SettleDialog::submit);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // The first mode is already current, so no signal will come; this call sets the matching
    // fields on or off.
    apply_mode(0);
}

// Enables the amounts the mode uses and zeroes the one it doesn't. Nothing is moved across: with
// 1200 on the card, choosing Especes leaves card 0 and cash 0, and the cash has to be typed. The
// remaining mode keeps both boxes open with their values.
void SettleDialog::apply_mode(int index)
{
    using ventes_instance::Mode;
    // A combo box without a current item reports -1; clamping makes that 0.
    const Mode mode = Mode(std::clamp(index, 0, 2));
    m_chifa->setEnabled(mode != Mode::Especes);
    m_cash->setEnabled(mode != Mode::Carte);
    if (mode == Mode::Carte)
        m_cash->setValue(0);
    if (mode == Mode::Especes)
        m_chifa->setValue(0);
}

// Checks the amounts, publishes them through the accessors, then runs the action if one is set.
// Without an action the dialog is simply accepted.
void SettleDialog::submit()
{
    const double c = m_cash->isEnabled() ? m_cash->value() : 0.0;
    const double h = m_chifa->isEnabled() ? m_chifa->value() : 0.0;
    // The 0.01 margin absorbs rounding, since the boxes hold two decimals. For a total of 33.333,
    // typing 33.33 passes because the limit is 33.323; for 1000, 600 + 399.50 = 999.50 is below
    // 999.99 and is refused.
    if (c + h < m_total - 0.01) {
        prompter::warning(this, _("Montant insuffisant"),
                          _("Le total est %1 DA — vous n'avez saisi que %2 DA.")
                              .arg(format_amount(m_total), format_amount(c + h)));
        return;
    }
    const double previous_cash = m_cash_amount, previous_chifa = m_chifa_amount;
    const QString previous_mode = m_mode;
    // Stored before the action runs, because the action reads them through cash_amount() and
    // chifa_amount().
    m_cash_amount = c;
    m_chifa_amount = h;
    m_mode_index = ventes_instance::Mode(std::clamp(m_modes->currentIndex(), 0, 2));
    m_mode = ventes_instance::mode_labels().at(int(m_mode_index));
    if (m_action) {
        try {
            m_action();
        } catch (const followup::RefusedError& e) {
            prompter::warning(this, _(e.title()), e.shown());
            // A refusal ends the dialog as rejected, so the page shows no success message and
            // refreshes its list.
            reject();
            return;
        } catch (const AppError& e) {
            // After a database failure the amounts and label go back to their earlier values,
            // while the boxes keep what was typed for another try.
            m_cash_amount = previous_cash;
            m_chifa_amount = previous_chifa;
            m_mode = previous_mode;
            prompter::critical(this, _("Erreur"), _("Rien n'a été enregistré : ") + e.message());
            return;
        }
    }
    accept();
}

VentesInstancePage::VentesInstancePage(const PageContext& ctx, QWidget* parent)
    : RecordListPage(ctx, _("Ventes en Instance — Chifa en attente"), _("🔍 Patient, ID vente…"), parent)
{
    // load_rows() uses only the search text, so the filter box would have no effect here.
    filter_box()->hide();
    auto* settle = add_button(_("✓ Régler (carte présentée)"), QStringLiteral("primary"));
    settle->setObjectName(QStringLiteral("instance_settle"));
    auto* cancel = add_button(_("↺ Annuler (rendre stock)"), QStringLiteral("danger"));
    cancel->setObjectName(QStringLiteral("instance_cancel"));
    auto* reload = add_button(_("🔄 Actualiser"), QStringLiteral("accent"));
    table()->setObjectName(QStringLiteral("instance_table"));
    using C = RecordTableModel::Column;
    const auto field = [](const char* k) {
        return [key = QString::fromUtf8(k)](const QVariantMap& r) { return r.value(key); };
    };
    // The widths follow the column order from ID to Lignes; Vendeur has none. The date keeps 16
    // characters, down to the minute: "2024-03-05 14:20".
    set_model(new RecordTableModel(
                  {
                      C{_("ID"), field("id"), {}, Qt::AlignCenter},
                      C{_("Date"),
                        [](const QVariantMap& r) { return r.value(QStringLiteral("date_vente")).toString().left(16); },
                        {},
                        Qt::AlignCenter},
                      C{_("Patient"),
                        [](const QVariantMap& r) {
                            const QString p = r.value(QStringLiteral("patient")).toString();
                            return p.isEmpty() ? _("— sans patient —") : p;
                        },
                        {},
                        Qt::AlignLeft},
                      C{_("Type"),
                        [](const QVariantMap& r) {
                            const QString t = r.value(QStringLiteral("type_vente")).toString();
                            return t.isEmpty() ? QStringLiteral("—") : _(t);
                        },
                        {},
                        Qt::AlignCenter},
                      C{_("Total (DA)"),
                        [](const QVariantMap& r) { return format_amount(r.value(QStringLiteral("total")).toDouble()); },
                        {},
                        Qt::AlignCenter},
                      C{_("Lignes"), field("lignes"), {}, Qt::AlignCenter},
                      C{_("Vendeur"), [](const QVariantMap& r) { return text_or_dash(r.value(QStringLiteral("vendeur"))); },
                        {},
                        Qt::AlignCenter},
                  },
                  this),
              {70, 150, 240, 110, 120, 80});
    connect(settle, &QPushButton::clicked, this, &VentesInstancePage::settle_selected);
    connect(cancel, &QPushButton::clicked, this, &VentesInstancePage::cancel_selected);
    connect(reload, &QPushButton::clicked, this, &VentesInstancePage::refresh);
}

QList<QVariantMap> VentesInstancePage::load_rows()
{
    return ventes_instance::list_pending(db(), search_field()->text());
}

QString VentesInstancePage::summary(const QList<QVariantMap>& rows) const
{
    // Adds up only the rows it is given: sales of 250 and 100.50 give 2 sales and 350.50.
    double total = 0;
    for (const QVariantMap& r : rows)
        total += r.value(QStringLiteral("total")).toDouble();
    return _("⏳ %1 vente(s) en instance — Total à régler : %2 DA").arg(rows.size()).arg(format_amount(total));
}

void VentesInstancePage::settle_selected()
{
    const auto id = selected_id(_("Sélectionnez une vente."));
    if (!id)
        return;
    // Read again because the list may be out of date; an empty result means the sale is no longer
    // pending, and the list is refreshed instead.
    const QVariantMap vente = ventes_instance::read_pending(db(), *id);
    if (vente.isEmpty()) {
        refresh();
        return;
    }
    SettleDialog dialog(vente, this);
    // Capturing by reference works because exec() runs the action while the dialog and the id are
    // still in scope. The amounts are read at that moment, not when the action is set.
    dialog.set_action([&] {
        ventes_instance::settle(db(), user_id(), *id, dialog.mode_index(), dialog.cash_amount(),
                                dialog.chifa_amount());
    });
    if (dialog.exec() == QDialog::Accepted)
        prompter::information(this, _("Réglée"), _("Vente #%1 réglée.").arg(*id));
    // Also done after a cancelled or refused dialog, as the sale may have changed in the meantime.
    refresh();
}

void VentesInstancePage::cancel_selected()
{
    const auto id = selected_id(_("Sélectionnez une vente."));
    if (!id)
        return;
    // Asked before anything is written; answering no leaves the sale and the stock as they are.
    if (!prompter::question(this, _("Annuler la vente"), _("Annuler la vente #%1 et rendre le stock ?").arg(*id)))
        return;
    try {
        ventes_instance::cancel(db(), user_id(), *id);
    } catch (const followup::RefusedError& e) {
        prompter::warning(this, _(e.title()), e.shown());
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
    }
    // Reached after a failure too, so the list shows the stored state.
    refresh();
}
