#include "services/sync_client.h"

#include "database/database.h"
#include "net/http_client.h"
#include "net/sync_protocol.h"

#include <QFileInfo>
#include <QHash>
#include <limits>
#include <QLockFile>
#include <QMutex>
#include <QThread>
#include <cmath>
#include <vector>

using nlohmann::json;

namespace sync_client {

QVariantMap PushStats::to_map() const
{
    return {{QStringLiteral("sent"), sent}, {QStringLiteral("failed"), failed}, {QStringLiteral("rounds"), rounds}};
}

QVariantMap PullStats::to_map() const
{
    return {{QStringLiteral("applied"), applied},
            {QStringLiteral("ignored"), ignored},
            {QStringLiteral("rounds"), rounds}};
}

QString busy_message()
{
    return QStringLiteral("Une synchronisation est déjà en cours sur cette base ; réessayez dans un instant.");
}

namespace {

// Runs in progress in this process, by database file; the thread holding one may nest.
struct Holder {
    Qt::HANDLE thread = nullptr;
    int depth = 0;
    std::shared_ptr<QLockFile> file;
};

QMutex& registry_mutex()
{
    static QMutex m;
    return m;
}

QHash<QString, Holder>& registry()
{
    static QHash<QString, Holder> h;
    return h;
}

} // namespace

struct RunLock::Impl {
    QString key;
};

RunLock::RunLock(const QString& db_path) : d(std::make_unique<Impl>())
{
    d->key = QFileInfo(db_path).absoluteFilePath();
    QMutexLocker lock(&registry_mutex());
    auto it = registry().find(d->key);
    if (it != registry().end()) {
        if (it->thread != QThread::currentThreadId())
            throw SyncError(busy_message());
        ++it->depth;
        return;
    }
    // Another process (the administration tool, a second window) is kept out by the file.
    auto file = std::make_unique<QLockFile>(d->key + QStringLiteral(".sync-lock"));
    file->setStaleLockTime(0); // a long run is never taken for a stale one; a dead owner is
    if (!file->tryLock(0))
        throw SyncError(busy_message());
    Holder h;
    h.thread = QThread::currentThreadId();
    h.depth = 1;
    h.file = std::move(file);
    registry().insert(d->key, std::move(h));
}

RunLock::~RunLock()
{
    QMutexLocker lock(&registry_mutex());
    auto it = registry().find(d->key);
    if (it != registry().end() && --it->depth == 0)
        registry().erase(it);
}

} // namespace sync_client

using sync_client::PullStats;
using sync_client::PushStats;
using sync_client::RunLock;

