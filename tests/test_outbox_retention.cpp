// How long the outbox keeps changes: accepted rows go after their age, a standalone
// installation keeps a bounded outbox, a linked branch never loses a pending change.
#include "services/outbox_retention.h"
#include "support/fixture.h"

#include <QTest>

namespace {

// One outbox row: pending, or accepted `sent_days_ago` days ago.
void add_row(Database& db, int created_days_ago, int sent_days_ago)
{
    // A negative sent_days_ago stores NULL in sent_at, which marks the row as pending. Otherwise
    // SQLite computes the date itself, so both columns hold the same UTC text format and compare
    // correctly.
    db.execute(QStringLiteral("INSERT INTO sync_outbox (table_name, op, row_pk, created_at, sent_at) "
                              "VALUES ('clients', 'U', 1, datetime('now', ?), ?)"),
               {QStringLiteral("-%1 days").arg(created_days_ago),
                sent_days_ago < 0 ? QVariant() : db.scalar(QStringLiteral("SELECT datetime('now', ?)"),
                                                            {QStringLiteral("-%1 days").arg(sent_days_ago)})});
}

// The condition is pasted into the SQL as it stands, so pass literals; "1" is true for every row
// and counts the whole table.
qint64 count(Database& db, const char* where)
{
    return db.scalar(QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE ") + QString::fromLatin1(where)).toLongLong();
}

} // namespace

class TestOutboxRetention : public QObject {
    Q_OBJECT
private slots:
    void linked_branch_data();
    void linked_branch();
    void standalone_is_bounded();
    void settings_are_read();
};

// Age runs from acceptance, not creation: with the 30 days passed to prune, a row created 60 days
// ago but accepted 5 days ago stays, and one accepted 31 days ago goes. A sent value of -1 means
// pending.
void TestOutboxRetention::linked_branch_data()
{
    QTest::addColumn<int>("created");
    QTest::addColumn<int>("sent");
    QTest::addColumn<bool>("kept");
    QTest::newRow("accepted long ago") << 60 << 45 << false;
    QTest::newRow("accepted just past the age") << 40 << 31 << false;
    QTest::newRow("accepted recently") << 60 << 5 << true;
    QTest::newRow("pending for a year") << 365 << -1 << true;
    QTest::newRow("pending, just captured") << 0 << -1 << true;
}

void TestOutboxRetention::linked_branch()
{
    QFETCH(int, created);
    QFETCH(int, sent);
    QFETCH(bool, kept);
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    // A sync address is what makes this branch linked; without it the 31 rows below would fall
    // under the standalone bound of 10.
    db->execute(QStringLiteral("UPDATE pharmacies SET sync_url = 'https://hq.example.dz' WHERE id = 1"));
    // Starts the counts from zero, whatever the set-up has already captured.
    db->execute(QStringLiteral("DELETE FROM sync_outbox"));
    add_row(*db, created, sent);
    // Many more pending rows than the standalone bound: a linked branch keeps them all.
    for (int i = 0; i < 30; ++i)
        add_row(*db, 400, -1);
    const outbox_retention::PruneStats s = outbox_retention::prune(*db, 30, 10);
    QCOMPARE(s.sent_removed, kept ? 0 : 1);
    QCOMPARE(s.standalone_removed, 0);
    // The 30 old pending rows plus the row under test, if it survived.
    QCOMPARE(count(*db, "1"), kept ? 31 : 30);
    QCOMPARE(count(*db, "sent_at IS NULL"), sent < 0 ? 31 : 30);
    QVERIFY(!outbox_retention::full_push_needed(*db));
}

void TestOutboxRetention::standalone_is_bounded()
{
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    db->execute(QStringLiteral("DELETE FROM sync_outbox"));
    for (int i = 0; i < 25; ++i)
        db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES (?)"), {QStringLiteral("Client %1").arg(i)});
    // The client inserts above filled the outbox by themselves, one row each. Their ids are
    // consecutive, so the newest id tells which end was cut.
    const qint64 newest = db->scalar(QStringLiteral("SELECT MAX(id) FROM sync_outbox")).toLongLong();
    QCOMPARE(count(*db, "1"), 25);

    const outbox_retention::PruneStats s = outbox_retention::prune(*db, 30, 10);
    QCOMPARE(s.standalone_removed, 15);
    QCOMPARE(count(*db, "1"), 10);
    // With 25 rows and a bound of 10, the 15 oldest go and the ids from newest - 9 to newest
    // remain.
    QCOMPARE(db->scalar(QStringLiteral("SELECT MIN(id) FROM sync_outbox")).toLongLong(), newest - 9);
    // Pending changes were dropped, so the outbox alone can no longer bring a server up to date.
    QVERIFY(outbox_retention::full_push_needed(*db));
    // Nothing more goes while under the bound.
    QCOMPARE(outbox_retention::prune(*db, 30, 10).standalone_removed, 0);

    // Once a branch has had a change accepted it is no longer standalone, address or not.
    db->execute(QStringLiteral("UPDATE sync_outbox SET sent_at = CURRENT_TIMESTAMP WHERE id = ?"), {newest});
    for (int i = 0; i < 5; ++i)
        db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Encore')"));
    // There are now 15 rows, over the bound of 10, yet one accepted row is enough to stop the
    // trimming.
    QCOMPARE(outbox_retention::prune(*db, 30, 10).standalone_removed, 0);
    // Nine of the ten survivors are still pending, plus the five new ones.
    QCOMPARE(count(*db, "sent_at IS NULL"), 14);
}

void TestOutboxRetention::settings_are_read()
{
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    QCOMPARE(outbox_retention::retention_days(*db), outbox_retention::DEFAULT_RETENTION_DAYS);
    QCOMPARE(outbox_retention::standalone_max(*db), outbox_retention::DEFAULT_STANDALONE_MAX);
    // One readable and one unreadable value: "7" is taken, while "abc" falls back to the default
    // instead of becoming 0.
    testsupport::store_settings(*db, {{QString::fromLatin1(outbox_retention::RETENTION_DAYS_SETTING), QStringLiteral("7")},
                                      {QString::fromLatin1(outbox_retention::STANDALONE_MAX_SETTING), QStringLiteral("abc")}});
    QCOMPARE(outbox_retention::retention_days(*db), 7);
    QCOMPARE(outbox_retention::standalone_max(*db), outbox_retention::DEFAULT_STANDALONE_MAX);
}

QTEST_GUILESS_MAIN(TestOutboxRetention)
#include "test_outbox_retention.moc"
