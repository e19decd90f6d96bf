// The catalogue's edit dialog writes back only what the user changed: a sale made while it was open,
// a category or a date it cannot show, values outside its boxes' ranges all survive a save. And the
// list's name column has room to be read.
#include "core/settings.h"
#include "database/database.h"
#include "support/fixture.h"
#include "support/pos_fixture.h"
#include "ui/app.h"
#include "ui/pages/medicaments.h"
#include "ui/prompter.h"
#include "ui/styles.h"
#include "ui/widgets/common.h"

#include <QApplication>
#include <QHeaderView>
#include <QTableView>
#include <QtTest>
#include <sqlite3.h>

using namespace testsupport;

namespace {

// Another till on the same file: its sale lowers the count while the dialog is open.
void sell_elsewhere(const QString& path, qint64 id, int units)
{
    // Uses a connection of its own, so the dialog's Database object has no part in the change and
    // can learn of it only by reading the row again.
    sqlite3* c = database::open_connection(path);
    const QByteArray sql =
        QStringLiteral("UPDATE medicaments SET quantite = quantite - %1 WHERE id = %2").arg(units).arg(id).toUtf8();
    // No transaction is open on this connection, so SQLite commits the update at once and the
    // dialog's next read sees the lower count.
    QCOMPARE(sqlite3_exec(c, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close_v2(c);
}

// Tests read the result by position: 0 name, 1 count, 2 sale price, 3 purchase price, 4 expiry, 5
// category. Adding a column anywhere but at the end shifts those indexes. The id must exist,
// because the row is dereferenced without a check.
Row stored(Database& db, qint64 id)
{
    return *db.fetchone(QStringLiteral("SELECT nom, quantite, prix_vente, prix_achat, date_expiration, categorie "
                                       "FROM medicaments WHERE id = ?"),
                        {id});
}

} // namespace

// Most tests follow one pattern: store a product, open the dialog on it, change the row or a box,
// call save() directly, then compare the stored row, the dialog's result and the messages shown.
// The last test measures the list page instead.
class TestCatalogueEdit : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { prompter::set_non_interactive(true); }
    // Several tests check how many messages were shown, so the record has to start empty for each
    // data row.
    void init() { prompter::clear(); }
    void saleDuringEditIsKept();
    void countTypedOverAChangedCount_data();
    void countTypedOverAChangedCount();
    void storedValuesTheDialogCannotShow_data();
    void storedValuesTheDialogCannotShow();
    void unreadableExpiry_data();
    void unreadableExpiry();
    void nameColumnHasRoom_data();
    void nameColumnHasRoom();
};

// Stock goes from 10 to 7 while the box still shows 10. Writing back each box would restore 10 and
// lose the sale, so a count the user did not touch must stay out of the update. No question is
// asked, since nothing typed conflicts with the sale.
void TestCatalogueEdit::saleDuringEditIsKept()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 id = add_product(*db, QStringLiteral("Alpha"), 100.0, 60.0, 10);
    MedicamentDialog dialog(*db, 1, id);
    QCOMPARE(dialog.quantity_box()->value(), 10);
    sell_elsewhere(db->db_path(), id, 3);
    dialog.sale_price_box()->setValue(120.0); // the user changes the price only
    dialog.save();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(prompter::shown().isEmpty());
    const Row r = stored(*db, id);
    QCOMPARE(r.value(1).toInt(), 7); // the sale is not undone
    QCOMPARE(r.value(2).toDouble(), 120.0);
}

// A typed count is an absolute figure: confirmed over a sale of 3, the stock becomes 25 and not
// 22. Declining writes nothing, so the 7 stays and the dialog remains open for another try.
void TestCatalogueEdit::countTypedOverAChangedCount_data()
{
    QTest::addColumn<bool>("changedMeanwhile");
    QTest::addColumn<int>("answer"); // -1: no question expected
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("closed");
    QTest::newRow("typed, nothing sold meanwhile") << false << -1 << 25 << true;
    QTest::newRow("typed over a sale, confirmed") << true << 1 << 25 << true;
    QTest::newRow("typed over a sale, declined") << true << 0 << 7 << false;
}

