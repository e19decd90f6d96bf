/*
 * Looks up the acting user's role and active flag in the users table, and turns a failed check
 * into an exception that stops the caller.
 */
#include "services/roles.h"

#include "config.h"
#include "database/database.h"

namespace roles {

bool is_active_admin(Database& db, const QVariant& user_id)
{
    bool ok = false;
    const qint64 id = user_id.toLongLong(&ok);
    // Null, non-numeric, zero and negative ids are refused without a query.
    if (!ok || id <= 0)
        return false;
    const auto row = db.fetchone(QStringLiteral("SELECT role, active FROM users WHERE id = ?"), {id});
    // An unknown id yields no row and counts as not an administrator.
    return row && (*row)[0].toString() == config::ROLE_ADMIN && (*row)[1].toLongLong() == 1;
}

void require_admin(Database& db, const QVariant& user_id)
{
    if (!is_active_admin(db, user_id))
        throw AccessDeniedError(QStringLiteral("Action réservée aux administrateurs."));
}

} // namespace roles
