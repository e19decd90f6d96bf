/*
 * Paints small dashboard charts with QPainter: bars, a sparkline, a donut, a heatmap, ranked bars
 * and a comparison card. In each widget set_data() stores the values and calls update(); Qt later
 * calls paintEvent(), which creates a Canvas, draws the frame and then the content over it.
 * Positions are computed as for a left-to-right window, and Canvas alone handles mirroring.
 * Geometry is derived from the current widget size at each paint, so a resize needs no stored
 * layout to be refreshed.
 */
#include "ui/widgets/charts.h"

#include "core/i18n.h"
#include "ui/styles.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <algorithm>
#include <cmath>

namespace charts {

// Rounds to a whole number and groups the digits by three: 1234567.5 becomes 1234568 and then "1
// 234 568". NaN and infinities are shown as 0; a finite value must fit in a qint64.
QString format_number(double value, const QString& unit)
{
    // nearbyint follows the default rounding mode: halves go to the even neighbour.
    const double r = std::isfinite(value) ? std::nearbyint(value) : 0.0;
    const qint64 whole = qint64(r);
    // The sign is left out until the digits are grouped. Counted as a digit, it would turn -123
    // into "- 123".
    QString digits = QString::number(whole < 0 ? -whole : whole);
    // Goes from right to left so that an inserted space does not shift the positions still to
    // come: for seven digits it inserts at 4, then at 1.
    for (int i = int(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(' '));
    if (whole < 0)
        digits.prepend(QLatin1Char('-'));
    if (!unit.isEmpty())
        digits += QLatin1Char(' ') + unit;
    return digits;
}

QColor to_color(const QString& text)
{
    // Text that is neither a palette key nor a colour Qt knows gives an invalid QColor.
    return QColor(resolve_color(text));
}

const QStringList& short_weekdays()
{
    // Monday comes first, so index 0 is the heatmap's top row. The names are kept untranslated and
    // pass through _() when they are drawn.
    static const QStringList days = {QStringLiteral("Lun"), QStringLiteral("Mar"), QStringLiteral("Mer"),
                                     QStringLiteral("Jeu"), QStringLiteral("Ven"), QStringLiteral("Sam"),
                                     QStringLiteral("Dim")};
    return days;
}

} // namespace charts

namespace {

const QString FONT_FAMILY = QStringLiteral("Segoe UI");

QFont chart_font(int points, int weight = QFont::Normal)
{
    QFont f(FONT_FAMILY);
    f.setPointSize(points);
    f.setWeight(QFont::Weight(weight));
    return f;
}

// Paints one chart: shapes go through a mirroring transform in a right-to-left window, texts
// are placed in the mirrored box but laid out in the direction of their own first strong character.
class Canvas {
public:
    // Opens a painter on the widget, so a Canvas may exist only during that widget's paintEvent();
    // painting ends when it is destroyed.
    explicit Canvas(QWidget* w) : p(w), m_width(w->width()), m_mirror(w->layoutDirection() == Qt::RightToLeft)
    {
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setRenderHint(QPainter::TextAntialiasing, true);
        if (m_mirror) {
            // Together these two steps map x to width - x: in a 300 px window, x = 24 lands at
            // 276. In the opposite order the shapes would end up outside the widget.
            p.translate(m_width, 0);
            p.scale(-1, 1);
        }
        // One pixel short on the right and bottom, so the outline on those edges is not cut off.
        R = w->rect().adjusted(0, 0, -1, -1);
    }

    // Takes the box in unmirrored coordinates, like the shapes, and moves it itself when the
    // window is right to left.
    void text(const QRectF& box, int align, const QString& s, const QFont& f, const QColor& c)
    {
        QRectF r = box;
        int a = align;
        if (m_mirror) {
            // The box's right edge becomes its left: in a 300 px window, a box from 16 to 116
            // moves to 184 to 284.
            r = QRectF(m_width - box.right(), box.top(), box.width(), box.height());
            const int h = a & Qt::AlignHorizontal_Mask;
            a &= ~Qt::AlignHorizontal_Mask;
            // Left and right change places with the box; centred text keeps its flag, and the
            // vertical flags are not touched.
            if (h & Qt::AlignLeft)
                a |= Qt::AlignRight;
            else if (h & Qt::AlignRight)
                a |= Qt::AlignLeft;
            else
                a |= h;
        }
        p.save();
        // With the mirroring transform still active the letters would be drawn reversed. restore()
        // brings it back for the shapes that follow, along with the earlier pen and font.
        p.resetTransform();
        // A figure reads left to right even with an Arabic unit after it ("1 234 دج"): laid out right to
        // left, its space-separated digit groups would swap places.
        const bool figure = !s.isEmpty() && (s.front().isDigit() || s.front() == u'-');
        p.setLayoutDirection(s.isRightToLeft() && !figure ? Qt::RightToLeft : Qt::LeftToRight);
        p.setFont(f);
        p.setPen(c);
        // AlignAbsolute stops Qt from swapping left and right again for right-to-left text, since
        // the swap has already been made above.
        p.drawText(r, a | Qt::AlignAbsolute, s);
        p.restore();
    }

