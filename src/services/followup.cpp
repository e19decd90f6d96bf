/*
 * Supplies the guards and text conversions that the follow-up services call, keeping no state
 * between calls. Guards refuse by throwing RefusedError, whose template is filled once for the
 * exception message and again, translated, for display. The conversions prepare typed text for
 * queries and amounts for reading.
 */
#include "services/followup.h"

#include "config.h"
#include "core/i18n.h"
#include "core/money.h"
#include "database/database.h"

#include <cmath>

namespace followup {

// A placeholder without a matching argument is copied as it stands: with two arguments, "%3" stays
// "%3". One digit is read, so "%10" is %1 followed by "0".
QString fill(const QString& text, const QStringList& args)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'%' && i + 1 < text.size() && text.at(i + 1) >= u'1' && text.at(i + 1) <= u'9') {
            const int n = text.at(i + 1).unicode() - u'1';
            if (n < args.size()) {
                out += args.at(n);
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

QString RefusedError::shown() const
{
    QStringList args;
    args.reserve(m_args.size());
    for (const QString& a : m_args)
        args.append(_(a));
    return fill(_(m_text), args);
}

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
    // NaN compares false with both bounds, so without the isfinite test it would be accepted.
    if (!std::isfinite(amount) || amount < 0 || amount > MAX_AMOUNT)
        throw RefusedError(title, QStringLiteral("%1 : saisissez un montant entre 0 et %2 DA."),
                           {field, format_amount(MAX_AMOUNT)});
}

QString contains_pattern(const QString& text)
{
    // For example, "50%" becomes "%50\%%", and an empty text becomes "%%".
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
    // The zero test follows the rounding so that a tiny negative amount does not read "-0.00"; the
    // sign is added by hand to the formatted magnitude.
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
