/*
 * Refunds past sales, in whole or in part. The page lists the sales that can be refunded and opens
 * a dialog for the selected one; the dialog offers one quantity field per sale line, totals them
 * live and, once confirmed, sends the non-zero quantities to the `retours` service, which does the
 * writing. In the dialog, the sale lines, the table rows and the quantity fields share one index,
 * and the totals and the request both depend on it. The page reloads only after a refund has gone
 * through.
 */
#include "ui/pages/retours.h"

#include "core/i18n.h"
#include "core/money.h"
#include "database/database.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QSpinBox>
#include <QTableView>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

QString col(const char* key)
{
    return config::color(QString::fromUtf8(key));
}

} // namespace

// Reads the sale and its lines once, when opened. If the sale isn't found or a read fails, the
// dialog still opens, but with no lines there is nothing to refund and submit() stops at its first
// check.
RefundDialog::RefundDialog(Database& db, const QVariantMap& user, qint64 vente_id, QWidget* parent)
    : QDialog(parent), m_db(db), m_user(user), m_vente_id(vente_id)
{
    setWindowTitle(_("Remboursement — Vente #%1").arg(vente_id));
    setMinimumSize(780, 540);
    auto* layout = new QVBoxLayout(this);
    QVariantMap sale;
    try {
        // The lines are read only for a sale that exists. If reading them fails, the heading still
        // appears above an empty table.
        sale = retours::read_sale(db, vente_id);
        if (!sale.isEmpty())
            m_lines = retours::sale_lines(db, vente_id);
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
    }
    if (!sale.isEmpty()) {
        const QString patient = sale.value(QStringLiteral("patient")).toString();
        auto* head = new QLabel(this);
        head->setObjectName(QStringLiteral("refund_head"));
        // The heading mixes fixed tags with translated and stored text, so that text is escaped
        // before it is joined. Without this, a patient name containing "<" would be taken as
        // markup.
        head->setTextFormat(Qt::RichText);
        head->setWordWrap(true);
        head->setStyleSheet(QStringLiteral("background-color: %1; padding: 10px; border-radius: 6px;")
                                .arg(col("primary_light")));
        head->setText(
            QStringLiteral("<b>") + _("Vente #%1").arg(vente_id).toHtmlEscaped() + QStringLiteral("</b> — ") +
            sale.value(QStringLiteral("date_vente")).toString().left(16).toHtmlEscaped() + QStringLiteral("<br>") +
            _("Patient :").toHtmlEscaped() + QLatin1Char(' ') +
            (patient.isEmpty() ? _("— sans patient —") : patient).toHtmlEscaped() + QStringLiteral("<br>") +
            _("Total original : ").toHtmlEscaped() + QStringLiteral("<b>") +
            format_da(sale.value(QStringLiteral("total")).toDouble()) + QStringLiteral("</b> ") +
            _("(type %1, mode %2)")
                .arg(_(sale.value(QStringLiteral("type_vente")).toString()),
                     _(sale.value(QStringLiteral("mode_paiement")).toString()))
                .toHtmlEscaped());
        layout->addWidget(head);
    }
    auto* caption = new QLabel(_("Quantité à rembourser pour chaque ligne :"), this);
    caption->setStyleSheet(QStringLiteral("font-weight: bold;"));
    layout->addWidget(caption);
    m_table = make_table({_("Médicament"), _("Vendu"), _("Déjà remb."), _("À rembourser"), _("P.U. (DA)"),
                          _("Sous-total remb. (DA)")},
                         true, this);
    m_table->setObjectName(QStringLiteral("refund_lines"));
    m_table->setRowCount(int(m_lines.size()));
    for (int i = 0; i < m_lines.size(); ++i) {
        const auto& l = m_lines.at(i);
        set_table_item(m_table, i, 0, l.nom.isEmpty() ? QStringLiteral("—") : l.nom, Qt::AlignLeft | Qt::AlignVCenter);
        set_table_item(m_table, i, 1, l.vendu);
        set_table_item(m_table, i, 2, l.deja);
        // The field's upper limit is what remains refundable on the line, so a `reste` of 3
        // accepts 0 to 3. A line with nothing left is disabled but keeps its row.
        auto* spin = new ModernSpinBox(0, l.reste, m_table);
        spin->setValue(0);
        spin->setEnabled(l.reste > 0);
        m_table->setCellWidget(i, 3, spin);
        // Appended in row order, so m_fields[i], m_lines[i] and table row i describe the same sale
        // line. Skipping a line here or sorting the table would attach quantities to the wrong
        // products.
        m_fields.append(spin);
        set_table_item(m_table, i, 4, format_amount(l.prix_unitaire));
        set_table_item(m_table, i, 5, format_amount(0));
        connect(spin, &QSpinBox::valueChanged, this, &RefundDialog::update_totals);
    }
    m_table->setColumnWidth(0, 250);
    m_table->setColumnWidth(1, 70);
    m_table->setColumnWidth(2, 100);
    m_table->setColumnWidth(3, 120);
    m_table->setColumnWidth(4, 100);
    layout->addWidget(m_table, 1);
    m_total = new QLabel(this);
    m_total->setObjectName(QStringLiteral("refund_total"));
    m_total->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 15px;"));
    layout->addWidget(m_total);
    auto* form = new QFormLayout;
    m_motif = new ModernLineEdit(_("Ex. produit défectueux, erreur de saisie…"), this);
    m_motif->setObjectName(QStringLiteral("refund_motif"));
    form->addRow(_("Motif du retour :"), m_motif);
    layout->addLayout(form);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* ok = new StylishButton(_("Valider le remboursement"), col("warning"), QStringLiteral("white"), 200, this);
    ok->setObjectName(QStringLiteral("dialog_ok"));
    auto* cancel = new StylishButton(_("Annuler"), col("text_light"), QStringLiteral("white"), 130, this);
    cancel->setObjectName(QStringLiteral("dialog_cancel"));
    // Keeps Enter in the reason or a quantity field from pressing a button, which matters for an
    // action that gives money back.
    ok->setAutoDefault(false);
    cancel->setAutoDefault(false);
    row->addWidget(ok);
    row->addWidget(cancel);
    layout->addLayout(row);
    connect(ok, &QPushButton::clicked, this, &RefundDialog::submit);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Sets the opening total, since no quantity has changed yet to trigger the update.
    update_totals();
}

