/*
 * Lets the user tie a CHIFA rejection to a sale, follow its status and see the totals. In the
 * dialog, the search text fills a list of sales, a chosen row becomes the current sale, and saving
 * hands that sale and the form fields to the `rejets` service, which does the storing. The page
 * reads its rows from the same service into a flat table model and computes the totals from those
 * loaded rows. Because a reload resets the model and its selection, the page keeps the record's id
 * across each reload and uses it to find the row again.
 */
#include "ui/pages/rejets.h"

#include "core/dates.h"
#include "core/i18n.h"
#include "core/money.h"
#include "database/database.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QColor>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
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

// A null or missing value converts to an empty string, so both cases end up as the placeholder.
QString patient_or_none(const QVariant& v)
{
    const QString p = v.toString();
    return p.isEmpty() ? _("— sans patient —") : p;
}

} // namespace

// Builds the form, loads the stored rejection if there is one, fills the sale list, and only then
// connects the signals. That order lets the loading code write into the search field without
// starting a query for it.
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
    // The spin box clamps whatever it is given to 0..MAX_AMOUNT and rounds it to two decimals, and
    // this applies to a loaded amount as well as a typed one.
    m_montant = new ModernDoubleSpinBox(0, followup::MAX_AMOUNT, 2, this);
    m_montant->setObjectName(QStringLiteral("rejet_montant"));
    m_motif = new ModernComboBox(this);
    m_motif->setObjectName(QStringLiteral("rejet_motif"));
    // The listed reasons are only suggestions, so free text is accepted too. Each entry shows a
    // translated label and carries the untranslated reason as its data, which is what loading and
    // saving compare and store.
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
    // Only the plain text is saved, so pasted formatting is dropped on entry instead of being lost
    // at saving.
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
    // Push buttons in a dialog are auto-default unless told otherwise, and Enter in the search
    // field would then press one of them. With both switched off, Enter there neither saves nor
    // cancels.
    ok->setAutoDefault(false);
    cancel->setAutoDefault(false);
    row->addWidget(ok);
    row->addWidget(cancel);
    layout->addLayout(row);

    // A record that comes back empty leaves the fields at their new-record defaults. A read
    // failure is reported and the dialog still finishes building.
    if (rejet_id) {
        try {
            const QVariantMap r = rejets::read_rejet(db, rejet_id);
            if (!r.isEmpty()) {
                const qint64 vente_id = r.value(QStringLiteral("vente_id")).toLongLong();
                m_sale = rejets::read_sale(db, vente_id);
                // When the sale itself can't be read back, a map holding only its id stands in for
                // it, so that submit() still sends the right vente_id.
                if (m_sale.isEmpty())
                    m_sale = {{QStringLiteral("id"), vente_id}};
                m_montant->setValue(r.value(QStringLiteral("montant_rejete")).toDouble());
                const QString motif = r.value(QStringLiteral("motif")).toString();
                const int known = m_motif->findData(motif);
                // A suggested reason selects its entry. Any other stored text goes into the edit
                // field as it is, which leaves the current index where it was, so the index alone
                // doesn't tell which reason is shown.
                if (known >= 0)
                    m_motif->setCurrentIndex(known);
                else
                    m_motif->setEditText(motif);
                // A missing or malformed date leaves the default of today in place.
                const QDate d = QDate::fromString(r.value(QStringLiteral("date_rejet")).toString(), Qt::ISODate);
                if (d.isValid())
                    m_date->setDate(d);
                // findData gives -1 for a status outside the list. The floor of 0 then picks the
                // first entry, since an index of -1 would leave the box blank and submit() with an
                // empty status.
                m_statut->setCurrentIndex(std::max(0, m_statut->findData(r.value(QStringLiteral("statut")))));
                m_remarques->setPlainText(r.value(QStringLiteral("remarques")).toString());
                // Only the id is shown here, because the fallback sale above has no amounts to
                // display.
                m_info->setText(_("✓ Vente #%1").arg(vente_id));
                m_search->setText(QString::number(vente_id));
            }
        } catch (const AppError& e) {
            prompter::critical(this, _("Erreur"), e.message());
        }
    }
    // Called by hand once because the search field isn't connected yet. For a stored rejection the
    // field already holds the sale's id, so the list opens narrowed to it.
    reload_sales();
    connect(m_search, &QLineEdit::textChanged, this, &RejetDialog::reload_sales);
    // Clicks and keyboard activation both choose a sale. One gesture may raise both signals, which
    // is harmless because choosing the same row twice gives the same result.
    connect(m_sales, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { choose_row(m_sales->row(item)); });
    connect(m_sales, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { choose_row(m_sales->row(item)); });
    connect(ok, &QPushButton::clicked, this, &RejetDialog::submit);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// The date is cut to its first 10 characters, so "2026-12-31 23:59" becomes "2026-12-31". Date and
