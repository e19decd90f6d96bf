#include "services/sync_client.h"

#include "database/database.h"
#include "net/http_client.h"
#include "net/sync_protocol.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <limits>
#include <QLockFile>
#include <QMutex>
#include <QScopeGuard>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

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

// The lock that keeps other processes out. On Linux an advisory lock on a file that stays
// beside the database: taken without writing to the disk, and released by the system when
// the holder dies, so that a crash leaves no stale lock behind.
class ProcessLock {
public:
    explicit ProcessLock(const QString& path)
    {
#ifdef Q_OS_WIN
        m_file = std::make_unique<QLockFile>(path);
        m_file->setStaleLockTime(0); // a long run is never taken for a stale one; a dead owner is
        m_locked = m_file->tryLock(0);
#else
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        m_locked = m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
#endif
    }
    ~ProcessLock()
    {
#ifndef Q_OS_WIN
        if (m_fd >= 0)
            ::close(m_fd); // releases the lock
#endif
    }
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;
    bool locked() const { return m_locked; }

private:
    bool m_locked = false;
#ifdef Q_OS_WIN
    std::unique_ptr<QLockFile> m_file;
#else
    int m_fd = -1;
#endif
};

// Runs in progress in this process, by database file; the thread holding one may nest.
struct Holder {
    Qt::HANDLE thread = nullptr;
    int depth = 0;
    std::shared_ptr<ProcessLock> file;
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
    auto file = std::make_unique<ProcessLock>(d->key + QStringLiteral(".sync-lock"));
    if (!file->locked())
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

// True when the payload value is one a statement can take: no objects, arrays or integers
// beyond 64 signed bits.
bool is_bindable(const json& v)
{
    switch (v.type()) {
    case json::value_t::null:
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_float:
    case json::value_t::string:
        return true;
    case json::value_t::number_unsigned:
        return v.get<quint64>() <= quint64(std::numeric_limits<qint64>::max());
    default:
        return false;
    }
}

void bind_json(Statement& st, int index, const json& v)
{
    switch (v.type()) {
    case json::value_t::boolean:
        st.bind_int(index, v.get<bool>() ? 1 : 0);
        break;
    case json::value_t::number_integer:
        st.bind_int(index, v.get<qint64>());
        break;
    case json::value_t::number_unsigned:
        st.bind_int(index, qint64(v.get<quint64>()));
        break;
    case json::value_t::number_float:
        st.bind_double(index, v.get<double>());
        break;
    case json::value_t::string:
        st.bind_text(index, v.get_ref<const std::string&>());
        break;
    default:
        st.bind_null(index);
    }
}

// True when writing `incoming` over the stored column would leave the same value (numbers
// compared as numbers, text by its bytes).
bool same_value(const Statement& stored, int column, const json& incoming)
{
    const Statement::Type type = stored.column_type(column);
    if (type == Statement::Type::Null || incoming.is_null())
        return type == Statement::Type::Null && incoming.is_null();
    if (type == Statement::Type::Integer || type == Statement::Type::Float) {
        if (incoming.is_boolean())
            return type == Statement::Type::Integer && stored.column_int(column) == (incoming.get<bool>() ? 1 : 0);
        if (!incoming.is_number())
            return false;
        if (type == Statement::Type::Integer && incoming.is_number_integer())
            return incoming.is_number_unsigned() ? stored.column_int(column) >= 0 &&
                                                       quint64(stored.column_int(column)) == incoming.get<quint64>()
                                                 : stored.column_int(column) == incoming.get<qint64>();
        return stored.column_double(column) == incoming.get<double>();
    }
    if (type == Statement::Type::Text)
        return incoming.is_string() && stored.column_text(column) == incoming.get_ref<const std::string&>();
    return false;
}

QString quoted_utf8(std::string_view identifier)
{
    return quoted(QString::fromUtf8(identifier.data(), qsizetype(identifier.size())));
}

// Statements of one run, by a key naming what they do; given back to the connection's cache
// when the run's scope ends, before its transaction does.
class StatementSet {
public:
    explicit StatementSet(Database& db) : m_db(db) {}

    template <typename MakeSql>
    Statement& get(const std::string& key, MakeSql&& make_sql)
    {
        // A lambda returning a QStringBuilder would hand back references to its own temporaries.
        static_assert(std::is_same_v<decltype(make_sql()), QString>);
        auto it = m_statements.find(key);
        if (it == m_statements.end())
            it = m_statements.emplace(key, std::make_unique<Statement>(m_db, make_sql())).first;
        return *it->second;
    }

private:
    Database& m_db;
    std::unordered_map<std::string, std::unique_ptr<Statement>> m_statements;
};

} // namespace

