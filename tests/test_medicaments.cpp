/*
 * Checks the product catalogue at three levels: the search and save functions, the edit and lots
 * dialogs, and the page with its table model. Each test fills a new temporary database, mostly by
 * plain SQL so that no journal entry comes from the setup, then acts through one of those levels
 * and reads back tables, journal and messages. Questions go through the prompter: an answer is
 * queued before the action that asks, and prompter::shown() afterwards holds the messages in
 * order. PageFixture ties database, settings, user and page together for tests that need them.
 */
#include "core/dates.h"
#include "core/settings.h"
#include "services/stock.h"
#include "support/fixture.h"
#include "ui/pages/medicaments.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QAbstractItemModelTester>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QtTest>
#include <thread>

using namespace testsupport;

namespace {

// A fixed day handed to the queries, so the expiry limits give the same result whenever the tests
// run.
const QDate TODAY(2026, 3, 14);

// Writes the product row directly, with sale price 120 and purchase price 80, and returns its id.
// The default expiry, 400 days after TODAY, is 2027-04-18, well outside the 30-day window. An
// omitted barcode is stored as NULL, and no lot is inserted here, so a test that needs lots adds
// them itself.
qint64 add_product(Database& db,
                   const QString& nom,
                   int quantite,
                   const QString& categorie = QStringLiteral("Médicament"),
                   const QVariant& code = QVariant(),
                   const QDate& expiry = TODAY.addDays(400))
{
    return db
        .execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, prix_vente, prix_achat, date_expiration, "
                                "categorie, code_barre) VALUES (?, ?, 120, 80, ?, ?, ?)"),
                 {nom, quantite, expiry.toString(Qt::ISODate), categorie, code})
        .lastrowid;
}

// Keeps the order of the rows, so comparing the result checks the sorting as well as the content.
QStringList names(const Rows& rows)
{
    QStringList out;
    for (const Row& r : rows)
        out << r.value(QStringLiteral("nom")).toString();
    return out;
}

// Reads the names through the model's display data, which is what the table shows, and not from
// the database.
QStringList model_names(const MedicamentsModel* m)
{
    QStringList out;
    for (int i = 0; i < m->rowCount(); ++i)
        out << m->index(i, MedicamentsModel::ColNom).data().toString();
    return out;
}

// Counts one kind of journal entry, so tests can prove that a refused action left none and an
// accepted one exactly one.
int journal_count(Database& db, const QString& action)
{
    return db.scalar(QStringLiteral("SELECT COUNT(*) FROM activity_log WHERE action = ?"), {action}).toInt();
}

// The order of the members matters: the database lives in the temporary home, the settings use the
// database, and the page uses both. Destruction runs the other way, so the page goes first.
struct PageFixture {
    TempHome home;
    std::unique_ptr<Database> db = fresh_database(home);
    SettingsManager settings{*db};
    // Carries no role by default. The write-off test adds one, because there the role decides what
    // the page offers.
    QVariantMap user{{QStringLiteral("id"), 1}, {QStringLiteral("username"), QStringLiteral("admin")}};
    std::unique_ptr<MedicamentsPage> page;

    // May be called again to replace the page. A change to user counts from the next call, since
    // the context is put together here.
    void open_page()
    {
        page = std::make_unique<MedicamentsPage>(PageContext{db.get(), &settings, user});
        page->load_data();
    }
    // Selects by the displayed name. If no row matches, nothing is selected and no error is
    // raised, so the name must be spelled as in the table.
    void select(const QString& nom)
    {
        for (int i = 0; i < page->model()->rowCount(); ++i)
            if (page->model()->index(i, MedicamentsModel::ColNom).data().toString() == nom)
                page->table()->selectRow(i);
    }
};

} // namespace

// The slots are run by QtTest; those ending in _data feed rows to the slot of the same name. No
// state is kept in the class itself, so each test stands alone.
class TestMedicaments : public QObject {
    Q_OBJECT
private slots:
    void init();
    void stockFiltersAndColoursAtThreshold_data();
    void stockFiltersAndColoursAtThreshold();
    void expiringSoonBounds_data();
    void expiringSoonBounds();
    void pageSearchAndFilter_data();
    void pageSearchAndFilter();
    void refusedDeletionKeepsRowAndJournal_data();
    void refusedDeletionKeepsRowAndJournal();
    void deletionCascadesAndJournals();
    void knownBarcodeSwitchesToExisting();
    void knownBarcodeDeclinedCreatesDuplicate();
    void savingRefusesInvalidFields_data();
    void savingRefusesInvalidFields();
    void serviceRefusesOutOfRange_data();
    void serviceRefusesOutOfRange();
    void pageFollowsWritesOfAnotherConnection();
    void nameLengthBoundedByTheService_data();
    void nameLengthBoundedByTheService();
    void editFillsFromStoredRow();
    void lotsView();
    void actionsWithoutSelectionWarn();
    void modelPassesTester();
    void writeOffExpiredFromThePage();
};

// Runs before each test and each data row. Starting with an empty message list is what lets the
// tests compare the exact number of messages shown.
void TestMedicaments::init()
{
    prompter::set_non_interactive(true);
    prompter::clear();
}

