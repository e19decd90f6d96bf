/*
 * Builds and opens encrypted tokens laid out as version byte, 8-byte time stamp, IV, ciphertext
 * and MAC, the whole then written as Base64. All the encrypting methods go through one routine
 * that assembles the raw bytes, and differ in where the time and IV come from and where the text
 * goes. Decryption checks form, then age if asked, then the MAC, and only then runs the cipher.
 * The two halves of the key are set at construction and only read afterwards.
 */
#include "core/fernet.h"

#include "core/crypto.h"

#include <QDateTime>
#include <limits>
#include <memory>
#include <openssl/evp.h>

namespace {

constexpr char VERSION = char(0x80);
constexpr int HEADER = 1 + 8 + 16; // version, time stamp, IV
constexpr int MAC = 32;
constexpr int BLOCK = 16;
constexpr qint64 MAX_CLOCK_SKEW = 60;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Refusals in decrypt() share this one message, so the caller cannot tell from it which check
// failed.
InvalidToken invalid()
{
    return InvalidToken(QStringLiteral("Jeton Fernet invalide."));
}

} // namespace

Fernet::Fernet(const QByteArray& key)
{
    // Surrounding white space, such as a newline after a key read from a file, is tolerated here;
    // decrypt() does not trim tokens.
    const auto raw = crypto::base64url_decode(key.trimmed());
    if (!raw || raw->size() != 32)
        throw InvalidToken(QStringLiteral("La clé Fernet doit être 32 octets en Base64 URL."));
    // The order of the halves is part of the format: swapping them would make existing tokens
    // unreadable.
    m_signing = raw->left(16);
    m_encryption = raw->mid(16);
}

QByteArray Fernet::generate_key()
{
    return crypto::base64url_encode(crypto::random_bytes(32));
}

QByteArray Fernet::encrypt(const QByteArray& plaintext) const
{
    return encrypt_at(plaintext, QDateTime::currentSecsSinceEpoch(), crypto::random_bytes(16));
}

// The result depends only on the arguments and the key, so equal inputs give an identical token.
// Reusing an IV with one key would reveal equal beginnings of plaintexts.
QByteArray Fernet::encrypt_at(const QByteArray& plaintext, qint64 timestamp, const QByteArray& iv) const
{
    const QByteArray raw = raw_token(plaintext, timestamp, iv);
    QByteArray out;
    crypto::base64url_append(out, raw.constData(), raw.size());
    return out;
}

void Fernet::encrypt_append(QByteArray& out, const QByteArray& plaintext) const
{
    const QByteArray raw = raw_token(plaintext, QDateTime::currentSecsSinceEpoch(), crypto::random_bytes(16));
    // Reserves the exact length of the Base64 text, so the append below does not have to grow
    // `out` again.
    out.reserve(out.size() + (raw.size() + 2) / 3 * 4);
    crypto::base64url_append(out, raw.constData(), raw.size());
}

QByteArray Fernet::raw_token(const QByteArray& plaintext, qint64 timestamp, const QByteArray& iv) const
{
    if (iv.size() != 16)
        throw InvalidToken(QStringLiteral("IV de 16 octets requis."));
    // PKCS#7 adds 1 to 16 bytes, a whole block when the length is already a multiple: 0 and 15
    // bytes become 16, while 16 become 32.
    const qsizetype padded = (plaintext.size() / BLOCK + 1) * BLOCK;
    QByteArray raw;
    raw.reserve(HEADER + padded + MAC);
    raw.append(VERSION);
    // Most significant byte first, the order decrypt() reads back.
    for (int i = 7; i >= 0; --i)
        raw.append(char((quint64(timestamp) >> (8 * i)) & 0xff));
    raw.append(iv);
    // Makes room for the ciphertext before the write pointer is taken, so that the cipher writes
    // straight into the token.
    raw.resize(HEADER + padded);

    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    auto* out = reinterpret_cast<unsigned char*>(raw.data() + HEADER);
    int len1 = 0;
    int len2 = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                   reinterpret_cast<const unsigned char*>(m_encryption.constData()),
                                   reinterpret_cast<const unsigned char*>(iv.constData())) != 1)
        throw std::runtime_error("AES init failed");
    // EVP_EncryptUpdate takes an int length: feed large inputs in slices.
    qsizetype done = 0;
    while (done < plaintext.size()) {
        const int chunk = int(qMin<qsizetype>(plaintext.size() - done, 1 << 30));
        int n = 0;
        if (EVP_EncryptUpdate(ctx.get(), out + len1, &n,
                              reinterpret_cast<const unsigned char*>(plaintext.constData() + done), chunk) != 1)
            throw std::runtime_error("AES encrypt failed");
        // The cipher holds back an incomplete block, so `n` can be less than `chunk`; output and
        // input positions are counted separately.
        len1 += n;
        done += chunk;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out + len1, &len2) != 1)
        throw std::runtime_error("AES encrypt failed");
    raw.resize(HEADER + len1 + len2);
    // The MAC is computed over everything before it, ciphertext included, so it can only be added
    // once encryption is finished.
    raw.append(crypto::hmac_sha256(m_signing, raw.constData(), raw.size()));
    return raw;
}

