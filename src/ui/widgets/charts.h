#pragma once

#include <QColor>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QWidget>

// Six small chart widgets drawn with the painter alone. set_data() stores a copy and schedules a
// repaint; every paint works from the stored data and the current size. In a right-to-left window
// the drawing is mirrored (time and bars run from the right) while texts keep their reading order.

namespace charts {

/// A whole number with space-grouped thousands, halves to the even neighbour: 1234567.5 → "1 234 568";
/// a non-empty unit follows after a space.
QString format_number(double value, const QString& unit = QString());

/// A colour given as "#rrggbb" text or as a palette key.
QColor to_color(const QString& text);

/// Day names of the heat map and of the week bars, Monday first.
const QStringList& short_weekdays();

} // namespace charts

/// Vertical bars with their value above and their label below.
class BarChartWidget final : public QWidget {
    Q_OBJECT
public:
    explicit BarChartWidget(const QString& title = QString(),
                            const QColor& bar_color = QColor(0x27ae60),
                            const QColor& text_color = QColor(0x2c3e50),
                            const QColor& background = QColor(0xffffff),
                            const QString& unit = QString(),
                            QWidget* parent = nullptr);
    void set_data(const QList<QPair<QString, double>>& data);
    const QList<QPair<QString, double>>& data() const { return m_data; }
    QSize sizeHint() const override { return {420, 240}; }

    struct Geometry {
        double x0, y0, w, h, gap, bar_width;
    };
    /// Plot area of the current size for `n` bars (left-to-right coordinates).
    Geometry geometry(int n) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_title;
    QColor m_bar, m_text, m_bg;
    QString m_unit;
    QList<QPair<QString, double>> m_data;
};

/// A thin line over a filled area, with the last value as head figure and an end dot.
class SparklineWidget final : public QWidget {
    Q_OBJECT
public:
    explicit SparklineWidget(const QString& title = QString(),
                             const QColor& line_color = QColor(0x27ae60),
                             int fill_alpha = 40,
                             const QColor& background = QColor(0xffffff),
                             const QString& unit = QString(),
                             QWidget* parent = nullptr);
    void set_data(const QList<double>& values);
    const QList<double>& data() const { return m_values; }

    /// Plot box for the current size (may be too small to draw in).
    QRectF plot_box() const;
    /// Point i of the stored series in the plot box (left-to-right coordinates).
    QPointF point(int i) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_title;
    QColor m_line, m_bg;
    int m_alpha;
    QString m_unit;
    QList<double> m_values;
};

/// A ring of proportional slices, the total in the centre and a legend at the side.
class DonutChartWidget final : public QWidget {
    Q_OBJECT
public:
    struct Slice {
        QString label;
        double value = 0;
        QColor color;
    };
    explicit DonutChartWidget(const QString& title = QString(),
                              const QString& centre_unit = QString(),
                              const QColor& background = QColor(0xffffff),
                              QWidget* parent = nullptr);
    /// Negative values are stored as 0.
    void set_data(const QList<Slice>& slices);
    const QList<Slice>& data() const { return m_slices; }
    /// Square the ring is drawn in (left-to-right coordinates).
    QRectF ring_square() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_title, m_unit;
    QColor m_bg;
    QList<Slice> m_slices;
};

/// Weekday (0 = Monday) × hour grid graded by intensity; shows the hours 8 to 22.
class HeatmapWidget final : public QWidget {
    Q_OBJECT
public:
    struct Cell {
        int weekday = 0;
        int hour = 0;
        double value = 0;
    };
    static constexpr int FIRST_HOUR = 8;
    static constexpr int HOURS = 15;

    explicit HeatmapWidget(const QString& title = QString(),
                           const QColor& base = QColor(0x1d4ed8),
                           const QColor& background = QColor(0xffffff),
                           QWidget* parent = nullptr);
    /// Values of one cell are added; entries outside 0–6 × 0–23 are dropped.
    void set_data(const QList<Cell>& cells);
    const QMap<QPair<int, int>, double>& data() const { return m_cells; }
    /// Rectangle of the cell of a day row and a shown hour column (left-to-right coordinates).
    QRectF cell_rect(int day, int column) const;
    /// Colour of a cell for its value against the map's maximum.
    QColor cell_color(double value) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_title;
    QColor m_base, m_bg;
    QMap<QPair<int, int>, double> m_cells;
    double m_max = 0;
};

/// A ranked list of horizontal bars (already sorted, largest first).
class RankedBarsWidget final : public QWidget {
    Q_OBJECT
public:
    explicit RankedBarsWidget(const QString& title = QString(),
                              const QColor& bar_color = QColor(0x1d4ed8),
                              const QString& unit = QStringLiteral("DA"),
                              const QColor& background = QColor(0xffffff),
                              int max_rows = 10,
                              QWidget* parent = nullptr);
    /// Keeps the first max_rows entries, in the order given.
    void set_data(const QList<QPair<QString, double>>& data);
    const QList<QPair<QString, double>>& data() const { return m_data; }
    /// The bar of row i (left-to-right coordinates).
    QRectF bar_rect(int i) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_title;
    QColor m_bar, m_bg;
    QString m_unit;
    int m_max_rows;
    QList<QPair<QString, double>> m_data;
};

/// A figure against the previous period: the value, a delta badge and a mini sparkline.
class KPICompareCard final : public QWidget {
    Q_OBJECT
public:
    explicit KPICompareCard(const QString& title = QString(),
                            const QString& unit = QString(),
                            const QColor& accent = QColor(0x1d4ed8),
                            const QColor& background = QColor(0xffffff),
                            QWidget* parent = nullptr);
    void set_data(double current, double previous = 0.0, const QList<double>& sparkline = {});
    double current() const { return m_current; }
    double previous() const { return m_previous; }
    const QList<double>& sparkline() const { return m_spark; }
    /// The badge text, empty when there is no badge (previous value not above 0).
    QString badge_text() const;
    /// The badge's rectangle for the current size and font (left-to-right coordinates), empty without badge.
    QRectF badge_rect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_title, m_unit;
    QColor m_accent, m_bg;
    double m_current = 0, m_previous = 0;
    QList<double> m_spark;
};
