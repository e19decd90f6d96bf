/*
 * Builds the styled inputs, buttons, cards and tables of the interface and saves paint time by
 * keeping finished pictures, laid-out texts and measured sizes. A widget describes its current
 * look as a key string; KeptRendering compares that key with the key of its stored picture and
 * either draws the picture or has a new one made. Tables get a header that keeps its sections in
 * the same way and a delegate that lays out a cell's text once. The changeEvent handlers empty the
 * caches for changes a key may miss. A new property that alters a kept look therefore has to enter
 * the key as well.
 */
#include "ui/widgets/common.h"

#include "ui/styles.h"

#include <QApplication>
#include <algorithm>
#include <QDate>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextLayout>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QString col(const char* key)
{
    return config::color(QString::fromLatin1(key));
}

// Wraps the bare declarations of input_stylesheet() in a rule for the given widget type and adds a
// focus rule. The text of input_stylesheet() must therefore hold no selector or braces of its own.
QString input_style(const char* widget)
{
    const QString w = QString::fromLatin1(widget);
    return w + QStringLiteral(" { ") + input_stylesheet() + QStringLiteral(" }\n") + w +
           QStringLiteral(":focus { border: 2px solid ") + col("primary") + QStringLiteral("; }\n");
}

// The arrows of a spin box take the full height of its border box: inside the input padding they
// would be squeezed to a few pixels and could not be clicked.
QString spin_style(const char* widget)
{
    const QString w = QString::fromLatin1(widget);
    return input_style(widget) + w + QStringLiteral("::up-button, ") + w +
           QStringLiteral("::down-button { subcontrol-origin: border; width: 22px; }\n") + w +
           QStringLiteral("::up-button { subcontrol-position: top right; }\n") + w +
           QStringLiteral("::down-button { subcontrol-position: bottom right; }\n");
}

// Height in pixels of the rows of a view set up by style_table_view, which also fixes it against
// dragging. make_table leaves its rows at the table's own default.
constexpr int ROW_HEIGHT = 36;

} // namespace

StylishButton::StylishButton(
    const QString& text, const QString& color, const QString& text_color, int min_width, QWidget* parent)
    : QPushButton(text, parent)
{
    // Resolved once, because the hover and pressed shades are computed from the resolved colour
    // and not from a palette key. In the sheet the order of the rules matters: a pressed button is
    // also hovered, and of two equally specific rules the later one wins, so pressed has to follow
    // hover.
    const QString bg = resolve_color(color);
    setMinimumWidth(min_width);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; border: none; border-radius: 8px;"
                                 " padding: 10px 22px; font-size: 14px; font-weight: bold; }\n"
                                 "QPushButton:hover { background-color: %3; }\n"
                                 "QPushButton:pressed { background-color: %4; }\n"
                                 "QPushButton:disabled { background-color: #bdc3c7; color: #7f8c8d; }")
                      .arg(bg, resolve_color(text_color), darken(bg, 20), darken(bg, 30)));
}

