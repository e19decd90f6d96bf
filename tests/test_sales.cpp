/*
 * Checks sales::record_sale, which turns a SaleInput into a sale row, its detail lines, stock
 * movements, loyalty points and journal entries, together with the line pricing and the cart that
 * prepare its input. Except for the cart test, each test works on a fresh database and builds its
 * own products. A refused sale throws a SaleError and must leave the database as it was, so the
 * failure tests check rows and stock as well as the message. Expected amounts are rounded to the
 * centime.
 */
#include "core/dates.h"
#include "core/money.h"
#include "core/settings.h"
#include "database/database.h"
#include "services/caisse.h"
#include "services/loyalty.h"
#include "services/sales.h"
#include "support/fixture.h"
#include "support/pos_fixture.h"

#include <QtTest>

using namespace testsupport;
using sales::SaleError;
using sales::SaleInput;

// One test fixes today's date. Resetting it in cleanup keeps that date out of the following tests
// even when the test stops halfway.
class TestSales : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { dates::set_local_today_override(QDate()); }
    void amountsAgainstNetTotal_data();
    void amountsAgainstNetTotal();
    void lineShortOfStockRollsEverythingBack();
    void expiredUnitsAreNotSold();
    void outOfRangeInputRefused_data();
    void outOfRangeInputRefused();
    void journalsTheSale();
    void loyaltyPoints_data();
    void loyaltyPoints();
    void pendingSale();
    void currentShift();
    void prescriptionDelivery_data();
    void prescriptionDelivery();
    void promotionPricesTheLine_data();
    void promotionPricesTheLine();
    void cartQuantitiesKeepCentimes();
};

// `storedTiers` and `change` matter only for accepted rows; a refused sale stores nothing to
// compare them with.
void TestSales::amountsAgainstNetTotal_data()
{
    QTest::addColumn<QList<double>>("prices");
    QTest::addColumn<QString>("type");
    QTest::addColumn<double>("paid");
    QTest::addColumn<double>("tiers");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<double>("storedTiers");
    QTest::addColumn<double>("change");

    // 12.10 + 35.20 + 0.10 is 47.400000000000006 in binary floating point.
    QTest::newRow("three lines paid with the pre-filled total")
        << QList<double>{12.10, 35.20, 0.10} << "Comptoir" << 47.40 << 0.0 << true << 0.0 << 0.0;
    // The total is rounded before it is compared: 47.40 is enough for these three prices and 47.39
    // is not, so the comparison has no slack of a centime.
    QTest::newRow("one centime short") << QList<double>{12.10, 35.20, 0.10} << "Comptoir" << 47.39 << 0.0 << false
                                       << 0.0 << 0.0;
    // The third-party share counts as money received: 1000 + 700 - 1000 gives 700 back.
    QTest::newRow("chiffa with change") << QList<double>{1000.0} << "Chiffa" << 1000.0 << 700.0 << true << 700.0
                                        << 700.0;
    // 900 + 200 would cover the 1000, but a "Comptoir" sale leaves the third-party amount out, so
    // only the 900 counts and the sale is refused.
    QTest::newRow("comptoir ignores a third-party amount left over")
        << QList<double>{1000.0} << "Comptoir" << 900.0 << 200.0 << false << 0.0 << 0.0;
    // 300 paid and 700 from the third party make exactly 1000, so equality is accepted and no
    // change is due.
    QTest::newRow("mixte shares exactly")
        << QList<double>{600.0, 400.0} << "Mixte" << 300.0 << 700.0 << true << 700.0 << 0.0;
    // 200 + 700 = 900, which is 100 short even with the third-party share counted.
    QTest::newRow("casnos short by the third-party share")
        << QList<double>{1000.0} << "CASNOS" << 200.0 << 700.0 << false << 0.0 << 0.0;
}