QString RefundDialog::remarques() const
{
    return m_motif->text().trimmed();
}

// Returns null for a row outside the table, so callers must check the result.
QSpinBox* RefundDialog::quantity_field(int row) const
{
    return m_fields.value(row, nullptr);
}

// Recomputes every line on each change instead of tracking differences, so the total can't drift.
// Each line is rounded to the centime before it is added: 3 × 12.50 and 1 × 20.00 give 37.50 and
// 20.00, for a total of 57.50.
void RefundDialog::update_totals()
{
    double total = 0;
    for (int i = 0; i < m_fields.size(); ++i) {
        const double sub = money::round_centime(m_fields.at(i)->value() * m_lines.at(i).prix_unitaire);
        if (auto* item = m_table->item(i, 5))
            item->setText(format_amount(sub));
        total += sub;
    }
    m_total->setText(_("Total à rembourser : %1 DA").arg(format_amount(total)));
}

// Collects the request, asks for confirmation, then writes. Each way out before accept() leaves
// the dialog open with the quantities untouched.
void RefundDialog::submit()
{
    QList<retours::RefundRequest> asked;
    double amount = 0;
    for (int i = 0; i < m_fields.size(); ++i) {
        const int q = m_fields.at(i)->value();
        if (q <= 0)
            continue;
        // The request names the sale line by its id and gives only a quantity. No price is sent,
        // so the amount refunded is settled by the service.
        asked.append({m_lines.at(i).line_id, q});
        amount += q * m_lines.at(i).prix_unitaire;
    }
    // Reached when every field is at zero, and also when the sale has no lines.
    if (asked.isEmpty()) {
        prompter::warning(this, _("Rien à rembourser"), _("Saisissez au moins une quantité à rembourser."));
        return;
    }
    // Rounded once, after the sum. This amount appears only in the confirmation question; it isn't
    // passed to the service.
    amount = money::round_centime(amount);
    // The line count is the number of non-zero quantities, not of units: quantities 0, 2 and 4 are
    // announced as 2 lines. Answering no returns with nothing written.
    if (!prompter::question(this, _("Confirmer le remboursement"),
                            _("Confirmer le remboursement de %1 DA ?").arg(format_amount(amount)) +
                                QLatin1Char('\n') +
                                _("(%1 ligne(s) — le stock sera restitué)").arg(asked.size())))
        return;
    try {
        // The only call in the dialog that writes. A refusal shows its own title and text as a
        // warning, any other application error is shown as critical, and neither closes the
        // dialog.
        m_result = retours::refund(m_db, m_user.value(QStringLiteral("id")), m_vente_id, asked, m_motif->text());
    } catch (const followup::RefusedError& e) {
        prompter::warning(this, _(e.title()), e.shown());
        return;
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), _("Rien n'a été enregistré : ") + e.message());
        return;
    }
    // The number, amount and units come from the service's result and not from the form, so the
    // message reports what was recorded.
    prompter::information(this, _("Remboursement validé"),
                          _("Retour #%1 enregistré.").arg(m_result.retour_id) + QLatin1Char('\n') +
                              _("Total remboursé : %1 DA").arg(format_amount(m_result.montant)) + QLatin1Char('\n') +
                              _("Stock restitué : %1 unité(s).").arg(m_result.unites));
    accept();
}

