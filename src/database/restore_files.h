#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <QString>
#include <functional>

/// Putting a restored database in place of the live one so that a crash at any instant leaves
/// either the old database or the new one under its name, never none, and finding and ending a
/// restore that a crash interrupted.
namespace restore_files {

/// The restore could not put the new file in place; the database is as it was.
class RestoreFileError : public AppError {
public:
    using AppError::AppError;
};

/// Called with each step's name just before the step changes a file (tests stop the process there):
/// "write-staging", "rename-staging", "checkpoint", "keep-old", "remove-old-log", "rename-into-place".
using StepHook = std::function<void(const char* step)>;
void set_step_hook(StepHook hook);

/// `target` + ".restoring": the complete new database, waiting to be put in place.
QString staging_path(const QString& target);

/// Puts `database` in place of `target`: the new file is written and made durable under the staging
/// name; the live file is checkpointed (its write-ahead log emptied) after `close_connections` ran;
/// the previous file is kept aside under ".before-restore-<unix time>" (a hard link, or a copy);
/// its -wal and -shm are removed, so the new file is never read with the old log; then one atomic
/// rename puts the new file in place. Returns the kept file's path (empty when there was none).
/// Throws RestoreFileError, the live database then being untouched.
QString install(const QString& target, const QByteArray& database, const std::function<void()>& close_connections);

/// What a start-up finds beside the database.
struct Leftovers {
    QString staging;        ///< complete new database of an unfinished restore, or empty
    QString kept;           ///< newest previous database kept by a restore, or empty
    bool database_present = false;
    /// A restore stopped half-way: a staging file, or no database but a kept previous one.
    bool interrupted() const { return !staging.isEmpty() || (!database_present && !kept.isEmpty()); }
    bool can_finish() const { return !staging.isEmpty(); }
    bool can_undo() const { return database_present || !kept.isEmpty(); }
};
/// Reads the folder only.
Leftovers detect(const QString& target);

/// Ends an interrupted restore by putting the staging file in place (the current file, if any, is
/// kept aside first). Returns the kept file (empty when there was none). Throws RestoreFileError.
QString finish(const QString& target);
/// Gives up an interrupted restore: the staging file is removed and, when the database is missing,
/// the newest kept previous database is put back. Throws RestoreFileError.
void undo(const QString& target);

/// Removes a staging file's partial write left by a killed restore (untouched for ten minutes; never a
/// complete staging file).
void remove_stale_partial(const QString& target);

} // namespace restore_files
