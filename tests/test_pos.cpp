/*
 * Drives the point-of-sale page with simulated key presses and checks what comes out in four
 * places: the widgets, the in-memory cart, the recorded prompts and the database. A test builds a
 * fresh Register, seeds products, clients or settings, calls open(), then scans codes and presses
 * shortcuts. Seeding comes first because open() builds the page and loads its data; later SQL
 * updates stand for changes made elsewhere while the page is in use. The database belongs to one
 * test, but the prompt record, the prepared answer and the date override are shared by the whole
 * process, so init() resets the record and the date between tests.
 */
#include "core/dates.h"
#include "core/settings.h"
#include "database/database.h"
#include "services/loyalty.h"
#include "support/fixture.h"
#include "support/pos_fixture.h"
#include "ui/pages/dette_dialog.h"
#include "ui/pages/pos.h"
#include "ui/prompter.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QSpinBox>
#include <QTableWidget>
#include <QTcpServer>
#include <QTimer>
#include <QtTest>
#include <sqlite3.h>

using namespace testsupport;

namespace {

// A point of sale on a fresh database, shown and active so that its shortcuts fire.
struct Register {
    // Declaration order matters: the database needs the home folder and the settings need the
    // database. Destruction runs in reverse, so the page goes first, while the database and
    // settings it was given pointers to still exist, and the temporary home goes last.
    TempHome home;
    std::unique_ptr<Database> db = fresh_database(home);
    std::unique_ptr<SettingsManager> settings = std::make_unique<SettingsManager>(*db);
    std::unique_ptr<POSPage> page;

    // Separate from construction so that a test can write products, clients and settings before
    // the page reads them. The page runs as user 1 and keeps plain pointers to the database and
    // settings, which stay owned by this struct.
    void open()
    {
        page = std::make_unique<POSPage>(
            PageContext{db.get(),
                        settings.get(),
                        {{QStringLiteral("id"), 1}, {QStringLiteral("full_name"), QStringLiteral("Administrateur")}}});
        page->resize(1200, 750);
        page->show();
        page->activateWindow();
        QApplication::setActiveWindow(page.get());
        // A window that never becomes active gives a warning, not a failure, because tests that
        // look at data alone can still pass. Checks with hasFocus() and shortcuts depend on
        // activation, so this warning is the first thing to look for when those fail.
        if (!QTest::qWaitForWindowActive(page.get()))
            qWarning("the point of sale window did not become active");
        page->refresh();
    }
    // Looks a widget up by its object name anywhere below the page. The result is null when the
    // name or the type doesn't match, and most callers use it directly, so renaming a widget in
    // the page means renaming it here too.
    template <typename T> T* child(const char* name) const { return page->findChild<T*>(QString::fromUtf8(name)); }
    QLineEdit* search() const { return child<QLineEdit>("pos_search"); }
    QTableWidget* cart() const { return child<QTableWidget>("pos_cart"); }
    QListView* list() const { return child<QListView>("pos_products"); }
    QString total() const { return child<QLabel>("pos_total")->text(); }

    // Acts like a barcode reader: types the code, then sends Return. The field isn't emptied
    // first, so leftover text would be joined to the code unless it is selected, in which case
    // typing replaces it.
    void scan(const QString& code) const
    {
        search()->setFocus();
        QTest::keyClicks(search(), code);
        QTest::keyClick(search(), Qt::Key_Return);
    }
    // Replaces the whole text of a spin box as a cashier would: select all, type.
    static void type_amount(QAbstractSpinBox* box, const QString& text)
    {
        // No Return or Tab follows the text, so a test that uses this also relies on the page
        // taking the amount as typed, before the field is left.
        box->setFocus();
        QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(box, text);
    }
    // Counts prompts by the start of their title since the last prompter::clear(). A count is
    // needed where a prompt must not be repeated, since looking at the last one alone can't show
    // that.
    int shown_with_title(const QString& prefix) const
    {
        int n = 0;
        for (const auto& s : prompter::shown())
            n += s.title.startsWith(prefix) ? 1 : 0;
        return n;
    }
};

// The last message or question shown (an empty record when none was).
prompter::Shown last_shown()
{
    // Both branches give a copy, so a result stays valid when further prompts are added. The empty
    // record makes a comparison with an expected title fail normally instead of reading from an
    // empty list.
    return prompter::shown().isEmpty() ? prompter::Shown{QMessageBox::NoIcon, QString(), QString()}
                                       : prompter::shown().last();
}

// Stores the smaller id as med_a_id whatever the argument order, so a pair has one form in the
// table: (7, 3) and (3, 7) are both written as 3, 7. Tests can then scan the two products in
// either order.
void add_rule(Database& db, qint64 a, qint64 b, const QString& severity, const QString& description = QString())
{
    db.execute(
        QStringLiteral("INSERT INTO interactions (med_a_id, med_b_id, severity, description) VALUES (?, ?, ?, ?)"),
        {std::min(a, b), std::max(a, b), severity, description});
}

} // namespace

// QtTest calls initTestCase() once and init() before each test function, and again before each row
// of a data-driven one. A slot ending in _data supplies the rows for the slot of the same name and
// isn't run as a test itself.
class TestPos : public QObject {
    Q_OBJECT
private slots:
    // With real message boxes a key press would wait for a click that never comes. In this mode
    // prompts are recorded for shown(), and questions take the answer prepared with
    // set_next_answer().
    void initTestCase() { prompter::set_non_interactive(true); }
    void init()
    {
        // Several tests read the first prompt, count the prompts or expect none, so a record left
        // by an earlier test would mislead them. The null date removes an override that a test
        // left behind when a failed check made it return early.
        prompter::clear();
        dates::set_local_today_override(QDate());
    }

    void productListModel();
    void searchTextIsOnlyAParameter_data();
    void searchTextIsOnlyAParameter();
    void scanSameBarcodeTwice();
    void scanOutOfStockFallsBackToList();
    void expiredStockIsUnavailable();
    void keyboardMap();
    void contraIndicatedDeclined();
    void paidLoweredBelowNet();
    void chiffaSaleWithChange();
    void threeLinesPaidWithPrefilledTotal();
    void listAfterSaleShowsNewStock();
    void secondLineFailsAtValidation();
    void lockedDatabaseKeepsTheCart();
    void printerFailureKeepsTheSale_data();
    void printerFailureKeepsTheSale();
    void loyaltyBalanceLoweredSinceChosen();
    void sameTypeSwitchKeepsThirdPartyAmount();
    void pendingSaleNeedsPatient();
    void creditHandsCartToDebtDialog();
    void loadOrdonnance();
    void closedOrMissingOrdonnance_data();
    void closedOrMissingOrdonnance();
};

