/*
 * Turns distributor documents into supplier invoices, product rows and stock lots of the local
 * database, and keeps the connection settings and the supplier row of the branch. import_invoice
 * validates first, then writes in one transaction: the invoice row, then for each line a product
 * match, a detail row and, when quantity and expiry allow, a lot. The lines share one Matcher, so
 * names are looked up in bulk and a product created by one line is found by the next. bulk_import
 * repeats this per document and turns application errors into counts and messages. ensure_schema
 * has to run before the import functions, as their queries use the columns it adds.
 */
#include "services/upromedic_import.h"

#include "core/bounds.h"
#include "core/secrets.h"
#include "database/database.h"
#include "services/stock.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <charconv>
#include <cmath>

namespace upromedic_import {
namespace {

// Stored in source_api, where it forms the duplicate key together with the document reference.
// With another value, documents already imported would look new.
const QString SOURCE = QStringLiteral("UPROMEDIC");

// For settings kept as readable text; the API key and the password go through
// secrets::read_setting instead. A null or invalid result becomes empty text.
QString plain_setting(Database& db, const char* key)
{
    return db.scalar(QStringLiteral("SELECT value FROM app_settings WHERE key = ?"), {QString::fromLatin1(key)})
        .toString();
}

// REPLACE overwrites an earlier value through the uniqueness of key, so first save and later saves
// take the same path.
void write_setting(Database& db, const char* key, const QString& value)
{
    db.execute(QStringLiteral("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)"),
               {QString::fromLatin1(key), value});
}

// Drops the time and keeps the day as the QDateTime holds it, with no time zone conversion here.
// An invalid date gives empty text.
QString iso_day(const QDateTime& d)
{
    return d.date().toString(Qt::ISODate);
}

// Names a line in error messages by its position, counted from 1, plus at most 60 characters of
// the designation so that a long one cannot swamp the message.
QString line_label(int n, const upromedic::InvoiceLine& l)
{
    const QString name = l.designation.trimmed();
    return name.isEmpty() ? QStringLiteral("ligne %1").arg(n)
                          : QStringLiteral("ligne %1 (« %2 »)").arg(n).arg(name.left(60));
}

// Products of one document, found with one pass over the catalogue instead of one scan per name.
class Matcher {
public:
    // Gathers the distinct folded names without touching the database. The query waits for the
    // first by_name call, so a document whose lines all match by registration number costs no
    // catalogue pass.
    Matcher(Database& db, const QList<upromedic::InvoiceLine>& lines) : m_db(db)
    {
        for (const upromedic::InvoiceLine& l : lines)
            if (!l.designation.isEmpty())
                m_wanted.insert(ascii_lower(l.designation));
    }

    // Finds a product among the names given to the constructor and those added by created().
    // Another name gives nullopt even if the catalogue has it, because the query asked for the
    // wanted names alone.
    std::optional<qint64> by_name(const QString& name)
    {
        if (!m_loaded) {
            m_loaded = true;
            if (!m_wanted.isEmpty()) {
                // One pass in SQLite over the catalogue for every name of the document; lower()
                // folds ASCII letters only, as the match ignores the case of unaccented letters.
                QJsonArray names;
                // The names travel as one JSON array in a single bound parameter, so their number
                // does not run into SQLite's limit on parameters.
                for (const QString& n : m_wanted)
                    names.append(n);
                for (const Row& r : m_db.fetchall(
                         QStringLiteral("SELECT id, lower(nom) FROM medicaments WHERE lower(nom) IN "
                                        "(SELECT value FROM json_each(?)) ORDER BY id"),
                         {QString::fromUtf8(QJsonDocument(names).toJson(QJsonDocument::Compact))})) {
                    // Rows come in ascending id, so keeping the first one per name picks the
                    // lowest id when several products share it. This agrees with the LIMIT 1 query
                    // used when there is no matcher.
                    const QString key = r.value(1).toString();
                    if (!m_names.contains(key))
                        m_names.insert(key, r.value(0).toLongLong());
                }
            }
        }
        const auto it = m_names.constFind(ascii_lower(name));
        return it == m_names.cend() ? std::nullopt : std::optional<qint64>(*it);
    }
    // Makes a product inserted during the import visible to later lines, since the catalogue is
    // not read again. A name already known keeps its first id.
    void created(const QString& name, qint64 id)
    {
        const QString key = ascii_lower(name);
        if (!m_names.contains(key))
            m_names.insert(key, id);
    }

