// The settings page's mobile access group: the program-wide server started and stopped from
// the page, its addresses and QR code, the journal, and the refusals.
#include "core/i18n.h"
#include "core/settings.h"
#include "database/database.h"
#include "services/mobile_server.h"
#include "support/fixture.h"
#include "ui/pages/backup_dialog.h"
#include "ui/pages/settings_page.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using namespace testsupport;

namespace {

// Port 0 lets the system choose a free port. The probe closes when the function returns, which
// leaves the number available for the server under test.
int free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::Any, 0);
    return probe.serverPort();
}

// Posts the password with curl and returns the HTTP status: 303 when it is accepted, 200 when it
// is not, and 0 when nothing answers, as curl then prints 000. Curl gives up after 10 seconds,
// before the 15 second wait ends. That wait does not run this thread's event loop, so the server
// has to answer from another thread.
int login_status(int port, const QString& password)
{
    QProcess p;
    p.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                     QStringLiteral("-w"), QStringLiteral("%{http_code}"), QStringLiteral("--max-time"),
                                     QStringLiteral("10"), QStringLiteral("--data-urlencode"),
                                     QStringLiteral("pw=") + password,
                                     QStringLiteral("http://127.0.0.1:%1/login").arg(port)});
    p.waitForFinished(15000);
    return p.readAllStandardOutput().toInt();
}

// The order of the members matters: they are destroyed from last to first, so the page goes before
// the settings and database it points to, and the database closes before its temporary home
// disappears.
struct PageFixture {
    TempHome home;
    std::unique_ptr<Database> db = fresh_database(home);
    std::unique_ptr<SettingsManager> settings = std::make_unique<SettingsManager>(*db);
    std::unique_ptr<SettingsPage> page;

    PageFixture()
    {
        page = std::make_unique<SettingsPage>(PageContext{db.get(), settings.get(), admin_user(*db)});
        page->resize(1366, 700);
        page->load_data();
    }
};

} // namespace

