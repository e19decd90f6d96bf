/*
 * Lets the user list, create, edit, hand over and delete prescriptions, while storage goes through
 * the ordonnances functions. The page turns its search text, status and period into a filter,
 * shows the resulting rows in a table model, and opens the dialog for a new or a selected
 * prescription. The dialog works on its own copy of the lines, which reaches the database when
 * save() succeeds. That save emits accepted, which makes the page query again. Delivery is not
 * done here: the page checks the stored status and emits the id in a signal.
 */
#include "ui/pages/ordonnances.h"

#include "config.h"
#include "core/dates.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "services/product_search.h"
#include "ui/pages/row_table_model.h"
#include "ui/pdf_documents.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

QString color(const char* key)
{
    return config::color(QString::fromLatin1(key));
}

StylishButton* button(const QString& text, const char* color_key, QWidget* parent)
{
    return new StylishButton(text, color(color_key), QStringLiteral("white"), 130, parent);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Dialog

OrdonnanceDialog::OrdonnanceDialog(Database& db,
                                   const SettingsManager* settings,
                                   const QVariant& user_id,
                                   std::optional<qint64> ord_id,
                                   QWidget* parent)
    : QDialog(parent), m_db(db), m_settings(settings), m_user_id(user_id), m_id(ord_id)
{
    // The presence of an id decides between editing and creating: it sets the title, adds the PDF
    // button and triggers the loading further down.
    setWindowTitle(ord_id ? _("Ordonnance") : _("Nouvelle Ordonnance"));
    setMinimumSize(900, 650);
    auto* layout = new QVBoxLayout(this);

    // Two fields a row: the lines below keep room for several prescribed medicaments.
    auto* form = new QGridLayout;
    m_patient = new ModernComboBox(this);
    const Rows clients = ordonnances::clients_by_name(db);
    // The placeholder entry carries -1 as its data, so the client <= 0 test in save() refuses it
    // even though an entry is selected.
    if (clients.isEmpty())
        m_patient->addItem(_("⚠ Aucun client — créez-en d'abord"), qint64(-1));
    for (const Row& c : clients)
        m_patient->addItem(c.value(1).toString(), c.value(0).toLongLong());
    m_medecin = new ModernLineEdit(_("Nom du médecin (optionnel)"), this);
    m_date = new ModernDateEdit(this);
    m_date->setDate(dates::local_today());
    m_statut = new ModernComboBox(this);
    // The visible text is translated but the data keeps the untranslated status. Loading finds the
    // entry through that data and save() stores it, so the interface language does not reach the
    // database.
    for (const QString& s : ordonnances::statuts())
        m_statut->addItem(_(s), s);
    m_remarques = new QTextEdit(this);
    // Formatting is dropped on paste, which matches save() reading the field back with
    // toPlainText().
    m_remarques->setAcceptRichText(false);
    m_remarques->setMaximumHeight(60);
    const auto label = [this](const char* text) { return new QLabel(_(text), this); };
    form->addWidget(label("Patient :"), 0, 0);
    form->addWidget(m_patient, 0, 1);
    form->addWidget(label("Médecin :"), 0, 2);
    form->addWidget(m_medecin, 0, 3);
    form->addWidget(label("Date :"), 1, 0);
    form->addWidget(m_date, 1, 1);
    form->addWidget(label("Statut :"), 1, 2);
    form->addWidget(m_statut, 1, 3);
    form->addWidget(label("Remarques :"), 2, 0);
    form->addWidget(m_remarques, 2, 1, 1, 3);
    form->setColumnStretch(1, 1);
    form->setColumnStretch(3, 1);
    layout->addLayout(form);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    layout->addWidget(line);
    auto* heading = new QLabel(_("Lignes de prescription"), this);
    heading->setStyleSheet(QStringLiteral("font-weight: bold;"));
    layout->addWidget(heading);
    m_med_search = new ModernLineEdit(_("Rechercher médicament…"), this);
    m_med_search->setMaxLength(product_search::MAX_SEARCH_LENGTH);
    layout->addWidget(m_med_search);
    m_med_list = new QListWidget(this);
    m_med_list->setMaximumHeight(110);
    m_med_list->setUniformItemSizes(true);
    layout->addWidget(m_med_list);

    auto* add_row = new QHBoxLayout;
    m_posologie = new ModernLineEdit(_("ex. 1 cp x 3 / jour, 7 jours"), this);
    // The range starts at 1, so add_line() cannot pass a zero or negative quantity.
    m_qte = new ModernSpinBox(1, ordonnances::MAX_QUANTITE, this);
    m_qte->setValue(1);
    auto* add = button(_("Ajouter ligne"), "primary", this);
    // In a QDialog, push buttons are auto-default and Enter in a text field would click one. It is
    // turned off on the dialog's buttons so that Enter in the search or posology field neither
    // adds a line nor saves.
    add->setAutoDefault(false);
    add_row->addWidget(new QLabel(_("Posologie :"), this));
    add_row->addWidget(m_posologie, 1);
    add_row->addWidget(new QLabel(_("Qté :"), this));
    add_row->addWidget(m_qte);
    add_row->addWidget(add);
    layout->addLayout(add_row);

    // The fifth column has no heading: refresh_lines() puts the "X" button of each line there, and
    // its click handler looks for the button in column 4.
    m_table = make_table({_("Médicament"), _("Posologie"), _("Prescrit"), _("Délivré"), QString()}, false, this);
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    m_table->setColumnWidth(2, 100);
    m_table->setColumnWidth(3, 100);
    m_table->setColumnWidth(4, 60);
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setDefaultSectionSize(40);
    m_table->setMinimumHeight(170);
    layout->addWidget(m_table, 1);

    auto* bottom = new QHBoxLayout;
    // A new prescription has nothing stored to print yet, so the button is not created and m_pdf
    // stays null. Callers of pdf_button() must expect that.
    if (ord_id) {
        m_pdf = button(_("📄 Imprimer PDF"), "purple", this);
        m_pdf->setAutoDefault(false);
        bottom->addWidget(m_pdf);
        connect(m_pdf, &QPushButton::clicked, this, &OrdonnanceDialog::export_pdf);
    }
    bottom->addStretch(1);
    auto* save_button = button(_("Enregistrer"), "success", this);
    auto* cancel = button(_("Annuler"), "text_light", this);
    save_button->setAutoDefault(false);
    cancel->setAutoDefault(false);
    bottom->addWidget(save_button);
    bottom->addWidget(cancel);
    layout->addLayout(bottom);

    connect(m_med_search, &QLineEdit::textChanged, this, &OrdonnanceDialog::reload_medicaments);
    connect(add, &QPushButton::clicked, this, &OrdonnanceDialog::add_line);
    connect(save_button, &QPushButton::clicked, this, &OrdonnanceDialog::save);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    if (ord_id) {
        if (const auto stored = ordonnances::load(db, *ord_id)) {
            const int pi = m_patient->findData(stored->header.client_id);
            if (pi >= 0)
                m_patient->setCurrentIndex(pi);
            m_medecin->setText(stored->header.medecin);
            // An invalid stored date is not put in the field, which then keeps the date of today
            // set above.
            if (stored->header.date.isValid())
                m_date->setDate(stored->header.date);
            const int si = m_statut->findData(stored->header.statut);
            if (si >= 0)
                m_statut->setCurrentIndex(si);
            m_remarques->setPlainText(stored->header.remarques);
            // The lines are copied with their delivered counts, which remove_line() needs to
            // decide whether a line may go. Changes to the copy are lost if the dialog is
            // cancelled.
            m_lines = stored->lines;
        }
    }
    // Both calls come last because they read what was set up before: the first fills the list for
    // the still empty search text, the second draws the lines just loaded.
    reload_medicaments();
    refresh_lines();
}

// Runs at construction and on each change of the search text. m_shown_meds and m_med_list are
// filled in the same order, so a row number in the list is also the index of its product;
// add_line() depends on this.
void OrdonnanceDialog::reload_medicaments()
{
    try {
        m_shown_meds = ordonnances::search_medicaments(m_db, m_med_search->text());
    } catch (const AppError& e) {
        // After a failed search the old results are dropped too, so the emptied list and
        // m_shown_meds still agree.
        m_shown_meds.clear();
        prompter::critical(this, _("Erreur"), _(e.message()));
    }
    m_med_list->clear();
    for (const Row& r : std::as_const(m_shown_meds))
        m_med_list->addItem(ordonnances::medicament_entry_text(r));
}

// Redraws the whole table from m_lines, so it must be called after each change to that list. Table
// row i is line i, which lets remove_line() use the table row as an index.
void OrdonnanceDialog::refresh_lines()
{
    m_table->setRowCount(int(m_lines.size()));
    const auto left = Qt::AlignLeft | Qt::AlignVCenter;
    for (int i = 0; i < m_lines.size(); ++i) {
        const ordonnances::Line& l = m_lines.at(i);
        set_table_item(m_table, i, 0, l.nom, left);
        set_table_item(m_table, i, 1, l.posologie, left);
        set_table_item(m_table, i, 2, l.prescrite);
        set_table_item(m_table, i, 3, l.delivree);
        auto* x = new SmallButton(QStringLiteral("X"), color("danger"), m_table);
        x->setAutoDefault(false);
        // The row is found from the button's position at the moment of the click, not from the
        // value of i when the button was made. The handler returns right after remove_line(),
        // because that call may rebuild the table and replace this very button.
        connect(x, &QPushButton::clicked, this, [this, x] {
            for (int r = 0; r < m_table->rowCount(); ++r)
                if (m_table->cellWidget(r, 4) == x) {
                    remove_line(r);
                    return;
                }
        });
        m_table->setCellWidget(i, 4, x);
    }
}

void OrdonnanceDialog::add_line()
{
    const int row = m_med_list->currentRow();
    // A list can have a current row without a selected item, so both are checked. The row is -1
    // when nothing is current, for example after a new search has refilled the list.
    if (row < 0 || row >= m_shown_meds.size() || m_med_list->selectedItems().isEmpty()) {
        prompter::information(this, _("Médicament"), _("Sélectionnez un médicament dans la liste."));
        return;
    }
    const Row& med = m_shown_meds.at(row);
    // The result tells whether the product was merged into m_lines instead of added as a new line.
    // Posology and quantity are reset for the next entry in the second case; after a merge the
    // typed values stay.
    const bool merged = ordonnances::add_line(m_lines, med.value(0).toLongLong(), med.value(1).toString(),
                                              m_posologie->text(), m_qte->value());
    if (!merged) {
        m_posologie->clear();
        m_qte->setValue(1);
    }
    refresh_lines();
}

// Takes the line out of the dialog's copy; the stored prescription changes at the next save(). An
// index outside the list is ignored.
void OrdonnanceDialog::remove_line(int row)
{
    if (row < 0 || row >= m_lines.size())
        return;
    // One delivered unit is enough to keep the line: with 3 prescribed and 1 delivered the removal
    // is refused, with 0 delivered it goes ahead.
    if (m_lines.at(row).delivree > 0) {
        prompter::warning(
            this, _("Suppression interdite"),
            _("« %1 » a déjà été partiellement délivré. Impossible de supprimer la ligne.").arg(m_lines.at(row).nom));
        return;
    }
    m_lines.removeAt(row);
    refresh_lines();
}

// Checks the patient first and then the lines, and stops at the first problem with the dialog
// still open. The header is built from the widgets just before storing, so m_lines is the one part
// kept up to date during editing.
void OrdonnanceDialog::save()
{
    const qint64 client = m_patient->currentData().toLongLong();
    // An empty box gives index -1, and the "no client" placeholder gives -1 as its data; both are
    // refused here.
    if (m_patient->currentIndex() < 0 || client <= 0) {
        prompter::warning(this, _("Patient requis"), _("Sélectionnez un patient."));
        return;
    }
    if (m_lines.isEmpty()) {
        prompter::warning(this, _("Lignes requises"), _("Ajoutez au moins un médicament."));
        return;
    }
    ordonnances::Header h;
    h.client_id = client;
    h.medecin = m_medecin->text();
    h.date = m_date->date();
    h.statut = m_statut->currentData().toString();
    h.remarques = m_remarques->toPlainText();
    try {
        // An empty m_id creates a prescription and a set one updates it. The returned id is kept,
        // so ord_id() also works for a new prescription once it is saved. If the call throws, m_id
        // is unchanged and the user can correct the input and try again.
        m_id = ordonnances::save(m_db, m_user_id, m_id, h, m_lines);
    } catch (const AppError& e) {
        prompter::warning(this, _("Erreur"), _(e.message()));
        return;
    }
    // Emits accepted, the signal on which run_dialog() makes the page reload its list.
    accept();
}

// Passes on the id and not the fields, so edits that are not yet saved are not part of the
// request.
void OrdonnanceDialog::export_pdf()
{
    if (m_id)
        pdf_export::generate_ordonnance_pdf(m_db, m_settings, *m_id, this);
}

// ---------------------------------------------------------------------------------------------
// Page

OrdonnancesPage::OrdonnancesPage(const PageContext& ctx, QWidget* parent) : Page(ctx, parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new SectionTitle(_("Ordonnances Médicales"), this));

    auto* bar = new QHBoxLayout;
    m_search = new ModernLineEdit(_("🔍 Patient, médecin, remarque…"), this);
    m_filter = new ModernComboBox(this);
    // The untranslated "Tous" is stored as data, because refresh() passes the entry's data, not
    // its visible text, as the status filter.
    m_filter->addItem(_("Tous"), QStringLiteral("Tous"));
    for (const QString& s : ordonnances::statuts())
        m_filter->addItem(_(s), s);
    auto* add = button(_("➕ Nouvelle Ordonnance"), "primary", this);
    auto* edit = button(_("✏️ Modifier"), "accent", this);
    auto* deliver = button(_("💊 Délivrer (POS)"), "teal", this);
    auto* del = button(_("🗑️ Supprimer"), "danger", this);
    bar->addWidget(add);
    bar->addWidget(edit);
    bar->addWidget(deliver);
    bar->addWidget(del);

    // The search, the filter and the period on one row, the buttons on the next: both fit a
    // 1366-pixel screen in French and in Arabic.
    auto* period = new QHBoxLayout;
    period->addWidget(m_search, 1);
    period->addWidget(m_filter);
    m_from = new ModernDateEdit(this);
    m_to = new ModernDateEdit(this);
    const QDate today = dates::local_today();
    // The start is 90 days back: on 31 March of a non-leap year it is 31 December of the year
    // before. Both dates are set before their signals are connected, so refresh() does not run
    // while m_model is still unset.
    m_from->setDate(today.addDays(-DEFAULT_PERIOD_DAYS));
    m_to->setDate(today);
    period->addWidget(new QLabel(_("📅 Prescrites du"), this));
    period->addWidget(m_from);
    period->addWidget(new QLabel(_("au"), this));
    period->addWidget(m_to);
    layout->addLayout(period);
    bar->addStretch(1);
    layout->addLayout(bar);

    // Builds a function that reads one named column of a row. The key is captured as a QString of
    // its own, so the function stays valid after the constructor has returned.
    const auto text = [](const char* key) {
        return [k = QString::fromUtf8(key)](const Row& r) -> QString { return r.value(k).toString(); };
    };
    const auto left = Qt::AlignLeft;
    // A column holds its heading, a function for the text, an optional function for a colour key,
    // and the alignment. Status is the one column here that supplies a colour key.
    QList<RowTableModel::Column> columns{
        {_("ID"), text("id"), {}, Qt::AlignCenter},
        {_("Date"), text("date_prescription"), {}, Qt::AlignCenter},
        {_("Patient"), text("patient"), {}, left},
        {_("Médecin"),
         [](const Row& r) -> QString {
             const QString m = r.value(QStringLiteral("medecin")).toString();
             return m.isEmpty() ? QStringLiteral("—") : m;
         },
         {},
         left},
        {_("Lignes"), text("lignes"), {}, Qt::AlignCenter},
        {_("Délivrées / Prescrites"),
         [](const Row& r) -> QString {
             // Shows both totals in one cell, for example "2 / 5" when 2 of 5 prescribed units are
             // delivered.
             return r.value(QStringLiteral("delivree")).toString() + QStringLiteral(" / ") +
                    r.value(QStringLiteral("prescrite")).toString();
         },
         {},
         Qt::AlignCenter},
        {_("Statut"), [](const Row& r) -> QString { return _(r.value(QStringLiteral("statut")).toString()); },
         [](const Row& r) -> QString {
             // The colour is chosen from the stored status, not from its translation, so it is the
             // same in each language.
             return ordonnances::statut_color_key(r.value(QStringLiteral("statut")).toString());
         },
         Qt::AlignCenter},
        {_("Remarques"),
         [](const Row& r) -> QString { return r.value(QStringLiteral("remarques")).toString().left(60); },
         {},
         left},
    };
    m_model = new RowTableModel(columns, this);
    m_table = make_table_view(this);
    m_table->setModel(m_model);
    set_column_widths(m_table, {70, 110, 220, 190, 70, 185, 110});
    layout->addWidget(m_table, 1);

    m_status = new QLabel(this);
    m_status->setStyleSheet(QStringLiteral("color: %1;").arg(color("text_light")));
    layout->addWidget(m_status);

    // Connected once the model and the status label exist, since refresh() uses both. The
    // constructor does not run the query itself, so the table stays empty until refresh() is
    // called.
    connect(m_search, &QLineEdit::textChanged, this, &OrdonnancesPage::refresh);
    connect(m_filter, &QComboBox::currentIndexChanged, this, &OrdonnancesPage::refresh);
    connect(m_from, &QDateEdit::dateChanged, this, &OrdonnancesPage::refresh);
    connect(m_to, &QDateEdit::dateChanged, this, &OrdonnancesPage::refresh);
    connect(add, &QPushButton::clicked, this, &OrdonnancesPage::add_ordonnance);
    connect(edit, &QPushButton::clicked, this, &OrdonnancesPage::edit_selected);
    connect(deliver, &QPushButton::clicked, this, &OrdonnancesPage::deliver_selected);
    connect(del, &QPushButton::clicked, this, &OrdonnancesPage::delete_selected);
    connect(m_table, &QTableView::doubleClicked, this, &OrdonnancesPage::edit_selected);
}