namespace {

// A transparent picture of `size` for a device pixel ratio of `ratio`.
QPixmap transparent_pixmap(const QSize& size, qreal ratio)
{
    // The size is in device pixels, rounded: 101 × 37 at a ratio of 1.5 gives 152 × 56. Once the
    // ratio is set, painters on the picture work in the widget's own coordinates. A new pixmap has
    // undefined content, so without the fill the area around rounded corners would show rubbish.
    QPixmap pixmap((QSizeF(size) * ratio).toSize());
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// What every kept picture depends on besides its widget's own state.
QString common_key(const QWidget* w)
{
    // The three flags stand without separators because each is a single digit: an enabled widget,
    // not under the mouse, in a right-to-left layout gives "101". The numbers of varying length
    // are kept apart by a comma or an x, so that two different states cannot run together into the
    // same text.
    return QString::number(w->width()) + QLatin1Char('x') + QString::number(w->height()) + QLatin1Char(',') +
           QString::number(w->devicePixelRatioF()) + QLatin1Char(',') + QString::number(w->isEnabled()) +
           QString::number(w->underMouse()) + QString::number(int(w->layoutDirection())) + QLatin1Char(',') +
           QString::number(w->palette().cacheKey()) + QLatin1Char(',') + w->font().key() + QLatin1Char(',') +
           QString::number(quintptr(w->style()));
}

} // namespace

// Returns true when the widget has been painted from a picture, false when the owner must paint
// itself. With a draw function the picture is made at once and shown in this very paint. Without
// one the owner paints normally this time and make() is queued to take the picture afterwards, for
// later paints with the same key. An empty key means that this state must not be kept.
bool KeptRendering::paint(const Draw& draw)
{
    if (m_making)
        return false; // the owner paints into the new picture
    const QString key = m_key();
    if (!key.isEmpty() && key == m_pixmap_key && !m_pixmap.isNull()) {
        // The painter is a temporary that ends with the statement, so none is left open on the
        // widget when control returns to its paint event.
        QPainter(m_widget).drawPixmap(0, 0, m_pixmap);
        return true;
    }
    // The outdated picture goes first, so a state that may not be kept holds no picture and cannot
    // find an old one later.
    m_pixmap = QPixmap();
    m_pixmap_key.clear();
    if (key.isEmpty() || m_widget->size().isEmpty())
        return false;
    if (draw) {
        QPixmap pixmap = transparent_pixmap(m_widget->size(), m_widget->devicePixelRatioF());
        QPainter painter(&pixmap);
        // A painter on a pixmap starts with the application's font, not with the widget's.
        painter.setFont(m_widget->font());
        draw(painter);
        // The painter must let go of the pixmap before it is moved into the member, since it still
        // refers to the local object.
        painter.end();
        m_pixmap = std::move(pixmap);
        m_pixmap_key = key;
        QPainter(m_widget).drawPixmap(0, 0, m_pixmap);
        return true;
    }
    // Several paints may come before the event loop runs the timer; the flag keeps them down to
    // one queued make(). Giving the widget as context drops the call if the widget is destroyed
    // first.
    if (!m_pending) {
        m_pending = true;
        QTimer::singleShot(0, m_widget, [this] { make(); });
    }
    return false;
}

// Takes the picture by letting the widget paint itself into a pixmap. The key is read again here,
// because text, size or focus may have changed since the call was queued. No repaint is requested:
// the screen already shows this look, and the picture serves the next paint.
void KeptRendering::make()
{
    m_pending = false;
    const QString key = m_key();
    if (key.isEmpty() || m_widget->size().isEmpty())
        return;
    QPixmap pixmap = transparent_pixmap(m_widget->size(), m_widget->devicePixelRatioF());
    // render() runs the widget's paint event at once, which comes back into paint(). The flag
    // makes paint() return false there, so the owner really draws instead of looking for a picture
    // or queueing another make().
    m_making = true;
    // Empty flags leave out the window background and the children, so the parts the widget does
    // not paint stay transparent.
    m_widget->render(&pixmap, QPoint(), QRegion(), QWidget::RenderFlags());
    m_making = false;
    m_pixmap = std::move(pixmap);
    m_pixmap_key = key;
}

void KeptRendering::clear()
{
    m_pixmap = QPixmap();
    m_pixmap_key.clear();
}

QString ModernLineEdit::rendering_key() const
{
    // Nothing kept with the focus (the cursor blinks) nor for a password (its text would be the key).
    if (hasFocus() || echoMode() != QLineEdit::Normal)
        return {};
    // The zero characters keep the free texts apart: text "ab" without placeholder and text "a"
    // with placeholder "b" must not give the same key. Cursor and selection count too, since a
    // text longer than the field is scrolled to the cursor.
    const QMargins m = textMargins();
    return text() + QChar(0) + placeholderText() + QChar(0) + common_key(this) + QLatin1Char(',') +
           QString::number(cursorPosition()) + QLatin1Char(',') + QString::number(selectionStart()) +
           QLatin1Char(' ') + QString::number(selectionLength()) + QLatin1Char(',') +
           QString::number(int(alignment())) + QLatin1Char(',') + QString::number(isReadOnly()) +
           QString::number(hasFrame()) + QLatin1Char(',') + QString::number(m.left()) + QLatin1Char(' ') +
           QString::number(m.top()) + QLatin1Char(' ') + QString::number(m.right()) + QLatin1Char(' ') +
           QString::number(m.bottom());
}

QString KeptLabel::rendering_key() const
{
    // Rich text gives the empty key, so such a label is painted the ordinary way. For AutoText the
    // test is the guess QLabel itself makes, which keeps this decision in step with what the label
    // will draw. A label set to PlainText is kept even when its text looks like markup.
    if (textFormat() == Qt::RichText || (textFormat() == Qt::AutoText && Qt::mightBeRichText(text())))
        return {};
    return text() + QChar(0) + common_key(this) + QLatin1Char(',') + QString::number(int(alignment())) +
           QLatin1Char(',') + QString::number(wordWrap()) + QLatin1Char(',') + QString::number(margin()) +
           QLatin1Char(',') + QString::number(indent()) + QLatin1Char(',') + QString::number(frameStyle());
}

QString StylishButton::rendering_key() const
{
    // Everything the style reads from the option that can change between paints.
    QStyleOptionButton option;
    initStyleOption(&option);
    return option.text + QChar(0) + common_key(this) + QLatin1Char(',') + QString::number(int(option.state)) +
           QLatin1Char(',') + QString::number(int(option.features)) + QLatin1Char(',') +
           QString::number(option.icon.cacheKey()) + QLatin1Char(',') + QString::number(option.iconSize.width());
}

// Draws the button through the style into the kept picture, with the same style option that
// rendering_key reads, so hover, pressed and focus states each lead to a different key. When
// nothing was painted, as for an empty size, the base class takes over.
void StylishButton::paintEvent(QPaintEvent* event)
{
    const bool kept = m_kept.paint([this](QPainter& painter) {
        QStyleOptionButton option;
        initStyleOption(&option);
        style()->drawControl(QStyle::CE_PushButton, &option, &painter, this);
    });
    if (!kept)
        QPushButton::paintEvent(event);
}

// Measures the button again only when something in the key has changed or the stored size is
// invalid. changeEvent stores an invalid QSize() to force the measuring after a new style sheet,
// which the key cannot show. Kept apart from rendering_key because hover and size must not cause a
// new measurement.
QSize StylishButton::sizeHint() const
{
    const QString key = text() + QChar(0) + font().key() + QLatin1Char(',') + QString::number(quintptr(style())) +
                        QLatin1Char(',') + QString::number(icon().cacheKey()) + QLatin1Char(',') +
                        QString::number(iconSize().width()) + QLatin1Char('x') + QString::number(iconSize().height()) +
                        QLatin1Char(',') + QString::number(autoDefault()) + QString::number(isFlat()) +
                        QString::number(menu() != nullptr);
    if (key != m_size_key || !m_size_hint.isValid()) {
        m_size_hint = QPushButton::sizeHint();
        m_size_key = key;
    }
    return m_size_hint;
}

void StylishButton::changeEvent(QEvent* event)
{
    // A new style sheet keeps the style and may keep the palette: what is kept is made again.
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange) {
        // Both caches are emptied before the base handler runs, so a size or a paint asked for
        // from there on is made with the new style.
        m_size_hint = QSize();
        m_kept.clear();
    }
    QPushButton::changeEvent(event);
}

