/*
 * Lets the user browse, filter, add, edit and delete rows of the medicaments table, and view or
 * write off the lots behind them. The catalogue functions hold the rules and the statements that
 * write the table, without touching a widget; the dialogs and the page call them and report a
 * failed save, delete or load in a message box. The page keeps one in-memory list, brings it up to
 * date with the changes its watcher reports, filters it into a vector of positions and hands both
 * to the table model. An edit runs from fields() through confirm_against_stored(), which may mark
 * columns as not to be written, then validation_error() and save_medicament(). Accepting a dialog
 * calls load_data(), so the table shows what was stored, not what was typed.
 */
#include "ui/pages/medicaments.h"

#include "config.h"
#include "core/bounds.h"
#include "core/dates.h"
#include "core/i18n.h"
#include "core/money.h"
#include "core/settings.h"
#include "services/stock.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QColor>
#include <climits>
#include <cmath>
#include <QDebug>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QTableView>
#include <QTableWidget>
#include <QVBoxLayout>
#include <numeric>

namespace catalogue {
namespace {

// These French texts are also the keys that make_query compares with. The page shows them
// translated but keeps the French text as the entry's data, so a translation cannot break the
// filter.
const QString F_ALL = QStringLiteral("Tous");
const QString F_LOW = QStringLiteral("Stock faible");
const QString F_OUT = QStringLiteral("Rupture de stock");
const QString F_SOON = QStringLiteral("Expire bientôt");

// Empty text is bound as SQL NULL, so a product without a barcode holds no value instead of an
// empty string.
QVariant null_if_empty(const QString& s)
{
    return s.isEmpty() ? QVariant() : QVariant(s);
}

} // namespace

// The first entry is the one a freshly filled combo box selects, so the page starts unfiltered. A
// category must not share its text with one of the four fixed entries, because make_query tests
// those first.
QStringList filter_entries()
{
    return QStringList{F_ALL, F_LOW, F_OUT, F_SOON} + config::categories();
}

// Turns the two input widgets' values into a query. Text that is none of the fixed entries is
// taken as a category name; "Tous" and an empty entry leave the filter at its default. The date is
// a parameter, so the result depends on the arguments alone.
product_search::CatalogueQuery make_query(const QString& text,
                                          const QString& filter_entry,
                                          int low_stock_threshold,
                                          int expiry_alert_days,
                                          const QDate& today)
{
    using product_search::StockFilter;
    product_search::CatalogueQuery q;
    q.text = text.trimmed();
    q.low_stock_threshold = low_stock_threshold;
    q.expiry_alert_days = expiry_alert_days;
    q.today = today;
    if (filter_entry == F_LOW) {
        q.filter = StockFilter::LowStock;
    } else if (filter_entry == F_OUT) {
        q.filter = StockFilter::OutOfStock;
    } else if (filter_entry == F_SOON) {
        q.filter = StockFilter::ExpiringSoon;
    } else if (!filter_entry.isEmpty() && filter_entry != F_ALL) {
        q.filter = StockFilter::Category;
        q.category = filter_entry;
    }
    return q;
}

// With a threshold of 10, a count of 0 gives "danger", 1 to 9 give "warning", and 10 or more give
// an empty key. A negative count also gives the empty key, which data() turns into the view's
// normal text colour.
QString quantity_color_key(qlonglong quantite, int low_stock_threshold)
{
    if (quantite == 0)
        return QStringLiteral("danger");
    if (quantite > 0 && quantite < low_stock_threshold)
        return QStringLiteral("warning");
    return QString();
}

QString status_text(qsizetype count)
{
    return QString::number(count) + _(" médicament(s) trouvé(s) dans l'inventaire");
}

// Returns the message of the first rule broken, or an empty string when the fields may be saved.
// The messages are in French and are not translated here.
QString validation_error(const MedicamentFields& f)
{
    if (f.nom.trimmed().isEmpty())
        return QStringLiteral("Le nom est obligatoire.");
    // Counts code points, not UTF-16 units: a character outside the basic plane counts once here,
    // though QString::size() would count it twice.
    if (f.nom.trimmed().toUcs4().size() > product_search::MAX_NAME_LENGTH)
        return QStringLiteral("Le nom ne peut pas dépasser %1 caractères.").arg(product_search::MAX_NAME_LENGTH);
    // Written as "not greater than zero" so that NaN is refused too; a test for "less than or
    // equal to zero" would let it through.
    if (!(f.prix_vente > 0) || !(f.prix_achat > 0))
        return QStringLiteral("Prix invalides.");
    // Zero and negative prices have been refused above, so what is left to catch here is a price
    // over the maximum.
    if (!bounds::finite_in(f.prix_vente, 0, bounds::MAX_UNIT_PRICE) ||
        !bounds::finite_in(f.prix_achat, 0, bounds::MAX_UNIT_PRICE))
        return QStringLiteral("Prix hors limites : au plus ") + format_amount(bounds::MAX_UNIT_PRICE) +
               QStringLiteral(" DA.");
    // A count that will not be written is not judged, so a product whose stored count lies outside
    // the limits can still have its name or price changed.
    if (!f.keep_quantite && (f.quantite < 0 || f.quantite > bounds::MAX_UNITS))
        return QStringLiteral("Quantité invalide : saisissez un nombre entre 0 et ") +
               QString::number(bounds::MAX_UNITS) + QStringLiteral(".");
    return QString();
}

// Updates the row when an id is given, inserts one otherwise, and returns the id of the row
// written. The row and its journal entry share one transaction: an exception before the commit
// leaves neither behind. Bad fields and a row that has vanished are both reported as AppError.
qint64 save_medicament(Database& db, const QVariant& user_id, std::optional<qint64> id, const MedicamentFields& f)
{
    // Checked here as well as in the dialog, so a caller that did not validate first gets the same
    // message as an exception, before a transaction is opened.
    const QString error = validation_error(f);
    if (!error.isEmpty())
        throw AppError(error);
    const QString nom = f.nom.trimmed();
    // An invalid date is replaced by today. On an update with keep_expiry set, this value is
    // skipped below and the stored date remains.
    const QDate expiry = f.date_expiration.isValid() ? f.date_expiration : dates::local_today();
    // The order must match both COLUMNS and the column list of the INSERT, and the loop below
    // refers to the count and the expiry by their positions 1 and 4. Moving an entry means
    // changing all of these together.
    const QVariantList values{nom,
                              f.quantite,
                              f.prix_vente,
                              f.prix_achat,
                              expiry.toString(Qt::ISODate),
                              f.categorie,
                              null_if_empty(f.code_barre.trimmed()),
                              f.fournisseur_id.isNull() ? QVariant() : f.fournisseur_id};
    Transaction tx(db);
    qint64 result = 0;
    if (id) {
        // Columns the user left alone are not written: a count lowered by a sale meanwhile stays lowered.
        static const char* const COLUMNS[] = {"nom",       "quantite",   "prix_vente",    "prix_achat",
                                              "date_expiration", "categorie", "code_barre", "fournisseur_id"};
        QStringList sets;
        QVariantList params;
        // With keep_quantite alone, seven assignments are built and seven values bound, then the
        // id as the eighth. With both flags, six columns remain, so the SET list cannot end up
        // empty.
        for (int i = 0; i < 8; ++i) {
            if ((i == 1 && f.keep_quantite) || (i == 4 && f.keep_expiry))
                continue;
            // The column names come from the fixed array above; what the user typed reaches the
            // statement solely through the bound values.
            sets << QString::fromLatin1(COLUMNS[i]) + QStringLiteral(" = ?");
            params << values.at(i);
        }
        // The id goes last because its placeholder, in the WHERE clause, follows those of the SET
        // list.
        params << *id;
        const auto r = db.execute(
            QStringLiteral("UPDATE medicaments SET ") + sets.join(QStringLiteral(", ")) + QStringLiteral(" WHERE id = ?"),
            params);
        // No row matched the id. Throwing here leaves the transaction uncommitted and skips the
        // journal entry for a change that did not happen.
        if (r.rowcount == 0)
            throw AppError(QStringLiteral("Ce médicament n'existe plus : il a été supprimé entre-temps."));
        db.log(user_id, QStringLiteral("MOD_MED"), QStringLiteral("Modifié: ") + nom);
        result = *id;
    } else {
        // Writes all eight values and ignores the keep flags: confirm_against_stored sets them
        // just for a product that already exists.
        result = db.execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, prix_vente, prix_achat, "
                                           "date_expiration, categorie, code_barre, fournisseur_id) "
                                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                            values)
                     .lastrowid;
        db.log(user_id, QStringLiteral("ADD_MED"), QStringLiteral("Ajouté: ") + nom);
    }
    // Comes after the journal entry, so the change and its trace are stored together.
    tx.commit();
    return result;
}

