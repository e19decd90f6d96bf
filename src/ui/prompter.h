#pragma once

#include <QMessageBox>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <memory>

class QWidget;

/// The one seam for modal questions, messages and file dialogs. Tests queue answers with
/// the set_next_* functions; when an answer is queued nothing modal is shown.
namespace prompter {

/// Information, warning or critical message (QMessageBox icon), title and text as given.
void message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);
inline void information(QWidget* p, const QString& t, const QString& x)
{
    message(p, QMessageBox::Information, t, x);
}
inline void warning(QWidget* p, const QString& t, const QString& x)
{
    message(p, QMessageBox::Warning, t, x);
}
inline void critical(QWidget* p, const QString& t, const QString& x)
{
    message(p, QMessageBox::Critical, t, x);
}

/// Yes/No question; returns true for Yes.
bool question(QWidget* parent, const QString& title, const QString& text, bool default_yes = false);

/// Yes/No question with the given icon; recorded with that icon. Plain text unless `format` is
/// Qt::RichText, in which case the caller has escaped every data value it put in `text`.
bool ask(QWidget* parent,
         QMessageBox::Icon icon,
         const QString& title,
         const QString& text,
         bool default_yes = false,
         Qt::TextFormat format = Qt::PlainText);

/// The box message() and ask() show: `text` in `format` (never guessed), the given buttons, whose
/// texts come from Qt's translations of the interface language.
std::unique_ptr<QMessageBox> make_box(QWidget* parent,
                                      QMessageBox::Icon icon,
                                      const QString& title,
                                      const QString& text,
                                      QMessageBox::StandardButtons buttons,
                                      QMessageBox::StandardButton default_button,
                                      Qt::TextFormat format);

/// Rich-text message with buttons of its own; returns the index of the button clicked, or
/// -1 when the box was closed. A queued answer gives 0 (true) or -1 (false).
int choose(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& rich_text,
           const QStringList& buttons);

/// Text input; returns false when cancelled.
bool get_text(QWidget* parent, const QString& title, const QString& label, QString& value, bool password = false);

/// Save and open file dialogs; an empty result means cancelled.
QString save_file_name(QWidget* parent, const QString& caption, const QString& proposed, const QString& filter);
QString open_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter);

// Test side ----------------------------------------------------------------
struct Shown {
    QMessageBox::Icon icon;
    QString title;
    QString text;
    Qt::TextFormat format = Qt::PlainText;
    QStringList buttons = {}; ///< the buttons of a choose() box
};
/// Queue the answer to the next question (true = Yes).
void set_next_answer(bool yes);
/// Queue the result of the next text input (nullopt-like: cancelled when `accepted` is false).
void set_next_text(const QString& text, bool accepted = true);
/// Queue the result of the next file dialog (empty = cancelled).
void set_next_file_name(const QString& path);
/// Every message and question shown since the last clear (questions are recorded with icon Question).
const QList<Shown>& shown();
void clear();
/// When true (tests), a prompt with nothing queued answers No / cancel instead of blocking.
void set_non_interactive(bool on);

} // namespace prompter
