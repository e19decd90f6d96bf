// The settings page: saving all or nothing, numbering never rewound, the language note, the
// mobile password protected at rest, the HQ link buttons, reset, and the role check.
#include "core/i18n.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "database/database.h"
#include "services/hq_link.h"
#include "services/invoice_numbering.h"
#include "services/mobile_server.h"
#include "services/roles.h"
#include "services/sync_client.h"
#include "support/fake_hq.h"
#include "support/fixture.h"
#include "ui/pages/settings_page.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>
#include <atomic>
#include <thread>

using namespace testsupport;

namespace {

QString stored(Database& db, const QString& key)
{
    const auto row = db.fetchone(QStringLiteral("SELECT value FROM app_settings WHERE key = ?"), {key});
    return row ? (*row)[0].toString() : QStringLiteral("<none>");
}

// The order of the members matters: the database is opened in the temporary home, the settings
// manager is built on the database, and the page receives plain pointers to both. Members are
// destroyed in reverse order, so the page goes first, while what it points to still exists.
struct PageFixture {
    TempHome home;
    std::unique_ptr<Database> db = fresh_database(home);
    std::unique_ptr<SettingsManager> settings = std::make_unique<SettingsManager>(*db);
    QVariantMap admin = admin_user(*db);
    std::unique_ptr<SettingsPage> page;

    PageFixture()
    {
        page = std::make_unique<SettingsPage>(PageContext{db.get(), settings.get(), admin});
        page->resize(1366, 700);
        page->load_data();
    }
    // The cast gives null when the key's field is of another widget class. The cases use the
    // result without checking it, so a text key must go through text() and a numeric one through
    // number().
    ModernLineEdit* text(const char* key) const { return qobject_cast<ModernLineEdit*>(page->field(QString::fromLatin1(key))); }
    ModernSpinBox* number(const char* key) const { return qobject_cast<ModernSpinBox*>(page->field(QString::fromLatin1(key))); }
};

} // namespace

class TestSettingsPage : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this before each case and each data row. The recorded messages and the language
    // are shared by the whole process, so both are put back to a known state; the texts expected
    // below are the French ones.
    void init()
    {
        prompter::clear();
        prompter::set_non_interactive(true);
        i18n::set_language(QStringLiteral("fr"));
    }
    // A server started by a case does not outlive it.
    void cleanup() { mobile_server::stop_current(); }

    void fiscal_identifiers_data();
    void fiscal_identifiers();
    void save_stores_fields_and_says_when_language_changes();
    void numbering_is_never_rewound();
    void mobile_password_is_protected();
    void hq_buttons();
    void pending_changes_counted_up_to_a_cap_data();
    void pending_changes_counted_up_to_a_cap();
    void reset_restores_defaults();
    void worker_cannot_save();
};

// The title column holds the expected message and also tells the case whether the save went
// through. The refused rows break the rule of exactly 15 digits in different ways: one too few, a
// letter in the last place, one too many. Empty identifiers are accepted.
void TestSettingsPage::fiscal_identifiers_data()
{
    QTest::addColumn<QString>("nif");
    QTest::addColumn<QString>("nis");
    QTest::addColumn<QString>("title");
    QTest::newRow("both empty") << "" << "" << "Succès";
    QTest::newRow("both 15 digits") << "000016001234567" << "123456789012345" << "Succès";
    QTest::newRow("NIF of 14 digits") << "00001600123456" << "" << "NIF invalide";
    QTest::newRow("NIF with a letter") << "00001600123456A" << "" << "NIF invalide";
    QTest::newRow("NIS of 16 digits") << "" << "1234567890123456" << "NIS invalide";
}

