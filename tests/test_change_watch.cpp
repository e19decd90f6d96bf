// Knowing what changed since a page last read the database: writes of other connections, of this
// connection, rows the change capture lost, and the point of sale re-reading only those.
#include "core/settings.h"
#include "database/database.h"
#include "services/change_watch.h"
#include "support/fixture.h"
#include "support/pos_fixture.h"
#include "ui/pages/pos.h"
#include "ui/prompter.h"

#include <QComboBox>
#include <QListView>
#include <QtTest>
#include <sqlite3.h>

using namespace testsupport;

namespace {

// Another workstation on the same file: a connection of its own.
struct OtherTill {
    // This connection belongs to the struct: the constructor opens it and the destructor closes
    // it, so an instance must not be copied, or the same handle would be closed twice.
    sqlite3* c = nullptr;
    explicit OtherTill(const QString& path) : c(database::open_connection(path)) {}
    ~OtherTill() { sqlite3_close_v2(c); }
    // The SQL may hold several statements separated by semicolons. Without an explicit transaction
    // each commits by itself, and a failure stops the ones after it. QFAIL records the failure and
    // returns from this method alone, so the calling test goes on.
    void run(const QString& sql) const
    {
        char* error = nullptr;
        if (sqlite3_exec(c, sql.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK) {
            const QString message = QString::fromUtf8(error);
            // SQLite allocated the error text, so it is copied into a QString first and then given
            // back with sqlite3_free.
            sqlite3_free(error);
            QFAIL(qPrintable(message));
        }
    }
};

// Statements a call runs on a connection (trigger programs left out).
struct Trace {
    // Borrowed from the caller, who must keep the connection open until this object is gone, since
    // the destructor still uses it.
    sqlite3* c;
    QStringList statements;
    explicit Trace(sqlite3* conn) : c(conn)
    {
        // SQLite keeps the address of the statements list as the callback's context, so a Trace
        // has to stay where it was built. A connection holds one trace callback at a time, so two
        // of these on the same connection would displace each other.
        sqlite3_trace_v2(
            c, SQLITE_TRACE_STMT,
            [](unsigned, void* ctx, void* p, void*) {
                const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
                if (sql && !(sql[0] == '-' && sql[1] == '-'))
                    static_cast<QStringList*>(ctx)->append(QString::fromUtf8(sql));
                return 0;
            },
            &statements);
    }
    // A zero mask with no callback ends the tracing. Without it the connection, which outlives
    // this object, would go on writing into a destroyed list.
    ~Trace() { sqlite3_trace_v2(c, 0, nullptr, nullptr); }
    int reading(const QString& table) const
    {
        // This is a case-sensitive text search for "FROM " and the table name. A statement counts
        // once however often it matches, a table reached through JOIN is not found, and a longer
        // table name with the same beginning is.
        int n = 0;
        for (const QString& s : statements)
            n += s.contains(QStringLiteral("FROM ") + table) ? 1 : 0;
        return n;
    }
};

QStringList list_texts(POSPage& page)
{
    QStringList out;
    // The texts come from the model behind the list, so they can be read without showing the page.
    // The list is found by its object name, which has to stay "pos_products".
    auto* model = page.findChild<QListView*>(QStringLiteral("pos_products"))->model();
    for (int i = 0; i < model->rowCount(); ++i)
        out << model->index(i, 0).data().toString();
    return out;
}

} // namespace

// Qt Test runs whatChanged once for each row of whatChanged_data. Each test builds its own
// database, so row ids are predictable and no test depends on another.
class TestChangeWatch : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { prompter::set_non_interactive(true); }
    void whatChanged_data();
    void whatChanged();
    void purgedCaptureMeansEverything();
    void pointOfSaleReadsOnlyWhatChanged();
};