namespace {

QString quoted(const QString& identifier)
{
    QString s = identifier;
    s.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + s + QLatin1Char('"');
}

// An error text never carries the token, even when headquarters echoes it back: these
// texts end up in the outbox, the journal and the top bar.
QString without_token(QString text, const QString& token)
{
    if (token.size() >= 4)
        text.replace(token, QStringLiteral("•••"));
    return text;
}

QString error_text(const net::HttpError& e, const QString& token)
{
    switch (e.kind()) {
    case net::HttpErrorKind::Status:
        return QStringLiteral("HTTP %1: ").arg(e.status()) +
               without_token(QString::fromUtf8(e.body()), token).left(200);
    case net::HttpErrorKind::Connect:
        return QStringLiteral("Connexion impossible : ") + without_token(e.reason(), token);
    case net::HttpErrorKind::Refused:
        return QStringLiteral("Adresse HQ refusée : https:// est requis (http seulement vers ce poste).");
    default:
        return QStringLiteral("Erreur réseau : ") + without_token(e.reason(), token);
    }
}

// A payload value as bound to a statement; nothing for objects, arrays and integers
// beyond 64 signed bits, which make the whole change ignored.
std::optional<QVariant> bindable(const json& v)
{
    switch (v.type()) {
    case json::value_t::null:
        return QVariant();
    case json::value_t::boolean:
        return QVariant(qlonglong(v.get<bool>() ? 1 : 0));
    case json::value_t::number_integer:
        return QVariant(qlonglong(v.get<qint64>()));
    case json::value_t::number_unsigned: {
        const auto u = v.get<quint64>();
        if (u > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return QVariant(qlonglong(u));
    }
    case json::value_t::number_float:
        return QVariant(v.get<double>());
    case json::value_t::string:
        return QVariant(QString::fromStdString(v.get<std::string>()));
    default:
        return std::nullopt;
    }
}

// The amount an additive change adds: a number, or text that holds a finite one.
std::optional<QVariant> additive(const json& v)
{
    if (v.is_number_integer() && !v.is_number_unsigned())
        return QVariant(qlonglong(v.get<qint64>()));
    if (v.is_number_unsigned()) {
        const auto u = v.get<quint64>();
        if (u <= quint64(std::numeric_limits<qint64>::max()))
            return QVariant(qlonglong(u));
        return QVariant(double(u));
    }
    if (v.is_number_float())
        return QVariant(v.get<double>());
    if (v.is_string()) {
        const QString text = QString::fromStdString(v.get<std::string>()).trimmed();
        bool ok = false;
        const qlonglong i = text.toLongLong(&ok);
        if (ok)
            return QVariant(i);
        const double d = text.toDouble(&ok);
        if (ok && std::isfinite(d))
            return QVariant(d);
    }
    return std::nullopt;
}

// True when writing `incoming` over `stored` would leave the same value (numbers compared
// as numbers, everything else by type and value).
bool same_value(const QVariant& stored, const QVariant& incoming)
{
    if (stored.isNull() || incoming.isNull())
        return stored.isNull() && incoming.isNull();
    const auto numeric = [](const QVariant& v) {
        return v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Double;
    };
    if (numeric(stored) && numeric(incoming)) {
        if (stored.typeId() == QMetaType::LongLong && incoming.typeId() == QMetaType::LongLong)
            return stored.toLongLong() == incoming.toLongLong();
        return stored.toDouble() == incoming.toDouble();
    }
    return stored.typeId() == incoming.typeId() && stored == incoming;
}

} // namespace

struct SyncClient::Impl {
    QString token;
    qint64 pharmacy_id = 1;
    int timeout = 10;
    QHash<QString, QStringList> columns; // by table, read once per client

    const QStringList& table_columns(Database& db, const QString& table)
    {
        auto it = columns.find(table);
        if (it == columns.end())
            it = columns.insert(table, db.table_columns(table));
        return *it;
    }

