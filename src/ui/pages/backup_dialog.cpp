/*
 * Offers two modal dialogs: one keeps the encryption phrase and makes encrypted backups, online or
 * to a file, the other puts a backup in place of the current database. Slow work runs on a
 * QtConcurrent thread, returns a BackupOutcome through a QFutureWatcher and sends progress by
 * signal, so widgets are touched only on the interface thread. While a worker runs the dialogs
 * refuse to be dismissed, and their destructors wait for it. A restore also makes the interface
 * thread close the database connections and stand still while the file is replaced, then asks for
 * a restart.
 */
#include "ui/pages/backup_dialog.h"

#include "config.h"
#include "core/i18n.h"
#include "core/installation.h"
#include "core/secrets.h"
#include "database/database.h"
#include "platform/machine_identity.h"
#include "services/cloud_backup.h"
#include "services/mobile_server.h"
#include "ui/app.h"
#include "ui/background_jobs.h"
#include "ui/prompter.h"
#include "ui/styles.h"
#include "ui/widgets/common.h"

#include <QDateTime>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSemaphore>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent>
#include <atomic>
#include <cmath>

namespace {

const QString PASSPHRASE_KEY = QStringLiteral("pharmacy_backup_passphrase");
// Written after a successful online backup only; a backup to a file leaves it unchanged.
const QString LAST_DONE_KEY = QStringLiteral("pharmacy_backup_last_done");
// Counted with characters(), that is in code points.
constexpr int MIN_PHRASE = 8;

// A missing row and a null value both come back as an empty string, which refresh_last() shows as
// no backup yet.
QString direct_setting(Database& db, const QString& key)
{
    const auto row = db.fetchone(QStringLiteral("SELECT value FROM app_settings WHERE key = ?"), {key});
    return row ? row->value(0).toString() : QString();
}

int characters(const QString& s)
{
    // Counts Unicode code points where QString::size() counts UTF-16 units. Four emoji outside the
    // basic plane count as 4 here but 8 with size(), so they do not pass the minimum of 8.
    return int(s.toUcs4().size());
}

QString kb(qint64 bytes)
{
    // Rounds to the nearest whole unit of 1024 bytes: 1536 bytes give 1.5 and show as 2, while 500
    // bytes show as 0.
    return QString::number(qint64(std::llround(double(bytes) / 1024.0)));
}

// A coloured box around a wrapped text (the frame carries the style: a styled label misjudges
// its wrapped height and clips the last line).
QFrame* box(const QString& rich, const char* fg, const char* bg, const char* border, QWidget* parent)
{
    auto* frame = new QFrame(parent);
    // The style rule is tied to this name because QLabel is itself a QFrame: a rule on QFrame
    // alone would draw the border around the inner label as well.
    frame->setObjectName(QStringLiteral("notice"));
    frame->setStyleSheet(QStringLiteral("QFrame#notice { background: %1; border: 1px solid %2; border-radius: 8px; }")
                             .arg(QLatin1String(bg), QLatin1String(border)));
    auto* inner = new QVBoxLayout(frame);
    inner->setContentsMargins(10, 10, 10, 10);
    auto* l = new QLabel(rich, frame);
    l->setTextFormat(Qt::RichText);
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QLatin1String(fg)));
    inner->addWidget(l);
    return frame;
}

// The whole label on the button, whatever the language.
void fit_text(QPushButton* b)
{
    // The 48 extra pixels leave room around the text: a label 150 pixels wide gives a minimum of
    // 198.
    b->setMinimumWidth(b->fontMetrics().horizontalAdvance(b->text()) + 48);
}

// The text is shown as HTML, so callers escape whatever comes from errors, paths or the service
// before passing it in.
void set_status(QLabel* label, const QString& rich, const char* color, bool bold)
{
    label->setStyleSheet(QStringLiteral("color: %1;%2").arg(QLatin1String(color),
                                                           bold ? QStringLiteral(" font-weight: bold;") : QString()));
    label->setText(rich);
    // A longer text needs more lines than the window had room for when it opened.
    QWidget* window = label->window();
    // heightForWidth() gives -1 when the layout's height does not depend on its width, and the
    // test then does nothing. The window only grows here; a shorter text later does not shrink it.
    const int needed = window->heightForWidth(window->width());
    if (needed > window->height())
        window->resize(window->width(), needed);
    // Paints at once instead of waiting for the event loop. RestoreDialog::load_list() depends on
    // this, as it blocks the interface thread right after setting its message.
    label->repaint();
}

