#include "ui/pages/rejets.h"

#include "core/dates.h"
#include "core/i18n.h"
#include "core/money.h"
#include "database/database.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QTableView>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

QString col(const char* key)
{
    return config::color(QString::fromUtf8(key));
}

QString patient_or_none(const QVariant& v)
{
    const QString p = v.toString();
    return p.isEmpty() ? _("— sans patient —") : p;
}

} // namespace

RejetDialog::RejetDialog(Database& db, const QVariantMap& user, qint64 rejet_id, QWidget* parent)
    : QDialog(parent), m_db(db), m_user(user), m_rejet_id(rejet_id)
{
    setWindowTitle(rejet_id ? _("Rejet CHIFA") : _("Nouveau Rejet CHIFA"));
    setMinimumSize(720, 560);
    auto* layout = new QVBoxLayout(this);
    auto* caption = new QLabel(_("Sélectionnez la vente Chifa concernée :"), this);
    caption->setStyleSheet(QStringLiteral("font-weight: bold;"));
    layout->addWidget(caption);
    m_search = new ModernLineEdit(_("ID vente, patient, date AAAA-MM-JJ…"), this);
    m_search->setObjectName(QStringLiteral("rejet_search"));
    layout->addWidget(m_search);
    m_sales = new QListWidget(this);
    m_sales->setObjectName(QStringLiteral("rejet_sales"));
    m_sales->setMaximumHeight(180);
    layout->addWidget(m_sales);
    m_info = new QLabel(this);
    m_info->setObjectName(QStringLiteral("rejet_info"));
    m_info->setTextFormat(Qt::PlainText);
    m_info->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(col("primary_dark")));
    layout->addWidget(m_info);

    auto* form = new QFormLayout;
    m_montant = new ModernDoubleSpinBox(0, followup::MAX_AMOUNT, 2, this);
    m_montant->setObjectName(QStringLiteral("rejet_montant"));
    m_motif = new ModernComboBox(this);
    m_motif->setObjectName(QStringLiteral("rejet_motif"));
    m_motif->setEditable(true);
    for (const QString& m : rejets::motifs())
        m_motif->addItem(_(m), m);
    m_date = new ModernDateEdit(this);
    m_date->setObjectName(QStringLiteral("rejet_date"));
    m_date->setDate(dates::local_today());
    m_statut = new ModernComboBox(this);
    m_statut->setObjectName(QStringLiteral("rejet_statut"));
    for (const QString& s : rejets::statuts())
        m_statut->addItem(_(s), s);
    m_remarques = new QTextEdit(this);
    m_remarques->setObjectName(QStringLiteral("rejet_remarques"));
    m_remarques->setMaximumHeight(70);
    m_remarques->setAcceptRichText(false);
    form->addRow(_("Montant rejeté (DA) :"), m_montant);
    form->addRow(_("Motif :"), m_motif);
    form->addRow(_("Date du rejet :"), m_date);
    form->addRow(_("Statut :"), m_statut);
    form->addRow(_("Remarques :"), m_remarques);
    layout->addLayout(form);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* ok = new StylishButton(_("Enregistrer"), col("primary"), QStringLiteral("white"), 130, this);
    ok->setObjectName(QStringLiteral("dialog_ok"));
    auto* cancel = new StylishButton(_("Annuler"), col("text_light"), QStringLiteral("white"), 130, this);
    cancel->setObjectName(QStringLiteral("dialog_cancel"));
    ok->setAutoDefault(false);
    cancel->setAutoDefault(false);
    row->addWidget(ok);
    row->addWidget(cancel);
    layout->addLayout(row);

    if (rejet_id) {
        try {
            const QVariantMap r = rejets::read_rejet(db, rejet_id);
            if (!r.isEmpty()) {
                const qint64 vente_id = r.value(QStringLiteral("vente_id")).toLongLong();
                m_sale = rejets::read_sale(db, vente_id);
                if (m_sale.isEmpty())
                    m_sale = {{QStringLiteral("id"), vente_id}};
                m_montant->setValue(r.value(QStringLiteral("montant_rejete")).toDouble());
                const QString motif = r.value(QStringLiteral("motif")).toString();
                const int known = m_motif->findData(motif);
                if (known >= 0)
                    m_motif->setCurrentIndex(known);
                else
                    m_motif->setEditText(motif);
                const QDate d = QDate::fromString(r.value(QStringLiteral("date_rejet")).toString(), Qt::ISODate);
                if (d.isValid())
                    m_date->setDate(d);
                m_statut->setCurrentIndex(std::max(0, m_statut->findData(r.value(QStringLiteral("statut")))));
                m_remarques->setPlainText(r.value(QStringLiteral("remarques")).toString());
                m_info->setText(_("✓ Vente #%1").arg(vente_id));
                m_search->setText(QString::number(vente_id));
            }
        } catch (const AppError& e) {
            prompter::critical(this, _("Erreur"), e.message());
        }
    }
    reload_sales();
    connect(m_search, &QLineEdit::textChanged, this, &RejetDialog::reload_sales);
    connect(m_sales, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { choose_row(m_sales->row(item)); });
    connect(m_sales, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { choose_row(m_sales->row(item)); });
    connect(ok, &QPushButton::clicked, this, &RejetDialog::submit);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

