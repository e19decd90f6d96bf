#pragma once

#include "core/errors.h"
#include "net/http_client.h"

#include <QByteArray>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>

/// General failure of the cloud backup.
class BackupError : public AppError {
public:
    using AppError::AppError;
};
/// The service refused the installation key, or the backup is gone or locked.
class BackupAuthError : public BackupError {
public:
    using BackupError::BackupError;
};
/// Wrong passphrase or damaged blob.
class BackupDecryptError : public BackupError {
public:
    using BackupError::BackupError;
};
/// The service was out of reach.
class BackupNetworkError : public BackupError {
public:
    using BackupError::BackupError;
};

namespace cloud_backup {

/// Fixed prefix of the key-derivation salt; never changes once backups exist.
inline constexpr char SALT_PREFIX[] = "apothix-cloud-backup-salt-v1";
inline constexpr int KDF_ITERATIONS = 480000;
inline constexpr int HEADER_SIZE = 64;
inline constexpr char MAGIC[] = "AXBKv1";

using Progress = std::function<void(const QString&)>;

/// Where the vendor service lives. Default: the installation's base address, 90 s time-out.
struct Service {
    QString base_url;
    int timeout_seconds = 90;
    static Service from_installation();
};

/// Fernet key (44 ASCII characters) from the passphrase and the installation key.
/// Throws BackupError for a passphrase under 4 characters or a missing installation key.
QByteArray derive_key(const QString& passphrase, const QString& installation_key);

/// A consistent copy of the SQLite database at `db_path` (committed rows still in its
/// write-ahead log included), as the bytes of a database file. Throws BackupError.
QByteArray snapshot_database(const QString& db_path);

/// Header + Fernet token of the gzip-compressed database snapshot. Throws BackupError
/// "Base de données introuvable: <path>" when the path is not a file.
QByteArray make_blob(const QString& db_path, const QByteArray& fernet_key);

struct ParsedBlob {
    QByteArray database;
    qint64 original_size = 0;   // the header's size field
    qint64 ciphertext_size = 0; // length of the token
};
/// The database bytes of a blob; throws BackupDecryptError with the exact reason.
ParsedBlob parse_blob(const QByteArray& blob, const QByteArray& fernet_key);

/// Encrypts and uploads the database; returns the service's answer (`id`, `size_bytes`,
/// `sha256`, `created_at`). Empty `db_path` = the program's database, empty
/// `machine_name` = the computer's network name. Throws the Backup* family or net::HttpError.
QVariantMap upload_backup(const QString& installation_key,
                          const QString& machine_id,
                          const QString& passphrase,
                          const QString& db_path = QString(),
                          const QString& machine_name = QString(),
                          const Progress& progress = {},
                          const Service& service = Service::from_installation());

/// The installation's backups as the service lists them (maps with `id`, `created_at`,
/// `size_bytes`, `machine_name`, `hwid_origin`); empty when the answer has none.
QVariantList list_backups(const QString& installation_key, const Service& service = Service::from_installation());

struct Download {
    QByteArray blob;
    net::HttpHeaders headers;
};
/// Smallest bound on a backup download, whatever the local database's size.
inline constexpr qint64 MIN_BACKUP_DOWNLOAD_LIMIT = qint64(1) << 30;
/// The largest backup download accepted: four times the local database file, at least
/// MIN_BACKUP_DOWNLOAD_LIMIT (a new installation restores a database far larger than its own).
qint64 backup_download_limit(const QString& db_path);

/// The stored blob of one backup with the answer's headers. Refuses (BackupError, the download
/// stopped) an answer longer than `max_bytes`, by default backup_download_limit() of the
/// program's database.
Download download_backup(qint64 backup_id,
                         const QString& installation_key,
                         const Service& service = Service::from_installation(),
                         qint64 max_bytes = 0);

/// Downloads, verifies and decrypts a backup, then puts it in place of `target_path`
/// (empty = the program's database). `close_connections` runs once everything is
/// verified, just before the current file is moved away (the caller closes its SQLite
/// connections there). Returns `ok`, `restored_size`, `previous_db_kept_at`, `ciphertext_size`.
QVariantMap restore(qint64 backup_id,
                    const QString& installation_key,
                    const QString& passphrase,
                    const QString& target_path = QString(),
                    const Progress& progress = {},
                    const std::function<void()>& close_connections = {},
                    const Service& service = Service::from_installation());

/// Writes the blob of the database at `db_path` (empty = the program's database), encrypted as
/// for the service, to `out_path` (written under a temporary name, then renamed; owner-only).
/// Returns the blob's size. Progress texts as for the upload. Throws the Backup* family.
qint64 save_backup_file(const QString& installation_key,
                        const QString& passphrase,
                        const QString& out_path,
                        const QString& db_path = QString(),
                        const Progress& progress = {});

/// restore() from a blob file instead of the service: read (bounded as a download), decrypted,
/// then put in place of `target_path` the same way. Throws the Backup* family; the live
/// database is untouched unless the result says ok.
QVariantMap restore_backup_file(const QString& blob_path,
                                const QString& installation_key,
                                const QString& passphrase,
                                const QString& target_path = QString(),
                                const Progress& progress = {},
                                const std::function<void()>& close_connections = {});

} // namespace cloud_backup
