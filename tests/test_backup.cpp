/*
 * Backs up a real SQLite database in a temporary home and judges the result by what is left on
 * disk: names, modification times, modes and the rows read back from the copies. Two entry points
 * are driven: create_backup, which returns a path or throws, and make_copy, which reports a status
 * such as Rejected, Unchanged or Cancelled. Names come from the fixed T0 passed in as the backup
 * time, while the age of a copy is set separately through set_mtime. Tests that touch files build
 * their own TempHome, so nothing carries over between them.
 */
#include "config.h"
#include "core/backup.h"
#include "core/file_modes.h"
#include "support/fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>
#include <atomic>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::TempHome;

namespace {

// Lists the folder itself, without subfolders, and leaves out unfinished copies, since a name
// ending in .db.part does not match *.db.
QStringList db_files()
{
    QStringList names = QDir(config::backup_dir()).entryList({QStringLiteral("*.db")}, QDir::Files, QDir::Name);
    return names;
}

// A QVERIFY that fails in here returns from this helper only: the test is marked as failed, but
// the caller goes on to its next line.
void set_mtime(const QString& path, const QDateTime& t)
{
    QFile f(path);
    // ReadWrite matters: WriteOnly alone would truncate the copy, and setFileTime needs the file
    // to be open.
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(t, QFileDevice::FileModificationTime));
}

// First column of the first row of `sql`, run on a file opened on its own; empty when it cannot be read.
QString text_in(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    QString out;
    // Without SQLITE_OPEN_CREATE a missing file is an error here and is not turned into a new,
    // empty database.
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// Answers -1 when the file or the query fails, so that an unreadable copy is never taken for one
// with 0 rows.
int count_in(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

// Month, day, hour, minute and second are all single digits, so a name built without zero padding
// would show up.
const QDateTime T0(QDate(2026, 3, 1), QTime(9, 5, 7));

} // namespace

class TestBackup : public QObject {
    Q_OBJECT
private slots:
    void name_format();
    void retention_data();
    void retention();
    void same_second_replaces();
    void copy_includes_rows_still_in_the_log();
    void copy_keeps_permissions_and_data_time();
    void missing_source_writes_nothing();
    void damaged_copies_are_kept_apart();
    void unchanged_data_is_not_copied_again_data();
    void unchanged_data_is_not_copied_again();
    void cancelled_copy_leaves_nothing();
    void stale_parts_are_removed();
    void data_files_are_owner_only();
};

void TestBackup::name_format()
{
    QCOMPARE(backup::backup_file_name(T0), QStringLiteral("pharma_backup_20260301_090507.db"));
}

// The "deleted" column names files either as #n, the copy with index n made in retention(), or by
// their plain file name.
void TestBackup::retention_data()
{
    // Existing copies get distinct modification times in an order unrelated to their names.
    QTest::addColumn<int>("copies");
    QTest::addColumn<QString>("extra");     // another file in the folder, empty for none
    QTest::addColumn<bool>("extra_oldest"); // the extra file has the oldest time (else the newest)
    QTest::addColumn<QStringList>("deleted");
    QTest::addColumn<int>("remaining_db");

    QTest::newRow("31st copy deletes the oldest by time, not by name")
        << 30 << QString() << false << QStringList{QStringLiteral("#17")} << 30;
    // 29 copies, other.db and the new copy make 31 files, one above the limit; other.db carries
    // the oldest time, so all 29 dated copies stay.
    QTest::newRow("other.db counts and goes first when oldest")
        << 29 << QStringLiteral("other.db") << true << QStringList{QStringLiteral("other.db")} << 30;
    // Here 30 copies, other.db and the new one make 32, so two must go: #17 and then #3, the two
    // oldest.
    QTest::newRow("other.db counts when newest")
        << 30 << QStringLiteral("other.db") << false << QStringList{QStringLiteral("#17"), QStringLiteral("#3")} << 30;
    // notes.db.txt is the oldest file of all, yet it is neither counted nor deleted: the 31 .db
    // files are judged alone and #17 goes.
    QTest::newRow("files not ending in .db stay out")
        << 30 << QStringLiteral("notes.db.txt") << true << QStringList{QStringLiteral("#17")} << 30;
    QTest::newRow("fewer than 30 keeps all") << 5 << QString() << false << QStringList{} << 6;
}

void TestBackup::retention()
{
    QFETCH(int, copies);
    QFETCH(QString, extra);
    QFETCH(bool, extra_oldest);
    QFETCH(QStringList, deleted);
    QFETCH(int, remaining_db);

    TempHome home;
    auto db = testsupport::fresh_database(home);
    QStringList paths;
    for (int i = 0; i < copies; ++i)
        paths << backup::create_backup(home.db_path(), T0.addSecs(i));
    QCOMPARE(db_files().size(), copies);

    // Times: copy #17 is the oldest, #3 the second oldest, the others follow their index.
    const QDateTime base = QDateTime::currentDateTime().addDays(-10);
    for (int i = 0; i < copies; ++i) {
        // Ranks are minutes after base: copy 0 gets 10 and copy 29 gets 39, which leaves 1 and 2
        // free for #17 and #3.
        int rank = i + 10;
        if (i == 17)
            rank = 1;
        if (i == 3)
            rank = 2;
        set_mtime(paths.at(i), base.addSecs(rank * 60));
    }
    if (!extra.isEmpty()) {
        const QString p = QDir(config::backup_dir()).filePath(extra);
        QFile f(p);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
        f.close();
        // At base itself the extra file is a minute older than #17; one day ahead it is newer than
        // every copy, including the one about to be made.
        set_mtime(p, extra_oldest ? base : QDateTime::currentDateTime().addDays(1));
    }

    const QStringList before = QDir(config::backup_dir()).entryList(QDir::Files);
    const QString made = backup::create_backup(home.db_path(), T0.addSecs(1000));
    QVERIFY(QFileInfo::exists(made));

    QStringList expected_gone;
    for (const QString& d : deleted)
        expected_gone << (d.startsWith(QLatin1Char('#')) ? QFileInfo(paths.at(d.mid(1).toInt())).fileName() : d);
    const QStringList after = QDir(config::backup_dir()).entryList(QDir::Files);
    QStringList gone;
    for (const QString& n : before)
        if (!after.contains(n))
            gone << n;
    gone.sort();
    expected_gone.sort();
    QCOMPARE(gone, expected_gone);
    QCOMPARE(db_files().size(), remaining_db);
    if (!extra.isEmpty() && !expected_gone.contains(extra))
        QVERIFY(after.contains(extra));
}

void TestBackup::same_second_replaces()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    const QString first = backup::create_backup(home.db_path(), T0);
    db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Benali')"));
    // The same T0 gives the same file name, and the row inserted in between tells the second copy
    // from the first.
    const QString second = backup::create_backup(home.db_path(), T0);
    QCOMPARE(second, first);
    QCOMPARE(db_files(), QStringList{QFileInfo(first).fileName()});
    QCOMPARE(count_in(second, "SELECT COUNT(*) FROM clients WHERE nom = 'Benali'"), 1);
    QVERIFY(QDir(config::backup_dir()).entryList({QStringLiteral("*.part")}, QDir::Files).isEmpty());
}

