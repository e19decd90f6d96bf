/*
 * Saves the address of a distributor API and its master credentials in the program's settings,
 * from the command line. The arguments are checked first, then the password is read from standard
 * input, and only then is the database opened, so a refused call leaves the settings as they were.
 * Exit status 2 means wrong usage; 1 means a refused address, a missing password or an AppError.
 */
#include "admin/upromedic_cmd.h"

#include "core/errors.h"
#include "core/secrets.h"
#include "database/database.h"
#include "net/http_client.h"
#include "services/upromedic_api.h"

#include <QTextStream>
#include <iostream>
#include <string>

namespace admin {

int run_set_upromedic(const QStringList& args)
{
    QTextStream out(stdout);
    QTextStream err(stderr);
    const char* usage = "usage: apothix-admin set-upromedic --url <https://.../v2> --user <utilisateur maître>\n"
                        "(le mot de passe maître est lu sur l'entrée standard)\n";
    QString url;
    QString user;
    // A flag given last, without its value, falls through to the usage error. A repeated flag
    // keeps its last value.
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (a == QLatin1String("--url") && i + 1 < args.size())
            url = args.at(++i).trimmed();
        else if (a == QLatin1String("--user") && i + 1 < args.size())
            user = args.at(++i).trimmed();
        else {
            err << usage;
            return 2;
        }
    }
    // "…/v2//" becomes "…/v2"; a value made only of slashes ends up empty and is refused just
    // below.
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    if (url.isEmpty() || user.isEmpty()) {
        err << usage;
        return 2;
    }
    if (!net::HttpClient::is_allowed_url(url)) {
        err << "Adresse refusée : https:// est requis (http seulement vers ce poste).\n";
        return 1;
    }
    std::string line;
    // getline drops the newline but, unlike the trimmed arguments, spaces around the password are
    // kept.
    if (!std::getline(std::cin, line) || line.empty()) {
        err << "Aucun mot de passe maître lu sur l'entrée standard.\n";
        return 1;
    }
    try {
        Database db;
        db.execute(QStringLiteral("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)"),
                   {QString::fromLatin1(upromedic::API_BASE), url});
        db.execute(QStringLiteral("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)"),
                   {QString::fromLatin1(upromedic::MASTER_USERNAME), user});
        secrets::store_setting(db, QString::fromLatin1(upromedic::MASTER_PASSWORD), QString::fromUtf8(line.c_str()));
    } catch (const AppError& e) {
        err << e.message() << "\n";
        return 1;
    }
    out << "API UPROMEDIC : " << url << "\n"
        << "Utilisateur maître : " << user << "\n"
        << "Mot de passe maître : enregistré protégé\n";
    return 0;
}

} // namespace admin
