/*
 * Checks how invoice numbers are drawn from a counter in app_settings and written through a
 * configurable pattern. Peeking must show the number that the next draw returns without changing a
 * setting; drawing advances the counter and records the year together. The counter restarts at 1
 * when the year changes, but only for patterns holding a plain {year}. Later tests break one of
 * the writes, push the counter to its limit, and let two threads and then two processes draw at
 * once: no number may be handed out twice.
 */
#include "database/database.h"
#include "services/invoice_numbering.h"
#include "support/fixture.h"

#include <QProcess>
#include <QSet>
#include <QtTest>
#include <limits>
#include <thread>

using namespace testsupport;
namespace num = invoice_numbering;

namespace {

// Reads the table directly instead of asking the numbering code, so that the tests see what was
// really written.
QString stored(Database& db, const QString& key)
{
    return db.scalar(QStringLiteral("SELECT value FROM app_settings WHERE key = ?"), {key}).toString();
}

// Joins all settings into one string of key=value pairs, such as "invoice_number_next=3". The
// fixed order makes two dumps comparable, and covering every key reveals a write to any of them.
QString settings_dump(Database& db)
{
    QStringList all;
    for (const Row& r : db.fetchall(QStringLiteral("SELECT key, value FROM app_settings ORDER BY key")))
        all << r.value(0).toString() + QLatin1Char('=') + r.value(1).toString();
    return all.join(QLatin1Char(';'));
}

} // namespace

// Slots ending in _data feed the slot of the same name, one run per row. Each run creates its own
// database, so counters do not carry over.
class TestInvoiceNumbering : public QObject {
    Q_OBJECT
private slots:
    void numbering_data();
    void numbering();
    void patternLanguage_data();
    void patternLanguage();
    void localYearByDefault();
    void failedWriteLeavesCounterAndYearTogether();
    void counterAtItsLimitStops();
    void twoThreadsNeverShareANumber();
    void twoProcessesNeverShareANumber();
};

