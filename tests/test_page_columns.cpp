/*
 * Builds real pages on a fresh database, shows them at a fixed size and measures the header
 * sections of their tables against the width each title asks for. The data functions cross page
 * keys with French and Arabic, since titles and their widths change with the language. Style and
 * font are set once before any page exists, and each measurement waits until the window is
 * exposed, because section sizes are not settled earlier. The cart of the sales page is checked
 * apart for how it shares out spare width.
 */
#include "core/i18n.h"
#include "core/settings.h"
#include "support/fixture.h"
#include "ui/app.h"
#include "ui/page_factory.h"
#include "ui/prompter.h"
#include "ui/styles.h"

#include <QApplication>
#include <QHeaderView>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTableView>
#include <QtTest>

using namespace testsupport;

// Every column title of a page's tables can be read in full when the page is first shown;
// the stretched last column takes what is left.
class TestPageColumns : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        prompter::set_non_interactive(true);
        // Title widths depend on the font, so this has to come before the first page is built.
        entry::prepare_application(*qApp); // the program's own style and font
    }
    void headers_fit_data();
    void headers_fit();
    void cart_name_takes_spare_width();
    void fits_the_narrowest_window_data();
    void fits_the_narrowest_window();
};

void TestPageColumns::headers_fit_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("language");
    // Nine pages in two languages give 18 rows, named like "pos, fr".
    for (const char* key : {"pos", "dettes", "clients", "promotions", "interactions", "medicaments", "fournisseurs",
                             "ordonnances", "factures"})
        for (const char* language : {"fr", "ar"})
            QTest::addRow("%s, %s", key, language) << QString::fromLatin1(key) << QString::fromLatin1(language);
}

void TestPageColumns::headers_fit()
{
    QFETCH(QString, key);
    QFETCH(QString, language);
    i18n::set_language(language);
    // The language outlives the test function, and a failed check returns early; the guard
    // restores French on every way out.
    const auto french = qScopeGuard([] { i18n::set_language(QStringLiteral("fr")); });
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const QVariantMap user{{QStringLiteral("id"), 1}, {QStringLiteral("role"), QStringLiteral("admin")},
                           {QStringLiteral("full_name"), QStringLiteral("Administrateur")}};
    // Declared before the page, so the page is destroyed first and takes itself off its parent. In
    // the other order the window would delete its child and the unique_ptr would delete it again.
    QWidget window;
    window.setStyleSheet(global_stylesheet(14));
    std::unique_ptr<Page> page(page_factory::create_page(key, PageContext{db.get(), &settings, user}, &window));
    window.resize(1400, 900);
    // The window has no layout, so the page does not follow its size and is resized by hand.
    page->resize(window.size());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    page->refresh();

    const auto tables = page->findChildren<QTableView*>();
    // Without this, a page that has no table would pass with nothing measured.
    QVERIFY(!tables.isEmpty());
    for (QTableView* table : tables) {
        QHeaderView* header = table->horizontalHeader();
        const int last = header->count() - 1;
        for (int c = 0; c < header->count(); ++c) {
            // A stretched last section gets the remaining width whatever its hint says, so it is
            // left out.
            if (c == last && header->stretchLastSection())
                continue;
            const QString title = table->model()->headerData(c, Qt::Horizontal).toString();
            if (title.isEmpty())
                continue;
            QVERIFY2(header->sectionSize(c) >= header->sectionSizeHint(c),
                     qPrintable(QStringLiteral("« %1 » needs %2 px, has %3")
                                    .arg(title)
                                    .arg(header->sectionSizeHint(c))
                                    .arg(header->sectionSize(c))));
        }
    }
}

void TestPageColumns::cart_name_takes_spare_width()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    // No parent here: the page is itself the top-level window that is shown and waited for.
    std::unique_ptr<Page> page(page_factory::create_page(
        QStringLiteral("pos"), PageContext{db.get(), &settings, {{QStringLiteral("id"), 1}}}, nullptr));
    page->resize(1400, 900);
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    auto* cart = page->findChild<QTableView*>(QStringLiteral("pos_cart"));
    QVERIFY(cart);
    QHeaderView* header = cart->horizontalHeader();
    int used = 0;
    for (int c = 0; c < header->count(); ++c)
        used += header->sectionSize(c);
    // The sections fill the viewport exactly, with neither a gap on the right nor an overflow.
    QCOMPARE(used, cart->viewport()->width());
    QVERIFY(header->sectionSize(0) > 220);
    // A header does not shrink a section below its minimum, which can vary with style and font: a
    // minimum of 30 gives 44, a minimum of 50 gives 50.
    QCOMPARE(header->sectionSize(4), std::max(44, header->minimumSectionSize())); // the remove button stays narrow
}

void TestPageColumns::fits_the_narrowest_window_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("language");
    for (const char* key : {"retours", "rejets"})
        for (const char* language : {"fr", "ar"})
            QTest::addRow("%s, %s", key, language) << QString::fromLatin1(key) << QString::fromLatin1(language);
}

// In the smallest main window (1200 px, the sidebar's 220 taken) every title reads in full and
// the table needs no horizontal scrolling, in French and in Arabic.
void TestPageColumns::fits_the_narrowest_window()
{
    QFETCH(QString, key);
    QFETCH(QString, language);
    i18n::set_language(language);
    const auto french = qScopeGuard([] { i18n::set_language(QStringLiteral("fr")); });
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const QVariantMap user{{QStringLiteral("id"), 1}, {QStringLiteral("role"), QStringLiteral("admin")},
                           {QStringLiteral("full_name"), QStringLiteral("Administrateur")}};
    QWidget window;
    window.setStyleSheet(global_stylesheet(14));
    std::unique_ptr<Page> page(page_factory::create_page(key, PageContext{db.get(), &settings, user}, &window));
    window.resize(1200 - 220, 700);
    page->resize(window.size());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    page->refresh();
    // Lets layout work queued by refresh run before anything is measured.
    QCoreApplication::processEvents();

    const auto tables = page->findChildren<QTableView*>();
    QVERIFY(!tables.isEmpty());
    for (QTableView* table : tables) {
        QHeaderView* header = table->horizontalHeader();
        for (int c = 0; c < header->count(); ++c) {
            const QString title = table->model()->headerData(c, Qt::Horizontal).toString();
            // Stricter than headers_fit: the last column and untitled columns are measured too.
            QVERIFY2(header->sectionSize(c) >= header->sectionSizeHint(c),
                     qPrintable(QStringLiteral("« %1 » needs %2 px, has %3")
                                    .arg(title)
                                    .arg(header->sectionSizeHint(c))
                                    .arg(header->sectionSize(c))));
        }
        // A scroll bar maximum of 0 means the content is no wider than the viewport. Together with
        // the check above, all titles fit in the 980 px at once.
        QCOMPARE(table->horizontalScrollBar()->maximum(), 0);
    }
}

QTEST_MAIN(TestPageColumns)
#include "test_page_columns.moc"
