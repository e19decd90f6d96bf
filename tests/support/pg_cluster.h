#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace testsupport {

/// A private PostgreSQL cluster for one test program: initdb in a temporary folder, listening
/// only on a Unix socket in that folder, stopped and removed by the destructor. When the tests
/// run as root the server runs as an unprivileged account ("postgres", else "nobody").
class PgCluster {
public:
    /// `durable`: fsync and synchronous commits as in production (benchmarks); tests do without.
    explicit PgCluster(bool durable = false);
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    /// Empty when the cluster runs; otherwise what went wrong.
    const QString& error() const { return m_error; }
    /// A libpq connection string for `database`.
    QString conninfo(const QString& database) const;
    /// Creates a fresh, empty database and returns its connection string.
    QString create_database(const QString& name);
    /// Runs one SQL text through psql and returns its unaligned output, trimmed; empty on failure
    /// (the failure text goes to last_sql_error()).
    QString sql(const QString& database, const QString& statement);
    const QString& last_sql_error() const { return m_sql_error; }

private:
    QString run(const QString& program, const QStringList& args, int timeout_ms = 120000);
    QTemporaryDir m_dir;
    QString m_bin;
    QString m_user; ///< account the server runs as; empty = this one
    QString m_error;
    QString m_sql_error;
    bool m_started = false;
};

} // namespace testsupport
