// The activity journal: pages read with a cursor, local-day ranges, filters, validation, role
// check, and the page's model and status line.
#include "core/dates.h"
#include "database/database.h"
#include "services/activity.h"
#include "services/roles.h"
#include "support/fixture.h"
#include "ui/pages/activity.h"
#include "ui/widgets/common.h"

#include <QAbstractItemModelTester>
#include <QTableView>
#include <QtTest>

using namespace testsupport;

namespace {

// Writes the row directly, so the test chooses the timestamp instead of depending on the clock.
// The text is a UTC time, which the journal turns into local time when it filters and displays.
void add_entry(Database& db, const QVariant& user, const QString& action, const QString& details, const QString& ts)
{
    db.execute(QStringLiteral("INSERT INTO activity_log (user_id, action, details, timestamp) VALUES (?, ?, ?, ?)"),
               {user, action, details, ts});
}

// Both dates belong to the period: a filter ending on 30 June still takes an entry of 23:59 local
// time that day. Text and user keep the defaults of the filter.
activity::Filter period(const QString& from, const QString& to)
{
    activity::Filter f;
    f.from = QDate::fromString(from, Qt::ISODate);
    f.to = QDate::fromString(to, Qt::ISODate);
    return f;
}

// Reads the journal to its end through the cursor and returns the ids in the order received, so a
// skipped, repeated or misplaced row shows up in a comparison. The page size must be at least 1,
// since a full page is assumed to have a last row.
QStringList all_ids(Database& db, const QVariant& reader, const activity::Filter& f, int page)
{
    QStringList ids;
    std::optional<activity::Cursor> after;
    for (;;) {
        const auto rows = activity::fetch_page(db, reader, f, after, page);
        for (const auto& e : rows)
            ids << QString::number(e.id);
        // A short page is the last one. When the row count is an exact multiple of the page size,
        // one more fetch comes back empty and ends the loop here.
        if (rows.size() < page)
            return ids;
        // The cursor carries the id as well as the timestamp; with the timestamp alone, a page
        // that ends inside a group of equal times could lose or repeat the rest of the group.
        after = activity::Cursor{rows.last().timestamp, rows.last().id};
    }
}

} // namespace

// Each test builds its own temporary home and database, so the tests share no rows and do not
// depend on their order.
class TestActivity : public QObject {
    Q_OBJECT
private slots:
    void pages_cover_every_row_once_in_order();
    void days_are_local_days();
    void filters_data();
    void filters();
    void bad_filters_are_refused_data();
    void bad_filters_are_refused();
    void worker_cannot_read_the_journal();
    void page_lists_by_pages_and_counts();
};

void TestActivity::pages_cover_every_row_once_in_order()
{
    TempHome home;
    auto db = fresh_database(home);
    const QVariant admin = admin_user(*db).value(QStringLiteral("id"));
    // 450 rows, many sharing a timestamp, so the cursor must break ties by id.
    {
        Transaction tx(*db);
        // The day depends on i % 5 and the second on i % 3, which gives 15 different timestamps
        // with 30 rows each. For example i = 7 is stored as 2026-05-12 10:00:01.
        for (int i = 0; i < 450; ++i)
            add_entry(*db, admin, QStringLiteral("VENTE"), QStringLiteral("#%1").arg(i),
                      QStringLiteral("2026-05-%1 10:00:%2").arg(10 + i % 5).arg(i % 3, 2, 10, QLatin1Char('0')));
        tx.commit();
    }
    const activity::Filter f = period(QStringLiteral("2026-05-01"), QStringLiteral("2026-05-31"));
    QStringList expected;
    // The reference order comes from one plain query without filter or cursor. The size check
    // after it also shows that nothing but this test has written to the journal.
    for (const Row& r : db->fetchall(QStringLiteral("SELECT id FROM activity_log ORDER BY timestamp DESC, id DESC")))
        expected << r[0].toString();
    QCOMPARE(expected.size(), 450);
    QCOMPARE(all_ids(*db, admin, f, 200), expected);
    // Pages of 200 arrive as 200, 200 and 50 rows. Pages of 7 take 64 full pages and one of 2, so
    // many page ends fall inside a group of 30 equal timestamps.
    QCOMPARE(all_ids(*db, admin, f, 7), expected);
    QCOMPARE(activity::count_capped(*db, admin, f), 450);
}

