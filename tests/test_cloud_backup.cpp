// Encrypted cloud backup: key derivation, blob format, and the protocol against the fake
// vendor service (upload, list, download, restore).
#include "config.h"
#include "core/crypto.h"
#include "core/fernet.h"
#include "core/gzip.h"
#include "core/installation.h"
#include "platform/machine_identity.h"
#include "services/cloud_backup.h"
#include "support/fake_vendor.h"
#include "support/fixture.h"
#include "support/python_tools.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>
#include <sqlite3.h>

using namespace cloud_backup;

namespace {

// Runs the backup code from blob format up to HTTP exchange against a local FakeVendor server.
// initTestCase derives one key and builds one valid blob; the format tests then copy, alter and
// parse that blob, so they depend on it having run first. The service tests upload a fresh
// temporary database, then compare what the server stored, what a restore wrote to disk and which
// exception came out. raised() turns an exception into a kind and a message, and check_file()
// reads a result through its own SQLite connection, apart from the Database class.
const QString KEY_A = QStringLiteral("INST-A-7F3K-22QX");
const QString KEY_B = QStringLiteral("INST-B-9M1P-04RT");
const QString PASSPHRASE = QStringLiteral("pharmacie du centre 2026");

// The magic goes at byte 0 and the size at bytes 8 to 15, most significant byte first; the rest
// stays zero. For 4096 (0x1000), i = 6 shifts by 8 and stores 0x10 at byte 14, and the other seven
// size bytes are zero.
QByteArray header_with_size(quint64 size)
{
    QByteArray h(HEADER_SIZE, '\0');
    // The header keeps its length of HEADER_SIZE only while MAGIC is six bytes long.
    h.replace(0, 6, MAGIC);
    for (int i = 0; i < 8; ++i)
        h[8 + i] = char((size >> (8 * (7 - i))) & 0xff);
    return h;
}

// Count of rows and integrity of a database file, read with a bare connection.
struct FileCheck {
    // Stays -1 when the count could not be read, so a missing file or table is not mistaken for an
    // empty table.
    qint64 rows = -1;
    QString integrity;
};
// Opens read-only, so a missing path is not created as a new empty database: the caller gets the
// defaults back, -1 rows and an empty integrity text.
FileCheck check_file(const QString& path, const char* count_sql = "SELECT count(*) FROM fournisseurs")
{
    FileCheck out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and it must be released;
        // closing a null handle does nothing.
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, count_sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        out.rows = sqlite3_column_int64(st, 0);
    // A failed prepare leaves st null, which finalize accepts. Both statements must be finalized
    // before the close, since sqlite3_close refuses a connection that still has open ones.
    sqlite3_finalize(st);
    // A sound file gives a single row reading "ok"; otherwise the first reported problem is kept.
    // The text belongs to the statement, so it is copied into the QString before the finalize.
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        out.integrity = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// A file that cannot be opened gives an empty array, the same result as an empty file.
QByteArray file_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Row i is named with the prefix followed by i, counting from 0: a count of 2 with "F" gives F0
// and F1. Distinct prefixes let a test tell one batch from another.
void add_suppliers(Database& db, int count, const QString& prefix)
{
    for (int i = 0; i < count; ++i)
        db.execute(QStringLiteral("INSERT INTO fournisseurs (nom, telephone) VALUES (?, ?)"),
                   QVariantList{QString(prefix + QString::number(i)), QStringLiteral("021 00 00 %1").arg(i)});
}

// Which of the family a call raised, and its message.
template <typename F> QPair<QString, QString> raised(F&& f)
{
    // The first matching handler wins, so the specific types stand above BackupError: a base class
    // listed first would also catch what derives from it and report "backup" for it.
    try {
        f();
    } catch (const BackupAuthError& e) {
        return {QStringLiteral("auth"), e.message()};
    } catch (const BackupDecryptError& e) {
        return {QStringLiteral("decrypt"), e.message()};
    } catch (const BackupNetworkError& e) {
        return {QStringLiteral("network"), e.message()};
    } catch (const BackupError& e) {
        return {QStringLiteral("backup"), e.message()};
    } catch (const net::HttpError& e) {
        // An HttpError that was not turned into a backup error gets its own kind, so a test
        // expecting a backup kind fails on it instead of passing.
        return {QStringLiteral("http"), e.message()};
    }
    return {QStringLiteral("none"), QString()};
}

} // namespace

// Qt Test runs the private slots in declaration order, after initTestCase. A slot whose name ends
// in _data fills a table, and the slot of the same name without that ending runs once per row. The
// shared members are set in initTestCase and only read afterwards.
class TestCloudBackup : public QObject {
    Q_OBJECT

private:
    QByteArray m_key_a; // derived once: 480,000 iterations each time
    // Made under m_key_a. Tests that need a damaged blob alter a copy, so that later tests still
    // find this one intact.
    QByteArray m_valid_blob;
    // Size of the uncompressed snapshot, which the header must announce and a parsed database must
    // have.
    qint64 m_valid_db_size = 0;

private slots:
    void initTestCase();
    void derive_key_rules_data();
    void derive_key_rules();
    void installation_key_separates_keys();
    void blob_errors_data();
    void blob_errors();
    void blob_header_layout();
    void missing_database_file();
    void snapshot_includes_rows_still_in_the_log();
    void python_reads_our_blob();
    void we_read_a_python_blob();
    void round_trip_through_the_service();
    void restore_over_a_live_database_keeps_the_previous_file();
    void wrong_passphrase_leaves_the_database_untouched();
    void digest_mismatch_is_refused();
    void missing_digest_header_skips_the_check();
    void another_installation_cannot_list_or_read();
    void download_is_bounded();
    void simultaneous_uploads();
    void status_mapping_data();
    void status_mapping();
    void unreachable_service_is_a_network_error();
    void stalled_service_times_out_unchanged();
    void refuses_without_installation_settings();
    void installation_file_round_trip();
    void admin_tool_sets_the_installation_data();
    void admin_tool_sets_the_installation();
};

void TestCloudBackup::initTestCase()
{
    m_key_a = derive_key(PASSPHRASE, KEY_A);
    // Declared before the database so that it is destroyed after it; the same order is kept in the
    // other tests.
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    add_suppliers(*db, 20, QStringLiteral("Grossiste "));
    m_valid_blob = make_blob(home.db_path(), m_key_a);
    // A second snapshot, with nothing written since the first, gives the size of the database
    // inside the blob. The size of the file on disk would not do, because committed pages may
    // still be in the write-ahead log.
    m_valid_db_size = snapshot_database(home.db_path()).size();
}

void TestCloudBackup::derive_key_rules_data()
{
    QTest::addColumn<QString>("passphrase");
    QTest::addColumn<QString>("installation_key");
    QTest::addColumn<QString>("error");
    const QString too_short = QStringLiteral("La phrase de chiffrement doit faire au moins 4 caractères.");
    QTest::newRow("empty") << QString() << KEY_A << too_short;
    QTest::newRow("3 characters") << QStringLiteral("abc") << KEY_A << too_short;
    QTest::newRow("3 accented characters") << QStringLiteral("été") << KEY_A << too_short;
    // Tells ways of counting apart: these are 3 code points but 6 UTF-16 units and 12 UTF-8 bytes,
    // so a minimum of 4 applied to QString::size() or to bytes would let them through. The
    // accented row does the same for bytes only, with 3 characters in 5 bytes.
    QTest::newRow("3 emoji") << QStringLiteral("🔑🔑🔑") << KEY_A << too_short;
    QTest::newRow("4 characters") << QStringLiteral("abcd") << KEY_A << QString();
    QTest::newRow("7 characters") << QStringLiteral("abcdefg") << KEY_A << QString();
    // The star marks a message whose exact text is not fixed: derive_key_rules then only looks for
    // a mention of the installation key. The blank row shows that spaces alone count as no key.
    QTest::newRow("no installation key") << PASSPHRASE << QString() << QStringLiteral("*");
    QTest::newRow("blank installation key") << PASSPHRASE << QStringLiteral("   ") << QStringLiteral("*");
}

void TestCloudBackup::derive_key_rules()
{
    QFETCH(QString, passphrase);
    QFETCH(QString, installation_key);
    QFETCH(QString, error);
    const auto [kind, message] = raised([&] {
        const QByteArray key = derive_key(passphrase, installation_key);
        // 32 key bytes in padded base64 make 11 groups of four characters, 44 in all. A failing
        // QCOMPARE here leaves only the lambda, but the failure is already recorded against the
        // test.
        QCOMPARE(key.size(), 44);
        Fernet f(key); // a usable Fernet key
    });
    if (error.isEmpty()) {
        QCOMPARE(kind, QStringLiteral("none"));
    } else {
        QCOMPARE(kind, QStringLiteral("backup"));
        if (error == QLatin1String("*"))
            QVERIFY2(message.contains(QStringLiteral("clé d'installation"), Qt::CaseInsensitive), qPrintable(message));
        else
            QCOMPARE(message, error);
    }
}

void TestCloudBackup::installation_key_separates_keys()
{
    const QByteArray salt = QByteArray(SALT_PREFIX) + KEY_A.toUtf8();
    // sizeof counts the terminating zero of the array, hence the minus one. The length is pinned
    // because a changed prefix changes the derived keys, and blobs written before the change could
    // no longer be opened.
    QCOMPARE(qsizetype(sizeof(SALT_PREFIX) - 1), qsizetype(28));
    // Same derivation as an independent PBKDF2 over the documented salt.
    QCOMPARE(m_key_a, crypto::base64url_encode(crypto::pbkdf2_sha256(PASSPHRASE.toUtf8(), salt, 480000, 32)));
    QVERIFY(derive_key(PASSPHRASE, KEY_B) != m_key_a);
    // The right passphrase with another installation's key ends in the same message as a wrong
    // passphrase: a Fernet token that fails its authentication does not tell which part of the key
    // material was wrong.
    const auto [kind, message] = raised([&] { parse_blob(m_valid_blob, derive_key(PASSPHRASE, KEY_B)); });
    QCOMPARE(kind, QStringLiteral("decrypt"));
    QCOMPARE(message, QStringLiteral("Phrase de chiffrement incorrecte ou sauvegarde altérée."));
}

void TestCloudBackup::blob_errors_data()
{
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<QString>("error");
    const QString bad_token = QStringLiteral("Phrase de chiffrement incorrecte ou sauvegarde altérée.");
    const Fernet f(m_key_a);
    // Kept apart so that rows can place it behind a header of their own. It still decrypts there,
    // which leaves the size check as the only step that can object.
    const QByteArray token = m_valid_blob.mid(HEADER_SIZE);

    // The two sides of the length limit. 79 bytes are refused for their length; 80 pass both the
    // length and the magic checks, and the 16 bytes left after the 64-byte header then fail as a
    // token.
    QTest::newRow("79 bytes") << m_valid_blob.left(79) << QStringLiteral("Sauvegarde corrompue (trop courte).");
    QTest::newRow("80 bytes with the magic") << m_valid_blob.left(80) << bad_token;
    QByteArray magic = m_valid_blob;
    // Only the last of the six magic characters changes, so a comparison that stopped earlier
    // would accept this blob.
    magic[5] = '2';
    QTest::newRow("wrong magic") << magic << QStringLiteral("Format de sauvegarde non reconnu.");
    // Breaks both rules at once and expects the length message, which fixes the order: length
    // first, then magic.
    QTest::newRow("short and wrong magic")
        << QByteArray(40, 'x') << QStringLiteral("Sauvegarde corrompue (trop courte).");
    QByteArray flipped = m_valid_blob;
    const qsizetype mid = HEADER_SIZE + token.size() / 2;
    // Swapping to A or B guarantees a different character that is still valid base64, so the token
    // decodes and it is the authentication that fails. Writing A without the test would change
    // nothing if an A was already there.
    flipped[mid] = flipped.at(mid) == 'A' ? 'B' : 'A';
    QTest::newRow("corrupted ciphertext") << flipped << bad_token;
    // Four characters are one whole base64 group, so what is left still decodes and must be
    // refused as a token, not as bad base64.
    QTest::newRow("truncated token") << m_valid_blob.left(m_valid_blob.size() - 4) << bad_token;
    // Encrypted under the right key, so the token authenticates and the failure comes from the
    // decompression that follows.
    QTest::newRow("not gzip inside") << header_with_size(10) + f.encrypt("plain text")
                                     << QStringLiteral("Échec décompression: incorrect header check");
    // Cutting 10 bytes removes the 8-byte gzip trailer and the last 2 bytes of compressed data, so
    // the decompressor runs out of input before the end of the stream.
    const QByteArray z = gzip::compress(QByteArray("x").repeated(5000));
    QTest::newRow("gzip cut short") << header_with_size(5000) + f.encrypt(z.left(z.size() - 10))
                                    << QStringLiteral("Échec décompression: unexpected end of stream");
    // One byte too many is enough to refuse the blob, and the message gives the real size first,
    // then the announced one.
    QTest::newRow("size field larger")
        << header_with_size(quint64(m_valid_db_size) + 1) + token
        << QStringLiteral("Taille incohérente (%1 vs %2 attendus).").arg(m_valid_db_size).arg(m_valid_db_size + 1);
    // Relies on the snapshot being larger than 4096 bytes. This message has no actual size:
    // producing more than was announced is reason enough to refuse.
    QTest::newRow("size field smaller")
        << header_with_size(4096) + token
        << QStringLiteral("Taille incohérente (4096 octets attendus, la sauvegarde en contient davantage).");
    // The header is outside the token's MAC: no size it announces may drive an allocation.
    for (const quint64 hostile : {(quint64(1) << 34) - 1, quint64(1) << 40, quint64(1) << 63, ~quint64(0)})
        QTest::newRow(qPrintable(QStringLiteral("hostile size %1").arg(hostile)))
            << header_with_size(hostile) + token
            << QStringLiteral("Taille incohérente (%1 vs %2 attendus).").arg(m_valid_db_size).arg(hostile);
    // Zero stands for a size that was not announced, so the blob parses. blob_errors still
    // compares the result with m_valid_db_size.
    QTest::newRow("size field zero skips the check") << header_with_size(0) + token << QString();
    QTest::newRow("valid") << m_valid_blob << QString();
}

void TestCloudBackup::blob_errors()
{
    QFETCH(QByteArray, blob);
    QFETCH(QString, error);
    ParsedBlob parsed;
    // parsed lives outside the lambda so that its fields can be checked after the call; it keeps
    // its defaults when parse_blob throws.
    const auto [kind, message] = raised([&] { parsed = parse_blob(blob, m_key_a); });
    if (error.isEmpty()) {
        QCOMPARE(kind, QStringLiteral("none"));
        QCOMPARE(parsed.database.size(), m_valid_db_size);
        QVERIFY(parsed.database.startsWith("SQLite format 3"));
        // Counts the token as stored, in its base64 form, and not the encrypted bytes it decodes
        // to.
        QCOMPARE(parsed.ciphertext_size, blob.size() - HEADER_SIZE);
    } else {
        QCOMPARE(kind, QStringLiteral("decrypt"));
        QCOMPARE(message, error);
    }
}

void TestCloudBackup::blob_header_layout()
{
    // Literal text and offsets are used here in place of MAGIC and HEADER_SIZE, so that changing a
    // constant fails this test instead of silently changing the format.
    QCOMPARE(m_valid_blob.left(6), QByteArray("AXBKv1"));
    QCOMPARE(m_valid_blob.mid(6, 2), QByteArray(2, '\0'));
    quint64 size = 0;
    // Reads the size back, most significant byte first. If the last three bytes are 01 20 00, size
    // goes 1, then 288, then 73728.
    for (int i = 8; i < 16; ++i)
        size = (size << 8) | quint8(m_valid_blob.at(i));
    QCOMPARE(qint64(size), m_valid_db_size);
    // Bytes 16 to 63 must be zero, and the token starts right behind them at 64.
    QCOMPARE(m_valid_blob.mid(16, 48), QByteArray(48, '\0'));
    QVERIFY(crypto::base64url_decode(m_valid_blob.mid(64)).has_value());
    QCOMPARE(parse_blob(m_valid_blob, m_key_a).original_size, m_valid_db_size);
}

void TestCloudBackup::missing_database_file()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("absent.db"));
    const auto [kind, message] = raised([&] { make_blob(path, m_key_a); });
    QCOMPARE(kind, QStringLiteral("backup"));
    QCOMPARE(message, QStringLiteral("Base de données introuvable: ") + path);
    // The directory exists, so a test for mere existence would let it through; it must be refused
    // with the same message as an absent file.
    const auto [kind2, message2] = raised([&] { make_blob(dir.path(), m_key_a); });
    QCOMPARE(kind2, QStringLiteral("backup"));
    QCOMPARE(message2, QStringLiteral("Base de données introuvable: ") + dir.path());
}

