// The point of sale as a busy counter uses it: scanner mistakes, quantities, a typed client name,
// Escape on a full cart, a printer that does not answer, promotions and long carts on a laptop screen.
#include "config.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "database/database.h"
#include "support/fixture.h"
#include "support/pos_fixture.h"
#include "ui/pages/pos.h"
#include "ui/prompter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSemaphore>
#include <QSpinBox>
#include <QTableWidget>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QtTest>
#include <atomic>

using namespace testsupport;

namespace {

// One till per test: a temporary home, a fresh database in it, the settings and the page. The
// order of the members matters: they are built top to bottom, as the database needs the home, and
// destroyed bottom to top, so the page goes before the database and settings it points to.
// Settings, clients and products are put in before open(), which builds the page and has it read
// them.
struct Counter {
    TempHome home;
    std::unique_ptr<Database> db = fresh_database(home);
    std::unique_ptr<SettingsManager> settings = std::make_unique<SettingsManager>(*db);
    std::unique_ptr<POSPage> page;

    void open(QSize size = QSize(1200, 750))
    {
        // The page receives bare pointers, so the database and settings must stay alive as long as
        // it does.
        page = std::make_unique<POSPage>(
            PageContext{db.get(),
                        settings.get(),
                        {{QStringLiteral("id"), 1}, {QStringLiteral("full_name"), QStringLiteral("Administrateur")}}});
        page->resize(size);
        page->show();
        page->activateWindow();
        QApplication::setActiveWindow(page.get());
        // The focus checks need an active window, as hasFocus() is false in an inactive one. A
        // window that stays inactive is only logged here; the test goes on, and the warning
        // explains a focus check that fails later.
        if (!QTest::qWaitForWindowActive(page.get()))
            qWarning("the point of sale window did not become active");
        page->refresh();
    }
    // Looks widgets up by object name and type. A renamed widget, or one of another class, gives a
    // null pointer, and the helpers below use the result without checking it.
    template <typename T> T* child(const char* name) const { return page->findChild<T*>(QString::fromUtf8(name)); }
    QLineEdit* search() const { return child<QLineEdit>("pos_search"); }
    QTableWidget* cart() const { return child<QTableWidget>("pos_cart"); }
    QSpinBox* qty() const { return child<QSpinBox>("pos_qty"); }
    QComboBox* client() const { return child<QComboBox>("pos_client"); }

    // Acts as a barcode reader does: the characters, then Return. The field is not cleared first,
    // so text left in it counts: selected text is replaced, unselected text would become part of
    // the code.
    void scan(const QString& code) const
    {
        search()->setFocus();
        QTest::keyClicks(search(), code);
        QTest::keyClick(search(), Qt::Key_Return);
    }
    // Unlike scan(), starts from an empty field and sends no Return, so the filtered list stays up
    // while a test sets the quantity.
    void type_in_search(const QString& text) const
    {
        search()->setFocus();
        search()->clear();
        QTest::keyClicks(search(), text);
    }
    // Selects everything before typing, so that the digits replace the value already in the box:
    // with 1 shown, typing 3 must give 3, not 13 or 31. The focus stays in the box.
    static void type_amount(QAbstractSpinBox* box, const QString& text)
    {
        box->setFocus();
        QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(box, text);
    }
};

// Calling last() on an empty list is not allowed. The blank entry returned instead makes a
// comparison on the title fail with a readable message.
prompter::Shown last_shown()
{
    return prompter::shown().isEmpty() ? prompter::Shown{QMessageBox::NoIcon, QString(), QString()}
                                       : prompter::shown().last();
}

// Counts the boxes recorded since init() cleared the record, so a test can prove that a question
// was asked exactly once or not at all.
int count_titled(const QString& title)
{
    int n = 0;
    for (const auto& s : prompter::shown())
        n += s.title == title ? 1 : 0;
    return n;
}

} // namespace

// Each test that needs a page builds its own Counter, so no cart or stock passes from one to the
// next. What they do share is global: the prompter's record and the interface language, reset by
// init() and cleanup().
class TestPosCounter : public QObject {
    Q_OBJECT
private slots:
    // A modal box would wait for a click that no one makes here. The tests read what was asked
    // from the prompter's record instead.
    void initTestCase() { prompter::set_non_interactive(true); }
    // Qt Test runs this before each function and each data row, so last_shown() and count_titled()
    // see only the boxes of the current row.
    void init() { prompter::clear(); }
    // Runs even when a check has made the test return early, so a failure in an Arabic test does
    // not make the French texts expected elsewhere fail too.
    void cleanup() { i18n::set_language(QStringLiteral("fr")); }

