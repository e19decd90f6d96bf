#pragma once

#include <QVariant>
#include <QVariantMap>
#include <optional>

class Database;

/// Cash shifts: a cashier's working period at the drawer.
namespace caisse {

/// The user's open shift (`statut` "Ouvert"; the highest id when several are open) as a whole
/// `caisse_shifts` row, or nothing. A plain look-up: writes nothing.
std::optional<QVariantMap> current_shift(Database& db, const QVariant& user_id);

} // namespace caisse
