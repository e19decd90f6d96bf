/*
 * Each one-shot function sizes an output array, lets OpenSSL fill it and throws std::runtime_error
 * when the call reports failure, so a partly filled buffer never reaches the caller. The
 * incremental hash keeps its OpenSSL context behind a pointer, which leaves OpenSSL types out of
 * the header. Base64 encoding ends in one append routine, while decoding looks characters up in a
 * table built at compile time. Malformed Base64 text is reported as an empty optional, not as an
 * exception.
 */
#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace crypto {

QByteArray pbkdf2_sha256(const QByteArray& password, const QByteArray& salt, int iterations, int dklen)
{
    // Left uninitialised because a successful derivation writes all `dklen` bytes.
    QByteArray out(dklen, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()), iterations,
                          EVP_sha256(), dklen, reinterpret_cast<unsigned char*>(out.data())) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return out;
}

QByteArray hmac_sha256(const QByteArray& key, const char* data, qsizetype size)
{
    QByteArray out(32, Qt::Uninitialized);
    unsigned int len = 32;
    if (!HMAC(EVP_sha256(), key.constData(), int(key.size()), reinterpret_cast<const unsigned char*>(data),
              size_t(size), reinterpret_cast<unsigned char*>(out.data()), &len))
        throw std::runtime_error("HMAC-SHA256 failed");
    return out;
}