// Tries the deletion and lets the foreign keys decide, instead of looking for sales or
// prescriptions first, so nothing can slip in between a check and the deletion. A missing row and
// a refusal are return values; any other database error goes on to the caller.
DeleteOutcome delete_medicament(Database& db, const QVariant& user_id, qint64 id, const QString& nom)
{
    Transaction tx(db);
    try {
        // Nothing was deleted, so the function returns without a journal entry or a commit.
        if (db.execute(QStringLiteral("DELETE FROM medicaments WHERE id = ?"), {id}).rowcount == 0)
            return DeleteOutcome::Missing;
    } catch (const DbError& e) {
        if (e.is_foreign_key())
            return DeleteOutcome::Refused; // tx rolls back: the row, its lots and the journal stay as they were
        throw;
    }
    db.log(user_id, QStringLiteral("DEL_MED"), QStringLiteral("Supprimé: ") + nom);
    tx.commit();
    return DeleteOutcome::Deleted;
}

QString refused_deletion_text(const QString& nom)
{
    return QStringLiteral("Impossible de supprimer « ") + nom +
           QStringLiteral(" » : ce médicament figure dans des ventes ou des ordonnances enregistrées.\n"
                          "Il reste dans le catalogue.");
}

// The result may be empty, so callers test it before use. The id is selected too, because
// confirm_against_stored compares it with the dialog's target.
std::optional<Row> medicament(Database& db, qint64 id)
{
    return db.fetchone(QStringLiteral("SELECT id, nom, quantite, prix_vente, prix_achat, date_expiration, categorie, "
                                      "code_barre, fournisseur_id FROM medicaments WHERE id = ?"),
                       {id});
}

// The id as second sort key gives suppliers of the same name a fixed order.
Rows suppliers_by_name(Database& db)
{
    return db.fetchall(QStringLiteral("SELECT id, nom FROM fournisseurs ORDER BY nom, id"));
}

} // namespace catalogue

// ---------------------------------------------------------------------------------------------
// Model

