// Support tickets against the fake vendor service: the body sent, the diagnostic's content,
// each failure's French message, and the dialog's main paths through the prompter seam.
#include "core/installation.h"
#include "database/database.h"
#include "services/remote_support.h"
#include "support/fake_vendor.h"
#include "support/fixture.h"
#include "ui/pages/support_dialog.h"
#include "ui/prompter.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QLabel>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

using namespace testsupport;

namespace {

// The tests that reach the vendor write this key with installation::write, and ticket_body expects
// it back unchanged as license_key.
const QString KEY = QStringLiteral("INST-0042-TEST");

// Has 44 characters, well over the minimum of 10, and no outer spaces, so it equals its own
// trimmed form and can be compared directly with what was sent.
QString ticket_text()
{
    return QStringLiteral("Le ticket ne s'imprime plus depuis ce matin.");
}

} // namespace

// QtTest runs each private slot as a test, except init() and the _data slots. A _data slot fills a
// table, and the test of the same name then runs once per row, reading its values with QFETCH.
// Column names there and QFETCH names must match. Each test builds its own temporary home, so no
// ticket number, setting or failure carries over to the next.
class TestRemoteSupport : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test and before each data row. Tests count prompter::shown() and read its
    // first entry, so messages left by an earlier one would spoil them.
    void init() { prompter::clear(); prompter::set_non_interactive(true); }

    void ticket_body_data();
    void ticket_body();
    void diagnostic_holds_figures_only();
    void failed_count_is_a_question_mark();
    void failures_have_french_messages_data();
    void failures_have_french_messages();
    void dialog_sends_and_shows_the_answer();
    void dialog_refuses_a_short_description_and_reports_failures();
};

void TestRemoteSupport::ticket_body_data()
{
    QTest::addColumn<QString>("phone");
    QTest::addColumn<QString>("email");
    QTest::addColumn<bool>("diagnostic");
    QTest::addColumn<QString>("severity");
    QTest::addColumn<QStringList>("keys");
    // The keys every ticket carries. Rows add their optional keys to this list, and ticket_body
    // compares the whole set, so an optional field that is empty must be absent rather than sent
    // as an empty string.
    const QStringList always{"description", "severity", "machine_name", "license_key"};
    QTest::newRow("description only") << "" << "" << false << "normal" << always;
    // The outer spaces are there to be trimmed: "+213 661 00 00 00" is expected, with the inner
    // ones kept.
    QTest::newRow("phone and e-mail") << " +213 661 00 00 00 " << "a@b.dz" << false << "urgent"
                                      << always + QStringList{"customer_phone", "customer_email"};
    // Three spaces count as no address at all, so customer_email must not appear among the keys.
    QTest::newRow("blank e-mail is not sent") << "0661" << "   " << false << "bloquant"
                                              << always + QStringList{"customer_phone"};
    QTest::newRow("with the diagnostic") << "" << "" << true << "normal" << always + QStringList{"diagnostic"};
    // Its keys are those of the first row; the difference lies in the severity value, where
    // ticket_body expects "normal" in place of "panique".
    QTest::newRow("unknown severity goes as normal") << "" << "" << false << "panique" << always;
}

