// Reaching the pages without the mouse, the page counter staff start on, and a sidebar that fits a
// laptop screen.
#include "core/auth.h"
#include "core/i18n.h"
#include "support/fixture.h"
#include "support/pos_fixture.h"
#include "ui/main_window.h"
#include "ui/page_factory.h"
#include "ui/pages/pos.h"
#include "ui/prompter.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QtTest>

using testsupport::TempHome;

namespace {

// Writes the user and reads the row back, so the returned map also holds whatever the database
// fills in itself. The read goes by username, so a name must not be used twice in one database;
// the tests can share "u1" because each of them starts from a fresh one.
QVariantMap add_user(Database& db, const QString& username, const QString& role)
{
    db.execute(
        QStringLiteral("INSERT INTO users (username, password_hash, full_name, role, active) VALUES (?, ?, ?, ?, 1)"),
        {username, auth::hash_password(QStringLiteral("secret-pass"), 4), QStringLiteral("Samia Kaci"), role});
    return db.fetchone(QStringLiteral("SELECT * FROM users WHERE username = ?"), {username})->toMap();
}

// Gives the window a known size and waits until it is active. Without an active window
// QApplication::focusWidget() is null and key sequences may not reach shortcuts, so the tests that
// press keys or check focus call this first.
void show_window(PharmacieApp& w, QSize size)
{
    w.showNormal();
    // resize() never goes below the minimum size. With a larger minimum left in place, the window
    // would stay bigger than the screen under test and the sidebar would be measured at the wrong
    // height.
    w.setMinimumSize(0, 0);
    w.resize(size);
    w.activateWindow();
    QApplication::setActiveWindow(&w);
    QVERIFY(QTest::qWaitForWindowActive(&w));
}

} // namespace

class TestNavigation : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { prompter::set_non_interactive(true); }
    // Runs after every test row. The language is global to the process, so the Arabic row of the
    // sidebar test would otherwise carry over into the tests that follow.
    void cleanup() { i18n::set_language(QStringLiteral("fr")); }
    void everyEntryHasItsOwnShortcut();
    void shortcutsShowPages_data();
    void shortcutsShowPages();
    void workersStartAtTheCounter_data();
    void workersStartAtTheCounter();
    void sidebarFitsWithoutScrolling_data();
    void sidebarFitsWithoutScrolling();
    void counterIsReadyToScan();
};

// Walks the page keys by index, the same index that nav_shortcut() takes. A page added to the
// factory without a key, or with one already taken, fails here.
void TestNavigation::everyEntryHasItsOwnShortcut()
{
    QSet<QString> seen;
    // Keys a navigation entry must leave free: a shortcut equal to one of these would clash with
    // it.
    const QList<QKeySequence> counter_keys = {QKeySequence(Qt::Key_F2), QKeySequence(Qt::Key_F12),
                                              QKeySequence(Qt::CTRL | Qt::Key_D), QKeySequence(Qt::CTRL | Qt::Key_I),
                                              QKeySequence(Qt::Key_Escape)};
    for (int i = 0; i < page_factory::keys().size(); ++i) {
        const QKeySequence seq = PharmacieApp::nav_shortcut(i);
        QVERIFY2(!seq.isEmpty(), qPrintable(page_factory::keys().at(i)));
        // The set holds the text form of each sequence, so two entries with the same key collide
        // whatever their position in the list.
        QVERIFY2(!seen.contains(seq.toString()), qPrintable(seq.toString()));
        QVERIFY(!counter_keys.contains(seq));
        seen.insert(seq.toString());
    }
}

// "index" is the entry whose key is pressed, "shown" the page expected afterwards. A "shown" of -1
// means that the key must change nothing.
void TestNavigation::shortcutsShowPages_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("shown");
    QTest::newRow("worker to the catalogue") << "worker" << 1 << 1;
    QTest::newRow("worker to the debts") << "worker" << 8 << 8;
    // The same index 16 opens for the administrator in the next row, so it is the role that makes
    // the difference here and not a missing shortcut.
    QTest::newRow("worker: an administrator's page stays closed") << "worker" << 16 << -1;
    QTest::newRow("admin to the users") << "admin" << 16 << 16;
    QTest::newRow("admin to the point of sale") << "admin" << 2 << 2;
}

void TestNavigation::shortcutsShowPages()
{
    QFETCH(QString, role);
    QFETCH(int, index);
    QFETCH(int, shown);
    TempHome home;
    auto db = testsupport::fresh_database(home);
    PharmacieApp w(*db, add_user(*db, QStringLiteral("u1"), role));
    show_window(w, QSize(1366, 768));
    // Read before the key is pressed: for a row with -1 this is the page that must still be
    // current afterwards.
    const int before = w.current_page_idx();
    const QKeySequence seq = PharmacieApp::nav_shortcut(index);
    QTest::keySequence(&w, seq);
    QCOMPARE(w.current_page_idx(), shown < 0 ? before : shown);
    // The tooltip of a visible entry tells its key.
    QPushButton* button = w.nav_buttons().at(index);
    // isHidden() is true only for a widget that is itself hidden, whereas isVisible() also depends
    // on its parents. An entry withheld from the role is passed over, and the others must name
    // their key in native form.
    if (!button->isHidden())
        QVERIFY2(button->toolTip().contains(seq.toString(QKeySequence::NativeText)), qPrintable(button->toolTip()));
}

