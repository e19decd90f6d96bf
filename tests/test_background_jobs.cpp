// The main window's background jobs: automatic backup, update flow, synchronisation timer, logout.
#include "core/secrets.h"
#include "core/settings.h"
#include "services/cloud_backup.h"
#include "services/hq_link.h"
#include "services/sync_client.h"
#include "support/fake_hq.h"
#include "support/fixture.h"
#include "ui/background_jobs.h"
#include "ui/main_window.h"
#include "ui/prompter.h"

#include <QDateTime>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QRegularExpression>
#include <atomic>
#include <thread>

using nlohmann::json;

namespace {

// The caller owns the window. Each test declares its database before the window, so the window is
// destroyed first and never outlives the database it refers to.
std::unique_ptr<PharmacieApp> open_window(Database& db)
{
    // No pages: the jobs are what is under test.
    return std::make_unique<PharmacieApp>(db, testsupport::admin_user(db),
                                          [](const QString&, const PageContext&, QWidget*) -> Page* { return nullptr; });
}

QString stamp_hours_ago(int hours)
{
    // The format drops the seconds, so a stamp reads up to a minute older than asked. The rows at
    // 19 and 21 hours stay far enough from the limit between them for this not to matter.
    return QDateTime::currentDateTime().addSecs(-hours * 3600).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

updater::UpdateInfo update(bool mandatory)
{
    updater::UpdateInfo info;
    info.latest = QStringLiteral("9.0.0");
    info.url = QStringLiteral("https://vendor.example/setup.exe");
    info.sha256 = QStringLiteral("ab12");
    info.mandatory = mandatory;
    // The angle brackets are there on purpose: the offer is rich text, and update_offer checks
    // that they arrive escaped.
    info.changelog = QStringLiteral("Corrections <diverses>");
    info.released_at = QStringLiteral("2026-12-01");
    // 3 × 1048576 + 524288 = 3670016 bytes, exactly 3.5 × 1048576, which the offer must show as
    // "3.5 Mo".
    info.size_bytes = 3 * 1048576 + 524288;
    return info;
}

} // namespace

// Qt Test calls the private slots in the order they are declared. A slot ending in _data fills the
// table for the slot of the same name, which then runs once for each row.
class TestBackgroundJobs : public QObject {
    Q_OBJECT
private slots:
    void init();
    void auto_backup_data();
    void auto_backup();
    void sync_timer_follows_settings_data();
    void sync_timer_follows_settings();
    void tick_without_link_sends_nothing();
    void tick_reports_success_and_failure_data();
    void tick_reports_success_and_failure();
    void tick_skips_while_a_run_is_going();
    void update_offer_data();
    void update_offer();
    void cancelled_download_says_so();
    void logout_with_jobs_running_ends_cleanly();
};

void TestBackgroundJobs::init()
{
    // Qt Test calls init() before every test and every data row. Several tests count the boxes in
    // prompter::shown(), so what an earlier row left there has to go.
    prompter::clear();
    // Boxes must be answered by the prompter itself; a real modal box would block the run for
    // ever.
    prompter::set_non_interactive(true);
}

void TestBackgroundJobs::auto_backup_data()
{
    QTest::addColumn<QString>("passphrase"); // "PROTECTED:" = stored protected, "FOREIGN:" = protected elsewhere
    QTest::addColumn<QString>("last_done");
    QTest::addColumn<bool>("has_key");
    QTest::addColumn<bool>("attempted");
    QTest::addColumn<bool>("upload_fails");
    QTest::addColumn<QString>("status"); // the top bar once the job ended, when it says something
    // With the next row this fixes the lower limit: 7 characters are refused without a word, 8 are
    // enough.
    QTest::newRow("7 characters") << QStringLiteral("1234567") << QString() << true << false << false << QString();
    QTest::newRow("never done") << QStringLiteral("12345678") << QString() << true << true << false << QString();
    // This row and the next enclose the minimum age: a backup 19 hours old is still fresh, one 21
    // hours old is due.
    QTest::newRow("19 hours ago") << QStringLiteral("12345678") << stamp_hours_ago(19) << true << false << false
                                  << QString();
    QTest::newRow("21 hours ago") << QStringLiteral("12345678") << stamp_hours_ago(21) << true << true << false
                                  << QString();
    // A stamp that cannot be parsed counts as no backup at all, so a damaged setting cannot stop
    // the backups for good.
    QTest::newRow("unreadable stamp") << QStringLiteral("12345678") << QStringLiteral("hier soir") << true << true
                                      << false << QString();
    QTest::newRow("no installation key") << QStringLiteral("12345678") << QString() << false << false << false
                                         << QString();
    QTest::newRow("protected passphrase") << QStringLiteral("PROTECTED:phrase-longue") << QString() << true << true
                                          << false << QString();
    // Unlike a short passphrase or a missing key, this case must be reported: the user did set a
    // passphrase, but it cannot be read here.
    QTest::newRow("passphrase from another computer")
        << QStringLiteral("FOREIGN:phrase-longue") << QString() << true << false << false
        << QStringLiteral("⚠ Sauvegarde cloud : phrase secrète illisible sur ce poste");
    QTest::newRow("upload fails") << QStringLiteral("12345678") << stamp_hours_ago(30) << true << true << true
                                  << QStringLiteral("⚠ Sauvegarde cloud échouée");
}

void TestBackgroundJobs::auto_backup()
{
    QFETCH(QString, passphrase);
    QFETCH(QString, last_done);
    QFETCH(bool, has_key);
    QFETCH(bool, attempted);
    QFETCH(bool, upload_fails);
    QFETCH(QString, status);
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    // Holds the passphrase in clear, as the upload should receive it. It differs from the column
    // only where a marker is cut off.
    QString clear = passphrase;
    if (passphrase.startsWith(QLatin1String("PROTECTED:"))) {
        // "PROTECTED:" is 10 characters long, which leaves "phrase-longue".
        clear = passphrase.mid(10);
        secrets::store_setting(*db, QStringLiteral("pharmacy_backup_passphrase"), clear);
    } else if (passphrase.startsWith(QLatin1String("FOREIGN:"))) {
        QTemporaryDir other;
        // Another configuration directory plays the other computer: the passphrase is protected
        // with the key that belongs to it.
        qputenv("XDG_CONFIG_HOME", other.path().toUtf8());
        // Keys are cached in the process. Without this call the passphrase would be protected with
        // the key of the first directory, and the row would test nothing.
        secrets::forget_cached_keys();
        secrets::store_setting(*db, QStringLiteral("pharmacy_backup_passphrase"), passphrase.mid(8));
        // Back to this test's own directory. The cache is emptied once more, or the other
        // computer's key would still be at hand and the passphrase would be readable.
        qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/user-config")).toUtf8());
        secrets::forget_cached_keys();
    } else {
        testsupport::store_settings(*db, {{QStringLiteral("pharmacy_backup_passphrase"), passphrase}});
    }
    if (!last_done.isEmpty())
        testsupport::store_settings(*db, {{QStringLiteral("pharmacy_backup_last_done"), last_done}});

    auto w = open_window(*db);
    BackgroundJobs* jobs = w->jobs();
    // Atomic because the fake upload runs in a job thread while the test reads the count from its
    // own.
    std::atomic<int> calls{0};
    QString received;
    // The fakes must be in place before run_auto_backup(), so that neither a real key nor the
    // network is touched.
    jobs->services().installation_key = [has_key] { return has_key ? QStringLiteral("CLE-TEST") : QString(); };
    jobs->services().upload_backup = [&](const QString& key, const QString&, const QString& pass, const QString& name) {
        ++calls;
        // Joins the arguments for one later comparison, as in "CLE-TEST|12345678|name". An empty
        // name is written as "-", so that its absence can be seen.
        received = key + QLatin1Char('|') + pass + QLatin1Char('|') + (name.isEmpty() ? QStringLiteral("-") : name);
        if (upload_fails)
            throw BackupNetworkError(QStringLiteral("Réseau: délai dépassé"));
    };
    // Created before the job starts, so that the signal cannot be missed.
    QSignalSpy finished(jobs, &BackgroundJobs::backup_finished);
    // The top bar as the job left it, before anything else may write there.
    QString shown;
    QString tip;
    // The spy only records arguments. This slot copies the label while the signal is being
    // delivered, and so keeps what the job wrote.
    connect(jobs, &BackgroundJobs::backup_finished, this, [&] {
        shown = w->status_label()->text();
        tip = w->status_label()->toolTip();
    });
    jobs->run_auto_backup();
    // A backup that is not attempted gives no signal to wait for. Its decision falls inside the
    // call, so the label can be read at once.
    if (attempted) {
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.first().first().toBool(), !upload_fails);
    } else {
        shown = w->status_label()->text();
        tip = w->status_label()->toolTip();
    }
    QCOMPARE(calls.load(), attempted ? 1 : 0);
    if (!status.isEmpty()) {
        QCOMPARE(shown, status);
        QVERIFY2(!tip.isEmpty(), "the reason is one hover away");
        QVERIFY(!tip.contains(clear));
    } else {
        // Cases that expect no status must at least show no warning; other text may stand there.
        QVERIFY2(!shown.startsWith(QStringLiteral("⚠")), qPrintable(shown));
    }
    if (upload_fails) {
        // The bar shows a short fixed sentence, and the text of the exception goes into the
        // tooltip.
        QCOMPARE(tip, QStringLiteral("Réseau: délai dépassé"));
        attempted = false; // nothing is stored or journalled after a failure
    }
    const QString stored_stamp =
        db->scalar(QStringLiteral("SELECT value FROM app_settings WHERE key = 'pharmacy_backup_last_done'")).toString();
    const QString journal = testsupport::journal(*db, QStringLiteral("auto_backup"));
    if (attempted) {
        QVERIFY(received.startsWith(QStringLiteral("CLE-TEST|") + clear + QLatin1Char('|')));
        // Ending in "-" would mean that the upload was given no name.
        QVERIFY(!received.endsWith(QLatin1Char('-')));
        const QDateTime when = QDateTime::fromString(stored_stamp, QStringLiteral("yyyy-MM-dd HH:mm"));
        QVERIFY(when.isValid());
        // The stamp has no seconds and may be up to 59 behind from the start. Two minutes cover
        // that and a slow run.
        QVERIFY(qAbs(when.secsTo(QDateTime::currentDateTime())) < 120);
        QCOMPARE(journal, QStringLiteral("Cloud backup réussi ") + stored_stamp);
    } else {
        // After a refusal or a failure the old stamp stays as it was, so the backup remains due at
        // the next attempt. With no stamp stored, both sides are empty.
        QCOMPARE(stored_stamp, last_done);
        QVERIFY(journal.isEmpty());
    }
}

