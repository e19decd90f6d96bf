// The chart widgets rendered offscreen to images and checked at pixels computed from the drawing
// rules (plot margins, scales, angles), left to right and mirrored right to left.
#include "ui/widgets/charts.h"

#include <QImage>
#include <QtTest>
#include <cmath>

namespace {

// The widget at `size` drawn into an image of `ratio` device pixels per pixel (2 for a high-density
// screen), scaled back to one image pixel per widget pixel for the checks.
QImage render(QWidget& w, const QSize& size, Qt::LayoutDirection dir = Qt::LeftToRight, int ratio = 1)
{
    // Direction and size are set before drawing because the widget lays out its plot from both.
    w.setLayoutDirection(dir);
    w.resize(size);
    // The image has size times ratio device pixels, and the pixel ratio lets the widget go on
    // drawing in its own units. A 420 x 240 widget at ratio 2 fills 840 x 480 pixels.
    QImage img(size * ratio, QImage::Format_ARGB32);
    img.setDevicePixelRatio(ratio);
    // A new QImage holds undefined pixels, so it is cleared first. Places the widget leaves
    // unpainted then read as transparent black.
    img.fill(Qt::transparent);
    w.render(&img);
    if (ratio == 1)
        return img;
    // Each widget pixel is the top-left device pixel of its block: a crisp drawing has no blur there.
    QImage one(size, QImage::Format_ARGB32);
    // One device pixel is taken for each widget pixel, without averaging, so blur would show up as
    // a wrong colour. At ratio 2, widget column 10 reads device column 10 * 2 + 1 = 21.
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            one.setPixelColor(x, y, img.pixelColor(x * ratio + ratio / 2, y * ratio + ratio / 2));
    return one;
}

// x of a left-to-right coordinate in the image drawn in `dir` (mirrored about the widget's width).
int at_x(double x, int width, Qt::LayoutDirection dir)
{
    // With a width of 420, x = 24.5 gives column 24 left to right and floor(395.5) = 395 right to
    // left. A whole number mirrors onto a pixel edge, so callers sample at least a pixel inside
    // the shape they test.
    return dir == Qt::RightToLeft ? int(std::floor(width - x)) : int(std::floor(x));
}

// Gives the opaque colour seen when c is painted at this alpha on white. For BAR at alpha 40, red
// is 255 + (39 - 255) * 40 / 255, which rounds to 221; green becomes 242 and blue 230.
QColor over_white(const QColor& c, int alpha)
{
    const auto mix = [alpha](int channel) { return int(std::lround(255 + (channel - 255) * alpha / 255.0)); };
    return QColor(mix(c.red()), mix(c.green()), mix(c.blue()));
}

// The channels are compared one by one and alpha is ignored. The small default tolerance absorbs
// rounding in blending; checks that a colour is absent pass a larger one, which makes them
// stricter.
bool near(const QColor& a, const QColor& b, int tolerance = 3)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

QString describe(const QColor& got, const QColor& want, int x, int y)
{
    return QStringLiteral("pixel (%1, %2) is %3, expected %4").arg(x).arg(y).arg(got.name(), want.name());
}

// This is a macro because QVERIFY2 returns from the function it stands in, which must be the test
// itself. The do/while makes it a single statement, usable in an unbraced if/else. The coordinates
// appear more than once in the expansion, so arguments must have no side effects.
#define CHECK_PIXEL(img, x, y, want)                                                                             \
    do {                                                                                                         \
        const QColor got_ = (img).pixelColor((x), (y));                                                          \
        QVERIFY2(near(got_, (want)), qPrintable(describe(got_, (want), (x), (y))));                               \
    } while (0)

const QColor WHITE(0xffffff);
const QColor BAR(0x27ae60);

} // namespace

// Test columns travel as QVariant, so their types are made known to the meta-type system. The
// macro specialises a Qt template and has to stand outside any namespace.
Q_DECLARE_METATYPE(QList<double>)
Q_DECLARE_METATYPE(Qt::LayoutDirection)

class TestCharts : public QObject {
    Q_OBJECT
private slots:
    void number_format_data();
    void number_format();
    void bar_heights_data();
    void bar_heights();
    void bar_chart_without_data_draws_no_bar();
    void sparkline_points_data();
    void sparkline_points();
    void donut_slices_data();
    void donut_slices();
    void heatmap_alpha_data();
    void heatmap_alpha();
    void ranked_bars_data();
    void ranked_bars();
    void kpi_badge_data();
    void kpi_badge();
};