void TestSales::amountsAgainstNetTotal()
{
    QFETCH(QList<double>, prices);
    QFETCH(QString, type);
    QFETCH(double, paid);
    QFETCH(double, tiers);
    QFETCH(bool, accepted);
    QFETCH(double, storedTiers);
    QFETCH(double, change);

    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    SaleInput in;
    in.type_vente = type;
    in.montant_paye = paid;
    in.montant_tiers = tiers;
    in.user_id = 1;
    // Each price becomes a product of its own with 5 units in stock, of which one is sold. An
    // accepted sale must therefore leave 4 of each, and a refused one 5.
    for (int i = 0; i < prices.size(); ++i)
        in.lines.append(line_for(*db, add_product(*db, QStringLiteral("P%1").arg(i), prices.at(i), 1.0, 5), 1));

    if (!accepted) {
        try {
            sales::record_sale(*db, settings, in);
            QFAIL("the sale should be refused");
        } catch (const SaleError& e) {
            QCOMPARE(e.kind(), SaleError::Kind::InsufficientAmount);
            QCOMPARE(e.title(), QStringLiteral("Montant insuffisant"));
            // Only the start of the message is compared, because the amount that follows differs
            // from row to row.
            QVERIFY(e.message().startsWith(QStringLiteral("Le montant est insuffisant. Total : ")));
        }
        QCOMPARE(count_rows(*db, QStringLiteral("ventes")), 0);
        QCOMPARE(count_rows(*db, QStringLiteral("activity_log")), 0);
        QCOMPARE(stock_of(*db, in.lines.first().id).on_hand, 5);
        return;
    }
    const auto rec = sales::record_sale(*db, settings, in);
    const auto row = db->fetchone(QStringLiteral("SELECT total, montant_paye, montant_carte_sante, mode_paiement, "
                                                 "statut FROM ventes WHERE id = ?"),
                                  {rec.vente_id});
    QVERIFY(row);
    QCOMPARE(row->value(1).toDouble(), paid);
    QCOMPARE(row->value(2).toDouble(), storedTiers);
    // The expected mode comes from the same function that maps a sale type to its payment mode, so
    // this checks that the stored value follows the type, not the wording.
    QCOMPARE(row->value(3).toString(), sales::payment_mode(type));
    QCOMPARE(row->value(4).toString(), QStringLiteral("Validée"));
    QCOMPARE(rec.change, change);
    QCOMPARE(count_rows(*db, QStringLiteral("details_vente"), QStringLiteral("vente_id = ?"), {rec.vente_id}),
             int(prices.size()));
    for (const auto& l : in.lines)
        QCOMPARE(stock_of(*db, l.id).on_hand, 4);
}

// The first line could be sold and the second cannot. The failure comes after work on the first
// line may have begun, so its stock, its lots and the rows written for it must all be undone
// together.
void TestSales::lineShortOfStockRollsEverythingBack()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const qint64 a = add_product(*db, QStringLiteral("Amoxicilline 1 g"), 300.0, 200.0, 5);
    const qint64 b = add_product(*db, QStringLiteral("Doliprane 500 mg"), 120.0, 80.0, 3);
    // Two lots for A, so a partial rollback would show in the lot breakdown.
    db->execute(
        QStringLiteral("INSERT INTO lots (medicament_id, quantite, date_expiration) VALUES (?, 2, '2026-01-01')"), {a});
    // The product's total has to follow the lot inserted by hand: 5 + 2 = 7 units, the figure
    // expected again after the rollback.
    db->execute(QStringLiteral("UPDATE medicaments SET quantite = quantite + 2 WHERE id = ?"), {a});
    // One string lists each lot with its quantity. Comparing it later detects units put back into
    // the wrong lot, which the product's total would not show.
    const QString lots_before =
        db->scalar(QStringLiteral("SELECT group_concat(id || ':' || quantite) FROM lots ORDER BY id")).toString();
    const int outbox_before = count_rows(*db, QStringLiteral("sync_outbox"));

    SaleInput in;
    in.user_id = 1;
    // The lines are built while B still has 3 units, and its stock is lowered afterwards, as
    // happens when a cart stays open during another sale.
    in.lines = {line_for(*db, a, 4), line_for(*db, b, 3)};
    db->execute(QStringLiteral("UPDATE medicaments SET quantite = 2 WHERE id = ?"), {b}); // sold elsewhere meanwhile
    // 4 x 300 + 3 x 120 = 1560, the exact price, so the sale cannot be refused for the amount and
    // the stock is what stops it.
    in.montant_paye = 1560.0;
    // Changing the stock by hand adds to the outbox too, so the baseline is taken again after the
    // last preparation. The rise since the first count proves that such changes are recorded,
    // which gives the equality after the failure its meaning.
    const int outbox_mid = count_rows(*db, QStringLiteral("sync_outbox"));
    try {
        sales::record_sale(*db, settings, in);
        QFAIL("the sale should fail on the second line");
    } catch (const SaleError& e) {
        QCOMPARE(e.kind(), SaleError::Kind::Stock);
        QCOMPARE(e.title(), QStringLiteral("Erreur de stock"));
        QCOMPARE(e.message(), QStringLiteral("Stock insuffisant pour : Doliprane 500 mg"));
    }
    QCOMPARE(stock_of(*db, a).on_hand, 7);
    QCOMPARE(stock_of(*db, b).on_hand, 2);
    QCOMPARE(db->scalar(QStringLiteral("SELECT group_concat(id || ':' || quantite) FROM lots ORDER BY id")).toString(),
             lots_before);
    QCOMPARE(count_rows(*db, QStringLiteral("ventes")), 0);
    QCOMPARE(count_rows(*db, QStringLiteral("details_vente")), 0);
    QCOMPARE(count_rows(*db, QStringLiteral("activity_log")), 0);
    QVERIFY(outbox_mid > outbox_before);
    QCOMPARE(count_rows(*db, QStringLiteral("sync_outbox")), outbox_mid);
    // A transaction left open would swallow the next writes on this connection, so the failure
    // must also close it.
    QCOMPARE(db->transaction_depth(), 0);
}

