/*
 * Runs SQL on SQLite files through one connection per thread, file and access mode. A Database
 * holds a path and a key; its calls look up the calling thread's ConnSlot, open it if it is absent
 * or closed, and borrow a prepared statement from that slot's cache. A global registry of weak
 * references lets one thread close the connections of others. Transaction nesting is counted in
 * the slot, so a transaction belongs to the thread that began it. Lock waits go through
 * busy_handler and are ended by end_wait, and engine failures leave as DbError.
 */
#include "database/database.h"

#include "core/i18n.h"

#include "config.h"
#include "core/file_modes.h"
#include "database/restore_files.h"
#include "database/schema.h"

#include <QDate>
#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QElapsedTimer>
#include <QMutex>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <memory>
#include <unordered_map>
#include <vector>

bool DbError::is_constraint() const noexcept { return m_code == SQLITE_CONSTRAINT; }
// The primary code is the same for every kind of constraint; only the extended code tells a
// foreign key from, say, a unique index.
bool DbError::is_foreign_key() const noexcept { return m_extended == SQLITE_CONSTRAINT_FOREIGNKEY; }
bool DbError::is_busy() const noexcept { return m_code == SQLITE_BUSY || m_code == SQLITE_LOCKED; }

QVariant Row::value(const QString& name) const
{
    if (!m_columns)
        return {};
    // The match is case-sensitive, and when a join yields the same name twice the first column
    // wins.
    const qsizetype i = m_columns->indexOf(name);
    return i >= 0 ? m_values.at(i) : QVariant();
}

bool Row::contains(const QString& name) const { return m_columns && m_columns->contains(name); }

QVariantMap Row::toMap() const
{
    QVariantMap map;
    if (!m_columns)
        return map;
    for (qsizetype i = 0; i < m_columns->size(); ++i)
        map.insert(m_columns->at(i), m_values.value(i));
    return map;
}

namespace {

// A prepared statement kept for reuse, with its column names once a query has read them.
struct CachedStmt {
    // Owned by the cache while the entry sits in it; a Stmt that borrows the statement removes the
    // entry and owns it until it puts it back.
    sqlite3_stmt* st = nullptr;
    std::shared_ptr<const QStringList> names;
};

} // namespace

// One connection of one thread to one file, with its prepared statements.
struct ConnSlot {
    QMutex mutex;
    sqlite3* db = nullptr;
    // May be set by another thread through close_all_connections; the owner notices in thread_slot
    // and opens a new connection.
    bool closed = false;
    // Open transaction levels: 0 for none, 1 for a BEGIN, higher for savepoints inside it.
    int depth = 0;
    QHash<QString, CachedStmt> statements;

    // The caller holds mutex. Statements borrowed at this moment are not in the cache and stay
    // alive: sqlite3_close_v2 accepts that and frees the connection once the last of them is
    // finalized, which ~Stmt does when it sees closed.
    void close_locked()
    {
        for (const CachedStmt& c : std::as_const(statements))
            sqlite3_finalize(c.st);
        statements.clear();
        if (db)
            sqlite3_close_v2(db);
        db = nullptr;
        closed = true;
        depth = 0;
    }
};


namespace {

// References are weak so that the registry does not keep a finished thread's slot alive, and the
// map allows repeated keys because several threads can have the same file open.
struct Registry {
    QMutex mutex;
    std::unordered_multimap<std::string, std::weak_ptr<ConnSlot>> entries;
};

// Never destroyed: a thread that ends while the process exits still walks it from its
// thread-local destructor, after QThread::wait() has returned.
Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

// Closes this thread's connections when the thread ends.
struct ThreadStore {
    // Keyed like Database::m_key, where "ro:" marks read-only access, so one thread can hold a
    // writable and a read-only connection to the same file.
    std::unordered_map<std::string, std::shared_ptr<ConnSlot>> entries;
    ~ThreadStore()
    {
        for (auto& [path, slot] : entries) {
            QMutexLocker lock(&slot->mutex);
            if (!slot->closed)
                slot->close_locked();
        }
        // The slot lock of the loop above is already released. The order is registry first, then
        // slot, as in close_all_connections; taking them the other way round could deadlock with
        // it.
        QMutexLocker lock(&registry().mutex);
        auto& all = registry().entries;
        for (auto it = all.begin(); it != all.end();) {
            // Other threads' slots too: their flag is read under their own lock.
            const std::shared_ptr<ConnSlot> other = it->second.lock();
            bool gone = !other;
            if (other) {
                QMutexLocker other_lock(&other->mutex);
                gone = other->closed;
            }
            if (gone)
                it = all.erase(it);
            else
                ++it;
        }
    }
};

thread_local ThreadStore t_store;

// The fixed sentence that opens the message of an engine result code; SQLite's detail follows.
const char* error_sentence(int code)
{
    switch (code) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return "La base de données est verrouillée par un autre programme.";
    case SQLITE_NOTADB:
        return "Le fichier n'est pas une base de données SQLite valide.";
    case SQLITE_READONLY:
        return "La base de données est en lecture seule.";
    case SQLITE_CANTOPEN:
        return "Impossible d'ouvrir la base de données.";
    case SQLITE_CORRUPT:
        return "La base de données est endommagée.";
    case SQLITE_FULL:
        return "Le disque est plein.";
    default:
        return nullptr;
    }
}

