#pragma once

#include "database/database.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>

namespace testsupport {

/// A sale row written directly, as the point of sale or a refund leaves it.
struct SaleRow {
    QString type_vente = QStringLiteral("Comptoir");
    double total = 0;
    double montant_paye = 0;
    double montant_carte_sante = 0;
    QString statut = QStringLiteral("Validée");
    QVariant shift_id;
    QVariant user_id = 1;
    QVariant client_id;
    QString date_vente; // empty: the database clock
    double remise_totale = 0;
};
qint64 insert_sale(Database& db, const SaleRow& row);
/// A sale row of the given type and amounts.
SaleRow sale_row(const QString& type, double total, double paid, double card = 0,
                 const QString& statut = QStringLiteral("Validée"));

/// Sales from compact text, one per item: "type total paid card [statut]" separated by blanks
/// ("Chiffa 120 30 90", "Retour -15 -15 0", "Comptoir 50 50 0 En instance").
void insert_sales(Database& db, const QStringList& items, const QVariant& shift_id, const QVariant& user_id = 1);

/// A second active account with the given role; returns its id.
qint64 add_user(Database& db, const QString& username, const QString& role = QStringLiteral("worker"));

/// Runs `work` on two threads released together; each result is "ok" or the French error text.
QStringList race(const std::function<void()>& work);

} // namespace testsupport