void TestSales::expiredUnitsAreNotSold()
{
    // Today is fixed so that a lot dated 13 March has expired by one day, whenever the test runs.
    dates::set_local_today_override(QDate(2026, 3, 14));
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const qint64 a = add_product(*db, QStringLiteral("Augmentin 1 g"), 500.0, 300.0, 3);
    // 3 units held outside any lot, 5 in a lot that expired yesterday.
    db->execute(QStringLiteral("INSERT INTO lots (medicament_id, quantite, date_expiration) VALUES (?, 5, "
                               "'2026-03-13')"),
                {a});
    // The total covers both parts, 3 + 5 = 8, so stock on hand and stock that may be sold now
    // differ.
    db->execute(QStringLiteral("UPDATE medicaments SET quantite = 8 WHERE id = ?"), {a});
    const auto product = sales::read_product(*db, a);
    QVERIFY(product);
    // The point of sale is offered 3 units and not 8, since expired lots are left out.
    QCOMPARE(product->entry.quantite, 3);

    SaleInput in;
    in.user_id = 1;
    // Five units are fewer than the 8 on hand but more than the 3 that may be sold. A check
    // against the total alone would let this through.
    in.lines = {line_for(*db, a, 5)};
    in.montant_paye = 2500.0;
    try {
        sales::record_sale(*db, settings, in);
        QFAIL("expired units must not be sold");
    } catch (const SaleError& e) {
        QCOMPARE(e.kind(), SaleError::Kind::Stock);
        QCOMPARE(e.message(), QStringLiteral("Stock insuffisant pour : Augmentin 1 g\n"
                                             "Stock insuffisant : 3 unités disponibles, 5 périmées"));
    }
    QCOMPARE(stock_of(*db, a).on_hand, 8);
    QCOMPARE(count_rows(*db, QStringLiteral("ventes")), 0);

    // Three units cost 1500, which the 2500 still entered as paid covers. They must come from
    // outside the expired lot, leaving 8 - 3 = 5 units, all of them in that lot.
    in.lines = {line_for(*db, a, 3)};
    const auto rec = sales::record_sale(*db, settings, in);
    QVERIFY(rec.vente_id > 0);
    QCOMPARE(stock_of(*db, a).on_hand, 5);
    QCOMPARE(stock_of(*db, a).in_lots, 5); // the expired lot untouched
}

// Each row spoils one field of a sale that is otherwise valid. `field` must match one of the names
// tested in outOfRangeInputRefused.
void TestSales::outOfRangeInputRefused_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("message");
    // The sale price, the purchase price and the reduction share this one message.
    const QString price = QStringLiteral("Prix invalide pour Doliprane : entre 0 et 10000000.00 DA.");
    const QString paid = QStringLiteral("Montant payé invalide : saisissez un montant entre 0 et 100000000.00 DA.");
    QTest::newRow("negative price") << "prix_vente" << QVariant(-120.0) << price;
    QTest::newRow("infinite price") << "prix_vente" << QVariant(qInf()) << price;
    // NaN needs its own row because comparisons with it are false: a test for "below 0 or above
    // the limit" would let it pass.
    QTest::newRow("NaN purchase price") << "prix_achat" << QVariant(qQNaN()) << price;
    QTest::newRow("negative reduction") << "remise_unitaire" << QVariant(-5.0) << price;
    QTest::newRow("zero quantity") << "quantite" << QVariant(0)
                                   << QStringLiteral("Quantité invalide pour Doliprane : entre 1 et 1000000.");
    QTest::newRow("huge quantity") << "quantite" << QVariant(2000000)
                                   << QStringLiteral("Quantité invalide pour Doliprane : entre 1 et 1000000.");
    QTest::newRow("infinite amount paid") << "montant_paye" << QVariant(qInf()) << paid;
    QTest::newRow("negative amount paid") << "montant_paye" << QVariant(-1.0) << paid;
    QTest::newRow("NaN third-party amount")
        << "montant_tiers" << QVariant(qQNaN())
        << QStringLiteral("Montant tiers invalide : saisissez un montant entre 0 et 100000000.00 DA.");
    QTest::newRow("unknown status") << "statut" << QVariant(QStringLiteral("Payée"))
                                    << QStringLiteral("Statut de vente inconnu : « Payée ».");
    // "Annulée" is a status that a stored sale can have, but a new sale cannot be recorded with
    // it, so it is refused like an unknown word.
    QTest::newRow("cancelled status") << "statut" << QVariant(QStringLiteral("Annulée"))
                                      << QStringLiteral("Statut de vente inconnu : « Annulée ».");
    QTest::newRow("unknown sale type") << "type_vente" << QVariant(QStringLiteral("Gratuit"))
                                       << QStringLiteral("Type de vente inconnu : « Gratuit ».");
    QTest::newRow("negative points") << "points_to_use" << QVariant(-10)
                                     << QStringLiteral("Points de fidélité invalides.");
}