QByteArray Fernet::decrypt(const QByteArray& token, std::optional<qint64> ttl_seconds, std::optional<qint64> now) const
{
    const auto decoded = crypto::base64url_decode(token);
    if (!decoded)
        throw invalid();
    const QByteArray& raw = *decoded;
    // The shortest token is 25 + 16 + 32 = 73 bytes, that of an empty plaintext. Checking this
    // first keeps the fixed offsets below inside the array.
    if (raw.size() < HEADER + BLOCK + MAC || raw.at(0) != VERSION)
        throw invalid();
    const qsizetype cipher_len = raw.size() - HEADER - MAC;
    if (cipher_len % BLOCK != 0)
        throw invalid();

    quint64 ts = 0;
    // The cast to quint8 matters: a negative char would be sign-extended and overwrite the higher
    // bytes.
    for (int i = 1; i <= 8; ++i)
        ts = (ts << 8) | quint8(raw.at(i));
    // Without a lifetime, neither the time stamp nor `now` is looked at. With a lifetime of 60, a
    // token stamped 1000 is still accepted at 1060 and refused at 1061. Seen at 1000, a stamp of
    // 1060 passes and 1061 is refused.
    if (ttl_seconds) {
        const qint64 current = now ? *now : QDateTime::currentSecsSinceEpoch();
        constexpr qint64 MAX = std::numeric_limits<qint64>::max();
        // The timestamp comes from the token: compare without any sum that could overflow.
        if (ts > quint64(MAX))
            throw invalid();
        const qint64 t = qint64(ts);
        const qint64 ttl = *ttl_seconds;
        // t >= 0: t + ttl overflows only upwards, and then the token has not expired.
        const bool expired = (ttl < 0 || t <= MAX - ttl) && t + ttl < current;
        const bool from_future = current <= MAX - MAX_CLOCK_SKEW && current + MAX_CLOCK_SKEW < t;
        if (expired || from_future)
            throw invalid();
    }

    // This must come before any decryption: altered ciphertext is then refused here, and its
    // padding errors never show.
    const QByteArray mac = crypto::hmac_sha256(m_signing, raw.constData(), raw.size() - MAC);
    if (!crypto::equal_constant_time(mac, raw.right(MAC)))
        throw invalid();

    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // The IV starts at offset 9, after the version byte and the 8-byte time stamp.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                   reinterpret_cast<const unsigned char*>(m_encryption.constData()),
                                   reinterpret_cast<const unsigned char*>(raw.constData() + 9)) != 1)
        throw std::runtime_error("AES init failed");
    // As long as the ciphertext, which exceeds the plaintext by the 1 to 16 padding bytes; the
    // surplus is cut off at the end.
    QByteArray plain(cipher_len, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    const auto* in = reinterpret_cast<const unsigned char*>(raw.constData() + HEADER);
    qsizetype written = 0;
    qsizetype done = 0;
    while (done < cipher_len) {
        const int chunk = int(qMin<qsizetype>(cipher_len - done, 1 << 30));
        int n = 0;
        if (EVP_DecryptUpdate(ctx.get(), out + written, &n, in + done, chunk) != 1)
            throw invalid();
        written += n;
        done += chunk;
    }
    int last = 0;
    // The last block is released only here, once its padding has been checked and removed.
    if (EVP_DecryptFinal_ex(ctx.get(), out + written, &last) != 1)
        throw invalid();
    plain.resize(written + last);
    return plain;
}