    void interactionWarningIsRichTextWithNamesEscaped();
    void boxesAreRichOnlyWhenAsked();
    void qtButtonsSpeakTheInterfaceLanguage_data();
    void qtButtonsSpeakTheInterfaceLanguage();
    void unknownBarcodeIsSaidAndReplacedByTheNextScan();
    void quantityReturnsToOne_data();
    void quantityReturnsToOne();
    void enterInQuantityAdds();
    void typedClientName_data();
    void typedClientName();
    void escapeOnAFullCartAsks_data();
    void escapeOnAFullCartAsks();
    void printingDoesNotHoldTheCounter();
    void promotionShowsOnItsLine();
    void newLineIsSelectedAndInView();
    void cartShowsEightLinesOnALaptop();
    void arabicKeysKeepTheirOrder();
    void arabicLeavesNoFrench();
    void removeButtonTakesItsOwnLine();
    void goneLinesTakeTheirButtonsAtOnce();
    void listIsNotResetForTheTextItShows();
    void cartNameColumnHasRoom_data();
    void cartNameColumnHasRoom();
};

// Puts markup in a product name and in the interaction's description, then reads the warning as a
// user would see it. Escaping must cover both values, while the box's own tags still act as
// formatting.
void TestPosCounter::interactionWarningIsRichTextWithNamesEscaped()
{
    Counter c;
    const qint64 a = add_product(*c.db, QStringLiteral("<b>x</b> sirop"), 100.0, 50.0, 5, QStringLiteral("111"));
    const qint64 b = add_product(*c.db, QStringLiteral("Warfarine & co"), 80.0, 40.0, 5, QStringLiteral("222"));
    // The pair is stored with the smaller id first, whichever product was created first.
    c.db->execute(QStringLiteral("INSERT INTO interactions (med_a_id, med_b_id, severity, description) "
                                 "VALUES (?, ?, 'Sévère', '<i>saignement</i>')"),
                  {std::min(a, b), std::max(a, b)});
    c.open();
    c.scan(QStringLiteral("222"));
    // The answer must be set before the scan, because the question is asked while the Return key
    // is being handled.
    prompter::set_next_answer(false);
    c.scan(QStringLiteral("111"));
    const auto shown = last_shown();
    QCOMPARE(shown.title, QStringLiteral("Interaction médicamenteuse — Sévère"));
    QCOMPARE(shown.format, Qt::RichText);
    // Rendering the HTML turns tags into formatting and entities back into characters. An escaped
    // <b> therefore comes out as visible text, while one left unescaped would vanish from the
    // plain text.
    QTextDocument doc;
    doc.setHtml(shown.text);
    const QString plain = doc.toPlainText();
    // Stored values show as typed, never as markup; the box's own markup is not shown.
    QVERIFY2(plain.contains(QStringLiteral("« <b>x</b> sirop » + « Warfarine & co »")), qPrintable(plain));
    QVERIFY2(plain.contains(QStringLiteral("<i>saignement</i>")), qPrintable(plain));
    QVERIFY2(!plain.contains(QStringLiteral("<span")), qPrintable(plain));
    QVERIFY(plain.startsWith(QStringLiteral("⚠ 1 interaction(s) détectée(s) :")));
    // The refused product was not added: only the one scanned first remains.
    QCOMPARE(c.page->cart().size(), 1);
}

void TestPosCounter::boxesAreRichOnlyWhenAsked()
{
    const QString markup = QStringLiteral("<b>Gras</b>");
    auto plain = prompter::make_box(nullptr, QMessageBox::Warning, QStringLiteral("t"), markup, QMessageBox::Ok,
                                    QMessageBox::Ok, Qt::PlainText);
    QCOMPARE(plain->textFormat(), Qt::PlainText);
    auto rich = prompter::make_box(nullptr, QMessageBox::Warning, QStringLiteral("t"), markup,
                                   QMessageBox::Yes | QMessageBox::No, QMessageBox::No, Qt::RichText);
    QCOMPARE(rich->textFormat(), Qt::RichText);
    // The default button is what a stray Enter would press, so it has to be the one passed in,
    // here No.
    QCOMPARE(rich->defaultButton(), rich->button(QMessageBox::No));
    // A format Qt would guess from the text is never used.
    auto guessed = prompter::make_box(nullptr, QMessageBox::Warning, QStringLiteral("t"), markup, QMessageBox::Ok,
                                      QMessageBox::Ok, Qt::AutoText);
    // With AutoText, Qt would take the <b> tag as a sign of rich text. The box falls back to plain
    // text, so markup in a stored value cannot change how a message looks.
    QCOMPARE(guessed->textFormat(), Qt::PlainText);
}

void TestPosCounter::qtButtonsSpeakTheInterfaceLanguage_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("yes");
    QTest::addColumn<QString>("no");
    QTest::addColumn<QString>("cancel");
    QTest::newRow("fr") << "fr" << "Oui" << "Non" << "Annuler";
    QTest::newRow("ar") << "ar" << "نعم" << "لا" << "ألغِ";
}