void TestBackgroundJobs::sync_timer_follows_settings_data()
{
    QTest::addColumn<QString>("enabled");
    QTest::addColumn<QString>("interval");
    QTest::addColumn<int>("expected_ms"); // 0 = timer stopped
    QTest::addColumn<QString>("status");
    // The interval is valid here, so the switch alone stops the timer.
    QTest::newRow("off") << QStringLiteral("0") << QStringLiteral("5") << 0 << QString();
    // 10 minutes × 60000 ms = 600000 ms.
    QTest::newRow("every 10 minutes") << QStringLiteral("1") << QStringLiteral("10") << 600000
                                      << QStringLiteral("⟳ Auto-sync /10min");
    // Zero is raised to one minute, 60000 ms; a QTimer with interval 0 would fire on every pass of
    // the event loop.
    QTest::newRow("zero gives one") << QStringLiteral("1") << QStringLiteral("0") << 60000
                                    << QStringLiteral("⟳ Auto-sync /1min");
    // Text that is no number falls back to 5 minutes, 300000 ms. The bar shows the interval really
    // used, not the stored text.
    QTest::newRow("unreadable gives five") << QStringLiteral("1") << QStringLiteral("souvent") << 300000
                                           << QStringLiteral("⟳ Auto-sync /5min");
}