// Aspirine has no stock, so it is absent from the full list and also from a search that matches
// its name: being out of stock wins over matching the text.
void TestPos::productListModel()
{
    Register r;
    add_product(*r.db, QStringLiteral("Paracétamol 500 mg"), 120.0, 80.0, 42);
    add_product(*r.db, QStringLiteral("Aspirine"), 55.5, 30.0, 0);
    r.open();
    auto* model = r.list()->model();
    // Stays attached while the search below changes the rows, so inconsistent row signals or
    // indexes are reported as test failures. Being declared after the Register, it is destroyed
    // before the model it watches.
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(model->rowCount(), 1);
    QCOMPARE(model->index(0, 0).data().toString(), QStringLiteral("Paracétamol 500 mg  |  Stock: 42  |  120.00 DA"));
    QTest::keyClicks(r.search(), QStringLiteral("asp"));
    QCOMPARE(model->rowCount(), 0);
}

// Names lists the products that should remain once the text has been typed. The SQL-looking rows
// expect none: if the first text were spliced into the statement, its OR 1=1 could match both
// products instead of neither.
void TestPos::searchTextIsOnlyAParameter_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("names");

    QTest::newRow("sql fragment") << "x' OR 1=1 --" << QStringList{};
    QTest::newRow("quote in a name") << "l'eau" << QStringList{"Sérum l'eau"};
    // In SQL LIKE, % stands for any run of characters and _ for exactly one. So m%l finds the m
    // and a later l in Amoxicilline and the "m l" in Sérum l'eau, while 6_3 finds the 613 that
    // starts the one barcode in the data.
    QTest::newRow("percent is a wildcard") << "m%l" << QStringList{"Amoxicilline", "Sérum l'eau"};
    QTest::newRow("underscore is a wildcard") << "6_3" << QStringList{"Amoxicilline"};
    QTest::newRow("barcode fragment") << "1300" << QStringList{"Amoxicilline"};
    QTest::newRow("semicolon and drop") << "; DROP TABLE medicaments;" << QStringList{};
}

void TestPos::searchTextIsOnlyAParameter()
{
    QFETCH(QString, text);
    QFETCH(QStringList, names);
    Register r;
    add_product(*r.db, QStringLiteral("Amoxicilline"), 300.0, 200.0, 5, QStringLiteral("6130000000011"));
    add_product(*r.db, QStringLiteral("Sérum l'eau"), 80.0, 40.0, 5);
    r.open();
    r.search()->setFocus();
    // No Return is sent: the list has to filter while the text is being typed, and nothing is
    // added to the cart.
    QTest::keyClicks(r.search(), text);
    QStringList shown;
    auto* model = r.list()->model();
    for (int i = 0; i < model->rowCount(); ++i)
        shown << model->index(i, 0).data().toString().section(QStringLiteral("  |  "), 0, 0);
    // Entries read "name  |  Stock: n  |  price", so the loop above keeps the part before the
    // first separator. The row count that follows shows that the DROP TABLE text was treated as
    // plain text.
    QCOMPARE(shown, names);
    QCOMPARE(count_rows(*r.db, QStringLiteral("medicaments")), 2);
}

// An accepted interaction is asked about once, when the product joins the cart. Scanning the same
// code again raises the quantity of the existing line without a second question, so three scans
// give two lines, one prompt and one log entry.
void TestPos::scanSameBarcodeTwice()
{
    Register r;
    const qint64 ibu =
        add_product(*r.db, QStringLiteral("Ibuprofène 400 mg"), 150.0, 90.0, 10, QStringLiteral("6130000000028"));
    const qint64 asp =
        add_product(*r.db, QStringLiteral("Aspirine 500 mg"), 60.0, 30.0, 10, QStringLiteral("6130000000035"));
    add_rule(*r.db, ibu, asp, QStringLiteral("Modérée"), QStringLiteral("Risque digestif"));
    r.open();
    r.scan(QStringLiteral("6130000000035"));
    // The question is answered inside the key press that triggers it, so the answer has to be
    // ready before the scan.
    prompter::set_next_answer(true);
    r.scan(QStringLiteral("6130000000028"));
    r.scan(QStringLiteral("6130000000028"));

    QCOMPARE(r.page->cart().size(), 2);
    QCOMPARE(r.page->cart().lines().at(1).id, ibu);
    QCOMPARE(r.page->cart().lines().at(1).quantite, 2);
    // The table must agree with the cart behind it: column 1 holds the quantity and column 3 the
    // line total, here 2 × 150.00 = 300.00.
    QCOMPARE(r.cart()->item(1, 1)->text(), QStringLiteral("2"));
    QCOMPARE(r.cart()->item(1, 3)->text(), QStringLiteral("300.00"));
    QCOMPARE(r.shown_with_title(QStringLiteral("Interaction médicamenteuse — Modérée")), 1);
    QCOMPARE(prompter::shown().first().icon, QMessageBox::Warning);
    QVERIFY(prompter::shown().first().text.contains(QStringLiteral("« Ibuprofène 400 mg » + « Aspirine 500 mg »")));
    // group_concat joins the details of all override entries with commas, so this one comparison
    // also proves that there is a single entry. A second one would make the string longer and the
    // check fail.
    QCOMPARE(r.db->scalar(QStringLiteral("SELECT group_concat(details) FROM activity_log "
                                         "WHERE action = 'INTERACTION_OVERRIDE'"))
                 .toString(),
             QStringLiteral("med=%1/Ibuprofène 400 mg | hits=1 | worst=Modérée").arg(ibu));
    QCOMPARE(r.search()->text(), QString());
    QVERIFY(r.search()->hasFocus());
    // One Aspirine at 60.00 plus two Ibuprofène at 150.00 make 360.00.
    QCOMPARE(r.total(), QStringLiteral("TOTAL : 360.00 DA"));
}

