#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>
#include <optional>

class Database;

/// Promotions: a percentage or a fixed amount off one medicament's unit price, optionally
/// within a date window, switched on and off.
namespace promotions {

struct Kind {
    QString code;
    QString label;
};
/// The two kinds, in selector order.
inline const QList<Kind> KINDS = {
    {QStringLiteral("percent"), QStringLiteral("% (pourcentage)")},
    {QStringLiteral("fixed"), QStringLiteral("DA (montant fixe)")},
};

/// The discounted unit price and the reduction per unit.
struct PromoPrice {
    double price = 0;
    double reduction = 0;
};

/// SQL condition (on table alias `p`) for "in force on the day bound at both `?`".
/// Empty date texts count as no limit, like NULL.
QString in_force_condition();

/// The promotion in force on `day` (YYYY-MM-DD; the pharmacy's local today when empty) for the
/// medicament, the newest row winning: `id`, `kind`, `value`, `date_debut`, `date_fin`; or nothing.
std::optional<QVariantMap> active_promo(Database& db, qint64 medicament_id, const QString& day = QString());

/// Unit price after the promotion, rounded to the centime (halves away from zero); the reduction is
/// the undiscounted price minus that price. Percentages are capped at 100, fixed amounts at the price,
/// and a value <= 0 (or no promotion) leaves the price as it is.
PromoPrice apply_promo(double unit_price, const std::optional<QVariantMap>& promo);

} // namespace promotions
