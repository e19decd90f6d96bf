// Fernet tokens, PBKDF2, strict Base64 and gzip, against published vectors and Python.
#include "core/crypto.h"
#include "core/fernet.h"
#include "core/gzip.h"
#include "support/python_tools.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTest>

namespace {

// Aborts the whole run when the file can't be opened. Malformed JSON doesn't stop here: it yields
// a null document whose array() is empty, which is why callers check the number of vectors before
// they loop.
QJsonDocument load_json(const QString& relative)
{
    QFile f(QStringLiteral(APOTHIX_SHARED_TESTDATA_DIR "/") + relative);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing test data %s", qPrintable(relative));
    return QJsonDocument::fromJson(f.readAll());
}

// A UTC offset in the text is taken into account, so 1970-01-01T01:00:00+01:00 gives 0.
qint64 unix_time(const QString& rfc3339)
{
    return QDateTime::fromString(rfc3339, Qt::ISODate).toSecsSinceEpoch();
}

// The vectors store the IV as a list of numbers, one for each byte. A value above 127, such as
// 255, may turn negative as a char but keeps its bit pattern 0xff.
QByteArray iv_of(const QJsonArray& a)
{
    QByteArray iv;
    for (const QJsonValue& v : a)
        iv.append(char(v.toInt()));
    return iv;
}

// The seed fixes the sequence, so a failing case can be repeated with the same bytes. The buffer
// may start uninitialised because the loop writes each position, and bounded(256) yields 0 to 255.
QByteArray some_bytes(qsizetype n, quint32 seed)
{
    QRandomGenerator rng(seed);
    QByteArray out(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        out[i] = char(rng.bounded(256));
    return out;
}

} // namespace

// Qt Test pairs the slots by name: one ending in _data fills a table, and the slot of the same
// name without the suffix then runs once for each row. The class has no fields, so no test depends
// on what another one left behind.
class TestCrypto : public QObject {
    Q_OBJECT

private slots:
    void fernet_generate_vector();
    void fernet_verify_vector();
    void fernet_refuses_invalid_vectors_data();
    void fernet_refuses_invalid_vectors();
    void fernet_round_trip_data();
    void fernet_round_trip();
    void fernet_detects_any_tampering_data();
    void fernet_detects_any_tampering();
    void fernet_ignores_age_without_ttl();
    void fernet_ttl_at_the_limits_data();
    void fernet_ttl_at_the_limits();
    void fernet_refuses_bad_keys_data();
    void fernet_refuses_bad_keys();
    void base64_strict_data();
    void base64_strict();
    void pbkdf2_vectors_data();
    void pbkdf2_vectors();
    void gzip_round_trip_data();
    void gzip_round_trip();
    void gzip_refuses_damage_data();
    void gzip_refuses_damage();
    void python_reads_our_tokens();
    void we_read_python_tokens();
};

// The time and the IV come from the vector, which makes the result fully determined and lets the
// whole token be compared. encrypt() could not be used here, since it draws a fresh IV on each
// call.
void TestCrypto::fernet_generate_vector()
{
    const QJsonArray vectors = load_json(QStringLiteral("fernet/generate.json")).array();
    // An empty list would skip the loop and let the test pass without checking anything.
    QVERIFY(!vectors.isEmpty());
    for (const QJsonValue& v : vectors) {
        const QJsonObject o = v.toObject();
        const Fernet f(o.value(QStringLiteral("secret")).toString().toLatin1());
        const QByteArray token = f.encrypt_at(o.value(QStringLiteral("src")).toString().toUtf8(),
                                              unix_time(o.value(QStringLiteral("now")).toString()),
                                              iv_of(o.value(QStringLiteral("iv")).toArray()));
        QCOMPARE(QString::fromLatin1(token), o.value(QStringLiteral("token")).toString());
    }
}

// The clock is passed in from the vector as well. Measured against today's time, a token with an
// old time stamp and a short ttl would be refused as expired.
void TestCrypto::fernet_verify_vector()
{
    const QJsonArray vectors = load_json(QStringLiteral("fernet/verify.json")).array();
    QVERIFY(!vectors.isEmpty());
    for (const QJsonValue& v : vectors) {
        const QJsonObject o = v.toObject();
        const Fernet f(o.value(QStringLiteral("secret")).toString().toLatin1());
        const QByteArray plain = f.decrypt(o.value(QStringLiteral("token")).toString().toLatin1(),
                                           o.value(QStringLiteral("ttl_sec")).toInteger(),
                                           unix_time(o.value(QStringLiteral("now")).toString()));
        QCOMPARE(QString::fromUtf8(plain), o.value(QStringLiteral("src")).toString());
    }
}

void TestCrypto::fernet_refuses_invalid_vectors_data()
{
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<qint64>("ttl");
    const QJsonArray vectors = load_json(QStringLiteral("fernet/invalid.json")).array();
    // Pins the number of cases, so a file that lost some of them fails here instead of quietly
    // testing less.
    QCOMPARE(vectors.size(), 8);
    for (const QJsonValue& v : vectors) {
        const QJsonObject o = v.toObject();
        // Each row takes its name from the vector's description, so a failure report says which
        // defect was let through.
        QTest::newRow(qPrintable(o.value(QStringLiteral("desc")).toString()))
            << o.value(QStringLiteral("secret")).toString().toLatin1()
            << o.value(QStringLiteral("token")).toString().toLatin1()
            << unix_time(o.value(QStringLiteral("now")).toString()) << o.value(QStringLiteral("ttl_sec")).toInteger();
    }
}

void TestCrypto::fernet_refuses_invalid_vectors()
{
    QFETCH(QByteArray, secret);
    QFETCH(QByteArray, token);
    QFETCH(qint64, now);
    QFETCH(qint64, ttl);
    // Built outside the check on purpose: the constructor throws InvalidToken too, and a bad
    // secret would otherwise pass for a refused token.
    const Fernet f(secret);
    QVERIFY_THROWS_EXCEPTION(InvalidToken, f.decrypt(token, ttl, now));
}

void TestCrypto::fernet_round_trip_data()
{
    QTest::addColumn<int>("size");
    // The sizes sit around the 16-byte cipher block. Padding adds at least one byte, so 15 bytes
    // fill one block, 16 and 17 both need two, and empty text still takes one.
    for (int n : {0, 1, 15, 16, 17, 4096, 1 << 20})
        QTest::newRow(qPrintable(QStringLiteral("%1 bytes").arg(n))) << n;
}

void TestCrypto::fernet_round_trip()
{
    QFETCH(int, size);
    const Fernet f(Fernet::generate_key());
    const QByteArray plain = some_bytes(size, quint32(size) + 7);
    const QByteArray token = f.encrypt(plain);
    // Version byte, time stamp, IV, padded ciphertext and MAC, in Base64.
    const int raw = 1 + 8 + 16 + (size / 16 + 1) * 16 + 32;
    // Adding 2 before dividing rounds up to whole groups of three bytes, each giving four
    // characters. Empty text makes 73 raw bytes and 100 characters; 16 bytes of text make 89 raw
    // bytes and 120 characters.
    QCOMPARE(token.size(), qsizetype((raw + 2) / 3 * 4));
    QCOMPARE(f.decrypt(token), plain);
    QVERIFY(f.encrypt(plain) != token); // a fresh IV every time
}

// Offsets count in the decoded token for a text of 40 bytes: version at 0, time stamp 1 to 8, IV 9
// to 24, ciphertext 25 to 72, MAC 73 to 104. The last two rows therefore hit byte 72, the end of
// the ciphertext, and byte 83, inside the MAC. The text length in the test and these offsets must
// change together.
void TestCrypto::fernet_detects_any_tampering_data()
{
    QTest::addColumn<int>("offset");
    QTest::newRow("version") << 0;
    QTest::newRow("time stamp") << 5;
    QTest::newRow("iv") << 20;
    QTest::newRow("first ciphertext block") << 30;
    QTest::newRow("last ciphertext block") << 1 + 8 + 16 + 48 - 1;
    QTest::newRow("mac") << 1 + 8 + 16 + 48 + 10;
}

void TestCrypto::fernet_detects_any_tampering()
{
    QFETCH(int, offset);
    const Fernet f(Fernet::generate_key());
    const QByteArray token = f.encrypt(QByteArray(40, 'x')); // 48 bytes of ciphertext
    // The change is made on the decoded bytes and encoded again, so the damaged token is still
    // well-formed Base64 and the refusal has to come from its content.
    QByteArray raw = *crypto::base64url_decode(token);
    // XOR with 0x40 flips exactly one bit, so the byte differs whatever value it had.
    raw[offset] = char(raw.at(offset) ^ 0x40);
    QVERIFY_THROWS_EXCEPTION(InvalidToken, f.decrypt(crypto::base64url_encode(raw)));
}

// Without a ttl the time stamp plays no part, whether it lies decades back or a day ahead. The
// same old token is refused as soon as a ttl of one hour is given.
void TestCrypto::fernet_ignores_age_without_ttl()
{
    const Fernet f(Fernet::generate_key());
    const QByteArray iv(16, '\x01');
    const QByteArray old = f.encrypt_at("ancienne sauvegarde", 500000000, iv); // 1985
    QCOMPARE(f.decrypt(old), QByteArray("ancienne sauvegarde"));
    QVERIFY_THROWS_EXCEPTION(InvalidToken, f.decrypt(old, 3600));
    const QByteArray future = f.encrypt_at("x", QDateTime::currentSecsSinceEpoch() + 86400, iv);
    QCOMPARE(f.decrypt(future), QByteArray("x"));
}

// The rows probe sums and differences that don't fit in 64 bits: a time stamp of now plus the
// longest ttl already exceeds the qint64 range. The two ordinary rows fix the plain meaning:
// stamped at now - 30 with ttl 60, a token has 30 seconds left, and at now - 61 it ran out one
// second ago.
void TestCrypto::fernet_ttl_at_the_limits_data()
{
    constexpr qint64 MAX = std::numeric_limits<qint64>::max();
    QTest::addColumn<qint64>("timestamp"); // written as the token's 64 bits
    QTest::addColumn<qint64>("ttl");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<bool>("accepted");
    const qint64 now = 1700000000;
    QTest::newRow("fresh, longest ttl") << now << MAX << now << true;
    QTest::newRow("fresh, ttl 60") << now - 30 << qint64(60) << now << true;
    QTest::newRow("expired, ttl 60") << now - 61 << qint64(60) << now << false;
    // A time stamp far in the future is refused once a ttl is given, even the longest one, whereas
    // the same kind of token is accepted when no ttl is passed.
    QTest::newRow("largest timestamp, longest ttl") << MAX << MAX << now << false;
    QTest::newRow("largest timestamp, ttl 60") << MAX << qint64(60) << now << false;
    // As 64 bits, -1 is all ones, so this row writes a stamp with its top bit set; read as
    // unsigned, it lies beyond the signed range.
    QTest::newRow("top bit set (beyond any date)") << qint64(-1) << qint64(60) << now << false;
    QTest::newRow("top bit set, longest ttl") << std::numeric_limits<qint64>::min() << MAX << now << false;
    // The token has age zero here, so only the ttl can be the reason for the refusal.
    QTest::newRow("negative ttl") << now << std::numeric_limits<qint64>::min() << now << false;
    QTest::newRow("clock at the end of time") << now << qint64(60) << MAX << false;
}

void TestCrypto::fernet_ttl_at_the_limits()
{
    QFETCH(qint64, timestamp);
    QFETCH(qint64, ttl);
    QFETCH(qint64, now);
    QFETCH(bool, accepted);
    const Fernet f(Fernet::generate_key());
    const QByteArray token = f.encrypt_at("x", timestamp, QByteArray(16, '\x02'));
    if (accepted)
        QCOMPARE(f.decrypt(token, ttl, now), QByteArray("x"));
    else
        QVERIFY_THROWS_EXCEPTION(InvalidToken, f.decrypt(token, ttl, now));
}

// A key must decode to exactly 32 bytes. Encoded with padding, 31, 32 and 33 bytes all take 44
// characters, so the length of the text alone can't tell them apart.
void TestCrypto::fernet_refuses_bad_keys_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("31 bytes") << crypto::base64url_encode(QByteArray(31, 'k'));
    QTest::newRow("33 bytes") << crypto::base64url_encode(QByteArray(33, 'k'));
    // This row and the next hold the same key text, once with / and + in place of _ and -, once
    // without its closing equals sign.
    QTest::newRow("standard alphabet") << QByteArray("cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4=");
    QTest::newRow("no padding") << QByteArray("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4");
}

