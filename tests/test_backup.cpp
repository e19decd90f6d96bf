#include "config.h"
#include "core/backup.h"
#include "support/fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>
#include <sqlite3.h>

using testsupport::TempHome;

namespace {

QStringList db_files()
{
    QStringList names = QDir(config::backup_dir()).entryList({QStringLiteral("*.db")}, QDir::Files, QDir::Name);
    return names;
}

void set_mtime(const QString& path, const QDateTime& t)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(t, QFileDevice::FileModificationTime));
}

// First column of the first row of `sql`, run on a file opened on its own; empty when it cannot be read.
QString text_in(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    QString out;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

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
};

void TestBackup::name_format()
{
    QCOMPARE(backup::backup_file_name(T0), QStringLiteral("pharma_backup_20260301_090507.db"));
}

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
    QTest::newRow("other.db counts and goes first when oldest")
        << 29 << QStringLiteral("other.db") << true << QStringList{QStringLiteral("other.db")} << 30;
    QTest::newRow("other.db counts when newest")
        << 30 << QStringLiteral("other.db") << false << QStringList{QStringLiteral("#17"), QStringLiteral("#3")} << 30;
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
    QCOMPARE(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM users;", nullptr, nullptr, nullptr), SQLITE_OK);
    db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Haddad')"));

    // The main file alone lacks the row (it is in the write-ahead log): a plain copy would miss it.
    const QString plain = home.path() + QStringLiteral("/plain.db");
    QVERIFY(QFile::copy(home.db_path(), plain));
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
    set_mtime(home.db_path(), old);
    const QString copy = backup::create_backup(home.db_path(), T0);
    const QFileInfo fi(copy);
    QCOMPARE(fi.permissions() & 0x0FFF, QFileInfo(home.db_path()).permissions() & 0x0FFF);
    QCOMPARE(fi.lastModified().toSecsSinceEpoch(), old.toSecsSinceEpoch());
}

void TestBackup::missing_source_writes_nothing()
{
    TempHome home;
    const QString missing = home.path() + QStringLiteral("/data/absent.db");
    QVERIFY_THROWS_EXCEPTION(backup::LocalBackupError, backup::create_backup(missing, T0));
    QVERIFY(!QFileInfo::exists(missing));
    QVERIFY(QDir(config::backup_dir()).entryList(QDir::Files).isEmpty());
}

QTEST_GUILESS_MAIN(TestBackup)
#include "test_backup.moc"
