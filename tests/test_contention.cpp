/*
 * Runs five child processes against one database file at once and checks what they leave behind.
 * The file is stocked and its connections are closed before the first child starts; each child
 * then gets its role, the path and a duration. The parent gathers their standard output, counts
 * lock lines and acknowledged sales in it, and compares the acknowledgements with the file. Stock
 * and consistency are checked once the children have been collected, and the totals are reported
 * ahead of the closing checks.
 */
#include "database/database.h"
#include "support/crash_checks.h"
#include "support/fixture.h"

#include <QProcess>
#include <QtTest>
#include <memory>

using namespace testsupport;

// Three workstations selling in tight loops, one reading the figures and one starting and stopping
// the program, on one file: no lock error reaches anyone, every acknowledged sale is there, no
// product is oversold and the file holds whole sales only.
class TestContention : public QObject {
    Q_OBJECT
private slots:
    void threeSellersAReaderAndStarts();
};

void TestContention::threeSellersAReaderAndStarts()
{
    const int seconds = crashcheck::env_int("APOTHIX_CONTENTION_SECONDS", 8);
    TempHome home;
    crashcheck::Baseline base;
    {
        auto db = fresh_database(home);
        // Stock for about half the long run: the sellers then fight over the last units.
        base = crashcheck::prepare(*db, 2000);
        db->close_all_connections();
    }
    const QString child = QStringLiteral(APOTHIX_BIN_DIR "/contention_child");
    QVERIFY(QFile::exists(child));
    const QList<QStringList> roles = {
        {QStringLiteral("seller"), QStringLiteral("1")}, {QStringLiteral("seller"), QStringLiteral("2")},
        {QStringLiteral("seller"), QStringLiteral("3")}, {QStringLiteral("figures")},
        {QStringLiteral("startstop")},
    };
    std::vector<std::unique_ptr<QProcess>> procs;
    for (const QStringList& r : roles) {
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The order is role, database path, seconds, then whatever follows the role in its list. A
        // seller adds its number, while "figures" and "startstop" have nothing left after mid(1)
        // and pass three arguments.
        QStringList args{r.at(0), home.db_path(), QString::number(seconds)};
        args << r.mid(1);
        p->start(child, args);
        QVERIFY(p->waitForStarted(5000));
        procs.push_back(std::move(p));
    }
    int locks = 0;
    int lost = 0;
    qint64 worst_sale = 0;
    qint64 sales = 0;
    QStringList problems;
    for (size_t i = 0; i < procs.size(); ++i) {
        QProcess& p = *procs[i];
        QByteArray out;
        // Reading as it goes keeps the pipe from filling up.
        while (p.state() == QProcess::Running && p.waitForReadyRead(1000 * (seconds + 120)))
            out += p.readAllStandardOutput();
        p.waitForFinished(1000 * (seconds + 120));
        // Picks up what arrived after the last read in the loop, such as lines written just before
        // the child ended.
        out += p.readAllStandardOutput();
        const QString role = roles.at(int(i)).at(0);
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            problems << QStringLiteral("%1 ended with status %2").arg(role).arg(p.exitCode());
        const QByteArrayList lines = out.split('\n');
        for (const QByteArray& l : lines) {
            if (l.startsWith("LOCK "))
                ++locks;
            // "worst " is six characters long, so mid(6) leaves the number: "worst 42" gives 42.
            // The largest over the three sellers is kept.
            if (role == QLatin1String("seller") && l.startsWith("worst "))
                worst_sale = std::max(worst_sale, l.mid(6).toLongLong());
            if (l.startsWith("A "))
                ++sales;
        }
        lost += int(crashcheck::lost_acknowledgements(home.db_path(), lines).size());
        qInfo("%s: %s", qPrintable(role), qPrintable(QString::fromUtf8(out.right(40)).simplified()));
    }
    problems << crashcheck::problems(home.db_path(), base);
    const QString admin = crashcheck::admin_check(home.path());
    if (!admin.isEmpty())
        problems << admin;
    qInfo("%lld sales in %d s, worst sale %lld ms, %d lock errors", sales, seconds, worst_sale, locks);
    // The totals go out before the checks because a failed QVERIFY2 or QCOMPARE returns from the
    // function at once.
    crashcheck::report(QStringLiteral("lock errors"), locks);
    crashcheck::report(QStringLiteral("acknowledged writes lost"), lost);
    crashcheck::report(QStringLiteral("inconsistencies"), problems.size());
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u"; ")));
    QCOMPARE(locks, 0);
    QCOMPARE(lost, 0);
    // Without a single sale, the checks for lost writes would pass with nothing to compare.
    QVERIFY2(sales > 0, "no sale was recorded");
}

QTEST_GUILESS_MAIN(TestContention)
#include "test_contention.moc"
