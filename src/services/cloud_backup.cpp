/*
 * Turns the database into an encrypted blob, which goes to the backup service or to a file, and
 * puts such a blob back in place. On the way out, make_blob takes a snapshot, compresses it,
 * encrypts it and puts a clear header in front. On the way back, restore and restore_backup_file
 * each obtain a blob and then share decrypt_and_install, which checks the content before the
 * current database is replaced. Passphrase and installation key both feed derive_key, so a blob
 * opens only with the same pair. Service calls go through mapped, which turns most HTTP errors
 * into the exceptions of this module.
 */
#include "services/cloud_backup.h"

#include "database/restore_files.h"

#include "config.h"
#include "core/crypto.h"
#include "core/fernet.h"
#include "core/gzip.h"
#include "core/installation.h"
#include "platform/machine_identity.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sqlite3.h>
#include <string_view>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace cloud_backup {
namespace {

using Headers = QList<QPair<QByteArray, QByteArray>>;

// HTTP statuses raised as BackupAuthError instead of BackupError, so that callers can treat them
// apart. 404 and 410 belong to the set, so an answer of "not found" also arrives as a
// BackupAuthError.
const QSet<int> AUTH_STATUSES = {401, 403, 404, 410, 423};

// Rounds to the nearest unit: 1536 bytes show as 2, and 500 bytes show as 0.
QString kb_text(qint64 bytes)
{
    return QString::number(qint64(std::llround(double(bytes) / 1024.0)));
}

void report(const Progress& progress, const QString& text)
{
    if (progress)
        progress(text);
}

QString require_base(const Service& service)
{
    if (service.base_url.isEmpty())
        throw BackupError(
            QStringLiteral("Service de sauvegarde non configuré : l'adresse du service manque dans l'installation."));
    // Callers append paths that begin with a slash, so trailing ones are removed here, however
    // many there are.
    QString base = service.base_url;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

// Returns the trimmed key. The result must be used rather than the argument, since a stray space
// would give another encryption key.
QString require_installation_key(const QString& installation_key)
{
    const QString key = installation_key.trimmed();
    if (key.isEmpty())
        throw BackupError(
            QStringLiteral("Clé d'installation absente : le chiffrement de la sauvegarde est impossible sans elle."));
    return key;
}

// The key is sent as given, so it must be trimmed beforehand.
Headers base_headers(const QString& installation_key)
{
    return {{QByteArrayLiteral("X-License-Key"), installation_key.toUtf8()}};
}

// The detail shown for an error answer: `detail` of a JSON object, else the body of any
// JSON answer, else the HTTP status text.
QString error_detail(const net::HttpError& e)
{
    QJsonParseError perr{};
    const QJsonDocument doc = QJsonDocument::fromJson(e.body(), &perr);
    if (perr.error == QJsonParseError::NoError && !e.body().trimmed().isEmpty()) {
        // {"detail": "x"} shows x. A detail that is a list or an object is shown as compact JSON,
        // and a number or boolean as its text. JSON without a detail is shown whole, while an HTML
        // error page falls through to the status text.
        if (doc.isObject() && doc.object().contains(QStringLiteral("detail"))) {
            const QJsonValue d = doc.object().value(QStringLiteral("detail"));
            if (d.isString())
                return d.toString();
            if (d.isArray())
                return QString::fromUtf8(QJsonDocument(d.toArray()).toJson(QJsonDocument::Compact));
            if (d.isObject())
                return QString::fromUtf8(QJsonDocument(d.toObject()).toJson(QJsonDocument::Compact));
            return d.toVariant().toString();
        }
        return QString::fromUtf8(e.body());
    }
    return e.reason();
}

[[noreturn]] void rethrow_mapped(const net::HttpError& e)
{
    switch (e.kind()) {
    case net::HttpErrorKind::Status: {
        const QString detail = error_detail(e);
        if (AUTH_STATUSES.contains(e.status()))
            throw BackupAuthError(QString::number(e.status()) + QStringLiteral(": ") + detail);
        throw BackupError(QStringLiteral("HTTP ") + QString::number(e.status()) + QStringLiteral(": ") + detail);
    }
    // Only a failed connection becomes BackupNetworkError. Errors of kind Network or Aborted leave
    // below as the original HttpError, so a caller has to expect that type as well.
    case net::HttpErrorKind::Connect:
        throw BackupNetworkError(QStringLiteral("Réseau: ") + e.reason());
    case net::HttpErrorKind::Refused:
        throw BackupError(e.message());
    case net::HttpErrorKind::Network:
    case net::HttpErrorKind::Aborted:
        break;
    }
    throw e;
}

// Runs one service call and returns its result. Only HttpError is translated; another exception
// raised inside f, such as the size refusal in download_backup, is not caught here.
template <typename F> auto mapped(F&& f)
{
    try {
        return f();
    } catch (const net::HttpError& e) {
        rethrow_mapped(e);
    }
}

// An empty body, or JSON that is not an object, gives an empty map and counts as success. Only
// malformed JSON is an error.
QVariantMap parse_answer(const QByteArray& body)
{
    if (body.trimmed().isEmpty())
        return {};
    QJsonParseError perr{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &perr);
    if (perr.error != QJsonParseError::NoError)
        throw BackupError(QStringLiteral("Réponse illisible du service de sauvegarde: ") + perr.errorString());
    return doc.isObject() ? doc.object().toVariantMap() : QVariantMap();
}

net::HttpClient client(const Service& service)
{
    return net::HttpClient(QStringLiteral("cloud_backup"), service.timeout_seconds);
}

// Runs `use` on a consistent in-memory copy of the database made with SQLite's backup API.
template <typename F> void with_snapshot(const QString& db_path, F&& use)
{
    if (!QFileInfo(db_path).isFile())
        throw BackupError(QStringLiteral("Base de données introuvable: ") + db_path);
    sqlite3* src = nullptr;
    sqlite3* dst = nullptr;
    // sqlite3_close_v2 accepts a null handle, so this works at each stage, whichever connections
    // are open. A handle returned by a failed open has to be closed as well.
    auto cleanup = [&] {
        sqlite3_close_v2(src);
        sqlite3_close_v2(dst);
    };
    auto fail = [&](sqlite3* db, const char* what) {
        // The message belongs to the connection, so it is copied before cleanup() closes it. The
        // fallback text serves when SQLite could not even allocate a handle.
        const QString msg = QString::fromUtf8(db ? sqlite3_errmsg(db) : what);
        cleanup();
        throw BackupError(QStringLiteral("Lecture de la base impossible: ") + msg);
    };
    // Without the CREATE flag, a file that vanished since the check above gives an error instead
    // of a new empty database. Write access lets SQLite roll back a journal left by a crash before
    // it reads.
    if (sqlite3_open_v2(QFile::encodeName(db_path).constData(), &src, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        fail(src, "open");
    sqlite3_busy_timeout(src, 5000);
    auto pragma_int = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(src, sql, -1, &st, nullptr) != SQLITE_OK)
            fail(src, "pragma");
        sqlite3_int64 v = 0;
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        // Finalized before the result is tested, because an open statement would keep the
        // connection alive after it is closed.
        sqlite3_finalize(st);
        if (rc != SQLITE_ROW)
            fail(src, "pragma");
        return v;
    };
    const sqlite3_int64 page_size = pragma_int("PRAGMA page_size");
    // Size of the copy in bytes: 4096-byte pages × 25600 pages make 104857600.
    const sqlite3_int64 expected = page_size * pragma_int("PRAGMA page_count");
    // A memdb name without a leading slash is private to its connection, so two snapshots running
    // at once do not share this database.
    if (sqlite3_open_v2("file:apothix-snapshot?vfs=memdb", &dst,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr) != SQLITE_OK)
        fail(dst, "memdb");
    // SQLite refuses a backup into an in-memory database with another page size, and the size can
    // be set this way only while the database is still empty.
    const QByteArray pragma = "PRAGMA page_size=" + QByteArray::number(page_size);
    sqlite3_exec(dst, pragma.constData(), nullptr, nullptr, nullptr);
    // The in-memory copy is capped at 1 GiB by default and grows by doubling: lift the cap
    // and size it once (commits made while the copy runs may still add a few pages).
    sqlite3_int64 limit = std::numeric_limits<sqlite3_int64>::max();
    sqlite3_file_control(dst, "main", SQLITE_FCNTL_SIZE_LIMIT, &limit);
    sqlite3_int64 hint = expected;
    sqlite3_file_control(dst, "main", SQLITE_FCNTL_SIZE_HINT, &hint);
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    if (!b)
        fail(dst, "backup");
    int rc = SQLITE_OK;
    do {
        // -1 copies all the pages in one step, under a single read transaction, so they show one
        // state of the database. A busy or locked source is tried again after 50 ms; another error
        // ends the loop.
        rc = sqlite3_backup_step(b, -1);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
            sqlite3_sleep(50);
    } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
    // Must run even after an error: it frees the backup object and leaves the error on dst, where
    // fail() reads its message.
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE)
        fail(dst, "backup");
    sqlite3_int64 size = 0;
    // NOCOPY returns the buffer dst itself uses, which avoids a second copy of the whole database.
    // That buffer belongs to dst and must not be freed. If none is available, the second call
    // allocates one, and the owned flag records that it has to be released.
    unsigned char* data = sqlite3_serialize(dst, "main", &size, SQLITE_SERIALIZE_NOCOPY);
    bool owned = false;
    if (!data) {
        data = sqlite3_serialize(dst, "main", &size, 0);
        owned = true;
        if (!data)
            fail(dst, "serialize");
    }
    try {
        // The bytes live only for the length of this call, so the callback must copy or consume
        // what it needs. The catch block releases everything when the callback throws, for example
        // on a failed allocation.
        use(reinterpret_cast<const char*>(data), qsizetype(size));
    } catch (...) {
        if (owned)
            sqlite3_free(data);
        cleanup();
        throw;
    }
    if (owned)
        sqlite3_free(data);
    cleanup();
}

// The steps a restore shares, once the blob is here: decrypt, check, put in place.
QVariantMap decrypt_and_install(QByteArray blob,
                                const QString& installation_key,
                                const QString& passphrase,
                                const QString& target,
                                const Progress& progress,
                                const std::function<void()>& close_connections)
{
    report(progress, QStringLiteral("Déchiffrement..."));
    const QByteArray key = derive_key(passphrase, installation_key);
    // Wrong passphrases and damaged blobs stop here, before the target or the open connections are
    // touched.
    ParsedBlob parsed = parse_blob(blob, key);
    // Drops the encrypted copy, which is no longer needed, before the installation. Callers move
    // their blob in, so this really frees the memory.
    blob = QByteArray();
    // A blob can decrypt correctly and still hold something else. These are the opening characters
    // of each SQLite file, and they are checked while the current database is still in place.
    if (!parsed.database.startsWith(QByteArrayLiteral("SQLite format 3")))
        throw BackupDecryptError(QStringLiteral("La sauvegarde ne contient pas une base de données."));

    report(progress, QStringLiteral("Remplacement de la base..."));
    // A crash at any instant leaves the old or the new database under its name, never none.
    QString kept;
    try {
        // close_connections is handed over rather than called here, so it can run only once a
        // usable database is at hand.
        kept = restore_files::install(target, parsed.database, close_connections);
    } catch (const restore_files::RestoreFileError& e) {
        throw BackupError(e.message());
    }

    QVariantMap out;
    out.insert(QStringLiteral("ok"), true);
    out.insert(QStringLiteral("restored_size"), qint64(parsed.database.size()));
    out.insert(QStringLiteral("previous_db_kept_at"), kept);
    out.insert(QStringLiteral("ciphertext_size"), parsed.ciphertext_size);
    report(progress, QStringLiteral("Restauration terminée ✓"));
    return out;
}

} // namespace

