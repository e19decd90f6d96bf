/*
 * Encrypts settings with AES-256-GCM under a key from the platform's secret store, and turns them
 * back into text. A protected value is the marker, the key's id, a colon and the sealed bytes in
 * base64url, so reading can pick the right key by its id. Keys are cached for the process behind
 * one mutex. Encrypting creates a key when the store has none; reading never does, and reports its
 * problems in the result instead.
 */
#include "core/secrets.h"

#include "core/crypto.h"
#include "database/database.h"
#include "platform/secret_store.h"

#include <QMutex>

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace secrets {
namespace {

constexpr int NONCE_SIZE = 12;
constexpr int TAG_SIZE = 16;
constexpr int KEY_SIZE = 32;

const QString NOT_HERE = QStringLiteral(
    "Ce secret a été enregistré sur un autre poste ou par un autre compte : il ne peut pas être lu ici. "
    "Saisissez-le à nouveau.");
const QString NO_KEY = QStringLiteral(
    "La clé de protection de ce poste est introuvable : le secret enregistré ne peut pas être lu. "
    "Saisissez-le à nouveau.");
const QString DAMAGED = QStringLiteral("Le secret enregistré est endommagé. Saisissez-le à nouveau.");

struct Key {
    QByteArray bytes;
    QString id; // 16 hexadecimal characters
};

// The id stands in clear beside each secret, so it is a hash of the key: 8 bytes of SHA-256
// written as 16 hexadecimal characters. Changing the prefix would change each id and leave stored
// values without a matching key.
QString key_id(const QByteArray& key)
{
    return QString::fromLatin1(
        crypto::sha256(QByteArrayLiteral("apothix secret key id\n") + key).left(8).toHex());
}

QMutex& cache_mutex()
{
    static QMutex m;
    return m;
}

// Keys read from the stores, preferred first; filled on first use.
std::optional<QList<Key>>& cache()
{
    // An unset optional means the stores have not been read; an empty list means they were read
    // and held no key.
    static std::optional<QList<Key>> keys;
    return keys;
}

// The caller must hold cache_mutex(). If the stores throw, the cache stays unset and the next call
// tries again. The list is returned as a copy, usable after the lock is released.
QList<Key> load_locked()
{
    if (!cache()) {
        QList<Key> keys;
        for (const auto& k : platform::secret_store::load_keys())
            keys.append({k.key, key_id(k.key)});
        cache() = keys;
    }
    return *cache();
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Returns nonce, ciphertext and tag in one array: 5 bytes of text give 12 + 5 + 16 = 33. open()
// cuts it at the same sizes.
QByteArray seal(const Key& key, const QByteArray& aad, const QByteArray& plain)
{
    // GCM loses its protection if a nonce repeats under the same key, so each call draws a new
    // one.
    const QByteArray nonce = crypto::random_bytes(NONCE_SIZE);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray out(plain.size() + 16, Qt::Uninitialized);
    int len = 0;
    int total = 0;
    const auto* k = reinterpret_cast<const unsigned char*>(key.bytes.constData());
    const auto* iv = reinterpret_cast<const unsigned char*>(nonce.constData());
    // The update with a null output feeds the associated data, which is authenticated but not
    // encrypted; its length in `len` is overwritten by the next update.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.constData()),
                          int(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(plain.constData()), int(plain.size())) != 1)
        throw SecretError(QStringLiteral("Le chiffrement du secret a échoué."));
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &len) != 1)
        throw SecretError(QStringLiteral("Le chiffrement du secret a échoué."));
    total += len;
    out.resize(total);
    QByteArray tag(TAG_SIZE, Qt::Uninitialized);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag.data()) != 1)
        throw SecretError(QStringLiteral("Le chiffrement du secret a échoué."));
    return nonce + out + tag;
}

std::optional<QByteArray> open(const Key& key, const QByteArray& aad, const QByteArray& sealed)
{
    // Even an empty text takes 28 bytes, the nonce and the tag; less would make the cuts below
    // meaningless.
    if (sealed.size() < NONCE_SIZE + TAG_SIZE)
        return std::nullopt;
    const QByteArray nonce = sealed.left(NONCE_SIZE);
    const QByteArray body = sealed.mid(NONCE_SIZE, sealed.size() - NONCE_SIZE - TAG_SIZE);
    QByteArray tag = sealed.right(TAG_SIZE);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray out(body.size() + 16, Qt::Uninitialized);
    int len = 0;
    const auto* k = reinterpret_cast<const unsigned char*>(key.bytes.constData());
    const auto* iv = reinterpret_cast<const unsigned char*>(nonce.constData());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.constData()),
                          int(aad.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(body.constData()), int(body.size())) != 1)
        return std::nullopt;
    int total = len;
    // The tag must be set before the final call, which verifies it. Until that succeeds the
    // decrypted bytes are unverified and must not be returned.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &len) != 1)
        return std::nullopt;
    total += len;
    out.resize(total);
    return out;
}

