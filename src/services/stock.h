#pragma once

#include "core/errors.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

class Database;

/// Stock held by delivery lot, kept in step with the on-hand count `medicaments.quantite`.
/// Every call is one transaction; called inside a caller's Transaction it joins it as a savepoint.
namespace stock {

/// A lot is expired when its expiry, a real YYYY-MM-DD date, is before the pharmacy's local today.
/// Lots with an empty or malformed expiry are never counted as expired (they are dispensed last).

/// What a product holds: the on-hand count, the units in expired lots and what may be sold.
struct Availability {
    int on_hand = 0;
    int expired = 0;
    int sellable = 0; ///< on_hand - expired, never below 0
};

/// "Stock insuffisant : 3 unités disponibles, 5 périmées".
QString shortage_text(int sellable, int expired);

/// Raised when the sellable units cannot cover a dispensing; nothing has been changed.
class InsufficientStockError : public AppError {
public:
    InsufficientStockError(qint64 medicament_id, int requested, int sellable = 0, int expired = 0);
    qint64 medicament_id() const noexcept { return m_medicament_id; }
    int requested() const noexcept { return m_requested; }
    int sellable() const noexcept { return m_sellable; }
    int expired() const noexcept { return m_expired; }
    /// The message to add to a refusal that names the product: the expired units when there are
    /// some (shortage_text), else empty.
    QString expiry_detail() const;

private:
    qint64 m_medicament_id;
    int m_requested;
    int m_sellable;
    int m_expired;
};

/// Units taken from one lot.
struct LotTake {
    qint64 lot_id = 0;
    int units = 0;
    bool operator==(const LotTake&) const = default;
};

/// What a dispensing took: lots in the order taken, then units held outside any lot.
struct DispenseResult {
    QList<LotTake> from_lots;
    int from_legacy = 0;
    /// {"from_lots": [[lot_id, units], ...], "from_legacy": n}
    QVariantMap to_map() const;
};

/// Creates a lot, adds its units to the on-hand count and makes its price the product's purchase price.
/// Returns the new lot id, or 0 (nothing written) when `quantite` <= 0.
/// `fournisseur_id` / `facture_id` null and `remarques` empty mean none.
/// Throws AppError (nothing written) for an expiry that is not YYYY-MM-DD, more than
/// bounds::MAX_UNITS units, a price that is not finite or outside 0..bounds::MAX_UNIT_PRICE, or a
/// count that would pass bounds::MAX_UNITS; DbError for a missing product or supplier.
qint64 receive_lot(Database& db,
                   qint64 medicament_id,
                   int quantite,
                   double prix_achat,
                   const QString& date_expiration,
                   const QVariant& fournisseur_id = QVariant(),
                   const QVariant& facture_id = QVariant(),
                   const QString& remarques = QString());

/// Takes `quantite` units, earliest expiry first (older lot first on equal dates), never from an
/// expired lot; lots without a valid expiry come after the dated ones, and units the lots cannot
/// cover come from legacy stock. Availability is the on-hand count minus the expired lots' units.
/// Returns an empty result when `quantite` <= 0. Throws InsufficientStockError (nothing changed).
DispenseResult dispense(Database& db, qint64 medicament_id, int quantite);

/// The product's on-hand count, expired units and sellable units (all 0 for a missing product).
Availability availability(Database& db, qint64 medicament_id);

/// SQL expression of a product's sellable units for a query over `medicaments` aliased `m`, with
/// one parameter: today's local date (dates::local_today_iso()).
QString sellable_sql();

/// SQL of a table of (`medicament_id`, `n`): the units in each product's expired lots, for products
/// that have some; one parameter, today's local date.
QString expired_units_sql();

/// One expired lot still holding units.
struct ExpiredLot {
    qint64 lot_id = 0;
    qint64 medicament_id = 0;
    QString nom;
    int quantite = 0;
    QString date_expiration;
};
/// Every expired lot with units left, by product name, then expiry, then lot id.
QList<ExpiredLot> expired_lots(Database& db);

/// Writes every expired lot off in one transaction: the lot goes to 0, the product's count drops by
/// its units (not below 0) and one RETRAIT_PERIME journal row per lot names the lot, the product, the units
/// and the expiry. Returns the lots written off. Throws AppError unless `user_id` is an active
/// administrator (nothing written), DbError after a full rollback.
QList<ExpiredLot> write_off_expired(Database& db, const QVariant& user_id);

/// Gives units back to the product's newest lot (highest id, whatever its expiry) and to its on-hand
/// count; to the count alone when the product has no lot. Does nothing when `quantite` <= 0.
void restitute_to_lots(Database& db, qint64 medicament_id, int quantite);

/// Every lot of the product, empty ones included, soonest expiry first then by id: `id`, `quantite`,
/// `prix_achat`, `date_expiration`, `date_reception`, `remarques`, `fournisseur` (supplier name or
/// empty), `numero_facture` (or empty).
QList<QVariantMap> lots_for_medicament(Database& db, qint64 medicament_id);

} // namespace stock