void TestBackup::copy_includes_rows_still_in_the_log()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    // Another connection holds a read snapshot, so nothing can be checkpointed into the main file.
    sqlite3* reader = database::open_connection(home.db_path());
    // BEGIN alone takes no snapshot; the SELECT does, and it is held until the ROLLBACK below.
    QCOMPARE(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM users;", nullptr, nullptr, nullptr), SQLITE_OK);
    db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Haddad')"));

    // The main file alone lacks the row (it is in the write-ahead log): a plain copy would miss it.
    const QString plain = home.path() + QStringLiteral("/plain.db");
    QVERIFY(QFile::copy(home.db_path(), plain));
    // Not 1 rather than exactly 0, because -1 is fine as well: the table itself may still be only
    // in the log.
    QVERIFY(count_in(plain, "SELECT COUNT(*) FROM clients WHERE nom = 'Haddad'") != 1);

    const QString copy = backup::create_backup();
    QCOMPARE(count_in(copy, "SELECT COUNT(*) FROM clients WHERE nom = 'Haddad'"), 1);
    QCOMPARE(text_in(copy, "PRAGMA integrity_check"), QStringLiteral("ok"));
    QVERIFY(!QFileInfo::exists(copy + QStringLiteral("-wal")));
    sqlite3_exec(reader, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
}

void TestBackup::copy_keeps_permissions_and_data_time()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    db->close_all_connections(); // everything checkpointed: the file's time is the data's time
    const auto perms = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
    QVERIFY(QFile::setPermissions(home.db_path(), perms));
    const QDateTime old = QDateTime::currentDateTime().addDays(-3);
    // Comes after the close, as a later checkpoint would write to the file and move its time
    // forward to now.
    set_mtime(home.db_path(), old);
    const QString copy = backup::create_backup(home.db_path(), T0);
    const QFileInfo fi(copy);
    // The mask drops Qt's separate owner bits and compares those for the current user, the group
    // and others.
    QCOMPARE(fi.permissions() & 0x0FFF, QFileInfo(home.db_path()).permissions() & 0x0FFF);
    QCOMPARE(fi.lastModified().toSecsSinceEpoch(), old.toSecsSinceEpoch());
}