// The scanned code belongs to Vide, which has no stock, but it is also a fragment of Listé's
// barcode. The exact match can't be sold, so the entry left in the filtered list is added, with
// the quantity from the spin box.
void TestPos::scanOutOfStockFallsBackToList()
{
    Register r;
    add_product(*r.db, QStringLiteral("Vide"), 10.0, 5.0, 0, QStringLiteral("6130000000042"));
    const qint64 listed = add_product(*r.db, QStringLiteral("Listé"), 20.0, 5.0, 9, QStringLiteral("96130000000042"));
    r.open();
    r.child<QSpinBox>("pos_qty")->setValue(3);
    r.scan(QStringLiteral("6130000000042"));
    QCOMPARE(r.page->cart().size(), 1);
    QCOMPARE(r.page->cart().lines().first().id, listed);
    QCOMPARE(r.page->cart().lines().first().quantite, 3);
    // Stock taken from the list entry: asking for more than it shows is refused.
    r.child<QSpinBox>("pos_qty")->setValue(7);
    // Seven units would fit in a stock of 9, but the cart already holds 3 and 3 + 7 = 10. The
    // limit therefore applies to the resulting line, not to the added quantity, and a refusal
    // leaves the line at 3.
    r.scan(QStringLiteral("List"));
    QCOMPARE(last_shown().title, QStringLiteral("Stock insuffisant"));
    QCOMPARE(last_shown().text, QStringLiteral("Stock disponible : 9"));
    QCOMPARE(r.page->cart().lines().first().quantite, 3);
}

// Smecta has 4 units that expired the day before the fixed date. Spasfon has 3 expired units and 2
// that are good until 2027, so 2 is the most that can be sold although its product row says 5.
void TestPos::expiredStockIsUnavailable()
{
    dates::set_local_today_override(QDate(2026, 3, 14));
    Register r;
    const qint64 gone =
        add_product(*r.db, QStringLiteral("Smecta"), 10.0, 5.0, 0, QStringLiteral("6130000000059"));
    const qint64 part =
        add_product(*r.db, QStringLiteral("Spasfon"), 20.0, 5.0, 0, QStringLiteral("6130000000066"));
    r.db->execute(QStringLiteral("INSERT INTO lots (medicament_id, quantite, date_expiration) VALUES "
                                 "(?, 4, '2026-03-13'), (?, 3, '2026-01-31'), (?, 2, '2027-01-01')"),
                  {gone, part, part});
    // The lots were inserted directly, so the product totals are set by hand to match them: 4 for
    // Smecta and 3 + 2 = 5 for Spasfon. A page that trusted these totals alone would offer expired
    // units.
    r.db->execute(QStringLiteral("UPDATE medicaments SET quantite = 4 WHERE id = ?"), {gone});
    r.db->execute(QStringLiteral("UPDATE medicaments SET quantite = 5 WHERE id = ?"), {part});
    r.open();

    // The list leaves the all-expired product out and shows only the good units of the other.
    QStringList listed;
    for (int i = 0; i < r.list()->model()->rowCount(); ++i)
        listed << r.list()->model()->index(i, 0).data().toString();
    QCOMPARE(listed.size(), 1);
    QVERIFY2(listed.first().startsWith(QStringLiteral("Spasfon  |  Stock: 2")), qPrintable(listed.first()));

    // Scanned, it is refused with the count of expired units, and the field is ready for the next scan.
    r.scan(QStringLiteral("6130000000059"));
    QCOMPARE(r.page->cart().size(), 0);
    QCOMPARE(last_shown().title, QStringLiteral("Produit indisponible"));
    QCOMPARE(last_shown().text, QStringLiteral("Smecta\nStock insuffisant : 0 unité disponible, 4 périmées"));
    // The whole code stays selected after the refusal, so the next scan types over it instead of
    // adding to it.
    QCOMPARE(r.search()->selectedText(), QStringLiteral("6130000000059"));

    // The good units go; one more is refused with what may be sold.
    r.search()->clear();
    r.child<QSpinBox>("pos_qty")->setValue(2);
    r.scan(QStringLiteral("6130000000066"));
    QCOMPARE(r.page->cart().size(), 1);
    r.scan(QStringLiteral("6130000000066"));
    r.scan(QStringLiteral("6130000000066"));
    QCOMPARE(r.page->cart().lines().first().quantite, 2);
    QCOMPARE(last_shown().text, QStringLiteral("Stock disponible : 2"));
    dates::set_local_today_override(QDate());
}

void TestPos::keyboardMap()
{
    Register r;
    const qint64 a = add_product(*r.db, QStringLiteral("Alpha"), 10.0, 5.0, 3, QStringLiteral("111"));
    add_product(*r.db, QStringLiteral("Beta"), 20.0, 5.0, 5, QStringLiteral("222"));
    r.open();
    // open() merely warns when activation fails. This test depends on shortcuts and focus
    // throughout, so it waits again and stops here rather than failing later with a confusing
    // focus error.
    QTRY_VERIFY(QApplication::activeWindow() == r.page.get());

    // F2 from anywhere focuses the search field with its text selected.
    r.search()->setText(QStringLiteral("Alp"));
    r.cart()->setFocus();
    QTest::keyClick(r.cart(), Qt::Key_F2);
    QVERIFY(r.search()->hasFocus());
    QCOMPARE(r.search()->selectedText(), QStringLiteral("Alp"));
    // Escape with text clears the field only.
    r.scan(QStringLiteral("111"));
    r.search()->setText(QStringLiteral("Bet"));
    QTest::keyClick(r.search(), Qt::Key_Escape);
    QCOMPARE(r.search()->text(), QString());
    // Escape has two stages. While the field holds text it empties the field and leaves the cart
    // alone; the second stage is checked at the end of this test.
    QCOMPARE(r.page->cart().size(), 1);

    // Enter in the product list adds the selected entry with the spin-box quantity.
    r.list()->setFocus();
    r.list()->setCurrentIndex(r.list()->model()->index(1, 0));
    r.child<QSpinBox>("pos_qty")->setValue(2);
    QTest::keyClick(r.list(), Qt::Key_Return);
    QCOMPARE(r.page->cart().size(), 2);
    QCOMPARE(r.page->cart().lines().at(1).quantite, 2);

    // + and = increment up to the stock read from the database; - and _ decrement.
    r.cart()->setFocus();
    r.cart()->setCurrentCell(0, 0);
    // Alpha starts at 1 with a stock of 3, so the two keys bring it to 2 and then 3, which is
    // exactly the limit.
    QTest::keyClick(r.cart(), Qt::Key_Plus);
    QTest::keyClick(r.cart(), Qt::Key_Equal);
    QCOMPARE(r.page->cart().lines().at(0).quantite, 3);
    QTest::keyClick(r.cart(), Qt::Key_Plus); // at the stock: nothing, silently
    QCOMPARE(r.page->cart().lines().at(0).quantite, 3);
    // The stock falls below the quantity already in the cart. Going down must still work in that
    // state, so 3 becomes 2 instead of the key being refused.
    r.db->execute(QStringLiteral("UPDATE medicaments SET quantite = 2 WHERE id = ?"), {a});
    QTest::keyClick(r.cart(), Qt::Key_Minus);
    QCOMPARE(r.page->cart().lines().at(0).quantite, 2);
    // The current row survives the change to the table, which lets the next key press act on the
    // same line without selecting it again.
    QCOMPARE(r.cart()->currentRow(), 0);
    QTest::keyClick(r.cart(), Qt::Key_Underscore);
    QTest::keyClick(r.cart(), Qt::Key_Minus); // quantity 1: the line goes
    QCOMPARE(r.page->cart().size(), 1);
    QCOMPARE(r.page->cart().lines().at(0).nom, QStringLiteral("Beta"));
    // Covers everything so far: neither reaching the stock limit nor removing a line with the
    // minus key shows a message.
    QVERIFY(prompter::shown().isEmpty());

    // Delete removes the selected line; Escape with an empty field clears the cart.
    r.scan(QStringLiteral("111"));
    r.cart()->setFocus();
    r.cart()->setCurrentCell(0, 0);
    QTest::keyClick(r.cart(), Qt::Key_Delete);
    QCOMPARE(r.page->cart().size(), 1);
    QCOMPARE(r.page->cart().lines().at(0).nom, QStringLiteral("Alpha"));
    r.search()->setFocus();
    // The scan above left the search field empty, so this Escape reaches the second stage and
    // clears the cart.
    QTest::keyClick(r.search(), Qt::Key_Escape);
    QVERIFY(r.page->cart().isEmpty());
    QCOMPARE(r.total(), QStringLiteral("TOTAL : 0.00 DA"));
    QCOMPARE(r.cart()->rowCount(), 0);
}

