/*
 * Checks the stock service on a fresh temporary database: selling from dated lots, receiving and
 * returning units, listing lots and writing off expired ones. The count on the product and the
 * quantities on its lots are separate figures, and the cases follow both. Lots are written as
 * short strings that add_lots() turns into rows; lot_state() and takes_text() turn results back
 * into strings to compare. Refusals and failures are checked by comparing snapshot() before and
 * after. Expiry depends on an overridden current day, which must be set before the service is
 * called.
 */
#include "core/dates.h"
#include "database/database.h"
#include "services/stock.h"
#include "support/fixture.h"

#include <QtTest>

using namespace testsupport;

namespace {

// Lots written "id:expiry:units" separated by ";".
void add_lots(Database& db, qint64 med, const QString& layout)
{
    // Skipping empty parts lets an empty layout mean "no lots". The inner split keeps them, so
    // "1::3" is a lot with an empty expiry.
    for (const QString& lot : layout.split(u';', Qt::SkipEmptyParts)) {
        const QStringList f = lot.split(u':');
        // Ids are given explicitly because the order between lots of equal expiry depends on them.
        // The product's own count is left alone, so a case can make it larger or smaller than the
        // sum of its lots.
        db.execute(QStringLiteral("INSERT INTO lots (id, medicament_id, quantite, prix_achat, date_expiration) "
                                  "VALUES (?, ?, ?, 10, ?)"),
                   {f.at(0).toLongLong(), med, f.at(2).toInt(), f.at(1)});
    }
}

// An id of 0 is bound as NULL, and SQLite then assigns the next one. Pass an id only when the case
// needs to know it beforehand, as for an expected message. All products share one name unless a
// case renames them.
qint64 add_medicament(Database& db, int quantite, qint64 id = 0)
{
    return db
        .execute(QStringLiteral("INSERT INTO medicaments (id, nom, quantite, prix_vente, prix_achat, date_expiration) "
                                "VALUES (?, 'Paracétamol 500 mg B/16', ?, 120, 80, '2027-01-01')"),
                 {id > 0 ? QVariant(id) : QVariant(), quantite})
        .lastrowid;
}

int on_hand(Database& db, qint64 med)
{
    return db.scalar(QStringLiteral("SELECT quantite FROM medicaments WHERE id = ?"), {med}).toInt();
}

// Lot quantities as "id:units;..." in id order.
QString lot_state(Database& db, qint64 med)
{
    QStringList parts;
    for (const Row& r :
         db.fetchall(QStringLiteral("SELECT id, quantite FROM lots WHERE medicament_id = ? ORDER BY id"), {med}))
        parts << r.value(0).toString() + u':' + r.value(1).toString();
    return parts.join(u';');
}

// Keeps the order in which the service took the units, so the comparison checks the order as well
// as the amounts: "7x2,9x4" means 2 units from lot 7, then 4 from lot 9.
QString takes_text(const stock::DispenseResult& r)
{
    QStringList parts;
    for (const auto& t : r.from_lots)
        parts << QString::number(t.lot_id) + u'x' + QString::number(t.units);
    return parts.join(u',');
}

// Everything a write could touch: lots, count, purchase price and the change-capture rows.
QString snapshot(Database& db, qint64 med)
{
    // The outbox count covers the whole table, not just this product, so any captured write shows
    // up, even one that leaves the lots, the count and the price as they were.
    return lot_state(db, med) + u'|' + QString::number(on_hand(db, med)) + u'|' +
           db.scalar(QStringLiteral("SELECT prix_achat FROM medicaments WHERE id = ?"), {med}).toString() + u'|' +
           db.scalar(QStringLiteral("SELECT COUNT(*) FROM sync_outbox")).toString();
}

} // namespace

// Each case and each data row opens its own database, so lot ids can be reused freely from one row
// to the next.
class TestStock : public QObject {
    Q_OBJECT
private slots:
    // The fixed day the lots' expiries are read against (every lot below is still good then).
    void init() { dates::set_local_today_override(QDate(2025, 1, 1)); }
    // A day set inside a case must not carry over to whatever runs next.
    void cleanup() { dates::set_local_today_override(QDate()); }