    // Writes one remote change; false when it is ignored. Only names read from the
    // database's own column list (and the fixed table list) reach the statements.
    bool apply(Database& db, const sync_protocol::IncomingChange& c)
    {
        const QString table = quoted(c.table);
        // Headquarters never points this branch elsewhere nor removes its own record: row 1
        // holds the link here, whatever id the branch has in the chain.
        const bool own_pharmacy =
            c.table == QLatin1String("pharmacies") && (c.pk == 1 || c.pk == pharmacy_id);
        if (c.op == QLatin1String("D")) {
            if (own_pharmacy)
                return false;
            db.execute(QStringLiteral("DELETE FROM ") + table + QStringLiteral(" WHERE id = ?"), {c.pk});
            return true;
        }
        if (!c.payload.is_object())
            return false;
        const QStringList& cols = table_columns(db, c.table);
        const auto kept = [&](const QString& name) {
            if (!cols.contains(name))
                return false;
            return !(own_pharmacy && (name == QLatin1String("sync_url") || name == QLatin1String("sync_token")));
        };

        if (c.op == QLatin1String("A")) {
            QStringList sets;
            QVariantList params;
            for (auto it = c.payload.begin(); it != c.payload.end(); ++it) {
                const QString name = QString::fromStdString(it.key());
                if (name == QLatin1String("id") || name == QLatin1String("pharmacy_id") || !kept(name))
                    continue;
                const auto amount = additive(it.value());
                if (!amount)
                    continue;
                sets.append(quoted(name) + QStringLiteral(" = COALESCE(") + quoted(name) + QStringLiteral(", 0) + ?"));
                params.append(*amount);
            }
            if (sets.isEmpty())
                return false;
            params.append(c.pk);
            db.execute(QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ") + sets.join(QStringLiteral(", ")) +
                           QStringLiteral(" WHERE id = ?"),
                       params);
            return true;
        }

        // "I" and "U": an upsert of the payload's columns. A replace would delete the row
        // first, and the cascades would take its lots, promotions and lines with it.
        QStringList names{QStringLiteral("id")};
        QVariantList params{c.pk};
        for (auto it = c.payload.begin(); it != c.payload.end(); ++it) {
            const QString name = QString::fromStdString(it.key());
            if (name == QLatin1String("id") || !kept(name))
                continue;
            const auto value = bindable(it.value());
            if (!value)
                return false; // a nested or out-of-range value: the change is not applied at all
            names.append(name);
            params.append(*value);
        }
        QStringList quoted_names;
        for (const QString& n : names)
            quoted_names.append(quoted(n));
        // Update first: an INSERT … ON CONFLICT would check NOT NULL columns absent from the
        // payload before seeing the row exists. Only the columns that change are written, so
        // that a price update leaves the product's search entry (and its triggers) alone.
        if (const auto current = db.fetchone(QStringLiteral("SELECT ") + quoted_names.join(QStringLiteral(", ")) +
                                                 QStringLiteral(" FROM ") + table + QStringLiteral(" WHERE id = ?"),
                                             {c.pk})) {
            QStringList updates;
            QVariantList update_params;
            for (int i = 1; i < names.size(); ++i) {
                if (same_value(current->value(i), params.at(i)))
                    continue;
                updates.append(quoted_names.at(i) + QStringLiteral(" = ?"));
                update_params.append(params.at(i));
            }
            if (!updates.isEmpty()) {
                update_params.append(c.pk);
                db.execute(QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ") +
                               updates.join(QStringLiteral(", ")) + QStringLiteral(" WHERE id = ?"),
                           update_params);
            }
            return true;
        }
        db.execute(QStringLiteral("INSERT INTO ") + table + QStringLiteral(" (") +
                       quoted_names.join(QStringLiteral(", ")) + QStringLiteral(") VALUES (") +
                       QStringList(names.size(), QStringLiteral("?")).join(QStringLiteral(", ")) +
                       QStringLiteral(")"),
                   params);
        return true;
    }
};

SyncClient::SyncClient(Database& db, QString hq_url, QString token, qint64 pharmacy_id, double timeout_seconds)
    : d(std::make_unique<Impl>()), m_db(db)
{
    hq_url = hq_url.trimmed();
    while (hq_url.endsWith(QLatin1Char('/')))
        hq_url.chop(1);
    token = token.trimmed();
    if (hq_url.isEmpty())
        throw SyncError(QStringLiteral("Aucune URL HQ configurée."));
    if (token.isEmpty())
        throw SyncError(QStringLiteral("Aucun jeton d'authentification configuré."));
    if (!net::HttpClient::is_allowed_url(hq_url))
        throw SyncError(QStringLiteral("Adresse HQ invalide : https:// est requis (http seulement vers ce poste)."));
    for (const QChar c : token)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.unicode() > 0x7e)
            throw SyncError(QStringLiteral("Le jeton d'authentification contient des caractères non permis."));
    m_url = hq_url;
    d->token = token;
    d->pharmacy_id = pharmacy_id;
    d->timeout = qMax(1, int(std::ceil(std::isfinite(timeout_seconds) ? timeout_seconds : 10.0)));
}

SyncClient::~SyncClient() = default;

