/*
 * Lists sales waiting for payment and takes them out of that state, either settled or cancelled.
 * Both exits rely on an UPDATE whose WHERE clause requires the pending status, and the number of
 * changed rows tells whether this workstation got there first. The status, the stock given back
 * and the journal line share one transaction, and an exception leaves before commit().
 */
#include "services/ventes_instance.h"

#include "core/money.h"
#include "database/database.h"
#include "services/stock.h"

namespace ventes_instance {

namespace {

// Tolerance of the settlement check: a total is covered up to one centime short.
constexpr double TOLERANCE = 0.01;

// Builds the error without throwing it, so that `throw` stays visible in settle() and cancel().
followup::RefusedError no_longer_pending(qint64 id)
{
    return followup::RefusedError(QStringLiteral("Vente modifiée"),
                                  QStringLiteral("La vente #%1 n'est plus en instance : elle a été réglée ou annulée "
                                                 "sur un autre poste. Rien n'a été enregistré."),
                                  {QString::number(id)});
}

} // namespace

// The order must follow the values of Mode: settle() uses the mode as an index here and stores the
// label found, so reordering one side alone would record the wrong payment mode.
const QStringList& mode_labels()
{
    static const QStringList labels = {QStringLiteral("Carte Chiffa"), QStringLiteral("Mixte (Chiffa + Espèces)"),
                                       QStringLiteral("Espèces")};
    return labels;
}

QList<QVariantMap> list_pending(Database& db, const QString& search)
{
    QString sql = QStringLiteral(
        "SELECT v.id, v.date_vente, c.nom AS patient, v.type_vente, v.total, "
        "(SELECT COUNT(*) FROM details_vente d WHERE d.vente_id = v.id) AS lignes, u.full_name AS vendeur "
        "FROM ventes v LEFT JOIN clients c ON c.id = v.client_id LEFT JOIN users u ON u.id = v.user_id "
        "WHERE v.statut = 'En instance'");
    QVariantList params;
    const QString s = search.trimmed();
    if (!s.isEmpty()) {
        // The id is compared as text, so "12" finds sales 12, 112 and 1203. A sale without a
        // client has a null name, which matches nothing, but it can still be found by its id.
        sql += QStringLiteral(" AND (c.nom LIKE ? ESCAPE '\\' OR CAST(v.id AS TEXT) LIKE ? ESCAPE '\\')");
        const QString like = followup::contains_pattern(s);
        params << like << like;
    }
    // The id separates sales with the same date, which keeps the order stable between refreshes.
    sql += QStringLiteral(" ORDER BY v.date_vente DESC, v.id DESC");
    QList<QVariantMap> out;
    for (const Row& r : db.fetchall(sql, params))
        out.append(r.toMap());
    return out;
}

QVariantMap read_pending(Database& db, qint64 vente_id)
{
    const auto r = db.fetchone(QStringLiteral("SELECT id, total, type_vente, mode_paiement FROM ventes "
                                              "WHERE id = ? AND statut = 'En instance'"),
                               {vente_id});
    return r ? r->toMap() : QVariantMap();
}

// Looks at the amounts alone, not at the chosen mode: 200 in cash and 800 by card give "Mixte",
// while the mixed mode with a card part of 0 gives "Comptoir".
QString settled_type(double cash, double chifa)
{
    if (chifa > 0)
        return cash > 0 ? QStringLiteral("Mixte") : QStringLiteral("Chiffa");
    return QStringLiteral("Comptoir");
}

// The amount is compared with the total inside the UPDATE, so a total changed since the dialog
// opened is still respected. For a total of 1000.00, a payment of 999.99 passes and 999.98 is
// refused; the added 1e-9 absorbs floating-point rounding at that limit.
Settlement settle(Database& db, const QVariant& user_id, qint64 vente_id, Mode mode, double cash, double chifa)
{
    // An enum can hold a value outside its named ones through a cast, so the range is checked
    // before the label is looked up.
    const int index = int(mode);
    if (index < 0 || index >= mode_labels().size())
        throw followup::RefusedError(QStringLiteral("Régler"), QStringLiteral("Mode de règlement inconnu."));
    followup::require_amount(cash, QStringLiteral("Régler"), QStringLiteral("Montant Espèces"));
    followup::require_amount(chifa, QStringLiteral("Régler"), QStringLiteral("Montant Carte Chifa"));
    // The mixed mode is not restricted here: either part may be 0.
    if ((mode == Mode::Carte && cash != 0) || (mode == Mode::Especes && chifa != 0))
        throw followup::RefusedError(QStringLiteral("Régler"),
                                     QStringLiteral("Le mode « %1 » n'accepte pas ce montant."),
                                     {mode_labels().at(index)});
    Settlement s{settled_type(cash, chifa), mode_labels().at(index), cash, chifa};

    Transaction tx(db);
    followup::require_user(db, user_id);
    // Only a row still pending changes: a stale list cannot settle a sale cancelled meanwhile.
    const ExecResult done = db.execute(
        QStringLiteral("UPDATE ventes SET statut = 'Validée', montant_paye = ?, montant_carte_sante = ?, "
                       "mode_paiement = ?, type_vente = ? WHERE id = ? AND statut = 'En instance' AND ? >= total - ?"),
        {cash, chifa, s.mode_paiement, s.type_vente, vente_id, cash + chifa + 1e-9, TOLERANCE});
    // No changed row means either that the sale is no longer pending or that the payment is too
    // small. Reading it again in the same transaction tells the two apart and gives the total for
    // the message.
    if (done.rowcount != 1) {
        const auto pending = read_pending(db, vente_id);
        if (pending.isEmpty())
            throw no_longer_pending(vente_id);
        throw followup::RefusedError(QStringLiteral("Montant insuffisant"),
                                     QStringLiteral("Le total est %1 DA — vous n'avez saisi que %2 DA."),
                                     {format_amount(pending.value(QStringLiteral("total")).toDouble()),
                                      format_amount(cash + chifa)});
    }
    db.log(user_id, QStringLiteral("VENTE_REGLEE"),
           QStringLiteral("#") + QString::number(vente_id) + QStringLiteral(" | cash=") + format_amount(cash) +
               QStringLiteral(" | chifa=") + format_amount(chifa));
    tx.commit();
    return s;
}

// Returns the number of units for display, adding up the quantities of the sale's lines; a sale
// without lines is still cancelled and gives 0.
int cancel(Database& db, const QVariant& user_id, qint64 vente_id)
{
    Transaction tx(db);
    followup::require_user(db, user_id);
    // The status changes first and only once: a second cancel (another workstation, or a retry after
    // an interruption) finds nothing to change and gives no stock back.
    const ExecResult done = db.execute(
        QStringLiteral("UPDATE ventes SET statut = 'Annulée' WHERE id = ? AND statut = 'En instance'"), {vente_id});
    if (done.rowcount != 1)
        throw no_longer_pending(vente_id);
    int units = 0;
    for (const Row& l : db.fetchall(
             QStringLiteral("SELECT medicament_id, quantite FROM details_vente WHERE vente_id = ? ORDER BY id"),
             {vente_id})) {
        // Works line by line, so a product present on two lines is given back twice, once for each
        // quantity.
        stock::restitute_to_lots(db, l.value(0).toLongLong(), l.value(1).toInt());
        // A negative quantity adds nothing to the total, so it cannot hide units counted from
        // other lines.
        units += std::max(0, l.value(1).toInt());
    }
    db.log(user_id, QStringLiteral("VENTE_ANNULEE"), QStringLiteral("#") + QString::number(vente_id));
    tx.commit();
    return units;
}

} // namespace ventes_instance