// Sets up the generic record list for refundable sales: its buttons, its columns and their widths.
// The loading and the summary text come from the overrides below.
RetoursPage::RetoursPage(const PageContext& ctx, QWidget* parent)
    : RecordListPage(ctx, _("Retours / Remboursements"), _("🔍 ID vente, patient…"), parent)
{
    // The base page brings a filter box, but load_rows() uses only the search text, so the box is
    // hidden.
    filter_box()->hide();
    auto* refund = add_button(_("↩ Rembourser cette vente"), QStringLiteral("warning"));
    refund->setObjectName(QStringLiteral("retours_refund"));
    auto* details = add_button(_("📋 Détails"), QStringLiteral("accent"));
    details->setObjectName(QStringLiteral("retours_details"));
    table()->setObjectName(QStringLiteral("retours_table"));
    table()->setHorizontalHeader(new WrappedHeaderView(table()));
    table()->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    using C = RecordTableModel::Column;
    // Captured by value in the column functions below, because the model keeps calling them long
    // after this constructor has returned.
    const auto refunded = [](const QVariantMap& r) { return r.value(QStringLiteral("nb_retours")).toInt() > 0; };
    // Each column gives a title, a function for its text, an optional function for its colour key,
    // and an alignment. The order matters: the numeric positions used for the widths further down
    // count from this list, with Patient at 2. The total is greyed once the sale has at least one
    // return.
    set_model(new RecordTableModel(
                  {
                      C{_("ID"), [](const QVariantMap& r) { return r.value(QStringLiteral("id")); }, {}, Qt::AlignCenter},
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
                            // Emptiness is tested before translating, so a sale without a type
                            // shows a dash and no empty text is looked up.
                            const QString t = r.value(QStringLiteral("type_vente")).toString();
                            return t.isEmpty() ? QStringLiteral("—") : _(t);
                        },
                        {},
                        Qt::AlignCenter},
                      C{_("Total (DA)"),
                        [](const QVariantMap& r) { return format_amount(r.value(QStringLiteral("total")).toDouble()); },
                        [refunded](const QVariantMap& r) { return refunded(r) ? QStringLiteral("text_light") : QString(); },
                        Qt::AlignCenter},
                      C{_("Statut"),
                        [](const QVariantMap& r) {
                            // Earlier returns are added to the status: with nb_retours at 2, the
                            // suffix says that 2 returns already exist. At 0 the status stands
                            // alone.
                            const int n = r.value(QStringLiteral("nb_retours")).toInt();
                            QString s = _(r.value(QStringLiteral("statut")).toString());
                            if (n > 0)
                                s += _("  (déjà %1 retour(s))").arg(n);
                            return s;
                        },
                        {},
                        Qt::AlignCenter},
                      C{_("Vendeur"),
                        [](const QVariantMap& r) {
                            const QString v = r.value(QStringLiteral("vendeur")).toString();
                            return v.isEmpty() ? QStringLiteral("—") : v;
                        },
                        {},
                        Qt::AlignCenter},
                  },
                  this));
    // Two-line titles; each column as wide as its title and its usual values, in either language;
    // the patient takes the rest, so the table fits the window.
    QHeaderView* header = table()->horizontalHeader();
    header->setStretchLastSection(false);
    // Must come after set_model(), since a section can't be configured before the model has
    // supplied the columns.
    header->setSectionResizeMode(2, QHeaderView::Stretch);
    QStringList types;
    for (const config::SaleType& t : config::sale_types())
        types << _(t.code);
    // The status sample includes the returns suffix, because that is the longest text the column
    // normally shows.
    fit_columns(table(), {{0, {QStringLiteral("9999999")}},
                          {1, {QStringLiteral("2026-12-31 23:59")}},
                          {3, types},
                          {4, {format_amount(99999.99)}},
                          {5, {_("Validée") + _("  (déjà %1 retour(s))").arg(9)}},
                          {6, {QStringLiteral("Chahinez Bensalem")}}});
    connect(refund, &QPushButton::clicked, this, &RetoursPage::refund_selected);
    connect(details, &QPushButton::clicked, this, &RetoursPage::show_details);
    // A double click starts a refund, just like the button; both work from the selected row.
    connect(table(), &QTableView::doubleClicked, this, &RetoursPage::refund_selected);
}