// With a threshold of 10, low stock means 1 to 9. Zero is out of stock and not low as well, and 10
// itself is already normal. An empty colour stands for a cell drawn in the default colour.
void TestMedicaments::stockFiltersAndColoursAtThreshold_data()
{
    QTest::addColumn<int>("quantite");
    QTest::addColumn<QString>("color");
    QTest::addColumn<bool>("low");
    QTest::addColumn<bool>("out");

    QTest::newRow("zero") << 0 << QStringLiteral("danger") << false << true;
    QTest::newRow("one") << 1 << QStringLiteral("warning") << true << false;
    QTest::newRow("threshold - 1") << 9 << QStringLiteral("warning") << true << false;
    QTest::newRow("threshold") << 10 << QString() << false << false;
    QTest::newRow("threshold + 1") << 11 << QString() << false << false;
}

void TestMedicaments::stockFiltersAndColoursAtThreshold()
{
    QFETCH(int, quantite);
    QFETCH(QString, color);
    QFETCH(bool, low);
    QFETCH(bool, out);
    PageFixture f;
    // The page takes the threshold from the settings, while the query below receives 10 as an
    // argument. The two must agree for filter and colour to be comparable.
    f.settings.set(QStringLiteral("low_stock_threshold"), QStringLiteral("10"));
    add_product(*f.db, QStringLiteral("Produit"), quantite);
    // A well-stocked second product, used further down to show that a colour stays on the row it
    // belongs to.
    add_product(*f.db, QStringLiteral("Témoin"), 50);

    // Tells whether the product passes the given filter, using the same threshold, 30-day window
    // and fixed day on each call.
    auto listed = [&](const QString& filter) {
        return names(product_search::catalogue(*f.db, catalogue::make_query(QString(), filter, 10, 30, TODAY)))
            .contains(QStringLiteral("Produit"));
    };
    QCOMPARE(listed(QStringLiteral("Stock faible")), low);
    QCOMPARE(listed(QStringLiteral("Rupture de stock")), out);
    QVERIFY(listed(QStringLiteral("Tous")));

    // The colour as the page's table shows it.
    f.open_page();
    QCOMPARE(model_names(f.page->model()), (QStringList{QStringLiteral("Produit"), QStringLiteral("Témoin")}));
    const QVariant fg = f.page->model()->index(0, MedicamentsModel::ColQuantite).data(Qt::ForegroundRole);
    // An invalid variant means the model gives no colour, which is mapped to an empty string so
    // both cases fit in one comparison.
    QCOMPARE(fg.isValid() ? fg.value<QColor>().name() : QString(), color.isEmpty() ? QString() : config::color(color));
    QVERIFY(!f.page->model()->index(1, MedicamentsModel::ColQuantite).data(Qt::ForegroundRole).isValid());
    // Only the quantity cell is coloured; the name in the same row keeps the default.
    QVERIFY(!f.page->model()->index(0, MedicamentsModel::ColNom).data(Qt::ForegroundRole).isValid());
}

// Both ends of the window count: day 0 and day 30 are listed. A product that expired yesterday is
// not, because it no longer expires soon but already has.
void TestMedicaments::expiringSoonBounds_data()
{
    QTest::addColumn<int>("days_from_today");
    QTest::addColumn<bool>("listed");
    QTest::newRow("yesterday") << -1 << false;
    QTest::newRow("today") << 0 << true;
    QTest::newRow("last day of the window") << 30 << true;
    QTest::newRow("day after the window") << 31 << false;
}

void TestMedicaments::expiringSoonBounds()
{
    QFETCH(int, days_from_today);
    QFETCH(bool, listed);
    TempHome home;
    auto db = fresh_database(home);
    add_product(*db, QStringLiteral("Produit"), 5, QStringLiteral("Médicament"), QVariant(),
                TODAY.addDays(days_from_today));
    // No search text and the expiry filter alone. The 10 is the stock threshold, the 30 the length
    // of the window in days.
    const Rows rows = product_search::catalogue(
        *db, catalogue::make_query(QString(), QStringLiteral("Expire bientôt"), 10, 30, TODAY));
    QCOMPARE(rows.size() == 1, listed);
}