void TestSales::outOfRangeInputRefused()
{
    QFETCH(QString, field);
    QFETCH(QVariant, value);
    QFETCH(QString, message);
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    // Two units at 120.00 paid with 240.00 would be accepted, so a refusal can only come from the
    // field changed below.
    const qint64 a = add_product(*db, QStringLiteral("Doliprane"), 120.0, 80.0, 5);
    SaleInput in;
    in.user_id = 1;
    in.lines = {line_for(*db, a, 2)};
    in.montant_paye = 240.0;
    // A reference into the list held by `in`, so changes to it reach the input itself.
    sales::CartLine& l = in.lines.first();
    // The fields are written directly and not through setters such as set_quantite, so the bad
    // value reaches record_sale unchanged. A name without a branch fails the test instead of
    // recording a valid sale.
    if (field == QLatin1String("prix_vente"))
        l.prix_vente = value.toDouble();
    else if (field == QLatin1String("prix_achat"))
        l.prix_achat = value.toDouble();
    else if (field == QLatin1String("remise_unitaire"))
        l.remise_unitaire = value.toDouble();
    else if (field == QLatin1String("quantite"))
        l.quantite = value.toInt();
    else if (field == QLatin1String("montant_paye"))
        in.montant_paye = value.toDouble();
    else if (field == QLatin1String("montant_tiers"))
        in.montant_tiers = value.toDouble();
    else if (field == QLatin1String("statut"))
        in.statut = value.toString();
    else if (field == QLatin1String("type_vente"))
        in.type_vente = value.toString();
    else if (field == QLatin1String("points_to_use"))
        in.points_to_use = value.toInt();
    else
        QFAIL("unknown field");
    try {
        sales::record_sale(*db, settings, in);
        QFAIL("the sale should be refused");
    } catch (const SaleError& e) {
        // Bad input has its own kind, separate from a lack of money or stock, so a caller can tell
        // the three apart without reading the message.
        QCOMPARE(e.kind(), SaleError::Kind::Invalid);
        QCOMPARE(e.title(), QStringLiteral("Vente refusée"));
        QCOMPARE(e.message(), message);
    }
    QCOMPARE(count_rows(*db, QStringLiteral("ventes")), 0);
    QCOMPARE(stock_of(*db, a).on_hand, 5);
}