// Expected ids rest on the setup in whatChanged: products 1 to 3 and clients 1 and 2 exist before
// the write, so the client inserted here becomes 3. An empty list means no row of that table is to
// be reported.
void TestChangeWatch::whatChanged_data()
{
    QTest::addColumn<QString>("writer"); // "other" connection or "same" connection
    QTest::addColumn<QString>("sql");
    QTest::addColumn<bool>("nothing");
    QTest::addColumn<bool>("everything");
    QTest::addColumn<QString>("medicaments");
    QTest::addColumn<QString>("clients");

    // An empty writer matches neither branch of the test, so nothing is executed between the mark
    // and the question.
    QTest::newRow("no write") << "" << "" << true << false << "" << "";
    QTest::newRow("another till sells") << "other" << "UPDATE medicaments SET quantite = quantite - 1 WHERE id = 2"
                                        << false << false << "2" << "";
    QTest::newRow("another till adds a client") << "other" << "INSERT INTO clients (nom) VALUES ('Nouveau')" << false
                                                << false << "" << "3";
    QTest::newRow("another page of this window edits two products")
        << "same" << "UPDATE medicaments SET prix_vente = prix_vente + 1 WHERE id IN (1, 3)" << false << false << "1,3"
        << "";
    QTest::newRow("a deletion") << "other" << "DELETE FROM medicaments WHERE id = 3" << false << false << "3" << "";
    // The database did change, so "nothing" is false, yet no watched table was touched: both id
    // lists stay empty and no full reading is asked for.
    QTest::newRow("a journal row of this window") << "same"
                                                  << "INSERT INTO activity_log (user_id, action) VALUES (1, 'X')"
                                                  << false << false << "" << "";
    // The product is renamed while the applying_remote key is present, and the key is removed
    // again in the same run. The expected answer names no product and asks for everything to be
    // read.
    QTest::newRow("a synchronisation writing with the capture off")
        << "other"
        << "INSERT INTO sync_state (key, value) VALUES ('applying_remote', '1');"
           "UPDATE medicaments SET nom = 'Renommé' WHERE id = 1;"
           "DELETE FROM sync_state WHERE key = 'applying_remote'"
        << false << true << "" << "";
    QTest::newRow("the synchronisation state moves") << "other"
                                                     << "INSERT INTO sync_state (key, value) VALUES ('last_pull', '9')"
                                                     << false << true << "" << "";
}

void TestChangeWatch::whatChanged()
{
    QFETCH(QString, writer);
    QFETCH(QString, sql);
    QFETCH(bool, nothing);
    QFETCH(bool, everything);
    QFETCH(QString, medicaments);
    QFETCH(QString, clients);
    TempHome home;
    auto db = fresh_database(home);
    for (const char* n : {"A", "B", "C"})
        add_product(*db, QString::fromLatin1(n), 10.0, 5.0, 3);
    add_client(*db, QStringLiteral("X"));
    add_client(*db, QStringLiteral("Y"));
    // The mark is taken after the products and clients are added, otherwise those inserts would
    // themselves be reported as changes.
    change_watch::Mark seen = change_watch::mark(*db);
    QVERIFY(change_watch::unchanged(*db, seen));

    if (writer == QLatin1String("other")) {
        OtherTill(db->db_path()).run(sql);
    } else if (writer == QLatin1String("same")) {
        db->execute(sql);
    }
    // Asking unchanged leaves the mark where it is, and since moves it forward. This check must
    // therefore come before the call to since, after which the answer is true again.
    QCOMPARE(change_watch::unchanged(*db, seen), nothing);
    const auto changes = change_watch::since(*db, seen, {QStringLiteral("medicaments"), QStringLiteral("clients")});
    QCOMPARE(changes.everything, everything);
    // A table without changes yields an empty string. Ids are sorted as text, which is enough for
    // the single digits used here: products 3 and 1 give "1,3".
    const auto joined = [&](const QString& table) {
        QStringList ids;
        for (qint64 id : changes.ids.value(table))
            ids << QString::number(id);
        std::sort(ids.begin(), ids.end());
        return ids.join(QLatin1Char(','));
    };
    QCOMPARE(joined(QStringLiteral("medicaments")), medicaments);
    QCOMPARE(joined(QStringLiteral("clients")), clients);
    // Seen once, a change is not reported again.
    QVERIFY(change_watch::unchanged(*db, seen));
    const auto again = change_watch::since(*db, seen, {QStringLiteral("medicaments")});
    QVERIFY(!again.everything);
    QVERIFY(again.ids.isEmpty());
}

