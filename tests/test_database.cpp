#include "database/database.h"
#include "support/fixture.h"

#include <QtTest>
#include <thread>

using namespace testsupport;

class TestDatabase : public QObject {
    Q_OBJECT
private slots:
    void rowsByNameAndPosition();
    void writeVisibleToOtherThread();
    void transactionRollsBackAndNests();
    void cachedQuerySeesAddedColumn();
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

QTEST_GUILESS_MAIN(TestDatabase)
#include "test_database.moc"