void TestPosCounter::qtButtonsSpeakTheInterfaceLanguage()
{
    QFETCH(QString, lang);
    QFETCH(QString, yes);
    QFETCH(QString, no);
    QFETCH(QString, cancel);
    // The language is set before the box is built, since the labels are checked on a box made
    // under that language.
    i18n::set_language(lang);
    auto box = prompter::make_box(nullptr, QMessageBox::Question, QStringLiteral("t"), QStringLiteral("x"),
                                  QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::No,
                                  Qt::PlainText);
    // Button labels may carry an & marking the keyboard shortcut, as in "&Oui". It is taken out so
    // that only the word is compared.
    const auto text = [&](QMessageBox::StandardButton b) { return box->button(b)->text().remove(QLatin1Char('&')); };
    QCOMPARE(text(QMessageBox::Yes), yes);
    QCOMPARE(text(QMessageBox::No), no);
    QCOMPARE(text(QMessageBox::Cancel), cancel);
}

// Follows one wrong scan and the right one after it. The message goes to the page's notice,
// because a modal box would swallow the keystrokes of the next scan; the refused code stays
// selected so that those keystrokes replace it.
void TestPosCounter::unknownBarcodeIsSaidAndReplacedByTheNextScan()
{
    Counter c;
    add_product(*c.db, QStringLiteral("Alpha"), 10.0, 5.0, 5, QStringLiteral("3400000000017"));
    c.open();
    c.scan(QStringLiteral("1234567890128"));
    QVERIFY(c.page->cart().isEmpty());
    QCOMPARE(c.page->notice(), QStringLiteral("Code-barres inconnu : 1234567890128"));
    QVERIFY(prompter::shown().isEmpty()); // no modal box at the counter
    QCOMPARE(c.search()->selectedText(), QStringLiteral("1234567890128"));
    QVERIFY(c.search()->hasFocus());
    // The next scan types over the selected code instead of being appended to it.
    QTest::keyClicks(c.search(), QStringLiteral("3400000000017"));
    QTest::keyClick(c.search(), Qt::Key_Return);
    QCOMPARE(c.page->cart().size(), 1);
    QCOMPARE(c.page->cart().lines().at(0).nom, QStringLiteral("Alpha"));
    // After a successful scan the field is empty, ready for the next code; only an unknown code is
    // left in place.
    QCOMPARE(c.search()->text(), QString());
}

// inCart is the quantity expected on the first line, with 0 standing for an empty cart. The
// product has 5 in stock, so 2 is accepted and 9999 refused.
void TestPosCounter::quantityReturnsToOne_data()
{
    QTest::addColumn<int>("typed");
    QTest::addColumn<int>("inCart");
    QTest::newRow("added") << 2 << 2;
    QTest::newRow("refused: more than the stock") << 9999 << 0;
}

// The quantity box must fall back to 1 whether the add succeeded or was refused. Otherwise the
// amount typed for one product would silently apply to the next.
void TestPosCounter::quantityReturnsToOne()
{
    QFETCH(int, typed);
    QFETCH(int, inCart);
    Counter c;
    add_product(*c.db, QStringLiteral("Alpha"), 10.0, 5.0, 5, QStringLiteral("111"));
    add_product(*c.db, QStringLiteral("Beta"), 20.0, 5.0, 5, QStringLiteral("222"));
    c.open();
    c.type_in_search(QStringLiteral("Alpha"));
    Counter::type_amount(c.qty(), QString::number(typed));
    QTest::keyClick(c.search(), Qt::Key_Return); // adds the first match with the box's quantity
    QCOMPARE(c.page->cart().isEmpty() ? 0 : c.page->cart().lines().at(0).quantite, inCart);
    QCOMPARE(c.qty()->value(), 1);
    // The next product comes in one unit.
    c.type_in_search(QStringLiteral("Beta"));
    QTest::keyClick(c.search(), Qt::Key_Return);
    const int beta = c.page->cart().index_of(c.page->cart().lines().last().id);
    QCOMPARE(c.page->cart().lines().at(beta).nom, QStringLiteral("Beta"));
    QCOMPARE(c.page->cart().lines().at(beta).quantite, 1);
}

// Enter pressed in the quantity box must add the filtered product itself, without a return to the
// search field. "alp" also checks that the search ignores case.
void TestPosCounter::enterInQuantityAdds()
{
    Counter c;
    add_product(*c.db, QStringLiteral("Alpha"), 10.0, 5.0, 5, QStringLiteral("111"));
    c.open();
    c.type_in_search(QStringLiteral("alp"));
    Counter::type_amount(c.qty(), QStringLiteral("3"));
    QTest::keyClick(c.qty(), Qt::Key_Return);
    QCOMPARE(c.page->cart().size(), 1);
    QCOMPARE(c.page->cart().lines().at(0).quantite, 3);
    QCOMPARE(c.qty()->value(), 1);
    // The focus is back in the search field, so the next scan lands there and not in the quantity.
    QVERIFY(c.search()->hasFocus());
}

