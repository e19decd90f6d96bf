// The distributor's settings and import dialogs and the supplier-invoice page's button, through the
// modal seam, against a fake distributor on 127.0.0.1.
#include "core/dates.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "services/upromedic_api.h"
#include "services/upromedic_import.h"
#include "support/fake_upromedic.h"
#include "support/fixture.h"
#include "support/pos_fixture.h"
#include "ui/pages/factures.h"
#include "ui/pages/row_table_model.h"
#include "ui/pages/upromedic_dialog.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>
#include <nlohmann/json.hpp>

using namespace testsupport;
using json = nlohmann::json;

namespace {

// The account registered on the fake in Fixture's constructor. Tests that configure the dialogs
// use the same constants, so a login succeeds unless a test types something else on purpose.
const QString USER = QStringLiteral("officine-17");
const QString PASS = QStringLiteral("s3cr3t-pass");
const QString KEY = QStringLiteral("key-centre-0042");

// Builds one invoice summary as JSON text. qty_lines goes out as nombreLignes, the number of lines
// on the invoice, and has nothing to do with the quantity that doc() puts on its line. The total
// 12345.5 reappears in the dialog as 12,345.50 and in the journal as TTC 12345.5.
QByteArray header(const QString& ref, int qty_lines = 1)
{
    return QByteArray::fromStdString(json{{"documentType", "1"},
                                          {"factureReference", ref.toStdString()},
                                          {"factureDate", "2026-03-10T08:30:00"},
                                          {"ttcMontant", 12345.5},
                                          {"nombreLignes", qty_lines}}
                                         .dump());
}

// Builds the full document for the same reference. The header text is parsed back so that it nests
// as an object instead of a quoted string, and the summary and the document cannot disagree. The
// product name derives from the reference: BL-2 gives "Produit BL-2", which tests look up in
// medicaments. qty is passed through as given, so a negative value can be used to make an import
// fail.
QByteArray doc(const QString& ref, int qty)
{
    const json h = json::parse(header(ref).toStdString());
    const json l{{"medicamentDesig", QString(QStringLiteral("Produit ") + ref).toStdString()},
                 {"quantite", qty},
                 {"prixUnitaire", 10.0},
                 {"datePeremption", "2028-01-31"}};
    return QByteArray::fromStdString(json{{"header", h}, {"lines", json::array({l})}}.dump());
}

// Member order matters: db is opened from home, and settings and admin are built from db.
// Destruction runs in reverse, so the database goes away before the directory it came from.
struct Fixture {
    TempHome home;
    std::unique_ptr<Database> db = fresh_database(home);
    SettingsManager settings{*db};
    QVariantMap admin = admin_user(*db);
    FakeUpromedic fake;

    // Puts the same master credentials on both sides, in the fake and in the settings table, and
    // points API_BASE at the fake. Branch and account are left unconfigured on the client side,
    // which is the state the page button test starts from.
    Fixture()
    {
        fake.set_master(QStringLiteral("apothix"), QStringLiteral("master"));
        fake.add_branch(QStringLiteral("UPROMEDIC Centre"), KEY);
        fake.add_branch(QStringLiteral("UPROMEDIC Est"), QStringLiteral("key-est-7"));
        fake.set_account(USER, PASS);
        store_settings(*db, {{QString::fromLatin1(upromedic::API_BASE), fake.base_url()},
                             {QString::fromLatin1(upromedic::MASTER_USERNAME), QStringLiteral("apothix")}});
        secrets::store_setting(*db, QString::fromLatin1(upromedic::MASTER_PASSWORD), QStringLiteral("master"));
    }
    // Kept apart from the constructor so that a test can choose to start without a configuration.
    // The schema is ensured before the configuration is written.
    void configure()
    {
        upromedic_import::ensure_schema(*db);
        upromedic_import::save_config(*db, QStringLiteral("UPROMEDIC Centre"), KEY, USER, PASS);
    }
    void add(const QString& ref, int qty) { fake.add_document(ref, header(ref), doc(ref, qty)); }
    // Inserts a user with the worker role and reads the row back, which gives the same kind of map
    // as admin for a PageContext.
    QVariantMap worker()
    {
        const qint64 id = db->execute(QStringLiteral("INSERT INTO users (username, password_hash, full_name, role) "
                                                     "VALUES ('caisse', 'x', 'Caissière', 'worker')"))
                              .lastrowid;
        return db->fetchone(QStringLiteral("SELECT * FROM users WHERE id = ?"), {id})->toMap();
    }
    // Queries app_settings directly instead of going through SettingsManager, so the checks see
    // what was written to the table.
    QString setting(const char* key)
    {
        return db->scalar(QStringLiteral("SELECT value FROM app_settings WHERE key = ?"), {QString::fromLatin1(key)})
            .toString();
    }
};

// Titles in the order shown since the last clear. Comparing the whole list also proves that no
// other message appeared.
QStringList titles()
{
    QStringList out;
    for (const prompter::Shown& s : prompter::shown())
        out << s.title;
    return out;
}

} // namespace