// The name and the stock threshold are valid in every row and are changed along with the
// identifiers. If either one were found in the table after a refusal, the save would have written
// part of the form before checking the rest.
void TestSettingsPage::fiscal_identifiers()
{
    QFETCH(QString, nif);
    QFETCH(QString, nis);
    QFETCH(QString, title);
    PageFixture f;
    f.text("pharmacy_name")->setText(QStringLiteral("Pharmacie du Centre"));
    f.text("pharmacy_nif")->setText(nif);
    f.text("pharmacy_nis")->setText(nis);
    f.number("low_stock_threshold")->setValue(25);
    f.page->save_button()->click();
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(prompter::shown().first().title, title);
    const bool saved = title == QStringLiteral("Succès");
    // All or nothing: a refused identifier leaves every setting as it was.
    QCOMPARE(stored(*f.db, QStringLiteral("pharmacy_name")), saved ? QStringLiteral("Pharmacie du Centre") : QStringLiteral("<none>"));
    QCOMPARE(stored(*f.db, QStringLiteral("low_stock_threshold")), saved ? QStringLiteral("25") : QStringLiteral("<none>"));
    QCOMPARE(stored(*f.db, QStringLiteral("pharmacy_nif")), saved ? nif : QStringLiteral("<none>"));
    // The journal follows the same rule: an accepted save leaves its entry, a refused one leaves
    // none.
    QCOMPARE(journal(*f.db, QStringLiteral("SETTINGS")), saved ? QStringLiteral("Paramètres mis à jour") : QString());
}

void TestSettingsPage::save_stores_fields_and_says_when_language_changes()
{
    PageFixture f;
    QSignalSpy changed(f.page.get(), &Page::settings_changed);
    // A prefix made only of blanks counts as empty and falls back to "FAC", while the address only
    // loses its outer blanks. Both are checked in the table after the save.
    f.text("invoice_number_prefix")->setText(QStringLiteral("   "));
    f.text("pharmacy_address")->setText(QStringLiteral("  12 rue Didouche, Alger  "));
    f.number("font_size")->setValue(16);
    // The preview follows the spin box at once; this is checked before the save button is clicked,
    // so it cannot depend on saving.
    QCOMPARE(f.page->font_preview()->styleSheet(), QStringLiteral("font-size: 16px;"));
    f.page->save_button()->click();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(prompter::shown().first().text, QStringLiteral("Paramètres enregistrés!"));
    QCOMPARE(stored(*f.db, QStringLiteral("invoice_number_prefix")), QStringLiteral("FAC"));
    QCOMPARE(stored(*f.db, QStringLiteral("pharmacy_address")), QStringLiteral("12 rue Didouche, Alger"));
    QCOMPARE(stored(*f.db, QStringLiteral("font_size")), QStringLiteral("16"));
    // The manager shared with the page must give the new value too, not only the table.
    QCOMPARE(f.settings->get_int(QStringLiteral("font_size")), 16);

    // Choosing Arabic adds the restart note and applies the language.
    prompter::clear();
    auto* lang = f.page->language_box();
    // The entry is looked up by the language code it carries as data, not by the label shown to
    // the user.
    lang->setCurrentIndex(lang->findData(QStringLiteral("ar")));
    f.page->save_button()->click();
    QVERIFY2(prompter::shown().first().text.endsWith(
        QStringLiteral("\n\nLe changement de langue prendra effet après redémarrage de l'application.")),
        qPrintable(prompter::shown().first().text));
    QCOMPARE(stored(*f.db, QStringLiteral("ui_language")), QStringLiteral("ar"));
    QCOMPARE(i18n::get_language(), QStringLiteral("ar"));
    // The language belongs to the process, not to the fixture, so it would stay Arabic after the
    // page is gone.
    i18n::set_language(QStringLiteral("fr"));
}

void TestSettingsPage::numbering_is_never_rewound()
{
    PageFixture f;
    QCOMPARE(f.number("invoice_number_next")->value(), 1);
    // Invoices drawn on this or another workstation while the page is open.
    invoice_numbering::next_number(*f.db);
    // Numbers 1 and 2 are now taken and the stored counter is 3, while the open page still shows
    // the 1 it loaded. Saving an unrelated field must keep the 3; writing back the displayed 1
    // would hand out the same invoice numbers again.
    invoice_numbering::next_number(*f.db);
    f.text("pharmacy_phone")->setText(QStringLiteral("021 00 00 00"));
    f.page->save_button()->click();
    QCOMPARE(stored(*f.db, QStringLiteral("invoice_number_next")), QStringLiteral("3"));
    // The page shows the counter as it now is, and a typed number is stored as typed.
    f.page->load_data();
    QCOMPARE(f.number("invoice_number_next")->value(), 3);
    // 500 differs from the 3 just loaded, so this time the field counts as edited and its value
    // replaces the counter.
    f.number("invoice_number_next")->setValue(500);
    f.page->save_button()->click();
    QCOMPARE(stored(*f.db, QStringLiteral("invoice_number_next")), QStringLiteral("500"));
}

