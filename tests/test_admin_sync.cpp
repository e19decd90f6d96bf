// apothix-admin set-hq and sync, run as a separate process against a fake headquarters.
#include "core/secrets.h"
#include "services/hq_link.h"
#include "services/sync_client.h"
#include "support/fake_hq.h"
#include "support/fixture.h"

#include <QProcess>
#include <QTest>

using nlohmann::json;

namespace {

// The code stays -1 unless a process that ended normally supplies another.
struct Result {
    int code = -1;
    QString out;
    QString err;
};

// Runs the real program with APOTHIX_HOME set to the temporary home, so it opens the same database
// as the test. The two output streams are kept apart, because the tests check which one a message
// or a token appears in.
Result run_admin(const testsupport::TempHome& home, const QStringList& args, const QByteArray& input = {})
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APOTHIX_HOME"), home.path());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(APOTHIX_BIN_DIR "/apothix-admin"), args);
    p.write(input);
    // End of input must reach the tool even when nothing was written: the case without a token
    // depends on it.
    p.closeWriteChannel();
    p.waitForFinished(60000);
    // A crash becomes -1, which matches none of the exit codes the tests expect.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

} // namespace

// Each run gets its own home, database and fake headquarters; the tool and the test meet only in
// the database file and over HTTP.
class TestAdminSync : public QObject {
    Q_OBJECT
private slots:
    void set_hq_stores_the_token_protected();
    void sync_both_directions();
    void failures_data();
    void failures();
    void refuses_while_another_run_holds_the_database();
};

void TestAdminSync::set_hq_stores_the_token_protected()
{
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    testsupport::FakeHq hq;
    // The address is given with a trailing slash and must be stored without it, as the comparison
    // with base_url() below shows.
    const Result r = run_admin(home, {QStringLiteral("set-hq"), QStringLiteral("--url"), hq.base_url() + "/"},
                               hq.token().toUtf8() + "\n");
    QCOMPARE(r.code, 0);
    QVERIFY(!r.out.contains(hq.token()));
    // The confirmation shows the last four characters, enough to recognise the token, while the
    // line before checks that it is not printed whole.
    QVERIFY(r.out.contains(hq.token().right(4)));
    const auto row = db->fetchone(QStringLiteral("SELECT sync_url, sync_token FROM pharmacies WHERE id = 1"));
    QCOMPARE(row->value(0).toString(), hq.base_url());
    // The token column of the pharmacy row stays null; the token is kept in app_settings, in a
    // form that does not contain the plain text.
    QVERIFY(row->value(1).isNull());
    // This process reads what the tool stored: same user, same key.
    secrets::forget_cached_keys();
    QCOMPARE(hq_link::read(*db).token, hq.token());
    QVERIFY(!db->scalar(QStringLiteral("SELECT value FROM app_settings WHERE key = 'sync_hq_token'"))
                 .toString()
                 .contains(hq.token()));

    // No token on standard input, or an address that is not https: refused, nothing changed.
    QCOMPARE(run_admin(home, {QStringLiteral("set-hq"), QStringLiteral("--url"), hq.base_url()}).code, 1);
    const Result plain = run_admin(home, {QStringLiteral("set-hq"), QStringLiteral("--url"),
                                          QStringLiteral("http://hq.example")}, "t\n");
    QCOMPARE(plain.code, 1);
    QVERIFY(plain.err.contains(QStringLiteral("https")));
    // Checked after both refusals, so neither of them may have overwritten the stored address.
    QCOMPARE(hq_link::read(*db).url, hq.base_url());

    // A short token is not shown even in part.
    const Result short_token =
        run_admin(home, {QStringLiteral("set-hq"), QStringLiteral("--url"), hq.base_url()}, "k9x2w7\n");
    QCOMPARE(short_token.code, 0);
    QVERIFY2(short_token.out.contains(QStringLiteral("Jeton : ****** (protégé)")), qPrintable(short_token.out));
    // Only the display is masked; the whole token is stored and can be read back.
    QCOMPARE(hq_link::read(*db).token, QStringLiteral("k9x2w7"));
}

