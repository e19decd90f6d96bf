/*
 * Runs the update check and download, the cloud backup and the HQ synchronisation on worker
 * threads, then shows or records their results in the thread that owns the window. Each body works
 * on captured values and writes to a shared result, which the done handler reads only after the
 * body returned, so that result needs no lock. The label and the message boxes are touched only
 * outside the bodies. Two jobs are armed once by start(), while synchronisation repeats on a
 * timer. The database is captured by plain pointer and must outlive running jobs.
 */
#include "ui/background_jobs.h"

#include "config.h"
#include "core/i18n.h"
#include "core/installation.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "database/database.h"
#include "platform/machine_identity.h"
#include "services/cloud_backup.h"
#include "services/hq_link.h"
#include "services/sync_client.h"
#include "ui/prompter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QLabel>
#include <QProgressDialog>
#include <QTimer>
#include <QWidget>

namespace {

// Raised in the constructor and lowered in the destructor, so a thread that finished but still
// awaits its deferred delete counts as alive.
std::atomic<int> g_alive{0};

QString now_hm()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("HH:mm"));
}

// Direct read of a text setting: the stored value, or empty.
QString raw_setting(Database& db, const QString& key)
{
    return db.scalar(QStringLiteral("SELECT value FROM app_settings WHERE key = ?"), {key}).toString();
}

// Rethrows to sort the error by type. The pointer must not be null; callers pass
// std::current_exception() from inside a catch block.
QString error_text(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const AppError& a) {
        return a.message();
    } catch (const std::exception& s) {
        return QString::fromUtf8(s.what());
    } catch (...) {
        return QStringLiteral("erreur inconnue");
    }
}

} // namespace

// ---- JobThread --------------------------------------------------------------------------