    // Has to fold exactly as SQLite's built-in lower() does, because its results are the keys
    // compared here. QString::toLower would also fold accented letters: "CAFÉ" must become "cafÉ",
    // not "café", or the lookup would miss.
    static QString ascii_lower(QString s)
    {
        for (QChar& c : s)
            if (c >= u'A' && c <= u'Z')
                c = QChar(c.unicode() + 32);
        return s;
    }

private:
    Database& m_db;
    QSet<QString> m_wanted;
    QHash<QString, qint64> m_names;
    // Set before the query and even when there are no names, so the catalogue is read at most once
    // per Matcher.
    bool m_loaded = false;
};

// Tries the registration number first, then the name, and inserts a product when both fail. The
// order matters: a product renamed locally is still recognised by its number. A null matcher means
// one query per name.
qint64 match_or_create(Database& db, const upromedic::InvoiceLine& line, Matcher* matcher)
{
    const QString numreg = line.numero_enregistrement.trimmed();
    if (!numreg.isEmpty()) {
        const QVariant id = db.scalar(
            QStringLiteral("SELECT id FROM medicaments WHERE numero_enregistrement = ? ORDER BY id LIMIT 1"), {numreg});
        if (id.isValid() && !id.isNull())
            return id.toLongLong();
    }
    const QString name = line.designation;
    if (!name.isEmpty()) {
        std::optional<qint64> id;
        if (matcher) {
            id = matcher->by_name(name);
        } else {
            const QVariant v = db.scalar(
                QStringLiteral("SELECT id FROM medicaments WHERE lower(nom) = lower(?) ORDER BY id LIMIT 1"), {name});
            if (v.isValid() && !v.isNull())
                id = v.toLongLong();
        }
        if (id) {
            // Stores the number on the product found by name, so a later line carrying it matches
            // at the first step whatever its designation.
            if (!numreg.isEmpty())
                db.execute(QStringLiteral("UPDATE medicaments SET numero_enregistrement = ? WHERE id = ?"), {numreg, *id});
            return *id;
        }
    }
    // A line without designation still needs a product name, built from the distributor's id: 4821
    // gives "UPROMEDIC #4821".
    const QString nom = name.isEmpty() ? QStringLiteral("UPROMEDIC #") + QString::number(line.id_medicament) : name;
    // A product created without expiry gets a far-off date, while the detail row in import_invoice
    // keeps null for the same line.
    const QString expiry = line.date_peremption ? iso_day(*line.date_peremption) : QStringLiteral("2099-12-31");
    // Quantity starts at 0 because received units are handed to stock::receive_lot afterwards. The
    // public price becomes the selling price and the unit price the purchase price.
    const qint64 id = db.execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, prix_vente, prix_achat, "
                                                "date_expiration, numero_enregistrement) VALUES (?, 0, ?, ?, ?, ?)"),
                                 {nom, line.ppa, line.prix_unitaire, expiry, line.numero_enregistrement})
                          .lastrowid;
    // Unnamed products are not registered, as the name lookup above is skipped for an empty
    // designation.
    if (matcher && !name.isEmpty())
        matcher->created(name, id);
    return id;
}

} // namespace

// Can run at every start: a column is added when table_columns lacks it, and the indexes use IF
// NOT EXISTS. The columns come first because both indexes refer to them.
void ensure_schema(Database& db)
{
    struct Column {
        const char* table;
        const char* name;
    };
    static const Column columns[] = {
        {"fournisseurs", "api_key"},          {"fournisseurs", "source"},
        {"factures_fournisseur", "source_api"}, {"factures_fournisseur", "external_ref"},
        {"medicaments", "numero_enregistrement"},
    };
    Transaction tx(db);
    for (const Column& c : columns) {
        const QString table = QString::fromLatin1(c.table);
        const QString name = QString::fromLatin1(c.name);
        // Names from the fixed list above.
        if (!db.table_columns(table).contains(name))
            db.execute(QStringLiteral("ALTER TABLE ") + table + QStringLiteral(" ADD COLUMN ") + name +
                       QStringLiteral(" TEXT"));
    }
    // Makes the database itself refuse a second row for one source and reference. The WHERE clause
    // leaves out invoices without an external origin, which have null in these columns.
    db.execute(QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS idx_factures_external ON factures_fournisseur "
                              "(source_api, external_ref) WHERE source_api IS NOT NULL AND external_ref IS NOT NULL"));
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_medicaments_numreg ON medicaments(numero_enregistrement)"));
    tx.commit();
}

