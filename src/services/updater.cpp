/*
 * Finds, downloads and starts a newer installer of the program. check() fetches the manifest and
 * hands its body to read_manifest(), whose UpdateInfo feeds download(); the path that returns then
 * goes to install_and_quit() with the expected digest. Failures on the way to a manifest count as
 * "no update", while a failed download or start throws UpdateError. The digest is compared once
 * when the file is fetched or found in the folder, and again just before the start, because time
 * may pass between the two calls.
 */
#include "services/updater.h"

#include "config.h"
#include "core/crypto.h"
#include "core/installation.h"
#include "net/http_client.h"
#include "platform/machine_identity.h"
#include "platform/process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace updater {
namespace {

// Unit in which files are read for hashing and in which a download is hashed, written and
// reported.
constexpr qsizetype BLOCK = 65536;

QString verification_error(const QString& expected, const QString& got)
{
    return QStringLiteral("Échec de vérification SHA-256.\nAttendu : ") + expected + QStringLiteral("\nReçu    : ") +
           got + QStringLiteral("\nLe fichier téléchargé est endommagé ou compromis.");
}

// Text of a member, accepting a JSON number too, so a manifest with 2.1 instead of "2.1" still
// gives "2.1". Null, booleans, arrays, objects and a missing member give an empty string, which
// callers treat as absent.
QString json_text(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return v.toVariant().toString();
    return {};
}

} // namespace

QString manifest_url()
{
    // Read once: the address stays the same for the whole run.
    static const QString url = [] {
        const QString env = qEnvironmentVariable("APOTHIX_UPDATE_URL").trimmed();
        if (!env.isEmpty())
            return env;
        // With neither address set the result is empty, and check() then returns without sending a
        // request.
        const QString base = installation::vendor_base_url();
        return base.isEmpty() ? QString() : base + QStringLiteral("/v1/version");
    }();
    return url;
}

QList<quint64> parse_version(const QString& version)
{
    QList<quint64> out;
    const QStringList pieces = version.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < pieces.size() && i < 3; ++i) {
        const QString& p = pieces.at(i);
        qsizetype n = 0;
        while (n < p.size() && p.at(n) >= QLatin1Char('0') && p.at(n) <= QLatin1Char('9'))
            ++n;
        if (n == 0)
            return {0};
        bool ok = false;
        const quint64 v = p.left(n).toULongLong(&ok);
        // A number too large for 64 bits becomes the largest value, so it still ranks above
        // ordinary versions.
        out.append(ok ? v : std::numeric_limits<quint64>::max());
    }
    while (out.size() < 3)
        out.append(0);
    return out;
}

// Compares number by number, so 1.10.0 is later than 1.9.5 although it sorts first as text. A
// remote version parsed as (0) is never newer: the shorter list ranks before (0, 0, 0).
bool is_newer(const QString& remote, const QString& local)
{
    const QList<quint64> r = parse_version(remote);
    const QList<quint64> l = parse_version(local);
    return std::lexicographical_compare(l.begin(), l.end(), r.begin(), r.end());
}

std::optional<UpdateInfo> check(const QString& manifest, int timeout_seconds)
{
    if (manifest.isEmpty())
        return std::nullopt;
    QByteArray body;
    // Only the request is guarded: the UpdateError that read_manifest() throws for an incomplete
    // manifest reaches the caller.
    try {
        body = net::HttpClient(platform::os_name(), timeout_seconds).get(manifest).body;
    } catch (const net::HttpError&) {
        return std::nullopt;
    }
    return read_manifest(body);
}