void TestCharts::number_format_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("text");
    QTest::newRow("millions grouped") << 1234567.0 << QString() << QStringLiteral("1 234 567");
    QTest::newRow("half goes to even, down") << 2.5 << QString() << QStringLiteral("2");
    QTest::newRow("half goes to even, up") << 3.5 << QString() << QStringLiteral("4");
    // Rounding comes before grouping: 999.6 becomes 1000 and then needs a separator. Grouping
    // chosen from the unrounded value would miss it.
    QTest::newRow("thousand boundary") << 999.6 << QStringLiteral("DA") << QStringLiteral("1 000 DA");
    QTest::newRow("negative keeps its sign") << -1234.4 << QStringLiteral("DA") << QStringLiteral("-1 234 DA");
    QTest::newRow("zero with unit") << 0.0 << QStringLiteral("DA") << QStringLiteral("0 DA");
    QTest::newRow("three digits stay ungrouped") << 999.0 << QString() << QStringLiteral("999");
}

void TestCharts::number_format()
{
    QFETCH(double, value);
    QFETCH(QString, unit);
    QFETCH(QString, text);
    QCOMPARE(charts::format_number(value, unit), text);
}

void TestCharts::bar_heights_data()
{
    // The rows cover the choices in the drawing rules: ordinary proportions, mirroring, a doubled
    // pixel ratio, a series with no positive maximum, and a value below zero.
    QTest::addColumn<QList<double>>("values");
    QTest::addColumn<Qt::LayoutDirection>("dir");
    QTest::addColumn<int>("ratio");
    QTest::newRow("four bars") << QList<double>{100, 50, 0, 25} << Qt::LeftToRight << 1;
    QTest::newRow("four bars, right to left") << QList<double>{100, 50, 0, 25} << Qt::RightToLeft << 1;
    QTest::newRow("four bars, high-density screen") << QList<double>{100, 50, 0, 25} << Qt::LeftToRight << 2;
    QTest::newRow("all zero") << QList<double>{0, 0, 0, 0, 0, 0, 0} << Qt::LeftToRight << 1;
    QTest::newRow("a refund below the baseline") << QList<double>{300, -60, 120} << Qt::LeftToRight << 1;
}