// shown_message looks for this text at the start of a message, so french_message has to put it
// first.
const char* const OTHER_ERROR = "Erreur de base de données :";

QString french_message(int code, const QString& detail)
{
    if (const char* sentence = error_sentence(code))
        return QString::fromUtf8(sentence) + QStringLiteral(" (") + detail + u')';
    return QString::fromUtf8(OTHER_ERROR) + u' ' + detail;
}

void bind_value(sqlite3* db, sqlite3_stmt* st, int index, const QVariant& v)
{
    int rc = SQLITE_OK;
    // An invalid variant is stored as NULL as well, so callers can pass QVariant() for a missing
    // value.
    if (!v.isValid() || v.isNull()) {
        rc = sqlite3_bind_null(st, index);
    } else {
        switch (v.typeId()) {
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Char:
        case QMetaType::SChar:
        case QMetaType::UChar:
            rc = sqlite3_bind_int64(st, index, v.toLongLong());
            break;
        case QMetaType::Double:
        case QMetaType::Float:
            rc = sqlite3_bind_double(st, index, v.toDouble());
            break;
        case QMetaType::QByteArray: {
            const QByteArray b = v.toByteArray();
            // SQLITE_TRANSIENT makes SQLite take its own copy; the local byte array is gone before
            // the statement is stepped. The text cases below rely on the same.
            rc = sqlite3_bind_blob64(st, index, b.constData(), sqlite3_uint64(b.size()), SQLITE_TRANSIENT);
            break;
        }
        case QMetaType::QDate: {
            const QByteArray t = v.toDate().toString(QStringLiteral("yyyy-MM-dd")).toUtf8();
            rc = sqlite3_bind_text64(st, index, t.constData(), sqlite3_uint64(t.size()), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
            break;
        }
        case QMetaType::QDateTime: {
            // Fractions of a second are dropped and no time zone is converted: 14:05:09.750 is
            // stored as "14:05:09". The form sorts in time order and is one that SQLite's date
            // functions read.
            const QByteArray t = v.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8();
            rc = sqlite3_bind_text64(st, index, t.constData(), sqlite3_uint64(t.size()), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
            break;
        }
        default: {
            const QByteArray t = v.toString().toUtf8();
            rc = sqlite3_bind_text64(st, index, t.constData(), sqlite3_uint64(t.size()), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
            break;
        }
        }
    }
    if (rc != SQLITE_OK)
        database::throw_error(db, rc, QStringLiteral("bind"));
}

QVariant column_value(sqlite3_stmt* st, int i)
{
    switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
        return QVariant(qlonglong(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
        // The pointer is fetched before the length, because sqlite3_column_text may convert the
        // value and so change its byte count. The explicit length keeps text that contains zero
        // characters whole.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        return QVariant(QString::fromUtf8(p, sqlite3_column_bytes(st, i)));
    }
    case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
        return QVariant(QByteArray(p, sqlite3_column_bytes(st, i)));
    }
    default:
        return QVariant();
    }
}

// Waiting for another connection's lock. SQLite's own handler sleeps ever longer (up to 100 ms),
// so a writer that has waited a while keeps losing the lock to fresh ones; here every waiter
// tries again every two milliseconds, for as long as the write wait allows.
std::atomic<int> g_write_wait_ms{database::DEFAULT_WRITE_WAIT_MS};
// Guards g_notifier, which is read by whichever thread is waiting and can be replaced by another.
std::mutex g_notifier_mutex;
database::WaitNotifier g_notifier;

// The wait of the current thread. announced records that the notifier was told true and is still
// owed a false, which end_wait delivers.
struct WaitState {
    QElapsedTimer since;
    bool waiting = false;
    bool announced = false;
};
thread_local WaitState t_wait;

void notify_waiting(bool waiting)
{
    // The function is copied under the lock and called outside it, so a slow notifier holds up no
    // other thread and one that calls set_wait_notifier does not deadlock.
    database::WaitNotifier n;
    {
        std::lock_guard lock(g_notifier_mutex);
        n = g_notifier;
    }
    if (n)
        n(waiting);
}

// SQLite calls this when a lock is taken, with the number of earlier calls for the same lock.
// Returning 1 makes it try again, returning 0 makes the statement fail as busy.
int busy_handler(void*, int count)
{
    // A new lock restarts the clock, but announced is left as it is, so a statement that meets a
    // second lock does not send the notice twice.
    if (count == 0 || !t_wait.waiting) {
        t_wait.since.start();
        t_wait.waiting = true;
    }
    const qint64 elapsed = t_wait.since.elapsed();
    // With a write wait of 0 this holds on the first call, so the statement fails without
    // sleeping.
    if (elapsed >= g_write_wait_ms.load())
        return 0;
    if (!t_wait.announced && elapsed >= database::WAIT_NOTICE_MS) {
        t_wait.announced = true;
        notify_waiting(true);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(count < 5 ? 1 : 2));
    return 1;
}

// Called once a statement got its lock or gave up.
inline void end_wait()
{
    if (!t_wait.waiting)
        return;
    // The flags are cleared before the notifier runs, so if it uses the database on this thread
    // its waits start afresh.
    const bool announced = t_wait.announced;
    t_wait.waiting = false;
    t_wait.announced = false;
    if (announced)
        notify_waiting(false);
}

void exec_plain(sqlite3* db, const char* sql)
{
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    // Done before the result is looked at, because the throw below would otherwise leave the
    // waiting notice up.
    end_wait();
    if (rc != SQLITE_OK) {
        // The text is copied first, since sqlite3_free releases the buffer it comes from.
        const QString detail = err ? QString::fromUtf8(err) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_free(err);
        throw DbError(french_message(rc, detail), rc, sqlite3_extended_errcode(db));
    }
}

// Returns the calling thread's open connection for the key, or opens one. configure matters only
// when a connection is opened: a cached slot is returned as it is, whatever the flag says.
std::shared_ptr<ConnSlot> thread_slot(const std::string& key, const QString& path, bool read_only,
                                      bool configure = true)
{
    auto it = t_store.entries.find(key);
    if (it != t_store.entries.end()) {
        if (!it->second->closed)
            return it->second;
        // Closed from elsewhere: the entry is dropped so that emplace below can store the
        // replacement, which it would not do over an existing key.
        t_store.entries.erase(it);
    }
    auto slot = std::make_shared<ConnSlot>();
    // If opening throws, nothing has been added to either map yet, so the next call simply tries
    // again.
    slot->db = read_only ? database::open_read_only(path)
                         : configure ? database::open_connection(path) : database::open_unconfigured(path);
    t_store.entries.emplace(key, slot);
    QMutexLocker lock(&registry().mutex);
    registry().entries.emplace(key, slot);
    return slot;
}

std::shared_ptr<const QStringList> column_names(sqlite3_stmt* st);

// A prepared statement borrowed from the slot's cache, reset when released.
class Stmt {
public:
    Stmt(ConnSlot& slot, const QString& sql) : m_slot(slot)
    {
        auto it = slot.statements.constFind(sql);
        if (it != slot.statements.constEnd()) {
            m_st = it.value().st;
            m_names = it.value().names;
            // Taken out of the cache rather than shared: a nested query with the same text then
            // prepares its own statement instead of resetting the one still being stepped.
            slot.statements.erase(it);
            m_key = sql;
            return;
        }
        const QByteArray utf8 = sql.toUtf8();
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v3(slot.db, utf8.constData(), int(utf8.size()), SQLITE_PREPARE_PERSISTENT,
                                          &m_st, &tail);
        if (rc != SQLITE_OK)
            database::throw_error(slot.db, rc, sql);
        m_key = sql;
    }
    ~Stmt()
    {
        if (!m_st)
            return;
        // The reset ends a read that stopped before its last row, as fetchone does, so the
        // statement no longer holds its lock. Clearing the bindings frees the copied values.
        sqlite3_reset(m_st);
        sqlite3_clear_bindings(m_st);
        // The connection was closed meanwhile: nothing is kept for it.
        if (m_slot.closed) {
            sqlite3_finalize(m_st);
            return;
        }
        // At 256 entries the whole cache is emptied and this statement becomes its first new
        // entry. Statements in use elsewhere are unaffected, since borrowing removed them from the
        // cache.
        if (m_slot.statements.size() >= 256) {
            for (const CachedStmt& c : std::as_const(m_slot.statements))
                sqlite3_finalize(c.st);
            m_slot.statements.clear();
        }
        // A nested use of the same text may have returned its own copy meanwhile.
        if (m_slot.statements.contains(m_key))
            sqlite3_finalize(m_st);
        else
            m_slot.statements.insert(m_key, CachedStmt{m_st, std::move(m_names)});
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    sqlite3_stmt* get() const { return m_st; }
    sqlite3* db() const { return m_slot.db; }

    // Column names, made once per prepared statement (again if a schema change altered its columns).
    const std::shared_ptr<const QStringList>& names()
    {
        // Rows are read after a step, and it is the step that re-prepares a statement after a
        // schema change, so the count is current by then. Rows read earlier keep the list they
        // were given.
        if (!m_names || m_names->size() != sqlite3_column_count(m_st))
            m_names = column_names(m_st);
        return m_names;
    }

    void bind(const QVariantList& params)
    {
        const int expected = sqlite3_bind_parameter_count(m_st);
        // An exact match is required because SQLite would quietly treat a parameter left unbound
        // as NULL.
        if (expected != params.size())
            throw DbError(QStringLiteral("Erreur de base de données : %1 paramètres attendus, %2 fournis (%3)")
                              .arg(expected)
                              .arg(params.size())
                              .arg(m_key),
                          SQLITE_RANGE, SQLITE_RANGE);
        // SQLite numbers parameters from 1, hence the i + 1.
        for (int i = 0; i < expected; ++i)
            bind_value(m_slot.db, m_st, i + 1, params.at(i));
    }

    // Steps once; true when a row is available.
    bool step()
    {
        const int rc = sqlite3_step(m_st);
        end_wait();
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        const int code = rc;
        // The failed statement is reset before the exception leaves, so it does not stay active on
        // the connection; the result code is already saved.
        sqlite3_reset(m_st);
        database::throw_error(m_slot.db, code, m_key);
    }

private:
    ConnSlot& m_slot;
    sqlite3_stmt* m_st = nullptr;
    QString m_key;
    std::shared_ptr<const QStringList> m_names;
};

std::shared_ptr<const QStringList> column_names(sqlite3_stmt* st)
{
    // The names are copied because SQLite's own strings die with the statement. The rows of a
    // result share this one list.
    auto names = std::make_shared<QStringList>();
    const int n = sqlite3_column_count(st);
    names->reserve(n);
    for (int i = 0; i < n; ++i)
        names->append(QString::fromUtf8(sqlite3_column_name(st, i)));
    return names;
}

Row read_row(sqlite3_stmt* st, const std::shared_ptr<const QStringList>& names)
{
    QVariantList values;
    const int n = int(names->size());
    values.reserve(n);
    for (int i = 0; i < n; ++i)
        values.append(column_value(st, i));
    return Row(names, std::move(values));
}

}  // namespace

namespace database {

QString shown_message(const AppError& e)
{
    const QString& m = e.message();
    // Only the fixed sentence goes through the translation: "Le disque est plein. (detail)" is
    // split after "plein." and the rest is appended unchanged. A DbError with another wording,
    // such as the one for an interrupted restore, does not start with that sentence and is
    // translated whole below.
    if (const auto* db_error = dynamic_cast<const DbError*>(&e)) {
        const char* sentence = error_sentence(db_error->code());
        const QString fixed = QString::fromUtf8(sentence ? sentence : OTHER_ERROR);
        if (m.startsWith(fixed))
            return _(fixed) + m.mid(fixed.size()); // the engine's own detail stays as it is
    }
    return _(m);
}


void throw_error(sqlite3* db, int rc, const QString& context)
{
    // The low byte of an extended code is its primary code: 787, a foreign-key failure, gives 19,
    // which is SQLITE_CONSTRAINT. error_sentence knows primary codes only.
    const int primary = rc & 0xff;
    QString detail = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
    // Constraint errors are left without the SQL; others get at most 200 characters of it, with
    // line breaks and runs of spaces reduced to single spaces.
    if (!context.isEmpty() && primary != SQLITE_CONSTRAINT)
        detail += QStringLiteral(" — ") + context.simplified().left(200);
    throw DbError(french_message(primary, detail), primary, db ? sqlite3_extended_errcode(db) : rc);
}

// For code that works on a bare handle, outside the slot cache. The returned owner finalizes the
// statement itself, and since the length is passed the text needs no terminating zero.
RawStatement prepare_raw(sqlite3* db, QByteArrayView sql, const QString& context)
{
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &st, nullptr);
    if (rc != SQLITE_OK)
        throw_error(db, rc, context.isEmpty() ? QString::fromUtf8(sql) : context);
    return RawStatement(st, sqlite3_finalize);
}

namespace {

sqlite3* open_raw(const QString& path, int flags)
{
    sqlite3* db = nullptr;
    const QByteArray p = path.toUtf8();
    const int rc = sqlite3_open_v2(p.constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open normally still yields a handle, which carries the message and has to be
        // closed; the message is read before that.
        const QString detail = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        throw DbError(french_message(rc, detail + QStringLiteral(" — ") + path), rc, rc);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, busy_handler, nullptr);
    return db;
}

} // namespace

sqlite3* open_unconfigured(const QString& path)
{
    sqlite3* db = open_raw(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Asked for write access to a write-protected file, SQLite may open it read-only without an
    // error, so the mode has to be checked here rather than at the first write.
    if (sqlite3_db_readonly(db, "main") == 1) {
        sqlite3_close_v2(db);
        throw DbError(french_message(SQLITE_READONLY, path), SQLITE_READONLY, SQLITE_READONLY);
    }
    return db;
}

// Call it outside a transaction: SQLite ignores a change of foreign_keys inside one. The journal
// mode is recorded in the file, the other settings last only as long as the connection and are
// needed on every new one.
void configure_connection(sqlite3* db)
{
    exec_plain(db, "PRAGMA journal_mode=WAL");
    exec_plain(db, "PRAGMA foreign_keys=ON");
    // With this off, INSERT OR REPLACE does not fire delete triggers for the rows it replaces.
    exec_plain(db, "PRAGMA recursive_triggers=OFF");
    // 32 MB of page cache (the default is 2 MB): the product lists read every product, and on a large
    // catalogue a cache that holds them reads them about a sixth faster (bench/ plan figures).
    exec_plain(db, "PRAGMA cache_size=-32768");
}

sqlite3* open_connection(const QString& path)
{
    sqlite3* db = open_unconfigured(path);
    try {
        configure_connection(db);
    } catch (...) {
        // The caller never receives the handle when this throws, so it has to be closed here.
        sqlite3_close_v2(db);
        throw;
    }
    return db;
}

sqlite3* open_read_only(const QString& path)
{
    // The journal mode is left alone on this path, because changing it would write to the file.
    sqlite3* db = open_raw(path, SQLITE_OPEN_READONLY);
    try {
        exec_plain(db, "PRAGMA query_only=ON");
        exec_plain(db, "PRAGMA foreign_keys=ON");
    } catch (...) {
        sqlite3_close_v2(db);
        throw;
    }
    return db;
}

// Negative values become 0, which means no waiting at all.
void set_write_wait_ms(int ms) { g_write_wait_ms.store(qMax(0, ms)); }
int write_wait_ms() { return g_write_wait_ms.load(); }

void set_wait_notifier(WaitNotifier notifier)
{
    std::lock_guard lock(g_notifier_mutex);
    g_notifier = std::move(notifier);
}

}  // namespace database

Database::Database(const QString& path, Mode mode)
    : m_path(QFileInfo(path.isEmpty() ? config::db_path() : path).absoluteFilePath()), m_mode(mode)
{
    // The path is absolute by now, so a relative and an absolute spelling of the same file share
    // one key and one connection per thread.
    m_key = (mode == Mode::ReadOnly ? QStringLiteral("ro:") : QString()) + m_path;
    m_key_utf8 = m_key.toStdString();
    if (mode == Mode::ReadOnly) {
        if (!QFileInfo(m_path).isFile())
            throw DbError(french_message(SQLITE_CANTOPEN, QStringLiteral("fichier introuvable — ") + m_path),
                          SQLITE_CANTOPEN, SQLITE_CANTOPEN);
        // Opened now so that a failure shows in the constructor. The restore and schema steps
        // below can write and are skipped for read-only access.
        conn();
        return;
    }
    // Half-way through a restore the file under this name may be missing or about to be replaced:
    // never create or use one then (the program offers to finish or undo the restore first).
    const restore_files::Leftovers left = restore_files::detect(m_path);
    if (left.interrupted())
        throw DbError(QStringLiteral("Une restauration de sauvegarde a été interrompue (") +
                          (left.staging.isEmpty() ? left.kept : left.staging) +
                          QStringLiteral("). Lancez Apothix pour la terminer ou l'annuler ; rien n'a été modifié."),
                      SQLITE_CANTOPEN, SQLITE_CANTOPEN);
    // A new file is owner-only from the start; its -wal and -shm take the same mode.
    if (!QFileInfo::exists(m_path))
        file_modes::create_private_file(m_path);
    // The file is identified before anything is written to it, the journal mode included: another
    // program's file or a newer version's stays byte for byte as it was.
    auto slot = thread_slot(m_key_utf8, m_path, false, /*configure=*/false);
    try {
        const schema::Inspection found = schema::inspect(slot->db);
        schema::refuse(found, m_path);
        database::configure_connection(slot->db);
        // The unconfigured slot is already cached under this key, so the schema code, working
        // through *this, gets this same connection and not a second one.
        m_upgraded = schema::bring_up_to_date(*this, found.current() ? &found : nullptr);
    } catch (...) {
        // Removes the half-prepared connection from use; otherwise this thread would be handed it
        // again for the same key.
        close_all_connections();
        throw;
    }
}

// Closes nothing: connections belong to their threads and stay open for the next Database on the
// same path until they are closed explicitly or the thread ends.
Database::~Database() = default;

std::shared_ptr<ConnSlot> Database::slot() { return thread_slot(m_key_utf8, m_path, m_mode == Mode::ReadOnly); }

sqlite3* Database::conn() { return slot()->db; }

int Database::transaction_depth() { return slot()->depth; }

ExecResult Database::execute(const QString& sql, const QVariantList& params)
{
    // Declared before the Stmt, which holds only a reference to it, so the slot outlives the
    // statement. The other query methods keep the same order.
    auto slot = this->slot();
    Stmt st(*slot, sql);
    st.bind(params);
    // Rows, for example from a RETURNING clause, are discarded, but the statement has to be
    // stepped to its end to complete.
    while (st.step()) {
    }
    ExecResult r;
    // Both figures belong to the connection: after an UPDATE, lastrowid is still the id of an
    // earlier insert, and after a CREATE TABLE, rowcount is that of an earlier change.
    r.lastrowid = sqlite3_last_insert_rowid(slot->db);
    r.rowcount = sqlite3_changes(slot->db);
    return r;
}

Rows Database::fetchall(const QString& sql, const QVariantList& params)
{
    auto slot = this->slot();
    Stmt st(*slot, sql);
    st.bind(params);
    Rows rows;
    // The whole result is in memory before the method returns, so callers can run other
    // statements, even the same one, while they loop over it.
    while (st.step())
        rows.append(read_row(st.get(), st.names()));
    return rows;
}

std::optional<Row> Database::fetchone(const QString& sql, const QVariantList& params)
{
    auto slot = this->slot();
    Stmt st(*slot, sql);
    st.bind(params);
    if (!st.step())
        return std::nullopt;
    return read_row(st.get(), st.names());
}

QVariant Database::scalar(const QString& sql, const QVariantList& params)
{
    auto slot = this->slot();
    Stmt st(*slot, sql);
    st.bind(params);
    // No row and a NULL value both give an invalid variant; a caller that must tell them apart
    // needs fetchone.
    if (!st.step() || sqlite3_column_count(st.get()) == 0)
        return {};
    return column_value(st.get(), 0);
}

// Runs every statement of the script, whereas execute prepares only the first one in its text.
void Database::executescript(const QString& sql) { exec_plain(conn(), sql.toUtf8().constData()); }

void Database::log(const QVariant& user_id, const QString& action, const QString& details)
{
    // Inside a caller's transaction the entry is part of it and disappears if that is rolled back.
    execute(QStringLiteral("INSERT INTO activity_log (user_id, action, details) VALUES (?, ?, ?)"),
            {user_id, action, details.isNull() ? QString(QStringLiteral("")) : details});
}

// Reaches the connections of every thread under this key; those of the other access mode have
// another key and stay open. Uncommitted work on them is lost. The threads keep their closed slots
// and reconnect at their next call.
void Database::close_all_connections()
{
    const std::string& key = m_key_utf8;
    QMutexLocker lock(&registry().mutex);
    auto range = registry().entries.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        if (auto slot = it->second.lock()) {
            QMutexLocker slotLock(&slot->mutex);
            if (!slot->closed)
                slot->close_locked();
        }
    }
    registry().entries.erase(key);
}

void Database::close_thread_connection()
{
    const std::string& key = m_key_utf8;
    auto it = t_store.entries.find(key);
    if (it == t_store.entries.end())
        return;
    {
        QMutexLocker lock(&it->second->mutex);
        if (!it->second->closed)
            it->second->close_locked();
    }
    // The lock scope has ended by now, because erasing may free the slot together with its mutex.
    // The weak reference left in the registry is dropped when a thread ends or
    // close_all_connections runs.
    t_store.entries.erase(it);
}

QStringList Database::table_columns(const QString& table)
{
    QStringList cols;
    for (const Row& r : fetchall(QStringLiteral("SELECT name FROM pragma_table_info(?)"), {table}))
        cols.append(r.value(0).toString());
    return cols;
}

bool Database::table_exists(const QString& table)
{
    return scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?"), {table})
               .toInt() > 0;
}

// ---- Statement ----------------------------------------------------------------------------

struct Statement::Impl {
    // Has to stay before st: st is built from *slot and must be destroyed first.
    std::shared_ptr<ConnSlot> slot;
    Stmt st;
    Impl(std::shared_ptr<ConnSlot> s, const QString& sql) : slot(std::move(s)), st(*slot, sql) {}

    void check(int rc)
    {
        if (rc != SQLITE_OK)
            database::throw_error(st.db(), rc, QStringLiteral("bind"));
    }
};

// Tied to the constructing thread's connection, and its text is prepared right away, so an SQL
// error is thrown here.
Statement::Statement(Database& db, const QString& sql) : d(std::make_unique<Impl>(db.slot(), sql)) {}

Statement::~Statement() = default;

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(d->st.get()); }