void TestSettingsPage::mobile_password_is_protected()
{
    PageFixture f;
    // The blanks around the password are dropped before it is stored: it reads back below as
    // "code-comptoir-77". Clicking the start button is enough to store both the password and the
    // port, without the save button.
    f.page->mobile_password_field()->setText(QStringLiteral("  code-comptoir-77  "));
    f.page->mobile_port_field()->setValue(8181);
    f.page->mobile_start_button()->click();
    // The raw row shows the form kept on disk; secrets::read_setting() then has to recover the
    // clear text from that same row.
    const QString raw = stored(*f.db, QStringLiteral("mobile_password"));
    QVERIFY(secrets::is_protected(raw));
    QVERIFY(!raw.contains(QStringLiteral("code-comptoir")));
    QCOMPARE(secrets::read_setting(*f.db, QStringLiteral("mobile_password")).value, QStringLiteral("code-comptoir-77"));
    QCOMPARE(stored(*f.db, QStringLiteral("mobile_port")), QStringLiteral("8181"));
    f.page->load_data();
    QCOMPARE(f.page->mobile_password_field()->text(), QStringLiteral("code-comptoir-77"));

    // An empty password is stored (erasing the previous one) and the start is refused.
    prompter::clear();
    f.page->mobile_password_field()->clear();
    f.page->mobile_start_button()->click();
    QCOMPARE(prompter::shown().first().title, QStringLiteral("Mot de passe requis"));
    QCOMPARE(secrets::read_setting(*f.db, QStringLiteral("mobile_password")).status, secrets::Status::Empty);
}

// One page goes through all the states in turn, and the steps depend on their order: the address
// stored by the first is what the refused one must leave in place, and the later pushes need the
// address and token entered for the successful test.
void TestSettingsPage::hq_buttons()
{
    PageFixture f;
    FakeHq hq;
    // An address without a token is stored (the token as nothing) and refused.
    f.page->sync_url_field()->setText(hq.base_url());
    f.page->test_button()->click();
    QCOMPARE(prompter::shown().first().title, QStringLiteral("Configuration incomplète"));
    QCOMPARE(hq_link::read(*f.db).url, hq.base_url());
    QVERIFY(hq_link::read(*f.db).token.isEmpty());

    // An address that is not https (nor this computer) is refused with the client's message.
    prompter::clear();
    f.page->sync_url_field()->setText(QStringLiteral("http://hq.exemple.dz"));
    f.page->sync_token_field()->setText(hq.token());
    f.page->test_button()->click();
    QCOMPARE(prompter::shown().first().title, QStringLiteral("Sync"));
    // The refused address was not stored; the link still holds the one from the previous step.
    QCOMPARE(hq_link::read(*f.db).url, hq.base_url());

    // The test runs off the interface thread and reports the pharmacy id.
    prompter::clear();
    f.page->sync_url_field()->setText(hq.base_url());
    // The spy has to exist before the click, or a quick answer could be missed. Its wait() runs
    // the event loop until the next emission, so the same spy serves the later pushes as well.
    QSignalSpy done(f.page.get(), &SettingsPage::sync_finished);
    f.page->test_button()->click();
    QVERIFY(done.wait(10000));
    QVERIFY2(f.page->sync_status()->text().startsWith(QStringLiteral("✓ Connexion OK — pharmacy_id reconnu : ")),
             qPrintable(f.page->sync_status()->text()));
    // The column must not hold the token in clear, not even inside a longer text.
    QVERIFY(!f.db->scalar(QStringLiteral("SELECT sync_token FROM pharmacies WHERE id = 1")).toString().contains(hq.token()));

    // Nothing pending: said at once, headquarters not contacted.
    f.db->execute(QStringLiteral("UPDATE sync_outbox SET sent_at = CURRENT_TIMESTAMP"));
    // Every outbox row has just been marked as sent, so the click has nothing to push and must
    // settle without starting a worker.
    f.page->sync_button()->click();
    QVERIFY2(!f.page->syncing(), qPrintable(f.page->sync_status()->text()));
    QCOMPARE(f.page->sync_status()->text(), QStringLiteral("Aucun changement en attente."));

    // Something pending: pushed on a worker, journalled.
    f.db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Client synchronisé')"));
    f.page->sync_button()->click();
    // No event loop has run since the click, so the push still counts as running whatever the
    // worker has done.
    QVERIFY(f.page->syncing());
    QVERIFY(done.wait(10000));
    QVERIFY2(f.page->sync_status()->text().startsWith(QStringLiteral("✓ Sync terminée : ")),
             qPrintable(f.page->sync_status()->text()));
    QVERIFY(journal(*f.db, QStringLiteral("SYNC_OK")).startsWith(QStringLiteral("{'sent': ")));

    // During an automatic run (another thread holds the database's run) the manual one is refused, and says why.
    f.db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Pendant la synchronisation automatique')"));
    const int before = hq.requests().size();
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    // The lock is tied to the database path and is held by another thread, as in an automatic run.
    // "held" makes the click wait until the lock is really taken, and "release" keeps it until the
    // page has reported its result.
    std::thread automatic([&] {
        const sync_client::RunLock lock(f.db->db_path());
        held = true;
        while (!release)
            QThread::msleep(2);
    });
    while (!held)
        QThread::msleep(2);
    f.page->sync_button()->click();
    // The result is kept and checked only after the join. A failing QVERIFY returns from the
    // function at once, and destroying a std::thread that is still joinable ends the whole
    // program.
    const bool finished = done.wait(10000);
    release = true;
    automatic.join();
    QVERIFY(finished);
    QCOMPARE(f.page->sync_status()->text(), QStringLiteral("❌ Échec sync : ") + sync_client::busy_message());
    QCOMPARE(hq.requests().size(), before);
}