void TestCloudBackup::snapshot_includes_rows_still_in_the_log()
{
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    // Stops this connection from copying the log back into the main file by itself. It has to come
    // before the inserts, so that the new rows stay in the -wal file.
    sqlite3_exec(db->conn(), "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
    add_suppliers(*db, 50, QStringLiteral("Fournisseur WAL "));

    // The file alone lacks them: a plain copy of it would lose these rows.
    QTemporaryDir dir;
    const QString plain_copy = dir.filePath(QStringLiteral("copy.db"));
    // The copy is taken while the connection is still open, because closing the last one normally
    // writes the log back and would put the rows in the main file.
    QVERIFY(QFile::copy(home.db_path(), plain_copy));
    QVERIFY(QFileInfo(home.db_path() + QStringLiteral("-wal")).size() > 0);
    // The copy may hold some of the rows or none. If even the table is still only in the log, the
    // count cannot be read and rows stays at -1, which also passes here.
    QVERIFY(check_file(plain_copy).rows < 50);

    const ParsedBlob parsed = parse_blob(make_blob(home.db_path(), m_key_a), m_key_a);
    const QString restored = dir.filePath(QStringLiteral("restored.db"));
    QFile out(restored);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(parsed.database);
    // Closing writes out what QFile has buffered; check_file could otherwise open an incomplete
    // database.
    out.close();
    const FileCheck c = check_file(restored);
    QCOMPARE(c.rows, qint64(50));
    QCOMPARE(c.integrity, QStringLiteral("ok"));
}

void TestCloudBackup::python_reads_our_blob()
{
    // QSKIP ends the test as skipped, not failed, where Python or its package is absent. The key
    // and the passphrase are pasted between double quotes in the script, so neither constant may
    // contain a quote or a backslash.
    const QString py = testsupport::python_with({QStringLiteral("cryptography")});
    if (py.isEmpty())
        QSKIP("no Python interpreter with the cryptography package");
    // An independent reader of the format: PBKDF2 over the documented salt, Fernet, gunzip.
    const QByteArray out = testsupport::run_python_piped(py,
                                                         QStringLiteral(R"(
import sys, base64, gzip, hashlib, struct
from cryptography.fernet import Fernet
blob = sys.stdin.buffer.read()
assert blob[:6] == b"AXBKv1" and blob[6:8] == b"\0\0" and blob[16:64] == bytes(48)
size = struct.unpack(">Q", blob[8:16])[0]
salt = b"apothix-cloud-backup-salt-v1" + "%1".encode()
key = base64.urlsafe_b64encode(hashlib.pbkdf2_hmac("sha256", "%2".encode(), salt, 480000, 32))
db = gzip.decompress(Fernet(key).decrypt(blob[64:]))
assert len(db) == size, (len(db), size)
print(len(db), db[:15].decode())
)")
                                                             .arg(KEY_A, PASSPHRASE),
                                                         m_valid_blob);
    // The script prints the size and the first 15 bytes, exactly the length of "SQLite format 3".
    // A failed assert ends it before the print, and the comparison then fails.
    QCOMPARE(QString::fromUtf8(out).trimmed(), QStringLiteral("%1 SQLite format 3").arg(m_valid_db_size));
}

void TestCloudBackup::we_read_a_python_blob()
{
    const QString py = testsupport::python_with({QStringLiteral("cryptography")});
    if (py.isEmpty())
        QSKIP("no Python interpreter with the cryptography package");
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    add_suppliers(*db, 12, QStringLiteral("Python "));
    // One snapshot serves as both input and expected result, so the byte-for-byte comparison below
    // does not require two snapshots to be identical.
    const QByteArray database = snapshot_database(home.db_path());
    // The same format written by another implementation (gzip with its own header fields).
    const QByteArray blob = testsupport::run_python_piped(py,
                                                          QStringLiteral(R"(
import sys, base64, gzip, hashlib, struct
from cryptography.fernet import Fernet
db = sys.stdin.buffer.read()
salt = b"apothix-cloud-backup-salt-v1" + "%1".encode()
key = base64.urlsafe_b64encode(hashlib.pbkdf2_hmac("sha256", "%2".encode(), salt, 480000, 32))
header = b"AXBKv1" + b"\0\0" + struct.pack(">Q", len(db)) + bytes(48)
sys.stdout.buffer.write(header + Fernet(key).encrypt(gzip.compress(db, 6)))
)")
                                                              .arg(KEY_A, PASSPHRASE),
                                                          database);
    const ParsedBlob parsed = parse_blob(blob, m_key_a);
    QCOMPARE(parsed.database, database);
    QCOMPARE(parsed.original_size, database.size());
}

void TestCloudBackup::round_trip_through_the_service()
{
    testsupport::FakeVendor vendor;
    const Service service{vendor.base_url(), 10};
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    sqlite3_exec(db->conn(), "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
    add_suppliers(*db, 120, QStringLiteral("Labo "));
    // Counted through the live connection, which also sees rows still in the log; the restored
    // file must reach the same number.
    const qint64 committed = db->scalar(QStringLiteral("SELECT count(*) FROM fournisseurs")).toLongLong();

    QStringList steps;
    const QVariantMap answer = upload_backup(
        KEY_A, QStringLiteral("hw-1234"), PASSPHRASE, home.db_path(), QStringLiteral("POSTE-CAISSE"),
        [&](const QString& s) { steps.append(s); }, service);
    // The stored blob is the reference for the rest of the test: size, digest and progress text
    // are all worked out from what the server received.
    const auto stored = vendor.backups(KEY_A);
    QCOMPARE(stored.size(), 1);
    const QByteArray blob = stored.first().blob;
    QCOMPARE(answer.value(QStringLiteral("id")).toLongLong(), stored.first().id);
    QCOMPARE(answer.value(QStringLiteral("size_bytes")).toLongLong(), blob.size());
    QCOMPARE(answer.value(QStringLiteral("sha256")).toString(), crypto::sha256_hex(blob));
    // Rounded to the nearest whole number, not down: 2600 bytes are 2.54 KB and show as 3.
    const QString kb = QString::number(qRound(double(blob.size()) / 1024.0));
    QCOMPARE(steps,
             QStringList({QStringLiteral("Génération de la clé..."), QStringLiteral("Compression et chiffrement..."),
                          QStringLiteral("Envoi (") + kb + QStringLiteral(" KB)..."),
                          QStringLiteral("Sauvegarde réussie ✓")}));

    const auto req = vendor.requests().last();
    QCOMPARE(req.method, QStringLiteral("POST"));
    QCOMPARE(req.path, QStringLiteral("/v1/backup/upload"));
    QCOMPARE(req.headers.value(QStringLiteral("user-agent")), QStringLiteral("Apothix/1.2.1 (cloud_backup)"));
    QCOMPARE(req.headers.value(QStringLiteral("x-license-key")), KEY_A);
    QCOMPARE(req.headers.value(QStringLiteral("x-hwid")), QStringLiteral("hw-1234"));
    QCOMPARE(req.headers.value(QStringLiteral("x-machine-name")), QStringLiteral("POSTE-CAISSE"));
    QCOMPARE(req.headers.value(QStringLiteral("content-type")), QStringLiteral("application/octet-stream"));
    QCOMPARE(req.headers.value(QStringLiteral("content-length")), QString::number(blob.size()));
    QVERIFY(!blob.contains(PASSPHRASE.toUtf8()) && !blob.contains("Labo 1"));

    const QVariantList list = list_backups(KEY_A, service);
    QCOMPARE(list.size(), 1);
    const QVariantMap rec = list.first().toMap();
    QCOMPARE(rec.value(QStringLiteral("machine_name")).toString(), QStringLiteral("POSTE-CAISSE"));
    QCOMPARE(rec.value(QStringLiteral("hwid_origin")).toString(), QStringLiteral("hw-1234"));
    // Listing sends no hardware id; a header that was not sent reads as an empty string here.
    QCOMPARE(vendor.requests().last().headers.value(QStringLiteral("x-hwid")), QString());

    // Restore into a path where nothing exists yet.
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("pharma.db"));
    QStringList restore_steps;
    // The empty braces stand for the callback that closes connections: nothing has the target
    // open, so there is nothing to close.
    const QVariantMap result = restore(
        rec.value(QStringLiteral("id")).toLongLong(), KEY_A, PASSPHRASE, target,
        [&](const QString& s) { restore_steps.append(s); }, {}, service);
    QCOMPARE(restore_steps,
             QStringList({QStringLiteral("Téléchargement..."), QStringLiteral("Vérification..."),
                          QStringLiteral("Déchiffrement..."), QStringLiteral("Remplacement de la base..."),
                          QStringLiteral("Restauration terminée ✓")}));
    QCOMPARE(result.value(QStringLiteral("ok")).toBool(), true);
    // No file was there to set aside, so the path of the previous database is empty.
    QCOMPARE(result.value(QStringLiteral("previous_db_kept_at")).toString(), QString());
    QCOMPARE(result.value(QStringLiteral("restored_size")).toLongLong(), QFileInfo(target).size());
    QCOMPARE(result.value(QStringLiteral("ciphertext_size")).toLongLong(), blob.size() - HEADER_SIZE);
    // Shows that no staging or log file is left. It runs before check_file opens the target,
    // because a connection can itself add -wal and -shm files beside a database.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList({QStringLiteral("pharma.db")}));
    const FileCheck c = check_file(target);
    QCOMPARE(c.rows, committed);
    QCOMPARE(c.integrity, QStringLiteral("ok"));
}

void TestCloudBackup::restore_over_a_live_database_keeps_the_previous_file()
{
    testsupport::FakeVendor vendor;
    const Service service{vendor.base_url(), 10};
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    add_suppliers(*db, 10, QStringLiteral("Sauvegardé "));
    const qint64 id = upload_backup(KEY_A, {}, PASSPHRASE, home.db_path(), QStringLiteral("P1"), {}, service)
                          .value(QStringLiteral("id"))
                          .toLongLong();

    // Work done after the backup, partly still in the log when the restore starts.
    sqlite3_exec(db->conn(), "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
    add_suppliers(*db, 5, QStringLiteral("Après "));
    const QString target = home.db_path();
    int closed = 0;
    bool staged_before_close = false;
    // The name of the kept file ends in a Unix time in seconds. The exact second is not
    // predictable, so the clock is read before and after and the stamp must lie between the two.
    const qint64 t0 = QDateTime::currentSecsSinceEpoch();
    const QVariantMap result = restore(
        id, KEY_A, PASSPHRASE, target, {},
        [&] {
            ++closed;
            // When the callback runs, the new database must already be staged next to the old one,
            // which is still in place. Download, digest and decryption are then behind, and a
            // failure in them never costs the program its connections.
            staged_before_close = QFileInfo::exists(target + QStringLiteral(".restoring")) && QFileInfo::exists(target);
            // An open connection would go on using the old file and its log after the replacement,
            // so they have to be closed at this point.
            db->close_all_connections();
        },
        service);
    const qint64 t1 = QDateTime::currentSecsSinceEpoch();
    QCOMPARE(closed, 1);
    QVERIFY(staged_before_close);

    const QString kept = result.value(QStringLiteral("previous_db_kept_at")).toString();
    const QString prefix = target + QStringLiteral(".before-restore-");
    QVERIFY2(kept.startsWith(prefix), qPrintable(kept));
    // A suffix that is not a plain number converts to 0 and fails the range check.
    const qint64 stamp = kept.mid(prefix.size()).toLongLong();
    QVERIFY(stamp >= t0 && stamp <= t1);
    // The 10 rows from before the backup plus the 5 added later. Those 5 were written with
    // automatic checkpoints off, so the log has to be written back before the old file is set
    // aside, or they would be missing from it.
    QCOMPARE(check_file(kept).rows, qint64(15));
    // An old log left beside the new file could be taken by SQLite as belonging to it, and old
    // pages would then mix with the restored data.
    QVERIFY(!QFileInfo::exists(target + QStringLiteral("-wal")));
    QVERIFY(!QFileInfo::exists(target + QStringLiteral("-shm")));
    QVERIFY(!QFileInfo::exists(target + QStringLiteral(".restoring")));
    const FileCheck c = check_file(target);
    QCOMPARE(c.rows, qint64(10));
    QCOMPARE(c.integrity, QStringLiteral("ok"));
    // The program's next connection sees the restored data.
    QCOMPARE(db->scalar(QStringLiteral("SELECT count(*) FROM fournisseurs WHERE nom LIKE 'Après%'")).toInt(), 0);
}

void TestCloudBackup::wrong_passphrase_leaves_the_database_untouched()
{
    testsupport::FakeVendor vendor;
    const Service service{vendor.base_url(), 10};
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    add_suppliers(*db, 3, QStringLiteral("F"));
    const qint64 id = upload_backup(KEY_A, {}, PASSPHRASE, home.db_path(), QStringLiteral("P1"), {}, service)
                          .value(QStringLiteral("id"))
                          .toLongLong();
    // Closing first lets SQLite write back its log and remove it. Done later, that would change
    // the bytes and the file list even though the restore had touched nothing.
    db->close_all_connections();
    const QByteArray before = file_bytes(home.db_path());
    // The list is compared as well as the content, so that a staged or renamed file left behind is
    // noticed.
    const QStringList files_before = QDir(config::data_dir()).entryList(QDir::Files);
    bool closed = false;
    const auto [kind, message] = raised([&] {
        restore(
            id, KEY_A, QStringLiteral("mauvaise phrase"), home.db_path(), {}, [&] { closed = true; }, service);
    });
    QCOMPARE(kind, QStringLiteral("decrypt"));
    QCOMPARE(message, QStringLiteral("Phrase de chiffrement incorrecte ou sauvegarde altérée."));
    // The passphrase is found wrong before the callback is reached, so a running program keeps its
    // connections.
    QVERIFY(!closed);
    QCOMPARE(file_bytes(home.db_path()), before);
    QCOMPARE(QDir(config::data_dir()).entryList(QDir::Files), files_before);
}

void TestCloudBackup::digest_mismatch_is_refused()
{
    testsupport::FakeVendor vendor;
    const Service service{vendor.base_url(), 10};
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    const qint64 id = upload_backup(KEY_A, {}, PASSPHRASE, home.db_path(), QStringLiteral("P1"), {}, service)
                          .value(QStringLiteral("id"))
                          .toLongLong();
    QByteArray corrupted = vendor.backups(KEY_A).first().blob;
    // Flips one bit of the middle byte. It must be the same damage that the server applies to its
    // downloads, because the error message quotes the digest of the bytes received.
    corrupted[corrupted.size() / 2] = char(corrupted.at(corrupted.size() / 2) ^ 0x01);
    vendor.set_corrupt_downloads(true);
    db->close_all_connections();
    const QByteArray before = file_bytes(home.db_path());
    const auto [kind, message] = raised([&] { restore(id, KEY_A, PASSPHRASE, home.db_path(), {}, {}, service); });
    // The kind is "backup" and not "decrypt": the digest is compared before decryption, so damage
    // in transit is not reported as a wrong passphrase.
    QCOMPARE(kind, QStringLiteral("backup"));
    // The stored blob is still intact, so its digest is the expected one; the message shows the
    // first eight hex digits of both.
    QCOMPARE(message, QStringLiteral("Empreinte SHA256 incorrecte (réseau corrompu?). Attendu ") +
                          crypto::sha256_hex(vendor.backups(KEY_A).first().blob).left(8) + QStringLiteral("... Reçu ") +
                          crypto::sha256_hex(corrupted).left(8) + QStringLiteral("..."));
    QCOMPARE(file_bytes(home.db_path()), before);
}

void TestCloudBackup::missing_digest_header_skips_the_check()
{
    testsupport::FakeVendor vendor;
    const Service service{vendor.base_url(), 10};
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    add_suppliers(*db, 7, QStringLiteral("F"));
    const qint64 id = upload_backup(KEY_A, {}, PASSPHRASE, home.db_path(), QStringLiteral("P1"), {}, service)
                          .value(QStringLiteral("id"))
                          .toLongLong();
    vendor.set_omit_digest_header(true);
    const Download dl = download_backup(id, KEY_A, service);
    QVERIFY(!dl.headers.contains(QStringLiteral("X-Backup-Sha256")));
    QCOMPARE(dl.blob, vendor.backups(KEY_A).first().blob);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("r.db"));
    restore(id, KEY_A, PASSPHRASE, target, {}, {}, service);
    QCOMPARE(check_file(target).rows, qint64(7));

    // Without the header, a damaged blob is still caught by its authentication.
    vendor.set_corrupt_downloads(true);
    // The target now exists from the first restore, so this call also shows that a refused blob
    // leaves it alone: the 7 rows must still be there.
    const auto [kind, message] = raised([&] { restore(id, KEY_A, PASSPHRASE, target, {}, {}, service); });
    QCOMPARE(kind, QStringLiteral("decrypt"));
    QCOMPARE(check_file(target).rows, qint64(7));
}

void TestCloudBackup::another_installation_cannot_list_or_read()
{
    testsupport::FakeVendor vendor;
    const Service service{vendor.base_url(), 10};
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    const qint64 id = upload_backup(KEY_A, {}, PASSPHRASE, home.db_path(), QStringLiteral("P1"), {}, service)
                          .value(QStringLiteral("id"))
                          .toLongLong();
    QCOMPARE(list_backups(KEY_B, service).size(), 0);
    // The id is real but was stored under KEY_A. The server answers 404, which falls in the "auth"
    // kind like 401 and 403; the listing above just comes back empty.
    const auto [kind, message] = raised([&] { download_backup(id, KEY_B, service); });
    QCOMPARE(kind, QStringLiteral("auth"));
    QCOMPARE(message, QStringLiteral("404: Sauvegarde introuvable"));
}

void TestCloudBackup::download_is_bounded()
{
    testsupport::FakeVendor vendor;
    const Service service{vendor.base_url(), 10};
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    add_suppliers(*db, 40, QStringLiteral("F"));
    const qint64 id = upload_backup(KEY_A, {}, PASSPHRASE, home.db_path(), QStringLiteral("P1"), {}, service)
                          .value(QStringLiteral("id"))
                          .toLongLong();
    const qint64 size = vendor.backups(KEY_A).first().blob.size();

    // The limit is inclusive: a blob of exactly that many bytes is accepted, and a limit one byte
    // lower stops the same download.
    QCOMPARE(qint64(download_backup(id, KEY_A, service, size).blob.size()), size);
    const auto [kind, message] = raised([&] { download_backup(id, KEY_A, service, size - 1); });
    QCOMPARE(kind, QStringLiteral("backup"));
    QCOMPARE(message,
             QStringLiteral("Sauvegarde trop volumineuse (plus de %1 octets) : téléchargement interrompu.").arg(size - 1));

    // The default bound: four times the local file, never less than the floor.
    const qint64 local = QFileInfo(home.db_path()).size();
    QCOMPARE(backup_download_limit(home.db_path()), std::max(MIN_BACKUP_DOWNLOAD_LIMIT, 4 * local));
    // With no local file to measure, the floor applies, so a first restore on a new machine does
    // not get a limit of zero.
    QCOMPARE(backup_download_limit(home.db_path() + QStringLiteral(".absent")), MIN_BACKUP_DOWNLOAD_LIMIT);
    QTemporaryDir dir;
    QFile big(dir.filePath(QStringLiteral("big.db")));
    QVERIFY(big.open(QIODevice::WriteOnly));
    QVERIFY(big.resize(MIN_BACKUP_DOWNLOAD_LIMIT / 2 + 1)); // sparse
    big.close();
    // With an even floor M, the file has M / 2 + 1 bytes, and four times that is 2M + 4. This is
    // above the floor, so the result comes from the file size.
    QCOMPARE(backup_download_limit(big.fileName()), 2 * MIN_BACKUP_DOWNLOAD_LIMIT + 4);
}

void TestCloudBackup::simultaneous_uploads()
{
    // A manual and an automatic backup may run at the same time, each with its own snapshot.
    testsupport::FakeVendor vendor;
    const Service service{vendor.base_url(), 10};
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    add_suppliers(*db, 30, QStringLiteral("F"));
    const QString path = home.db_path();
    // Captures by reference and runs on other threads, so both futures must be waited for before
    // the service, the path and the other locals go out of scope.
    auto run = [&](const QString& machine) { return upload_backup(KEY_A, {}, PASSPHRASE, path, machine, {}, service); };
    QFuture<QVariantMap> a = QtConcurrent::run(run, QStringLiteral("A"));
    QFuture<QVariantMap> b = QtConcurrent::run(run, QStringLiteral("B"));
    a.waitForFinished();
    b.waitForFinished();
    const auto stored = vendor.backups(KEY_A);
    QCOMPARE(stored.size(), 2);
    // Compared as sets, because either upload may reach the server first.
    QCOMPARE(QSet<QString>({stored.at(0).machine_name, stored.at(1).machine_name}),
             QSet<QString>({QStringLiteral("A"), QStringLiteral("B")}));
    QTemporaryDir dir;
    for (const auto& s : stored) {
        const QString out = dir.filePath(s.machine_name + QStringLiteral(".db"));
        QFile f(out);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Both uploads used the same passphrase and installation key, so the shared key opens both
        // blobs.
        f.write(parse_blob(s.blob, m_key_a).database);
        f.close();
        const FileCheck c = check_file(out);
        QCOMPARE(c.rows, qint64(30));
        QCOMPARE(c.integrity, QStringLiteral("ok"));
    }
}

void TestCloudBackup::status_mapping_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    // A JSON "detail" becomes the message text. 401, 403, 404, 410 and 423 give the "auth" kind
    // with the bare code in front; the other codes listed give "backup" with "HTTP" before the
    // code.
    QTest::newRow("401 detail") << 401 << QByteArray(R"({"detail":"Licence inconnue"})") << "auth"
                                << QStringLiteral("401: Licence inconnue");
    QTest::newRow("403 detail") << 403 << QByteArray(R"({"detail":"Poste non autorisé"})") << "auth"
                                << QStringLiteral("403: Poste non autorisé");
    QTest::newRow("404 text") << 404 << QByteArray("nothing here") << "auth" << QStringLiteral("404: Not Found");
    QTest::newRow("410 detail") << 410 << QByteArray(R"({"detail":"Licence expirée"})") << "auth"
                                << QStringLiteral("410: Licence expirée");
    QTest::newRow("423 detail") << 423 << QByteArray(R"({"detail":"Compte verrouillé"})") << "auth"
                                << QStringLiteral("423: Compte verrouillé");
    QTest::newRow("500 detail") << 500 << QByteArray(R"({"detail":"panne disque"})") << "backup"
                                << QStringLiteral("HTTP 500: panne disque");
    // JSON without a detail is shown as it came, while plain text and an empty body give way to
    // the standard phrase for the status, such as "Service Unavailable".
    QTest::newRow("502 json without detail")
        << 502 << QByteArray(R"({"error":"amont"})") << "backup" << QStringLiteral(R"(HTTP 502: {"error":"amont"})");
    QTest::newRow("503 text") << 503 << QByteArray("busy") << "backup"
                              << QStringLiteral("HTTP 503: Service Unavailable");
    QTest::newRow("400 empty") << 400 << QByteArray() << "backup" << QStringLiteral("HTTP 400: Bad Request");
}

