/*
 * Runs apothix-admin as a child process on a temporary home and judges it by its exit code, its
 * printed text and the state of the database file afterwards. A test prepares or damages that file
 * through Database or plain SQLite, closes its connections and then starts the tool. The results
 * are checked by reopening the database, running the tool again or comparing the raw bytes of the
 * file. Each run has a home of its own, so the tests do not depend on their order.
 */
#include "core/auth.h"
#include "support/fixture.h"

#include <QFile>
#include <QProcess>
#include <QtTest>
#include <sqlite3.h>

using namespace testsupport;

namespace {

struct Result {
    int code = -1;
    QString out;
};

// Points the tool at the temporary home through APOTHIX_HOME, feeds it the input and waits for its
// end. A crash is returned as -1, which no test expects.
Result run_admin(const TempHome& home, const QStringList& args, const QByteArray& input = {})
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APOTHIX_HOME"), home.path());
    p.setProcessEnvironment(env);
    // Both streams are merged into one text, so a test finds a message whether it was printed as
    // output or as an error.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(APOTHIX_BIN_DIR "/apothix-admin"), args);
    p.waitForStarted();
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(120000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}

// Reads the raw file, so that even a change invisible to SQL would show in a comparison. A file
// that cannot be opened gives an empty array.
QByteArray file_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class TestAdminTool : public QObject {
    Q_OBJECT
private slots:
    void initPrintsSummary();
    void setAdminPasswordCreatesAndRestores();
    void checkFindsProblems_data();
    void checkFindsProblems();
    void checkRefusesForeignFiles();
    void reindexRebuildsTheSearchIndex();
};

void TestAdminTool::initPrintsSummary()
{
    TempHome home;
    const Result r = run_admin(home, {QStringLiteral("init")});
    QCOMPARE(r.code, 0);
    QVERIFY2(r.out.contains(QStringLiteral("Tables : 22")), qPrintable(r.out));
    QVERIFY(r.out.contains(QStringLiteral("sync_outbox")));
    // The summary names the command that sets the administrator password.
    QVERIFY(r.out.contains(QStringLiteral("set-admin-password")));
}

void TestAdminTool::setAdminPasswordCreatesAndRestores()
{
    TempHome home;
    // A password of five letters is refused with code 1. It leaves no trace in the journal either:
    // the count at the end of the test is 2, for the two accepted passwords.
    QCOMPARE(run_admin(home, {QStringLiteral("set-admin-password")}, "court\n").code, 1);
    Result r = run_admin(home, {QStringLiteral("set-admin-password")}, "Premier-Mot-2026\n");
    QCOMPARE(r.code, 0);
    {
        Database db(home.db_path());
        QVERIFY(auth::authenticate(db, QStringLiteral("admin"), QStringLiteral("Premier-Mot-2026")));
        // With every account switched off, the second run has to reactivate the administrator as
        // well as change the password, or the login below would fail.
        db.execute(QStringLiteral("UPDATE users SET active = 0"));
        db.close_all_connections();
    }
    // The spaces around the password are dropped; the login below succeeds with the bare text.
    r = run_admin(home, {QStringLiteral("set-admin-password")}, "  Second-Mot-2026  \n");
    QCOMPARE(r.code, 0);
    Database db(home.db_path());
    // The existing account was reused: a second run does not add another administrator.
    QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM users")).toInt(), 1);
    QVERIFY(auth::authenticate(db, QStringLiteral("admin"), QStringLiteral("Second-Mot-2026")));
    QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM activity_log WHERE action = 'ADMIN_PASSWORD'")).toInt(), 2);
}

// Each row gives the SQL that damages a small valid database, the exit code and a fragment of the
// output. Some findings are only reported and leave the code at 0, so code and text are checked
// separately.
void TestAdminTool::checkFindsProblems_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("expected");
    // Without any SQL, the loop in the test has no part to run and the check sees the database as
    // prepared.
    QTest::newRow("clean") << QString() << 0 << "ok";
    QTest::newRow("negative product") << "UPDATE medicaments SET quantite = -2" << 1 << "negative stock: product 1";
    QTest::newRow("negative lot") << "UPDATE lots SET quantite = -1" << 1 << "negative lot: lot 1";
    QTest::newRow("count past any real stock") << "UPDATE medicaments SET quantite = 5000000" << 1
                                               << "stock out of range: product 1";
    // The value is the largest signed 64-bit integer; it must be reported as out of range just
    // like the 5000000 above.
    QTest::newRow("count wrapped to 64 bits") << "UPDATE medicaments SET quantite = 9223372036854775807" << 1
                                              << "stock out of range: product 1";
    QTest::newRow("lot past any real stock") << "UPDATE lots SET quantite = 5000000" << 1
                                             << "lot out of range: lot 1";
    // The prepared database already has sale 1, so this one gets id 2. It is paid in full and has
    // no lines, which gives code 1, whereas the part-paid sales further down give code 0 even when
    // no debt matches.
    QTest::newRow("sale without lines") << "INSERT INTO ventes (total, montant_paye, type_vente) VALUES (50, 50, 'Chiffa')"
                                        << 1 << "sale 2 (total 50) has no lines";
    QTest::newRow("debt deposit is fine")
        << "INSERT INTO ventes (total, montant_paye, user_id) VALUES (1000, 300, 1); "
           "INSERT INTO dettes (nom, prenom, montant_total, montant_paye, montant_restant, user_id) VALUES ('B', 'K', 1000, 300, 700, 1)"
        << 0 << "ok";
    // A deposit matches a debt of the same seller, total and minute, whatever else is near it.
    const QString deposit = QStringLiteral(
        "INSERT INTO ventes (total, montant_paye, user_id, date_vente) VALUES (1000, 300, %1, '2026-03-01 10:00:00'); ");
    // The places to fill are the total, the seller and the date, in that order; the deposit above
    // takes only its seller.
    const QString debt = QStringLiteral(
        "INSERT INTO dettes (nom, prenom, montant_total, montant_paye, montant_restant, user_id, date_dette) "
        "VALUES ('B', 'K', %1, 300, 700, %2, '%3'); ");
    const QString orphan = QStringLiteral("sale 2 (total 1000) has no lines — a deposit whose debt was deleted?");
    // Two missing sellers count as the same seller, although in SQL NULL = NULL is not true.
    QTest::newRow("deposit and debt without seller") << deposit.arg("NULL") + debt.arg("1000", "NULL", "2026-03-01 10:00:20")
                                                     << 0 << "ok";
    QTest::newRow("debt of another seller") << deposit.arg(1) + debt.arg("1000", "NULL", "2026-03-01 10:00:00") << 0
                                            << orphan;
    // A difference of one hundredth is enough to make it another debt.
    QTest::newRow("debt of another total") << deposit.arg(1) + debt.arg("1000.01", "1", "2026-03-01 10:00:00") << 0
                                           << orphan;
    QTest::newRow("debt 90 s later") << deposit.arg(1) + debt.arg("1000", "1", "2026-03-01 10:01:30") << 0 << orphan;
    // The debt may come before the sale as well as after it, and a T between date and time must
    // not prevent the comparison.
    QTest::newRow("debt 40 s earlier, other date form")
        << deposit.arg(1) + debt.arg("1000", "1", "2026-03-01T09:59:20") << 0 << "ok";
    // The debt one second away has the wrong total and the one five minutes away is too late. The
    // one at 50 seconds fits, so the search must not stop at the nearest debt.
    QTest::newRow("matching debt behind a nearer one")
        << deposit.arg(1) + debt.arg("999", "1", "2026-03-01 10:00:01") + debt.arg("1000", "1", "2026-03-01 10:00:50")
               + debt.arg("1000", "1", "2026-03-01 10:05:00")
        << 0 << "ok";
    // The lot still holds the 4 units of the prepared database while the product count says 1;
    // this is a warning and leaves the code at 0.
    QTest::newRow("lots above count warn") << "UPDATE medicaments SET quantite = 1" << 0
                                           << "warning: product 1 (Amlor 5 mg B/30): lots hold 4 units, on-hand count is 1";
    // Enforcement is switched off for this connection, since the insert of a line for the unknown
    // product 99 would otherwise be refused.
    QTest::newRow("dangling reference") << "PRAGMA foreign_keys = OFF; INSERT INTO details_vente "
                                           "(vente_id, medicament_id, quantite, prix_unitaire, sous_total) VALUES (1, 99, 1, 1, 1)"
                                        << 1 << "foreign key: details_vente";
    // What the program would repair at its next start is reported, and left as it is.
    QTest::newRow("capture trigger edited by hand")
        << "DROP TRIGGER clients_outbox_upd; CREATE TRIGGER clients_outbox_upd AFTER UPDATE ON clients BEGIN SELECT 1; END"
        << 0 << "upgrade: rewrite trigger clients_outbox_upd";
    QTest::newRow("stale capture guard") << "INSERT INTO sync_state (key, value) VALUES ('applying_remote', '1')" << 0
                                         << "upgrade: remove the capture guard";
    QTest::newRow("search index out of step")
        << "INSERT INTO medicaments_fts (rowid, nom, categorie, code_barre) VALUES (99, 'Fantôme', 'Autre', NULL)" << 1
        << "out of step with the catalogue (0 products missing or stale, 1 entries without a product)";
    // The text is changed in the index's own content table, behind the index, so the stored words
    // and the indexed ones no longer agree.
    QTest::newRow("search index malformed") << "UPDATE medicaments_fts_content SET c0 = 'Autre nom' WHERE id = 1" << 1
                                            << "fails its integrity check";
    // An older layout without NOT NULL on the expiry: the units stay lot-less, and that is said.
    QTest::newRow("stock without expiry date warns")
        << "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, 'date_expiration DATE NOT NULL', "
           "'date_expiration DATE') WHERE name = 'medicaments'; PRAGMA writable_schema = OFF;"
           "\n-- reopened --\n"
           "INSERT INTO medicaments (nom, quantite, date_expiration) VALUES ('Sérum physiologique 5 ml', 40, NULL)"
        << 0 << "warning: product 2 (Sérum physiologique 5 ml): 40 units without expiry date stay without a lot";
    // The triggers go first, as they would otherwise stay on the medicaments table and refer to an
    // index that no longer exists.
    QTest::newRow("search index missing")
        << "DROP TRIGGER medicaments_fts_ai; DROP TRIGGER medicaments_fts_ad; DROP TRIGGER medicaments_fts_au; "
           "DROP TABLE medicaments_fts"
        << 1 << "full-text index medicaments_fts is missing";
}

