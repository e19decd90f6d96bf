/*
 * Lists, adds, edits and deletes suppliers in three layers: data functions in the suppliers
 * namespace that touch no widget, a dialog for one supplier, and a page with a search field and a
 * table. The page reads through suppliers::list and redraws its whole table in load_data, which
 * runs when the search text changes, after an accepted dialog and after a confirmed deletion. The
 * dialog passes its four texts to suppliers::save and accepts only when that call returns. A write
 * and its journal entry come before one commit, so leaving early commits neither. Errors travel up
 * as exceptions and become messages in the widget layer.
 */
#include "ui/pages/fournisseurs.h"

#include "config.h"
#include "core/i18n.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QTableWidget>
#include <QVBoxLayout>

namespace suppliers {
namespace {

// Optional fields that hold nothing are bound as SQL NULL: "   " gives a null QVariant, while "
// abc " gives "abc".
QVariant null_if_blank(const QString& s)
{
    const QString t = s.trimmed();
    return t.isEmpty() ? QVariant() : QVariant(t);
}

} // namespace

Rows list(Database& db, const QString& text)
{
    // Trimmed first, so a search made of spaces alone counts as empty and lists every supplier.
    const QString t = text.trimmed();
    const QString columns = QStringLiteral("SELECT id, nom, telephone, adresse, email, date_ajout FROM fournisseurs");
    if (t.isEmpty())
        return db.fetchall(columns + QStringLiteral(" ORDER BY nom, id"));
    // The wildcards belong to the bound value, since a ? inside a quoted SQL literal would not be
    // a placeholder. "pha" becomes "%pha%" and is bound twice, once for nom and once for
    // telephone.
    const QString pattern = QLatin1Char('%') + t + QLatin1Char('%');
    return db.fetchall(columns + QStringLiteral(" WHERE nom LIKE ? OR telephone LIKE ? ORDER BY nom, id"),
                       {pattern, pattern});
}

qint64 save(Database& db, const QVariant& user_id, std::optional<qint64> id, const SupplierFields& f)
{
    const QString nom = f.nom.trimmed();
    // The dialog makes the same test, but direct callers rely on this one. It comes before the
    // transaction opens, so nothing has to be undone.
    if (nom.isEmpty())
        throw AppError(QStringLiteral("Le nom est obligatoire."));
    // The order must match the columns of both statements below. The UPDATE appends the id as a
    // fifth parameter for its WHERE clause.
    const QVariantList values{nom, null_if_blank(f.telephone), null_if_blank(f.adresse), null_if_blank(f.email)};
    Transaction tx(db);
    qint64 result = 0;
    if (id) {
        QVariantList params = values;
        params << *id;
        // A row count of 0 means that no supplier has this id any more. The exception leaves
        // before the journal entry and the commit, so no change is recorded for a missing row.
        if (db.execute(QStringLiteral("UPDATE fournisseurs SET nom = ?, telephone = ?, adresse = ?, email = ? "
                                      "WHERE id = ?"),
                       params)
                .rowcount == 0)
            throw AppError(QStringLiteral("Ce fournisseur n'existe plus : il a été supprimé entre-temps."));
        db.log(user_id, QStringLiteral("MOD_FOUR"), QStringLiteral("Modifié: ") + nom);
        result = *id;
    } else {
        // The new id is taken from this statement's own result, before the journal is written.
        result = db.execute(QStringLiteral("INSERT INTO fournisseurs (nom, telephone, adresse, email) "
                                           "VALUES (?, ?, ?, ?)"),
                            values)
                     .lastrowid;
        db.log(user_id, QStringLiteral("ADD_FOUR"), QStringLiteral("Ajouté: ") + nom);
    }
    tx.commit();
    return result;
}

// Tries the DELETE and lets the foreign keys decide, instead of counting references beforehand.
// The row is found by id alone; nom only feeds the journal text.
DeleteOutcome remove(Database& db, const QVariant& user_id, qint64 id, const QString& nom)
{
    Transaction tx(db);
    try {
        if (db.execute(QStringLiteral("DELETE FROM fournisseurs WHERE id = ?"), {id}).rowcount == 0)
            return DeleteOutcome::Missing;
    } catch (const DbError& e) {
        // Only a foreign key violation becomes a normal result. Any other database error goes on
        // to the caller, so it is not mistaken for a supplier in use.
        if (e.is_foreign_key())
            return DeleteOutcome::Refused;
        throw;
    }
    db.log(user_id, QStringLiteral("DEL_FOUR"), QStringLiteral("Supprimé: ") + nom);
    tx.commit();
    return DeleteOutcome::Deleted;
}

QString refused_deletion_text(const QString& nom)
{
    // The name is inserted after translation, so each translated text has to keep the %1 marker.
    return _("Impossible de supprimer « %1 » : des médicaments, des factures ou des lots y font encore référence.\n"
             "Le fournisseur est conservé.")
        .arg(nom);
}

} // namespace suppliers