void TestCloudBackup::status_mapping()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, kind);
    QFETCH(QString, message);
    testsupport::FakeVendor vendor;
    const Service service{vendor.base_url(), 10};
    // The same answer is used for a listing and for an upload, so a change to the mapping of only
    // one of them fails here.
    vendor.answer_status(status, body);
    const auto listed = raised([&] { list_backups(KEY_A, service); });
    QCOMPARE(listed.first, kind);
    QCOMPARE(listed.second, message);
    // The upload needs a real database even though the server refuses it, because the blob is
    // built before anything is sent; without one the error would be about the missing file.
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    const auto uploaded =
        raised([&] { upload_backup(KEY_A, {}, PASSPHRASE, home.db_path(), QStringLiteral("P"), {}, service); });
    QCOMPARE(uploaded.first, kind);
    QCOMPARE(uploaded.second, message);
}

void TestCloudBackup::unreachable_service_is_a_network_error()
{
    QString url;
    {
        // The server is destroyed at the end of the block, which leaves a well-formed local
        // address where it no longer listens.
        testsupport::FakeVendor gone;
        url = gone.base_url();
    }
    const auto [kind, message] = raised([&] { list_backups(KEY_A, Service{url, 5}); });
    QCOMPARE(kind, QStringLiteral("network"));
    // The prefix is 8 characters long, so a greater size means that some description of the
    // failure follows it.
    QVERIFY2(message.startsWith(QStringLiteral("Réseau: ")) && message.size() > 8, qPrintable(message));
}

