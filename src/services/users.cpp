/*
 * Manages user accounts so that permission, name and last-administrator rules are checked against
 * the same database state the write goes to. A change runs its slow or purely textual checks
 * first, then opens a Transaction in which the actor's right and the target row are read afresh,
 * the row is written and a journal line is added. Refusals are thrown as exceptions, so commit()
 * is reached only when every step passed. Passwords are trimmed before they are hashed or
 * compared, which keeps creation, edition and verification consistent.
 */
#include "services/users.h"

#include "config.h"
#include "core/auth.h"
#include "database/database.h"
#include "services/roles.h"

namespace users {
namespace {

// The line and paragraph separators (U+2028, U+2029) have Unicode categories of their own, so the
// control category that catches tabs and newlines would miss them; they are compared by value.
bool has_control_characters(const QString& text)
{
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            return true;
    return false;
}

// Trimmed fields that passed validated(). The password can be empty only when an edit keeps the
// stored one.
struct Clean {
    QString username;
    QString full_name;
    QString role;
    QString password;
};

// Stops at the first problem, so the order of the tests decides which message the user sees.
// Trimming comes first: a 64-letter name with a trailing space is accepted.
Clean validated(const UserFields& f, bool password_required)
{
    Clean c{f.username.trimmed(), f.full_name.trimmed(), f.role.trimmed(), f.password.trimmed()};
    if (c.username.isEmpty() || c.full_name.isEmpty())
        throw UserError(QStringLiteral("Tous les champs obligatoires doivent être remplis."));
    if (c.username.size() > MAX_USERNAME_LENGTH)
        throw UserError(QStringLiteral("Le nom d'utilisateur ne peut pas dépasser %1 caractères.")
                            .arg(MAX_USERNAME_LENGTH));
    if (c.full_name.size() > MAX_FULL_NAME_LENGTH)
        throw UserError(QStringLiteral("Le nom complet ne peut pas dépasser %1 caractères.").arg(MAX_FULL_NAME_LENGTH));
    if (has_control_characters(c.username) || has_control_characters(c.full_name))
        throw UserError(QStringLiteral("Les noms ne peuvent pas contenir de retour à la ligne ni de caractère de "
                                       "contrôle."));
    // The comparison is exact and case-sensitive, so no other spelling of a role reaches the
    // table.
    if (c.role != config::ROLE_ADMIN && c.role != config::ROLE_WORKER)
        throw UserError(QStringLiteral("Rôle inconnu : choisissez « admin » ou « worker »."));
    // A password made only of blanks is empty after trimming, so on an edit it also means "keep
    // the stored one".
    if (c.password.isEmpty()) {
        if (password_required)
            throw UserError(QStringLiteral("Le mot de passe est obligatoire."));
    } else if (const QString problem = password_problem(c.password); !problem.isEmpty()) {
        throw UserError(problem);
    }
    return c;
}

// `except_id` lets an account keep its own name when edited; creation passes 0 to exclude nobody.
// Call it inside the write transaction, or another workstation could take the name between this
// test and the write.
void refuse_taken_name(Database& db, const QString& username, qint64 except_id)
{
    if (db.fetchone(QStringLiteral("SELECT 1 FROM users WHERE username = ? AND id <> ?"), {username, except_id}))
        throw UserError(QStringLiteral("Le nom d'utilisateur « %1 » est déjà utilisé par un autre compte.")
                            .arg(username));
}

struct Account {
    QString username;
    QString role;
    bool active = false;
    QString hash;
};

Account read_account(Database& db, qint64 user_id)
{
    const auto row = db.fetchone(
        QStringLiteral("SELECT username, role, active, password_hash FROM users WHERE id = ?"), {user_id});
    if (!row)
        throw UserError(QStringLiteral("Ce compte n'existe plus (supprimé depuis un autre poste ?)."));
    // Only a stored 1 counts as active, the same test as `active = 1` in keep_one_admin(); the two
    // must stay in step.
    return {(*row)[0].toString(), (*row)[1].toString(), (*row)[2].toLongLong() == 1, (*row)[3].toString()};
}

/// Throws when `user_id` is the only active administrator.
void keep_one_admin(Database& db, qint64 user_id, const Account& account)
{
    // An account that is not an active administrator is not part of the count, so losing it
    // changes nothing.
    if (account.role != config::ROLE_ADMIN || !account.active)
        return;
    // With two active administrators, removing the first finds 1 other and passes; removing the
    // second then finds 0 and is refused.
    const qint64 others = db.scalar(QStringLiteral("SELECT COUNT(*) FROM users WHERE role = ? AND active = 1 AND "
                                                   "id <> ?"),
                                    {config::ROLE_ADMIN, user_id})
                              .toLongLong();
    if (others == 0)
        throw UserError(QStringLiteral("« %1 » est le dernier administrateur actif : personne ne pourrait plus "
                                       "administrer la pharmacie. Donnez d'abord le rôle « admin » à un autre "
                                       "compte actif.")
                            .arg(account.username));
}

} // namespace

// Expects text already trimmed: surrounding blanks would otherwise count towards the minimum
// length.
QString password_problem(const QString& trimmed_password)
{
    if (trimmed_password.size() < MIN_PASSWORD_LENGTH)
        return QStringLiteral("Mot de passe trop court (min %1 caractères).").arg(MIN_PASSWORD_LENGTH);
    // The upper limit is in UTF-8 bytes, not characters: 40 times "é" is only 40 characters but 80
    // bytes, and is refused.
    if (trimmed_password.toUtf8().size() > MAX_PASSWORD_BYTES)
        return QStringLiteral("Mot de passe trop long (%1 octets au plus).").arg(MAX_PASSWORD_BYTES);
    if (trimmed_password.contains(QChar(0)))
        return QStringLiteral("Le mot de passe contient un caractère interdit.");
    return {};
}

// The password hash is left out of the SELECT, so it never reaches the callers.
QList<QVariantMap> list_users(Database& db)
{
    QList<QVariantMap> out;
    for (const Row& r : db.fetchall(
             QStringLiteral("SELECT id, username, full_name, role, active, created_at FROM users ORDER BY id")))
        out.append(r.toMap());
    return out;
}

// The right is checked twice: first to refuse early, before any hashing, then under the lock,
// because the actor may have been demoted or switched off in between.
qint64 create_user(Database& db, const QVariant& actor_id, const UserFields& fields)
{
    roles::require_admin(db, actor_id);
    const Clean c = validated(fields, true);
    // Hashing takes a quarter of a second: done before the write lock is taken.
    const QString hash = auth::hash_password(c.password);
    Transaction tx(db);
    roles::require_admin(db, actor_id);
    refuse_taken_name(db, c.username, 0);
    const qint64 id = db.execute(QStringLiteral("INSERT INTO users (username, password_hash, full_name, role, active) "
                                                "VALUES (?, ?, ?, ?, 1)"),
                                 {c.username, hash, c.full_name, c.role})
                          .lastrowid;
    db.log(actor_id, QStringLiteral("ADD_USER"), QStringLiteral("Utilisateur créé: ") + c.username);
    tx.commit();
    return id;
}

void update_user(Database& db, const QVariant& actor_id, qint64 user_id, const UserFields& fields)
{
    roles::require_admin(db, actor_id);
    const Clean c = validated(fields, false);
    // An empty hash is the marker for "password unchanged" and selects the shorter UPDATE below.
    const QString hash = c.password.isEmpty() ? QString() : auth::hash_password(c.password);
    Transaction tx(db);
    roles::require_admin(db, actor_id);
    const Account before = read_account(db, user_id);
    // Only an edit that leaves the account without the administrator role can reduce the number of
    // administrators; `before` holds the role as stored now, not as the form showed it.
    if (c.role != config::ROLE_ADMIN)
        keep_one_admin(db, user_id, before);
    refuse_taken_name(db, c.username, user_id);
    if (hash.isEmpty())
        db.execute(QStringLiteral("UPDATE users SET username = ?, full_name = ?, role = ? WHERE id = ?"),
                   {c.username, c.full_name, c.role, user_id});
    else
        db.execute(QStringLiteral("UPDATE users SET username = ?, full_name = ?, role = ?, password_hash = ? "
                                  "WHERE id = ?"),
                   {c.username, c.full_name, c.role, hash, user_id});
    db.log(actor_id, QStringLiteral("MOD_USER"), QStringLiteral("Utilisateur modifié: ") + c.username);
    tx.commit();
}

// Flips the state read inside the transaction, not the one on the caller's screen; if another
// workstation has just switched the account off, this call switches it on again. The returned
// value tells which way it went.
bool toggle_active(Database& db, const QVariant& actor_id, qint64 user_id)
{
    Transaction tx(db);
    roles::require_admin(db, actor_id);
    const Account before = read_account(db, user_id);
    if (before.active)
        keep_one_admin(db, user_id, before);
    const bool now_active = !before.active;
    db.execute(QStringLiteral("UPDATE users SET active = ? WHERE id = ?"), {now_active ? 1 : 0, user_id});
    db.log(actor_id, QStringLiteral("TOGGLE_USER"),
           QStringLiteral("Utilisateur ") + before.username +
               (now_active ? QStringLiteral(" activé") : QStringLiteral(" désactivé")));
    tx.commit();
    return now_active;
}

// Two paths: changing another account needs an active administrator, changing one's own needs the
// current password instead. An administrator changing their own password takes the second path
// too.
void change_password(Database& db,
                     const QVariant& actor_id,
                     qint64 user_id,
                     const QString& new_password,
                     const QString& current_password)
{
    const bool own = actor_id.toLongLong() == user_id;
    if (!own)
        roles::require_admin(db, actor_id);
    const QString password = new_password.trimmed();
    if (const QString problem = password_problem(password); !problem.isEmpty())
        throw UserError(problem);
    if (own) {
        const Account me = read_account(db, user_id);
        if (!me.active)
            throw roles::AccessDeniedError(QStringLiteral("Ce compte est désactivé."));
        // The given password is trimmed because the stored hash was made from trimmed text.
        if (!auth::verify_password(current_password.trimmed(), me.hash))
            throw UserError(QStringLiteral("Le mot de passe actuel est incorrect."));
    }
    // Verification and hashing both happen before the transaction, so their cost does not hold up
    // other writers.
    const QString hash = auth::hash_password(password);
    Transaction tx(db);
    if (!own)
        roles::require_admin(db, actor_id);
    // Called for its exception only: if the account was deleted during the hashing, the UPDATE
    // would match no row and the journal would still record a change.
    read_account(db, user_id);
    db.execute(QStringLiteral("UPDATE users SET password_hash = ? WHERE id = ?"), {hash, user_id});
    db.log(actor_id, QStringLiteral("CHG_PWD"), QStringLiteral("Mot de passe changé pour user #") +
                                                   QString::number(user_id));
    tx.commit();
}

} // namespace users