// Gives the small button look to whatever the selector names, so it can also serve inside the
// sheet of a parent widget. All values go into one arg() call, which replaces them in a single
// pass: a percent sign inside the selector or a colour is not taken for a place marker.
QString SmallButton::stylesheet(const QString& color, const QString& selector)
{
    const QString bg = resolve_color(color);
    return QStringLiteral("%1 { background-color: %2; color: white; border: none; border-radius: 6px;"
                          " padding: 6px 14px; font-size: 13px; font-weight: bold; }\n"
                          "%1:hover { background-color: %3; }\n")
        .arg(selector, bg, darken(bg, 20));
}

SmallButton::SmallButton(const QString& text, const QString& color, QWidget* parent) : QPushButton(text, parent)
{
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(stylesheet(color, QStringLiteral("QPushButton")));
}

ModernLineEdit::ModernLineEdit(const QString& placeholder, QWidget* parent) : KeptLook<QLineEdit>(parent)
{
    setPlaceholderText(placeholder);
    setStyleSheet(input_style("QLineEdit"));
}

ModernComboBox::ModernComboBox(QWidget* parent) : QComboBox(parent)
{
    // The arg() call belongs to the second literal alone, so the text from input_style is not
    // searched for place markers. The popup list is a view of its own inside the combo box and
    // needs its own rule for colours and font size.
    setStyleSheet(input_style("QComboBox") +
                  QStringLiteral("QComboBox::drop-down { width: 30px; border: none; }\n"
                                 "QComboBox QAbstractItemView { background-color: white; font-size: 14px;"
                                 " selection-background-color: %1; selection-color: %2; }")
                      .arg(col("primary_light"), col("primary_dark")));
}

ModernDateEdit::ModernDateEdit(QWidget* parent) : QDateEdit(parent)
{
    setCalendarPopup(true);
    setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    setDate(QDate::currentDate());
    setStyleSheet(input_style("QDateEdit"));
}

ModernSpinBox::ModernSpinBox(int minimum, int maximum, QWidget* parent) : QSpinBox(parent)
{
    setRange(minimum, maximum);
    setStyleSheet(spin_style("QSpinBox"));
}