namespace {

// Null and empty both become a dash. Text made of blanks is not empty and is returned as it is.
QString dash_if_empty(const QVariant& v)
{
    const QString s = v.isNull() ? QString() : v.toString();
    return s.isEmpty() ? QStringLiteral("—") : s;
}

} // namespace

MedicamentsModel::MedicamentsModel(QObject* parent) : QAbstractTableModel(parent) {}

// The rows are positions in the list, not ids: with rows {4, 7}, the second table row shows entry
// 7. The list is shared with the caller, who must clear the model before changing it, or the
// positions may point at other products.
void MedicamentsModel::set_list(std::shared_ptr<const product_search::CatalogueList> list,
                                QVector<int> rows,
                                int low_stock_threshold)
{
    // The reset makes attached views drop their indexes and selection, which would otherwise refer
    // to the former rows.
    beginResetModel();
    m_list = std::move(list);
    // Without a list the rows are emptied as well. data() relies on this: with no rows it returns
    // before it touches the list pointer.
    m_rows = m_list ? std::move(rows) : QVector<int>();
    m_threshold = low_stock_threshold;
    endResetModel();
}

// Shows every given row in its given order, from a list the model owns and not the page's shared
// one.
void MedicamentsModel::set_rows(const Rows& rows, int low_stock_threshold)
{
    auto list = std::make_shared<const product_search::CatalogueList>(product_search::CatalogueList::from_rows(rows));
    QVector<int> all(list->size());
    // Numbers the positions from zero, so three rows give 0, 1, 2 and no entry is filtered out.
    std::iota(all.begin(), all.end(), 0);
    set_list(std::move(list), std::move(all), low_stock_threshold);
}

// Keeps the threshold, as there is nothing to colour until the next set_list.
void MedicamentsModel::clear()
{
    set_list(nullptr, {}, m_threshold);
}

int MedicamentsModel::rowCount(const QModelIndex& parent) const
{
    // A table has no child rows, so Qt's models answer zero for any valid parent.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int MedicamentsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant MedicamentsModel::data(const QModelIndex& index, int role) const
{
    // The row test also covers a model without a list, since its row vector is empty.
    if (!index.isValid() || index.row() >= m_rows.size() || index.column() >= ColumnCount)
        return {};
    using L = product_search::CatalogueList;
    // Translates the table row into a position in the list; all lookups below use this position.
    const int e = m_rows.at(index.row());
    const auto text = [&](L::Column c) {
        const QVariant v = m_list->value(e, c);
        return v.isNull() ? QString() : v.toString();
    };
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case ColId:
            // Handed over as text: Qt's default delegate would format a number by locale and could
            // add group separators to the id.
            return QString::number(m_list->id(e));
        case ColNom:
            return text(L::Nom);
        case ColQuantite:
            return text(L::Quantite);
        case ColPrixVente:
            return format_amount(m_list->value(e, L::PrixVente).toDouble());
        case ColPrixAchat:
            return format_amount(m_list->value(e, L::PrixAchat).toDouble());
        case ColExpiration:
            return dash_if_empty(text(L::DateExpiration));
        case ColCategorie:
            // Translated for display alone; the list still holds the category as stored.
            return _(text(L::Categorie));
        case ColCodeBarre:
            return dash_if_empty(text(L::CodeBarre));
        case ColFournisseur:
            return dash_if_empty(text(L::FournisseurNom));
        default:
            return {};
        }
    // Gives these columns their displayed text again, so a value cut short by the column width can
    // be read in full.
    case Qt::ToolTipRole:
        if (index.column() == ColNom || index.column() == ColCategorie || index.column() == ColFournisseur)
            return data(index, Qt::DisplayRole);
        return {};
    case Qt::TextAlignmentRole:
        return index.column() == ColNom ? QVariant(int(Qt::AlignLeft | Qt::AlignVCenter))
                                        : QVariant(int(Qt::AlignCenter));
    // Just the count is coloured. An empty variant tells the view to use its normal colour.
    case Qt::ForegroundRole: {
        if (index.column() != ColQuantite)
            return {};
        const QString key = catalogue::quantity_color_key(m_list->value(e, L::Quantite).toLongLong(), m_threshold);
        return key.isEmpty() ? QVariant() : QVariant(QColor(config::color(key)));
    }
    // Gives the product's id from any column of the row.
    case Qt::UserRole:
        return QVariant(qlonglong(m_list->id(e)));
    default:
        return {};
    }
}

QVariant MedicamentsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Also keeps the section within the array below. Other requests, such as the row numbers at
    // the side, go to Qt's default.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= ColumnCount)
        return QAbstractTableModel::headerData(section, orientation, role);
    // The order must follow the model's column constants, because the section number is the index.
    static const char* const HEADERS[] = {
        "ID",        "Nom",         "Quantité",   "Prix Vente (DA)", "Prix Achat (DA)", "Date de Péremption",
        "Catégorie", "Code-barres", "Fournisseur"};
    return _(HEADERS[section]);
}

// ---------------------------------------------------------------------------------------------
// Add / edit dialog