    void dispenseTakesEarliestExpiryFirst_data();
    void dispenseTakesEarliestExpiryFirst();
    void refusedDispenseChangesNothing_data();
    void refusedDispenseChangesNothing();
    void failedLotWriteRollsBackTheCount();
    void dispenseJoinsCallerTransaction();
    void receiveLot();
    void receiveLotRefusesWithoutWriting_data();
    void receiveLotRefusesWithoutWriting();
    void receiveLotRefusesOutOfRange_data();
    void receiveLotRefusesOutOfRange();
    void restitute_data();
    void restitute();
    void lotsListed();
    void dispenseNeverTakesExpiredLots_data();
    void dispenseNeverTakesExpiredLots();
    void expiredStockRefused_data();
    void expiredStockRefused();
    void writeOffExpiredLots();
    void writeOffIsAdministratorsOnly_data();
    void writeOffIsAdministratorsOnly();
    void writeOffIsOneTransaction();
};

// "takes" is in the order of taking, while "lots_after" is in id order, so the two strings may
// name the same lots differently arranged.
void TestStock::dispenseTakesEarliestExpiryFirst_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("lots");
    QTest::addColumn<int>("quantity");
    QTest::addColumn<QString>("takes");
    QTest::addColumn<int>("legacy");
    QTest::addColumn<QString>("lots_after");

    QTest::newRow("equal expiry: older lot first")
        << 10 << "7:2025-12-01:2;9:2025-12-01:5;4:2026-01-10:3" << 6 << "7x2,9x4" << 0 << "4:3;7:0;9:1";
    // Lot 3 has the higher id but expires first: it gives its 4 units, and lot 2 gives the fifth.
    QTest::newRow("expiry before id") << 8 << "2:2026-05-01:4;3:2025-06-01:4" << 5 << "3x4,2x1" << 0 << "2:3;3:0";
    // The count is 10 but the lots hold only 4. The 6 units count exceeds the lots by are sold as
    // legacy units: of the 6 asked, 4 come from the lot and 2 from there.
    QTest::newRow("lots short of the count: legacy units") << 10 << "1:2026-01-01:4" << 6 << "1x4" << 2 << "1:0";
    QTest::newRow("no lot at all") << 5 << "" << 3 << "" << 3 << "";
    // The empty lot has the earliest expiry and must not appear among the takes with 0 units.
    QTest::newRow("empty lots skipped") << 5 << "1:2024-01-01:0;2:2026-01-01:5" << 3 << "2x3" << 0 << "1:0;2:2";
    QTest::newRow("exactly the count") << 3 << "1:2026-01-01:1;2:2026-02-01:2" << 3 << "1x1,2x2" << 0 << "1:0;2:0";
    QTest::newRow("zero asked") << 5 << "1:2026-01-01:5" << 0 << "" << 0 << "1:5";
    // A zero or negative request is neither an error nor a return of goods: nothing is taken and
    // nothing is written.
    QTest::newRow("negative asked") << 5 << "1:2026-01-01:5" << -2 << "" << 0 << "1:5";
}

void TestStock::dispenseTakesEarliestExpiryFirst()
{
    QFETCH(int, count);
    QFETCH(QString, lots);
    QFETCH(int, quantity);
    TempHome home;
    auto db = fresh_database(home);
    const qint64 med = add_medicament(*db, count);
    add_lots(*db, med, lots);
    // Taken after the setup, since inserting the product and its lots may itself add outbox rows.
    const int outbox_before = db->scalar(QStringLiteral("SELECT COUNT(*) FROM sync_outbox")).toInt();

    const stock::DispenseResult r = stock::dispense(*db, med, quantity);

    // QTEST compares with the column of that name in the current data row, which is why these
    // three columns are not fetched above.
    QTEST(takes_text(r), "takes");
    QTEST(r.from_legacy, "legacy");
    QTEST(lot_state(*db, med), "lots_after");
    QCOMPARE(on_hand(*db, med), quantity > 0 ? count - quantity : count);
    if (quantity <= 0)
        QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM sync_outbox")).toInt(), outbox_before);
    // The map form must carry the same figures as the structure it is made from.
    const QVariantMap m = r.to_map();
    QCOMPARE(m.value(QStringLiteral("from_legacy")).toInt(), r.from_legacy);
    QCOMPARE(m.value(QStringLiteral("from_lots")).toList().size(), r.from_lots.size());
}

void TestStock::refusedDispenseChangesNothing_data()
{
    QTest::addColumn<qint64>("id");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<int>("quantity");
    QTest::addColumn<QString>("message");

    // The two lots hold 2 + 3 = 5 units, enough for the request, but the product's count is 3. The
    // count decides, so the sale is refused.
    QTest::newRow("count below request though lots hold enough")
        << qint64(12) << 3 << true << 5 << QStringLiteral("Stock insuffisant pour le médicament 12: demandé 5.");
    QTest::newRow("count zero") << qint64(4) << 0 << true << 1
                                << QStringLiteral("Stock insuffisant pour le médicament 4: demandé 1.");
    // An unknown product gets the same error as an empty one, not an error of its own.
    QTest::newRow("unknown product") << qint64(999) << 0 << false << 2
                                     << QStringLiteral("Stock insuffisant pour le médicament 999: demandé 2.");
}

