// What the screen really shows: coloured table cells under the program's style sheets, and emoji
// drawn from a font that has them rather than as empty boxes.
#include "config.h"
#include "ui/app.h"
#include "ui/styles.h"
#include "ui/widgets/common.h"

#include <QApplication>
#include <QGlyphRun>
#include <QImage>
#include <QRawFont>
#include <QStandardItemModel>
#include <QTableView>
#include <QScrollBar>
#include <QTableWidget>
#include <QHeaderView>
#include <algorithm>
#include <QTextLayout>
#include <QtTest>

namespace {

// Pixels of `rect` in `image` close to `color` (text is anti-aliased: only its core is exact).
int pixels_near(const QImage& image, const QRect& rect, const QColor& color)
{
    // The three channels are tested separately, each having to differ by less than 40: against
    // white, 216 passes and 215 does not. QRect's bottom() and right() are the last row and column
    // inside the rectangle, hence the <= in both loops. The rectangle must lie within the image.
    int n = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor p = image.pixelColor(x, y);
            if (std::abs(p.red() - color.red()) < 40 && std::abs(p.green() - color.green()) < 40 &&
                std::abs(p.blue() - color.blue()) < 40)
                ++n;
        }
    return n;
}

// Largest difference of one colour channel between two images of the same size (-1 when the sizes differ).
int max_channel_difference(const QImage& a, const QImage& b)
{
    // Callers have to reject -1 themselves, either by expecting exactly 0 or by testing for >= 0
    // besides the upper limit.
    if (a.size() != b.size())
        return -1;
    // Both are brought to one format, so a difference in storage does not count as a difference in
    // colour. Alpha is not compared.
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    int worst = 0;
    for (int r = 0; r < x.height(); ++r)
        for (int c = 0; c < x.width(); ++c) {
            const QRgb p = x.pixel(c, r);
            const QRgb q = y.pixel(c, r);
            // Keeps the worst single channel rather than a sum: pixels (10, 20, 30) and (12, 20,
            // 25) give 5. One wrong pixel is therefore enough to fail, whatever the size of the
            // image.
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q))});
        }
    return worst;
}

} // namespace

class TestRendering : public QObject {
    Q_OBJECT
private slots:
    // Runs once, before all the tests. The application needs its fonts and fallbacks set up before
    // a widget is drawn or a text laid out; the emoji test depends on it directly.
    void initTestCase() { entry::prepare_application(*qApp); }
    void colouredCellsShowTheirColour_data();
    void colouredCellsShowTheirColour();
    void cellBackgroundsAreDrawn_data();
    void cellBackgroundsAreDrawn();
    void emojiHaveGlyphs_data();
    void emojiHaveGlyphs();
    void gridAsQtDrawsIt_data();
    void gridAsQtDrawsIt();
    void keptRenderingsFollowTheirWidget_data();
    void keptRenderingsFollowTheirWidget();
};

void TestRendering::colouredCellsShowTheirColour_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("modelView");
    // Three colours through two ways of building a table, six rows in all. The row names are
    // formatted so that a failure tells which table and which colour.
    for (const char* key : {"danger", "warning", "success"}) {
        QTest::newRow(qPrintable(QStringLiteral("table widget, %1").arg(QLatin1String(key))))
            << QString::fromLatin1(key) << false;
        QTest::newRow(qPrintable(QStringLiteral("model and view, %1").arg(QLatin1String(key))))
            << QString::fromLatin1(key) << true;
    }
}

