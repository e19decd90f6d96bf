/*
 * Puts one kind of unusual file after another where the database is expected, runs the program's
 * start-up steps in this process and then, unless the file counts as a new database, runs
 * apothix-admin as a separate process. Each data row gives the kind of file to build and the
 * Expect value by which the outcome is judged. The data folder is compared byte for byte around
 * each run. Problems are collected in a list and checked at the end, so that the locking process
 * is stopped and permissions are restored first. Totals build up in two counters that are reported
 * after the last row.
 */
#include "core/backup.h"
#include "database/database.h"
#include "support/crash_checks.h"
#include "support/fixture.h"
#include "support/pos_fixture.h"
#include "ui/app.h"
#include "ui/prompter.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>
#include <sqlite3.h>
#include <unistd.h>

using namespace testsupport;

// Files the program may find under its database's name, each started by the program's start-up
// path and by apothix-admin (check, init): refused or handled with a clear message, never a crash,
// and the files byte for byte as they were unless the handling is a documented one.
class TestHostileFiles : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void startedByProgramAndTool_data();
    void startedByProgramAndTool();
    void cleanupTestCase();

private:
    // Counts the rows that ran to their end; a skipped row, or one whose set-up failed, is not
    // included.
    int m_files = 0;
    int m_mishandled = 0;
};

namespace {

// What the program must do with a file.
enum class Expect {
    Refuse,  ///< not opened, a message says why, nothing changed
    Damaged, ///< refused, or opened and reported damaged by the sign-in copy's check; the tool fails
    Open,    ///< opened as usual, nothing changed
    New,     ///< taken as a new database: the first start asks for an administrator
};

using Files = QMap<QString, QByteArray>;

// Every file under the data folder with its bytes (the shared-memory index is rebuilt at will),
// and every folder.
Files snapshot(const QString& dir)
{
    Files out;
    // Hidden and system entries are listed too, so a stray dot file or a dangling link left behind
    // also counts as a change.
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo fi(path);
        const QString rel = QDir(dir).relativeFilePath(path);
        // The shared-memory index is rebuilt at will, and an empty log is no log.
        if (rel.endsWith(QLatin1String("-shm")) || (rel.endsWith(QLatin1String("-wal")) && fi.size() == 0))
            continue;
        if (fi.isDir()) {
            // The trailing slash keeps folders apart from files: a file replaced by a folder of
            // the same name shows up as one removal and one addition.
            out.insert(rel + QLatin1Char('/'), {});
            continue;
        }
        QFile f(path);
        // An unreadable file gets a fixed marker, so it compares equal to itself across two
        // snapshots but differs once it becomes readable.
        out.insert(rel, f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArrayLiteral("<unreadable>"));
    }
    return out;
}

// Turns two snapshots into text for the failure message, for example "a.db changed, b.tmp added",
// and gives an empty string when they match.
QString differences(const Files& before, const Files& after)
{
    QStringList d;
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        if (!after.contains(it.key()))
            d << it.key() + QStringLiteral(" removed");
        else if (after.value(it.key()) != it.value())
            d << it.key() + QStringLiteral(" changed");
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        if (!before.contains(it.key()))
            d << it.key() + QStringLiteral(" added");
    return d.join(u", ");
}

// A real database of several pages, checkpointed (no -wal left).
QByteArray good_database()
{
    // Built once and kept for all rows, because filling a database for each of them would be slow.
    static QByteArray bytes;
    if (!bytes.isEmpty())
        return bytes;
    TempHome home;
    auto db = fresh_database(home);
    for (int i = 0; i < 60; ++i)
        add_product(*db, QStringLiteral("Produit %1").arg(i), 10 + i, 5, 20);
    // The 80 extra characters per name give bulk: 200 clients make 16,000 bytes of padding, nearly
    // four pages of 4096 bytes, so cutting the file hits real data.
    for (int i = 0; i < 200; ++i)
        add_client(*db, QStringLiteral("Client %1 ").arg(i) + QString(80, QLatin1Char('x')), i);
    // Must come before the file is read: SQLite folds the log into the main file when the last
    // connection closes, and until then the main file alone may lack recent rows.
    db->close_all_connections();
    QFile f(home.db_path());
    f.open(QIODevice::ReadOnly);
    bytes = f.readAll();
    return bytes;
}