QString RejetDialog::sale_entry(const QVariantMap& s)
{
    return QStringLiteral("#%1  |  %2  |  %3  |  ")
               .arg(s.value(QStringLiteral("id")).toLongLong())
               .arg(s.value(QStringLiteral("date_vente")).toString().left(10), patient_or_none(s.value(QStringLiteral("patient")))) +
           _("Total %1 DA").arg(format_amount(s.value(QStringLiteral("total")).toDouble())) + QStringLiteral("  |  ") +
           _("Tiers %1 DA").arg(format_amount(s.value(QStringLiteral("montant_carte_sante")).toDouble())) +
           QStringLiteral("  (") + _(s.value(QStringLiteral("type_vente")).toString()) + QStringLiteral(")");
}

void RejetDialog::reload_sales()
{
    try {
        m_shown = rejets::eligible_sales(m_db, m_search->text());
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
        m_shown.clear();
    }
    m_sales->clear();
    for (const QVariantMap& s : std::as_const(m_shown))
        m_sales->addItem(sale_entry(s));
}

void RejetDialog::choose_row(int row)
{
    if (row < 0 || row >= m_shown.size())
        return;
    m_sale = m_shown.at(row);
    const double tiers = m_sale.value(QStringLiteral("montant_carte_sante")).toDouble();
    m_info->setText(_("✓ Vente #%1 sélectionnée — Total %2 DA, Tiers %3 DA")
                        .arg(m_sale.value(QStringLiteral("id")).toLongLong())
                        .arg(format_amount(m_sale.value(QStringLiteral("total")).toDouble()), format_amount(tiers)));
    if (m_montant->value() == 0)
        m_montant->setValue(tiers);
}

void RejetDialog::submit()
{
    rejets::RejetInput in;
    in.id = m_rejet_id;
    in.vente_id = m_sale.value(QStringLiteral("id")).toLongLong();
    in.montant = m_montant->value();
    // A suggested reason is stored in French whatever the interface language.
    const int idx = m_motif->findText(m_motif->currentText());
    in.motif = idx >= 0 ? m_motif->itemData(idx).toString() : m_motif->currentText();
    in.date_rejet = m_date->date();
    in.statut = m_statut->currentData().toString();
    in.remarques = m_remarques->toPlainText();
    try {
        m_saved_id = rejets::save_rejet(m_db, m_user.value(QStringLiteral("id")), in);
    } catch (const followup::RefusedError& e) {
        prompter::warning(this, _(e.title()), e.message());
        return;
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), _("Rien n'a été enregistré : ") + e.message());
        return;
    }
    accept();
}