void TestRemoteSupport::ticket_body()
{
    QFETCH(QString, phone);
    QFETCH(QString, email);
    QFETCH(bool, diagnostic);
    QFETCH(QString, severity);
    QFETCH(QStringList, keys);
    // Declared first so that it is destroyed last, after the database and the vendor.
    TempHome home;
    auto db = fresh_database(home);
    FakeVendor vendor;
    // submit_ticket receives neither the key nor the address, so both have to be written before
    // the call.
    installation::write(KEY, vendor.base_url());

    remote_support::Ticket t;
    // The outer spaces must go, while the inner one before "é" stays. The accent also checks that
    // text outside ASCII survives the trip through JSON.
    t.description = QStringLiteral("  ") + ticket_text() + QStringLiteral(" é ");
    t.severity = severity;
    t.customer_phone = phone;
    t.customer_email = email;
    t.machine_name = QStringLiteral("COMPTOIR-1");
    t.include_diagnostic = diagnostic;
    const QJsonObject answer = remote_support::submit_ticket(t, db.get());
    // The fake vendor is new for each row, so its first ticket has the same number every time.
    QCOMPARE(answer.value(QStringLiteral("ticket_id")).toInt(), 1001);

    QCOMPARE(vendor.tickets().size(), 1);
    const QJsonObject sent = vendor.tickets().first();
    QStringList sent_keys = sent.keys();
    sent_keys.removeAll(QStringLiteral("hwid")); // present when the machine has an identifier
    QStringList expected = keys;
    // The expected list is in the order the rows were written, so both are sorted before an exact
    // comparison. An unexpected extra key fails just as a missing one does.
    std::sort(sent_keys.begin(), sent_keys.end());
    std::sort(expected.begin(), expected.end());
    QCOMPARE(sent_keys, expected);
    QCOMPARE(sent.value(QStringLiteral("description")).toString(), ticket_text() + QStringLiteral(" é"));
    QCOMPARE(sent.value(QStringLiteral("severity")).toString(),
             severity == QLatin1String("panique") ? QStringLiteral("normal") : severity);
    QCOMPARE(sent.value(QStringLiteral("license_key")).toString(), KEY);
    QCOMPARE(sent.value(QStringLiteral("machine_name")).toString(), QStringLiteral("COMPTOIR-1"));
    if (!phone.trimmed().isEmpty())
        QCOMPARE(sent.value(QStringLiteral("customer_phone")).toString(), phone.trimmed());
    // Header names are looked up in lower case. Only the end of the user agent is checked, which
    // leaves the part before it free to change.
    const auto request = vendor.requests().last();
    QCOMPARE(request.path, QStringLiteral("/v1/support/request"));
    QVERIFY(request.headers.value(QStringLiteral("user-agent")).endsWith(QStringLiteral(" (support_request)")));
    QCOMPARE(request.headers.value(QStringLiteral("content-type")), QStringLiteral("application/json"));
}

void TestRemoteSupport::diagnostic_holds_figures_only()
{
    TempHome home;
    {
        // The admin program fills the temporary home from its own process: APOTHIX_HOME is set in
        // the child's environment only. The database is opened here after the child has ended, and
        // its exit code is checked first so that a failed fill is not mistaken for a bad
        // diagnostic.
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("APOTHIX_HOME"), home.path());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(APOTHIX_BIN_DIR "/apothix-admin"),
                {QStringLiteral("demo"), QStringLiteral("--size"), QStringLiteral("tiny"), QStringLiteral("--seed"),
                 QStringLiteral("3")});
        QVERIFY(p.waitForFinished(120000));
        QCOMPARE(p.exitCode(), 0);
    }
    Database db(home.db_path());
    // REPLACE makes the date known whether or not the demo data already holds that setting.
    db.execute(QStringLiteral("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('pharmacy_backup_last_done', "
                              "'2026-03-01 10:00')"));
    const QJsonObject d = remote_support::collect_diagnostic(db);
    // The whole object is turned into text, so a name is found at whatever depth it sits, in a key
    // or in a value.
    const QString text = QString::fromUtf8(QJsonDocument(d).toJson());

    QCOMPARE(d.value(QStringLiteral("row_counts")).toObject().value(QStringLiteral("ventes")).toInteger(),
             db.scalar(QStringLiteral("SELECT COUNT(*) FROM ventes")).toLongLong());
    QCOMPARE(d.value(QStringLiteral("row_counts")).toObject().size(), 8);
    QCOMPARE(d.value(QStringLiteral("last_actions")).toArray().size(), 5);
    QCOMPARE(d.value(QStringLiteral("last_backup")).toString(), QStringLiteral("2026-03-01 10:00"));
    QVERIFY(d.value(QStringLiteral("today")).toObject().contains(QStringLiteral("total")));
    QVERIFY(d.contains(QStringLiteral("app_version")) && d.contains(QStringLiteral("platform")));

    // No client, product, supplier, user or doctor name, nor any journal details text.
    int checked = 0;
    const QStringList queries{
        QStringLiteral("SELECT nom FROM clients"), QStringLiteral("SELECT maladie_chronique FROM clients"),
        QStringLiteral("SELECT nom FROM medicaments"), QStringLiteral("SELECT nom FROM fournisseurs"),
        QStringLiteral("SELECT username FROM users"), QStringLiteral("SELECT full_name FROM users"),
        QStringLiteral("SELECT medecin FROM ordonnances"), QStringLiteral("SELECT details FROM activity_log ORDER BY id DESC LIMIT 50"),
    };
    for (const QString& q : queries)
        for (const Row& r : db.fetchall(q)) {
            const QString v = r[0].toString();
            // Short values could match a figure or a key by chance, as "12" would in a count of
            // 120. Empty and NULL values have to be skipped too, because contains() is true for an
            // empty string.
            if (v.size() < 4)
                continue;
            ++checked;
            QVERIFY2(!text.contains(v), qPrintable(q + QStringLiteral(": ") + v));
        }
    // Without this the loop would also pass on empty tables, having compared nothing.
    QVERIFY(checked > 100);
}