// recorded tells whether a sale may be written, and client gives the name it must carry, empty for
// a sale without a client. The second row has to match the list entry to the letter, with its two
// spaces and the 40 points given to Patient B below.
void TestPosCounter::typedClientName_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("recorded");
    QTest::addColumn<QString>("client");
    QTest::newRow("a name that is no client") << "Zorro" << false << "";
    QTest::newRow("another client's exact entry") << "Patient B  (40 pts)" << true << "Patient B";
    QTest::newRow("the none entry") << "— Aucun —" << true << "";
}

// Text typed over a chosen client must decide who the sale is for. Falling back silently on the
// earlier choice would credit Patient A's points for someone else's purchase.
void TestPosCounter::typedClientName()
{
    QFETCH(QString, typed);
    QFETCH(bool, recorded);
    QFETCH(QString, client);
    Counter c;
    c.settings->set(QStringLiteral("loyalty_enabled"), QStringLiteral("1"));
    add_client(*c.db, QStringLiteral("Patient A"), 120);
    add_client(*c.db, QStringLiteral("Patient B"), 40);
    add_product(*c.db, QStringLiteral("Alpha"), 10.0, 5.0, 5, QStringLiteral("111"));
    c.open();
    // Starts from a real client, confirmed by its id on the next line, so that each case has an
    // earlier choice to override.
    c.client()->setCurrentIndex(1);
    QCOMPARE(c.page->active_client_id().toLongLong(), 1);
    c.scan(QStringLiteral("111"));
    // The cashier types over the chosen client, then validates at once (the field keeps the focus).
    c.client()->setFocus();
    c.client()->lineEdit()->selectAll();
    // "— Aucun —" contains long dashes, above 0x80, and is inserted in one go; the two other names
    // are plain ASCII and typed key by key. Both ways replace the selected text.
    bool ascii = true;
    for (QChar ch : typed)
        ascii = ascii && ch.unicode() < 0x80;
    if (ascii)
        QTest::keyClicks(c.client()->lineEdit(), typed);
    else
        c.client()->lineEdit()->insert(typed); // keys a test cannot type, as an input method would
    // F12 is sent while the field still holds the focus, so no focus change has settled the typed
    // name beforehand: validation has to read it itself.
    QTest::keyClick(c.client(), Qt::Key_F12);
    // The LEFT JOIN keeps a sale that has no client, with a null name that reads as an empty
    // string. No row at all therefore means that no sale was written.
    const auto sale = c.db->fetchone(QStringLiteral("SELECT c.nom FROM ventes v LEFT JOIN clients c ON c.id = "
                                                    "v.client_id"));
    QCOMPARE(bool(sale), recorded);
    if (recorded) {
        QCOMPARE(sale->value(0).toString(), client);
    } else {
        QCOMPARE(last_shown().title, QStringLiteral("Client inconnu"));
        // The earlier client is dropped, not kept behind the unknown name, so pressing F12 again
        // cannot sell to Patient A by accident.
        QVERIFY(c.page->active_client_id().isNull());
        QCOMPARE(c.page->cart().size(), 1); // nothing lost: the cart waits for the right client
        QCOMPARE(count_rows(*c.db, QStringLiteral("ventes")), 0);
        // Patient A's points were not touched.
        QCOMPARE(c.db->scalar(QStringLiteral("SELECT points_fidelite FROM clients WHERE id = 1")).toInt(), 120);
    }
}

void TestPosCounter::escapeOnAFullCartAsks_data()
{
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("answer"); // -1: no question expected
    QTest::addColumn<int>("left");
    QTest::newRow("one line: cleared at once") << 1 << -1 << 0;
    QTest::newRow("two lines, confirmed") << 2 << 1 << 0;
    QTest::newRow("two lines, declined") << 2 << 0 << 2;
}

// Escape works in two steps: it first empties the search text, and only on an empty field does it
// turn to the cart. A single line is cleared without a question as it is quickly scanned again;
// two lines need a confirmation.
void TestPosCounter::escapeOnAFullCartAsks()
{
    QFETCH(int, lines);
    QFETCH(int, answer);
    QFETCH(int, left);
    Counter c;
    add_product(*c.db, QStringLiteral("Alpha"), 10.0, 5.0, 5, QStringLiteral("111"));
    add_product(*c.db, QStringLiteral("Beta"), 20.0, 5.0, 5, QStringLiteral("222"));
    c.open();
    c.scan(QStringLiteral("111"));
    if (lines > 1)
        c.scan(QStringLiteral("222"));
    QTest::keyClicks(c.search(), QStringLiteral("xyz"));
    QTest::keyClick(c.search(), Qt::Key_Escape); // first Escape: only the search text goes
    QCOMPARE(c.search()->text(), QString());
    QCOMPARE(c.page->cart().size(), lines);
    // An answer is prepared only where a question is expected, so none is left waiting for a later
    // box.
    if (answer >= 0)
        prompter::set_next_answer(answer == 1);
    QTest::keyClick(c.search(), Qt::Key_Escape);
    // Counted after both key presses, so a question asked too early, on the first Escape, would
    // show up as well.
    QCOMPARE(count_titled(QStringLiteral("Vider le panier")), answer >= 0 ? 1 : 0);
    QCOMPARE(c.page->cart().size(), left);
}

