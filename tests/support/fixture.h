#pragma once

#include "database/database.h"

#include <QList>
#include <QString>
#include <QVariantMap>
#include <QTemporaryDir>
#include <memory>

namespace testsupport {

/// A fresh base directory for one test: sets APOTHIX_HOME and forgets cached paths.
class TempHome {
public:
    TempHome();
    ~TempHome();
    QString path() const { return m_dir.path(); }
    QString db_path() const;

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
};

/// The initial administrator password the fixture installs.
QString admin_password();
/// A fast (cost 4) bcrypt hash of admin_password(), made once per process.
QString admin_hash();

/// Writes the installation file and opens a fresh Database in the home's data directory.
std::unique_ptr<Database> fresh_database(const TempHome& home, bool with_admin = true);

/// Writes each key/value into `app_settings` directly (insert or replace), as an installation would.
void store_settings(Database& db, const QVariantMap& settings);
/// The seeded administrator's whole `users` row.
QVariantMap admin_user(Database& db);
/// The journal details of one action code, joined by ";" in writing order (empty when none).
QString journal(Database& db, const QString& action);
/// The `id` values of records, joined by ",".
QString ids(const QList<QVariantMap>& rows);

/// Fills `clients` with enough rows to span several pages, closes every connection, then overwrites
/// the table's root page with garbage: the file opens, reads of other tables work, quick_check fails.
void damage_clients_table(Database& db);

}  // namespace testsupport