// A plain sync pushes first and then pulls, and each direction is checked on both sides: the
// tool's summary against what headquarters stored, and the pulled row against the local table.
void TestAdminSync::sync_both_directions()
{
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    testsupport::FakeHq hq;
    hq_link::store(*db, hq.base_url(), hq.token());
    // Emptying the outbox first makes the three clients inserted next the only rows waiting, which
    // is what gives sent=3.
    db->execute(QStringLiteral("DELETE FROM sync_outbox"));
    db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('A'), ('B'), ('C')"));
    const json change = {{"table", "fournisseurs"}, {"op", "I"}, {"pk", 7}, {"payload", {{"nom", "Grossiste"}}}};
    // The page holds one change for a known table and one for a table named x, which gives
    // applied=1 and ignored=1. With "more" set to false, the pull stops after a single round.
    hq.queue_page(json{{"changes", json::array({change, {{"table", "x"}, {"op", "I"}, {"pk", 1}}})},
                       {"next_cursor", 2},
                       {"more", false}});
    const Result r = run_admin(home, {QStringLiteral("sync")});
    QCOMPARE(r.code, 0);
    QVERIFY2(r.out.contains(QStringLiteral("push  sent=3 failed=0 rounds=1")), qPrintable(r.out));
    QVERIFY2(r.out.contains(QStringLiteral("pull  applied=1 ignored=1 rounds=1")), qPrintable(r.out));
    QCOMPARE(db->scalar(QStringLiteral("SELECT nom FROM fournisseurs WHERE id = 7")).toString(), QStringLiteral("Grossiste"));
    QCOMPARE(hq.stored().size(), 3);

    const Result ping = run_admin(home, {QStringLiteral("sync"), QStringLiteral("--ping")});
    QCOMPARE(ping.code, 0);
    QVERIFY(ping.out.contains(QStringLiteral("pharmacy_id: 1")));
    // --pull alone sends nothing.
    db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('D')"));
    const Result only_pull = run_admin(home, {QStringLiteral("sync"), QStringLiteral("--pull")});
    QCOMPARE(only_pull.code, 0);
    QVERIFY(!only_pull.out.contains(QStringLiteral("push")));
    // Client D is waiting to be sent, yet headquarters still has the three rows of the first run.
    QCOMPARE(hq.stored().size(), 3);
}

// The setup column names the state to prepare: no stored link, refused pushes, a server that is
// gone, a wrong token, or a working link. Exit code 1 stands for a run that failed and 2 for a
// command line that was not understood.
void TestAdminSync::failures_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("no link") << QStringLiteral("none") << QStringList{QStringLiteral("sync")} << 1
                             << QStringLiteral("Aucune URL HQ configurée.");
    QTest::newRow("hq refuses the batch") << QStringLiteral("fail") << QStringList{QStringLiteral("sync"), QStringLiteral("--push")}
                                          << 1 << QStringLiteral("HTTP 503: {\"detail\":\"maintenance\"}");
    QTest::newRow("hq out of reach") << QStringLiteral("down") << QStringList{QStringLiteral("sync"), QStringLiteral("--pull")}
                                     << 1 << QStringLiteral("Connexion impossible : ");
    QTest::newRow("wrong token") << QStringLiteral("token") << QStringList{QStringLiteral("sync"), QStringLiteral("--ping")}
                                 << 1 << QStringLiteral("HTTP 401");
    QTest::newRow("unknown option") << QStringLiteral("ok") << QStringList{QStringLiteral("sync"), QStringLiteral("--both")}
                                    << 2 << QStringLiteral("usage");
}

void TestAdminSync::failures()
{
    QFETCH(QString, setup);
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, message);
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    QString url;
    {
        // The server is held by a pointer local to this block, so its lifetime ends with the
        // block. That is how the "down" case gets a stored address at which nothing answers any
        // more.
        auto hq = std::make_unique<testsupport::FakeHq>();
        url = hq.get()->base_url();
        // For the wrong token, the link is stored with another text than the one the server
        // expects; the address itself is right.
        if (setup != QLatin1String("none"))
            hq_link::store(*db, url, setup == QLatin1String("token") ? QStringLiteral("autre-jeton") : hq->token());
        if (setup == QLatin1String("fail"))
            hq->fail_pushes_from(1);
        if (setup != QLatin1String("down")) {
            const Result r = run_admin(home, args);
            QCOMPARE(r.code, code);
            QVERIFY2(r.err.contains(message), qPrintable(r.err));
            // The token must not leak into the error text, whatever the reason of the failure.
            QVERIFY(!r.err.contains(hq->token()));
            return;
        }
    }
    // Only the "down" case gets here, after the server has been destroyed; the others returned
    // inside the block.
    const Result r = run_admin(home, args);
    QCOMPARE(r.code, code);
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
}

void TestAdminSync::refuses_while_another_run_holds_the_database()
{
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    testsupport::FakeHq hq;
    hq_link::store(*db, hq.base_url(), hq.token());
    {
        // The lock is taken in this process and the tool runs in another, so it must hold between
        // processes. It is tied to the database path and released at the end of the block.
        const sync_client::RunLock running(db->db_path());
        const Result r = run_admin(home, {QStringLiteral("sync")});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(sync_client::busy_message()), qPrintable(r.err));
        // The refusal comes before any network traffic: not a single request has arrived.
        QCOMPARE(hq.requests().size(), 0);
    }
    // The same command succeeds once the lock is gone, so the lock alone caused the refusal.
    QCOMPARE(run_admin(home, {QStringLiteral("sync")}).code, 0);
}

QTEST_GUILESS_MAIN(TestAdminSync)
#include "test_admin_sync.moc"