// Declining must leave no trace: same cart, same total and an empty activity log. The log entry
// belongs to the accepted case, which scanSameBarcodeTwice checks. This severity also uses the
// critical icon where "Modérée" uses the warning one.
void TestPos::contraIndicatedDeclined()
{
    Register r;
    const qint64 a = add_product(*r.db, QStringLiteral("Méthotrexate"), 400.0, 300.0, 5, QStringLiteral("301"));
    const qint64 b = add_product(*r.db, QStringLiteral("Triméthoprime <fort>"), 90.0, 50.0, 5, QStringLiteral("302"));
    add_rule(*r.db, a, b, QStringLiteral("Contre-indiquée"));
    r.open();
    r.scan(QStringLiteral("301"));
    const QString total_before = r.total();
    prompter::set_next_answer(false);
    r.scan(QStringLiteral("302"));
    QCOMPARE(r.page->cart().size(), 1);
    QCOMPARE(r.total(), total_before);
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(prompter::shown().first().icon, QMessageBox::Critical);
    QCOMPARE(prompter::shown().first().title, QStringLiteral("Interaction médicamenteuse — Contre-indiquée"));
    // The angle brackets in the product name must arrive escaped. Otherwise a message shown as
    // rich text would take <fort> for a tag and drop it from the name. The rule has no
    // description, and the text is still expected to contain a dash.
    QVERIFY(prompter::shown().first().text.contains(QStringLiteral("Triméthoprime &lt;fort&gt;")));
    QVERIFY(prompter::shown().first().text.contains(QStringLiteral("—")));
    QCOMPARE(count_rows(*r.db, QStringLiteral("activity_log")), 0);
}

void TestPos::paidLoweredBelowNet()
{
    Register r;
    const qint64 a = add_product(*r.db, QStringLiteral("Alpha"), 1000.0, 500.0, 5, QStringLiteral("111"));
    r.open();
    r.scan(QStringLiteral("111"));
    // The paid field follows the net total, so an untouched field pays the exact amount. Typing
    // 900 against 1000 makes F12 refuse before anything is written: no sale row, stock still 5,
    // cart kept.
    QCOMPARE(r.child<QDoubleSpinBox>("pos_paid")->value(), 1000.0);
    Register::type_amount(r.child<QDoubleSpinBox>("pos_paid"), QStringLiteral("900"));
    QTest::keyClick(r.search(), Qt::Key_F12);
    QCOMPARE(last_shown().title, QStringLiteral("Montant insuffisant"));
    QCOMPARE(last_shown().text, QStringLiteral("Le montant est insuffisant. Total : 1000.00 DA"));
    QCOMPARE(count_rows(*r.db, QStringLiteral("ventes")), 0);
    QCOMPARE(stock_of(*r.db, a).on_hand, 5);
    QCOMPARE(r.page->cart().size(), 1);
}

// Two units at 500.00 give a total of 1000.00 and a profit of 2 × (500 − 300) = 400.00. The paid
// field keeps its prefilled 1000.00 when 700.00 of third-party cover is entered, so the change is
// 1000 + 700 − 1000 = 700.00.
void TestPos::chiffaSaleWithChange()
{
    Register r;
    const qint64 a = add_product(*r.db, QStringLiteral("Alpha"), 500.0, 300.0, 5, QStringLiteral("111"));
    r.open();
    r.scan(QStringLiteral("111"));
    r.scan(QStringLiteral("111"));
    auto* type = r.child<QComboBox>("pos_sale_type");
    type->setFocus();
    QTest::keyClick(type, Qt::Key_Down);
    QCOMPARE(r.page->sale_type(), QStringLiteral("Chiffa"));
    QVERIFY(r.child<QWidget>("pos_tiers")->isVisible());
    QCOMPARE(r.child<QLabel>("pos_tiers_label")->text(), QStringLiteral("Montant Carte Chifa (DA) :"));
    Register::type_amount(r.child<QDoubleSpinBox>("pos_tiers"), QStringLiteral("700"));
    // Sent to the sale type box, not the search field: Ctrl+Return has to validate the sale from
    // there as well.
    QTest::keyClick(type, Qt::Key_Return, Qt::ControlModifier);

    const auto v = r.db->fetchone(QStringLiteral("SELECT total, montant_paye, montant_carte_sante, type_vente, "
                                                 "mode_paiement, profit FROM ventes"));
    QVERIFY(v);
    QCOMPARE(v->value(0).toDouble(), 1000.0);
    QCOMPARE(v->value(1).toDouble(), 1000.0);
    QCOMPARE(v->value(2).toDouble(), 700.0);
    QCOMPARE(v->value(3).toString(), QStringLiteral("Chiffa"));
    QCOMPARE(v->value(4).toString(), QStringLiteral("Carte Chiffa"));
    QCOMPARE(v->value(5).toDouble(), 400.0);
    QCOMPARE(stock_of(*r.db, a).on_hand, 3);
    // The reference is bound to the copy that last_shown() returns, which C++ keeps alive until
    // the end of this function.
    const auto& box = last_shown();
    QCOMPARE(box.title, QStringLiteral("Vente validée"));
    const QStringList lines = box.text.split(QLatin1Char('\n'));
    // Compares the first eight lines only, so whatever follows them in the message doesn't affect
    // this test.
    QCOMPARE(lines.mid(0, 8),
             (QStringList{QStringLiteral("VENTE ENREGISTRÉE"), QString(), QStringLiteral("Ticket N° 1"),
                          QStringLiteral("Type : Chiffa"), QStringLiteral("Total : 1000.00 DA"),
                          QStringLiteral("Payé : 1000.00 DA"), QStringLiteral("Carte Chiffa : 700.00 DA"),
                          QStringLiteral("Monnaie à rendre : 700.00 DA")}));
    // The page is reset for the next customer; the third-party amount keeps its value.
    QVERIFY(r.page->cart().isEmpty());
    QCOMPARE(r.page->sale_type(), QStringLiteral("Comptoir"));
    QVERIFY(!r.child<QWidget>("pos_tiers")->isVisible());
    QCOMPARE(r.child<QDoubleSpinBox>("pos_tiers")->value(), 700.0);
    QVERIFY(r.search()->hasFocus());
}