// Runs on a change of search text, status or either date, and after an accepted dialog or a
// deletion.
void OrdonnancesPage::refresh()
{
    ordonnances::ListFilter f;
    f.text = m_search->text();
    f.statut = m_filter->currentData().toString();
    f.from = m_from->date();
    f.to = m_to->date();
    // Declared outside the try block, so a failed query leaves it empty: the table is then cleared
    // and the count shows 0 instead of keeping old rows under a new filter.
    Rows rows;
    try {
        rows = ordonnances::list(db(), f);
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), _(e.message()));
    }
    m_model->set_rows(std::move(rows));
    // The count comes from the model, so it has to be read after set_rows().
    m_status->setText(_("%1 ordonnance(s)").arg(m_model->rowCount()));
}

// Tells the user itself when nothing is selected, so callers just return on an empty result.
std::optional<qint64> OrdonnancesPage::selected_id()
{
    const QModelIndexList rows =
        m_table->selectionModel() ? m_table->selectionModel()->selectedRows() : QModelIndexList();
    if (rows.isEmpty()) {
        prompter::information(this, _("Sélection"), _("Sélectionnez une ordonnance."));
        return std::nullopt;
    }
    // Reads the id by position, so the query behind the list must keep it as the first column.
    return m_model->row_at(rows.first().row()).value(0).toLongLong();
}