namespace {

// One request: bearer token, pharmacy id, JSON body; every failure becomes a SyncError.
json request(const QString& base,
             const QString& token,
             qint64 pharmacy_id,
             int timeout,
             const QString& method,
             const QString& path,
             const std::optional<QByteArray>& body)
{
    net::HttpRequest r;
    r.method = method;
    r.url = base + path;
    r.headers.append({QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + token.toLatin1()});
    r.headers.append({QByteArrayLiteral("X-Pharmacy-Id"), QByteArray::number(pharmacy_id)});
    if (body) {
        r.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
        r.body = *body;
        r.has_body = true;
    }
    net::HttpResponse answer;
    try {
        answer = net::HttpClient(QStringLiteral("sync"), timeout).send(r);
    } catch (const net::HttpError& e) {
        throw SyncError(error_text(e, token));
    }
    try {
        return sync_protocol::parse_answer(answer.body);
    } catch (const sync_protocol::ProtocolError& e) {
        throw SyncError(e.message());
    }
}

} // namespace

QVariantMap SyncClient::ping()
{
    const json answer = request(m_url, d->token, d->pharmacy_id, d->timeout, QStringLiteral("GET"),
                                QString::fromLatin1(sync_protocol::PING_PATH), std::nullopt);
    QVariantMap out;
    for (auto it = answer.begin(); it != answer.end(); ++it) {
        const auto v = bindable(it.value());
        out.insert(QString::fromStdString(it.key()),
                   v ? *v : QVariant(QString::fromStdString(it.value().dump())));
    }
    return out;
}

