/*
 * Exercises the money formatting, colour, table and widget helpers by building real objects and
 * reading back their text, style sheets, geometry and selection. Tests with many inputs are split
 * in two: a data slot lists inputs beside expected results, and the slot of the same name fetches
 * one row per run. Tests that rely on laid-out geometry or mouse input first show the widget and
 * wait until it is exposed. Objects are built afresh inside a test, so no state passes from one
 * test to another.
 */
#include "core/money.h"
#include "ui/styles.h"
#include "ui/widgets/common.h"

#include <QHeaderView>
#include <QMainWindow>
#include <QStandardItemModel>
#include <QTableView>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QtTest>
#include <functional>
#include <memory>

// Qt Test finds the private slots through the meta-object, so a new test must be declared here as
// well as defined. A slot whose name ends in _data is not run as a test itself; it fills the table
// for the slot it is named after.
class TestWidgets : public QObject {
    Q_OBJECT
private slots:
    void darken_data();
    void darken();
    void money_data();
    void money();
    void stylish_button_shades();
    void make_table_behaviour();
    void set_table_item_text_and_colour();
    void date_edit_shows_today();
    void spin_arrows_can_be_clicked_data();
    void spin_arrows_can_be_clicked();
    void dashboard_card_value();
    void table_view_rows_are_uniform();
    void cell_text_keeps_its_reading_order_data();
    void cell_text_keeps_its_reading_order();
    void cell_widget_fills_its_cell();
    void wrapped_header_sizes_follow_style_and_titles();
    void font_size_reaches_labels_not_tables();
    void select_table_row_data();
    void select_table_row();
    void wrapped_header_sizes_follow_font_and_title();
};

// The amount is subtracted from each of the three channels. For #27ae60 and 20: 39-20=19 (13),
// 174-20=154 (9a), 96-20=76 (4c), which gives #139a4c.
void TestWidgets::darken_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<int>("amount");
    QTest::addColumn<QString>("out");
    QTest::newRow("primary 20") << "#27ae60" << 20 << "#139a4c";
    QTest::newRow("primary 30") << "#27ae60" << 30 << "#099042";
    QTest::newRow("danger 20") << "#e74c3c" << 20 << "#d33828";
    // Each channel is 10, so subtracting 20 would go negative; the result must stop at 0 and not
    // wrap round.
    QTest::newRow("clamped at 0") << "#0a0a0a" << 20 << "#000000";
    // Input is accepted without the leading hash and in upper case, but the output has the hash
    // and lower-case digits.
    QTest::newRow("no hash, upper case in") << "E74C3C" << 30 << "#c92e1e";
}

void TestWidgets::darken()
{
    QFETCH(QString, in);
    QFETCH(int, amount);
    QFETCH(QString, out);
    // The leading :: is needed because the slot of the same name hides the free function inside
    // this class.
    QCOMPARE(::darken(in, amount), out);
}

// The rows pin the rounding rule: two decimals, halves away from zero, judged on the number as it
// is written in decimal.
void TestWidgets::money_data()
{
    QTest::addColumn<double>("amount");
    QTest::addColumn<QString>("text");
    QTest::newRow("integer") << 1200.0 << "1200.00 DA";
    QTest::newRow("one decimal") << 35.2 << "35.20 DA";
    QTest::newRow("binary sum") << (12.10 + 35.20 + 0.10) << "47.40 DA";
    // 0.125 is exact in binary, so this is a true tie; rounding halves to even would give 0.12
    // instead.
    QTest::newRow("half centime up") << 0.125 << "0.13 DA";
    // The nearest double to 1.005 lies slightly below it, so rounding the stored binary value
    // directly would give 1.00.
    QTest::newRow("1.005 reads as written") << 1.005 << "1.01 DA";
    QTest::newRow("negative half away from zero") << -2.345 << "-2.35 DA";
    // -0.001 rounds to zero, and the minus sign must not survive as "-0.00".
    QTest::newRow("negative zero") << -0.001 << "0.00 DA";
    QTest::newRow("zero") << 0.0 << "0.00 DA";
}