void TestSales::journalsTheSale()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    settings.set(QStringLiteral("loyalty_enabled"), QStringLiteral("1"));
    const qint64 client = add_client(*db, QStringLiteral("Patient X"), 40);
    SaleInput in;
    in.user_id = 1;
    in.client_id = client;
    in.points_to_use = 30;
    in.type_vente = QStringLiteral("Chiffa");
    // Two units at 115.50 make 231.00, and 30 points take off 30.00, which leaves 201.00. The
    // payment below covers it exactly: 100 from the customer and 101 from the third party.
    in.lines = {line_for(*db, add_product(*db, QStringLiteral("A"), 115.5, 100.0, 5), 2)};
    in.montant_paye = 100.0;
    in.montant_tiers = 101.0;
    const auto rec = sales::record_sale(*db, settings, in);
    QCOMPARE(rec.total, 201.0);
    // Ordered by id, so the expected order is the order of writing: the loyalty entry first, then
    // the sale.
    const Rows log = db->fetchall(QStringLiteral("SELECT action, details FROM activity_log ORDER BY id"));
    QCOMPARE(log.size(), 2);
    QCOMPARE(log.at(0).value(0).toString(), QStringLiteral("FIDELITE"));
    QCOMPARE(log.at(0).value(1).toString(), QStringLiteral("client=%1 | -30 +2").arg(client));
    QCOMPARE(log.at(1).value(0).toString(), QStringLiteral("VENTE"));
    QCOMPARE(log.at(1).value(1).toString(),
             QStringLiteral("Vente #%1 | 201.00 DA | Chiffa | Carte Chiffa | Validée").arg(rec.vente_id));
    const auto v =
        db->fetchone(QStringLiteral("SELECT profit, remise_totale, points_utilises, points_gagnes, client_id "
                                    "FROM ventes"));
    // 2 x (115.50 - 100.00) = 31.00.
    QCOMPARE(v->value(0).toDouble(), 31.0); // the loyalty discount is not deducted from the profit
    QCOMPARE(v->value(1).toDouble(), 30.0);
    QCOMPARE(v->value(2).toInt(), 30);
    QCOMPARE(v->value(3).toInt(), 2);
    QCOMPARE(v->value(4).toLongLong(), client);
    // 40 points less 30 spent plus 2 earned on the 201.00 paid.
    QCOMPARE(loyalty::client_balance(*db, client), 12);
}

// `balance` is what the client has when added, `balanceAtRecording` what the database holds when
// the sale is recorded, and `pointsField` what the till asks to use. A row sets them apart when it
// needs a balance that changed in between.
void TestSales::loyaltyPoints_data()
{
    QTest::addColumn<int>("enabled");
    QTest::addColumn<QString>("earn");
    QTest::addColumn<int>("balance");
    QTest::addColumn<int>("balanceAtRecording");
    QTest::addColumn<int>("pointsField");
    QTest::addColumn<double>("price");
    QTest::addColumn<double>("net");
    QTest::addColumn<int>("spent");
    QTest::addColumn<int>("earned");
    QTest::addColumn<int>("finalBalance");

    // 1250 / 100 is 12.5, and the half point is dropped.
    QTest::newRow("earn rounds down") << 1 << "100" << 0 << 0 << 0 << 1250.0 << 1250.0 << 0 << 12 << 12;
    // A rate of 0 cannot be used as a divisor. Taken as 1, it earns one point per dinar, hence
    // 1250.
    QTest::newRow("rate 0 counts as 1") << 1 << "0" << 0 << 0 << 0 << 1250.0 << 1250.0 << 0 << 1250 << 1250;
    // The cap applies to the discount and not to the points: 500 points against 300.00 bring the
    // net to 0, all 500 are spent, and nothing is earned on a net of 0.
    QTest::newRow("redemption capped at the gross total")
        << 1 << "100" << 500 << 500 << 500 << 300.0 << 0.0 << 500 << 0 << 0;
    // The till asks for 120 points but the client now has 50, so 50 are used: 200 - 50 = 150 to
    // pay, 1 point earned, and a final balance of 50 - 50 + 1 = 1.
    QTest::newRow("balance lowered since the client was chosen")
        << 1 << "100" << 120 << 50 << 120 << 200.0 << 150.0 << 50 << 1 << 1;
    // With loyalty off the 50 points asked for are ignored: the full 500.00 is due and the balance
    // stays at 80.
    QTest::newRow("loyalty off moves nothing") << 0 << "100" << 80 << 80 << 50 << 500.0 << 500.0 << 0 << 0 << 80;
}

void TestSales::loyaltyPoints()
{
    QFETCH(int, enabled);
    QFETCH(QString, earn);
    QFETCH(int, balance);
    QFETCH(int, balanceAtRecording);
    QFETCH(int, pointsField);
    QFETCH(double, price);
    QFETCH(double, net);
    QFETCH(int, spent);
    QFETCH(int, earned);
    QFETCH(int, finalBalance);

    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    settings.set(QStringLiteral("loyalty_enabled"), QString::number(enabled));
    settings.set(QStringLiteral("loyalty_earn_da"), earn);
    const qint64 client = add_client(*db, QStringLiteral("Patient X"), balance);
    // Changes the balance behind the till's back, so record_sale has to read it again and not rely
    // on the number of points asked for.
    db->execute(QStringLiteral("UPDATE clients SET points_fidelite = ? WHERE id = ?"), {balanceAtRecording, client});

    SaleInput in;
    in.user_id = 1;
    in.client_id = client;
    in.points_to_use = pointsField;
    in.lines = {line_for(*db, add_product(*db, QStringLiteral("A"), price, 0, 3), 1)};
    // Paying exactly the expected net makes the sale fail if the discount comes out smaller than
    // the row says.
    in.montant_paye = net;
    const auto rec = sales::record_sale(*db, settings, in);
    QCOMPARE(rec.total, net);
    QCOMPARE(rec.points_utilises, spent);
    QCOMPARE(rec.points_gagnes, earned);
    QCOMPARE(loyalty::client_balance(*db, client), finalBalance);
    const auto v = db->fetchone(QStringLiteral("SELECT total, points_utilises, points_gagnes FROM ventes"));
    QCOMPARE(v->value(0).toDouble(), net);
    QCOMPARE(v->value(1).toInt(), spent);
    QCOMPARE(v->value(2).toInt(), earned);
    // One entry covers points spent and earned together, and none is written when no points move.
    QCOMPARE(count_rows(*db, QStringLiteral("activity_log"), QStringLiteral("action = 'FIDELITE'")),
             spent + earned > 0 ? 1 : 0);
}

