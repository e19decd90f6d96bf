#include "database/database.h"
#include "support/fixture.h"

#include <QtTest>
#include <atomic>
#include <chrono>
#include <sqlite3.h>
#include <thread>

using namespace testsupport;

class TestDatabase : public QObject {
    Q_OBJECT
private slots:
    void rowsByNameAndPosition();
    void writeVisibleToOtherThread();
    void transactionRollsBackAndNests();
    void cachedQuerySeesAddedColumn();
    void noLockErrorUnderContention();
};

void TestDatabase::rowsByNameAndPosition()
{
    TempHome home;
    auto db = fresh_database(home);
    const auto row = db->fetchone(QStringLiteral("SELECT id, nom FROM pharmacies WHERE id = 1"));
    QVERIFY(row);
    QCOMPARE(row->value(QStringLiteral("nom")).toString(), QStringLiteral("Pharmacie principale"));
    QCOMPARE((*row)[1].toString(), QStringLiteral("Pharmacie principale"));
    QCOMPARE(row->toMap().value(QStringLiteral("id")).toInt(), 1);
}

void TestDatabase::writeVisibleToOtherThread()
{
    TempHome home;
    auto db = fresh_database(home);
    db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES (?)"), {QStringLiteral("Amina")});
    int seen = -1;
    std::thread t([&] { seen = db->scalar(QStringLiteral("SELECT COUNT(*) FROM clients")).toInt(); });
    t.join();
    QCOMPARE(seen, 1);
}

void TestDatabase::transactionRollsBackAndNests()
{
    TempHome home;
    auto db = fresh_database(home);
    {
        Transaction outer(*db);
        db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('A')"));
        {
            Transaction inner(*db);
            QVERIFY(inner.nested());
            db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('B')"));
        } // inner rolled back
        outer.commit();
    }
    QCOMPARE(db->scalar(QStringLiteral("SELECT group_concat(nom) FROM clients")).toString(), QStringLiteral("A"));
    QCOMPARE(db->transaction_depth(), 0);
}

void TestDatabase::cachedQuerySeesAddedColumn()
{
    TempHome home;
    auto db = fresh_database(home);
    db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Amina')"));
    const QString sql = QStringLiteral("SELECT * FROM clients");
    const int before = db->fetchone(sql)->size();
    // The cached statement is prepared again by the engine; the names must follow its new columns.
    db->execute(QStringLiteral("ALTER TABLE clients ADD COLUMN ville TEXT DEFAULT 'Blida'"));
    for (const Rows& rows : {db->fetchall(sql), Rows{*db->fetchone(sql)}}) {
        QCOMPARE(rows.first().size(), before + 1);
        QCOMPARE(rows.first().value(QStringLiteral("ville")).toString(), QStringLiteral("Blida"));
        QCOMPARE(rows.first().value(QStringLiteral("nom")).toString(), QStringLiteral("Amina"));
    }
}

void TestDatabase::noLockErrorUnderContention()
{
    TempHome home;
    auto db = fresh_database(home);
    const QString path = db->db_path();
    std::atomic<bool> stop{false};
    std::atomic<int> lock_errors{0}, other_errors{0}, sales{0}, starts{0};
    // Two counters selling in tight loops, each sale a transaction of several rows.
    auto seller = [&] {
        while (!stop.load()) {
            try {
                Transaction tx(*db);
                const qint64 id = db->execute(QStringLiteral("INSERT INTO ventes (total, montant_paye) "
                                                             "VALUES (10, 10)"))
                                      .lastrowid;
                db->execute(QStringLiteral("INSERT INTO details_vente (vente_id, medicament_id, quantite, "
                                           "prix_unitaire, sous_total) VALUES (?, 1, 1, 10, 10)"),
                            {id});
                tx.commit();
                ++sales;
            } catch (const DbError& e) {
                ++(e.is_busy() ? lock_errors : other_errors);
                if (!e.is_busy())
                    qWarning() << e.message();
            }
        }
        db->close_thread_connection();
    };
    // A workstation starting again and again meanwhile.
    auto starter = [&] {
        while (!stop.load()) {
            try {
                Database again(path);
                again.scalar(QStringLiteral("SELECT COUNT(*) FROM ventes"));
                again.close_thread_connection();
                ++starts;
            } catch (const DbError& e) {
                ++(e.is_busy() ? lock_errors : other_errors);
                qWarning() << e.message();
            }
        }
    };
    db->execute(QStringLiteral("INSERT INTO medicaments (nom, date_expiration) VALUES ('Doliprane', '2030-01-01')"));
    std::thread a(seller), b(seller), c(starter);
    // Another workstation's long write (a large import) holds the lock for longer than SQLite's usual wait.
    std::thread long_write([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3* other = database::open_connection(path);
        sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(5500));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    });
    long_write.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop.store(true);
    a.join();
    b.join();
    c.join();
    QCOMPARE(lock_errors.load(), 0);
    QCOMPARE(other_errors.load(), 0);
    QVERIFY(sales.load() > 0);
    QVERIFY(starts.load() > 0);
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM ventes")).toInt(), sales.load());
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM details_vente")).toInt(), sales.load());
}

QTEST_GUILESS_MAIN(TestDatabase)
#include "test_database.moc"