RejetsPage::RejetsPage(const PageContext& ctx, QWidget* parent)
    : RecordListPage(ctx, _("Rejets CHIFA — Lignes refusées par la CNAS"), _("🔍 N° vente, motif, patient…"), parent)
{
    filter_box()->setObjectName(QStringLiteral("rejets_filter"));
    filter_box()->addItem(_("Tous"), QStringLiteral("Tous"));
    for (const QString& s : rejets::statuts())
        filter_box()->addItem(_(s), s);
    auto* add = add_button(_("➕ Saisir un Rejet"), QStringLiteral("primary"));
    add->setObjectName(QStringLiteral("rejets_add"));
    auto* edit = add_button(_("✏️ Modifier"), QStringLiteral("accent"));
    edit->setObjectName(QStringLiteral("rejets_edit"));
    auto* recouvre = add_button(_("✓ Marquer Recouvré"), QStringLiteral("primary"));
    recouvre->setObjectName(QStringLiteral("rejets_recouvre"));
    auto* redepose = add_button(_("↻ Re-déposé"), QStringLiteral("teal"));
    redepose->setObjectName(QStringLiteral("rejets_redepose"));
    auto* perdu = add_button(_("✗ Perdu"), QStringLiteral("danger"));
    perdu->setObjectName(QStringLiteral("rejets_perdu"));
    for (QPushButton* b : {add, edit, recouvre, redepose, perdu})
        b->setMinimumWidth(0);
    table()->setObjectName(QStringLiteral("rejets_table"));
    summary_label()->setStyleSheet(QStringLiteral("font-weight: bold; color: %1; background-color: #fdecea; "
                                                  "padding: 8px; border-radius: 6px;")
                                       .arg(col("danger")));
    using C = RecordTableModel::Column;
    const auto field = [](const char* k) {
        return [key = QString::fromUtf8(k)](const QVariantMap& r) { return r.value(key); };
    };
    set_model(new RecordTableModel(
                  {
                      C{_("ID"), field("id"), {}, Qt::AlignCenter},
                      C{_("Date Rejet"), field("date_rejet"), {}, Qt::AlignCenter},
                      C{_("N° Vente"), field("vente_id"), {}, Qt::AlignCenter},
                      C{_("Patient"),
                        [](const QVariantMap& r) { return patient_or_none(r.value(QStringLiteral("patient"))); },
                        {},
                        Qt::AlignLeft},
                      C{_("Montant Rejeté"),
                        [](const QVariantMap& r) { return format_da(r.value(QStringLiteral("montant_rejete")).toDouble()); },
                        {},
                        Qt::AlignCenter},
                      C{_("Motif"),
                        [](const QVariantMap& r) { return _(r.value(QStringLiteral("motif")).toString()).left(60); },
                        {},
                        Qt::AlignLeft},
                      C{_("Statut"), [](const QVariantMap& r) { return _(r.value(QStringLiteral("statut")).toString()); },
                        [](const QVariantMap& r) { return rejets::statut_color(r.value(QStringLiteral("statut")).toString()); },
                        Qt::AlignCenter},
                      C{_("Traitement"),
                        [](const QVariantMap& r) {
                            const QString d = r.value(QStringLiteral("date_traitement")).toString();
                            return d.isEmpty() ? QStringLiteral("—") : d;
                        },
                        {},
                        Qt::AlignCenter},
                  },
                  this),
              {60, 110, 90, 200, 130, 240, 110});
    connect(add, &QPushButton::clicked, this, &RejetsPage::add_rejet);
    connect(edit, &QPushButton::clicked, this, &RejetsPage::edit_selected);
    connect(recouvre, &QPushButton::clicked, this, [this] { mark_selected(rejets::RECOUVRE); });
    connect(redepose, &QPushButton::clicked, this, [this] { mark_selected(rejets::RE_DEPOSE); });
    connect(perdu, &QPushButton::clicked, this, [this] { mark_selected(rejets::PERDU); });
    connect(table(), &QTableView::doubleClicked, this, &RejetsPage::edit_selected);
}

QList<QVariantMap> RejetsPage::load_rows()
{
    return rejets::list_rejets(db(), search_field()->text(), filter_box()->currentData().toString());
}

QString RejetsPage::summary(const QList<QVariantMap>& rows) const
{
    const rejets::Totals t = rejets::totals(rows);
    return _("⚠ %1 rejet(s) — En attente/Re-déposé : %2 DA — Perdus : %3 DA")
        .arg(t.n)
        .arg(format_amount(t.pending), format_amount(t.lost));
}

void RejetsPage::add_rejet()
{
    RejetDialog dialog(db(), user(), 0, this);
    if (dialog.exec() == QDialog::Accepted) {
        refresh();
        select_id(dialog.saved_id());
    }
}

void RejetsPage::edit_selected()
{
    const auto id = selected_id(_("Sélectionnez un rejet."));
    if (!id)
        return;
    RejetDialog dialog(db(), user(), *id, this);
    if (dialog.exec() == QDialog::Accepted) {
        refresh();
        select_id(*id);
    }
}

void RejetsPage::mark_selected(const QString& statut)
{
    const auto id = selected_id(_("Sélectionnez un rejet."));
    if (!id)
        return;
    try {
        rejets::set_statut(db(), user_id(), *id, statut);
    } catch (const followup::RefusedError& e) {
        prompter::warning(this, _(e.title()), e.message());
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
    }
    refresh();
    select_id(*id);
}