MedicamentDialog::MedicamentDialog(Database& db,
                                   const QVariant& user_id,
                                   std::optional<qint64> existing_id,
                                   QWidget* parent)
    : QDialog(parent), m_db(db), m_user_id(user_id), m_target(existing_id)
{
    // Having an id or not decides the mode: without one, save() inserts a row; with one, it
    // updates that row.
    setWindowTitle(existing_id ? _("Modifier Médicament") : _("Ajouter Médicament"));
    setMinimumWidth(480);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_nom = new ModernLineEdit(_("Nom du médicament"), this);
    // The box counts UTF-16 units while validation_error counts code points, so what fits here
    // cannot be too long there.
    m_nom->setMaxLength(product_search::MAX_NAME_LENGTH);
    m_quantite = new ModernSpinBox(0, 999999, this);
    m_prix_vente = new ModernDoubleSpinBox(0, 9999999, 2, this);
    m_prix_achat = new ModernDoubleSpinBox(0, 9999999, 2, this);
    m_date = new ModernDateEdit(this);
    m_date->setDate(dates::local_today());
    m_categorie = new ModernComboBox(this);
    for (const QString& c : config::categories())
        m_categorie->addItem(_(c), c); // shown translated, stored in French
    m_code = new ModernLineEdit(_("Code-barres (optionnel)"), this);
    m_fournisseur = new ModernComboBox(this);
    // The entry at index 0 carries a null value: fields() then returns no supplier, and fill_from
    // falls back to this index.
    m_fournisseur->addItem(_("— Aucun —"), QVariant());
    for (const Row& s : catalogue::suppliers_by_name(db))
        m_fournisseur->addItem(s.value(QStringLiteral("nom")).toString(), s.value(QStringLiteral("id")));

    form->addRow(_("📝 Nom *"), m_nom);
    form->addRow(_("📦 Quantité *"), m_quantite);
    form->addRow(_("💰 Prix Vente (DA) *"), m_prix_vente);
    form->addRow(_("💵 Prix Achat (DA) *"), m_prix_achat);
    form->addRow(_("📅 Date de Péremption *"), m_date);
    form->addRow(_("📂 Catégorie"), m_categorie);
    form->addRow(_("🔖 Code-barres"), m_code);
    form->addRow(_("🏭 Fournisseur"), m_fournisseur);
    layout->addLayout(form);

    m_save = new StylishButton(_("💾 Enregistrer"), config::color(QStringLiteral("success")), QStringLiteral("white"),
                               130, this);
    // A scanner ends the code with Enter: that must run the barcode check, never save the dialog.
    m_save->setAutoDefault(false);
    m_save->setDefault(false);
    layout->addWidget(m_save);
    connect(m_save, &QPushButton::clicked, this, &MedicamentDialog::save);
    // Leaving the field triggers the check as well as Enter, so a code typed by hand is looked up
    // too.
    connect(m_code, &QLineEdit::editingFinished, this, &MedicamentDialog::check_barcode);
    connect(m_code, &QLineEdit::returnPressed, this, &MedicamentDialog::check_barcode);
    // Connected after the default date was set above, so that date does not count as the user's
    // choice.
    connect(m_date, &QDateEdit::dateChanged, this, [this] { m_date_touched = true; });

    if (existing_id) {
        // If the row has vanished, the boxes keep their defaults but the target stays set, so a
        // later save ends in the error for a missing product instead of creating a new one.
        if (const auto row = catalogue::medicament(db, *existing_id))
            fill_from(*row);
    }
}

QLineEdit* MedicamentDialog::name_edit() const
{
    return m_nom;
}
QLineEdit* MedicamentDialog::barcode_edit() const
{
    return m_code;
}

// Loads a stored product into the boxes and keeps the row as the baseline that
// confirm_against_stored compares with. Called when an edit starts and when the barcode check
// switches to an existing product.
void MedicamentDialog::fill_from(const Row& row)
{
    m_loaded = row;
    m_nom->setText(row.value(QStringLiteral("nom")).toString());
    // Stored values outside the boxes' usual ranges are shown as they are, never clamped.
    const qlonglong quantite = row.value(QStringLiteral("quantite")).toLongLong();
    // The range is set before the value, as a spin box clamps to its range. A count of -5 gives
    // the range -5 to 999999, and 1200000 gives 0 to 1200000; an ordinary count keeps 0 to 999999.
    m_quantite->setRange(int(std::min<qlonglong>(0, std::max<qlonglong>(quantite, INT_MIN))),
                         int(std::max<qlonglong>(999999, std::min<qlonglong>(quantite, INT_MAX))));
    m_quantite->setValue(int(std::clamp<qlonglong>(quantite, INT_MIN, INT_MAX)));
    for (auto [box, column] : {std::pair{m_prix_vente, "prix_vente"}, std::pair{m_prix_achat, "prix_achat"}}) {
        const double v = row.value(QString::fromLatin1(column)).toDouble();
        // Widened like the count's range, before the value is set, so a stored price beyond the
        // usual limit still fits.
        box->setRange(std::min(0.0, v), std::max(9999999.0, v));
        box->setValue(v);
    }
    const QString stored_date = row.value(QStringLiteral("date_expiration")).toString();
    const QDate d = QDate::fromString(stored_date, Qt::ISODate);
    // An unreadable date shows today as a placeholder. It does not silently replace the stored
    // text: confirm_against_stored settles what is written.
    m_date->setDate(d.isValid() ? d : dates::local_today());
    // Must follow setDate above, whose dateChanged signal may just have set this flag.
    m_date_touched = false;
    const QString cat = row.value(QStringLiteral("categorie")).toString();
    if (cat.isEmpty()) {
        m_categorie->setCurrentIndex(0);
    } else if (const int i = m_categorie->findData(cat); i >= 0) {
        m_categorie->setCurrentIndex(i);
    } else {
        // A category of another program or an older version is kept, not turned into the first one.
        m_categorie->addItem(cat, cat);
        m_categorie->setCurrentIndex(m_categorie->count() - 1);
    }
    m_code->setText(row.value(QStringLiteral("code_barre")).toString());
    const QVariant sup = row.value(QStringLiteral("fournisseur_id"));
    // Index 0, the entry for no supplier, serves both a null supplier and one the box does not
    // contain.
    const int si = sup.isNull() ? 0 : m_fournisseur->findData(sup.toLongLong());
    m_fournisseur->setCurrentIndex(si >= 0 ? si : 0);
}

