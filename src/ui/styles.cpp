/*
 * Builds the application's Qt style sheets from the configured palette and prepares the emoji
 * font. The sheet functions return text and apply nothing themselves; colours are looked up on
 * each call, so a widget keeps its old colours until a new sheet is built and set on it. Colour
 * helpers for darkening and for resolving palette keys serve the sheets and other drawing code
 * alike.
 */
#include "ui/styles.h"

#include "config.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>

namespace {

QString c(const char* key)
{
    return config::color(QString::fromLatin1(key));
}

} // namespace

// Needs a running QGuiApplication, because both the font database and the program folder depend on
// it.
bool ensure_emoji_font()
{
    const QString family = QLatin1String(EMOJI_FONT_FAMILY);
    if (QFontDatabase::families().contains(family))
        return true;
    // Tried in order, the copy beside the program before the system paths.
    const QStringList candidates = {
        QCoreApplication::applicationDirPath() + QStringLiteral("/fonts/NotoColorEmoji.ttf"),
        QStringLiteral("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"),
        QStringLiteral("/usr/share/fonts/noto/NotoColorEmoji.ttf"),
    };
    for (const QString& path : candidates) {
        // addApplicationFont() returns -1 for a file it cannot load, and the loop then goes on to
        // the next candidate.
        if (QFileInfo::exists(path) && QFontDatabase::addApplicationFont(path) >= 0)
            return true;
    }
    return false;
}

// Works on three pairs of hex digits, with or without the leading "#". With amount 20, "#1abc9c"
// is read as 26, 188, 156, lowered to 6, 168, 136 and returned as "#06a888". Only the lower end is
// clamped, so `amount` should not be negative.
QString darken(const QString& hex, int amount)
{
    QString h = hex.startsWith(QLatin1Char('#')) ? hex.mid(1) : hex;
    bool ok = true;
    QString out = QStringLiteral("#");
    for (int i = 0; i < 3; ++i) {
        // A pair that is missing or not hexadecimal counts as 0.
        const int v = h.mid(i * 2, 2).toInt(&ok, 16);
        const int d = ok ? qMax(0, v - amount) : 0;
        // Padded to two digits: 6 must become "06", or the following channels would shift.
        out += QStringLiteral("%1").arg(d, 2, 16, QLatin1Char('0'));
    }
    return out;
}

QString resolve_color(const QString& key_or_color)
{
    const auto& p = config::colors();
    const auto it = p.constFind(key_or_color);
    // Text that matches no key is passed on unchecked, even when it is not a colour.
    return it != p.constEnd() ? it.value() : key_or_color;
}

QString global_stylesheet(int font_size)
{
    const QString fs = QString::number(font_size);
    // One arg() call with several values replaces them in a single pass, and a marker such as %3
    // may occur more than once.
    return QStringLiteral("* { font-family: 'Segoe UI', 'Arial', sans-serif; font-size: %1px; }\n"
                          "QMainWindow, QDialog { background-color: %2; }\n"
                          "QToolTip { background-color: %3; color: white; padding: 6px; border-radius: 4px; }\n"
                          "QMessageBox { background-color: white; }\n"
                          "QMessageBox QLabel { color: %3; font-size: %1px; }\n")
        .arg(fs, c("bg"), c("text"));
}

QString table_stylesheet(int font_size)
{
    // The selection colours appear both as table properties and in the ::item:selected rule, so
    // the two must change together. The scroll bar rules are appended after arg() has run and are
    // therefore not scanned for markers.
    return QStringLiteral("QTableWidget, QTableView { background-color: white; alternate-background-color: #f8fdf9;"
                          " gridline-color: #e8edf2; border: 1px solid %1; border-radius: 8px;"
                          " font-size: %2px; color: %3;"
                          " selection-background-color: %4; selection-color: %5; }\n"
                          "QTableWidget::item, QTableView::item { padding: 8px; }\n"
                          "QTableWidget::item:selected, QTableView::item:selected { background-color: %4;"
                          " color: %5; }\n"
                          "QHeaderView::section { background-color: %6; color: %3; padding: 10px; border: none;"
                          " border-bottom: 2px solid %7; font-weight: bold; font-size: %2px; }\n")
        .arg(c("border"), QString::number(font_size), c("text"), c("primary_light"), c("primary_dark"), c("nav_bg"),
             c("primary")) +
           flat_scroll_bars();
}

QString flat_scroll_bars()
{
    // The handle is 14 - 2 * 2 = 10 px thick, so a radius of 5 rounds its ends fully. Zero-sized
    // add-line and sub-line remove the arrow buttons, and the minimum lengths keep the handle
    // large enough to grab in a long table.
    return QStringLiteral("QScrollBar:vertical { background: %1; width: 14px; margin: 0; border: none; }\n"
                          "QScrollBar:horizontal { background: %1; height: 14px; margin: 0; border: none; }\n"
                          "QScrollBar::handle { background: %2; border-radius: 5px; margin: 2px; }\n"
                          "QScrollBar::handle:vertical { min-height: 24px; }\n"
                          "QScrollBar::handle:horizontal { min-width: 24px; }\n"
                          "QScrollBar::handle:hover { background: %3; }\n"
                          "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }\n"
                          "QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n")
        .arg(c("bg"), darken(c("border"), 30), c("text_light"));
}

QString sidebar_button_style(bool active)
{
    // The left border is 4 px wide in both states, transparent when inactive, so the text does not
    // move sideways when a button becomes active. Its %1 is filled before the text is inserted
    // into the outer rule, which numbers its markers separately.
    const QString base = QStringLiteral("text-align: left; padding: 14px 20px; font-size: 15px; border: none;"
                                        " border-left: 4px solid %1;");
    if (active)
        return QStringLiteral("QPushButton { %1 background-color: %2; color: %3; font-weight: bold; }")
            .arg(base.arg(c("primary")), c("nav_bg"), c("primary_dark"));
    return QStringLiteral("QPushButton { %1 background-color: transparent; color: %2; }\n"
                          "QPushButton:hover { background-color: %3; border-left: 4px solid %4; }")
        .arg(base.arg(QStringLiteral("transparent")), c("sidebar_text"), c("nav_bg"), c("primary_light"));
}

QString input_stylesheet()
{
    // Bare declarations without a selector: set them directly on a widget or put them inside a
    // rule's braces.
    return QStringLiteral("border: 2px solid %1; border-radius: 8px; padding: 10px 14px; font-size: 14px;"
                          " color: %2; background-color: white;")
        .arg(c("border"), c("text"));
}
