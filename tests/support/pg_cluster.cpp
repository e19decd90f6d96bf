/*
 * Creates a throwaway PostgreSQL cluster, starts it and stops it again, using the server's
 * command-line tools. The constructor goes step by step and returns at the first failure, leaving
 * the reason in m_error, so callers check error() before anything else. Server commands go through
 * run(), which changes account when needed, while queries go through psql in sql() and keep their
 * failures apart in m_sql_error.
 */
#include "support/pg_cluster.h"

#include <QDir>
#include <QProcess>
#include <pwd.h>
#include <unistd.h>

namespace testsupport {
namespace {

// With no TCP listener the port only forms part of the socket's file name, so clusters in
// different folders can use the same number.
const char PORT[] = "5432";

QString find_bin()
{
    QDir root(QStringLiteral("/usr/lib/postgresql"));
    QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    // Versions are compared as numbers, highest first: as text, "9" would come before "16". Names
    // that are not numbers convert to 0 and go last.
    std::sort(versions.begin(), versions.end(), [](const QString& a, const QString& b) { return a.toInt() > b.toInt(); });
    for (const QString& v : versions) {
        const QString bin = root.filePath(v + QStringLiteral("/bin"));
        // A version folder may hold only client tools, so the presence of initdb decides.
        if (QFileInfo::exists(bin + QStringLiteral("/initdb")))
            return bin;
    }
    return {};
}

} // namespace

PgCluster::PgCluster(bool durable) : m_dir(QDir::tempPath() + QStringLiteral("/apothix-pg-XXXXXX"))
{
    m_bin = find_bin();
    if (m_bin.isEmpty()) {
        m_error = QStringLiteral("PostgreSQL server binaries not found under /usr/lib/postgresql");
        return;
    }
    // PostgreSQL refuses to run as root, so an unprivileged account is looked for, in this order.
    if (geteuid() == 0) {
        for (const char* name : {"postgres", "nobody"}) {
            if (const passwd* pw = getpwnam(name)) {
                m_user = QString::fromLatin1(name);
                // The temporary folder is accessible to its owner only, so it must belong to the
                // account that will create the data in it.
                if (chown(QFile::encodeName(m_dir.path()).constData(), pw->pw_uid, pw->pw_gid) != 0)
                    m_error = QStringLiteral("chown of the cluster folder failed");
                break;
            }
        }
        if (m_user.isEmpty())
            m_error = QStringLiteral("no unprivileged account to run PostgreSQL");
        if (!m_error.isEmpty())
            return;
    }
    const QString data = m_dir.filePath(QStringLiteral("data"));
    const QString out = run(m_bin + QStringLiteral("/initdb"),
                            {QStringLiteral("-D"), data, QStringLiteral("-U"), QStringLiteral("hq"),
                             QStringLiteral("--auth=trust"), QStringLiteral("-E"), QStringLiteral("UTF8"),
                             QStringLiteral("--locale=C.UTF-8"), QStringLiteral("--no-sync")});
    if (!m_error.isEmpty())
        return;
    // Only the socket in the private folder; tests need no durability against a machine crash.
    QString options = QStringLiteral("-k %1 -p %2 -c listen_addresses='' -c max_connections=300 -c shared_buffers=128MB")
                          .arg(m_dir.path(), QString::fromLatin1(PORT));
    if (!durable)
        options += QStringLiteral(" -c fsync=off -c full_page_writes=off -c synchronous_commit=off");
    // The -w option makes pg_ctl wait until the server is ready, so queries can follow
    // immediately.
    run(m_bin + QStringLiteral("/pg_ctl"),
        {QStringLiteral("-D"), data, QStringLiteral("-o"), options, QStringLiteral("-l"),
         m_dir.filePath(QStringLiteral("server.log")), QStringLiteral("-w"), QStringLiteral("start")});
    // The destructor stops the server only if this was set, so a cluster that failed earlier is
    // not asked to stop.
    if (m_error.isEmpty())
        m_started = true;
    (void)out;
}

PgCluster::~PgCluster()
{
    // Runs before the members are destroyed, so the server is down when m_dir deletes its files.
    // The fast mode disconnects remaining clients instead of waiting for them.
    if (m_started)
        run(m_bin + QStringLiteral("/pg_ctl"),
            {QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")), QStringLiteral("-m"), QStringLiteral("fast"),
             QStringLiteral("-w"), QStringLiteral("stop")});
}

QString PgCluster::run(const QString& program, const QStringList& args, int timeout_ms)
{
    QProcess p;
    // The server's account may not be able to enter the caller's folder.
    p.setWorkingDirectory(m_dir.path());
    if (m_user.isEmpty()) {
        p.start(program, args);
    } else {
        p.start(QStringLiteral("runuser"), QStringList{QStringLiteral("-u"), m_user, QStringLiteral("--"), program} + args);
    }
    p.setProcessChannelMode(QProcess::SeparateChannels);
    // A failed start, a timeout, a crash and a non-zero exit all count as failure. m_error is set
    // here and not cleared by a later success, so the constructor can test it after each step.
    if (!p.waitForFinished(timeout_ms) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        m_error = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAllStandardError()) +
                  QString::fromLocal8Bit(p.readAllStandardOutput());
        return {};
    }
    return QString::fromUtf8(p.readAllStandardOutput());
}

QString PgCluster::conninfo(const QString& database) const
{
    // A host that begins with a slash is taken by libpq as the folder of a Unix socket.
    return QStringLiteral("host=%1 port=%2 user=hq dbname=%3").arg(m_dir.path(), QString::fromLatin1(PORT), database);
}

QString PgCluster::create_database(const QString& name)
{
    // The name goes into the statement unquoted, and PostgreSQL folds it to lower case, while the
    // connection string keeps it as given: use plain lower-case names. The connection string is
    // returned even if creation failed, which last_sql_error() then tells.
    sql(QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE ") + name);
    return conninfo(name);
}

QString PgCluster::sql(const QString& database, const QString& statement)
{
    QProcess p;
    // psql runs as the calling account, which works because the cluster trusts the role named in
    // the connection string. -X skips personal settings, -At prints bare values, and ON_ERROR_STOP
    // turns an SQL error into a failing exit code.
    p.start(m_bin + QStringLiteral("/psql"),
            {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-At"), QStringLiteral("-v"),
             QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-d"), conninfo(database), QStringLiteral("-c"),
             statement});
    // Cleared on each call, so the text always belongs to the latest statement.
    m_sql_error.clear();
    if (!p.waitForFinished(120000) || p.exitCode() != 0) {
        m_sql_error = QString::fromUtf8(p.readAllStandardError());
        return {};
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

} // namespace testsupport
