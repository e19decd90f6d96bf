#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

/// Where the key that protects secrets at rest is kept, outside the data folder so that a
/// copy of the data folder (or of the database alone) never carries it.
///
/// Linux: the desktop keyring through the Secret Service (libsecret) when a session bus
/// offers one, otherwise a file readable by its owner only under the user's configuration
/// folder ($XDG_CONFIG_HOME/apothix/secret.key). Windows: the same file, its content
/// sealed with DPAPI for the signed-in user. $APOTHIX_SECRET_STORE = "file" or "keyring"
/// forces one backend (tests, headless servers); unset means automatic.
namespace platform::secret_store {

struct StoredKey {
    QByteArray key;  ///< 32 random bytes
    QString backend; ///< "keyring", "file" or "dpapi"
};

/// Every key this user has in the reachable backends, preferred one first; empty when
/// none was ever made here. Throws AppError when a backend holds an unusable key
/// (a key file owned by another user, a damaged item).
QList<StoredKey> load_keys();

/// Stores a new key in the preferred backend and returns that backend's name.
/// Throws AppError with a French message when nothing could store it.
QString save_key(const QByteArray& key);

/// The backend new keys go to on this session ("keyring", "file" or "dpapi").
QString preferred_backend();

/// Path of the key file (whether or not it exists).
QString key_file_path();

} // namespace platform::secret_store
