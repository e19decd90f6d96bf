// Kills a process that pulls pages of changes at random instants: after every kill the database
// holds whole pages only, each with its cursor, and no capture guard is left behind.
#include "database/database.h"
#include "support/crash_checks.h"
#include "support/fake_hq.h"
#include "support/fixture.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTest>
#include <sqlite3.h>

using nlohmann::json;

namespace {

constexpr int ADDS_PER_PAGE = 100;
constexpr int INSERTS_PER_PAGE = 100;

// Page `since` brings the next cursor, 100 additions of one unit to product 1 and 100 new clients.
QByteArray page(qint64 since)
{
    json changes = json::array();
    for (int i = 0; i < ADDS_PER_PAGE + INSERTS_PER_PAGE; ++i) {
        if (i % 2 == 0)
            changes.push_back({{"table", "medicaments"}, {"op", "A"}, {"pk", 1}, {"payload", {{"quantite", 1}}}});
        else
            changes.push_back({{"table", "clients"},
                               {"op", "I"},
                               {"pk", since * INSERTS_PER_PAGE + i / 2 + 1},
                               {"payload", {{"nom", "Client de HQ"}}}});
    }
    return QByteArray::fromStdString(json{{"changes", changes}, {"next_cursor", since + 1}, {"more", true}}.dump());
}

qint64 number(sqlite3* db, const char* sql)
{
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
        return -1;
    const qint64 v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    return v;
}

} // namespace

class TestSyncCrash : public QObject {
    Q_OBJECT
private slots:
    void killed_while_pulling();
};

void TestSyncCrash::killed_while_pulling()
{
    testsupport::TempHome home;
    {
        auto db = testsupport::fresh_database(home);
        db->execute(QStringLiteral("INSERT INTO medicaments (id, nom, quantite, date_expiration) "
                                   "VALUES (1, 'Produit suivi', 0, '2030-01-01')"));
        db->execute(QStringLiteral("DELETE FROM sync_outbox"));
    }
    testsupport::FakeHq hq;
    hq.set_page_generator([](qint64 since, int) { return page(since); });

    const int kills = crashcheck::env_int("APOTHIX_SYNC_KILLS", 20);
    qint64 last_cursor = 0;
    for (int k = 0; k < kills; ++k) {
        QProcess child;
        child.start(QStringLiteral(APOTHIX_BIN_DIR "/sync_crash_child"),
                    {home.db_path(), hq.base_url(), hq.token()});
        QVERIFY(child.waitForReadyRead(20000));
        QTest::qWait(int(QRandomGenerator::global()->bounded(20, 250)));
        child.kill();
        QVERIFY(child.waitForFinished(20000));

        // Read the file as the crash left it, before any start-up step could tidy it.
        sqlite3* db = database::open_connection(home.db_path());
        const qint64 cursor = number(db, "SELECT COALESCE(CAST((SELECT value FROM sync_state WHERE key = "
                                         "'pull_cursor') AS INTEGER), 0)");
        const qint64 quantity = number(db, "SELECT quantite FROM medicaments WHERE id = 1");
        const qint64 clients = number(db, "SELECT COUNT(*) FROM clients");
        const qint64 guard = number(db, "SELECT COUNT(*) FROM sync_state WHERE key = 'applying_remote'");
        const qint64 captured =
            number(db, "SELECT COUNT(*) FROM sync_outbox WHERE table_name IN ('clients', 'medicaments')");
        const qint64 integrity = number(db, "SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'");
        sqlite3_close(db);
        QCOMPARE(quantity, cursor * ADDS_PER_PAGE);
        QCOMPARE(clients, cursor * INSERTS_PER_PAGE);
        QCOMPARE(guard, qint64(0));
        QCOMPARE(captured, qint64(0));
        QCOMPARE(integrity, qint64(0));
        QVERIFY(cursor >= last_cursor);
        last_cursor = cursor;
    }
    // The child did pull between the kills: the test saw pages land, not only an idle file.
    QVERIFY2(last_cursor > 0, "no page was ever applied");
    crashcheck::report(QStringLiteral("kills"), kills);
}

QTEST_GUILESS_MAIN(TestSyncCrash)
#include "test_sync_crash.moc"