// patient are passed in a single arg() call, which substitutes both at once, so a "%3" inside a
// value isn't taken for a placeholder.
QString RejetDialog::sale_entry(const QVariantMap& s)
{
    return QStringLiteral("#%1  |  %2  |  %3  |  ")
               .arg(s.value(QStringLiteral("id")).toLongLong())
               .arg(s.value(QStringLiteral("date_vente")).toString().left(10), patient_or_none(s.value(QStringLiteral("patient")))) +
           _("Total %1 DA").arg(format_amount(s.value(QStringLiteral("total")).toDouble())) + QStringLiteral("  |  ") +
           _("Tiers %1 DA").arg(format_amount(s.value(QStringLiteral("montant_carte_sante")).toDouble())) +
           QStringLiteral("  (") + _(s.value(QStringLiteral("type_vente")).toString()) + QStringLiteral(")");
}

// Keeps m_shown and the visible list in step, since choose_row() uses the list row as an index
// into m_shown. A failed query therefore empties both. The sale already chosen is left alone, so
// searching again doesn't undo the choice.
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

// Copies the sale out of m_shown, so the choice outlives the next reload of the list. A row
// outside the list is ignored.
void RejetDialog::choose_row(int row)
{
    if (row < 0 || row >= m_shown.size())
        return;
    m_sale = m_shown.at(row);
    const double tiers = m_sale.value(QStringLiteral("montant_carte_sante")).toDouble();
    m_info->setText(_("✓ Vente #%1 sélectionnée — Total %2 DA, Tiers %3 DA")
                        .arg(m_sale.value(QStringLiteral("id")).toLongLong())
                        .arg(format_amount(m_sale.value(QStringLiteral("total")).toDouble()), format_amount(tiers)));
    // The health-card share is proposed only while the amount is still zero. With a share of 350,
    // a field at 0 becomes 350, but a typed or loaded 200 stays 200.
    if (m_montant->value() == 0)
        m_montant->setValue(tiers);
}

// Gathers the form into one input and leaves the checking to save_rejet(). If no sale was chosen,
// m_sale is empty and vente_id goes out as 0. An id of 0 in m_rejet_id marks a new record.
void RejetDialog::submit()
{
    rejets::RejetInput in;
    in.id = m_rejet_id;
    in.vente_id = m_sale.value(QStringLiteral("id")).toLongLong();
    in.montant = m_montant->value();
    // A suggested reason is stored in French whatever the interface language.
    const int idx = m_motif->findText(m_motif->currentText());
    // The lookup goes by the text on screen and not by the current index, which may be stale after
    // free typing. A match on a label yields the entry's stored reason; no match (-1) keeps the
    // typed text. The comparison is exact and case-sensitive, so a label typed in another case
    // counts as free text.
    in.motif = idx >= 0 ? m_motif->itemData(idx).toString() : m_motif->currentText();
    in.date_rejet = m_date->date();
    in.statut = m_statut->currentData().toString();
    in.remarques = m_remarques->toPlainText();
    try {
        // m_saved_id is set only when the save returns normally; the page reads it to select the
        // new row.
        m_saved_id = rejets::save_rejet(m_db, m_user.value(QStringLiteral("id")), in);
    } catch (const followup::RefusedError& e) {
        // A refusal brings its own title and text and is shown as a warning, while other
        // application errors appear as critical. Both return before accept(), so what was entered
        // stays in the form.
        prompter::warning(this, _(e.title()), e.shown());
        return;
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), _("Rien n'a été enregistré : ") + e.message());
        return;
    }
    accept();
}

namespace {

// The order here is the order on screen, and ColCount must stay last because it serves as the
// column count. A new column also needs its cases in data() and headerData().
enum RejetColumn { ColId, ColDate, ColVente, ColPatient, ColMontant, ColMotif, ColStatut, ColTraitement, ColCount };

} // namespace