void TestBackgroundJobs::sync_timer_follows_settings()
{
    QFETCH(QString, enabled);
    QFETCH(QString, interval);
    QFETCH(int, expected_ms);
    QFETCH(QString, status);
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    auto w = open_window(*db);
    // The settings page saves through the window's settings, then asks for a reload.
    w->settings().set(QStringLiteral("sync_auto_enabled"), enabled);
    w->settings().set(QStringLiteral("sync_auto_interval_min"), interval);
    // The new values must take effect in the open window, without signing in again.
    w->reload_auto_sync();
    QTimer* timer = w->jobs()->sync_timer();
    QCOMPARE(timer->isActive(), expected_ms > 0);
    if (expected_ms > 0)
        QCOMPARE(timer->interval(), expected_ms);
    QCOMPARE(w->status_label()->text(), status);
}

void TestBackgroundJobs::tick_without_link_sends_nothing()
{
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    testsupport::FakeHq hq;
    // An address but no token.
    db->execute(QStringLiteral("UPDATE pharmacies SET sync_url = ? WHERE id = 1"), {hq.base_url()});
    auto w = open_window(*db);
    w->jobs()->sync_tick();
    QCOMPARE(w->status_label()->text(), QStringLiteral("⟳ HQ non configuré"));
    QVERIFY(!w->jobs()->sync_running());
    // Leaves a request sent by mistake the time to arrive before the count is read.
    QTest::qWait(50);
    QCOMPARE(hq.requests().size(), 0);
}