std::optional<UpdateInfo> read_manifest(const QByteArray& body)
{
    QJsonParseError perr{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &perr);
    if (perr.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    UpdateInfo info;
    info.latest = json_text(o, "latest").trimmed();
    // Tested before `url` and `sha256`, so a manifest lacking them is an error only when it
    // announces a newer version.
    if (info.latest.isEmpty() || !is_newer(info.latest, config::APP_VERSION))
        return std::nullopt;
    info.url = json_text(o, "url").trimmed();
    info.sha256 = json_text(o, "sha256").trimmed().toLower();
    if (info.url.isEmpty() || info.sha256.isEmpty())
        throw UpdateError(QStringLiteral("Manifeste de mise à jour incomplet (url ou sha256 manquant)."));
    info.mandatory = o.value(QLatin1String("mandatory")).toBool(false);
    info.released_at = json_text(o, "released_at");
    info.changelog = json_text(o, "changelog");
    info.size_bytes = size_from_manifest(o.value(QLatin1String("size_bytes")));
    // An explicit null counts as absent and leaves the optional unset.
    if (o.contains(QLatin1String("min_supported")) && !o.value(QLatin1String("min_supported")).isNull())
        info.min_supported = json_text(o, "min_supported");
    return info;
}

qint64 size_from_manifest(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    // Checked before converting: a double outside qint64's range does not convert.
    if (!std::isfinite(d) || d < 1 || d > double(MAX_INSTALLER_BYTES) || d != std::floor(d))
        return 0;
    // The range check keeps the value within 2^31, where a double holds whole numbers exactly, so
    // the cast changes nothing.
    return qint64(d);
}

QString installer_folder()
{
#ifdef Q_OS_WIN
    // %TEMP% is already the user's own folder.
    const QString dir = QDir::tempPath() + QStringLiteral("/Apothix-Updates");
    QDir().mkpath(dir);
    return dir;
#else
    const QString dir = QDir::tempPath() + QStringLiteral("/apothix-updates-") + QString::number(::geteuid());
    const QByteArray native = QFile::encodeName(dir);
    // A folder that already exists is accepted here; the checks below decide whether it can be
    // used.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        throw UpdateError(QStringLiteral("Dossier temporaire impossible à créer: ") + dir);
    struct stat st {};
    // lstat does not follow links, so a symbolic link under this name is refused even when it
    // leads to a directory of this user.
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw UpdateError(QStringLiteral("Dossier temporaire non sûr: ") + dir);
    // Any permission bit for group or others is removed; the folder is refused when that fails.
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0)
        throw UpdateError(QStringLiteral("Dossier temporaire non sûr: ") + dir);
    return dir;
#endif
}

QString installer_file_name(const QString& latest)
{
    // "2.1" gives "Apothix-Setup-2.1.0.exe". Joining parsed numbers keeps path separators in the
    // manifest's text out of the file name.
    QStringList parts;
    for (const quint64 v : parse_version(latest))
        parts.append(QString::number(v));
    return QStringLiteral("Apothix-Setup-") + parts.join(QLatin1Char('.')) + QStringLiteral(".exe");
}

QString file_sha256(const QString& path)
{
    QFile f(path);
    // The empty result for a failure differs from the digest of an empty file, which is 64 hex
    // digits.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    crypto::Sha256 h;
    QByteArray buf(BLOCK, Qt::Uninitialized);
    for (;;) {
        const qint64 n = f.read(buf.data(), BLOCK);
        if (n < 0)
            return {};
        if (n == 0)
            break;
        h.update(buf.constData(), qsizetype(n));
    }
    return h.hex_digest();
}