void TestStock::refusedDispenseChangesNothing()
{
    QFETCH(qint64, id);
    QFETCH(int, count);
    QFETCH(bool, exists);
    QFETCH(int, quantity);
    QFETCH(QString, message);
    TempHome home;
    auto db = fresh_database(home);
    if (exists) {
        add_medicament(*db, count, id);
        add_lots(*db, id, QStringLiteral("20:2026-01-01:2;21:2026-02-01:3"));
    }
    const QString before = snapshot(*db, id);

    try {
        stock::dispense(*db, id, quantity);
        // QFAIL returns from the test, so the checks after the try block run only when the
        // expected exception was caught.
        QFAIL("dispense should have been refused");
    } catch (const stock::InsufficientStockError& e) {
        QCOMPARE(e.message(), message);
        QCOMPARE(e.medicament_id(), id);
        QCOMPARE(e.requested(), quantity);
    }
    QCOMPARE(snapshot(*db, id), before);
    // The refused call must close the transaction it opened, or later writes would silently join
    // it.
    QCOMPARE(db->transaction_depth(), 0);
}

void TestStock::failedLotWriteRollsBackTheCount()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 med = add_medicament(*db, 6);
    add_lots(*db, med, QStringLiteral("1:2026-01-01:2;2:2026-02-01:4"));
    // The second lot's write fails after the count and the first lot were already lowered.
    db->execute(QStringLiteral("CREATE TEMP TRIGGER lot_fails BEFORE UPDATE ON lots WHEN OLD.id = 2 "
                               "BEGIN SELECT RAISE(ABORT, 'disque plein'); END"));
    const QString before = snapshot(*db, med);
    // Of the 5 units, 2 come from lot 1 and the other 3 have to come from lot 2, whose update the
    // trigger aborts. The database error reaches the caller as it is, and the unchanged snapshot
    // shows that the earlier writes were undone.
    QVERIFY_THROWS_EXCEPTION(DbError, stock::dispense(*db, med, 5));
    QCOMPARE(snapshot(*db, med), before);
}

void TestStock::dispenseJoinsCallerTransaction()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 a = add_medicament(*db, 5);
    const qint64 b = add_medicament(*db, 1);
    // Only the first product has a lot; the second has a count of 1 and nothing else, so its units
    // are legacy ones.
    add_lots(*db, a, QStringLiteral("1:2026-01-01:5"));
    const QString before_a = snapshot(*db, a);

    {
        // A two-line sale whose second line fails: the caller drops the whole sale.
        Transaction sale(*db);
        stock::dispense(*db, a, 3);
        // The depth is back to the caller's own level: dispense() neither leaves a nested level
        // open nor ends the sale's transaction.
        QCOMPARE(db->transaction_depth(), 1);
        QVERIFY_THROWS_EXCEPTION(stock::InsufficientStockError, stock::dispense(*db, b, 2));
        QCOMPARE(db->transaction_depth(), 1);
        QCOMPARE(on_hand(*db, a), 2); // the failed line undid only itself
    }
    // The block ended without commit(), so leaving it rolled back the 3 units that had been sold
    // within it.
    QCOMPARE(snapshot(*db, a), before_a);
    QCOMPARE(on_hand(*db, b), 1);

    {
        Transaction sale(*db);
        stock::dispense(*db, a, 3);
        stock::dispense(*db, b, 1);
        // Same two lines, but the second now asks for no more than is there. Both remain only
        // because of this commit.
        sale.commit();
    }
    QCOMPARE(on_hand(*db, a), 2);
    QCOMPARE(on_hand(*db, b), 0);
    QCOMPARE(lot_state(*db, a), QStringLiteral("1:2"));
}

