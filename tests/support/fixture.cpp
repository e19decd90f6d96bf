/*
 * Gives a test a private base directory with a database in it, and helpers that seed, read or
 * damage that database through plain SQL. A TempHome comes first: it redirects the environment and
 * drops cached paths and keys, and fresh_database then places its file under that directory. The
 * home has to outlive the database, because destroying it removes the directory.
 */
#include "support/fixture.h"

#include "config.h"
#include "core/auth.h"
#include "core/secrets.h"

#include <QFile>

namespace testsupport {

TempHome::TempHome() : m_previous(qgetenv("APOTHIX_HOME"))
{
    // The variables are set before the caches are dropped, so that the first path or key lookup
    // afterwards finds the new values.
    qputenv("APOTHIX_HOME", m_dir.path().toUtf8());
    // Each test gets a key store of its own, never the user's keyring or configuration.
    qputenv("XDG_CONFIG_HOME", (m_dir.path() + QStringLiteral("/user-config")).toUtf8());
    qputenv("APOTHIX_SECRET_STORE", "file");
    secrets::forget_cached_keys();
    config::reset_paths();
    config::data_dir();
    config::backup_dir();
}

TempHome::~TempHome()
{
    // qgetenv returns an empty array both for an unset variable and for an empty one, so both end
    // up unset here.
    if (m_previous.isEmpty())
        qunsetenv("APOTHIX_HOME");
    else
        qputenv("APOTHIX_HOME", m_previous);
    config::reset_paths();
}

QString TempHome::db_path() const { return m_dir.path() + QStringLiteral("/data/pharma.db"); }

QString admin_password() { return QStringLiteral("Admin-Test-2026!"); }

QString admin_hash()
{
    static const QString hash = auth::hash_password(admin_password(), 4);
    return hash;
}

std::unique_ptr<Database> fresh_database(const TempHome& home, bool with_admin)
{
    // The administrator file is written before the Database is constructed, so it is already there
    // when the database opens.
    if (with_admin)
        auth::write_initial_admin_file(admin_hash());
    return std::make_unique<Database>(home.db_path());
}

void store_settings(Database& db, const QVariantMap& settings)
{
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it)
        db.execute(QStringLiteral("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)"),
                   {it.key(), it.value()});
}

QVariantMap admin_user(Database& db)
{
    // The row must exist: the result of fetchone is dereferenced without a test, so use this with
    // a database made with with_admin.
    return db.fetchone(QStringLiteral("SELECT * FROM users WHERE username = 'admin'"))->toMap();
}

QString journal(Database& db, const QString& action)
{
    // group_concat over no rows gives NULL, which toString() turns into an empty string.
    return db.scalar(QStringLiteral("SELECT group_concat(details, ';') FROM activity_log WHERE action = ?"), {action})
        .toString();
}

QString ids(const QList<QVariantMap>& rows)
{
    QStringList out;
    for (const auto& r : rows)
        out << r.value(QStringLiteral("id")).toString();
    return out.join(u',');
}

void damage_clients_table(Database& db)
{
    // 400 rows of 200 characters make over 80,000 bytes, about 20 pages of 4096, so the root page
    // no longer holds the rows itself.
    Transaction tx(db);
    for (int i = 0; i < 400; ++i)
        db.execute(QStringLiteral("INSERT INTO clients (nom, remarques) VALUES (?, ?)"),
                   {QStringLiteral("Client %1").arg(i), QString(200, QLatin1Char('r'))});
    tx.commit();
    // The page number and page size are asked for while a connection is still open. SQLite numbers
    // pages from 1, so root page 5 with 4096-byte pages starts at byte (5 - 1) * 4096 = 16384.
    const qint64 root = db.scalar(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = 'clients'")).toLongLong();
    const qint64 page = db.scalar(QStringLiteral("PRAGMA page_size")).toLongLong();
    const QString path = db.db_path();
    db.close_all_connections(); // checkpointed into the main file
    QFile f(path);
    if (f.open(QIODevice::ReadWrite) && f.seek((root - 1) * page))
        f.write(QByteArray(int(page), '\xA5'));
}

}  // namespace testsupport
