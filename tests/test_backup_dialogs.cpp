// The cloud-backup dialogs and the administration tool's backup and restore, against the fake
// vendor service: the passphrase rules, a round trip through the dialogs, file backups restored
// by the other path, and refusals that leave the live database byte for byte as it was.
#include "core/crypto.h"
#include "core/i18n.h"
#include "core/installation.h"
#include "core/instance_lock.h"
#include "core/secrets.h"
#include "database/database.h"
#include "services/cloud_backup.h"
#include "support/fake_vendor.h"
#include "support/fixture.h"
#include "ui/app.h"
#include "ui/pages/backup_dialog.h"
#include "ui/prompter.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

using namespace testsupport;

namespace {

// Written as the installation key by Setup. It is also an input to derive_key together with the
// passphrase, and the name under which the fake vendor files the backups.
const QString KEY = QStringLiteral("INST-7F3A-22B9");
const QString PHRASE = QStringLiteral("trèfle à quatre feuilles");

struct Result {
    int code = -1;
    QString out;
    QString err;
};

// Runs the real administration tool as a separate process and returns its exit code and both
// outputs. The tool reads the passphrase of a restore from standard input, so callers pass the
// phrase as input with a line end; a crash gives -1.
Result run_admin(const TempHome& home, const QStringList& args, const QByteArray& input = {})
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Points the tool at the test's temporary home, so that it works on the same database and
    // installation key as the test.
    env.insert(QStringLiteral("APOTHIX_HOME"), home.path());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(APOTHIX_BIN_DIR "/apothix-admin"), args);
    p.write(input);
    // Without this end of input, a tool waiting for a passphrase that was not given would hang
    // until the timeout.
    p.closeWriteChannel();
    // Blocks without running this thread's event loop, so the fake vendor must be able to answer
    // the tool without it.
    p.waitForFinished(120000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

// The live database as files: the main file and its write-ahead log.
QByteArray files_digest(const QString& db_path)
{
    // Each file adds its suffix and its SHA-256, or "none" when it cannot be opened, so a log that
    // appears or disappears changes the result as surely as a changed byte does.
    QByteArray all;
    for (const QString& suffix : {QString(), QStringLiteral("-wal")}) {
        QFile f(db_path + suffix);
        all += suffix.toUtf8() + ':' + (f.open(QIODevice::ReadOnly) ? crypto::sha256(f.readAll()).toHex() : "none");
    }
    return all;
}

// A fake vendor, a temporary home with an installation key, and a database with one client.
// Members are destroyed in reverse order, so the database goes before the folder it lives in and
// the vendor goes last.
struct Setup {
    FakeVendor vendor;
    TempHome home;
    std::unique_ptr<Database> db;

    Setup()
    {
        installation::write(KEY, vendor.base_url());
        db = fresh_database(home);
        // This client is in each backup made from here on; a row added after a backup must vanish
        // when that backup is restored.
        db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Avant la sauvegarde')"));
    }
    int clients(const QString& nom)
    {
        return db->scalar(QStringLiteral("SELECT COUNT(*) FROM clients WHERE nom = ?"), {nom}).toInt();
    }
};

// Call it straight after the click, before events are processed: the spy only sees signals sent
// once it exists. The end of the work arrives while wait() runs the event loop, and false means
// that 120 seconds went by. The signal is given by name so that both dialog classes fit.
bool wait_done(QObject* dialog)
{
    QSignalSpy spy(dialog, SIGNAL(work_finished()));
    return spy.wait(120000);
}

QString last_title()
{
    return prompter::shown().isEmpty() ? QString() : prompter::shown().last().title;
}

} // namespace