void TestStock::receiveLot()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 med = add_medicament(*db, 4);
    const qint64 sup = db->execute(QStringLiteral("INSERT INTO fournisseurs (nom) VALUES ('Biopharm')")).lastrowid;

    const qint64 lot = stock::receive_lot(*db, med, 20, 35.5, QStringLiteral("2027-06-30"), sup, QVariant(),
                                          QStringLiteral("Livraison du matin"));
    QVERIFY(lot > 0);
    // The 20 units received are added to the 4 already there.
    QCOMPARE(on_hand(*db, med), 24);
    // The purchase price of the delivery replaces the 80 the product was created with.
    QCOMPARE(db->scalar(QStringLiteral("SELECT prix_achat FROM medicaments WHERE id = ?"), {med}).toDouble(), 35.5);
    const auto row = db->fetchone(QStringLiteral("SELECT medicament_id, quantite, prix_achat, date_expiration, "
                                                 "fournisseur_id, facture_id, remarques, date_reception "
                                                 "FROM lots WHERE id = ?"),
                                  {lot});
    QVERIFY(row);
    QCOMPARE(row->value(QStringLiteral("medicament_id")).toLongLong(), med);
    QCOMPARE(row->value(QStringLiteral("quantite")).toInt(), 20);
    QCOMPARE(row->value(QStringLiteral("date_expiration")).toString(), QStringLiteral("2027-06-30"));
    QCOMPARE(row->value(QStringLiteral("fournisseur_id")).toLongLong(), sup);
    QVERIFY(row->value(QStringLiteral("facture_id")).isNull());
    QCOMPARE(row->value(QStringLiteral("remarques")).toString(), QStringLiteral("Livraison du matin"));
    // The reception date is compared with SQLite's own date, which is in UTC, and not with the
    // overridden day used for expiries.
    QCOMPARE(row->value(QStringLiteral("date_reception")).toString(),
             db->scalar(QStringLiteral("SELECT date('now')")).toString());

    // A second lot without remarks stores NULL and takes over the purchase price.
    const qint64 lot2 = stock::receive_lot(*db, med, 5, 40.0, QStringLiteral("2026-12-31"));
    QVERIFY(db->scalar(QStringLiteral("SELECT remarques FROM lots WHERE id = ?"), {lot2}).isNull());
    // The last delivery sets the price even though its lot expires before the previous one.
    QCOMPARE(db->scalar(QStringLiteral("SELECT prix_achat FROM medicaments WHERE id = ?"), {med}).toDouble(), 40.0);
    QCOMPARE(on_hand(*db, med), 29);
}

// Two kinds of refusal: a quantity of zero or less is quietly ignored and returns 0, while an
// expiry that is not a real year-month-day date throws.
void TestStock::receiveLotRefusesWithoutWriting_data()
{
    QTest::addColumn<int>("quantity");
    QTest::addColumn<QString>("expiry");
    QTest::addColumn<bool>("throws");

    QTest::newRow("zero units") << 0 << "2027-01-01" << false;
    QTest::newRow("negative units") << -3 << "2027-01-01" << false;
    QTest::newRow("day/month/year") << 5 << "01/02/2027" << true;
    // The shape is right but the month does not exist, so checking the pattern alone would not be
    // enough.
    QTest::newRow("month 13") << 5 << "2027-13-01" << true;
    QTest::newRow("empty expiry") << 5 << "" << true;
}

void TestStock::receiveLotRefusesWithoutWriting()
{
    QFETCH(int, quantity);
    QFETCH(QString, expiry);
    QFETCH(bool, throws);
    TempHome home;
    auto db = fresh_database(home);
    const qint64 med = add_medicament(*db, 4);
    const QString before = snapshot(*db, med);
    if (throws) {
        try {
            stock::receive_lot(*db, med, quantity, 12.0, expiry);
            QFAIL("an invalid expiry should be refused");
        } catch (const AppError& e) {
            QVERIFY(e.message().startsWith(QStringLiteral("Date d'expiration invalide")));
        }
    } else {
        // 0 is never the id of a lot created here, so callers can tell that nothing was received.
        QCOMPARE(stock::receive_lot(*db, med, quantity, 12.0, expiry), qint64(0));
    }
    QCOMPARE(snapshot(*db, med), before);
}

void TestStock::receiveLotRefusesOutOfRange_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("quantity");
    QTest::addColumn<double>("price");
    QTest::addColumn<QString>("message");
    const QString price = QStringLiteral("Prix d'achat invalide : saisissez un prix entre 0 et 10000000.00 DA.");
    QTest::newRow("negative price") << 4 << 5 << -1.0 << price;
    QTest::newRow("infinite price") << 4 << 5 << qInf() << price;
    // NaN compares false with both bounds, so a check written only as "below the minimum or above
    // the maximum" would let it through.
    QTest::newRow("NaN price") << 4 << 5 << qQNaN() << price;
    QTest::newRow("huge lot") << 4 << 1000001 << 10.0
                              << QStringLiteral("Quantité invalide : au plus 1000000 unités par lot.");
    // The lot itself is small; it is the total of 999999 + 2 = 1000001 that passes the limit of
    // 1000000. With one unit less, as in the next row, the limit is reached exactly and accepted.
    QTest::newRow("count would overflow the range") << 999999 << 2 << 10.0
                                                    << QStringLiteral("Stock trop élevé : le produit dépasserait "
                                                                      "1000000 unités.");
    QTest::newRow("count reaching the bound is fine") << 999999 << 1 << 10.0 << QString();
}

