#pragma once

#include "core/errors.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

class Database;

/// User accounts: creation, edition, activation and passwords. Every call checks that the acting
/// user (`actor_id`) may do it and never lets the last active administrator go.
namespace users {

inline constexpr int MIN_PASSWORD_LENGTH = 4;
inline constexpr int MAX_USERNAME_LENGTH = 64;
inline constexpr int MAX_FULL_NAME_LENGTH = 120;
/// bcrypt reads at most 72 bytes; a longer password would be silently cut.
inline constexpr int MAX_PASSWORD_BYTES = 72;

/// A refused account change; the message is the French text to show.
class UserError : public AppError {
public:
    using AppError::AppError;
};

struct UserFields {
    QString username;
    QString full_name;
    QString role;
    QString password; ///< empty when editing keeps the stored hash
};

/// Every account ordered by id: `id`, `username`, `full_name`, `role`, `active`, `created_at`.
QList<QVariantMap> list_users(Database& db);

/// Creates an active account; returns its id. Throws UserError for a missing or too long name,
/// an unknown role, a missing, short or too long password or a name already taken, and
/// roles::AccessDeniedError when the actor is not an active administrator.
qint64 create_user(Database& db, const QVariant& actor_id, const UserFields& fields);

/// Updates name, full name and role (and the hash when a password is given). Refuses to take
/// the administrator role from the last active administrator.
void update_user(Database& db, const QVariant& actor_id, qint64 user_id, const UserFields& fields);

/// Switches an account on or off; returns the new state. Refuses to switch off the last active
/// administrator.
bool toggle_active(Database& db, const QVariant& actor_id, qint64 user_id);

/// Replaces a password. Administrators change anybody's; a user changing their own password must
/// give the current one (`current_password`), which is checked against the stored hash.
void change_password(Database& db,
                     const QVariant& actor_id,
                     qint64 user_id,
                     const QString& new_password,
                     const QString& current_password = QString());

/// The trimmed password's problem in French, or empty when it is acceptable.
QString password_problem(const QString& trimmed_password);

} // namespace users
