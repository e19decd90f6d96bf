#include "core/backup.h"

#include "config.h"
#include "core/crypto.h"
#include "core/file_modes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QThread>
#include <algorithm>
#include <filesystem>
#include <sqlite3.h>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace backup {
namespace {

struct Conn {
    sqlite3* db = nullptr;
    ~Conn() { sqlite3_close_v2(db); }
};

// Held on a ".part" file for as long as a copy writes it, so that a start-up tells a running copy
// from the leftover of a killed one.
class PartLock {
public:
    explicit PartLock(const QString& path)
    {
#ifdef Q_OS_UNIX
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        if (m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
#else
        Q_UNUSED(path);
#endif
    }
    ~PartLock()
    {
#ifdef Q_OS_UNIX
        if (m_fd >= 0)
            ::close(m_fd);
#endif
    }
    PartLock(const PartLock&) = delete;
    PartLock& operator=(const PartLock&) = delete;
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

QString sqlite_text(sqlite3* db, int rc)
{
    return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
}

[[noreturn]] void fail(const QString& why) { throw LocalBackupError(QStringLiteral("Copie locale impossible : ") + why); }

// The later of the database file and its write-ahead log: when the data held in the copy last changed.
QDateTime data_modified(const QString& source)
{
    QDateTime t = QFileInfo(source).lastModified();
    const QFileInfo wal(source + QStringLiteral("-wal"));
    if (wal.exists() && wal.lastModified() > t)
        t = wal.lastModified();
    return t;
}

QString first_text(sqlite3* db, const char* sql)
{
    sqlite3_stmt* st = nullptr;
    QString out;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_type(st, 0) != SQLITE_NULL)
        out = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return out;
}

// Read inside the caller's read transaction, so it describes exactly what the copy holds.
QString fingerprint_of(sqlite3* db)
{
    static const char* const PARTS[] = {
        "PRAGMA schema_version",
        "SELECT MAX(id) FROM sync_outbox",
        // Pushing marks the oldest rows sent first: the first pending row tells how far it got.
        "SELECT id FROM sync_outbox WHERE sent_at IS NULL ORDER BY id LIMIT 1",
        "SELECT group_concat(key || '=' || value, char(10)) FROM (SELECT key, value FROM app_settings ORDER BY key)",
        "SELECT group_concat(key || '=' || value, char(10)) FROM (SELECT key, value FROM sync_state ORDER BY key)",
        // Signing in and out journals a row each time: that alone is no reason for another copy.
        "SELECT id FROM activity_log WHERE action NOT IN ('LOGIN', 'DÉCONNEXION') ORDER BY id DESC LIMIT 1",
    };
    QStringList values;
    for (const char* sql : PARTS)
        values << first_text(db, sql);
    return crypto::sha256_hex(values.join(QChar(0x1f)).toUtf8());
}

QString state_file() { return QDir(config::backup_dir()).filePath(QStringLiteral("last_copy.json")); }

void remember_copy(const QString& copy, const QString& fingerprint)
{
    const QFileInfo fi(copy);
    QJsonObject o;
    o.insert(QStringLiteral("copy"), fi.fileName());
    o.insert(QStringLiteral("fingerprint"), fingerprint);
    o.insert(QStringLiteral("size"), double(fi.size()));
    o.insert(QStringLiteral("mtime"), double(fi.lastModified().toMSecsSinceEpoch()));
    QSaveFile f(state_file());
    if (f.open(QIODevice::WriteOnly)) {
        f.write(QJsonDocument(o).toJson(QJsonDocument::Compact));
        if (f.commit())
            file_modes::make_private(state_file());
    }
}

QFileInfoList copies_by_age()
{
    QFileInfoList files;
    for (const QFileInfo& fi : QDir(config::backup_dir()).entryInfoList(QDir::Files | QDir::Hidden))
        if (fi.fileName().endsWith(QStringLiteral(".db")))
            files.append(fi);
    std::sort(files.begin(), files.end(), [](const QFileInfo& a, const QFileInfo& b) {
        const QDateTime ta = a.lastModified(), tb = b.lastModified();
        return ta != tb ? ta < tb : a.fileName() < b.fileName();
    });
    return files;
}

// The newest copy when it is the one made from data with this fingerprint, untouched since.
QString unchanged_copy(const QString& fingerprint)
{
    QFile f(state_file());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    if (o.value(QStringLiteral("fingerprint")).toString() != fingerprint)
        return {};
    const QFileInfoList copies = copies_by_age();
    if (copies.isEmpty())
        return {};
    const QFileInfo& newest = copies.last();
    if (newest.fileName() != o.value(QStringLiteral("copy")).toString() ||
        newest.size() != qint64(o.value(QStringLiteral("size")).toDouble()) ||
        newest.lastModified().toMSecsSinceEpoch() != qint64(o.value(QStringLiteral("mtime")).toDouble()))
        return {};
    return newest.absoluteFilePath();
}

int cancel_handler(void* flag)
{
    return flag && static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

bool cancelled(const CopyOptions& o) { return o.cancel && o.cancel->load(); }

// `PRAGMA quick_check` on a file; empty when sound, else its first messages.
QStringList quick_check(const QString& path, int flags, const std::atomic<bool>* cancel, bool* interrupted)
{
    Conn c;
    int rc = sqlite3_open_v2(path.toUtf8().constData(), &c.db, flags, nullptr);
    if (rc != SQLITE_OK)
        return {sqlite_text(c.db, rc)};
    sqlite3_busy_timeout(c.db, 5000);
    if (cancel)
        sqlite3_progress_handler(c.db, 10000, cancel_handler, const_cast<std::atomic<bool>*>(cancel));
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(c.db, "PRAGMA quick_check(20)", -1, &st, nullptr);
    QStringList out;
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const QString line = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            if (line != QLatin1String("ok"))
                out << line;
        }
    }
    if (rc == SQLITE_INTERRUPT && interrupted)
        *interrupted = true;
    else if (rc != SQLITE_DONE && rc != SQLITE_OK)
        out << sqlite_text(c.db, rc);
    sqlite3_finalize(st);
    return out;
}

void prune_quarantine()
{
    // Their names carry when each copy was made (their times are their data's).
    QDir dir(quarantine_dir());
    const QFileInfoList files = dir.entryInfoList(QDir::Files, QDir::Name);
    for (qsizetype i = 0; i + KEEP_QUARANTINED < files.size(); ++i)
        QFile::remove(files.at(i).absoluteFilePath());
}

bool rename_over(const QString& from, const QString& to)
{
    std::error_code ec;
    std::filesystem::rename(from.toStdU16String(), to.toStdU16String(), ec);
    return !ec;
}

} // namespace