// A worker's failure as the dialogs show it.
template <typename F> BackupOutcome run_guarded(F&& f)
{
    // Errors travel back as text because an exception that left the worker would be thrown again
    // by result() in on_done(). The receiving side takes an empty error as success, and it
    // translates the text when showing it.
    BackupOutcome out;
    try {
        out.result = f();
    } catch (const BackupError& e) {
        out.error = e.message();
    } catch (const std::exception& e) {
        out.error = QStringLiteral("Erreur inattendue: ") + QString::fromUtf8(e.what());
    }
    return out;
}

QString no_key_text()
{
    return _("La sauvegarde cloud demande que le programme soit d'abord installé avec sa clé d'installation "
             "(apothix-admin set-installation).");
}

} // namespace

int open_backup_settings(Database& db, QWidget* parent)
{
    // Blocks until the dialog closes. An accepted result follows a restore that asked for a
    // restart; an ordinary close gives a rejected one.
    BackupSettingsDialog dialog(db, parent);
    return dialog.exec();
}

// ---------------------------------------------------------------------------------------------

BackupSettingsDialog::BackupSettingsDialog(Database& db, QWidget* parent)
    : QDialog(parent), m_db(db), m_installation_key(installation::installation_key())
{
    setWindowTitle(_("Sauvegarde Cloud Chiffrée"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    // The name goes into a rich text label, so it is escaped below; a dash stands in when no host
    // is configured.
    const QString host = installation::vendor_host().isEmpty() ? QStringLiteral("—") : installation::vendor_host();
    auto* intro = new QLabel(_("Sauvegardes <b>chiffrées localement</b> avant envoi à ") + host.toHtmlEscaped() +
                                 _(". Le serveur ne peut jamais lire vos données — seule votre phrase de chiffrement "
                                   "permet la restauration."),
                             this);
    intro->setTextFormat(Qt::RichText);
    intro->setWordWrap(true);
    intro->setStyleSheet(QStringLiteral("color: #475569; font-size: 12px;"));
    layout->addWidget(intro);
    layout->addWidget(box(_("⚠️ <b>Notez votre phrase sur papier.</b> Sans elle, aucun support (ni NORVANE ni "
                            "quiconque) ne peut récupérer vos sauvegardes."),
                          "#b91c1c", "#fef2f2", "#fecaca", this));

    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(_("🔑 Phrase de chiffrement:"), this));
    m_phrase = new ModernLineEdit(_("Phrase de chiffrement (≥8 caractères)"), this);
    m_phrase->setEchoMode(QLineEdit::Password);
    row->addWidget(m_phrase, 1);
    m_reveal = new QToolButton(this);
    m_reveal->setText(QStringLiteral("👁"));
    m_reveal->setFixedWidth(40);
    row->addWidget(m_reveal);
    layout->addLayout(row);

    m_last = new QLabel(this);
    m_last->setTextFormat(Qt::RichText);
    layout->addWidget(m_last);
    m_status = new QLabel(this);
    m_status->setTextFormat(Qt::RichText);
    m_status->setWordWrap(true);
    // Lets the user copy an error or the start of the checksum.
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_status);

    auto* buttons = new QHBoxLayout;
    m_save = new StylishButton(_("💾 Enregistrer la phrase"), config::color(QStringLiteral("accent")), QStringLiteral("white"), 130, this);
    m_backup = new StylishButton(_("☁️ Sauvegarder maintenant"), config::color(QStringLiteral("primary")), QStringLiteral("white"), 130, this);
    buttons->addWidget(m_save);
    buttons->addWidget(m_backup);
    layout->addLayout(buttons);
    auto* more = new QHBoxLayout;
    m_restore = new StylishButton(_("↩️ Restaurer une sauvegarde…"), config::color(QStringLiteral("warning")), QStringLiteral("white"), 130, this);
    m_file = new StylishButton(_("🗂️ Sauvegarder dans un fichier…"), config::color(QStringLiteral("secondary")), QStringLiteral("white"), 130, this);
    more->addWidget(m_restore);
    more->addWidget(m_file);
    layout->addLayout(more);
    // The buttons need their minimum widths before layout->minimumSize() is read below, otherwise
    // the dialog's own minimum would not take the full labels into account.
    for (QPushButton* b : {m_save, m_backup, m_restore, m_file})
        fit_text(b);
    // At least 540 wide, and never narrower than the buttons' texts.
    setMinimumWidth(std::max(540, layout->minimumSize().width()));

    // Filling the field from the stored setting lets a backup start without typing the phrase
    // again.
    const secrets::Revealed stored = secrets::read_setting(m_db, PASSPHRASE_KEY);
    m_phrase->setText(stored.value);
    refresh_last();
    // A missing key takes precedence over an unreadable phrase in the single status line. Saving a
    // phrase stays possible, and so does opening the restore dialog, which reports the missing key
    // itself. The key was read once at construction, so one installed meanwhile is noticed only
    // when the dialog is opened again.
    if (m_installation_key.isEmpty()) {
        set_status(m_status, no_key_text(), "#b91c1c", true);
        m_backup->setEnabled(false);
        m_file->setEnabled(false);
    } else if (stored.unreadable()) {
        set_status(m_status, stored.problem.toHtmlEscaped(), "#b91c1c", true);
    }

    // Connected before any future is set, so that the end of a very short job is not missed.
    m_watcher = new QFutureWatcher<BackupOutcome>(this);
    connect(m_watcher, &QFutureWatcher<BackupOutcome>::finished, this, &BackupSettingsDialog::on_done);
    // The signal is emitted on the worker thread; with this dialog as the receiver Qt queues it to
    // the interface thread, where the label may be changed. Translation takes place here as well,
    // so the worker sends the source text.
    connect(this, &BackupSettingsDialog::progress, this,
            [this](const QString& text) { set_status(m_status, QStringLiteral("⏳ ") + _(text).toHtmlEscaped(), "#475569", false); });
    // The phrase is readable only while the button is held down.
    connect(m_reveal, &QToolButton::pressed, this, [this] { m_phrase->setEchoMode(QLineEdit::Normal); });
    connect(m_reveal, &QToolButton::released, this, [this] { m_phrase->setEchoMode(QLineEdit::Password); });
    connect(m_save, &QPushButton::clicked, this, &BackupSettingsDialog::save_phrase);
    connect(m_backup, &QPushButton::clicked, this, &BackupSettingsDialog::backup_now);
    connect(m_file, &QPushButton::clicked, this, &BackupSettingsDialog::backup_to_file);
    connect(m_restore, &QPushButton::clicked, this, [this] {
        RestoreDialog dialog(m_db, this);
        dialog.exec();
        // After a successful restore this dialog must close too, or its event loop would keep the
        // program from getting on with the restart.
        if (entry::restart_requested())
            accept();
    });
}