JobThread::JobThread(std::function<void()> body) : m_body(std::move(body))
{
    ++g_alive;
    // The object belongs to the thread that created it, so the deletion is queued there and needs
    // that thread's event loop to run.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

JobThread::~JobThread()
{
    --g_alive;
}

int JobThread::alive()
{
    return g_alive.load();
}

// Call it from the thread that created the jobs, since their queued signals and deletions are
// delivered there. A timeout of 0 only reports the current state.
bool JobThread::wait_for_all(int timeout_ms)
{
    const QDeadlineTimer deadline(timeout_ms);
    while (g_alive.load() > 0 && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents() may leave deferred deletions pending. Without this flush the counter
        // could stay above zero until the timeout although the threads have ended.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(5);
    }
    return g_alive.load() == 0;
}

void JobThread::run()
{
    try {
        m_body();
    } catch (...) {
        // Bodies report their own errors; nothing may escape a thread.
    }
    // Emitted after a failure too, so handlers always run. It comes before QThread's own finished
    // signal, so a handler bound to this object is reached before the object is deleted.
    emit done();
}

// ---- BackgroundJobs ---------------------------------------------------------------------

BackgroundJobs::Services BackgroundJobs::Services::defaults()
{
    Services s;
    s.check_update = [] { return updater::check(); };
    s.download_update = [](const updater::UpdateInfo& info, const updater::DownloadProgress& progress,
                           const std::atomic<bool>& cancel) {
        return updater::download(info, progress, QString(), 15, &cancel);
    };
    s.install_update = [](const QString& path, const QString& sha) { updater::install_and_quit(path, sha, true); };
    s.upload_backup = [](const QString& key, const QString& hwid, const QString& pass, const QString& name) {
        cloud_backup::upload_backup(key, hwid, pass, QString(), name);
    };
    s.installation_key = [] { return installation::installation_key(); };
    return s;
}

BackgroundJobs::BackgroundJobs(Database& db,
                               SettingsManager& settings,
                               const QVariantMap& user,
                               QLabel* status,
                               QWidget* window)
    : QObject(window), m_db(db), m_settings(settings), m_user(user), m_status(status), m_window(window),
      m_services(Services::defaults())
{
}

BackgroundJobs::~BackgroundJobs()
{
    // The flag is shared with the worker, which may outlive this object, so setting it is enough
    // and nothing waits here.
    if (m_cancel_download)
        *m_cancel_download = true;
}

// A context that is destroyed drops the handler; with a null context the handler is bound to the
// job itself and survives the window. Keep the returned pointer only in a QPointer, because the
// job deletes itself.
JobThread* BackgroundJobs::launch(std::function<void()> body, QObject* context, std::function<void()> on_done)
{
    auto* t = new JobThread(std::move(body));
    // Bound before the start: a body that ends at once must still be reported.
    connect(t, &JobThread::done, context ? context : t, std::move(on_done));
    t->start();
    return t;
}

void BackgroundJobs::set_status(const QString& text)
{
    if (!m_status)
        return;
    m_status->setText(text);
    // A tooltip explains one message only, so it goes with the old text. Callers that want one
    // must set it after this call.
    m_status->setToolTip(QString());
}

void BackgroundJobs::start()
{
    // Both shots are bound to this object, so a window closed before the delay runs neither.
    QTimer::singleShot(UPDATE_DELAY_MS, this, &BackgroundJobs::run_update_check);
    QTimer::singleShot(BACKUP_DELAY_MS, this, &BackgroundJobs::run_auto_backup);
    reload_auto_sync();
}

bool BackgroundJobs::sync_running() const
{
    // The QPointer turns null once the job is deleted, so a finished job reads as not running
    // whether or not its object still exists.
    return m_sync && m_sync->isRunning();
}

bool BackgroundJobs::download_running() const
{
    return m_download && m_download->isRunning();
}

// ---- update -----------------------------------------------------------------------------

void BackgroundJobs::run_update_check()
{
    auto result = std::make_shared<std::optional<updater::UpdateInfo>>();
    // Copied so the worker never reaches into this object, which may be gone before the check
    // ends.
    auto check = m_services.check_update;
    launch(
        [result, check] {
            try {
                *result = check();
            } catch (...) {
                result->reset(); // any failure of the check means "nothing new"
            }
        },
        this,
        [this, result] {
            // Emitted before the offer, so listeners are not held up while the box waits for an
            // answer.
            emit update_check_finished(result->has_value());
            if (*result)
                offer_update(**result);
        });
}

void BackgroundJobs::offer_update(const updater::UpdateInfo& info)
{
    // The release texts are escaped because the box shows HTML. Newlines become <br> only after
    // escaping; the other way round the tags would show as text. The size is divided by 1048576:
    // 52428800 bytes reads "50.0 Mo".
    QString html = QStringLiteral("Version <b>") + info.latest.toHtmlEscaped() +
                   QStringLiteral("</b> disponible (actuellement ") + config::APP_VERSION + QStringLiteral(").<br><br>") +
                   QStringLiteral("<b>Notes de version :</b><br>") +
                   info.changelog.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) +
                   QStringLiteral("<br><br><b>Taille :</b> ") +
                   QString::number(double(info.size_bytes) / 1048576.0, 'f', 1) + QStringLiteral(" Mo · Publié le ") +
                   info.released_at.toHtmlEscaped();
    if (info.mandatory)
        html += QStringLiteral("<br><br><b style=\"color:#dc2626\">⚠️ Cette mise à jour est obligatoire.</b>");
    QStringList buttons{QStringLiteral("Installer maintenant")};
    if (!info.mandatory)
        buttons << QStringLiteral("Plus tard");
    // The install button is at index 0 whether or not the update is mandatory, so only that answer
    // starts the download.
    if (prompter::choose(m_window, QMessageBox::Information, QStringLiteral("Mise à jour Apothix disponible"), html,
                         buttons) == 0)
        start_download(info);
}

