/*
 * Builds a backup blob from the input, gives it to the reader and compares the result with the
 * blob's own header and length. The announced size is read here a second time, independently of
 * the reader, so that the two can disagree. A BackupDecryptError passes unless its message reports
 * a lack of memory.
 */
#include "fuzz/parse_blob_fuzz.h"
#include "fuzz/targets.h"

#include "core/fernet.h"
#include "core/gzip.h"
#include "services/cloud_backup.h"

#include <exception>
#include <new>

namespace fuzz {

namespace {

// 32 bytes 0x00..0x1f, URL-safe Base64.
const QByteArray KEY = QByteArrayLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");

QByteArray build_blob(const QByteArray& input)
{
    // The input must not be empty; check_parse_blob returns before calling this when it is. A
    // first byte of 0x07 sets all three bits: right magic, compressed payload, valid token.
    const quint8 mode = quint8(input.at(0));
    const QByteArray rest = input.mid(1);
    if (!(mode & 1))
        return rest;
    // Short input still gives a full header: 10 bytes are kept, 54 zeros follow and the payload is
    // empty.
    QByteArray header = rest.left(cloud_backup::HEADER_SIZE);
    header.append(QByteArray(cloud_backup::HEADER_SIZE - header.size(), '\0'));
    if (mode & 4)
        header.replace(0, 6, cloud_backup::MAGIC);
    QByteArray payload = rest.mid(cloud_backup::HEADER_SIZE);
    if (mode & 2)
        payload = gzip::compress(payload, 1);
    return header + Fernet(KEY).encrypt(payload);
}

quint64 size_field(const QByteArray& blob)
{
    quint64 size = 0;
    // Big-endian, bytes 8 to 15: six zeros, then 01 00, give 256. A blob that ends earlier gives
    // the value of the bytes it has.
    for (int i = 8; i < 16 && i < blob.size(); ++i)
        size = (size << 8) | quint8(blob.at(i));
    return size;
}

} // namespace

QString check_parse_blob(const QByteArray& input)
{
    if (input.isEmpty())
        return {};
    const QByteArray blob = build_blob(input);
    try {
        const cloud_backup::ParsedBlob parsed = cloud_backup::parse_blob(blob, KEY);
        const quint64 announced = size_field(blob);
        // A zero field counts as no announcement and is not compared.
        if (announced != 0 && quint64(parsed.database.size()) != announced)
            return QStringLiteral("accepted %1 bytes where the header announced %2")
                .arg(parsed.database.size())
                .arg(announced);
        if (parsed.ciphertext_size != blob.size() - cloud_backup::HEADER_SIZE)
            return QStringLiteral("wrong token size %1").arg(parsed.ciphertext_size);
    } catch (const BackupDecryptError& e) {
        // The one refusal a damaged or hostile blob may give; but a blob of a few kilobytes never
        // needs more memory than there is.
        if (e.message() == QStringLiteral("Sauvegarde trop volumineuse pour la mémoire disponible."))
            return QStringLiteral("allocation failure: ") + e.message();
    } catch (const std::bad_alloc&) {
        // bad_alloc is itself a std::exception, so its handler has to come before the general one
        // to be told apart.
        return QStringLiteral("allocation failure");
    } catch (const std::exception& e) {
        return QStringLiteral("unexpected exception: ") + QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unexpected exception");
    }
    return {};
}

} // namespace fuzz

APOTHIX_FUZZ_ENTRY(fuzz::check_parse_blob)
