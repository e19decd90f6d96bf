#pragma once

#include <QByteArray>
#include <QString>

/// One fuzz input for the backup reader. The first byte chooses how the rest becomes a blob:
///   bit 0 clear: the rest is the downloaded blob as it stands;
///   bit 0 set:   the next 64 bytes are the header (padded with zeros), the remainder is sealed in
///                a valid token under a fixed key, so the reader gets past authentication;
///   bit 1:       the sealed remainder is gzip-compressed first (the decompressor then succeeds);
///   bit 2:       the header keeps the right magic, so its size field is read.
/// Returns an empty text when the reader behaved (accepted a consistent blob or refused with
/// BackupDecryptError), else what went wrong. The same function serves libFuzzer and the tests.
namespace fuzz {

QString check_parse_blob(const QByteArray& input);

} // namespace fuzz