void TestCloudBackup::stalled_service_times_out_unchanged()
{
    testsupport::FakeVendor vendor;
    // Stalls for longer than the timeout of 1 given below, so the client has to give up first.
    vendor.set_stall_seconds(6);
    // Written without raised() because the kind stored in the HttpError is checked too. A timeout
    // must come out as that exception, unlike an unreachable server, which becomes a
    // BackupNetworkError.
    try {
        list_backups(KEY_A, Service{vendor.base_url(), 1});
        QFAIL("a stalled answer must time out");
    } catch (const BackupError& e) {
        QFAIL(qPrintable(QStringLiteral("mapped into the backup family: ") + e.message()));
    } catch (const net::HttpError& e) {
        QCOMPARE(e.kind(), net::HttpErrorKind::Network);
    }
}

void TestCloudBackup::refuses_without_installation_settings()
{
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    testsupport::FakeVendor vendor;
    const auto no_key = raised([&] {
        upload_backup(QString(), {}, PASSPHRASE, home.db_path(), {}, {}, Service{vendor.base_url(), 5});
    });
    QCOMPARE(no_key.first, QStringLiteral("backup"));
    // The missing key is refused before the server is contacted, so no request was recorded.
    QVERIFY(vendor.requests().isEmpty());
    // No installation file: no service address either.
    QCOMPARE(Service::from_installation().base_url, QString());
    // Called without a Service. The key is valid, so what is refused here is the missing address.
    const auto no_url = raised([&] { list_backups(KEY_A); });
    QCOMPARE(no_url.first, QStringLiteral("backup"));
}

