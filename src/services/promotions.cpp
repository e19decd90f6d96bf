/*
 * Looks up the promotion row in force for a medicament on a given day and works out the unit price
 * it gives. The public SQL condition and the lookup share one date-window fragment, so both judge
 * the dates alike. The optional row from the lookup is what the price calculation takes, and that
 * step needs no database.
 */
#include "services/promotions.h"

#include "core/dates.h"
#include "core/money.h"
#include "database/database.h"

#include <algorithm>
#include <cmath>

namespace promotions {

namespace {

// Both bounds are inclusive and compared as text, so the day must be bound twice, in the ISO form
// whose text order is also date order.
QString in_force_dates()
{
    return QStringLiteral("(p.date_debut IS NULL OR p.date_debut = '' OR p.date_debut <= ?) "
                          "AND (p.date_fin IS NULL OR p.date_fin = '' OR p.date_fin >= ?)");
}

} // namespace

QString in_force_condition()
{
    return QStringLiteral("p.actif = 1 AND ") + in_force_dates();
}

std::optional<QVariantMap> active_promo(Database& db, qint64 medicament_id, const QString& day)
{
    const QString today = day.isEmpty() ? dates::local_today_iso() : day;
    // `+p.actif` keeps the planner on the medicament's index: on the flag's, it would read every
    // promotion switched on.
    static const QString sql = QStringLiteral("SELECT p.id, p.kind, p.value, p.date_debut, p.date_fin "
                                              "FROM promotions p WHERE p.medicament_id = ? AND +p.actif = 1 AND ") +
                               in_force_dates() + QStringLiteral(" ORDER BY p.id DESC LIMIT 1");
    const auto row = db.fetchone(sql, {medicament_id, today, today});
    if (!row)
        return std::nullopt;
    return row->toMap();
}

PromoPrice apply_promo(double unit_price, const std::optional<QVariantMap>& promo)
{
    if (!promo || promo->isEmpty())
        return {unit_price, 0.0};
    QString kind = promo->value(QStringLiteral("kind")).toString().trimmed();
    if (kind.isEmpty())
        kind = QStringLiteral("percent");
    const double v = promo->value(QStringLiteral("value")).toDouble();
    // The negated comparisons also catch NaN, which would pass a plain `v <= 0` test.
    if (!(v > 0) || !(unit_price > 0) || !std::isfinite(unit_price))
        return {unit_price, 0.0};

    // A price of 250 with a value of 20 gives 200 as a percentage and 230 otherwise: whatever kind
    // is not "percent" is taken as an amount.
    const double raw = kind == QLatin1String("percent") ? unit_price * (100.0 - std::min(v, 100.0)) / 100.0
                                                        : unit_price - std::min(v, unit_price);
    const double price = std::max(0.0, money::round_centime(raw));
    double reduction = unit_price - price;
    // Between two centime amounts the difference is a centime amount too; drop the binary noise.
    if (money::round_centime(unit_price) == unit_price)
        reduction = money::round_centime(reduction);
    return {price, reduction};
}

} // namespace promotions
