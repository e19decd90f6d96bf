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
#include <QTableWidget>
#include <QTextLayout>
#include <QtTest>

namespace {

// Pixels of `rect` in `image` close to `color` (text is anti-aliased: only its core is exact).
int pixels_near(const QImage& image, const QRect& rect, const QColor& color)
{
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

} // namespace

class TestRendering : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { entry::prepare_application(*qApp); }
    void colouredCellsShowTheirColour_data();
    void colouredCellsShowTheirColour();
    void cellBackgroundsAreDrawn_data();
    void cellBackgroundsAreDrawn();
    void emojiHaveGlyphs_data();
    void emojiHaveGlyphs();
};

void TestRendering::colouredCellsShowTheirColour_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("modelView");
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
    const QColor wanted(config::color(key));
    const QColor normal(config::color(QStringLiteral("text")));
    QWidget window;
    window.setStyleSheet(global_stylesheet(14));
    window.resize(500, 200);
    QAbstractItemView* view = nullptr;
    QStandardItemModel model(2, 2);
    if (modelView) {
        auto* v = make_table_view(&window);
        for (int r = 0; r < 2; ++r) {
            model.setItem(r, 0, new QStandardItem(QStringLiteral("██████")));
            auto* item = new QStandardItem(QStringLiteral("██████"));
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
            set_table_item(t, r, 1, QStringLiteral("██████"), Qt::AlignCenter, r == 0 ? key : QString());
        }
        view = t;
    }
    view->setGeometry(0, 0, 500, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    view->clearSelection();
    view->setCurrentIndex(QModelIndex());
    const QImage shot = view->viewport()->grab().toImage();
    const QRect coloured = view->visualRect(view->model()->index(0, 1));
    const QRect plain = view->visualRect(view->model()->index(1, 1));
    // The cell given a colour shows it; its neighbour keeps the table's text colour.
    QVERIFY2(pixels_near(shot, coloured, wanted) > 50,
             qPrintable(QStringLiteral("%1 pixels of %2").arg(pixels_near(shot, coloured, wanted)).arg(key)));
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
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c)
            model.setItem(r, c, new QStandardItem(QStringLiteral("ab")));
    if (state == QLatin1String("brush"))
        model.item(2, 1)->setBackground(wanted);
    auto* view = make_table_view(&window);
    view->setModel(&model);
    view->setGeometry(0, 0, 500, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    view->clearSelection();
    view->setCurrentIndex(QModelIndex());
    if (state == QLatin1String("selected"))
        view->selectRow(2);
    const QImage shot = view->viewport()->grab().toImage();
    // Row 2 is an even row (no alternate colour): its cell shows the wanted background around its text.
    const QRect cell = view->visualRect(model.index(2, 1));
    const int area = cell.width() * cell.height();
    QVERIFY2(pixels_near(shot, cell, wanted) > area / 2,
             qPrintable(QStringLiteral("%1 of %2 pixels").arg(pixels_near(shot, cell, wanted)).arg(area)));
    // The first row, never selected nor coloured, keeps the table's background.
    const QRect first = view->visualRect(model.index(0, 1));
    QVERIFY(pixels_near(shot, first, QColor(Qt::white)) > first.width() * first.height() / 2);
}

void TestRendering::emojiHaveGlyphs_data()
{
    QTest::addColumn<QString>("emoji");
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
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    QVERIFY(!runs.isEmpty());
    for (const QGlyphRun& run : runs)
        for (quint32 glyph : run.glyphIndexes())
            QVERIFY2(glyph != 0, qPrintable(QStringLiteral("%1 has no glyph in %2 (an empty box)")
                                                .arg(emoji, run.rawFont().familyName())));
}

QTEST_MAIN(TestRendering)
#include "test_rendering.moc"