void TestRendering::colouredCellsShowTheirColour()
{
    QFETCH(QString, key);
    QFETCH(bool, modelView);
    // The expected colours come from the same configuration as the interface, so a change of
    // palette does not break the test.
    const QColor wanted(config::color(key));
    const QColor normal(config::color(QStringLiteral("text")));
    QWidget window;
    // The style sheet is the point of the test: its text colour for tables must not override the
    // colour given to a cell.
    window.setStyleSheet(global_stylesheet(14));
    window.resize(500, 200);
    QAbstractItemView* view = nullptr;
    QStandardItemModel model(2, 2);
    if (modelView) {
        auto* v = make_table_view(&window);
        for (int r = 0; r < 2; ++r) {
            // Full blocks fill their whole area with the text colour. Ordinary letters are thin
            // and mostly anti-aliased, and would leave few pixels near the exact colour.
            model.setItem(r, 0, new QStandardItem(QStringLiteral("██████")));
            auto* item = new QStandardItem(QStringLiteral("██████"));
            // Only row 0 is coloured. Row 1 stays as it is and serves as the control.
            if (r == 0)
                item->setForeground(wanted);
            model.setItem(r, 1, item);
        }
        v->setModel(&model);
        view = v;
    } else {
        auto* t = make_table({QStringLiteral("A"), QStringLiteral("B")}, true, &window);
        t->setRowCount(2);
        for (int r = 0; r < 2; ++r) {
            set_table_item(t, r, 0, QStringLiteral("██████"));
            // Same layout as in the model case: the colour key goes to row 0, and an empty key
            // leaves row 1 with the normal colour.
            set_table_item(t, r, 1, QStringLiteral("██████"), Qt::AlignCenter, r == 0 ? key : QString());
        }
        view = t;
    }
    view->setGeometry(0, 0, 500, 200);
    window.show();
    // Before the window is exposed, sizes and styles may not be settled, and the cell rectangles
    // read below could be wrong.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // A selected or current cell is drawn with other colours. This comes after the window is
    // shown, since receiving the focus can make a cell current.
    view->clearSelection();
    view->setCurrentIndex(QModelIndex());
    // The viewport is grabbed rather than the whole view because visualRect() uses viewport
    // coordinates; the header would shift every rectangle.
    const QImage shot = view->viewport()->grab().toImage();
    const QRect coloured = view->visualRect(view->model()->index(0, 1));
    const QRect plain = view->visualRect(view->model()->index(1, 1));
    // The cell given a colour shows it; its neighbour keeps the table's text colour.
    QVERIFY2(pixels_near(shot, coloured, wanted) > 50,
             qPrintable(QStringLiteral("%1 pixels of %2").arg(pixels_near(shot, coloured, wanted)).arg(key)));
    // A few stray pixels are allowed, while a cell really drawn in that colour has more than 50.
    QVERIFY(pixels_near(shot, plain, wanted) < 5);
    QVERIFY(pixels_near(shot, plain, normal) > 50);
}

void TestRendering::cellBackgroundsAreDrawn_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QColor>("wanted");
    QTest::newRow("plain cell") << QStringLiteral("plain") << QColor(Qt::white);
    QTest::newRow("selected row") << QStringLiteral("selected") << QColor(config::color(QStringLiteral("primary_light")));
    QTest::newRow("background of its own") << QStringLiteral("brush") << QColor(0xff, 0xcc, 0x00);
}

