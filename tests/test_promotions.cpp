/*
 * Checks promotion pricing, centime rounding, the choice of the promotion in force and the
 * pharmacy's calendar date. Pricing, rounding and date conversion are plain function calls fed
 * from data tables; the other tests fill a fresh database with medicaments and promotions and then
 * query it. Date-dependent cases pin today through a process-wide override, which has to be set
 * before the query and is cleared again after each run. Expected winners are given as positions in
 * a short text layout and turned into row ids by the insert helper.
 */
#include "core/dates.h"
#include "core/money.h"
#include "database/database.h"
#include "services/promotions.h"
#include "support/fixture.h"

#include <QtTest>
#include <sqlite3.h>

using namespace testsupport;

namespace {

qint64 add_medicament(Database& db, double prix = 250.0)
{
    return db
        .execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, prix_vente, prix_achat, date_expiration) "
                                "VALUES ('Amoxicilline 1 g sachets B/12', 10, ?, 150, '2027-01-01')"),
                 {prix})
        .lastrowid;
}

// Promotions written "kind:value:debut:fin:actif" separated by ";", "-" for a NULL date.
QList<qint64> add_promos(Database& db, qint64 med, const QString& layout)
{
    QList<qint64> ids;
    // Empty parts are dropped only between promotions. Inside one, split() keeps them, so
    // "percent:10:::1" still gives five fields with two empty date texts, distinct from the "-"
    // that becomes a null QVariant. Entries are inserted left to right, so ids.at(n - 1) belongs
    // to the n-th one.
    for (const QString& p : layout.split(u';', Qt::SkipEmptyParts)) {
        const QStringList f = p.split(u':');
        const auto date = [](const QString& d) { return d == u"-" ? QVariant() : QVariant(d); };
        ids << db.execute(QStringLiteral("INSERT INTO promotions (medicament_id, kind, value, date_debut, date_fin, "
                                         "actif) VALUES (?, ?, ?, ?, ?, ?)"),
                          {med, f.at(0), f.at(1).toDouble(), date(f.at(2)), date(f.at(3)), f.at(4).toInt()})
                   .lastrowid;
    }
    return ids;
}

} // namespace

class TestPromotions : public QObject {
    Q_OBJECT
private slots:
    // Runs after each data row too, even when a check has returned early; a null QDate removes the
    // override so a pinned day can't leak into the next test.
    void cleanup() { dates::set_local_today_override(QDate()); }
    void applyPromo_data();
    void applyPromo();
    void roundCentime_data();
    void roundCentime();
    void activePromo_data();
    void activePromo();
    void activePromoReadsOnlyItsMedicament();
    void localDate_data();
    void localDate();
    void todayIsThePharmacysLocalDate();
    void promotionsGoWithTheirMedicament();
};

void TestPromotions::applyPromo_data()
{
    QTest::addColumn<double>("price");
    QTest::addColumn<bool>("has_promo");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<double>("new_price");
    QTest::addColumn<double>("reduction");

    QTest::newRow("percent 10") << 250.0 << true << "percent" << QVariant(10) << 225.0 << 25.0;
    // 150 % of 250 would take off 375, so the reduction stops at the price and the result at 0.
    QTest::newRow("percent above 100 capped") << 250.0 << true << "percent" << QVariant(150) << 0.0 << 250.0;
    QTest::newRow("percent exactly 100") << 99.99 << true << "percent" << QVariant(100) << 0.0 << 99.99;
    QTest::newRow("fixed above price capped") << 250.0 << true << "fixed" << QVariant(300) << 0.0 << 250.0;
    QTest::newRow("fixed 40") << 250.0 << true << "fixed" << QVariant(40) << 210.0 << 40.0;
    QTest::newRow("fixed zero") << 250.0 << true << "fixed" << QVariant(0) << 250.0 << 0.0;
    // A negative value counts as no reduction; taken literally, -5 would raise the price to 255.
    QTest::newRow("fixed negative") << 250.0 << true << "fixed" << QVariant(-5) << 250.0 << 0.0;
    QTest::newRow("percent negative") << 250.0 << true << "percent" << QVariant(-10) << 250.0 << 0.0;
    // The kind decides how 10 is read: an empty kind takes 10 % of 200 = 20, while the unknown one
    // in the next row takes off 10 as an amount.
    QTest::newRow("empty kind is percent") << 200.0 << true << "" << QVariant(10) << 180.0 << 20.0;
    QTest::newRow("other kind is fixed") << 200.0 << true << "remise" << QVariant(10) << 190.0 << 10.0;
    QTest::newRow("missing value") << 200.0 << true << "percent" << QVariant() << 200.0 << 0.0;
    // Without a promotion the price comes back as given, not rounded to centimes, which is why
    // applyPromo() skips its centime check for this row.
    QTest::newRow("no promotion") << 123.456 << false << "" << QVariant() << 123.456 << 0.0;
    // Prices after a percentage land on whole centimes, halves away from zero.
    QTest::newRow("12.5 % of 12.30 rounds down") << 12.30 << true << "percent" << QVariant(12.5) << 10.76 << 1.54;
    // 25 % off leaves 9.225, which rounds to 9.23; the reduction is what remains, 12.30 - 9.23 =
    // 3.07. Rounding 3.075 by itself would give 3.08, and the two parts would exceed the price by
    // a centime.
    QTest::newRow("25 % of 12.30 is a half centime") << 12.30 << true << "percent" << QVariant(25) << 9.23 << 3.07;
    QTest::newRow("50 % of 2.01 is a half held below") << 2.01 << true << "percent" << QVariant(50) << 1.01 << 1.0;
    QTest::newRow("15 % of 19.99") << 19.99 << true << "percent" << QVariant(15) << 16.99 << 3.0;
    QTest::newRow("33 % of 0.10") << 0.10 << true << "percent" << QVariant(33) << 0.07 << 0.03;
    QTest::newRow("fixed with sub-centime value") << 100.0 << true << "fixed" << QVariant(0.333) << 99.67 << 0.33;
}