BackupSettingsDialog::~BackupSettingsDialog()
{
    // The worker reports to this object: it ends first.
    m_watcher->waitForFinished();
}

bool BackupSettingsDialog::busy() const
{
    // A watcher that has not been given a future counts as not running, so the dialog can be
    // closed before a first backup.
    return m_watcher->isRunning();
}

// Escape and the window's close button both arrive here, and they are ignored while a backup runs.
void BackupSettingsDialog::reject()
{
    if (!busy())
        QDialog::reject();
}

void BackupSettingsDialog::refresh_last()
{
    const QString last = direct_setting(m_db, LAST_DONE_KEY);
    m_last->setText(last.isEmpty() ? _("📅 Aucune sauvegarde encore effectuée.")
                                   : _("📅 Dernière sauvegarde: <b>") + last.toHtmlEscaped() + QStringLiteral("</b>"));
}

void BackupSettingsDialog::set_busy(bool on)
{
    m_save->setEnabled(!on);
    // The two backup buttons also depend on the key. Without that second condition the end of a
    // job would enable them on a machine that has no key.
    m_backup->setEnabled(!on && !m_installation_key.isEmpty());
    m_file->setEnabled(!on && !m_installation_key.isEmpty());
    m_restore->setEnabled(!on);
}

void BackupSettingsDialog::save_phrase()
{
    // The phrase is taken exactly as typed: spaces at either end are not trimmed, count towards
    // the minimum and must be typed again for a restore.
    const QString phrase = m_phrase->text();
    if (characters(phrase) < MIN_PHRASE) {
        prompter::warning(this, _("Trop court"), _("La phrase doit faire au moins 8 caractères pour être sûre."));
        return;
    }
    try {
        secrets::store_setting(m_db, PASSPHRASE_KEY, phrase);
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
        return;
    }
    prompter::information(this, _("Enregistré"),
                          _("Phrase enregistrée. Pensez à la <b>noter sur papier</b> et la ranger dans un endroit sûr "
                            "— sans elle aucune restauration n'est possible."));
}