// Limits are rounded to the decimals in force when they are set. A spin box starts with two
// decimals, so a minimum of 0.001 set first would become 0.00 and stay so.
ModernDoubleSpinBox::ModernDoubleSpinBox(double minimum, double maximum, int decimals, QWidget* parent)
    : QDoubleSpinBox(parent)
{
    setDecimals(decimals); // before the range, which is rounded to the decimals
    setRange(minimum, maximum);
    setStyleSheet(spin_style("QDoubleSpinBox"));
}

DashboardCard::DashboardCard(
    const QString& title, const QString& value, const QString& icon, const QString& color, QWidget* parent)
    : QFrame(parent)
{
    // The name has to match the selector in the sheet below. Labels are frames too, so a plain
    // QFrame rule would also give the two labels inside the white background and the coloured left
    // border.
    setObjectName(QStringLiteral("DashboardCard"));
    setMinimumHeight(100);
    setStyleSheet(QStringLiteral("QFrame#DashboardCard { background-color: white; border-radius: 12px;"
                                 " border-left: 5px solid %1; }")
                      .arg(resolve_color(color)));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 14, 18, 14);
    // Kept pictures: the icons are colour emoji, slow to shape at every paint.
    m_header = new KeptLabel(icon + QLatin1Char(' ') + title, this);
    // Plain text shows titles and values literally and makes sure the labels can be kept, whatever
    // characters they contain.
    m_header->setTextFormat(Qt::PlainText);
    m_header->setStyleSheet(
        QStringLiteral("font-size: 13px; color: %1; background: transparent;").arg(col("text_light")));
    m_value = new KeptLabel(value, this);
    m_value->setTextFormat(Qt::PlainText);
    m_value->setStyleSheet(
        QStringLiteral("font-size: 22px; font-weight: bold; color: %1; background: transparent;").arg(col("text")));
    layout->addWidget(m_header);
    layout->addWidget(m_value);
}

void DashboardCard::set_value(const QString& text)
{
    m_value->setText(text);
}
QString DashboardCard::value() const
{
    return m_value->text();
}
// Returns the whole header line, icon included: a card made with icon "★" and title "Stock" gives
// "★ Stock".
QString DashboardCard::title() const
{
    return m_header->text();
}

SectionTitle::SectionTitle(const QString& text, QWidget* parent) : KeptLabel(text, parent)
{
    setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold; color: %1; padding: 8px 0px;").arg(col("text")));
}

// Lets a cell's text run in its own direction while the cell stays aligned with the window. In a
// right-to-left window a Latin text with AlignLeft is meant to stand at the right; visualAlignment
// turns this into an absolute AlignRight, and only then does the direction become left-to-right.
// Being absolute, the alignment is not mirrored again when paint() resolves it a second time. Text
// without letters, such as a number, counts as left-to-right.
void CellTextDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    const Qt::LayoutDirection text_direction = option->text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    if (text_direction == option->direction)
        return;
    // Pin the alignment to the side the window's direction gives it before the text direction changes.
    option->displayAlignment = QStyle::visualAlignment(option->direction, option->displayAlignment);
    option->direction = text_direction;
}

// Returns the glyphs and size of a text for one font, direction, elide mode and width, laying it
// out only on the first request. The reference points into m_layouts and holds until the next
// call, which may empty or grow that table; paint() is done with it by then.
const CellTextDelegate::Laid& CellTextDelegate::laid_out(
    const QString& text, const QFont& font, Qt::LayoutDirection direction, Qt::TextElideMode elide, int width) const
{
    // Building a font key for every cell would cost much of what the cache saves. As neighbouring
    // cells mostly share a font, the last one is compared directly, and the key of a layout holds
    // just the font's index in m_fonts. Entries there must keep their place, or stored layouts
    // would answer for the wrong font.
    if (m_last_font_index < 0 || font != m_last_font) {
        const QString font_key = font.key();
        m_last_font_index = int(m_fonts.indexOf(font_key));
        if (m_last_font_index < 0) {
            m_last_font_index = int(m_fonts.size());
            m_fonts.append(font_key);
        }
        m_last_font = font;
    }
    LaidKey key{text, width, m_last_font_index, quint8(direction == Qt::RightToLeft), quint8(elide)};
    if (auto found = m_layouts.constFind(key); found != m_layouts.cend())
        return *found;
    // The whole table is dropped at the limit instead of tracking which entries are old. The
    // visible cells fill it again at their next paint.
    if (m_layouts.size() >= MAX_LAYOUTS)
        m_layouts.clear();
    QTextLayout layout;
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTextDirection(direction);
    option.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute); // placed by the caller
    Laid laid;
    // Lays out one line from the origin and records its natural width and height in laid,
    // replacing those of an earlier run. With the cache enabled the shaped glyphs survive
    // endLayout() for glyphRuns() below.
    const auto lay_out = [&](const QString& s) {
        layout.setText(s);
        layout.setFont(font);
        layout.setTextOption(option);
        layout.setCacheEnabled(true);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        line.setLineWidth(width);
        line.setPosition(QPointF(0, 0));
        layout.endLayout();
        laid.width = line.naturalTextWidth();
        laid.height = line.height();
        return laid.width;
    };
    // A text of 140 pixels in a width of 100 is laid out a second time in its shortened form, and
    // width, height and glyphs are then those of the short text. With ElideNone the long line
    // remains and paint() clips it.
    if (lay_out(text) > width && elide != Qt::ElideNone)
        lay_out(QFontMetrics(font).elidedText(text, elide, width));
    laid.runs = layout.glyphRuns();
    return *m_layouts.insert(std::move(key), std::move(laid));
}

void CellTextDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    constexpr auto others = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDecoration |
                            QStyleOptionViewItem::WrapText;
    // Cells with a check box, an icon, wrapping or several lines need the full geometry of the
    // style and go to the base class. It receives the untouched option, because it calls
    // initStyleOption itself. The line separator is tested too, since the base delegate puts it in
    // place of line breaks.
    if (opt.text.isEmpty() || (opt.features & others) || opt.text.contains(QLatin1Char('\n')) ||
        opt.text.contains(QChar::LineSeparator)) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    // The style draws the cell without its text (no text to lay out for its geometry), then the
    // text is laid out once: the style's own path shapes each cell's text several times.
    const QWidget* widget = opt.widget;
    const QStyle* style = widget ? widget->style() : QApplication::style();
    const QString text = std::exchange(opt.text, QString());
    opt.features &= ~QStyleOptionViewItem::HasDisplay;
    // Without text, a cell neither selected, current nor under the mouse and without a background
    // of its own has nothing for the style to draw (the view painted its row's background).
    constexpr auto marked = QStyle::State_Selected | QStyle::State_HasFocus | QStyle::State_MouseOver;
    if ((opt.state & marked) || opt.backgroundBrush.style() != Qt::NoBrush)
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    // Without a check box or an icon the text may use the whole cell but the focus margin (the
    // style sheet's item padding is not applied to the text by the base style either).
    const QRect area = opt.rect.adjusted(margin, 0, -margin, 0);
    if (area.width() <= 0)
        return;

    const Laid& laid = laid_out(text, opt.font, opt.direction, opt.textElideMode, area.width());
    // Capped at the cell's width so that an overlong text starts at the left edge under every
    // alignment. Otherwise a right-aligned line of 130 pixels in 100 would begin 30 pixels before
    // the cell.
    const qreal width = std::min<qreal>(laid.width, area.width());
    const Qt::Alignment align = QStyle::visualAlignment(opt.direction, opt.displayAlignment);
    qreal x = area.left();
    // QRect::right() is the last pixel inside, hence the + 1: an area from 10 with width 100 has
    // right() 109, and a text 40 wide starts at 70 and ends flush with the edge. The same holds
    // for bottom() below.
    if (align & Qt::AlignRight)
        x = area.right() + 1 - width;
    else if (align & Qt::AlignHCenter)
        x = area.left() + (area.width() - width) / 2;
    qreal y = area.top();
    if (align & Qt::AlignBottom)
        y = area.bottom() + 1 - laid.height;
    else if (align & Qt::AlignVCenter)
        y = area.top() + (area.height() - laid.height) / 2;

    // The colour follows the palette group of an item view: disabled, active window or inactive
    // window. A foreground set on the item has been put into the Text role by initStyleOption, so
    // it shows here unless the row is selected.
    QPalette::ColorGroup group = opt.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
    if (group == QPalette::Normal && !(opt.state & QStyle::State_Active))
        group = QPalette::Inactive;
    const QPen pen = painter->pen();
    painter->setPen(opt.palette.color(group, opt.state & QStyle::State_Selected ? QPalette::HighlightedText
                                                                                  : QPalette::Text));
    // Cut to the cell only when the line is taller than it (an elided line fits its width).
    const bool clip = laid.height > opt.rect.height() || laid.width > area.width();
    if (clip) {
        painter->save();
        painter->setClipRect(opt.rect);
    }
    // The runs were laid out from the origin, so the cell's place is added here; this is what lets
    // cells at different positions share one layout.
    for (const QGlyphRun& run : laid.runs)
        painter->drawGlyphRun(QPointF(x, y), run);
    if (clip)
        painter->restore();
    painter->setPen(pen);
}

