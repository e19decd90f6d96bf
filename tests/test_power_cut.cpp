#include "database/database.h"
#include "support/crash_checks.h"
#include "support/fixture.h"
#include "support/powercut_vfs.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

using namespace testsupport;

// Cuts the power under a process doing every multi-statement write: a test VFS drops every write
// no sync made durable (sometimes tearing the last page) at a random operation, and the same
// checks as after a kill run on what is left, acknowledged writes included.
class TestPowerCut : public QObject {
    Q_OBJECT
private slots:
    void cutWhileWriting();
    void commitsWithoutSyncAreCaught();
};

namespace {

struct CutRun {
    int cuts = 0;
    int inconsistencies = 0;
    int lost = 0;
    int acknowledged = 0;
    QString first;
};

// Runs `cuts` children one after the other on one database, each with its power cut at a random
// operation up to `span` (every other one tearing the last page); stops at the first problem.
CutRun run_cuts(int cuts, int span, const QStringList& extra)
{
    const QString child = QStringLiteral(APOTHIX_BIN_DIR "/pos_crash_child");
    TempHome home;
    crashcheck::Baseline base;
    {
        auto db = fresh_database(home);
        base = crashcheck::prepare(*db);
        db->close_all_connections();
    }
    auto* rng = QRandomGenerator::global();
    CutRun run;
    for (int c = 0; c < cuts && run.first.isEmpty(); ++c) {
        QStringList args{home.db_path(), QString::number(rng->generate()), QStringLiteral("--power-cut"),
                         QString::number(1 + rng->bounded(span))};
        if (c % 2)
            args << QStringLiteral("--tear");
        args << extra;
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(child, args);
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished();
            run.first = QStringLiteral("cut %1: the child never reached its cut").arg(c + 1);
            ++run.inconsistencies;
            break;
        }
        ++run.cuts;
        const QByteArrayList lines = p.readAllStandardOutput().split('\n');
        for (const QByteArray& l : lines)
            run.acknowledged += l.startsWith("A ");
        QStringList problems;
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != powercut::CUT_EXIT_CODE)
            problems << QStringLiteral("the child ended with %1 before its cut").arg(p.exitCode());
        problems << crashcheck::problems(home.db_path(), base);
        const QString admin = crashcheck::admin_check(home.path());
        if (!admin.isEmpty())
            problems << admin;
        const QStringList missing = crashcheck::lost_acknowledgements(home.db_path(), lines);
        run.inconsistencies += int(problems.size());
        run.lost += int(missing.size());
        if (!problems.isEmpty() || !missing.isEmpty())
            run.first = QStringLiteral("after cut %1 (%2): ").arg(c + 1).arg(args.mid(2).join(u' ')) +
                        (problems + missing).join(u"; ");
    }
    return run;
}

} // namespace

void TestPowerCut::cutWhileWriting()
{
    const int cuts = crashcheck::env_int("APOTHIX_POWER_CUTS", 40);
    const CutRun run = run_cuts(cuts, crashcheck::env_int("APOTHIX_POWER_CUT_SPAN", 3000), {});
    crashcheck::report(QStringLiteral("power cuts"), run.cuts);
    crashcheck::report(QStringLiteral("inconsistencies"), run.inconsistencies);
    crashcheck::report(QStringLiteral("acknowledged writes lost"), run.lost);
    QVERIFY2(run.first.isEmpty(), qPrintable(run.first));
    QCOMPARE(run.cuts, cuts);
    QVERIFY2(run.acknowledged > cuts, qPrintable(QString::number(run.acknowledged)));
    qInfo("%d cuts, %d acknowledged writes checked", run.cuts, run.acknowledged);
}

void TestPowerCut::commitsWithoutSyncAreCaught()
{
    // Commits that never reach the disk are lost at a cut: the checks must see it.
    const CutRun run = run_cuts(30, 3000, {QStringLiteral("--sync-off")});
    QVERIFY2(run.lost + run.inconsistencies > 0, qPrintable(QStringLiteral("%1 cuts, nothing seen").arg(run.cuts)));
    qInfo("caught after %d cuts: %s", run.cuts, qPrintable(run.first.left(300)));
}

QTEST_GUILESS_MAIN(TestPowerCut)
#include "test_power_cut.moc"