void TestStock::receiveLotRefusesOutOfRange()
{
    QFETCH(int, count);
    QFETCH(int, quantity);
    QFETCH(double, price);
    QFETCH(QString, message);
    TempHome home;
    auto db = fresh_database(home);
    const qint64 med = add_medicament(*db, count);
    const QString before = snapshot(*db, med);
    // An empty message marks the row that has to be accepted.
    if (message.isEmpty()) {
        QVERIFY(stock::receive_lot(*db, med, quantity, price, QStringLiteral("2027-01-01")) > 0);
        QCOMPARE(on_hand(*db, med), count + quantity);
        return;
    }
    try {
        stock::receive_lot(*db, med, quantity, price, QStringLiteral("2027-01-01"));
        QFAIL("the lot should have been refused");
    } catch (const DbError&) {
        // Being stopped by the database is not enough: the service has to refuse the values
        // itself, with a message a user can read. That is why this handler stands before the
        // AppError one.
        QFAIL("a database error instead of the refusal");
    } catch (const AppError& e) {
        QCOMPARE(e.message(), message);
    }
    QCOMPARE(snapshot(*db, med), before);
}

// Returned units go to the lot with the highest id, whatever its expiry or remaining quantity, and
// the product's count rises by the same amount.
void TestStock::restitute_data()
{
    QTest::addColumn<QString>("lots");
    QTest::addColumn<int>("quantity");
    QTest::addColumn<QString>("lots_after");
    QTest::addColumn<int>("count_after");

    // Count 7 before each case.
    QTest::newRow("newest lot even empty and expired") << "3:2027-01-01:5;8:2020-01-01:0" << 3 << "3:5;8:3" << 10;
    // Lot 5 expires later, but lot 6 has the higher id and receives both units: 1 + 2 = 3, and the
    // count goes from 7 to 9.
    QTest::newRow("newest by id, not by expiry") << "5:2028-01-01:1;6:2026-01-01:1" << 2 << "5:1;6:3" << 9;
    // No lot is created to hold the returned units; they become part of the count that no lot
    // covers.
    QTest::newRow("no lot: count alone") << "" << 4 << "" << 11;
    QTest::newRow("zero does nothing") << "3:2027-01-01:5" << 0 << "3:5" << 7;
}

void TestStock::restitute()
{
    QFETCH(QString, lots);
    QFETCH(int, quantity);
    TempHome home;
    auto db = fresh_database(home);
    const qint64 med = add_medicament(*db, 7);
    add_lots(*db, med, lots);
    stock::restitute_to_lots(*db, med, quantity);
    QTEST(lot_state(*db, med), "lots_after");
    QTEST(on_hand(*db, med), "count_after");
}

void TestStock::lotsListed()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 med = add_medicament(*db, 6);
    const qint64 other = add_medicament(*db, 2);
    const qint64 sup = db->execute(QStringLiteral("INSERT INTO fournisseurs (nom) VALUES ('Hydrapharm')")).lastrowid;
    const qint64 fac = db->execute(QStringLiteral("INSERT INTO factures_fournisseur (fournisseur_id, numero_facture, "
                                                  "date_facture) VALUES (?, 'BL-0042', '2026-02-01')"),
                                   {sup})
                           .lastrowid;
    // This lot is empty, expired by the day set in init() and linked to a supplier and an invoice.
    // It must still be listed, with both names resolved.
    db->execute(QStringLiteral("INSERT INTO lots (id, medicament_id, quantite, prix_achat, date_expiration, "
                               "fournisseur_id, facture_id) VALUES (5, ?, 0, 9, '2025-01-01', ?, ?)"),
                {med, sup, fac});
    // These two have neither supplier nor invoice, so a listing that required a match for them
    // would lose both lots.
    add_lots(*db, med, QStringLiteral("9:2026-03-01:4;2:2026-03-01:2"));
    // The other product's lot expires before all the rest; it would come first if the listing were
    // not limited to one product.
    add_lots(*db, other, QStringLiteral("3:2024-01-01:2"));

    const QList<QVariantMap> lots = stock::lots_for_medicament(*db, med);
    QStringList order;
    for (const auto& l : lots)
        order << l.value(QStringLiteral("id")).toString();
    // Lot 5 expires first. Lots 2 and 9 share an expiry, so the lower id comes first although lot
    // 9 was inserted earlier.
    QCOMPARE(order.join(u','), QStringLiteral("5,2,9"));
    QCOMPARE(lots.at(0).value(QStringLiteral("quantite")).toInt(), 0);
    QCOMPARE(lots.at(0).value(QStringLiteral("fournisseur")).toString(), QStringLiteral("Hydrapharm"));
    QCOMPARE(lots.at(0).value(QStringLiteral("numero_facture")).toString(), QStringLiteral("BL-0042"));
    QCOMPARE(lots.at(1).value(QStringLiteral("fournisseur")).toString(), QString());
    QCOMPARE(lots.at(1).value(QStringLiteral("numero_facture")).toString(), QString());
    // Every key must be present even when its value is empty, so a reader of the map can tell a
    // missing supplier from a misspelt key.
    for (const char* key : {"id", "quantite", "prix_achat", "date_expiration", "date_reception", "remarques",
                            "fournisseur", "numero_facture"})
        QVERIFY2(lots.at(1).contains(QString::fromLatin1(key)), key);
}

