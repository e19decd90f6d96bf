#include "services/stock.h"

#include "config.h"
#include "core/bounds.h"
#include "core/money.h"
#include "core/dates.h"
#include "database/database.h"

#include <algorithm>

namespace stock {

namespace {

// True for a real calendar date written YYYY-MM-DD: date() gives it back unchanged. The modifier
// makes date() normalise (on its own it passes "2025-02-30" through as it stands).
QString dated(const QString& col)
{
    return QStringLiteral("date(") + col + QStringLiteral(", '+0 days') IS ") + col;
}

// A lot is expired when its expiry is a real date before today,
// which `today` names as a parameter. `IS` rather than `=`: date() of a malformed text is NULL,
// and NULL must read as "not expired". `lot` is the lots table's alias ("" for none).
QString expired(const QString& lot, const QString& today)
{
    const QString col = lot.isEmpty() ? QStringLiteral("date_expiration") : lot + QStringLiteral(".date_expiration");
    return QStringLiteral("(") + col + QStringLiteral(" < ") + today + QStringLiteral(" AND ") + dated(col) +
           QStringLiteral(")");
}

QString units(int n, const char* one, const char* many)
{
    // French takes the singular for 0 and 1.
    return QString::number(n) + QLatin1Char(' ') + QString::fromUtf8(n > 1 ? many : one);
}

} // namespace

QString shortage_text(int sellable, int expired)
{
    return QStringLiteral("Stock insuffisant : ") + units(sellable, "unité disponible", "unités disponibles") +
           QStringLiteral(", ") + units(expired, "périmée", "périmées");
}

InsufficientStockError::InsufficientStockError(qint64 medicament_id, int requested, int sellable, int expired)
    : AppError(expired > 0 ? shortage_text(sellable, expired)
                           : QStringLiteral("Stock insuffisant pour le médicament ") + QString::number(medicament_id) +
                                 QStringLiteral(": demandé ") + QString::number(requested) + QStringLiteral(".")),
      m_medicament_id(medicament_id), m_requested(requested), m_sellable(sellable), m_expired(expired)
{
}

QString InsufficientStockError::expiry_detail() const
{
    return m_expired > 0 ? shortage_text(m_sellable, m_expired) : QString();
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
    if (quantite > bounds::MAX_UNITS)
        throw AppError(QStringLiteral("Quantité invalide : au plus ") + QString::number(bounds::MAX_UNITS) +
                       QStringLiteral(" unités par lot."));
    if (!bounds::finite_in(prix_achat, 0, bounds::MAX_UNIT_PRICE))
        throw AppError(QStringLiteral("Prix d'achat invalide : saisissez un prix entre 0 et ") +
                       format_amount(bounds::MAX_UNIT_PRICE) + QStringLiteral(" DA."));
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
    // The count stays within range (an overflowing count would read back negative).
    const ExecResult counted =
        db.execute(QStringLiteral("UPDATE medicaments SET quantite = quantite + ?1, prix_achat = ?2 WHERE id = ?3 "
                                  "AND quantite + ?1 <= ?4"),
                   {quantite, prix_achat, medicament_id, bounds::MAX_UNITS});
    if (counted.rowcount == 0)
        throw AppError(QStringLiteral("Stock trop élevé : le produit dépasserait ") +
                       QString::number(bounds::MAX_UNITS) + QStringLiteral(" unités."));
    tx.commit();
    return lot.lastrowid;
}

DispenseResult dispense(Database& db, qint64 medicament_id, int quantite)
{
    DispenseResult result;
    if (quantite <= 0)
        return result;

    const QString today = dates::local_today_iso();
    Transaction tx(db);
    // The count less the expired units is the authority: lower the count first, so a refusal has
    // written nothing at all.
    const ExecResult counted = db.execute(
        QStringLiteral("UPDATE medicaments SET quantite = quantite - ?1 WHERE id = ?2 AND quantite - "
                       "(SELECT COALESCE(SUM(quantite), 0) FROM lots WHERE medicament_id = ?2 AND quantite > 0 AND ") +
            expired(QString(), QStringLiteral("?3")) + QStringLiteral(") >= ?1"),
        {quantite, medicament_id, today});
    if (counted.rowcount == 0) {
        const Availability a = availability(db, medicament_id);
        throw InsufficientStockError(medicament_id, quantite, a.sellable, a.expired);
    }

    // Dated lots first, soonest expiry first; lots without a valid expiry after them, oldest first.
    const Rows lots = db.fetchall(
        QStringLiteral("SELECT id, quantite, ") + dated(QStringLiteral("date_expiration")) +
            QStringLiteral(" AS dated FROM lots "
                       "WHERE medicament_id = ? AND quantite > 0 AND NOT ") +
            expired(QString(), QStringLiteral("?")) +
            QStringLiteral(" ORDER BY dated DESC, CASE WHEN dated THEN date_expiration END, id"),
        {medicament_id, today});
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

Availability availability(Database& db, qint64 medicament_id)
{
    const auto r = db.fetchone(
        QStringLiteral("SELECT quantite, (SELECT COALESCE(SUM(quantite), 0) FROM lots WHERE medicament_id = ?1 "
                       "AND quantite > 0 AND ") +
            expired(QString(), QStringLiteral("?2")) + QStringLiteral(") FROM medicaments WHERE id = ?1"),
        {medicament_id, dates::local_today_iso()});
    Availability a;
    if (!r)
        return a;
    a.on_hand = r->value(0).toInt();
    a.expired = r->value(1).toInt();
    a.sellable = std::max(0, a.on_hand - a.expired);
    return a;
}

QString sellable_sql()
{
    return QStringLiteral("(m.quantite - COALESCE((SELECT SUM(l.quantite) FROM lots l WHERE l.medicament_id = m.id "
                          "AND l.quantite > 0 AND ") +
           expired(QStringLiteral("l"), QStringLiteral("?")) + QStringLiteral("), 0))");
}

QString expired_units_sql()
{
    return QStringLiteral("(SELECT medicament_id, SUM(quantite) AS n FROM lots WHERE quantite > 0 AND ") +
           expired(QString(), QStringLiteral("?")) + QStringLiteral(" GROUP BY medicament_id)");
}

namespace {

QList<ExpiredLot> read_expired(Database& db, const QString& today)
{
    const Rows rows = db.fetchall(
        QStringLiteral("SELECT l.id, l.medicament_id, m.nom, l.quantite, l.date_expiration FROM lots l "
                       "JOIN medicaments m ON m.id = l.medicament_id WHERE l.quantite > 0 AND ") +
            expired(QStringLiteral("l"), QStringLiteral("?")) + QStringLiteral(" ORDER BY m.nom, l.date_expiration, l.id"),
        {today});
    QList<ExpiredLot> out;
    out.reserve(rows.size());
    for (const Row& r : rows)
        out.append({r.value(0).toLongLong(), r.value(1).toLongLong(), r.value(2).toString(), r.value(3).toInt(),
                    r.value(4).toString()});
    return out;
}

} // namespace

QList<ExpiredLot> expired_lots(Database& db)
{
    return read_expired(db, dates::local_today_iso());
}

QList<ExpiredLot> write_off_expired(Database& db, const QVariant& user_id)
{
    Transaction tx(db);
    const auto user = db.fetchone(QStringLiteral("SELECT role, active FROM users WHERE id = ?"), {user_id});
    if (!user || user->value(0).toString() != config::ROLE_ADMIN || user->value(1).toInt() != 1)
        throw AppError(QStringLiteral("Seul un administrateur peut retirer les lots périmés du stock."));
    const QList<ExpiredLot> lots = read_expired(db, dates::local_today_iso());
    for (const ExpiredLot& lot : lots) {
        db.execute(QStringLiteral("UPDATE lots SET quantite = 0 WHERE id = ?"), {lot.lot_id});
        db.execute(QStringLiteral("UPDATE medicaments SET quantite = MAX(0, quantite - ?) WHERE id = ?"),
                   {lot.quantite, lot.medicament_id});
        db.log(user_id, QStringLiteral("RETRAIT_PERIME"),
               QStringLiteral("Lot #") + QString::number(lot.lot_id) + QStringLiteral(" | ") + lot.nom +
                   QStringLiteral(" | ") + QString::number(lot.quantite) + QStringLiteral(" unité(s) | périmé le ") +
                   lot.date_expiration);
    }
    tx.commit();
    return lots;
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
