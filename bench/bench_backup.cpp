// Cloud backup: key derivation, compression, encryption and the whole blob, each next to
// the bare OpenSSL / zlib work it is built on; and the peak memory of a backup and a
// restore against the database size.
#include "core/crypto.h"
#include "core/fernet.h"
#include "core/gzip.h"
#include "services/cloud_backup.h"
#include "support/dataset.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdio>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// Every key here is derived from this passphrase and installation pair, by the service as well as
// by the floors, so both sides do the same derivation. The floor_* functions redo each stage with
// direct library calls, and the register_* functions set them against cloud_backup. Inputs for the
// parts are prepared once at registration and shared by the closures, while the memory figures run
// the service in a forked child.
const QString PASSPHRASE = QStringLiteral("phrase de chiffrement de la pharmacie");
const QString INSTALLATION = QStringLiteral("INST-BENCH-0001");

// Aborts when the file cannot be opened, because an empty array would give a floor that did no
// work.
QByteArray read_file(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        std::abort();
    return f.readAll();
}

QByteArray floor_pbkdf2()
{
    // The salt is the service's prefix followed by the installation's UTF-8 bytes, and the
    // iteration count is the service's own constant, so a change to either carries over to the
    // floor.
    const QByteArray salt = QByteArray(cloud_backup::SALT_PREFIX) + INSTALLATION.toUtf8();
    const QByteArray pass = PASSPHRASE.toUtf8();
    QByteArray out(32, Qt::Uninitialized);
    PKCS5_PBKDF2_HMAC(pass.constData(), int(pass.size()), reinterpret_cast<const unsigned char*>(salt.constData()),
                      int(salt.size()), cloud_backup::KDF_ITERATIONS, EVP_sha256(), 32,
                      reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// zlib at level 6 with gzip framing, one call into a buffer sized up front.
qsizetype floor_deflate(const QByteArray& in, QByteArray& out)
{
    z_stream zs{};
    // Window bits of 31 are 15 + 16: the largest window, plus 16 to ask for the gzip header and
    // trailer. Level 6 matches the gzip::compress calls it is compared with.
    deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so a single Z_FINISH call can complete without a
    // loop that grows the buffer.
    out.resize(qsizetype(deflateBound(&zs, uLong(in.size()))) + 64);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
    zs.avail_in = uInt(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    // Only this count tells how much of the buffer is used: out keeps its worst-case size, and a
    // caller that passes it on must trim it, as register_whole does.
    const qsizetype n = qsizetype(zs.total_out);
    deflateEnd(&zs);
    return n;
}

// Unlike floor_deflate, this never sizes out: the caller must hand over a buffer large enough for
// the whole result, and gets back the number of bytes written.
qsizetype floor_inflate(const QByteArray& in, QByteArray& out)
{
    z_stream zs{};
    inflateInit2(&zs, 31);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
    zs.avail_in = uInt(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    inflate(&zs, Z_FINISH);
    const qsizetype n = qsizetype(zs.total_out);
    inflateEnd(&zs);
    return n;
}

// AES-128-CBC then HMAC-SHA256 over the ciphertext, into a buffer sized up front.
void floor_encrypt(const QByteArray& key32, const QByteArray& in, QByteArray& out)
{
    static const unsigned char iv[16] = {0};
    // Room for up to 16 bytes of padding and 32 of MAC: 1000 bytes in give 1008 of ciphertext, and
    // the MAC ends at byte 1040 of the 1048 allocated.
    out.resize(in.size() + 16 + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0;
    int n2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // The 32-byte key is split as Fernet does it: the first 16 bytes sign, the last 16 encrypt.
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key32.constData() + 16),
                       iv);
    EVP_EncryptUpdate(ctx, o, &n1, reinterpret_cast<const unsigned char*>(in.constData()), int(in.size()));
    // The final call writes the padded last block right after the n1 bytes already there, so the
    // ciphertext is n1 + n2 bytes long.
    EVP_EncryptFinal_ex(ctx, o + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    unsigned int maclen = 32;
    // The MAC covers the finished ciphertext and is written directly behind it, so it has to come
    // after the final block.
    HMAC(EVP_sha256(), key32.constData(), 16, o, size_t(n1 + n2), o + n1 + n2, &maclen);
}

void floor_decrypt(const QByteArray& key32, const QByteArray& in, QByteArray& out)
{
    static const unsigned char iv[16] = {0};
    unsigned char mac[32];
    unsigned int maclen = 32;
    HMAC(EVP_sha256(), key32.constData(), 16, reinterpret_cast<const unsigned char*>(in.constData()),
         size_t(in.size() - 32), mac, &maclen);
    // Decryption may write up to one block more than it is given; since it is given 32 bytes less
    // than in holds, this size is enough.
    out.resize(in.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0;
    int n2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key32.constData() + 16),
                       iv);
    EVP_DecryptUpdate(ctx, o, &n1, reinterpret_cast<const unsigned char*>(in.constData()), int(in.size() - 32));
    EVP_DecryptFinal_ex(ctx, o + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
}

// Returns the number after a field name in the process status, in kB: a line "VmHWM:    5120 kB"
// gives 5120. The field must include its colon, and -1 means that the file or the field was not
// found.
long status_kb(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(strlen(field))).trimmed().split(' ').first().toLong();
    return -1;
}

// Runs `work` in a child process and returns its peak resident memory above what it held
// when it started, in bytes.
template <typename F> qint64 child_peak_extra(F&& work)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    // A process's peak never falls by itself, so measured in the parent it would still show the
    // highest of all earlier work. Each child starts from the memory it inherits.
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // This must be read before the work: it holds the pages inherited from the parent, such as
        // the prepared images, which are not part of the work's own use.
        const long before = status_kb("VmRSS:");
        work();
        const long peak = status_kb("VmHWM:");
        // The status figures are in kB: a start of 204800 and a peak of 512000 give 307200 kB, or
        // 314572800 bytes.
        const qint64 extra = qint64(peak - before) * 1024;
        (void)!write(fds[1], &extra, sizeof extra);
        // Leaves without running exit handlers or flushing stdio buffers, which are copies of the
        // parent's and would otherwise be handled twice.
        _exit(0);
    }
    // The parent must drop its own write end: otherwise the read below would wait forever if the
    // child died without writing. As it is, the read meets end of file and extra stays -1.
    close(fds[1]);
    qint64 extra = -1;
    (void)!read(fds[0], &extra, sizeof extra);
    close(fds[0]);
    int status = 0;
    // Collects the finished child, so that no zombie process is left behind after each
    // measurement.
    waitpid(pid, &status, 0);
    return extra;
}

// What the pharmacist waits for: the whole backup of the file, against the sum of its floors run
// back to back (PBKDF2, reading the file, zlib, AES and HMAC alone) and a plain copy of the file.
void register_whole(const QString& size, int samples)
{
    const QString path = benchsupport::dataset_path(size);
    using benchmark::State;
    benchsupport::Figure fig;
    fig.samples = samples;
    // The key is derived again in every iteration, because the derivation is part of the wait
    // being measured.
    fig.measured = [path](State& st) {
        for (auto _ : st)
            benchmark::DoNotOptimize(cloud_backup::make_blob(path, cloud_backup::derive_key(PASSPHRASE, INSTALLATION)));
    };
    fig.floor = [path](State& st) {
        // The buffers live outside the loop so that later iterations can reuse their memory.
        QByteArray z;
        QByteArray c;
        for (auto _ : st) {
            const QByteArray k = floor_pbkdf2();
            const QByteArray file = read_file(path);
            // Trims the worst-case buffer to the compressed length; without this the encryption
            // would also cover the unused tail.
            z.resize(floor_deflate(file, z));
            floor_encrypt(k, z, c);
            benchmark::DoNotOptimize(c.data());
        }
    };
    fig.baseline = [path](State& st) {
        QTemporaryDir dir;
        const QString target = dir.path() + QStringLiteral("/copy.db");
        for (auto _ : st) {
            // QFile::copy refuses to overwrite, so the copy left by the previous iteration has to
            // go first.
            QFile::remove(target);
            if (!QFile::copy(path, target))
                st.SkipWithError("cannot copy the database");
        }
    };
    benchsupport::register_figure(QStringLiteral("backup/whole/") + size, std::move(fig));
}

// The parts of a backup and a restore, and their peak memory (the images are held in memory).
void register_parts(const QString& size)
{
    // Each part of a backup takes seconds: three samples each.
    const auto pair = [](const QString& name, benchsupport::BenchFn m, benchsupport::BenchFn f) {
        benchsupport::register_figure(name, benchsupport::Figure{std::move(m), std::move(f), {}, 3, false});
    };
    const QString path = benchsupport::dataset_path(size);
    // The derived key is base64url text, the form Fernet and cloud_backup take; the floors need
    // the 32 raw bytes decoded from it on the next line. Shared pointers let several closures use
    // one copy of these large arrays after this function returns.
    auto key = std::make_shared<QByteArray>(cloud_backup::derive_key(PASSPHRASE, INSTALLATION));
    auto raw_key = std::make_shared<QByteArray>(*crypto::base64url_decode(*key));
    auto image = std::make_shared<QByteArray>(cloud_backup::snapshot_database(path));
    auto compressed = std::make_shared<QByteArray>(gzip::compress(*image, 6));
    auto blob = std::make_shared<QByteArray>(cloud_backup::make_blob(path, *key));
    std::fprintf(stderr, "%s: database %.1f MB, compressed %.1f MB, blob %.1f MB\n", qPrintable(size),
                 image->size() / 1048576.0, compressed->size() / 1048576.0, blob->size() / 1048576.0);

    using benchmark::State;
    pair(
        QStringLiteral("backup/derive_key/") + size,
        [](State& st) {
            for (auto _ : st)
                benchmark::DoNotOptimize(cloud_backup::derive_key(PASSPHRASE, INSTALLATION));
        },
        [](State& st) {
            for (auto _ : st)
                benchmark::DoNotOptimize(floor_pbkdf2());
        });
    pair(
        QStringLiteral("backup/snapshot/") + size,
        [path](State& st) {
            for (auto _ : st)
                benchmark::DoNotOptimize(cloud_backup::snapshot_database(path));
        },
        [path](State& st) {
            for (auto _ : st)
                benchmark::DoNotOptimize(read_file(path));
        });
    pair(
        QStringLiteral("backup/compress/") + size,
        [image](State& st) {
            for (auto _ : st)
                benchmark::DoNotOptimize(gzip::compress(*image, 6));
        },
        [image](State& st) {
            QByteArray out;
            for (auto _ : st)
                benchmark::DoNotOptimize(floor_deflate(*image, out));
        });
    pair(
        QStringLiteral("backup/encrypt/") + size,
        [key, compressed](State& st) {
            // Built once before the loop, so only the encryption is timed and not the reading of
            // the key.
            const Fernet f(*key);
            for (auto _ : st)
                benchmark::DoNotOptimize(f.encrypt(*compressed));
        },
        [raw_key, compressed](State& st) {
            QByteArray out;
            for (auto _ : st) {
                floor_encrypt(*raw_key, *compressed, out);
                benchmark::DoNotOptimize(out.data());
            }
        });
    pair(
        QStringLiteral("backup/parse_blob/") + size,
        [key, blob](State& st) {
            for (auto _ : st)
                benchmark::DoNotOptimize(cloud_backup::parse_blob(*blob, *key));
        },
        [raw_key, compressed, image](State& st) {
            // The floor reads bytes that floor_encrypt made from the same compressed image,
            // prepared before timing starts, so both sides recover the same database.
            QByteArray c;
            floor_encrypt(*raw_key, *compressed, c);
            QByteArray z;
            // floor_inflate does not grow its output, so the buffer is sized from the known image,
            // with some margin.
            QByteArray out(image->size() + 1024, Qt::Uninitialized);
            for (auto _ : st) {
                floor_decrypt(*raw_key, c, z);
                benchmark::DoNotOptimize(floor_inflate(z, out));
            }
        });
    benchsupport::Figure memory;
    memory.samples = 1;
    memory.measured = [path, key, blob, image](State& st) {
        // Declared outside the loop so that the values of the last iteration are still there for
        // the counters.
        qint64 backup_extra = 0;
        qint64 restore_extra = 0;
        for (auto _ : st) {
            // The key is ready beforehand here, so its derivation is not part of this child's
            // peak; register_whole_memory derives it inside the child.
            backup_extra = child_peak_extra([&] { benchmark::DoNotOptimize(cloud_backup::make_blob(path, *key)); });
            restore_extra = child_peak_extra([&] { benchmark::DoNotOptimize(cloud_backup::parse_blob(*blob, *key)); });
        }
        const double db = double(QFileInfo(path).size());
        st.counters["db_MB"] = db / 1048576.0;
        st.counters["backup_peak_MB"] = double(backup_extra) / 1048576.0;
        st.counters["restore_peak_MB"] = double(restore_extra) / 1048576.0;
        // The ratio to the file size lets sets of different sizes be compared: a peak of 300 MB
        // for a 100 MB database gives 3.
        st.counters["backup_x_db"] = double(backup_extra) / db;
        st.counters["restore_x_db"] = double(restore_extra) / db;
    };
    benchsupport::register_figure(QStringLiteral("backup/memory/") + size, std::move(memory));
}

// The peak memory of a whole backup (in a child process), for the sets the parts are not run on.
void register_whole_memory(const QString& size)
{
    const QString path = benchsupport::dataset_path(size);
    benchsupport::Figure peak;
    peak.samples = 1;
    peak.measured = [path](benchmark::State& st) {
        qint64 extra = 0;
        for (auto _ : st)
            extra = child_peak_extra([&] {
                benchmark::DoNotOptimize(
                    cloud_backup::make_blob(path, cloud_backup::derive_key(PASSPHRASE, INSTALLATION)));
            });
        // The size is taken from the file on disk, after the loop, so it has no part in the
        // timing.
        const double db = double(QFileInfo(path).size());
        st.counters["db_MB"] = db / 1048576.0;
        st.counters["backup_peak_MB"] = double(extra) / 1048576.0;
        st.counters["backup_x_db"] = double(extra) / db;
    };
    benchsupport::register_figure(QStringLiteral("backup/whole_memory/") + size, std::move(peak));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // The whole backup on every set (few samples: one takes seconds, half a minute on the large set);
    // its parts and their memory on the typical set (the images are held in memory).
    const QStringList sizes = benchsupport::bench_sizes();
    for (const QString& size : sizes)
        register_whole(size, size == QLatin1String("large") ? 3 : 5);
    if (sizes.contains(QStringLiteral("large")))
        register_whole_memory(QStringLiteral("large"));
    // One set is enough for the parts: typical when it is listed, otherwise the first one. An
    // empty list registers nothing, and first() is not reached.
    if (!sizes.isEmpty())
        register_parts(sizes.contains(QStringLiteral("typical")) ? QStringLiteral("typical") : sizes.first());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