Service Service::from_installation()
{
    // The second value is the timeout in seconds. An empty address is accepted at this point and
    // refused later by require_base, when a call needs it.
    return Service{installation::vendor_base_url(), 90};
}

QByteArray derive_key(const QString& passphrase, const QString& installation_key)
{
    // Characters, not UTF-16 units: an emoji counts once.
    if (passphrase.toUcs4().size() < 4)
        throw BackupError(QStringLiteral("La phrase de chiffrement doit faire au moins 4 caractères."));
    const QString key = require_installation_key(installation_key);
    // The installation key goes into the salt, so the same passphrase gives different keys on two
    // installations. Changing the prefix or the iteration count would make existing backups
    // impossible to open.
    const QByteArray salt = QByteArray(SALT_PREFIX) + key.toUtf8();
    // 32 bytes in URL-safe base64 is the form in which Fernet takes its key.
    return crypto::base64url_encode(crypto::pbkdf2_sha256(passphrase.toUtf8(), salt, KDF_ITERATIONS, 32));
}

QByteArray snapshot_database(const QString& db_path)
{
    QByteArray out;
    // This QByteArray constructor makes a deep copy, which is needed because the snapshot is gone
    // when with_snapshot returns.
    with_snapshot(db_path, [&](const char* data, qsizetype size) { out = QByteArray(data, size); });
    return out;
}