// Returns what could be read and reports unreadable secrets in problem instead of dropping the
// other fields. If both secrets are unreadable, the password's message is the one shown.
Config read_config(Database& db)
{
    Config c;
    c.filiale_name = plain_setting(db, FILIALE_NAME).trimmed();
    c.username = plain_setting(db, USERNAME).trimmed();
    const secrets::Revealed key = secrets::read_setting(db, QString::fromLatin1(API_KEY));
    const secrets::Revealed pass = secrets::read_setting(db, QString::fromLatin1(PASSWORD));
    c.api_key = key.value;
    c.password = pass.value;
    if (key.unreadable() || pass.unreadable())
        c.problem = QStringLiteral("Identifiants UPROMEDIC illisibles sur ce poste : ") +
                    (pass.unreadable() ? pass.problem : key.problem);
    return c;
}

bool is_configured(Database& db)
{
    return read_config(db).complete();
}

// Checks the input, then writes the four settings and any token reset in one transaction, so a
// failure cannot leave a new user name beside an old key. Throws AppError for a missing branch,
// user name or password.
void save_config(Database& db,
                 const QString& filiale_name,
                 const QString& api_key,
                 const QString& username,
                 const QString& password)
{
    const QString branch = filiale_name.trimmed();
    const QString user = username.trimmed();
    if (branch.isEmpty())
        throw AppError(QStringLiteral("Sélectionnez une filiale."));
    // Read before anything is written: it supplies the password to keep and the old values
    // compared below for the token reset.
    const Config before = read_config(db);
    // An empty field keeps the stored password.
    const QString pass = password.isEmpty() ? before.password : password;
    if (user.isEmpty() || pass.isEmpty())
        throw AppError(QStringLiteral("Username et password requis."));
    const QString stored_key = secrets::protect(api_key);
    const QString stored_pass = secrets::protect(pass);
    Transaction tx(db);
    write_setting(db, FILIALE_NAME, branch);
    write_setting(db, API_KEY, stored_key);
    write_setting(db, USERNAME, user);
    write_setting(db, PASSWORD, stored_pass);
    // A token signed in for another branch or user must not serve this one.
    if (before.filiale_name != branch || before.username != user || before.api_key != api_key)
        upromedic::reset_token_cache(db);
    tx.commit();
}

// Looks the supplier up by its exact trimmed name, lowest id first. An existing row gets the new
// key and source and keeps its id, so invoices linked to it stay attached.
qint64 upsert_filiale_fournisseur(Database& db, const QString& filiale_name, const QString& api_key)
{
    const QString name = filiale_name.trimmed();
    const QString key = secrets::protect(api_key);
    Transaction tx(db);
    const QVariant id = db.scalar(QStringLiteral("SELECT id FROM fournisseurs WHERE nom = ? ORDER BY id LIMIT 1"), {name});
    qint64 out = 0;
    if (id.isValid() && !id.isNull()) {
        out = id.toLongLong();
        db.execute(QStringLiteral("UPDATE fournisseurs SET api_key = ?, source = ? WHERE id = ?"), {key, SOURCE, out});
    } else {
        out = db.execute(QStringLiteral("INSERT INTO fournisseurs (nom, api_key, source) VALUES (?, ?, ?)"),
                         {name, key, SOURCE})
                  .lastrowid;
    }
    tx.commit();
    return out;
}

// For a single line outside a document import; with no matcher, the name is searched directly in
// the catalogue.
qint64 find_or_create_medicament(Database& db, const upromedic::InvoiceLine& line)
{
    return match_or_create(db, line, nullptr);
}

// Uses the same pair as the unique index. import_invoice repeats the check inside its own
// transaction, so calling this first is optional.
bool is_already_imported(Database& db, const QString& reference)
{
    return db
        .fetchone(QStringLiteral("SELECT 1 FROM factures_fournisseur WHERE source_api = ? AND external_ref = ?"),
                  {SOURCE, reference})
        .has_value();
}

