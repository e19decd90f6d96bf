/*
 * Checks how a sale total becomes loyalty points, how points become a discount, how the rules are
 * read from the settings and how a client's balance is changed and logged. The arithmetic tests
 * call the functions with plain values; the settings and balance tests work on a fresh database in
 * a temporary home. Several rows fix what happens at the edges: rates of zero or less, totals at
 * or below zero, missing clients and unreadable settings.
 */
#include "core/settings.h"
#include "services/loyalty.h"
#include "support/fixture.h"

#include <QtTest>

using namespace testsupport;

class TestLoyalty : public QObject {
    Q_OBJECT
private slots:
    void pointsEarned_data();
    void pointsEarned();
    void discount_data();
    void discount();
    void rulesFromSettings();
    void pointsForSale();
    void balanceUpdate();
};

void TestLoyalty::pointsEarned_data()
{
    QTest::addColumn<double>("net");
    QTest::addColumn<int>("earn_da");
    QTest::addColumn<int>("points");
    QTest::newRow("rounded down") << 250.0 << 100 << 2;
    QTest::newRow("just under one rate") << 99.99 << 100 << 0;
    QTest::newRow("exact multiple") << 300.0 << 100 << 3;
    // 78.38 + 3.99 + 17.63 is 99.99999999999999 in binary floating point but 100.00 on the receipt.
    QTest::newRow("floating-point sum of a round total") << (78.38 + 3.99 + 17.63) << 100 << 1;
    // The total is rounded to two decimals before it is divided: 199.996 becomes 200.00 and earns
    // 2, while 199.994 becomes 199.99 and earns 1.
    QTest::newRow("total shown as 200.00") << 199.996 << 100 << 2;
    QTest::newRow("total shown as 199.99") << 199.994 << 100 << 1;
    // A rate below 1 is taken as 1, which avoids a division by zero; 250.75 then earns 250.
    QTest::newRow("rate 0 earns per dinar") << 250.75 << 0 << 250;
    QTest::newRow("negative rate earns per dinar") << 42.5 << -7 << 42;
    QTest::newRow("rate 1") << 0.99 << 1 << 0;
    QTest::newRow("total 0") << 0.0 << 100 << 0;
    // Gives 0 and not a negative number, so such a total takes no points away.
    QTest::newRow("negative total") << -50.0 << 100 << 0;
    QTest::newRow("large total") << 1234567.0 << 1000 << 1234;
}

void TestLoyalty::pointsEarned()
{
    QFETCH(double, net);
    QFETCH(int, earn_da);
    QFETCH(int, points);
    QCOMPARE(loyalty::points_earned(net, earn_da), points);
}

// "field" is the number of points left in the input after limiting it to the balance, "spent" what
// the sale really takes, and "discount" the money taken off.
void TestLoyalty::discount_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("client");
    QTest::addColumn<int>("balance");
    QTest::addColumn<int>("requested");
    QTest::addColumn<double>("gross");
    QTest::addColumn<int>("redeem_da");
    QTest::addColumn<int>("field");
    QTest::addColumn<int>("spent");
    QTest::addColumn<double>("discount");

    // 120 points are worth 120, the discount stops at the total of 80, and still all 120 points
    // are spent; no rest is handed back.
    QTest::newRow("capped at the gross total, all points spent")
        << true << true << 120 << 120 << 80.0 << 1 << 120 << 120 << 80.0;
    QTest::newRow("within the total") << true << true << 120 << 50 << 500.0 << 1 << 50 << 50 << 50.0;
    QTest::newRow("redeem rate 5") << true << true << 10 << 10 << 1000.0 << 5 << 10 << 10 << 50.0;
    // 50 points are asked for but 20 remain, so field, spent and discount all follow the balance.
    QTest::newRow("balance dropped below the field") << true << true << 20 << 50 << 500.0 << 1 << 20 << 20 << 20.0;
    QTest::newRow("client without points") << true << true << 0 << 30 << 500.0 << 1 << 0 << 0 << 0.0;
    // In this row and the three after it the field keeps its 40 points although nothing is spent,
    // so what was entered survives while no discount applies.
    QTest::newRow("redeem rate 0 spends nothing") << true << true << 100 << 40 << 500.0 << 0 << 40 << 0 << 0.0;
    QTest::newRow("empty cart spends nothing") << true << true << 100 << 40 << 0.0 << 1 << 40 << 0 << 0.0;
    QTest::newRow("loyalty off") << false << true << 100 << 40 << 500.0 << 1 << 40 << 0 << 0.0;
    QTest::newRow("no client") << true << false << 100 << 40 << 500.0 << 1 << 40 << 0 << 0.0;
    QTest::newRow("no points asked") << true << true << 100 << 0 << 500.0 << 1 << 0 << 0 << 0.0;
}