void TestCrypto::fernet_refuses_bad_keys()
{
    QFETCH(QByteArray, key);
    // The braces matter: as a statement, Fernet(key) would declare a new variable named key
    // instead of building an object from the fetched bytes.
    QVERIFY_THROWS_EXCEPTION(InvalidToken, Fernet{key});
}

void TestCrypto::base64_strict_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray() << true << QByteArray();
    QTest::newRow("one byte") << QByteArray("_w==") << true << QByteArray("\xff");
    QTest::newRow("two bytes") << QByteArray("-_8=") << true << QByteArray("\xfb\xff");
    // The length is given because the data starts with a zero byte, where a plain C string would
    // end.
    QTest::newRow("three bytes") << QByteArray("AAEC") << true << QByteArray("\x00\x01\x02", 3);
    QTest::newRow("missing padding") << QByteArray("_w") << false << QByteArray();
    QTest::newRow("plus sign") << QByteArray("+w==") << false << QByteArray();
    QTest::newRow("slash") << QByteArray("/w==") << false << QByteArray();
    QTest::newRow("inner padding") << QByteArray("_w==AAAA") << false << QByteArray();
    QTest::newRow("blank inside") << QByteArray("AA EC") << false << QByteArray();
    QTest::newRow("newline at end") << QByteArray("AAEC\n") << false << QByteArray();
    QTest::newRow("triple padding") << QByteArray("A===") << false << QByteArray();
    // One byte needs six bits of the first character and two of the second. In "_w==" the w is
    // 110000, so the four bits left over are zero; x is 110001 and leaves 0001, a second spelling
    // of the same byte 0xff.
    QTest::newRow("trailing bits set") << QByteArray("_x==") << false << QByteArray();
}