// A pending sale takes its stock and its points at once, while the money is left for later: the
// payment and the third-party share are stored as 0 and no points are earned.
void TestSales::pendingSale()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    settings.set(QStringLiteral("loyalty_enabled"), QStringLiteral("1"));
    const qint64 client = add_client(*db, QStringLiteral("Patient X"), 100);
    const qint64 med = add_product(*db, QStringLiteral("A"), 500.0, 300.0, 4);
    SaleInput in;
    in.statut = sales::STATUT_EN_INSTANCE;
    in.type_vente = QStringLiteral("Chiffa");
    in.user_id = 1;
    in.client_id = client;
    in.points_to_use = 20;
    in.montant_paye = 0; // the paid field does not matter for a pending sale
    // Given on purpose, to show that a third-party amount is not stored while the sale is pending.
    in.montant_tiers = 300;
    in.lines = {line_for(*db, med, 2)};
    const auto rec = sales::record_sale(*db, settings, in);
    const auto v = db->fetchone(QStringLiteral("SELECT statut, montant_paye, montant_carte_sante, points_gagnes, "
                                               "points_utilises, total FROM ventes WHERE id = ?"),
                                {rec.vente_id});
    QCOMPARE(v->value(0).toString(), QStringLiteral("En instance"));
    QCOMPARE(v->value(1).toDouble(), 0.0);
    QCOMPARE(v->value(2).toDouble(), 0.0);
    QCOMPARE(v->value(3).toInt(), 0);
    QCOMPARE(v->value(4).toInt(), 20);
    // 2 x 500.00 less 20 points is 980.00, and the client keeps 100 - 20 = 80 points.
    QCOMPARE(v->value(5).toDouble(), 980.0);
    QCOMPARE(loyalty::client_balance(*db, client), 80);
    QCOMPARE(stock_of(*db, med).on_hand, 2);
    QCOMPARE(stock_of(*db, med).in_lots, 2);
}

void TestSales::currentShift()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    QVERIFY(!caisse::current_shift(*db, 1));
    const qint64 other =
        db->execute(QStringLiteral("INSERT INTO users (username, password_hash, full_name) VALUES ('w', 'x', 'W')"))
            .lastrowid;
    // Neither of these two shifts may be returned for user 1: the first is closed, and the second,
    // open by default, belongs to someone else.
    db->execute(QStringLiteral("INSERT INTO caisse_shifts (user_id, statut) VALUES (1, 'Fermé')"));
    db->execute(QStringLiteral("INSERT INTO caisse_shifts (user_id) VALUES (?)"), {other});
    QVERIFY(!caisse::current_shift(*db, 1));

    SaleInput in;
    in.user_id = 1;
    in.lines = {line_for(*db, add_product(*db, QStringLiteral("A"), 10.0, 0, 5), 1)};
    in.montant_paye = 10;
    const auto first = sales::record_sale(*db, settings, in);
    // A sale without an open shift is still accepted; its shift is NULL in the result and in the
    // table.
    QVERIFY(first.shift_id.isNull());
    QVERIFY(db->scalar(QStringLiteral("SELECT shift_id FROM ventes WHERE id = ?"), {first.vente_id}).isNull());

    db->execute(QStringLiteral("INSERT INTO caisse_shifts (user_id) VALUES (1)"));
    // Two shifts are now open for the same user, and the one added last must be chosen.
    const qint64 newest = db->execute(QStringLiteral("INSERT INTO caisse_shifts (user_id) VALUES (1)")).lastrowid;
    const auto shift = caisse::current_shift(*db, 1);
    QVERIFY(shift);
    QCOMPARE(shift->value(QStringLiteral("id")).toLongLong(), newest);
    // The same input is recorded a second time, which the stock of 5 allows. Only the open shift
    // differs from the first sale.
    const auto second = sales::record_sale(*db, settings, in);
    QCOMPARE(db->scalar(QStringLiteral("SELECT shift_id FROM ventes WHERE id = ?"), {second.vente_id}).toLongLong(),
             newest);
}