QString backup_file_name(const QDateTime& local_time)
{
    return QStringLiteral("pharma_backup_") + local_time.toString(QStringLiteral("yyyyMMdd_HHmmss")) +
           QStringLiteral(".db");
}

QString quarantine_dir() { return QDir(config::backup_dir()).filePath(QStringLiteral("quarantine")); }

QString data_fingerprint(const QString& database_path)
{
    Conn c;
    const int rc = sqlite3_open_v2(database_path.toUtf8().constData(), &c.db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK)
        fail(sqlite_text(c.db, rc));
    sqlite3_busy_timeout(c.db, 5000);
    sqlite3_exec(c.db, "BEGIN", nullptr, nullptr, nullptr);
    const QString f = fingerprint_of(c.db);
    sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr);
    return f;
}

CopyResult make_copy(const CopyOptions& options)
{
    const QString src = QFileInfo(options.source.isEmpty() ? config::db_path() : options.source).absoluteFilePath();
    if (!QFileInfo::exists(src))
        fail(QStringLiteral("la base de données est introuvable — ") + src);
    const QString dir = config::backup_dir();
    if (!QFileInfo(dir).isDir())
        fail(QStringLiteral("le dossier des sauvegardes est absent — ") + dir);

    CopyResult result;
    // Taken before this copy opens the file (opening it makes a fresh write-ahead log).
    const QDateTime data_time = data_modified(src);
    Conn source;
    // Read-write without create: a missing file is never made, and a read-only file still opens for reading.
    int rc = sqlite3_open_v2(src.toUtf8().constData(), &source.db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK)
        fail(QStringLiteral("la base de données ne peut pas être lue (") + sqlite_text(source.db, rc) +
             QStringLiteral(") — ") + src);
    sqlite3_busy_timeout(source.db, 5000);
    // One read transaction for the fingerprint and the whole copy: the copy is one consistent state,
    // and writers elsewhere neither wait for it nor make it start over.
    if (sqlite3_exec(source.db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(sqlite_text(source.db, SQLITE_ERROR));
    const QString fingerprint = fingerprint_of(source.db);
    if (options.skip_when_unchanged) {
        const QString same = unchanged_copy(fingerprint);
        if (!same.isEmpty()) {
            result.status = CopyResult::Status::Unchanged;
            result.path = same;
            return result;
        }
    }

    const QString target =
        QDir(dir).filePath(backup_file_name(options.when.isValid() ? options.when : QDateTime::currentDateTime()));
    // Written beside the target under a name that is not "*.db", then renamed over it in one step.
    const QString part = target + QStringLiteral(".part");
    QFile::remove(part);
    if (!file_modes::create_private_file(part))
        fail(QStringLiteral("le fichier de sauvegarde ne peut pas être créé — ") + part);
    PartLock lock(part);
    auto discard = [&part] { QFile::remove(part); };

    QElapsedTimer timer;
    timer.start();
    {
        Conn dst;
        rc = sqlite3_open_v2(part.toUtf8().constData(), &dst.db, SQLITE_OPEN_READWRITE, nullptr);
        if (rc != SQLITE_OK) {
            const QString why = sqlite_text(dst.db, rc);
            discard();
            fail(QStringLiteral("le fichier de sauvegarde ne peut pas être créé (") + why + QStringLiteral(") — ") +
                 target);
        }
        sqlite3_backup* b = sqlite3_backup_init(dst.db, "main", source.db, "main");
        if (!b) {
            const QString why = sqlite_text(dst.db, SQLITE_ERROR);
            discard();
            fail(why);
        }
        // Steps of 16 MB or so, so that a cancellation is seen quickly.
        int attempts = 0;
        do {
            if (cancelled(options))
                break;
            rc = sqlite3_backup_step(b, 4096);
            if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
                QThread::msleep(100);
                ++attempts;
            }
        } while ((rc == SQLITE_OK || ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && attempts < 100)));
        sqlite3_backup_finish(b);
        sqlite3_exec(source.db, "COMMIT", nullptr, nullptr, nullptr);
        if (cancelled(options)) {
            sqlite3_close_v2(dst.db);
            dst.db = nullptr;
            discard();
            result.status = CopyResult::Status::Cancelled;
            return result;
        }
        if (rc != SQLITE_DONE) {
            discard();
            fail(QString::fromUtf8(sqlite3_errstr(rc)));
        }
        // A self-contained file: no write-ahead log beside the copy.
        char* err = nullptr;
        rc = sqlite3_exec(dst.db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, &err);
        sqlite3_free(err);
        if (rc != SQLITE_OK) {
            const QString why = sqlite_text(dst.db, rc);
            discard();
            fail(why);
        }
    }
    result.copy_ms = timer.restart();

    bool interrupted = false;
    result.check_errors = quick_check(part, SQLITE_OPEN_READONLY, options.cancel, &interrupted);
    result.check_ms = timer.elapsed();
    if (interrupted || cancelled(options)) {
        discard();
        result.status = CopyResult::Status::Cancelled;
        return result;
    }

    QFile copy(part);
    if (copy.open(QIODevice::ReadWrite)) {
        copy.setFileTime(data_time, QFileDevice::FileModificationTime);
        copy.close();
    }
    copy.setPermissions(QFileInfo(src).permissions());

    if (!result.check_errors.isEmpty()) {
        // Kept apart for whoever looks into it, where it neither counts towards the copies kept nor
        // pushes a good one out.
        QDir().mkpath(quarantine_dir());
        file_modes::make_private(quarantine_dir());
        const QString apart = QDir(quarantine_dir()).filePath(QFileInfo(target).fileName());
        if (!rename_over(part, apart)) {
            discard();
            fail(QStringLiteral("la copie endommagée ne peut pas être mise à l'écart — ") + apart);
        }
        prune_quarantine();
        result.status = CopyResult::Status::Rejected;
        result.path = apart;
        result.source_damaged = !quick_check(src, SQLITE_OPEN_READONLY, options.cancel, nullptr).isEmpty();
        return result;
    }

    if (!rename_over(part, target)) {
        discard();
        fail(QStringLiteral("renommage impossible — ") + target);
    }
    remember_copy(target, fingerprint);
    cleanup_old_backups(KEEP_COPIES);
    result.status = CopyResult::Status::Made;
    result.path = target;
    return result;
}