void TestRendering::cellBackgroundsAreDrawn()
{
    QFETCH(QString, state);
    QFETCH(QColor, wanted);
    QWidget window;
    window.setStyleSheet(global_stylesheet(14));
    window.resize(500, 200);
    QStandardItemModel model(3, 2);
    // The text is short on purpose, so that the background covers well over half of each cell.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c)
            model.setItem(r, c, new QStandardItem(QStringLiteral("ab")));
    // The brush is set on the very cell measured below, and its colour is the one the row expects.
    if (state == QLatin1String("brush"))
        model.item(2, 1)->setBackground(wanted);
    auto* view = make_table_view(&window);
    view->setModel(&model);
    view->setGeometry(0, 0, 500, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    view->clearSelection();
    view->setCurrentIndex(QModelIndex());
    // Done after the selection was cleared, or it would be undone.
    if (state == QLatin1String("selected"))
        view->selectRow(2);
    const QImage shot = view->viewport()->grab().toImage();
    // Row 2 is an even row (no alternate colour): its cell shows the wanted background around its text.
    const QRect cell = view->visualRect(model.index(2, 1));
    // More than half the cell must have the wanted colour, which leaves room for the text and its
    // edges.
    const int area = cell.width() * cell.height();
    QVERIFY2(pixels_near(shot, cell, wanted) > area / 2,
             qPrintable(QStringLiteral("%1 of %2 pixels").arg(pixels_near(shot, cell, wanted)).arg(area)));
    // The first row, never selected nor coloured, keeps the table's background.
    const QRect first = view->visualRect(model.index(0, 1));
    // The control: a background or a selection meant for row 2 must not spread to row 0.
    QVERIFY(pixels_near(shot, first, QColor(Qt::white)) > first.width() * first.height() / 2);
}

void TestRendering::emojiHaveGlyphs_data()
{
    QTest::addColumn<QString>("emoji");
    // The emoji is both the value and the row's name, so a failure shows which one is missing.
    for (const char* e : {"💊", "👤", "📅", "🕐", "💬", "❌", "💾", "🔍", "📦", "🗑", "⏳", "💎", "📋"})
        QTest::newRow(e) << QString::fromUtf8(e);
}

void TestRendering::emojiHaveGlyphs()
{
    QFETCH(QString, emoji);
    // The font the interface asks for, with the fallbacks the program sets up.
    QFont font(QStringLiteral("Segoe UI"));
    font.setPixelSize(14);
    QTextLayout layout(emoji, font);
    // QTextLayout gives no glyphs until a line has been created between beginLayout() and
    // endLayout().
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    // With no runs the loop below would check nothing and pass.
    QVERIFY(!runs.isEmpty());
    // A text may be split into several runs, one for each font that had to supply glyphs. Index 0
    // is the "missing glyph" of a font, drawn as an empty box, so it must appear in none of them.
    for (const QGlyphRun& run : runs)
        for (quint32 glyph : run.glyphIndexes())
            QVERIFY2(glyph != 0, qPrintable(QStringLiteral("%1 has no glyph in %2 (an empty box)")
                                                .arg(emoji, run.rawFont().familyName())));
}

void TestRendering::gridAsQtDrawsIt_data()
{
    QTest::addColumn<bool>("rightToLeft");
    QTest::addColumn<int>("rows");
    QTest::addColumn<bool>("hiddenColumn");
    // Counted in rows: with 7, row 7 is expected at the top of the viewport.
    QTest::addColumn<int>("scrolled");
    QTest::newRow("left to right, full") << false << 40 << false << 0;
    // Two rows leave free space under the last one, where the grid has to stop.
    QTest::newRow("left to right, two rows") << false << 2 << false << 0;
    // Hiding column 1 makes columns 0 and 2 neighbours, with a single line between them.
    QTest::newRow("left to right, hidden column") << false << 40 << true << 0;
    QTest::newRow("left to right, scrolled") << false << 40 << false << 7;
    QTest::newRow("right to left, full") << true << 40 << false << 0;
    QTest::newRow("right to left, two rows") << true << 2 << false << 0;
    QTest::newRow("right to left, hidden column") << true << 40 << true << 0;
}

void TestRendering::gridAsQtDrawsIt()
{
    QFETCH(bool, rightToLeft);
    QFETCH(int, rows);
    QFETCH(bool, hiddenColumn);
    QFETCH(int, scrolled);
    // The kit's view fills its grid; a plain QTableView with the same look strokes it: same pixels.
    QWidget window;
    window.setStyleSheet(global_stylesheet(14));
    window.setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    window.resize(900, 400);
    QStandardItemModel model(rows, 4);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < 4; ++c)
            model.setItem(r, c, new QStandardItem(QStringLiteral("r%1c%2").arg(r).arg(c)));
    QTableView* ours = make_table_view(&window, false);
    auto* plain = new QTableView(&window);
    style_table_view(plain, false);
    // The reference must really draw a solid grid, or the comparison would say nothing about the
    // lines.
    QCOMPARE(plain->gridStyle(), Qt::SolidLine);
    for (QTableView* v : {ours, plain}) {
        v->setModel(&model);
        // Widths of 120, 130, 140 and 150 differ, so a line drawn at the place of another column
        // would show.
        for (int c = 0; c < 4; ++c)
            v->setColumnWidth(c, 120 + 10 * c);
        if (hiddenColumn)
            v->setColumnHidden(1, true);
    }
    // The two views lie on top of each other, which does no harm: grab() draws a widget by itself,
    // even when it is covered. Equal sizes are what matters, as the images must match.
    ours->setGeometry(0, 0, 600, 380);
    plain->setGeometry(0, 0, 600, 380);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (QTableView* v : {ours, plain}) {
        v->clearSelection();
        v->setCurrentIndex(QModelIndex());
        // Set once the window is shown, because the scroll bar limits the value to its range,
        // known only after the layout.
        v->verticalScrollBar()->setValue(scrolled);
    }
    const QImage a = ours->viewport()->grab().toImage();
    const QImage b = plain->viewport()->grab().toImage();
    // Zero means identical pixels. Different sizes give -1 and fail as well.
    QCOMPARE(max_channel_difference(a, b), 0);
    // And there is a grid to compare: the line below the first row has the grid's colour.
    const QRect first = ours->visualRect(model.index(scrolled, 0));
    QCOMPARE(a.pixelColor(first.center().x(), first.bottom() + 1), QColor(0xe8, 0xed, 0xf2));
}

