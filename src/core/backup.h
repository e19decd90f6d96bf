#pragma once

#include "core/errors.h"

#include <QDateTime>
#include <QString>

/// Local dated copies of the database in the backups directory.
namespace backup {

/// A copy or a deletion in the backups directory failed.
class LocalBackupError : public AppError {
public:
    using AppError::AppError;
};

inline constexpr int KEEP_COPIES = 30;

/// "pharma_backup_YYYYMMDD_HHMMSS.db" for a local time.
QString backup_file_name(const QDateTime& local_time);

/// Copies the database at `source` (the program's database when empty) to a new dated file of the
/// backups directory through SQLite's online backup, so rows still in the write-ahead log are included,
/// then keeps the KEEP_COPIES newest. A copy made in the same second as an earlier one replaces it.
/// The copy keeps the source's permissions and carries, as modification time, when its data last
/// changed (the later of the file and its write-ahead log). `when` names the copy (now when invalid).
/// Returns the new copy's path; throws LocalBackupError.
QString create_backup(const QString& source = QString(), const QDateTime& when = QDateTime());

/// Deletes all but the `keep` newest files ending in ".db" of the backups directory, by modification
/// time (then by name); throws LocalBackupError when one cannot be deleted.
void cleanup_old_backups(int keep = KEEP_COPIES);

} // namespace backup
