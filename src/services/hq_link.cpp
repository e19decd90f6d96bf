/*
 * Reads and stores the link to headquarters, whose parts live in two tables: the address in
 * pharmacies, the protected token and the branch id in app_settings. Reading reports an unreadable
 * token inside the result instead of throwing for it. Storing checks its input and protects the
 * token before it writes anything.
 */
#include "services/hq_link.h"

#include "core/secrets.h"
#include "database/database.h"
#include "net/http_client.h"
#include "services/sync_client.h"

namespace hq_link {

Link read(Database& db)
{
    Link link;
    const auto row = db.fetchone(QStringLiteral("SELECT sync_url, sync_token FROM pharmacies WHERE id = 1"));
    if (row)
        link.url = row->value(0).toString().trimmed();
    const secrets::Revealed token = secrets::read_setting(db, QString::fromLatin1(TOKEN_SETTING));
    // An unreadable protected token does not fall back to the shared row: the token stays empty,
    // so configured() is false and problem says why.
    if (token.usable())
        link.token = token.value;
    else if (token.unreadable())
        link.problem = QStringLiteral("Jeton HQ illisible sur ce poste. ") + token.problem;
    else if (row)
        link.token = row->value(1).toString().trimmed();
    // An absent, non-numeric, zero or negative value leaves the default of 1.
    bool ok = false;
    const qint64 id = db.scalar(QStringLiteral("SELECT value FROM app_settings WHERE key = ?"),
                                {QString::fromLatin1(PHARMACY_ID_SETTING)})
                          .toString()
                          .toLongLong(&ok);
    if (ok && id > 0)
        link.pharmacy_id = id;
    return link;
}

void store(Database& db, const QString& url, const QString& token)
{
    QString u = url.trimmed();
    while (u.endsWith(QLatin1Char('/')))
        u.chop(1);
    if (!u.isEmpty() && !net::HttpClient::is_allowed_url(u))
        throw SyncError(QStringLiteral("Adresse HQ invalide : https:// est requis (http seulement vers ce poste)."));
    // Protecting the token can throw, so it runs before the transaction opens.
    const QString protected_token = secrets::protect(token.trimmed());
    Transaction tx(db);
    // Only a real change touches the shared row: each write of it is a change to send.
    const QVariant stored_url = u.isEmpty() ? QVariant() : QVariant(u);
    // IS NOT treats null as a comparable value; with <> a null on either side would never match,
    // and a first address would not be stored over an empty one.
    db.execute(QStringLiteral("UPDATE pharmacies SET sync_url = ?, sync_token = NULL WHERE id = 1 AND "
                              "(sync_url IS NOT ? OR sync_token IS NOT NULL)"),
               {stored_url, stored_url});
    db.execute(QStringLiteral("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)"),
               {QString::fromLatin1(TOKEN_SETTING), protected_token});
    tx.commit();
}

void store_pharmacy_id(Database& db, qint64 pharmacy_id)
{
    if (pharmacy_id <= 0)
        throw SyncError(QStringLiteral("Identifiant de pharmacie invalide : entier positif attendu."));
    db.execute(QStringLiteral("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)"),
               {QString::fromLatin1(PHARMACY_ID_SETTING), QString::number(pharmacy_id)});
}

} // namespace hq_link