void TestStock::dispenseNeverTakesExpiredLots_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("lots");
    QTest::addColumn<int>("quantity");
    QTest::addColumn<QString>("takes");
    QTest::addColumn<int>("legacy");
    QTest::addColumn<QString>("lots_after");

    // Today is 2025-06-15.
    QTest::newRow("expired lot skipped")
        << 10 << "1:2025-06-14:4;2:2025-07-01:6" << 5 << "2x5" << 0 << "1:4;2:1";
    // A lot is good through its expiry day: the one dated today is sold, and first, since it is
    // the earliest.
    QTest::newRow("expiring today still sold") << 6 << "1:2025-06-15:3;2:2025-08-01:3" << 4 << "1x3,2x1" << 0
                                               << "1:0;2:2";
    // An empty text, an impossible date and another date format all count as "no valid expiry":
    // still sellable, but last and in id order. The 6 units are 2 from lot 2, 3 from lot 1 and 1
    // from lot 3. Sorting these by their text would have put lot 4 before lot 3.
    QTest::newRow("lots without a valid expiry after the dated ones")
        << 8 << "1::3;2:2025-09-01:2;3:2025-02-30:2;4:15/01/2024:1" << 6 << "2x2,1x3,3x1" << 0
        << "1:0;2:0;3:1;4:1";
    // The lots hold 6 of the 10 units, so 4 are legacy. The good lot gives 2 and the legacy units
    // the other 4; the 4 expired ones stay where they are.
    QTest::newRow("legacy units once the good lots are empty")
        << 10 << "1:2025-01-01:4;2:2025-12-01:2" << 6 << "2x2" << 4 << "1:4;2:0";
    QTest::newRow("older expired lot with a higher id ignored")
        << 5 << "9:2024-12-31:2;3:2026-01-01:3" << 3 << "3x3" << 0 << "3:0;9:2";
}

void TestStock::dispenseNeverTakesExpiredLots()
{
    QFETCH(int, count);
    QFETCH(QString, lots);
    QFETCH(int, quantity);
    // Replaces the day set by init(), on which most of these lots would still be good.
    dates::set_local_today_override(QDate(2025, 6, 15));
    TempHome home;
    auto db = fresh_database(home);
    const qint64 med = add_medicament(*db, count);
    add_lots(*db, med, lots);

    const stock::DispenseResult r = stock::dispense(*db, med, quantity);

    QTEST(takes_text(r), "takes");
    QTEST(r.from_legacy, "legacy");
    QTEST(lot_state(*db, med), "lots_after");
    QCOMPARE(on_hand(*db, med), count - quantity);
}

