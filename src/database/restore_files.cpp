/*
 * Swaps a database file for new bytes in steps that a crash can interrupt, with progress recorded
 * in file names beside the target. install() writes a staging file, closes connections, then has
 * put_in_place() empty the old log, set the old database aside and rename the staging file over
 * it. After an interruption, detect() reads from the folder what was left, and finish() resumes
 * from the staging file or undo() drops it. The step hook, guarded by a mutex, is the state held
 * in memory between calls.
 */
#include "database/restore_files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <filesystem>
#include <mutex>
#include <sqlite3.h>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace restore_files {
namespace {

std::mutex g_hook_mutex;
StepHook g_hook;

// The hook is copied under the lock and called after it is released, so a hook may call
// set_step_hook() itself without deadlocking.
void step(const char* name)
{
    StepHook h;
    {
        std::lock_guard lock(g_hook_mutex);
        h = g_hook;
    }
    if (h)
        h(name);
}

// keep_old() builds names with this and detect() searches for it; changing it would hide databases
// already set aside from undo().
const QString KEPT_INFIX = QStringLiteral(".before-restore-");

// flush() only hands Qt's buffer to the system; on Unix fsync() then pushes it to the device.
bool sync_file(QFile& f)
{
    if (!f.flush())
        return false;
#ifdef Q_OS_UNIX
    return ::fsync(f.handle()) == 0;
#else
    return true;
#endif
}

// On Unix a rename survives a power cut only once the folder itself is synced. Best effort: a
// folder that cannot be opened or synced is not reported.
void sync_directory(const QString& dir)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    Q_UNUSED(dir);
#endif
}

// Replaces an existing destination, which QFile::rename() refuses to do; put_in_place() relies on
// that to cover the live file.
bool rename_path(const QString& from, const QString& to)
{
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(from.toStdU16String()), std::filesystem::path(to.toStdU16String()),
                            ec);
    return !ec;
}

QString folder_of(const QString& path) { return QFileInfo(path).absolutePath(); }

// Tries base, then base-1, base-2 and so on. A name with a leftover "-wal" counts as taken, since
// SQLite would read that log as belonging to the new file.
QString unused_name(const QString& base)
{
    QString name = base;
    for (int i = 1; QFileInfo::exists(name) || QFileInfo::exists(name + QStringLiteral("-wal")); ++i)
        name = base + QLatin1Char('-') + QString::number(i);
    return name;
}