QByteArray make_blob(const QString& db_path, const QByteArray& fernet_key)
{
    const Fernet fernet(fernet_key);
    QByteArray compressed;
    qint64 size = 0;
    with_snapshot(db_path, [&](const char* data, qsizetype n) {
        // fromRawData wraps the snapshot without copying it, which works because compression
        // finishes inside the callback. Compression has to come before encryption, as encrypted
        // bytes hardly shrink.
        compressed = gzip::compress(QByteArray::fromRawData(data, n), 6);
        size = n;
    });
    // Header layout: the magic in bytes 0 to 5, zeros in 6 and 7, the database size in 8 to 15,
    // highest byte first. The magic has to be six bytes long, or the size would move away from
    // offset 8.
    QByteArray blob(HEADER_SIZE, '\0');
    blob.replace(0, 6, MAGIC);
    // For a size of 4096, byte 14 gets 0x10, byte 15 gets 0x00 and the others 0.
    for (int i = 0; i < 8; ++i)
        blob[8 + i] = char((quint64(size) >> (8 * (7 - i))) & 0xff);
    fernet.encrypt_append(blob, compressed);
    return blob;
}

// Reverses make_blob, with the cheap checks first: length, magic, then decryption, decompression
// and size.
ParsedBlob parse_blob(const QByteArray& blob, const QByteArray& fernet_key)
{
    if (blob.size() < HEADER_SIZE + 16)
        throw BackupDecryptError(QStringLiteral("Sauvegarde corrompue (trop courte)."));
    if (!blob.startsWith(QByteArray(MAGIC)))
        throw BackupDecryptError(QStringLiteral("Format de sauvegarde non reconnu."));
    quint64 header_size = 0;
    // Reads the size back highest byte first: 0x10 followed by 0x00 gives 4096.
    for (int i = 0; i < 8; ++i)
        header_size = (header_size << 8) | quint8(blob.at(8 + i));
    // A view into blob, not a copy, so it is usable only while blob exists.
    const QByteArray token = QByteArray::fromRawData(blob.constData() + HEADER_SIZE, blob.size() - HEADER_SIZE);

    QByteArray compressed;
    try {
        // Fernet checks its signature before it decrypts. A wrong key and altered bytes fail in
        // the same way, which is why the message names both.
        compressed = Fernet(fernet_key).decrypt(token);
    } catch (const InvalidToken&) {
        throw BackupDecryptError(QStringLiteral("Phrase de chiffrement incorrecte ou sauvegarde altérée."));
    }
    ParsedBlob out;
    // The header is outside the token's MAC: its size is only a hint, never an allocation. A
    // database larger than it announces is refused as soon as the output passes it.
    const qsizetype expected =
        header_size > 0 && header_size <= quint64(std::numeric_limits<qsizetype>::max() / 2) ? qsizetype(header_size)
                                                                                              : 0;
    try {
        out.database = gzip::decompress(compressed, expected, expected);
    } catch (const gzip::GzipError& e) {
        // This case is recognised by the exact text of the gzip error. If that text changes, the
        // general message below is shown instead.
        if (expected > 0 && std::string_view(e.what()) == "output larger than expected")
            throw BackupDecryptError(
                QStringLiteral("Taille incohérente (%1 octets attendus, la sauvegarde en contient davantage).")
                    .arg(expected));
        throw BackupDecryptError(QStringLiteral("Échec décompression: ") + QString::fromUtf8(e.what()));
    } catch (const std::bad_alloc&) {
        throw BackupDecryptError(QStringLiteral("Sauvegarde trop volumineuse pour la mémoire disponible."));
    }
    // Covers the opposite case, a database smaller than announced: 4096 bytes under a header of
    // 8192 are refused. A header size of 0 means unknown and skips the comparison.
    if (header_size != 0 && quint64(out.database.size()) != header_size)
        throw BackupDecryptError(
            QStringLiteral("Taille incohérente (%1 vs %2 attendus).").arg(out.database.size()).arg(header_size));
    // This is the size the header gives, so it stays 0 when the header holds none, whatever the
    // real length of the database.
    out.original_size = qint64(header_size);
    out.ciphertext_size = token.size();
    return out;
}