void TestPromotions::applyPromo()
{
    QFETCH(double, price);
    QFETCH(bool, has_promo);
    QFETCH(QString, kind);
    QFETCH(QVariant, value);
    QFETCH(double, new_price);
    QFETCH(double, reduction);
    std::optional<QVariantMap> promo;
    if (has_promo)
        promo =
            QVariantMap{{QStringLiteral("id"), 1}, {QStringLiteral("kind"), kind}, {QStringLiteral("value"), value}};

    const promotions::PromoPrice r = promotions::apply_promo(price, promo);
    // QCOMPARE allows doubles a tiny relative error, but none when the expected value is 0, so the
    // capped and zero-reduction rows need an exact 0.
    QCOMPARE(r.price, new_price);
    QCOMPARE(r.reduction, reduction);
    // Exact centimes: the two parts add back to the catalogue price with no binary noise left.
    if (has_promo)
        QCOMPARE(money::round_centime(r.price), r.price);
    QVERIFY(r.price >= 0);
}

void TestPromotions::roundCentime_data()
{
    QTest::addColumn<double>("amount");
    QTest::addColumn<double>("rounded");
    QTest::newRow("half up") << 0.125 << 0.13;
    QTest::newRow("half held below in binary") << 9.225 << 9.23;
    // The nearest double to 1.005 lies just under it, so rounding the stored value strictly would
    // give 1.00; the expected results follow the decimal as written.
    QTest::newRow("1.005") << 1.005 << 1.01;
    // Guards the other side: whatever lifts 1.005 to 1.01 must not lift a value truly below the
    // half.
    QTest::newRow("below half") << 2.344999 << 2.34;
    QTest::newRow("negative half away from zero") << -2.345 << -2.35;
    QTest::newRow("large amount") << 1234567.885 << 1234567.89;
    QTest::newRow("already centimes") << 19.99 << 19.99;
}

void TestPromotions::roundCentime()
{
    QFETCH(double, amount);
    QTEST(money::round_centime(amount), "rounded");
}

void TestPromotions::activePromo_data()
{
    QTest::addColumn<QString>("promos");
    QTest::addColumn<int>("winner"); // 1-based position in `promos`, 0 = none

    // Today is 2026-03-15.
    QTest::newRow("no dates, switched on") << "percent:10:-:-:1" << 1;
    QTest::newRow("newest wins even when smaller") << "percent:50:-:-:1;fixed:1:-:-:1" << 2;
    QTest::newRow("newest in force wins over newer disabled") << "percent:5:-:-:1;percent:30:-:-:0" << 1;
    QTest::newRow("disabled inside window") << "percent:10:2026-03-01:2026-03-31:0" << 0;
    // Both ends of the window are inclusive: with today at 15 March, an end or a start on the 15th
    // is in force, while an end on the 14th or a start on the 16th is not.
    QTest::newRow("ended yesterday") << "percent:10:2026-03-01:2026-03-14:1" << 0;
    QTest::newRow("ends today") << "percent:10:2026-03-01:2026-03-15:1" << 1;
    QTest::newRow("starts today") << "percent:10:2026-03-15:-:1" << 1;
    QTest::newRow("starts tomorrow") << "percent:10:2026-03-16:-:1" << 0;
    QTest::newRow("newer one out of window") << "fixed:3:-:-:1;percent:20:2026-04-01:-:1" << 1;
    QTest::newRow("empty date texts are no limit") << "percent:10:::1" << 1;
}

void TestPromotions::activePromo()
{
    QFETCH(QString, promos);
    QFETCH(int, winner);
    TempHome home;
    auto db = fresh_database(home);
    dates::set_local_today_override(QDate(2026, 3, 15));
    const qint64 med = add_medicament(*db);
    const qint64 other = add_medicament(*db);
    // This one is in force on any date, so the rows expecting no winner would fail if the lookup
    // ignored the medicament id.
    add_promos(*db, other, QStringLiteral("percent:90:-:-:1"));
    const QList<qint64> ids = add_promos(*db, med, promos);

    const auto found = promotions::active_promo(*db, med);
    if (winner == 0) {
        QVERIFY(!found);
        return;
    }
    QVERIFY(found);
    QCOMPARE(found->value(QStringLiteral("id")).toLongLong(), ids.at(winner - 1));
    for (const char* key : {"id", "kind", "value", "date_debut", "date_fin"})
        QVERIFY2(found->contains(QString::fromLatin1(key)), key);
}

