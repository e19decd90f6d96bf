// apothix-admin: installation and maintenance commands for a workstation (no GUI).
#include "admin/backup_cmd.h"
#include "admin/demo.h"
#include "admin/installation_cmd.h"
#include "admin/sync_cmd.h"
#include "admin/upromedic_cmd.h"
#include "config.h"
#include "core/auth.h"
#include "core/backup.h"
#include "core/file_modes.h"
#include "core/errors.h"
#include "database/check.h"
#include "database/database.h"
#include "database/restore_files.h"
#include "database/schema.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>
#include <QTextStream>
#include <cstdio>
#include <iostream>
#include <sqlite3.h>
#include <string>

namespace {

// The stream is created on the first call and lives until the process ends. It buffers what is
// written, so a command's report reaches the terminal at the flush in main(), and lines sent to
// out() and err() do not have to appear in the order they were written.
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

// The value returned is the exit status for a misused command line. main() starts from the same 2,
// while 1 stands for a command that ran and failed or found a problem.
int usage()
{
    err() << "usage: apothix-admin <command>\n"
             "  init                 create or upgrade the database and print a summary\n"
             "  set-admin-password   read a new administrator password from standard input\n"
             "  check                read-only: integrity, foreign keys, stock figures, the search index,\n"
             "                       and what an upgrade would change (exit 1 on a problem)\n"
             "  reindex              rebuild the catalogue's full-text search index\n"
             "  demo [--size tiny|small|typical|large] [--seed N] [--date YYYY-MM-DD]\n"
             "                       fill an empty database with a demonstration pharmacy\n"
             "  set-installation --url <https://...> [--key KEY]\n"
             "                       vendor service address and installation key (key from stdin without --key)\n"
             "  set-upromedic --url <https://.../v2> --user NAME\n"
             "                       distributor API address and master user (master password from stdin)\n"
             "  set-hq --url <https://...>\n"
             "                       headquarters address of this branch; the token is read from stdin\n"
             "  sync [--ping|--push|--pull|--full]\n"
             "                       synchronise with headquarters now (push then pull by default);\n"
             "                       --full first sends every shared row (joining a chain), resumable\n"
             "  prune-outbox [--days N] [--keep N]\n"
             "                       remove changes headquarters accepted over N days ago; a standalone\n"
             "                       installation keeps its newest N\n"
             "  backup --cloud | --file PATH\n"
             "                       encrypted backup with the stored passphrase, to the vendor service\n"
             "                       or to a file\n"
             "  restore --file PATH | --cloud ID\n"
             "                       put a backup in place of the database (passphrase from stdin;\n"
             "                       refused while Apothix runs on it)\n"
             "  --version            print the version\n"
             "The base directory is $APOTHIX_HOME when set; otherwise ~/.local/share/Apothix for the\n"
             "installed program, or the directory of the program for a portable build.\n";
    // When main() gets no command it returns this value directly and does not reach its own flush
    // at the end, so the text is pushed out here.
    err().flush();
    return 2;
}

// The first problems PRAGMA quick_check finds in an existing database file, read-only; empty when
// the file is sound, missing or empty (a first start).
QStringList damage_of(const QString& path)
{
    const QFileInfo info(path);
    // Nothing to probe on a first start: the empty list lets cmd_init() go on and create the
    // database. The test also keeps the read-only open away from a path with no file behind it.
    if (!info.isFile() || info.size() == 0)
        return {};
    // A read-only connection keeps the probe from upgrading a file whose condition is still
    // unknown.
    Database probe(path, Database::Mode::ReadOnly);
    QStringList found;
    // The argument 20 caps the number of problems reported. A sound file answers with the single
    // row "ok", which is filtered out below, so an empty list means no damage was found.
    for (const Row& row : probe.fetchall(QStringLiteral("PRAGMA quick_check(20)"))) {
        const QString line = row.value(0).toString();
        if (line != QLatin1String("ok"))
            found << line;
    }
    return found;
}

// The order matters: folders first, then leftovers of earlier backups, then the damage probe, and
// only then the writable open, which creates or upgrades the schema. Opening earlier would write
// to a file that the probe might still reject.
int cmd_init()
{
    file_modes::secure_data_folders();
    backup::remove_stale_parts();
    // A damaged file is neither upgraded nor summarised: writing to it could spread the damage.
    const QStringList damage = damage_of(config::db_path());
    if (!damage.isEmpty()) {
        err() << "La base de données est endommagée : " << config::db_path() << "\n";
        for (const QString& line : damage)
            err() << "  " << line << "\n";
        err() << "Rien n'a été modifié. Restaurez une sauvegarde (« apothix-admin restore ») ; "
                 "« apothix-admin check » donne le détail.\n";
        // Status 1 is returned before the writable Database below is constructed, which is what
        // makes the message above true.
        return 1;
    }
    Database db;
    out() << "Base de données : " << db.db_path() << "\n";
    QStringList tables;
    // The search index's own tables are listed apart.
    for (const Row& r : db.fetchall(QStringLiteral(
             "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
             "AND name NOT LIKE 'medicaments_fts%' ORDER BY name")))
        tables.append(r.value(0).toString());
    out() << "Tables : " << tables.size() << "\n";
    for (const QString& t : tables) {
        // Names come from the schema catalogue itself.
        const qlonglong n = db.scalar(QStringLiteral("SELECT COUNT(*) FROM \"") + t + QStringLiteral("\"")).toLongLong();
        // Padding to 24 columns lines the counts up; a longer table name is printed whole and
        // pushes its count to the right.
        out() << "  " << t.leftJustified(24) << " " << n << "\n";
    }
    // The index is a table of its own that may be absent, and counting rows in a missing table
    // would throw and end the summary.
    if (db.table_exists(QStringLiteral("medicaments_fts")))
        out() << "Index de recherche (medicaments_fts) : "
              << db.scalar(QStringLiteral("SELECT COUNT(*) FROM medicaments_fts")).toLongLong() << " produits\n";
    // A change stays in the outbox after it has been sent, so the waiting ones are recognised by
    // an empty sent_at and not by the size of the table.
    const qlonglong pending = db.scalar(QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE sent_at IS NULL")).toLongLong();
    out() << "Modifications en attente d'envoi (sync_outbox) : " << pending << "\n";
    if (auth::needs_admin(db))
        out() << "Aucun administrateur actif : utilisez « apothix-admin set-admin-password ».\n";
    return 0;
}

int cmd_set_admin_password()
{
    std::string line;
    // One line is read, so the password does not have to appear among the program's arguments.
    // getline fails when the input ends with nothing on it; an empty line is read successfully and
    // is refused by the length test.
    if (!std::getline(std::cin, line)) {
        err() << "Aucun mot de passe lu sur l'entrée standard.\n";
        return 1;
    }
    // Sign-in trims the typed password, so the stored one is trimmed the same way.
    const QString password = QString::fromUtf8(line.c_str()).trimmed();
    // The length is taken after trimming, so eight spaces count as zero characters and are
    // refused.
    if (password.size() < 8) {
        err() << "Le mot de passe doit contenir au moins 8 caractères.\n";
        return 1;
    }
    // The database is opened after the password was accepted, so a refused one leaves the file
    // alone.
    Database db;
    const QString name = auth::set_admin_password(db, password);
    // The null user records that no signed-in account did this. The entry names the account that
    // was changed and leaves the password out.
    db.log(QVariant(), QStringLiteral("ADMIN_PASSWORD"),
           QStringLiteral("Mot de passe administrateur défini par l'outil d'administration (") + name +
               QStringLiteral(")"));
    out() << "Mot de passe de « " << name << " » enregistré.\n";
    return 0;
}

// Checks run from the outside in: an unfinished restore, a missing file, a schema the program
// refuses, then the contents. An early failure ends the command, because the later checks would
// have no meaningful database to read.
int cmd_check()
{
    const QString path = config::db_path();
    // Half-way through a restore the file under this name is about to be replaced (or missing):
    // checking it would report on the wrong database.
    const restore_files::Leftovers left = restore_files::detect(QFileInfo(path).absoluteFilePath());
    if (left.interrupted()) {
        out() << "problem: une restauration de sauvegarde a été interrompue ("
              << (left.staging.isEmpty() ? left.kept : left.staging)
              << ") ; lancez Apothix pour la terminer ou l'annuler.\n";
        return 1;
    }
    // Tested before opening, so a wrong base directory gives a plain message instead of an error
    // from the read-only open.
    if (!QFileInfo(path).isFile()) {
        err() << "Base de données introuvable : " << path << "\n";
        return 1;
    }
    // Read-only: nothing is upgraded, repaired or created, so the report shows the file as it is.
    Database db(path, Database::Mode::ReadOnly);
    const schema::Inspection found = schema::inspect(db, schema::Scope::Full);
    // Neither kind can be examined with this program's own checks. refuse() is called for the
    // exception it throws, whose text becomes the problem line, and the status is 1 either way.
    if (found.kind == schema::FileKind::Foreign || found.kind == schema::FileKind::Newer) {
        try {
            schema::refuse(found, path);
        } catch (const schema::SchemaRefused& e) {
            out() << "problem: " << e.message() << "\n";
        }
        return 1;
    }
    for (const QString& c : found.changes)
        out() << "upgrade: " << c << "\n";
    // The general checks run on the read-only connection. The warnings found by the schema
    // inspection are put in front of theirs so that the report reads as one list.
    dbcheck::Report report = dbcheck::run(db);
    report.warnings = found.warnings + report.warnings;
    // FTS5's own check is an INSERT command: it runs on a connection of its own, rolled back.
    sqlite3* rw = database::open_unconfigured(path);
    try {
        report.problems += schema::search_index_problems(rw);
    } catch (...) {
        // rw is a raw handle with no owner, so it is closed by hand on the way out of an exception
        // as well as on the normal path below.
        sqlite3_close_v2(rw);
        throw;
    }
    sqlite3_close_v2(rw);
    for (const QString& w : report.warnings)
        out() << "warning: " << w << "\n";
    for (const QString& p : report.problems)
        out() << "problem: " << p << "\n";
    // The verdict is taken after the search index's problems were added, so a broken index also
    // withholds the "ok" and gives status 1.
    if (report.ok())
        out() << "ok\n";
    return report.ok() ? 0 : 1;
}

// Opening the database the normal way applies the upgrades first, so the index is rebuilt on the
// current schema. The count printed afterwards is read from the index itself.
int cmd_reindex()
{
    Database db;
    schema::rebuild_search_index(db);
    out() << "Index de recherche reconstruit : "
          << db.scalar(QStringLiteral("SELECT COUNT(*) FROM medicaments_fts")).toLongLong() << " produits.\n";
    return 0;
}

}  // namespace

// Each command hands back its exit status, or throws an AppError that becomes a message and status
// 1. The admin and demo functions receive the arguments after the command name, hence mid(1) a
// second time.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage();
    const QString cmd = args.first();
    // Answered before any command code runs, so the version can be printed without opening or
    // creating a database. This path returns early and therefore flushes for itself.
    if (cmd == QLatin1String("--version")) {
        out() << config::version_line() << "\n";
        out().flush();
        return 0;
    }
    int rc = 2;
    try {
        if (cmd == QLatin1String("init"))
            rc = cmd_init();
        else if (cmd == QLatin1String("set-admin-password"))
            rc = cmd_set_admin_password();
        else if (cmd == QLatin1String("check"))
            rc = cmd_check();
        else if (cmd == QLatin1String("reindex"))
            rc = cmd_reindex();
        else if (cmd == QLatin1String("demo"))
            rc = demo::run_demo(args.mid(1));
        else if (cmd == QLatin1String("set-installation"))
            rc = admin::run_set_installation(args.mid(1));
        else if (cmd == QLatin1String("set-upromedic"))
            rc = admin::run_set_upromedic(args.mid(1));
        else if (cmd == QLatin1String("set-hq"))
            rc = admin::run_set_hq(args.mid(1));
        else if (cmd == QLatin1String("sync"))
            rc = admin::run_sync(args.mid(1));
        else if (cmd == QLatin1String("prune-outbox"))
            rc = admin::run_prune_outbox(args.mid(1));
        else if (cmd == QLatin1String("backup"))
            rc = admin::run_backup(args.mid(1));
        else if (cmd == QLatin1String("restore"))
            rc = admin::run_restore(args.mid(1));
        else
            rc = usage();
    } catch (const AppError& e) {
        err() << e.message() << "\n";
        rc = 1;
    }
    // Both streams are flushed before the status is returned: the normal output first, then the
    // messages.
    out().flush();
    err().flush();
    return rc;
}
