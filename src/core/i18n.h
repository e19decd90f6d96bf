#pragma once

#include <QHash>
#include <QString>

class SettingsManager;

/// French-to-Arabic interface translation. French is the source language; Arabic also turns
/// the application's layout right to left.
namespace i18n {

/// `text` translated into the active language, or `text` itself when it has no entry (exact match).
/// A text with figures and no entry of its own takes the entry of its pattern, where %1, %2…
/// stand for its figures in order: "Envoi (312 KB)..." reads the entry "Envoi (%1 KB)...".
QString tr_text(const QString& text);
/// In Arabic mode, `text` with each run of Latin letters and digits (key names such as "F12:" or
/// "[Ctrl+D]", codes, Latin product names) wrapped in a left-to-right isolate, so that it keeps its own
/// reading order inside a right-to-left line; in French, `text` unchanged.
QString isolate_ltr_runs(const QString& text);
/// The active language code, "fr" or "ar".
QString get_language();
/// Loads Qt's own translations (qtbase_fr or qtbase_ar) for `lang` into the application, replacing
/// the ones loaded before; false when there is no application or the file is not installed.
bool install_qt_translations(const QString& lang);
/// Makes `lang` active ("fr" for anything but "ar"), sets the application's layout direction and
/// loads Qt's own translations for it.
void set_language(const QString& lang);
/// Applies `ui_language` from the settings ("fr" when absent or when no manager is given).
void init_from_settings(const SettingsManager* settings);
/// Stores `lang` under `ui_language`, then applies it; throws DbError when the write fails.
void save_to_settings(SettingsManager* settings, const QString& lang);
/// The table of a language (empty for "fr" and unknown codes).
const QHash<QString, QString>& translations(const QString& lang);
/// The further entries of a language, beyond its fixed table (empty for "fr").
const QHash<QString, QString>& more_translations(const QString& lang);

} // namespace i18n

/// Translation function used by every interface text: `_("Point de Vente")`.
inline QString _(const QString& text)
{
    return i18n::tr_text(text);
}
inline QString _(const char* utf8)
{
    return i18n::tr_text(QString::fromUtf8(utf8));
}