QString create_backup(const QString& source, const QDateTime& when)
{
    CopyOptions o;
    o.source = source;
    o.when = when;
    const CopyResult r = make_copy(o);
    if (r.status == CopyResult::Status::Rejected)
        throw LocalBackupError(QStringLiteral("La copie locale a échoué à la vérification et a été mise à l'écart (") +
                               r.check_errors.value(0) + QStringLiteral(") — ") + r.path);
    return r.path;
}

void cleanup_old_backups(int keep)
{
    const QFileInfoList files = copies_by_age();
    const qsizetype excess = files.size() - qMax(0, keep);
    for (qsizetype i = 0; i < excess; ++i) {
        QFile f(files.at(i).absoluteFilePath());
        if (!f.remove())
            throw LocalBackupError(QStringLiteral("Suppression d'une ancienne copie impossible : ") + f.errorString() +
                                   QStringLiteral(" — ") + f.fileName());
    }
}

int remove_stale_parts()
{
    int removed = 0;
    for (const QFileInfo& fi : QDir(config::backup_dir()).entryInfoList({QStringLiteral("*.part")}, QDir::Files)) {
        bool stale = true;
        {
            PartLock probe(fi.absoluteFilePath());
#ifdef Q_OS_UNIX
            stale = probe.held();
#else
            // Without advisory locks, a part untouched for an hour is no running copy's.
            stale = fi.lastModified().secsTo(QDateTime::currentDateTime()) > 3600;
#endif
        }
        if (stale && QFile::remove(fi.absoluteFilePath()))
            ++removed;
    }
    return removed;
}

} // namespace backup
