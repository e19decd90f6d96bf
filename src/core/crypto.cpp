#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace crypto {

QByteArray pbkdf2_sha256(const QByteArray& password, const QByteArray& salt, int iterations, int dklen)
{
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

QString sha256_hex(const QByteArray& data) { return QString::fromLatin1(sha256(data).toHex()); }

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : m_impl(new Impl)
{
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

QByteArray base64url_encode(const QByteArray& data) { return data.toBase64(QByteArray::Base64UrlEncoding); }

namespace {
int value_of(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}
}  // namespace

std::optional<QByteArray> base64url_decode(const QByteArray& text)
{
    const qsizetype n = text.size();
    if (n % 4 != 0)
        return std::nullopt;
    qsizetype pad = 0;
    if (n > 0 && text.at(n - 1) == '=')
        ++pad;
    if (n > 1 && text.at(n - 2) == '=')
        ++pad;
    const char* p = text.constData();
    for (qsizetype i = 0; i < n - pad; ++i)
        if (value_of(p[i]) < 0)
            return std::nullopt;
    if (pad > 0) {
        // The bits after the last full byte must be zero, so that one text has one meaning.
        const int last = value_of(p[n - pad - 1]);
        if ((pad == 1 && (last & 0x03)) || (pad == 2 && (last & 0x0f)))
            return std::nullopt;
    }
    auto r = QByteArray::fromBase64Encoding(text, QByteArray::Base64UrlEncoding |
                                                      QByteArray::AbortOnBase64DecodingErrors);
    if (!r)
        return std::nullopt;
    return std::move(r.decoded);
}

bool equal_constant_time(const QByteArray& a, const QByteArray& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

}  // namespace crypto