// Parameters count from 1. Binding to a statement that was stepped and not reset is refused by
// SQLite and throws, so reset comes first; this holds for the other bind methods too.
void Statement::bind_null(int index) { d->check(sqlite3_bind_null(d->st.get(), index)); }

void Statement::bind_int(int index, qint64 value) { d->check(sqlite3_bind_int64(d->st.get(), index, value)); }

void Statement::bind_double(int index, double value) { d->check(sqlite3_bind_double(d->st.get(), index, value)); }

void Statement::bind_text(int index, std::string_view utf8)
{
    // A view with a null data pointer binds NULL, not an empty text, so what column_text returns
    // for NULL can be written back as NULL.
    d->check(sqlite3_bind_text64(d->st.get(), index, utf8.data(), sqlite3_uint64(utf8.size()), SQLITE_TRANSIENT,
                                 SQLITE_UTF8));
}

void Statement::bind(int index, const QVariant& value) { bind_value(d->st.db(), d->st.get(), index, value); }

bool Statement::step() { return d->st.step(); }

ExecResult Statement::run()
{
    while (d->st.step()) {
    }
    ExecResult r;
    r.lastrowid = sqlite3_last_insert_rowid(d->st.db());
    r.rowcount = sqlite3_changes(d->st.db());
    // Makes the statement ready for the next bind and run. A failing step has already reset it
    // before throwing.
    sqlite3_reset(d->st.get());
    return r;
}

