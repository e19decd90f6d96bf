#pragma once

#include <QString>

class Database;

/// The headquarters link of this branch: the address in the `pharmacies` row 1 (`sync_url`,
/// which travels with that row), the token protected at rest in `app_settings`
/// (`sync_hq_token`), never in the shared row, whose `sync_token` stays empty.
namespace hq_link {

/// The `app_settings` key holding the protected token.
inline constexpr char TOKEN_SETTING[] = "sync_hq_token";
/// The `app_settings` key holding the id headquarters gave this branch (1 when absent).
inline constexpr char PHARMACY_ID_SETTING[] = "sync_pharmacy_id";

struct Link {
    QString url;
    QString token;
    /// French explanation when a token is stored but cannot be read here (copied database).
    QString problem;
    /// The id this branch has in the chain, sent as X-Pharmacy-Id.
    qint64 pharmacy_id = 1;
    bool configured() const { return !url.isEmpty() && !token.isEmpty(); }
};

/// The link as configured. A token left in `pharmacies.sync_token` by an earlier version
/// is still read when no protected one exists.
Link read(Database& db);

/// Stores the address (empty = none) in pharmacy 1 and the token protected; clears any
/// token left in the shared row. Throws SyncError for an address that is not https (http
/// only to this computer), secrets::SecretError or DbError; nothing is written on failure.
void store(Database& db, const QString& url, const QString& token);

/// Stores the branch's id in the chain (headquarters' `add-branch` prints it); throws
/// SyncError when it is not positive.
void store_pharmacy_id(Database& db, qint64 pharmacy_id);

} // namespace hq_link