// QVERIFY returns only from this helper: a failure is recorded against the running test, but the
// caller carries on.
void write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Uses SQLite directly, so none of the program's own set-up touches the file. The file is created
// if missing, which the foreign kind depends on.
void exec_sql(const QString& path, const char* sql)
{
    sqlite3* c = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(c, sql, nullptr, nullptr, nullptr);
    sqlite3_close(c);
}

struct ToolRun {
    // Also set when the tool does not finish in time, so a hang is reported like a crash.
    bool crashed = false;
    int status = 0;
    QString output;
};

ToolRun run_tool(const QString& home, const QString& command)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Points the tool at the temporary home; the rest of the environment is passed on unchanged.
    env.insert(QStringLiteral("APOTHIX_HOME"), home);
    p.setProcessEnvironment(env);
    // Standard error is merged into the output, so a message counts whichever stream the tool
    // writes it to.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(APOTHIX_BIN_DIR "/apothix-admin"), {command});
    ToolRun r;
    // Three minutes leave room for the tool's own waiting on a lock. After the kill, the second
    // wait lets the process end before its QProcess is destroyed.
    if (!p.waitForFinished(180000)) {
        p.kill();
        p.waitForFinished();
        r.crashed = true;
        r.output = QStringLiteral("did not finish");
        return r;
    }
    r.crashed = p.exitStatus() != QProcess::NormalExit;
    r.status = p.exitCode();
    r.output = QString::fromUtf8(p.readAll()).trimmed();
    return r;
}

} // namespace

Q_DECLARE_METATYPE(Expect)

void TestHostileFiles::initTestCase()
{
    prompter::set_non_interactive(true);
    // A start that waits for another program's lock gives up after a while (the tool waits its own time).
    database::set_write_wait_ms(1500);
    QVERIFY(QFile::exists(QStringLiteral(APOTHIX_BIN_DIR "/apothix-admin")));
    // Builds the shared sample before any row needs it. A failure here makes Qt Test skip the rows
    // instead of failing each one for the same reason.
    QVERIFY(!good_database().isEmpty());
}

void TestHostileFiles::startedByProgramAndTool_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<Expect>("expect");
    QTest::newRow("not SQLite") << "random" << Expect::Refuse;
    QTest::newRow("text") << "text" << Expect::Refuse;
    QTest::newRow("empty") << "empty" << Expect::New;
    QTest::newRow("truncated mid-page") << "truncated-mid" << Expect::Damaged;
    QTest::newRow("truncated at a page boundary") << "truncated-page" << Expect::Damaged;
    QTest::newRow("one corrupt page") << "corrupt-page" << Expect::Damaged;
    QTest::newRow("read-only file") << "ro-file" << Expect::Refuse;
    QTest::newRow("read-only folder") << "ro-folder" << Expect::Refuse;
    QTest::newRow("a directory") << "directory" << Expect::Refuse;
    // With a rollback journal an exclusive lock keeps readers out as well, so the file cannot be
    // opened. In WAL mode, as in the next two rows, readers carry on beside a writer.
    QTest::newRow("locked, rollback journal") << "locked-rollback" << Expect::Refuse;
    QTest::newRow("locked, WAL") << "locked-wal" << Expect::Open;
    QTest::newRow("write in progress, WAL") << "busy-wal" << Expect::Open;
    QTest::newRow("newer version") << "newer" << Expect::Refuse;
    QTest::newRow("another program's SQLite file") << "foreign" << Expect::Refuse;
    QTest::newRow("interrupted restore") << "interrupted-restore" << Expect::Refuse;
}