void TestCatalogueEdit::countTypedOverAChangedCount()
{
    QFETCH(bool, changedMeanwhile);
    QFETCH(int, answer);
    QFETCH(int, count);
    QFETCH(bool, closed);
    TempHome home;
    auto db = fresh_database(home);
    const qint64 id = add_product(*db, QStringLiteral("Alpha"), 100.0, 60.0, 10);
    MedicamentDialog dialog(*db, 1, id);
    if (changedMeanwhile)
        sell_elsewhere(db->db_path(), id, 3);
    dialog.quantity_box()->setValue(25);
    // The answer has to be set before save(), which asks the question while it runs.
    if (answer >= 0)
        prompter::set_next_answer(answer == 1);
    dialog.save();
    QCOMPARE(prompter::shown().size(), answer >= 0 ? 1 : 0);
    if (answer >= 0) {
        QCOMPARE(prompter::shown().first().title, QStringLiteral("Stock modifié entre-temps"));
        // The question must give both figures, the count at opening and the count now, so the user
        // can see what would be overwritten.
        QVERIFY2(prompter::shown().first().text.contains(QStringLiteral("10 à l'ouverture, 7 maintenant")),
                 qPrintable(prompter::shown().first().text));
    }
    QCOMPARE(dialog.result() == QDialog::Accepted, closed);
    QCOMPARE(stored(*db, id).value(1).toInt(), count);
}

// Each row holds a value that the dialog's widgets would normally reject, clamp or round. Loading
// and saving must not alter it: 252.845 may not come back as 252.85, nor -4 as 0.
void TestCatalogueEdit::storedValuesTheDialogCannotShow_data()
{
    QTest::addColumn<QString>("categorie");
    QTest::addColumn<qlonglong>("quantite");
    QTest::addColumn<double>("prix");
    QTest::addColumn<bool>("saved"); // false: refused with a message, the row left as it was
    QTest::newRow("a category outside the six") << "Vaccins" << 12LL << 99.5 << true;
    QTest::newRow("a count above the box's range") << "Médicament" << 1500000LL << 99.5 << true;
    QTest::newRow("a negative count") << "Autre" << -4LL << 99.5 << true;
    QTest::newRow("a price with three decimals") << "Médicament" << 3LL << 252.845 << true;
    // A price is always written back, and the service refuses one beyond its bound: said, not clamped.
    QTest::newRow("a price beyond the service's bound") << "Médicament" << 3LL << 12500000.0 << false;
}

void TestCatalogueEdit::storedValuesTheDialogCannotShow()
{
    QFETCH(QString, categorie);
    QFETCH(qlonglong, quantite);
    QFETCH(double, prix);
    QFETCH(bool, saved);
    TempHome home;
    auto db = fresh_database(home);
    const qint64 id = add_product(*db, QStringLiteral("Alpha"), prix, 60.0, 0);
    // Category and count are set by a direct update, which puts them in the row exactly as given
    // before the dialog reads it.
    db->execute(QStringLiteral("UPDATE medicaments SET categorie = ?, quantite = ? WHERE id = ?"),
                {categorie, quantite, id});
    MedicamentDialog dialog(*db, 1, id);
    // Checked before saving: the boxes must already show the stored values, because a value
    // clamped on loading could later be taken for the user's own entry.
    QCOMPARE(dialog.category_box()->currentText(), categorie);
    QCOMPARE(qlonglong(dialog.quantity_box()->value()), quantite);
    // The new name gives save() a real change to write. It also tells the outcomes apart: "Alpha
    // 500 mg" if the save went through, "Alpha" if it was refused and the row left whole.
    dialog.name_edit()->setText(QStringLiteral("Alpha 500 mg"));
    dialog.save();
    QCOMPARE(dialog.result() == QDialog::Accepted, saved);
    if (!saved) {
        QCOMPARE(prompter::shown().size(), 1);
        QVERIFY2(prompter::shown().first().text.startsWith(QStringLiteral("Prix hors limites")),
                 qPrintable(prompter::shown().first().text));
    }
    const Row r = stored(*db, id);
    QCOMPARE(r.value(0).toString(), saved ? QStringLiteral("Alpha 500 mg") : QStringLiteral("Alpha"));
    QCOMPARE(r.value(5).toString(), categorie);
    QCOMPARE(r.value(1).toLongLong(), quantite);
    QCOMPARE(r.value(2).toDouble(), prix);
}

// A question is asked only when the stored text is not an ISO date and the user has not picked
// one. Picking a date settles the matter, and an empty expiry is left empty without asking.
void TestCatalogueEdit::unreadableExpiry_data()
{
    QTest::addColumn<QVariant>("storedDate");
    QTest::addColumn<int>("answer"); // -1: no question expected
    QTest::addColumn<bool>("touched");
    QTest::addColumn<QVariant>("expected"); // invalid: today's date
    QTest::newRow("not ISO, kept") << QVariant(QStringLiteral("31/12/2027")) << 0 << false
                                   << QVariant(QStringLiteral("31/12/2027"));
    QTest::newRow("not ISO, replaced") << QVariant(QStringLiteral("31/12/2027")) << 1 << false << QVariant();
    QTest::newRow("not ISO, a date picked") << QVariant(QStringLiteral("31/12/2027")) << -1 << true
                                            << QVariant(QStringLiteral("2028-06-30"));
    QTest::newRow("none stored: none made up") << QVariant(QString()) << -1 << false << QVariant(QString());
    QTest::newRow("ISO, untouched") << QVariant(QStringLiteral("2027-05-01")) << -1 << false
                                    << QVariant(QStringLiteral("2027-05-01"));
}