void TestCloudBackup::installation_file_round_trip()
{
    testsupport::TempHome home;
    // Read before any write: a missing settings file gives an empty key, not an exception.
    QCOMPARE(installation::installation_key(), QString());
    QVERIFY_THROWS_EXCEPTION(AppError,
                             installation::write(QStringLiteral("K"), QStringLiteral("http://vendor.example")));
    QVERIFY_THROWS_EXCEPTION(AppError,
                             installation::write(QStringLiteral("  "), QStringLiteral("https://vendor.example")));
    // The spaces around the key and the final slash of the address are removed, while the /api
    // path stays; the host is then read without scheme or path.
    installation::write(QStringLiteral(" INST-42 "), QStringLiteral("https://vendor.example/api/"));
    QCOMPARE(installation::installation_key(), QStringLiteral("INST-42"));
    QCOMPARE(installation::vendor_base_url(), QStringLiteral("https://vendor.example/api"));
    QCOMPARE(installation::vendor_host(), QStringLiteral("vendor.example"));
    QCOMPARE(Service::from_installation().base_url, QStringLiteral("https://vendor.example/api"));
    // This file exists on Linux systems that have a machine id; elsewhere it cannot be opened and
    // the comparison is left out.
    QFile machine_id_file(QStringLiteral("/etc/machine-id"));
    if (machine_id_file.open(QIODevice::ReadOnly))
        QCOMPARE(platform::machine_id(), QString::fromLatin1(machine_id_file.readAll()).trimmed());
    QVERIFY(!platform::machine_name().isEmpty());
    // The mask keeps three permission bits, and the result must be empty: the file holds the
    // installation key, so the group and other users may not read it.
    QCOMPARE(QFileInfo(installation::settings_file()).permissions() &
                 (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
             QFileDevice::Permissions());
}

void TestCloudBackup::admin_tool_sets_the_installation_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("url");
    // The newline that ends the input is not part of the key, and the final slash of the address
    // is dropped.
    QTest::newRow("key on stdin") << QStringList{"--url", "https://vendor.example/"} << QByteArray("INST-77\n") << 0
                                  << "INST-77"
                                  << "https://vendor.example";
    QTest::newRow("key as option") << QStringList{"--url", "https://v.example", "--key", "K-1"} << QByteArray() << 0
                                   << "K-1"
                                   << "https://v.example";
    QTest::newRow("plain http refused") << QStringList{"--url", "http://v.example", "--key", "K-1"} << QByteArray() << 1
                                        << ""
                                        << "";
    QTest::newRow("empty key refused") << QStringList{"--url", "https://v.example"} << QByteArray("  \n") << 1 << ""
                                       << "";
    // Status 2 marks a missing argument, while 1 marks a value that was given and refused. No key
    // or address may be stored in either case.
    QTest::newRow("no address") << QStringList{"--key", "K-1"} << QByteArray() << 2 << ""
                                << "";
}

void TestCloudBackup::admin_tool_sets_the_installation()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, input);
    QFETCH(int, status);
    QFETCH(QString, key);
    QFETCH(QString, url);
    testsupport::TempHome home;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Points the child process at the temporary home, so the values it stores can be read back
    // below through this process's own installation functions.
    env.insert(QStringLiteral("APOTHIX_HOME"), home.path());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(APOTHIX_BIN_DIR "/apothix-admin"), QStringList{QStringLiteral("set-installation")} + args);
    QVERIFY(p.waitForStarted());
    p.write(input);
    // Ends the child's input. Without it, a tool reading the key from standard input could wait
    // until the 30-second limit.
    p.closeWriteChannel();
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), status);
    QCOMPARE(installation::installation_key(), key);
    QCOMPARE(installation::vendor_base_url(), url);
    // The key is shown masked, apart from its last four characters.
    if (status == 0 && key.size() > 4)
        QVERIFY(!QString::fromUtf8(p.readAllStandardOutput()).contains(key));
}

// Runs without a graphical session. The moc file is included below because a Q_OBJECT class
// defined in a .cpp file needs its generated code in the same translation unit.
QTEST_GUILESS_MAIN(TestCloudBackup)
#include "test_cloud_backup.moc"