// What can be sold is the count less the units in expired lots: 8 - 5 = 3 in the first row. The
// request of 5 is within the count, so it is the expired units alone that cause the refusal.
void TestStock::expiredStockRefused_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("lots");
    QTest::addColumn<int>("quantity");
    QTest::addColumn<int>("sellable");
    QTest::addColumn<int>("expired");
    QTest::addColumn<QString>("message");

    // Today is 2025-06-15.
    QTest::newRow("good units short of the request")
        << 8 << "1:2025-03-01:5;2:2026-01-01:3" << 5 << 3 << 5
        << QStringLiteral("Stock insuffisant : 3 unités disponibles, 5 périmées");
    // French uses the singular for 0 and 1, so "unité", "disponible" and "périmée" each lose their
    // plural ending here.
    QTest::newRow("everything expired") << 1 << "1:2025-06-14:1" << 1 << 0 << 1
                                        << QStringLiteral("Stock insuffisant : 0 unité disponible, 1 périmée");
    // Expired units are 2 + 3 = 5, leaving 7 - 5 = 2 to sell: 1 in lot 3 and 1 legacy unit.
    QTest::newRow("expired units counted over several lots")
        << 7 << "1:2024-01-01:2;2:2025-01-01:3;3:2027-01-01:1" << 3 << 2 << 5
        << QStringLiteral("Stock insuffisant : 2 unités disponibles, 5 périmées");
}

void TestStock::expiredStockRefused()
{
    QFETCH(int, count);
    QFETCH(QString, lots);
    QFETCH(int, quantity);
    QFETCH(int, sellable);
    QFETCH(int, expired);
    QFETCH(QString, message);
    dates::set_local_today_override(QDate(2025, 6, 15));
    TempHome home;
    auto db = fresh_database(home);
    const qint64 med = add_medicament(*db, count);
    add_lots(*db, med, lots);
    // availability() must announce the same figures that the refusal carries further down.
    const stock::Availability a = stock::availability(*db, med);
    QCOMPARE(a.on_hand, count);
    QCOMPARE(a.expired, expired);
    QCOMPARE(a.sellable, sellable);
    const QString before = snapshot(*db, med);

    try {
        stock::dispense(*db, med, quantity);
        QFAIL("dispensing expired stock should have been refused");
    } catch (const stock::InsufficientStockError& e) {
        QCOMPARE(e.message(), message);
        QCOMPARE(e.expiry_detail(), message);
        QCOMPARE(e.sellable(), sellable);
        QCOMPARE(e.expired(), expired);
    }
    QCOMPARE(snapshot(*db, med), before);
    // What can be sold still goes, and then nothing is left to sell.
    stock::dispense(*db, med, sellable);
    // Asking for exactly the sellable amount succeeds, and the expired units are still there,
    // untouched by the sale.
    QCOMPARE(stock::availability(*db, med).sellable, 0);
    QCOMPARE(stock::availability(*db, med).expired, expired);
}

void TestStock::writeOffExpiredLots()
{
    dates::set_local_today_override(QDate(2025, 6, 15));
    TempHome home;
    auto db = fresh_database(home);
    const QVariant admin = admin_user(*db).value(QStringLiteral("id"));
    const qint64 a = add_medicament(*db, 12);
    const qint64 b = add_medicament(*db, 3);
    // add_medicament() gives every product the same name; a different one is needed to see the
    // listing sorted by name.
    db->execute(QStringLiteral("UPDATE medicaments SET nom = 'Amoxicilline 1 g' WHERE id = ?"), {b});
    // Only lot 1 is to be written off: lot 2 expires today and is still good, lot 3 has no expiry,
    // and lot 4 expired long ago but holds nothing.
    add_lots(*db, a, QStringLiteral("1:2025-06-14:4;2:2025-06-15:5;3::1;4:2024-01-01:0"));
    // The count is lower than the expired units: it stops at 0.
    add_lots(*db, b, QStringLiteral("5:2025-01-31:5"));

    const QList<stock::ExpiredLot> listed = stock::expired_lots(*db);
    QCOMPARE(listed.size(), 2);
    QCOMPARE(listed.at(0).lot_id, qint64(5)); // by product name: Amoxicilline before Paracétamol
    QCOMPARE(listed.at(1).lot_id, qint64(1));

    const QList<stock::ExpiredLot> done = stock::write_off_expired(*db, admin);
    QCOMPARE(done.size(), 2);
    QCOMPARE(lot_state(*db, a), QStringLiteral("1:0;2:5;3:1;4:0"));
    QCOMPARE(lot_state(*db, b), QStringLiteral("5:0"));
    // 12 - 4 = 8 for the first product. For the second, 3 - 5 would be negative, so its count
    // stops at 0 while its lot is emptied completely.
    QCOMPARE(on_hand(*db, a), 8);
    QCOMPARE(on_hand(*db, b), 0);
    for (const qint64 med : {a, b}) {
        const stock::Availability after = stock::availability(*db, med);
        QCOMPARE(after.expired, 0);
        QCOMPARE(after.sellable, after.on_hand);
    }
    const Rows journal = db->fetchall(
        QStringLiteral("SELECT user_id, details FROM activity_log WHERE action = 'RETRAIT_PERIME' ORDER BY id"));
    // One entry is written for each lot, in the order of the listing, with the units it held
    // before being emptied.
    QCOMPARE(journal.size(), 2);
    QCOMPARE(journal.at(0).value(0), admin);
    QCOMPARE(journal.at(0).value(1).toString(),
             QStringLiteral("Lot #5 | Amoxicilline 1 g | 5 unité(s) | périmé le 2025-01-31"));
    QCOMPARE(journal.at(1).value(1).toString(),
             QStringLiteral("Lot #1 | Paracétamol 500 mg B/16 | 4 unité(s) | périmé le 2025-06-14"));

    // Nothing left to write off; a second run writes nothing.
    QVERIFY(stock::expired_lots(*db).isEmpty());
    QVERIFY(stock::write_off_expired(*db, admin).isEmpty());
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM activity_log WHERE action = 'RETRAIT_PERIME'")).toInt(),
             2);
}