void TestCharts::bar_heights()
{
    QFETCH(QList<double>, values);
    QFETCH(Qt::LayoutDirection, dir);
    QFETCH(int, ratio);
    BarChartWidget chart(QStringLiteral("Ventes"), BAR, QColor(0x2c3e50), WHITE, QStringLiteral("DA"));
    QList<QPair<QString, double>> data;
    // The label index wraps after seven, so a series longer than a week would still find a weekday
    // name.
    for (int i = 0; i < values.size(); ++i)
        data.append({charts::short_weekdays().at(i % 7), values.at(i)});
    chart.set_data(data);
    const QSize size(420, 240);
    const QImage img = render(chart, size, dir, ratio);

    // Drawing rectangle 419 x 239: plot 377 x 165 from (24, 36).
    const double w = 419 - 42, h = 239 - 74, x0 = 24, y0 = 36;
    const int n = int(values.size());
    // The gap is a sixth of a bar's share of the width, held between 4 and 16. Four bars give 377
    // / 24 = 15 and a bar width of 83; three would give 20, cut to 16, and a width of 115.
    const int gap = std::clamp(int(w) / (6 * n), 4, 16);
    const double bw = (w - gap * (n - 1)) / n;
    double scale = *std::max_element(values.cbegin(), values.cend());
    // With every value at zero the maximum is 0, and dividing by it would give no usable height. A
    // scale of 1 keeps each height at 0.
    if (scale <= 0)
        scale = 1;
    const QColor dark = BAR.darker(115);
    for (int i = 0; i < n; ++i) {
        // Heights are signed. With a maximum of 100, the value 50 gives 82.5 and a top at 118.5;
        // with a maximum of 300, the value -60 gives -33 and a "top" at 234, below the baseline.
        const double bh = values.at(i) / scale * h;
        const double bx = x0 + i * (bw + gap);
        const int x = at_x(bx + bw / 2, size.width(), dir);
        // A second column close to the bar's edge serves the checks just above or below a bar,
        // where text could cover the middle.
        const int edge_x = at_x(bx + 2, size.width(), dir);
        const double top = y0 + h - bh;
        // The limit of 10 leaves enough height for the cap, body and baseline samples to fall on
        // separate rows. For a top at 118.5 they are read at rows 120, 124 and 199.
        if (bh > 10) {
            CHECK_PIXEL(img, x, int(std::ceil(top)) + 1, dark);      // the darker cap
            CHECK_PIXEL(img, x, int(std::ceil(top)) + 5, BAR);       // the bar below it
            CHECK_PIXEL(img, x, int(y0 + h) - 2, BAR);               // down to the baseline
            CHECK_PIXEL(img, edge_x, int(std::floor(top)) - 2, WHITE); // nothing above the bar
        } else if (bh < -10) {
            // For the -60 bar, rows 205 and 232 must be coloured and row 197 above the baseline
            // must be white, which proves the bar hangs down instead of being drawn upwards.
            CHECK_PIXEL(img, edge_x, int(y0 + h) + 4, BAR); // hangs below the baseline
            CHECK_PIXEL(img, edge_x, int(std::floor(top)) - 2, BAR);
            CHECK_PIXEL(img, edge_x, int(y0 + h) - 4, WHITE);
        } else {
            CHECK_PIXEL(img, x, int(y0 + h) - 3, WHITE); // a zero bar has no height
        }
        // Between two bars the gap stays empty.
        if (i + 1 < n && bh > 10 && values.at(i + 1) > 0)
            CHECK_PIXEL(img, at_x(bx + bw + gap / 2.0, size.width(), dir), int(y0 + h) - 2, WHITE);
    }
    // Every bar has a value label above the baseline, even a zero one: some dark text pixels there.
    for (int i = 0; i < n; ++i) {
        const double bx = x0 + i * (bw + gap);
        // A negative bar counts as height 0, so its label is looked for just above the baseline,
        // from row 185. The label of the tallest bar would begin at 20 and is held at the plot's
        // top, 36.
        const double bh = std::max(0.0, values.at(i) / scale * h);
        const double label_top = std::max(y0 + h - bh - 16, y0);
        int dark_pixels = 0;
        for (int y = int(label_top); y < int(label_top) + 14; ++y)
            for (double xx = bx; xx < bx + bw; xx += 1)
                dark_pixels += img.pixelColor(at_x(xx, size.width(), dir), y).lightness() < 140 ? 1 : 0;
        QVERIFY2(dark_pixels > 3, qPrintable(QStringLiteral("no value label over bar %1").arg(i)));
    }
}

void TestCharts::bar_chart_without_data_draws_no_bar()
{
    // set_data is not called here, so this is the chart's state right after construction. The
    // tolerance of 20 also catches pixels in which the bar colour is slightly blended.
    BarChartWidget chart(QString(), BAR);
    const QImage img = render(chart, {420, 240});
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            QVERIFY(!near(img.pixelColor(x, y), BAR, 20));
}

void TestCharts::sparkline_points_data()
{
    QTest::addColumn<QList<double>>("values");
    QTest::addColumn<Qt::LayoutDirection>("dir");
    QTest::newRow("rise then fall") << QList<double>{0, 10, 5} << Qt::LeftToRight;
    QTest::newRow("rise then fall, right to left") << QList<double>{0, 10, 5} << Qt::RightToLeft;
    QTest::newRow("constant series") << QList<double>{5, 5, 5} << Qt::LeftToRight;
    QTest::newRow("one value") << QList<double>{42} << Qt::LeftToRight;
}