QByteArray sha256(const QByteArray& data)
{
    QByteArray out(32, Qt::Uninitialized);
    unsigned int len = 32;
    if (EVP_Digest(data.constData(), size_t(data.size()), reinterpret_cast<unsigned char*>(out.data()), &len,
                   EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return out;
}

QString sha256_hex(const QByteArray& data)
{
    return QString::fromLatin1(sha256(data).toHex());
}

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : m_impl(new Impl)
{
    // A destructor does not run when its constructor throws, so the failure branch has to release
    // both the context and the Impl itself. EVP_MD_CTX_free accepts null, which covers a failed
    // allocation.
    m_impl->ctx = EVP_MD_CTX_new();
    if (!m_impl->ctx || EVP_DigestInit_ex(m_impl->ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(m_impl->ctx);
        delete m_impl;
        throw std::runtime_error("SHA-256 unavailable");
    }
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(m_impl->ctx);
    delete m_impl;
}

void Sha256::update(const char* data, qsizetype size)
{
    if (EVP_DigestUpdate(m_impl->ctx, data, size_t(size)) != 1)
        throw std::runtime_error("SHA-256 failed");
}

QString Sha256::hex_digest()
{
    // The buffer fits the largest digest OpenSSL has; `len` receives the real size, 32 bytes here,
    // giving 64 hexadecimal characters.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(m_impl->ctx, md, &len) != 1)
        throw std::runtime_error("SHA-256 failed");
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(md), int(len)).toHex());
}

QByteArray random_bytes(int count)
{
    QByteArray out(count, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1)
        throw std::runtime_error("random source failed");
    return out;
}

QByteArray base64url_encode(const QByteArray& data)
{
    QByteArray out;
    base64url_append(out, data.constData(), data.size());
    return out;
}

void base64url_append(QByteArray& out, const char* data, qsizetype size)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const qsizetype start = out.size();
    // Every started group of 3 bytes takes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8. The
    // resize may move the buffer, so the write pointer is taken after it, and `data` must not
    // point into `out`.
    out.resize(start + (size + 2) / 3 * 4);
    char* o = out.data() + start;
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    qsizetype i = 0;
    // Three bytes form 24 bits, cut into four 6-bit indexes. Bytes 77, 97, 110 give 19, 22, 5, 46,
    // which is "TWFu".
    for (; i + 3 <= size; i += 3) {
        const quint32 v = (quint32(in[i]) << 16) | (quint32(in[i + 1]) << 8) | in[i + 2];
        *o++ = alphabet[(v >> 18) & 63];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = alphabet[(v >> 6) & 63];
        *o++ = alphabet[v & 63];
    }
    // One leftover byte fills two characters, the second carrying four zero bits: 0xFF gives
    // indexes 63 and 48, so "_w==". Two leftover bytes fill three characters with two zero bits at
    // the end. The decoder relies on these bits being zero.
    if (size - i == 1) {
        const quint32 v = quint32(in[i]) << 16;
        *o++ = alphabet[(v >> 18) & 63];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (size - i == 2) {
        const quint32 v = (quint32(in[i]) << 16) | (quint32(in[i + 1]) << 8);
        *o++ = alphabet[(v >> 18) & 63];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = alphabet[(v >> 6) & 63];
        *o++ = '=';
    }
}

namespace {
// Maps a byte to its 6-bit value, or to -1 when it is outside the alphabet. '=' also maps to -1,
// so padding anywhere but the end is refused without a separate test.
struct DecodeTable {
    signed char v[256];
    constexpr DecodeTable() : v()
    {
        for (int i = 0; i < 256; ++i)
            v[i] = -1;
        const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        // Stops at 64 so that the terminating null of the string is not entered as a valid
        // character.
        for (int i = 0; i < 64; ++i)
            v[static_cast<unsigned char>(a[i])] = static_cast<signed char>(i);
    }
};
constexpr DecodeTable TABLE;
} // namespace

std::optional<QByteArray> base64url_decode(const QByteArray& text)
{
    const qsizetype n = text.size();
    // Empty text passes this test and decodes to an empty array, not to a failure.
    if (n % 4 != 0)
        return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(text.constData());
    qsizetype pad = 0;
    if (n > 0 && p[n - 1] == '=')
        ++pad;
    // When '=' stands here but not in the last position, `pad` is 1 and the lookup of this
    // character below yields -1, so the text is refused.
    if (n > 1 && p[n - 2] == '=')
        ++pad;
    QByteArray out(n / 4 * 3 - pad, Qt::Uninitialized);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // A padded last group is kept out of the main loop, since it yields fewer than 3 bytes.
    const qsizetype full = pad ? n - 4 : n;
    for (qsizetype i = 0; i < full; i += 4) {
        const int a = TABLE.v[p[i]], b = TABLE.v[p[i + 1]], c = TABLE.v[p[i + 2]], d = TABLE.v[p[i + 3]];
        // Valid values are 0 to 63, so the OR is negative exactly when at least one lookup gave
        // -1.
        if ((a | b | c | d) < 0)
            return std::nullopt;
        const quint32 v = (quint32(a) << 18) | (quint32(b) << 12) | (quint32(c) << 6) | quint32(d);
        *o++ = (v >> 16) & 0xff;
        *o++ = (v >> 8) & 0xff;
        *o++ = v & 0xff;
    }
    if (pad) {
        const qsizetype i = n - 4;
        const int a = TABLE.v[p[i]], b = TABLE.v[p[i + 1]];
        const int c = pad == 1 ? TABLE.v[p[i + 2]] : 0;
        if ((a | b | c) < 0)
            return std::nullopt;
        // The bits after the last full byte must be zero, so that one text has one meaning.
        if ((pad == 2 && (b & 0x0f)) || (pad == 1 && (c & 0x03)))
            return std::nullopt;
        // "_w==" has a = 63 and b = 48, whose low four bits are zero, and yields 0xFF. "_x==" has
        // b = 49 and was refused above, though it would give the same byte.
        const quint32 v = (quint32(a) << 18) | (quint32(b) << 12) | (quint32(c) << 6);
        *o++ = (v >> 16) & 0xff;
        if (pad == 1)
            *o++ = (v >> 8) & 0xff;
    }
    return out;
}

bool equal_constant_time(const QByteArray& a, const QByteArray& b)
{
    // The size test comes first, so the comparison never reads past the shorter array.
    // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike operator==.
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

} // namespace crypto