// Bound values survive a reset, so a parameter that is not bound again keeps its previous value.
void Statement::reset() { sqlite3_reset(d->st.get()); }

int Statement::column_count() const { return sqlite3_column_count(d->st.get()); }

const char* Statement::column_name(int column) const { return sqlite3_column_name(d->st.get(), column); }

// Ask before column_text or column_blob: once SQLite has converted a value, the type it reports is
// undefined.
Statement::Type Statement::column_type(int column) const
{
    switch (sqlite3_column_type(d->st.get(), column)) {
    case SQLITE_INTEGER:
        return Type::Integer;
    case SQLITE_FLOAT:
        return Type::Float;
    case SQLITE_TEXT:
        return Type::Text;
    case SQLITE_BLOB:
        return Type::Blob;
    default:
        return Type::Null;
    }
}

// SQLite converts what it finds, and NULL reads as 0, so column_type is needed to tell the two
// apart.
qint64 Statement::column_int(int column) const { return sqlite3_column_int64(d->st.get(), column); }

double Statement::column_double(int column) const { return sqlite3_column_double(d->st.get(), column); }

// The view points into SQLite's memory and dies with the next step or reset, or when the value is
// converted; copy it to keep it. NULL and an empty text both give an empty view.
std::string_view Statement::column_text(int column) const
{
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(d->st.get(), column));
    return p ? std::string_view(p, size_t(sqlite3_column_bytes(d->st.get(), column))) : std::string_view();
}

