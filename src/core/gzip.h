#pragma once

#include <QByteArray>
#include <stdexcept>

namespace gzip {

/// A stream that does not decompress; what() is zlib's own text.
class GzipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// gzip framing (RFC 1952) around deflate at `level` (0-9).
QByteArray compress(const QByteArray& data, int level = 6);

/// Decompresses one or more concatenated gzip members; `size_hint` pre-sizes the output (a hint
/// only: never more than a few times the input is reserved up front, the output grows as it goes).
/// `max_size` > 0 bounds the output. Throws GzipError for a damaged, truncated or non-gzip stream
/// and for an output longer than `max_size`.
QByteArray decompress(const QByteArray& data, qsizetype size_hint = 0, qsizetype max_size = 0);

} // namespace gzip