void TestBackgroundJobs::tick_reports_success_and_failure_data()
{
    QTest::addColumn<bool>("fail");
    QTest::newRow("success") << false;
    QTest::newRow("failure with a long text") << true;
}

void TestBackgroundJobs::tick_reports_success_and_failure()
{
    QFETCH(bool, fail);
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    testsupport::FakeHq hq;
    hq_link::store(*db, hq.base_url(), hq.token());
    // Longer than each of the cuts checked below, so that a missing cut would show.
    const QByteArray body = QByteArray(300, 'e');
    if (fail)
        hq.fail_pushes_from(1, 500, body);
    // One client the test database does not have. Finding id 900 afterwards proves that the pulled
    // page was applied.
    const json change = {{"table", "clients"}, {"op", "I"}, {"pk", 900}, {"payload", {{"nom", "De HQ"}}}};
    // "more" set to false ends the pull after this single page.
    hq.queue_page(json{{"changes", json::array({change})}, {"next_cursor", 1}, {"more", false}});
    // Counted before the run, because a successful push marks the rows as sent. It must be above
    // zero, or the number after the arrow would prove nothing.
    const qint64 pending = db->scalar(QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE sent_at IS NULL")).toLongLong();
    QVERIFY(pending > 0);

    auto w = open_window(*db);
    QSignalSpy done(w->jobs(), &BackgroundJobs::sync_finished);
    w->jobs()->sync_tick();
    // Read before the event loop turns again, so the tick itself must announce the run.
    QCOMPARE(w->status_label()->text(), QStringLiteral("⟳ Sync…"));
    QVERIFY(done.wait(10000));
    const QString text = w->status_label()->text();
    if (fail) {
        // "HTTP 500: " takes 10 characters. The bar therefore ends with 30 of the "e" (40 in all),
        // while the journal keeps 190 of them (200 in all).
        const QString error = QStringLiteral("HTTP 500: ") + QString::fromLatin1(body.left(200));
        QVERIFY2(text.startsWith(QStringLiteral("⚠ Sync ")), qPrintable(text));
        // The text between the start and the colon is left open; only the two ends are fixed.
        QVERIFY(text.endsWith(QStringLiteral(": ") + error.left(40)));
        QCOMPARE(testsupport::journal(*db, QStringLiteral("AUTO_SYNC_FAIL")), error.left(200));
        // The failed push skipped the pull.
        QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM clients WHERE id = 900")).toInt(), 0);
    } else {
        // With 3 pending rows this accepts "✓ 14:05 ↑3 ↓1": the time, the rows sent and the one
        // change received.
        const QRegularExpression shape(QStringLiteral("^✓ \\d\\d:\\d\\d ↑%1 ↓1$").arg(pending));
        QVERIFY2(shape.match(text).hasMatch(), qPrintable(text));
        QCOMPARE(db->scalar(QStringLiteral("SELECT nom FROM clients WHERE id = 900")).toString(), QStringLiteral("De HQ"));
        QVERIFY(testsupport::journal(*db, QStringLiteral("AUTO_SYNC_FAIL")).isEmpty());
    }
}

void TestBackgroundJobs::tick_skips_while_a_run_is_going()
{
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    testsupport::FakeHq hq;
    hq_link::store(*db, hq.base_url(), hq.token());
    // The slow server keeps the first run busy while the next two ticks arrive.
    hq.set_stall_seconds(1);
    auto w = open_window(*db);
    QSignalSpy done(w->jobs(), &BackgroundJobs::sync_finished);
    w->jobs()->sync_tick();
    QVERIFY(w->jobs()->sync_running());
    w->jobs()->sync_tick();
    w->jobs()->sync_tick();
    QVERIFY(done.wait(10000));
    // A second run started by mistake would need a moment to show up in the two counts below.
    QTest::qWait(50);
    QCOMPARE(done.count(), 1);
    // One push and one pull, from the one run.
    QCOMPARE(hq.requests().size(), 2);

    // A manual run (or the administration tool) holds the database: the tick steps aside
    // quietly, without a failure in the top bar or the journal.
    const QString shown = w->status_label()->text();
    // The two flags order the threads: "held" says the lock is taken, "release" lets the thread
    // give it back.
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread manual([&] {
        // The lock belongs to the path of the database, so it stands against the window's run
        // although another thread holds it. It is released when the thread function returns.
        const sync_client::RunLock lock(db->db_path());
        held = true;
        while (!release)
            QThread::msleep(2);
    });
    // The tick must not start before the lock is really held, or it would simply run.
    while (!held)
        QThread::msleep(2);
    w->jobs()->sync_tick();
    // The result is kept and checked only after the join. A failing QVERIFY returns at once, and
    // destroying a std::thread that was not joined ends the whole program.
    const bool finished = done.wait(10000);
    release = true;
    manual.join();
    QVERIFY(finished);
    QCOMPARE(w->status_label()->text(), shown);
    QVERIFY(testsupport::journal(*db, QStringLiteral("AUTO_SYNC_FAIL")).isEmpty());
    // Still the two requests of the first run: the tick that found the lock taken never reached
    // the server.
    QCOMPARE(hq.requests().size(), 2);
}

void TestBackgroundJobs::update_offer_data()
{
    QTest::addColumn<bool>("mandatory");
    QTest::addColumn<bool>("install_clicked");
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<int>("downloads");
    QTest::addColumn<int>("installs");
    QTest::newRow("later") << false << false << false << 0 << 0;
    // Mandatory does not mean forced: closing the box downloads nothing.
    QTest::newRow("mandatory, box closed") << true << false << false << 0 << 0;
    // The download comes before the second question, so refusing there still leaves one download
    // and no installation.
    QTest::newRow("install, then no") << false << true << false << 1 << 0;
    QTest::newRow("install, then yes") << false << true << true << 1 << 1;
    QTest::newRow("mandatory, install") << true << true << true << 1 << 1;
}

void TestBackgroundJobs::update_offer()
{
    QFETCH(bool, mandatory);
    QFETCH(bool, install_clicked);
    QFETCH(bool, confirm);
    QFETCH(int, downloads);
    QFETCH(int, installs);
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    auto w = open_window(*db);
    BackgroundJobs* jobs = w->jobs();
    std::atomic<int> downloaded{0};
    int installed = 0;
    QString installed_path;
    jobs->services().check_update = [mandatory] { return std::optional<updater::UpdateInfo>(update(mandatory)); };
    jobs->services().download_update = [&](const updater::UpdateInfo&, const updater::DownloadProgress& progress,
                                           const std::atomic<bool>&) {
        // Counted before progress is reported, so the count holds even if reporting ends the
        // download.
        ++downloaded;
        progress(50, 100);
        progress(100, 100);
        return QStringLiteral("/tmp/Apothix-Setup-9.0.0.exe");
    };
    jobs->services().install_update = [&](const QString& path, const QString& sha) {
        ++installed;
        // Path and checksum are joined to show that the installer gets the file just downloaded
        // and the checksum from the offer.
        installed_path = path + QLatin1Char('|') + sha;
    };
    // Answers are used in the order they are queued: this one for the offer, the next for the
    // question after the download.
    prompter::set_next_answer(install_clicked);
    prompter::set_next_answer(confirm);
    QSignalSpy checked(jobs, &BackgroundJobs::update_check_finished);
    QSignalSpy fetched(jobs, &BackgroundJobs::download_finished);
    jobs->run_update_check();
    QVERIFY(checked.wait(5000));
    // The download may already have ended while the test waited for the check. The count is looked
    // at first, because wait() sees only signals that are still to come.
    if (downloads > 0)
        QVERIFY(fetched.count() > 0 || fetched.wait(5000));
    QCOMPARE(downloaded.load(), downloads);
    QCOMPARE(installed, installs);
    if (installs > 0)
        QCOMPARE(installed_path, QStringLiteral("/tmp/Apothix-Setup-9.0.0.exe|ab12"));

    const auto& shown = prompter::shown();
    QVERIFY(!shown.isEmpty());
    const prompter::Shown& offer = shown.first();
    QCOMPARE(offer.title, QStringLiteral("Mise à jour Apothix disponible"));
    // A mandatory update loses the "Plus tard" button and keeps only the installation.
    QCOMPARE(offer.buttons, mandatory ? QStringList{QStringLiteral("Installer maintenant")}
                                      : (QStringList{QStringLiteral("Installer maintenant"), QStringLiteral("Plus tard")}));
    // The text stops before the current version, so this line need not change with each release.
    QVERIFY(offer.text.contains(QStringLiteral("Version <b>9.0.0</b> disponible (actuellement ")));
    QVERIFY(offer.text.contains(QStringLiteral("Corrections &lt;diverses&gt;")));
    QVERIFY(offer.text.contains(QStringLiteral("3.5 Mo · Publié le 2026-12-01")));
    QCOMPARE(offer.text.contains(QStringLiteral("obligatoire")), mandatory);
    if (downloads > 0) {
        // The offer and the confirmation, and no third box.
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown.at(1).title, QStringLiteral("Installer maintenant"));
        QVERIFY(shown.at(1).text.contains(QStringLiteral("la version 9.0.0.")));
    }
}