void TestWidgets::money()
{
    QFETCH(double, amount);
    QFETCH(QString, text);
    QCOMPARE(format_da(amount), text);
    // Ties the two formatters together: the amount without its unit must round in the same way, so
    // the texts differ only by the " DA" suffix.
    QCOMPARE(format_amount(amount) + QStringLiteral(" DA"), text);
}

void TestWidgets::stylish_button_shades()
{
    StylishButton danger(QStringLiteral("Supprimer"), config::color(QStringLiteral("danger")));
    const QString css = danger.styleSheet();
    // The hover and pressed shades are the danger colour darkened by 20 and by 30, the same
    // results as in the darken() rows.
    QVERIFY(css.contains(QStringLiteral(":hover { background-color: #d33828")));
    QVERIFY(css.contains(QStringLiteral(":pressed { background-color: #c92e1e")));
    QCOMPARE(danger.minimumWidth(), 130);
    QCOMPARE(danger.cursor().shape(), Qt::PointingHandCursor);

    StylishButton by_key(QStringLiteral("OK"), QStringLiteral("danger"), QStringLiteral("white"), 80);
    QCOMPARE(by_key.styleSheet(), css); // palette key and colour give the same look
}

void TestWidgets::make_table_behaviour()
{
    QTableWidget* t = make_table({"A", "B", "C", "D", "E"});
    // The table is created without a parent, so the test has to own it and delete it, even when a
    // check returns early.
    std::unique_ptr<QTableWidget> owner(t);
    QCOMPARE(t->columnCount(), 5);
    QVERIFY(!t->verticalHeader()->isVisible());
    QVERIFY(t->horizontalHeader()->stretchLastSection());
    QCOMPARE(t->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(t->selectionMode(), QAbstractItemView::SingleSelection);
    t->setRowCount(1);
    set_table_item(t, 0, 1, QStringLiteral("x"));
    t->resize(600, 300);
    t->show();
    // Cell rectangles and mouse events are only meaningful once the window is on screen and laid
    // out.
    QVERIFY(QTest::qWaitForWindowExposed(t));
    const QRect r = t->visualRect(t->model()->index(0, 1));
    // The event goes to the viewport because item views receive mouse input there, and
    // visualRect() is in viewport coordinates.
    QTest::mouseDClick(t->viewport(), Qt::LeftButton, {}, r.center());
    QVERIFY(!t->findChild<QLineEdit*>()); // no editor opened
    QCOMPARE(t->item(0, 1)->text(), QStringLiteral("x"));

    // The second argument switches off the stretching of the last column, which is on by default.
    std::unique_ptr<QTableWidget> fixed(make_table({"A", "B"}, false));
    QVERIFY(!fixed->horizontalHeader()->stretchLastSection());
}

void TestWidgets::set_table_item_text_and_colour()
{
    std::unique_ptr<QTableWidget> t(make_table({"n", "x", "nom"}));
    t->setRowCount(2);
    // Taken from a fresh item, so the comparison below does not depend on which brush Qt uses by
    // default.
    const QBrush default_fg = QTableWidgetItem().foreground();
    set_table_item(t.get(), 0, 0, 42);
    // No colour is given here, so the item must keep its default brush instead of getting an
    // invalid colour.
    set_table_item(t.get(), 0, 1, 12.5, Qt::AlignCenter, QString());
    set_table_item(t.get(), 1, 2, QStringLiteral("Doliprane"), Qt::AlignLeft, config::color(QStringLiteral("danger")));
    QCOMPARE(t->item(0, 0)->text(), QStringLiteral("42"));
    QCOMPARE(t->item(0, 1)->text(), QStringLiteral("12.5"));
    QCOMPARE(t->item(0, 1)->foreground(), default_fg);
    // No alignment was passed for this cell, so this checks that the default is centred. The flag
    // is tested with & because vertical flags may be set beside it.
    QVERIFY(Qt::Alignment(t->item(0, 0)->textAlignment()) & Qt::AlignHCenter);
    QVERIFY(Qt::Alignment(t->item(1, 2)->textAlignment()) & Qt::AlignLeft);
    QCOMPARE(t->item(1, 2)->foreground().color(), QColor(QStringLiteral("#e74c3c")));
}

void TestWidgets::date_edit_shows_today()
{
    ModernDateEdit d;
    QCOMPARE(d.date(), QDate::currentDate());
    QCOMPARE(d.text(), QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
    QVERIFY(d.calendarPopup());

    ModernDoubleSpinBox money;
    QCOMPARE(money.decimals(), 2);
    QCOMPARE(money.maximum(), 9999999.0);
    ModernSpinBox qty(1, 50);
    QCOMPARE(qty.minimum(), 1);
    QCOMPARE(qty.maximum(), 50);
}

// Reads where the style puts a spin box's arrow buttons.
template <typename Spin> struct ArrowProbe : Spin {
    using Spin::Spin;
    // Fills a style option from the live widget and asks its current style for the rectangle, so
    // style sheet rules are taken into account. The result is in the widget's own coordinates.
    // Deriving from the spin box is what gives access to the protected initStyleOption().
    QRect arrow(QStyle::SubControl which)
    {
        QStyleOptionSpinBox option;
        this->initStyleOption(&option);
        return this->style()->subControlRect(QStyle::CC_SpinBox, &option, which, this);
    }
};

void TestWidgets::spin_arrows_can_be_clicked_data()
{
    QTest::addColumn<bool>("decimal");
    QTest::newRow("ModernSpinBox") << false;
    QTest::newRow("ModernDoubleSpinBox") << true;
}

void TestWidgets::spin_arrows_can_be_clicked()
{
    QFETCH(bool, decimal);
    std::unique_ptr<QAbstractSpinBox> box;
    // The two probes are unrelated template types, so the arrow lookup is wrapped in a function
    // while the rest of the test works on the common base class. The lambdas hold a plain pointer
    // that stays valid as long as box owns the widget.
    std::function<QRect(QStyle::SubControl)> arrow;
    if (decimal) {
        auto* b = new ArrowProbe<ModernDoubleSpinBox>(0.0, 100.0, 2);
        b->setValue(10);
        arrow = [b](QStyle::SubControl s) { return b->arrow(s); };
        box.reset(b);
    } else {
        auto* b = new ArrowProbe<ModernSpinBox>(0, 100);
        b->setValue(10);
        arrow = [b](QStyle::SubControl s) { return b->arrow(s); };
        box.reset(b);
    }
    box->resize(200, box->sizeHint().height());
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box.get()));
    for (const auto which : {QStyle::SC_SpinBoxUp, QStyle::SC_SpinBoxDown}) {
        const QRect r = arrow(which);
        // Each arrow must take about half the height, less 4 pixels of tolerance, and be at least
        // 16 wide. A box 40 high thus needs arrows of at least 40/2-4 = 16 pixels.
        QVERIFY2(r.height() >= box->height() / 2 - 4 && r.width() >= 16,
                 qPrintable(QStringLiteral("arrow %1x%2 in a box %3 high").arg(r.width()).arg(r.height()).arg(box->height())));
    }
    // A click on the upper arrow steps the value.
    QTest::mouseClick(box.get(), Qt::LeftButton, {}, arrow(QStyle::SC_SpinBoxUp).center());
    // Both boxes start at 10 and go up by one step; the decimal one also shows its two decimals.
    QCOMPARE(box->text(), decimal ? QStringLiteral("11.00") : QStringLiteral("11"));
}

