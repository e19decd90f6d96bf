/*
 * Stops a database restore at a chosen step by running it in a child program, then checks from the
 * parent that a database still stands under the live name and that an interrupted restore can be
 * finished or undone. Marker rows in `clients` tell the two databases apart: OLD is the live one,
 * whose last row exists only in its log, and NEW is the backup. Each test prepares both in a fresh
 * home, brings about the interruption, asks restore_files::detect what is left, and reads the
 * markers back once finish, undo or the start-up prompt has run.
 */
#include "database/restore_files.h"
#include "support/fixture.h"
#include "ui/app.h"
#include "ui/prompter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>
#include <sqlite3.h>

using testsupport::TempHome;

namespace {

// Writes one marker row into `clients`, leaving the last one in the write-ahead log only, as a
// running program would.
void write_markers(const QString& path, const QString& marker)
{
    auto db = std::make_unique<Database>(path);
    db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES (?)"), {marker});
    db->close_all_connections();
    sqlite3* c = database::open_connection(path);
    // SQLite normally copies the log into the main file and deletes it when the last connection
    // closes. With that switched off, the "(journal)" row stays in the -wal file, so losing the
    // log shows up as a missing marker.
    sqlite3_db_config(c, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    const QByteArray sql = "INSERT INTO clients (nom) VALUES ('" + marker.toUtf8() + " (journal)')";
    QCOMPARE(sqlite3_exec(c, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(c);
}

// Reading goes through Database, so rows still in a log are included as long as the -wal file sits
// beside the path under the same base name. Sorting by id gives insertion order, which lets the
// result be compared directly with OLD and NEW.
QStringList markers(const QString& path)
{
    Database db(path);
    QStringList out;
    for (const Row& r : db.fetchall(QStringLiteral("SELECT nom FROM clients ORDER BY id")))
        out << r.value(0).toString();
    db.close_all_connections();
    return out;
}

// A new database, as a backup holds it: one file, no log.
QString make_backup_file(const TempHome& home)
{
    const QString path = home.path() + QStringLiteral("/nouvelle.db");
    {
        Database db(path);
        db.execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('nouvelle')"));
        // The order matters: the checkpoint first moves the rows into the main file and empties
        // the log, then leaving WAL mode makes the database a single file. Copying that one file
        // afterwards loses no row.
        db.execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        db.execute(QStringLiteral("PRAGMA journal_mode = DELETE"));
        db.close_all_connections();
    }
    return path;
}

// Returns the child's own exit code, or -1 when it did not start, ran longer than 60 seconds or
// crashed. The tests expect 0 or 9, so -1 cannot pass for either.
int run_child(const QString& target, const QString& source, const QString& step)
{
    QProcess p;
    p.start(QStringLiteral(APOTHIX_BIN_DIR "/restore_crash_child"), {target, source, step});
    if (!p.waitForFinished(60000))
        return -1;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// The second name is the row that write_markers leaves in the log. A main file that survives
// without its log therefore gives one name instead of two and does not equal OLD.
const QStringList OLD = {QStringLiteral("ancienne"), QStringLiteral("ancienne (journal)")};
const QStringList NEW = {QStringLiteral("nouvelle")};

} // namespace

// Qt calls cleanup after each data row, so the prompter is cleared between rows and not only
// between test functions.
class TestRestoreFiles : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { prompter::set_non_interactive(true); }
    void cleanup() { prompter::clear(); }
    void killAtEveryStep_data();
    void killAtEveryStep();
    void leftoversOfTheEarlierOrder_data();
    void leftoversOfTheEarlierOrder();
    void startupOffersToFinishOrUndo_data();
    void startupOffersToFinishOrUndo();
};

// A step names the point just before which the child stops. At the first two the old database is
// still whole and nothing has to be decided. The four steps in the loop count as interrupted and
// get two rows each, one per way out, so there are 2 + 4 x 2 + 1 = 11 rows.
void TestRestoreFiles::killAtEveryStep_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<bool>("interrupted");
    QTest::addColumn<QString>("action"); // what is done about it afterwards
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("before writing") << "write-staging" << false << "" << OLD;
    QTest::newRow("new file written, not yet named") << "rename-staging" << false << "" << OLD;
    for (const char* step : {"checkpoint", "keep-old", "remove-old-log", "rename-into-place"}) {
        QTest::newRow(qPrintable(QStringLiteral("%1, finished").arg(QString::fromLatin1(step))))
            << step << true << "finish" << NEW;
        QTest::newRow(qPrintable(QStringLiteral("%1, undone").arg(QString::fromLatin1(step))))
            << step << true << "undo" << OLD;
    }
    QTest::newRow("not killed") << "none" << false << "" << NEW;
}

void TestRestoreFiles::killAtEveryStep()
{
    QFETCH(QString, step);
    QFETCH(bool, interrupted);
    QFETCH(QString, action);
    QFETCH(QStringList, expected);
    TempHome home;
    testsupport::fresh_database(home)->close_all_connections();
    write_markers(home.db_path(), QStringLiteral("ancienne"));
    // Guards the setup: with an empty log, the later comparisons with OLD would not show whether
    // the log was carried along.
    QVERIFY(QFileInfo(home.db_path() + QStringLiteral("-wal")).size() > 0);
    const QString source = make_backup_file(home);

    const int rc = run_child(home.db_path(), source, step);
    // The child exits with 9 at the requested step and with 0 when it runs to the end. Any other
    // code means the scenario did not take place.
    QCOMPARE(rc, step == QLatin1String("none") ? 0 : 9);
    // Whatever the instant, a database is there under its name.
    QVERIFY(QFileInfo(home.db_path()).size() > 0);
    const restore_files::Leftovers left = restore_files::detect(home.db_path());
    QCOMPARE(left.interrupted(), interrupted);
    if (interrupted) {
        QVERIFY(left.can_finish());
        QVERIFY(left.can_undo());
        // Nothing opens the file meanwhile, and nothing creates another.
        QVERIFY_THROWS_EXCEPTION(DbError, Database(home.db_path()));
        // A failure arrives as an AppError; catching it here puts its message in the test report.
        try {
            if (action == QLatin1String("finish"))
                restore_files::finish(home.db_path());
            else
                restore_files::undo(home.db_path());
        } catch (const AppError& e) {
            QFAIL(qPrintable(e.message()));
        }
        QVERIFY(!restore_files::detect(home.db_path()).interrupted());
    }
    // markers opens the file through Database, which refused to open it while the restore was
    // interrupted, so this also shows that the refusal has ended.
    QCOMPARE(markers(home.db_path()), expected);
    QVERIFY(!QFileInfo::exists(restore_files::staging_path(home.db_path())));
    // The checkpoint row is left out because the child stops there before it reaches "keep-old",
    // the step that sets the previous database aside.
    if (expected == NEW && step != QLatin1String("checkpoint")) {
        // The previous database, log included, is kept aside.
        const QString kept = restore_files::detect(home.db_path()).kept;
        QVERIFY(!kept.isEmpty());
        QCOMPARE(markers(kept), OLD);
    }
}

void TestRestoreFiles::leftoversOfTheEarlierOrder_data()
{
    QTest::addColumn<bool>("with_staging");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QStringList>("expected");
    // The earlier order moved the live file away first: a kill then left no database at all.
    QTest::newRow("moved away, new file waiting, finished") << true << "finish" << NEW;
    QTest::newRow("moved away, new file waiting, undone") << true << "undo" << OLD;
    QTest::newRow("moved away, no new file, undone") << false << "undo" << OLD;
}

void TestRestoreFiles::leftoversOfTheEarlierOrder()
{
    QFETCH(bool, with_staging);
    QFETCH(QString, action);
    QFETCH(QStringList, expected);
    TempHome home;
    testsupport::fresh_database(home)->close_all_connections();
    write_markers(home.db_path(), QStringLiteral("ancienne"));
    const QString source = make_backup_file(home);
    const QString kept = home.db_path() + QStringLiteral(".before-restore-1766000000");
    // The log must move under the same base name as the main file, because SQLite looks for it at
    // the database path plus "-wal". The -shm file is only an index of the log, which SQLite
    // rebuilds, so it can be deleted.
    QVERIFY(QFile::rename(home.db_path(), kept));
    QVERIFY(QFile::rename(home.db_path() + QStringLiteral("-wal"), kept + QStringLiteral("-wal")));
    QFile::remove(home.db_path() + QStringLiteral("-shm"));
    if (with_staging)
        QVERIFY(QFile::copy(source, restore_files::staging_path(home.db_path())));

    const restore_files::Leftovers left = restore_files::detect(home.db_path());
    QVERIFY(left.interrupted());
    // Finishing needs the new file under its staging name; undoing needs only the kept one. That
    // is why no row asks to finish without staging.
    QCOMPARE(left.can_finish(), with_staging);
    QCOMPARE(left.kept, kept);
    // The start-up never makes an empty database over them.
    QVERIFY_THROWS_EXCEPTION(DbError, Database(home.db_path()));
    // The refusal has to come before SQLite creates the file, or an empty database would take the
    // live name and hide the kept one.
    QVERIFY(!QFileInfo::exists(home.db_path()));
    if (action == QLatin1String("finish"))
        restore_files::finish(home.db_path());
    else
        restore_files::undo(home.db_path());
    QCOMPARE(markers(home.db_path()), expected);
}

// The answers are used in order: the first question offers to finish, and the second, reached
// after a no, offers to undo. Two refusals stop the start-up, and `expected` is then not read.
void TestRestoreFiles::startupOffersToFinishOrUndo_data()
{
    QTest::addColumn<QList<bool>>("answers");
    QTest::addColumn<bool>("continues");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("finish") << QList<bool>{true} << true << NEW;
    QTest::newRow("undo") << QList<bool>{false, true} << true << OLD;
    QTest::newRow("neither: quit, nothing touched") << QList<bool>{false, false} << false << QStringList();
}

void TestRestoreFiles::startupOffersToFinishOrUndo()
{
    QFETCH(QList<bool>, answers);
    QFETCH(bool, continues);
    QFETCH(QStringList, expected);
    TempHome home;
    testsupport::fresh_database(home)->close_all_connections();
    write_markers(home.db_path(), QStringLiteral("ancienne"));
    const QString source = make_backup_file(home);
    QCOMPARE(run_child(home.db_path(), source, QStringLiteral("remove-old-log")), 9);
    // Sorted file names are enough to show that quitting neither renamed, removed nor added a file
    // in the data folder; contents are not compared.
    const QStringList before = QDir(home.path() + QStringLiteral("/data")).entryList(QDir::Files, QDir::Name);

    // The answers must be queued before the call, since the prompts are answered while it runs.
    for (bool a : answers)
        prompter::set_next_answer(a);
    QCOMPARE(entry::recover_interrupted_restore(home.db_path()), continues);
    QVERIFY(!prompter::shown().isEmpty());
    QVERIFY2(prompter::shown().first().text.contains(QStringLiteral("restauration")),
             qPrintable(prompter::shown().first().text));
    if (continues) {
        QVERIFY(!restore_files::detect(home.db_path()).interrupted());
        QCOMPARE(markers(home.db_path()), expected);
    } else {
        QCOMPARE(QDir(home.path() + QStringLiteral("/data")).entryList(QDir::Files, QDir::Name), before);
        QVERIFY(restore_files::detect(home.db_path()).interrupted());
    }
}

QTEST_MAIN(TestRestoreFiles)
#include "test_restore_files.moc"