// While a new product is being entered, looks for another with the same barcode and offers to edit
// that one. If the user agrees, the dialog turns into an edit dialog for the rest of its life.
void MedicamentDialog::check_barcode()
{
    // An edit, whether opened as one or switched to here, is not interrupted by this question.
    if (m_target || m_switched)
        return;
    const QString code = m_code->text().trimmed();
    // Enter then the focus leaving the field would otherwise ask the same question twice.
    if (code.isEmpty() || code == m_last_checked_code)
        return;
    // Recorded before the lookup, so after a "no" the same code raises no new question until a
    // different one has been checked.
    m_last_checked_code = code;
    const auto found = product_search::find_by_barcode(m_db, code, false);
    if (!found)
        return;
    const QString text = _("Un médicament avec ce code-barres existe déjà :") + QStringLiteral("\n\n« ") +
                         found->value(QStringLiteral("nom")).toString() + QStringLiteral(" » — Stock : ") +
                         found->value(QStringLiteral("quantite")).toString() +
                         QStringLiteral("\n\n") + _("Voulez-vous le modifier au lieu de créer un doublon ?");
    if (!prompter::question(this, _("Médicament existant"), text))
        return;
    const qint64 id = found->value(QStringLiteral("id")).toLongLong();
    // Read again by id to get the full set of columns. If the product has gone in the meantime,
    // the dialog stays in add mode with the typed values.
    if (const auto row = catalogue::medicament(m_db, id)) {
        // Replaces whatever was typed so far with the stored product, and sets the baseline whose
        // id must equal the new target.
        fill_from(*row);
        m_target = id;
        m_switched = true;
        setWindowTitle(_("Modifier Médicament (existant)"));
    }
}

// Collects the boxes as they stand, without judging them. The keep flags are left for
// confirm_against_stored to set.
catalogue::MedicamentFields MedicamentDialog::fields() const
{
    catalogue::MedicamentFields f;
    f.nom = m_nom->text().trimmed();
    f.quantite = m_quantite->value();
    f.prix_vente = m_prix_vente->value();
    f.prix_achat = m_prix_achat->value();
    f.date_expiration = m_date->date();
    // Takes the entry's data, not its visible text, so the French category is stored whatever the
    // display language.
    f.categorie = m_categorie->currentData().toString();
    f.code_barre = m_code->text().trimmed();
    f.fournisseur_id = m_fournisseur->currentData();
    return f;
}

// Compares the fields with the row as it was loaded and adjusts them in place, so that an edit
// writes back as little as possible. Returns false just when the user declines to overwrite a
// count that changed meanwhile; save() then stops and the dialog stays open.
bool MedicamentDialog::confirm_against_stored(catalogue::MedicamentFields& f)
{
    // A new product, or an edit whose row could not be loaded, has no baseline to compare with.
    if (!m_target || !m_loaded || m_loaded->value(QStringLiteral("id")).toLongLong() != *m_target)
        return true;
    const Row& was = *m_loaded;
    const QString nom = f.nom;
    // Prices shown with two decimals: an untouched box writes the stored value back exactly.
    for (auto [value, column] : {std::pair{&f.prix_vente, "prix_vente"}, std::pair{&f.prix_achat, "prix_achat"}}) {
        const double stored = was.value(QString::fromLatin1(column)).toDouble();
        // A stored 12.344 is shown as 12.34; the difference of 0.004 is under half a cent, so
        // 12.344 is written back. Typing 12.35 differs by 0.006 and is kept.
        if (std::abs(*value - stored) < 0.005)
            *value = stored;
    }
    // The count: written only when the user changed it, after a warning if a sale or a delivery
    // changed it while the dialog was open.
    const qlonglong opened = was.value(QStringLiteral("quantite")).toLongLong();
    // Opened at 50 and left alone while a sale takes 3: the column is skipped and the stock stays
    // at 47 instead of returning to 50.
    if (f.quantite == opened) {
        f.keep_quantite = true;
    } else {
        // Reads the count again at the moment of saving. Opened at 50, now 47, typed 60: the user
        // is asked. Still 50: the 60 is taken without a question. A null result asks nothing; if
        // the row is gone, the update finds that out.
        const QVariant now = m_db.scalar(QStringLiteral("SELECT quantite FROM medicaments WHERE id = ?"), {*m_target});
        if (!now.isNull() && now.toLongLong() != opened &&
            !prompter::question(this, _("Stock modifié entre-temps"),
                                _("Le stock de « %1 » a changé depuis l'ouverture de cette fiche : %2 à l'ouverture, "
                                  "%3 maintenant.")
                                        .arg(nom)
                                        .arg(opened)
                                        .arg(now.toLongLong()) +
                                    QStringLiteral("\n\n") +
                                    _("Enregistrer quand même le stock saisi (%1) ?").arg(f.quantite)))
            return false;
    }
    // An expiry the dialog could not read is kept unless the user picked a date or agrees to replace it.
    const QVariant stored_date = was.value(QStringLiteral("date_expiration"));
    const QString stored_text = stored_date.toString();
    // A date that was read correctly needs no care, since the box holds that same date. A date the
    // user picked is written without a question.
    if (!m_date_touched && !QDate::fromString(stored_text, Qt::ISODate).isValid()) {
        if (stored_text.trimmed().isEmpty()) {
            f.keep_expiry = true; // no date stored: none is made up
        } else if (!prompter::question(this, _("Date de péremption illisible"),
                                       _("La date de péremption enregistrée « %1 » n'est pas une date lisible.")
                                               .arg(stored_text) +
                                           QStringLiteral("\n\n") +
                                           _("La remplacer par le %1 ? (Non : elle est gardée telle quelle.)")
                                               .arg(f.date_expiration.toString(Qt::ISODate)))) {
            // After "no" the unreadable text stays in the database; after "yes" the date shown in
            // the box is written.
            f.keep_expiry = true;
        }
    }
    return true;
}

