#pragma once

#include <QString>

/// The colour emoji family every interface font falls back to for emoji.
inline constexpr const char* EMOJI_FONT_FAMILY = "Noto Color Emoji";

/// Makes the colour emoji font available to the program: nothing when the system has it, else the
/// copy shipped in the program's "fonts" folder or a known system path. True when the family exists.
bool ensure_emoji_font();

/// A "#rrggbb" colour with each channel lowered by `amount`, clamped at 0, in lower-case hex.
QString darken(const QString& hex, int amount = 20);
/// A palette key ("primary") as its colour; any other text (already a colour) unchanged.
QString resolve_color(const QString& key_or_color);

/// Application-wide style sheet; the only style that follows the font-size setting.
QString global_stylesheet(int font_size = 14);
/// Scroll bars drawn flat in the palette's colours, as wide as the style's: the style fills its
/// gradients on worker threads, a wait longer than the rest of a table's repaint.
QString flat_scroll_bars();
/// Style sheet of a table (every caller keeps the default size), flat scroll bars included.
QString table_stylesheet(int font_size = 14);
/// Style sheet of one sidebar button, active or not.
QString sidebar_button_style(bool active);
/// The input style shared by the line edit, combo box, date edit and spin boxes of the kit.
QString input_stylesheet();
