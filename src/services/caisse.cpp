#include "services/caisse.h"

#include "database/database.h"

namespace caisse {

std::optional<QVariantMap> current_shift(Database& db, const QVariant& user_id)
{
    if (user_id.isNull() || !user_id.isValid())
        return std::nullopt;
    const auto row = db.fetchone(QStringLiteral("SELECT * FROM caisse_shifts WHERE user_id = ? AND statut = 'Ouvert' "
                                                "ORDER BY id DESC LIMIT 1"),
                                 {user_id});
    if (!row)
        return std::nullopt;
    return row->toMap();
}

} // namespace caisse