void TestSales::prescriptionDelivery_data()
{
    // Prescription lines: product index (-1 = no product), prescribed, delivered; then the quantities sold.
    QTest::addColumn<QList<int>>("lineProducts");
    QTest::addColumn<QList<int>>("prescribed");
    QTest::addColumn<QList<int>>("delivered");
    // The test reads both entries in each row, so a 0 is needed for a product that is not sold,
    // even when the prescription does not mention it.
    QTest::addColumn<QList<int>>("sold"); // per product index 0 and 1
    QTest::addColumn<QList<int>>("deliveredAfter");
    QTest::addColumn<QString>("statut");

    QTest::newRow("one line of two served") << QList<int>{0, 1} << QList<int>{2, 1} << QList<int>{0, 0}
                                            << QList<int>{2, 0} << QList<int>{2, 0} << "Partielle";
    QTest::newRow("everything served") << QList<int>{0, 1} << QList<int>{2, 1} << QList<int>{1, 0} << QList<int>{1, 1}
                                       << QList<int>{2, 1} << "Délivrée";
    // One delivered plus five sold would be 6, but a line stops at the 2 prescribed, which
    // completes the prescription.
    QTest::newRow("capped at prescribed")
        << QList<int>{0} << QList<int>{2} << QList<int>{1} << QList<int>{5, 0} << QList<int>{2} << "Délivrée";
    // The two units sold are credited in full to both lines and not shared between them, so each
    // shows 2 of 3.
    QTest::newRow("same product on two lines gets the full quantity twice")
        << QList<int>{0, 0} << QList<int>{3, 3} << QList<int>{0, 0} << QList<int>{2, 0} << QList<int>{2, 2}
        << "Partielle";
    // No product sold can match a line without one, so it stays at 0 and keeps the prescription
    // from being complete.
    QTest::newRow("line without product stays") << QList<int>{-1, 1} << QList<int>{1, 1} << QList<int>{0, 0}
                                                << QList<int>{0, 1} << QList<int>{0, 1} << "Partielle";
}

void TestSales::prescriptionDelivery()
{
    QFETCH(QList<int>, lineProducts);
    QFETCH(QList<int>, prescribed);
    QFETCH(QList<int>, delivered);
    QFETCH(QList<int>, sold);
    QFETCH(QList<int>, deliveredAfter);
    QFETCH(QString, statut);

    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const qint64 products[2] = {add_product(*db, QStringLiteral("A"), 10, 0, 10),
                                add_product(*db, QStringLiteral("B"), 20, 0, 10)};
    const qint64 client = add_client(*db, QStringLiteral("Patient"));
    const qint64 ord = db->execute(QStringLiteral("INSERT INTO ordonnances (client_id, date_prescription) "
                                                  "VALUES (?, '2026-03-01')"),
                                   {client})
                           .lastrowid;
    // An index of -1 is stored as a NULL product; the line then has nothing but its name.
    for (int i = 0; i < lineProducts.size(); ++i)
        db->execute(QStringLiteral("INSERT INTO ordonnance_lignes (ordonnance_id, medicament_id, nom_medicament, "
                                   "quantite_prescrite, quantite_delivree) VALUES (?, ?, ?, ?, ?)"),
                    {ord, lineProducts.at(i) < 0 ? QVariant() : QVariant(products[lineProducts.at(i)]),
                     QStringLiteral("L%1").arg(i), prescribed.at(i), delivered.at(i)});
    SaleInput in;
    in.user_id = 1;
    in.client_id = client;
    in.ordonnance_id = ord;
    for (int p = 0; p < 2; ++p)
        if (sold.at(p) > 0)
            in.lines.append(line_for(*db, products[p], sold.at(p)));
    // More than any row costs, so the amount never decides the outcome.
    in.montant_paye = 1000;
    const auto rec = sales::record_sale(*db, settings, in);
    // Read in id order, which is the order of insertion, so each position matches the same
    // position in `deliveredAfter`.
    QList<int> after;
    for (const Row& r : db->fetchall(QStringLiteral("SELECT quantite_delivree FROM ordonnance_lignes ORDER BY id")))
        after.append(r.value(0).toInt());
    QCOMPARE(after, deliveredAfter);
    QCOMPARE(db->scalar(QStringLiteral("SELECT statut FROM ordonnances WHERE id = ?"), {ord}).toString(), statut);
    QCOMPARE(db->scalar(QStringLiteral("SELECT ordonnance_id FROM ventes WHERE id = ?"), {rec.vente_id}).toLongLong(),
             ord);
}