void TestMedicaments::pageSearchAndFilter_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("expected");

    // The digits 00042 occur inside 6130000420017 but not in 6130000990011, so a match in the
    // middle of a barcode is enough and picks one of the two Dolipranes.
    QTest::newRow("barcode fragment") << QStringLiteral("00042") << QStringLiteral("Tous")
                                      << QStringList{QStringLiteral("Doliprane 500 mg")};
    // Neither expected name contains "para"; both are found through their category, Parapharmacie.
    QTest::newRow("category fragment") << QStringLiteral("para") << QStringLiteral("Tous")
                                       << QStringList{QStringLiteral("Crème hydratante"), QStringLiteral("Gel douche")};
    // Capitals find the mixed-case names. The results are sorted as text, so "1000 mg" comes
    // before "500 mg".
    QTest::newRow("name, case folded") << QStringLiteral("DOLI") << QStringLiteral("Tous")
                                       << QStringList{QStringLiteral("Doliprane 1000 mg"),
                                                      QStringLiteral("Doliprane 500 mg")};
    // The two conditions are combined: both Dolipranes match the text, but only the 1000 mg one
    // has a quantity of 0.
    QTest::newRow("search and filter") << QStringLiteral("doli") << QStringLiteral("Rupture de stock")
                                       << QStringList{QStringLiteral("Doliprane 1000 mg")};
    QTest::newRow("category filter") << QString() << QStringLiteral("Parapharmacie")
                                     << QStringList{QStringLiteral("Crème hydratante"), QStringLiteral("Gel douche")};
    // Spaces alone count as no search, so all five products are listed.
    QTest::newRow("blank search") << QStringLiteral("   ") << QStringLiteral("Tous")
                                  << QStringList{QStringLiteral("Crème hydratante"),
                                                 QStringLiteral("Doliprane 1000 mg"),
                                                 QStringLiteral("Doliprane 500 mg"), QStringLiteral("Gel douche"),
                                                 QStringLiteral("Tensiomètre")};
}

void TestMedicaments::pageSearchAndFilter()
{
    QFETCH(QString, text);
    QFETCH(QString, filter);
    QFETCH(QStringList, expected);
    PageFixture f;
    add_product(*f.db, QStringLiteral("Doliprane 500 mg"), 30, QStringLiteral("Médicament"),
                QStringLiteral("6130000420017"));
    add_product(*f.db, QStringLiteral("Doliprane 1000 mg"), 0, QStringLiteral("Médicament"),
                QStringLiteral("6130000990011"));
    add_product(*f.db, QStringLiteral("Gel douche"), 12, QStringLiteral("Parapharmacie"));
    add_product(*f.db, QStringLiteral("Crème hydratante"), 3, QStringLiteral("Parapharmacie"));
    add_product(*f.db, QStringLiteral("Tensiomètre"), 2, QStringLiteral("Matériel médical"),
                QStringLiteral("4000000000000"));
    f.open_page();

    // The entry is looked up by the data stored with it, not by its visible label, so the test
    // does not depend on how the label is worded.
    f.page->filter_box()->setCurrentIndex(f.page->filter_box()->findData(filter));
    // Sends real key events, so the page must react to typing. The list is compared right after,
    // without waiting for a timer.
    QTest::keyClicks(f.page->search_edit(), text);
    QCOMPARE(model_names(f.page->model()), expected);
    // The count in the status line follows the filtered list, not the size of the whole inventory.
    QCOMPARE(f.page->status_label()->text(),
             QString::number(expected.size()) + QStringLiteral(" médicament(s) trouvé(s) dans l'inventaire"));
}

// A product can be held by a line of a sale or by a line of a prescription; either one must be
// enough to stop its deletion.
void TestMedicaments::refusedDeletionKeepsRowAndJournal_data()
{
    QTest::addColumn<QString>("reference");
    QTest::newRow("sale line") << QStringLiteral("vente");
    QTest::newRow("prescription line") << QStringLiteral("ordonnance");
}

void TestMedicaments::refusedDeletionKeepsRowAndJournal()
{
    QFETCH(QString, reference);
    PageFixture f;
    // The markup in the name must come back unchanged in the messages compared below.
    const qint64 id = add_product(*f.db, QStringLiteral("Amoxicilline <b>1 g</b>"), 5);
    // Gives the product a dependent lot, so the test can see whether a refused deletion had
    // already removed part of the data.
    stock::receive_lot(*f.db, id, 4, 80, QStringLiteral("2027-01-01"));
    if (reference == u"vente") {
        const auto v = f.db->execute(QStringLiteral("INSERT INTO ventes (total) VALUES (120)")).lastrowid;
        f.db->execute(QStringLiteral("INSERT INTO details_vente (vente_id, medicament_id, quantite, prix_unitaire, "
                                     "sous_total) VALUES (?, ?, 1, 120, 120)"),
                      {v, id});
    } else {
        const auto c = f.db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Patient')")).lastrowid;
        const auto o = f.db->execute(QStringLiteral("INSERT INTO ordonnances (client_id, date_prescription) "
                                                    "VALUES (?, '2026-03-01')"),
                                     {c})
                           .lastrowid;
        f.db->execute(QStringLiteral("INSERT INTO ordonnance_lignes (ordonnance_id, medicament_id, nom_medicament) "
                                     "VALUES (?, ?, 'Amoxicilline')"),
                      {o, id});
    }
    // The setup may have queued changes itself, so the test compares with this count and not with
    // zero.
    const int outbox_before = f.db->scalar(QStringLiteral("SELECT COUNT(*) FROM sync_outbox")).toInt();
    f.open_page();
    f.select(QStringLiteral("Amoxicilline <b>1 g</b>"));
    // Queued before the call, because the question is asked and answered inside delete_selected().
    prompter::set_next_answer(true);
    f.page->delete_selected();

    const auto& shown = prompter::shown();
    // Two messages: the question, answered yes, then the warning that explains the refusal.
    QCOMPARE(shown.size(), 2);
    QCOMPARE(shown[0].text, QStringLiteral("Supprimer « Amoxicilline <b>1 g</b> » ?"));
    QCOMPARE(shown[1].icon, QMessageBox::Warning);
    QCOMPARE(shown[1].text, catalogue::refused_deletion_text(QStringLiteral("Amoxicilline <b>1 g</b>")));
    // From here on the checks show that the refusal undid everything: product, lot, journal,
    // outbox and table row are as before.
    QVERIFY(f.db->fetchone(QStringLiteral("SELECT 1 FROM medicaments WHERE id = ?"), {id}));
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT COUNT(*) FROM lots WHERE medicament_id = ?"), {id}).toInt(), 1);
    QCOMPARE(journal_count(*f.db, QStringLiteral("DEL_MED")), 0);
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT COUNT(*) FROM sync_outbox")).toInt(), outbox_before);
    QCOMPARE(f.page->model()->rowCount(), 1);
}

