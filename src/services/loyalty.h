#pragma once

#include <QVariant>

class Database;
class SettingsManager;

/// Loyalty points: the rules the point of sale applies and the client balance they move.
namespace loyalty {

/// The three loyalty settings as the point of sale reads them.
struct Rules {
    bool enabled = false; // `loyalty_enabled` reads as the integer 1
    int earn_da = 100;    // `loyalty_earn_da`: dinars of net sale per point earned
    int redeem_da = 1;    // `loyalty_redeem_da`: dinars of discount per point spent
};

/// Reads `loyalty_enabled`, `loyalty_earn_da` and `loyalty_redeem_da` (defaults 0, 100, 1).
Rules read_rules(const SettingsManager& settings);

/// The divisor used for earning: `earn_da`, at least 1 (a rate of 0 or less earns per dinar).
int earn_rate(int earn_da);

/// Whole points a net total earns: the total in whole centimes divided by the rate, rounded
/// down; 0 for a total of 0 or less. A total that falls a hair short of a multiple only through
/// floating-point sums (99.99999999999999 for three lines making 100.00) earns the point it shows.
int points_earned(double net_total, int earn_da);

/// Dinars that a number of points buys: points × `redeem_da`.
double redemption_value(int points, int redeem_da);

/// The loyalty discount of a cart.
struct Discount {
    int points_field = 0;  // the points-to-use value after lowering it to the balance
    int points_spent = 0;  // points the sale spends: the whole field when the discount is above 0, else 0
    double discount = 0.0; // min(points × redeem_da, gross total), never negative
};

/// Discount for a gross total. Nothing is spent when loyalty is off, no client is active
/// (`has_client` false) or no points are asked for. Points asked above `balance` are lowered
/// to it; the discount is capped at the gross total while the points spent stay the whole field.
Discount discount_for(const Rules& rules, bool has_client, int balance, int points_requested, double gross_total);

/// Points earned by a recorded sale: 0 unless it is validated, has a client and loyalty is on.
int points_for_sale(const Rules& rules, bool validated, bool has_client, double net_total);

/// Current `points_fidelite` of a client; 0 when the client id is empty or the row is gone.
int client_balance(Database& db, const QVariant& client_id);

/// Moves a client's balance for a recorded sale: one update (balance − spent + earned) and a
/// "FIDELITE" journal row "client=<id> | -<spent> +<earned>". Does nothing when both are 0 or the
/// client id is empty. Runs inside the caller's transaction when one is open; throws DbError.
void apply_sale_points(Database& db, const QVariant& user_id, const QVariant& client_id, int spent, int earned);

} // namespace loyalty
