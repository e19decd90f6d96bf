// Key store for Windows: the key lives in %APPDATA%\Apothix\secret.key, sealed with DPAPI for
// the signed-in user, so the file is useless on another computer or account.
#include "platform/secret_store.h"

#include "core/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>

#include <windows.h>
#include <dpapi.h>

namespace platform::secret_store {
namespace {

// Length in bytes a key must have; load_keys() treats an unsealed blob of any other size as no
// key.
constexpr int KEY_SIZE = 32;

// Built on first use and shared by load_keys() and save_key(), so only one thread of this process
// touches the file at a time. The mutex isn't recursive: neither function may call the other while
// holding it. Other processes are not held back by it.
QMutex& store_mutex()
{
    static QMutex m;
    return m;
}

QByteArray dpapi_protect(const QByteArray& plain)
{
    DATA_BLOB in{DWORD(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.constData()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"Apothix", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        throw AppError(QStringLiteral("La protection DPAPI de la clé a échoué."));
    // DPAPI allocated this buffer, so it is copied first and then released with LocalFree.
    QByteArray sealed(reinterpret_cast<const char*>(out.pbData), int(out.cbData));
    LocalFree(out.pbData);
    return sealed;
}

std::optional<QByteArray> dpapi_unprotect(const QByteArray& sealed)
{
    DATA_BLOB in{DWORD(sealed.size()), reinterpret_cast<BYTE*>(const_cast<char*>(sealed.constData()))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return std::nullopt; // sealed for another user or computer
    QByteArray plain(reinterpret_cast<const char*>(out.pbData), int(out.cbData));
    // LocalFree doesn't clear memory, so the unsealed key is wiped from the DPAPI buffer first;
    // the returned copy still holds it.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return plain;
}

} // namespace

QString key_file_path()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath();
    return base + QStringLiteral("/Apothix/secret.key");
}

QString preferred_backend()
{
    return QStringLiteral("dpapi");
}

// A missing file, a blob that can't be unsealed and a key of the wrong size all give an empty
// list. Only a file that exists but can't be opened throws.
QList<StoredKey> load_keys()
{
    QMutexLocker lock(&store_mutex());
    QFile f(key_file_path());
    if (!f.exists())
        return {};
    if (!f.open(QIODevice::ReadOnly))
        throw AppError(QStringLiteral("Clé de protection illisible : ") + key_file_path());
    const auto key = dpapi_unprotect(f.readAll());
    if (!key || key->size() != KEY_SIZE)
        return {};
    return {StoredKey{*key, QStringLiteral("dpapi")}};
}

QString save_key(const QByteArray& key)
{
    QMutexLocker lock(&store_mutex());
    const QString path = key_file_path();
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (QFile::exists(path))
        return QStringLiteral("dpapi"); // another process made one first; the caller reloads
    QFile f(path);
    // NewOnly covers the gap after the exists() check: if another process creates the file in
    // between, the open fails and this throws instead of overwriting that key.
    if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly) || f.write(dpapi_protect(key)) < 0)
        throw AppError(QStringLiteral("Impossible d'écrire la clé de protection : ") + path);
    return QStringLiteral("dpapi");
}

} // namespace platform::secret_store