void TestCrypto::base64_strict()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, accepted);
    QFETCH(QByteArray, bytes);
    const auto decoded = crypto::base64url_decode(text);
    // The optional keeps refusal apart from an empty result: empty text must be accepted and give
    // no bytes.
    QCOMPARE(decoded.has_value(), accepted);
    if (accepted) {
        QCOMPARE(*decoded, bytes);
        // Encoding again must give back the very text, so an accepted input is also the one form
        // the encoder writes.
        QCOMPARE(crypto::base64url_encode(bytes), text);
    }
}

void TestCrypto::pbkdf2_vectors_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<int>("iterations");
    QTest::addColumn<int>("dklen");
    QTest::addColumn<QByteArray>("dk");
    QTest::addColumn<QByteArray>("fernet_key");
    const QJsonArray vectors =
        load_json(QStringLiteral("pbkdf2_sha256.json")).object().value(QStringLiteral("vectors")).toArray();
    // Counts the vectors before the slow ones are dropped, so the number of rows can be lower than
    // this.
    QVERIFY(vectors.size() >= 10);
    for (const QJsonValue& v : vectors) {
        const QJsonObject o = v.toObject();
        if (o.value(QStringLiteral("tags")).toArray().contains(QStringLiteral("slow")))
            continue;
        // Passwords, salts and keys are stored in hex because they may hold bytes that JSON text
        // can't carry. A vector without a fernet_key gives an empty column, which the test takes
        // as nothing to compare.
        QTest::newRow(qPrintable(o.value(QStringLiteral("id")).toString()))
            << QByteArray::fromHex(o.value(QStringLiteral("password_hex")).toString().toLatin1())
            << QByteArray::fromHex(o.value(QStringLiteral("salt_hex")).toString().toLatin1())
            << o.value(QStringLiteral("iterations")).toInt() << o.value(QStringLiteral("dklen")).toInt()
            << QByteArray::fromHex(o.value(QStringLiteral("dk_hex")).toString().toLatin1())
            << o.value(QStringLiteral("fernet_key")).toString().toLatin1();
    }
}

