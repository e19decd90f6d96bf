/*
 * Works out what a sale earns and spends in loyalty points and moves the client's balance. The
 * calculations take the settings as a Rules value and touch no database; only client_balance and
 * apply_sale_points do. Earning goes by the net total and spending by the gross one, and
 * apply_sale_points takes the two point counts computed beforehand.
 */
#include "services/loyalty.h"

#include "core/settings.h"
#include "database/database.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace loyalty {

Rules read_rules(const SettingsManager& settings)
{
    Rules r;
    r.enabled = settings.get_int(QStringLiteral("loyalty_enabled"), 0) == 1;
    r.earn_da = settings.get_int(QStringLiteral("loyalty_earn_da"), 100);
    r.redeem_da = settings.get_int(QStringLiteral("loyalty_redeem_da"), 1);
    return r;
}

int earn_rate(int earn_da)
{
    return std::max(earn_da, 1);
}

int points_earned(double net_total, int earn_da)
{
    // Amounts are sums of unrounded doubles; the total earns by the centimes it shows.
    const double cents = std::round(net_total * 100.0);
    // Written as a negation so that NaN also earns nothing.
    if (!(cents > 0.0))
        return 0;
    // At a rate of 100, a net total of 250.00 is 25000 / 10000 = 2.5, so 2 points.
    const double points = std::floor(cents / (double(earn_rate(earn_da)) * 100.0));
    // Tested before the cast, because converting a double outside the range of int is undefined.
    if (points >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return int(points);
}

double redemption_value(int points, int redeem_da)
{
    return double(points) * double(redeem_da);
}

Discount discount_for(const Rules& rules, bool has_client, int balance, int points_requested, double gross_total)
{
    Discount d;
    d.points_field = std::max(points_requested, 0);
    if (!rules.enabled || !has_client || d.points_field == 0)
        return d;
    if (d.points_field > balance)
        d.points_field = std::max(balance, 0);
    // 500 points at 1 dinar against a gross total of 320 give a discount of 320, yet points_spent
    // is 500.
    d.discount = std::max(0.0, std::min(redemption_value(d.points_field, rules.redeem_da), gross_total));
    d.points_spent = d.discount > 0.0 ? d.points_field : 0;
    return d;
}

int points_for_sale(const Rules& rules, bool validated, bool has_client, double net_total)
{
    if (!validated || !has_client || !rules.enabled)
        return 0;
    return points_earned(net_total, rules.earn_da);
}

static bool empty_id(const QVariant& id)
{
    return id.isNull() || !id.isValid() || id.toString().isEmpty();
}

int client_balance(Database& db, const QVariant& client_id)
{
    if (empty_id(client_id))
        return 0;
    const auto row = db.fetchone(QStringLiteral("SELECT points_fidelite FROM clients WHERE id = ?"), {client_id});
    return row ? row->value(0).toInt() : 0;
}

void apply_sale_points(Database& db, const QVariant& user_id, const QVariant& client_id, int spent, int earned)
{
    if (empty_id(client_id) || (spent == 0 && earned == 0))
        return;
    Transaction tx(db);
    // The arithmetic is done in the UPDATE on the balance as it stands, and a NULL balance counts
    // as 0.
    db.execute(QStringLiteral("UPDATE clients SET points_fidelite = COALESCE(points_fidelite, 0) - ? + ? WHERE id = ?"),
               {spent, earned, client_id});
    db.log(user_id, QStringLiteral("FIDELITE"),
           QStringLiteral("client=") + client_id.toString() + QStringLiteral(" | -") + QString::number(spent) +
               QStringLiteral(" +") + QString::number(earned));
    tx.commit();
}

} // namespace loyalty
