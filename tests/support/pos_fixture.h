#pragma once

#include "database/database.h"
#include "services/sales.h"

#include <QString>
#include <QVariant>

namespace testsupport {

/// A catalogue product with `stock` units held in one lot (none when `stock` is 0).
qint64 add_product(Database& db,
                   const QString& nom,
                   double prix_vente,
                   double prix_achat = 0,
                   int stock = 10,
                   const QString& code_barre = QString());

/// A cart line for the product at its catalogue price (no promotion).
sales::CartLine line_for(Database& db, qint64 medicament_id, int quantite);

/// A client with a points balance.
qint64 add_client(Database& db, const QString& nom, int points = 0);

/// On-hand count and the sum of the product's lots.
struct StockFigures {
    int on_hand = 0;
    int in_lots = 0;
};
StockFigures stock_of(Database& db, qint64 medicament_id);

/// Number of rows in a table.
int count_rows(Database& db, const QString& table, const QString& where = QString(), const QVariantList& params = {});

} // namespace testsupport