// Replaces the printer with one that waits until the test lets it go, then checks that the sale,
// the confirmation and the next scan all happen during that wait.
void TestPosCounter::printingDoesNotHoldTheCounter()
{
    Counter c;
    add_product(*c.db, QStringLiteral("Alpha"), 10.0, 5.0, 5, QStringLiteral("111"));
    c.open();
    // Starts with no permit, so the print job blocks until release() below. Its ten second limit
    // lets a broken run end with a failed print instead of hanging.
    QSemaphore release;
    // These flags are written by the print thread and read by the test, hence atomic.
    // on_gui_thread starts as true, so the check on it can pass only if the runner really ran and
    // found itself on another thread.
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> on_gui_thread{true};
    QThread* gui = QThread::currentThread();
    c.page->set_print_runner([&](const printer::PrintJob& job) {
        started = true;
        on_gui_thread = QThread::currentThread() == gui;
        // A printer that does not answer; without a worker thread this would hold the test itself.
        const bool released = release.tryAcquire(1, 10000);
        finished = true;
        return printer::PrintResult{released, QStringLiteral("imprimé ticket ") + QString::number(job.data.vente_id)};
    });
    c.scan(QStringLiteral("111"));
    QTest::keyClick(c.search(), Qt::Key_F12);
    // The confirmation is there and the page ready for the next customer while the printer still works.
    QCOMPARE(last_shown().title, QStringLiteral("Vente validée"));
    QVERIFY(last_shown().text.endsWith(QStringLiteral("Impression du ticket en cours…")));
    QVERIFY(c.page->cart().isEmpty());
    // F12 has already returned here, so a job not yet finished proves that the sale did not wait
    // for the printer.
    QVERIFY(!finished);
    QTRY_VERIFY(started);
    QVERIFY(!on_gui_thread);
    c.scan(QStringLiteral("111")); // the counter goes on
    QCOMPARE(c.page->cart().size(), 1);
    release.release();
    // The result comes back through the event loop, which this check keeps turning until the
    // notice changes. The number is 1 because this is the first sale in a fresh database.
    QTRY_COMPARE(c.page->notice(), QStringLiteral("Ticket : imprimé ticket 1"));
}

// Checks the price column with and without a promotion: 20 % off 413.50 leaves 330.80, with the
// old price in the tooltip. Then the promoted line is removed, to see that the row taking its
// place shows none of its marks.
void TestPosCounter::promotionShowsOnItsLine()
{
    Counter c;
    const qint64 a = add_product(*c.db, QStringLiteral("Alpha"), 413.50, 200.0, 5, QStringLiteral("111"));
    add_product(*c.db, QStringLiteral("Beta"), 100.0, 50.0, 5, QStringLiteral("222"));
    // The promotion runs from yesterday to tomorrow. The spare day on each side matters because
    // SQLite's date('now') is in UTC, which can differ from the local date around midnight.
    c.db->execute(QStringLiteral("INSERT INTO promotions (medicament_id, kind, value, date_debut, date_fin) "
                                 "VALUES (?, 'percent', 20, date('now', '-1 day'), date('now', '+1 day'))"),
                  {a});
    c.open();
    c.scan(QStringLiteral("111"));
    c.scan(QStringLiteral("222"));
    QTableWidgetItem* promo = c.cart()->item(0, 2);
    QCOMPARE(promo->text(), QStringLiteral("330.80  (−20 %)"));
    QVERIFY2(promo->toolTip().contains(QStringLiteral("413.50")), qPrintable(promo->toolTip()));
    QCOMPARE(promo->foreground().color(), QColor(config::color(QStringLiteral("success"))));
    QCOMPARE(c.cart()->item(1, 2)->text(), QStringLiteral("100.00"));
    // The mark is readable in full.
    const int needed = c.cart()->fontMetrics().horizontalAdvance(promo->text());
    QVERIFY2(c.cart()->columnWidth(2) >= needed, qPrintable(QString::number(c.cart()->columnWidth(2))));
    // The line without promotion moved up into the first row: the mark, its colour and its tooltip go.
    c.cart()->setFocus();
    c.cart()->setCurrentCell(0, 0);
    QTest::keyClick(c.cart(), Qt::Key_Delete);
    QCOMPARE(c.cart()->rowCount(), 1);
    // Fetched again, since the row that held the earlier item is gone.
    QTableWidgetItem* moved = c.cart()->item(0, 2);
    QCOMPARE(c.cart()->item(0, 0)->text(), QStringLiteral("Beta"));
    QCOMPARE(c.cart()->item(0, 0)->toolTip(), QStringLiteral("Beta"));
    QCOMPARE(moved->text(), QStringLiteral("100.00"));
    // The colour must be unset, not merely set to something else: only then does the cell follow
    // the normal text colour.
    QVERIFY(!moved->data(Qt::ForegroundRole).isValid());
    QCOMPARE(moved->toolTip(), QString());
}