// Returns the first problem found, or an empty string when the document can be imported. It reads
// no database, so it can run before any write.
QString validation_error(const upromedic::Invoice& inv)
{
    const QString ref = inv.header.reference;
    if (ref.trimmed().isEmpty())
        return QStringLiteral("Document sans référence : il ne peut pas être importé.");
    if (inv.lines.size() > MAX_LINES)
        return QStringLiteral("Document %1 : %2 lignes, %3 au plus par document.")
            .arg(ref)
            .arg(inv.lines.size())
            .arg(MAX_LINES);
    // Written as a negated range so that NaN is refused too: each comparison with NaN is false,
    // whereas "ttc < 0 || ttc > max" would let it through.
    if (!(inv.header.ttc >= 0 && inv.header.ttc <= bounds::MAX_AMOUNT))
        return QStringLiteral("Document %1 : total TTC invalide (%2).").arg(ref).arg(inv.header.ttc);
    int n = 0;
    for (const upromedic::InvoiceLine& l : inv.lines) {
        ++n;
        // Zero passes: such a line is recorded in the invoice details but yields no lot.
        if (l.quantite < 0)
            return QStringLiteral("Document %1, %2 : quantité négative (%3).").arg(ref, line_label(n, l)).arg(l.quantite);
        if (l.quantite > bounds::MAX_UNITS)
            return QStringLiteral("Document %1, %2 : quantité trop grande (%3, %4 au plus).")
                .arg(ref, line_label(n, l))
                .arg(l.quantite)
                .arg(bounds::MAX_UNITS);
        if (!(l.prix_unitaire >= 0 && l.prix_unitaire <= bounds::MAX_UNIT_PRICE))
            return QStringLiteral("Document %1, %2 : prix unitaire invalide (%3).")
                .arg(ref, line_label(n, l))
                .arg(l.prix_unitaire);
        if (!(l.ppa >= 0 && l.ppa <= bounds::MAX_UNIT_PRICE))
            return QStringLiteral("Document %1, %2 : prix public invalide (%3).").arg(ref, line_label(n, l)).arg(l.ppa);
    }
    return QString();
}

// Gives the shortest text that reads back as the same double, with ".0" added to whole numbers:
// 1200 becomes "1200.0" and 12.5 stays "12.5". Exponent forms, "nan" and "inf" are left as they
// are, since a suffix would spoil them.
QString shortest_decimal(double v)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    QString s = QString::fromLatin1(buf, r.ptr - buf);
    if (!s.contains(u'.') && !s.contains(u'e') && !s.contains(u'n') && !s.contains(u'i'))
        s += QStringLiteral(".0");
    return s;
}

