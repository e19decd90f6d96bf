#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

/// Small wrappers over OpenSSL primitives.
namespace crypto {

/// PBKDF2-HMAC-SHA256; throws std::runtime_error when OpenSSL fails.
QByteArray pbkdf2_sha256(const QByteArray& password, const QByteArray& salt, int iterations, int dklen);

QByteArray hmac_sha256(const QByteArray& key, const char* data, qsizetype size);
QByteArray sha256(const QByteArray& data);
/// Lower-case hexadecimal SHA-256.
QString sha256_hex(const QByteArray& data);

/// Incremental SHA-256 for data that arrives in blocks.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const char* data, qsizetype size);
    /// Lower-case hexadecimal digest; the object cannot be updated afterwards.
    QString hex_digest();

private:
    struct Impl;
    Impl* m_impl;
};

/// Cryptographically secure random bytes; throws std::runtime_error when the source fails.
QByteArray random_bytes(int count);

/// URL-safe Base64 with '=' padding.
QByteArray base64url_encode(const QByteArray& data);
/// Appends the URL-safe Base64 text (with padding) of `size` bytes to `out`.
void base64url_append(QByteArray& out, const char* data, qsizetype size);
/// Strict URL-safe Base64 decoding: only the URL-safe alphabet, padding required and only at
/// the end, unused trailing bits zero. Nothing on any deviation.
std::optional<QByteArray> base64url_decode(const QByteArray& text);

/// Constant-time comparison of two byte strings of equal length (false when lengths differ).
bool equal_constant_time(const QByteArray& a, const QByteArray& b);

} // namespace crypto