void BackupSettingsDialog::backup_now()
{
    if (busy())
        return;
    if (m_installation_key.isEmpty()) {
        prompter::warning(this, _("Erreur"), no_key_text());
        return;
    }
    // Encrypts with the text now in the field, not with the stored setting.
    const QString phrase = m_phrase->text();
    if (characters(phrase) < MIN_PHRASE) {
        prompter::warning(this, _("Phrase requise"), _("Saisissez et enregistrez d'abord une phrase de chiffrement."));
        return;
    }
    // on_done() serves both kinds of backup and picks its message from this flag. It cannot change
    // under a running job, because both starting methods return while busy.
    m_to_file = false;
    set_busy(true);
    set_status(m_status, _("⏳ Sauvegarde en cours..."), "#475569", false);
    // The worker gets its own copies of the key, the phrase and the path, so it reads neither the
    // widgets nor m_db; it uses the dialog only to emit progress.
    const QString key = m_installation_key;
    const QString db_path = m_db.db_path();
    m_watcher->setFuture(QtConcurrent::run([this, key, phrase, db_path] {
        return run_guarded([&] {
            return cloud_backup::upload_backup(key, platform::machine_id(), phrase, db_path, platform::machine_name(),
                                               [this](const QString& t) { emit progress(t); });
        });
    }));
}

void BackupSettingsDialog::backup_to_file()
{
    if (busy() || m_installation_key.isEmpty())
        return;
    const QString phrase = m_phrase->text();
    if (characters(phrase) < MIN_PHRASE) {
        prompter::warning(this, _("Phrase requise"), _("Saisissez et enregistrez d'abord une phrase de chiffrement."));
        return;
    }
    // Proposes a name with the local date and time, such as apothix-20300131-0905.axbk, so that
    // names sort by age.
    const QString proposed = QDir::home().filePath(
        QStringLiteral("apothix-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmm")) +
        QStringLiteral(".axbk"));
    // The user picks the place before the busy state is set; cancelling gives an empty path and
    // leaves everything as it was.
    const QString path = prompter::save_file_name(this, _("Sauvegarder dans un fichier"), proposed,
                                                  _("Sauvegardes Apothix (*.axbk)"));
    if (path.isEmpty())
        return;
    m_to_file = true;
    set_busy(true);
    set_status(m_status, _("⏳ Sauvegarde en cours..."), "#475569", false);
    const QString key = m_installation_key;
    const QString db_path = m_db.db_path();
    m_watcher->setFuture(QtConcurrent::run([this, key, phrase, db_path, path] {
        return run_guarded([&] {
            const qint64 size = cloud_backup::save_backup_file(key, phrase, path, db_path,
                                                               [this](const QString& t) { emit progress(t); });
            // Uses the same size key that on_done() reads after an upload, and adds the path,
            // which only the message for a file needs.
            return QVariantMap{{QStringLiteral("path"), path}, {QStringLiteral("size_bytes"), size}};
        });
    }));
}

