#include "core/backup.h"

#include "config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <algorithm>
#include <filesystem>
#include <sqlite3.h>

namespace backup {
namespace {

struct Conn {
    sqlite3* db = nullptr;
    ~Conn() { sqlite3_close_v2(db); }
};

QString sqlite_text(sqlite3* db, int rc)
{
    return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
}

// The later of the database file and its write-ahead log: when the data held in the copy last changed.
QDateTime data_modified(const QString& source)
{
    QDateTime t = QFileInfo(source).lastModified();
    const QFileInfo wal(source + QStringLiteral("-wal"));
    if (wal.exists() && wal.lastModified() > t)
        t = wal.lastModified();
    return t;
}

void copy_database(const QString& source, const QString& target)
{
    Conn src;
    // Read-write without create: a missing file is never made, and a read-only file still opens for reading.
    int rc = sqlite3_open_v2(source.toUtf8().constData(), &src.db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK)
        throw LocalBackupError(QStringLiteral("Copie locale impossible : la base de données ne peut pas être lue (") +
                               sqlite_text(src.db, rc) + QStringLiteral(") — ") + source);
    sqlite3_busy_timeout(src.db, 5000);

    Conn dst;
    rc = sqlite3_open_v2(target.toUtf8().constData(), &dst.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK)
        throw LocalBackupError(QStringLiteral("Copie locale impossible : le fichier de sauvegarde ne peut pas être "
                                              "créé (") +
                               sqlite_text(dst.db, rc) + QStringLiteral(") — ") + target);

    sqlite3_backup* b = sqlite3_backup_init(dst.db, "main", src.db, "main");
    if (!b)
        throw LocalBackupError(QStringLiteral("Copie locale impossible : ") + sqlite_text(dst.db, SQLITE_ERROR));
    // A writer holding the lock only delays the copy; give up after about 10 seconds.
    int attempts = 0;
    do {
        rc = sqlite3_backup_step(b, -1);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
            QThread::msleep(100);
    } while ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && ++attempts < 100);
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE)
        throw LocalBackupError(QStringLiteral("Copie locale impossible : ") + QString::fromUtf8(sqlite3_errstr(rc)));

    // A self-contained file: no write-ahead log beside the copy.
    char* err = nullptr;
    rc = sqlite3_exec(dst.db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, &err);
    sqlite3_free(err);
    if (rc != SQLITE_OK)
        throw LocalBackupError(QStringLiteral("Copie locale impossible : ") + sqlite_text(dst.db, rc));
}

} // namespace

QString backup_file_name(const QDateTime& local_time)
{
    return QStringLiteral("pharma_backup_") + local_time.toString(QStringLiteral("yyyyMMdd_HHmmss")) +
           QStringLiteral(".db");
}

QString create_backup(const QString& source, const QDateTime& when)
{
    const QString src = QFileInfo(source.isEmpty() ? config::db_path() : source).absoluteFilePath();
    if (!QFileInfo::exists(src))
        throw LocalBackupError(QStringLiteral("Copie locale impossible : la base de données est introuvable — ") + src);
    const QString dir = config::backup_dir();
    if (!QFileInfo(dir).isDir())
        throw LocalBackupError(QStringLiteral("Copie locale impossible : le dossier des sauvegardes est absent — ") +
                               dir);
    const QString target = QDir(dir).filePath(backup_file_name(when.isValid() ? when : QDateTime::currentDateTime()));
    // Written beside the target under a name that is not "*.db", then renamed over it in one step.
    const QString part = target + QStringLiteral(".part");
    QFile::remove(part);
    try {
        copy_database(src, part);
    } catch (...) {
        QFile::remove(part);
        throw;
    }

    QFile copy(part);
    if (copy.open(QIODevice::ReadWrite)) {
        copy.setFileTime(data_modified(src), QFileDevice::FileModificationTime);
        copy.close();
    }
    copy.setPermissions(QFileInfo(src).permissions());
    std::error_code ec;
    std::filesystem::rename(part.toStdU16String(), target.toStdU16String(), ec);
    if (ec) {
        QFile::remove(part);
        throw LocalBackupError(QStringLiteral("Copie locale impossible : ") + QString::fromStdString(ec.message()) +
                               QStringLiteral(" — ") + target);
    }
    cleanup_old_backups(KEEP_COPIES);
    return target;
}

void cleanup_old_backups(int keep)
{
    QDir dir(config::backup_dir());
    QFileInfoList files;
    for (const QFileInfo& fi : dir.entryInfoList(QDir::Files | QDir::Hidden))
        if (fi.fileName().endsWith(QStringLiteral(".db")))
            files.append(fi);
    std::sort(files.begin(), files.end(), [](const QFileInfo& a, const QFileInfo& b) {
        const QDateTime ta = a.lastModified(), tb = b.lastModified();
        return ta != tb ? ta < tb : a.fileName() < b.fileName();
    });
    const qsizetype excess = files.size() - qMax(0, keep);
    for (qsizetype i = 0; i < excess; ++i) {
        QFile f(files.at(i).absoluteFilePath());
        if (!f.remove())
            throw LocalBackupError(QStringLiteral("Suppression d'une ancienne copie impossible : ") + f.errorString() +
                                   QStringLiteral(" — ") + f.fileName());
    }
}

} // namespace backup
