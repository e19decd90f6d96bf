/*
 * Carries the program from start-up to exit. run() tidies the data folders, takes a shared lock on
 * the database, settles any interrupted restore, opens the database, makes sure an account exists,
 * then alternates between the sign-in dialog and the main window. The order matters: the lock
 * comes before anything touches the database files, and recovery comes before opening them. A
 * restart is only a flag raised while a window is open; sign_in_loop() leaves because of it and
 * run() starts the new process after closing the database.
 */
#include "ui/app.h"

#include "config.h"
#include "core/auth.h"
#include "core/backup.h"
#include "core/file_modes.h"
#include "core/i18n.h"
#include "core/instance_lock.h"
#include "core/settings.h"
#include "database/database.h"
#include "database/restore_files.h"
#include "ui/background_jobs.h"
#include "ui/pages/login.h"
#include "ui/prompter.h"
#include "ui/styles.h"

#include <QApplication>
#include <QProcess>
#include <QTimer>
#include <QIcon>
#include <QEventLoop>
#include <QFileInfo>
#include <QFont>
#include <QDateTime>

namespace entry {
namespace {

const QString FIRST_START_TITLE = QStringLiteral("Apothix — Première mise en service");

// Lives as long as the process: set by request_restart(), read when the main window closes and
// again at the end of run().
bool g_restart = false;

} // namespace

void prepare_application(QApplication& app)
{
    app.setApplicationName(QStringLiteral("Apothix"));
    app.setApplicationVersion(config::APP_VERSION);
    // Linux desktops use this name to match the windows with the installed desktop entry, and so
    // with its icon and grouping.
    QGuiApplication::setDesktopFileName(QStringLiteral("dz.apothix.Apothix"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/apothix-256.png")));
    QApplication::setStyle(QStringLiteral("Fusion"));
    ensure_emoji_font();
    QApplication::setFont(QFont(QStringLiteral("Segoe UI"), 14));
    // The database is not open yet, so this is the language i18n holds at this point; run()
    // applies the stored setting later.
    i18n::install_qt_translations(i18n::get_language());
}

// Returns null after showing the reason itself, so the caller only has to stop. An empty path is
// handed to Database as it is; `shown` is the resolved name used for the message and the file
// comparison.
std::unique_ptr<Database> open_database(const QString& path)
{
    const QString shown = path.isEmpty() ? config::db_path() : path;
    // What the files looked like before the attempt: the box says nothing was changed only when
    // that is what the disk shows.
    auto stamp = [&shown] {
        QStringList s;
        // The "-wal" file is watched as well because SQLite can write there first and leave the
        // main file untouched.
        for (const QString& suffix : {QString(), QStringLiteral("-wal")}) {
            const QFileInfo fi(shown + suffix);
            // Each entry is size@modification time, such as "40960@1700000000000", or "-" for an
            // absent file, so a file created or removed by the attempt shows up as a change too.
            s << (fi.exists() ? QString::number(fi.size()) + QLatin1Char('@') +
                                    QString::number(fi.lastModified().toMSecsSinceEpoch())
                              : QStringLiteral("-"));
        }
        return s;
    };
    const QStringList before = stamp();
    QString reason;
    try {
        return std::make_unique<Database>(path);
    } catch (const AppError& e) {
        reason = e.message();
    } catch (const std::exception& e) {
        reason = QString::fromLocal8Bit(e.what());
    }
    // Compared only once the failed constructor has finished, so whatever it wrote while opening
    // or cleaning up is included.
    const bool unchanged = stamp() == before;
    prompter::critical(nullptr, QStringLiteral("Apothix — Base de données"),
                       QStringLiteral("Impossible d'ouvrir la base de données :\n") + shown + QStringLiteral("\n\n") +
                           reason + QStringLiteral("\n\n") +
                           (unchanged ? QStringLiteral("Aucune donnée n'a été modifiée. ")
                                      : QStringLiteral("Le fichier de la base a été touché pendant la tentative "
                                                       "d'ouverture ; vérifiez-le avec « apothix-admin check ». ")) +
                           QStringLiteral("Corrigez le problème (ou fermez le programme qui utilise le fichier), "
                                          "puis relancez Apothix."));
    return nullptr;
}

// False means that the user gave up choosing the first password, and the program then ends. It is
// true whenever an account can be used to sign in or has just been created.
bool ensure_administrator(Database& db)
{
    // One account of whatever role is enough to go on: a missing administrator only produces a
    // warning, so that the other users can keep working.
    if (db.scalar(QStringLiteral("SELECT COUNT(*) FROM users")).toInt() > 0) {
        if (auth::needs_admin(db))
            prompter::warning(nullptr, QStringLiteral("Apothix — Administrateur"),
                              QStringLiteral("Aucun compte administrateur actif n'existe.\n\n"
                                             "Pour rétablir l'accès administrateur, lancez sur ce poste :\n"
                                             "    apothix-admin set-admin-password\n\n"
                                             "Les autres comptes peuvent se connecter normalement."));
        return true;
    }
    for (;;) {
        QString first;
        if (!prompter::get_text(nullptr, FIRST_START_TITLE,
                                QStringLiteral("Aucun compte n'existe encore.\nChoisissez le mot de passe du compte "
                                               "administrateur « admin » (au moins 8 caractères) :"),
                                first, true))
            return false;
        // Sign-in removes surrounding blanks, so the password is kept without them too.
        first = first.trimmed();
        // Counts code points rather than UTF-16 units, so an emoji outside the basic plane counts
        // once, not twice.
        if (first.toUcs4().size() < 8) {
            prompter::warning(nullptr, FIRST_START_TITLE,
                              QStringLiteral("Le mot de passe doit compter au moins 8 caractères."));
            continue;
        }
        QString second;
        if (!prompter::get_text(nullptr, FIRST_START_TITLE, QStringLiteral("Confirmez le mot de passe :"), second,
                                true))
            return false;
        // `first` is already trimmed, so the confirmation is trimmed as well; a stray space at the
        // end of one entry is not a mismatch.
        if (second.trimmed() != first) {
            prompter::warning(nullptr, FIRST_START_TITLE,
                              QStringLiteral("Les deux mots de passe ne correspondent pas. Recommencez."));
            continue;
        }
        try {
            auth::set_admin_password(db, first);
        } catch (const AppError& e) {
            prompter::critical(nullptr, FIRST_START_TITLE,
                               QStringLiteral("Le compte administrateur n'a pas pu être créé :\n") + e.message());
            // Starts again from the first prompt, as no account exists yet and nobody could sign
            // in.
            continue;
        }
        prompter::information(nullptr, FIRST_START_TITLE,
                              QStringLiteral("Le compte « admin » est créé. Connectez-vous avec ce mot de passe."));
        return true;
    }
}

// Each turn is one session: sign-in, main window, then either back to sign-in after a logout or
// out of the loop. The window belongs to the turn, so it is destroyed before the next dialog
// appears.
int sign_in_loop(Database& db, const PageBuilder& builder)
{
    // The loop decides when the program ends, not the closing of its last window.
    const bool quit_on_close = QApplication::quitOnLastWindowClosed();
    QApplication::setQuitOnLastWindowClosed(false);
    for (;;) {
        LoginWindow login(db);
        if (login.exec() != QDialog::Accepted)
            break;
        std::unique_ptr<PharmacieApp> window;
        try {
            window = std::make_unique<PharmacieApp>(db, login.user(), builder);
        } catch (const AppError& e) {
            // A page that cannot read its data leaves the user at the sign-in dialog, not a crash.
            prompter::critical(nullptr, QStringLiteral("Erreur"),
                               QStringLiteral("La fenêtre principale n'a pas pu s'ouvrir :\n") + e.message());
            continue;
        }
        // The main window is not a modal dialog with its own exec(), so a local event loop keeps
        // this function waiting until the window reports that it is closed.
        QEventLoop loop;
        QObject::connect(window.get(), &PharmacieApp::closed, &loop, &QEventLoop::quit);
        loop.exec();
        // A restart request wins over a logout; otherwise the sign-in dialog would come back and
        // hold up the relaunch.
        if (!window->logged_out() || g_restart)
            break;
    }
    // Puts back the value found on entry, so the application-wide setting does not outlive the
    // loop.
    QApplication::setQuitOnLastWindowClosed(quit_on_close);
    return 0;
}

void tidy_data_folders()
{
    // Owner-only folders and files (earlier versions left them readable by all), and no partial
    // copy left by a killed one.
    file_modes::secure_data_folders();
    backup::remove_stale_parts();
}

// True means the database may be opened: nothing was interrupted, or the restore has now been
// finished or undone. False means the user declined the choices offered, none was possible, or a
// step failed; run() then exits without opening anything.
bool recover_interrupted_restore(const QString& path)
{
    const QString target = QFileInfo(path.isEmpty() ? config::db_path() : path).absoluteFilePath();
    restore_files::remove_stale_partial(target);
    const restore_files::Leftovers left = restore_files::detect(target);
    if (!left.interrupted())
        return true;
    const QString title = QStringLiteral("Apothix — Restauration interrompue");
    const QString intro = QStringLiteral("Une restauration de sauvegarde a été interrompue avant la fin (arrêt du "
                                         "programme ou de l'ordinateur). Rien ne sera ouvert ni créé tant que vous "
                                         "n'avez pas choisi.\n\n");
    try {
        // The question appears only when finishing is possible, and answering "Non" falls through
        // to the offer to undo.
        if (left.can_finish() &&
            prompter::ask(nullptr, QMessageBox::Warning, title,
                          intro + QStringLiteral("La base restaurée est complète :\n") + left.staging +
                              QStringLiteral("\n\nTerminer la restauration maintenant ?\n(« Non » pour les autres "
                                             "choix.)"),
                          true)) {
            const QString kept = restore_files::finish(target);
            prompter::information(nullptr, title,
                                  QStringLiteral("La restauration est terminée.") +
                                      (kept.isEmpty() ? QString()
                                                      : QStringLiteral("\nLa base précédente est gardée sous :\n") +
                                                            kept));
            return true;
        }
        // The kept file is named only when the database itself is absent.
        if (left.can_undo() &&
            prompter::ask(nullptr, QMessageBox::Warning, title,
                          intro + QStringLiteral("Annuler la restauration et reprendre la base d'avant ?") +
                              (left.database_present ? QString() : QStringLiteral("\n") + left.kept),
                          false)) {
            restore_files::undo(target);
            prompter::information(nullptr, title,
                                  QStringLiteral("La restauration est annulée : la base d'avant est en place."));
            return true;
        }
    } catch (const AppError& e) {
        prompter::critical(nullptr, title, e.message() + QStringLiteral("\n\nAucun fichier n'a été supprimé."));
        return false;
    }
    // Reached when no choice was taken. The folder is shown so that the files can be dealt with by
    // hand, and the same questions come back at the next start if the files are still there.
    prompter::information(nullptr, title,
                          QStringLiteral("Aucun fichier n'a été modifié. Apothix va se fermer ; les fichiers se "
                                         "trouvent dans :\n") +
                              QFileInfo(target).absolutePath());
    return false;
}

void request_restart()
{
    // Raised before the windows close, because sign_in_loop() reads it as soon as the main window
    // reports that it is closed.
    g_restart = true;
    // Once the dialogs that asked have returned.
    QTimer::singleShot(0, [] {
        // The top-level widgets can include dialogs and popups; the cast keeps the main windows
        // only.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* window = qobject_cast<PharmacieApp*>(w))
                window->close();
    });
}

bool restart_requested()
{
    return g_restart;
}

// Needed when a requested restart is given up while the program goes on: with the flag still
// raised, the next logout would end the session loop and relaunch the program.
void forget_restart_request()
{
    g_restart = false;
}

// Returns the process exit code: 1 when start-up is blocked or fails, 0 after a normal session or
// when the first password prompt is cancelled.
int run()
{
    tidy_data_folders();
    // A restore by the administration tool holds the file exclusively while it replaces it.
    auto in_use = std::make_unique<DatabaseLock>(config::db_path(), DatabaseLock::Mode::Shared);
    // The lock is shared, so holding it here does not shut out other holders of the same mode; it
    // conflicts with the exclusive one.
    if (!in_use->held()) {
        prompter::critical(nullptr, QStringLiteral("Apothix"),
                           QStringLiteral("Une restauration de la base de données est en cours (outil "
                                          "d'administration). Relancez Apothix quand elle sera terminée."));
        return 1;
    }
    if (!recover_interrupted_restore())
        return 1;
    auto db = open_database();
    if (!db)
        return 1;
    try {
        const SettingsManager settings(*db);
        i18n::init_from_settings(&settings);
        if (!ensure_administrator(*db))
            return 0;
    } catch (const AppError& e) {
        prompter::critical(nullptr, QStringLiteral("Apothix"), e.message());
        return 1;
    }
    const int status = sign_in_loop(*db);
    // Jobs still running after the last window (an upload, a synchronisation) end before the database closes.
    JobThread::wait_for_all(60000);
    if (g_restart) {
        // The database closes first, then the lock that covers it is released, and only then does
        // the new process start, so it finds neither still held by this one.
        db.reset();
        in_use.reset();
        // The first argument is the program's own name, which startDetached() receives separately;
        // mid(1) passes on the rest unchanged.
        QProcess::startDetached(QCoreApplication::applicationFilePath(), QCoreApplication::arguments().mid(1));
    }
    return status;
}

} // namespace entry