void CellTextDelegate::updateEditorGeometry(QWidget* editor,
                                            const QStyleOptionViewItem& option,
                                            const QModelIndex& /*index*/) const
{
    // The editor covers the whole cell instead of the text area the style would give it, which
    // leaves more room for an input with its own padding.
    editor->setGeometry(option.rect);
}

// The grid QTableView::paintEvent strokes with a one-pixel pen, filled instead on the same pixels:
// the last line of each row and of each column (its first, the left one, in a right-to-left view),
// over the painted area cut to the cells' extent.
void fill_table_grid(QTableView* view, const QRegion& region, const QColor& color)
{
    if (!view->showGrid())
        return;
    const QHeaderView* rows = view->verticalHeader();
    const QHeaderView* columns = view->horizontalHeader();
    if (rows->count() == 0 || columns->count() == 0)
        return;
    const bool rtl = view->isRightToLeft();
    const int width = view->viewport()->width();
    // Last pixel of the columns, or their total width in a right-to-left view, where they end at
    // the right edge. With 500 pixels of columns in a viewport of 800 and no offset, the area is
    // cut to 499 on the right, or right-to-left to 800 - 500 = 300 on the left.
    const int x_end = columns->length() - columns->offset() - (rtl ? 0 : 1);
    const int y_end = rows->length() - rows->offset() - 1;
    // A painter on the viewport is allowed only during the viewport's paint event, so the function
    // has to be called from there, after the cells have been drawn.
    QPainter painter(view->viewport());
    for (QRect area : region) {
        area.setBottom(std::min(area.bottom(), y_end));
        if (rtl)
            area.setLeft(std::max(area.left(), width - x_end));
        else
            area.setRight(std::min(area.right(), x_end));
        if (!area.isValid())
            continue;
        // In a right-to-left view the left edge of the area lies over the higher visual index,
        // hence the swap. An index of -1 means that no section lies there, and the first or last
        // column takes its place. For rows a missing bottom becomes the last row, while a missing
        // top leaves nothing to draw.
        int left = columns->visualIndexAt(area.left());
        int right = columns->visualIndexAt(area.right());
        if (rtl)
            std::swap(left, right);
        if (left == -1)
            left = 0;
        if (right == -1)
            right = columns->count() - 1;
        int bottom = rows->visualIndexAt(area.bottom());
        if (bottom == -1)
            bottom = rows->count() - 1;
        const int top = rows->visualIndexAt(area.top());
        if (top == -1 || top > bottom)
            continue;
        for (int v = top; v <= bottom; ++v) {
            const int row = rows->logicalIndex(v);
            if (rows->isSectionHidden(row))
                continue;
            // A row 36 high at position 72 gets its line at 107, its last pixel. Hidden rows were
            // skipped above: with no height, their line would fall on the row before.
            const int y = view->rowViewportPosition(row) + view->rowHeight(row) - 1;
            painter.fillRect(QRect(area.left(), y, area.width(), 1), color);
        }
        for (int h = left; h <= right; ++h) {
            const int column = columns->logicalIndex(h);
            if (columns->isSectionHidden(column))
                continue;
            int x = view->columnViewportPosition(column);
            if (!rtl)
                x += view->columnWidth(column) - 1;
            painter.fillRect(QRect(x, area.top(), 1, area.height()), color);
        }
    }
}

QTableWidget* make_table(const QStringList& headers, bool stretch_last, QWidget* parent)
{
    auto* table = new TableWidget(0, int(headers.size()), parent);
    // The header is replaced before anything is set on it, because resize mode and stretching
    // belong to the header object and would be lost with the old one.
    table->setHorizontalHeader(new TableHeader(table));
    table->setHorizontalHeaderLabels(headers);
    table->setAlternatingRowColors(true);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    table->horizontalHeader()->setStretchLastSection(stretch_last);
    table->setStyleSheet(table_stylesheet());
    // The view does not take ownership of a delegate, so the table is passed as its parent to have
    // it deleted along with the table.
    table->setItemDelegate(new CellTextDelegate(table));
    return table;
}

// Stores the value as display text and hands the item to the table, which deletes the one it
// replaces. Row and column must already exist. If sorting is on, the row may move as soon as the
// item is set, so further changes should go through the returned pointer rather than the row
// number.
QTableWidgetItem*
set_table_item(QTableWidget* table, int row, int col, const QVariant& value, Qt::Alignment align, const QString& color)
{
    auto* item = new QTableWidgetItem(value.toString());
    item->setTextAlignment(align | Qt::AlignVCenter);
    if (!color.isEmpty())
        item->setForeground(QColor(resolve_color(color)));
    table->setItem(row, col, item);
    return item;
}