void TestBackup::missing_source_writes_nothing()
{
    TempHome home;
    const QString missing = home.path() + QStringLiteral("/data/absent.db");
    QVERIFY_THROWS_EXCEPTION(backup::LocalBackupError, backup::create_backup(missing, T0));
    // An ordinary sqlite3_open would create the missing source as an empty file, and a copy of it
    // would look like a valid backup.
    QVERIFY(!QFileInfo::exists(missing));
    QVERIFY(QDir(config::backup_dir()).entryList(QDir::Files).isEmpty());
}

// Fills the folder to its limit with good copies, damages the source and then keeps copying. A
// rejected copy counted among the good ones would push one of them out.
void TestBackup::damaged_copies_are_kept_apart()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    QStringList good;
    for (int i = 0; i < backup::KEEP_COPIES; ++i) {
        good << backup::create_backup(home.db_path(), T0.addSecs(i));
        set_mtime(good.last(), T0.addSecs(i));
    }
    testsupport::damage_clients_table(*db);
    // One round more than the quarantine holds, so that its own trimming is reached.
    for (int round = 1; round <= backup::KEEP_QUARANTINED + 1; ++round) {
        backup::CopyOptions o;
        o.source = home.db_path();
        o.when = T0.addDays(round);
        const backup::CopyResult r = backup::make_copy(o);
        QCOMPARE(int(r.status), int(backup::CopyResult::Status::Rejected));
        QVERIFY(!r.check_errors.isEmpty());
        QVERIFY(r.source_damaged);
        QVERIFY(r.path.startsWith(backup::quarantine_dir()));
        QVERIFY2(QFileInfo::exists(r.path), qPrintable(r.path + QLatin1Char(' ') + QDir(backup::quarantine_dir()).entryList().join(QLatin1Char(','))));
        // The good copies are all still there; the damaged ones never count among them.
        QCOMPARE(db_files().size(), backup::KEEP_COPIES);
        for (const QString& g : good)
            QVERIFY2(QFileInfo::exists(g), qPrintable(g));
        // Grows by one each round until the limit, then stays there as an earlier rejected copy
        // makes room.
        QCOMPARE(QDir(backup::quarantine_dir()).entryList(QDir::Files).size(), qMin(round, backup::KEEP_QUARANTINED));
    }
    // create_backup has no status to return, so the same rejection reaches its caller as an
    // exception.
    QVERIFY_THROWS_EXCEPTION(backup::LocalBackupError, backup::create_backup(home.db_path(), T0.addDays(9)));
}

void TestBackup::unchanged_data_is_not_copied_again_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("copied");
    QTest::newRow("nothing") << QString() << false;
    // These rows are new data in the file, but they alone do not justify another copy; the journal
    // entry 'VENTE' below does.
    QTest::newRow("sign-in and sign-out journal rows")
        << "INSERT INTO activity_log (user_id, action, details) VALUES (1, 'LOGIN', 'x'), (1, 'DÉCONNEXION', 'x')"
        << false;
    QTest::newRow("a sale") << "INSERT INTO ventes (total, montant_paye) VALUES (120, 120)" << true;
    QTest::newRow("a journal entry") << "INSERT INTO activity_log (user_id, action) VALUES (1, 'VENTE')" << true;
    QTest::newRow("a setting") << "INSERT INTO app_settings (key, value) VALUES ('font_size', '16')" << true;
    QTest::newRow("changes pushed") << "UPDATE sync_outbox SET sent_at = CURRENT_TIMESTAMP" << true;
    QTest::newRow("pull cursor") << "INSERT INTO sync_state (key, value) VALUES ('pull_cursor', '42')" << true;
    // The price really does change, but while applying_remote is set, and Unchanged is expected:
    // the decision does not come from comparing table contents.
    QTest::newRow("a change not captured")
        << "INSERT INTO sync_state (key, value) VALUES ('applying_remote', '1'); "
           "UPDATE medicaments SET prix_vente = 99; DELETE FROM sync_state WHERE key = 'applying_remote'"
        << false;
    // "-" is not SQL but a marker that makes the test remove the first copy.
    QTest::newRow("newest copy deleted") << "-" << true;
}