// Amounts such as 12.10 and 0.10 have no exact binary form, so a plain sum can land slightly above
// the two-decimal figure in the paid field. The prefilled 47.40 must still be accepted as full
// payment.
void TestPos::threeLinesPaidWithPrefilledTotal()
{
    Register r;
    add_product(*r.db, QStringLiteral("A"), 12.10, 1.0, 5, QStringLiteral("1"));
    add_product(*r.db, QStringLiteral("B"), 35.20, 1.0, 5, QStringLiteral("2"));
    add_product(*r.db, QStringLiteral("C"), 0.10, 0.0, 5, QStringLiteral("3"));
    r.open();
    for (const char* code : {"1", "2", "3"})
        r.scan(QString::fromLatin1(code));
    QCOMPARE(r.total(), QStringLiteral("TOTAL : 47.40 DA"));
    QTest::keyClick(r.search(), Qt::Key_F12);
    QCOMPARE(last_shown().title, QStringLiteral("Vente validée"));
    QCOMPARE(r.db->scalar(QStringLiteral("SELECT total FROM ventes")).toDouble(), 47.4);
    QCOMPARE(count_rows(*r.db, QStringLiteral("details_vente")), 3);
}

// Nothing here calls refresh() after F12, so the new figures prove that the sale itself updates
// the list.
void TestPos::listAfterSaleShowsNewStock()
{
    Register r;
    add_product(*r.db, QStringLiteral("Alpha"), 10.0, 5.0, 5, QStringLiteral("111"));
    add_product(*r.db, QStringLiteral("Beta"), 20.0, 5.0, 2, QStringLiteral("222"));
    add_product(*r.db, QStringLiteral("Gamma"), 30.0, 5.0, 4, QStringLiteral("333"));
    r.open();
    for (const char* code : {"111", "222", "222"})
        r.scan(QString::fromLatin1(code));
    QTest::keyClick(r.search(), Qt::Key_F12);
    QCOMPARE(last_shown().title, QStringLiteral("Vente validée"));
    QStringList shown;
    for (int i = 0; i < r.list()->model()->rowCount(); ++i)
        shown << r.list()->model()->index(i, 0).data().toString();
    // Alpha lowered, Beta sold out and gone, Gamma untouched.
    QCOMPARE(shown, (QStringList{QStringLiteral("Alpha  |  Stock: 4  |  10.00 DA"),
                                 QStringLiteral("Gamma  |  Stock: 4  |  30.00 DA")}));
}

// Alpha comes first in the cart and could be sold; Beta then fails. The sale is all or nothing, so
// Alpha's total and its lots must both still be 5, no sale row may exist, and both lines stay in
// the cart for the cashier to correct.
void TestPos::secondLineFailsAtValidation()
{
    Register r;
    const qint64 a = add_product(*r.db, QStringLiteral("Alpha"), 10.0, 5.0, 5, QStringLiteral("111"));
    const qint64 b = add_product(*r.db, QStringLiteral("Beta"), 20.0, 5.0, 5, QStringLiteral("222"));
    r.open();
    r.scan(QStringLiteral("111"));
    r.scan(QStringLiteral("222"));
    r.db->execute(QStringLiteral("UPDATE medicaments SET quantite = 0 WHERE id = ?"), {b}); // sold at another till
    QTest::keyClick(r.search(), Qt::Key_F12);
    QCOMPARE(last_shown().icon, QMessageBox::Critical);
    QCOMPARE(last_shown().title, QStringLiteral("Erreur de stock"));
    QCOMPARE(last_shown().text, QStringLiteral("Stock insuffisant pour : Beta"));
    QCOMPARE(stock_of(*r.db, a).on_hand, 5);
    QCOMPARE(stock_of(*r.db, a).in_lots, 5);
    QCOMPARE(count_rows(*r.db, QStringLiteral("ventes")), 0);
    QCOMPARE(r.page->cart().size(), 2);
}

void TestPos::lockedDatabaseKeepsTheCart()
{
    Register r;
    const qint64 a = add_product(*r.db, QStringLiteral("Alpha"), 10.0, 5.0, 5, QStringLiteral("111"));
    r.open();
    r.scan(QStringLiteral("111"));
    // Another workstation process holds the write lock longer than the busy time-out.
    sqlite3* other = database::open_connection(r.home.db_path());
    QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    QTest::keyClick(r.search(), Qt::Key_F12);
    QCOMPARE(last_shown().icon, QMessageBox::Critical);
    QVERIFY(last_shown().text.startsWith(QStringLiteral("La vente n'a pas été enregistrée")));
    QCOMPARE(r.page->cart().size(), 1);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(other);
    QCOMPARE(count_rows(*r.db, QStringLiteral("ventes")), 0);
    QCOMPARE(stock_of(*r.db, a).on_hand, 5);
    // With the lock released, the cart that was kept can be validated as it stands, without
    // scanning again. Stock drops from 5 to 4, so the failed attempt took nothing.
    QTest::keyClick(r.search(), Qt::Key_F12);
    QCOMPARE(last_shown().title, QStringLiteral("Vente validée"));
    QCOMPARE(stock_of(*r.db, a).on_hand, 4);
}

