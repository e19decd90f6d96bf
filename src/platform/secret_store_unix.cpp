// Key store for Linux and other Unix systems: the Secret Service keyring, else a user-only file.
#if !defined(_WIN32)

// glib's headers name struct members "signals"; they come before any Qt header.
#ifdef APOTHIX_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

#include "platform/secret_store.h"

#include "core/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::secret_store {
namespace {

constexpr int KEY_SIZE = 32;

// Trimming and lower-casing make " File " count as "file". A value other than "file" or "keyring"
// behaves as if the variable were unset.
QString forced_backend()
{
    return qEnvironmentVariable("APOTHIX_SECRET_STORE").trimmed().toLower();
}

// ---- key file -------------------------------------------------------------------------

QString key_dir()
{
    return QFileInfo(key_file_path()).absolutePath();
}

// Reads the key file after checking that it belongs to this user; widens nothing, and
// narrows permissions that another program widened.
std::optional<QByteArray> read_key_file()
{
    const QByteArray path = QFile::encodeName(key_file_path());
    // With O_NOFOLLOW a symbolic link in place of the key file makes the open fail, and that is
    // reported below instead of being followed. O_CLOEXEC keeps the descriptor out of programs
    // started meanwhile.
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file means "no key yet". Other errors throw, so that a key that exists
        // but cannot be read is not taken for an absent one.
        if (errno == ENOENT)
            return std::nullopt;
        throw AppError(QStringLiteral("Clé de protection illisible (") + key_file_path() + QStringLiteral(") : ") +
                       QString::fromLocal8Bit(std::strerror(errno)));
    }
    struct stat st {};
    // The checks use the open descriptor, so they apply to the very file that is read even if the
    // path is replaced in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        throw AppError(QStringLiteral("La clé de protection ") + key_file_path() +
                       QStringLiteral(" n'appartient pas à cet utilisateur : elle n'est pas utilisée."));
    }
    // Mode 0644 leaves 044 under the mask and is brought back to 0600; mode 0400 leaves 0 and
    // stays as it is.
    if ((st.st_mode & 077) != 0)
        ::fchmod(fd, S_IRUSR | S_IWUSR);
    // Ample room: 32 bytes make 44 Base64 characters, plus the newline that write_key_file() adds.
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    // A failed read gives -1 and so an empty text, which decodes to no bytes and is reported as a
    // damaged key.
    const QByteArray text = QByteArray(buf, n > 0 ? int(n) : 0).trimmed();
    const QByteArray key = QByteArray::fromBase64(text);
    if (key.size() != KEY_SIZE)
        throw AppError(QStringLiteral("La clé de protection ") + key_file_path() + QStringLiteral(" est endommagée."));
    return key;
}