void TestCharts::sparkline_points()
{
    QFETCH(QList<double>, values);
    QFETCH(Qt::LayoutDirection, dir);
    // The 40 given here is the opacity of the area under the line. The expected fill further down
    // is computed with the same number, so the two must change together.
    SparklineWidget spark(QString(), BAR, 40, WHITE, QStringLiteral("DA"));
    spark.set_data(values);
    const QSize size(300, 110);
    const QImage img = render(spark, size, dir);
    // No title: plot box from (12, 40) to (286, 96).
    const double left = 12, right = 298 - 12, top = 12 + 28, bottom = 108 - 12;
    // A single value has no segment, and the position formula below would divide by n - 1 = 0, so
    // this case is checked and left here.
    if (values.size() < 2) {
        // The head figure only: no line, area or dot anywhere.
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                QVERIFY(!near(img.pixelColor(x, y), BAR, 40));
        return;
    }
    const double lo = *std::min_element(values.cbegin(), values.cend());
    const double hi = *std::max_element(values.cbegin(), values.cend());
    // The lower bound avoids dividing by zero for a constant series. Each value then lies 0 above
    // the lowest, which puts the line on the bottom edge at 96.
    const double span = std::max(hi - lo, 1e-9);
    const int n = int(values.size());
    // For 0, 10, 5 the points are (12, 96), (149, 40) and (286, 68), so the segment middles tested
    // below are (80.5, 68) and (217.5, 54).
    const auto px = [&](int i) { return left + (right - left) * i / (n - 1); };
    const auto py = [&](int i) { return bottom - (values.at(i) - lo) / span * (bottom - top); };
    // The 2-pixel line passes through the middle of each segment.
    for (int i = 0; i + 1 < n; ++i) {
        const double x = (px(i) + px(i + 1)) / 2, y = (py(i) + py(i + 1)) / 2;
        const int ix = at_x(x, size.width(), dir);
        // Three neighbouring rows are tried because the line slopes and its edges are smoothed.
        // One of them in nearly the full colour is enough.
        bool on_line = false;
        for (int dy = -1; dy <= 1; ++dy)
            on_line = on_line || near(img.pixelColor(ix, int(std::floor(y)) + dy), BAR, 8);
        QVERIFY2(on_line, qPrintable(QStringLiteral("segment %1 not drawn at (%2, %3)").arg(i).arg(ix).arg(y)));
    }
    // The end dot of radius 4 on the last point.
    CHECK_PIXEL(img, at_x(px(n - 1), size.width(), dir), int(std::floor(py(n - 1))), BAR);
    const QColor fill = over_white(BAR, 40);
    if (hi > lo) {
        // Under the peak: the faint area; above the lowest point's neighbourhood: nothing.
        const double peak_x = left + (right - left) * 1 / (n - 1);
        CHECK_PIXEL(img, at_x(peak_x, size.width(), dir), int(bottom) - 6, fill);
        // At x = 52 the rising line is at about y = 80, so row 44 is well above both line and
        // area.
        CHECK_PIXEL(img, at_x(left + 40, size.width(), dir), int(top) + 4, WHITE);
    } else {
        CHECK_PIXEL(img, at_x((left + right) / 2, size.width(), dir), int(top) + 10, WHITE);
    }
}

void TestCharts::donut_slices_data()
{
    QTest::addColumn<QList<double>>("values");
    QTest::addColumn<Qt::LayoutDirection>("dir");
    QTest::newRow("three quarters and a quarter") << QList<double>{750, 250} << Qt::LeftToRight;
    QTest::newRow("three quarters and a quarter, right to left") << QList<double>{750, 250} << Qt::RightToLeft;
    QTest::newRow("one positive entry is a full ring") << QList<double>{1200, 0} << Qt::LeftToRight;
    QTest::newRow("negative refund is dropped") << QList<double>{900, -300} << Qt::LeftToRight;
    QTest::newRow("nothing positive") << QList<double>{0, -40} << Qt::LeftToRight;
}

void TestCharts::donut_slices()
{
    QFETCH(QList<double>, values);
    QFETCH(Qt::LayoutDirection, dir);
    const QColor first(0xe74c3c), second(0x2980b9);
    DonutChartWidget donut(QStringLiteral("Mix"), QStringLiteral("DA"));
    donut.set_data({{QStringLiteral("Comptoir"), values.at(0), first}, {QStringLiteral("Retour"), values.at(1), second}});
    // The negative entry stays in the list, so indexes still match the input, but its stored value
    // is no longer below zero.
    QVERIFY(donut.data().at(1).value >= 0);
    const QSize size(400, 240);
    const QImage img = render(donut, size, dir);
    // Ring area (16, 36) 217 x 187: the square of side 187 centred in it.
    const double side = 187, cx = 16 + 217 / 2.0, cy = 36 + 187 / 2.0;
    const double mid = side * (0.5 + 0.28) / 2; // halfway through the ring
    // Angles run like a clock: sine gives x and minus cosine gives y, because y grows downwards.
    // At 90 degrees the sample is at column 197, right of the centre, or at 202 in the mirrored
    // image, where it lies left of the centre at 275.5.
    const auto sample = [&](double clock_degrees) {
        const double a = clock_degrees * M_PI / 180;
        const double x = cx + mid * std::sin(a), y = cy - mid * std::cos(a);
        return img.pixelColor(at_x(x, size.width(), dir), int(std::floor(y)));
    };
    // Negative values count as zero in the whole: 900 and -300 total 900, so the first entry fills
    // the ring. With nothing positive the total is 0 and the share below would be 0 / 0, hence the
    // early return.
    const double total = std::max(0.0, values.at(0)) + std::max(0.0, values.at(1));
    if (total <= 0) {
        for (int y = 36; y < 36 + 187; ++y)
            for (int x = 16; x < 16 + 217; ++x) {
                QVERIFY(!near(img.pixelColor(x, y), first, 20));
                QVERIFY(!near(img.pixelColor(x, y), second, 20));
            }
        return;
    }
    // Clockwise from twelve o'clock, the first entry covers share x 360 degrees.
    const double first_end = 360.0 * std::max(0.0, values.at(0)) / total;
    for (double deg = 10; deg < 360; deg += 20) {
        // Samples within 3 degrees of the boundary are skipped, since smoothing mixes the colours
        // there. For 750 and 250 the boundary is at 270: 250 must be the first colour, 270 gives
        // an invalid colour and is passed over, 290 must be the second.
        const QColor want = deg < first_end - 3 ? first : (deg > first_end + 3 ? second : QColor());
        if (want.isValid())
            QVERIFY2(near(sample(deg), want),
                     qPrintable(QStringLiteral("%1 degrees: %2").arg(deg).arg(sample(deg).name())));
    }
    // The hole is the background, between the centre text and the ring.
    CHECK_PIXEL(img, at_x(cx, size.width(), dir), int(cy - side * 0.2), WHITE);
}