// The accepted case: no sale or prescription mentions the product, so it can go, and its lot must
// go with it.
void TestMedicaments::deletionCascadesAndJournals()
{
    PageFixture f;
    const qint64 id = add_product(*f.db, QStringLiteral("Spasfon"), 5);
    stock::receive_lot(*f.db, id, 4, 80, QStringLiteral("2027-01-01"));
    f.open_page();
    f.select(QStringLiteral("Spasfon"));
    // Answered No first: nothing happens.
    f.page->delete_selected();
    QVERIFY(f.db->fetchone(QStringLiteral("SELECT 1 FROM medicaments WHERE id = ?"), {id}));
    prompter::set_next_answer(true);
    f.page->delete_selected();
    QVERIFY(!f.db->fetchone(QStringLiteral("SELECT 1 FROM medicaments WHERE id = ?"), {id}));
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT COUNT(*) FROM lots WHERE medicament_id = ?"), {id}).toInt(), 0);
    // The journal keeps the name, which can no longer be looked up once the row is deleted. The
    // value also shows that the earlier No was not journalled as a deletion.
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT details FROM activity_log WHERE action = 'DEL_MED'")).toString(),
             QStringLiteral("Supprimé: Spasfon"));
    QCOMPARE(f.page->model()->rowCount(), 0);
}

void TestMedicaments::knownBarcodeSwitchesToExisting()
{
    PageFixture f;
    const qint64 id = add_product(*f.db, QStringLiteral("Ventoline"), 7, QStringLiteral("Médicament"),
                                  QStringLiteral("3400930000017"));
    f.open_page();
    MedicamentDialog* dialog = nullptr;
    // The page creates the dialog itself, so its signal is how the test gets hold of it. The cast
    // gives null for another kind of dialog, which the check after the call would catch.
    connect(f.page.get(), &MedicamentsPage::dialog_opened, this,
            [&](QDialog* d) { dialog = qobject_cast<MedicamentDialog*>(d); });
    // Has to return while the dialog is still open, since the test types into it from here on.
    f.page->add_medicament();
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Ajouter Médicament"));

    prompter::set_next_answer(true);
    dialog->barcode_edit()->setFocus();
    // The leading space is deliberate: the code must be trimmed before the lookup, or the stored
    // one would not be found.
    QTest::keyClicks(dialog->barcode_edit(), QStringLiteral(" 3400930000017"));
    QTest::keyClick(dialog->barcode_edit(), Qt::Key_Return);
    // The scanner's Enter runs the check only; the dialog is still open and asked once.
    QVERIFY(dialog->isVisible());
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(prompter::shown()[0].title, QStringLiteral("Médicament existant"));
    QCOMPARE(prompter::shown()[0].text,
             QStringLiteral("Un médicament avec ce code-barres existe déjà :\n\n« Ventoline » — Stock : 7\n\n"
                            "Voulez-vous le modifier au lieu de créer un doublon ?"));
    // After the yes, the same dialog changes from adding to editing and loads the stored product,
    // name and quantity included.
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Modifier Médicament (existant)"));
    QCOMPARE(dialog->name_edit()->text(), QStringLiteral("Ventoline"));
    QCOMPARE(dialog->quantity_box()->value(), 7);
    dialog->check_barcode(); // leaving the field afterwards asks nothing more
    QCOMPARE(prompter::shown().size(), 1);

    dialog->quantity_box()->setValue(19);
    // Saving must now update the found row: still one product, its quantity going from 7 to 19,
    // journalled as a change and not as an addition.
    dialog->save();
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT COUNT(*) FROM medicaments")).toInt(), 1);
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT quantite FROM medicaments WHERE id = ?"), {id}).toInt(), 19);
    QCOMPARE(journal_count(*f.db, QStringLiteral("MOD_MED")), 1);
    QCOMPARE(journal_count(*f.db, QStringLiteral("ADD_MED")), 0);
    // The page has reloaded its list after the save, without the test calling refresh.
    QCOMPARE(f.page->model()->index(0, MedicamentsModel::ColQuantite).data().toString(), QStringLiteral("19"));
}