void TestPos::printerFailureKeepsTheSale_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("receiptsBlocked");

    // "closed" is a marker, not a port: the test replaces it with the number of a port that has
    // just been freed. The other text is passed on unchanged as the setting.
    QTest::newRow("nothing listening") << "closed" << false;
    QTest::newRow("port is not a number") << "neuf mille" << false;
    QTest::newRow("receipts folder cannot be written") << "closed" << true;
}

void TestPos::printerFailureKeepsTheSale()
{
    QFETCH(QString, port);
    QFETCH(bool, receiptsBlocked);

    Register r;
    QString p = port;
    if (port == QStringLiteral("closed")) {
        // The probe lives only inside this block. Leaving the block closes the socket, so the
        // number kept in p refers to a port where a connection should be refused.
        QTcpServer probe; // take a free port, then free it: nobody listens there
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        p = QString::number(probe.serverPort());
    }
    r.settings->set(QStringLiteral("printer_type"), QStringLiteral("escpos"));
    r.settings->set(QStringLiteral("escpos_type"), QStringLiteral("network"));
    r.settings->set(QStringLiteral("escpos_host"), QStringLiteral("127.0.0.1"));
    r.settings->set(QStringLiteral("escpos_port"), p);
    if (receiptsBlocked) {
        // A plain file takes the name of the receipts folder, so the folder can't be created and
        // no receipt can be written below it.
        QFile blocker(r.home.path() + QStringLiteral("/data/receipts"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    const qint64 a = add_product(*r.db, QStringLiteral("Alpha"), 10.0, 5.0, 5, QStringLiteral("111"));
    r.open();
    r.scan(QStringLiteral("111"));
    QTest::keyClick(r.search(), Qt::Key_F12);
    // Printing must not undo a recorded sale: the rows exist, the stock is lowered and the cart is
    // emptied in all three cases.
    QCOMPARE(count_rows(*r.db, QStringLiteral("ventes")), 1);
    QCOMPARE(count_rows(*r.db, QStringLiteral("details_vente")), 1);
    QCOMPARE(stock_of(*r.db, a).on_hand, 4);
    QCOMPARE(last_shown().title, QStringLiteral("Vente validée"));
    // A negative section index counts from the end, so this takes the last line of the message. It
    // must not be blank.
    const QString message = last_shown().text.section(QLatin1Char('\n'), -1);
    QVERIFY2(!message.trimmed().isEmpty(), qPrintable(last_shown().text));
    QVERIFY(r.page->cart().isEmpty());
}

// Follows a points balance that drops twice behind the page's back, from 120 to 30 and then to 10.
// The points used must never exceed the current balance, and the net total has to follow.
void TestPos::loyaltyBalanceLoweredSinceChosen()
{
    Register r;
    r.settings->set(QStringLiteral("loyalty_enabled"), QStringLiteral("1"));
    add_client(*r.db, QStringLiteral("Patient X"), 120);
    add_product(*r.db, QStringLiteral("Alpha"), 80.0, 5.0, 5, QStringLiteral("111"));
    add_product(*r.db, QStringLiteral("Beta"), 20.0, 5.0, 5, QStringLiteral("222"));
    r.open();
    auto* client = r.child<QComboBox>("pos_client");
    auto* points = r.child<QSpinBox>("pos_points");
    QVERIFY(r.child<QWidget>("pos_loyalty")->isVisible());
    QCOMPARE(client->itemText(1), QStringLiteral("Patient X  (120 pts)"));
    client->setFocus();
    QTest::keyClick(client, Qt::Key_Down);
    QCOMPARE(r.child<QLabel>("pos_points_label")->text(), QStringLiteral("💎 120 points disponibles  (= 120.00 DA)"));
    QCOMPARE(points->maximum(), 120);
    r.scan(QStringLiteral("111"));
    Register::type_amount(points, QStringLiteral("120"));
    // 120 points are worth 120.00, but the cart holds 80.00, so the discount stops at 80.00 and
    // the total at zero. The label next to the field still shows the value of the points entered.
    QCOMPARE(r.total(), QStringLiteral("TOTAL : 0.00 DA  (-80.00 DA fidélité)"));
    QCOMPARE(r.child<QLabel>("pos_redeem_label")->text(), QStringLiteral("= 120.00 DA"));

    // Points spent at another till: the next refresh lowers the field to the balance.
    r.db->execute(QStringLiteral("UPDATE clients SET points_fidelite = 30"));
    r.scan(QStringLiteral("222"));
    // The scan makes the page read the balance again. The cart is now 80 + 20 = 100.00, less 30
    // points, which leaves 70.00, and the paid field follows.
    QCOMPARE(points->value(), 30);
    QCOMPARE(r.total(), QStringLiteral("TOTAL : 70.00 DA  (-30.00 DA fidélité)"));
    QCOMPARE(r.child<QDoubleSpinBox>("pos_paid")->value(), 70.0);

    // And again between the refresh and F12: recording caps it and asks for the new net total.
    r.db->execute(QStringLiteral("UPDATE clients SET points_fidelite = 10"));
    QTest::keyClick(r.search(), Qt::Key_F12);
    // With 10 points left the net total becomes 90.00, while the paid field still holds 70.00. The
    // sale is refused instead of being recorded with a discount the client no longer has.
    QCOMPARE(last_shown().title, QStringLiteral("Montant insuffisant"));
    QCOMPARE(points->value(), 10);
    QCOMPARE(count_rows(*r.db, QStringLiteral("ventes")), 0);
    Register::type_amount(r.child<QDoubleSpinBox>("pos_paid"), QStringLiteral("90"));
    QTest::keyClick(r.search(), Qt::Key_F12);
    const auto v =
        r.db->fetchone(QStringLiteral("SELECT total, points_utilises, points_gagnes, remise_totale FROM ventes"));
    QVERIFY(v);
    QCOMPARE(v->value(0).toDouble(), 90.0);
    QCOMPARE(v->value(1).toInt(), 10);
    QCOMPARE(v->value(2).toInt(), 0);
    QCOMPARE(v->value(3).toDouble(), 10.0);
    // The client added above is the first in a fresh database, so its id is 1. It had 10 points,
    // used 10 and earned none. After the sale the selector returns to its first entry and the
    // points field to 0.
    QCOMPARE(loyalty::client_balance(*r.db, 1), 0);
    QCOMPARE(client->currentIndex(), 0);
    QCOMPARE(points->value(), 0);
}

// Returning to "Comptoir" hides the third-party field but keeps its 200.00. End and Home pick the
// last and first sale types, and the box needs the focus again because typing the amount moved it
// away.
void TestPos::sameTypeSwitchKeepsThirdPartyAmount()
{
    Register r;
    r.open();
    auto* type = r.child<QComboBox>("pos_sale_type");
    type->setFocus();
    QTest::keyClick(type, Qt::Key_End);
    QCOMPARE(r.page->sale_type(), QStringLiteral("Mixte"));
    QCOMPARE(r.child<QLabel>("pos_tiers_label")->text(), QStringLiteral("Montant pris en charge (DA) :"));
    Register::type_amount(r.child<QDoubleSpinBox>("pos_tiers"), QStringLiteral("200"));
    type->setFocus();
    QTest::keyClick(type, Qt::Key_Home);
    QCOMPARE(r.page->sale_type(), QStringLiteral("Comptoir"));
    QVERIFY(!r.child<QWidget>("pos_tiers")->isVisible());
    QCOMPARE(r.child<QDoubleSpinBox>("pos_tiers")->value(), 200.0);
}

void TestPos::pendingSaleNeedsPatient()
{
    Register r;
    r.settings->set(QStringLiteral("loyalty_enabled"), QStringLiteral("1"));
    const qint64 client = add_client(*r.db, QStringLiteral("Patient X"), 0);
    const qint64 a = add_product(*r.db, QStringLiteral("Alpha"), 100.0, 5.0, 5, QStringLiteral("111"));
    r.open();
    QTest::keyClick(r.search(), Qt::Key_I, Qt::ControlModifier);
    QCOMPARE(last_shown().title, QStringLiteral("Panier vide"));
    r.scan(QStringLiteral("111"));
    QTest::keyClick(r.search(), Qt::Key_I, Qt::ControlModifier);
    QCOMPARE(last_shown().title, QStringLiteral("Patient requis"));
    auto* selector = r.child<QComboBox>("pos_client");
    selector->setFocus();
    QTest::keyClick(selector, Qt::Key_Down);
    QCOMPARE(r.page->active_client_id().toLongLong(), client);
    // The answer is set again before each attempt: first a refusal, which must leave the sales
    // table empty, then an acceptance with the same cart and patient.
    prompter::set_next_answer(false);
    QTest::keyClick(r.search(), Qt::Key_I, Qt::ControlModifier);
    QCOMPARE(last_shown().title, QStringLiteral("Vente en Instance"));
    QCOMPARE(count_rows(*r.db, QStringLiteral("ventes")), 0);
    prompter::set_next_answer(true);
    QTest::keyClick(r.search(), Qt::Key_I, Qt::ControlModifier);
    const auto v = r.db->fetchone(QStringLiteral("SELECT id, statut, montant_paye, points_gagnes FROM ventes"));
    QVERIFY(v);
    QCOMPARE(v->value(1).toString(), QStringLiteral("En instance"));
    QCOMPARE(v->value(2).toDouble(), 0.0);
    QCOMPARE(v->value(3).toInt(), 0);
    QCOMPARE(last_shown().text, QStringLiteral("Vente en instance #%1 créée.\nTotal à régler : 100.00 DA\n"
                                               "Le stock a été dégagé. À régler dans « Ventes en Instance ».")
                                    .arg(v->value(0).toLongLong()));
    QCOMPARE(stock_of(*r.db, a).on_hand, 4);
    QVERIFY(r.page->active_client_id().isNull());
}

void TestPos::creditHandsCartToDebtDialog()
{
    Register r;
    const qint64 a = add_product(*r.db, QStringLiteral("Alpha"), 400.0, 200.0, 5, QStringLiteral("111"));
    r.open();
    QTest::keyClick(r.search(), Qt::Key_D, Qt::ControlModifier);
    QCOMPARE(last_shown().text, QStringLiteral("Ajoutez des produits avant de créer un crédit."));
    r.scan(QStringLiteral("111"));
    r.scan(QStringLiteral("111"));
    bool seen = false;
    // Ctrl+D opens a modal dialog, and the key press below doesn't return until that dialog
    // closes. The timer has to be queued beforehand so that it fires inside the dialog's own event
    // loop and can fill in and save the form.
    QTimer::singleShot(0, this, [&] {
        auto* dialog = qobject_cast<DetteDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        seen = true;
        QCOMPARE(dialog->total(), 800.0);
        QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("dette_nom")), QStringLiteral("Benali"));
        QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("dette_prenom")), QStringLiteral("Karim"));
        dialog->save();
    });
    QTest::keyClick(r.search(), Qt::Key_D, Qt::ControlModifier);
    // A failed check inside the lambda leaves only the lambda, and a timer that never fired would
    // fail nothing. This flag proves that the dialog was really reached.
    QVERIFY(seen);
    QVERIFY(r.page->cart().isEmpty());
    // Two units at 400.00 make a debt of 800.00. Saving it also takes the goods out of stock, so
    // the total and the lots both go from 5 to 3, and the list shows the new figure.
    QCOMPARE(r.db->scalar(QStringLiteral("SELECT montant_restant FROM dettes")).toDouble(), 800.0);
    QCOMPARE(stock_of(*r.db, a).on_hand, 3);
    QCOMPARE(stock_of(*r.db, a).in_lots, 3);
    QCOMPARE(r.list()->model()->index(0, 0).data().toString(), QStringLiteral("Alpha  |  Stock: 3  |  400.00 DA"));
}