// Fills a small window with 15 lines, more than it is meant to show at once, so the cart has to
// scroll by itself. The cashier must see the line just scanned, whether it is new at the bottom or
// an old one near the top.
void TestPosCounter::newLineIsSelectedAndInView()
{
    Counter c;
    const QString longName = QStringLiteral("Amoxicilline + Acide clavulanique Biopharm 1 g/125 mg sachets B/12");
    // Gives "Produit 00" to "Produit 13" with codes 100 to 113, which fill rows 0 to 13; the long
    // name scanned afterwards lands on row 14.
    for (int i = 0; i < 14; ++i)
        add_product(*c.db, QStringLiteral("Produit %1").arg(i, 2, 10, QLatin1Char('0')), 10.0, 5.0, 9,
                    QString::number(100 + i));
    add_product(*c.db, longName, 10.0, 5.0, 9, QStringLiteral("999"));
    c.open(QSize(1000, 600));
    for (int i = 0; i < 14; ++i)
        c.scan(QString::number(100 + i));
    c.scan(QStringLiteral("999"));
    QCOMPARE(c.cart()->currentRow(), 14);
    // The rectangle is in viewport coordinates, and contains() wants all of it inside, so a line
    // cut in half at the bottom fails too.
    const QRect last = c.cart()->visualItemRect(c.cart()->item(14, 0));
    QVERIFY2(c.cart()->viewport()->rect().contains(last), "the new line is below the fold");
    QCOMPARE(c.cart()->item(14, 0)->toolTip(), longName);
    // Scanning an earlier product again brings its line back into view, selected.
    c.scan(QStringLiteral("100"));
    // A product already in the cart gains one unit on its own line instead of getting a second
    // line.
    QCOMPARE(c.page->cart().lines().at(0).quantite, 2);
    QCOMPARE(c.cart()->currentRow(), 0);
    QVERIFY(c.cart()->viewport()->rect().contains(c.cart()->visualItemRect(c.cart()->item(0, 0))));
}

// The page gets 1146 x 712 pixels, and all eight lines must fit whole without scrolling. A taller
// panel or bigger rows elsewhere on the page takes its space from the cart and shows up here.
void TestPosCounter::cartShowsEightLinesOnALaptop()
{
    Counter c;
    c.settings->set(QStringLiteral("loyalty_enabled"), QStringLiteral("1")); // the busiest layout
    for (int i = 0; i < 8; ++i)
        add_product(*c.db, QStringLiteral("Produit %1").arg(i), 10.0, 5.0, 9, QString::number(100 + i));
    // What a 1366 x 768 screen leaves the page: the sidebar (220) and the top bar (56) taken off.
    c.open(QSize(1366 - 220, 768 - 56));
    for (int i = 0; i < 8; ++i)
        c.scan(QString::number(100 + i));
    QCOMPARE(c.cart()->rowCount(), 8);
    const QRect viewport = c.cart()->viewport()->rect();
    for (int i = 0; i < 8; ++i)
        QVERIFY2(viewport.contains(c.cart()->visualItemRect(c.cart()->item(i, 0))),
                 qPrintable(QStringLiteral("line %1 of 8 is hidden (%2 px of cart)").arg(i + 1).arg(viewport.height())));
}

// In right-to-left text, the neutral signs around a Latin key name can jump to its other side.
// Each Latin run, with its colon or brackets, is wrapped in invisible isolate marks, while the
// spaces and the bar between the runs stay outside.
void TestPosCounter::arabicKeysKeepTheirOrder()
{
    i18n::set_language(QStringLiteral("ar"));
    const QString shown = i18n::isolate_ltr_runs(QStringLiteral("F12: تحصيل  |  [Ctrl+D] دين"));
    const QChar lri(0x2066);
    const QChar pdi(0x2069);
    QCOMPARE(shown, QString(lri + QStringLiteral("F12:") + pdi + QStringLiteral(" تحصيل  |  ") + lri +
                            QStringLiteral("[Ctrl+D]") + pdi + QStringLiteral(" دين")));
    // Left-to-right languages need no marks, so the text must come back unchanged.
    i18n::set_language(QStringLiteral("fr"));
    QCOMPARE(i18n::isolate_ltr_runs(QStringLiteral("F12: Encaisser")), QStringLiteral("F12: Encaisser"));
}

