#pragma once

#include <QString>
#include <QVariantMap>
#include <optional>

class Database;

namespace auth {

inline constexpr int BCRYPT_COST = 12;

/// bcrypt of raw password bytes with a setting or whole hash; empty when the setting is refused
/// or the password holds a NUL byte.
QByteArray bcrypt_crypt(const QByteArray& password, const QByteArray& setting);
/// True when the bytes match the whole stored hash (constant-time comparison).
bool bcrypt_verify(const QByteArray& password, const QByteArray& hash);

/// A bcrypt "$2b$" hash of the password's UTF-8 bytes with a fresh salt; throws AppError
/// for a password holding U+0000.
QString hash_password(const QString& password, int cost = BCRYPT_COST);
/// True when the password matches the whole stored bcrypt hash.
bool verify_password(const QString& password, const QString& hashed);
/// The whole active `users` row whose username matches exactly, when the password verifies.
std::optional<QVariantMap> authenticate(Database& db, const QString& username, const QString& password);

/// True when no active administrator account exists.
bool needs_admin(Database& db);
/// Creates "admin" from the one-time installation file when no active administrator exists.
/// Never throws: a failure leaves the accounts as they were.
void seed_admin(Database& db);
/// Sets the password of the first administrator, creating "admin" when none exists
/// (or reactivating it). Returns the account's user name.
QString set_admin_password(Database& db, const QString& password);
/// Writes the one-time installation file that holds the initial administrator's hash.
void write_initial_admin_file(const QString& bcrypt_hash, const QString& path = QString());

}  // namespace auth
