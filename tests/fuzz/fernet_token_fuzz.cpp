/*
 * Tries arbitrary bytes as a Fernet token, then seals and reopens them; an empty result means
 * nothing went wrong, other text names the failure.
 */
#include "fuzz/targets.h"

#include "core/fernet.h"

#include <exception>

namespace fuzz {

QString check_fernet_token(const QByteArray& input)
{
    if (input.size() < 8)
        return {};
    qint64 now = 0;
    // The first 8 bytes form the clock value, high byte first, shifted as unsigned so a negative
    // number never is: 0,0,0,0,0,0,1,44 gives 300.
    for (int i = 0; i < 8; ++i)
        now = qint64((quint64(now) << 8) | quint8(input.at(i)));
    const QByteArray token = input.mid(8);
    // 32 bytes 0x00..0x1f, URL-safe Base64.
    static const Fernet fernet(QByteArrayLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="));
    try {
        // A refused token ends only its own inner try, so the later steps still run.
        try {
            fernet.decrypt(token, 60, now);
        } catch (const InvalidToken&) {
        }
        try {
            fernet.decrypt(token);
        } catch (const InvalidToken&) {
        }
        // Whatever the bytes, sealing them gives them back.
        const QByteArray sealed = fernet.encrypt_at(token, now, QByteArray(16, '\x5a'));
        if (fernet.decrypt(sealed) != token)
            return QStringLiteral("a sealed text did not come back");
    } catch (const std::exception& e) {
        return QStringLiteral("unexpected exception: ") + QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace fuzz

APOTHIX_FUZZ_ENTRY(fuzz::check_fernet_token)