void TestBackgroundJobs::cancelled_download_says_so()
{
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    auto w = open_window(*db);
    BackgroundJobs* jobs = w->jobs();
    std::atomic<bool> started{false};
    jobs->services().download_update = [&](const updater::UpdateInfo&, const updater::DownloadProgress& progress,
                                           const std::atomic<bool>&) {
        // The loop has no end of its own and ignores the cancel flag. The exception that
        // progress() throws after a cancel is its one way out.
        for (int i = 0;; ++i) {
            started = true;
            progress(i, 1000);
            QThread::msleep(5);
        }
        // Not reached, but it gives the lambda the return type QString that the service expects.
        return QString();
    };
    QSignalSpy fetched(jobs, &BackgroundJobs::download_finished);
    jobs->start_download(update(false));
    // The dialog must exist as soon as start_download() returns, since no event has been handled
    // in between.
    auto* dialog = w->findChild<QProgressDialog*>();
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Mise à jour"));
    QCOMPARE(dialog->labelText(), QStringLiteral("Téléchargement de la mise à jour 9.0.0..."));
    QTRY_VERIFY(started.load());
    // Waits until a report from the job thread has reached the dialog, so that the cancel falls in
    // the middle of a download.
    QTRY_VERIFY(dialog->value() > 0);
    QPushButton* cancel = nullptr;
    // QProgressDialog gives no access to its cancel button, so it is found by its label.
    for (auto* b : dialog->findChildren<QPushButton*>())
        if (b->text() == QLatin1String("Annuler"))
            cancel = b;
    QVERIFY(cancel);
    cancel->click();
    QVERIFY(fetched.wait(5000));
    // The first argument of the signal is the error text, here that of the cancellation.
    QCOMPARE(fetched.first().first().toString(), QStringLiteral("cancelled"));
    const auto& shown = prompter::shown();
    // start_download() skips the offer, so the failure message is the only box.
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown.first().title, QStringLiteral("Mise à jour échouée"));
    QCOMPARE(shown.first().text, QStringLiteral("Le téléchargement a échoué :\ncancelled\n\nVous pouvez réessayer plus "
                                                "tard. Apothix continue de fonctionner."));
}