// Grouping spaces of a French number (no-break or narrow) as plain blanks.
QString plain_blanks(QString s)
{
    // Which of the two spaces groups the digits depends on the locale data in use, so both become
    // a plain blank before "10 000" is compared.
    return s.replace(QChar(0x202F), QLatin1Char(' ')).replace(QChar(0x00A0), QLatin1Char(' '));
}

void TestSettingsPage::pending_changes_counted_up_to_a_cap_data()
{
    QTest::addColumn<int>("pending");
    QTest::addColumn<QString>("shown");
    QTest::newRow("none") << 0 << QStringLiteral("0");
    QTest::newRow("a few") << 3 << QStringLiteral("3");
    // Up to and including the cap the exact number is shown, without grouping; one more and the
    // text becomes "plus de 10 000". These texts are written out, so changing the cap means
    // changing them too.
    QTest::newRow("exactly the cap") << int(SettingsPage::PENDING_SHOWN_CAP) << QStringLiteral("10000");
    QTest::newRow("one above the cap") << int(SettingsPage::PENDING_SHOWN_CAP) + 1 << QStringLiteral("plus de 10 000");
}

void TestSettingsPage::pending_changes_counted_up_to_a_cap()
{
    QFETCH(int, pending);
    QFETCH(QString, shown);
    PageFixture f;
    // The link stored first: storing it again unchanged leaves nothing more to send. This
    // headquarters never answers, so the push fails.
    hq_link::store(*f.db, QStringLiteral("http://127.0.0.1:9"), QStringLiteral("jeton"));
    // Creating the fixture and storing the link may have queued changes of their own. Marking them
    // sent makes the count start from zero.
    f.db->execute(QStringLiteral("UPDATE sync_outbox SET sent_at = CURRENT_TIMESTAMP"));
    // The recursive query produces 1, 2, 3 for a pending of 3. Its first row exists even when
    // pending is 0, hence the "? > 0" test, which then filters it out; that is why the value is
    // bound twice.
    f.db->execute(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                                 "INSERT INTO sync_outbox (table_name, op, row_pk) SELECT 'clients', 'U', i FROM n "
                                 "WHERE ? > 0"),
                  {pending, pending});
    f.page->load_data();
    QCOMPARE(plain_blanks(f.page->sync_status()->text()), QStringLiteral("Changements en attente : ") + shown);

    // The push says the same count while it runs.
    QCOMPARE(f.page->sync_url_field()->text(), QStringLiteral("http://127.0.0.1:9"));
    QSignalSpy done(f.page.get(), &SettingsPage::sync_finished);
    f.page->sync_button()->click();
    // With nothing to send no worker starts, so waiting for sync_finished here would only run into
    // the timeout.
    if (pending == 0) {
        QCOMPARE(f.page->sync_status()->text(), QStringLiteral("Aucun changement en attente."));
        QVERIFY(!f.page->syncing());
        return;
    }
    QCOMPARE(plain_blanks(f.page->sync_status()->text()),
             QStringLiteral("⌛ Synchronisation en cours… (") + shown + QStringLiteral(" en attente)"));
    QVERIFY(done.wait(20000));
    QVERIFY2(f.page->sync_status()->text().startsWith(QStringLiteral("❌ Échec sync : ")),
             qPrintable(f.page->sync_status()->text()));
}