class TestUpromedicDialogs : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { prompter::set_non_interactive(true); }
    // Qt Test calls this before each test function and again before each data row, so titles() and
    // shown() start empty for both rows of the data-driven test.
    void init() { prompter::clear(); }

    void settingsDialogKeepsThePasswordHidden();
    void settingsAreForAdministrators();
    void importDialogImportsTheTicked();
    void failedOrStoppedRunKeepsTheDate_data();
    void failedOrStoppedRunKeepsTheDate();
    void pageButtonAsksForTheConfigurationFirst();
};

void TestUpromedicDialogs::settingsDialogKeepsThePasswordHidden()
{
    Fixture f;
    f.configure();
    UpromedicSettingsDialog d(*f.db);
    // The branch list arrives after construction, so the event loop has to run until both branches
    // are in. The checks below depend on that.
    QTRY_COMPARE(d.branch_box()->count(), 2);
    QCOMPARE(d.status_label()->text(), QStringLiteral("✓ 2 filiales disponibles."));
    QCOMPARE(d.branch_box()->currentText(), QStringLiteral("UPROMEDIC Centre"));
    QCOMPARE(d.username_edit()->text(), USER);
    QCOMPARE(d.password_edit()->text(), QString()); // the stored password never comes back
    QVERIFY(d.password_edit()->echoMode() == QLineEdit::Password);

    // A typed password takes precedence over the stored one, which is why this wrong value is
    // refused although the stored one is right.
    d.password_edit()->setText(QStringLiteral("faux"));
    d.test_connection();
    QCOMPARE(d.status_label()->text(), QStringLiteral("✗ Identifiants refusés (401). Vérifiez username/password."));
    d.password_edit()->clear(); // the stored one is used
    d.test_connection();
    QCOMPARE(d.status_label()->text(),
             QStringLiteral("✓ Connexion réussie sur UPROMEDIC Centre. Vous pouvez enregistrer."));

    // Saving with an empty field keeps the password; another branch empties the token cache.
    QVERIFY(!f.setting(upromedic::JWT).isEmpty());
    // Index 1 is UPROMEDIC Est, whose key is key-est-7. The password field is still empty from the
    // clear() above.
    d.branch_box()->setCurrentIndex(1);
    d.save();
    QCOMPARE(d.result(), int(QDialog::Accepted));
    QCOMPARE(prompter::shown().last().title, QStringLiteral("Enregistré"));
    QCOMPARE(prompter::shown().last().text,
             QStringLiteral("Configuration UPROMEDIC sauvegardée pour UPROMEDIC Est.\nVous pouvez maintenant importer "
                            "les factures depuis la page Factures."));
    const upromedic_import::Config c = upromedic_import::read_config(*f.db);
    QCOMPARE(c.password, PASS);
    QCOMPARE(c.api_key, QStringLiteral("key-est-7"));
    QCOMPARE(f.setting(upromedic::JWT), QString());
    // Saving also registers the chosen branch as a supplier.
    QVERIFY(f.db->fetchone(QStringLiteral("SELECT 1 FROM fournisseurs WHERE nom = 'UPROMEDIC Est' AND source = "
                                          "'UPROMEDIC'")));

    // The distributor out of reach: said in the status line, in red.
    f.db->execute(QStringLiteral("UPDATE app_settings SET value = 'http://127.0.0.1:1/v2' WHERE key = ?"),
                  {QString::fromLatin1(upromedic::API_BASE)});
    UpromedicSettingsDialog offline(*f.db);
    QTRY_VERIFY(offline.status_label()->text().startsWith(
        QStringLiteral("⚠️ Réseau injoignable. Vérifiez votre connexion. (Network error reaching http://127.0.0.1:1/v2/grossistes")));
    // The fixture's master password is the word "master", so this checks that the network error
    // does not carry it into the status line.
    QVERIFY(!offline.status_label()->text().contains(QStringLiteral("master")));
}