void TestWidgets::dashboard_card_value()
{
    DashboardCard card(QStringLiteral("Ventes du Jour"), QStringLiteral("0.00 DA"), QStringLiteral("💰"),
                       QStringLiteral("accent"));
    // The icon and the title are joined by a space into a single title text.
    QCOMPARE(card.title(), QStringLiteral("💰 Ventes du Jour"));
    card.set_value(format_da(1500));
    QCOMPARE(card.value(), QStringLiteral("1500.00 DA"));
    // The palette key passed as the last constructor argument ends up as the border colour in the
    // style sheet.
    QVERIFY(card.styleSheet().contains(QStringLiteral("5px solid #2980b9")));
    QCOMPARE(card.minimumHeight(), 100);
}

void TestWidgets::table_view_rows_are_uniform()
{
    QStandardItemModel model(3, 2);
    // Four lines of text would make row 1 taller than row 0 if the view sized its rows to their
    // contents.
    model.setItem(1, 0, new QStandardItem(QStringLiteral("a\nmuch\ntaller\ncell")));
    std::unique_ptr<QTableView> v(make_table_view());
    v->setModel(&model);
    v->show();
    QVERIFY(QTest::qWaitForWindowExposed(v.get()));
    // Fixed mode keeps the view from measuring cells, so row height is the header's default
    // section size whatever the text.
    QCOMPARE(v->verticalHeader()->sectionResizeMode(0), QHeaderView::Fixed);
    QCOMPARE(v->rowHeight(1), v->rowHeight(0)); // the tall cell is not measured
    QCOMPARE(v->rowHeight(0), v->verticalHeader()->defaultSectionSize());
    QVERIFY(!v->verticalHeader()->isVisible());
    QCOMPARE(v->editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(v->styleSheet(), table_stylesheet());
}

void TestWidgets::cell_text_keeps_its_reading_order_data()
{
    QTest::addColumn<bool>("view");
    QTest::addColumn<Qt::LayoutDirection>("window");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("align");
    QTest::addColumn<Qt::LayoutDirection>("text_direction");
    QTest::addColumn<int>("drawn_align");
    // Qt mirrors AlignLeft and AlignRight in a right-to-left layout unless AlignAbsolute is set.
    // The pinned values name a physical side that holds whatever the direction of the text.
    const int left = Qt::AlignLeft, right_pinned = Qt::AlignRight | Qt::AlignAbsolute,
              left_pinned = Qt::AlignLeft | Qt::AlignAbsolute, centre = Qt::AlignHCenter;
    const QString phone = QStringLiteral("0602 34 63 87");
    const QString when = QStringLiteral("2026-12-20 16:02");
    const QString arabic = QStringLiteral("نقطة البيع");
    for (const bool view : {false, true}) {
        const char* kind = view ? "view" : "widget";
        // Digits have no strong direction of their own. Laid out right to left, the groups of
        // "0602 34 63 87" would appear as "87 63 34 0602", so the text must be drawn left to right
        // even in a right-to-left window.
        QTest::addRow("%s: phone, right to left", kind)
            << view << Qt::RightToLeft << phone << centre << Qt::LeftToRight << centre;
        QTest::addRow("%s: date and time, right to left", kind)
            << view << Qt::RightToLeft << when << centre << Qt::LeftToRight << centre;
        // In a right-to-left window, left alignment means the right edge. Once the option turns
        // left to right for the Latin name, plain AlignLeft would move it to the other side, so
        // the right side has to be pinned.
        QTest::addRow("%s: left-aligned name stays on the right", kind)
            << view << Qt::RightToLeft << QStringLiteral("Merabet Said") << left << Qt::LeftToRight << right_pinned;
        QTest::addRow("%s: arabic text, right to left", kind)
            << view << Qt::RightToLeft << arabic << left << Qt::RightToLeft << left;
        QTest::addRow("%s: phone, left to right", kind)
            << view << Qt::LeftToRight << phone << left << Qt::LeftToRight << left;
        // The mirror case: the option turns right to left for the Arabic text, which would flip
        // AlignLeft to the right edge, so the left side is pinned.
        QTest::addRow("%s: arabic text, left to right", kind)
            << view << Qt::LeftToRight << arabic << left << Qt::RightToLeft << left_pinned;
    }
}

void TestWidgets::cell_text_keeps_its_reading_order()
{
    QFETCH(bool, view);
    QFETCH(Qt::LayoutDirection, window);
    QFETCH(QString, text);
    QFETCH(int, align);
    QFETCH(Qt::LayoutDirection, text_direction);
    QFETCH(int, drawn_align);

    // Declared before the table so that it is destroyed after the view that uses it.
    QStandardItemModel model(1, 1);
    std::unique_ptr<QAbstractItemView> table;
    if (view) {
        auto* v = make_table_view();
        v->setModel(&model);
        table.reset(v);
        auto* item = new QStandardItem(text);
        item->setTextAlignment(Qt::Alignment(align) | Qt::AlignVCenter);
        model.setItem(0, 0, item);
    } else {
        auto* t = make_table({QStringLiteral("Téléphone")});
        t->setRowCount(1);
        set_table_item(t, 0, 0, text, Qt::Alignment(align));
        table.reset(t);
    }
    table->setLayoutDirection(window);
    auto* delegate = qobject_cast<CellTextDelegate*>(table->itemDelegate());
    QVERIFY(delegate);

    QStyleOptionViewItem option;
    option.initFrom(table.get());
    // Confirms that the option starts with the window's direction, so a different direction
    // afterwards can only come from the delegate.
    QCOMPARE(option.direction, window);
    delegate->initStyleOption(&option, table->model()->index(0, 0));
    QCOMPARE(option.text, text);
    QCOMPARE(option.direction, text_direction);
    // Keeps only the horizontal bits and the absolute flag; vertical centring is not part of the
    // expected value.
    QCOMPARE(int(option.displayAlignment & (Qt::AlignHorizontal_Mask | Qt::AlignAbsolute)), drawn_align);
}

void TestWidgets::cell_widget_fills_its_cell()
{
    std::unique_ptr<QTableWidget> t(make_table({QStringLiteral("Produit"), QString()}));
    t->setRowCount(1);
    set_table_item(t.get(), 0, 0, QStringLiteral("Doliprane"));
    auto* x = new SmallButton(QStringLiteral("X"), QStringLiteral("danger"));
    t->setCellWidget(0, 1, x);
    t->setColumnWidth(0, 200);
    t->resize(400, 200);
    t->show();
    QVERIFY(QTest::qWaitForWindowExposed(t.get()));
    // Retries while the event loop runs, because the cell widget may get its final geometry only
    // after the table is exposed.
    QTRY_COMPARE(x->geometry(), t->visualRect(t->model()->index(0, 1)));
    QVERIFY(x->height() >= QFontMetrics(x->font()).height()); // its text has room
}

void TestWidgets::wrapped_header_sizes_follow_style_and_titles()
{
    std::unique_ptr<QTableWidget> t(make_table({QStringLiteral("Prix Vente (DA)"), QStringLiteral("Qte")}));
    auto* header = new WrappedHeaderView(t.get());
    t->setHorizontalHeader(header);
    t->show();
    QVERIFY(QTest::qWaitForWindowExposed(t.get()));
    // Measured after the table is shown, so the first style sheet is already in effect; these are
    // the baselines for the comparisons below.
    const int width = header->sectionSizeHint(0);
    const int height = header->sizeHint().height();
    QVERIFY(width > 0 && height > 0);
    // The sizes are remembered by title; a larger style sheet font must still widen and heighten them.
    t->setStyleSheet(table_stylesheet(28));
    QVERIFY2(header->sectionSizeHint(0) > width, qPrintable(QString::number(header->sectionSizeHint(0))));
    QVERIFY(header->sizeHint().height() > height);
    // A new baseline under the large font, so the next growth can come only from the longer title.
    const int large = header->sectionSizeHint(0);
    t->setHorizontalHeaderLabels({QStringLiteral("Prix Vente remisé (DA)"), QStringLiteral("Qte")});
    QVERIFY(header->sectionSizeHint(0) > large);
    // Back to the first style and title: the first sizes again.
    t->setStyleSheet(table_stylesheet());
    t->setHorizontalHeaderLabels({QStringLiteral("Prix Vente (DA)"), QStringLiteral("Qte")});
    // Exact equality shows that no width from the larger font or the longer title is still in use.
    QCOMPARE(header->sectionSizeHint(0), width);
}

void TestWidgets::font_size_reaches_labels_not_tables()
{
    QMainWindow win;
    // Adding the widgets to the layout and the central widget to the window hands over ownership,
    // so the stack-allocated window deletes them all.
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    auto* label = new QLabel(QStringLiteral("Total"));
    auto* table = make_table({"a"});
    auto* edit = new ModernLineEdit;
    layout->addWidget(label);
    layout->addWidget(table);
    layout->addWidget(edit);
    win.setCentralWidget(central);
    win.setStyleSheet(global_stylesheet(18));
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    // The window's size of 18 reaches the plain label, while the table and the line edit keep 14.
    // The window is shown first because style sheet fonts are applied when widgets are polished.
    QCOMPARE(label->font().pixelSize(), 18);
    QCOMPARE(table->font().pixelSize(), 14);
    QCOMPARE(edit->font().pixelSize(), 14);
}

void TestWidgets::select_table_row_data()
{
    QTest::addColumn<Qt::LayoutDirection>("direction");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("expected");
    QTest::newRow("left to right, shown") << Qt::LeftToRight << true << 37 << 37;
    QTest::newRow("right to left, shown") << Qt::RightToLeft << true << 37 << 37;
    QTest::newRow("right to left, not shown yet") << Qt::RightToLeft << false << 2 << 2;
    // The test selects row 0 before the requested row. With 60 rows, 500 is out of range, so the
    // expected result is that first selection, not an empty one.
    QTest::newRow("a row that is not there keeps the selection") << Qt::RightToLeft << true << 500 << 0;
    QTest::newRow("no row keeps the selection") << Qt::LeftToRight << true << -1 << 0;
}

void TestWidgets::select_table_row()
{
    QFETCH(Qt::LayoutDirection, direction);
    QFETCH(bool, shown);
    QFETCH(int, row);
    QFETCH(int, expected);
    QStandardItemModel model(60, 3);
    for (int r = 0; r < model.rowCount(); ++r)
        for (int c = 0; c < model.columnCount(); ++c)
            model.setItem(r, c, new QStandardItem(QStringLiteral("%1-%2").arg(r).arg(c)));
    QTableView* view = make_table_view();
    std::unique_ptr<QTableView> owner(view);
    view->setLayoutDirection(direction);
    view->setModel(&model);
    // Far too short for 60 rows, so row 37 starts outside the visible part and the view has to
    // scroll to reach it.
    view->resize(400, 200);
    if (shown) {
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view));
    }
    ::select_table_row(view, 0);
    ::select_table_row(view, row);
    const QModelIndexList selected = view->selectionModel()->selectedRows();
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected.first().row(), expected);
    QCOMPARE(view->currentIndex().row(), expected);
    // Only the row 37 cases need scrolling; a low row is visible from the start and would prove
    // nothing.
    if (shown && expected > 10)
        QVERIFY(view->visualRect(model.index(expected, 0)).intersects(view->viewport()->rect()));
}