// Gathers the texts the page can show and looks for Latin words in them. A label added without an
// Arabic translation fails here, and the message lists it.
void TestPosCounter::arabicLeavesNoFrench()
{
    // Set before the page is built, so that texts fixed at construction are Arabic as well.
    i18n::set_language(QStringLiteral("ar"));
    Counter c;
    c.settings->set(QStringLiteral("loyalty_enabled"), QStringLiteral("1"));
    add_client(*c.db, QStringLiteral("Zed"), 10);
    add_product(*c.db, QStringLiteral("Zyx"), 10.0, 5.0, 5, QStringLiteral("111"));
    c.open(QSize(1366 - 220, 768 - 56));
    c.scan(QStringLiteral("111"));
    QStringList texts;
    // Labels hidden on purpose are skipped. The text is read as HTML first, as tag and attribute
    // names would otherwise count as foreign words.
    for (auto* l : c.page->findChildren<QLabel*>())
        if (l->isVisibleTo(c.page.get()))
            texts << QTextDocumentFragment::fromHtml(l->text()).toPlainText();
    for (auto* b : c.page->findChildren<QAbstractButton*>())
        if (b->isVisibleTo(c.page.get()))
            texts << b->text();
    // Placeholders are taken from hidden fields too, so they need a translation as well.
    for (auto* e : c.page->findChildren<QLineEdit*>())
        texts << e->placeholderText();
    for (auto* box : c.page->findChildren<QComboBox*>())
        for (int i = 0; i < box->count(); ++i)
            texts << box->itemText(i);
    for (int col = 0; col < c.cart()->columnCount(); ++col)
        texts << c.cart()->horizontalHeaderItem(col)->text();
    auto* list = c.child<QListView>("pos_products");
    for (int row = 0; row < list->model()->rowCount(); ++row)
        texts << list->model()->index(row, 0).data().toString();
    i18n::set_language(QStringLiteral("fr"));
    // What may stay Latin: the data (product and client names), the payers' acronyms and the keys as
    // printed on the keyboard.
    static const QRegularExpression allowed(
        QStringLiteral("\\b(Zyx|Zed|CNAS|CASNOS|CHIFA|F\\d+|Ctrl|Entrée|Échap|Suppr)\\b|\\+[A-Z]\\b"),
        QRegularExpression::UseUnicodePropertiesOption);
    // Needs two Latin letters in a row, so a single letter passes.
    static const QRegularExpression word(QStringLiteral("[A-Za-zÀ-ÿ]{2,}"));
    QStringList french;
    // Works on a copy, because remove() alters it. "F12: تحصيل" becomes ": تحصيل" and passes;
    // "F12: Encaisser" becomes ": Encaisser" and is reported in that shortened form.
    for (QString t : std::as_const(texts))
        if (t.remove(allowed).contains(word))
            french << t;
    french.removeDuplicates();
    QVERIFY2(french.isEmpty(), qPrintable(french.join(QStringLiteral(" // "))));
}

// A remove button must act on the line it stands beside now, not on the row it had when it was
// made. Clicks after earlier removals tell the two apart.
void TestPosCounter::removeButtonTakesItsOwnLine()
{
    Counter c;
    add_product(*c.db, QStringLiteral("Alpha"), 10.0, 5.0, 5, QStringLiteral("111"));
    add_product(*c.db, QStringLiteral("Beta"), 20.0, 5.0, 5, QStringLiteral("222"));
    add_product(*c.db, QStringLiteral("Gamma"), 30.0, 5.0, 5, QStringLiteral("333"));
    c.open();
    for (const char* code : {"111", "222", "333"})
        c.scan(QString::fromLatin1(code));
    const auto names = [&] {
        QStringList out;
        for (const auto& l : c.page->cart().lines())
            out << l.nom;
        return out;
    };
    // A failed check here leaves only this helper, but the test still counts as failed.
    const auto click_x = [&](int row) {
        auto* x = qobject_cast<QAbstractButton*>(c.cart()->cellWidget(row, 4));
        QVERIFY(x);
        QTest::mouseClick(x, Qt::LeftButton);
    };
    // Each click removes the line shown on the button's row, also after the rows moved up.
    click_x(1);
    QCOMPARE(names(), (QStringList{QStringLiteral("Alpha"), QStringLiteral("Gamma")}));
    // Gamma was added on row 2 and has moved up to row 1, so a button that remembered its old row
    // would miss it.
    click_x(1);
    QCOMPARE(names(), QStringList{QStringLiteral("Alpha")});
    // Beta comes back as the last line, below Alpha; clicking row 0 must then leave Beta alone.
    c.scan(QStringLiteral("222"));
    click_x(0);
    QCOMPARE(names(), QStringList{QStringLiteral("Beta")});
    QCOMPARE(c.cart()->rowCount(), 1);
    QCOMPARE(c.cart()->item(0, 0)->text(), QStringLiteral("Beta"));
}

