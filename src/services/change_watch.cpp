#include "services/change_watch.h"

#include "database/database.h"

#include <sqlite3.h>

namespace change_watch {
namespace {

QString sync_state_signature(Database& db)
{
    return db.scalar(QStringLiteral("SELECT group_concat(key || '=' || value, char(10)) FROM "
                                    "(SELECT key, value FROM sync_state ORDER BY key)"))
        .toString();
}

} // namespace

Mark mark(Database& db)
{
    Mark m;
    m.data_version = db.scalar(QStringLiteral("PRAGMA data_version")).toLongLong();
    m.total_changes = sqlite3_total_changes64(db.conn());
    m.outbox_seq =
        db.scalar(QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name = 'sync_outbox'")).toLongLong();
    m.sync_state = sync_state_signature(db);
    return m;
}

bool unchanged(Database& db, const Mark& since)
{
    if (!since.valid())
        return false;
    return sqlite3_total_changes64(db.conn()) == since.total_changes &&
           db.scalar(QStringLiteral("PRAGMA data_version")).toLongLong() == since.data_version;
}

Changes since(Database& db, Mark& since, const QStringList& tables, int max_ids)
{
    Changes out;
    if (!since.valid()) {
        out.everything = true;
        since = mark(db);
        return out;
    }
    // The state is taken first: whatever is written while the changes are read shows next time.
    const Mark now = mark(db);
    if (now.sync_state != since.sync_state) {
        out.everything = true;
    } else if (now.outbox_seq > since.outbox_seq) {
        const qint64 expected = now.outbox_seq - std::max<qint64>(since.outbox_seq, 0);
        const qint64 kept = db.scalar(QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE id > ? AND id <= ?"),
                                      {since.outbox_seq, now.outbox_seq})
                                .toLongLong();
        if (kept != expected) {
            out.everything = true; // captured rows were purged before they could be read
        } else {
            for (const QString& table : tables) {
                QList<qint64> ids;
                for (const Row& r :
                     db.fetchall(QStringLiteral("SELECT DISTINCT row_pk FROM sync_outbox WHERE id > ? AND id <= ? "
                                                "AND table_name = ?"),
                                 {since.outbox_seq, now.outbox_seq, table}))
                    ids << r.value(0).toLongLong();
                if (ids.size() > max_ids) {
                    out.everything = true;
                    break;
                }
                if (!ids.isEmpty())
                    out.ids.insert(table, ids);
            }
        }
    } else if (now.outbox_seq < since.outbox_seq || now.data_version != since.data_version) {
        // Another connection wrote without leaving captured rows: a synchronisation applying rows with
        // the capture off (or the capture reset). Only writes of this connection are known to be
        // journal or settings rows then.
        out.everything = true;
    }
    since = now;
    return out;
}

} // namespace change_watch