class TestSettingsMobile : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        prompter::clear();
        prompter::set_non_interactive(true);
    }
    // Closing the page does not stop the server, so it is stopped here after each test, including
    // one that failed halfway.
    void cleanup() { mobile_server::stop_current(); }

    void start_show_and_stop()
    {
        PageFixture f;
        const int port = free_port();
        f.page->mobile_port_field()->setValue(port);
        // The blanks are deliberate: the sign-in below uses "vitrine-42" without them, so the page
        // must trim what was typed.
        f.page->mobile_password_field()->setText(QStringLiteral("  vitrine-42 "));
        f.page->mobile_start_button()->click();
        QVERIFY2(prompter::shown().isEmpty(), qPrintable(prompter::shown().value(0).text));
        MobileServer* server = mobile_server::current();
        QVERIFY(server && server->is_running());
        QCOMPARE(server->port(), port);

        const QString status = f.page->mobile_status()->text();
        QVERIFY(status.startsWith(QStringLiteral("Serveur mobile actif. Depuis votre téléphone (même Wi-Fi) :\nhttp://")));
        const QString url = f.page->mobile_url();
        QVERIFY(url.endsWith(QLatin1Char(':') + QString::number(port)));
        QVERIFY(status.contains(url));
        // A computer may have several network addresses; each must be listed, not only the one in
        // the QR code.
        for (const QString& a : mobile_server::lan_addresses())
            QVERIFY(status.contains(QStringLiteral("http://%1:%2").arg(a).arg(port)));

        // The QR code a phone scans reads as the address shown first.
        QVERIFY(f.page->mobile_qr()->isVisibleTo(f.page.get()));
        QTemporaryDir dir;
        const QString png = dir.filePath(QStringLiteral("qr.png"));
        // The picture goes through a file because zbarimg reads images from disk. With --raw it
        // prints the content alone, without the code type in front, and trimming removes the final
        // newline.
        QVERIFY(f.page->mobile_qr()->pixmap().save(png));
        QProcess zbar;
        zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), png});
        QVERIFY(zbar.waitForFinished(20000));
        QCOMPARE(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), url);

        QCOMPARE(journal(*f.db, QStringLiteral("MOBILE_START")), QStringLiteral("port=%1").arg(port));
        QCOMPARE(login_status(port, QStringLiteral("vitrine-42")), 303);
        QCOMPARE(login_status(port, QStringLiteral("autre")), 200);

        // A second start keeps the running server (and the phones' sessions).
        const QString token = server->session_token();
        // The new password typed here must have no effect while the server runs: the session token
        // stays the same, and the first password is still accepted further down.
        f.page->mobile_password_field()->setText(QStringLiteral("nouveau-mot"));
        f.page->mobile_start_button()->click();
        QCOMPARE(mobile_server::current()->session_token(), token);
        QCOMPARE(journal(*f.db, QStringLiteral("MOBILE_START")), QStringLiteral("port=%1").arg(port));

        // The server outlives the page that started it.
        f.page.reset();
        QCOMPARE(login_status(port, QStringLiteral("vitrine-42")), 303);
        // A page built while the server is already running must show it as active as soon as it
        // loads.
        f.page = std::make_unique<SettingsPage>(PageContext{f.db.get(), f.settings.get(), admin_user(*f.db)});
        f.page->load_data();
        QVERIFY(f.page->mobile_status()->text().startsWith(QStringLiteral("Serveur mobile actif.")));

        f.page->mobile_stop_button()->click();
        QVERIFY(!mobile_server::current());
        QCOMPARE(f.page->mobile_status()->text(), QStringLiteral("Serveur mobile : arrêté."));
        // The page is never shown in this test, so isVisible() would be false in any case;
        // isVisibleTo() tells whether the code would appear if the page were.
        QVERIFY(!f.page->mobile_qr()->isVisibleTo(f.page.get()));
        QCOMPARE(f.db->scalar(QStringLiteral("SELECT COUNT(*) FROM activity_log WHERE action = 'MOBILE_STOP'")).toInt(), 1);
        // Nothing listens on the port any more, so curl gets no answer and the status is 0.
        QCOMPARE(login_status(port, QStringLiteral("vitrine-42")), 0);
        // Stopping again writes nothing.
        f.page->mobile_stop_button()->click();
        QCOMPARE(f.db->scalar(QStringLiteral("SELECT COUNT(*) FROM activity_log WHERE action = 'MOBILE_STOP'")).toInt(), 1);
    }

    void cloud_button_opens_the_backup_dialog()
    {
        PageFixture f;
        QString title;
        bool backup_dialog = false;
        // The click below does not return while the modal dialog is open. The timer is set
        // beforehand so that it fires inside the dialog's own event loop, where it notes the title
        // and type and then closes the dialog. Without it the test would hang.
        QTimer::singleShot(0, [&] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                title = modal->windowTitle();
                backup_dialog = qobject_cast<BackupSettingsDialog*>(modal) != nullptr;
                if (auto* d = qobject_cast<QDialog*>(modal))
                    d->done(QDialog::Rejected);
            }
        });
        f.page->backup_button()->click();
        QVERIFY(backup_dialog);
        QCOMPARE(title, QStringLiteral("Sauvegarde Cloud Chiffrée"));
        QVERIFY(prompter::shown().isEmpty());
    }

    void port_in_use_is_reported()
    {
        PageFixture f;
        // Keeps listening until the test ends, so both attempts to start the server meet an
        // occupied port.
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::Any, 0));
        f.page->mobile_port_field()->setValue(other.serverPort());
        f.page->mobile_password_field()->setText(QStringLiteral("vitrine-42"));
        f.page->mobile_start_button()->click();
        QVERIFY(!mobile_server::current());
        QCOMPARE(prompter::shown().size(), 1);
        QCOMPARE(prompter::shown().first().title, QStringLiteral("Erreur démarrage"));
        QVERIFY(prompter::shown().first().text.startsWith(QStringLiteral("Impossible de démarrer le serveur mobile :\n")));
        QVERIFY(prompter::shown().first().text.contains(QString::number(other.serverPort())));
        QCOMPARE(f.page->mobile_status()->text(), QStringLiteral("Serveur mobile : arrêté."));
        // A failed start must not be journalled as a start.
        QCOMPARE(journal(*f.db, QStringLiteral("MOBILE_START")), QString());
        // In Arabic the whole message is translated, the port kept.
        prompter::clear();
        i18n::set_language(QStringLiteral("ar"));
        f.page->mobile_start_button()->click();
        // The language is global, so it is put back before the comparisons: a failing QCOMPARE
        // leaves the function at once and later tests would run in Arabic.
        i18n::set_language(QStringLiteral("fr"));
        QCOMPARE(prompter::shown().size(), 1);
        QCOMPARE(prompter::shown().first().text,
                 QStringLiteral("تعذّر تشغيل خادم الهاتف :\nالمنفذ %1 مستعمل من طرف برنامج آخر : اختاروا منفذًا آخر.")
                     .arg(other.serverPort()));
        // The port field cannot go below 1024.
        f.page->mobile_port_field()->setValue(80);
        QCOMPARE(f.page->mobile_port_field()->value(), 1024);
    }
};

QTEST_MAIN(TestSettingsMobile)
#include "test_settings_mobile.moc"
