// Every fuzz target over its seed corpus (crashes found by libFuzzer are kept there as regression
// cases), then over deterministic mutations of it.
#include "fuzz/targets.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QtTest>

namespace {

// The folder is fixed at compile time through APOTHIX_TESTDATA_DIR, with one subfolder per target
// name.
QString corpus_dir(const char* target) { return QStringLiteral(APOTHIX_TESTDATA_DIR "/fuzz/") + QString::fromUtf8(target); }

// Sorting by name keeps the order the same on every file system, which mutations() relies on to
// pick the same seeds on each run. A missing folder gives an empty list.
QList<QPair<QString, QByteArray>> corpus(const char* target)
{
    QList<QPair<QString, QByteArray>> out;
    const QDir dir(corpus_dir(target));
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            out.append({name, f.readAll()});
    }
    return out;
}

// What hostile input is made of, spliced into the seeds.
const QByteArray TOKENS[] = {
    "%",          "_",         "\\",         "'",           "\"",       "{seq:99999999999d}", "{year:>64}",
    "{{",         "}}",        "{",          "\x1b@",       "\x1d",     "\r\n",             "\xf0\x9f\x92\x8a",
    "\xc3",       "\xed\xa0\x80", "null",     "1e308",       "-1",       "9223372036854775808", "[]",
    "{}",         "\"changes\":", "\"size_bytes\":", "gAAAAA",  "==",       "\0",               "' OR 1=1 --",
};

// Applies one to three random changes to its own copy of the input, so the seed is left intact.
// The same generator state gives the same result.
QByteArray mutate(QByteArray input, QRandomGenerator& gen)
{
    for (int step = 0, steps = 1 + int(gen.bounded(3)); step < steps; ++step) {
        // Ranges from 0 to size inclusive, so an insertion can also land at the very end.
        const int at = input.isEmpty() ? 0 : int(gen.bounded(int(input.size()) + 1));
        switch (gen.bounded(5)) {
        case 0: // flipped bits
            if (!input.isEmpty()) {
                const int i = int(gen.bounded(int(input.size())));
                input[i] = char(input.at(i) ^ (1 << gen.bounded(8)));
            }
            break;
        case 1: // cut short
            input.truncate(at);
            break;
        case 2: { // a token spliced in
            const QByteArray& t = TOKENS[gen.bounded(int(std::size(TOKENS)))];
            // The "\0" token is an empty QByteArray, since construction from a C string stops at
            // the first NUL. One real NUL byte takes its place.
            input.insert(at, t.isEmpty() ? QByteArray(1, '\0') : t);
            break;
        }
        case 3: // a run repeated
            // Copies up to 63 bytes from this position one to eight times: in abcdef, position 2,
            // length 3 and 2 copies give abcdecdecdef.
            input.insert(at, input.mid(at, int(gen.bounded(64))).repeated(1 + int(gen.bounded(8))));
            break;
        default: // random bytes
            for (int i = 0, n = 1 + int(gen.bounded(8)); i < n; ++i)
                input.insert(at, char(gen.bounded(256)));
        }
    }
    return input;
}

} // namespace

class TestFuzzCorpus : public QObject {
    Q_OBJECT
private slots:
    void seeds_data();
    void seeds();
    void mutations_data();
    void mutations();
};

void TestFuzzCorpus::seeds_data()
{
    QTest::addColumn<int>("target");
    QTest::addColumn<QByteArray>("input");
    for (int t = 0; t < fuzz::targets().size(); ++t) {
        const auto seeds = corpus(fuzz::targets().at(t).name);
        // Guards against a wrong or empty folder, which would otherwise pass without testing
        // anything.
        QVERIFY2(seeds.size() >= 3, qPrintable(corpus_dir(fuzz::targets().at(t).name)));
        for (const auto& [name, bytes] : seeds)
            QTest::addRow("%s/%s", fuzz::targets().at(t).name, qPrintable(name)) << t << bytes;
    }
}

void TestFuzzCorpus::seeds()
{
    QFETCH(int, target);
    QFETCH(QByteArray, input);
    // A target's check returns an empty string when the input was handled well, and a description
    // of the fault otherwise.
    QCOMPARE(fuzz::targets().at(target).check(input), QString());
}

void TestFuzzCorpus::mutations_data()
{
    QTest::addColumn<int>("target");
    for (int t = 0; t < fuzz::targets().size(); ++t)
        QTest::newRow(fuzz::targets().at(t).name) << t;
}

void TestFuzzCorpus::mutations()
{
    QFETCH(int, target);
    const fuzz::Target& t = fuzz::targets().at(target);
    const auto seeds = corpus(t.name);
    QVERIFY(!seeds.isEmpty());
    // A fixed seed per target makes a failing round repeatable, as long as the corpus and the
    // order of the targets stay the same.
    QRandomGenerator gen(quint32(target + 1));
    for (int round = 0; round < 400; ++round) {
        const QByteArray input = mutate(seeds.at(int(gen.bounded(int(seeds.size())))).second, gen);
        const QString fault = t.check(input);
        if (!fault.isEmpty())
            QFAIL(qPrintable(QStringLiteral("round %1: %2 (input %3)")
                                 .arg(round)
                                 .arg(fault, QString::fromLatin1(input.left(120).toHex()))));
    }
}

QTEST_GUILESS_MAIN(TestFuzzCorpus)
#include "test_fuzz_corpus.moc"
