#include "services/sync_client.h"

#include "database/database.h"
#include "net/http_client.h"
#include "net/sync_protocol.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLockFile>
#include <QMutex>
#include <QScopeGuard>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <limits>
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

using sync_protocol::PageValue;

// The amount an additive change adds: a number, or text that holds a finite one.
std::optional<QVariant> additive(const PageValue& v)
{
    switch (v.kind) {
    case PageValue::Kind::Int:
        return QVariant(qlonglong(v.integer));
    case PageValue::Kind::BigUnsigned:
        return QVariant(double(v.big));
    case PageValue::Kind::Float:
        return QVariant(v.real);
    case PageValue::Kind::Text: {
        const QString text = QString::fromUtf8(v.text.data(), qsizetype(v.text.size())).trimmed();
        bool ok = false;
        const qlonglong i = text.toLongLong(&ok);
        if (ok)
            return QVariant(i);
        const double d = text.toDouble(&ok);
        if (ok && std::isfinite(d))
            return QVariant(d);
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// True when the payload value is one a statement can take: no objects, arrays or integers
// beyond 64 signed bits.
bool is_bindable(const PageValue& v)
{
    return v.kind != PageValue::Kind::Nested && v.kind != PageValue::Kind::BigUnsigned;
}

void bind_value(Statement& st, int index, const PageValue& v)
{
    switch (v.kind) {
    case PageValue::Kind::Bool:
        st.bind_int(index, v.boolean ? 1 : 0);
        break;
    case PageValue::Kind::Int:
        st.bind_int(index, v.integer);
        break;
    case PageValue::Kind::Float:
        st.bind_double(index, v.real);
        break;
    case PageValue::Kind::Text:
        st.bind_text(index, v.text);
        break;
    default:
        st.bind_null(index);
    }
}

// True when writing `incoming` over the stored column would leave the same value (numbers
// compared as numbers, text by its bytes).
bool same_value(const Statement& stored, int column, const PageValue& incoming)
{
    const Statement::Type type = stored.column_type(column);
    const bool null_in = incoming.kind == PageValue::Kind::Null;
    if (type == Statement::Type::Null || null_in)
        return type == Statement::Type::Null && null_in;
    if (type == Statement::Type::Integer || type == Statement::Type::Float) {
        switch (incoming.kind) {
        case PageValue::Kind::Bool:
            return type == Statement::Type::Integer && stored.column_int(column) == (incoming.boolean ? 1 : 0);
        case PageValue::Kind::Int:
            return type == Statement::Type::Integer ? stored.column_int(column) == incoming.integer
                                                    : stored.column_double(column) == double(incoming.integer);
        case PageValue::Kind::Float:
            return stored.column_double(column) == incoming.real;
        default:
            return false;
        }
    }
    if (type == Statement::Type::Text)
        return incoming.kind == PageValue::Kind::Text && stored.column_text(column) == incoming.text;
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
    std::unique_ptr<net::HttpClient> http;
    QString token;
    qint64 pharmacy_id = 1;
    int timeout = 10;
    // What the client needs of a table, read once per client.
    struct Table {
        QString quoted;
        std::vector<std::string> columns;                // in the table's order
        std::unordered_map<std::string_view, int> index; // views into `columns`
        int id = -1, pharmacy_id = -1, sync_url = -1, sync_token = -1;
        bool pharmacies = false;

        int column(std::string_view name) const
        {
            const auto it = index.find(name);
            return it == index.end() ? -1 : it->second;
        }
    };
    std::vector<std::unique_ptr<Table>> tables; // by index in the shared list
    StatementSet* statements = nullptr;         // those of the page being applied
    const sync_protocol::ReadPage* page = nullptr;
    // Buffers kept from one change to the next: a page applies hundreds of them.
    struct {
        std::vector<const PageValue*> by_column; // the last value given for each column
        std::vector<int> columns, changed;       // columns given, in the table's order
        std::string key;
    } scratch;

    const Table& table_of(Database& db, int index)
    {
        if (tables.empty())
            tables.resize(size_t(sync_protocol::shared_tables().size()));
        auto& slot = tables[size_t(index)];
        if (!slot) {
            const QString& name = sync_protocol::shared_tables().at(index);
            auto t = std::make_unique<Table>();
            t->quoted = quoted(name);
            Statement read(db, QStringLiteral("SELECT name FROM pragma_table_info(?)"));
            read.bind_text(1, name.toStdString());
            while (read.step())
                t->columns.emplace_back(read.column_text(0));
            for (size_t i = 0; i < t->columns.size(); ++i)
                t->index.emplace(t->columns[i], int(i));
            t->id = t->column("id");
            t->pharmacy_id = t->column("pharmacy_id");
            t->pharmacies = name == QLatin1String("pharmacies");
            if (t->pharmacies) {
                t->sync_url = t->column("sync_url");
                t->sync_token = t->column("sync_token");
            }
            slot = std::move(t);
        }
        return *slot;
    }

    // The payload's columns, each with the last value given (as a parsed document keeps
    // it), in the table's order; unknown keys, `id` and this branch's link are dropped.
    void gather(const Table& info, const sync_protocol::PageChange& c, bool own_pharmacy)
    {
        auto& by_column = scratch.by_column;
        auto& columns = scratch.columns;
        by_column.assign(info.columns.size(), nullptr);
        columns.clear();
        for (const auto* f = page->begin_fields(c); f != page->end_fields(c); ++f) {
            const int col = info.column(f->key);
            if (col < 0 || col == info.id || (own_pharmacy && (col == info.sync_url || col == info.sync_token)))
                continue;
            if (!by_column[size_t(col)])
                columns.push_back(col);
            by_column[size_t(col)] = &f->value;
        }
        std::sort(columns.begin(), columns.end());
    }

    // A statement key: what it does, its table and its columns.
    std::string& key_of(char what, int table, const std::vector<int>& columns)
    {
        std::string& key = scratch.key;
        key.assign(1, what);
        key += char(table);
        for (int col : columns) {
            key += char(col & 0xff);
            key += char(col >> 8);
        }
        return key;
    }

    QStringList column_list(const Table& info, const std::vector<int>& columns) const
    {
        QStringList out;
        for (int col : columns)
            out.append(quoted_utf8(info.columns[size_t(col)]));
        return out;
    }

    // Writes one remote change; false when it is ignored. Only names read from the
    // database's own column list (and the fixed table list) reach the statements.
    bool apply(Database& db, const sync_protocol::PageChange& c)
    {
        const Table& info = table_of(db, c.table);
        const QString& table = info.quoted;
        // Headquarters never points this branch elsewhere nor removes its own record: row 1
        // holds the link here, whatever id the branch has in the chain.
        const bool own_pharmacy = info.pharmacies && (c.pk == 1 || c.pk == pharmacy_id);
        if (c.op == 'D') {
            if (own_pharmacy)
                return false;
            Statement& remove = statements->get(key_of('D', c.table, {}), [&]() -> QString {
                return QStringLiteral("DELETE FROM ") + table + QStringLiteral(" WHERE id = ?");
            });
            remove.bind_int(1, c.pk);
            remove.run();
            return true;
        }
        if (!c.has_payload)
            return false;
        gather(info, c, own_pharmacy);
        const auto& columns = scratch.columns;
        const auto& by_column = scratch.by_column;

        if (c.op == 'A') {
            QStringList sets;
            QVariantList params;
            for (int col : columns) {
                if (col == info.pharmacy_id)
                    continue;
                const auto amount = additive(*by_column[size_t(col)]);
                if (!amount)
                    continue;
                const QString name = quoted_utf8(info.columns[size_t(col)]);
                sets.append(name + QStringLiteral(" = COALESCE(") + name + QStringLiteral(", 0) + ?"));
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
        for (int col : columns)
            if (!is_bindable(*by_column[size_t(col)]))
                return false; // a nested or out-of-range value: the change is not applied at all
        // Update first: an INSERT … ON CONFLICT would check NOT NULL columns absent from the
        // payload before seeing the row exists. Only the columns that change are written, so
        // that a price update leaves the product's search entry (and its triggers) alone.
        Statement& read = statements->get(key_of('S', c.table, columns), [&]() -> QString {
            QStringList cols = column_list(info, columns);
            cols.prepend(QStringLiteral("\"id\""));
            return QStringLiteral("SELECT ") + cols.join(QStringLiteral(", ")) + QStringLiteral(" FROM ") + table +
                   QStringLiteral(" WHERE id = ?");
        });
        read.bind_int(1, c.pk);
        if (read.step()) {
            auto& changed = scratch.changed;
            changed.clear();
            for (size_t i = 0; i < columns.size(); ++i)
                if (!same_value(read, int(i) + 1, *by_column[size_t(columns[i])]))
                    changed.push_back(columns[i]);
            read.reset();
            if (!changed.empty()) {
                Statement& write = statements->get(key_of('U', c.table, changed), [&]() -> QString {
                    return QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ") +
                           column_list(info, changed).join(QStringLiteral(" = ?, ")) +
                           QStringLiteral(" = ? WHERE id = ?");
                });
                int index = 1;
                for (int col : changed)
                    bind_value(write, index++, *by_column[size_t(col)]);
                write.bind_int(index, c.pk);
                write.run();
            }
            return true;
        }
        read.reset();
        Statement& insert = statements->get(key_of('I', c.table, columns), [&]() -> QString {
            QStringList cols = column_list(info, columns);
            cols.prepend(QStringLiteral("\"id\""));
            return QStringLiteral("INSERT INTO ") + table + QStringLiteral(" (") + cols.join(QStringLiteral(", ")) +
                   QStringLiteral(") VALUES (") + QStringList(cols.size(), QStringLiteral("?")).join(QStringLiteral(", ")) +
                   QStringLiteral(")");
        });
        insert.bind_int(1, c.pk);
        int index = 2;
        for (int col : columns)
            bind_value(insert, index++, *by_column[size_t(col)]);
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
    d->http = std::make_unique<net::HttpClient>(QStringLiteral("sync"), d->timeout);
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
                    const net::HttpClient& http,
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
        answer = transport ? transport(r) : http.send(r);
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
    const json answer = request(d->transport, m_url, d->token, d->pharmacy_id, *d->http, QStringLiteral("GET"),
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
            const json answer = request(d->transport, m_url, d->token, d->pharmacy_id, *d->http, QStringLiteral("POST"),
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

        const QByteArray answer =
            exchange(d->transport, m_url, d->token, d->pharmacy_id, *d->http, QStringLiteral("GET"),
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
            d->page = &page;
            const auto forget = qScopeGuard([this] {
                d->statements = nullptr;
                d->page = nullptr;
            });
            for (const auto& change : page.changes) {
                try {
                    if (change && d->apply(m_db, *change))
                        ++applied;
                    else
                        ++ignored;
                } catch (const DbError& e) {
                    // Only a change that was applied can fail.
                    const QString where = sync_protocol::shared_tables().at(change->table) + QStringLiteral(" #") +
                                          QString::number(change->pk);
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