// Database errors aren't caught here and pass to the caller.
QList<QVariantMap> RetoursPage::load_rows()
{
    return retours::list_refundable(db(), search_field()->text());
}

// The count is of the rows loaded. The 100 is plain text, so a change to the query's limit has to
// be repeated here.
QString RetoursPage::summary(const QList<QVariantMap>& rows) const
{
    return _("%1 vente(s) éligible(s) au remboursement (100 dernières).").arg(rows.size());
}

// Builds the whole message from the lines given, without touching the database. The subtotal is
// the one held by the line, not quantity times price worked out again. With no lines, the title is
// followed by a short notice.
QString RetoursPage::details_text(const QList<retours::SaleLine>& lines)
{
    QString t = _("Lignes :") + QStringLiteral("\n\n");
    if (lines.isEmpty())
        return t + _("  (aucune ligne)");
    QStringList out;
    for (const auto& l : lines)
        out << QStringLiteral("  ") + (l.nom.isEmpty() ? QStringLiteral("—") : l.nom) + QStringLiteral("  ×") +
                   QString::number(l.vendu) + QStringLiteral("  @ ") + format_amount(l.prix_unitaire) +
                   QStringLiteral(" = ") + format_da(l.sous_total);
    return t + out.join(QLatin1Char('\n'));
}

// Reads the lines only when asked, as the list rows don't carry them. With no selection it stops
// before any query.
void RetoursPage::show_details()
{
    const auto id = selected_id(_("Sélectionnez une vente."));
    if (!id)
        return;
    try {
        prompter::information(this, _("Détails vente #%1").arg(*id), details_text(retours::sale_lines(db(), *id)));
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
    }
}

// The reload after a refund updates the return count in the status column, and drops the sale if
// it no longer qualifies. Cancelling writes nothing, so the list is left as it is.
void RetoursPage::refund_selected()
{
    const auto id = selected_id(_("Sélectionnez une vente."));
    if (!id)
        return;
    RefundDialog dialog(db(), user(), *id, this);
    if (dialog.exec() == QDialog::Accepted)
        refresh();
}