void TestCatalogueEdit::unreadableExpiry()
{
    QFETCH(QVariant, storedDate);
    QFETCH(int, answer);
    QFETCH(bool, touched);
    QFETCH(QVariant, expected);
    TempHome home;
    auto db = fresh_database(home);
    const qint64 id = add_product(*db, QStringLiteral("Alpha"), 100.0, 60.0, 0);
    db->execute(QStringLiteral("UPDATE medicaments SET date_expiration = ? WHERE id = ?"), {storedDate, id});
    MedicamentDialog dialog(*db, 1, id);
    if (touched)
        dialog.expiry_edit()->setDate(QDate(2028, 6, 30));
    if (answer >= 0)
        prompter::set_next_answer(answer == 1);
    dialog.save();
    // Unlike the stock question, a "no" here does not stop the save: the old text is kept and the
    // dialog closes as accepted in each row.
    QCOMPARE(prompter::shown().size(), answer >= 0 ? 1 : 0);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    const QVariant now = stored(*db, id).value(4);
    // QVariant() is invalid, while QVariant(QString()) is valid though null, so the "none stored"
    // row takes the other branch and expects an empty text. The replacement date is read from the
    // box, which keeps the test independent of the day it runs.
    if (!expected.isValid())
        QCOMPARE(now.toString(), dialog.expiry_edit()->date().toString(Qt::ISODate));
    else
        QCOMPARE(now.toString(), expected.toString());
}

// The sizes are those left for the page: 1146 by 712 and 1180 by 844. The extra 34 pixels of width
// must bring the name column at least 30 more in its minimum.
void TestCatalogueEdit::nameColumnHasRoom_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("minimum");
    QTest::newRow("1366x768") << QSize(1366 - 220, 768 - 56) << 240;
    QTest::newRow("1400x900") << QSize(1400 - 220, 900 - 56) << 270;
}

void TestCatalogueEdit::nameColumnHasRoom()
{
    QFETCH(QSize, size);
    QFETCH(int, minimum);
    entry::prepare_application(*qApp);
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    add_product(*db, QStringLiteral("Aciclovir Biopharm 200 mg comprimés B/25"), 100.0, 60.0, 5,
                QStringLiteral("6130000000012"));
    // The window is declared before the page it parents, so the page is destroyed first and
    // detaches itself. In the opposite order the window would delete an object that lives on the
    // stack.
    QWidget window;
    window.setStyleSheet(global_stylesheet(14));
    MedicamentsPage page({db.get(), &settings, {{QStringLiteral("id"), 1}}}, &window);
    window.resize(size);
    page.resize(size);
    window.show();
    // Section sizes are read only once the window is exposed and the data loaded; before that the
    // columns do not have their final widths.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    page.load_data();
    QTableView* table = page.table();
    QHeaderView* header = table->horizontalHeader();
    const int name = header->sectionSize(MedicamentsModel::ColNom);
    QVERIFY2(name >= minimum, qPrintable(QStringLiteral("the name column has %1 px").arg(name)));
    // The other columns show their values whole.
    const QFontMetrics fm(table->font());
    // A wide name column must not be won by squeezing the others. The supplier column is exempt
    // along with the name; the rest must fit the first row's text plus 16 pixels.
    for (int c = 0; c < MedicamentsModel::ColumnCount; ++c) {
        if (c == MedicamentsModel::ColNom || c == MedicamentsModel::ColFournisseur)
            continue;
        const QString text = table->model()->index(0, c).data().toString();
        QVERIFY2(header->sectionSize(c) >= fm.horizontalAdvance(text) + 16,
                 qPrintable(QStringLiteral("column %1 cuts « %2 »").arg(c).arg(text)));
        // The value may be shorter than the title, so the header's own size hint is checked as
        // well.
        QVERIFY2(header->sectionSize(c) >= header->sectionSizeHint(c), qPrintable(QString::number(c)));
    }
    // A title on two lines when that narrows its column.
    QCOMPARE(WrappedHeaderView::wrapped(QStringLiteral("Prix Vente (DA)")), QStringLiteral("Prix Vente\n(DA)"));
    // With two spaces to choose from, the break falls at the last one; a title without a space,
    // such as "ID", comes back unchanged.
    QCOMPARE(WrappedHeaderView::wrapped(QStringLiteral("Date de Péremption")), QStringLiteral("Date de\nPéremption"));
    QCOMPARE(WrappedHeaderView::wrapped(QStringLiteral("ID")), QStringLiteral("ID"));
}

QTEST_MAIN(TestCatalogueEdit)
#include "test_catalogue_edit.moc"
