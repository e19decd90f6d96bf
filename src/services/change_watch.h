#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

class Database;

/// Tells a page what changed in the database since it last read it, so that showing the page again
/// re-reads only that. Writes by other connections (another workstation, a worker thread) show in
/// `PRAGMA data_version`, writes on this thread's connection in its change count; which rows they
/// touched comes from the change capture (`sync_outbox`).
namespace change_watch {

/// What the calling thread's connection saw at one moment.
struct Mark {
    qint64 data_version = -1;
    qint64 total_changes = -1;
    qint64 outbox_seq = -1; ///< highest change-capture id ever given
    QString sync_state;     ///< the synchronisation state, whose change means rows came from elsewhere
    bool valid() const { return data_version >= 0; }
};

/// The changes found by since().
struct Changes {
    /// True when the change capture cannot say what changed (another connection wrote without leaving
    /// captured rows, as a synchronisation applying remote rows does; captured rows already purged;
    /// too many of them): re-read everything.
    bool everything = false;
    /// Ids of the changed rows (inserted, updated or deleted) of each table asked for.
    QHash<QString, QList<qint64>> ids;
    bool any(const QString& table) const { return everything || !ids.value(table).isEmpty(); }
};

/// The state now. Throws DbError.
Mark mark(Database& db);

/// True when nothing at all was written since `since`, by any connection (no table is read).
/// Throws DbError.
bool unchanged(Database& db, const Mark& since);

/// What changed in `tables` since `since`, which then becomes the state now. More than `max_ids`
/// changed rows of one table count as everything. Throws DbError (`since` unchanged).
Changes since(Database& db, Mark& since, const QStringList& tables, int max_ids = 2000);

} // namespace change_watch