Key current_key()
{
    QMutexLocker lock(&cache_mutex());
    QList<Key> keys;
    try {
        keys = load_locked();
        if (keys.isEmpty()) {
            platform::secret_store::save_key(crypto::random_bytes(KEY_SIZE));
            cache().reset();
            // The new key is read back from the store, so nothing is encrypted under a key that
            // was not kept.
            keys = load_locked();
        }
    } catch (const SecretError&) {
        throw;
    } catch (const AppError& e) {
        // Other store errors become SecretError, so that callers of protect() have one type to
        // catch.
        throw SecretError(e.message());
    } catch (const std::exception&) {
        throw SecretError(QStringLiteral("La source d'aléa du système a échoué."));
    }
    if (keys.isEmpty())
        throw SecretError(QStringLiteral("Aucune clé de protection n'a pu être enregistrée sur ce poste."));
    return keys.first();
}

} // namespace

bool is_protected(const QString& stored)
{
    return stored.startsWith(QLatin1String(MARKER));
}

QString protect(const QString& plain)
{
    // An empty text stays empty and needs no key, so clearing a secret works even when the store
    // fails.
    if (plain.isEmpty())
        return {};
    const Key key = current_key();
    // Marker and id are authenticated with the text: altering either makes open() fail. reveal()
    // must rebuild exactly these bytes.
    const QByteArray aad = QByteArray(MARKER) + key.id.toLatin1();
    const QByteArray sealed = seal(key, aad, plain.toUtf8());
    return QString::fromLatin1(aad + ':' + crypto::base64url_encode(sealed));
}

// An unmarked value is returned as it is, with the status Plain. For a marked one, the failures
// handled here come back as Unreadable with a message for the user.
Revealed reveal(const QString& stored)
{
    Revealed r;
    if (stored.isEmpty())
        return r;
    if (!is_protected(stored)) {
        r.status = Status::Plain;
        r.value = stored;
        return r;
    }
    // Set in advance, so that each early return below carries it.
    r.status = Status::Unreadable;
    // sizeof counts the closing zero of MARKER, hence the minus one. The base64url alphabet has no
    // colon, so a well-formed value splits into exactly two parts.
    const QStringList parts = stored.mid(int(sizeof MARKER) - 1).split(QLatin1Char(':'));
    const auto sealed = parts.size() == 2 ? crypto::base64url_decode(parts.at(1).toLatin1()) : std::nullopt;
    if (!sealed || parts.at(0).size() != 16) {
        r.problem = DAMAGED;
        return r;
    }
    QList<Key> keys;
    {
        QMutexLocker lock(&cache_mutex());
        try {
            keys = load_locked();
            const auto known = [&] {
                return std::any_of(keys.cbegin(), keys.cend(), [&](const Key& k) { return k.id == parts.at(0); });
            };
            if (!known()) {
                // Another process (the administration tool) may have made the key since.
                cache().reset();
                // The stores are read again once per call; an id still unknown after that ends in
                // NOT_HERE below.
                keys = load_locked();
            }
        } catch (const AppError& e) {
            r.problem = e.message();
            return r;
        }
    }
    if (keys.isEmpty()) {
        r.problem = NO_KEY;
        return r;
    }
    for (const Key& k : keys) {
        if (k.id != parts.at(0))
            continue;
        const auto plain = open(k, QByteArray(MARKER) + k.id.toLatin1(), *sealed);
        // The id matched, so a failure here means altered data rather than a key from another
        // workstation.
        if (!plain) {
            r.problem = DAMAGED;
            return r;
        }
        r.status = Status::Protected;
        r.value = QString::fromUtf8(*plain);
        return r;
    }
    r.problem = NOT_HERE;
    return r;
}

void store_setting(Database& db, const QString& key, const QString& plain)
{
    // The text is encrypted before the statement runs, so a failure in protect() leaves the old
    // row untouched.
    db.execute(QStringLiteral("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)"), {key, protect(plain)});
}

Revealed read_setting(Database& db, const QString& key)
{
    return reveal(db.scalar(QStringLiteral("SELECT value FROM app_settings WHERE key = ?"), {key}).toString());
}

QString backend_name()
{
    {
        QMutexLocker lock(&cache_mutex());
        try {
            // Asks the stores directly, because a cached Key does not keep its backend. With no
            // key, or on an AppError, the preferred backend is named instead.
            const auto keys = platform::secret_store::load_keys();
            if (!keys.isEmpty())
                return keys.first().backend;
        } catch (const AppError&) {
        }
    }
    return platform::secret_store::preferred_backend();
}

// Makes the next use read the stores again; lists already copied out are not affected.
void forget_cached_keys()
{
    QMutexLocker lock(&cache_mutex());
    cache().reset();
}

} // namespace secrets
