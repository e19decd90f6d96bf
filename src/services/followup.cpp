#include "services/followup.h"

#include "config.h"
#include "core/money.h"
#include "database/database.h"

#include <cmath>

namespace followup {

QVariantMap require_user(Database& db, const QVariant& user_id)
{
    std::optional<Row> row;
    if (user_id.isValid() && !user_id.isNull())
        row = db.fetchone(QStringLiteral("SELECT * FROM users WHERE id = ? AND active = 1"), {user_id});
    if (!row)
        throw RefusedError(QStringLiteral("Accès refusé"), QStringLiteral("Utilisateur inconnu ou désactivé."));
    return row->toMap();
}

bool is_admin(const QVariantMap& user)
{
    return user.value(QStringLiteral("role")).toString() == config::ROLE_ADMIN;
}

void require_amount(double amount, const QString& title, const QString& field)
{
    if (!std::isfinite(amount) || amount < 0 || amount > MAX_AMOUNT)
        throw RefusedError(title, field + QStringLiteral(" : saisissez un montant entre 0 et ") +
                                      format_amount(MAX_AMOUNT) + QStringLiteral(" DA."));
}

QString contains_pattern(const QString& text)
{
    QString p = QStringLiteral("%");
    for (const QChar c : text) {
        if (c == u'%' || c == u'_' || c == u'\\')
            p += u'\\';
        p += c;
    }
    p += u'%';
    return p;
}

QString signed_amount(double amount)
{
    const double a = money::round_centime(amount);
    if (std::fabs(a) < 0.005)
        return QStringLiteral("+0.00");
    return (a > 0 ? QStringLiteral("+") : QStringLiteral("-")) + format_amount(std::fabs(a));
}

QVariant null_if_blank(const QString& text)
{
    const QString t = text.trimmed();
    return t.isEmpty() ? QVariant() : QVariant(t);
}

} // namespace followup