void TestMedicaments::knownBarcodeDeclinedCreatesDuplicate()
{
    PageFixture f;
    add_product(*f.db, QStringLiteral("Ventoline"), 7, QStringLiteral("Médicament"), QStringLiteral("3400930000017"));
    // The 1 is the user the change is journalled under; an empty target means a new product.
    MedicamentDialog dialog(*f.db, 1, std::nullopt);
    dialog.name_edit()->setText(QStringLiteral("Ventoline générique"));
    dialog.barcode_edit()->setText(QStringLiteral("3400930000017"));
    // Both prices must be above zero, otherwise the save would be refused for a reason this test
    // is not about.
    dialog.sale_price_box()->setValue(200);
    dialog.purchase_price_box()->setValue(150);
    dialog.check_barcode(); // no answer queued: No
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Ajouter Médicament"));
    dialog.save();
    // Barcodes are not required to be unique: once the user has declined, two products share the
    // same one.
    QCOMPARE(
        f.db->scalar(QStringLiteral("SELECT COUNT(*) FROM medicaments WHERE code_barre = '3400930000017'")).toInt(), 2);
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT details FROM activity_log WHERE action = 'ADD_MED'")).toString(),
             QStringLiteral("Ajouté: Ventoline générique"));
}

// Each row breaks a single rule and keeps the other fields valid, so the message can come from
// that rule alone. A name made of spaces counts as missing.
void TestMedicaments::savingRefusesInvalidFields_data()
{
    QTest::addColumn<QString>("nom");
    QTest::addColumn<double>("prix_vente");
    QTest::addColumn<double>("prix_achat");
    QTest::addColumn<QString>("message");
    QTest::newRow("blank name") << QStringLiteral("   ") << 10.0 << 5.0 << QStringLiteral("Le nom est obligatoire.");
    QTest::newRow("sale price 0") << QStringLiteral("X") << 0.0 << 5.0 << QStringLiteral("Prix invalides.");
    QTest::newRow("purchase price 0") << QStringLiteral("X") << 10.0 << 0.0 << QStringLiteral("Prix invalides.");
}

void TestMedicaments::pageFollowsWritesOfAnotherConnection()
{
    PageFixture f;
    const qint64 a = add_product(*f.db, QStringLiteral("Amoxicilline 500 mg"), 30);
    const qint64 b = add_product(*f.db, QStringLiteral("Énalapril 20 mg"), 4);
    add_product(*f.db, QStringLiteral("Zinc 15 mg"), 9);
    f.open_page();
    // The search stays in the field during the test. It matches "Énalapril" too, as accents are
    // folded, but leaves out "Zinc 15 mg".
    QTest::keyClicks(f.page->search_edit(), QStringLiteral("e"));
    // Another workstation sells, renames, adds and deletes; the page shows it at the next refresh.
    std::thread other([&] {
        // Run from another thread, which the Database object serves with a connection of its own,
        // so these writes reach the page's connection from outside.
        f.db->execute(QStringLiteral("UPDATE medicaments SET quantite = 29 WHERE id = ?"), {a});
        f.db->execute(QStringLiteral("UPDATE medicaments SET nom = 'Enalapril Biogaran 20 mg' WHERE id = ?"), {b});
        f.db->execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, prix_vente, prix_achat, "
                                     "date_expiration) VALUES ('Éfferalgan 1 g', 5, 90, 60, '2030-01-01')"));
        f.db->execute(QStringLiteral("DELETE FROM medicaments WHERE nom = 'Zinc 15 mg'"));
        // A connection belongs to its thread, so it is closed here, before that thread ends.
        f.db->close_thread_connection();
    });
    // Waits for the last write, so the refresh below cannot read a half-finished set of changes.
    other.join();
    f.page->refresh();
    // The refresh kept the typed "e", and the new row is shown because it matches. Sorting, unlike
    // searching, does not fold accents: "É" comes after plain "E", so Éfferalgan follows
    // Enalapril.
    QCOMPARE(model_names(f.page->model()), (QStringList{QStringLiteral("Amoxicilline 500 mg"),
                                                        QStringLiteral("Enalapril Biogaran 20 mg"),
                                                        QStringLiteral("Éfferalgan 1 g")}));
    QCOMPARE(f.page->model()->index(0, MedicamentsModel::ColQuantite).data().toString(), QStringLiteral("29"));
    // Typing folds accents: "efferal" finds "Éfferalgan".
    f.page->search_edit()->setText(QStringLiteral("EFFERAL"));
    QCOMPARE(model_names(f.page->model()), QStringList{QStringLiteral("Éfferalgan 1 g")});
}

// The limit, 200 according to the message, counts characters as a reader sees them in the third
// row: 200 pill signs take 400 UTF-16 units, so QString::size() alone would wrongly refuse them.
// Exactly 200 letters pass and 201 do not.
void TestMedicaments::nameLengthBoundedByTheService_data()
{
    QTest::addColumn<QString>("nom");
    QTest::addColumn<bool>("refused");
    const QString emoji = QString::fromUtf8("💊");
    QTest::newRow("at the limit") << QString(product_search::MAX_NAME_LENGTH, QLatin1Char('n')) << false;
    QTest::newRow("one over") << QString(product_search::MAX_NAME_LENGTH + 1, QLatin1Char('n')) << true;
    QTest::newRow("characters, not UTF-16 units") << emoji.repeated(product_search::MAX_NAME_LENGTH) << false;
    // 1 << 20 is 1048576 letters, to show that a very long text is refused in the ordinary way.
    QTest::newRow("a megabyte") << QString(1 << 20, QLatin1Char('n')) << true;
}

