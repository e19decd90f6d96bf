/*
 * Hashes and checks passwords with bcrypt and makes sure an administrator account can exist.
 * Hashing and checking both go through bcrypt_crypt(), which reports failure as an empty result;
 * hash_password() turns that into an AppError, while verification turns it into false. For a new
 * installation, write_initial_admin_file() leaves a hash on disk and seed_admin() later turns it
 * into the "admin" account and removes the file. set_admin_password() reaches the same account
 * directly, without the file.
 */
#include "core/auth.h"

#include "config.h"
#include "core/errors.h"
#include "database/database.h"

#include <QFile>
#include <QSaveFile>
#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace auth {
namespace {

bool looks_like_bcrypt(const QByteArray& h)
{
    // Checks the shape only: "$2b$", two cost characters, "$" at index 6, then 53 characters of
    // salt and digest, 60 in all.
    return h.size() == 60 && h.startsWith("$2b$") && h.at(6) == '$';
}

}  // namespace

QByteArray bcrypt_crypt(const QByteArray& password, const QByteArray& setting)
{
    // crypt_r reads C strings, so "abc", NUL, "def" would hash the same as "abc". A setting
    // without a leading "$" could select an older, non-bcrypt scheme.
    if (password.contains('\0') || setting.isEmpty() || setting.at(0) != '$')
        return {};
    // The working area is large, so it lives on the heap, and each call has its own, which lets
    // threads hash at the same time. It must be zeroed before first use.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* out = crypt_r(password.constData(), setting.constData(), data.get());
    // The library signals failure by null or by a string starting with "*", which is never a valid
    // hash.
    if (!out || out[0] == '*')
        return {};
    return QByteArray(out);
}

bool bcrypt_verify(const QByteArray& password, const QByteArray& hash)
{
    // The stored hash serves as the setting: its start carries the cost and salt, so the right
    // password reproduces the whole string.
    const QByteArray out = bcrypt_crypt(password, hash);
    return !out.isEmpty() && out.size() == hash.size() &&
           CRYPTO_memcmp(out.constData(), hash.constData(), size_t(out.size())) == 0;
}

QString hash_password(const QString& password, int cost)
{
    if (password.contains(QChar(u'\0')))
        throw AppError(QStringLiteral("Le mot de passe ne peut pas contenir de caractère nul."));
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // With no random bytes passed in, the library draws the salt itself. The cost is a power of
    // two: 12 means 4096 rounds.
    if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting))
        throw AppError(QStringLiteral("Impossible de préparer le hachage du mot de passe."));
    const QByteArray out = bcrypt_crypt(password.toUtf8(), QByteArray(setting));
    if (out.isEmpty())
        throw AppError(QStringLiteral("Impossible de hacher le mot de passe."));
    return QString::fromLatin1(out);
}

bool verify_password(const QString& password, const QString& hashed)
{
    if (password.contains(QChar(u'\0')))
        return false;
    return bcrypt_verify(password.toUtf8(), hashed.toLatin1());
}

std::optional<QVariantMap> authenticate(Database& db, const QString& username, const QString& password)
{
    const auto row =
        db.fetchone(QStringLiteral("SELECT * FROM users WHERE username = ? AND active = 1"), {username});
    // An unknown name, an inactive account and a wrong password all give the same empty result.
    if (!row)
        return std::nullopt;
    if (!verify_password(password, row->value(QStringLiteral("password_hash")).toString()))
        return std::nullopt;
    // The map is the whole row, password_hash included.
    return row->toMap();
}

bool needs_admin(Database& db)
{
    return db.scalar(QStringLiteral("SELECT COUNT(*) FROM users WHERE role = 'admin' AND active = 1")).toInt() == 0;
}

void seed_admin(Database& db)
{
    try {
        if (!needs_admin(db))
            return;
        QFile f(config::initial_admin_file());
        if (!f.exists() || !f.open(QIODevice::ReadOnly))
            return;
        // The file ends with a newline, which must go before the exact length check.
        const QByteArray hash = f.readAll().trimmed();
        f.close();
        if (!looks_like_bcrypt(hash))
            return;
        // Only a free user name is taken; an existing "admin" row (disabled or demoted)
        // is left to the administration tool.
        const auto r = db.execute(QStringLiteral("INSERT INTO users (username, password_hash, full_name, role, active) "
                                                 "SELECT 'admin', ?, 'Administrateur', 'admin', 1 "
                                                 "WHERE NOT EXISTS (SELECT 1 FROM users WHERE username = 'admin')"),
                                  {QString::fromLatin1(hash)});
        // The file goes only once the account was really inserted; when "admin" already exists the
        // row count is 0 and the file stays.
        if (r.rowcount == 1)
            QFile::remove(config::initial_admin_file());
    } catch (const std::exception&) {
        // A start-up must never fail on seeding.
    }
}

QString set_admin_password(Database& db, const QString& password)
{
    // Hashing is slow and may throw, so it is done before the transaction begins.
    const QString hash = hash_password(password);
    Transaction tx(db);
    const auto existing = db.fetchone(QStringLiteral("SELECT id FROM users WHERE username = 'admin'"));
    if (existing) {
        db.execute(QStringLiteral("UPDATE users SET password_hash = ?, role = 'admin', active = 1 WHERE id = ?"),
                   {hash, existing->value(0)});
    } else {
        db.execute(QStringLiteral("INSERT INTO users (username, password_hash, full_name, role, active) "
                                  "VALUES ('admin', ?, 'Administrateur', 'admin', 1)"),
                   {hash});
    }
    tx.commit();
    return QStringLiteral("admin");
}

void write_initial_admin_file(const QString& bcrypt_hash, const QString& path)
{
    QSaveFile f(path.isEmpty() ? config::initial_admin_file() : path);
    if (!f.open(QIODevice::WriteOnly))
        throw AppError(QStringLiteral("Impossible d'écrire le fichier d'installation : ") + f.errorString());
    f.write(bcrypt_hash.toLatin1() + '\n');
    // Set before commit() renames the temporary file, so the hash never appears under its final
    // name with wider permissions.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // commit() also fails if an earlier write did, so the write above needs no check of its own.
    if (!f.commit())
        throw AppError(QStringLiteral("Impossible d'écrire le fichier d'installation : ") + f.errorString());
}

}  // namespace auth