// Builds one product with 4 units, one lot of 4 and one sale with its line, applies the damage and
// runs the check. The ids in the expected messages count from these rows.
void TestAdminTool::checkFindsProblems()
{
    QFETCH(QString, damage);
    QFETCH(int, code);
    QFETCH(QString, expected);
    TempHome home;
    {
        auto db = fresh_database(home);
        db->execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, date_expiration) VALUES ('Amlor 5 mg B/30', 4, '2027-01-01')"));
        db->execute(QStringLiteral("INSERT INTO lots (medicament_id, quantite, date_expiration) VALUES (1, 4, '2027-01-01')"));
        db->execute(QStringLiteral("INSERT INTO ventes (total, montant_paye) VALUES (10, 10)"));
        db->execute(QStringLiteral("INSERT INTO details_vente (vente_id, medicament_id, quantite, prix_unitaire, sous_total) VALUES (1, 1, 1, 10, 10)"));
        db->close_all_connections();
    }
    // Each part on a connection of its own (a schema edited by hand is read afresh by the next).
    for (const QString& part : damage.split(QStringLiteral("\n-- reopened --\n"), Qt::SkipEmptyParts)) {
        // Plain SQLite is used here so that the damage does not pass through the program's own
        // database class.
        sqlite3* c = nullptr;
        QCOMPARE(sqlite3_open(home.db_path().toUtf8().constData(), &c), SQLITE_OK);
        char* error = nullptr;
        const int rc = sqlite3_exec(c, part.toUtf8().constData(), nullptr, nullptr, &error);
        // The message is copied before sqlite3_free releases it, and is empty when there was no
        // error.
        const QString why = QString::fromUtf8(error ? error : "");
        sqlite3_free(error);
        sqlite3_close(c);
        // Checked only after the connection is closed, because a failed check leaves the function
        // at once and would leave it open.
        QVERIFY2(rc == SQLITE_OK, qPrintable(why));
    }
    const QByteArray before = file_bytes(home.db_path());
    const Result r = run_admin(home, {QStringLiteral("check")});
    // The text is checked before the code, so that a failure shows what the tool printed.
    QVERIFY2(r.out.contains(expected), qPrintable(r.out));
    QCOMPARE(r.code, code);
    // The check reads only: the file is byte for byte what it was.
    QCOMPARE(file_bytes(home.db_path()), before);
}