// Imports one document entirely or not at all. A known reference is a normal result with status
// "skipped" and the existing invoice id; invalid content or a vanished supplier throws AppError.
QVariantMap import_invoice(Database& db,
                           const upromedic::Invoice& inv,
                           qint64 fournisseur_id,
                           const QVariant& user_id)
{
    const QString ref = inv.header.reference;
    const QString error = validation_error(inv);
    if (!error.isEmpty())
        throw AppError(error);

    Transaction tx(db);
    const QVariant existing = db.scalar(
        QStringLiteral("SELECT id FROM factures_fournisseur WHERE source_api = ? AND external_ref = ? LIMIT 1"),
        {SOURCE, ref});
    // Leaves without commit, as nothing has been written at this point.
    if (existing.isValid() && !existing.isNull())
        return {{QStringLiteral("status"), QStringLiteral("skipped")},
                {QStringLiteral("reason"), QStringLiteral("duplicate")},
                {QStringLiteral("facture_id"), existing.toLongLong()},
                {QStringLiteral("reference"), ref}};
    if (!db.fetchone(QStringLiteral("SELECT 1 FROM fournisseurs WHERE id = ?"), {fournisseur_id}))
        throw AppError(QStringLiteral("Ce fournisseur n'existe plus : il a été supprimé entre-temps."));

    const QString echeance = inv.header.echeance ? iso_day(*inv.header.echeance) : QStringLiteral("N/A");
    const QString remarques = QStringLiteral("Import UPROMEDIC · %1 lignes · échéance %2")
                                  .arg(inv.header.nombre_lignes)
                                  .arg(echeance);
    // The invoice row precedes the lines because they need its id. Its total is the header's TTC,
    // not a sum of the lines, and any document type other than "1" is stored as "Facture".
    const qint64 facture_id =
        db.execute(QStringLiteral("INSERT INTO factures_fournisseur (fournisseur_id, numero_facture, date_facture, "
                                  "montant_total, statut, remarques, user_id, source_api, external_ref) "
                                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                   {fournisseur_id, ref, iso_day(inv.header.date), inv.header.ttc,
                    inv.header.is_bl() ? QStringLiteral("BL") : QStringLiteral("Facture"), remarques,
                    user_id.isNull() ? QVariant() : user_id, SOURCE, ref})
            .lastrowid;

    // Products that exist before the document: what the lines add is counted as created.
    const qint64 last_existing = db.scalar(QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM medicaments")).toLongLong();
    // A set, so a new product on several lines counts once. With a highest id of 120 beforehand,
    // lines giving 121, 121 and 57 count as one created product.
    QSet<qint64> created;
    Matcher matcher(db, inv.lines);
    int lots = 0;
    for (const upromedic::InvoiceLine& l : inv.lines) {
        const qint64 med = match_or_create(db, l, &matcher);
        if (med > last_existing)
            created.insert(med);
        const QVariant expiry = l.date_peremption ? QVariant(iso_day(*l.date_peremption)) : QVariant();
        // Keeps the designation as the distributor sent it, even when the matched product has
        // another name. The subtotal is unit price times quantity: 125.5 × 4 gives 502.
        db.execute(QStringLiteral("INSERT INTO details_facture (facture_id, medicament_id, nom_medicament, quantite, "
                                  "prix_unitaire, date_expiration, sous_total) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                   {facture_id, med, l.designation, l.quantite, l.prix_unitaire, expiry, l.sous_total()});
        // A lot needs both units and an expiry date; other lines stay in the invoice details
        // without entering stock here.
        if (l.quantite > 0 && l.date_peremption) {
            const QString lot = l.lot.trimmed();
            // The quantity is narrowed to int after validation_error has bounded it. A lot is
            // counted when receive_lot returns a positive value.
            if (stock::receive_lot(db, med, int(l.quantite), l.prix_unitaire, expiry.toString(), fournisseur_id,
                                   facture_id, lot.isEmpty() ? QString() : QStringLiteral("Lot ") + lot) > 0)
                ++lots;
        }
    }
    // Logged before the commit, so the entry belongs to the same transaction as the import.
    // Without a user, no entry is written.
    if (!user_id.isNull())
        db.log(user_id, QStringLiteral("upromedic.import"),
               QStringLiteral("facture %1 · %2 lignes · %3 nouveaux médicaments · TTC %4")
                   .arg(ref)
                   .arg(inv.lines.size())
                   .arg(created.size())
                   .arg(shortest_decimal(inv.header.ttc)));
    tx.commit();
    return {{QStringLiteral("status"), QStringLiteral("imported")},
            {QStringLiteral("facture_id"), facture_id},
            {QStringLiteral("reference"), ref},
            {QStringLiteral("lines_imported"), int(inv.lines.size())},
            {QStringLiteral("lots_created"), lots},
            {QStringLiteral("medicaments_created"), int(created.size())},
            {QStringLiteral("ttc"), inv.header.ttc}};
}

// Each document is imported in its own call, so a failed one does not undo those before it. A
// reference that occurs twice in the list is imported once, then skipped. Exceptions outside the
// three caught types end the run.
QVariantMap bulk_import(Database& db,
                        const QList<upromedic::Invoice>& invoices,
                        qint64 fournisseur_id,
                        const QVariant& user_id,
                        const ProgressFn& progress)
{
    int imported = 0, skipped = 0, failed = 0;
    QStringList failures;
    const int total = int(invoices.size());
    for (int i = 0; i < total; ++i) {
        const QString ref = invoices.at(i).header.reference;
        QString text;
        try {
            const QVariantMap r = import_invoice(db, invoices.at(i), fournisseur_id, user_id);
            if (r.value(QStringLiteral("status")).toString() == u"skipped") {
                ++skipped;
                text = QStringLiteral("⊘ ") + ref + QStringLiteral(" (déjà importée)");
            } else {
                ++imported;
                text = QStringLiteral("✓ ") + ref;
            }
        } catch (const upromedic::UpromedicError& e) {
            // UpromedicError derives from AppError, so its handler has to stand before the general
            // one or its kind would be lost. The progress text names the kind of error; the full
            // message goes to failures.
            ++failed;
            failures << ref + QStringLiteral(": ") + e.message();
            text = QStringLiteral("✗ ") + ref + QStringLiteral(": ") + upromedic::kind_name(e);
        } catch (const DbError& e) {
            ++failed;
            failures << ref + QStringLiteral(": ") + e.message();
            text = QStringLiteral("✗ ") + ref + QStringLiteral(": DbError");
        } catch (const AppError& e) {
            ++failed;
            failures << ref + QStringLiteral(": ") + e.message();
            text = QStringLiteral("✗ ") + ref + QStringLiteral(": AppError");
        }
        // Called after success, skip and failure alike, counting from 1, so the last call reports
        // total of total.
        if (progress)
            progress(i + 1, total, text);
    }
    return {{QStringLiteral("total"), total},
            {QStringLiteral("imported"), imported},
            {QStringLiteral("skipped"), skipped},
            {QStringLiteral("failed"), failed},
            {QStringLiteral("failures"), failures}};
}

} // namespace upromedic_import
