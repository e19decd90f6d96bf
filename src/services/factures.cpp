/*
 * Records supplier invoices and answers the queries of the pages that list, show, enter and delete
 * them. Saving runs in two stages: store() validates the input and writes the invoice, its lines,
 * the stock they bring and a journal entry in one transaction, then save() exports the electronic
 * document from the committed rows. Deletion is refused while lots still refer to the invoice. The
 * remaining functions read the database or settings, or supply fixed lists and keys for display.
 */
#include "services/factures.h"

#include "core/dates.h"
#include "core/money.h"
#include "core/settings.h"
#include "services/e_facture.h"
#include "services/invoice_numbering.h"
#include "services/product_search.h"
#include "services/stock.h"

#include <cmath>

namespace factures {
namespace {

// Builds a LIKE pattern that finds the text anywhere and takes it literally: "5%_a" becomes
// "%5\%\_a%". It works only in a query that declares the backslash with ESCAPE, as list() does.
QString contains_pattern(const QString& text)
{
    QString p = QStringLiteral("%");
    for (const QChar c : text) {
        if (c == u'%' || c == u'_' || c == u'\\')
            p += u'\\';
        p += c;
    }
    return p + u'%';
}

QString line_name(const Line& l)
{
    const QString nom = l.nom.trimmed();
    return nom.isEmpty() ? QStringLiteral("(sans nom)") : nom;
}

} // namespace

// The statuses accepted when an invoice is entered; validation_error() refuses the others.
// "Annulée" is therefore available as a filter in filter_entries() but cannot be given to a new
// invoice.
const QStringList& statuts_saisie()
{
    static const QStringList list{QStringLiteral("En attente"), QStringLiteral("Payée")};
    return list;
}

const QStringList& filter_entries()
{
    static const QStringList list{QStringLiteral("Toutes"), QStringLiteral("En attente"), QStringLiteral("Payée"),
                                  QStringLiteral("Annulée")};
    return list;
}

// Every status other than the two tested, including an unknown or empty one, gets "danger".
QString statut_color_key(const QString& statut)
{
    if (statut == u"En attente")
        return QStringLiteral("warning");
    if (statut == u"Payée")
        return QStringLiteral("success");
    return QStringLiteral("danger");
}

// Each filter adds its condition and its parameter together, so the placeholders and the values
// stay in the same order. The initial "1 = 1" lets every condition start with AND.
Rows list(Database& db, const ListFilter& f)
{
    QString sql = QStringLiteral("SELECT f.id, f.numero_facture, fo.nom AS fournisseur, f.date_facture, "
                                 "f.montant_total, f.statut, u.full_name AS createur "
                                 "FROM factures_fournisseur f LEFT JOIN fournisseurs fo ON fo.id = f.fournisseur_id "
                                 "LEFT JOIN users u ON u.id = f.user_id WHERE 1 = 1");
    QVariantList params;
    // Dates are compared as text, which works because store() writes them in ISO form, where text
    // order is date order. Both bounds are inclusive, and an invalid date leaves its side open.
    if (f.from.isValid()) {
        sql += QStringLiteral(" AND f.date_facture >= ?");
        params << f.from.toString(Qt::ISODate);
    }
    if (f.to.isValid()) {
        sql += QStringLiteral(" AND f.date_facture <= ?");
        params << f.to.toString(Qt::ISODate);
    }
    const QString text = f.text.trimmed();
    if (!text.isEmpty()) {
        sql += QStringLiteral(" AND f.numero_facture LIKE ? ESCAPE '\\'");
        params << contains_pattern(text);
    }
    if (!f.statut.isEmpty() && f.statut != u"Toutes") {
        sql += QStringLiteral(" AND f.statut = ?");
        params << f.statut;
    }
    // The id breaks ties between invoices created at the same time, so the order stays the same
    // from one call to the next.
    sql += QStringLiteral(" ORDER BY f.created_at DESC, f.id DESC");
    return db.fetchall(sql, params);
}

QList<Line> expired_lines(const NewFacture& f, const QDate& today)
{
    QList<Line> out;
    for (const Line& l : f.lines) {
        const QDate d = QDate::fromString(l.date_expiration, Qt::ISODate);
        // A line expiring today is not listed. Dates that do not parse are skipped here and
        // reported by validation_error() instead.
        if (d.isValid() && d < today)
            out.append(l);
    }
    return out;
}

// The plain sum of quantity times price, without rounding: 3 at 12.50 and 2 at 10 give 57.50. No
// lines give 0.
double total_of(const QList<Line>& lines)
{
    double total = 0;
    for (const Line& l : lines)
        total += l.quantite * l.prix_unitaire;
    return total;
}

// Returns the message for the first problem found, or an empty string when the invoice can be
// stored. It looks at the input alone; whether the supplier and the products still exist is tested
// by store() inside its transaction.
QString validation_error(const NewFacture& f, const QDate& today, bool expired_ok)
{
    if (f.fournisseur_id <= 0)
        return QStringLiteral("Ajoutez d'abord un fournisseur.");
    if (f.lines.isEmpty())
        return QStringLiteral("Ajoutez au moins une ligne.");
    if (!f.date.isValid())
        return QStringLiteral("La date de la facture n'est pas une date valide.");
    if (!statuts_saisie().contains(f.statut))
        return QStringLiteral("Statut inconnu : « ") + f.statut + QStringLiteral(" ».");
    for (const Line& l : f.lines) {
        const QString nom = line_name(l);
        if (l.nom.trimmed().isEmpty())
            return QStringLiteral("Une ligne n'a pas de nom de médicament.");
        if (l.quantite <= 0 || l.quantite > MAX_QUANTITE)
            return QStringLiteral("Quantité invalide pour « ") + nom + QStringLiteral(" » : de 1 à ") +
                   QString::number(MAX_QUANTITE) + QStringLiteral(".");
        // isfinite() is needed as well as the range: every comparison with NaN is false, so NaN
        // would pass both bounds.
        if (!std::isfinite(l.prix_unitaire) || l.prix_unitaire < 0 || l.prix_unitaire > MAX_PRIX)
            return QStringLiteral("Prix unitaire invalide pour « ") + nom + QStringLiteral(" » : de 0 à ") +
                   format_amount(MAX_PRIX) + QStringLiteral(" DA.");
        if (!dates::is_iso_date(l.date_expiration))
            return QStringLiteral("Date de péremption invalide pour « ") + nom + QStringLiteral(" » : « ") +
                   l.date_expiration + QStringLiteral(" » (attendu AAAA-MM-JJ).");
        // Runs after the format test, so the date parsed here is a real one. An expired line is
        // accepted only when the caller passes expired_ok; expired_lines() applies the same date
        // comparison and can list the lines to confirm.
        if (!expired_ok && QDate::fromString(l.date_expiration, Qt::ISODate) < today)
            return QStringLiteral("« ") + nom + QStringLiteral(" » est déjà périmé (") + l.date_expiration +
                   QStringLiteral(") : confirmez la réception de stock périmé.");
    }
    return QString();
}

SaveResult store(Database& db, const QVariant& user_id, const NewFacture& f, bool expired_ok, const QDate& today_in)
{
    // An invalid date stands for the current local day; a valid one lets the caller fix the day
    // used for the expiry test.
    const QDate today = today_in.isValid() ? today_in : dates::local_today();
    const QString error = validation_error(f, today, expired_ok);
    if (!error.isEmpty())
        throw AppError(error);

    SaveResult result;
    result.total = total_of(f.lines);
    {
        Transaction tx(db);
        // Checked inside the transaction because the supplier or a product may have been deleted
        // while the invoice was being typed. All products are checked before the number is drawn
        // and before the first insert.
        if (!db.fetchone(QStringLiteral("SELECT 1 FROM fournisseurs WHERE id = ?"), {f.fournisseur_id}))
            throw AppError(QStringLiteral("Ce fournisseur n'existe plus : il a été supprimé entre-temps."));
        for (const Line& l : f.lines)
            if (!l.medicament_id.isNull() &&
                !db.fetchone(QStringLiteral("SELECT 1 FROM medicaments WHERE id = ?"), {l.medicament_id}))
                throw AppError(QStringLiteral("Le médicament « ") + line_name(l) +
                               QStringLiteral(" » n'existe plus dans le catalogue : retirez la ligne."));

        // Drawn inside the transaction: a save that fails later gives the number back.
        const QString numero = f.draw_number ? invoice_numbering::next_number(db) : f.numero.trimmed();
        // An empty number skips this test, so it does not count as a duplicate of another invoice
        // without a number.
        if (!numero.isEmpty() &&
            db.fetchone(QStringLiteral("SELECT 1 FROM factures_fournisseur WHERE numero_facture = ?"), {numero})) {
            // A drawn number that is taken stays used, so that the next attempt draws a free one.
            if (f.draw_number)
                tx.commit();
            throw AppError(QStringLiteral("Ce numéro de facture existe déjà."));
        }
        result.numero = numero;
        const QString remarques = f.remarques.trimmed();
        result.id = db.execute(QStringLiteral("INSERT INTO factures_fournisseur (fournisseur_id, numero_facture, "
                                              "date_facture, montant_total, statut, remarques, user_id) "
                                              "VALUES (?, ?, ?, ?, ?, ?, ?)"),
                               {f.fournisseur_id, numero, f.date.toString(Qt::ISODate), result.total, f.statut,
                                remarques.isEmpty() ? QVariant() : QVariant(remarques), user_id})
                        .lastrowid;
        // The text that identifies the invoice in the stock entries and the journal. It falls back
        // to the new row id, so it can be built only after the insert.
        const QString reference = numero.isEmpty() ? QString::number(result.id) : numero;
        for (const Line& l : f.lines) {
            // The name is stored with the line even when a product is linked, so details() can
            // show the line without reading the catalogue.
            db.execute(QStringLiteral("INSERT INTO details_facture (facture_id, medicament_id, nom_medicament, "
                                      "quantite, prix_unitaire, date_expiration, sous_total) "
                                      "VALUES (?, ?, ?, ?, ?, ?, ?)"),
                       {result.id, l.medicament_id.isNull() ? QVariant() : l.medicament_id, l.nom.trimmed(), l.quantite,
                        l.prix_unitaire, l.date_expiration, l.quantite * l.prix_unitaire});
            // A line typed without a catalogue product is kept on the invoice but brings nothing
            // into stock. The lot carries the invoice id, which lot_count() later uses to find it.
            if (!l.medicament_id.isNull())
                stock::receive_lot(db, l.medicament_id.toLongLong(), l.quantite, l.prix_unitaire, l.date_expiration,
                                   f.fournisseur_id, result.id, QStringLiteral("Facture ") + reference);
        }
        db.log(user_id, QStringLiteral("ADD_FACTURE"),
               QStringLiteral("Facture ") + reference + QStringLiteral(" — ") + format_amount(result.total) +
                   QStringLiteral(" DA"));
        tx.commit();
    }
    return result;
}

SaveResult save(Database& db,
                const SettingsManager& settings,
                const QVariant& user_id,
                const NewFacture& f,
                bool expired_ok,
                const QDate& today)
{
    // store() has committed by the time it returns, so a failed export does not undo the invoice.
    // An AppError from the export is reported in efacture_error next to a valid id, while errors
    // from store() itself reach the caller.
    SaveResult result = store(db, user_id, f, expired_ok, today);
    try {
        result.efacture_path = e_facture::export_for_facture_fournisseur(db, settings, result.id);
    } catch (const AppError& e) {
        result.efacture_error = e.message();
    }
    return result;
}

std::optional<Details> details(Database& db, qint64 id)
{
    // The LEFT JOIN keeps an invoice whose supplier no longer exists; its name is then null.
    const auto head = db.fetchone(QStringLiteral("SELECT f.id, f.numero_facture, fo.nom AS fournisseur, "
                                                 "f.date_facture, f.montant_total, f.statut "
                                                 "FROM factures_fournisseur f LEFT JOIN fournisseurs fo "
                                                 "ON fo.id = f.fournisseur_id WHERE f.id = ?"),
                                  {id});
    if (!head)
        return std::nullopt;
    Details d;
    d.header = *head;
    d.lines = db.fetchall(QStringLiteral("SELECT nom_medicament, quantite, prix_unitaire, date_expiration, sous_total "
                                         "FROM details_facture WHERE facture_id = ? ORDER BY id"),
                          {id});
    return d;
}

int lot_count(Database& db, qint64 id)
{
    return db.scalar(QStringLiteral("SELECT COUNT(*) FROM lots WHERE facture_id = ?"), {id}).toInt();
}

// Returns without a commit when lots still refer to the invoice or when it no longer exists; only
// a completed deletion is journalled and committed.
DeleteOutcome remove(Database& db, const QVariant& user_id, qint64 id)
{
    Transaction tx(db);
    // Counted in the same transaction as the deletes. Removing the invoice would leave these lots
    // pointing to an id that no longer exists.
    if (lot_count(db, id) > 0)
        return DeleteOutcome::HasLots;
    db.execute(QStringLiteral("DELETE FROM details_facture WHERE facture_id = ?"), {id});
    // The row count tells whether the invoice was still there, which saves a separate query
    // beforehand.
    if (db.execute(QStringLiteral("DELETE FROM factures_fournisseur WHERE id = ?"), {id}).rowcount == 0)
        return DeleteOutcome::Missing;
    db.log(user_id, QStringLiteral("DEL_FACTURE"), QStringLiteral("Facture #%1 supprimée").arg(id));
    tx.commit();
    return DeleteOutcome::Deleted;
}

Rows suppliers_by_name(Database& db)
{
    return db.fetchall(QStringLiteral("SELECT id, nom FROM fournisseurs ORDER BY nom, id"));
}

Rows catalogue(Database& db)
{
    return db.fetchall(QStringLiteral("SELECT id, nom, prix_achat FROM medicaments ORDER BY nom, id"));
}

// An exact barcode match wins over a name match. If several products share the barcode, the lowest
// id is returned; for names, the first in alphabetical order is. Blank text finds nothing, since
// as a pattern it would match every product.
std::optional<Row> find_for_scan(Database& db, const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    if (auto r = db.fetchone(
            QStringLiteral("SELECT id, nom, prix_achat FROM medicaments WHERE code_barre = ? ORDER BY id LIMIT 1"),
            {t}))
        return r;
    // Any part of the name, taken literally, case and accents folded on both sides.
    product_search::install_fold_function(db.conn());
    return db.fetchone(QStringLiteral("SELECT id, nom, prix_achat FROM medicaments WHERE apothix_fold(nom) "
                                      "LIKE ? ESCAPE '\\' ORDER BY nom, id LIMIT 1"),
                       {product_search::folded_literal_pattern(t)});
}

// Both values must be filled in; one made only of spaces counts as missing.
bool fiscal_identity_complete(const SettingsManager& settings)
{
    return !settings.get(QStringLiteral("pharmacy_nif")).trimmed().isEmpty() &&
           !settings.get(QStringLiteral("pharmacy_rc")).trimmed().isEmpty();
}

} // namespace factures