void TestActivity::days_are_local_days()
{
    TempHome home;
    auto db = fresh_database(home);
    const QVariant admin = admin_user(*db).value(QStringLiteral("id"));
    // 23:30 UTC on 31 May is 00:30 local on 1 June; 22:59 UTC on 30 June is 23:59 local that day.
    add_entry(*db, admin, QStringLiteral("A"), {}, QStringLiteral("2026-05-31 23:30:00"));
    // Local time is one hour ahead of UTC here, so June runs from 23:00:00 UTC on 31 May to
    // 22:59:59 UTC on 30 June. B is the last second inside, C the first one after, and D the last
    // one before.
    add_entry(*db, admin, QStringLiteral("B"), {}, QStringLiteral("2026-06-30 22:59:59"));
    add_entry(*db, admin, QStringLiteral("C"), {}, QStringLiteral("2026-06-30 23:00:00"));
    add_entry(*db, admin, QStringLiteral("D"), {}, QStringLiteral("2026-05-31 22:59:59"));
    const auto rows = activity::fetch_page(*db, admin, period(QStringLiteral("2026-06-01"), QStringLiteral("2026-06-30")),
                                           std::nullopt, 100);
    QStringList actions;
    for (const auto& e : rows)
        actions << e.action;
    // Newest first, so B comes before A although it was added later in the test and later in the
    // month.
    QCOMPARE(actions, (QStringList{QStringLiteral("B"), QStringLiteral("A")}));
    // The entry was added without details, and the reader gives back a dash in their place.
    QCOMPARE(rows.first().details, QStringLiteral("—"));
    // The page shows local times: 23:30 UTC reads 00:30 the next day.
    JournalModel model(*db, admin);
    model.set_filter(period(QStringLiteral("2026-06-01"), QStringLiteral("2026-06-30")));
    // Row 1 is A, the older of the two entries, and column 4 holds the time.
    QCOMPARE(model.data(model.index(1, 4)).toString(), QStringLiteral("2026-06-01 00:30:00"));
    QCOMPARE(rows.first().user, QStringLiteral("Administrateur"));
}

// The expected actions are listed newest first and joined by commas, as the test joins what it
// reads.
void TestActivity::filters_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("by_worker");
    QTest::addColumn<QString>("expected");
    QTest::newRow("everything") << "" << false << "SHIFT_OPEN,DETTE,VENTE,VENTE";
    // The lower-case search must find the upper-case action.
    QTest::newRow("action text") << "vente" << false << "VENTE,VENTE";
    QTest::newRow("details text") << "Karim" << false << "DETTE";
    QTest::newRow("blank text is no filter") << "   " << false << "SHIFT_OPEN,DETTE,VENTE,VENTE";
    QTest::newRow("one user") << "" << true << "SHIFT_OPEN,VENTE";
    QTest::newRow("user and text") << "vente" << true << "VENTE";
    // The text must be searched for as it stands. If it became part of the statement, the OR
    // condition would let all four rows through instead of none.
    QTest::newRow("SQL in the text") << "' OR 1=1 --" << false << "";
    QTest::newRow("no match") << "zzz" << false << "";
}

void TestActivity::filters()
{
    QFETCH(QString, text);
    QFETCH(bool, by_worker);
    QFETCH(QString, expected);
    TempHome home;
    auto db = fresh_database(home);
    const QVariant admin = admin_user(*db).value(QStringLiteral("id"));
    const qint64 worker = db->execute(QStringLiteral("INSERT INTO users (username, password_hash, full_name, role) "
                                                     "VALUES ('sarah', 'x', 'Sarah B.', 'worker')"))
                              .lastrowid;
    add_entry(*db, admin, QStringLiteral("VENTE"), QStringLiteral("Vente #1 — 200 DA"), QStringLiteral("2026-04-02 09:00:00"));
    add_entry(*db, worker, QStringLiteral("VENTE"), QStringLiteral("Vente #2 — 90 DA"), QStringLiteral("2026-04-03 09:00:00"));
    add_entry(*db, admin, QStringLiteral("DETTE"), QStringLiteral("Dette Karim 500 DA"), QStringLiteral("2026-04-04 09:00:00"));
    add_entry(*db, worker, QStringLiteral("SHIFT_OPEN"), QStringLiteral("Fond 1000"), QStringLiteral("2026-04-05 09:00:00"));
    activity::Filter f = period(QStringLiteral("2026-04-01"), QStringLiteral("2026-04-30"));
    f.text = text;
    // A user id of 0 means that entries of all users are wanted.
    f.user_id = by_worker ? worker : 0;
    QStringList actions;
    for (const auto& e : activity::fetch_page(*db, admin, f, std::nullopt, 50))
        actions << e.action;
    QCOMPARE(actions.join(u','), expected);
    // The count is a separate call, so it is checked against the list for each filter; the two
    // must apply the same conditions.
    QCOMPARE(activity::count_capped(*db, admin, f), int(actions.size()));
}

// The message column holds a fragment of the expected refusal, so each row proves which rule
// stopped the filter and not merely that one did.
void TestActivity::bad_filters_are_refused_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<int>("text_length");
    QTest::addColumn<QString>("message");
    QTest::newRow("end before start") << "2026-05-10" << "2026-05-01" << 0 << "après la date de fin";
    QTest::newRow("more than 20 years") << "2000-01-01" << "2026-01-01" << 0 << "20 ans";
    QTest::newRow("32 KiB search text") << "2026-05-01" << "2026-05-31" << 32768 << "200 caractères";
}

