#pragma once

#include "config.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFrame>
#include <QGlyphRun>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>
#include <QStringList>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTableWidget>
#include <QTextLayout>
#include <QVariant>
#include <functional>
#include <memory>

// The widget kit every page is built from. Colour arguments take a palette key ("danger")
// or a colour ("#e74c3c").

/// A widget's look kept as a picture while what it is drawn from stays the same. The owner's paint
/// event asks paint() first: with a kept picture for the current key it is drawn and true returned.
/// Otherwise, given `draw`, the picture is drawn with it at once; without, the owner paints as usual
/// (false) and a picture is made right after, outside that paint (QWidget::render), with the key as
/// it stands then. An empty key keeps nothing.
class KeptRendering {
public:
    using Key = std::function<QString()>;
    using Draw = std::function<void(QPainter&)>;
    KeptRendering(QWidget* widget, Key key) : m_widget(widget), m_key(std::move(key)) {}
    bool paint(const Draw& draw = {});
    void clear();

private:
    void make();

    QWidget* m_widget;
    Key m_key;
    QPixmap m_pixmap;
    QString m_pixmap_key;
    bool m_making = false;
    bool m_pending = false;
};

/// A widget drawn from a KeptRendering while its rendering_key() stays the same.
template <class Base>
class KeptLook : public Base {
public:
    using Base::Base;

protected:
    /// Everything the widget is drawn from; empty when nothing may be kept.
    virtual QString rendering_key() const = 0;
    void paintEvent(QPaintEvent* event) override
    {
        if (!m_kept.paint())
            Base::paintEvent(event);
    }
    void changeEvent(QEvent* event) override
    {
        if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange)
            m_kept.clear();
        Base::changeEvent(event);
    }

private:
    KeptRendering m_kept{this, [this] { return rendering_key(); }};
};

/// Bold coloured button that darkens on hover (by 20) and when pressed (by 30).
class StylishButton : public QPushButton {
    Q_OBJECT
public:
    explicit StylishButton(const QString& text,
                           const QString& color = config::color(QStringLiteral("primary")),
                           const QString& text_color = QStringLiteral("white"),
                           int min_width = 130,
                           QWidget* parent = nullptr);

    /// The base class's size, kept per text, font and style: QAbstractButton forgets its own at every
    /// change event (a window's activation among them), and measuring a colour emoji is slow.
    QSize sizeHint() const override;

protected:
    /// Draws the style's rendering kept from the last paint when nothing it depends on changed:
    /// a page shown again repaints its buttons as they were, and the style sheet's rounded
    /// background and bold text are slow to draw.
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString rendering_key() const;
    KeptRendering m_kept{this, [this] { return rendering_key(); }};
    mutable QSize m_size_hint;
    mutable QString m_size_key;
};

/// Compact coloured button for in-row actions.
class SmallButton : public QPushButton {
    Q_OBJECT
public:
    explicit SmallButton(const QString& text,
                         const QString& color = config::color(QStringLiteral("primary")),
                         QWidget* parent = nullptr);
    /// Its look as style-sheet rules for the buttons `selector` names: set once on a parent, many
    /// plain buttons look like it without a style sheet of their own to parse.
    static QString stylesheet(const QString& color, const QString& selector);
};

/// Without the focus (no cursor to blink) the field is drawn from a kept picture: a page shown again
/// repaints its search field as it was, and its placeholder is shaped again at each paint.
class ModernLineEdit : public KeptLook<QLineEdit> {
    Q_OBJECT
public:
    explicit ModernLineEdit(const QString& placeholder = QString(), QWidget* parent = nullptr);

protected:
    QString rendering_key() const override;
};

class ModernComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ModernComboBox(QWidget* parent = nullptr);
};

/// Date edit with a calendar pop-up, preset to today, shown as yyyy-MM-dd.
class ModernDateEdit : public QDateEdit {
    Q_OBJECT
public:
    explicit ModernDateEdit(QWidget* parent = nullptr);
};

class ModernSpinBox : public QSpinBox {
    Q_OBJECT
public:
    explicit ModernSpinBox(int minimum = 0, int maximum = 999999, QWidget* parent = nullptr);
};