// The reset makes attached views drop their selection and every index they held, so callers must
// reselect by id afterwards.
void RejetsModel::set_rows(QList<rejets::RejetRow> rows)
{
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

int RejetsModel::rowCount(const QModelIndex& parent) const
{
    // A flat table has no children, so any valid parent reports zero rows.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int RejetsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColCount;
}

// Cells are formatted on demand from the compact record. The tooltip repeats the display text,
// which keeps a value readable when its column is too narrow.
QVariant RejetsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const rejets::RejetRow& r = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        switch (index.column()) {
        case ColId:
            return QString::number(r.id);
        case ColDate:
            return r.date_rejet;
        case ColVente:
            return QString::number(r.vente_id);
        case ColPatient:
            return r.patient.isEmpty() ? _("— sans patient —") : r.patient;
        case ColMontant:
            return format_da(r.montant_rejete);
        case ColMotif:
            // The cut comes after the translation, so the limit counts characters as displayed: a
            // 75-character reason shows its first 60, in the tooltip as well.
            return _(r.motif).left(60);
        case ColStatut:
            return _(r.statut);
        case ColTraitement:
            return r.date_traitement.isEmpty() ? QStringLiteral("—") : r.date_traitement;
        default:
            return {};
        }
    case Qt::ForegroundRole:
        if (index.column() == ColStatut) {
            const QString key = rejets::statut_color(r.statut);
            // An empty colour key means no special colour; the empty variant returned below leaves
            // the view's default text colour.
            if (!key.isEmpty())
                return QColor(config::color(key));
        }
        return {};
    case Qt::TextAlignmentRole: {
        const bool left = index.column() == ColPatient || index.column() == ColMotif;
        return QVariant::fromValue((left ? Qt::AlignLeft : Qt::AlignHCenter) | Qt::AlignVCenter);
    }
    default:
        return {};
    }
}

QVariant RejetsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Row numbers and the other roles come from the base class, which numbers rows from 1.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case ColId:
        return _("ID");
    case ColDate:
        return _("Date Rejet");
    case ColVente:
        return _("N° Vente");
    case ColPatient:
        return _("Patient");
    case ColMontant:
        return _("Montant Rejeté");
    case ColMotif:
        return _("Motif");
    case ColStatut:
        return _("Statut");
    case ColTraitement:
        return _("Traitement");
    default:
        return {};
    }
}

// Builds the toolbar, table and totals label, then wires them. No rows are loaded here; that is
// left to refresh().
RejetsPage::RejetsPage(const PageContext& ctx, QWidget* parent) : Page(ctx, parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new SectionTitle(_("Rejets CHIFA — Lignes refusées par la CNAS"), this));
    auto* bar = new QHBoxLayout;
    m_search = new ModernLineEdit(_("🔍 N° vente, motif, patient…"), this);
    m_search->setObjectName(QStringLiteral("rejets_search"));
    m_filter = new ModernComboBox(this);
    m_filter->setObjectName(QStringLiteral("rejets_filter"));
    // The untranslated value travels as item data, and refresh() passes that data to the query, so
    // filtering doesn't depend on the interface language.
    m_filter->addItem(_("Tous"), QStringLiteral("Tous"));
    for (const QString& s : rejets::statuts())
        m_filter->addItem(_(s), s);
    bar->addWidget(m_search, 1);
    bar->addWidget(m_filter);
    // Creates a toolbar button and appends it to the bar, so the order of the calls below is the
    // order on screen. The colour is a palette key, not a colour value.
    const auto button = [&](const char* name, const QString& text, const char* color) {
        auto* b = new StylishButton(text, col(color), QStringLiteral("white"), 0, this);
        b->setObjectName(QString::fromUtf8(name));
        bar->addWidget(b);
        return b;
    };
    auto* add = button("rejets_add", _("➕ Saisir un Rejet"), "primary");
    auto* edit = button("rejets_edit", _("✏️ Modifier"), "accent");
    auto* recouvre = button("rejets_recouvre", _("✓ Marquer Recouvré"), "primary");
    auto* redepose = button("rejets_redepose", _("↻ Re-déposé"), "teal");
    auto* perdu = button("rejets_perdu", _("✗ Perdu"), "danger");
    layout->addLayout(bar);

    m_table = make_table_view(this);
    m_table->setObjectName(QStringLiteral("rejets_table"));
    // Two-line titles; each short column as wide as its title and its usual values, in either
    // language; the patient and the reason share the rest, so the table fits the window.
    m_table->setHorizontalHeader(new WrappedHeaderView(m_table));
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    m_model = new RejetsModel(this);
    // The model has to be set before the per-column resize modes below, because the header has no
    // sections to configure until it knows the columns.
    m_table->setModel(m_model);
    m_table->horizontalHeader()->setStretchLastSection(false);
    for (int c : {ColPatient, ColMotif})
        m_table->horizontalHeader()->setSectionResizeMode(c, QHeaderView::Stretch);
    QStringList statuts;
    for (const QString& s : rejets::statuts())
        statuts << _(s);
    fit_columns(m_table, {{ColId, {QStringLiteral("99999")}},
                          {ColDate, {QStringLiteral("2026-12-31")}},
                          {ColVente, {QStringLiteral("9999999")}},
                          {ColMontant, {format_da(99999.99)}},
                          {ColStatut, statuts},
                          {ColTraitement, {QStringLiteral("2026-12-31")}}});
    layout->addWidget(m_table, 1);
    m_summary = new QLabel(this);
    m_summary->setObjectName(QStringLiteral("rejets_summary"));
    m_summary->setTextFormat(Qt::PlainText);
    m_summary->setStyleSheet(QStringLiteral("font-weight: bold; color: %1; background-color: #fdecea; "
                                            "padding: 8px; border-radius: 6px;")
                                 .arg(col("danger")));
    layout->addWidget(m_summary);

    // Connected last on purpose: adding the first filter entry changes the current index, and
    // refresh() would then run before the table and model exist.
    connect(m_search, &QLineEdit::textChanged, this, &RejetsPage::refresh);
    connect(m_filter, &QComboBox::currentIndexChanged, this, &RejetsPage::refresh);
    connect(add, &QPushButton::clicked, this, &RejetsPage::add_rejet);
    connect(edit, &QPushButton::clicked, this, &RejetsPage::edit_selected);
    connect(recouvre, &QPushButton::clicked, this, [this] { mark_selected(rejets::RECOUVRE); });
    connect(redepose, &QPushButton::clicked, this, [this] { mark_selected(rejets::RE_DEPOSE); });
    connect(perdu, &QPushButton::clicked, this, [this] { mark_selected(rejets::PERDU); });
    // The index sent by the double click is not used; edit_selected() works from the selection,
    // which the click has already set.
    connect(m_table, &QTableView::doubleClicked, this, &RejetsPage::edit_selected);
}