    void frame(const QColor& bg, const QColor& outline, double radius)
    {
        p.fillRect(R, bg);
        p.setPen(QPen(outline, 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(R), radius, radius);
    }

    void title(const QString& t, const QColor& c)
    {
        if (t.isEmpty())
            return;
        text(QRectF(R).adjusted(16, 10, -16, 0), Qt::AlignLeft | Qt::AlignTop, t, chart_font(11, QFont::Bold), c);
    }

    void no_data()
    {
        text(QRectF(R), Qt::AlignCenter, _("Aucune donnée"), chart_font(11), QColor(0x95a5a6));
    }

    QPainter p;
    QRect R;

private:
    int m_width;
    bool m_mirror;
};

} // namespace

// ---------------------------------------------------------------------------------------------

BarChartWidget::BarChartWidget(const QString& title,
                               const QColor& bar_color,
                               const QColor& text_color,
                               const QColor& background,
                               const QString& unit,
                               QWidget* parent)
    : QWidget(parent), m_title(title), m_bar(bar_color), m_text(text_color), m_bg(background), m_unit(unit)
{
    setMinimumHeight(220);
}

void BarChartWidget::set_data(const QList<QPair<QString, double>>& data)
{
    m_data = data;
    // Only schedules a repaint, so several calls in a row may end in a single paintEvent().
    update();
}

// Splits the plot among n bars, leaving 36 px above for the title and 38 px below for the axis
// labels. With a plot 400 px wide and 4 bars, the gap is 400 / 24 = 16 and each bar is (400 - 48)
// / 4 = 88 px wide.
BarChartWidget::Geometry BarChartWidget::geometry(int n) const
{
    const QRect R = rect().adjusted(0, 0, -1, -1);
    Geometry g{};
    g.w = R.width() - 42;
    g.h = R.height() - 74;
    g.x0 = R.left() + 24;
    g.y0 = R.top() + 36;
    // Keeps the divisions below valid for an empty chart.
    n = std::max(n, 1);
    // A gap is about a sixth of a bar's share of the width, held between 4 and 16 px.
    g.gap = std::clamp(int(g.w) / (6 * n), 4, 16);
    g.bar_width = (g.w - g.gap * (n - 1)) / n;
    return g;
}

void BarChartWidget::paintEvent(QPaintEvent*)
{
    Canvas c(this);
    c.frame(m_bg, QColor(0xdce1e7), 12);
    c.title(m_title, m_text);
    if (m_data.isEmpty()) {
        c.no_data();
        return;
    }
    const int n = int(m_data.size());
    const Geometry g = geometry(n);
    // Starting from 0 keeps the baseline at zero; the largest value fills the plot height.
    double scale = 0;
    for (const auto& d : m_data)
        scale = std::max(scale, d.second);
    // Without a positive value the scale would be 0 and the bar height a division by zero.
    if (scale <= 0)
        scale = 1.0;

    c.p.setPen(QPen(QColor(0xdce1e7), 1));
    c.p.drawLine(QPointF(g.x0, g.y0 + g.h), QPointF(g.x0 + g.w, g.y0 + g.h));

    const QFont value_font = chart_font(8, QFont::Bold);
    const QFont axis_font = chart_font(9);
    const QFontMetricsF axis_metrics(axis_font);
    const QColor dark = m_bar.darker(115);
    for (int i = 0; i < n; ++i) {
        const double v = m_data.at(i).second;
        // With a scale of 200 and a plot 160 px high, a value of 50 gives a bar of 40 px.
        const double bh = v / scale * g.h;
        const double bx = g.x0 + i * (g.bar_width + g.gap);
        const double by = g.y0 + g.h - bh;
        // A negative value hangs below the baseline.
        c.p.fillRect(QRectF(bx, by, g.bar_width, bh).normalized(), m_bar);
        // The dark cap takes 3 px, so bars of 6 px or less go without it. Negative bars have a
        // negative height and get none either.
        if (bh > 6)
            c.p.fillRect(QRectF(bx, by, g.bar_width, 3), dark);
        // The value sits 16 px above the bar, or above the baseline for a negative one. The
        // tallest bar starts at the plot's top, so its label is pushed down onto the bar instead
        // of running into the title.
        const double label_top = std::max(std::min(by, g.y0 + g.h) - 16, g.y0);
        c.text(QRectF(bx, label_top, g.bar_width, 14), Qt::AlignCenter, charts::format_number(v, m_unit), value_font,
               m_text);
        QString label = m_data.at(i).first;
        // A label wider than a bar plus its gap is cut by average character width: 48 px at 6 px a
        // character leaves 8 characters. This is an estimate, and at least one character stays.
        if (axis_metrics.horizontalAdvance(label) > g.bar_width + g.gap) {
            const int k = std::max(1, int((g.bar_width + g.gap) / axis_metrics.averageCharWidth()));
            label = label.left(k);
        }
        c.text(QRectF(bx, g.y0 + g.h + 4, g.bar_width, 18), Qt::AlignCenter, label, axis_font, QColor(0x7f8c8d));
    }
}

// ---------------------------------------------------------------------------------------------

namespace {
// Used for the plot and for the texts above it, so that their left edges line up.
constexpr int SPARK_MARGIN = 12;
}

SparklineWidget::SparklineWidget(const QString& title,
                                 const QColor& line_color,
                                 int fill_alpha,
                                 const QColor& background,
                                 const QString& unit,
                                 QWidget* parent)
    : QWidget(parent), m_title(title), m_line(line_color), m_bg(background), m_alpha(fill_alpha), m_unit(unit)
{
    setMinimumHeight(110);
}

void SparklineWidget::set_data(const QList<double>& values)
{
    m_values = values;
    update();
}

// Room for the line below the title band (22 px, only with a title) and the large figure (28 px).
// At the minimum height of 110 with a title, the box runs from 62 to 96, which is 34 px.
QRectF SparklineWidget::plot_box() const
{
    const QRect R = rect().adjusted(0, 0, -1, -1);
    const int band = m_title.isEmpty() ? 0 : 22;
    const double top = R.top() + SPARK_MARGIN + band + 28;
    const double bottom = R.bottom() - SPARK_MARGIN;
    const double left = R.left() + SPARK_MARGIN;
    const double right = R.right() - SPARK_MARGIN;
    return QRectF(QPointF(left, top), QPointF(right, bottom));
}

// Needs at least two values: x divides by n - 1, and the minimum and maximum are dereferenced.
// paintEvent() checks this before calling.
QPointF SparklineWidget::point(int i) const
{
    const QRectF box = plot_box();
    const int n = int(m_values.size());
    const auto [lo, hi] = std::minmax_element(m_values.cbegin(), m_values.cend());
    // The tiny minimum avoids 0 / 0 for a flat series, which then lies along the bottom of the
    // box.
    const double span = std::max(*hi - *lo, 1e-9);
    const double x = box.left() + box.width() * i / (n - 1);
    // The lowest value touches the bottom and the highest the top: for 10, 20, 15 the last point
    // sits at half height.
    const double y = box.bottom() - (m_values.at(i) - *lo) / span * box.height();
    return {x, y};
}

void SparklineWidget::paintEvent(QPaintEvent*)
{
    Canvas c(this);
    c.frame(m_bg, QColor(0xdce1e7), 10);
    const QRectF inner = QRectF(c.R).adjusted(SPARK_MARGIN, 0, -SPARK_MARGIN, 0);
    if (!m_title.isEmpty())
        c.text(inner.adjusted(0, 6, 0, 0), Qt::AlignLeft | Qt::AlignTop, m_title, chart_font(10), QColor(0x7f8c8d));
    // Not even a placeholder is drawn here; only the frame and the title remain.
    if (m_values.isEmpty())
        return;
    c.text(inner.adjusted(0, 22, 0, 0), Qt::AlignLeft | Qt::AlignTop, charts::format_number(m_values.last(), m_unit),
           chart_font(16, QFont::Bold), QColor(0x2c3e50));
    // A single value still shows as the figure, but a line needs two.
    if (m_values.size() < 2)
        return;
    const QRectF box = plot_box();
    if (box.height() < 10 || box.width() < 10)
        return;

    QPolygonF line;
    for (int i = 0; i < m_values.size(); ++i)
        line << point(i);
    QPolygonF area = line;
    // The line ends on the right, so the outline closes through the bottom right corner first; the
    // other order would make the polygon cross itself.
    area << QPointF(box.right(), box.bottom()) << QPointF(box.left(), box.bottom());
    // A copy takes the transparency, so the line and the end dot keep the colour they were given.
    QColor fill = m_line;
    fill.setAlpha(m_alpha);
    c.p.setPen(Qt::NoPen);
    c.p.setBrush(fill);
    c.p.drawPolygon(area);
    c.p.setPen(QPen(m_line, 2));
    c.p.setBrush(Qt::NoBrush);
    c.p.drawPolyline(line);
    c.p.setPen(Qt::NoPen);
    c.p.setBrush(m_line);
    // The dot marks the last value, the one shown as the large figure.
    c.p.drawEllipse(line.last(), 4, 4);
}

// ---------------------------------------------------------------------------------------------

DonutChartWidget::DonutChartWidget(const QString& title,
                                   const QString& centre_unit,
                                   const QColor& background,
                                   QWidget* parent)
    : QWidget(parent), m_title(title), m_unit(centre_unit), m_bg(background)
{
    setMinimumHeight(220);
}

void DonutChartWidget::set_data(const QList<Slice>& slices)
{
    m_slices = slices;
    for (auto& s : m_slices)
        if (!(s.value > 0))
            s.value = 0.0;
    update();
}

// The largest centred square once 150 px are set aside for the legend, 32 for margins and 52 in
// height. A 400 x 220 widget leaves 217 x 167, hence a side of 167. A widget too small for that
// gives a side of 0, not a negative one.
QRectF DonutChartWidget::ring_square() const
{
    const QRect R = rect().adjusted(0, 0, -1, -1);
    const QRectF area(R.left() + 16, R.top() + 36, R.width() - 150 - 32, R.height() - 52);
    const double side = std::max(0.0, std::min(area.width(), area.height()));
    return QRectF(area.center().x() - side / 2, area.center().y() - side / 2, side, side);
}

void DonutChartWidget::paintEvent(QPaintEvent*)
{
    Canvas c(this);
    c.frame(m_bg, QColor(0xdce1e7), 12);
    c.title(m_title, QColor(0x2c3e50));
    double total = 0;
    for (const auto& s : m_slices)
        total += s.value;
    const QRectF sq = ring_square();
    // Also keeps the divisions by `total` below from dividing by zero.
    if (total <= 0) {
        c.text(sq, Qt::AlignCenter, QStringLiteral("—"), chart_font(11), QColor(0x95a5a6));
        return;
    }
    // Qt measures pie angles in sixteenths of a degree from three o'clock, counter-clockwise. 90 *
    // 16 = 1440 is therefore twelve o'clock, and the negative spans below run clockwise.
    int start = 1440;
    c.p.setPen(Qt::NoPen);
    for (const auto& s : m_slices) {
        if (s.value <= 0)
            continue;
        // A full circle is 360 * 16 = 5760, so a quarter share gives -1440 and the next slice
        // starts at three o'clock. Truncation can leave a sliver at the end: seven equal slices of
        // 822 cover 5754.
        const int span = -int(5760.0 * s.value / total);
        c.p.setBrush(s.color);
        c.p.drawPie(sq, start, span);
        start += span;
    }
    // Cutting 22% from each side leaves a hole of 56% of the ring's width. It is painted over the
    // slices in the background colour, so it must come after them and before the centre text.
    const double inset = sq.width() * 0.22;
    const QRectF hole = sq.adjusted(inset, inset, -inset, -inset);
    c.p.setBrush(m_bg);
    c.p.drawEllipse(hole);
    const QString centre = charts::format_number(total) + (m_unit.isEmpty() ? QString() : QLatin1Char(' ') + m_unit);
    c.text(hole, Qt::AlignCenter, centre, chart_font(13, QFont::Bold), QColor(0x2c3e50));

    const double x = sq.right() + 18;
    double y = sq.top() + 8;
    const QFont legend = chart_font(9);
    for (const auto& s : m_slices) {
        // The same test as for the ring, so the legend lists just the slices that were drawn.
        if (s.value <= 0)
            continue;
        c.p.setPen(Qt::NoPen);
        c.p.setBrush(s.color);
        c.p.drawRoundedRect(QRectF(x, y + 2, 10, 10), 2, 2);
        c.text(QRectF(x + 16, y, 134, 16), Qt::AlignLeft | Qt::AlignVCenter, s.label, legend, QColor(0x2c3e50));
        // Shares are rounded one by one and need not add up to 100: three equal slices read 33%
        // each.
        const QString share = charts::format_number(s.value) + QStringLiteral(" • ") +
                              QString::number(qint64(std::nearbyint(s.value / total * 100))) + QLatin1Char('%');
        c.text(QRectF(x + 16, y + 14, 134, 14), Qt::AlignLeft | Qt::AlignVCenter, share, legend, QColor(0x7f8c8d));
        y += 36;
    }
}

// ---------------------------------------------------------------------------------------------

HeatmapWidget::HeatmapWidget(const QString& title, const QColor& base, const QColor& background, QWidget* parent)
    : QWidget(parent), m_title(title), m_base(base), m_bg(background)
{
    setMinimumHeight(220);
}

// Entries for the same day and hour add up, and those outside days 0 to 6 or hours 0 to 23 are
// dropped.
void HeatmapWidget::set_data(const QList<Cell>& cells)
{
    m_cells.clear();
    for (const auto& c : cells) {
        if (c.weekday < 0 || c.weekday > 6 || c.hour < 0 || c.hour > 23)
            continue;
        m_cells[{c.weekday, c.hour}] += c.value;
    }
    m_max = 0;
    // m_max covers all the stored cells, including any whose hour has no column. as_const keeps
    // the loop from detaching the container.
    for (double v : std::as_const(m_cells))
        m_max = std::max(m_max, v);
    update();
}

// The grid leaves 44 px on the left for day names, 14 on the right, 38 above for the title and 28
// below for hours. Taking 1 px off each side of a cell gives 2 px between neighbours.
QRectF HeatmapWidget::cell_rect(int day, int column) const
{
    const QRect R = rect().adjusted(0, 0, -1, -1);
    const double cw = (R.width() - 58) / double(HOURS);
    const double ch = (R.height() - 66) / 7.0;
    return QRectF(R.left() + 44 + column * cw + 1, R.top() + 38 + day * ch + 1, cw - 2, ch - 2);
}

QColor HeatmapWidget::cell_color(double value) const
{
    if (value <= 0 || m_max <= 0)
        return QColor(0xf1f5f9);
    QColor c = m_base;
    // Opacity runs from 40 to 255: half the maximum gives int(40 + 107.5) = 147. The base of 40
    // keeps a small value distinct from the grey of an empty cell.
    c.setAlpha(int(40 + (value / m_max) * 215));
    return c;
}

void HeatmapWidget::paintEvent(QPaintEvent*)
{
    Canvas c(this);
    c.frame(m_bg, QColor(0xdce1e7), 12);
    c.title(m_title, QColor(0x2c3e50));
    // The same formulas as in cell_rect(); change both together, or the labels drift away from the
    // cells.
    const double cw = (c.R.width() - 58) / double(HOURS);
    const double ch = (c.R.height() - 66) / 7.0;
    c.p.setPen(Qt::NoPen);
    for (int d = 0; d < 7; ++d) {
        for (int col = 0; col < HOURS; ++col) {
            // value() with a default reads a missing cell as 0 without adding it to the container.
            c.p.setBrush(cell_color(m_cells.value({d, FIRST_HOUR + col}, 0.0)));
            c.p.drawRoundedRect(cell_rect(d, col), 3, 3);
        }
    }
    const QFont day_font = chart_font(8, QFont::Bold);
    const QColor label(0x64748b);
    for (int d = 0; d < 7; ++d)
        c.text(QRectF(c.R.left() + 4, c.R.top() + 38 + d * ch, 36, ch), Qt::AlignRight | Qt::AlignVCenter,
               _(charts::short_weekdays().at(d)), day_font, label);
    const QFont hour_font = chart_font(8);
    // Every second hour is labelled, which gives each text the width of two columns.
    for (int col = 0; col < HOURS; col += 2)
        c.text(QRectF(c.R.left() + 44 + col * cw, c.R.bottom() - 28 + 6, 2 * cw, 16), Qt::AlignLeft | Qt::AlignTop,
               QString::number(FIRST_HOUR + col) + _("h"), hour_font, label);
}

// ---------------------------------------------------------------------------------------------

RankedBarsWidget::RankedBarsWidget(const QString& title,
                                   const QColor& bar_color,
                                   const QString& unit,
                                   const QColor& background,
                                   int max_rows,
                                   QWidget* parent)
    : QWidget(parent), m_title(title), m_bar(bar_color), m_bg(background), m_unit(unit), m_max_rows(max_rows)
{
    setMinimumHeight(260);
}

void RankedBarsWidget::set_data(const QList<QPair<QString, double>>& data)
{
    // The order is kept, and the rank drawn is just the position, so the caller must pass the rows
    // already sorted. The lower bound matters because mid() takes a negative length to mean the
    // whole list.
    m_data = data.mid(0, std::max(0, m_max_rows));
    update();
}

// Places bar i between the label column of 130 px and the value column of 90 px. With R 468 px
// wide, 200 remain for the longest bar, so a value of 50 against a maximum of 100 gives 100 px.
QRectF RankedBarsWidget::bar_rect(int i) const
{
    const QRect R = rect().adjusted(0, 0, -1, -1);
    const int n = std::max<int>(1, int(m_data.size()));
    const double rh = (R.height() - 50) / double(n);
    double scale = 0;
    for (const auto& d : m_data)
        scale = std::max(scale, d.second);
    // Also reached when no value is positive, because the search for the maximum starts at 0.
    if (m_data.isEmpty() || scale == 0)
        scale = 1.0;
    const double full = R.width() - 32 - 130 - 90 - 16;
    const double v = i < m_data.size() ? m_data.at(i).second : 0;
    // Zero and negative values still show a bar of 2 px.
    const double length = std::max(2.0, scale > 0 ? full * v / scale : 0.0);
    const double top = R.top() + 38 + i * rh;
    // The bar takes the middle 40% of the row, leaving 30% above and below.
    return QRectF(R.left() + 16 + 130 + 8, top + rh * 0.3, length, rh * 0.4);
}

void RankedBarsWidget::paintEvent(QPaintEvent*)
{
    Canvas c(this);
    c.frame(m_bg, QColor(0xdce1e7), 12);
    c.title(m_title, QColor(0x2c3e50));
    if (m_data.isEmpty()) {
        c.no_data();
        return;
    }
    // Must match the row height in bar_rect(), or the texts would not line up with their bars.
    const double rh = (c.R.height() - 50) / double(m_data.size());
    QFont label_font = chart_font(9, QFont::DemiBold);
    const QFontMetricsF label_metrics(label_font);
    for (int i = 0; i < m_data.size(); ++i) {
        const double top = c.R.top() + 38 + i * rh;
        c.text(QRectF(c.R.left() + 4, top, 22, rh), Qt::AlignRight | Qt::AlignVCenter,
               QString::number(i + 1) + QLatin1Char('.'), chart_font(10, QFont::Bold), QColor(0x94a3b8));
        // The elision width equals the box width of 114 px, measured in the font it is drawn with,
        // so a long name ends in an ellipsis 8 px before the bar.
        c.text(QRectF(c.R.left() + 32, top, 114, rh), Qt::AlignLeft | Qt::AlignVCenter,
               label_metrics.elidedText(m_data.at(i).first, Qt::ElideRight, 114), label_font, QColor(0x0f172a));
        c.p.setPen(Qt::NoPen);
        c.p.setBrush(m_bar);
        c.p.drawRoundedRect(bar_rect(i), 3, 3);
        c.text(QRectF(c.R.right() - 16 - 90, top, 90, rh), Qt::AlignRight | Qt::AlignVCenter,
               charts::format_number(m_data.at(i).second, m_unit), chart_font(9, QFont::Bold), QColor(0x1e3a8a));
    }
}

// ---------------------------------------------------------------------------------------------

KPICompareCard::KPICompareCard(
    const QString& title, const QString& unit, const QColor& accent, const QColor& background, QWidget* parent)
    : QWidget(parent), m_title(title), m_unit(unit), m_accent(accent), m_bg(background)
{
    setMinimumSize(200, 120);
}

void KPICompareCard::set_data(double current, double previous, const QList<double>& sparkline)
{
    m_current = current;
    m_previous = previous;
    m_spark = sparkline;
    update();
}

// Change against the previous period, in percent: 115 after 100 gives "↗ 15.0", 80 after 100 gives
// "↘ 20.0". The arrow carries the sign, hence the absolute value.
QString KPICompareCard::badge_text() const
{
    // A percentage needs a positive base; zero, negative and NaN give empty text, and the card
    // then shows no badge.
    if (!(m_previous > 0))
        return {};
    const double delta = (m_current - m_previous) / m_previous * 100;
    return (delta >= 0 ? QStringLiteral("↗ ") : QStringLiteral("↘ ")) + QString::number(std::abs(delta), 'f', 1) +
           _("% vs période préc.");
}

QRectF KPICompareCard::badge_rect() const
{
    const QString t = badge_text();
    if (t.isEmpty())
        return {};
    const QRect R = rect().adjusted(0, 0, -1, -1);
    // Measured in the font paintEvent() uses for the badge, plus 7 px on each side; change the
    // font in both places.
    const double width = QFontMetricsF(chart_font(8, QFont::Bold)).horizontalAdvance(t) + 14;
    return QRectF(R.left() + 16, R.bottom() - 28, width, 20);
}

void KPICompareCard::paintEvent(QPaintEvent*)
{
    Canvas c(this);
    c.frame(m_bg, QColor(0xe2e8f0), 12);
    c.p.setPen(Qt::NoPen);
    c.p.setBrush(m_accent);
    c.p.drawRoundedRect(QRectF(c.R.left(), c.R.top(), 4, c.R.height()), 2, 2);

    const QRectF inner = QRectF(c.R).adjusted(16, 0, -16, 0);
    c.text(inner.adjusted(0, 12, 0, 0), Qt::AlignLeft | Qt::AlignTop, m_title.toUpper(), chart_font(9, QFont::Bold),
           QColor(0x475569));
    const QFont figure_font = chart_font(22, QFont::Black);
    // Formatted without the unit, which is drawn separately in a smaller font.
    const QString figure = charts::format_number(m_current);
    c.text(inner.adjusted(0, 32, 0, 0), Qt::AlignLeft | Qt::AlignTop, figure, figure_font, QColor(0x0f172a));
    if (!m_unit.isEmpty()) {
        // The unit starts 6 px after the figure's measured width, so it follows the number however
        // many digits it has.
        const double x = c.R.left() + 16 + QFontMetricsF(figure_font).horizontalAdvance(figure) + 6;
        c.text(QRectF(x, c.R.top() + 38, 60, 30), Qt::AlignLeft | Qt::AlignBottom, m_unit, chart_font(11, QFont::Bold),
               QColor(0x64748b));
    }
    const QString badge = badge_text();
    if (!badge.isEmpty()) {
        // With a positive previous value this agrees with the sign test in badge_text(), so colour
        // and arrow match. No change counts as up.
        const bool up = m_current >= m_previous;
        const QRectF box = badge_rect();
        c.p.setPen(Qt::NoPen);
        c.p.setBrush(up ? QColor(0xdcfce7) : QColor(0xfee2e2));
        c.p.drawRoundedRect(box, 10, 10);
        c.text(box, Qt::AlignCenter, badge, chart_font(8, QFont::Bold), up ? QColor(0x15803d) : QColor(0xb91c1c));
    }
    // The x step divides by n - 1, so one value is not enough.
    if (m_spark.size() > 1) {
        const QRectF box(c.R.right() - 12 - 80, c.R.top() + 14, 80, 30);
        const auto [lo_it, hi_it] = std::minmax_element(m_spark.cbegin(), m_spark.cend());
        const double lo = *lo_it;
        // For a flat series the range is set to 1, which avoids 0 / 0 and puts the line at the
        // bottom of its box.
        const double hi = *hi_it == lo ? lo + 1 : *hi_it;
        QPolygonF line;
        const int n = int(m_spark.size());
        // Spreads the points over 80 x 30 px: for 2, 4, 3 they lie at x offsets 0, 40 and 80 and
        // at 0, 30 and 15 px above the bottom.
        for (int i = 0; i < n; ++i)
            line << QPointF(box.left() + double(i) / (n - 1) * 80, box.bottom() - (m_spark.at(i) - lo) / (hi - lo) * 30);
        c.p.setPen(QPen(m_accent, 1.5));
        c.p.setBrush(Qt::NoBrush);
        c.p.drawPolyline(line);
        c.p.setPen(Qt::NoPen);
        c.p.setBrush(m_accent);
        c.p.drawEllipse(line.last(), 2.5, 2.5);
    }
}