// Runs on the interface thread when the watcher reports the end of a job, so it may use the
// widgets and the database. The buttons are freed first, whatever the outcome.
void BackupSettingsDialog::on_done()
{
    set_busy(false);
    const BackupOutcome out = m_watcher->result();
    if (!out.error.isEmpty()) {
        set_status(m_status, QStringLiteral("❌ ") + _(out.error).toHtmlEscaped(), "#b91c1c", true);
    } else if (m_to_file) {
        set_status(m_status,
                   _("✅ Sauvegarde chiffrée écrite dans ") + out.result.value(QStringLiteral("path")).toString().toHtmlEscaped() +
                       QStringLiteral(" (") + kb(out.result.value(QStringLiteral("size_bytes")).toLongLong()) +
                       QStringLiteral(" KB)."),
                   "#15803d", true);
    } else {
        // Local time to the minute, stored as text and later displayed unchanged by
        // refresh_last().
        const QString now = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
        try {
            m_db.execute(QStringLiteral("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)"),
                         {LAST_DONE_KEY, now});
        } catch (const AppError&) {
            // The backup is made; only the date shown next time is older.
        }
        // Reads the date back from the database, so the label shows the stored value even if the
        // write above failed.
        refresh_last();
        set_status(m_status,
                   _("✅ Sauvegarde #") + out.result.value(QStringLiteral("id")).toString() + _(" envoyée — ") +
                       kb(out.result.value(QStringLiteral("size_bytes")).toLongLong()) +
                       _(" KB chiffrés. <br><small>SHA256: ") +
                       out.result.value(QStringLiteral("sha256")).toString().left(16).toHtmlEscaped() +
                       QStringLiteral("...</small>"),
                   "#15803d", true);
    }
    // Sent after success and failure alike, once the labels are up to date.
    emit work_finished();
}

// ---------------------------------------------------------------------------------------------