void TestBackgroundJobs::logout_with_jobs_running_ends_cleanly()
{
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    testsupport::FakeHq hq;
    hq_link::store(*db, hq.base_url(), hq.token());
    hq.set_stall_seconds(1);
    // Long enough, and no earlier backup is recorded, so the backup is due and really starts.
    testsupport::store_settings(*db, {{QStringLiteral("pharmacy_backup_passphrase"), QStringLiteral("phrase-longue")}});

    auto w = open_window(*db);
    BackgroundJobs* jobs = w->jobs();
    std::atomic<bool> uploading{false};
    std::atomic<bool> downloading{false};
    jobs->services().installation_key = [] { return QStringLiteral("CLE-TEST"); };
    jobs->services().upload_backup = [&](const QString&, const QString&, const QString&, const QString&) {
        uploading = true;
        // Unlike the download, this job cannot be interrupted and is still running after the
        // logout.
        QThread::msleep(800);
    };
    jobs->services().download_update = [&](const updater::UpdateInfo&, const updater::DownloadProgress& progress,
                                           const std::atomic<bool>&) {
        for (int i = 0;; ++i) {
            downloading = true;
            progress(i, 0);
            QThread::msleep(10);
        }
        return QString();
    };
    jobs->sync_tick();
    jobs->run_auto_backup();
    jobs->start_download(update(false));
    // Both fakes must be inside their work before the logout; otherwise it might meet jobs that
    // have not yet started.
    QTRY_VERIFY(uploading.load() && downloading.load());
    QVERIFY(jobs->sync_running());
    // One thread each for synchronisation, backup and download.
    QVERIFY(JobThread::alive() >= 3);

    w->logout();
    QVERIFY(w->logged_out());
    // From here on the test uses the static JobThread calls and no longer the jobs pointer taken
    // from the window.
    w.reset(); // the sign-in loop drops the window while its jobs run

    // This has to come before the journal is read and before the function ends, because the
    // threads still use the database and the flags captured by reference.
    QVERIFY(JobThread::wait_for_all(20000));
    QCOMPARE(JobThread::alive(), 0);
    // The backup that ended after the logout is still recorded.
    QVERIFY(!testsupport::journal(*db, QStringLiteral("auto_backup")).isEmpty());
    // No box was shown in anybody's face for the cancelled download.
    QVERIFY(prompter::shown().isEmpty());
}

// The window and its dialogs are widgets, so this main needs the full application object, not the
// guiless one.
QTEST_MAIN(TestBackgroundJobs)
#include "test_background_jobs.moc"
