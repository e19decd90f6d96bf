/*
 * Packs and unpacks gzip data held in memory, driving zlib's streaming calls in bounded chunks so
 * that buffers beyond the range of uInt still work. Both directions keep their own 64-bit totals
 * of bytes read and written, and set the output pointer again on each pass because a resize may
 * move the buffer. Failures end the zlib stream before they leave as GzipError.
 */
#include "core/gzip.h"

#include <zlib.h>

namespace gzip {

QByteArray compress(const QByteArray& data, int level)
{
    z_stream zs{};
    // Window bits of 15 give the largest window; the added 16 selects the gzip wrapper instead of
    // the zlib one.
    if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw GzipError("deflateInit2 failed");
    QByteArray out(qsizetype(deflateBound(&zs, uLong(data.size()))) + 32, Qt::Uninitialized);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    qsizetype in_left = data.size();
    qsizetype out_done = 0;
    int rc = Z_OK;
    // zlib counts in uInt: hand it at most 1 GiB at a time.
    while (rc != Z_STREAM_END) {
        const uInt in_chunk = uInt(qMin<qsizetype>(in_left, 1 << 30));
        zs.avail_in = in_chunk;
        if (out.size() - out_done < (1 << 16))
            out.resize(out.size() * 2);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + out_done);
        const uInt out_space = uInt(qMin<qsizetype>(out.size() - out_done, 1 << 30));
        zs.avail_out = out_space;
        // Z_FINISH is passed once the chunk covers all that is left, and stays so on later passes
        // because in_left never grows. Empty input finishes on the first pass and still yields a
        // valid gzip member.
        rc = deflate(&zs, in_chunk == in_left ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) {
            deflateEnd(&zs);
            throw GzipError("deflate failed");
        }
        in_left -= qsizetype(in_chunk - zs.avail_in);
        out_done += qsizetype(out_space - zs.avail_out);
    }
    deflateEnd(&zs);
    out.resize(out_done);
    out.squeeze();
    return out;
}

QByteArray decompress(const QByteArray& data, qsizetype size_hint, qsizetype max_size)
{
    if (data.isEmpty())
        throw GzipError("empty input");
    QByteArray out;
    // The hint may come from an untrusted header: reserve at most 16 times the input up front
    // (a database compresses far less than that), then grow by half each time.
    const qsizetype trusted_hint = qBound<qsizetype>(0, size_hint, data.size() * 16);
    // For 1000 input bytes and a hint of 1000000, the hint is cut to 16000 and the buffer starts
    // at 16000 + 65536 + 1 = 81537 bytes.
    qsizetype first = qMax<qsizetype>(trusted_hint, data.size() * 2) + (1 << 16) + 1;
    if (max_size > 0)
        first = qMin(first, max_size + (1 << 16) + 1);
    out.resize(first);
    qsizetype out_done = 0;
    qsizetype in_done = 0;
    // One turn per gzip member: bytes left after a member's end must begin another one, or inflate
    // fails.
    while (in_done < data.size()) {
        z_stream zs{};
        if (inflateInit2(&zs, 15 + 16) != Z_OK)
            throw GzipError("inflateInit2 failed");
        int rc = Z_OK;
        while (rc != Z_STREAM_END) {
            if (max_size > 0 && out_done > max_size)
                break;
            if (out.size() - out_done < (1 << 16))
                out.resize(out.size() + qMax<qsizetype>(out.size() / 2, 1 << 20));
            const uInt in_chunk = uInt(qMin<qsizetype>(data.size() - in_done, 1 << 30));
            const uInt out_space = uInt(qMin<qsizetype>(out.size() - out_done, 1 << 30));
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData() + in_done));
            zs.avail_in = in_chunk;
            zs.next_out = reinterpret_cast<Bytef*>(out.data() + out_done);
            zs.avail_out = out_space;
            rc = inflate(&zs, Z_NO_FLUSH);
            in_done += qsizetype(in_chunk - zs.avail_in);
            out_done += qsizetype(out_space - zs.avail_out);
            if (rc == Z_STREAM_END)
                break;
            // A truncated stream may first return Z_OK with its last bytes; the next pass, with
            // nothing left to read, lands here.
            if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_done >= data.size()) {
                inflateEnd(&zs);
                throw GzipError("unexpected end of stream");
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                const std::string msg = zs.msg ? zs.msg : "invalid gzip data";
                inflateEnd(&zs);
                throw GzipError(msg);
            }
        }
        inflateEnd(&zs);
        // The inner loop also stops on this limit, without reaching the stream's end, so the test
        // is repeated after inflateEnd.
        if (max_size > 0 && out_done > max_size)
            throw GzipError("output larger than expected");
    }
    out.resize(out_done);
    return out;
}

} // namespace gzip
