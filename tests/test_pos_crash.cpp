#include "config.h"
#include "core/settings.h"
#include "database/check.h"
#include "database/database.h"
#include "services/dettes.h"
#include "support/fixture.h"
#include "support/pos_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

using namespace testsupport;

// Kills a process that records sales at random instants and checks, after every kill, that the
// database holds whole sales only: nothing half-written, stock and lots in step, every unit accounted,
// and every settlement, cancellation, refund and shift written whole with its journal row.
class TestPosCrash : public QObject {
    Q_OBJECT
private slots:
    void killedWhileRecording();
};

namespace {

constexpr int KILLS = 30;
constexpr int PRODUCTS = 12;
constexpr int UNITS_PER_PRODUCT = 400;

QStringList consistency_problems(Database& db)
{
    QStringList problems;
    const auto report = dbcheck::run(db);
    problems << report.problems;
    // Every recorded sale carries all its lines: their sub-totals make its total (no loyalty discount
    // is used by the child), and its journal row was written with it.
    for (const Row& r : db.fetchall(QStringLiteral(
             "SELECT v.id, v.total, (SELECT COALESCE(SUM(sous_total), 0) FROM details_vente d WHERE d.vente_id = v.id) "
             "FROM ventes v WHERE EXISTS (SELECT 1 FROM details_vente d WHERE d.vente_id = v.id)")))
        if (std::abs(r.value(1).toDouble() - r.value(2).toDouble()) > 0.005)
            problems << QStringLiteral("sale %1: total %2, lines %3")
                            .arg(r.value(0).toString(), r.value(1).toString(), r.value(2).toString());
    const auto count = [&db](const QString& sql) { return db.scalar(sql).toInt(); };
    const int with_lines = count(QStringLiteral("SELECT COUNT(DISTINCT vente_id) FROM details_vente d JOIN ventes v ON "
                                                "v.id = d.vente_id WHERE v.type_vente <> 'Retour'"));
    const int journalled = count(QStringLiteral("SELECT COUNT(*) FROM activity_log WHERE action = 'VENTE'"));
    if (with_lines != journalled)
        problems << QStringLiteral("%1 sales with lines, %2 journalled").arg(with_lines).arg(journalled);
    // Each follow-up write left exactly its own journal row.
    const struct {
        const char* what;
        const char* rows;
        const char* action;
    } followups[] = {
        {"refunds", "SELECT COUNT(*) FROM ventes WHERE type_vente = 'Retour'", "RETOUR"},
        {"cancelled sales", "SELECT COUNT(*) FROM ventes WHERE statut = 'Annulée'", "VENTE_ANNULEE"},
        {"shifts", "SELECT COUNT(*) FROM caisse_shifts", "SHIFT_OPEN"},
        {"closed shifts", "SELECT COUNT(*) FROM caisse_shifts WHERE statut = 'Fermé'", "SHIFT_CLOSE"},
    };
    for (const auto& f : followups)
        if (count(QString::fromUtf8(f.rows)) !=
            count(QStringLiteral("SELECT COUNT(*) FROM activity_log WHERE action = '%1'").arg(QString::fromUtf8(f.action))))
            problems << QStringLiteral("%1 and their journal rows differ").arg(QString::fromUtf8(f.what));
    if (count(QStringLiteral("SELECT COUNT(*) FROM caisse_shifts WHERE statut = 'Ouvert'")) > 1)
        problems << QStringLiteral("two open shifts for one cashier");
    if (count(QStringLiteral("SELECT COUNT(*) FROM caisse_shifts WHERE statut = 'Fermé' AND (expected_cash IS NULL "
                             "OR counted_cash IS NULL OR closed_at IS NULL)")) > 0)
        problems << QStringLiteral("a closed shift without its figures");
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
    const int debts = db.scalar(QStringLiteral("SELECT COUNT(*) FROM dettes")).toInt();
    if (debts != db.scalar(QStringLiteral("SELECT COUNT(*) FROM activity_log WHERE action = 'DETTE'")).toInt())
        problems << QStringLiteral("debts and their journal rows differ");
    // Lots and on-hand counts in step, and every unit that left is in a sale line or a debt basket.
    for (const Row& r : db.fetchall(QStringLiteral(
             "SELECT m.id, m.quantite, (SELECT COALESCE(SUM(quantite), 0) FROM lots l WHERE l.medicament_id = m.id), "
             "(SELECT COALESCE(SUM(quantite), 0) FROM details_vente d WHERE d.medicament_id = m.id) FROM medicaments "
             "m")))
        if (r.value(1).toInt() != r.value(2).toInt())
            problems << QStringLiteral("product %1: count %2, lots %3")
                            .arg(r.value(0).toString(), r.value(1).toString(), r.value(2).toString());
    qint64 in_debts = 0;
    for (const Row& r : db.fetchall(QStringLiteral("SELECT details_panier FROM dettes")))
        for (const auto& item : dettes::parse_basket(r.value(0).toString()).value_or(QList<dettes::BasketItem>{}))
            in_debts += item.qte;
    const qint64 left = db.scalar(QStringLiteral("SELECT SUM(quantite) FROM medicaments")).toLongLong();
    // Units received through supplier invoices.
    const qint64 received =
        db.scalar(
              QStringLiteral("SELECT COALESCE(SUM(quantite), 0) FROM details_facture WHERE medicament_id IS NOT NULL"))
            .toLongLong();
    // Lines of a cancelled pending sale stay for history; their units went back to stock.
    const qint64 sold = db.scalar(QStringLiteral("SELECT COALESCE(SUM(d.quantite), 0) FROM details_vente d JOIN ventes v "
                                                 "ON v.id = d.vente_id WHERE v.statut <> 'Annulée'"))
                            .toLongLong();
    if (left + sold + in_debts != qint64(PRODUCTS) * UNITS_PER_PRODUCT + received)
        problems << QStringLiteral("units: %1 left + %2 sold + %3 on credit, %4 received")
                        .arg(left)
                        .arg(sold)
                        .arg(in_debts)
                        .arg(received);
    // An invoice stands with all its lines, one lot per line and its journal row, or not at all;
    // an e-invoice file never names an invoice that is not stored.
    for (const Row& r : db.fetchall(QStringLiteral(
             "SELECT f.id, f.montant_total, (SELECT COUNT(*) FROM details_facture d WHERE d.facture_id = f.id), "
             "(SELECT COALESCE(SUM(sous_total), 0) FROM details_facture d WHERE d.facture_id = f.id), "
             "(SELECT COUNT(*) FROM lots l WHERE l.facture_id = f.id) FROM factures_fournisseur f")))
        if (r.value(2).toInt() == 0 || r.value(2).toInt() != r.value(4).toInt() ||
            std::abs(r.value(1).toDouble() - r.value(3).toDouble()) > 0.005)
            problems << QStringLiteral("invoice %1: total %2, %3 lines worth %4, %5 lots")
                            .arg(r.value(0).toString(), r.value(1).toString(), r.value(2).toString(),
                                 r.value(3).toString(), r.value(4).toString());
    if (count(QStringLiteral("SELECT COUNT(*) FROM factures_fournisseur")) !=
        count(QStringLiteral("SELECT COUNT(*) FROM activity_log WHERE action = 'ADD_FACTURE'")))
        problems << QStringLiteral("invoices and their journal rows differ");
    const QDir files(config::data_dir() + QStringLiteral("/e_facture"));
    for (const QString& name : files.entryList({QStringLiteral("*.json")}, QDir::Files))
        if (count(QStringLiteral("SELECT COUNT(*) FROM factures_fournisseur WHERE numero_facture = '%1'")
                      .arg(QFileInfo(name).completeBaseName())) != 1)
            problems << QStringLiteral("e-invoice %1 without its invoice").arg(name);
    // A prescription stands with every line its journal row counts.
    for (const Row& r : db.fetchall(QStringLiteral(
             "SELECT o.id, (SELECT COUNT(*) FROM ordonnance_lignes l WHERE l.ordonnance_id = o.id), "
             "(SELECT details FROM activity_log a WHERE a.action = 'ORDONNANCE_NEW' AND a.details LIKE '#' || o.id "
             "|| ' |%') FROM ordonnances o")))
        if (r.value(2).isNull() ||
            !r.value(2).toString().endsWith(QStringLiteral("| %1 lignes").arg(r.value(1).toInt())))
            problems << QStringLiteral("prescription %1: %2 lines, journal « %3 »")
                            .arg(r.value(0).toString(), r.value(1).toString(), r.value(2).toString());
    // Points earned are on the client's balance.
    const qint64 earned =
        db.scalar(QStringLiteral("SELECT COALESCE(SUM(points_gagnes - points_utilises), 0) FROM ventes "
                                 "WHERE client_id IS NOT NULL"))
            .toLongLong();
    if (earned != db.scalar(QStringLiteral("SELECT SUM(points_fidelite) FROM clients")).toLongLong())
        problems << QStringLiteral("client points do not match the sales");
    return problems;
}

} // namespace