class ModernDoubleSpinBox : public QDoubleSpinBox {
    Q_OBJECT
public:
    explicit ModernDoubleSpinBox(double minimum = 0.0,
                                 double maximum = 9999999.0,
                                 int decimals = 2,
                                 QWidget* parent = nullptr);
};

/// White card with a coloured left border: "icon title" above a large value.
class DashboardCard : public QFrame {
    Q_OBJECT
public:
    DashboardCard(const QString& title,
                  const QString& value,
                  const QString& icon,
                  const QString& color = config::color(QStringLiteral("primary")),
                  QWidget* parent = nullptr);
    void set_value(const QString& text);
    QString value() const;
    QString title() const;

private:
    QLabel* m_header;
    QLabel* m_value;
};

/// Label drawn from a kept picture while its text, size and look stay the same (rich text is drawn
/// each time).
class KeptLabel : public KeptLook<QLabel> {
    Q_OBJECT
public:
    explicit KeptLabel(const QString& text = QString(), QWidget* parent = nullptr) : KeptLook<QLabel>(text, parent) {}

protected:
    QString rendering_key() const override;
};

/// 20-pixel bold section heading.
class SectionTitle : public KeptLabel {
    Q_OBJECT
public:
    explicit SectionTitle(const QString& text, QWidget* parent = nullptr);
};

/// Item delegate of the kit's tables: each cell's text runs in the direction of its own first strong
/// character, so a phone number, an amount or a date keeps its reading order in a right-to-left window;
/// the cell's alignment still follows the window (a left-aligned name sits on the right there).
class CellTextDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
    /// Paints a one-line text cell with its text laid out once; other cells as the base class does.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    /// A widget put in a cell (the cart's remove button) fills the cell, not the padded text area,
    /// which at the kit's cell padding leaves it too small to show its text.
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    /// One cell text as laid out on one line, kept for the next paints.
    struct Laid {
        QList<QGlyphRun> runs; // drawn directly: the layout's own drawing redoes its per-item work
        qreal width = 0;       // natural width, elided to the cell when longer
        qreal height = 0;
    };
    struct LaidKey {
        QString text;
        int width = 0;
        int font = 0; // index in m_fonts
        quint8 direction = 0;
        quint8 elide = 0;
        bool operator==(const LaidKey& o) const
        {
            return width == o.width && font == o.font && direction == o.direction && elide == o.elide &&
                   text == o.text;
        }
        friend size_t qHash(const LaidKey& k, size_t seed = 0)
        {
            return qHashMulti(seed, k.text, k.width, k.font, k.direction, k.elide);
        }
    };
    /// The text laid out on one line of `width` (elided when longer), kept for the next paints: a
    /// list repainted after a keystroke or a reload shows mostly the texts it showed before.
    const Laid&
    laid_out(const QString& text, const QFont& font, Qt::LayoutDirection direction, Qt::TextElideMode elide, int width) const;
    static constexpr qsizetype MAX_LAYOUTS = 4000;
    mutable QHash<LaidKey, Laid> m_layouts;
    // The fonts met so far, by their key: the cells of a view share one font, and making a font's
    // key costs more than a layout look-up, so the last font is compared first.
    mutable QStringList m_fonts;
    mutable QFont m_last_font;
    mutable int m_last_font_index = -1;
};

/// Fills `view`'s grid lines over `region` where QTableView strokes them, in `color`.
void fill_table_grid(QTableView* view, const QRegion& region, const QColor& color);

/// A table view whose grid lines are filled as one-pixel rectangles where Qt draws them, in the
/// style's grid colour (Qt strokes them pixel by pixel, a fifth of a list's repaint). The base
/// class's own grid pen is Qt::NoPen, so cell geometry still leaves each line its pixel.
template <class Base>
class FilledGrid : public Base {
public:
    explicit FilledGrid(QWidget* parent) : Base(parent) { Base::setGridStyle(Qt::NoPen); }
    FilledGrid(int rows, int columns, QWidget* parent) : Base(rows, columns, parent) { Base::setGridStyle(Qt::NoPen); }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        Base::paintEvent(event);
        QStyleOptionViewItem option;
        Base::initViewItemOption(&option);
        fill_table_grid(this, event->region(),
                        QColor::fromRgba(QRgb(Base::style()->styleHint(QStyle::SH_Table_GridLineColor, &option, this))));
    }
};