QVariantMap upload_backup(const QString& installation_key,
                          const QString& machine_id,
                          const QString& passphrase,
                          const QString& db_path,
                          const QString& machine_name,
                          const Progress& progress,
                          const Service& service)
{
    // The missing address is reported before the slow work of key derivation, snapshot and
    // encryption begins.
    const QString base = require_base(service);
    report(progress, QStringLiteral("Génération de la clé..."));
    const QByteArray key = derive_key(passphrase, installation_key);
    report(progress, QStringLiteral("Compression et chiffrement..."));
    const QByteArray blob = make_blob(db_path.isEmpty() ? config::db_path() : db_path, key);
    report(progress, QStringLiteral("Envoi (") + kb_text(blob.size()) + QStringLiteral(" KB)..."));

    // derive_key trims only its own copy of the key, so it is trimmed again here for the header.
    Headers headers = base_headers(installation_key.trimmed());
    // Without a machine id the header is left out rather than sent empty.
    if (!machine_id.isEmpty())
        headers.append({QByteArrayLiteral("X-HWID"), machine_id.toUtf8()});
    headers.append({QByteArrayLiteral("X-Machine-Name"),
                    (machine_name.isEmpty() ? platform::machine_name() : machine_name).toUtf8()});
    const net::HttpResponse r = mapped([&] {
        return client(service).post(base + QStringLiteral("/v1/backup/upload"), blob,
                                    QByteArrayLiteral("application/octet-stream"), headers);
    });
    // Read before success is reported: a malformed answer throws here, while an empty one passes
    // as an empty map.
    const QVariantMap answer = parse_answer(r.body);
    report(progress, QStringLiteral("Sauvegarde réussie ✓"));
    return answer;
}