// Confirming comes before validating because it sets the keep flags that validation_error reads.
// Each failure returns without accept(), so the dialog stays open with what was typed.
void MedicamentDialog::save()
{
    catalogue::MedicamentFields f = fields();
    // A count the user left alone is not written, so it is not checked either.
    if (!confirm_against_stored(f))
        return;
    const QString error = catalogue::validation_error(f);
    if (!error.isEmpty()) {
        prompter::warning(this, _("Erreur"), error);
        return;
    }
    try {
        // The target changes only if the save succeeds; after an exception a retry still inserts
        // or updates as before.
        m_target = catalogue::save_medicament(m_db, m_user_id, m_target, f);
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
        return;
    }
    accept();
}

// ---------------------------------------------------------------------------------------------
// Lots view

LotsDialog::LotsDialog(Database& db, qint64 medicament_id, QWidget* parent) : QDialog(parent)
{
    // A product that no longer exists gives an empty name and a count of 0 instead of an error.
    const auto med = catalogue::medicament(db, medicament_id);
    const QString nom = med ? med->value(QStringLiteral("nom")).toString() : QString();
    const QString quantite = med ? med->value(QStringLiteral("quantite")).toString() : QStringLiteral("0");
    setWindowTitle(_("Lots — ") + nom);
    setMinimumSize(820, 420);
    // Read once, while the dialog is built, so later stock changes do not appear in it. A database
    // error leaves the constructor as an exception, which show_lots catches.
    const QList<QVariantMap> lots = stock::lots_for_medicament(db, medicament_id);

    auto* layout = new QVBoxLayout(this);
    // The bold tag needs rich text, so the name is escaped: a "<" in it would otherwise be read as
    // markup.
    auto* heading = new QLabel(QStringLiteral("<b>") + nom.toHtmlEscaped() + QStringLiteral("</b>"), this);
    heading->setTextFormat(Qt::RichText);
    heading->setObjectName(QStringLiteral("lots_heading"));
    layout->addWidget(heading);
    auto* summary = new QLabel(_("Stock total (cache) : ") + quantite + _(" — Lots : ") +
                                   QString::number(lots.size()),
                               this);
    // Plain text switches off the label's guess at the format, so the content is shown literally.
    summary->setTextFormat(Qt::PlainText);
    summary->setObjectName(QStringLiteral("lots_summary"));
    layout->addWidget(summary);

    auto* table = make_table({_("ID"), _("Quantité"), _("DDP"),
                              _("Prix Achat"), _("Réception"), _("Fournisseur"),
                              _("Facture"), _("Remarques")},
                             true, this);
    table->setObjectName(QStringLiteral("lots_table"));
    // The rows must exist before cells are filled, as a table widget has no place for an item
    // beyond its row count.
    table->setRowCount(int(lots.size()));
    const auto left = Qt::AlignLeft | Qt::AlignVCenter;
    for (int i = 0; i < lots.size(); ++i) {
        const QVariantMap& l = lots.at(i);
        set_table_item(table, i, 0, l.value(QStringLiteral("id")));
        set_table_item(table, i, 1, l.value(QStringLiteral("quantite")));
        set_table_item(table, i, 2, dash_if_empty(l.value(QStringLiteral("date_expiration"))));
        set_table_item(table, i, 3, format_amount(l.value(QStringLiteral("prix_achat")).toDouble()));
        set_table_item(table, i, 4, dash_if_empty(l.value(QStringLiteral("date_reception"))));
        set_table_item(table, i, 5, dash_if_empty(l.value(QStringLiteral("fournisseur"))), left);
        set_table_item(table, i, 6, dash_if_empty(l.value(QStringLiteral("numero_facture"))));
        // Remarks are cut to their first 40 characters, with no sign that more follows; an empty
        // one becomes a dash.
        set_table_item(table, i, 7, dash_if_empty(l.value(QStringLiteral("remarques")).toString().left(40)), left);
    }
    layout->addWidget(table);
    auto* hint =
        new QLabel(_("Le POS dégage du lot dont la DDP est la plus proche en premier (FEFO)."), this);
    hint->setTextFormat(Qt::PlainText);
    layout->addWidget(hint);
}

// ---------------------------------------------------------------------------------------------
// Page