// Each row gives the settings before the first draw, the two numbers drawn in the same year and
// the counter left afterwards. That counter is the next number to hand out: after 0001 and 0002 it
// is 3.
void TestInvoiceNumbering::numbering_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<int>("year");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("storedNext");

    const QString fmt = QStringLiteral("invoice_number_format");
    const QString next = QStringLiteral("invoice_number_next");
    const QString last = QStringLiteral("invoice_number_last_year");
    const QString prefix = QStringLiteral("invoice_number_prefix");

    QTest::newRow("empty database") << QVariantMap{} << 2026 << "FAC/2026/0001"
                                    << "FAC/2026/0002"
                                    << "3";
    QTest::newRow("same year continues") << QVariantMap{{next, "7"}, {last, "2025"}} << 2025 << "FAC/2025/0007"
                                         << "FAC/2025/0008"
                                         << "9";
    // The stored 7 belongs to 2025, so the first draw of 2026 ignores it and gives 1. The second
    // finds 2026 recorded and continues with 2.
    QTest::newRow("year change restarts at 1") << QVariantMap{{next, "7"}, {last, "2025"}} << 2026 << "FAC/2026/0001"
                                               << "FAC/2026/0002"
                                               << "3";
    // Without a recorded year there is nothing to compare with, so the counter is kept; a restart
    // needs a known and different year.
    QTest::newRow("no last year: no restart") << QVariantMap{{next, "7"}} << 2026 << "FAC/2026/0007"
                                              << "FAC/2026/0008"
                                              << "9";
    // A pattern without the year would repeat old numbers if it restarted: FAC-0001 would exist
    // once per year.
    QTest::newRow("continuous pattern never restarts")
        << QVariantMap{{fmt, "{prefix}-{seq:04d}"}, {next, "12"}, {last, "2025"}} << 2026 << "FAC-0012"
        << "FAC-0013"
        << "14";
    // Only the exact text {year} triggers the restart. With {year:04d} the output looks the same,
    // but the counter goes on from 7 although the year has changed.
    QTest::newRow("year only inside a format does not restart")
        << QVariantMap{{fmt, "{prefix}/{year:04d}/{seq:04d}"}, {next, "7"}, {last, "2025"}} << 2026 << "FAC/2026/0007"
        << "FAC/2026/0008"
        << "9";
    QTest::newRow("number then year") << QVariantMap{{fmt, "{seq:04d}/{year}"}, {next, "41"}, {last, "2026"}} << 2026
                                      << "0041/2026"
                                      << "0042/2026"
                                      << "43";
    // The width of 4 is a minimum, so 10000 is written in full rather than cut.
    QTest::newRow("above 9999 keeps every digit")
        << QVariantMap{{next, "9999"}, {last, "2026"}} << 2026 << "FAC/2026/9999"
        << "FAC/2026/10000"
        << "10001";
    // A pattern that cannot be expanded is replaced by the default one, and drawing still works.
    // The counter is used as usual.
    QTest::newRow("unknown placeholder falls back")
        << QVariantMap{{fmt, "{prefix}/{month}"}, {next, "7"}, {last, "2026"}} << 2026 << "FAC/2026/0007"
        << "FAC/2026/0008"
        << "9";
    // Only the pattern falls back; the custom prefix AV is kept.
    QTest::newRow("unbalanced brace falls back")
        << QVariantMap{{fmt, "{prefix}-{seq"}, {prefix, "AV"}, {next, "3"}} << 2026 << "AV/2026/0003"
        << "AV/2026/0004"
        << "5";
    QTest::newRow("empty prefix takes FAC") << QVariantMap{{prefix, ""}} << 2026 << "FAC/2026/0001"
                                            << "FAC/2026/0002"
                                            << "3";
    QTest::newRow("custom prefix") << QVariantMap{{prefix, "BL"}, {next, "5"}} << 2026 << "BL/2026/0005"
                                   << "BL/2026/0006"
                                   << "7";
    QTest::newRow("empty pattern takes the default") << QVariantMap{{fmt, ""}, {next, "5"}} << 2026 << "FAC/2026/0005"
                                                     << "FAC/2026/0006"
                                                     << "7";
    // The counter has to be a whole number. "7.0" is not read as 7 but treated like a missing
    // value, so numbering starts at 1.
    QTest::newRow("decimal next value counts as absent") << QVariantMap{{next, "7.0"}} << 2026 << "FAC/2026/0001"
                                                         << "FAC/2026/0002"
                                                         << "3";
    QTest::newRow("letters as next value count as absent") << QVariantMap{{next, "abc"}} << 2026 << "FAC/2026/0001"
                                                           << "FAC/2026/0002"
                                                           << "3";
    QTest::newRow("blanks around next value") << QVariantMap{{next, " 15 "}} << 2026 << "FAC/2026/0015"
                                              << "FAC/2026/0016"
                                              << "17";
}

// Peeks and draws alternate: each peek must announce the number of the draw that follows it.
void TestInvoiceNumbering::numbering()
{
    QFETCH(QVariantMap, settings);
    QFETCH(int, year);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, storedNext);

    TempHome home;
    auto db = fresh_database(home);
    store_settings(*db, settings);

    const QString before = settings_dump(*db);
    QCOMPARE(num::peek_next(*db, year), first);
    QCOMPARE(settings_dump(*db), before); // peeking writes nothing

    QCOMPARE(num::next_number(*db, year), first);
    // The year is recorded for every pattern, also for those that never restart.
    QCOMPARE(stored(*db, QStringLiteral("invoice_number_last_year")), QString::number(year));
    QCOMPARE(num::peek_next(*db, year), second);
    QCOMPARE(num::next_number(*db, year), second);
    QCOMPARE(stored(*db, QStringLiteral("invoice_number_next")), storedNext);
}

