/*
 * Examines a database and collects its findings as one-line texts, changing no row. Control runs
 * from SQLite's own checks to the quantity queries, then to the sales check and last to the
 * comparison of lots with products, all adding to the same Report. The sales check loads the debts
 * into one list per seller and sorts them before the first lookup, because the lookup is a binary
 * search on the day.
 */
#include "database/check.h"

#include "core/bounds.h"
#include "database/database.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

namespace dbcheck {

namespace {

constexpr double ONE_MINUTE = 1.0 / 1440;  // in days, as julianday() counts

struct Stamp {
    double day;     // julianday of the debt
    double amount;  // its total
};

using Debts = std::map<std::optional<qint64>, std::vector<Stamp>>;

std::optional<qint64> seller(const QVariant& v)
{
    // NULL becomes a key of its own; toLongLong would turn it into 0 and mix it with a seller
    // whose id is 0.
    return v.isNull() ? std::nullopt : std::optional<qint64>(v.toLongLong());
}

// A debt of the same seller (no seller matching no seller), within a minute, for the same total.
bool has_debt(const Debts& debts, const QVariant& user, const QVariant& day, const QVariant& total)
{
    if (day.isNull() || total.isNull())
        return false;
    const auto it = debts.find(seller(user));
    if (it == debts.end())
        return false;
    const double d = day.toDouble();
    const double t = total.toDouble();
    const std::vector<Stamp>& list = it->second;
    // A wider window for the search; the exact test is the one below.
    auto at = std::lower_bound(list.begin(), list.end(), d - 2 * ONE_MINUTE,
                               [](const Stamp& s, double v) { return s.day < v; });
    // For a sale at 10:00:00, a debt at 10:01:30 is visited but fails the one-minute test, and one
    // at 10:00:40 passes it. The amounts may differ by less than half a hundredth, so 500.0 and
    // 499.9999999 still match despite floating-point rounding.
    for (; at != list.end() && at->day <= d + 2 * ONE_MINUTE; ++at)
        if (std::fabs(at->day - d) < ONE_MINUTE && std::fabs(at->amount - t) < 0.005)
            return true;
    return false;
}

}  // namespace

void check_sales_without_lines(Database& db, Report& r)
{
    // A debt deposit is a sale without lines, written with the debt for the same total and seller
    // within a minute. The debts are read once and matched in memory, by seller and time.
    Debts debts;
    for (const Row& row :
         db.fetchall(QStringLiteral("SELECT user_id, montant_total, julianday(date_dette) FROM dettes"))) {
        // A debt without an amount or a readable date can't match a sale, and read as 0 it would
        // be a false entry in the list.
        if (!row.value(1).isNull() && !row.value(2).isNull())
            debts[seller(row.value(0))].push_back({row.value(2).toDouble(), row.value(1).toDouble()});
    }
    // Sorting waits until the lists are complete; lower_bound in has_debt gives meaningless
    // results on a list that is not ascending by day.
    for (auto& entry : debts)
        std::sort(entry.second.begin(), entry.second.end(),
                  [](const Stamp& a, const Stamp& b) { return a.day < b.day; });
    // deposit_shape is 1 for a counter sale that is not fully paid and has no client, no
    // prescription and no points used, for example total 500 with 0 paid. A NULL in a compared
    // column makes it NULL or 0, and toInt reads both as 0, so the sale is then listed as a
    // problem.
    const QString without_lines = QStringLiteral(
        "SELECT v.id, v.total, v.user_id, julianday(v.date_vente), "
        "(v.type_vente = 'Comptoir' AND v.montant_paye < v.total AND v.client_id IS NULL "
        " AND v.ordonnance_id IS NULL AND v.points_utilises = 0) AS deposit_shape "
        "FROM ventes v WHERE NOT EXISTS (SELECT 1 FROM details_vente dv WHERE dv.vente_id = v.id) ORDER BY v.id");
    for (const Row& row : db.fetchall(without_lines)) {
        if (has_debt(debts, row.value(2), row.value(3), row.value(1)))
            continue;
        const QString line = QStringLiteral("sale %1 (total %2) has no lines").arg(row.value(0).toString(),
                                                                                   row.value(1).toString());
        if (row.value(4).toInt())
            r.warnings.append(line + QStringLiteral(" — a deposit whose debt was deleted?"));
        else
            r.problems.append(line);
    }
}

Report run(Database& db)
{
    Report r;
    // SQLite answers with the single row "ok" when it finds nothing, otherwise with a row for each
    // finding.
    for (const Row& row : db.fetchall(QStringLiteral("PRAGMA integrity_check"))) {
        const QString msg = row.value(0).toString();
        if (msg != QLatin1String("ok"))
            r.problems.append(QStringLiteral("integrity: ") + msg);
    }
    // The columns used are the child table, its rowid and the parent table. The rowid is NULL for
    // a WITHOUT ROWID table and then shows as an empty text.
    for (const Row& row : db.fetchall(QStringLiteral("PRAGMA foreign_key_check")))
        r.problems.append(QStringLiteral("foreign key: %1 row %2 references %3 (missing)")
                              .arg(row.value(0).toString(), row.value(1).toString(), row.value(2).toString()));
    // The three texts go into one arg call, which fills the places in a single pass, so a product
    // name that contains "%3" is printed as it is.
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
    // The limit itself is allowed: a lot that holds exactly MAX_UNITS is not reported.
    for (const Row& row : db.fetchall(
             QStringLiteral("SELECT id, medicament_id, quantite FROM lots WHERE quantite > ? ORDER BY id"),
             {bounds::MAX_UNITS}))
        r.problems.append(QStringLiteral("lot out of range: lot %1 of product %2 holds %3 (at most %4)")
                              .arg(row.value(0).toString(), row.value(1).toString(), row.value(2).toString())
                              .arg(bounds::MAX_UNITS));

    check_sales_without_lines(db, r);
    // The join leaves out products without lots, and only an excess is reported: lots adding up to
    // 12 against an on-hand count of 10 give a warning, lots adding up to 8 do not.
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
