/*
 * Exercises the database layer on real files: reading rows, sharing between threads, transactions,
 * cached queries, waiting for locks and typed statements. Each test creates its own TempHome and
 * database, with the home declared first so that it outlives the database object. Where a lock is
 * needed, a separate raw connection takes it with BEGIN IMMEDIATE while the code under test tries
 * to write. Failures of the layer arrive as DbError, whose is_busy() tells lock errors from the
 * rest.
 */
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
    void statementBindsAndReadsTypes();
    void statementWaitsForTheLockAndSurvivesAClose();
};

void TestDatabase::rowsByNameAndPosition()
{
    TempHome home;
    auto db = fresh_database(home);
    const auto row = db->fetchone(QStringLiteral("SELECT id, nom FROM pharmacies WHERE id = 1"));
    QVERIFY(row);
    QCOMPARE(row->value(QStringLiteral("nom")).toString(), QStringLiteral("Pharmacie principale"));
    // Positions count from 0 in the order of the SELECT, so 1 is nom.
    QCOMPARE((*row)[1].toString(), QStringLiteral("Pharmacie principale"));
    QCOMPARE(row->toMap().value(QStringLiteral("id")).toInt(), 1);
}

void TestDatabase::writeVisibleToOtherThread()
{
    TempHome home;
    auto db = fresh_database(home);
    db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES (?)"), {QStringLiteral("Amina")});
    // No count can be -1, so this value would show that the thread never stored a result. Joining
    // before the comparison makes the read of seen free of a race.
    int seen = -1;
    std::thread t([&] { seen = db->scalar(QStringLiteral("SELECT COUNT(*) FROM clients")).toInt(); });
    t.join();
    QCOMPARE(seen, 1);
}

// The inner transaction ends without a commit and must undo only its own insert. If it undid
// everything, A would be missing as well; if it undid nothing, the list would read "A,B".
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
    // The text must stay the same throughout, since the test is about running one cached query
    // before and after the table changes.
    const QString sql = QStringLiteral("SELECT * FROM clients");
    const int before = db->fetchone(sql)->size();
    // The cached statement is prepared again by the engine; the names must follow its new columns.
    db->execute(QStringLiteral("ALTER TABLE clients ADD COLUMN ville TEXT DEFAULT 'Blida'"));
    // Both ways of fetching are checked, as each has to pick up the new column and keep the old
    // names on the right values.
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
                // If a later step throws, commit() is not reached and leaving the try block rolls
                // the sale back.
                const qint64 id = db->execute(QStringLiteral("INSERT INTO ventes (total, montant_paye) "
                                                             "VALUES (10, 10)"))
                                      .lastrowid;
                db->execute(QStringLiteral("INSERT INTO details_vente (vente_id, medicament_id, quantite, "
                                           "prix_unitaire, sous_total) VALUES (?, 1, 1, 10, 10)"),
                            {id});
                tx.commit();
                // Counted only after the commit, so the total can be compared with the rows in the
                // file at the end.
                ++sales;
            } catch (const DbError& e) {
                ++(e.is_busy() ? lock_errors : other_errors);
                if (!e.is_busy())
                    qWarning() << e.message();
            }
        }
        // Called from the selling thread itself, as its last act, because it concerns the
        // connection of the calling thread.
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
    // The sales refer to medicament 1, so this row has to exist before the threads start.
    db->execute(QStringLiteral("INSERT INTO medicaments (nom, date_expiration) VALUES ('Doliprane', '2030-01-01')"));
    std::thread a(seller), b(seller), c(starter);
    // Another workstation's long write (a large import) holds the lock for longer than SQLite's usual wait.
    std::thread long_write([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3* other = database::open_connection(path);
        // IMMEDIATE asks for the write lock right away; a plain BEGIN would wait until the first
        // write to take it.
        sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(5500));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    });
    long_write.join();
    // Leaves the sellers and the starter time to work again after the lock is released, before
    // they are told to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop.store(true);
    a.join();
    b.join();
    c.join();
    // The checks wait until the threads are joined: a failed one returns from the function, and
    // destroying a std::thread that is still joinable ends the program.
    QCOMPARE(lock_errors.load(), 0);
    QCOMPARE(other_errors.load(), 0);
    QVERIFY(sales.load() > 0);
    QVERIFY(starts.load() > 0);
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM ventes")).toInt(), sales.load());
    // Each sale writes one row in both tables, so equal counts show that no sale was stored by
    // half.
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM details_vente")).toInt(), sales.load());
}

