/*
 * Puts every modal prompt behind functions that can answer from queues instead of opening a
 * window. One process-wide state holds the queued results, the record of what was shown and the
 * non-interactive flag. Messages and questions are recorded first; a prompt that returns a result
 * then takes a queued one if there is one, else cancels when non-interactive, and only then opens
 * a real dialog. File and text dialogs follow the same path but leave no record.
 */
#include "ui/prompter.h"

#include <QPushButton>

#include <QFileDialog>
#include <QInputDialog>
#include <QMutex>

namespace prompter {
namespace {

// Each queue is first in, first out, so results must be queued in the order in which the prompts
// will ask for them.
struct State {
    QQueue<bool> answers;
    QQueue<QPair<QString, bool>> texts;
    QQueue<QString> files;
    QList<Shown> shown;
    bool non_interactive = false;
};

State& state()
{
    static State s;
    return s;
}

} // namespace

std::unique_ptr<QMessageBox> make_box(QWidget* parent,
                                      QMessageBox::Icon icon,
                                      const QString& title,
                                      const QString& text,
                                      QMessageBox::StandardButtons buttons,
                                      QMessageBox::StandardButton default_button,
                                      Qt::TextFormat format)
{
    // Built with an empty text so that the format is fixed before any text arrives. Under Qt's
    // default automatic detection, a name such as "<b>x</b>" would be rendered as markup.
    auto box = std::make_unique<QMessageBox>(icon, title, QString(), buttons, parent);
    // Texts carry names typed by users: the box never guesses rich text.
    box->setTextFormat(format == Qt::RichText ? Qt::RichText : Qt::PlainText);
    box->setText(text);
    if (default_button != QMessageBox::NoButton)
        box->setDefaultButton(default_button);
    return box;
}

void message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    // Recorded before the early return, so a non-interactive run can still check which messages
    // were raised.
    state().shown.append({icon, title, text, Qt::PlainText});
    if (state().non_interactive)
        return;
    make_box(parent, icon, title, text, QMessageBox::Ok, QMessageBox::Ok, Qt::PlainText)->exec();
}

bool question(QWidget* parent, const QString& title, const QString& text, bool default_yes)
{
    return ask(parent, QMessageBox::Question, title, text, default_yes);
}

bool ask(QWidget* parent,
         QMessageBox::Icon icon,
         const QString& title,
         const QString& text,
         bool default_yes,
         Qt::TextFormat format)
{
    // The format is reduced to rich or plain by the same test as in make_box(), so the record
    // matches what the box would display.
    state().shown.append({icon, title, text, format == Qt::RichText ? Qt::RichText : Qt::PlainText});
    // A queued answer wins even when the prompter is interactive; the flag matters only once the
    // queue is empty.
    if (!state().answers.isEmpty())
        return state().answers.dequeue();
    if (state().non_interactive)
        return false;
    auto box = make_box(parent, icon, title, text, QMessageBox::Yes | QMessageBox::No,
                        default_yes ? QMessageBox::Yes : QMessageBox::No, format);
    // Closing the box or pressing Escape counts as No, since anything but Yes gives false.
    return box->exec() == QMessageBox::Yes;
}

int choose(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& rich_text,
           const QStringList& buttons)
{
    state().shown.append({icon, title, rich_text, Qt::RichText, buttons});
    // Takes from the same queue as ask(), so mixed sequences of ask() and choose() share one
    // order. True stands for the first button, false for closing the box.
    if (!state().answers.isEmpty())
        return state().answers.dequeue() ? 0 : -1;
    if (state().non_interactive)
        return -1;
    QMessageBox box(icon, title, rich_text, QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::RichText);
    QList<QAbstractButton*> made;
    for (int i = 0; i < buttons.size(); ++i)
        made.append(box.addButton(buttons.at(i), i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    // The list holds QAbstractButton pointers, while setDefaultButton() needs a QPushButton.
    if (!made.isEmpty())
        box.setDefaultButton(qobject_cast<QPushButton*>(made.first()));
    if (made.size() < 2) {
        // Closing the box must not count as clicking its only button.
        QAbstractButton* close = box.addButton(QMessageBox::Close);
        close->hide();
        box.setEscapeButton(close);
    }
    box.exec();
    // A button that is not in the list, such as the hidden Close, is not found and gives -1.
    return int(made.indexOf(box.clickedButton()));
}

// `value` works both ways: it fills the field at the start and is overwritten only when the input
// is accepted, so a cancel leaves the caller's text as it was.
bool get_text(QWidget* parent, const QString& title, const QString& label, QString& value, bool password)
{
    if (!state().texts.isEmpty()) {
        // A cancelled entry is still removed from the queue; its text is ignored.
        const auto [text, ok] = state().texts.dequeue();
        if (ok)
            value = text;
        return ok;
    }
    if (state().non_interactive)
        return false;
    bool ok = false;
    const QString t =
        QInputDialog::getText(parent, title, label, password ? QLineEdit::Password : QLineEdit::Normal, value, &ok);
    if (ok)
        value = t;
    return ok;
}

QString save_file_name(QWidget* parent, const QString& caption, const QString& proposed, const QString& filter)
{
    // Save and open dialogs draw from one queue, so names must be queued in the order in which the
    // dialogs come, whichever kind they are.
    if (!state().files.isEmpty())
        return state().files.dequeue();
    if (state().non_interactive)
        return {};
    return QFileDialog::getSaveFileName(parent, caption, proposed, filter);
}

QString open_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter)
{
    if (!state().files.isEmpty())
        return state().files.dequeue();
    if (state().non_interactive)
        return {};
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

void set_next_answer(bool yes)
{
    state().answers.enqueue(yes);
}
void set_next_text(const QString& text, bool accepted)
{
    state().texts.enqueue({text, accepted});
}
void set_next_file_name(const QString& path)
{
    state().files.enqueue(path);
}
// Gives a reference to the live list: later prompts add to it and clear() empties it, so copy it
// to keep a snapshot.
const QList<Shown>& shown()
{
    return state().shown;
}
// Leaves the non-interactive flag as it is; only the record and the queued results go.
void clear()
{
    state().shown.clear();
    state().answers.clear();
    state().texts.clear();
    state().files.clear();
}
void set_non_interactive(bool on)
{
    state().non_interactive = on;
}

} // namespace prompter