void TestSettingsPage::reset_restores_defaults()
{
    PageFixture f;
    f.text("pharmacy_name")->setText(QStringLiteral("Pharmacie El Amel"));
    f.text("pharmacy_rc")->setText(QStringLiteral("16/00-1234567 B 25"));
    f.page->save_button()->click();
    f.page->mobile_password_field()->setText(QStringLiteral("secret-mobile"));
    f.page->mobile_start_button()->click();
    prompter::clear();
    QSignalSpy changed(f.page.get(), &Page::settings_changed);
    // The answer to the confirmation must be set before the click, because the click runs the
    // whole reset before it returns.
    prompter::set_next_answer(true);
    f.page->reset_button()->click();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(f.text("pharmacy_name")->text(), QStringLiteral("Apothix"));
    QCOMPARE(f.page->mobile_password_field()->text(), QString());
    // Fiscal fields are not part of the reset.
    QCOMPARE(stored(*f.db, QStringLiteral("pharmacy_rc")), QStringLiteral("16/00-1234567 B 25"));
}

// Calls the settings service directly, without the page, so the role check has to be made in the
// service itself and not only by the buttons.
void TestSettingsPage::worker_cannot_save()
{
    PageFixture f;
    const qint64 worker = f.db->execute(QStringLiteral("INSERT INTO users (username, password_hash, full_name, role) "
                                                       "VALUES ('sarah', 'x', 'Sarah', 'worker')"))
                              .lastrowid;
    const auto values = settings_admin::load(*f.db, *f.settings);
    // The same map is passed twice: a worker is refused even when nothing would change.
    QVERIFY_THROWS_EXCEPTION(roles::AccessDeniedError, settings_admin::save(*f.db, *f.settings, worker, values, values));
    QVERIFY_THROWS_EXCEPTION(roles::AccessDeniedError, settings_admin::reset(*f.db, *f.settings, worker));
    QCOMPARE(stored(*f.db, QStringLiteral("pharmacy_name")), QStringLiteral("<none>"));
    // Out-of-range numbers and unknown choices are refused at the service too.
    auto bad = values;
    // Each bad map starts from valid values and spoils a single key, and the caller is the
    // administrator, so the refusal can only come from that value.
    bad.insert(QStringLiteral("font_size"), QStringLiteral("99"));
    QVERIFY_THROWS_EXCEPTION(AppError, settings_admin::save(*f.db, *f.settings, f.admin.value(QStringLiteral("id")), bad, values));
    bad = values;
    bad.insert(QStringLiteral("invoice_number_format"), QStringLiteral("{seq:999999d}"));
    QVERIFY_THROWS_EXCEPTION(AppError, settings_admin::save(*f.db, *f.settings, f.admin.value(QStringLiteral("id")), bad, values));
}

// This main creates a QApplication, which the page's widgets need.
QTEST_MAIN(TestSettingsPage)
#include "test_settings_page.moc"
