#pragma once

#include "core/errors.h"

#include <QString>

class Database;

/// Secrets at rest: passwords and tokens the program must read back in clear (the backup
/// passphrase, the mobile dashboard password, the headquarters token, the distributor's
/// password, key and token).
///
/// How to use it:
///   - store:  `secrets::store_setting(db, "pharmacy_backup_passphrase", typed);`
///             or keep `secrets::protect(typed)` in a column of your own;
///   - read:   `const secrets::Revealed s = secrets::read_setting(db, key);`
///             `if (s.unreadable()) show(s.problem); else use(s.value);`
///   - never log, journal, show or put in an error message the value itself.
///
/// A protected value is "axs1:<key id>:<base64url(nonce | AES-256-GCM ciphertext | tag)>".
/// The key lives outside the data folder (platform/secret_store.h: the desktop keyring, a
/// user-only key file, or DPAPI on Windows), so a database copied to another computer or
/// account reads its protected values as absent (Revealed::unreadable() with a French
/// `problem`), never as garbage. A value without the marker, as earlier installations
/// stored it, is read as it stands (Status::Plain) and protected the next time it is saved.
namespace secrets {

/// A failure to protect (no key store could keep the key, the random source failed).
class SecretError : public AppError {
public:
    using AppError::AppError;
};

enum class Status {
    Empty,      ///< nothing stored
    Plain,      ///< stored in clear by an earlier version; `value` holds it
    Protected,  ///< stored protected and unprotected here; `value` holds it
    Unreadable, ///< protected with a key this computer or account does not have, or damaged
};

struct Revealed {
    QString value;   ///< the secret in clear; empty unless Plain or Protected
    Status status = Status::Empty;
    QString problem; ///< French explanation when Unreadable

    bool unreadable() const { return status == Status::Unreadable; }
    /// True when a usable, non-empty secret came back.
    bool usable() const { return (status == Status::Plain || status == Status::Protected) && !value.isEmpty(); }
};

/// The marker every protected value starts with.
inline constexpr char MARKER[] = "axs1:";

/// The stored form of `plain` (an empty text stays empty). Creates this user's key on
/// first use. Throws SecretError.
QString protect(const QString& plain);

/// The secret of a stored form; never throws.
Revealed reveal(const QString& stored);

/// True when the text carries the protection marker.
bool is_protected(const QString& stored);

/// Protects `plain` and stores it under `key` in `app_settings` (insert or replace,
/// committed); an empty text stores an empty value. Throws SecretError or DbError.
void store_setting(Database& db, const QString& key, const QString& plain);

/// Reads and unprotects the `app_settings` value of `key`; Empty when there is none.
Revealed read_setting(Database& db, const QString& key);

/// The backend that holds (or would hold) this user's key: "keyring", "file" or "dpapi".
QString backend_name();

/// Forgets the keys read so far (tests switch key stores between cases).
void forget_cached_keys();

} // namespace secrets