void TestChangeWatch::purgedCaptureMeansEverything()
{
    TempHome home;
    auto db = fresh_database(home);
    add_product(*db, QStringLiteral("A"), 10.0, 5.0, 3);
    change_watch::Mark seen = change_watch::mark(*db);
    OtherTill other(db->db_path());
    // The update comes after the mark and before the purge, so the row change is real but its
    // captured record is gone when since looks. An answer without ids and without "everything"
    // would leave a page showing stock 3 instead of 1.
    other.run(QStringLiteral("UPDATE medicaments SET quantite = 1"));
    // Sent and purged before this page looked: which rows changed is no longer known.
    other.run(QStringLiteral("DELETE FROM sync_outbox"));
    QVERIFY(change_watch::since(*db, seen, {QStringLiteral("medicaments")}).everything);
}

void TestChangeWatch::pointOfSaleReadsOnlyWhatChanged()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    settings.set(QStringLiteral("loyalty_enabled"), QStringLiteral("1"));
    const qint64 a = add_product(*db, QStringLiteral("Alpha"), 10.0, 5.0, 5);
    add_product(*db, QStringLiteral("Beta"), 20.0, 5.0, 2);
    add_client(*db, QStringLiteral("Patient X"), 10);
    POSPage page({db.get(), &settings, {{QStringLiteral("id"), 1}}});
    page.refresh();
    QCOMPARE(list_texts(page), (QStringList{QStringLiteral("Alpha  |  Stock: 5  |  10.00 DA"),
                                            QStringLiteral("Beta  |  Stock: 2  |  20.00 DA")}));
    {
        // Shown again with nothing changed: neither list is read.
        Trace trace(db->conn());
        page.refresh();
        QCOMPARE(trace.reading(QStringLiteral("medicaments")), 0);
        QCOMPARE(trace.reading(QStringLiteral("clients")), 0);
    }
    {
        // Another till sells the last two Beta and one Alpha: those two products are re-read, not the list.
        OtherTill other(db->db_path());
        // One run holds both sales: Alpha goes from 5 to 4 through its id, Beta from 2 to 0
        // through its name. They are written before the trace starts and on a different
        // connection, so they cannot appear among the traced statements.
        other.run(QStringLiteral("UPDATE medicaments SET quantite = quantite - 1 WHERE id = %1; "
                                 "UPDATE medicaments SET quantite = 0 WHERE nom = 'Beta'")
                      .arg(a));
        Trace trace(db->conn());
        page.refresh();
        QCOMPARE(trace.reading(QStringLiteral("clients")), 0);
        for (const QString& s : trace.statements)
            QVERIFY2(!s.contains(QStringLiteral("ORDER BY nom")), qPrintable(s)); // no whole-list read
    }
    // Beta has left the list because its stock reached 0, and Alpha shows its new stock, although
    // no statement ordered by name was run.
    QCOMPARE(list_texts(page), (QStringList{QStringLiteral("Alpha  |  Stock: 4  |  10.00 DA")}));
    // A client added elsewhere appears in the selector.
    OtherTill(db->db_path()).run(QStringLiteral("INSERT INTO clients (nom, points_fidelite) VALUES ('Patient Y', 3)"));
    page.refresh();
    auto* client = page.findChild<QComboBox*>(QStringLiteral("pos_client"));
    // Two clients make three entries, because the selector also holds one entry that is not one of
    // them. The new client stands last, at index 2.
    QCOMPARE(client->count(), 3);
    QCOMPARE(client->itemText(2), QStringLiteral("Patient Y  (3 pts)"));
}

QTEST_MAIN(TestChangeWatch)
#include "test_change_watch.moc"