void TestActivity::bad_filters_are_refused()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(int, text_length);
    QFETCH(QString, message);
    TempHome home;
    auto db = fresh_database(home);
    const QVariant admin = admin_user(*db).value(QStringLiteral("id"));
    activity::Filter f = period(from, to);
    f.text = QString(text_length, u'x');
    // The exception is caught by hand because its message matters too. If the call returns, QFAIL
    // ends the test before the catch block can be mistaken for a success.
    try {
        activity::fetch_page(*db, admin, f, std::nullopt, 10);
        QFAIL("accepted");
    } catch (const AppError& e) {
        QVERIFY2(e.message().contains(message), qPrintable(e.message()));
    }
}

void TestActivity::worker_cannot_read_the_journal()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 worker = db->execute(QStringLiteral("INSERT INTO users (username, password_hash, full_name, role) "
                                                     "VALUES ('sarah', 'x', 'Sarah B.', 'worker')"))
                              .lastrowid;
    // The period is a valid one, so the role is what causes the refusals below.
    const auto f = period(QStringLiteral("2026-01-01"), QStringLiteral("2026-12-31"));
    QVERIFY_THROWS_EXCEPTION(roles::AccessDeniedError, activity::fetch_page(*db, worker, f, std::nullopt, 10));
    QVERIFY_THROWS_EXCEPTION(roles::AccessDeniedError, activity::count_capped(*db, worker, f));
    // A missing user is refused in the same way as a worker.
    QVERIFY_THROWS_EXCEPTION(roles::AccessDeniedError, activity::fetch_page(*db, QVariant(), f, std::nullopt, 10));
}

void TestActivity::page_lists_by_pages_and_counts()
{
    TempHome home;
    auto db = fresh_database(home);
    const QVariantMap admin = admin_user(*db);
    // With today fixed at 20 March 2026, the page's default period is known: from the first of
    // that month to that day.
    dates::set_local_today_override(QDate(2026, 3, 20));
    {
        Transaction tx(*db);
        // One entry a minute from 08:00 UTC, up to i = 649 at 18:49. Even numbers are LOGIN and
        // odd ones VENTE, 325 of each.
        for (int i = 0; i < 650; ++i)
            add_entry(*db, admin.value(QStringLiteral("id")), i % 2 ? QStringLiteral("VENTE") : QStringLiteral("LOGIN"),
                      QStringLiteral("#%1").arg(i), QStringLiteral("2026-03-10 %1:%2:00").arg(8 + i / 60, 2, 10, QLatin1Char('0'))
                                                    .arg(i % 60, 2, 10, QLatin1Char('0')));
        // This entry is older than the default period, so the status line must say 650 and not
        // 651.
        add_entry(*db, admin.value(QStringLiteral("id")), QStringLiteral("VENTE"), {}, QStringLiteral("2026-02-27 10:00:00"));
        tx.commit();
    }
    PageContext ctx{db.get(), nullptr, admin};
    ActivityPage page(ctx);
    page.resize(1366, 700);
    QCOMPARE(page.from_edit()->date(), QDate(2026, 3, 1));
    QCOMPARE(page.to_edit()->date(), QDate(2026, 3, 20));
    page.load_data();
    // One page read at first; the view asks for more as it scrolls.
    QCOMPARE(page.model()->rowCount(), JournalModel::PAGE_SIZE);
    QCOMPARE(page.status_label()->text(), QStringLiteral("650 entrée(s)"));
    // These are the two calls a Qt view makes while it scrolls; the loop makes them until the
    // model has nothing left to read.
    while (page.model()->canFetchMore({}))
        page.model()->fetchMore({});
    QCOMPARE(page.model()->rowCount(), 650);
    QCOMPARE(page.model()->data(page.model()->index(0, 3)).toString(), QStringLiteral("#649"));

    // Setting the text is enough to reload the list and the count; the refresh button is not
    // pressed.
    page.search_field()->setText(QStringLiteral("LOGIN"));
    QCOMPARE(page.status_label()->text(), QStringLiteral("325 entrée(s)"));
    QCOMPARE(page.model()->data(page.model()->index(0, 2)).toString(), QStringLiteral("LOGIN"));

    {
        // The model tester reads every row it can, so it checks a result of one page.
        QAbstractItemModelTester tester(page.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        page.search_field()->setText(QStringLiteral("#64"));
        // The text matches #64 itself and the ten entries from #640 to #649.
        QCOMPARE(page.model()->rowCount(), 11);
    }

    // An end date before the start: said in the status line, the table keeps what it showed.
    page.to_edit()->setDate(QDate(2026, 2, 1));
    page.refresh_button()->click();
    QVERIFY(page.status_label()->text().contains(QStringLiteral("après la date de fin")));
    // A null date replaces the fixed one, so 20 March does not carry over to what runs next in
    // this process.
    dates::set_local_today_override(QDate());
}

QTEST_MAIN(TestActivity)
#include "test_activity.moc"