// Selects the row and makes it current, so the arrow keys continue from there, then scrolls to it.
// The row counts in the view's own model, which may be a sorted or filtered one. Without a model
// or with a row out of range the selection stays as it is.
void select_table_row(QTableView* view, int row)
{
    if (!view->model() || !view->selectionModel() || row < 0 || row >= view->model()->rowCount())
        return;
    const QModelIndex index = view->model()->index(row, 0);
    view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    view->scrollTo(index);
}

void style_table_view(QTableView* view, bool stretch_last)
{
    view->setAlternatingRowColors(true);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Wrapping has to be off: a cell with the WrapText feature makes CellTextDelegate::paint hand
    // over to the slower base drawing.
    view->setWordWrap(false);
    // A TableHeader or a class derived from it that was installed beforehand is kept, so a special
    // header must be set before this call.
    if (!qobject_cast<TableHeader*>(view->horizontalHeader()))
        view->setHorizontalHeader(new TableHeader(view));
    view->verticalHeader()->setVisible(false);
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    view->horizontalHeader()->setStretchLastSection(stretch_last);
    view->setStyleSheet(table_stylesheet());
    view->setItemDelegate(new CellTextDelegate(view));
}

QSize TableHeader::sectionSizeFromContents(int logicalIndex) const
{
    const QAbstractItemModel* m = model();
    if (!m)
        return QHeaderView::sectionSizeFromContents(logicalIndex);
    const Qt::Orientation o = orientation();
    // Sizes, fonts and icons of the model's own are asked for each time, as the base class does.
    if (m->headerData(logicalIndex, o, Qt::SizeHintRole).isValid() ||
        m->headerData(logicalIndex, o, Qt::FontRole).isValid() ||
        m->headerData(logicalIndex, o, Qt::DecorationRole).isValid())
        return QHeaderView::sectionSizeFromContents(logicalIndex);
    // The sort mark changes the room a section needs and also separates index and title: section 1
    // with "2x" gives "1-2x", section 12 with "x" gives "12-x".
    const QString key = QString::number(logicalIndex) + QChar(isSortIndicatorShown() ? u's' : u'-') +
                        m->headerData(logicalIndex, o, Qt::DisplayRole).toString();
    if (const auto found = m_sizes.constFind(key); found != m_sizes.cend())
        return *found;
    const QSize size = QHeaderView::sectionSizeFromContents(logicalIndex);
    m_sizes.insert(key, size);
    return size;
}

// Draws a section from its own kept picture and makes a new one when the key differs. There is one
// picture per section, so a change of hover or sort state replaces it. The title comes through
// initStyleOptionForIndex, which derived headers may override, so their changed text enters the
// key.
void TableHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const
{
    if (!rect.isValid())
        return;
    QStyleOptionHeader opt;
    initStyleOption(&opt);
    initStyleOptionForIndex(&opt, logicalIndex);
    const qreal ratio = devicePixelRatioF();
    // Everything of the option the style draws from, the section's place and state included.
    QString key = opt.text;
    key += QChar(0) + QString::number(int(opt.state)) + QLatin1Char(',') + QString::number(int(opt.position)) +
           QLatin1Char(',') + QString::number(int(opt.selectedPosition)) + QLatin1Char(',') +
           QString::number(int(opt.sortIndicator)) + QLatin1Char(',') + QString::number(int(opt.textAlignment)) +
           QLatin1Char(',') + QString::number(int(opt.iconAlignment)) + QLatin1Char(',') +
           QString::number(opt.icon.cacheKey()) + QLatin1Char(',') + QString::number(rect.width()) +
           QLatin1Char('x') + QString::number(rect.height()) + QLatin1Char(',') + QString::number(ratio) +
           QLatin1Char(',') + QString::number(int(opt.direction)) + QLatin1Char(',') +
           QString::number(opt.palette.cacheKey());
    Rendering& kept = m_renderings[logicalIndex];
    if (kept.key != key || kept.pixmap.isNull()) {
        QPixmap pixmap = transparent_pixmap(rect.size(), ratio);
        QPainter p(&pixmap);
        p.setFont(painter->font());
        // The explicit base call avoids coming back into this function. The section is drawn at
        // the origin, as the picture holds this section alone and is placed by rect afterwards.
        QHeaderView::paintSection(&p, QRect(QPoint(0, 0), rect.size()), logicalIndex);
        p.end();
        kept.pixmap = std::move(pixmap);
        kept.key = std::move(key);
    }
    painter->drawPixmap(rect.topLeft(), kept.pixmap);
}

