#include "support/crash_checks.h"

#include "config.h"
#include "core/settings.h"
#include "database/check.h"
#include "database/database.h"
#include "database/schema.h"
#include "services/dettes.h"
#include "support/pos_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QProcessEnvironment>
#include <cmath>

namespace crashcheck {

namespace {

const QStringList JOURNALLED = {
    QStringLiteral("VENTE"),         QStringLiteral("RETOUR"),        QStringLiteral("VENTE_ANNULEE"),
    QStringLiteral("VENTE_REGLEE"),  QStringLiteral("SHIFT_OPEN"),    QStringLiteral("SHIFT_CLOSE"),
    QStringLiteral("DETTE"),         QStringLiteral("DEL_DETTE"),     QStringLiteral("PAY_DETTE"),
    QStringLiteral("ADD_FACTURE"),   QStringLiteral("ORDONNANCE_NEW"), QStringLiteral("ADD_CLIENT"),
    QStringLiteral("T_DEBT_DELETED"), QStringLiteral("T_PAYMENT_DELETED"),
};

int count(Database& db, const QString& sql, const QVariantList& params = {})
{
    return db.scalar(sql, params).toInt();
}

int uncaptured_rows(Database& db, const QString& table)
{
    // Table names come from the schema's own fixed list.
    return count(db, QStringLiteral("SELECT COUNT(*) FROM ") + table +
                         QStringLiteral(" x WHERE NOT EXISTS (SELECT 1 FROM sync_outbox o WHERE o.table_name = ? AND "
                                        "o.op = 'I' AND o.row_pk = x.id)"),
                 {table});
}

QHash<QString, int> journal_counts(Database& db)
{
    QHash<QString, int> out;
    for (const Row& r : db.fetchall(QStringLiteral("SELECT action, COUNT(*) FROM activity_log GROUP BY action")))
        out.insert(r.value(0).toString(), r.value(1).toInt());
    return out;
}

} // namespace

Baseline prepare(Database& db)
{
    SettingsManager settings(db);
    settings.set(QStringLiteral("loyalty_enabled"), QStringLiteral("1"));
    settings.set(QStringLiteral("loyalty_earn_da"), QStringLiteral("50"));
    testsupport::add_client(db, QStringLiteral("Patient X"), 0);
    db.execute(QStringLiteral("INSERT INTO fournisseurs (nom) VALUES ('Grossiste')"));
    for (int i = 0; i < PRODUCTS; ++i) {
        const qint64 id = testsupport::add_product(db, QStringLiteral("Produit %1").arg(i), 10.0 + i * 3.35, 5.0, 0);
        // Several lots per product so a sale walks across lots.
        for (int lot = 0; lot < 4; ++lot)
            db.execute(QStringLiteral("INSERT INTO lots (medicament_id, quantite, date_expiration) VALUES (?, ?, ?)"),
                       {id, UNITS_PER_PRODUCT / 4, QStringLiteral("2030-0%1-01").arg(lot + 1)});
        db.execute(QStringLiteral("UPDATE medicaments SET quantite = ? WHERE id = ?"), {UNITS_PER_PRODUCT, id});
    }
    Baseline b;
    b.journal = journal_counts(db);
    b.clients = count(db, QStringLiteral("SELECT COUNT(*) FROM clients"));
    for (const QString& t : schema::syncable_tables())
        b.uncaptured.insert(t, uncaptured_rows(db, t));
    return b;
}

QStringList problems(const QString& db_path, const Baseline& base)
{
    Database db(db_path, Database::Mode::ReadOnly);
    QStringList problems = dbcheck::run(db).problems;

    // Journal rows, one per write of each kind.
    QHash<QString, int> journal = journal_counts(db);
    for (const QString& a : JOURNALLED)
        journal[a] -= base.journal.value(a);
    const struct {
        const char* what;
        QString rows;
        const char* action;
    } journalled[] = {
        {"sales with lines",
         QStringLiteral("SELECT COUNT(*) FROM ventes v WHERE type_vente <> 'Retour' AND EXISTS (SELECT 1 FROM "
                        "details_vente d WHERE d.vente_id = v.id)"),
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
        {"supplier invoices", QStringLiteral("SELECT COUNT(*) FROM factures_fournisseur"), "ADD_FACTURE"},
        {"prescriptions", QStringLiteral("SELECT COUNT(*) FROM ordonnances"), "ORDONNANCE_NEW"},
        {"clients", QStringLiteral("SELECT COUNT(*) - %1 FROM clients").arg(base.clients), "ADD_CLIENT"},
    };
    for (const auto& j : journalled) {
        const int rows = count(db, j.rows);
        const int logged = journal.value(QString::fromUtf8(j.action));
        if (rows != logged)
            problems << QStringLiteral("%1: %2 written, %3 journalled").arg(QString::fromUtf8(j.what)).arg(rows).arg(logged);
    }

    // Whole sales: the lines make the total less the loyalty discount (the child uses no promotion).
    for (const Row& r : db.fetchall(QStringLiteral(
             "SELECT v.id, v.total, v.remise_totale, (SELECT SUM(sous_total) FROM details_vente d WHERE d.vente_id = "
             "v.id) AS lines FROM ventes v WHERE v.type_vente <> 'Retour' AND lines IS NOT NULL")))
        if (std::abs(r.value(1).toDouble() + r.value(2).toDouble() - r.value(3).toDouble()) > 0.005)
            problems << QStringLiteral("sale %1: total %2 + discount %3, lines %4")
                            .arg(r.value(0).toString(), r.value(1).toString(), r.value(2).toString(),
                                 r.value(3).toString());
    // No sale line refunded beyond what it sold.
    for (const Row& r : db.fetchall(QStringLiteral(
             "SELECT d.vente_id, d.medicament_id, SUM(d.quantite), (SELECT COALESCE(-SUM(rd.quantite), 0) FROM "
             "details_vente rd JOIN ventes r ON r.id = rd.vente_id WHERE r.vente_origine_id = d.vente_id AND "
             "rd.medicament_id = d.medicament_id) FROM details_vente d JOIN ventes v ON v.id = d.vente_id "
             "WHERE v.type_vente <> 'Retour' GROUP BY d.vente_id, d.medicament_id")))
        if (r.value(3).toInt() > r.value(2).toInt())
            problems << QStringLiteral("sale %1: product %2 refunded %3 of %4")
                            .arg(r.value(0).toString(), r.value(1).toString(), r.value(3).toString(),
                                 r.value(2).toString());
    if (count(db, QStringLiteral("SELECT COUNT(*) FROM caisse_shifts WHERE statut = 'Ouvert'")) > 1)
        problems << QStringLiteral("two open shifts for one cashier");
    if (count(db, QStringLiteral("SELECT COUNT(*) FROM caisse_shifts WHERE statut = 'Fermé' AND (expected_cash IS "
                                 "NULL OR counted_cash IS NULL OR closed_at IS NULL)")) > 0)
        problems << QStringLiteral("a closed shift without its figures");

    // Whole invoices (their lines and one lot per product line) and prescriptions.
    for (const Row& r : db.fetchall(QStringLiteral(
             "SELECT f.id, f.montant_total, (SELECT COUNT(*) FROM details_facture d WHERE d.facture_id = f.id), "
             "(SELECT COALESCE(SUM(sous_total), 0) FROM details_facture d WHERE d.facture_id = f.id), "
             "(SELECT COUNT(*) FROM details_facture d WHERE d.facture_id = f.id AND d.medicament_id IS NOT NULL), "
             "(SELECT COUNT(*) FROM lots l WHERE l.facture_id = f.id) FROM factures_fournisseur f")))
        if (r.value(2).toInt() == 0 || r.value(4).toInt() != r.value(5).toInt() ||
            std::abs(r.value(1).toDouble() - r.value(3).toDouble()) > 0.005)
            problems << QStringLiteral("invoice %1: total %2, %3 lines for %4, %5 product lines, %6 lots")
                            .arg(r.value(0).toString(), r.value(1).toString(), r.value(2).toString(),
                                 r.value(3).toString(), r.value(4).toString(), r.value(5).toString());
    // An e-invoice file never names an invoice that is not stored.
    const QDir files(config::data_dir() + QStringLiteral("/e_facture"));
    for (const QString& name : files.entryList({QStringLiteral("*.json")}, QDir::Files))
        if (count(db, QStringLiteral("SELECT COUNT(*) FROM factures_fournisseur WHERE numero_facture = ?"),
                  {QFileInfo(name).completeBaseName()}) != 1)
            problems << QStringLiteral("e-invoice %1 without its invoice").arg(name);
    // A prescription stands with every line its journal row counts.
    for (const Row& r : db.fetchall(QStringLiteral(
             "SELECT o.id, (SELECT COUNT(*) FROM ordonnance_lignes l WHERE l.ordonnance_id = o.id), "
             "(SELECT details FROM activity_log a WHERE a.action = 'ORDONNANCE_NEW' AND a.details LIKE '#' || o.id "
             "|| ' |%') FROM ordonnances o")))
        if (r.value(1).toInt() == 0 || r.value(2).isNull() ||
            !r.value(2).toString().endsWith(QStringLiteral("| %1 lignes").arg(r.value(1).toInt())))
            problems << QStringLiteral("prescription %1: %2 lines, journal « %3 »")
                            .arg(r.value(0).toString(), r.value(1).toString(), r.value(2).toString());
    // Debts: paid and remaining add up, and the payments are within what was paid.
    for (const Row& r : db.fetchall(QStringLiteral(
             "SELECT id, montant_total, montant_paye, montant_restant, statut, (SELECT COALESCE(SUM(montant), 0) FROM "
             "paiements_dette p WHERE p.dette_id = d.id) FROM dettes d")))
        if (std::abs(r.value(1).toDouble() - r.value(2).toDouble() - r.value(3).toDouble()) > 0.005 ||
            r.value(5).toDouble() > r.value(2).toDouble() + 0.005 ||
            (r.value(4).toString() == dettes::SOLDEE) != (r.value(3).toDouble() < 0.005))
            problems << QStringLiteral("debt %1: total %2, paid %3, left %4, %5, payments %6")
                            .arg(r.value(0).toString(), r.value(1).toString(), r.value(2).toString(),
                                 r.value(3).toString(), r.value(4).toString(), r.value(5).toString());

    // Each product's count: its start, plus what invoices received, less what sales, refunds and
    // debts (live or deleted) took; its lots hold exactly its count.
    QHash<QString, qint64> by_name;
    for (const Row& r : db.fetchall(QStringLiteral("SELECT id, nom FROM medicaments")))
        by_name.insert(r.value(1).toString(), r.value(0).toLongLong());
    QHash<qint64, qint64> on_credit;
    const auto add_basket = [&](const QString& json) {
        for (const auto& item : dettes::parse_basket(json).value_or(QList<dettes::BasketItem>{}))
            on_credit[by_name.value(item.nom)] += item.qte;
    };
    for (const Row& r : db.fetchall(QStringLiteral("SELECT details_panier FROM dettes")))
        add_basket(r.value(0).toString());
    for (const Row& r :
         db.fetchall(QStringLiteral("SELECT details FROM activity_log WHERE action = 'T_DEBT_DELETED'")))
        add_basket(r.value(0).toString().section(QLatin1Char(' '), 1));
    for (const Row& r : db.fetchall(QStringLiteral(
             "SELECT m.id, m.quantite, (SELECT COALESCE(SUM(quantite), 0) FROM lots l WHERE l.medicament_id = m.id), "
             "(SELECT COALESCE(SUM(d.quantite), 0) FROM details_vente d JOIN ventes v ON v.id = d.vente_id WHERE "
             "d.medicament_id = m.id AND v.statut <> 'Annulée'), (SELECT COALESCE(SUM(quantite), 0) FROM "
             "details_facture f WHERE f.medicament_id = m.id) FROM medicaments m"))) {
        const qint64 id = r.value(0).toLongLong();
        const qint64 on_hand = r.value(1).toLongLong();
        if (on_hand != r.value(2).toLongLong())
            problems << QStringLiteral("product %1: count %2, lots %3").arg(id).arg(on_hand).arg(r.value(2).toLongLong());
        const qint64 expected =
            UNITS_PER_PRODUCT + r.value(4).toLongLong() - r.value(3).toLongLong() - on_credit.value(id);
        if (on_hand != expected)
            problems << QStringLiteral("product %1: count %2, start and movements give %3").arg(id).arg(on_hand).arg(expected);
    }

    // Points: each client's balance is what their sales earned less what they spent.
    for (const Row& r : db.fetchall(QStringLiteral(
             "SELECT c.id, c.points_fidelite, (SELECT COALESCE(SUM(points_gagnes - points_utilises), 0) FROM ventes v "
             "WHERE v.client_id = c.id) FROM clients c")))
        if (r.value(1).toLongLong() != r.value(2).toLongLong())
            problems << QStringLiteral("client %1: %2 points, sales give %3")
                            .arg(r.value(0).toString(), r.value(1).toString(), r.value(2).toString());

    // The outbox: one insert row per captured row, and a delete row per deleted debt.
    for (const QString& t : schema::syncable_tables())
        if (const int missing = uncaptured_rows(db, t) - base.uncaptured.value(t))
            problems << QStringLiteral("%1: %2 rows without their outbox row").arg(t).arg(missing);
    if (schema::syncable_tables().contains(QStringLiteral("dettes")) &&
        count(db, QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'dettes' AND op = 'D'")) !=
            count(db, QStringLiteral("SELECT COUNT(*) FROM activity_log WHERE action = 'T_DEBT_DELETED'")))
        problems << QStringLiteral("deleted debts and their outbox rows differ");
    db.close_all_connections();
    return problems;
}

QStringList lost_acknowledgements(const QString& db_path, const QByteArrayList& output)
{
    Database db(db_path, Database::Mode::ReadOnly);
    QStringList lost;
    QHash<qint64, qint64> phones;
    const auto exists = [&db](const QString& sql, const QVariantList& params) {
        return db.scalar(sql, params).toInt() > 0;
    };
    for (const QByteArray& raw : output) {
        const QList<QByteArray> f = raw.trimmed().split(' ');
        if (f.size() < 3 || f.at(0) != "A")
            continue;
        const QByteArray kind = f.at(1);
        const qint64 id = f.at(2).toLongLong();
        const int value = f.value(3).toInt();
        bool ok = true;
        if (kind == "sale" || kind == "refund")
            ok = exists(QStringLiteral("SELECT COUNT(*) FROM ventes v WHERE id = ? AND (SELECT COUNT(*) FROM "
                                       "details_vente d WHERE d.vente_id = v.id) = ?"),
                        {id, value});
        else if (kind == "debt")
            ok = exists(QStringLiteral("SELECT (SELECT COUNT(*) FROM dettes WHERE id = ?1) + (SELECT COUNT(*) FROM "
                                       "activity_log WHERE action = 'T_DEBT_DELETED' AND details LIKE ?1 || ' %')"),
                        {id});
        else if (kind == "debt_deleted")
            ok = !exists(QStringLiteral("SELECT COUNT(*) FROM dettes WHERE id = ?"), {id});
        else if (kind == "payment")
            ok = exists(QStringLiteral("SELECT (SELECT COUNT(*) FROM paiements_dette WHERE id = ?1) + (SELECT COUNT(*) "
                                       "FROM activity_log WHERE action = 'T_PAYMENT_DELETED' AND details = ?1)"),
                        {id});
        else if (kind == "invoice")
            ok = exists(QStringLiteral("SELECT COUNT(*) FROM details_facture WHERE facture_id = ?"), {id}) &&
                 db.scalar(QStringLiteral("SELECT COUNT(*) FROM details_facture WHERE facture_id = ?"), {id}).toInt() ==
                     value;
        else if (kind == "prescription")
            ok = db.scalar(QStringLiteral("SELECT COUNT(*) FROM ordonnance_lignes WHERE ordonnance_id = ?"), {id})
                     .toInt() == value;
        else if (kind == "client")
            phones[id] = std::max(phones.value(id), qint64(value));
        else if (kind == "shift")
            ok = exists(QStringLiteral("SELECT COUNT(*) FROM caisse_shifts WHERE id = ?"), {id});
        else if (kind == "shift_closed")
            ok = exists(QStringLiteral("SELECT COUNT(*) FROM caisse_shifts WHERE id = ? AND statut = 'Fermé'"), {id});
        else if (kind == "cancelled")
            ok = exists(QStringLiteral("SELECT COUNT(*) FROM ventes WHERE id = ? AND statut = 'Annulée'"), {id});
        else if (kind == "settled")
            ok = exists(QStringLiteral("SELECT COUNT(*) FROM ventes WHERE id = ? AND statut = 'Validée'"), {id});
        if (!ok)
            lost << QString::fromUtf8(raw.trimmed());
    }
    // A client edit acknowledged is there, or a later one.
    for (auto it = phones.cbegin(); it != phones.cend(); ++it)
        if (db.scalar(QStringLiteral("SELECT CAST(telephone AS INTEGER) FROM clients WHERE id = ?"), {it.key()})
                .toLongLong() < it.value())
            lost << QStringLiteral("A client %1 %2").arg(it.key()).arg(it.value());
    db.close_all_connections();
    return lost;
}

QString admin_check(const QString& home)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APOTHIX_HOME"), home);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(APOTHIX_BIN_DIR "/apothix-admin"), {QStringLiteral("check")});
    if (!p.waitForFinished(120000))
        return QStringLiteral("apothix-admin check did not finish");
    const QString out = QString::fromUtf8(p.readAll());
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("apothix-admin check: ") + out.simplified();
    return {};
}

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
    return ok ? v : fallback;
}

} // namespace crashcheck