void OrdonnancesPage::select_id(qint64 id)
{
    select_table_row(m_table, m_model->row_of_id(id));
}

// Takes over a dialog made with new. It deletes itself once closed, so callers must not keep the
// pointer. A cancelled dialog does not emit accepted and so causes no reload.
void OrdonnancesPage::run_dialog(QDialog* dialog)
{
    // Window-modal rather than exec(): nothing blocks, and the list reloads after a save.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, &OrdonnancesPage::refresh);
    dialog->open();
    // Emitted after open(), so a receiver gets a dialog that is already showing; open() returns at
    // once instead of waiting for the user.
    emit dialog_opened(dialog);
}

void OrdonnancesPage::add_ordonnance()
{
    // The dialog's constructor reads the clients from the database, so an AppError can come from
    // there, before there is a dialog to show it.
    try {
        run_dialog(new OrdonnanceDialog(db(), &settings(), user_id(), std::nullopt, this));
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), _(e.message()));
    }
}

void OrdonnancesPage::edit_selected()
{
    const auto id = selected_id();
    if (!id)
        return;
    try {
        run_dialog(new OrdonnanceDialog(db(), &settings(), user_id(), *id, this));
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), _(e.message()));
    }
}

// Checks that the prescription still exists and is still open, then passes its id on through a
// signal.
void OrdonnancesPage::deliver_selected()
{
    const auto id = selected_id();
    if (!id)
        return;
    QString statut;
    try {
        // The status is read again from the database because the row in the table may be older
        // than the last change.
        const auto stored = ordonnances::load(db(), *id);
        if (!stored) {
            prompter::warning(this, _("Introuvable"), _("Ordonnance #%1 introuvable.").arg(*id));
            // The missing prescription is still listed, so the table is reloaded to bring it up to
            // date.
            refresh();
            return;
        }
        statut = stored->header.statut;
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), _(e.message()));
        return;
    }
    if (ordonnances::is_closed(statut)) {
        prompter::information(this, _("Ordonnance fermée"),
                              _("Cette ordonnance est « %1 ». Plus rien à délivrer.").arg(_(statut)));
        return;
    }
    emit load_ordonnance_requested(*id);
}

void OrdonnancesPage::delete_selected()
{
    const auto id = selected_id();
    if (!id)
        return;
    // Shared by the check before the question and the one made during the deletion, so both
    // refusals read the same.
    const QString refused = _("Cette ordonnance a déjà des médicaments délivrés. Annulez-la plutôt en éditant son "
                              "statut.");
    try {
        // Checked before asking, so the user is not made to confirm a deletion that would be
        // refused.
        if (ordonnances::delivered_units(db(), *id) > 0) {
            prompter::warning(this, _("Suppression interdite"), refused);
            return;
        }
        if (!prompter::question(this, _("Confirmer"), _("Supprimer l'ordonnance #%1 ?").arg(*id)))
            return;
        // Checked again inside the deletion: a unit may have been delivered since the question.
        if (ordonnances::remove(db(), user_id(), *id) == ordonnances::DeleteOutcome::Delivered)
            prompter::warning(this, _("Suppression interdite"), refused);
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), _(e.message()));
    }
    // Reached after a deletion, after a refusal by remove() and after an error, so the list shows
    // the stored state in those cases. The early returns above skip it.
    refresh();
}
