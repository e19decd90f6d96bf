#pragma once

#include "core/errors.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>

class Database;
class SettingsManager;

/// The point-of-sale cart and the recording of a cart as a sale.
/// Amounts are rounded to the centime as they are computed; two amounts are compared with a
/// half-centime tolerance.
namespace sales {

inline constexpr double HALF_CENTIME = 0.005;

inline const QString STATUT_VALIDEE = QStringLiteral("Validée");
inline const QString STATUT_EN_INSTANCE = QStringLiteral("En instance");

/// One cart line; at most one per product.
struct CartLine {
    qint64 id = 0; // medicaments.id
    QString nom;
    int quantite = 0;
    double prix_vente = 0;      // unit price charged, after the promotion
    double prix_vente_orig = 0; // catalogue price when the line was created
    double remise_unitaire = 0; // prix_vente_orig - prix_vente
    double sous_total = 0;      // quantite x prix_vente, to the centime
    double prix_achat = 0;
    QVariant promo_id; // null without promotion

    void set_quantite(int q);
    /// The line as a name-to-value map with the keys above.
    QVariantMap to_map() const;
};

/// A product offered to the cart, with the stock read when it was listed or scanned.
struct ProductEntry {
    qint64 id = 0;
    QString nom;
    int quantite = 0;
    double prix_vente = 0;
};

/// The ordered cart lines and the figures computed from them.
class Cart {
public:
    const QList<CartLine>& lines() const { return m_lines; }
    bool isEmpty() const { return m_lines.isEmpty(); }
    int size() const { return int(m_lines.size()); }
    /// Row of the product's line, or -1.
    int index_of(qint64 product_id) const;
    QList<qint64> product_ids() const;

    void append(const CartLine& line) { m_lines.append(line); }
    /// Sets a line's quantity (at least 1) and recomputes its sub-total.
    void set_quantite(int row, int quantite);
    /// Removes the line at `row` (ignored when out of range).
    void remove(int row);
    void clear() { m_lines.clear(); }

    /// Sum of the sub-totals.
    double gross() const;
    /// Sum of the per-unit promotion reductions times the quantities.
    double promo_reduction() const;
    /// Sum over the lines of (price charged - purchase price) x quantity.
    double profit() const;
    QList<QVariantMap> to_maps() const;

private:
    QList<CartLine> m_lines;
};

/// True when `amount` reaches `due` within half a centime.
inline bool covers(double amount, double due)
{
    return amount >= due - HALF_CENTIME;
}

/// A new cart line for the product, priced with its promotion in force today.
CartLine make_line(Database& db, const ProductEntry& product, int quantite, double prix_achat);

/// Payment mode written for a sale type ("Espèces" for any unknown code).
QString payment_mode(const QString& type_vente);
/// French label of the third-party amount field for a sale type (untranslated).
QString third_party_label(const QString& type_vente);

/// The loyalty discount for a gross total, with the points it uses (the field capped at the
/// client's current balance).
struct LoyaltyDiscount {
    double discount = 0;
    int points = 0; // the points-to-use value after capping at the balance
    int spent = 0;  // points the sale spends: the whole field when the discount is above 0
    bool capped = false;
};
/// Zero unless loyalty is enabled, a client is given and points are asked for. Reads the client's
/// current balance (0 when the client is gone); the rules are those of the loyalty service.
LoyaltyDiscount loyalty_discount(
    Database& db, const SettingsManager& settings, const QVariant& client_id, int points_to_use, double gross);

/// What the page hands over to record a cart.
struct SaleInput {
    QList<CartLine> lines;
    QString statut = STATUT_VALIDEE;
    QString type_vente = QStringLiteral("Comptoir");
    double montant_paye = 0;  // amount-paid field
    double montant_tiers = 0; // third-party field
    QVariant client_id;
    QVariant ordonnance_id;
    QVariant user_id;
    int points_to_use = 0;
};

/// What was recorded.
struct SaleRecord {
    qint64 vente_id = 0;
    QString statut;
    QString type_vente;
    QString mode_paiement;
    double gross = 0;
    double loyalty_discount = 0;
    double total = 0; // net total
    double paid = 0;
    double tiers = 0;
    double change = 0;
    double profit = 0;
    double remise_totale = 0;
    int points_field = 0; // the points-to-use value after capping at the balance
    int points_utilises = 0;
    int points_gagnes = 0;
    QVariant shift_id;
};

/// A cart that cannot be recorded; nothing has been written. `title()` is the message box title.
class SaleError : public AppError {
public:
    enum class Kind { EmptyCart, InsufficientAmount, Stock, Invalid };
    SaleError(Kind kind, QString title, QString message, LoyaltyDiscount loyalty = {})
        : AppError(std::move(message)), m_kind(kind), m_title(std::move(title)), m_loyalty(loyalty)
    {
    }
    Kind kind() const noexcept { return m_kind; }
    const QString& title() const noexcept { return m_title; }
    /// The loyalty discount computed before the refusal (the page lowers its points field to it).
    const LoyaltyDiscount& loyalty() const noexcept { return m_loyalty; }

private:
    Kind m_kind;
    QString m_title;
    LoyaltyDiscount m_loyalty;
};

/// Records the cart: dispenses every line earliest expiry first, writes the sale with its open
/// shift, moves the client's points, writes the lines, applies the sale to its prescription and
/// journals it, all in one transaction. Throws SaleError (empty cart, amount short of the net
/// total, a line short of stock, or input out of range: an unknown status or sale type, a line
/// quantity outside 1..bounds::MAX_UNITS, a price or amount that is negative, not finite or past
/// its bound) with nothing written; DbError propagates after a full rollback.
SaleRecord record_sale(Database& db, const SettingsManager& settings, const SaleInput& input);

/// Applies a recorded sale's quantities to a prescription's delivered counts and status
/// (inside the caller's transaction).
void apply_sale_to_ordonnance(Database& db, const QVariant& ordonnance_id, const QList<CartLine>& lines);

/// A prescription as the point of sale loads it.
struct OrdonnanceLine {
    QVariant medicament_id;
    QString nom_medicament;
    int prescrite = 0;
    int delivree = 0;
};
struct Ordonnance {
    qint64 id = 0;
    QString statut;
    qint64 client_id = 0;
    QString patient;
    QList<OrdonnanceLine> lines;
};
/// The prescription with its patient's name and its lines in stored order; nothing when it is
/// missing or its patient row is.
std::optional<Ordonnance> read_ordonnance(Database& db, qint64 ordonnance_id);

/// A product read for the cart: id, name, stock, price and purchase price.
struct Product {
    ProductEntry entry;
    double prix_achat = 0;
};
std::optional<Product> read_product(Database& db, qint64 medicament_id);

} // namespace sales