void TestHostileFiles::startedByProgramAndTool()
{
    QFETCH(QString, kind);
    QFETCH(Expect, expect);
    // The superuser can write despite the permission bits, so these two kinds would not be
    // read-only at all.
    if ((kind == QLatin1String("ro-file") || kind == QLatin1String("ro-folder")) && ::geteuid() == 0)
        QSKIP("permissions do not bind the superuser");
    TempHome home;
    const QString data = home.path() + QStringLiteral("/data");
    const QString path = home.db_path();
    QVERIFY(QDir().mkpath(data));
    const QByteArray good = good_database();
    // SQLite's default page size, used to work out where the sample is cut.
    const int page = 4096;
    // Another program holding the lock: a process of its own (a close of any descriptor of the file
    // in this process would drop this process's locks).
    QProcess locker;
    if (kind == QLatin1String("random")) {
        QByteArray noise(8192, '\0');
        // The fixed seed gives the same noise on every run, so a failure can be repeated.
        QRandomGenerator gen(12);
        for (char& c : noise)
            c = char(gen.bounded(256));
        write_file(path, noise);
    } else if (kind == QLatin1String("text")) {
        write_file(path, QByteArrayLiteral("Ceci n'est pas une base de données.\n").repeated(200));
    } else if (kind == QLatin1String("empty")) {
        write_file(path, {});
    } else if (kind == QLatin1String("truncated-mid")) {
        write_file(path, good.left(good.size() / 2 + page / 2));
    } else if (kind == QLatin1String("truncated-page")) {
        // Integer division keeps whole pages only: a sample of 41 pages is cut to 20, which is
        // 81,920 bytes.
        write_file(path, good.left((good.size() / page / 2) * page));
    } else if (kind == QLatin1String("corrupt-page")) {
        // Nothing has been written to the path yet, so this database starts from its own new file.
        // It is destroyed at the end of the branch, before the first snapshot.
        auto db = std::make_unique<Database>(path);
        damage_clients_table(*db);
    } else if (kind == QLatin1String("ro-file")) {
        write_file(path, good);
        QFile::setPermissions(path, QFile::ReadOwner);
    } else if (kind == QLatin1String("ro-folder")) {
        write_file(path, good);
        // Without write permission on the folder SQLite can create no journal or log beside the
        // database, even though the file itself is writable.
        QFile::setPermissions(data, QFile::ReadOwner | QFile::ExeOwner);
    } else if (kind == QLatin1String("directory")) {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == QLatin1String("locked-rollback") || kind == QLatin1String("locked-wal")) {
        write_file(path, good);
        if (kind == QLatin1String("locked-rollback"))
            exec_sql(path, "PRAGMA journal_mode=DELETE");
        locker.start(QStringLiteral("sqlite3"), {path});
        QVERIFY(locker.waitForStarted(5000));
        // EXCLUSIVE shuts readers out in rollback mode, while IMMEDIATE in WAL mode takes only the
        // write lock.
        locker.write(kind == QLatin1String("locked-rollback") ? "BEGIN EXCLUSIVE;\n" : "BEGIN IMMEDIATE;\n");
        // The marker is printed after the insert, so once it arrives the lock is known to be held.
        // The transaction stays open until the end of the test.
        locker.write("INSERT INTO app_settings VALUES ('t_lock', '1');\n.print locked\n");
        QByteArray said;
        // Ends when the marker has arrived, or when ten seconds pass without output; the check
        // after it tells the two apart.
        while (!said.contains("locked") && locker.waitForReadyRead(10000))
            said += locker.readAllStandardOutput();
        QVERIFY2(said.contains("locked"), said.constData());
    } else if (kind == QLatin1String("busy-wal")) {
        // Another workstation's write that ends after a few seconds: the tool waits for it.
        write_file(path, good);
        locker.start(QStringLiteral("sqlite3"), {path});
        QVERIFY(locker.waitForStarted(5000));
        // The shell holds its transaction for four seconds, longer than the 1500 ms write wait set
        // for the program, then rolls back, so the inserted row never reaches the data.
        locker.write("BEGIN IMMEDIATE;\nINSERT INTO app_settings VALUES ('t_lock', '1');\n.print locked\n"
                     ".shell sleep 4\nROLLBACK;\n");
        QByteArray said;
        while (!said.contains("locked") && locker.waitForReadyRead(10000))
            said += locker.readAllStandardOutput();
        QVERIFY2(said.contains("locked"), said.constData());
    } else if (kind == QLatin1String("newer")) {
        write_file(path, good);
        sqlite3* c = nullptr;
        sqlite3_open_v2(path.toUtf8().constData(), &c, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(c, "PRAGMA user_version", -1, &st, nullptr);
        sqlite3_step(st);
        const int version = sqlite3_column_int(st, 0);
        // Finalized before the changes below, since a statement still in progress would hold a
        // read transaction and keep the journal mode from changing.
        sqlite3_finalize(st);
        // Raises the schema version by one, so 7 would become 8, and adds a table as a later
        // release might. Leaving WAL mode folds everything into the main file.
        sqlite3_exec(c,
                     QStringLiteral("PRAGMA user_version = %1; CREATE TABLE ordonnances_scannees (id INTEGER PRIMARY "
                                    "KEY, image BLOB); PRAGMA journal_mode=DELETE")
                         .arg(version + 1)
                         .toUtf8()
                         .constData(),
                     nullptr, nullptr, nullptr);
        sqlite3_close(c);
    } else if (kind == QLatin1String("foreign")) {
        exec_sql(path, "PRAGMA journal_mode=DELETE; CREATE TABLE notes (id INTEGER PRIMARY KEY, texte TEXT); "
                       "INSERT INTO notes (texte) VALUES ('courses'), ('rendez-vous')");
    } else if (kind == QLatin1String("interrupted-restore")) {
        write_file(path, good);
        // Placed outside the data folder, so it is never part of the snapshots.
        const QString fresh = home.path() + QStringLiteral("/restored.db");
        write_file(fresh, good);
        QProcess child;
        child.start(QStringLiteral(APOTHIX_BIN_DIR "/restore_crash_child"),
                    {path, fresh, QStringLiteral("rename-into-place")});
        QVERIFY(child.waitForFinished(30000));
        QFile::remove(fresh);
        // Shows that the child really stopped halfway through; without this entry the row would
        // test an ordinary database.
        QVERIFY(QFile::exists(path + QStringLiteral(".restoring")));
    }
    // Taken once the file has been prepared, so only what the program does afterwards counts as a
    // change.
    const Files before = snapshot(data);
    QStringList mishandled;

    // The program's start-up path.
    prompter::clear();
    entry::tidy_data_folders();
    std::unique_ptr<Database> db;
    // The database is opened only if recovery returns true; otherwise db stays null and the start
    // counts as refused.
    if (entry::recover_interrupted_restore(path))
        db = entry::open_database(path);
    QString messages;
    for (const auto& s : prompter::shown())
        messages += s.title + QStringLiteral(": ") + s.text + QLatin1Char('\n');
    bool reported_damage = false;
    bool first_start = false;
    if (db) {
        try {
            // A first start asks for the administrator's password twice.
            if (expect == Expect::New) {
                prompter::set_next_text(QStringLiteral("premier-mot-de-passe"));
                prompter::set_next_text(QStringLiteral("premier-mot-de-passe"));
            }
            first_start = entry::ensure_administrator(*db) &&
                          db->scalar(QStringLiteral("SELECT COUNT(*) FROM users WHERE username = 'admin'")).toInt() == 1;
            // Stands for the copy made at sign-in: its check of the source is what can reveal
            // damage in a database that opened normally.
            backup::CopyOptions copy;
            copy.source = path;
            const backup::CopyResult r = backup::make_copy(copy);
            reported_damage = r.status == backup::CopyResult::Status::Rejected && r.source_damaged;
        } catch (const AppError& e) {
            // An AppError while the database is in use counts as a report of damage, and its text
            // is added to the messages.
            reported_damage = true;
            messages += e.message();
        }
        // Closed before the folder is compared and the tool is started, so this process no longer
        // holds the file open for either.
        db->close_all_connections();
        db.reset();
    }
    switch (expect) {
    case Expect::Refuse:
        if (db || messages.trimmed().isEmpty())
            mishandled << QStringLiteral("program: %1").arg(db ? "opened it" : "refused without a message");
        break;
    case Expect::Damaged:
        // Either sign is enough: the copy's check found the damage, or the user was shown some
        // message.
        if (!reported_damage && messages.trimmed().isEmpty())
            mishandled << QStringLiteral("program: used it without a word");
        break;
    case Expect::Open:
        // Here any message at all is a failure, since the file should open as on an ordinary day.
        if (!messages.trimmed().isEmpty())
            mishandled << QStringLiteral("program: ") + messages.simplified();
        break;
    case Expect::New:
        if (!first_start)
            mishandled << QStringLiteral("program: no first start");
        break;
    }
    // A first start has to write to its file, so only the other kinds must leave the folder
    // untouched.
    if (expect != Expect::New && snapshot(data) != before)
        mishandled << QStringLiteral("program changed ") + differences(before, snapshot(data));

    // The tool.
    for (const QString& command : {QStringLiteral("check"), QStringLiteral("init")}) {
        // The first start has already written to the empty file, so it is no longer the sample
        // this row describes.
        if (expect == Expect::New)
            break;
        // Taken anew for each command, so a change made by check is not blamed on init as well.
        const Files ahead = snapshot(data);
        const ToolRun r = run_tool(home.path(), command);
        // A damaged file fails the check, and init says so rather than summarise it.
        // The check's search-index step needs the write lock another program may hold: it says so.
        const bool refused = r.status != 0 && !r.output.isEmpty();
        const bool lock_said = refused && r.output.contains(QStringLiteral("verrouillée"));
        bool ok = false;
        switch (expect) {
        case Expect::Refuse:
            ok = refused;
            break;
        case Expect::Damaged:
            // For check a failure with any output will do, but init must name the damage.
            ok = refused && (command == QLatin1String("check") || r.output.contains(QStringLiteral("endommagée")));
            break;
        case Expect::Open:
            // With the write lock held throughout, check may fail if it mentions the lock, while
            // init must still succeed. The busy kind gets no such allowance, because its lock ends
            // after four seconds.
            ok = r.status == 0 || (kind == QLatin1String("locked-wal") && command == QLatin1String("check") && lock_said);
            break;
        case Expect::New:
            break;
        }
        if (r.crashed)
            mishandled << command + QStringLiteral(": crashed (") + r.output.right(200) + QLatin1Char(')');
        else if (!ok)
            mishandled << command + QStringLiteral(": status %1, « %2 »").arg(r.status).arg(r.output.left(300));
        if (snapshot(data) != ahead)
            mishandled << command + QStringLiteral(" changed ") + differences(ahead, snapshot(data));
    }
    if (locker.state() == QProcess::Running) {
        // Undoes the pending insert and ends the shell. The busy kind needs this too, since its
        // shell goes on waiting for input after its own rollback.
        locker.write("ROLLBACK;\n.quit\n");
        locker.closeWriteChannel();
        locker.waitForFinished(10000);
    }
    // Gives write access back so that the temporary home can be emptied. It comes before the final
    // check, which returns at once on failure.
    QFile::setPermissions(data, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ++m_files;
    if (!mishandled.isEmpty())
        ++m_mishandled;
    QVERIFY2(mishandled.isEmpty(), qPrintable(mishandled.join(u"; ")));
}

void TestHostileFiles::cleanupTestCase()
{
    // Reports both totals, so the number of mishandled files can be read against the number tried.
    crashcheck::report(QStringLiteral("hostile files"), m_files);
    crashcheck::report(QStringLiteral("hostile files mishandled"), m_mishandled);
}

QTEST_MAIN(TestHostileFiles)
#include "test_hostile_files.moc"