qint64 SyncClient::pending_count()
{
    return m_db.scalar(QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE sent_at IS NULL")).toLongLong();
}

std::optional<QString> SyncClient::last_error()
{
    const auto row = m_db.fetchone(QStringLiteral("SELECT last_error FROM sync_outbox WHERE sent_at IS NULL AND "
                                                  "last_error IS NOT NULL ORDER BY id DESC LIMIT 1"));
    if (!row)
        return std::nullopt;
    return row->value(0).toString();
}

PushStats SyncClient::push_pending(int batch_size)
{
    const RunLock lock(m_db.db_path());
    batch_size = qMax(1, batch_size);
    PushStats stats;
    for (;;) {
        const Rows rows = m_db.fetchall(QStringLiteral("SELECT id, table_name, op, row_pk, pharmacy_id, created_at "
                                                       "FROM sync_outbox WHERE sent_at IS NULL ORDER BY id LIMIT ?"),
                                        {batch_size});
        if (rows.isEmpty())
            break;
        ++stats.rounds;
        std::vector<sync_protocol::OutgoingChange> changes;
        changes.reserve(size_t(rows.size()));
        for (const Row& row : rows) {
            sync_protocol::OutgoingChange c;
            c.table = row.value(1).toString();
            c.op = row.value(2).toString();
            c.pk = row.value(3).toLongLong();
            const qint64 owner = row.value(4).toLongLong();
            c.branch_pharmacy_id = owner != 0 ? owner : d->pharmacy_id;
            c.branch_ts = row.value(5).toString();
            if (c.op != QLatin1String("D") && sync_protocol::is_shared_table(c.table)) {
                // The row as it is now; the table name comes from the fixed list.
                const auto current = m_db.fetchone(QStringLiteral("SELECT * FROM ") + quoted(c.table) +
                                                       QStringLiteral(" WHERE id = ?"),
                                                   {c.pk});
                if (current) {
                    json payload = json::object();
                    const QStringList cols = current->columns();
                    for (int i = 0; i < cols.size(); ++i)
                        payload[cols.at(i).toStdString()] = sync_protocol::column_value(current->value(i));
                    // The token is a secret of this branch: it never leaves in clear.
                    if (c.table == QLatin1String("pharmacies") && payload.contains("sync_token"))
                        payload["sync_token"] = nullptr;
                    c.payload = std::move(payload);
                } else {
                    c.op = QStringLiteral("D");
                }
            }
            changes.push_back(std::move(c));
        }

        qint64 accepted = 0;
        try {
            const json answer =
                request(m_url, d->token, d->pharmacy_id, d->timeout, QStringLiteral("POST"),
                        QString::fromLatin1(sync_protocol::CHANGES_PATH), sync_protocol::push_body(changes));
            try {
                accepted = sync_protocol::accepted_count(answer, qint64(rows.size()));
            } catch (const sync_protocol::ProtocolError& e) {
                throw SyncError(e.message());
            }
        } catch (const SyncError& e) {
            Transaction tx(m_db);
            for (const Row& row : rows)
                m_db.execute(QStringLiteral("UPDATE sync_outbox SET attempts = attempts + 1, last_error = ? "
                                            "WHERE id = ?"),
                             {e.message().left(300), row.value(0)});
            tx.commit();
            stats.failed += int(rows.size());
            break;
        }
        if (accepted > 0) {
            Transaction tx(m_db);
            for (qint64 i = 0; i < accepted; ++i)
                m_db.execute(QStringLiteral("UPDATE sync_outbox SET sent_at = CURRENT_TIMESTAMP, last_error = NULL "
                                            "WHERE id = ?"),
                             {rows.at(qsizetype(i)).value(0)});
            tx.commit();
        }
        stats.sent += int(accepted);
        if (accepted == 0)
            break;
    }
    return stats;
}

PullStats SyncClient::pull_remote(int batch_size)
{
    const RunLock lock(m_db.db_path());
    batch_size = qMax(1, batch_size);
    PullStats stats;
    for (;;) {
        bool ok = false;
        qint64 cursor =
            m_db.scalar(QStringLiteral("SELECT value FROM sync_state WHERE key = 'pull_cursor'")).toString().toLongLong(&ok);
        if (!ok || cursor < 0)
            cursor = 0;

        const json answer = request(m_url, d->token, d->pharmacy_id, d->timeout, QStringLiteral("GET"),
                                    QString::fromLatin1(sync_protocol::CHANGES_PATH) + QLatin1Char('?') +
                                        sync_protocol::page_query(cursor, batch_size),
                                    std::nullopt);
        sync_protocol::PullPage page;
        try {
            page = sync_protocol::parse_page(answer, cursor);
        } catch (const sync_protocol::ProtocolError& e) {
            throw SyncError(e.message());
        }
        if (page.changes.empty())
            break;
        // A page that does not move the cursor would be fetched and applied again next time.
        if (page.next_cursor <= cursor)
            throw SyncError(QStringLiteral("HQ a envoyé des modifications sans avancer le curseur (%1 → %2) : "
                                           "la page n'est pas appliquée.")
                                .arg(cursor)
                                .arg(page.next_cursor));
        ++stats.rounds;

        int applied = 0;
        int ignored = 0;
        {
            Transaction tx(m_db);
            // Rows of one page may arrive children first; the keys are checked at commit.
            m_db.execute(QStringLiteral("PRAGMA defer_foreign_keys = ON"));
            // Visible to this transaction only: changes made meanwhile by other
            // connections are still captured once this page commits.
            m_db.execute(QStringLiteral("INSERT OR REPLACE INTO sync_state (key, value) VALUES ('applying_remote', '1')"));
            for (const json& record : page.changes) {
                const auto change = sync_protocol::parse_incoming(record);
                QString where;
                try {
                    if (change)
                        where = change->table + QStringLiteral(" #") + QString::number(change->pk);
                    if (change && d->apply(m_db, *change))
                        ++applied;
                    else
                        ++ignored;
                } catch (const DbError& e) {
                    throw SyncError(QStringLiteral("Modification HQ refusée par la base locale (") + where +
                                    QStringLiteral(") : ") + e.message());
                }
            }
            m_db.execute(QStringLiteral("DELETE FROM sync_state WHERE key = 'applying_remote'"));
            m_db.execute(QStringLiteral("INSERT OR REPLACE INTO sync_state (key, value) VALUES ('pull_cursor', ?)"),
                         {QString::number(page.next_cursor)});
            try {
                tx.commit();
            } catch (const DbError& e) {
                throw SyncError(QStringLiteral("Page HQ refusée par la base locale : ") + e.message());
            }
        }
        stats.applied += applied;
        stats.ignored += ignored;
        if (!page.more)
            break;
    }
    return stats;
}