/// Table view of the kit.
class TableView : public FilledGrid<QTableView> {
    Q_OBJECT
public:
    explicit TableView(QWidget* parent = nullptr) : FilledGrid<QTableView>(parent) {}
};

/// Table widget of the kit.
class TableWidget : public FilledGrid<QTableWidget> {
    Q_OBJECT
public:
    TableWidget(int rows, int columns, QWidget* parent = nullptr) : FilledGrid<QTableWidget>(rows, columns, parent) {}
};

/// Horizontal header of the kit's tables. Each section's size and each section's rendering are kept
/// until what they depend on changes: a list reloaded asks the style sheet for every section's size
/// again, and a page shown again repaints every title.
class TableHeader : public QHeaderView {
    Q_OBJECT
public:
    explicit TableHeader(QWidget* parent = nullptr) : QHeaderView(Qt::Horizontal, parent) {}

protected:
    QSize sectionSizeFromContents(int logicalIndex) const override;
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
    void changeEvent(QEvent* event) override;

private:
    mutable QHash<QString, QSize> m_sizes;
    struct Rendering {
        QString key;
        QPixmap pixmap;
    };
    mutable QHash<int, Rendering> m_renderings;
};

/// Header whose titles with a blank break onto two lines ("Prix Vente" / "(DA)"), so that a column
/// needs only the width of its values and of the longer half of its title.
class WrappedHeaderView : public TableHeader {
    Q_OBJECT
public:
    explicit WrappedHeaderView(QWidget* parent = nullptr) : TableHeader(parent) {}
    /// `title` broken at the blank that makes its longer line shortest (unchanged without a blank).
    static QString wrapped(const QString& title);

protected:
    void initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const override;
    QSize sectionSizeFromContents(int logicalIndex) const override;
    void changeEvent(QEvent* event) override;

private:
    // Each title's size, kept until the font or the style changes: a model reset asks for every
    // section's size again, and the style sheet's answer is slow.
    mutable QHash<QString, QSize> m_sizes;
};

/// Sets each listed column of `view` to the width of its header title and of the widest of its sample
/// texts, in the view's own font and cell padding; the other columns are left as they are.
void fit_columns(QTableView* view, const QList<QPair<int, QStringList>>& samples);
/// Sets column c of `view` to widths[c], or to its header title's width when the title (in the
/// interface language) needs more; a width of 0 leaves its column as it is.
void set_column_widths(QTableView* view, const QList<int>& widths);

/// Read-only table of whole-row single selection, without row numbers, with resizable columns;
/// the last column stretches when `stretch_last`. Callers set the row count, then fill cells.
QTableWidget* make_table(const QStringList& headers, bool stretch_last = true, QWidget* parent = nullptr);

/// Puts a new cell holding the text form of `value` at (row, col); a non-empty `color` is its text colour.
QTableWidgetItem* set_table_item(QTableWidget* table,
                                 int row,
                                 int col,
                                 const QVariant& value,
                                 Qt::Alignment align = Qt::AlignCenter,
                                 const QString& color = QString());

/// Gives a model-based view the look and behaviour of make_table, with fixed uniform row heights
/// (large lists: the view never measures rows one by one).
void style_table_view(QTableView* view, bool stretch_last = true);
/// A new QTableView styled by style_table_view.
QTableView* make_table_view(QWidget* parent = nullptr, bool stretch_last = true);

/// Makes `row` the current, only selected row of `view` and scrolls to it. Goes through the
/// selection model: QTableView::selectRow picks its column from the viewport's edge, which right to
/// left (or before the view has a width) can fall outside every column and select nothing.
void select_table_row(QTableView* view, int row);

/// Text for a tooltip that shows `text` exactly as written: Qt renders a tooltip that looks like
/// markup as rich text, so data (a client's name) is escaped inside an explicit rich-text span.
QString plain_tooltip(const QString& text);
