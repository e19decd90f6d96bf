/*
 * Checks the options, takes the key from the command line or standard input, hands both values to
 * installation::write() and prints the result with the key masked; the exit status is 2 for bad
 * usage and 1 when no key line can be read or the write fails.
 */
#include "admin/installation_cmd.h"

#include "core/errors.h"
#include "core/installation.h"

#include <QTextStream>
#include <cstdio>
#include <iostream>
#include <string>

namespace admin {

int run_set_installation(const QStringList& args)
{
    QTextStream out(stdout);
    QTextStream err(stderr);
    QString url;
    QString key;
    bool key_given = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (a == QLatin1String("--url") && i + 1 < args.size()) {
            url = args.at(++i);
        } else if (a == QLatin1String("--key") && i + 1 < args.size()) {
            key = args.at(++i);
            key_given = true;
        } else {
            err << "usage: apothix-admin set-installation --url <https://...> [--key <clé d'installation>]\n";
            return 2;
        }
    }
    if (url.isEmpty()) {
        err << "usage: apothix-admin set-installation --url <https://...> [--key <clé d'installation>]\n";
        return 2;
    }
    // Testing key_given rather than key.isEmpty() means an explicit empty --key does not wait on
    // standard input.
    if (!key_given) {
        std::string line;
        if (!std::getline(std::cin, line)) {
            err << "Aucune clé d'installation lue sur l'entrée standard.\n";
            return 1;
        }
        key = QString::fromUtf8(line.c_str());
    }
    try {
        installation::write(key, url);
    } catch (const AppError& e) {
        err << e.message() << "\n";
        return 1;
    }
    // Read back after the write, so the summary shows what is now in force; a 20-character key
    // prints as 16 stars and its last 4 characters.
    const QString k = installation::installation_key();
    out << "Service : " << installation::vendor_base_url() << "\n"
        << "Clé d'installation : " << QString(qMax<qsizetype>(0, k.size() - 4), QLatin1Char('*')) << k.right(4) << "\n"
        << "Fichier : " << installation::settings_file() << "\n";
    return 0;
}

} // namespace admin