void TestMedicaments::nameLengthBoundedByTheService()
{
    QFETCH(QString, nom);
    QFETCH(bool, refused);
    PageFixture f;
    catalogue::MedicamentFields fields;
    fields.nom = nom;
    fields.prix_vente = 10;
    fields.prix_achat = 5;
    fields.date_expiration = TODAY;
    fields.categorie = QStringLiteral("Médicament");
    // Stays empty if the save does not throw, so the single comparison below serves accepted and
    // refused rows alike.
    QString error;
    try {
        // Calls the service directly, so the limit is proved to hold without help from the
        // dialog's input field.
        catalogue::save_medicament(*f.db, 1, std::nullopt, fields);
    } catch (const AppError& e) {
        error = e.message();
    }
    QCOMPARE(error, refused ? QStringLiteral("Le nom ne peut pas dépasser 200 caractères.") : QString());
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT COUNT(*) FROM medicaments")).toInt(), refused ? 0 : 1);
}

void TestMedicaments::savingRefusesInvalidFields()
{
    QFETCH(QString, nom);
    QFETCH(double, prix_vente);
    QFETCH(double, prix_achat);
    QFETCH(QString, message);
    PageFixture f;
    const qint64 id = add_product(*f.db, QStringLiteral("Existant"), 3);
    // Both for a new product and when editing an existing one.
    for (const std::optional<qint64> target : {std::optional<qint64>(), std::optional<qint64>(id)}) {
        // Two passes share one test, so the first message must be removed for the count of 1 to
        // hold in the second.
        prompter::clear();
        MedicamentDialog dialog(*f.db, 1, target);
        dialog.name_edit()->setText(nom);
        dialog.sale_price_box()->setValue(prix_vente);
        dialog.purchase_price_box()->setValue(prix_achat);
        dialog.save();
        QCOMPARE(prompter::shown().size(), 1);
        QCOMPARE(prompter::shown()[0].title, QStringLiteral("Erreur"));
        QCOMPARE(prompter::shown()[0].text, message);
        // The dialog was not accepted, so the user can correct the field and save again.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT COUNT(*) FROM medicaments")).toInt(), 1);
    // The existing product keeps its name and price, so the editing pass wrote nothing. SQLite
    // renders the real number 120 as "120.0" when joining it to text.
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT nom || '/' || prix_vente FROM medicaments")).toString(),
             QStringLiteral("Existant/120.0"));
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT COUNT(*) FROM activity_log")).toInt(), 0);
}

// Limits are inclusive: 10000000 for prices and 1000000 for the quantity are accepted, and 1000001
// is refused. Infinity fails as too large. NaN compares false with each number, so an upper bound
// alone would let it through; it is expected to be refused as an invalid price.
void TestMedicaments::serviceRefusesOutOfRange_data()
{
    QTest::addColumn<double>("prix_vente");
    QTest::addColumn<double>("prix_achat");
    QTest::addColumn<int>("quantite");
    QTest::addColumn<QString>("message");
    const QString prices = QStringLiteral("Prix hors limites : au plus 10000000.00 DA.");
    const QString quantity = QStringLiteral("Quantité invalide : saisissez un nombre entre 0 et 1000000.");
    QTest::newRow("infinite sale price") << qInf() << 5.0 << 3 << prices;
    QTest::newRow("1e308 purchase price") << 10.0 << 1e308 << 3 << prices;
    QTest::newRow("NaN sale price") << qQNaN() << 5.0 << 3 << QStringLiteral("Prix invalides.");
    QTest::newRow("negative quantity") << 10.0 << 5.0 << -4 << quantity;
    QTest::newRow("quantity past the range") << 10.0 << 5.0 << 1000001 << quantity;
    QTest::newRow("largest values accepted") << 10000000.0 << 10000000.0 << 1000000 << QString();
}

void TestMedicaments::serviceRefusesOutOfRange()
{
    QFETCH(double, prix_vente);
    QFETCH(double, prix_achat);
    QFETCH(int, quantite);
    QFETCH(QString, message);
    PageFixture f;
    catalogue::MedicamentFields fields;
    fields.nom = QStringLiteral("Sirop");
    fields.prix_vente = prix_vente;
    fields.prix_achat = prix_achat;
    fields.quantite = quantite;
    fields.categorie = QStringLiteral("Médicament");
    // The text from the validator must be the same one the save throws further down, so a form and
    // the service cannot disagree.
    QCOMPARE(catalogue::validation_error(fields), message);
    if (message.isEmpty()) {
        // The accepted row ends here; the rest of the test is about refusals.
        QVERIFY(catalogue::save_medicament(*f.db, 1, std::nullopt, fields) > 0);
        return;
    }
    try {
        catalogue::save_medicament(*f.db, 1, std::nullopt, fields);
        QFAIL("the service accepted an out-of-range value");
    } catch (const AppError& e) {
        QCOMPARE(e.message(), message);
    }
    // The refusal came before the insert, so not even an incomplete product is left behind.
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT COUNT(*) FROM medicaments")).toInt(), 0);
}