void TestCharts::heatmap_alpha_data()
{
    QTest::addColumn<bool>("late_peak");
    QTest::newRow("peak inside the shown hours") << false;
    QTest::newRow("a larger sale at 23 h fades every shown cell") << true;
}

void TestCharts::heatmap_alpha()
{
    QFETCH(bool, late_peak);
    const QColor base(0x1d4ed8);
    HeatmapWidget map(QString(), base);
    // A cell is day, hour, value. The list mixes a repeated cell, ordinary ones, and two with an
    // impossible day or hour whose value of 999 would fade the whole map if it counted towards the
    // maximum.
    QList<HeatmapWidget::Cell> cells{{0, 8, 60}, {0, 8, 40}, {2, 14, 25}, {6, 22, 50}, {7, 10, 999}, {3, 24, 999}};
    if (late_peak)
        cells.append({4, 23, 400});
    map.set_data(cells);
    QCOMPARE(map.data().value({0, 8}), 100.0); // the same cell given twice is added
    QVERIFY(!map.data().contains({7, 10}));    // outside the week
    QVERIFY(!map.data().contains({3, 24}));    // outside the day
    const QSize size(600, 300);
    const QImage img = render(map, size);
    // The 23 h sale has no column of its own, because hours 8 to 22 are shown, yet it still sets
    // the maximum. The strongest visible cell is then 100 out of 400.
    const double max = late_peak ? 400 : 100;
    const double cw = (599 - 58) / 15.0, ch = (299 - 66) / 7.0;
    // The middle of a cell avoids its borders. Day 2 at 14 h is the seventh column and third row,
    // giving the point (278, 121).
    const auto centre = [&](int day, int hour) {
        return QPoint(int(44 + (hour - 8) * cw + cw / 2), int(38 + day * ch + ch / 2));
    };
    const struct {
        int day, hour;
        double value;
    } expected[] = {{0, 8, 100}, {2, 14, 25}, {6, 22, 50}, {1, 12, 0}, {5, 9, 0}};
    for (const auto& e : expected) {
        const QPoint p = centre(e.day, e.hour);
        // Opacity goes from 40 to 255, so a small sale stays visible: 25 gives 93 with a maximum
        // of 100 and 53 with 400. An hour without sales is not a faint base colour but a fixed
        // grey.
        const QColor want = e.value > 0 ? over_white(base, int(40 + e.value / max * 215)) : QColor(0xf1f5f9);
        CHECK_PIXEL(img, p.x(), p.y(), want);
    }
}

void TestCharts::ranked_bars_data()
{
    QTest::addColumn<QList<double>>("values");
    QTest::addColumn<Qt::LayoutDirection>("dir");
    QTest::newRow("two products") << QList<double>{200, 100} << Qt::LeftToRight;
    QTest::newRow("two products, right to left") << QList<double>{200, 100} << Qt::RightToLeft;
    QTest::newRow("zero and negative draw a stub") << QList<double>{300, 0, -20} << Qt::LeftToRight;
}