// `price` is the unit price after the promotion and `reduction` the amount taken off one unit, so
// the two add up to the catalogue price.
void TestSales::promotionPricesTheLine_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("catalogue");
    QTest::addColumn<double>("price");
    QTest::addColumn<double>("reduction");
    QTest::addColumn<bool>("hasPromo");

    QTest::newRow("10 percent") << "percent" << 10.0 << 250.0 << 225.0 << 25.0 << true;
    // A fixed reduction stops at the price itself: 300 off 250 gives a price of 0 with 250 taken
    // off, not a negative price.
    QTest::newRow("fixed above the price") << "fixed" << 300.0 << 250.0 << 0.0 << 250.0 << true;
    // A promotion that takes nothing off is not attached to the line, so `promo_id` stays NULL
    // although the row exists.
    QTest::newRow("value 0 leaves the price") << "percent" << 0.0 << 250.0 << 250.0 << 0.0 << false;
    // Ten percent of 33.33 is 3.333, rounded to 3.33, and 33.33 - 3.33 = 30.00.
    QTest::newRow("10 percent of 33.33 to the centime") << "percent" << 10.0 << 33.33 << 30.0 << 3.33 << true;
}

void TestSales::promotionPricesTheLine()
{
    QFETCH(QString, kind);
    QFETCH(double, value);
    QFETCH(double, catalogue);
    QFETCH(double, price);
    QFETCH(double, reduction);
    QFETCH(bool, hasPromo);

    TempHome home;
    auto db = fresh_database(home);
    const qint64 med = add_product(*db, QStringLiteral("A"), catalogue, 10.0, 5);
    // Only the product, kind and value are given, so the table's defaults must leave the promotion
    // in force for the rows that expect one.
    const qint64 promo =
        db->execute(QStringLiteral("INSERT INTO promotions (medicament_id, kind, value) VALUES (?, ?, ?)"),
                    {med, kind, value})
            .lastrowid;
    const auto line = sales::make_line(*db, {med, QStringLiteral("A"), 5, catalogue}, 3, 10.0);
    QCOMPARE(line.prix_vente, price);
    QCOMPARE(line.prix_vente_orig, catalogue);
    QCOMPARE(line.remise_unitaire, reduction);
    // The subtotal is made from the reduced price: with 10 percent off 250.00 it is 3 x 225.00 =
    // 675.00.
    QCOMPARE(line.sous_total, money::round_centime(3 * price));
    QCOMPARE(line.promo_id.isNull(), !hasPromo);
    if (hasPromo)
        QCOMPARE(line.promo_id.toLongLong(), promo);
}

// Needs no database: the cart does its arithmetic on the values that its lines carry.
void TestSales::cartQuantitiesKeepCentimes()
{
    sales::Cart cart;
    sales::CartLine l;
    l.id = 7;
    l.prix_vente = 0.1;
    l.prix_vente_orig = 0.15;
    l.remise_unitaire = 0.05;
    l.prix_achat = 0.07;
    // Set through the method and not the field, because the subtotal has to be worked out again
    // along with the quantity.
    l.set_quantite(3);
    cart.append(l);
    QCOMPARE(cart.lines().first().sous_total, 0.3); // 3 x 0.1 is 0.30000000000000004 unrounded
    // A quantity of 0 is raised to 1, so changing the quantity cannot empty a line; dropping one
    // takes remove.
    cart.set_quantite(0, 0);
    QCOMPARE(cart.lines().first().quantite, 1);
    cart.set_quantite(0, 7);
    QCOMPARE(cart.gross(), 0.7);
    // Seven times the 0.05 taken off each unit. The profit below uses the reduced price: 7 x (0.10
    // - 0.07) = 0.21.
    QCOMPARE(cart.promo_reduction(), 0.35);
    QCOMPARE(cart.profit(), 0.21);
    // The search is by product id, here 7, and returns the position that set_quantite and remove
    // expect.
    QCOMPARE(cart.index_of(7), 0);
    // A position past the end is ignored, so the line is still there.
    cart.remove(5);
    QCOMPARE(cart.size(), 1);
    cart.remove(0);
    QVERIFY(cart.isEmpty());
}

// This main creates no GUI application, so the tests run without a display but cannot use widgets.
QTEST_GUILESS_MAIN(TestSales)
#include "test_sales.moc"