void TestMedicaments::editFillsFromStoredRow()
{
    PageFixture f;
    const auto sup = f.db->execute(QStringLiteral("INSERT INTO fournisseurs (nom) VALUES ('Biopharm')")).lastrowid;
    // Inserted by SQL with a barcode of two spaces, to see what the dialog does when it loads and
    // saves such a row.
    const auto id = f.db->execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, prix_vente, prix_achat, "
                                                 "date_expiration, categorie, code_barre, fournisseur_id) "
                                                 "VALUES ('Smecta', 4, 250.5, 190.25, '2027-06-30', 'Autre', "
                                                 "'  ', ?)"),
                                  {sup})
                        .lastrowid;
    // Given an id, the dialog fills its fields from the stored row, and the next checks read them
    // back one by one.
    MedicamentDialog dialog(*f.db, 1, id);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Modifier Médicament"));
    QCOMPARE(dialog.quantity_box()->value(), 4);
    QCOMPARE(dialog.sale_price_box()->value(), 250.5);
    QCOMPARE(dialog.expiry_edit()->date(), QDate(2027, 6, 30));
    QCOMPARE(dialog.category_box()->currentText(), QStringLiteral("Autre"));
    QCOMPARE(dialog.supplier_box()->currentText(), QStringLiteral("Biopharm"));
    // Choosing the first entry must store NULL as supplier and not an id of 0, as checked below.
    dialog.supplier_box()->setCurrentIndex(0); // "— Aucun —"
    dialog.save();
    const auto row =
        f.db->fetchone(QStringLiteral("SELECT code_barre, fournisseur_id, date_expiration FROM medicaments"));
    QVERIFY(row->value(0).isNull()); // a blank barcode is stored as NULL
    QVERIFY(row->value(1).isNull());
    // The expiry was not edited, so it has to survive the trip through the date field unchanged.
    QCOMPARE(row->value(2).toString(), QStringLiteral("2027-06-30"));
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT details FROM activity_log WHERE action = 'MOD_MED'")).toString(),
             QStringLiteral("Modifié: Smecta"));
}

void TestMedicaments::lotsView()
{
    PageFixture f;
    // Starts at quantity 0, so the total in the summary comes from the two lots alone: 10 + 6 =
    // 16.
    const qint64 id = add_product(*f.db, QStringLiteral("<i>Augmentin</i>"), 0);
    const auto sup = f.db->execute(QStringLiteral("INSERT INTO fournisseurs (nom) VALUES ('Biopharm')")).lastrowid;
    // The last argument has 45 characters, five more than the table shows: its cell is cut to 40.
    stock::receive_lot(*f.db, id, 10, 95.5, QStringLiteral("2027-05-01"), sup, QVariant(),
                       QString(45, QLatin1Char('r')));
    // Received second but expiring first, so the table's order shows that it sorts by expiry and
    // not by arrival.
    stock::receive_lot(*f.db, id, 6, 90, QStringLiteral("2026-12-01"));
    LotsDialog dialog(*f.db, id);
    // The window title takes the name as it is, while the heading is rich text and must escape it;
    // otherwise the name would appear in italics.
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Lots — <i>Augmentin</i>"));
    QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("lots_heading"))->text(),
             QStringLiteral("<b>&lt;i&gt;Augmentin&lt;/i&gt;</b>"));
    QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("lots_summary"))->text(),
             QStringLiteral("Stock total (cache) : 16 — Lots : 2"));
    // The table and both labels are found by object name, so renaming them in the dialog breaks
    // this test.
    auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("lots_table"));
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(table->item(0, 2)->text(), QStringLiteral("2026-12-01")); // soonest expiry first
    // This lot was received without a supplier, which is shown as a dash and not as an empty cell.
    QCOMPARE(table->item(0, 5)->text(), QStringLiteral("—"));
    QCOMPARE(table->item(1, 3)->text(), QStringLiteral("95.50"));
    QCOMPARE(table->item(1, 5)->text(), QStringLiteral("Biopharm"));
    QCOMPARE(table->item(1, 7)->text(), QString(40, QLatin1Char('r')));
}

void TestMedicaments::actionsWithoutSelectionWarn()
{
    PageFixture f;
    add_product(*f.db, QStringLiteral("Spasfon"), 5);
    f.open_page();
    f.page->edit_selected();
    // No answer is queued here: without a selection the page must warn before it gets as far as
    // asking for confirmation.
    f.page->delete_selected();
    f.page->show_lots();
    QStringList texts;
    for (const auto& s : prompter::shown())
        texts << s.title + QLatin1Char('|') + s.text;
    // Compares the whole list, so each of the three actions gives exactly one message, in order.
    // The lots action has its own wording.
    QCOMPARE(texts, (QStringList{QStringLiteral("Attention|Veuillez sélectionner un médicament."),
                                 QStringLiteral("Attention|Veuillez sélectionner un médicament."),
                                 QStringLiteral("Attention|Sélectionnez un médicament.")}));
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT COUNT(*) FROM medicaments")).toInt(), 1);
}