// Each row is one pattern and its expansion with prefix FAC and year 2026. The part after the
// colon gives, in order, fill and alignment, sign, zero flag, width and type, each of them
// optional.
void TestInvoiceNumbering::patternLanguage_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<qint64>("seq");
    QTest::addColumn<QString>("expected"); // null = cannot be expanded

    // A null string, not an empty one: the test tells a refused pattern from an expanded one by
    // isNull().
    const QString none;
    QTest::newRow("zero padding") << "{seq:04d}" << qint64(7) << "0007";
    QTest::newRow("zero padding, more digits") << "{seq:04d}" << qint64(123456) << "123456";
    QTest::newRow("width alone right-aligns") << "{seq:6d}" << qint64(42) << "    42";
    QTest::newRow("fill and right") << "{seq:*>6d}" << qint64(42) << "****42";
    QTest::newRow("fill and left") << "{seq:*<6d}" << qint64(42) << "42****";
    // Seven places minus two digits leave five fill characters; the odd one goes to the right, two
    // before and three after.
    QTest::newRow("fill and centre") << "{seq:*^7d}" << qint64(42) << "**42***";
    // An explicit alignment wins over the usual place of the zeros: they still fill the width, but
    // to the right of the 5.
    QTest::newRow("left with zero flag") << "{seq:<05d}" << qint64(5) << "50000";
    QTest::newRow("type alone") << "{seq:d}" << qint64(42) << "42";
    QTest::newRow("no format") << "{seq}" << qint64(42) << "42";
    // The sign counts towards the width and stays in front of the zeros: one sign, two zeros and
    // the 5 make four characters.
    QTest::newRow("negative zero padded") << "{seq:04d}" << qint64(-5) << "-005";
    QTest::newRow("sign") << "{seq:+d}" << qint64(42) << "+42";
    QTest::newRow("year with width") << "{year:6d}" << qint64(1) << "  2026";
    QTest::newRow("prefix right-aligned") << "{prefix:>5}" << qint64(1) << "  FAC";
    QTest::newRow("prefix with fill") << "{prefix:-^7s}" << qint64(1) << "--FAC--";
    // Doubled braces stand for one literal brace and are paired from the left. "{{{prefix}}}" is
    // thus a literal brace, the field and a literal brace, while "{{seq}}" holds no field at all.
    QTest::newRow("doubled braces") << "{{{prefix}}}-{{seq}}" << qint64(1) << "{FAC}-{seq}";
    QTest::newRow("closing doubled") << "}}{seq}" << qint64(3) << "}3";
    QTest::newRow("literal text only") << "FACTURE" << qint64(3) << "FACTURE";
    QTest::newRow("accented literal") << "Réf-{seq:03d}" << qint64(3) << "Réf-003";
    QTest::newRow("unknown name") << "{prefix}/{month}" << qint64(1) << none;
    QTest::newRow("positional") << "{}" << qint64(1) << none;
    QTest::newRow("index") << "{0}" << qint64(1) << none;
    QTest::newRow("unclosed") << "{prefix" << qint64(1) << none;
    QTest::newRow("stray closing") << "prefix}" << qint64(1) << none;
    QTest::newRow("number format on text") << "{prefix:d}" << qint64(1) << none;
    QTest::newRow("text format on number") << "{seq:s}" << qint64(1) << none;
    QTest::newRow("unknown type") << "{seq:x}" << qint64(1) << none;
    QTest::newRow("conversion") << "{seq!r}" << qint64(1) << none;
    QTest::newRow("nested format") << "{seq:{w}}" << qint64(1) << none;
    // A width has an upper bound, so that a setting cannot ask for a string of a hundred million
    // characters.
    QTest::newRow("absurd width") << "{seq:99999999d}" << qint64(1) << none;
    QTest::newRow("sign on text") << "{prefix:+}" << qint64(1) << none;
}