// ---------------------------------------------------------------------------------------------

FournisseurDialog::FournisseurDialog(Database& db, const QVariant& user_id, std::optional<qint64> id, QWidget* parent)
    : QDialog(parent), m_db(db), m_user_id(user_id), m_id(id)
{
    // An id means editing and no id means adding. The same value, kept in m_id, later makes
    // suppliers::save choose between UPDATE and INSERT.
    setWindowTitle(id ? _("Modifier Fournisseur") : _("Ajouter Fournisseur"));
    setMinimumWidth(450);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_nom = new ModernLineEdit(_("Nom du fournisseur"), this);
    m_tel = new ModernLineEdit(_("Téléphone"), this);
    m_adresse = new ModernLineEdit(_("Adresse"), this);
    m_email = new ModernLineEdit(_("Email"), this);
    form->addRow(_("🏭 Nom *"), m_nom);
    form->addRow(_("Téléphone"), m_tel);
    form->addRow(_("📍 Adresse"), m_adresse);
    form->addRow(_("📧 Email"), m_email);
    layout->addLayout(form);
    m_save = new StylishButton(_("💾 Enregistrer"), config::color(QStringLiteral("success")), QStringLiteral("white"),
                               130, this);
    layout->addWidget(m_save);
    connect(m_save, &QPushButton::clicked, this, &FournisseurDialog::save);
    if (id) {
        // Reads the stored values rather than the table's cells, where an empty field appears as a
        // dash. NULL columns give empty fields. If the row has gone, the fields stay empty but
        // m_id stays set, so a later save reports the supplier as deleted instead of inserting it
        // again.
        if (const auto row = db.fetchone(
                QStringLiteral("SELECT nom, telephone, adresse, email FROM fournisseurs WHERE id = ?"), {*id})) {
            m_nom->setText(row->value(QStringLiteral("nom")).toString());
            m_tel->setText(row->value(QStringLiteral("telephone")).toString());
            m_adresse->setText(row->value(QStringLiteral("adresse")).toString());
            m_email->setText(row->value(QStringLiteral("email")).toString());
        }
    }
}

QLineEdit* FournisseurDialog::name_edit() const
{
    return m_nom;
}
QLineEdit* FournisseurDialog::phone_edit() const
{
    return m_tel;
}
QLineEdit* FournisseurDialog::address_edit() const
{
    return m_adresse;
}
QLineEdit* FournisseurDialog::email_edit() const
{
    return m_email;
}

void FournisseurDialog::save()
{
    if (m_nom->text().trimmed().isEmpty()) {
        prompter::warning(this, _("Erreur"), _("Le nom est obligatoire."));
        return;
    }
    try {
        // m_id is assigned only if the call returns. After an exception it keeps its value, and
        // another click repeats the same insert or update with the texts still in the fields.
        m_id =
            suppliers::save(m_db, m_user_id, m_id, {m_nom->text(), m_tel->text(), m_adresse->text(), m_email->text()});
    } catch (const AppError& e) {
        // The exception carries the French source text, which is translated only here, when it is
        // shown.
        prompter::critical(this, _("Erreur"), _(e.message()));
        return;
    }
    // Accepting emits the signal that run_dialog has connected to load_data, which is how the new
    // values reach the table.
    accept();
}

// ---------------------------------------------------------------------------------------------

FournisseursPage::FournisseursPage(const PageContext& ctx, QWidget* parent) : Page(ctx, parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new SectionTitle(_("Gestion des Fournisseurs"), this));
    auto* bar = new QHBoxLayout;
    m_search = new ModernLineEdit(_("🔍 Rechercher fournisseur..."), this);
    auto* add = new StylishButton(_("➕ Ajouter Fournisseur"), config::color(QStringLiteral("primary")),
                                  QStringLiteral("white"), 130, this);
    auto* edit = new StylishButton(_("✏️ Modifier"), config::color(QStringLiteral("accent")),
                                   QStringLiteral("white"), 130, this);
    auto* del = new StylishButton(_("🗑️ Supprimer"), config::color(QStringLiteral("danger")),
                                  QStringLiteral("white"), 130, this);
    bar->addWidget(m_search, 1);
    bar->addWidget(add);
    bar->addWidget(edit);
    bar->addWidget(del);
    layout->addLayout(bar);
    // The column order is relied on elsewhere: load_data fills cells by index, selected_id reads
    // the id from column 0 and delete_selected reads the name from column 1.
    m_table = make_table({_("ID"), _("Nom"), _("Téléphone"), _("Adresse"), _("Email"), _("Date Ajout")},
                         true, this);
    // Names, addresses and e-mails get room to be read; the creation date takes what is left.
    set_column_widths(m_table, {70, 240, 140, 300, 240});
    layout->addWidget(m_table, 1);

    // The constructor only connects signals and loads no rows; the table stays empty until
    // load_data is first called.
    connect(m_search, &QLineEdit::textChanged, this, &FournisseursPage::load_data);
    connect(add, &QPushButton::clicked, this, &FournisseursPage::add_supplier);
    connect(edit, &QPushButton::clicked, this, &FournisseursPage::edit_selected);
    connect(del, &QPushButton::clicked, this, &FournisseursPage::delete_selected);
    connect(m_table, &QTableWidget::cellDoubleClicked, this, &FournisseursPage::edit_selected);
}