void TestDatabase::statementBindsAndReadsTypes()
{
    TempHome home;
    auto db = fresh_database(home);
    // The columns have no declared type, so SQLite stores each value as it was bound and the types
    // can be checked on the way back.
    db->execute(QStringLiteral("CREATE TABLE t (i, r, s, b, n)"));
    {
        Statement insert(*db, QStringLiteral("INSERT INTO t VALUES (?, ?, ?, ?, ?)"));
        QCOMPARE(insert.parameter_count(), 5);
        // 1 << 62 shows that integers keep all 64 bits, and -7 that the sign survives.
        for (qint64 i : {qint64(1) << 62, qint64(-7)}) {
            // Parameters are numbered from 1, while the columns read further down start at 0.
            insert.bind_int(1, i);
            insert.bind_double(2, 0.1);
            insert.bind_text(3, "Hélène العربية");
            // The length is needed because the first byte is zero.
            insert.bind(4, QVariant(QByteArray("\x00\xff", 2)));
            insert.bind_null(5);
            const ExecResult r = insert.run(); // and ready for the next row
            QCOMPARE(r.rowcount, 1);
        }
    }
    Statement read(*db, QStringLiteral("SELECT i, r, s, b, n FROM t ORDER BY rowid"));
    QVERIFY(read.step());
    QCOMPARE(read.column_count(), 5);
    QCOMPARE(QByteArray(read.column_name(2)), QByteArray("s"));
    const QList<Statement::Type> types = {Statement::Type::Integer, Statement::Type::Float, Statement::Type::Text,
                                          Statement::Type::Blob, Statement::Type::Null};
    for (int c = 0; c < 5; ++c)
        QCOMPARE(read.column_type(c), types.at(c));
    QCOMPARE(read.column_int(0), qint64(1) << 62);
    QCOMPARE(read.column_double(1), 0.1);
    QCOMPARE(QString::fromUtf8(read.column_text(2).data(), qsizetype(read.column_text(2).size())),
             QStringLiteral("Hélène العربية"));
    QCOMPARE(read.column_blob(3).toByteArray(), QByteArray("\x00\xff", 2));
    QVERIFY(read.column(4).isNull());
    QVERIFY(read.step());
    QCOMPARE(read.column_int(0), qint64(-7));
    QVERIFY(!read.step());
    // Reset starts over; a mistyped statement is refused like any query.
    read.reset();
    // After the reset the first row comes back, though step() had already reported the end.
    QVERIFY(read.step());
    QCOMPARE(read.column_int(0), qint64(1) << 62);
    QVERIFY_THROWS_EXCEPTION(DbError, Statement(*db, QStringLiteral("SELECT nothing FROM t")));
}

void TestDatabase::statementWaitsForTheLockAndSurvivesAClose()
{
    TempHome home;
    auto db = fresh_database(home);
    // Prepared before the lock is taken, so only run() has to wait for it.
    Statement insert(*db, QStringLiteral("INSERT INTO clients (nom) VALUES (?)"));
    // Another connection holds the write lock for longer than SQLite's own wait would last.
    sqlite3* other = database::open_connection(db->db_path());
    QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread release([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    insert.bind_text(1, "Amina");
    const ExecResult r = insert.run();
    // The other connection may be closed only after the join, because the releasing thread still
    // uses it for the COMMIT.
    release.join();
    sqlite3_close(other);
    QCOMPARE(r.rowcount, 1);
    {
        Statement held(*db, QStringLiteral("SELECT COUNT(*) FROM clients"));
        QVERIFY(held.step());
        // Closing every connection while a statement is out: it is finalised when given back.
        held.reset();
        db->close_all_connections();
    }
    // The database stays usable after all connections were closed; the next query opens one again
    // and finds the committed row.
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM clients")).toInt(), 1);
    // Uses the same text as the statement that was out during the close, so a leftover tied to the
    // old connection would show up here.
    Statement again(*db, QStringLiteral("SELECT COUNT(*) FROM clients"));
    QVERIFY(again.step());
    QCOMPARE(again.column_int(0), qint64(1));
}

QTEST_GUILESS_MAIN(TestDatabase)
#include "test_database.moc"
