/*
 * Keeps the sync_outbox table small and sends the whole content of the shared tables to
 * headquarters for a branch whose outbox no longer tells the full story. The two halves talk
 * through text rows in sync_state: prune() records there that it cut a standalone outbox,
 * full_push_needed() reads that, and a completed full_push() clears it. A push walks the shared
 * tables by index and each table by ascending id, and saves this position as batches are accepted,
 * so a later call goes on from there.
 */
#include "services/outbox_retention.h"

#include "database/database.h"
#include "net/http_client.h"
#include "net/sync_protocol.h"
#include "services/sync_client.h"

#include <cmath>
#include <limits>
#include <vector>

using nlohmann::json;

namespace outbox_retention {
namespace {

// Callers take an empty result as "not set", so a key must not be stored with an empty value to
// mean something.
QString state(Database& db, const char* key)
{
    return db.scalar(QStringLiteral("SELECT value FROM sync_state WHERE key = ?"), {QString::fromLatin1(key)}).toString();
}

// The replacement relies on `key` being unique in sync_state. Callers that write several related
// keys wrap the calls in a transaction of their own.
void set_state(Database& db, const char* key, const QString& value)
{
    db.execute(QStringLiteral("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?, ?)"),
               {QString::fromLatin1(key), value});
}

// The stored text is trimmed and parsed: " 45 " gives 45, while "abc", an empty text or "-5" give
// the fallback. Zero is a valid value and is returned as such.
qint64 setting(Database& db, const char* key, qint64 fallback)
{
    bool ok = false;
    const qint64 v = db.scalar(QStringLiteral("SELECT value FROM app_settings WHERE key = ?"), {QString::fromLatin1(key)})
                         .toString()
                         .trimmed()
                         .toLongLong(&ok);
    return ok && v >= 0 ? v : fallback;
}

// A table name cannot be a bound parameter, so it goes into the SQL text as a quoted identifier.
// Inner quotes are doubled: a"b becomes "a""b".
QString quoted(const QString& identifier)
{
    QString s = identifier;
    s.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + s + QLatin1Char('"');
}

// Builds the message carried by SyncError. The body of an HTTP error is cut to 200 characters, so
// a long error page does not flood it.
QString failure_text(const net::HttpError& e)
{
    switch (e.kind()) {
    case net::HttpErrorKind::Status:
        return QStringLiteral("HTTP %1: ").arg(e.status()) + QString::fromUtf8(e.body()).left(200);
    case net::HttpErrorKind::Connect:
        return QStringLiteral("Connexion impossible : ") + e.reason();
    default:
        return QStringLiteral("Erreur réseau : ") + e.reason();
    }
}

// Progress keys: the outbox position when the full push began, its capture time (the same for
// every record, so that a batch sent again is recognised), and the next table and id to send.
constexpr char MARK[] = "full_push_mark";
constexpr char STAMP[] = "full_push_ts";
constexpr char TABLE[] = "full_push_table";
constexpr char LAST_ID[] = "full_push_last_id";
// DONE holds the completion time and TRUNCATED a marker; the code tests them for being empty or
// not, never for their value.
constexpr char DONE[] = "full_push_done";
constexpr char TRUNCATED[] = "outbox_truncated";

} // namespace

int retention_days(Database& db)
{
    // The cap is applied while the value is still 64 bits wide, so a huge setting cannot overflow
    // the conversion to int.
    return int(qMin<qint64>(36500, setting(db, RETENTION_DAYS_SETTING, DEFAULT_RETENTION_DAYS)));
}

qint64 standalone_max(Database& db)
{
    return setting(db, STANDALONE_MAX_SETTING, DEFAULT_STANDALONE_MAX);
}

bool full_push_needed(Database& db)
{
    return !state(db, TRUNCATED).isEmpty() && state(db, DONE).isEmpty();
}

FullPushStats full_push(Database& db,
                        const QString& hq_url,
                        const QString& token,
                        qint64 pharmacy_id,
                        int batch_size,
                        double timeout_seconds)
{
    // The constructor checks the address and the token as every synchronisation does.
    SyncClient checked(db, hq_url, token, pharmacy_id, timeout_seconds);
    // Held until the function returns, since two runs at once would move the same progress keys.
    const sync_client::RunLock lock(db.db_path());
    // A limit of 0 would return no rows, and the loop below would then take each table for
    // finished.
    batch_size = qBound(1, batch_size, 1000);
    const int timeout = qMax(1, int(std::ceil(std::isfinite(timeout_seconds) ? timeout_seconds : 30.0)));
    FullPushStats stats;

    // Starts afresh when no push was begun or the last one completed; otherwise the saved position
    // is used. The keys change in one transaction, so an interruption cannot leave a new mark
    // beside an old position.
    if (state(db, MARK).isEmpty() || !state(db, DONE).isEmpty()) {
        Transaction tx(db);
        set_state(db, MARK, db.scalar(QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM sync_outbox")).toString());
        set_state(db, STAMP, db.scalar(QStringLiteral("SELECT CURRENT_TIMESTAMP")).toString());
        set_state(db, TABLE, QStringLiteral("0"));
        // The query asks for ids strictly above this value, so starting from the lowest number
        // also covers zero and negative ids.
        set_state(db, LAST_ID, QString::number(std::numeric_limits<qint64>::min()));
        db.execute(QStringLiteral("DELETE FROM sync_state WHERE key = ?"), {QString::fromLatin1(DONE)});
        tx.commit();
    }
    const QString stamp = state(db, STAMP);
    const QStringList& tables = sync_protocol::shared_tables();
    // The position is an index into shared_tables(), so reordering that list between an
    // interrupted run and its resumption would skip or repeat tables.
    int t = state(db, TABLE).toInt();
    qint64 last = state(db, LAST_ID).toLongLong();

    // With 450 rows and batches of 200, a table takes rounds of 200, 200 and 50; a fourth, empty
    // query then moves on to the next table. A table absent from the database counts as empty.
    while (t < tables.size()) {
        const QString& table = tables.at(t);
        Rows rows;
        if (db.table_exists(table))
            rows = db.fetchall(QStringLiteral("SELECT * FROM ") + quoted(table) +
                                   QStringLiteral(" WHERE id > ? ORDER BY id LIMIT ?"),
                               {last, batch_size});
        if (rows.isEmpty()) {
            ++t;
            last = std::numeric_limits<qint64>::min();
            // Index and id are saved together: the new index with the old id would skip the low
            // ids of the next table.
            Transaction tx(db);
            set_state(db, TABLE, QString::number(t));
            set_state(db, LAST_ID, QString::number(last));
            tx.commit();
            continue;
        }
        ++stats.rounds;
        std::vector<sync_protocol::OutgoingChange> batch;
        batch.reserve(size_t(rows.size()));
        for (const Row& row : rows) {
            sync_protocol::OutgoingChange c;
            c.table = table;
            c.op = QStringLiteral("I");
            c.pk = row.value(QStringLiteral("id")).toLongLong();
            const qint64 owner = row.value(QStringLiteral("pharmacy_id")).toLongLong();
            // A row whose owner reads as 0, as NULL does, is sent under this branch's own id.
            c.branch_pharmacy_id = owner != 0 ? owner : pharmacy_id;
            c.branch_ts = stamp;
            json payload = json::object();
            const QVariantMap values = row.toMap();
            for (auto it = values.constBegin(); it != values.constEnd(); ++it)
                payload[it.key().toStdString()] = sync_protocol::column_value(it.value());
            c.payload = std::move(payload);
            batch.push_back(std::move(c));
        }
        net::HttpRequest r;
        r.method = QStringLiteral("POST");
        r.url = checked.hq_url() + QString::fromLatin1(sync_protocol::CHANGES_PATH);
        r.headers.append({QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + token.trimmed().toLatin1()});
        r.headers.append({QByteArrayLiteral("X-Pharmacy-Id"), QByteArray::number(pharmacy_id)});
        r.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
        r.body = sync_protocol::push_body(batch);
        r.has_body = true;
        qint64 accepted = 0;
        try {
            const net::HttpResponse answer = net::HttpClient(QStringLiteral("sync"), timeout).send(r);
            accepted = sync_protocol::accepted_count(sync_protocol::parse_answer(answer.body), qint64(batch.size()));
        } catch (const net::HttpError& e) {
            throw SyncError(failure_text(e));
        } catch (const sync_protocol::ProtocolError& e) {
            throw SyncError(e.message());
        }
        // Going on would send the same batch again without end. The run stops with `complete`
        // false and the position unchanged, so the next call retries from here.
        if (accepted == 0)
            return stats;
        // Acceptance counts from the front of the batch: if 150 of 200 rows are accepted, the id
        // at index 149 becomes the position and the next query picks up the other 50.
        last = batch.at(size_t(accepted - 1)).pk;
        set_state(db, LAST_ID, QString::number(last));
        stats.sent += accepted;
    }

    // Headquarters holds every row as it is now: what was pending before is superseded.
    Transaction tx(db);
    // Rows above the mark were captured after the push began and stay pending. The update, the
    // DONE key and the removal of TRUNCATED are committed together.
    stats.superseded = db.execute(QStringLiteral("UPDATE sync_outbox SET sent_at = CURRENT_TIMESTAMP, last_error = NULL "
                                                 "WHERE sent_at IS NULL AND id <= ?"),
                                  {state(db, MARK).toLongLong()})
                           .rowcount;
    set_state(db, DONE, db.scalar(QStringLiteral("SELECT CURRENT_TIMESTAMP")).toString());
    db.execute(QStringLiteral("DELETE FROM sync_state WHERE key = ?"), {QString::fromLatin1(TRUNCATED)});
    tx.commit();
    stats.complete = true;
    return stats;
}

PruneStats prune(Database& db, int days, qint64 standalone_max)
{
    PruneStats stats;
    Transaction tx(db);
    // 30 days gives the modifier "-30 days". A negative age is raised to 0, which removes the rows
    // sent up to now.
    stats.sent_removed = db.execute(QStringLiteral("DELETE FROM sync_outbox WHERE sent_at IS NOT NULL "
                                                   "AND sent_at <= datetime('now', ?)"),
                                    {QStringLiteral("-%1 days").arg(qMax(0, days))})
                             .rowcount;
    const QString url =
        db.scalar(QStringLiteral("SELECT COALESCE(sync_url, '') FROM pharmacies WHERE id = 1")).toString().trimmed();
    // A full push that merely began already counts as a link, because MARK is set at its start.
    const bool ever_linked =
        db.fetchone(QStringLiteral("SELECT 1 FROM sync_outbox WHERE sent_at IS NOT NULL LIMIT 1")).has_value() ||
        !state(db, DONE).isEmpty() || !state(db, MARK).isEmpty();
    if (url.isEmpty() && !ever_linked) {
        // Skips the newest `standalone_max` rows and takes the next one as the cut. With ids 1 to
        // 10 and a bound of 3, the cut is 7 and rows 8, 9 and 10 remain; with three rows or fewer
        // there is no cut.
        const auto cut = db.fetchone(QStringLiteral("SELECT id FROM sync_outbox ORDER BY id DESC LIMIT 1 OFFSET ?"),
                                     {qMax<qint64>(0, standalone_max)});
        if (cut) {
            stats.standalone_removed =
                db.execute(QStringLiteral("DELETE FROM sync_outbox WHERE id <= ?"), {cut->value(0)}).rowcount;
            set_state(db, TRUNCATED, QStringLiteral("1"));
        }
    }
    tx.commit();
    return stats;
}

} // namespace outbox_retention
