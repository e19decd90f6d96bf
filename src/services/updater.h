#pragma once

#include "core/errors.h"

#include <QJsonValue>
#include <QList>
#include <QString>
#include <atomic>
#include <functional>
#include <optional>

/// A failed download, check of the installer or start of the installer.
class UpdateError : public AppError {
public:
    using AppError::AppError;
};

namespace updater {

struct UpdateInfo {
    QString latest;
    QString url;
    QString sha256; // lower case
    bool mandatory = false;
    QString released_at;
    QString changelog;
    qint64 size_bytes = 0; // 0 when the manifest gives no usable size
    std::optional<QString> min_supported;
};

/// Largest installer downloaded when the manifest gives no size (and the most a size may announce).
inline constexpr qint64 MAX_INSTALLER_BYTES = qint64(2) << 30;

/// The manifest's `size_bytes` as a byte count: a whole number from 1 to MAX_INSTALLER_BYTES, else
/// 0 (absent, negative, fractional, huge or not a number).
qint64 size_from_manifest(const QJsonValue& value);

using DownloadProgress = std::function<void(qint64 received, qint64 total)>;

/// The manifest address: $APOTHIX_UPDATE_URL (read once per run), else the vendor
/// service's base address + "/v1/version"; empty when neither is set.
QString manifest_url();

/// The version as compared: up to three leading-digit numbers padded to three, or (0)
/// when a piece has no leading digit.
QList<quint64> parse_version(const QString& version);
/// True when `remote` is a later version than `local`.
bool is_newer(const QString& remote, const QString& local);

/// The published update when it is newer than this program; nothing when the service is
/// out of reach, answers an error or no JSON, or offers nothing newer. Throws UpdateError
/// when a newer version comes without `url` or `sha256`.
std::optional<UpdateInfo> check(const QString& manifest = manifest_url(), int timeout_seconds = 15);
/// The update a manifest body offers, as check() reads it: nothing for a body that is not a JSON
/// object or offers nothing newer; throws UpdateError when a newer version lacks `url` or `sha256`.
std::optional<UpdateInfo> read_manifest(const QByteArray& body);

/// This user's private folder for installers (created owner-only). Throws UpdateError
/// when the folder exists but is not private to this user.
QString installer_folder();
/// "Apothix-Setup-<a.b.c>.exe", built from the parsed version numbers only.
QString installer_file_name(const QString& latest);

/// Path of the verified installer for `info`, reusing a cached one whose digest matches.
/// Throws UpdateError "Téléchargement impossible: ..." or the verification error; an
/// exception thrown by `progress` stops the download and reaches the caller unchanged.
/// Nothing is left behind when it fails. The download stops with "Téléchargement impossible: ..."
/// once it passes `size_bytes` (MAX_INSTALLER_BYTES when the manifest gave none).
/// Setting `cancel` stops it within about a second, even when the server sends nothing,
/// with UpdateError "Téléchargement annulé.".
QString download(const UpdateInfo& info,
                 const DownloadProgress& progress = {},
                 const QString& folder = QString(),
                 int timeout_seconds = 15,
                 const std::atomic<bool>* cancel = nullptr);

/// The SHA-256 of a file, read in blocks of 65,536 bytes; empty when it cannot be read.
QString file_sha256(const QString& path);

/// Checks the installer's digest again, starts it detached with the silent flags and ends
/// the program. Throws UpdateError ("Auto-update is only supported on Windows." elsewhere).
[[noreturn]] void install_and_quit(const QString& installer_path, const QString& expected_sha256, bool silent = true);

/// The installer's flags, in order.
QStringList installer_arguments(bool silent);

} // namespace updater
