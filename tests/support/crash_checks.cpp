/*
 * Fills a database with known stock and settings, then judges what a killed child process left in
 * it. prepare() returns a Baseline of counts taken before the child's first write, and problems()
 * subtracts it later, so both must be given the same database. problems() compares tables with
 * each other and with the journal, while lost_acknowledgements() compares them with the lines the
 * child printed. admin_check() adds the verdict of a separate program. These checks return text
 * and leave an empty result when nothing is wrong, so one run can list several findings.
 */
#include "support/crash_checks.h"

#include "config.h"
#include "core/settings.h"
#include "database/database.h"
#include "database/schema.h"
#include "services/dettes.h"
#include "support/pos_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QProcess>
#include <QProcessEnvironment>
#include <cmath>

namespace crashcheck {

namespace {

// Actions whose baseline count problems() takes off before comparing. An action named in its table
// of journalled writes has to be here too, or entries logged during prepare() would be counted as
// the child's.
const QStringList JOURNALLED = {
    QStringLiteral("VENTE"),         QStringLiteral("RETOUR"),        QStringLiteral("VENTE_ANNULEE"),
    QStringLiteral("VENTE_REGLEE"),  QStringLiteral("SHIFT_OPEN"),    QStringLiteral("SHIFT_CLOSE"),
    QStringLiteral("DETTE"),         QStringLiteral("DEL_DETTE"),     QStringLiteral("PAY_DETTE"),
    QStringLiteral("ADD_FACTURE"),   QStringLiteral("ORDONNANCE_NEW"), QStringLiteral("ADD_CLIENT"),
    QStringLiteral("T_DEBT_DELETED"), QStringLiteral("T_PAYMENT_DELETED"), QStringLiteral("upromedic.import"),
};

int count(Database& db, const QString& sql, const QVariantList& params = {})
{
    return db.scalar(sql, params).toInt();
}

// Counts the rows of a table whose id has no insert entry in the outbox. The name is used twice:
// joined into the SQL, because an identifier cannot be a bound parameter, and bound as the value
// that table_name must equal.
int uncaptured_rows(Database& db, const QString& table)
{
    // Table names come from the schema's own fixed list.
    return count(db, QStringLiteral("SELECT COUNT(*) FROM ") + table +
                         QStringLiteral(" WHERE id NOT IN (SELECT row_pk FROM sync_outbox WHERE table_name = ? AND "
                                        "op = 'I')"),
                 {table});
}

// Entries per action. An action that was not logged has no key, so callers read with value(),
// which gives 0.
QHash<QString, int> journal_counts(Database& db)
{
    QHash<QString, int> out;
    for (const Row& r : db.fetchall(QStringLiteral("SELECT action, COUNT(*) FROM activity_log GROUP BY action")))
        out.insert(r.value(0).toString(), r.value(1).toInt());
    return out;
}

} // namespace

// The counts for the Baseline are read last, after the set-up has done its own writes, so whatever
// those writes logged or left outside the outbox is not held against the child. Moving a write
// below them would make problems() report it.
Baseline prepare(Database& db, int units)
{
    SettingsManager settings(db);
    settings.set(QStringLiteral("loyalty_enabled"), QStringLiteral("1"));
    settings.set(QStringLiteral("loyalty_earn_da"), QStringLiteral("50"));
    testsupport::add_client(db, QStringLiteral("Patient X"), 0);
    db.execute(QStringLiteral("INSERT INTO fournisseurs (nom) VALUES ('Grossiste')"));
    for (int i = 0; i < PRODUCTS; ++i) {
        // Each product gets its own name, "Produit 0", "Produit 1" and so on. problems() finds
        // products by name when it reads debt baskets, so two products with one name would mix up
        // their counts.
        const qint64 id = testsupport::add_product(db, QStringLiteral("Produit %1").arg(i), 10.0 + i * 3.35, 5.0, 0);
        // Several lots per product so a sale walks across lots.
        for (int lot = 0; lot < 4; ++lot)
            db.execute(QStringLiteral("INSERT INTO lots (medicament_id, quantite, date_expiration) VALUES (?, ?, ?)"),
                       {id, units / 4, QStringLiteral("2030-0%1-01").arg(lot + 1)});
        // The division is done first so that the count equals the sum of the lots. With units = 10
        // each lot holds 10 / 4 = 2 and the product 2 * 4 = 8, not 10. The Baseline stores the
        // same rounded figure as the starting stock.
        db.execute(QStringLiteral("UPDATE medicaments SET quantite = ? WHERE id = ?"), {units / 4 * 4, id});
    }
    Baseline b;
    b.units_per_product = units / 4 * 4;
    b.journal = journal_counts(db);
    b.clients = count(db, QStringLiteral("SELECT COUNT(*) FROM clients"));
    for (const QString& t : schema::syncable_tables())
        b.uncaptured.insert(t, uncaptured_rows(db, t));
    return b;
}

// Opens the file read-only, so checking does not alter what the crash left. Findings are added to
// a list instead of stopping at the first, since one torn write can show up in several checks at
// once.
QStringList problems(const QString& db_path, const Baseline& base)
{
    // SQLite's integrity and foreign-key checks and the program's own stock checks are apothix-admin
    // check's (admin_check), which every caller runs as well.
    Database db(db_path, Database::Mode::ReadOnly);
    QStringList problems;

    // Journal rows, one per write of each kind.
    QHash<QString, int> journal = journal_counts(db);
    // Leaves only what was logged since prepare(): an action counted 3 times then and 5 times now
    // becomes 2. The index operator creates a missing action at 0, so one that was never logged
    // stays at 0.
    for (const QString& a : JOURNALLED)
        journal[a] -= base.journal.value(a);
    // Each entry pairs a count of rows with the action that must have been logged as often.
    // Deleted debts and payments are gone from their tables, so their T_ journal rows are added
    // back. Settled sales are worked out from sales logged as "En instance" less those still
    // waiting or cancelled: 5 logged, 1 waiting and 1 cancelled give 3. That sum takes every
    // cancelled sale as one that began waiting.
    const struct {
        const char* what;
        QString rows;
        const char* action;
    } journalled[] = {
        {"sales with lines",
         QStringLiteral("SELECT COUNT(*) FROM ventes WHERE type_vente <> 'Retour' AND id IN (SELECT vente_id FROM "
                        "details_vente)"),
         "VENTE"},
        {"refunds", QStringLiteral("SELECT COUNT(*) FROM ventes WHERE type_vente = 'Retour'"), "RETOUR"},
        {"cancelled sales", QStringLiteral("SELECT COUNT(*) FROM ventes WHERE statut = 'Annulée'"), "VENTE_ANNULEE"},
        {"settled sales",
         QStringLiteral("SELECT (SELECT COUNT(*) FROM activity_log WHERE action = 'VENTE' AND details LIKE "
                        "'%| En instance') - (SELECT COUNT(*) FROM ventes WHERE statut IN ('En instance', "
                        "'Annulée'))"),
         "VENTE_REGLEE"},
        {"shifts", QStringLiteral("SELECT COUNT(*) FROM caisse_shifts"), "SHIFT_OPEN"},
        {"closed shifts", QStringLiteral("SELECT COUNT(*) FROM caisse_shifts WHERE statut = 'Fermé'"), "SHIFT_CLOSE"},
        {"debts", QStringLiteral("SELECT (SELECT COUNT(*) FROM dettes) + (SELECT COUNT(*) FROM activity_log WHERE "
                                 "action = 'T_DEBT_DELETED')"),
         "DETTE"},
        {"deleted debts", QStringLiteral("SELECT COUNT(*) FROM activity_log WHERE action = 'T_DEBT_DELETED'"),
         "DEL_DETTE"},
        {"debt payments",
         QStringLiteral("SELECT (SELECT COUNT(*) FROM paiements_dette) + (SELECT COUNT(*) FROM activity_log WHERE "
                        "action = 'T_PAYMENT_DELETED')"),
         "PAY_DETTE"},
        {"supplier invoices",
         QStringLiteral("SELECT COUNT(*) FROM factures_fournisseur WHERE COALESCE(remarques, '') NOT LIKE "
                        "'Import UPROMEDIC%'"),
         "ADD_FACTURE"},
        {"distributor documents",
         QStringLiteral("SELECT COUNT(*) FROM factures_fournisseur WHERE remarques LIKE 'Import UPROMEDIC%'"),
         "upromedic.import"},
        {"prescriptions", QStringLiteral("SELECT COUNT(*) FROM ordonnances"), "ORDONNANCE_NEW"},
        {"clients", QStringLiteral("SELECT COUNT(*) - %1 FROM clients").arg(base.clients), "ADD_CLIENT"},
    };
    // Compared for equality, so both a write without its journal row and a journal row without its
    // write are reported.
    for (const auto& j : journalled) {
        const int rows = count(db, j.rows);
        const int logged = journal.value(QString::fromUtf8(j.action));
        if (rows != logged)
            problems << QStringLiteral("%1: %2 written, %3 journalled").arg(QString::fromUtf8(j.what)).arg(rows).arg(logged);
    }

    // Whole sales: the lines make the total less the loyalty discount (the child uses no promotion).
    for (const Row& r : db.fetchall(QStringLiteral(
             "SELECT v.id, v.total, v.remise_totale, s.lines FROM ventes v JOIN (SELECT vente_id, SUM(sous_total) AS "
             "lines FROM details_vente GROUP BY vente_id) s ON s.vente_id = v.id WHERE v.type_vente <> 'Retour'")))
        if (std::abs(r.value(1).toDouble() + r.value(2).toDouble() - r.value(3).toDouble()) > 0.005)
            problems << QStringLiteral("sale %1: total %2 + discount %3, lines %4")
                            .arg(r.value(0).toString(), r.value(1).toString(), r.value(2).toString(),
                                 r.value(3).toString());
    // No sale line refunded beyond what it sold.
    for (const Row& r : db.fetchall(QStringLiteral(
             "WITH sold AS (SELECT d.vente_id, d.medicament_id, SUM(d.quantite) AS q FROM details_vente d JOIN ventes v "
             "ON v.id = d.vente_id WHERE v.type_vente <> 'Retour' GROUP BY 1, 2), "
             "back AS (SELECT r.vente_origine_id AS vente_id, rd.medicament_id, -SUM(rd.quantite) AS q FROM "
             "details_vente rd JOIN ventes r ON r.id = rd.vente_id WHERE r.vente_origine_id IS NOT NULL GROUP BY 1, 2) "
             "SELECT s.vente_id, s.medicament_id, s.q, b.q FROM sold s JOIN back b ON b.vente_id = s.vente_id AND "
             "b.medicament_id = s.medicament_id")))
        if (r.value(3).toInt() > r.value(2).toInt())
            problems << QStringLiteral("sale %1: product %2 refunded %3 of %4")
                            .arg(r.value(0).toString(), r.value(1).toString(), r.value(3).toString(),
                                 r.value(2).toString());
    // The query counts open shifts over the whole table and does not look at the cashier, so this
    // rule holds only while the child works as a single one.
    if (count(db, QStringLiteral("SELECT COUNT(*) FROM caisse_shifts WHERE statut = 'Ouvert'")) > 1)
        problems << QStringLiteral("two open shifts for one cashier");
    // Only NULL is refused here. A shift closed with 0 expected or 0 counted is complete.
    if (count(db, QStringLiteral("SELECT COUNT(*) FROM caisse_shifts WHERE statut = 'Fermé' AND (expected_cash IS "
                                 "NULL OR counted_cash IS NULL OR closed_at IS NULL)")) > 0)
        problems << QStringLiteral("a closed shift without its figures");

    // Whole invoices (their lines and one lot per product line) and prescriptions.
    for (const Row& r : db.fetchall(QStringLiteral(
             "SELECT f.id, f.montant_total, COALESCE(d.n, 0), COALESCE(d.total, 0), COALESCE(d.products, 0), "
             "COALESCE(l.n, 0) FROM factures_fournisseur f LEFT JOIN (SELECT facture_id, COUNT(*) AS n, "
             "SUM(sous_total) AS total, COUNT(medicament_id) AS products FROM details_facture GROUP BY facture_id) d "
             "ON d.facture_id = f.id LEFT JOIN (SELECT facture_id, COUNT(*) AS n FROM lots WHERE facture_id IS NOT "
             "NULL GROUP BY facture_id) l ON l.facture_id = f.id")))
        if (r.value(2).toInt() == 0 || r.value(4).toInt() != r.value(5).toInt() ||
            std::abs(r.value(1).toDouble() - r.value(3).toDouble()) > 0.005)
            problems << QStringLiteral("invoice %1: total %2, %3 lines for %4, %5 product lines, %6 lots")
                            .arg(r.value(0).toString(), r.value(1).toString(), r.value(2).toString(),
                                 r.value(3).toString(), r.value(4).toString(), r.value(5).toString());
    // An e-invoice file never names an invoice that is not stored.
    QSet<QString> numbers;
    // Invoice numbers are gathered once so that each file below costs a set lookup and not a
    // query.
    for (const Row& r : db.fetchall(QStringLiteral("SELECT numero_facture FROM factures_fournisseur")))
        numbers.insert(r.value(0).toString());
    // The directory comes from this process's configuration, not from db_path, so the two must
    // belong to the same base directory. The check goes one way: an invoice without a file is not
    // reported. Only the last suffix is cut from the name, so "A.12.json" is looked up as "A.12".
    const QDir files(config::data_dir() + QStringLiteral("/e_facture"));
    for (const QString& name : files.entryList({QStringLiteral("*.json")}, QDir::Files))
        if (!numbers.contains(QFileInfo(name).completeBaseName()))
            problems << QStringLiteral("e-invoice %1 without its invoice").arg(name);
    // A prescription stands with every line its journal row counts.
    QHash<qint64, QString> prescribed;
    for (const Row& r : db.fetchall(QStringLiteral("SELECT details FROM activity_log WHERE action = 'ORDONNANCE_NEW'"))) {
        const QString d = r.value(0).toString();
        // Takes the id between the first character and the first space. For a text starting "#12 "
        // the space is at index 3, so mid(1, 2) gives "12". Were an id logged twice, the later row
        // read would replace the earlier.
        prescribed.insert(d.mid(1, d.indexOf(QLatin1Char(' ')) - 1).toLongLong(), d);
    }
    for (const Row& r : db.fetchall(QStringLiteral(
             "SELECT o.id, COALESCE(l.n, 0) FROM ordonnances o LEFT JOIN (SELECT ordonnance_id, COUNT(*) AS n FROM "
             "ordonnance_lignes GROUP BY ordonnance_id) l ON l.ordonnance_id = o.id"))) {
        // A prescription with no journal row gets an empty text here, which cannot end with the
        // line count, so it is reported as well. One with 3 lines needs a text ending in "| 3
        // lignes". The left join keeps prescriptions that have no lines, which would otherwise
        // drop out unseen.
        const QString journalled = prescribed.value(r.value(0).toLongLong());
        if (r.value(1).toInt() == 0 || !journalled.endsWith(QStringLiteral("| %1 lignes").arg(r.value(1).toInt())))
            problems << QStringLiteral("prescription %1: %2 lines, journal « %3 »")
                            .arg(r.value(0).toString(), r.value(1).toString(), journalled);
    }
    // Debts: paid and remaining add up, and the payments are within what was paid.
    for (const Row& r : db.fetchall(QStringLiteral(
             "SELECT d.id, d.montant_total, d.montant_paye, d.montant_restant, d.statut, COALESCE(p.total, 0) FROM "
             "dettes d LEFT JOIN (SELECT dette_id, SUM(montant) AS total FROM paiements_dette GROUP BY dette_id) p ON "
             "p.dette_id = d.id")))
        if (std::abs(r.value(1).toDouble() - r.value(2).toDouble() - r.value(3).toDouble()) > 0.005 ||
            r.value(5).toDouble() > r.value(2).toDouble() + 0.005 ||
            (r.value(4).toString() == dettes::SOLDEE) != (r.value(3).toDouble() < 0.005))
            problems << QStringLiteral("debt %1: total %2, paid %3, left %4, %5, payments %6")
                            .arg(r.value(0).toString(), r.value(1).toString(), r.value(2).toString(),
                                 r.value(3).toString(), r.value(4).toString(), r.value(5).toString());

    // Each product's count: its start, plus what invoices received, less what sales, refunds and
    // debts (live or deleted) took; its lots hold exactly its count.
    QHash<QString, qint64> by_name;
    // Baskets name products by nom while the stock query works by id, so this map translates. A
    // name that is not found gives id 0, and its units are then missing from the product they were
    // taken from.
    for (const Row& r : db.fetchall(QStringLiteral("SELECT id, nom FROM medicaments")))
        by_name.insert(r.value(1).toString(), r.value(0).toLongLong());
    QHash<qint64, qint64> on_credit;
    // Adds up the units that debts took, per product. A basket that does not parse counts as
    // empty, so stock it took appears below as a difference in the product's count.
    const auto add_basket = [&](const QString& json) {
        for (const auto& item : dettes::parse_basket(json).value_or(QList<dettes::BasketItem>{}))
            on_credit[by_name.value(item.nom)] += item.qte;
    };
    for (const Row& r : db.fetchall(QStringLiteral("SELECT details_panier FROM dettes")))
        add_basket(r.value(0).toString());
    // The journal row of a deleted debt holds the id, a space and then the basket. section(' ', 1)
    // keeps everything after the first space, including spaces inside the basket.
    for (const Row& r :
         db.fetchall(QStringLiteral("SELECT details FROM activity_log WHERE action = 'T_DEBT_DELETED'")))
        add_basket(r.value(0).toString().section(QLatin1Char(' '), 1));
    // Each movement is summed in its own subquery before the join. Joining the raw rows would
    // multiply them: a product with 4 lots and 3 sale lines would give 12 rows and inflate both
    // sums. Cancelled sales are left out, as their stock must be back.
    for (const Row& r : db.fetchall(QStringLiteral(
             "SELECT m.id, m.quantite, COALESCE(l.n, 0), COALESCE(s.n, 0), COALESCE(f.n, 0) FROM medicaments m "
             "LEFT JOIN (SELECT medicament_id, SUM(quantite) AS n FROM lots GROUP BY medicament_id) l ON "
             "l.medicament_id = m.id LEFT JOIN (SELECT d.medicament_id, SUM(d.quantite) AS n FROM details_vente d "
             "JOIN ventes v ON v.id = d.vente_id WHERE v.statut <> 'Annulée' GROUP BY d.medicament_id) s ON "
             "s.medicament_id = m.id LEFT JOIN (SELECT medicament_id, SUM(quantite) AS n FROM details_facture GROUP "
             "BY medicament_id) f ON f.medicament_id = m.id"))) {
        const qint64 id = r.value(0).toLongLong();
        const qint64 on_hand = r.value(1).toLongLong();
        if (on_hand != r.value(2).toLongLong())
            problems << QStringLiteral("product %1: count %2, lots %3").arg(id).arg(on_hand).arg(r.value(2).toLongLong());
        // Refund lines carry negative quantities, so taking off the net of sales also puts refunds
        // back. Starting at 400 with 50 received, a net 30 sold and 5 on credit, the count must be
        // 400 + 50 - 30 - 5 = 415.
        const qint64 expected =
            base.units_per_product + r.value(4).toLongLong() - r.value(3).toLongLong() - on_credit.value(id);
        if (on_hand != expected)
            problems << QStringLiteral("product %1: count %2, start and movements give %3").arg(id).arg(on_hand).arg(expected);
    }

    // Points: each client's balance is what their sales earned less what they spent.
    for (const Row& r : db.fetchall(QStringLiteral(
             "SELECT c.id, c.points_fidelite, COALESCE(v.n, 0) FROM clients c LEFT JOIN (SELECT client_id, "
             "SUM(points_gagnes - points_utilises) AS n FROM ventes WHERE client_id IS NOT NULL GROUP BY client_id) v "
             "ON v.client_id = c.id")))
        if (r.value(1).toLongLong() != r.value(2).toLongLong())
            problems << QStringLiteral("client %1: %2 points, sales give %3")
                            .arg(r.value(0).toString(), r.value(1).toString(), r.value(2).toString());

    // The outbox: one insert row per captured row, and a delete row per deleted debt.
    for (const QString& t : schema::syncable_tables())
        if (const int missing = uncaptured_rows(db, t) - base.uncaptured.value(t))
            problems << QStringLiteral("%1: %2 rows without their outbox row").arg(t).arg(missing);
    // Applies only when debts are among the synchronised tables, since otherwise no outbox rows
    // are expected for them. It compares totals, not the ids of the deleted debts.
    if (schema::syncable_tables().contains(QStringLiteral("dettes")) &&
        count(db, QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'dettes' AND op = 'D'")) !=
            count(db, QStringLiteral("SELECT COUNT(*) FROM activity_log WHERE action = 'T_DEBT_DELETED'")))
        problems << QStringLiteral("deleted debts and their outbox rows differ");
    db.close_all_connections();
    return problems;
}

// Loads the tables into maps, closes the database and then tests each printed line against the
// maps, so a long output does not cost a query per line. A line is returned as printed when its
// write is missing.
QStringList lost_acknowledgements(const QString& db_path, const QByteArrayList& output)
{
    Database db(db_path, Database::Mode::ReadOnly);
    // The first column becomes the key and the second the text to compare. Queries that select ''
    // as the second column serve only to tell whether the id exists.
    const auto load = [&db](const char* sql) {
        QHash<qint64, QString> out;
        for (const Row& r : db.fetchall(QString::fromUtf8(sql)))
            out.insert(r.value(0).toLongLong(), r.value(1).toString());
        return out;
    };
    // Everything the acknowledgements name, read once: id -> what the acknowledgement checks.
    const auto sales = load("SELECT v.id, v.statut || '|' || COALESCE(d.n, 0) FROM ventes v LEFT JOIN (SELECT "
                            "vente_id, COUNT(*) AS n FROM details_vente GROUP BY vente_id) d ON d.vente_id = v.id");
    const auto debts = load("SELECT id, '' FROM dettes");
    const auto payments = load("SELECT id, '' FROM paiements_dette");
    const auto invoices = load("SELECT facture_id, COUNT(*) FROM details_facture GROUP BY facture_id");
    const auto prescriptions = load("SELECT ordonnance_id, COUNT(*) FROM ordonnance_lignes GROUP BY ordonnance_id");
    const auto shifts = load("SELECT id, statut FROM caisse_shifts");
    const auto phones = load("SELECT id, CAST(telephone AS INTEGER) FROM clients");
    // A debt or payment that was acknowledged and later deleted is not lost. Its journal row
    // starts with the id, and the text before the first space is collected here so that such an
    // acknowledgement still passes.
    QSet<qint64> deleted_debts;
    QSet<qint64> deleted_payments;
    for (const Row& r : db.fetchall(QStringLiteral("SELECT action, details FROM activity_log WHERE action IN "
                                                   "('T_DEBT_DELETED', 'T_PAYMENT_DELETED')")))
        (r.value(0).toString() == QLatin1String("T_DEBT_DELETED") ? deleted_debts : deleted_payments)
            .insert(r.value(1).toString().section(QLatin1Char(' '), 0, 0).toLongLong());
    db.close_all_connections();

    QStringList lost;
    // Keeps the highest number acknowledged per client, because each edit overwrites the one
    // before. After acknowledgements of 5 and 7, a stored 6 means a lost write, while a stored 9
    // is fine: the child may die between committing an edit and printing its line.
    QHash<qint64, qint64> acked_phones;
    for (const QByteArray& raw : output) {
        const QList<QByteArray> f = raw.trimmed().split(' ');
        // Skips output that is not an acknowledgement and lines too short to name an id. The size
        // test must come first, as at() requires a valid index; the optional fourth field is read
        // with value(), which gives an empty one when absent.
        if (f.size() < 3 || f.at(0) != "A")
            continue;
        const QByteArray kind = f.at(1);
        const qint64 id = f.at(2).toLongLong();
        const QString value = QString::fromUtf8(f.value(3));
        const QString sale = sales.value(id);
        // Starts as true, so a kind not listed below is accepted without a check. Client lines
        // also leave it true: they are only collected here and judged after the loop.
        bool ok = true;
        // Sales and refunds share one table and one map. The map's text is the status, a bar and
        // the line count, such as "Validée|3", so the part after the bar must equal the count the
        // child printed.
        if (kind == "sale" || kind == "refund")
            ok = sales.contains(id) && sale.section(QLatin1Char('|'), 1) == value;
        else if (kind == "debt")
            ok = debts.contains(id) || deleted_debts.contains(id);
        else if (kind == "debt_deleted")
            ok = !debts.contains(id);
        else if (kind == "payment")
            ok = payments.contains(id) || deleted_payments.contains(id);
        else if (kind == "invoice")
            ok = invoices.value(id) == value;
        else if (kind == "prescription")
            ok = prescriptions.value(id) == value;
        else if (kind == "client")
            acked_phones[id] = std::max(acked_phones.value(id), value.toLongLong());
        else if (kind == "shift")
            ok = shifts.contains(id);
        else if (kind == "shift_closed")
            ok = shifts.value(id) == QStringLiteral("Fermé");
        else if (kind == "cancelled")
            ok = sale.startsWith(QStringLiteral("Annulée|"));
        else if (kind == "settled")
            ok = sale.startsWith(QStringLiteral("Validée|"));
        if (!ok)
            lost << QString::fromUtf8(raw.trimmed());
    }
    // A client edit acknowledged is there, or a later one.
    for (auto it = acked_phones.cbegin(); it != acked_phones.cend(); ++it)
        if (!phones.contains(it.key()) || phones.value(it.key()).toLongLong() < it.value())
            lost << QStringLiteral("A client %1 %2").arg(it.key()).arg(it.value());
    return lost;
}

QString admin_check(const QString& home)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set in the environment handed to the new process only; this process keeps its own base
    // directory.
    env.insert(QStringLiteral("APOTHIX_HOME"), home);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(APOTHIX_BIN_DIR "/apothix-admin"), {QStringLiteral("check")});
    // Waits up to two minutes. The result is also false when the program could not be started, so
    // that case gives the same message. A process still running is killed when p goes out of
    // scope.
    if (!p.waitForFinished(120000))
        return QStringLiteral("apothix-admin check did not finish");
    const QString out = QString::fromUtf8(p.readAll());
    // The exit code means something only after a normal exit, so a crash of the tool is tested for
    // first.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("apothix-admin check: ") + out.simplified();
    return {};
}

// Opens in append mode so that several tests can add to one file. Without the variable nothing is
// written, and a file that cannot be opened is passed over, so reporting does not make a test
// fail.
void report(const QString& name, qint64 number)
{
    const QByteArray path = qgetenv("APOTHIX_RELIABILITY_REPORT");
    if (path.isEmpty())
        return;
    QFile f(QString::fromLocal8Bit(path));
    if (f.open(QIODevice::Append | QIODevice::Text))
        f.write(name.toUtf8() + '|' + QByteArray::number(number) + '\n');
}

int env_int(const char* name, int fallback)
{
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    // The fallback serves both an unset variable and one that is not an integer. A value of "0" is
    // a valid number and is returned as 0.
    return ok ? v : fallback;
}

} // namespace crashcheck