void TestPosCrash::killedWhileRecording()
{
    TempHome home;
    {
        auto db = fresh_database(home);
        SettingsManager settings(*db);
        settings.set(QStringLiteral("loyalty_enabled"), QStringLiteral("1"));
        settings.set(QStringLiteral("loyalty_earn_da"), QStringLiteral("50"));
        add_client(*db, QStringLiteral("Patient X"), 0);
        db->execute(QStringLiteral("INSERT INTO fournisseurs (nom) VALUES ('Grossiste')"));
        for (int i = 0; i < PRODUCTS; ++i) {
            const qint64 id = add_product(*db, QStringLiteral("Produit %1").arg(i), 10.0 + i * 3.35, 5.0, 0);
            // Several lots per product so a sale walks across lots.
            for (int lot = 0; lot < 4; ++lot)
                db->execute(
                    QStringLiteral("INSERT INTO lots (medicament_id, quantite, date_expiration) VALUES (?, ?, ?)"),
                    {id, UNITS_PER_PRODUCT / 4, QStringLiteral("2027-0%1-01").arg(lot + 1)});
            db->execute(QStringLiteral("UPDATE medicaments SET quantite = ? WHERE id = ?"), {UNITS_PER_PRODUCT, id});
        }
    }
    const QString child = QStringLiteral(APOTHIX_BIN_DIR "/pos_crash_child");
    QVERIFY2(QFile::exists(child), qPrintable(child));
    auto* rng = QRandomGenerator::global();
    int sales_seen = 0;
    int followups_seen = 0;
    int invoices_seen = 0;
    int prescriptions_seen = 0;
    for (int k = 0; k < KILLS; ++k) {
        QProcess p;
        p.start(child, {home.db_path(), QString::number(k + 1)});
        QVERIFY(p.waitForStarted(5000));
        // Some kills land during start-up (schema steps), most while sales are being written.
        if (k % 5 != 0)
            QVERIFY(p.waitForReadyRead(10000));
        QTest::qSleep(int(rng->bounded(5, 120)));
        p.kill();
        QVERIFY(p.waitForFinished(5000));

        Database db(home.db_path());
        const QStringList problems = consistency_problems(db);
        QVERIFY2(problems.isEmpty(), qPrintable(QStringLiteral("after kill %1: ").arg(k + 1) + problems.join(u"; ")));
        sales_seen = db.scalar(QStringLiteral("SELECT COUNT(*) FROM ventes")).toInt();
        followups_seen = db.scalar(QStringLiteral("SELECT (SELECT COUNT(*) FROM ventes WHERE type_vente = 'Retour') "
                                                  "+ (SELECT COUNT(*) FROM ventes WHERE statut = 'Annulée') + "
                                                  "(SELECT COUNT(*) FROM caisse_shifts WHERE statut = 'Fermé')"))
                             .toInt();
        invoices_seen = db.scalar(QStringLiteral("SELECT COUNT(*) FROM factures_fournisseur")).toInt();
        prescriptions_seen = db.scalar(QStringLiteral("SELECT COUNT(*) FROM ordonnances")).toInt();
        db.close_all_connections();
    }
    // The kills must have interrupted real work, not an idle process.
    QVERIFY2(sales_seen > KILLS, qPrintable(QString::number(sales_seen)));
    QVERIFY2(followups_seen > 0, "no refund, cancellation or closed shift was written");
    QVERIFY2(invoices_seen > 0 && prescriptions_seen > 0, "no invoice or prescription was written");
}

QTEST_GUILESS_MAIN(TestPosCrash)
#include "test_pos_crash.moc"
