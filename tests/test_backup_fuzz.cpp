// The backup reader against hostile input: the seed corpus, then deterministic mutations of it.
#include "fuzz/parse_blob_fuzz.h"
#include "services/cloud_backup.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QtTest>

#include "support/sanitizers.h"

#if defined(Q_OS_LINUX) && !defined(APOTHIX_UNDER_SANITIZER)
#include <sys/resource.h>
#define APOTHIX_BOUND_ADDRESS_SPACE 1
#endif

namespace {

QString corpus_dir()
{
    return QStringLiteral(APOTHIX_TESTDATA_DIR "/fuzz/parse_blob");
}

QList<QPair<QString, QByteArray>> corpus()
{
    QList<QPair<QString, QByteArray>> out;
    const QDir dir(corpus_dir());
    for (const QString& name : dir.entryList({QStringLiteral("*.bin")}, QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            out.append({name, f.readAll()});
    }
    return out;
}

// Offset of the header's size field inside a fuzz input (the mode byte comes first).
constexpr int SIZE_FIELD = 1 + 8;

} // namespace

class TestBackupFuzz : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void seedCorpus_data();
    void seedCorpus();
    void mutatedCorpus_data();
    void mutatedCorpus();
};

void TestBackupFuzz::initTestCase()
{
#ifdef APOTHIX_BOUND_ADDRESS_SPACE
    // With overcommit a huge allocation may "succeed" untouched; under a bound it fails at once,
    // so an allocation sized from the header shows as the fault it is.
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = rlim_t(4) << 30;
    QCOMPARE(setrlimit(RLIMIT_AS, &limit), 0);
#endif
}

void TestBackupFuzz::seedCorpus_data()
{
    QTest::addColumn<QByteArray>("input");
    const auto seeds = corpus();
    QVERIFY2(seeds.size() >= 8, qPrintable(corpus_dir()));
    for (const auto& [name, bytes] : seeds)
        QTest::newRow(qPrintable(name)) << bytes;
}

void TestBackupFuzz::seedCorpus()
{
    QFETCH(QByteArray, input);
    QCOMPARE(fuzz::check_parse_blob(input), QString());
}

void TestBackupFuzz::mutatedCorpus_data()
{
    QTest::addColumn<QByteArray>("seed");
    QTest::addColumn<quint32>("rng");
    quint32 n = 1;
    for (const auto& [name, bytes] : corpus())
        QTest::newRow(qPrintable(name)) << bytes << n++;
}

void TestBackupFuzz::mutatedCorpus()
{
    QFETCH(QByteArray, seed);
    QFETCH(quint32, rng);
    QRandomGenerator gen(rng);
    // Sizes a hostile header would pick: around the powers of two an allocator trips on.
    const quint64 hostile[] = {1,
                               (quint64(1) << 31) - 1,
                               quint64(1) << 32,
                               (quint64(1) << 34) - 1,
                               quint64(1) << 34,
                               quint64(1) << 62,
                               (quint64(1) << 63) - 1,
                               quint64(1) << 63,
                               ~quint64(0)};
    for (int round = 0; round < 150; ++round) {
        QByteArray input = seed;
        switch (gen.bounded(4)) {
        case 0: // a hostile size field
            if (input.size() >= SIZE_FIELD + 8) {
                const quint64 size = hostile[gen.bounded(int(std::size(hostile)))];
                for (int i = 0; i < 8; ++i)
                    input[SIZE_FIELD + i] = char((size >> (8 * (7 - i))) & 0xff);
            }
            break;
        case 1: // a few flipped bytes anywhere
            for (int i = 0, n = 1 + gen.bounded(4); i < n && !input.isEmpty(); ++i) {
                const int at = gen.bounded(int(input.size()));
                input[at] = char(input.at(at) ^ (1 << gen.bounded(8)));
            }
            break;
        case 2: // cut short
            input.truncate(gen.bounded(int(input.size()) + 1));
            break;
        default: // another framing of the same bytes
            if (!input.isEmpty())
                input[0] = char(gen.bounded(8));
            break;
        }
        const QString fault = fuzz::check_parse_blob(input);
        if (!fault.isEmpty())
            QFAIL(qPrintable(QStringLiteral("round %1: %2 (input %3)")
                                 .arg(round)
                                 .arg(fault, QString::fromLatin1(input.left(96).toHex()))));
    }
}

QTEST_GUILESS_MAIN(TestBackupFuzz)
#include "test_backup_fuzz.moc"