// On failure it returns early, so the previous rows and their summary both stay and still agree.
// The totals cover only the rows that passed the search and the filter.
void RejetsPage::refresh()
{
    try {
        m_model->set_rows(rejets::list_rejet_rows(db(), m_search->text(), m_filter->currentData().toString()));
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
        return;
    }
    const rejets::Totals t = rejets::totals(m_model->rows());
    m_summary->setText(_("⚠ %1 rejet(s) — En attente/Re-déposé : %2 DA — Perdus : %3 DA")
                           .arg(t.n)
                           .arg(format_amount(t.pending), format_amount(t.lost)));
}

std::optional<qint64> RejetsPage::selected_id()
{
    const QModelIndexList rows =
        m_table->selectionModel() ? m_table->selectionModel()->selectedRows() : QModelIndexList();
    // The bound check guards against a selection that no longer matches the model. If several rows
    // are selected, the first one reported is used.
    if (rows.isEmpty() || rows.first().row() >= m_model->rows().size()) {
        prompter::information(this, _("Sélection"), _("Sélectionnez un rejet."));
        return std::nullopt;
    }
    return m_model->rows().at(rows.first().row()).id;
}

// Does nothing when the id isn't listed, for example when a rejection has just left the status
// that the filter shows.
void RejetsPage::select_id(qint64 id)
{
    const auto& rows = m_model->rows();
    for (int r = 0; r < rows.size(); ++r)
        if (rows.at(r).id == id) {
            select_table_row(m_table, r);
            return;
        }
}

void RejetsPage::add_rejet()
{
    RejetDialog dialog(db(), user(), 0, this);
    if (dialog.exec() == QDialog::Accepted) {
        refresh();
        // The id comes from the dialog, since a new record has none before it is saved.
        select_id(dialog.saved_id());
    }
}

void RejetsPage::edit_selected()
{
    const auto id = selected_id();
    if (!id)
        return;
    RejetDialog dialog(db(), user(), *id, this);
    if (dialog.exec() == QDialog::Accepted) {
        refresh();
        select_id(*id);
    }
}

// The id is taken before the refresh, which clears the selection. The refresh also runs after a
// refusal or an error, so the table shows what is really stored and not what was asked for.
void RejetsPage::mark_selected(const QString& statut)
{
    const auto id = selected_id();
    if (!id)
        return;
    try {
        rejets::set_statut(db(), user_id(), *id, statut);
    } catch (const followup::RefusedError& e) {
        prompter::warning(this, _(e.title()), e.shown());
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
    }
    refresh();
    select_id(*id);
}
