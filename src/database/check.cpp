#include "database/check.h"

#include "core/bounds.h"
#include "database/database.h"

namespace dbcheck {

Report run(Database& db)
{
    Report r;
    for (const Row& row : db.fetchall(QStringLiteral("PRAGMA integrity_check"))) {
        const QString msg = row.value(0).toString();
        if (msg != QLatin1String("ok"))
            r.problems.append(QStringLiteral("integrity: ") + msg);
    }
    for (const Row& row : db.fetchall(QStringLiteral("PRAGMA foreign_key_check")))
        r.problems.append(QStringLiteral("foreign key: %1 row %2 references %3 (missing)")
                              .arg(row.value(0).toString(), row.value(1).toString(), row.value(2).toString()));
    for (const Row& row :
         db.fetchall(QStringLiteral("SELECT id, nom, quantite FROM medicaments WHERE quantite < 0 ORDER BY id")))
        r.problems.append(QStringLiteral("negative stock: product %1 (%2) holds %3")
                              .arg(row.value(0).toString(), row.value(1).toString(), row.value(2).toString()));
    for (const Row& row : db.fetchall(
             QStringLiteral("SELECT id, medicament_id, quantite FROM lots WHERE quantite < 0 ORDER BY id")))
        r.problems.append(QStringLiteral("negative lot: lot %1 of product %2 holds %3")
                              .arg(row.value(0).toString(), row.value(1).toString(), row.value(2).toString()));

    // Counts no pharmacy holds: an overflow or a damaged import (the services refuse to write them).
    for (const Row& row : db.fetchall(QStringLiteral("SELECT id, nom, quantite FROM medicaments WHERE quantite > ? "
                                                     "ORDER BY id"),
                                      {bounds::MAX_UNITS}))
        r.problems.append(QStringLiteral("stock out of range: product %1 (%2) holds %3 (at most %4)")
                              .arg(row.value(0).toString(), row.value(1).toString(), row.value(2).toString())
                              .arg(bounds::MAX_UNITS));
    for (const Row& row : db.fetchall(
             QStringLiteral("SELECT id, medicament_id, quantite FROM lots WHERE quantite > ? ORDER BY id"),
             {bounds::MAX_UNITS}))
        r.problems.append(QStringLiteral("lot out of range: lot %1 of product %2 holds %3 (at most %4)")
                              .arg(row.value(0).toString(), row.value(1).toString(), row.value(2).toString())
                              .arg(bounds::MAX_UNITS));

    // A debt deposit is a sale without lines, written with the debt for the same total and seller.
    const QString without_lines = QStringLiteral(
        "SELECT v.id, v.total, v.montant_paye, "
        "EXISTS (SELECT 1 FROM dettes d WHERE abs(d.montant_total - v.total) < 0.005 "
        "        AND d.user_id IS v.user_id "
        "        AND abs(julianday(d.date_dette) - julianday(v.date_vente)) < 1.0 / 1440) AS has_debt, "
        "(v.type_vente = 'Comptoir' AND v.montant_paye < v.total AND v.client_id IS NULL "
        " AND v.ordonnance_id IS NULL AND v.points_utilises = 0) AS deposit_shape "
        "FROM ventes v WHERE NOT EXISTS (SELECT 1 FROM details_vente dv WHERE dv.vente_id = v.id) ORDER BY v.id");
    for (const Row& row : db.fetchall(without_lines)) {
        if (row.value(3).toInt())
            continue;
        const QString line = QStringLiteral("sale %1 (total %2) has no lines").arg(row.value(0).toString(),
                                                                                   row.value(1).toString());
        if (row.value(4).toInt())
            r.warnings.append(line + QStringLiteral(" — a deposit whose debt was deleted?"));
        else
            r.problems.append(line);
    }
    for (const Row& row : db.fetchall(QStringLiteral(
             "SELECT m.id, m.nom, m.quantite, s.total FROM medicaments m "
             "JOIN (SELECT medicament_id, SUM(quantite) AS total FROM lots GROUP BY medicament_id) s "
             "ON s.medicament_id = m.id WHERE s.total > m.quantite ORDER BY m.id")))
        r.warnings.append(QStringLiteral("product %1 (%2): lots hold %3 units, on-hand count is %4")
                              .arg(row.value(0).toString(), row.value(1).toString(), row.value(3).toString(),
                                   row.value(2).toString()));
    return r;
}

}  // namespace dbcheck