QByteArrayView Statement::column_blob(int column) const
{
    const auto* p = static_cast<const char*>(sqlite3_column_blob(d->st.get(), column));
    return p ? QByteArrayView(p, sqlite3_column_bytes(d->st.get(), column)) : QByteArrayView();
}

QVariant Statement::column(int column) const { return column_value(d->st.get(), column); }

// ---- Transaction --------------------------------------------------------------------------

Transaction::Transaction(Database& db) : m_db(&db)
{
    auto slot = db.slot();
    // BEGIN IMMEDIATE takes the write lock now, so any waiting happens here; a transaction that
    // started by reading could be refused the lock at its first write, midway through its work.
    if (slot->depth == 0)
        exec_plain(slot->db, "BEGIN IMMEDIATE");
    else
        exec_plain(slot->db, QByteArray("SAVEPOINT apx_sp" + QByteArray::number(slot->depth)).constData());
    // Counted only after the SQL succeeded. The outermost transaction gets 1; the next opens
    // apx_sp1 and gets 2, which is why commit and rollback name the savepoint m_depth - 1.
    m_depth = ++slot->depth;
}

Transaction::Transaction(Transaction&& other) noexcept
    : m_db(other.m_db), m_depth(other.m_depth), m_done(other.m_done)
{
    // The moved-from object counts as finished, so its destructor does not roll back what the new
    // owner still holds.
    other.m_done = true;
}