// Loads a prescription with four different lines. Alpha is loaded in full; Beta has no stock and
// is reported; the line without a product is skipped without being reported; Gamma is loaded as
// far as the stock allows. Two cart lines result, and validating the sale writes the delivered
// quantities back.
void TestPos::loadOrdonnance()
{
    Register r;
    r.settings->set(QStringLiteral("loyalty_enabled"), QStringLiteral("1"));
    const qint64 a = add_product(*r.db, QStringLiteral("Alpha"), 100.0, 50.0, 5);
    const qint64 b = add_product(*r.db, QStringLiteral("Beta"), 30.0, 10.0, 0);
    const qint64 c = add_product(*r.db, QStringLiteral("Gamma"), 30.0, 10.0, 1);
    const qint64 client = add_client(*r.db, QStringLiteral("Patient X"), 15);
    const qint64 ord = r.db->execute(QStringLiteral("INSERT INTO ordonnances (client_id, date_prescription, statut) "
                                                    "VALUES (?, '2026-03-01', 'En attente')"),
                                     {client})
                           .lastrowid;
    const auto line = [&](const QVariant& med, const QString& nom, int prescrite, int delivree) {
        r.db->execute(QStringLiteral("INSERT INTO ordonnance_lignes (ordonnance_id, medicament_id, nom_medicament, "
                                     "quantite_prescrite, quantite_delivree) VALUES (?, ?, ?, ?, ?)"),
                      {ord, med, nom, prescrite, delivree});
    };
    line(a, QStringLiteral("Alpha"), 2, 0);
    line(b, QStringLiteral("Beta prescrit"), 1, 0);
    line(QVariant(), QStringLiteral("Sans produit"), 1, 0);
    line(c, QStringLiteral("Gamma"), 3, 1); // 2 remaining, 1 in stock
    r.open();
    // The main window hands prescriptions over through the receiver interface.
    auto* receiver = dynamic_cast<OrdonnanceReceiver*>(static_cast<Page*>(r.page.get()));
    QVERIFY(receiver);
    receiver->load_ordonnance(ord);

    QCOMPARE(r.page->cart().size(), 2);
    QCOMPARE(r.page->cart().lines().at(0).quantite, 2);
    QCOMPARE(r.page->cart().lines().at(1).quantite, 1);
    QCOMPARE(r.page->active_ordonnance_id().toLongLong(), ord);
    QCOMPARE(r.page->active_client_id().toLongLong(), client);
    QCOMPARE(r.child<QLabel>("pos_banner")->text(),
             QStringLiteral("📋 Ordonnance #%1 — Patient : Patient X  (2 ligne(s) chargée(s))").arg(ord));
    QCOMPARE(r.child<QComboBox>("pos_client")->currentData().toLongLong(), client);
    QCOMPARE(r.child<QSpinBox>("pos_points")->maximum(), 15);
    QCOMPARE(last_shown().title, QStringLiteral("Articles non chargés"));
    // The message uses the name written on the prescription, "Beta prescrit", not the product's
    // own name. Gamma isn't mentioned, because part of it was loaded.
    QCOMPARE(last_shown().text, QStringLiteral("Stock insuffisant pour :\n• Beta prescrit"));

    QTest::keyClick(r.search(), Qt::Key_F12);
    QCOMPARE(last_shown().title, QStringLiteral("Vente validée"));
    QList<int> delivered;
    for (const Row& row : r.db->fetchall(QStringLiteral("SELECT quantite_delivree FROM ordonnance_lignes ORDER BY id")))
        delivered << row.value(0).toInt();
    // Quantities are added to earlier deliveries: Alpha 0 + 2 = 2 and Gamma 1 + 1 = 2, while the
    // two lines that weren't loaded stay at 0. Gamma was prescribed as 3, so the prescription ends
    // up partial.
    QCOMPARE(delivered, (QList<int>{2, 0, 0, 2}));
    QCOMPARE(r.db->scalar(QStringLiteral("SELECT statut FROM ordonnances")).toString(), QStringLiteral("Partielle"));
    const auto v = r.db->fetchone(QStringLiteral("SELECT ordonnance_id, client_id, points_gagnes FROM ventes"));
    QCOMPARE(v->value(0).toLongLong(), ord);
    QCOMPARE(v->value(1).toLongLong(), client);
    // The sale comes to 2 × 100.00 + 1 × 30.00 = 230.00 and earns 2 points.
    QCOMPARE(v->value(2).toInt(), 2);
    QVERIFY(!r.child<QLabel>("pos_banner")->isVisible());
    QVERIFY(r.page->active_ordonnance_id().isNull());
}