void TestBackup::unchanged_data_is_not_copied_again()
{
    QFETCH(QString, change);
    QFETCH(bool, copied);
    TempHome home;
    auto db = testsupport::fresh_database(home);
    // Gives the price update in the table of changes a row to act on.
    db->execute(QStringLiteral("INSERT INTO medicaments (nom, date_expiration) VALUES ('Smecta', '2030-01-01')"));
    backup::CopyOptions o;
    o.source = home.db_path();
    o.when = T0;
    o.skip_when_unchanged = true;
    const backup::CopyResult first = backup::make_copy(o);
    QCOMPARE(int(first.status), int(backup::CopyResult::Status::Made));
    if (change == QLatin1String("-"))
        QVERIFY(QFile::remove(first.path));
    else if (!change.isEmpty())
        db->executescript(change);
    o.when = T0.addSecs(60);
    const backup::CopyResult second = backup::make_copy(o);
    QCOMPARE(int(second.status),
             int(copied ? backup::CopyResult::Status::Made : backup::CopyResult::Status::Unchanged));
    // When nothing is copied, the path is that of the copy that still stands for the data.
    QCOMPARE(second.path, copied ? QDir(config::backup_dir()).filePath(backup::backup_file_name(o.when)) : first.path);
    QCOMPARE(db_files().size(), change == QLatin1String("-") ? 1 : (copied ? 2 : 1));
}

void TestBackup::cancelled_copy_leaves_nothing()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    std::atomic<bool> cancel{true};
    backup::CopyOptions o;
    o.source = home.db_path();
    o.when = T0;
    o.cancel = &cancel;
    QCOMPARE(int(backup::make_copy(o).status), int(backup::CopyResult::Status::Cancelled));
    // Unfiltered, so a leftover .part file would fail this too.
    QVERIFY(QDir(config::backup_dir()).entryList(QDir::Files).isEmpty());
}

void TestBackup::stale_parts_are_removed()
{
    TempHome home;
    const QString dir = config::backup_dir();
    const QString stale = dir + QStringLiteral("/pharma_backup_20260301_090507.db.part");
    const QString running = dir + QStringLiteral("/pharma_backup_20260301_090508.db.part");
    for (const QString& p : {stale, running}) {
        QFile f(p);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(8192, 'x'));
    }
    // A copy still writing holds its lock.
    const int fd = ::open(QFile::encodeName(running).constData(), O_RDWR);
    QVERIFY(fd >= 0);
    // flock belongs to the open descriptor, so it also blocks another open of the same file inside
    // this process; an fcntl lock would not.
    QCOMPARE(::flock(fd, LOCK_EX), 0);
    QCOMPARE(backup::remove_stale_parts(), 1);
    QVERIFY(!QFileInfo::exists(stale));
    QVERIFY(QFileInfo::exists(running));
    ::close(fd);
    QCOMPARE(backup::remove_stale_parts(), 1);
    QVERIFY(!QFileInfo::exists(running));
}

void TestBackup::data_files_are_owner_only()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    // -1 when stat fails, so that a missing file matches none of the expected modes.
    const auto mode = [](const QString& path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    };
    // Made owner-only from the start.
    QCOMPARE(mode(config::data_dir()), 0700);
    QCOMPARE(mode(config::backup_dir()), 0700);
    QCOMPARE(mode(home.db_path()), 0600);
    QCOMPARE(mode(home.db_path() + QStringLiteral("-wal")), 0600);
    const QString copy = backup::create_backup(home.db_path(), T0);
    QCOMPARE(mode(copy), 0600);

    // What earlier versions left readable by all is fixed.
    const QString receipts = config::data_dir() + QStringLiteral("/receipts");
    QVERIFY(QDir().mkpath(receipts));
    QFile r(receipts + QStringLiteral("/ticket_1.txt"));
    QVERIFY(r.open(QIODevice::WriteOnly));
    r.close();
    for (const auto& [path, m] : {std::pair{config::data_dir(), 0755}, std::pair{receipts, 0755},
                                  std::pair{QString(receipts + QStringLiteral("/ticket_1.txt")), 0644},
                                  std::pair{home.db_path(), 0644}, std::pair{copy, 0644},
                                  std::pair{config::backup_dir(), 0755}})
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(m)), 0);
    // The result counts what was changed: the three folders and three files loosened above. The
    // -wal file, still at 0600, is not in it.
    QCOMPARE(file_modes::secure_data_folders(), 6);
    QCOMPARE(mode(config::data_dir()), 0700);
    QCOMPARE(mode(receipts), 0700);
    QCOMPARE(mode(receipts + QStringLiteral("/ticket_1.txt")), 0600);
    QCOMPARE(mode(home.db_path()), 0600);
    QCOMPARE(mode(copy), 0600);
    QCOMPARE(mode(config::backup_dir()), 0700);
    QCOMPARE(file_modes::secure_data_folders(), 0);
}

QTEST_GUILESS_MAIN(TestBackup)
#include "test_backup.moc"
