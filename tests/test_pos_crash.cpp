#include "core/settings.h"
#include "database/check.h"
#include "database/database.h"
#include "services/dettes.h"
#include "support/fixture.h"
#include "support/pos_fixture.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

using namespace testsupport;

// Kills a process that records sales at random instants and checks, after every kill, that the
// database holds whole sales only: nothing half-written, stock and lots in step, every unit accounted.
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
    const int with_lines = db.scalar(QStringLiteral("SELECT COUNT(DISTINCT vente_id) FROM details_vente")).toInt();
    const int journalled =
        db.scalar(QStringLiteral("SELECT COUNT(*) FROM activity_log WHERE action = 'VENTE'")).toInt();
    if (with_lines != journalled)
        problems << QStringLiteral("%1 sales with lines, %2 journalled").arg(with_lines).arg(journalled);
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
    const qint64 sold = db.scalar(QStringLiteral("SELECT COALESCE(SUM(quantite), 0) FROM details_vente")).toLongLong();
    if (left + sold + in_debts != qint64(PRODUCTS) * UNITS_PER_PRODUCT)
        problems << QStringLiteral("units: %1 left + %2 sold + %3 on credit").arg(left).arg(sold).arg(in_debts);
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
        db.close_all_connections();
    }
    // The kills must have interrupted real work, not an idle process.
    QVERIFY2(sales_seen > KILLS, qPrintable(QString::number(sales_seen)));
}

QTEST_GUILESS_MAIN(TestPosCrash)
#include "test_pos_crash.moc"