void TestPromotions::activePromoReadsOnlyItsMedicament()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 med = add_medicament(*db);
    for (int i = 0; i < 20; ++i)
        add_promos(*db, add_medicament(*db), QStringLiteral("percent:10:-:-:1"));
    add_promos(*db, med, QStringLiteral("percent:20:-:-:1"));

    QStringList queries;
    // SQLite's trace hook is a plain C callback, so the lambda captures nothing and gets the list
    // through ctx. For a statement event p is the prepared statement, and sqlite3_sql() returns
    // its text with the ? placeholders intact.
    const auto on_statement = [](unsigned, void* ctx, void* p, void*) -> int {
        if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p)))
            static_cast<QStringList*>(ctx)->append(QString::fromUtf8(sql));
        return 0;
    };
    sqlite3_trace_v2(db->conn(), SQLITE_TRACE_STMT, on_statement, &queries);
    QVERIFY(promotions::active_promo(*db, med));
    // Stops tracing before the EXPLAIN below adds to the list, and before the list goes out of
    // scope.
    sqlite3_trace_v2(db->conn(), 0, nullptr, nullptr);
    QCOMPARE(queries.size(), 1);
    // Found through the medicament's index: a scan reads one row, not every promotion switched on.
    QStringList steps;
    // EXPLAIN QUERY PLAN only describes the query, so null values, one per placeholder, are enough
    // to bind.
    for (const Row& step : db->fetchall(QStringLiteral("EXPLAIN QUERY PLAN ") + queries.first(),
                                        QVariantList(queries.first().count(QLatin1Char('?')))))
        steps << step.value(QStringLiteral("detail")).toString();
    QVERIFY2(steps.join(QLatin1Char('\n')).contains(QLatin1String("USING INDEX idx_promo_med")),
             qPrintable(steps.join(QLatin1Char('\n'))));
}

void TestPromotions::localDate_data()
{
    QTest::addColumn<QDateTime>("instant");
    QTest::addColumn<QDate>("local");
    // Local time is one hour ahead of UTC all year: 23:30 becomes 00:30 the next day and 22:59
    // becomes 23:59 the same day. The summer row would land on 2 July if a second hour were added.
    QTest::newRow("late evening UTC is the next day")
        << QDateTime(QDate(2026, 3, 14), QTime(23, 30), Qt::UTC) << QDate(2026, 3, 15);
    QTest::newRow("an hour before local midnight")
        << QDateTime(QDate(2026, 3, 14), QTime(22, 59), Qt::UTC) << QDate(2026, 3, 14);
    QTest::newRow("new year") << QDateTime(QDate(2026, 12, 31), QTime(23, 0), Qt::UTC) << QDate(2027, 1, 1);
    QTest::newRow("summer: no daylight saving")
        << QDateTime(QDate(2026, 7, 1), QTime(22, 30), Qt::UTC) << QDate(2026, 7, 1);
}

void TestPromotions::localDate()
{
    QFETCH(QDateTime, instant);
    QTEST(dates::local_date(instant), "local");
}

void TestPromotions::todayIsThePharmacysLocalDate()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 med = add_medicament(*db);
    // Starts on the pharmacy's today, which is tomorrow for SQLite's UTC date('now') after 23:00 UTC.
    dates::set_local_today_override(QDate(2026, 3, 15));
    add_promos(*db, med, QStringLiteral("percent:10:2026-03-15:2026-03-15:1"));
    QVERIFY(promotions::active_promo(*db, med));
    // An explicit date replaces today; the day before the one-day window finds nothing.
    QVERIFY(!promotions::active_promo(*db, med, QStringLiteral("2026-03-14")));
    dates::set_local_today_override(QDate(2026, 3, 16));
    QVERIFY(!promotions::active_promo(*db, med));
    dates::set_local_today_override(QDate());
    QCOMPARE(dates::local_today(), dates::local_date(QDateTime::currentDateTimeUtc()));
    QCOMPARE(dates::local_today_iso(), dates::local_today().toString(QStringLiteral("yyyy-MM-dd")));
}

void TestPromotions::promotionsGoWithTheirMedicament()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 med = add_medicament(*db);
    const qint64 keep = add_medicament(*db);
    add_promos(*db, med, QStringLiteral("percent:10:-:-:1;fixed:5:-:-:0"));
    add_promos(*db, keep, QStringLiteral("percent:10:-:-:1"));
    // Only the medicament is deleted by name here, so its two promotions, one on and one off, must
    // disappear with it; the row left belongs to the other medicament.
    db->execute(QStringLiteral("DELETE FROM medicaments WHERE id = ?"), {med});
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM promotions")).toInt(), 1);
    QVERIFY(promotions::active_promo(*db, keep));
}

QTEST_GUILESS_MAIN(TestPromotions)
#include "test_promotions.moc"
