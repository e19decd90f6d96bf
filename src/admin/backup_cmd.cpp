/*
 * Backs up the pharmacy's database in encrypted form and puts such a backup back, as two commands
 * that return an exit status: 0 for success, 1 for a failure, 2 for wrong arguments. Both check
 * their arguments first and then the installation key, before they touch a database. The backup
 * takes its passphrase from the stored settings, while the restore reads it from standard input
 * and holds an exclusive lock on the target during the whole replacement. The cloud_backup service
 * does the encryption and transfer and reports through progress(), which writes to standard error
 * so that standard output carries the result.
 */
#include "admin/backup_cmd.h"

#include "config.h"
#include "core/errors.h"
#include "core/installation.h"
#include "core/instance_lock.h"
#include "core/secrets.h"
#include "database/database.h"
#include "platform/machine_identity.h"
#include "services/cloud_backup.h"

#include <QDateTime>
#include <QFileInfo>
#include <QTextStream>
#include <cmath>
#include <iostream>
#include <string>

namespace admin {
namespace {

QTextStream& out()
{
    static QTextStream s(stdout);
    return s;
}

QTextStream& err()
{
    static QTextStream s(stderr);
    return s;
}

// Flushed line by line, because a backup can take long and the text would otherwise stay in the
// buffer until the command ends.
void progress(const QString& text)
{
    err() << text << "\n";
    err().flush();
}

// An empty return means the explanation was already printed, so callers just return 1.
QString installation_key_or_explain()
{
    const QString key = installation::installation_key();
    if (key.isEmpty())
        err() << "Clé d'installation absente : lancez d'abord « apothix-admin set-installation ».\n";
    return key;
}

// Rounds to the nearest kilobyte: 1536 bytes give 1.5 and are shown as 2, and 400 bytes are shown
// as 0.
qint64 kb(qint64 bytes)
{
    return std::llround(double(bytes) / 1024.0);
}

} // namespace

int run_backup(const QStringList& args)
{
    // The argument count is part of the test, so extra words after a valid option lead to the
    // usage text instead of being ignored. An empty path is refused the same way.
    const bool cloud = args.size() == 1 && args.at(0) == QLatin1String("--cloud");
    const bool file = args.size() == 2 && args.at(0) == QLatin1String("--file") && !args.at(1).isEmpty();
    if (!cloud && !file) {
        err() << "usage: apothix-admin backup --cloud | --file <chemin>\n";
        return 2;
    }
    const QString key = installation_key_or_explain();
    if (key.isEmpty())
        return 1;
    Database db;
    const secrets::Revealed pass = secrets::read_setting(db, QStringLiteral("pharmacy_backup_passphrase"));
    // A stored passphrase that cannot be read is told apart from a missing one, since the second
    // message would wrongly ask the user to define it.
    if (pass.unreadable()) {
        err() << pass.problem << "\n";
        return 1;
    }
    // Converting to UCS-4 counts code points; QString::size() would count a character outside the
    // basic plane as two.
    if (pass.value.toUcs4().size() < 8) {
        err() << "Aucune phrase de chiffrement enregistrée (au moins 8 caractères) : définissez-la dans "
                 "Paramètres → Sauvegarde Cloud.\n";
        return 1;
    }
    try {
        if (file) {
            const qint64 size = cloud_backup::save_backup_file(key, pass.value, args.at(1), db.db_path(), progress);
            out() << "Sauvegarde chiffrée écrite : " << QFileInfo(args.at(1)).absoluteFilePath() << " (" << size
                  << " octets)\n";
            return 0;
        }
        const QVariantMap r =
            cloud_backup::upload_backup(key, platform::machine_id(), pass.value, db.db_path(), QString(), progress);
        // The date is stored after the upload returned, so a failed upload leaves the date of the
        // last good one. A backup to a file does not change it.
        const QString now = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
        db.execute(QStringLiteral("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('pharmacy_backup_last_done', ?)"),
                   {now});
        out() << "Sauvegarde #" << r.value(QStringLiteral("id")).toString() << " envoyée — "
              << kb(r.value(QStringLiteral("size_bytes")).toLongLong()) << " KB chiffrés (SHA256 "
              << r.value(QStringLiteral("sha256")).toString().left(16) << "...)\n";
        return 0;
    } catch (const AppError& e) {
        err() << e.message() << "\n";
        return 1;
    } catch (const std::exception& e) {
        err() << "Erreur inattendue: " << QString::fromUtf8(e.what()) << "\n";
        return 1;
    }
}

int run_restore(const QStringList& args)
{
    bool id_ok = false;
    const bool file = args.size() == 2 && args.at(0) == QLatin1String("--file") && !args.at(1).isEmpty();
    const qint64 id = args.size() == 2 && args.at(0) == QLatin1String("--cloud") ? args.at(1).toLongLong(&id_ok) : 0;
    // toLongLong() gives 0 and clears id_ok for text such as "abc". A number must also be
    // positive, so "0" and "-3" end in the usage text too.
    if (!file && !(id_ok && id > 0)) {
        err() << "usage: apothix-admin restore --file <chemin> | --cloud <id>   (phrase sur l'entrée standard)\n";
        return 2;
    }
    const QString key = installation_key_or_explain();
    if (key.isEmpty())
        return 1;
    std::string line;
    // The phrase is read after the arguments and the key were accepted, so the command does not
    // wait for input it could not use.
    if (!std::getline(std::cin, line)) {
        err() << "Aucune phrase de chiffrement lue sur l'entrée standard.\n";
        return 1;
    }
    // Only the line ending goes: the phrase is used exactly as it was typed when it was saved.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const QString passphrase = QString::fromUtf8(line.c_str());
    const QString target = config::db_path();
    // Held until the restore ended, so that the program cannot start on a half-replaced file.
    DatabaseLock lock(target, DatabaseLock::Mode::Exclusive);
    // The lock is tested before the service is called, so nothing has been replaced when the
    // command refuses.
    if (!lock.held()) {
        err() << "Apothix est ouvert sur cette base de données (" << target
              << ") : fermez-le sur ce poste avant de restaurer.\n";
        return 1;
    }
    try {
        const QVariantMap r = file ? cloud_backup::restore_backup_file(args.at(1), key, passphrase, target, progress)
                                   : cloud_backup::restore(id, key, passphrase, target, progress);
        out() << "Base restaurée (" << r.value(QStringLiteral("restored_size")).toLongLong() << " octets) : " << target
              << "\n";
        // Present when the former database was set aside; the user needs the path to get back to
        // it.
        const QString kept = r.value(QStringLiteral("previous_db_kept_at")).toString();
        if (!kept.isEmpty())
            out() << "Ancienne base gardée : " << kept << "\n";
        return 0;
    } catch (const AppError& e) {
        err() << e.message() << "\n";
        return 1;
    } catch (const std::exception& e) {
        err() << "Erreur inattendue: " << QString::fromUtf8(e.what()) << "\n";
        return 1;
    }
}

} // namespace admin