void TestStock::writeOffIsAdministratorsOnly_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<int>("active");
    QTest::newRow("worker") << "worker" << 1;
    QTest::newRow("inactive administrator") << "admin" << 0;
    // An empty role means that no user is created at all; the case then uses an id that matches
    // nobody.
    QTest::newRow("unknown user") << "" << 1;
}

void TestStock::writeOffIsAdministratorsOnly()
{
    QFETCH(QString, role);
    QFETCH(int, active);
    dates::set_local_today_override(QDate(2025, 6, 15));
    TempHome home;
    auto db = fresh_database(home);
    // Kept only for the unknown user; the other rows replace it with the id of the user they
    // insert.
    QVariant user = 4242;
    if (!role.isEmpty())
        user = db->execute(QStringLiteral("INSERT INTO users (username, password_hash, full_name, role, active) "
                                          "VALUES ('caisse2', 'x', 'Caisse 2', ?, ?)"),
                           {role, active})
                   .lastrowid;
    const qint64 med = add_medicament(*db, 5);
    add_lots(*db, med, QStringLiteral("1:2025-01-01:5"));
    const QString before = snapshot(*db, med);
    // Counts the entire journal, so the refused attempt must not leave an entry of any kind.
    const int journal_before = db->scalar(QStringLiteral("SELECT COUNT(*) FROM activity_log")).toInt();

    try {
        stock::write_off_expired(*db, user);
        QFAIL("only an administrator may write expired lots off");
    } catch (const AppError& e) {
        // The three kinds of caller get the same message; it does not say whether the user is
        // missing, inactive or a worker.
        QCOMPARE(e.message(), QStringLiteral("Seul un administrateur peut retirer les lots périmés du stock."));
    }
    QCOMPARE(snapshot(*db, med), before);
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM activity_log")).toInt(), journal_before);
}

void TestStock::writeOffIsOneTransaction()
{
    dates::set_local_today_override(QDate(2025, 6, 15));
    TempHome home;
    auto db = fresh_database(home);
    const QVariant admin = admin_user(*db).value(QStringLiteral("id"));
    const qint64 a = add_medicament(*db, 4);
    const qint64 b = add_medicament(*db, 6);
    add_lots(*db, a, QStringLiteral("1:2025-01-01:4"));
    add_lots(*db, b, QStringLiteral("2:2025-02-01:6"));
    // Both products go into one text, since the lot written off before the failure may belong to
    // either.
    const QString before = snapshot(*db, a) + u'/' + snapshot(*db, b);
    // The second lot's journal row fails after the first lot was already written off.
    db->execute(QStringLiteral("CREATE TEMP TRIGGER journal_fails BEFORE INSERT ON activity_log WHEN "
                               "(SELECT COUNT(*) FROM activity_log WHERE action = 'RETRAIT_PERIME') >= 1 "
                               "BEGIN SELECT RAISE(ABORT, 'disque plein'); END"));
    // The trigger lets the first journal row in, because it finds none of that action yet, and
    // aborts the second, because it finds one.
    QVERIFY_THROWS_EXCEPTION(DbError, stock::write_off_expired(*db, admin));
    QCOMPARE(snapshot(*db, a) + u'/' + snapshot(*db, b), before);
    // The first lot's journal row must be undone with its stock changes, or the journal would
    // report a write-off that did not take place.
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM activity_log WHERE action = 'RETRAIT_PERIME'")).toInt(),
             0);
}

// No widgets are involved, so this main creates only a QCoreApplication and the cases run without
// a display.
QTEST_GUILESS_MAIN(TestStock)
#include "test_stock.moc"
