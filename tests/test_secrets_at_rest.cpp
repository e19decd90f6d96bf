// Every secret set through the settings page (mobile password, headquarters token, backup
// passphrase) is absent, byte for byte, from every place the data goes: the database file, its
// write-ahead log, a local copy, a cloud backup's plain text, and the synchronisation outbox.
#include "core/backup.h"
#include "core/installation.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "database/database.h"
#include "services/cloud_backup.h"
#include "services/hq_link.h"
#include "services/mobile_server.h"
#include "support/fake_hq.h"
#include "support/fake_vendor.h"
#include "support/fixture.h"
#include "ui/pages/backup_dialog.h"
#include "ui/pages/settings_page.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

using namespace testsupport;

namespace {

// A file that cannot be opened yields empty bytes, in which no secret can be found. The search
// loop at the end of the test therefore requires each place to hold something before its search
// counts.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestSecretsAtRest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // Messages recorded earlier are dropped, so a failed start below prints its own message
        // through shown().value(0).
        prompter::clear();
        prompter::set_non_interactive(true);
    }
    // Runs even when an assertion has ended the test early, so the program-wide server does not
    // stay up after a failure.
    void cleanup() { mobile_server::stop_current(); }

    void no_secret_leaves_in_clear()
    {
        const QString key = QStringLiteral("INST-SECRETS-01");
        // É takes two bytes in UTF-8 but one 16-bit unit in UTF-16, so the two encoded forms
        // searched for at the end differ by more than interleaved zero bytes.
        const QString mobile = QStringLiteral("Mobile-Zq8x-ÉCRAN");
        const QString token = QStringLiteral("HqTok-4c1d9e7a-b2f0");
        const QString phrase = QStringLiteral("Phrase-Yw3-sûre-au-coffre");
        FakeVendor vendor;
        FakeHq hq(token);
        TempHome home;
        installation::write(key, vendor.base_url());
        auto db = fresh_database(home);
        // Keep the log: what would still be in it must not hold the secrets either.
        db->execute(QStringLiteral("PRAGMA wal_autocheckpoint=0"));
        SettingsManager settings(*db);
        SettingsPage page(PageContext{db.get(), &settings, admin_user(*db)});
        page.load_data();

        // Listening on port 0 makes the system pick a free port. The probe must be closed before
        // the page starts its own server on that number, or the port would still be taken.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::Any, 0));
        const int port = probe.serverPort();
        probe.close();
        page.mobile_port_field()->setValue(port);
        page.mobile_password_field()->setText(mobile);
        page.mobile_start_button()->click();
        QVERIFY2(mobile_server::current(), qPrintable(prompter::shown().value(0).text));

        page.sync_url_field()->setText(hq.base_url());
        page.sync_token_field()->setText(token);
        // One spy serves both clicks: wait() succeeds only if a new signal arrives during the
        // wait, so the emission left by the connection test cannot satisfy the wait for the
        // synchronisation.
        QSignalSpy tested(&page, &SettingsPage::sync_finished);
        page.test_button()->click();
        QVERIFY(tested.wait(20000));
        QVERIFY2(page.sync_status()->text().startsWith(QStringLiteral("✓")), qPrintable(page.sync_status()->text()));
        // Something for the outbox to carry, pushed as headquarters receives it.
        db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Client du jour')"));
        page.sync_button()->click();
        QVERIFY(tested.wait(20000));
        QVERIFY2(page.sync_status()->text().startsWith(QStringLiteral("✓ Sync terminée")),
                 qPrintable(page.sync_status()->text()));

        BackupSettingsDialog dialog(*db);
        dialog.passphrase_field()->setText(phrase);
        // The passphrase is saved before the backup is asked for; the backup button must be
        // enabled once that is done.
        dialog.save_button()->click();
        QVERIFY(dialog.backup_button()->isEnabled());
        QSignalSpy done(&dialog, &BackupSettingsDialog::work_finished);
        dialog.backup_button()->click();
        QVERIFY(done.wait(120000));
        QVERIFY2(dialog.status_label()->text().startsWith(QStringLiteral("✅")), qPrintable(dialog.status_label()->text()));

        // Each secret is there to be read back, so the search below looks for something real.
        QCOMPARE(secrets::read_setting(*db, QStringLiteral("mobile_password")).value, mobile);
        QCOMPARE(secrets::read_setting(*db, QStringLiteral("pharmacy_backup_passphrase")).value, phrase);
        QCOMPARE(hq_link::read(*db).token, token);

        // Made after all three secrets were stored, so the copy is taken from a database that has
        // had each of them written to it.
        const QString copy = backup::create_backup(db->db_path());
        const QByteArray blob = vendor.backups(key).first().blob;
        QMap<QString, QByteArray> places;
        places.insert(QStringLiteral("database"), read_all(db->db_path()));
        // SQLite removes this file when the last connection closes normally, so it has to be read
        // while db is still open.
        places.insert(QStringLiteral("write-ahead log"), read_all(db->db_path() + QStringLiteral("-wal")));
        places.insert(QStringLiteral("local copy"), read_all(copy));
        places.insert(QStringLiteral("cloud backup"),
                      cloud_backup::parse_blob(blob, cloud_backup::derive_key(phrase, key)).database);
        QByteArray outbox;
        // Takes every column of every queued row, then what headquarters received, so both ends of
        // the synchronisation are searched. The newline keeps neighbouring values from running
        // together.
        for (const Row& r : db->fetchall(QStringLiteral("SELECT * FROM sync_outbox")))
            for (const QVariant& v : r.values())
                outbox += v.toString().toUtf8() + '\n';
        for (const nlohmann::json& change : hq.pushed())
            outbox += QByteArray::fromStdString(change.dump()) + '\n';
        places.insert(QStringLiteral("outbox and what it sent"), outbox);
        QVERIFY(places.value(QStringLiteral("write-ahead log")).size() > 0);
        // The client's name is a control: finding it here and in the decrypted backup proves that
        // these buffers carry real rows, so a secret's absence from them means something.
        QVERIFY(outbox.contains("Client du jour"));
        QVERIFY(places.value(QStringLiteral("cloud backup")).contains("Client du jour"));

        for (auto it = places.cbegin(); it != places.cend(); ++it) {
            QVERIFY2(it.value().size() > 0, qPrintable(it.key()));
            // Each secret is searched for as UTF-8 and as the raw UTF-16 that QString holds in
            // memory. size() counts 16-bit units, hence the doubling: the mobile password has 17
            // units, so 34 bytes in UTF-16 against 18 in UTF-8.
            for (const QString& secret : {mobile, token, phrase})
                QVERIFY2(!it.value().contains(secret.toUtf8()) &&
                             !it.value().contains(QByteArray(reinterpret_cast<const char*>(secret.utf16()),
                                                             secret.size() * 2)),
                         qPrintable(it.key() + QStringLiteral(" holds a secret in clear")));
        }
    }
};

QTEST_MAIN(TestSecretsAtRest)
#include "test_secrets_at_rest.moc"