void TableHeader::changeEvent(QEvent* event)
{
    // Font and style affect both measurements and pictures. Palette, direction and enabled state
    // change just the look, so the measured sizes stay valid for them.
    switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
        m_sizes.clear();
        m_renderings.clear();
        break;
    case QEvent::PaletteChange:
    case QEvent::LayoutDirectionChange:
    case QEvent::EnabledChange:
        m_renderings.clear();
        break;
    default:
        break;
    }
    QHeaderView::changeEvent(event);
}

// Breaks a title at the one blank that leaves the longer line shortest, counted in characters.
// "Prix Vente (DA)" has blanks at 4 and 10; both leave a longest line of 10, and the later one is
// taken. A title without a blank, or one that starts with a blank, comes back unchanged.
QString WrappedHeaderView::wrapped(const QString& title)
{
    QString best = title;
    qsizetype best_long = title.size();
    for (qsizetype i = title.indexOf(QLatin1Char(' ')); i > 0; i = title.indexOf(QLatin1Char(' '), i + 1)) {
        const qsizetype longer = std::max(i, title.size() - i - 1);
        if (longer <= best_long) { // on a tie the later blank: "Prix Vente" / "(DA)"
            best_long = longer;
            best = title.left(i) + QLatin1Char('\n') + title.mid(i + 1);
        }
    }
    return best;
}

void WrappedHeaderView::initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const
{
    QHeaderView::initStyleOptionForIndex(option, logicalIndex);
    option->text = wrapped(option->text);
}

// Measures the title in its two-line form by asking the style directly, since the base class would
// measure the unbroken text of the model. The title is part of the key, so a renamed column is
// measured again.
QSize WrappedHeaderView::sectionSizeFromContents(int logicalIndex) const
{
    if (!model())
        return QHeaderView::sectionSizeFromContents(logicalIndex);
    const QString title = model()->headerData(logicalIndex, orientation(), Qt::DisplayRole).toString();
    const QString key = QString::number(logicalIndex) + QChar(0) + title;
    if (const auto found = m_sizes.constFind(key); found != m_sizes.cend())
        return *found;
    QStyleOptionHeader opt;
    initStyleOption(&opt);
    opt.section = logicalIndex;
    opt.text = wrapped(title);
    const QSize size = style()->sizeFromContents(QStyle::CT_HeaderSection, &opt, QSize(), this);
    m_sizes.insert(key, size);
    return size;
}

void WrappedHeaderView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        m_sizes.clear();
    TableHeader::changeEvent(event);
}

// Sets each listed column to the wider of its header and its widest sample text. A sample of 120
// pixels needs 120 + 22 = 142, which wins over a header of 95. Polishing comes first, because the
// style sheet's font is not in force before it and the texts would be measured with another one.
void fit_columns(QTableView* view, const QList<QPair<int, QStringList>>& samples)
{
    view->ensurePolished();
    QHeaderView* header = view->horizontalHeader();
    header->ensurePolished();
    const QFontMetrics fm(view->font());
    constexpr int cell_padding = 2 * 8 + 6; // the table style's cell padding, and the grid line
    for (const auto& [column, texts] : samples) {
        int width = header->sectionSizeHint(column);
        for (const QString& t : texts)
            width = std::max(width, fm.horizontalAdvance(t) + cell_padding);
        view->setColumnWidth(column, width);
    }
}

// Applies widths by column position, raised where the header needs more; 0 or less leaves a column
// alone. With widths 120, 0, 60 and headers of 90, 80, 75 the first gets 120, the second keeps its
// width and the third gets 75.
void set_column_widths(QTableView* view, const QList<int>& widths)
{
    view->ensurePolished();
    QHeaderView* header = view->horizontalHeader();
    header->ensurePolished();
    for (int c = 0; c < widths.size(); ++c)
        if (widths.at(c) > 0)
            view->setColumnWidth(c, std::max(widths.at(c), header->sectionSizeHint(c)));
}

// The span makes Qt treat the tooltip as rich text, where long lines wrap, while the escaping
// shows characters such as < as typed and pre-wrap keeps line breaks and blanks. An empty text
// must stay empty, as only that means no tooltip.
QString plain_tooltip(const QString& text)
{
    if (text.isEmpty())
        return text;
    return QStringLiteral("<span style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</span>");
}

// The view comes without a model. Its header has no sections until one is set, so fit_columns and
// set_column_widths belong after that.
QTableView* make_table_view(QWidget* parent, bool stretch_last)
{
    auto* view = new TableView(parent);
    style_table_view(view, stretch_last);
    return view;
}
