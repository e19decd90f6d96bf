#pragma once

#include "core/errors.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <atomic>

/// Local dated copies of the database in the backups directory.
namespace backup {

/// A copy or a deletion in the backups directory failed.
class LocalBackupError : public AppError {
public:
    using AppError::AppError;
};

inline constexpr int KEEP_COPIES = 30;
/// Copies that failed their check are kept in this sub-folder of the backups directory, the newest few.
inline constexpr int KEEP_QUARANTINED = 3;

/// "pharma_backup_YYYYMMDD_HHMMSS.db" for a local time.
QString backup_file_name(const QDateTime& local_time);
/// The folder where copies that failed their check are kept apart (never counted in the 30).
QString quarantine_dir();

struct CopyOptions {
    QString source;                  ///< empty = the program's database
    QDateTime when;                  ///< names the copy; invalid = now
    bool skip_when_unchanged = false; ///< no new copy when the data is what the newest copy holds
    const std::atomic<bool>* cancel = nullptr; ///< set from another thread to stop the copy
};

struct CopyResult {
    enum class Status {
        Made,      ///< a checked copy is in place (`path`)
        Unchanged, ///< nothing changed since the newest copy (`path`); none made
        Rejected,  ///< the copy failed its check and was moved to the quarantine (`path`)
        Cancelled, ///< stopped on request; nothing left behind
    };
    Status status = Status::Made;
    QString path;
    QStringList check_errors; ///< what the copy's check reported (Rejected)
    bool source_damaged = false; ///< the live database itself fails the check (Rejected)
    qint64 copy_ms = 0;          ///< time spent copying
    qint64 check_ms = 0;         ///< time spent checking the copy
};

/// Makes one local copy: SQLite's online backup of the database (rows still in the write-ahead log
/// included) into a ".part" file, `PRAGMA quick_check` on it, then a rename to its dated name and the
/// retention of the KEEP_COPIES newest. A copy that fails the check goes to the quarantine folder and
/// the live file is then checked too (`source_damaged`). The copy keeps the source's permissions and
/// carries as modification time when its data last changed. Meant for a worker thread.
/// Throws LocalBackupError when the copy cannot be made at all.
CopyResult make_copy(const CopyOptions& options);

/// Compatibility form: a checked copy of `source` named after `when`; returns its path. Throws
/// LocalBackupError, also when the copy failed its check.
QString create_backup(const QString& source = QString(), const QDateTime& when = QDateTime());

/// Deletes all but the `keep` newest files ending in ".db" of the backups directory, by modification
/// time (then by name); throws LocalBackupError when one cannot be deleted.
void cleanup_old_backups(int keep = KEEP_COPIES);

/// Removes ".part" files that no running copy holds (left by a copy that was killed). Returns how many.
int remove_stale_parts();

/// What identifies the data of a database for the purpose of a copy: the capture counter and the
/// state of the outbox, settings, synchronisation state, schema and the journal (sign-in and sign-out
/// rows aside). Equal fingerprints mean a copy would hold the same data. Throws LocalBackupError.
QString data_fingerprint(const QString& database_path);

} // namespace backup

Q_DECLARE_METATYPE(backup::CopyResult)