void TestUpromedicDialogs::settingsAreForAdministrators()
{
    Fixture f;
    FacturesPage page(PageContext{f.db.get(), &f.settings, f.worker()});
    QList<QDialog*> opened;
    // dialog_opened hands over the dialog the page opens, which lets the test inspect and drive
    // it. Emitting the context menu signal directly stands in for a right click.
    connect(&page, &FacturesPage::dialog_opened, &page, [&](QDialog* d) { opened << d; });
    emit page.import_button()->customContextMenuRequested(QPoint(1, 1));
    QCOMPARE(titles(), QStringList{QStringLiteral("Accès refusé")});
    QVERIFY(opened.isEmpty());
    QVERIFY(page.import_button()->toolTip().contains(QStringLiteral("Clic droit pour configurer les identifiants.")));

    FacturesPage admin_page(PageContext{f.db.get(), &f.settings, f.admin});
    // Shares the list with the worker's page. It was just checked to be empty, so the size of 1
    // below comes from the administrator's page.
    connect(&admin_page, &FacturesPage::dialog_opened, &admin_page, [&](QDialog* d) { opened << d; });
    emit admin_page.import_button()->customContextMenuRequested(QPoint(1, 1));
    QCOMPARE(opened.size(), 1);
    QVERIFY(qobject_cast<UpromedicSettingsDialog*>(opened.first()));
    opened.first()->reject();
}

void TestUpromedicDialogs::importDialogImportsTheTicked()
{
    Fixture f;
    f.configure();
    f.add(QStringLiteral("BL-1"), 5);
    f.add(QStringLiteral("BL-2"), 7);
    // BL-1 was imported earlier.
    {
        // Goes through the services directly, without a dialog, so no prompt is recorded and BL-1
        // is already known when the dialog lists the documents.
        const auto inv = upromedic::UpromedicClient(*f.db).fetch_invoice(QStringLiteral("BL-1"), KEY, USER, PASS);
        upromedic_import::import_invoice(*f.db, inv,
                                         upromedic_import::upsert_filiale_fournisseur(*f.db, QStringLiteral("x"), KEY));
    }
    UpromedicSyncDialog d(*f.db, f.admin);
    QTRY_COMPARE(d.table()->rowCount(), 2);
    QCOMPARE(d.status_label()->text(),
             QStringLiteral("📊 2 factures depuis \u2066%1\u2069 · 1 nouvelles · 1 déjà importées (grisées)")
                 .arg(dates::local_today().addDays(-30).toString(Qt::ISODate)));
    QVERIFY(!(d.table()->item(0, 0)->flags() & Qt::ItemIsEnabled));
    QCOMPARE(d.table()->item(0, 0)->checkState(), Qt::Unchecked);
    QCOMPARE(d.table()->item(1, 0)->checkState(), Qt::Checked);
    QCOMPARE(d.table()->item(1, 2)->text(), QStringLiteral("BL"));
    QCOMPARE(d.table()->item(1, 5)->text(), QStringLiteral("12,345.50"));

    d.tick_all(false);
    d.import_selected();
    // With nothing ticked the run ends in this single message.
    QCOMPARE(titles(), QStringList{QStringLiteral("Aucune sélection")});
    d.tick_all(true);
    QCOMPARE(d.table()->item(0, 0)->checkState(), Qt::Unchecked); // disabled boxes stay as they are
    d.import_selected();
    QCOMPARE(prompter::shown().last().title, QStringLiteral("Import terminé"));
    QCOMPARE(prompter::shown().last().text,
             QStringLiteral("✓ Importées : 1\n⊘ Ignorées (doublons) : 0\n✗ Échouées : 0"));
    // A run without failures moves the last sync date to today.
    QCOMPARE(f.setting(upromedic_import::LAST_SYNC), dates::local_today_iso());
    // The product was created by the import, and its stock equals the 7 on BL-2's line.
    QCOMPARE(stock_of(*f.db, f.db->scalar(QStringLiteral("SELECT id FROM medicaments WHERE nom = 'Produit BL-2'"))
                                 .toLongLong())
                 .on_hand,
             7);
    QCOMPARE(journal(*f.db, QStringLiteral("upromedic.import")),
             QStringLiteral("facture BL-2 · 1 lignes · 1 nouveaux médicaments · TTC 12345.5"));
    // The list is read again: both are now greyed.
    QCOMPARE(d.table()->rowCount(), 2);
    QVERIFY(!(d.table()->item(1, 0)->flags() & Qt::ItemIsEnabled));
}