// The start page moves to the counter only when both conditions hold: the role is worker and the
// dashboard is a bare page. The other two rows change one condition each and expect page 0.
void TestNavigation::workersStartAtTheCounter_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<bool>("dashboardBuilt");
    QTest::addColumn<int>("first");
    // QFETCH needs the exact type the column was declared with, hence the cast to int.
    QTest::newRow("worker, no dashboard yet") << "worker" << false << int(PharmacieApp::POS_INDEX);
    QTest::newRow("worker, with the dashboard") << "worker" << true << 0;
    QTest::newRow("admin, no dashboard yet") << "admin" << false << 0;
}

void TestNavigation::workersStartAtTheCounter()
{
    QFETCH(QString, role);
    QFETCH(bool, dashboardBuilt);
    QFETCH(int, first);
    TempHome home;
    auto db = testsupport::fresh_database(home);
    // A dashboard not built yet is a bare page, as the factory's placeholders are.
    PharmacieApp w(*db, add_user(*db, QStringLiteral("u1"), role),
                   [dashboardBuilt](const QString& key, const PageContext& ctx, QWidget* parent) -> Page* {
                       // Only the dashboard is ever swapped for a plain Page; every other key goes
                       // to the real factory, so the rest of the window is built as usual.
                       if (key == QLatin1String("dashboard") && !dashboardBuilt)
                           return new Page(ctx, parent);
                       return page_factory::create_page(key, ctx, parent);
                   });
    // The window is never shown here: the start page must already be settled when the constructor
    // returns.
    QCOMPARE(w.current_page_idx(), first);
}

void TestNavigation::sidebarFitsWithoutScrolling_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("lang");
    QTest::newRow("1366x768") << QSize(1366, 768) << "fr";
    QTest::newRow("1200x750") << QSize(1200, 750) << "fr";
    QTest::newRow("1366x768 arabic") << QSize(1366, 768) << "ar";
}

void TestNavigation::sidebarFitsWithoutScrolling()
{
    QFETCH(QSize, size);
    QFETCH(QString, lang);
    // Set before the window is built, so that its texts are created and laid out in the language
    // of the row.
    i18n::set_language(lang);
    TempHome home;
    auto db = testsupport::fresh_database(home);
    PharmacieApp w(*db, testsupport::admin_user(*db));
    show_window(w, size);
    auto* sidebar = w.findChild<QScrollArea*>(QStringLiteral("Sidebar"));
    QVERIFY(sidebar);
    // A maximum of 0 means that the content is no taller than the viewport. The check is retried
    // because the layout settles in the event loop, and the button positions below are read only
    // after that.
    QTRY_COMPARE(sidebar->verticalScrollBar()->maximum(), 0);
    // Every entry lies whole in the visible height of the sidebar.
    for (QPushButton* b : w.nav_buttons()) {
        // Position of the button measured from the top of the viewport. In a viewport 700 pixels
        // high, a button at 670 with a height of 36 would end at 706 and fail.
        const int top = b->mapTo(sidebar->viewport(), QPoint(0, 0)).y();
        QVERIFY2(top >= 0 && top + b->height() <= sidebar->viewport()->height(), qPrintable(b->text()));
    }
}

void TestNavigation::counterIsReadyToScan()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    // The last argument is the code typed at the end of the test; the two must stay equal for the
    // scan to find the product.
    testsupport::add_product(*db, QStringLiteral("Alpha"), 10.0, 5.0, 5, QStringLiteral("3400000000017"));
    PharmacieApp w(*db, add_user(*db, QStringLiteral("u1"), QStringLiteral("worker")));
    show_window(w, QSize(1366, 768));
    // The till by its key: a scan goes straight into the search field.
    QTest::keySequence(&w, PharmacieApp::nav_shortcut(PharmacieApp::POS_INDEX));
    QCOMPARE(w.current_page_idx(), int(PharmacieApp::POS_INDEX));
    auto* pos = qobject_cast<POSPage*>(w.page(PharmacieApp::POS_INDEX));
    QVERIFY(pos);
    auto* search = pos->findChild<QLineEdit*>(QStringLiteral("pos_search"));
    // Retried, since the focus may arrive only once the event loop has run after the page change.
    QTRY_COMPARE(QApplication::focusWidget(), search);
    // Another page, then back: the field has the focus again and takes the next scan.
    QTest::keySequence(&w, PharmacieApp::nav_shortcut(1));
    QCOMPARE(w.current_page_idx(), 1);
    QTest::keySequence(&w, PharmacieApp::nav_shortcut(PharmacieApp::POS_INDEX));
    QCOMPARE(w.current_page_idx(), int(PharmacieApp::POS_INDEX));
    QTRY_COMPARE(QApplication::focusWidget(), search);
    // The keys go to whichever widget has the focus, as a scanner acting as a keyboard would send
    // them, and not to the search field by name. Return ends the code, and one line in the cart
    // shows that the product was found and added.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("3400000000017"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(pos->cart().size(), 1);
}

QTEST_MAIN(TestNavigation)
#include "test_navigation.moc"