Transaction::~Transaction()
{
    if (!m_done) {
        // An exception leaving a destructor would end the program, so a failed rollback is
        // swallowed here; callers who need to know call rollback themselves.
        try {
            rollback();
        } catch (...) {
        }
    }
}

void Transaction::commit()
{
    if (m_done)
        return;
    auto slot = m_db->slot();
    if (m_depth == 1)
        exec_plain(slot->db, "COMMIT");
    else
        exec_plain(slot->db, QByteArray("RELEASE apx_sp" + QByteArray::number(m_depth - 1)).constData());
    // Reached only when the SQL succeeded: if COMMIT throws, m_done stays false and the destructor
    // still rolls back. Assigning the level, rather than subtracting one, also drops inner levels
    // that were still counted.
    slot->depth = m_depth - 1;
    m_done = true;
}

void Transaction::rollback()
{
    if (m_done)
        return;
    // Set before any SQL, so a rollback that throws is not tried again by the destructor.
    m_done = true;
    auto slot = m_db->slot();
    slot->depth = m_depth - 1;
    // Some errors, a full disk for one, can make SQLite end the whole transaction itself; a
    // ROLLBACK sent after that would fail for want of a transaction.
    if (sqlite3_get_autocommit(slot->db))
        return;  // the engine already rolled everything back
    if (m_depth == 1) {
        exec_plain(slot->db, "ROLLBACK");
    } else {
        const QByteArray name = "apx_sp" + QByteArray::number(m_depth - 1);
        // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE has to follow.
        // At m_depth 3 both act on apx_sp2 and the two outer levels stay open.
        exec_plain(slot->db, QByteArray("ROLLBACK TO " + name + "; RELEASE " + name).constData());
    }
}
