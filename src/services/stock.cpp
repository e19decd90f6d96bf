#include "services/stock.h"

#include "core/dates.h"
#include "database/database.h"

#include <algorithm>

namespace stock {

InsufficientStockError::InsufficientStockError(qint64 medicament_id, int requested)
    : AppError(QStringLiteral("Stock insuffisant pour le médicament ") + QString::number(medicament_id) +
               QStringLiteral(": demandé ") + QString::number(requested) + QStringLiteral(".")),
      m_medicament_id(medicament_id), m_requested(requested)
{
}

QVariantMap DispenseResult::to_map() const
{
    QVariantList lots;
    lots.reserve(from_lots.size());
    for (const LotTake& t : from_lots)
        lots.append(QVariant(QVariantList{t.lot_id, t.units}));
    return {{QStringLiteral("from_lots"), lots}, {QStringLiteral("from_legacy"), from_legacy}};
}

qint64 receive_lot(Database& db,
                   qint64 medicament_id,
                   int quantite,
                   double prix_achat,
                   const QString& date_expiration,
                   const QVariant& fournisseur_id,
                   const QVariant& facture_id,
                   const QString& remarques)
{
    if (quantite <= 0)
        return 0;
    // Lots are ordered by their expiry text; anything but an ISO date would be dispensed out of turn.
    if (!dates::is_iso_date(date_expiration))
        throw AppError(QStringLiteral("Date d'expiration invalide : « ") + date_expiration +
                       QStringLiteral(" » (attendu AAAA-MM-JJ)."));

    Transaction tx(db);
    const ExecResult lot = db.execute(
        QStringLiteral("INSERT INTO lots (medicament_id, quantite, prix_achat, date_expiration, fournisseur_id, "
                       "facture_id, remarques) VALUES (?, ?, ?, ?, ?, ?, ?)"),
        {medicament_id, quantite, prix_achat, date_expiration, fournisseur_id.isNull() ? QVariant() : fournisseur_id,
         facture_id.isNull() ? QVariant() : facture_id, remarques.isEmpty() ? QVariant() : QVariant(remarques)});
    db.execute(QStringLiteral("UPDATE medicaments SET quantite = quantite + ?, prix_achat = ? WHERE id = ?"),
               {quantite, prix_achat, medicament_id});
    tx.commit();
    return lot.lastrowid;
}

DispenseResult dispense(Database& db, qint64 medicament_id, int quantite)
{
    DispenseResult result;
    if (quantite <= 0)
        return result;

    Transaction tx(db);
    // The count is the authority: lower it first, so a refusal has written nothing at all.
    const ExecResult counted =
        db.execute(QStringLiteral("UPDATE medicaments SET quantite = quantite - ? WHERE id = ? AND quantite >= ?"),
                   {quantite, medicament_id, quantite});
    if (counted.rowcount == 0)
        throw InsufficientStockError(medicament_id, quantite);

    const Rows lots = db.fetchall(QStringLiteral("SELECT id, quantite FROM lots WHERE medicament_id = ? AND "
                                                 "quantite > 0 ORDER BY date_expiration ASC, id ASC"),
                                  {medicament_id});
    int remaining = quantite;
    for (const Row& lot : lots) {
        if (remaining <= 0)
            break;
        const qint64 lot_id = lot.value(0).toLongLong();
        const int take = std::min(remaining, lot.value(1).toInt());
        db.execute(QStringLiteral("UPDATE lots SET quantite = quantite - ? WHERE id = ?"), {take, lot_id});
        result.from_lots.append({lot_id, take});
        remaining -= take;
    }
    result.from_legacy = remaining;
    tx.commit();
    return result;
}

void restitute_to_lots(Database& db, qint64 medicament_id, int quantite)
{
    if (quantite <= 0)
        return;
    Transaction tx(db);
    db.execute(QStringLiteral("UPDATE lots SET quantite = quantite + ? WHERE id = "
                              "(SELECT MAX(id) FROM lots WHERE medicament_id = ?)"),
               {quantite, medicament_id});
    db.execute(QStringLiteral("UPDATE medicaments SET quantite = quantite + ? WHERE id = ?"),
               {quantite, medicament_id});
    tx.commit();
}

QList<QVariantMap> lots_for_medicament(Database& db, qint64 medicament_id)
{
    const Rows rows = db.fetchall(
        QStringLiteral("SELECT l.id, l.quantite, l.prix_achat, l.date_expiration, l.date_reception, l.remarques, "
                       "COALESCE(f.nom, '') AS fournisseur, COALESCE(ff.numero_facture, '') AS numero_facture "
                       "FROM lots l LEFT JOIN fournisseurs f ON f.id = l.fournisseur_id "
                       "LEFT JOIN factures_fournisseur ff ON ff.id = l.facture_id "
                       "WHERE l.medicament_id = ? ORDER BY l.date_expiration ASC, l.id ASC"),
        {medicament_id});
    QList<QVariantMap> out;
    out.reserve(rows.size());
    for (const Row& r : rows)
        out.append(r.toMap());
    return out;
}

} // namespace stock