void BackgroundJobs::start_download(const updater::UpdateInfo& info)
{
    if (download_running())
        return;
    // The dialog counts in int, so sizes are capped at INT_MAX: for 3000000000 bytes the bar is
    // full at 2147483647, before the transfer ends.
    auto* dialog = new QProgressDialog(QStringLiteral("Téléchargement de la mise à jour ") + info.latest +
                                           QStringLiteral("..."),
                                       QStringLiteral("Annuler"), 0, int(qMin<qint64>(info.size_bytes, INT_MAX)),
                                       m_window);
    dialog->setWindowTitle(QStringLiteral("Mise à jour"));
    dialog->setWindowModality(Qt::WindowModal);
    // By default the dialog resets and hides itself on reaching its maximum. Here it must stay
    // until the done handler closes it.
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setMinimumDuration(0);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();

    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The same flag is reached from the Cancel button, the worker and the destructor. Each
    // download gets a new one, so an old cancel cannot stop a later transfer.
    m_cancel_download = cancel;
    connect(dialog, &QProgressDialog::canceled, this, [cancel] { *cancel = true; });

    struct Outcome {
        QString path;
        QString error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto download = m_services.download_update;
    // The body must emit from the very thread object it is being passed to, which does not exist
    // yet. This shared slot is filled before start(), so the worker never reads it null.
    auto self = std::make_shared<JobThread*>(nullptr);
    // Built by hand rather than with launch(), because progress must also be connected before the
    // thread starts.
    auto* t = new JobThread([outcome, download, info, cancel, self] {
        try {
            outcome->path = download(
                info,
                [cancel, self](qint64 received, qint64 total) {
                    if (*cancel)
                        throw UpdateError(QStringLiteral("cancelled"));
                    emit (*self)->progress(received, total);
                },
                *cancel);
        } catch (...) {
            // A cancel seen by the transfer itself says the same as one seen between blocks.
            outcome->error = *cancel ? QStringLiteral("cancelled") : error_text(std::current_exception());
        }
    });
    *self = t;
    m_download = t;
    connect(t, &JobThread::progress, dialog, [dialog](qint64 received, qint64 total) {
        // Without a known total the maximum set from the release information stays in place.
        if (total > 0)
            dialog->setMaximum(int(qMin<qint64>(total, INT_MAX)));
        dialog->setValue(int(qMin<qint64>(received, INT_MAX)));
    });
    // Copied because the caller's info may be gone when the download ends.
    const QString version = info.latest;
    const QString sha = info.sha256;
    connect(t, &JobThread::done, this, [this, outcome, dialog = QPointer<QProgressDialog>(dialog), version, sha] {
        // The user may already have closed the dialog, which deletes it. Closing it here emits
        // canceled and sets the flag, but the outcome is already final.
        if (dialog)
            dialog->close();
        emit download_finished(outcome->error);
        if (!outcome->error.isEmpty()) {
            prompter::warning(m_window, QStringLiteral("Mise à jour échouée"),
                              QStringLiteral("Le téléchargement a échoué :\n") + outcome->error +
                                  QStringLiteral("\n\nVous pouvez réessayer plus tard. Apothix continue de fonctionner."));
            return;
        }
        if (!prompter::question(m_window, QStringLiteral("Installer maintenant"),
                                QStringLiteral("Apothix va se fermer pour installer la version ") + version +
                                    QStringLiteral(".\nL'installation prend ~30 secondes et l'application "
                                                   "redémarrera automatiquement à la fin.\n\nContinuer ?"),
                                true))
            return;
        try {
            m_services.install_update(outcome->path, sha);
        } catch (...) {
            prompter::critical(m_window, QStringLiteral("Erreur"),
                               QStringLiteral("Impossible de lancer l'installeur:\n") +
                                   error_text(std::current_exception()));
        }
    });
    t->start();
}

// ---- automatic cloud backup -------------------------------------------------------------

void BackgroundJobs::run_auto_backup()
{
    const secrets::Revealed pass = secrets::read_setting(m_db, QStringLiteral("pharmacy_backup_passphrase"));
    if (pass.unreadable()) {
        // A passphrase saved on another computer: said in the top bar, never used as garbage.
        set_status(QStringLiteral("⚠ ") + _("Sauvegarde cloud : phrase secrète illisible sur ce poste"));
        if (m_status)
            m_status->setToolTip(pass.problem);
        return;
    }
    // Automatic backup needs a usable passphrase of at least 8 characters; otherwise it stays off
    // without a message.
    if (!pass.usable() || pass.value.size() < 8)
        return;
    const QString last = raw_setting(m_db, QStringLiteral("pharmacy_backup_last_done"));
    // Less than 20 hours since the last success means no upload: after one at 09:00, a start at
    // 18:00 skips and one at 08:30 the next day uploads. A missing or unparsable stamp counts as
    // no backup yet.
    if (!last.isEmpty()) {
        const QDateTime when = QDateTime::fromString(last, QStringLiteral("yyyy-MM-dd HH:mm"));
        if (when.isValid() && when.secsTo(QDateTime::currentDateTime()) < 20 * 3600)
            return;
    }
    const QString key = m_services.installation_key ? m_services.installation_key() : QString();
    if (key.isEmpty())
        return;
    auto ok = std::make_shared<bool>(false);
    auto error = std::make_shared<QString>();
    auto upload = m_services.upload_backup;
    const QString passphrase = pass.value;
    const auto body = [ok, error, upload, key, passphrase] {
        try {
            upload(key, platform::machine_id(), passphrase, platform::machine_name());
            *ok = true;
        } catch (...) {
            *error = error_text(std::current_exception());
        }
    };
    // Bound to the thread, not to the window: a backup that ends after logout is still recorded.
    Database* db = &m_db;
    // The window may be gone when the upload ends, so every use of it goes through this guard,
    // while the database is reached directly.
    QPointer<BackgroundJobs> self(this);
    launch(body, nullptr, [db, ok, error, self] {
        if (!*ok && self && self->m_status) {
            // Not retried before the next window, so the failure stays visible until then.
            self->set_status(QStringLiteral("⚠ ") + _("Sauvegarde cloud échouée"));
            self->m_status->setToolTip(*error);
        }
        if (*ok) {
            // Written only after a success, in the format parsed before the upload. If the two
            // differed, the 20-hour check would never hold and each start would upload.
            const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
            try {
                db->execute(QStringLiteral("INSERT OR REPLACE INTO app_settings (key, value) "
                                           "VALUES ('pharmacy_backup_last_done', ?)"),
                            {stamp});
                db->log(QVariant(), QStringLiteral("auto_backup"), QStringLiteral("Cloud backup réussi ") + stamp);
            } catch (const AppError&) {
                // A journal that cannot be written never undoes a backup that succeeded.
            }
        }
        if (self)
            emit self->backup_finished(*ok);
    });
}

// ---- automatic synchronisation ----------------------------------------------------------

void BackgroundJobs::reload_auto_sync()
{
    // Created once and reused, so repeated calls never leave two timers ticking.
    if (!m_sync_timer) {
        m_sync_timer = new QTimer(this);
        connect(m_sync_timer, &QTimer::timeout, this, &BackgroundJobs::sync_tick);
    }
    // Stopped before the setting is read, so switching synchronisation off also ends a timer
    // already running.
    m_sync_timer->stop();
    if (m_settings.get_int(QStringLiteral("sync_auto_enabled"), 0) != 1) {
        set_status(QString());
        return;
    }
    // Stored values below 1 are raised to one minute, since a zero interval would fire
    // continuously. The default of 5 gives 300000 ms, and the first tick comes after a full
    // interval.
    const int minutes = qMax(1, m_settings.get_int(QStringLiteral("sync_auto_interval_min"), 5));
    m_sync_timer->start(minutes * 60000);
    set_status(_("⟳ Auto-sync /") + QString::number(minutes) + QStringLiteral("min"));
}

void BackgroundJobs::sync_tick()
{
    if (sync_running())
        return;
    // Read again at each tick, so a changed link applies without restarting the timer.
    const hq_link::Link link = hq_link::read(m_db);
    if (!link.problem.isEmpty() && link.token.isEmpty()) {
        set_status(QStringLiteral("⚠ ") + _("Jeton HQ illisible sur ce poste"));
        return;
    }
    if (!link.configured()) {
        set_status(_("⟳ HQ non configuré"));
        return;
    }
    std::shared_ptr<SyncClient> client;
    try {
        client = std::make_shared<SyncClient>(m_db, link.url, link.token, link.pharmacy_id);
    } catch (const AppError& e) {
        set_status(QStringLiteral("⚠ ") + e.message());
        return;
    }
    // Kept before the text is overwritten, so a tick that finds the database busy can put it back.
    const QString before = m_status ? m_status->text() : QString();
    set_status(_("⟳ Sync…"));

    struct Outcome {
        sync_client::PushStats push;
        sync_client::PullStats pull;
        QString error;
        bool busy = false; // a manual run or the administration tool had the database
    };
    auto outcome = std::make_shared<Outcome>();
    Database* db = &m_db;
    const auto body = [outcome, client, db] {
        // Declared outside the try block so the lock is held through both push and pull, and
        // released however the body ends.
        std::optional<sync_client::RunLock> lock;
        try {
            lock.emplace(db->db_path());
        } catch (const SyncError&) {
            outcome->busy = true;
            return;
        }
        try {
            outcome->push = client->push_pending();
            if (outcome->push.failed > 0) {
                // The push stopped on a failed batch: report it and leave the pull for later.
                outcome->error = client->last_error().value_or(QStringLiteral("Envoi vers HQ échoué."));
                return;
            }
            outcome->pull = client->pull_remote();
        } catch (...) {
            outcome->error = error_text(std::current_exception());
        }
    };
    const QVariant user_id = m_user.value(QStringLiteral("id"));
    // Bound to this object: after a logout the run still completes, but its text and journal entry
    // are dropped.
    m_sync = launch(body, this, [this, outcome, user_id, before] {
        QString text;
        if (outcome->busy) {
            // Another run is doing this tick's work: skipped like a tick during our own run.
            text = before;
        } else if (!outcome->error.isEmpty()) {
            // The label has little room and takes 40 characters of the error; the journal keeps
            // 200.
            text = QStringLiteral("⚠ Sync ") + now_hm() + QStringLiteral(": ") + outcome->error.left(40);
            try {
                m_db.log(user_id, QStringLiteral("AUTO_SYNC_FAIL"), outcome->error.left(200));
            } catch (const AppError&) {
            }
        } else {
            // With 3 rows sent and 12 applied at 14:05 the text is "✓ 14:05 ↑3 ↓12".
            text = QStringLiteral("✓ ") + now_hm() + QStringLiteral(" ↑") + QString::number(outcome->push.sent) +
                   QStringLiteral(" ↓") + QString::number(outcome->pull.applied);
        }
        set_status(text);
        emit sync_finished(text);
    });
}