QVariantList list_backups(const QString& installation_key, const Service& service)
{
    const QString base = require_base(service);
    const QString key = require_installation_key(installation_key);
    const net::HttpResponse r =
        mapped([&] { return client(service).get(base + QStringLiteral("/v1/backup/list"), base_headers(key)); });
    // An answer without "backups", or where it is not a list, gives an empty list and no error.
    return parse_answer(r.body).value(QStringLiteral("backups")).toList();
}

// Upper bound for a blob, relative to the database it would replace: 500 MB locally allows 2000
// MB, unless the fixed minimum is higher. A missing file has size 0 and gets the minimum.
qint64 backup_download_limit(const QString& db_path)
{
    const qint64 local = QFileInfo(db_path).size();
    return std::max(MIN_BACKUP_DOWNLOAD_LIMIT, local > 0 ? local * 4 : 0);
}

Download download_backup(qint64 backup_id, const QString& installation_key, const Service& service, qint64 max_bytes)
{
    const QString base = require_base(service);
    const QString key = require_installation_key(installation_key);
    // Zero or a negative max_bytes asks for the default, based on the configured database.
    const qint64 limit = max_bytes > 0 ? max_bytes : backup_download_limit(config::db_path());
    const auto too_large = [limit] {
        return BackupError(
            QStringLiteral("Sauvegarde trop volumineuse (plus de %1 octets) : téléchargement interrompu.").arg(limit));
    };
    // Streamed with a bound: the whole blob is held in memory, so a hostile or broken answer
    // must not grow without end.
    QByteArray blob;
    net::HttpResponse r = mapped([&] {
        return client(service).download(
            base + QStringLiteral("/v1/backup/get/") + QString::number(backup_id),
            [&](const char* data, qsizetype n) {
                // Tested before the bytes are added: with a limit of 1000 and 900 held, a piece of
                // 200 is refused and the blob stays at 900.
                if (qint64(blob.size()) + n > limit)
                    throw too_large();
                blob.append(data, n);
            },
            [&](qint64, qint64 announced) {
                // Stops early when the announced length is already too large. An absent or wrong
                // announcement is covered by the count above.
                if (announced > limit)
                    throw too_large();
            },
            base_headers(key));
    });
    // The headers go back with the blob because restore() reads the checksum from them.
    return Download{std::move(blob), r.headers};
}