RestoreDialog::RestoreDialog(Database& db, QWidget* parent)
    : QDialog(parent), m_db(db), m_installation_key(installation::installation_key())
{
    setWindowTitle(_("Restaurer une sauvegarde"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->addWidget(box(_("⚠️ La restauration <b>remplace votre base de données actuelle</b>. L'ancienne sera "
                            "renommée en <code>pharma.db.before-restore-...</code> pour permettre un rollback manuel."),
                          "#92400e", "#fef3c7", "#fde68a", this));

    m_table = new QTableWidget(0, 5, this);
    // The column order has to match the cells built in load_list(), and so do the widths set
    // below.
    m_table->setHorizontalHeaderLabels({QStringLiteral("#"), _("Date"), _("Taille"), _("Machine d'origine"), _("ID")});
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Whole-row selection is needed by restore_selected(): selectedRows() reports only rows in
    // which every column is selected.
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->verticalHeader()->setVisible(false);
    m_table->setStyleSheet(table_stylesheet());
    // Wider than the nominal 36 and 160 px: the table's cell padding clipped "#" and the time stamps.
    for (const auto& [col, width] : {std::pair{0, 44}, {1, 190}, {2, 100}, {3, 270}, {4, 60}})
        m_table->setColumnWidth(col, width);
    m_table->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(m_table, 1);

    m_status = new QLabel(this);
    m_status->setTextFormat(Qt::RichText);
    m_status->setWordWrap(true);
    layout->addWidget(m_status);

    auto* buttons = new QHBoxLayout;
    m_refresh = new StylishButton(_("🔄 Actualiser"), config::color(QStringLiteral("accent")), QStringLiteral("white"), 130, this);
    m_file = new StylishButton(_("📂 Restaurer depuis un fichier…"), config::color(QStringLiteral("secondary")), QStringLiteral("white"), 130, this);
    m_restore = new StylishButton(_("↩️ Restaurer la sauvegarde sélectionnée"), config::color(QStringLiteral("primary")), QStringLiteral("white"), 130, this);
    buttons->addWidget(m_refresh);
    buttons->addStretch(1);
    buttons->addWidget(m_file);
    buttons->addWidget(m_restore);
    layout->addLayout(buttons);
    // As in the settings dialog, the label widths are fixed before the layout's minimum size is
    // read.
    fit_text(m_refresh);
    fit_text(m_file);
    fit_text(m_restore);
    setMinimumSize(std::max(700, layout->minimumSize().width()), 440);

    m_watcher = new QFutureWatcher<BackupOutcome>(this);
    connect(m_watcher, &QFutureWatcher<BackupOutcome>::finished, this, &RestoreDialog::on_done);
    // Progress crosses from the worker to the interface thread here too. Messages sent while that
    // thread is parked during the file replacement appear only after it is released.
    connect(this, &RestoreDialog::progress, this,
            [this](const QString& text) { set_status(m_status, QStringLiteral("⏳ ") + _(text).toHtmlEscaped(), "#475569", false); });
    connect(m_refresh, &QPushButton::clicked, this, &RestoreDialog::load_list);
    connect(m_restore, &QPushButton::clicked, this, &RestoreDialog::restore_selected);
    connect(m_file, &QPushButton::clicked, this, &RestoreDialog::restore_file);
    // Listed once the dialog is on screen: the fetch blocks until the service answers.
    QMetaObject::invokeMethod(this, &RestoreDialog::load_list, Qt::QueuedConnection);
}

RestoreDialog::~RestoreDialog()
{
    // The worker emits its progress through this object, so it has to end before the object goes.
    m_watcher->waitForFinished();
}

bool RestoreDialog::busy() const
{
    return m_watcher->isRunning();
}

void RestoreDialog::reject()
{
    // Closing is refused during a restore: the worker needs this object and the interface thread's
    // event loop to have the connections closed.
    if (!busy())
        QDialog::reject();
}

void RestoreDialog::load_list()
{
    if (m_installation_key.isEmpty()) {
        set_status(m_status, no_key_text(), "#b91c1c", true);
        return;
    }
    // Painted immediately by set_status(), so the user sees it although the next call holds up the
    // interface thread.
    set_status(m_status, _("Récupération de la liste..."), "#475569", false);
    QVariantList list;
    try {
        list = cloud_backup::list_backups(m_installation_key);
    } catch (const BackupAuthError& e) {
        // C++ takes the first handler that fits, so the authentication case has to stay ahead of
        // the general BackupError one. On each failure the method returns before touching
        // m_backups and the table, which keep the previous list.
        set_status(m_status, _("❌ Auth: ") + e.message().toHtmlEscaped(), "#b91c1c", true);
        return;
    } catch (const BackupError& e) {
        set_status(m_status, QStringLiteral("❌ ") + _(e.message()).toHtmlEscaped(), "#b91c1c", true);
        return;
    } catch (const std::exception& e) {
        set_status(m_status, QStringLiteral("❌ ") + QString::fromUtf8(e.what()).toHtmlEscaped(), "#b91c1c", true);
        return;
    }
    // Replaced together with the table rows and in the same order, as restore_selected() uses the
    // table row as an index into this list.
    m_backups = list;
    // Going through zero rows discards the old cells and their selection, so a row chosen in the
    // old list cannot point at a different backup in the new one.
    m_table->setRowCount(0);
    m_table->setRowCount(int(list.size()));
    for (int i = 0; i < list.size(); ++i) {
        const QVariantMap b = list.at(i).toMap();
        // Shows the machine's name, else its origin identifier, else a question mark.
        QString machine = b.value(QStringLiteral("machine_name")).toString();
        if (machine.isEmpty())
            machine = b.value(QStringLiteral("hwid_origin")).toString();
        if (machine.isEmpty())
            machine = QStringLiteral("?");
        // The first cell is only a position counted from 1; the number a restore uses is the id in
        // the last column, taken from m_backups rather than from the cell text.
        const QStringList cells = {QString::number(i + 1), b.value(QStringLiteral("created_at")).toString(),
                                   kb(b.value(QStringLiteral("size_bytes")).toLongLong()) + QStringLiteral(" KB"),
                                   machine, b.value(QStringLiteral("id")).toString()};
        for (int c = 0; c < cells.size(); ++c)
            m_table->setItem(i, c, new QTableWidgetItem(cells.at(c)));
    }
    set_status(m_status,
               QStringLiteral("📊 ") + QString::number(list.size()) +
                   _(" sauvegardes disponibles (rétention: 14 plus récentes)."),
               "#475569", false);
}

void RestoreDialog::restore_selected()
{
    const QModelIndexList rows = m_table->selectionModel()->selectedRows();
    // The second test keeps the index inside m_backups before at() is called.
    if (rows.isEmpty() || rows.first().row() >= m_backups.size()) {
        prompter::information(this, _("Sélection"), _("Sélectionnez une sauvegarde dans la liste."));
        return;
    }
    const QVariantMap b = m_backups.at(rows.first().row()).toMap();
    const qint64 id = b.value(QStringLiteral("id")).toLongLong();
    const QString date = b.value(QStringLiteral("created_at")).toString();
    const QString key = m_installation_key;
    // Only the confirmation text carries markup, so the date is escaped there and not in the
    // prompt. The work itself is passed as a function because the phrase is not known yet:
    // start_restore() asks for it and supplies it later.
    start_restore(_("Entrez la phrase utilisée pour la sauvegarde du ") + date + QStringLiteral(".\n") +
                      _("(Si vous l'avez oubliée, la restauration est impossible.)"),
                  _("Vous allez <b>remplacer</b> la base actuelle par la sauvegarde #") + QString::number(id) +
                      _(" du ") + date.toHtmlEscaped() + QStringLiteral(" (") +
                      kb(b.value(QStringLiteral("size_bytes")).toLongLong()) + QStringLiteral(" KB)."),
                  [id, key, db_path = m_db.db_path()](const QString& phrase, const cloud_backup::Progress& progress,
                                                       const std::function<void()>& close) {
                      return cloud_backup::restore(id, key, phrase, db_path, progress, close);
                  });
}

void RestoreDialog::restore_file()
{
    const QString path = prompter::open_file_name(this, _("Restaurer depuis un fichier"), QDir::homePath(),
                                                  _("Sauvegardes Apothix (*.axbk);;Tous les fichiers (*)"));
    if (path.isEmpty())
        return;
    // The function captures copies of the path, the key and the database path, as it runs on the
    // worker after this method has returned. It has the same signature as the one for an online
    // backup, so both sources share every check and the whole replacement sequence.
    const QString key = m_installation_key;
    start_restore(_("Entrez la phrase utilisée pour la sauvegarde ") + QDir::toNativeSeparators(path) +
                      QStringLiteral(".\n") + _("(Si vous l'avez oubliée, la restauration est impossible.)"),
                  _("Vous allez <b>remplacer</b> la base actuelle par la sauvegarde ") +
                      QDir::toNativeSeparators(path).toHtmlEscaped() + QStringLiteral("."),
                  [path, key, db_path = m_db.db_path()](const QString& phrase, const cloud_backup::Progress& progress,
                                                         const std::function<void()>& close) {
                      return cloud_backup::restore_backup_file(path, key, phrase, db_path, progress, close);
                  });
}

// Goes through its conditions from cheap to definitive: no job running, a key present, no
// background task, a phrase, then the user's confirmation. Each failed step returns with the
// database and the buttons untouched.
void RestoreDialog::start_restore(const QString& prompt, const QString& what, const RestoreWork& work)
{
    if (busy())
        return;
    if (m_installation_key.isEmpty()) {
        prompter::warning(this, _("Erreur"),
                          _("Clé d'installation introuvable : la restauration est impossible sur ce poste."));
        return;
    }
    // Another thread writing the database while its file is replaced would write into the old one.
    if (JobThread::alive() > 0) {
        prompter::warning(this, _("Restauration"),
                          _("Une tâche de fond (synchronisation, sauvegarde ou mise à jour) est en cours : "
                            "réessayez dans un instant."));
        return;
    }
    // Cancelling and leaving the phrase empty both stop quietly. The minimum length is not checked
    // here.
    QString phrase;
    if (!prompter::get_text(this, _("Phrase de chiffrement"), prompt, phrase, true) || phrase.isEmpty())
        return;
    if (!prompter::ask(this, QMessageBox::Warning, _("Confirmer la restauration"),
                       what + QStringLiteral("<br><br>") + _("Toute donnée saisie depuis cette sauvegarde sera perdue.") +
                           QStringLiteral("<br><br>") + _("L'application redémarrera après la restauration.") +
                           QStringLiteral("<br><br>") + _("Continuer ?")))
        return;

    // Disabled only after the last question, so a cancelled restore has nothing to undo; on_done()
    // enables them again.
    m_restore->setEnabled(false);
    m_file->setEnabled(false);
    m_refresh->setEnabled(false);
    set_status(m_status, _("⏳ Restauration..."), "#475569", false);

    // Just before the file is replaced, the interface thread closes the program's connections
    // (and the mobile server) and then waits, touching nothing, until the new file is in place.
    struct Gate {
        // Signals from the interface thread to the worker that the connections are closed.
        QSemaphore closed;
        // Signals from the worker to the interface thread that the work has ended, with or without
        // success.
        QSemaphore placed;
        // Tells the worker whether the interface thread is waiting, and so needs to be released.
        std::atomic<bool> parked{false};
    };
    // Shared ownership, because the worker's function and the queued one both use the gate after
    // this method has returned.
    auto gate = std::make_shared<Gate>();
    Database* database = &m_db;
    // Meant to be called by the restore work on the worker thread. It posts the closing step to
    // the interface thread and blocks until that step reports back; called on the interface thread
    // itself, it would wait for an event that could never be handled.
    const std::function<void()> close = [this, gate, database] {
        QMetaObject::invokeMethod(
            this,
            [gate, database] {
                mobile_server::stop_current();
                database->close_all_connections();
                // Set before `closed` is released: the worker continues from that release, and it
                // must find the flag true when it finishes, or the interface thread would stay
                // blocked in the acquire below.
                gate->parked = true;
                gate->closed.release();
                gate->placed.acquire();
            },
            Qt::QueuedConnection);
        gate->closed.acquire();
    };
    m_watcher->setFuture(QtConcurrent::run([this, work, phrase, close, gate] {
        BackupOutcome out = run_guarded([&] { return work(phrase, [this](const QString& t) { emit progress(t); }, close); });
        // run_guarded() turns exceptions deriving from std::exception into an outcome, so a
        // restore failing that way after the connections were closed still reaches this release.
        // Work that ends before calling close never parked the interface thread, and nothing is
        // released.
        if (gate->parked)
            gate->placed.release();
        return out;
    }));
}

// Can run only after the interface thread has left the gate and returned to its event loop, since
// the watcher delivers the end of the job as an event.
void RestoreDialog::on_done()
{
    m_restore->setEnabled(true);
    m_file->setEnabled(true);
    m_refresh->setEnabled(true);
    const BackupOutcome out = m_watcher->result();
    // After a failure the dialog stays open with its buttons enabled, and no restart is requested.
    if (!out.error.isEmpty()) {
        set_status(m_status, QStringLiteral("❌ ") + _(out.error).toHtmlEscaped(), "#b91c1c", true);
        emit work_finished();
        return;
    }
    // May be empty, in which case the message leaves out where the previous database was kept.
    const QString kept = out.result.value(QStringLiteral("previous_db_kept_at")).toString();
    // The English locale groups digits with commas whatever the interface language: 1048576 is
    // shown as 1,048,576.
    QString text = _("Base restaurée (") +
                   QLocale(QLocale::English).toString(out.result.value(QStringLiteral("restored_size")).toLongLong()) +
                   _(" octets).");
    if (!kept.isEmpty())
        text += QLatin1Char('\n') + _("Ancienne base sauvegardée à:") + QLatin1Char('\n') + QDir::toNativeSeparators(kept);
    text += QStringLiteral("\n\n") + _("Apothix va redémarrer pour charger les données restaurées.");
    set_status(m_status, _("Restauration terminée ✓"), "#15803d", true);
    prompter::information(this, _("Restauration réussie"), text);
    emit work_finished();
    // accept() only marks the dialog as finished; exec() returns after this slot has ended. The
    // restart request on the next line is therefore already in place when the settings dialog
    // tests restart_requested().
    accept();
    entry::request_restart();
}