void TestCharts::ranked_bars()
{
    QFETCH(QList<double>, values);
    QFETCH(Qt::LayoutDirection, dir);
    const QColor bar(0x2ecc71);
    RankedBarsWidget ranked(QStringLiteral("Top"), bar, QStringLiteral("DA"), WHITE, 10);
    QList<QPair<QString, double>> data;
    for (int i = 0; i < values.size(); ++i)
        data.append({QStringLiteral("Produit %1").arg(i), values.at(i)});
    // These fillers push the list past ten rows and are lower than the values under test, so the
    // input stays in descending order and the tested rows come first.
    for (int i = 0; i < 12; ++i)
        data.append({QStringLiteral("Reste %1").arg(i), -1000.0}); // beyond the maximum rows: dropped
    ranked.set_data(data);
    QCOMPARE(ranked.data().size(), 10);
    QCOMPARE(ranked.data().first().first, QStringLiteral("Produit 0"));
    const QSize size(500, 400);
    const QImage img = render(ranked, size, dir);
    // A row is 34.9 high, the longest bar is 231 wide and bars start at x = 154, after the margin
    // and the name column. These figures repeat the widget's layout.
    const double rh = (399 - 50) / 10.0, full = 499 - 32 - 130 - 90 - 16, x = 16 + 130 + 8;
    // Bars are measured against the first value, so each data row has to begin with its largest,
    // positive number.
    const double scale = values.first();
    for (int i = 0; i < values.size(); ++i) {
        const int y = int(38 + i * rh + rh / 2);
        // Half the maximum gives 115.5 pixels. Zero, and -20 whose raw length would be negative,
        // are both raised to 2 pixels so the row still shows a mark.
        const double length = std::max(2.0, full * values.at(i) / scale);
        // A long bar is sampled 4 pixels before its end, which checks its length together with the
        // white pixel 4 past the end. A 2-pixel stub has no such point, so it is sampled 1 pixel
        // from its start.
        if (length > 8)
            CHECK_PIXEL(img, at_x(x + length - 4, size.width(), dir), y, bar);
        else
            CHECK_PIXEL(img, at_x(x + 1, size.width(), dir), y, bar);
        CHECK_PIXEL(img, at_x(x + length + 4, size.width(), dir), y, WHITE);
    }
}

void TestCharts::kpi_badge_data()
{
    QTest::addColumn<double>("current");
    QTest::addColumn<double>("previous");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("badge");
    // With a previous figure of 0 no percentage can be computed, so the text is empty. The invalid
    // colour tells the test to expect the plain white card at the badge's place.
    QTest::newRow("no previous figure") << 500.0 << 0.0 << QString() << QColor();
    QTest::newRow("nothing in either period") << 0.0 << 0.0 << QString() << QColor();
    // The change is measured against the previous figure: (112.5 - 100) / 100 is 12.5%.
    QTest::newRow("a rise") << 112.5 << 100.0 << QStringLiteral("↗ 12.5% vs période préc.") << QColor(0xdcfce7);
    QTest::newRow("unchanged is a green zero") << 80.0 << 80.0 << QStringLiteral("↗ 0.0% vs période préc.")
                                               << QColor(0xdcfce7);
    // The arrow and colour carry the direction and the number has no sign: a fall from 250 to 0 is
    // written as 100.0%.
    QTest::newRow("down to nothing") << 0.0 << 250.0 << QStringLiteral("↘ 100.0% vs période préc.")
                                     << QColor(0xfee2e2);
}

void TestCharts::kpi_badge()
{
    QFETCH(double, current);
    QFETCH(double, previous);
    QFETCH(QString, text);
    QFETCH(QColor, badge);
    const QColor accent(0x7c3aed);
    KPICompareCard card(QStringLiteral("CA 30 jours"), QStringLiteral("DA"), accent);
    card.set_data(current, previous, {1, 3, 2});
    QCOMPARE(card.badge_text(), text);
    const QSize size(260, 130);
    const QImage img = render(card, size);
    CHECK_PIXEL(img, 1, 60, accent); // the accent stripe
    // The badge sits at (16, R.bottom - 28), 20 high: sample its rounded body beside the text.
    const QPoint p(16 + 3, 128 - 28 + 10);
    CHECK_PIXEL(img, p.x(), p.y(), badge.isValid() ? badge : WHITE);
    // The mini sparkline ends at its box's right edge, 12 pixels from R's right, halfway up (2 of 1..3).
    CHECK_PIXEL(img, 258 - 12, 14 + 15, accent);
}

QTEST_MAIN(TestCharts)
#include "test_charts.moc"
