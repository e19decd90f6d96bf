#pragma once

#include "core/errors.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QByteArrayView>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;
struct ConnSlot;

/// One result record, addressable by position and by column name.
class Row {
public:
    Row() = default;
    Row(std::shared_ptr<const QStringList> columns, QVariantList values)
        : m_columns(std::move(columns)), m_values(std::move(values)) {}

    int size() const { return int(m_values.size()); }
    bool isEmpty() const { return m_values.isEmpty(); }
    QVariant operator[](int i) const { return value(i); }
    QVariant operator[](const QString& name) const { return value(name); }
    QVariant operator[](const char* name) const { return value(QString::fromUtf8(name)); }
    QVariant value(int i) const { return i >= 0 && i < m_values.size() ? m_values.at(i) : QVariant(); }
    QVariant value(const QString& name) const;
    bool contains(const QString& name) const;
    QStringList columns() const { return m_columns ? *m_columns : QStringList(); }
    const QVariantList& values() const { return m_values; }
    QVariantMap toMap() const;

private:
    std::shared_ptr<const QStringList> m_columns;
    QVariantList m_values;
};
using Rows = QList<Row>;

/// What a write statement left: the new row's id and the number of rows changed.
struct ExecResult {
    qint64 lastrowid = 0;
    int rowcount = 0;
};

class Database;

/// Scoped transaction: BEGIN IMMEDIATE at the outermost level, a SAVEPOINT when nested.
/// Rolls back in its destructor unless commit() ran. Move-only.
class Transaction {
public:
    explicit Transaction(Database& db);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    void commit();
    void rollback();
    bool nested() const { return m_depth > 1; }

private:
    Database* m_db;
    int m_depth = 0;
    bool m_done = false;
};

/// The one access object to the SQLite file. Every thread gets its own connection,
/// opened on first use and closed when the thread ends.
class Database {
public:
    enum class Mode {
        Upgrade,  ///< read-write; the file is created when missing and brought to the current schema
        ReadOnly, ///< reads only, nothing upgraded or created (diagnosis)
    };
    /// Opens the file (the program's database when `path` is empty). Throws DbError, and
    /// schema::SchemaRefused for another program's file or a newer version's (left untouched).
    explicit Database(const QString& path = QString(), Mode mode = Mode::Upgrade);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const QString& db_path() const { return m_path; }
    bool read_only() const { return m_mode == Mode::ReadOnly; }
    /// True when opening this object upgraded the file (false when it was already current).
    bool upgraded() const { return m_upgraded; }

    /// Runs one parameterised statement; commits at once unless a Transaction is open.
    ExecResult execute(const QString& sql, const QVariantList& params = {});
    /// Runs a query and returns every record.
    Rows fetchall(const QString& sql, const QVariantList& params = {});
    /// Runs a query and returns the first record, or nothing.
    std::optional<Row> fetchone(const QString& sql, const QVariantList& params = {});
    /// The first column of the first record, or a null value.
    QVariant scalar(const QString& sql, const QVariantList& params = {});
    /// Runs several statements without parameters (schema scripts).
    void executescript(const QString& sql);
    /// Appends one activity-journal row.
    void log(const QVariant& user_id, const QString& action, const QString& details = QString());

    /// The calling thread's connection, opened first if needed.
    sqlite3* conn();
    /// Depth of the calling thread's open Transaction scopes (0 = autocommit).
    int transaction_depth();

    /// Closes every connection of this file in every thread; the next use reopens.
    /// Callers make sure no other thread is using the database at that moment.
    void close_all_connections();
    /// Closes the calling thread's connection only.
    void close_thread_connection();

    /// Column names of a table as the database reports them.
    QStringList table_columns(const QString& table);
    /// True when the schema catalogue holds a table of that name.
    bool table_exists(const QString& table);

private:
    friend class Transaction;
    friend class Statement;
    std::shared_ptr<ConnSlot> slot();
    QString m_path;
    QString m_key;
    std::string m_key_utf8;
    Mode m_mode = Mode::Upgrade;
    bool m_upgraded = false;
};

/// One prepared statement of the calling thread's connection, for loops that run the same
/// statement many times: typed binds and reads, no rows built. Taken from the connection's
/// statement cache and given back when destroyed; waits for locks and throws DbError as
/// execute() does. Used on the thread that made it only.
class Statement {
public:
    enum class Type { Integer, Float, Text, Blob, Null };

    Statement(Database& db, const QString& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    /// Parameters are numbered from 1.
    int parameter_count() const;
    void bind_null(int index);
    void bind_int(int index, qint64 value);
    void bind_double(int index, double value);
    void bind_text(int index, std::string_view utf8);
    void bind(int index, const QVariant& value);

    /// Steps once; true when a row is available.
    bool step();
    /// Steps to the end and resets; what the statement wrote.
    ExecResult run();
    /// Ready to step again from the start; bindings are kept.
    void reset();

    /// Columns of the current row, numbered from 0. Text and blob views last until the next step or reset.
    int column_count() const;
    const char* column_name(int column) const;
    Type column_type(int column) const;
    qint64 column_int(int column) const;
    double column_double(int column) const;
    std::string_view column_text(int column) const;
    QByteArrayView column_blob(int column) const;
    QVariant column(int column) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

namespace database {
/// Opens a bare connection with the program's connection settings (benchmarks, tools).
sqlite3* open_connection(const QString& path);
/// The same, before any setting is applied (nothing is written to the file yet).
sqlite3* open_unconfigured(const QString& path);
/// Applies the program's connection settings (WAL journal, foreign keys, no recursive triggers).
void configure_connection(sqlite3* db);
/// A connection that can only read; it never creates the file.
sqlite3* open_read_only(const QString& path);

/// How long a statement waits for another connection's lock before failing.
inline constexpr int DEFAULT_WRITE_WAIT_MS = 30000;
/// After this long a wait is announced to the notifier.
inline constexpr int WAIT_NOTICE_MS = 1000;
void set_write_wait_ms(int ms);
int write_wait_ms();
/// Called with true when a statement of any thread has waited WAIT_NOTICE_MS for a lock, and
/// with false when that wait ended; called on the waiting thread. Empty to remove.
using WaitNotifier = std::function<void(bool waiting)>;
void set_wait_notifier(WaitNotifier notifier);
/// Throws DbError for an SQLite result code on a connection.
[[noreturn]] void throw_error(sqlite3* db, int rc, const QString& context = QString());
/// A statement prepared on a bare connection, finalized when it goes out of scope.
using RawStatement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;
/// Prepares UTF-8 `sql` on `db`; throws DbError naming `context` (the SQL when empty) when it cannot.
RawStatement prepare_raw(sqlite3* db, QByteArrayView sql, const QString& context = QString());
/// An error's message in the interface language; of a database error, the sentence that names
/// the failure is translated and SQLite's own detail kept.
QString shown_message(const AppError& e);
}  // namespace database