MedicamentsPage::MedicamentsPage(const PageContext& ctx, QWidget* parent) : Page(ctx, parent)
{
    auto* layout = new QVBoxLayout(this);
    // The search sits on the title's line, the actions on the next: every button keeps its text whole
    // on a laptop screen, and the search field stays wide.
    auto* title_row = new QHBoxLayout;
    title_row->addWidget(new SectionTitle(_("Gestion des Médicaments"), this));
    layout->addLayout(title_row);

    auto* bar = new QHBoxLayout;
    m_search = new ModernLineEdit(_("🔍 Rechercher par nom, catégorie..."), this);
    m_search->setMaxLength(product_search::MAX_SEARCH_LENGTH);
    m_filter = new ModernComboBox(this);
    for (const QString& entry : catalogue::filter_entries())
        m_filter->addItem(_(entry), entry);
    auto* add =
        new StylishButton(_("➕ Ajouter"), config::color(QStringLiteral("primary")), QStringLiteral("white"), 130, this);
    auto* edit = new StylishButton(_("✏️ Modifier"), config::color(QStringLiteral("accent")),
                                   QStringLiteral("white"), 130, this);
    auto* lots =
        new StylishButton(_("📦 Voir Lots"), config::color(QStringLiteral("teal")), QStringLiteral("white"), 130, this);
    auto* del = new StylishButton(_("🗑️ Supprimer"), config::color(QStringLiteral("danger")),
                                  QStringLiteral("white"), 130, this);
    title_row->addSpacing(20);
    title_row->addWidget(m_search, 1);
    title_row->addWidget(m_filter);
    bar->addWidget(add);
    bar->addWidget(edit);
    bar->addWidget(lots);
    bar->addWidget(del);
    // Writing expired lots off changes the stock of many products at once: administrators only.
    if (user().value(QStringLiteral("role")).toString() == config::ROLE_ADMIN) {
        // Assigned for this role alone, so other code must not count on the button being there.
        m_write_off = new StylishButton(_("⌛ Retirer périmés"), config::color(QStringLiteral("warning")),
                                        QStringLiteral("white"), 150, this);
        m_write_off->setObjectName(QStringLiteral("write_off_expired"));
        m_write_off->setToolTip(_("Met à zéro les lots dont la date d'expiration est passée"));
        bar->addWidget(m_write_off);
        connect(m_write_off, &QPushButton::clicked, this, &MedicamentsPage::write_off_expired);
    }
    bar->addStretch(1);
    layout->addLayout(bar);

    m_model = new MedicamentsModel(this);
    m_table = make_table_view(this);
    // Two-line titles: the columns need only their values' width and the name keeps the rest.
    m_table->setHorizontalHeader(new WrappedHeaderView(m_table));
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    m_table->setModel(m_model);
    // The mode of a single column can be set only once that column exists, hence after setModel;
    // the call before it sets the general mode for the others.
    m_table->horizontalHeader()->setSectionResizeMode(MedicamentsModel::ColNom, QHeaderView::Stretch);
    m_table->horizontalHeader()->setStretchLastSection(false);
    // Each column as wide as its title and its usual values; the name takes the rest. Longer
    // categories and supplier names are shortened, in full in their tooltips.
    fit_columns(m_table, {{MedicamentsModel::ColId, {QStringLiteral("99999")}},
                          {MedicamentsModel::ColQuantite, {QStringLiteral("99999")}},
                          {MedicamentsModel::ColPrixVente, {QStringLiteral("99999.99")}},
                          {MedicamentsModel::ColPrixAchat, {QStringLiteral("99999.99")}},
                          {MedicamentsModel::ColExpiration, {QStringLiteral("2030-12-31")}},
                          {MedicamentsModel::ColCategorie, {_("Parapharmacie")}},
                          {MedicamentsModel::ColCodeBarre, {QStringLiteral("6130000000000")}},
                          {MedicamentsModel::ColFournisseur, {QStringLiteral("SARL Numidia")}}});
    layout->addWidget(m_table, 1);
    m_status = new QLabel(this);
    m_status->setTextFormat(Qt::PlainText);
    layout->addWidget(m_status);

    // Connected after the filter box was filled, so adding its entries does not start a load. The
    // constructor itself loads nothing.
    connect(m_search, &QLineEdit::textChanged, this, &MedicamentsPage::load_data);
    connect(m_filter, &QComboBox::currentIndexChanged, this, &MedicamentsPage::load_data);
    connect(add, &QPushButton::clicked, this, &MedicamentsPage::add_medicament);
    connect(edit, &QPushButton::clicked, this, &MedicamentsPage::edit_selected);
    connect(lots, &QPushButton::clicked, this, &MedicamentsPage::show_lots);
    connect(del, &QPushButton::clicked, this, &MedicamentsPage::delete_selected);
    // The clicked index is dropped: edit_selected works from the selection.
    connect(m_table, &QTableView::doubleClicked, this, &MedicamentsPage::edit_selected);
}

QLineEdit* MedicamentsPage::search_edit() const
{
    return m_search;
}

