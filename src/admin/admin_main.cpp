// apothix-admin: installation and maintenance commands for a workstation (no GUI).
#include "admin/demo.h"
#include "admin/installation_cmd.h"
#include "config.h"
#include "core/auth.h"
#include "core/errors.h"
#include "database/check.h"
#include "database/database.h"
#include "database/schema.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTextStream>
#include <cstdio>
#include <iostream>
#include <string>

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

int usage()
{
    err() << "usage: apothix-admin <command>\n"
             "  init                 create or upgrade the database and print a summary\n"
             "  set-admin-password   read a new administrator password from standard input\n"
             "  check                integrity, foreign keys and stock figures (exit 1 on a problem)\n"
             "  demo [--size tiny|small|typical|large] [--seed N] [--date YYYY-MM-DD]\n"
             "                       fill an empty database with a demonstration pharmacy\n"
             "  set-installation --url <https://...> [--key KEY]\n"
             "                       vendor service address and installation key (key from stdin without --key)\n"
             "  --version            print the version\n"
             "The base directory is $APOTHIX_HOME when set; otherwise ~/.local/share/Apothix for the\n"
             "installed program, or the directory of the program for a portable build.\n";
    err().flush();
    return 2;
}

int cmd_init()
{
    Database db;
    out() << "Base de données : " << db.db_path() << "\n";
    QStringList tables;
    for (const Row& r : db.fetchall(QStringLiteral(
             "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")))
        tables.append(r.value(0).toString());
    out() << "Tables : " << tables.size() << "\n";
    for (const QString& t : tables) {
        // Names come from the schema catalogue itself.
        const qlonglong n = db.scalar(QStringLiteral("SELECT COUNT(*) FROM \"") + t + QStringLiteral("\"")).toLongLong();
        out() << "  " << t.leftJustified(24) << " " << n << "\n";
    }
    const qlonglong pending = db.scalar(QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE sent_at IS NULL")).toLongLong();
    out() << "Modifications en attente d'envoi (sync_outbox) : " << pending << "\n";
    if (auth::needs_admin(db))
        out() << "Aucun administrateur actif : utilisez « apothix-admin set-admin-password ».\n";
    return 0;
}

int cmd_set_admin_password()
{
    std::string line;
    if (!std::getline(std::cin, line)) {
        err() << "Aucun mot de passe lu sur l'entrée standard.\n";
        return 1;
    }
    // Sign-in trims the typed password, so the stored one is trimmed the same way.
    const QString password = QString::fromUtf8(line.c_str()).trimmed();
    if (password.size() < 8) {
        err() << "Le mot de passe doit contenir au moins 8 caractères.\n";
        return 1;
    }
    Database db;
    const QString name = auth::set_admin_password(db, password);
    db.log(QVariant(), QStringLiteral("ADMIN_PASSWORD"),
           QStringLiteral("Mot de passe administrateur défini par l'outil d'administration (") + name +
               QStringLiteral(")"));
    out() << "Mot de passe de « " << name << " » enregistré.\n";
    return 0;
}

int cmd_check()
{
    Database db;
    const dbcheck::Report report = dbcheck::run(db);
    for (const QString& w : report.warnings)
        out() << "warning: " << w << "\n";
    for (const QString& p : report.problems)
        out() << "problem: " << p << "\n";
    if (report.ok())
        out() << "ok\n";
    return report.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage();
    const QString cmd = args.first();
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
        else if (cmd == QLatin1String("demo"))
            rc = demo::run_demo(args.mid(1));
        else if (cmd == QLatin1String("set-installation"))
            rc = admin::run_set_installation(args.mid(1));
        else
            rc = usage();
    } catch (const AppError& e) {
        err() << e.message() << "\n";
        rc = 1;
    }
    out().flush();
    err().flush();
    return rc;
}