void TestUpromedicDialogs::failedOrStoppedRunKeepsTheDate_data()
{
    QTest::addColumn<bool>("stop");
    QTest::newRow("a document fails") << false;
    QTest::newRow("stopped after the first") << true;
}

void TestUpromedicDialogs::failedOrStoppedRunKeepsTheDate()
{
    QFETCH(bool, stop);
    Fixture f;
    f.configure();
    f.add(QStringLiteral("BL-1"), 3);
    // In the failing row the second of three documents has quantity -4. BL-1 and BL-3 still go in,
    // giving 2 imported and 1 failed, so one bad document does not end the run.
    f.add(QStringLiteral("BL-2"), stop ? 4 : -4);
    f.add(QStringLiteral("BL-3"), 5);
    // Must be stored before the dialog is built, because the dialog takes its start date from it.
    store_settings(*f.db, {{QString::fromLatin1(upromedic_import::LAST_SYNC), QStringLiteral("2026-01-15")}});
    UpromedicSyncDialog d(*f.db, f.admin);
    QCOMPARE(d.since_edit()->date(), QDate(2026, 1, 15));
    QTRY_COMPARE(d.table()->rowCount(), 3);
    if (stop)
        connect(&d, &UpromedicSyncDialog::document_done, &d, [&d](int done, int) {
            // The slot runs inside import_selected(), right after BL-1. The cancel request
            // therefore takes effect before BL-2, leaving 3 - 1 = 2 documents untreated.
            if (done == 1)
                d.request_cancel();
        });
    d.import_selected();
    const QString text = prompter::shown().last().text;
    if (stop) {
        QCOMPARE(text, QStringLiteral("✓ Importées : 1\n⊘ Ignorées (doublons) : 0\n✗ Échouées : 0\n"
                                      "⏹ Non traitées (import arrêté) : 2"));
    } else {
        QCOMPARE(text, QStringLiteral("✓ Importées : 2\n⊘ Ignorées (doublons) : 0\n✗ Échouées : 1\n\n"
                                      "Première erreur : BL-2: Document BL-2, ligne 1 (« Produit BL-2 ») : "
                                      "quantité négative (-4)."));
        // The refused document is not marked as imported, so a later run can take it again.
        QVERIFY(!upromedic_import::is_already_imported(*f.db, QStringLiteral("BL-2")));
    }
    // The documents left behind stay in the next run's default list.
    QCOMPARE(f.setting(upromedic_import::LAST_SYNC), QStringLiteral("2026-01-15"));
}

void TestUpromedicDialogs::pageButtonAsksForTheConfigurationFirst()
{
    Fixture f;
    f.add(QStringLiteral("BL-9"), 2);
    FacturesPage page(PageContext{f.db.get(), &f.settings, f.admin});
    // The range has to include 2026-03-10, the date header() gives its invoices, or the imported
    // one would not show in the page's list.
    page.from_edit()->setDate(QDate(2026, 1, 1));
    page.to_edit()->setDate(QDate(2026, 12, 31));
    page.load_data();
    QList<QDialog*> opened;
    connect(&page, &FacturesPage::dialog_opened, &page, [&](QDialog* d) { opened << d; });
    page.import_button()->click();
    QCOMPARE(titles(), QStringList{QStringLiteral("Configuration requise")});
    QCOMPARE(opened.size(), 1);
    auto* settings = qobject_cast<UpromedicSettingsDialog*>(opened.first());
    QVERIFY(settings);
    QTRY_COMPARE(settings->branch_box()->count(), 2);
    settings->username_edit()->setText(USER);
    settings->password_edit()->setText(PASS);
    settings->save();
    // Saved: the import dialog follows, and closing it reloads the page's list.
    QCOMPARE(opened.size(), 2);
    auto* sync = qobject_cast<UpromedicSyncDialog*>(opened.last());
    QVERIFY(sync);
    QTRY_COMPARE(sync->table()->rowCount(), 1);
    sync->import_selected();
    // The invoice is imported by now, but the page still shows its earlier list. The reload is
    // tied to the dialog closing, so the count goes from 0 to 1 after reject().
    QCOMPARE(page.model()->rowCount(), 0);
    sync->reject();
    QCOMPARE(page.model()->rowCount(), 1);
}

QTEST_MAIN(TestUpromedicDialogs)
#include "test_upromedic_dialogs.moc"