// Compares device and inode, so two hard links to one file match. False when either path is
// missing, and on systems other than Unix.
bool same_file(const QString& a, const QString& b)
{
#ifdef Q_OS_UNIX
    struct stat sa {}, sb {};
    return ::stat(QFile::encodeName(a).constData(), &sa) == 0 && ::stat(QFile::encodeName(b).constData(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
#else
    Q_UNUSED(a);
    Q_UNUSED(b);
    return false;
#endif
}

// Writes `bytes` under `path` durably: a partial write never carries the final name.
void write_durably(const QString& path, const QByteArray& bytes)
{
    const QString part = path + QStringLiteral(".part");
    QFile f(part);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw RestoreFileError(QStringLiteral("Écriture impossible: ") + part + QStringLiteral(" (") + f.errorString() +
                               QLatin1Char(')'));
    // Set before any content is written, so on Unix the data is not readable by other users even
    // while partial.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (f.write(bytes) != bytes.size() || !sync_file(f)) {
        // Read before close(), which can reset the error text.
        const QString why = f.errorString();
        f.close();
        QFile::remove(part);
        throw RestoreFileError(QStringLiteral("Écriture impossible: ") + part + QStringLiteral(" (") + why +
                               QLatin1Char(')'));
    }
    f.close();
    step("rename-staging");
    if (!rename_path(part, path)) {
        QFile::remove(part);
        throw RestoreFileError(QStringLiteral("Écriture impossible: ") + path);
    }
    sync_directory(folder_of(path));
}

// Empties the live file's write-ahead log into it, so that the file alone is the whole database.
void checkpoint(const QString& target)
{
    if (!QFileInfo::exists(target + QStringLiteral("-wal")))
        return;
    sqlite3* c = nullptr;
    // Without SQLITE_OPEN_CREATE, a target that is missing is not created as an empty database
    // here.
    int rc = sqlite3_open_v2(target.toUtf8().constData(), &c, SQLITE_OPEN_READWRITE, nullptr);
    int busy = 0;
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(c, 10000);
        // A connection opens the log only with its first read; before that a checkpoint does nothing.
        sqlite3_exec(c, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        rc = sqlite3_wal_checkpoint_v2(c, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        busy = rc == SQLITE_BUSY ? 1 : 0;
    }
    sqlite3_close_v2(c);
    // The outcome is judged by the log as well as the result code: if the open or checkpoint
    // failed for another reason and the log still holds data, the restore stops here too.
    const QFileInfo wal(target + QStringLiteral("-wal"));
    if (busy || (wal.exists() && wal.size() > 0))
        throw RestoreFileError(QStringLiteral("La base de données est encore utilisée par un autre programme ou un "
                                              "autre poste : fermez-les, puis recommencez la restauration."));
}

// The previous database aside, as it is now (its log was emptied into it).
QString keep_old(const QString& target)
{
    // For example "x.db.before-restore-1700000000", or with "-1" appended if that is taken;
    // detect() reads the seconds back from the name.
    const QString kept = unused_name(target + KEPT_INFIX + QString::number(QDateTime::currentSecsSinceEpoch()));
    // The link gives the same file a second name. The later rename replaces only the target's
    // name, so the old content lives on under the kept one; until then both names are one file,
    // which undo() checks for.
    std::error_code ec;
    std::filesystem::create_hard_link(std::filesystem::path(target.toStdU16String()),
                                      std::filesystem::path(kept.toStdU16String()), ec);
    if (ec) {
        // No hard links here (another file system): a full copy, written under a temporary name.
        const QString part = kept + QStringLiteral(".part");
        QFile::remove(part);
        if (!QFile::copy(target, part) || !rename_path(part, kept)) {
            QFile::remove(part);
            throw RestoreFileError(QStringLiteral("Impossible de mettre de côté la base actuelle: ") + target);
        }
    }
    sync_directory(folder_of(target));
    return kept;
}

// SQLite pairs a log with a database by name, so an old one must be gone before the new file takes
// the target's name.
void remove_old_log(const QString& target)
{
    for (const QString& suffix : {QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        const QString p = target + suffix;
        if (QFileInfo::exists(p) && !QFile::remove(p))
            throw RestoreFileError(QStringLiteral("Impossible de retirer le journal de la base actuelle: ") + p);
    }
}

// The steps that follow a complete staging file, from whatever point a crash left them at.
QString put_in_place(const QString& target)
{
    const QString staging = staging_path(target);
    QString kept;
    if (QFileInfo::exists(target)) {
        step("checkpoint");
        checkpoint(target);
        step("keep-old");
        kept = keep_old(target);
    }
    step("remove-old-log");
    remove_old_log(target);
    step("rename-into-place");
    // Both names are in one folder, so this stays a rename within one file system.
    if (!rename_path(staging, target))
        throw RestoreFileError(QStringLiteral("Impossible de mettre en place la base restaurée: ") + target);
    sync_directory(folder_of(target));
    return kept;
}

} // namespace

void set_step_hook(StepHook hook)
{
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
}

QString staging_path(const QString& target) { return target + QStringLiteral(".restoring"); }

// The staging file is written before connections are closed, so a failed write leaves them open.
// They must be closed before the checkpoint, which cannot empty the log while others are using it.
QString install(const QString& target_path, const QByteArray& database, const std::function<void()>& close_connections)
{
    const QString target = QFileInfo(target_path).absoluteFilePath();
    step("write-staging");
    write_durably(staging_path(target), database);
    if (close_connections)
        close_connections();
    // Only RestoreFileError removes the staging file; another exception, such as one from a step
    // hook, leaves it for finish() or undo().
    try {
        return put_in_place(target);
    } catch (const RestoreFileError&) {
        // Nothing of the live database was changed before the failing step: the new file goes.
        QFile::remove(staging_path(target));
        throw;
    }
}

Leftovers detect(const QString& target_path)
{
    const QString target = QFileInfo(target_path).absoluteFilePath();
    Leftovers l;
    const QFileInfo db(target);
    // An empty file counts as missing, so undo() may put a kept database over it.
    l.database_present = db.isFile() && db.size() > 0;
    if (QFileInfo(staging_path(target)).isFile())
        l.staging = staging_path(target);
    const QString prefix = QFileInfo(target).fileName() + KEPT_INFIX;
    qint64 newest = -1;
    for (const QFileInfo& fi : QDir(folder_of(target)).entryInfoList({prefix + QStringLiteral("*")}, QDir::Files)) {
        const QString rest = fi.fileName().mid(prefix.size());
        // "1700000000-wal" would otherwise parse as a kept database of that second.
        if (rest.endsWith(QStringLiteral("-wal")) || rest.endsWith(QStringLiteral("-shm")) ||
            rest.endsWith(QStringLiteral(".part")))
            continue;
        bool ok = false;
        // Takes the part before the first dash: "1700000000-1" gives 1700000000. Names without a
        // number there are skipped, and on equal seconds the one listed later wins.
        const qint64 when = rest.section(QLatin1Char('-'), 0, 0).toLongLong(&ok);
        if (ok && when >= newest && fi.size() > 0) {
            newest = when;
            l.kept = fi.absoluteFilePath();
        }
    }
    return l;
}

// The staging name appears only after a complete, synced write, so its presence is enough to go
// on. On failure the staging file stays, unlike in install(), and the call can be repeated.
QString finish(const QString& target_path)
{
    const QString target = QFileInfo(target_path).absoluteFilePath();
    if (!QFileInfo(staging_path(target)).isFile())
        throw RestoreFileError(QStringLiteral("Aucune base restaurée n'attend d'être mise en place: ") +
                               staging_path(target));
    return put_in_place(target);
}

// Puts the newest kept database back only when the live one is missing or empty. A live database
// stays as it is, and a kept file that is a separate copy is left too.
void undo(const QString& target_path)
{
    const QString target = QFileInfo(target_path).absoluteFilePath();
    const Leftovers l = detect(target);
    if (!l.database_present) {
        if (l.kept.isEmpty())
            throw RestoreFileError(QStringLiteral("Aucune base précédente n'a été gardée: ") + target);
        // Its log, if it took one along, goes back with it; a stale one of the missing file goes.
        remove_old_log(target);
        if (QFileInfo::exists(l.kept + QStringLiteral("-wal")) &&
            !rename_path(l.kept + QStringLiteral("-wal"), target + QStringLiteral("-wal")))
            throw RestoreFileError(QStringLiteral("Impossible de remettre la base précédente: ") + l.kept);
        if (!rename_path(l.kept, target))
            throw RestoreFileError(QStringLiteral("Impossible de remettre la base précédente: ") + l.kept);
    } else if (!l.kept.isEmpty() && same_file(l.kept, target)) {
        // The second name this restore gave the live file is not a copy of anything.
        QFile::remove(l.kept);
    }
    if (!l.staging.isEmpty())
        QFile::remove(l.staging);
    sync_directory(folder_of(target));
}

void remove_stale_partial(const QString& target_path)
{
    // A restore writing right now keeps its file fresh; only an old one is a killed restore's.
    const QString part = staging_path(QFileInfo(target_path).absoluteFilePath()) + QStringLiteral(".part");
    const QFileInfo fi(part);
    // Ten minutes without a write marks it as abandoned; a modification time in the future gives a
    // negative age and the file stays.
    if (fi.exists() && fi.lastModified().secsTo(QDateTime::currentDateTime()) > 600)
        QFile::remove(part);
}

} // namespace restore_files