void TestCrypto::pbkdf2_vectors()
{
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, salt);
    QFETCH(int, iterations);
    QFETCH(int, dklen);
    QFETCH(QByteArray, dk);
    QFETCH(QByteArray, fernet_key);
    const QByteArray got = crypto::pbkdf2_sha256(password, salt, iterations, dklen);
    // Compared in hex so that a mismatch prints readably.
    QCOMPARE(got.toHex(), dk.toHex());
    if (!fernet_key.isEmpty())
        QCOMPARE(crypto::base64url_encode(got), fernet_key);
}

void TestCrypto::gzip_round_trip_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("text") << QByteArray("Doliprane 500 mg, boîte de 16 comprimés\n").repeated(1000);
    // 3 << 20 is 3145728 bytes. Random data hardly compresses, so here the compressed stream is
    // about as long as the input, unlike the repeated text above.
    QTest::newRow("random 3 MB") << some_bytes(3 << 20, 11);
}

void TestCrypto::gzip_round_trip()
{
    QFETCH(QByteArray, data);
    const QByteArray z = gzip::compress(data, 6);
    // A gzip stream opens with 1f 8b, and 08 names deflate as the method.
    QVERIFY(z.startsWith("\x1f\x8b\x08"));
    QCOMPARE(gzip::decompress(z), data);
    // The exact length as second argument must be enough, also for the empty row, where it is 0.
    QCOMPARE(gzip::decompress(z, data.size()), data);
}

