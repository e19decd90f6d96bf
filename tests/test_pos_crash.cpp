#include "database/database.h"
#include "support/crash_checks.h"
#include "support/fixture.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

using namespace testsupport;

// Kills a process doing every multi-statement write at random instants spread over its run, and
// checks after every kill, on a read-only connection, that the file holds whole writes only and
// every write the child acknowledged before the kill.
class TestPosCrash : public QObject {
    Q_OBJECT
private slots:
    void killedWhileWriting();
    void saleWithoutTransactionIsCaught();
};

namespace {

struct KillRun {
    int kills = 0;
    int inconsistencies = 0;
    int lost = 0;
    int acknowledged = 0;
    QString first_problem;
};

// Runs `kills` children one after the other on one database, each killed after a random time up
// to `span_ms` (some during start-up); stops at the first kill that leaves a problem.
KillRun run_kills(const QString& child, int kills, int span_ms, quint32 seed)
{
    TempHome home;
    crashcheck::Baseline base;
    {
        auto db = fresh_database(home);
        base = crashcheck::prepare(*db);
        db->close_all_connections();
    }
    QRandomGenerator rng(seed);
    KillRun run;
    for (int k = 0; k < kills; ++k) {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(child, {home.db_path(), QString::number(rng.generate())});
        if (!p.waitForStarted(5000)) {
            run.first_problem = QStringLiteral("child did not start");
            ++run.inconsistencies;
            break;
        }
        QByteArray out;
        // Every fifth kill may land in start-up; the others after the child is ready, at any moment
        // of a run up to the span.
        if (k % 5 != 0)
            while (!out.contains("ready\n") && p.waitForReadyRead(10000))
                out += p.readAllStandardOutput();
        QDeadlineTimer deadline(int(rng.bounded(span_ms + 1)));
        while (!deadline.hasExpired()) {
            if (p.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
                out += p.readAllStandardOutput();
            else if (p.state() != QProcess::Running)
                break;
        }
        const bool ended = p.state() != QProcess::Running;
        p.kill();
        p.waitForFinished(5000);
        out += p.readAllStandardOutput();
        ++run.kills;
        const QByteArrayList lines = out.split('\n');
        for (const QByteArray& l : lines)
            run.acknowledged += l.startsWith("A ");

        QStringList problems = crashcheck::problems(home.db_path(), base);
        if (ended)
            problems << QStringLiteral("the child ended by itself (status %1)").arg(p.exitCode());
        const QString admin = crashcheck::admin_check(home.path());
        if (!admin.isEmpty())
            problems << admin;
        const QStringList lost = crashcheck::lost_acknowledgements(home.db_path(), lines);
        run.inconsistencies += int(problems.size());
        run.lost += int(lost.size());
        if (!problems.isEmpty() || !lost.isEmpty()) {
            run.first_problem = QStringLiteral("after kill %1: ").arg(k + 1) + (problems + lost).join(u"; ");
            break;
        }
    }
    return run;
}

QString bin(const char* name) { return QStringLiteral(APOTHIX_BIN_DIR "/") + QString::fromUtf8(name); }

} // namespace

void TestPosCrash::killedWhileWriting()
{
    const int kills = crashcheck::env_int("APOTHIX_KILLS", 50);
    const int span = crashcheck::env_int("APOTHIX_KILL_SPAN_MS", 1500);
    QVERIFY(QFile::exists(bin("pos_crash_child")));
    const KillRun run = run_kills(bin("pos_crash_child"), kills, span, QRandomGenerator::global()->generate());
    crashcheck::report(QStringLiteral("kills"), run.kills);
    crashcheck::report(QStringLiteral("inconsistencies"), run.inconsistencies);
    crashcheck::report(QStringLiteral("acknowledged writes lost"), run.lost);
    QVERIFY2(run.first_problem.isEmpty(), qPrintable(run.first_problem));
    QCOMPARE(run.kills, kills);
    qInfo("%d kills, %d acknowledged writes checked", run.kills, run.acknowledged);
    // The kills must have interrupted real work, not an idle process.
    QVERIFY2(run.acknowledged > kills, qPrintable(QString::number(run.acknowledged)));
}

void TestPosCrash::saleWithoutTransactionIsCaught()
{
    // The same child built with the sale's writes outside any transaction: the checks must see it.
    QVERIFY(QFile::exists(bin("pos_crash_child_no_sale_transaction")));
    const KillRun run = run_kills(bin("pos_crash_child_no_sale_transaction"), 40, 1500, 7);
    QVERIFY2(run.inconsistencies > 0, qPrintable(QStringLiteral("%1 kills, nothing seen").arg(run.kills)));
    qInfo("caught after %d kills: %s", run.kills, qPrintable(run.first_problem.left(300)));
}

QTEST_GUILESS_MAIN(TestPosCrash)
#include "test_pos_crash.moc"