QString download(const UpdateInfo& info, const DownloadProgress& progress, const QString& folder, int timeout_seconds,
                 const std::atomic<bool>* cancel)
{
    const QString dir = folder.isEmpty() ? installer_folder() : folder;
    const QString target = dir + QLatin1Char('/') + installer_file_name(info.latest);
    const QString expected = info.sha256.trimmed().toLower();

    // A matching file from an earlier call is returned without a request, after one report of full
    // progress.
    if (QFileInfo(target).isFile() && file_sha256(target) == expected) {
        if (progress)
            progress(info.size_bytes, info.size_bytes);
        return target;
    }

    const QString partial = target + QStringLiteral(".part");
    QFile out(partial);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw UpdateError(QStringLiteral("Téléchargement impossible: ") + out.errorString());
    auto discard = [&] {
        out.close();
        QFile::remove(partial);
    };

    // The announced size is a ceiling, not an exact length; a shorter file is caught by its
    // digest.
    const qint64 limit = info.size_bytes > 0 ? info.size_bytes : MAX_INSTALLER_BYTES;
    const auto too_large = [limit] {
        return UpdateError(QStringLiteral("Téléchargement impossible: le fichier dépasse la taille prévue (%1 octets).")
                               .arg(limit));
    };
    crypto::Sha256 hash;
    QByteArray pending;
    qint64 written = 0;
    qint64 total = 0;
    bool total_known = false;
    // Writes, hashes and reports the first n buffered bytes. The digest thus covers what was
    // handed to the file, in the same order, without reading it back.
    auto write_block = [&](qsizetype n) {
        if (out.write(pending.constData(), n) != n)
            throw UpdateError(QStringLiteral("Téléchargement impossible: ") + out.errorString());
        hash.update(pending.constData(), n);
        pending.remove(0, n);
        written += n;
        if (progress)
            progress(written, total);
    };
    try {
        const net::HttpClient client(QStringLiteral("updater"), timeout_seconds);
        client.download(
            info.url,
            [&](const char* data, qsizetype n) {
                // Counts buffered bytes as well as written ones before accepting more: with a
                // limit of 100,000, 65,536 written and 30,000 pending, a chunk of 5,000 makes
                // 100,536 and stops the download.
                if (written + qint64(pending.size()) + n > limit)
                    throw too_large();
                pending.append(data, n);
            },
            [&](qint64, qint64 announced) {
                if (announced > limit)
                    throw too_large();
                // The total is fixed at the first report so that it does not change under the
                // caller's progress display.
                if (!total_known) {
                    total = announced > 0 ? announced : qMax<qint64>(info.size_bytes, 0);
                    total_known = true;
                }
                while (pending.size() >= BLOCK)
                    write_block(BLOCK);
            },
            {}, cancel);
        if (!total_known)
            total = qMax<qint64>(info.size_bytes, 0);
        // The last piece is usually shorter than a block and would otherwise be missing from both
        // file and digest.
        if (!pending.isEmpty())
            write_block(pending.size());
        if (!out.flush())
            throw UpdateError(QStringLiteral("Téléchargement impossible: ") + out.errorString());
    } catch (const net::HttpError& e) {
        discard();
        if (e.kind() == net::HttpErrorKind::Aborted)
            throw UpdateError(QStringLiteral("Téléchargement annulé."));
        throw UpdateError(QStringLiteral("Téléchargement impossible: ") + e.message());
    } catch (...) {
        // Covers the size limit, write errors and exceptions from `progress`: the partial file
        // goes, the exception continues unchanged.
        discard();
        throw;
    }
    out.close();
    const QString got = hash.hex_digest();
    if (got != expected) {
        QFile::remove(partial);
        throw UpdateError(verification_error(expected, got));
    }
    // QFile::rename does not overwrite, so an older file must go first. The final name is taken
    // only after the digest matched.
    QFile::remove(target);
    if (!QFile::rename(partial, target)) {
        QFile::remove(partial);
        throw UpdateError(QStringLiteral("Téléchargement impossible: ") + target);
    }
    return target;
}

QStringList installer_arguments(bool silent)
{
    return {silent ? QStringLiteral("/VERYSILENT") : QStringLiteral("/SILENT"), QStringLiteral("/CLOSEAPPLICATIONS"),
            QStringLiteral("/RESTARTAPPLICATIONS"), QStringLiteral("/SUPPRESSMSGBOXES"), QStringLiteral("/NORESTART")};
}

void install_and_quit(const QString& installer_path, const QString& expected_sha256, bool silent)
{
#ifndef Q_OS_WIN
    Q_UNUSED(installer_path);
    Q_UNUSED(expected_sha256);
    Q_UNUSED(silent);
    throw UpdateError(QStringLiteral("Auto-update is only supported on Windows."));
#else
    // The file may have changed since it was downloaded: never start it unchecked.
    const QString expected = expected_sha256.trimmed().toLower();
    const QString got = file_sha256(installer_path);
    // The empty test matters: an unreadable file also gives an empty digest, which would equal an
    // empty expectation.
    if (expected.isEmpty() || got != expected)
        throw UpdateError(verification_error(expected, got));
    if (!platform::start_detached(QDir::toNativeSeparators(installer_path), installer_arguments(silent)))
        throw UpdateError(QStringLiteral("Impossible de démarrer l'installeur: ") + installer_path);
    // _Exit runs no destructors or exit handlers and need not flush stdio, so open C streams are
    // flushed first.
    std::fflush(nullptr);
    std::_Exit(0);
#endif
}

} // namespace updater