void TestRemoteSupport::failed_count_is_a_question_mark()
{
    TempHome home;
    auto db = fresh_database(home);
    // With the table renamed, counting "dettes" fails on a name that no longer exists. That single
    // count becomes "?" while the other counts and sections are still filled in.
    db->executescript(QStringLiteral("PRAGMA foreign_keys = OFF; ALTER TABLE dettes RENAME TO dettes_old;"));
    const QJsonObject d = remote_support::collect_diagnostic(*db);
    const QJsonObject counts = d.value(QStringLiteral("row_counts")).toObject();
    QCOMPARE(counts.value(QStringLiteral("dettes")).toString(), QStringLiteral("?"));
    QCOMPARE(counts.value(QStringLiteral("ventes")).toInt(), 0);
    QVERIFY(d.contains(QStringLiteral("today")));
}

void TestRemoteSupport::failures_have_french_messages_data()
{
    // The message column holds a fragment, looked for with contains(), so the full text may say
    // more around it.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("message");
    QTest::newRow("short description") << "short" << "au moins 10 caractères";
    QTest::newRow("no service address") << "unset" << "n'est pas configurée";
    // Stops after the colon, since what follows depends on the network error.
    QTest::newRow("service down") << "down" << "Réseau injoignable: ";
    QTest::newRow("HTTP error status") << "503" << "HTTP 503: Service Unavailable";
    // The "1 s" is the timeout_seconds that the test sets below.
    QTest::newRow("slow service") << "slow" << "ne répond pas (plus de 1 s)";
    QTest::newRow("answer that is not JSON") << "garbage" << "JSON attendu";
}

void TestRemoteSupport::failures_have_french_messages()
{
    QFETCH(QString, mode);
    QFETCH(QString, message);
    TempHome home;
    auto db = fresh_database(home);
    FakeVendor vendor;
    QString url = vendor.base_url();
    // Listening without a port number lets the system choose a free one. The port is read before
    // close(), which forgets it; afterwards nothing listens there and the connection is refused.
    if (mode == QLatin1String("down")) {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        url = QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
        probe.close();
    }
    // In the "unset" case nothing is written, so the new home has no service address, although the
    // fake vendor is running.
    if (mode != QLatin1String("unset"))
        installation::write(KEY, url);
    if (mode == QLatin1String("503"))
        vendor.answer_status(503, {}, QStringLiteral("/v1/support"));
    if (mode == QLatin1String("garbage"))
        vendor.answer_status(200, QByteArrayLiteral("<html>bonjour</html>"), QStringLiteral("/v1/support"));
    // The stall must outlast the timeout of 1 second set below, or the answer would arrive in
    // time.
    if (mode == QLatin1String("slow"))
        vendor.set_stall_seconds(4);
    remote_support::Ticket t;
    // " 123456789 " has 11 characters but 9 once trimmed, so it is refused only if the length is
    // measured after trimming.
    t.description = mode == QLatin1String("short") ? QStringLiteral(" 123456789 ") : ticket_text();
    t.timeout_seconds = 1;
    try {
        remote_support::submit_ticket(t, db.get());
        // Reached only when submit_ticket returns without throwing.
        QFAIL("sent");
    } catch (const remote_support::SupportError& e) {
        QVERIFY2(e.message().contains(message), qPrintable(e.message()));
    }
    // A short description must be refused before anything goes over the network.
    if (mode == QLatin1String("short"))
        QVERIFY(vendor.requests().isEmpty());
}