void TestCrypto::gzip_refuses_damage_data()
{
    QTest::addColumn<QByteArray>("data");
    const QByteArray good = gzip::compress(QByteArray("pharmacie ").repeated(500), 6);
    // The text holds a zero byte, so its 25 bytes are counted out; without the length the array
    // would end after "3".
    QTest::newRow("not gzip") << QByteArray("SQLite format 3\0 and more", 25);
    QTest::newRow("truncated") << good.left(good.size() / 2);
    QByteArray bad_crc = good;
    // A gzip stream ends with four bytes of CRC and four of length, so size() - 6 is the third CRC
    // byte. The compressed data stays intact and only the checksum disagrees.
    bad_crc[bad_crc.size() - 6] = char(bad_crc.at(bad_crc.size() - 6) ^ 0xff);
    QTest::newRow("wrong checksum") << bad_crc;
    QTest::newRow("trailing junk") << good + QByteArray("junk");
    // No bytes at all is not a gzip stream. Compressed empty data, as in the round trip, still has
    // a header and a trailer.
    QTest::newRow("empty") << QByteArray();
}

void TestCrypto::gzip_refuses_damage()
{
    QFETCH(QByteArray, data);
    QVERIFY_THROWS_EXCEPTION(gzip::GzipError, gzip::decompress(data));
}

// Key and tokens go to the script as JSON on standard input, and the plain texts come back in hex
// in the same order, since raw bytes don't fit in JSON strings. The test is skipped where the
// package isn't installed.
void TestCrypto::python_reads_our_tokens()
{
    const QString py = testsupport::python_with({QStringLiteral("cryptography")});
    if (py.isEmpty())
        QSKIP("no Python interpreter with the cryptography package");
    const QByteArray key = Fernet::generate_key();
    const Fernet f(key);
    QJsonArray tokens;
    QList<QByteArray> plains;
    for (int n : {0, 5, 16, 100000}) {
        plains.append(some_bytes(n, quint32(n) + 3));
        tokens.append(QString::fromLatin1(f.encrypt(plains.last())));
    }
    const QByteArray input = QJsonDocument(QJsonObject{{QStringLiteral("key"), QString::fromLatin1(key)},
                                                       {QStringLiteral("tokens"), tokens}})
                                 .toJson();
    const QByteArray out = testsupport::run_python_piped(py, QStringLiteral(R"(
import sys, json
from cryptography.fernet import Fernet
d = json.load(sys.stdin)
f = Fernet(d["key"].encode())
print(json.dumps([f.decrypt(t.encode()).hex() for t in d["tokens"]]))
)"),
                                                         input);
    const QJsonArray got = QJsonDocument::fromJson(out).array();
    // If the script fails and prints no JSON, the array is empty and the test stops here, before
    // the loop indexes into it.
    QCOMPARE(got.size(), plains.size());
    for (int i = 0; i < plains.size(); ++i)
        QCOMPARE(got.at(i).toString().toLatin1(), plains.at(i).toHex());
}

void TestCrypto::we_read_python_tokens()
{
    const QString py = testsupport::python_with({QStringLiteral("cryptography")});
    if (py.isEmpty())
        QSKIP("no Python interpreter with the cryptography package");
    const QByteArray out = testsupport::run_python_piped(py, QStringLiteral(R"(
import json, os
from cryptography.fernet import Fernet
key = Fernet.generate_key()
f = Fernet(key)
items = []
for n in (0, 1, 31, 70000):
    p = os.urandom(n)
    items.append({"plain": p.hex(), "token": f.encrypt(p).decode()})
print(json.dumps({"key": key.decode(), "items": items}))
)"));
    const QJsonObject o = QJsonDocument::fromJson(out).object();
    const QJsonArray items = o.value(QStringLiteral("items")).toArray();
    // Has to come before the key is used: without output from the script the key would be empty,
    // and the constructor would throw.
    QCOMPARE(items.size(), 4);
    const Fernet f(o.value(QStringLiteral("key")).toString().toLatin1());
    const Fernet other(Fernet::generate_key());
    for (const QJsonValue& v : items) {
        const QByteArray token = v.toObject().value(QStringLiteral("token")).toString().toLatin1();
        QCOMPARE(f.decrypt(token).toHex(), v.toObject().value(QStringLiteral("plain")).toString().toLatin1());
        // The token has just been read with the right key, so this refusal can only come from the
        // other key.
        QVERIFY_THROWS_EXCEPTION(InvalidToken, other.decrypt(token));
    }
}

QTEST_GUILESS_MAIN(TestCrypto)
#include "test_crypto.moc"