// Writes the key next to its final name, then links it in place: if another process made
// a key meanwhile, that one wins and ours is dropped.
void write_key_file(const QByteArray& key)
{
    const QString dir = key_dir();
    if (!QDir().mkpath(dir))
        throw AppError(QStringLiteral("Impossible de créer le dossier de la clé de protection : ") + dir);
    ::chmod(QFile::encodeName(dir).constData(), S_IRWXU);
    const QByteArray final_path = QFile::encodeName(key_file_path());
    // The temporary file shares the folder of the final one because link() cannot cross file
    // systems. The unlink below removes what an earlier process with the same id may have left, on
    // which O_EXCL would fail.
    const QByteArray temp_path = final_path + ".tmp." + QByteArray::number(qint64(::getpid()));
    ::unlink(temp_path.constData());
    const int fd = ::open(temp_path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw AppError(QStringLiteral("Impossible d'écrire la clé de protection : ") +
                       QString::fromLocal8Bit(std::strerror(errno)));
    const QByteArray text = key.toBase64() + '\n';
    // A short write counts as a failure. fsync() comes before the link so that the final name does
    // not appear before the content has been flushed.
    const bool written = ::write(fd, text.constData(), size_t(text.size())) == ssize_t(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(temp_path.constData());
        throw AppError(QStringLiteral("Impossible d'écrire la clé de protection : ") + key_file_path());
    }
    // link() fails with EEXIST when the final name is taken, where rename() would overwrite a key
    // that may already protect data. That case returns normally, so only load_keys() tells which
    // key is in place.
    const int rc = ::link(temp_path.constData(), final_path.constData());
    // Saved because the unlink that follows may change errno.
    const int link_errno = errno;
    ::unlink(temp_path.constData());
    if (rc != 0 && link_errno != EEXIST)
        throw AppError(QStringLiteral("Impossible d'écrire la clé de protection : ") +
                       QString::fromLocal8Bit(std::strerror(link_errno)));
}

// ---- Secret Service -----------------------------------------------------------------

#ifdef APOTHIX_HAVE_LIBSECRET
const SecretSchema* key_schema()
{
    // The schema name and the "purpose" attribute are what a lookup matches, so changing either
    // would make keys already stored impossible to find.
    static const SecretSchema schema = {"org.apothix.SecretKey",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}
constexpr const char* PURPOSE = "secrets-at-rest";

bool session_bus_present()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    // Without an address glib would try to start a bus of its own; only a running one counts.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

// Reachable without a key means that the service answered but gave no key of the right size; when
// it is unreachable, the key is empty too.
struct KeyringLookup {
    bool reachable = false;
    std::optional<QByteArray> key;
};

KeyringLookup keyring_lookup()
{
    KeyringLookup out;
    if (!session_bus_present())
        return out;
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose", PURPOSE, nullptr);
    if (error) {
        g_error_free(error);
        return out; // no Secret Service on this bus, or it refused: the file takes over
    }
    out.reachable = true;
    if (secret) {
        const QByteArray key = QByteArray::fromBase64(QByteArray(secret));
        // secret_password_free() wipes the memory before freeing it, which g_free() would not do.
        secret_password_free(secret);
        if (key.size() == KEY_SIZE)
            out.key = key;
    }
    return out;
}

bool keyring_store(const QByteArray& key)
{
    if (!session_bus_present())
        return false;
    GError* error = nullptr;
    // The keyring stores null-terminated text, while a random key may contain a zero byte, hence
    // Base64.
    const QByteArray text = key.toBase64();
    // An item with the same attributes is replaced, unlike the key file, where the first key
    // stays.
    const gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                   "Apothix — clé de protection des secrets", text.constData(),
                                                   nullptr, &error, "purpose", PURPOSE, nullptr);
    if (error)
        g_error_free(error);
    return ok;
}
#endif

// Keeps load_keys() and save_key() from overlapping between threads; between processes, link()
// settles the race. The mutex is not recursive, so neither function may call the other.
QMutex& store_mutex()
{
    static QMutex m;
    return m;
}

} // namespace

QString key_file_path()
{
    // Worked out at each call: with XDG_CONFIG_HOME set to /srv/conf the file is
    // /srv/conf/apothix/secret.key, and changing the variable later makes load_keys() look
    // elsewhere.
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/apothix/secret.key");
}

QString preferred_backend()
{
    const QString forced = forced_backend();
    if (forced == QLatin1String("file"))
        return QStringLiteral("file");
#ifdef APOTHIX_HAVE_LIBSECRET
    // A forced keyring is named without being contacted; otherwise a full lookup serves as the
    // probe, and it blocks until the service answers.
    if (forced == QLatin1String("keyring") || keyring_lookup().reachable)
        return QStringLiteral("keyring");
#endif
    return QStringLiteral("file");
}

QList<StoredKey> load_keys()
{
    QMutexLocker lock(&store_mutex());
    QList<StoredKey> keys;
    const QString forced = forced_backend();
#ifdef APOTHIX_HAVE_LIBSECRET
    // The keyring is read first to keep the preferred key at the head of the list. In automatic
    // mode the file is read as well, so a key saved there while the keyring was unreachable is
    // still found.
    if (forced != QLatin1String("file")) {
        const KeyringLookup k = keyring_lookup();
        if (k.key)
            keys.append({*k.key, QStringLiteral("keyring")});
    }
#endif
    if (forced != QLatin1String("keyring")) {
        if (auto k = read_key_file())
            keys.append({*k, QStringLiteral("file")});
    }
    return keys;
}

QString save_key(const QByteArray& key)
{
    QMutexLocker lock(&store_mutex());
    const QString forced = forced_backend();
#ifdef APOTHIX_HAVE_LIBSECRET
    // In automatic mode a keyring that refuses the key falls through to the file. When the keyring
    // is forced, the refusal throws instead, so the key does not land in a file against the
    // setting.
    if (forced != QLatin1String("file") && keyring_store(key))
        return QStringLiteral("keyring");
    if (forced == QLatin1String("keyring"))
        throw AppError(QStringLiteral("Le trousseau du bureau (Secret Service) n'a pas accepté la clé de protection."));
#endif
    write_key_file(key);
    return QStringLiteral("file");
}

} // namespace platform::secret_store

#endif