void TestInvoiceNumbering::patternLanguage()
{
    QFETCH(QString, pattern);
    QFETCH(qint64, seq);
    QFETCH(QString, expected);
    // The result is optional: empty means that the pattern was refused, which is different from an
    // expansion to empty text.
    const auto result = num::expand_pattern(pattern, QStringLiteral("FAC"), 2026, seq);
    if (expected.isNull()) {
        QVERIFY2(!result, qPrintable(result.value_or(QString())));
    } else {
        QVERIFY(result);
        QCOMPARE(*result, expected);
    }
}

// When no year is passed, the current local year is used, for the number as well as for the
// recorded year.
void TestInvoiceNumbering::localYearByDefault()
{
    TempHome home;
    auto db = fresh_database(home);
    const int year = QDate::currentDate().year();
    const QString expected = QStringLiteral("FAC/%1/0001").arg(year);
    QCOMPARE(num::peek_next(*db), expected);
    QCOMPARE(num::next_number(*db), expected);
    QCOMPARE(stored(*db, QStringLiteral("invoice_number_last_year")), QString::number(year));
}

// A change of year needs two writes, the counter and the year, and they have to succeed or fail
// together. If only the counter were saved, the year would still read 2025 and the following draw
// would restart once more, giving the same number twice.
void TestInvoiceNumbering::failedWriteLeavesCounterAndYearTogether()
{
    TempHome home;
    auto db = fresh_database(home);
    store_settings(*db, {{QStringLiteral("invoice_number_next"), QStringLiteral("7")},
                {QStringLiteral("invoice_number_last_year"), QStringLiteral("2025")}});
    // The second of the two writes fails, as a crash or a full disk would make it.
    db->execute(QStringLiteral("CREATE TEMP TRIGGER year_write_fails BEFORE INSERT ON app_settings "
                               "WHEN NEW.key = 'invoice_number_last_year' BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    // The trigger reacts to inserts only. The year's key already exists, so this relies on
    // settings being written by an insert that replaces or updates, not by a plain UPDATE.
    QVERIFY_THROWS_EXCEPTION(DbError, num::next_number(*db, 2026));
    QCOMPARE(stored(*db, QStringLiteral("invoice_number_next")), QStringLiteral("7"));
    QCOMPARE(stored(*db, QStringLiteral("invoice_number_last_year")), QStringLiteral("2025"));
    // A transaction left open after the failure would take in the writes that follow.
    QCOMPARE(db->transaction_depth(), 0);

    db->execute(QStringLiteral("DROP TRIGGER year_write_fails"));
    // The failed draw used up no number: once the trigger is gone, the year still starts at 0001.
    QCOMPARE(num::next_number(*db, 2026), QStringLiteral("FAC/2026/0001"));
    QCOMPARE(num::next_number(*db, 2026), QStringLiteral("FAC/2026/0002"));
}

// The counter holds the next number, so drawing the largest 64-bit value would require storing one
// more than fits. The last number handed out is therefore the maximum minus one.
void TestInvoiceNumbering::counterAtItsLimitStops()
{
    TempHome home;
    auto db = fresh_database(home);
    const QString max = QString::number(std::numeric_limits<qint64>::max());
    // With {seq} alone the number is the bare counter, without prefix, padding or restart.
    store_settings(*db, {{QStringLiteral("invoice_number_next"), QString::number(std::numeric_limits<qint64>::max() - 1)},
                         {QStringLiteral("invoice_number_format"), QStringLiteral("{seq}")}});
    QCOMPARE(num::next_number(*db, 2026), QString::number(std::numeric_limits<qint64>::max() - 1));
    QCOMPARE(stored(*db, QStringLiteral("invoice_number_next")), max);
    const QString before = settings_dump(*db);
    try {
        num::next_number(*db, 2026);
        QFAIL("the counter wrapped");
    } catch (const DbError&) {
        QFAIL("a database error instead of the refusal");
    } catch (const AppError& e) {
        QVERIFY(e.message().startsWith(QStringLiteral("Numérotation des factures épuisée")));
    }
    QCOMPARE(settings_dump(*db), before); // nothing written, no negative number stored
    // Peeking computes no successor, so it still shows the maximum although drawing it is refused.
    QCOMPARE(num::peek_next(*db, 2026), max);
}

// Both threads use the same Database object. Reading the counter and writing it back must form one
// step, otherwise two threads could read the same value.
void TestInvoiceNumbering::twoThreadsNeverShareANumber()
{
    TempHome home;
    auto db = fresh_database(home);
    constexpr int per_thread = 500;
    QStringList a, b;
    QString error;
    // Each thread fills its own list. An exception leaving a thread function would end the
    // program, so it is turned into text here and checked after both joins.
    auto work = [&](QStringList& out) {
        try {
            for (int i = 0; i < per_thread; ++i)
                out << num::next_number(*db, 2026);
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
    };
    // std::thread copies its arguments; std::ref makes the worker fill a and b themselves.
    std::thread t1(work, std::ref(a));
    std::thread t2(work, std::ref(b));
    t1.join();
    t2.join();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QSet<QString> distinct(QSet<QString>(a.begin(), a.end()) + QSet<QString>(b.begin(), b.end()));
    // A number drawn twice would appear once in the union and lower the count below 1000. With the
    // counter at 1001 in the end, no number was skipped either.
    QCOMPARE(distinct.size(), 2 * per_thread);
    QVERIFY(distinct.contains(QStringLiteral("FAC/2026/0001")));
    QVERIFY(distinct.contains(QStringLiteral("FAC/2026/1000")));
    QCOMPARE(stored(*db, QStringLiteral("invoice_number_next")), QStringLiteral("1001"));
}

// Same rule as with threads, but each child process opens the database file itself, so a lock
// inside one program is not enough.
void TestInvoiceNumbering::twoProcessesNeverShareANumber()
{
    TempHome home;
    auto db = fresh_database(home);
    const QString child = QStringLiteral(APOTHIX_BIN_DIR "/numbering_child");
    QVERIFY2(QFile::exists(child), qPrintable(child));
    constexpr int per_process = 500;
    QProcess p1, p2;
    for (QProcess* p : {&p1, &p2})
        p->start(child, {home.db_path(), QString::number(per_process)});
    // Both children have to report that they are ready before either is told to go. Otherwise the
    // first could be finished while the second is still starting, and they would not compete.
    for (QProcess* p : {&p1, &p2}) {
        QVERIFY(p->waitForStarted(30000));
        // A chunk of output may end before the line does, hence the loop. Testing first matters
        // too: if the line has already arrived, waiting for more would time out.
        while (!p->canReadLine())
            QVERIFY2(p->waitForReadyRead(30000), p->readAllStandardError().constData());
        // Reading this line also removes it from the output, which then holds only numbers.
        QCOMPARE(p->readLine().trimmed(), QByteArray("ready"));
    }
    for (QProcess* p : {&p1, &p2})
        p->write("go\n");
    // write() merely queues the bytes, and no event loop runs here to send them; this wait does.
    for (QProcess* p : {&p1, &p2})
        QVERIFY(p->waitForBytesWritten(30000));
    QStringList numbers;
    for (QProcess* p : {&p1, &p2}) {
        QVERIFY(p->waitForFinished(120000));
        QVERIFY2(p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0, p->readAllStandardError().constData());
        numbers += QString::fromUtf8(p->readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The list keeps duplicates and the set does not. Checking the list first separates missing
    // output from a number used twice.
    QCOMPARE(numbers.size(), 2 * per_process);
    QCOMPARE(QSet<QString>(numbers.begin(), numbers.end()).size(), 2 * per_process);
    QCOMPARE(stored(*db, QStringLiteral("invoice_number_next")), QStringLiteral("1001"));
}

// Nothing here needs a window, so a core application suffices and the test runs without a display.
QTEST_GUILESS_MAIN(TestInvoiceNumbering)
#include "test_invoice_numbering.moc"