class TestBackupDialogs : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before each test and before each data row. The prompter and the restart
    // request belong to the process, so a restore in one test would otherwise leave its messages
    // and its request to the next.
    void init()
    {
        prompter::clear();
        prompter::set_non_interactive(true);
        entry::forget_restart_request();
    }

    void passphrase_rules()
    {
        Setup s;
        BackupSettingsDialog d(*s.db);
        QVERIFY(d.passphrase_field()->text().isEmpty());
        QCOMPARE(d.passphrase_field()->echoMode(), QLineEdit::Password);
        // The text is readable only between pressed and released, so the two signals are sent one
        // by one instead of a click.
        emit d.reveal_button()->pressed();
        QCOMPARE(d.passphrase_field()->echoMode(), QLineEdit::Normal);
        emit d.reveal_button()->released();
        QCOMPARE(d.passphrase_field()->echoMode(), QLineEdit::Password);
        QCOMPARE(d.last_label()->text(), QStringLiteral("📅 Aucune sauvegarde encore effectuée."));

        // Seven characters, the space included, are still too short, and nothing may be stored.
        d.passphrase_field()->setText(QStringLiteral("7 carac"));
        d.save_button()->click();
        QCOMPARE(last_title(), QStringLiteral("Trop court"));
        QCOMPARE(secrets::read_setting(*s.db, QStringLiteral("pharmacy_backup_passphrase")).status,
                 secrets::Status::Empty);
        // The field still holds the refused phrase, so the backup stops before any request is
        // sent.
        d.backup_button()->click();
        QCOMPARE(last_title(), QStringLiteral("Phrase requise"));
        QVERIFY(!d.busy());
        QVERIFY(s.vendor.requests().isEmpty());

        d.passphrase_field()->setText(PHRASE);
        d.save_button()->click();
        QCOMPARE(last_title(), QStringLiteral("Enregistré"));
        const QString raw =
            s.db->scalar(QStringLiteral("SELECT value FROM app_settings WHERE key = 'pharmacy_backup_passphrase'")).toString();
        QVERIFY(secrets::is_protected(raw));
        QVERIFY(!raw.contains(QStringLiteral("trèfle")));

        // A phrase typed but not saved is the one used; the stored one stays.
        BackupSettingsDialog again(*s.db);
        QCOMPARE(again.passphrase_field()->text(), PHRASE);
        again.passphrase_field()->setText(QStringLiteral("une autre phrase"));
        again.backup_button()->click();
        QVERIFY(again.busy());
        QVERIFY(!again.backup_button()->isEnabled());
        QVERIFY(!again.save_button()->isEnabled());
        QVERIFY(wait_done(&again));
        QVERIFY2(again.status_label()->text().startsWith(QStringLiteral("✅ Sauvegarde #")),
                 qPrintable(again.status_label()->text()));
        QCOMPARE(secrets::read_setting(*s.db, QStringLiteral("pharmacy_backup_passphrase")).value, PHRASE);
        // The blob itself proves which phrase was used: the stored one must fail to open it and
        // the typed one must give a database.
        const QByteArray blob = s.vendor.backups(KEY).first().blob;
        QVERIFY_THROWS_EXCEPTION(BackupDecryptError, cloud_backup::parse_blob(blob, cloud_backup::derive_key(PHRASE, KEY)));
        QVERIFY(!cloud_backup::parse_blob(blob, cloud_backup::derive_key(QStringLiteral("une autre phrase"), KEY))
                     .database.isEmpty());
    }

    void progress_is_translated_data()
    {
        QTest::addColumn<bool>("to_file");
        QTest::newRow("to the vendor service") << false;
        QTest::newRow("to a file") << true;
    }

    // In Arabic every step the dialog shows is Arabic, the size step with its figure.
    void progress_is_translated()
    {
        QFETCH(bool, to_file);
        Setup s;
        QTemporaryDir dir;
        i18n::set_language(QStringLiteral("ar"));
        // The language is shared by the whole process; the guard puts French back even when a
        // failed check leaves the function early.
        const auto french = qScopeGuard([] { i18n::set_language(QStringLiteral("fr")); });
        BackupSettingsDialog d(*s.db);
        d.passphrase_field()->setText(PHRASE);
        d.save_button()->click();
        QStringList shown;
        // Queued after the dialog's own handler of the same step, so the status is already set.
        connect(&d, &BackupSettingsDialog::progress, &d, [&] { shown << d.status_label()->text(); });
        if (to_file) {
            prompter::set_next_file_name(dir.filePath(QStringLiteral("copie.axbk")));
            d.file_button()->click();
        } else {
            d.backup_button()->click();
        }
        QVERIFY(wait_done(&d));
        QCoreApplication::processEvents();
        QCOMPARE(shown.size(), 4);
        // The third step carries a figure, for instance (120 كيلوبايت); a missing number or a
        // French unit fails.
        static const QRegularExpression size_step(QStringLiteral("\\(\\d+ كيلوبايت\\)"));
        QVERIFY2(size_step.match(shown.at(2)).hasMatch(), qPrintable(shown.at(2)));
        // Two Latin letters in a row mark an untranslated word, such as KB; digits, signs and a
        // single letter pass.
        static const QRegularExpression latin_word(QStringLiteral("\\p{Latin}{2,}"));
        for (const QString& text : shown)
            QVERIFY2(!latin_word.match(text).hasMatch(), qPrintable(text));
    }

    // Backs up, adds a client, and then takes the restore through several endings: nothing
    // selected, prompt cancelled, confirmation refused, wrong phrase and at last success. Only the
    // last may change the database, and the added client shows whether it did.
    void round_trip_through_the_dialogs()
    {
        Setup s;
        BackupSettingsDialog d(*s.db);
        d.passphrase_field()->setText(PHRASE);
        d.save_button()->click();
        QSignalSpy steps(&d, &BackupSettingsDialog::progress);
        d.backup_button()->click();
        QVERIFY(wait_done(&d));
        const QString status = d.status_label()->text();
        QVERIFY2(status.startsWith(QStringLiteral("✅ Sauvegarde #1 envoyée — ")), qPrintable(status));
        QVERIFY(status.contains(QStringLiteral(" KB chiffrés. <br><small>SHA256: ")));
        QCOMPARE(steps.count(), 4);
        QCOMPARE(steps.at(3).at(0).toString(), QStringLiteral("Sauvegarde réussie ✓"));
        const QString last =
            s.db->scalar(QStringLiteral("SELECT value FROM app_settings WHERE key = 'pharmacy_backup_last_done'")).toString();
        QCOMPARE(last.size(), 16);
        QVERIFY(d.last_label()->text().contains(last));
        QCOMPARE(s.vendor.backups(KEY).size(), 1);

        s.db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Après la sauvegarde')"));
        RestoreDialog r(*s.db);
        // The list is fetched after the dialog is built, so the row count is polled instead of
        // read once.
        QTRY_COMPARE(r.table()->rowCount(), 1);
        QCOMPARE(r.status_label()->text(), QStringLiteral("📊 1 sauvegardes disponibles (rétention: 14 plus récentes)."));
        QCOMPARE(r.table()->item(0, 4)->text(), QStringLiteral("1"));

        // Nothing selected; then cancelled prompt and a "No": nothing happens.
        r.restore_button()->click();
        QCOMPARE(last_title(), QStringLiteral("Sélection"));
        r.table()->selectRow(0);
        // False stands for a cancelled prompt. The next try gives the right phrase but refuses the
        // confirmation.
        prompter::set_next_text(QString(), false);
        r.restore_button()->click();
        prompter::set_next_text(PHRASE);
        prompter::set_next_answer(false);
        r.restore_button()->click();
        QVERIFY(!r.busy());
        QCOMPARE(s.clients(QStringLiteral("Après la sauvegarde")), 1);

        // A wrong passphrase leaves the live files exactly as they were.
        const QByteArray before = files_digest(s.db->db_path());
        // The digest above was taken after the last write, so any difference comes from this
        // attempt, which gets past both prompts and fails at decryption.
        prompter::set_next_text(QStringLiteral("pas la bonne"));
        prompter::set_next_answer(true);
        r.restore_button()->click();
        QVERIFY(wait_done(&r));
        QCOMPARE(r.status_label()->text(), QStringLiteral("❌ Phrase de chiffrement incorrecte ou sauvegarde altérée."));
        QCOMPARE(files_digest(s.db->db_path()), before);
        QVERIFY(!entry::restart_requested());

        prompter::clear();
        prompter::set_next_text(PHRASE);
        prompter::set_next_answer(true);
        r.restore_button()->click();
        QVERIFY(r.busy());
        QVERIFY(wait_done(&r));
        QCOMPARE(last_title(), QStringLiteral("Restauration réussie"));
        const QString text = prompter::shown().last().text;
        QVERIFY2(text.contains(QStringLiteral("Ancienne base sauvegardée à:\n")), qPrintable(text));
        // Index 2 is the third line of the message, where the path of the set-aside database
        // stands, after the line ending in "à:".
        const QString kept = text.section(QLatin1Char('\n'), 2, 2);
        QVERIFY2(QFile::exists(kept), qPrintable(kept));
        QVERIFY(entry::restart_requested());
        QCOMPARE(r.result(), int(QDialog::Accepted));
        // The connections were closed: the same object now reads the restored file.
        QCOMPARE(s.clients(QStringLiteral("Après la sauvegarde")), 0);
        QCOMPARE(s.clients(QStringLiteral("Avant la sauvegarde")), 1);
        // The kept previous database still has the later row.
        Database old(kept, Database::Mode::ReadOnly);
        QCOMPARE(old.scalar(QStringLiteral("SELECT COUNT(*) FROM clients WHERE nom = 'Après la sauvegarde'")).toInt(), 1);
    }

    void listing_answers()
    {
        Setup s;
        {
            RestoreDialog r(*s.db);
            QTRY_VERIFY(r.status_label()->text().startsWith(QStringLiteral("📊")));
            QCOMPARE(r.table()->rowCount(), 0);
            QCOMPARE(r.status_label()->text(), QStringLiteral("📊 0 sauvegardes disponibles (rétention: 14 plus récentes)."));
        }
        // Set before the second dialog is built, as it asks for the list by itself. The detail
        // from the answer's body must end up in the message after the code.
        s.vendor.answer_status(410, R"({"detail": "Licence révoquée"})");
        RestoreDialog r(*s.db);
        QTRY_VERIFY(r.status_label()->text().startsWith(QStringLiteral("❌")));
        QCOMPARE(r.status_label()->text(), QStringLiteral("❌ Auth: 410: Licence révoquée"));
    }

    void file_backups_cross_paths()
    {
        Setup s;
        // With the phrase stored, the tool's backup needs no input, which is why run_admin gets
        // none.
        secrets::store_setting(*s.db, QStringLiteral("pharmacy_backup_passphrase"), PHRASE);
        QTemporaryDir dir;

        // The tool's file backup, restored through the dialog.
        const QString by_tool = dir.filePath(QStringLiteral("cle-usb.axbk"));
        const Result made = run_admin(s.home, {QStringLiteral("backup"), QStringLiteral("--file"), by_tool});
        QVERIFY2(made.code == 0, qPrintable(made.err));
        QVERIFY(made.out.contains(by_tool));
        QCOMPARE(QFile(by_tool).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());
        s.db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Après la sauvegarde')"));
        {
            RestoreDialog r(*s.db);
            prompter::set_next_file_name(by_tool);
            prompter::set_next_text(PHRASE);
            prompter::set_next_answer(true);
            r.file_button()->click();
            QVERIFY(wait_done(&r));
            QCOMPARE(last_title(), QStringLiteral("Restauration réussie"));
        }
        QCOMPARE(s.clients(QStringLiteral("Après la sauvegarde")), 0);
        QCOMPARE(s.clients(QStringLiteral("Avant la sauvegarde")), 1);

        // The dialog's file backup, restored by the tool.
        s.db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Dans le fichier')"));
        const QString by_dialog = dir.filePath(QStringLiteral("poste.axbk"));
        {
            BackupSettingsDialog d(*s.db);
            prompter::set_next_file_name(by_dialog);
            // No phrase is typed here: it was stored before the first backup, so the restored
            // database brought it back.
            d.file_button()->click();
            QVERIFY(wait_done(&d));
            QVERIFY2(d.status_label()->text().startsWith(QStringLiteral("✅ Sauvegarde chiffrée écrite dans ")),
                     qPrintable(d.status_label()->text()));
        }
        s.db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Après le fichier')"));
        // The tool replaces the database from another process, so the connections held here have
        // to go first; the next count opens new ones on the restored file.
        s.db->close_all_connections();
        const Result restored =
            run_admin(s.home, {QStringLiteral("restore"), QStringLiteral("--file"), by_dialog}, PHRASE.toUtf8() + "\n");
        QVERIFY2(restored.code == 0, qPrintable(restored.err));
        QVERIFY(restored.out.contains(QStringLiteral("Ancienne base gardée : ")));
        QCOMPARE(s.clients(QStringLiteral("Dans le fichier")), 1);
        QCOMPARE(s.clients(QStringLiteral("Après le fichier")), 0);
    }

    // Walks the tool through refusals and successes. Exit code 1 means it understood the command
    // but did not carry it out; 2, tested further down, is for a command line it cannot use.
    void tool_cloud_backup_and_refusals()
    {
        Setup s;
        // No stored passphrase: nothing sent.
        Result r = run_admin(s.home, {QStringLiteral("backup"), QStringLiteral("--cloud")});
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains(QStringLiteral("phrase")));
        QVERIFY(s.vendor.requests().isEmpty());

        secrets::store_setting(*s.db, QStringLiteral("pharmacy_backup_passphrase"), PHRASE);
        r = run_admin(s.home, {QStringLiteral("backup"), QStringLiteral("--cloud")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY(r.out.startsWith(QStringLiteral("Sauvegarde #1 envoyée")));
        QCOMPARE(s.vendor.backups(KEY).size(), 1);
        QVERIFY(!s.db->scalar(QStringLiteral("SELECT value FROM app_settings WHERE key = 'pharmacy_backup_last_done'"))
                     .toString()
                     .isEmpty());

        s.db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Après la sauvegarde')"));
        s.db->close_all_connections();
        // Taken after closing, when the log has been written into the main file; otherwise a later
        // close could change the files by itself.
        const QByteArray before = files_digest(s.db->db_path());
        // Refused while the program holds the database; then a wrong passphrase; nothing touched.
        {
            // A shared lock stands in for the running program. It ends with this block, so the
            // next refusal can only come from the phrase.
            DatabaseLock program(s.db->db_path(), DatabaseLock::Mode::Shared);
            QVERIFY(program.held());
            r = run_admin(s.home, {QStringLiteral("restore"), QStringLiteral("--cloud"), QStringLiteral("1")},
                          PHRASE.toUtf8() + "\n");
            QCOMPARE(r.code, 1);
            QVERIFY2(r.err.contains(QStringLiteral("fermez-le")), qPrintable(r.err));
        }
        r = run_admin(s.home, {QStringLiteral("restore"), QStringLiteral("--cloud"), QStringLiteral("1")}, "mauvaise\n");
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains(QStringLiteral("Phrase de chiffrement incorrecte ou sauvegarde altérée.")));
        QCOMPARE(files_digest(s.db->db_path()), before);

        // A Windows line end after the phrase must be cut off too; a \r kept as part of it would
        // derive another key.
        r = run_admin(s.home, {QStringLiteral("restore"), QStringLiteral("--cloud"), QStringLiteral("1")},
                      PHRASE.toUtf8() + "\r\n");
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(s.clients(QStringLiteral("Après la sauvegarde")), 0);
        // While the tool restores, the program cannot take the database.
        DatabaseLock tool(s.db->db_path(), DatabaseLock::Mode::Exclusive);
        QVERIFY(tool.held());
        QVERIFY(!DatabaseLock(s.db->db_path(), DatabaseLock::Mode::Shared).held());
    }

    void foreign_and_truncated_files_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        // The right opening bytes but only 76 in all, too few for a backup.
        QTest::newRow("truncated") << QByteArray("AXBKv1") + QByteArray(70, '\0')
                                   << QStringLiteral("Sauvegarde corrompue (trop courte).");
        QTest::newRow("not ours") << QByteArray(4096, 'Z') << QStringLiteral("Format de sauvegarde non reconnu.");
        // The 15 characters of the header and 4081 zeros make 4096 bytes: long enough, but a plain
        // database is not a backup.
        QTest::newRow("a bare database") << QByteArray("SQLite format 3") + QByteArray(4081, '\0')
                                         << QStringLiteral("Format de sauvegarde non reconnu.");
        // Empty means that the test builds the bytes itself, since they need a real backup.
        QTest::newRow("cut in the token") << QByteArray() << QStringLiteral("Phrase de chiffrement incorrecte ou sauvegarde altérée.");
    }
    void foreign_and_truncated_files()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        Setup s;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("sauvegarde.axbk"));
        if (bytes.isEmpty()) {
            // A real backup cut short by a full USB stick.
            const QByteArray blob = cloud_backup::make_blob(s.db->db_path(), cloud_backup::derive_key(PHRASE, KEY));
            bytes = blob.left(blob.size() - 100);
        }
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        s.db->close_all_connections();
        const QByteArray before = files_digest(s.db->db_path());
        // The right phrase is given to the tool and then to the dialog, so the file alone is at
        // fault; both must give the same message.
        const Result r = run_admin(s.home, {QStringLiteral("restore"), QStringLiteral("--file"), path}, PHRASE.toUtf8() + "\n");
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(message), qPrintable(r.err));
        RestoreDialog d(*s.db);
        prompter::set_next_file_name(path);
        prompter::set_next_text(PHRASE);
        prompter::set_next_answer(true);
        d.file_button()->click();
        QVERIFY(wait_done(&d));
        QCOMPARE(d.status_label()->text(), QStringLiteral("❌ ") + message.toHtmlEscaped());
        QCOMPARE(files_digest(s.db->db_path()), before);
        QVERIFY(!entry::restart_requested());
    }

    void program_waits_for_a_tool_restore()
    {
        TempHome home;
        auto db = fresh_database(home);
        DatabaseLock tool(db->db_path(), DatabaseLock::Mode::Exclusive);
        QVERIFY(tool.held());
        // With the exclusive lock taken, run() does not block until it is free: it shows a message
        // and returns 1.
        QCOMPARE(entry::run(), 1);
        QVERIFY(!prompter::shown().isEmpty());
        QVERIFY(prompter::shown().last().text.contains(QStringLiteral("restauration")));
    }

    void without_installation_key()
    {
        TempHome home;
        auto db = fresh_database(home);
        BackupSettingsDialog d(*db);
        QVERIFY(!d.backup_button()->isEnabled());
        QVERIFY(d.status_label()->text().contains(QStringLiteral("clé d'installation")));
        RestoreDialog r(*db);
        QTRY_VERIFY(r.status_label()->text().contains(QStringLiteral("clé d'installation")));
        QCOMPARE(run_admin(home, {QStringLiteral("backup"), QStringLiteral("--cloud")}).code, 1);
        // Neither --file nor --cloud, and then a backup number that is not one: both are faults of
        // the command line, hence 2 instead of the 1 above.
        QCOMPARE(run_admin(home, {QStringLiteral("backup")}).code, 2);
        QCOMPARE(run_admin(home, {QStringLiteral("restore"), QStringLiteral("--cloud"), QStringLiteral("x")}).code, 2);
    }
};

// The dialogs are widgets and need the QApplication that this macro creates.
QTEST_MAIN(TestBackupDialogs)
#include "test_backup_dialogs.moc"
