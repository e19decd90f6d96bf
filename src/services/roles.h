#pragma once

#include "core/errors.h"

#include <QVariant>

class Database;

/// Role checks made where an action runs, so that a hidden page is not the only guard.
namespace roles {

/// Refusal of an action the acting user's role does not allow.
class AccessDeniedError : public AppError {
public:
    using AppError::AppError;
};

/// True when `user_id` names an active administrator account.
bool is_active_admin(Database& db, const QVariant& user_id);

/// Throws AccessDeniedError ("Action réservée aux administrateurs.") unless `user_id` names an
/// active administrator. Reads the account as stored now, not as it was at sign-in.
void require_admin(Database& db, const QVariant& user_id);

} // namespace roles