QVariantMap restore(qint64 backup_id,
                    const QString& installation_key,
                    const QString& passphrase,
                    const QString& target_path,
                    const Progress& progress,
                    const std::function<void()>& close_connections,
                    const Service& service)
{
    const QString target = QFileInfo(target_path.isEmpty() ? config::db_path() : target_path).absoluteFilePath();

    report(progress, QStringLiteral("Téléchargement..."));
    // The limit follows the target being restored, which may differ from the configured database.
    Download dl = download_backup(backup_id, installation_key, service, backup_download_limit(target));

    report(progress, QStringLiteral("Vérification..."));
    // The checksum covers the encrypted blob as received, so damage in transit is told apart from
    // a wrong passphrase.
    const QString computed = crypto::sha256_hex(dl.blob);
    const QString expected = dl.headers.value(QStringLiteral("X-Backup-Sha256")).trimmed().toLower();
    // The check is skipped when the service sends no checksum, but a header that is present and
    // empty counts as a mismatch.
    if (dl.headers.contains(QStringLiteral("X-Backup-Sha256")) && expected != computed)
        throw BackupError(QStringLiteral("Empreinte SHA256 incorrecte (réseau corrompu?). Attendu ") +
                          expected.left(8) + QStringLiteral("... Reçu ") + computed.left(8) + QStringLiteral("..."));

    return decrypt_and_install(std::move(dl.blob), installation_key, passphrase, target, progress, close_connections);
}

qint64 save_backup_file(const QString& installation_key,
                        const QString& passphrase,
                        const QString& out_path,
                        const QString& db_path,
                        const Progress& progress)
{
    report(progress, QStringLiteral("Génération de la clé..."));
    const QByteArray key = derive_key(passphrase, installation_key);
    report(progress, QStringLiteral("Compression et chiffrement..."));
    const QByteArray blob = make_blob(db_path.isEmpty() ? config::db_path() : db_path, key);
    report(progress, QStringLiteral("Écriture (") + kb_text(blob.size()) + QStringLiteral(" KB)..."));
    const QString target = QFileInfo(out_path).absoluteFilePath();
    // The temporary file sits in the target's own folder, so the rename below stays on one volume
    // and replaces the target in one go.
    const QString part = target + QStringLiteral(".part");
    QFile f(part);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw BackupError(QStringLiteral("Écriture impossible: ") + target + QStringLiteral(" (") + f.errorString() +
                          QLatin1Char(')'));
    // Access is limited to the owner before the first byte is written.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    bool ok = f.write(blob) == blob.size() && f.flush();
#ifndef Q_OS_WIN
    // Forces the data to disk before the rename. Otherwise a power cut could leave the final name
    // on an incomplete file.
    ok = ok && ::fsync(f.handle()) == 0;
#endif
    // Taken before close(), which resets the error of the file.
    const QString why = f.errorString();
    f.close();
    if (!ok) {
        QFile::remove(part);
        throw BackupError(QStringLiteral("Écriture impossible: ") + target + QStringLiteral(" (") + why + QLatin1Char(')'));
    }
    std::error_code ec;
    // Unlike QFile::rename, this replaces an existing target. Going through UTF-16 keeps accented
    // paths intact on Windows.
    std::filesystem::rename(std::filesystem::path(part.toStdU16String()), std::filesystem::path(target.toStdU16String()),
                            ec);
    if (ec) {
        QFile::remove(part);
        throw BackupError(QStringLiteral("Écriture impossible: ") + target);
    }
    report(progress, QStringLiteral("Sauvegarde réussie ✓"));
    return blob.size();
}

QVariantMap restore_backup_file(const QString& blob_path,
                                const QString& installation_key,
                                const QString& passphrase,
                                const QString& target_path,
                                const Progress& progress,
                                const std::function<void()>& close_connections)
{
    const QString target = QFileInfo(target_path.isEmpty() ? config::db_path() : target_path).absoluteFilePath();
    report(progress, QStringLiteral("Lecture du fichier..."));
    QFile f(blob_path);
    if (!QFileInfo(blob_path).isFile() || !f.open(QIODevice::ReadOnly))
        throw BackupError(QStringLiteral("Fichier de sauvegarde introuvable ou illisible: ") + blob_path);
    const qint64 limit = backup_download_limit(target);
    // Checked before reading, since readAll() would load the whole file into memory.
    if (f.size() > limit)
        throw BackupError(QStringLiteral("Sauvegarde trop volumineuse (plus de %1 octets).").arg(limit));
    QByteArray blob = f.readAll();
    // readAll() does not throw on a read error and returns what it got, so a shortfall is detected
    // by comparing sizes.
    if (blob.size() != f.size())
        throw BackupError(QStringLiteral("Lecture impossible: ") + blob_path + QStringLiteral(" (") + f.errorString() +
                          QLatin1Char(')'));
    return decrypt_and_install(std::move(blob), installation_key, passphrase, target, progress, close_connections);
}

} // namespace cloud_backup} // namespace cloud_backup