struct SyncClient::Impl {
    Transport transport;
    QString token;
    qint64 pharmacy_id = 1;
    int timeout = 10;
    // What the client needs of a table, read once per client.
    struct Table {
        QString quoted;
        std::string name;
        QStringList columns;
        std::unordered_set<std::string> column_set;
    };
    QHash<QString, Table> tables;
    StatementSet* statements = nullptr; // those of the page being applied
    struct {
        std::vector<const std::string*> names;
        std::vector<const json*> values;
        std::vector<size_t> all, changed;
        std::string key, changed_key;
    } scratch;

    const Table& table_of(Database& db, const QString& name)
    {
        auto it = tables.find(name);
        if (it == tables.end()) {
            Table t;
            t.quoted = quoted(name);
            t.name = name.toStdString();
            t.columns = db.table_columns(name);
            for (const QString& column : std::as_const(t.columns))
                t.column_set.insert(column.toStdString());
            it = tables.insert(name, std::move(t));
        }
        return *it;
    }

    // Writes one remote change; false when it is ignored. Only names read from the
    // database's own column list (and the fixed table list) reach the statements.
    bool apply(Database& db, const sync_protocol::IncomingChange& c)
    {
        const Table& info = table_of(db, c.table);
        const QString& table = info.quoted;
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
        const QStringList& cols = info.columns;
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
        const std::unordered_set<std::string>& known = info.column_set;
        // Buffers kept from one change to the next: a page applies hundreds of them.
        auto& names = scratch.names;
        auto& values = scratch.values;
        auto& all = scratch.all;
        auto& changed = scratch.changed;
        std::string& key = scratch.key;
        names.clear();
        values.clear();
        all.clear();
        changed.clear();
        // "?" becomes what the statement does: S(elect), I(nsert); U(pdate) names the changed columns.
        key.assign("?\x1e");
        key += info.name;
        for (auto it = c.payload.begin(); it != c.payload.end(); ++it) {
            const std::string& name = it.key();
            if (name == "id" || !known.count(name) || (own_pharmacy && (name == "sync_url" || name == "sync_token")))
                continue;
            if (!is_bindable(it.value()))
                return false; // a nested or out-of-range value: the change is not applied at all
            all.push_back(names.size());
            names.push_back(&name);
            values.push_back(&it.value());
            key += '\x1f';
            key += name;
        }
        const auto column_list = [&](const std::vector<size_t>& which) {
            QStringList out;
            for (size_t i : which)
                out.append(quoted_utf8(*names[i]));
            return out;
        };
        // Update first: an INSERT … ON CONFLICT would check NOT NULL columns absent from the
        // payload before seeing the row exists. Only the columns that change are written, so
        // that a price update leaves the product's search entry (and its triggers) alone.
        key[0] = 'S';
        Statement& read = statements->get(key, [&]() -> QString {
            QStringList cols = column_list(all);
            cols.prepend(QStringLiteral("\"id\""));
            return QStringLiteral("SELECT ") + cols.join(QStringLiteral(", ")) + QStringLiteral(" FROM ") + table +
                   QStringLiteral(" WHERE id = ?");
        });
        read.bind_int(1, c.pk);
        if (read.step()) {
            std::string& changed_key = scratch.changed_key;
            changed_key.assign("U\x1e");
            changed_key += info.name;
            for (size_t i = 0; i < names.size(); ++i) {
                if (same_value(read, int(i) + 1, *values[i]))
                    continue;
                changed.push_back(i);
                changed_key += '\x1f';
                changed_key += *names[i];
            }
            read.reset();
            if (!changed.empty()) {
                Statement& write = statements->get(changed_key, [&]() -> QString {
                    return QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ") +
                           column_list(changed).join(QStringLiteral(" = ?, ")) + QStringLiteral(" = ? WHERE id = ?");
                });
                int index = 1;
                for (size_t i : changed)
                    bind_json(write, index++, *values[i]);
                write.bind_int(index, c.pk);
                write.run();
            }
            return true;
        }
        read.reset();
        key[0] = 'I';
        Statement& insert = statements->get(key, [&]() -> QString {
            QStringList cols = column_list(all);
            cols.prepend(QStringLiteral("\"id\""));
            return QStringLiteral("INSERT INTO ") + table + QStringLiteral(" (") + cols.join(QStringLiteral(", ")) +
                   QStringLiteral(") VALUES (") + QStringList(cols.size(), QStringLiteral("?")).join(QStringLiteral(", ")) +
                   QStringLiteral(")");
        });
        insert.bind_int(1, c.pk);
        for (size_t i = 0; i < values.size(); ++i)
            bind_json(insert, int(i) + 2, *values[i]);
        insert.run();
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

void SyncClient::set_transport(Transport transport) { d->transport = std::move(transport); }

namespace {

// One request: bearer token, pharmacy id, JSON body; the answer's body. Every failure
// becomes a SyncError.
QByteArray exchange(const SyncClient::Transport& transport,
             const QString& base,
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
        answer = transport ? transport(r) : net::HttpClient(QStringLiteral("sync"), timeout).send(r);
    } catch (const net::HttpError& e) {
        throw SyncError(error_text(e, token));
    }
    return std::move(answer.body);
}

// The same, the answer read as a JSON object.
template <typename... Args>
json request(Args&&... args)
{
    const QByteArray body = exchange(std::forward<Args>(args)...);
    try {
        return sync_protocol::parse_answer(body);
    } catch (const sync_protocol::ProtocolError& e) {
        throw SyncError(e.message());
    }
}

} // namespace

QVariantMap SyncClient::ping()
{
    const json answer = request(d->transport, m_url, d->token, d->pharmacy_id, d->timeout, QStringLiteral("GET"),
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

qint64 sync_client::pending_count_capped(Database& db, qint64 cap)
{
    return db
        .scalar(QStringLiteral("SELECT COUNT(*) FROM (SELECT 1 FROM sync_outbox WHERE sent_at IS NULL LIMIT ?)"),
                {std::max<qint64>(0, cap) + 1})
        .toLongLong();
}

std::optional<QString> SyncClient::last_error()
{
    const auto row = m_db.fetchone(QStringLiteral("SELECT last_error FROM sync_outbox WHERE sent_at IS NULL AND "
                                                  "last_error IS NOT NULL ORDER BY id DESC LIMIT 1"));
    if (!row)
        return std::nullopt;
    return row->value(0).toString();
}

namespace {

// Outbox rows are marked by id lists of at most this many parameters per statement.
constexpr size_t IDS_PER_STATEMENT = 500;

// Runs `head` + "(?, …)" over ids[0, count), after the parameters `bind_first` binds.
template <typename BindFirst>
void for_id_lists(Database& db, const QString& head, const std::vector<qint64>& ids, size_t count, int first,
                  BindFirst&& bind_first)
{
    for (size_t from = 0; from < count; from += IDS_PER_STATEMENT) {
        const size_t n = std::min(IDS_PER_STATEMENT, count - from);
        Statement st(db, head + QStringLiteral("(") + QStringList(qsizetype(n), QStringLiteral("?")).join(QLatin1Char(',')) +
                             QStringLiteral(")"));
        bind_first(st);
        for (size_t i = 0; i < n; ++i)
            st.bind_int(first + int(i), ids[from + i]);
        st.run();
    }
}

// The row as it is now, as a change's payload: the table name comes from the fixed list.
void write_payload(sync_protocol::BodyWriter& body, Statement& row, bool pharmacies)
{
    body.begin_payload();
    for (int i = 0; i < row.column_count(); ++i) {
        const std::string_view name = row.column_name(i);
        // The token is a secret of this branch: it never leaves in clear.
        if (pharmacies && name == "sync_token") {
            body.null_value(name);
            continue;
        }
        switch (row.column_type(i)) {
        case Statement::Type::Integer:
            body.int_value(name, row.column_int(i));
            break;
        case Statement::Type::Float:
            body.double_value(name, row.column_double(i));
            break;
        case Statement::Type::Text:
            body.text_value(name, row.column_text(i));
            break;
        case Statement::Type::Blob:
            body.blob_value(name, row.column_blob(i));
            break;
        case Statement::Type::Null:
            body.null_value(name);
            break;
        }
    }
    body.end_payload();
}

} // namespace

PushStats SyncClient::push_pending(int batch_size)
{
    const RunLock lock(m_db.db_path());
    batch_size = qMax(1, batch_size);
    PushStats stats;
    // Every statement is reset before a request leaves: no read stays open across the network.
    StatementSet statements(m_db);
    Statement& pending = statements.get("pending", [] {
        return QStringLiteral("SELECT id, table_name, op, row_pk, pharmacy_id, created_at "
                              "FROM sync_outbox WHERE sent_at IS NULL ORDER BY id LIMIT ?");
    });
    // By table name: its current-row statement, or none for a table that does not travel.
    std::vector<std::pair<std::string, Statement*>> row_reads;
    const auto row_read = [&](std::string_view table) -> Statement* {
        for (const auto& [name, st] : row_reads)
            if (name == table)
                return st;
        const std::string name(table);
        Statement* st = nullptr;
        if (sync_protocol::is_shared_table(QString::fromStdString(name)))
            st = &statements.get("row\x1e" + name, [&]() -> QString {
                return QStringLiteral("SELECT * FROM ") + quoted_utf8(name) + QStringLiteral(" WHERE id = ?");
            });
        row_reads.emplace_back(name, st);
        return st;
    };
    for (;;) {
        std::vector<qint64> ids;
        sync_protocol::BodyWriter body;
        pending.bind_int(1, batch_size);
        while (pending.step()) {
            // Views into the outbox row: valid until the next step of `pending`.
            ids.push_back(pending.column_int(0));
            const std::string_view table = pending.column_text(1);
            const std::string_view op = pending.column_text(2);
            const qint64 pk = pending.column_int(3);
            const qint64 owner = pending.column_int(4);
            const qint64 branch = owner != 0 ? owner : d->pharmacy_id;
            const std::string_view ts = pending.column_text(5);
            Statement* read = op == "D" ? nullptr : row_read(table);
            if (!read) {
                body.begin_change(table, op, pk, branch, ts);
                body.no_payload();
                body.end_change();
                continue;
            }
            Statement& row = *read;
            row.bind_int(1, pk);
            if (row.step()) {
                body.begin_change(table, op, pk, branch, ts);
                write_payload(body, row, table == "pharmacies");
            } else {
                body.begin_change(table, "D", pk, branch, ts);
                body.no_payload();
            }
            body.end_change();
            row.reset();
        }
        pending.reset();
        if (ids.empty())
            break;
        ++stats.rounds;

        qint64 accepted = 0;
        try {
            const json answer = request(d->transport, m_url, d->token, d->pharmacy_id, d->timeout, QStringLiteral("POST"),
                                        QString::fromLatin1(sync_protocol::CHANGES_PATH), body.finish());
            try {
                accepted = sync_protocol::accepted_count(answer, qint64(ids.size()));
            } catch (const sync_protocol::ProtocolError& e) {
                throw SyncError(e.message());
            }
        } catch (const SyncError& e) {
            const QString message = e.message().left(300);
            Transaction tx(m_db);
            for_id_lists(m_db, QStringLiteral("UPDATE sync_outbox SET attempts = attempts + 1, last_error = ? WHERE id IN "),
                         ids, ids.size(), 2, [&](Statement& st) { st.bind_text(1, message.toStdString()); });
            tx.commit();
            stats.failed += int(ids.size());
            break;
        }
        if (accepted > 0) {
            Transaction tx(m_db);
            for_id_lists(m_db,
                         QStringLiteral("UPDATE sync_outbox SET sent_at = CURRENT_TIMESTAMP, last_error = NULL WHERE id IN "),
                         ids, size_t(accepted), 1, [](Statement&) {});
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

        const QByteArray answer = exchange(d->transport, m_url, d->token, d->pharmacy_id, d->timeout,
                                           QStringLiteral("GET"),
                                           QString::fromLatin1(sync_protocol::CHANGES_PATH) + QLatin1Char('?') +
                                               sync_protocol::page_query(cursor, batch_size),
                                           std::nullopt);
        sync_protocol::ReadPage page;
        try {
            page = sync_protocol::read_page(answer, cursor);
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
            // Declared after the transaction: its statements are given back before it ends.
            StatementSet statements(m_db);
            d->statements = &statements;
            const auto forget = qScopeGuard([this] { d->statements = nullptr; });
            for (const auto& change : page.changes) {
                try {
                    if (change && d->apply(m_db, *change))
                        ++applied;
                    else
                        ++ignored;
                } catch (const DbError& e) {
                    // Only a change that was applied can fail.
                    const QString where = change->table + QStringLiteral(" #") + QString::number(change->pk);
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