// A database with the tables of some other program must be refused by both commands. This matters
// most for init, which would otherwise create its own tables in it.
void TestAdminTool::checkRefusesForeignFiles()
{
    TempHome home;
    {
        QFile f(home.db_path());
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    sqlite3* c = nullptr;
    QCOMPARE(sqlite3_open(home.db_path().toUtf8().constData(), &c), SQLITE_OK);
    QCOMPARE(sqlite3_exec(c, "CREATE TABLE notes (id INTEGER PRIMARY KEY, texte TEXT)", nullptr, nullptr, nullptr),
             SQLITE_OK);
    sqlite3_close(c);
    // Taken after the connection is closed, so the file is complete; the comparison at the end
    // covers both commands.
    const QByteArray before = file_bytes(home.db_path());
    for (const char* cmd : {"check", "init"}) {
        const Result r = run_admin(home, {QString::fromLatin1(cmd)});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.out.contains(QStringLiteral("autre programme")), qPrintable(r.out));
    }
    QCOMPARE(file_bytes(home.db_path()), before);
}

void TestAdminTool::reindexRebuildsTheSearchIndex()
{
    TempHome home;
    {
        auto db = fresh_database(home);
        db->execute(QStringLiteral("INSERT INTO medicaments (nom, date_expiration) VALUES ('Smecta orange', '2030-01-01')"));
        // The index is emptied while the product stays in the catalogue, so the first check must
        // fail with code 1.
        db->execute(QStringLiteral("DELETE FROM medicaments_fts"));
        db->close_all_connections();
    }
    QCOMPARE(run_admin(home, {QStringLiteral("check")}).code, 1);
    const Result r = run_admin(home, {QStringLiteral("reindex")});
    QCOMPARE(r.code, 0);
    // The tool reports how many products it indexed again, here the single one in the catalogue.
    QVERIFY2(r.out.contains(QStringLiteral("1 produits")), qPrintable(r.out));
    // The check that failed before now passes, which shows that the rebuilt index agrees with the
    // catalogue.
    const Result after = run_admin(home, {QStringLiteral("check")});
    QCOMPARE(after.code, 0);
    QVERIFY2(after.out.contains(QStringLiteral("ok")), qPrintable(after.out));
}

QTEST_GUILESS_MAIN(TestAdminTool)
#include "test_admin_tool.moc"