void TestMedicaments::modelPassesTester()
{
    PageFixture f;
    add_product(*f.db, QStringLiteral("A"), 0);
    add_product(*f.db, QStringLiteral("B"), 4, QStringLiteral("Autre"), QStringLiteral("123"));
    MedicamentsModel model;
    // Attached while the model is still empty, so it also watches the signals sent when rows are
    // filled in and cleared.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // An empty query lists the whole catalogue, sorted by name, so "A" is row 0. The 10 is the
    // threshold used for colours.
    model.set_rows(product_search::catalogue(*f.db, {}), 10);
    QCOMPARE(model.rowCount(), 2);
    // "A" has neither a barcode nor a supplier; missing values are shown as a dash.
    QCOMPARE(model.index(0, MedicamentsModel::ColCodeBarre).data().toString(), QStringLiteral("—"));
    QCOMPARE(model.index(0, MedicamentsModel::ColFournisseur).data().toString(), QStringLiteral("—"));
    QCOMPARE(model.index(1, MedicamentsModel::ColPrixVente).data().toString(), QStringLiteral("120.00"));
    QCOMPARE(model.headerData(5, Qt::Horizontal).toString(), QStringLiteral("Date de Péremption"));
    // Going back to no rows is checked as well, since a model can get its notifications wrong in
    // that direction alone.
    model.set_rows({}, 10);
    QCOMPARE(model.rowCount(), 0);
}

void TestMedicaments::writeOffExpiredFromThePage()
{
    // The page decides by itself what has expired, so its idea of today has to be fixed to match
    // the dates used below.
    dates::set_local_today_override(TODAY);
    PageFixture f;
    f.user.insert(QStringLiteral("role"), QStringLiteral("worker"));
    f.open_page();
    // For a worker the button does not exist at all; it is not merely disabled.
    QVERIFY(!f.page->write_off_button());

    f.user = admin_user(*f.db);
    // The page is rebuilt for the new user, and before the product is added. Its list therefore
    // starts without Spasfon, which makes the reload checked later visible.
    f.open_page();
    QPushButton* button = f.page->write_off_button();
    QVERIFY(button);
    const qint64 med = add_product(*f.db, QStringLiteral("Spasfon"), 9);
    // One lot expired yesterday with 4 units, another is good for 100 days with 5. Together they
    // make the 9 on the product row, which this direct insert assumes is already right.
    f.db->execute(QStringLiteral("INSERT INTO lots (medicament_id, quantite, date_expiration) VALUES (?, 4, ?), "
                                 "(?, 5, ?)"),
                  {med, TODAY.addDays(-1).toString(Qt::ISODate), med, TODAY.addDays(100).toString(Qt::ISODate)});
    // Reads the database on each call, so it gives the current quantity and not the one at its
    // definition.
    const auto count = [&] {
        return f.db->scalar(QStringLiteral("SELECT quantite FROM medicaments WHERE id = ?"), {med}).toInt();
    };

    // Declined: nothing moves.
    prompter::set_next_answer(false);
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(count(), 9);
    QCOMPARE(prompter::shown().size(), 1);
    // The question already states what would be removed, one lot and 4 units, so the user decides
    // on real figures.
    QCOMPARE(prompter::shown().at(0).text,
             QStringLiteral("Lots périmés à retirer du stock : 1\nUnités retirées : 4\nContinuer ?"));

    prompter::clear();
    prompter::set_next_answer(true);
    QTest::mouseClick(button, Qt::LeftButton);
    // Only the expired lot is taken off: 9 - 4 = 5.
    QCOMPARE(count(), 5);
    QCOMPARE(journal_count(*f.db, QStringLiteral("RETRAIT_PERIME")), 1);
    // The confirmation comes first, then the result with the same figures as announced.
    QCOMPARE(prompter::shown().size(), 2);
    QCOMPARE(prompter::shown().at(1).text, QStringLiteral("Lots retirés : 1\nUnités retirées : 4"));
    // The list was reloaded: it shows the lowered count.
    const int row = int(model_names(f.page->model()).indexOf(QStringLiteral("Spasfon")));
    QVERIFY(row >= 0);
    QCOMPARE(f.page->model()->index(row, MedicamentsModel::ColQuantite).data().toInt(), 5);

    prompter::clear();
    // A third click finds nothing left to remove, so it informs without asking, and the single
    // message proves that no confirmation came before it.
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(prompter::shown().at(0).text, QStringLiteral("Aucun lot périmé en stock."));
    // Ends the override with a null date, so the fixed day does not carry over into later code of
    // the same process.
    dates::set_local_today_override(QDate());
}

// Provides main() and the Qt application the widgets need; the moc include below completes the
// class declared with Q_OBJECT in this source.
QTEST_MAIN(TestMedicaments)
#include "test_medicaments.moc"