void TestLoyalty::discount()
{
    QFETCH(bool, enabled);
    QFETCH(bool, client);
    QFETCH(int, balance);
    QFETCH(int, requested);
    QFETCH(double, gross);
    QFETCH(int, redeem_da);
    QFETCH(int, field);
    QFETCH(int, spent);
    QFETCH(double, discount);
    loyalty::Rules rules;
    rules.enabled = enabled;
    rules.redeem_da = redeem_da;
    const auto d = loyalty::discount_for(rules, client, balance, requested, gross);
    QCOMPARE(d.points_field, field);
    QCOMPARE(d.points_spent, spent);
    QCOMPARE(d.discount, discount);
}

void TestLoyalty::rulesFromSettings()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager s(*db);
    auto r = loyalty::read_rules(s);
    // Nothing has been stored yet, so these are the defaults: off, 100 and 1.
    QCOMPARE(r.enabled, false);
    QCOMPARE(r.earn_da, 100);
    QCOMPARE(r.redeem_da, 1);
    s.set(QStringLiteral("loyalty_enabled"), QStringLiteral("yes"));
    s.set(QStringLiteral("loyalty_earn_da"), QStringLiteral("0"));
    s.set(QStringLiteral("loyalty_redeem_da"), QStringLiteral("2,5"));
    r = loyalty::read_rules(s);
    QCOMPARE(r.enabled, false); // only the integer 1 turns it on
    QCOMPARE(r.earn_da, 0);
    // read_rules hands back the stored 0 as it is; earn_rate raises it to 1 when it is used.
    QCOMPARE(loyalty::earn_rate(r.earn_da), 1);
    QCOMPARE(r.redeem_da, 1); // not an integer: the default
    s.set(QStringLiteral("loyalty_enabled"), QStringLiteral("1"));
    QCOMPARE(loyalty::read_rules(s).enabled, true);
}

void TestLoyalty::pointsForSale()
{
    loyalty::Rules on;
    on.enabled = true;
    on.earn_da = 100;
    // 450 / 100 is 4.5, rounded down to 4. The calls after it switch off one condition at a time,
    // and each alone brings the result to 0.
    QCOMPARE(loyalty::points_for_sale(on, true, true, 450.0), 4);
    QCOMPARE(loyalty::points_for_sale(on, false, true, 450.0), 0); // pending sales earn nothing
    QCOMPARE(loyalty::points_for_sale(on, true, false, 450.0), 0);
    loyalty::Rules off = on;
    off.enabled = false;
    QCOMPARE(loyalty::points_for_sale(off, true, true, 450.0), 0);
}

void TestLoyalty::balanceUpdate()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 id =
        db->execute(QStringLiteral("INSERT INTO clients (nom, points_fidelite) VALUES ('Samia', 100)")).lastrowid;
    // Joins all matching rows with ';', so an unwanted second entry would change the text. Without
    // rows the result is empty.
    const auto journal = [&] {
        return db
            ->scalar(QStringLiteral("SELECT group_concat(details, ';') FROM activity_log WHERE action = 'FIDELITE'"))
            .toString();
    };

    // 100 - 30 + 4 = 74: spent and earned points are applied in one call and share one journal
    // row.
    loyalty::apply_sale_points(*db, 1, id, 30, 4);
    QCOMPARE(loyalty::client_balance(*db, id), 74);
    QCOMPARE(journal(), QStringLiteral("client=%1 | -30 +4").arg(id));

    loyalty::apply_sale_points(*db, 1, id, 0, 0); // nothing moved: no update, no journal row
    // A null client means a sale without one: nothing changes even though points are given.
    loyalty::apply_sale_points(*db, 1, QVariant(), 5, 5);
    QCOMPARE(loyalty::client_balance(*db, id), 74);
    QCOMPARE(journal(), QStringLiteral("client=%1 | -30 +4").arg(id));

    {
        // Inside a caller's transaction that fails, the balance and its journal row go with it.
        Transaction tx(*db);
        // The transaction is never committed, so leaving the block rolls it back: 84 is seen
        // inside and 74 afterwards.
        loyalty::apply_sale_points(*db, 1, id, 0, 10);
        QCOMPARE(loyalty::client_balance(*db, id), 84);
    }
    QCOMPARE(loyalty::client_balance(*db, id), 74);
    QCOMPARE(journal(), QStringLiteral("client=%1 | -30 +4").arg(id));

    db->execute(QStringLiteral("DELETE FROM clients WHERE id = ?"), {id});
    // A deleted client and a null id both read as a balance of 0, so callers need no separate
    // check.
    QCOMPARE(loyalty::client_balance(*db, id), 0);
    QCOMPARE(loyalty::client_balance(*db, QVariant()), 0);
}

// Runs without a graphical application, since no widget is used here.
QTEST_GUILESS_MAIN(TestLoyalty)
#include "test_loyalty.moc"
