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

/// Raised when the on-hand count cannot cover a dispensing; nothing has been changed.
class InsufficientStockError : public AppError {
public:
    InsufficientStockError(qint64 medicament_id, int requested);
    qint64 medicament_id() const noexcept { return m_medicament_id; }
    int requested() const noexcept { return m_requested; }

private:
    qint64 m_medicament_id;
    int m_requested;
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
/// Throws AppError for an expiry that is not YYYY-MM-DD, DbError for a missing product or supplier.
qint64 receive_lot(Database& db,
                   qint64 medicament_id,
                   int quantite,
                   double prix_achat,
                   const QString& date_expiration,
                   const QVariant& fournisseur_id = QVariant(),
                   const QVariant& facture_id = QVariant(),
                   const QString& remarques = QString());

/// Takes `quantite` units, earliest expiry first (older lot first on equal dates); units the lots
/// cannot cover come from legacy stock. The on-hand count alone decides availability.
/// Returns an empty result when `quantite` <= 0. Throws InsufficientStockError (nothing changed).
DispenseResult dispense(Database& db, qint64 medicament_id, int quantite);

/// Gives units back to the product's newest lot (highest id) and to its on-hand count; to the count
/// alone when the product has no lot. Does nothing when `quantite` <= 0.
void restitute_to_lots(Database& db, qint64 medicament_id, int quantite);

/// Every lot of the product, empty ones included, soonest expiry first then by id: `id`, `quantite`,
/// `prix_achat`, `date_expiration`, `date_reception`, `remarques`, `fournisseur` (supplier name or
/// empty), `numero_facture` (or empty).
QList<QVariantMap> lots_for_medicament(Database& db, qint64 medicament_id);

} // namespace stock
