#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <optional>

/// A token that does not verify, decrypt or parse (the message is not shown to users).
class InvalidToken : public AppError {
public:
    using AppError::AppError;
};

/// Fernet tokens (version 0x80): AES-128-CBC with PKCS#7 padding, authenticated by
/// HMAC-SHA256 over version, time stamp, IV and ciphertext; URL-safe Base64 with padding.
class Fernet {
public:
    /// `key` is the URL-safe Base64 text of 32 bytes (signing key, then encryption key).
    /// Throws InvalidToken when it is not.
    explicit Fernet(const QByteArray& key);

    /// A new random key in its text form.
    static QByteArray generate_key();

    /// Token for `plaintext` with the current time and a random IV.
    QByteArray encrypt(const QByteArray& plaintext) const;
    /// Appends the token for `plaintext` (current time, random IV) to `out`.
    void encrypt_append(QByteArray& out, const QByteArray& plaintext) const;
    /// Token with a given time stamp (Unix seconds) and IV (16 bytes); for known answers.
    QByteArray encrypt_at(const QByteArray& plaintext, qint64 timestamp, const QByteArray& iv) const;

    /// Plaintext of a token. With `ttl_seconds`, a token older than that or stamped more than
    /// 60 s in the future (relative to `now`, default the current time) is refused too.
    /// Throws InvalidToken.
    QByteArray decrypt(const QByteArray& token,
                       std::optional<qint64> ttl_seconds = std::nullopt,
                       std::optional<qint64> now = std::nullopt) const;

private:
    QByteArray raw_token(const QByteArray& plaintext, qint64 timestamp, const QByteArray& iv) const;

    QByteArray m_signing;
    QByteArray m_encryption;
};