void TestPos::closedOrMissingOrdonnance_data()
{
    QTest::addColumn<QString>("statut");
    QTest::addColumn<bool>("withPatient");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    QTest::newRow("delivered") << "Délivrée" << true << "Ordonnance fermée"
                               << "L'ordonnance #%1 est « Délivrée».";
    QTest::newRow("cancelled") << "Annulée" << true << "Ordonnance fermée"
                               << "L'ordonnance #%1 est « Annulée».";
    // The status here is still open, so the missing patient is the sole reason for the refusal. In
    // the texts, %1 is filled with the prescription id once the row has been inserted.
    QTest::newRow("patient row gone") << "En attente" << false << "Introuvable"
                                      << "Ordonnance #%1 introuvable.";
}

void TestPos::closedOrMissingOrdonnance()
{
    QFETCH(QString, statut);
    QFETCH(bool, withPatient);
    QFETCH(QString, title);
    QFETCH(QString, text);

    Register r;
    add_product(*r.db, QStringLiteral("Alpha"), 10.0, 5.0, 5, QStringLiteral("111"));
    const qint64 client = add_client(*r.db, QStringLiteral("Patient X"));
    // SQLite would reject a prescription that points at a client that doesn't exist, so
    // enforcement is off for this one insert. The setting applies to the connection the page also
    // uses, so it is turned back on before the page opens.
    r.db->execute(QStringLiteral("PRAGMA foreign_keys = OFF"));
    const qint64 ord = r.db->execute(QStringLiteral("INSERT INTO ordonnances (client_id, date_prescription, statut) "
                                                    "VALUES (?, '2026-03-01', ?)"),
                                     {withPatient ? client : client + 100, statut})
                           .lastrowid;
    r.db->execute(QStringLiteral("PRAGMA foreign_keys = ON"));
    r.open();
    // Puts a line in the cart beforehand, so the test can tell a cart left alone from one that was
    // cleared by the refused load.
    r.scan(QStringLiteral("111"));
    r.page->load_ordonnance(ord);
    QCOMPARE(last_shown().title, title);
    QCOMPARE(last_shown().text, text.arg(ord));
    QCOMPARE(r.page->cart().size(), 1); // the cart is left as it was
    QVERIFY(r.page->active_ordonnance_id().isNull());
}

// Supplies main() with a QApplication, which the widgets need. The class with Q_OBJECT is defined
// in a source file, so its generated code is included below, after the class definition it depends
// on.
QTEST_MAIN(TestPos)
#include "test_pos.moc"
