/*
 * Gives the input to the manifest reader as a body, then its first 8 bytes to the size conversion
 * as a number. An UpdateError or no offer at all passes; an accepted offer needs an address, a
 * lower-case digest and a size from 0 to the installer limit.
 */
#include "fuzz/targets.h"

#include "services/updater.h"

#include <QJsonValue>
#include <cstring>
#include <exception>

namespace fuzz {

QString check_update_manifest(const QByteArray& input)
{
    try {
        if (const auto info = updater::read_manifest(input)) {
            if (info->url.isEmpty() || info->sha256.isEmpty() || info->sha256 != info->sha256.toLower())
                return QStringLiteral("an offer without its address or digest");
            if (info->size_bytes < 0 || info->size_bytes > updater::MAX_INSTALLER_BYTES)
                return QStringLiteral("size %1 out of range").arg(info->size_bytes);
        }
    } catch (const UpdateError&) {
    } catch (const std::exception& e) {
        return QStringLiteral("unexpected exception: ") + QString::fromUtf8(e.what());
    }
    // The first 8 bytes as a size field of any double value.
    if (input.size() >= 8) {
        // Copying the bits reaches NaN and the infinities, which JSON text cannot write as
        // numbers, besides negative and huge values.
        double d = 0;
        std::memcpy(&d, input.constData(), sizeof d);
        const qint64 size = updater::size_from_manifest(QJsonValue(d));
        if (size < 0 || size > updater::MAX_INSTALLER_BYTES)
            return QStringLiteral("size %1 from %2").arg(size).arg(d);
    }
    return {};
}

} // namespace fuzz

APOTHIX_FUZZ_ENTRY(fuzz::check_update_manifest)