void TestPosCounter::goneLinesTakeTheirButtonsAtOnce()
{
    Counter c;
    for (int i = 0; i < 4; ++i)
        add_product(*c.db, QStringLiteral("Produit %1").arg(i), 10.0, 5.0, 5, QString::number(100 + i));
    c.open();
    for (int i = 0; i < 4; ++i)
        c.scan(QString::number(100 + i));
    // No event loop turns here: a button merely scheduled for deletion would still be in the viewport,
    // moved by every scroll of the cart.
    const auto buttons = [&] {
        // The table makes cell widgets direct children of its viewport, so looking only one level
        // down counts exactly those buttons, including any no longer tied to a row.
        return c.cart()->viewport()->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly).size();
    };
    QCOMPARE(buttons(), 4);
    c.cart()->setFocus();
    c.cart()->setCurrentCell(1, 0);
    QTest::keyClick(c.cart(), Qt::Key_Delete);
    QCOMPARE(c.cart()->rowCount(), 3);
    QCOMPARE(buttons(), 3);
    // The right total is not enough: each remaining row must still have its own button.
    for (int row = 0; row < 3; ++row)
        QVERIFY(qobject_cast<QAbstractButton*>(c.cart()->cellWidget(row, 4)));
    c.page->clear_cart();
    QCOMPARE(c.cart()->rowCount(), 0);
    QCOMPARE(buttons(), 0);
    // The cart works again after being cleared, with one new button and none of the old ones back.
    c.scan(QStringLiteral("102"));
    QCOMPARE(buttons(), 1);
}

// Rebuilding the product list is wasted work when it already shows the right text, yet a sale must
// force it because the stock has changed. The test counts model resets to tell the two cases
// apart.
void TestPosCounter::listIsNotResetForTheTextItShows()
{
    Counter c;
    add_product(*c.db, QStringLiteral("Alpha"), 10.0, 5.0, 5, QStringLiteral("111"));
    add_product(*c.db, QStringLiteral("Beta"), 20.0, 5.0, 5, QStringLiteral("222"));
    c.open();
    auto* list = c.child<QListView>("pos_products");
    // Created after open(), so the resets made while the page was filling are not counted.
    QSignalSpy resets(list->model(), &QAbstractItemModel::modelReset);
    // A code put in the field without its keystrokes: the list still shows every product, and the
    // Enter that clears the code leaves it as it is.
    {
        // With signals blocked, the field does not announce its new text and the list is not
        // filtered by it. The inner braces end the block before Return is pressed.
        const QSignalBlocker quiet(c.search());
        c.search()->setText(QStringLiteral("222"));
    }
    c.search()->setFocus();
    QTest::keyClick(c.search(), Qt::Key_Return);
    QCOMPARE(c.page->cart().size(), 1);
    QCOMPARE(c.search()->text(), QString());
    QCOMPARE(resets.count(), 0);
    QCOMPARE(list->model()->rowCount(), 2);
    // Typed texts still filter, and clearing one shows every product again.
    c.type_in_search(QStringLiteral("alp"));
    QCOMPARE(list->model()->rowCount(), 1);
    c.search()->clear();
    QCOMPARE(list->model()->rowCount(), 2);
    // One reset for the filter and one for clearing it are the minimum; each typed letter may add
    // its own.
    QVERIFY(resets.count() >= 2);
    // A sale re-reads its products: the list is filtered again although its text did not change.
    const int before = resets.count();
    c.search()->setText(QStringLiteral("111"));
    QTest::keyClick(c.search(), Qt::Key_Return);
    c.page->validate_sale();
    QVERIFY(c.page->cart().isEmpty());
    QVERIFY(resets.count() > before);
    QCOMPARE(list->model()->index(0, 0).data().toString(), QStringLiteral("Alpha  |  Stock: 4  |  10.00 DA"));
}

void TestPosCounter::cartNameColumnHasRoom_data()
{
    QTest::addColumn<QString>("lang");
    QTest::newRow("fr") << "fr";
    QTest::newRow("ar") << "ar";
}

// The name and the amounts compete for the same width, so both are checked: the name column gets
// at least 200 pixels, and the columns beside it are no narrower than their text.
void TestPosCounter::cartNameColumnHasRoom()
{
    QFETCH(QString, lang);
    // Must come before the page is built, since the header texts and so the column widths may
    // depend on the language.
    i18n::set_language(lang);
    Counter c;
    add_product(*c.db, QStringLiteral("Amoxicilline Biopharm 1 g sachets B/12"), 413.50, 200.0, 5,
                QStringLiteral("111"));
    c.open(QSize(1366 - 220, 768 - 56));
    c.scan(QStringLiteral("111"));
    QHeaderView* header = c.cart()->horizontalHeader();
    // The name keeps most of the cart in either language; the amounts still show whole.
    QVERIFY2(header->sectionSize(0) >= 200, qPrintable(QString::number(header->sectionSize(0))));
    // Measures with the cart's own font, and asks for 8 pixels more than the bare text so that it
    // does not touch the cell's edges.
    const QFontMetrics fm(c.cart()->font());
    for (int col = 1; col <= 3; ++col) {
        const QString text = c.cart()->item(0, col)->text();
        QVERIFY2(header->sectionSize(col) >= fm.horizontalAdvance(text) + 8, qPrintable(text));
    }
}

// Creates the QApplication that the widgets need and runs the tests. The moc file is included
// below because the Q_OBJECT class is declared in this source file, not in a header.
QTEST_MAIN(TestPosCounter)
#include "test_pos_counter.moc"