QLineEdit* FournisseursPage::search_edit() const
{
    return m_search;
}

void FournisseursPage::load_data()
{
    // If the query fails, this list stays empty, so the table is cleared after the message instead
    // of keeping results of an earlier search.
    Rows rows;
    try {
        rows = suppliers::list(db(), m_search->text());
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), _(e.message()));
    }
    // NULL and empty text look the same to the user: both appear as a dash.
    auto dash = [](const QVariant& v) {
        const QString s = v.isNull() ? QString() : v.toString();
        return s.isEmpty() ? QStringLiteral("—") : s;
    };
    const auto left = Qt::AlignLeft | Qt::AlignVCenter;
    // The rows must exist before their cells are filled. Going from 12 results to 3 also drops the
    // last 9 rows.
    m_table->setRowCount(int(rows.size()));
    for (int i = 0; i < rows.size(); ++i) {
        const Row& r = rows.at(i);
        set_table_item(m_table, i, 0, r.value(QStringLiteral("id")));
        set_table_item(m_table, i, 1, r.value(QStringLiteral("nom")), left);
        set_table_item(m_table, i, 2, dash(r.value(QStringLiteral("telephone"))));
        set_table_item(m_table, i, 3, dash(r.value(QStringLiteral("adresse"))), left);
        set_table_item(m_table, i, 4, dash(r.value(QStringLiteral("email"))));
        // Ten characters is the length of a yyyy-MM-dd date, so any time that follows it is not
        // shown. Shorter text and NULL pass through without error.
        set_table_item(m_table, i, 5, r.value(QStringLiteral("date_ajout")).toString().left(10));
    }
}

std::optional<qint64> FournisseursPage::selected_id() const
{
    const int row = m_table->currentRow();
    // The current row is -1 when no cell is current. A cell can also stay current after its
    // selection was cleared, hence the separate selection test, without which an unhighlighted
    // supplier could be edited or deleted.
    if (row < 0 || !m_table->item(row, 0) || m_table->selectedItems().isEmpty())
        return std::nullopt;
    // The id makes a round trip through the cell text, so column 0 must hold plain digits; text
    // that is not a number would give 0.
    return m_table->item(row, 0)->text().toLongLong();
}

// open() returns at once, so the dialog must live on the heap and delete itself when closed.
// Callers give it up here and must not keep the pointer. A cancelled dialog triggers no reload.
void FournisseursPage::run_dialog(QDialog* dialog)
{
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, &FournisseursPage::load_data);
    dialog->open();
    emit dialog_opened(dialog);
}

void FournisseursPage::add_supplier()
{
    run_dialog(new FournisseurDialog(db(), user_id(), std::nullopt, this));
}

void FournisseursPage::edit_selected()
{
    const auto id = selected_id();
    if (!id) {
        prompter::warning(this, _("Attention"), _("Sélectionnez un fournisseur."));
        return;
    }
    run_dialog(new FournisseurDialog(db(), user_id(), *id, this));
}

void FournisseursPage::delete_selected()
{
    const auto id = selected_id();
    if (!id) {
        prompter::warning(this, _("Attention"), _("Sélectionnez un fournisseur."));
        return;
    }
    // The name is copied before the table is refilled, because the question, the journal entry and
    // the refusal message all need it. selected_id has already proved that the current row is
    // valid.
    const QString nom = m_table->item(m_table->currentRow(), 1)->text();
    if (!prompter::question(this, _("Confirmer"), _("Supprimer « ") + nom + _(" » ?")))
        return;
    try {
        // Missing gets no message: the supplier is already gone, and the reload below removes its
        // row.
        if (suppliers::remove(db(), user_id(), *id, nom) == suppliers::DeleteOutcome::Refused)
            prompter::warning(this, _("Suppression impossible"), suppliers::refused_deletion_text(nom));
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), _(e.message()));
    }
    // Runs after success, refusal and error alike, so the table shows what the database now holds.
    load_data();
}