// Runs on each keystroke, filter change and accepted dialog. It updates the list, filters it and
// resets the model, so the selection is lost each time. The settings are read on each run, so a
// new threshold applies from the next load; 10 and 30 are the fallbacks.
void MedicamentsPage::load_data()
{
    const int threshold = settings().get_int(QStringLiteral("low_stock_threshold"), 10);
    const int days = settings().get_int(QStringLiteral("expiry_alert_days"), 30);
    const auto query = catalogue::make_query(m_search->text(), m_filter->currentData().toString(), threshold, days);
    QVector<int> rows;
    try {
        // Created on the first load and kept afterwards, which is what allows later loads to read
        // just the changes.
        if (!m_list)
            m_list = std::make_shared<product_search::CatalogueList>();
        // A keystroke with nothing written costs a look at the data version; after a sale only the
        // products it changed are read again.
        const auto changes = m_watch.poll(db());
        if (changes.any()) {
            m_model->clear(); // the list changes under the rows shown
            // The model shares this list, so its rows had to be cleared first: their positions may
            // no longer fit once the changes are applied.
            m_list->apply(db(), changes);
        }
        rows = m_list->filter(query);
    } catch (const product_search::SearchTooLong& e) {
        // Unlike the handler below, this one leaves the watcher as it is, so the next load still
        // reads no more than the changes.
        prompter::warning(this, QStringLiteral("Attention"), e.message());
    } catch (const AppError& e) {
        // The watcher may already have reported changes that did not reach the list; carrying on
        // from its present state would miss them.
        m_watch = {}; // read everything again next time
        prompter::critical(this, _("Erreur"), e.message());
    }
    // After an error the rows are still empty, so the table shows nothing and the status line
    // counts zero.
    m_model->set_list(m_list, std::move(rows), threshold);
    // Lay the view out now rather than when it paints: laid out during its paint, it marks itself
    // and its header dirty again and the keystroke paints the table twice.
    m_table->doItemsLayout();
    m_status->setText(catalogue::status_text(m_model->rowCount()));
}

// Returns the first selected product as a copy, which stays usable after a reload resets the
// model. Empty when nothing is selected, so each caller tests it first.
std::optional<Row> MedicamentsPage::selected_row() const
{
    const QModelIndexList rows =
        m_table->selectionModel() ? m_table->selectionModel()->selectedRows() : QModelIndexList();
    if (rows.isEmpty() || rows.first().row() >= m_model->rowCount())
        return std::nullopt;
    return m_model->row_at(rows.first().row());
}

// Takes a dialog made with new, which deletes itself once closed; callers must not keep the
// pointer. Cancelling does not reload the list.
void MedicamentsPage::run_dialog(QDialog* dialog)
{
    // Opened window-modal rather than exec(): nothing here blocks, and the list reloads on success.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, &MedicamentsPage::load_data);
    dialog->open();
    // Emitted after open(), so a receiver gets a dialog that is already showing.
    emit dialog_opened(dialog);
}

void MedicamentsPage::add_medicament()
{
    run_dialog(new MedicamentDialog(db(), user_id(), std::nullopt, this));
}

void MedicamentsPage::edit_selected()
{
    const auto row = selected_row();
    if (!row) {
        prompter::warning(this, _("Attention"), _("Veuillez sélectionner un médicament."));
        return;
    }
    // Passes just the id: the dialog reads the row from the database, so it starts from current
    // values and not from those in the table.
    run_dialog(new MedicamentDialog(db(), user_id(), row->value(QStringLiteral("id")).toLongLong(), this));
}

void MedicamentsPage::show_lots()
{
    const auto row = selected_row();
    if (!row) {
        prompter::warning(this, _("Attention"), _("Sélectionnez un médicament."));
        return;
    }
    // The lots are queried while the dialog is being constructed, so the construction itself must
    // sit inside the try block.
    try {
        run_dialog(new LotsDialog(db(), row->value(QStringLiteral("id")).toLongLong(), this));
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
    }
}

// Asks first, then deletes and reloads whatever the outcome. A product already deleted elsewhere
// gets no message.
void MedicamentsPage::delete_selected()
{
    const auto row = selected_row();
    if (!row) {
        prompter::warning(this, _("Attention"), _("Veuillez sélectionner un médicament."));
        return;
    }
    const QString nom = row->value(QStringLiteral("nom")).toString();
    if (!prompter::question(this, _("Confirmer"),
                            _("Supprimer « ") + nom + _(" » ?")))
        return;
    try {
        const auto outcome =
            catalogue::delete_medicament(db(), user_id(), row->value(QStringLiteral("id")).toLongLong(), nom);
        if (outcome == catalogue::DeleteOutcome::Refused)
            prompter::warning(this, _("Suppression impossible"), catalogue::refused_deletion_text(nom));
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
    }
    load_data();
}

// Counts the expired lots for the question, then lets the stock service do the work and reports
// what it really wrote off. No expired lot or a "no" ends early without a reload; an error still
// reloads.
void MedicamentsPage::write_off_expired()
{
    try {
        const QList<stock::ExpiredLot> lots = stock::expired_lots(db());
        if (lots.isEmpty()) {
            prompter::information(this, _("Lots périmés"), _("Aucun lot périmé en stock."));
            return;
        }
        // Lots of 12, 3 and 5 units are announced as 3 lots and 20 units.
        int units = 0;
        for (const auto& lot : lots)
            units += lot.quantite;
        if (!prompter::question(this, _("Lots périmés"),
                                _("Lots périmés à retirer du stock : ") + QString::number(lots.size()) +
                                    QLatin1Char('\n') + _("Unités retirées : ") + QString::number(units) +
                                    QLatin1Char('\n') + _("Continuer ?")))
            return;
        // The stock service returns its own list of lots. The final figures come from that list,
        // as stock may have changed while the question was open.
        const QList<stock::ExpiredLot> done = stock::write_off_expired(db(), user_id());
        int written = 0;
        for (const auto& lot : done)
            written += lot.quantite;
        prompter::information(this, _("Lots périmés"),
                              _("Lots retirés : ") + QString::number(done.size()) + QLatin1Char('\n') +
                                  _("Unités retirées : ") + QString::number(written));
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
    }
    load_data();
}
