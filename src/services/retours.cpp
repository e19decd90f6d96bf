/*
 * Computes what a sale still has to refund and records refunds against it. A refund never edits
 * the original sale: it adds a second sale row, linked by vente_origine_id, whose lines carry
 * negative quantities. sale_lines() reads those negative lines back to learn what was already
 * returned, so each recorded refund lowers what the next one may take. refund() calls sale_lines()
 * again after opening its transaction and checks every request against that fresh result before
 * its first write.
 */
#include "services/retours.h"

#include "core/money.h"
#include "database/database.h"
#include "services/caisse.h"
#include "services/stock.h"

#include <QHash>

namespace retours {

using money::round_centime;

QList<QVariantMap> list_refundable(Database& db, const QString& search, int limit)
{
    // "+v.statut" keeps the planner off the status index (nearly every row is validated): walking
    // the date index backwards stops after `limit` rows.
    QString sql = QStringLiteral(
        "SELECT v.id, v.date_vente, c.nom AS patient, v.type_vente, v.total, v.statut, u.full_name AS vendeur, "
        "(SELECT COUNT(*) FROM ventes r WHERE r.vente_origine_id = v.id) AS nb_retours "
        "FROM ventes v LEFT JOIN clients c ON c.id = v.client_id LEFT JOIN users u ON u.id = v.user_id "
        "WHERE +v.statut = 'Validée' AND +v.type_vente <> 'Retour'");
    QVariantList params;
    const QString s = search.trimmed();
    if (!s.isEmpty()) {
        // The id is compared as text, so "12" finds sales 12, 120 and 312. A sale without a client
        // has a null name and can be found by its id only. ESCAPE makes a wildcard preceded by a
        // backslash in the pattern match literally.
        sql += QStringLiteral(" AND (CAST(v.id AS TEXT) LIKE ? ESCAPE '\\' OR c.nom LIKE ? ESCAPE '\\')");
        const QString like = followup::contains_pattern(s);
        params << like << like;
    }
    // The id settles the order of sales that share a date, so the cut made by LIMIT stays stable.
    sql += QStringLiteral(" ORDER BY v.date_vente DESC, v.id DESC LIMIT ?");
    // SQLite reads a negative LIMIT as no limit at all; the clamp turns it into an empty list.
    params << std::max(0, limit);
    QList<QVariantMap> out;
    for (const Row& r : db.fetchall(sql, params))
        out.append(r.toMap());
    return out;
}

QVariantMap read_sale(Database& db, qint64 vente_id)
{
    const auto r = db.fetchone(QStringLiteral("SELECT v.*, c.nom AS patient FROM ventes v "
                                              "LEFT JOIN clients c ON c.id = v.client_id WHERE v.id = ?"),
                               {vente_id});
    return r ? r->toMap() : QVariantMap();
}

QList<SaleLine> sale_lines(Database& db, qint64 vente_id)
{
    // Units already refunded per product, used up line by line in the second loop.
    QHash<qint64, int> refunded;
    // Refund lines hold negative quantities, so the negated total is a positive count: refunds of
    // -1 and -3 give 4. Only validated refund rows count.
    for (const Row& r : db.fetchall(QStringLiteral("SELECT d.medicament_id, -TOTAL(d.quantite) FROM details_vente d "
                                                   "JOIN ventes r ON r.id = d.vente_id "
                                                   "WHERE r.vente_origine_id = ? AND r.statut = 'Validée' "
                                                   "GROUP BY d.medicament_id"),
                                    {vente_id}))
        refunded.insert(r.value(0).toLongLong(), std::max(0, r.value(1).toInt()));

    QList<SaleLine> out;
    for (const Row& r : db.fetchall(QStringLiteral("SELECT d.id, d.medicament_id, m.nom, d.quantite, d.prix_unitaire, "
                                                   "d.sous_total FROM details_vente d "
                                                   "LEFT JOIN medicaments m ON m.id = d.medicament_id "
                                                   "WHERE d.vente_id = ? ORDER BY d.id"),
                                    {vente_id})) {
        SaleLine l;
        l.line_id = r.value(0).toLongLong();
        l.medicament_id = r.value(1).toLongLong();
        l.nom = r.value(2).toString();
        l.vendu = std::max(0, r.value(3).toInt());
        // A reference, so that the subtraction below stays in the hash for the next line of the
        // same product; a product never refunded starts at 0. With lines of 3 and 5 units and 4
        // already refunded, the first gets deja 3 and reste 0, the second deja 1 and reste 4.
        int& pool = refunded[l.medicament_id];
        l.deja = std::min(l.vendu, pool);
        pool -= l.deja;
        l.reste = l.vendu - l.deja;
        l.prix_unitaire = r.value(4).toDouble();
        l.sous_total = r.value(5).toDouble();
        out.append(l);
    }
    return out;
}

RefundResult
refund(Database& db, const QVariant& user_id, qint64 vente_id, const QList<RefundRequest>& lines, const QString& motif)
{
    // Quantities are added up per line before any check, so two requests of 2 and 3 units on one
    // line are tested as 5 and cannot each pass separately. Zero quantities are skipped, which
    // lets an empty hash mean that nothing was asked.
    QHash<qint64, int> asked;
    for (const RefundRequest& l : lines) {
        if (l.quantite < 0)
            throw followup::RefusedError(QStringLiteral("Remboursement"),
                                         QStringLiteral("Une quantité à rembourser ne peut pas être négative."));
        if (l.quantite > 0)
            asked[l.line_id] += l.quantite;
    }
    if (asked.isEmpty())
        throw followup::RefusedError(QStringLiteral("Rien à rembourser"),
                                     QStringLiteral("Saisissez au moins une quantité à rembourser."));

    // BEGIN IMMEDIATE: a refund of the same sale from another workstation waits, and what it
    // refunded is counted below.
    Transaction tx(db);
    followup::require_user(db, user_id);
    const auto sale = db.fetchone(QStringLiteral("SELECT mode_paiement, client_id, statut, type_vente FROM ventes "
                                                 "WHERE id = ?"),
                                  {vente_id});
    // A refund row is itself stored as validated, so the status alone would let a refund be
    // refunded; the type test prevents it.
    if (!sale || sale->value(2).toString() != QStringLiteral("Validée") ||
        sale->value(3).toString() == caisse::RETOUR)
        throw followup::RefusedError(QStringLiteral("Remboursement"),
                                     QStringLiteral("La vente #%1 ne peut plus être remboursée."),
                                     {QString::number(vente_id)});

    // A sale line as read inside the transaction, with the units to take from it.
    struct Take {
        SaleLine line;
        int q;
    };
    QList<Take> takes;
    double montant = 0;
    int unites = 0;
    const QList<SaleLine> current = sale_lines(db, vente_id);
    for (auto it = asked.cbegin(); it != asked.cend(); ++it) {
        // Only this sale's lines are searched, so a line id belonging to another sale is refused.
        const auto found = std::find_if(current.cbegin(), current.cend(),
                                        [&](const SaleLine& l) { return l.line_id == it.key(); });
        if (found == current.cend())
            throw followup::RefusedError(QStringLiteral("Remboursement"),
                                         QStringLiteral("Cette ligne n'appartient pas à la vente #%1."),
                                         {QString::number(vente_id)});
        if (it.value() > found->reste)
            throw followup::RefusedError(
                QStringLiteral("Remboursement"),
                QStringLiteral("« %1 » : il reste %2 unité(s) à rembourser (la vente a peut-être été remboursée "
                               "sur un autre poste). Rien n'a été enregistré."),
                {found->nom.isEmpty() ? QStringLiteral("—") : found->nom, QString::number(found->reste)});
        takes.append({*found, it.value()});
    }
    // QHash has no defined iteration order; sorting by line id makes the inserted lines and the
    // stock movements follow the order of the sale.
    std::sort(takes.begin(), takes.end(), [](const Take& a, const Take& b) { return a.line.line_id < b.line.line_id; });
    for (const Take& t : takes) {
        // The price is the one stored on the sale line, not the product's current price: 2 units
        // at 12.50 and 1 at 3.20 give 28.20.
        montant += t.q * t.line.prix_unitaire;
        unites += t.q;
    }
    montant = round_centime(montant);

    // Stays null when the user has no open shift; the refund is still recorded.
    QVariant shift_id;
    if (const auto shift = caisse::current_shift(db, user_id))
        shift_id = shift->value(QStringLiteral("id"));
    const QString mode = sale->value(0).toString().isEmpty() ? QStringLiteral("Espèces") : sale->value(0).toString();
    RefundResult res;
    res.montant = montant;
    res.unites = unites;
    res.lignes = int(takes.size());
    // The total and the paid amount are both negative, so a sum over ventes nets the refund out.
    // The new row's id is needed by the lines below, hence this insert comes first.
    res.retour_id =
        db.execute(QStringLiteral("INSERT INTO ventes (total, montant_paye, mode_paiement, type_vente, "
                                  "montant_carte_sante, profit, user_id, client_id, statut, vente_origine_id, "
                                  "remarques, shift_id) VALUES (?, ?, ?, 'Retour', 0, 0, ?, ?, 'Validée', ?, ?, ?)"),
                   {-montant, -montant, mode, user_id, sale->value(1), vente_id, followup::null_if_blank(motif),
                    shift_id})
            .lastrowid;
    // The sale line receives the negative quantity and sub-total, while stock receives the
    // positive count: 3 units at 12.50 are stored as -3 and -37.50, and 3 units go back to the
    // lots.
    for (const Take& t : takes) {
        db.execute(QStringLiteral("INSERT INTO details_vente (vente_id, medicament_id, quantite, prix_unitaire, "
                                  "sous_total) VALUES (?, ?, ?, ?, ?)"),
                   {res.retour_id, t.line.medicament_id, -t.q, t.line.prix_unitaire,
                    -round_centime(t.q * t.line.prix_unitaire)});
        stock::restitute_to_lots(db, t.line.medicament_id, t.q);
    }
    db.log(user_id, QStringLiteral("RETOUR"),
           QStringLiteral("Vente origine #") + QString::number(vente_id) + QStringLiteral(" → retour #") +
               QString::number(res.retour_id) + QStringLiteral(" | ") + format_amount(montant) +
               QStringLiteral(" DA | ") + QString::number(res.lignes) + QStringLiteral(" ligne(s)"));
    // Reached only when the refund row, its lines, the stock and the journal entry have all gone
    // through.
    tx.commit();
    return res;
}

} // namespace retours