// Provides main(), which creates the application object and runs the slots. The definition that
// follows still takes part, since its slot is declared in the class.
QTEST_MAIN(TestWidgets)
void TestWidgets::wrapped_header_sizes_follow_font_and_title()
{
    QStandardItemModel model(1, 2);
    model.setHorizontalHeaderLabels({QStringLiteral("ID"), QStringLiteral("Prix Vente (DA)")});
    QTableView view;
    auto* header = new WrappedHeaderView(&view);
    view.setHorizontalHeader(header);
    view.setModel(&model);
    // Lowers the minimum so that it cannot widen the short "ID" column and hide a difference
    // between titles.
    header->setMinimumSectionSize(1);
    const int id = header->sectionSizeHint(0);
    const int price = header->sectionSizeHint(1);
    QVERIFY(price > id);
    QCOMPARE(header->sectionSizeHint(0), id); // asked again: the same answer
    // A longer title is measured anew.
    model.setHeaderData(0, Qt::Horizontal, QStringLiteral("Identifiant"));
    QVERIFY(header->sectionSizeHint(0) > id);
    // So is every title after a font change.
    QFont big = header->font();
    big.setPixelSize(40);
    // Sets the font on the header directly, without a style sheet, so this covers the other way a
    // remembered size can become outdated.
    header->setFont(big);
    QVERIFY(header->sectionSizeHint(1) > price);
}

#include "test_widgets.moc"