void TestRendering::keptRenderingsFollowTheirWidget_data()
{
    QTest::addColumn<QString>("change");
    // "none" changes nothing and checks that what was kept is right in itself. Each other row
    // makes one kind of change that could leave an outdated rendering on screen.
    for (const char* c : {"none", "text", "disabled", "pressed", "title", "right to left", "resized", "typed", "focus"})
        QTest::newRow(c) << QString::fromLatin1(c);
}

void TestRendering::keptRenderingsFollowTheirWidget()
{
    QFETCH(QString, change);
    // A kit button, header, search field and title draw what they kept from the last paint: after
    // each change they look like plain widgets with the same style sheets.
    QWidget window;
    window.setStyleSheet(global_stylesheet(14));
    window.resize(700, 420);
    auto* focus_sink = new QWidget(&window); // keeps the focus off the compared widgets
    focus_sink->setFocusPolicy(Qt::StrongFocus);
    focus_sink->setGeometry(690, 410, 5, 5);
    auto* field = new ModernLineEdit(QStringLiteral("🔍 Rechercher client..."), &window);
    auto* plain_field = new QLineEdit(&window);
    // The plain widgets take their text and style sheet from the kit's own, so they follow any
    // change made there and differ only in how they are painted.
    plain_field->setPlaceholderText(field->placeholderText());
    plain_field->setStyleSheet(field->styleSheet());
    field->setGeometry(10, 290, 400, 45);
    plain_field->setGeometry(10, 340, 400, 45);
    auto* title = new SectionTitle(QStringLiteral("Gestion des Clients / Patients"), &window);
    auto* plain_title = new QLabel(title->text(), &window);
    plain_title->setStyleSheet(title->styleSheet());
    title->setGeometry(420, 290, 270, 44);
    plain_title->setGeometry(420, 340, 270, 44);
    auto* ours = new StylishButton(QStringLiteral("➕ Ajouter Client"), config::color(QStringLiteral("primary")),
                                   QStringLiteral("white"), 130, &window);
    auto* plain = new QPushButton(ours->text(), &window);
    plain->setStyleSheet(ours->styleSheet());
    plain->setMinimumWidth(130);
    ours->setGeometry(10, 10, 200, 44);
    plain->setGeometry(10, 60, 200, 44);
    QStandardItemModel model(3, 3);
    model.setHorizontalHeaderLabels({QStringLiteral("ID"), QStringLiteral("Nom"), QStringLiteral("Téléphone")});
    QTableView* view = make_table_view(&window);
    auto* reference = new QTableView(&window);
    reference->setStyleSheet(table_stylesheet());
    for (QTableView* v : {view, reference}) {
        v->setModel(&model);
        v->verticalHeader()->hide();
        for (int c = 0; c < 3; ++c)
            v->setColumnWidth(c, 140);
        // Stretching is off in both tables so that the widths set here hold. Three columns of 140
        // take 420 of the 500 pixels, and 480 after the "resized" change, so no section is cut.
        v->horizontalHeader()->setStretchLastSection(false);
    }
    view->setGeometry(10, 110, 500, 80);
    reference->setGeometry(10, 200, 500, 80);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    focus_sink->setFocus();
    // These first grabs have to come before the change. Without a kept rendering, the later grab
    // would simply paint afresh and an outdated one could never be noticed.
    ours->grab(); // keeps its first rendering
    view->horizontalHeader()->grab();
    QCoreApplication::processEvents(); // the field and the title keep theirs right after a paint
    const QImage field_before = field->grab().toImage();

    if (change == QLatin1String("text")) {
        // The cast gives the list a single element type. setText() is not virtual, so the kit's
        // button receives this change as any QPushButton would.
        for (QPushButton* b : {static_cast<QPushButton*>(ours), plain})
            b->setText(QStringLiteral("✏️ Modifier"));
    } else if (change == QLatin1String("disabled")) {
        ours->setEnabled(false);
        plain->setEnabled(false);
    } else if (change == QLatin1String("pressed")) {
        // Gives the pressed look without a mouse event and without emitting a click.
        ours->setDown(true);
        plain->setDown(true);
    } else if (change == QLatin1String("title")) {
        // Both tables share the model, so one call changes the two headers.
        model.setHeaderData(1, Qt::Horizontal, QStringLiteral("Prénom et nom"));
    } else if (change == QLatin1String("right to left")) {
        // Set on the window only; it reaches the child widgets, which have no direction of their
        // own.
        window.setLayoutDirection(Qt::RightToLeft);
    } else if (change == QLatin1String("resized")) {
        ours->resize(260, 44);
        plain->resize(260, 44);
        field->resize(300, 45);
        plain_field->resize(300, 45);
        title->resize(200, 44);
        plain_title->resize(200, 44);
        for (QTableView* v : {view, reference})
            v->setColumnWidth(1, 200);
    } else if (change == QLatin1String("typed")) {
        // The typed text replaces the placeholder, the part a kept rendering would wrongly go on
        // showing. The title changes in the same row.
        field->setText(QStringLiteral("Benali"));
        plain_field->setText(QStringLiteral("Benali"));
        title->setText(QStringLiteral("Gestion des Fournisseurs"));
        plain_title->setText(title->text());
    } else if (change == QLatin1String("focus")) {
        // A widget has the focus only in the active window, and activation may take a moment,
        // hence the waiting check.
        window.activateWindow();
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());
        plain_field->setStyleSheet(plain_field->styleSheet() + QStringLiteral(" QLineEdit { border-color: ") +
                                   config::color(QStringLiteral("primary")) + QStringLiteral("; }"));
    }
    // Lets pending events and repaints run before the widgets are compared.
    QCoreApplication::processEvents();
    // Two drawings of an unchanged field must be identical, so no tolerance is given here.
    if (change == QLatin1String("none"))
        QCOMPARE(max_channel_difference(field_before, field->grab().toImage()), 0);
    if (change != QLatin1String("focus")) { // a focused field blinks its cursor: compared unfocused only
        const int d = max_channel_difference(field->grab().toImage(), plain_field->grab().toImage());
        // The lower bound rejects the -1 of images that differ in size.
        QVERIFY2(d >= 0 && d <= 2, qPrintable(QStringLiteral("search field differs by %1").arg(d)));
    }
    const int t = max_channel_difference(title->grab().toImage(), plain_title->grab().toImage());
    QVERIFY2(t >= 0 && t <= 2, qPrintable(QStringLiteral("title differs by %1").arg(t)));
    // Anti-aliased edges go through one more blend from the kept rendering: a step of one or two.
    QCOMPARE(ours->sizeHint(), plain->sizeHint()); // its kept size follows its text and look too
    const int b = max_channel_difference(ours->grab().toImage(), plain->grab().toImage());
    QVERIFY2(b >= 0 && b <= 2, qPrintable(QStringLiteral("button differs by %1").arg(b)));
    // Only the headers are compared; the rows of the two tables are not.
    const QImage h = view->horizontalHeader()->grab().toImage();
    const QImage r = reference->horizontalHeader()->grab().toImage();
    QVERIFY2(max_channel_difference(h, r) >= 0 && max_channel_difference(h, r) <= 2,
             qPrintable(QStringLiteral("header differs by %1").arg(max_channel_difference(h, r))));
}

// Creates the application before any test runs, which initTestCase() needs for qApp.
QTEST_MAIN(TestRendering)
#include "test_rendering.moc"