void TestRemoteSupport::dialog_sends_and_shows_the_answer()
{
    TempHome home;
    auto db = fresh_database(home);
    FakeVendor vendor;
    installation::write(KEY, vendor.base_url());
    SupportDialog dlg(*db);
    dlg.show();
    dlg.severity_button(1)->setChecked(true);
    dlg.phone_field()->setText(QStringLiteral("0661 00 00 00"));
    dlg.description_field()->setPlainText(ticket_text());
    dlg.diagnostic_box()->setChecked(false);
    // The spy is created before the click so that the signal cannot be missed.
    QSignalSpy done(&dlg, &SupportDialog::finished_sending);
    dlg.send_button()->click();
    // click() returns while the request is still pending. The waiting state is checked here,
    // before done.wait() runs the event loop and lets the answer in.
    QVERIFY(!dlg.send_button()->isEnabled());
    QCOMPARE(dlg.status_label()->text(), QStringLiteral("⏳ Envoi de la demande..."));
    QVERIFY(done.wait(10000));
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    const QJsonObject sent = vendor.tickets().first();
    QCOMPARE(sent.value(QStringLiteral("severity")).toString(), QStringLiteral("urgent"));
    QVERIFY(!sent.contains(QStringLiteral("diagnostic")));
    QVERIFY(!sent.contains(QStringLiteral("customer_email")));
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(prompter::shown().first().title, QStringLiteral("Demande #1001 envoyée"));
    QVERIFY(prompter::shown().first().text.contains(QStringLiteral("Ticket #1001 enregistré.")));
    QVERIFY(prompter::shown().first().text.contains(QStringLiteral("Réponse sous 24h")));
    QVERIFY(prompter::shown().first().text.contains(QStringLiteral("+213 555 00 00 00")));

    // An answer without a ticket number shows "?".
    prompter::clear();
    // This body has no ticket_id, so the title falls back to "?" and the text carries a warning
    // sign.
    vendor.answer_status(200, QByteArrayLiteral("{\"sla_response\": \"4h\"}"), QStringLiteral("/v1/support"));
    SupportDialog again(*db);
    again.description_field()->setPlainText(ticket_text());
    QSignalSpy done2(&again, &SupportDialog::finished_sending);
    again.send_button()->click();
    QVERIFY(done2.wait(10000));
    QCOMPARE(prompter::shown().first().title, QStringLiteral("Demande #? envoyée"));
    QVERIFY(prompter::shown().first().text.contains(QStringLiteral("⚠️")));
}

void TestRemoteSupport::dialog_refuses_a_short_description_and_reports_failures()
{
    TempHome home;
    auto db = fresh_database(home);
    FakeVendor vendor;
    installation::write(KEY, vendor.base_url());
    {
        SupportDialog dlg(*db);
        // Five characters once trimmed. The refusal happens within click(), so the checks below
        // need no wait.
        dlg.description_field()->setPlainText(QStringLiteral("  court  "));
        dlg.send_button()->click();
        QVERIFY(!dlg.sending());
        QCOMPARE(prompter::shown().size(), 1);
        QCOMPARE(prompter::shown().first().title, QStringLiteral("Description trop courte"));
        QVERIFY(vendor.requests().isEmpty());
    }
    // Drops the refusal message, so that first() below is the one about the failed sending.
    prompter::clear();
    // The label is expected to show the HTTP status text, not the "panne" of the body.
    vendor.answer_status(500, QByteArrayLiteral("{\"detail\": \"panne\"}"), QStringLiteral("/v1/support"));
    {
        SupportDialog dlg(*db);
        dlg.description_field()->setPlainText(ticket_text());
        QSignalSpy done(&dlg, &SupportDialog::finished_sending);
        dlg.send_button()->click();
        QVERIFY(done.wait(10000));
        // After a failure the button works again and the description is kept, so the user can
        // retry without retyping.
        QVERIFY(dlg.send_button()->isEnabled());
        QCOMPARE(dlg.status_label()->text(), QStringLiteral("❌ Échec: HTTP 500: Internal Server Error"));
        QCOMPARE(prompter::shown().first().title, QStringLiteral("Envoi impossible"));
        QVERIFY(prompter::shown().first().text.contains(QStringLiteral("support@apothix.dz")));
        QVERIFY(dlg.description_field()->toPlainText() == ticket_text());
    }
    // Closing the dialog while a request is on its way is safe.
    vendor.clear_failures();
    // Set after clear_failures(), so that the next request is slow but accepted. The dialog below
    // is destroyed at its closing brace, well within these 2 seconds.
    vendor.set_stall_seconds(2);
    {
        SupportDialog dlg(*db);
        dlg.description_field()->setPlainText(ticket_text());
        dlg.send_button()->click();
        QVERIFY(dlg.sending());
    }
    // Runs the event loop past the 2-second stall, so the answer comes in after the dialog is
    // gone. The database and the vendor are declared outside the block and outlive it. One ticket
    // is expected in all: the refused and failed attempts count for none.
    QTest::qWait(2500);
    QCOMPARE(vendor.tickets().size(), 1);
}

// Supplies the main() with the application object that the dialogs need. The .moc include below is
// required because a Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestRemoteSupport)
#include "test_remote_support.moc"
