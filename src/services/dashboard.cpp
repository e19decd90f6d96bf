/*
 * Gathers the dashboard's numbers from SQLite into plain structs that the caller can display
 * without further queries. compute() takes the local day, turns it into UTC bounds, runs a handful
 * of small queries and then builds the sales cards, series and heat map in memory from one hourly
 * result. top_ten() and all_time() stand apart, share no state with it and can run in any order.
 * Sales periods are half-open ranges: start of the first day included, start of the day after the
 * last one excluded. Amounts are summed first and rounded to the centime afterwards.
 */
#include "services/dashboard.h"

#include "core/dates.h"
#include "core/money.h"
#include "database/database.h"

#include <QHash>
#include <QMap>
#include <QStringList>

namespace dashboard {
namespace {

// Bound as a query parameter by compute() and top_ten(); all_time() spells the same text inside
// its SQL, so the two must change together.
const QString VALIDEE = QStringLiteral("Validée");

// Index 0 is Monday, which is why callers pass QDate::dayOfWeek() - 1 (Qt counts Monday as 1).
const QStringList& weekday_names()
{
    static const QStringList days = {QStringLiteral("Lun"), QStringLiteral("Mar"), QStringLiteral("Mer"),
                                     QStringLiteral("Jeu"), QStringLiteral("Ven"), QStringLiteral("Sam"),
                                     QStringLiteral("Dim")};
    return days;
}

// Reads columns by position: the query must select the name first and the date or quantity second.
// Numbers become text here.
QList<NamedValue> named(const Rows& rows)
{
    QList<NamedValue> out;
    out.reserve(rows.size());
    for (const Row& r : rows)
        out.append({r.value(0).toString(), r.value(1).toString()});
    return out;
}

} // namespace

// The match is exact, accents and case included; an unlisted or empty code gets "text_light".
QString type_color_key(const QString& code)
{
    static const QHash<QString, QString> keys = {
        {QStringLiteral("Comptoir"), QStringLiteral("primary")},  {QStringLiteral("Chiffa"), QStringLiteral("accent")},
        {QStringLiteral("CASNOS"), QStringLiteral("teal")},       {QStringLiteral("Mutuelle"), QStringLiteral("purple")},
        {QStringLiteral("Militaire"), QStringLiteral("secondary")}, {QStringLiteral("Mixte"), QStringLiteral("warning")},
    };
    return keys.value(code, QStringLiteral("text_light"));
}

// `threshold` is exclusive (a quantity equal to it is not low), while `days` is inclusive.
Figures compute(Database& db, const QDate& today, int threshold, int days)
{
    // Filters on the stored time are ranges on the date index; `+statut` keeps the planner from
    // choosing the status index instead, which matches nearly every sale.
    Figures f;
    const QString modifier = dates::sql_local_modifier();
    // Each bound is converted from its own local date, so a sale at local midnight falls in
    // exactly one day.
    const QString day_from = dates::utc_day_start(today);
    const QString day_until = dates::utc_day_start(today.addDays(1));

    // SQLite comparisons yield 1 or 0, so these sums count rows. With threshold 10 and quantities
    // -1, 0, 4 and 10, in_stock is 2 (4 and 10) and low_stock is 2 (0 and 4). COALESCE covers an
    // empty table, where SUM gives NULL.
    if (const auto r = db.fetchone(QStringLiteral("SELECT COALESCE(SUM(quantite > 0), 0), "
                                                  "COALESCE(SUM(quantite >= 0 AND quantite < ?), 0) FROM medicaments"),
                                   {threshold})) {
        f.in_stock = r->value(0).toLongLong();
        f.low_stock = r->value(1).toLongLong();
    }
    f.clients = db.scalar(QStringLiteral("SELECT COUNT(*) FROM clients")).toLongLong();

    // Debts and rejected claims.
    if (const auto r = db.fetchone(QStringLiteral("SELECT COALESCE(SUM(montant_restant), 0), COUNT(*) FROM dettes "
                                                  "WHERE statut = 'En cours'"))) {
        f.debts_total = money::round_centime(r->value(0).toDouble());
        f.debts_count = r->value(1).toLongLong();
    }
    // The total and count above cover every open debt, the list below only ten; without open debts
    // the second query is spared.
    if (f.debts_count > 0) {
        for (const Row& r : db.fetchall(QStringLiteral("SELECT nom, prenom, montant_restant, substr(date_dette, 1, 10) "
                                                       "FROM dettes WHERE statut = 'En cours' "
                                                       "ORDER BY montant_restant DESC, id LIMIT 10")))
            f.debtors.append({r.value(0).toString(), r.value(1).toString(), r.value(2).toDouble(), r.value(3).toString()});
    }
    if (const auto r = db.fetchone(QStringLiteral("SELECT COALESCE(SUM(montant_rejete), 0), COUNT(*) FROM rejets_chifa "
                                                  "WHERE statut IN ('En attente', 'Re-déposé')"))) {
        f.rejets_total = money::round_centime(r->value(0).toDouble());
        f.rejets_count = r->value(1).toLongLong();
    }

    // Alerts: the window runs from the local today to N days later, both included.
    const QString alert_from = today.toString(Qt::ISODate);
    // With today 2024-03-01 and 30 days the window ends on 2024-03-31. The bounds are ISO text,
    // whose alphabetical order is also the date order.
    const QString alert_to = today.addDays(days).toString(Qt::ISODate);
    // Products whose date lies before today are outside the window, and so are those without a
    // date.
    f.expiring = named(db.fetchall(QStringLiteral("SELECT nom, date_expiration FROM medicaments "
                                                  "WHERE date_expiration BETWEEN ? AND ? "
                                                  "ORDER BY date_expiration, nom LIMIT 8"),
                                   {alert_from, alert_to}));
    // Same condition as the low_stock count, so these rows are the lowest of the products counted
    // there.
    f.low = named(db.fetchall(QStringLiteral("SELECT nom, quantite FROM medicaments WHERE quantite >= 0 AND quantite < ? "
                                             "ORDER BY quantite, nom LIMIT 8"),
                              {threshold}));
    f.visits = named(db.fetchall(QStringLiteral("SELECT nom, date_prochaine_visite FROM clients "
                                                "WHERE date_prochaine_visite BETWEEN ? AND ? "
                                                "ORDER BY date_prochaine_visite, nom LIMIT 5"),
                                 {alert_from, alert_to}));

    // Sums per local hour of the last 60 local days in one grouped query: today's cards, the week
    // bars, the month series, both comparison periods and the heat map all come from them.
    const QDate first = today.addDays(-59);
    const QDate month_first = today.addDays(-29);
    // Keyed by local date. Days without sales get no entry, so later reads use value(), which
    // returns zeros without inserting.
    QHash<QDate, PeriodFigures> by_day;
    QMap<QPair<int, int>, double> heat;
    for (const Row& r : db.fetchall(QStringLiteral("SELECT strftime('%Y-%m-%d %H', date_vente, ?) AS dh, SUM(total), "
                                                   "SUM(profit), COUNT(*) FROM ventes "
                                                   "WHERE date_vente >= ? AND date_vente < ? AND +statut = ? "
                                                   "GROUP BY dh"),
                                    {modifier, dates::utc_day_start(first), day_until, VALIDEE})) {
        // A time the engine cannot read gives NULL: that group is skipped.
        const QString dh = r.value(0).toString();
        // The text has the form "2024-05-06 14": the first ten characters are the date, the two
        // from position 11 the hour. That example, a Monday, feeds heat cell (0, 14).
        const QDate day = QDate::fromString(dh.left(10), Qt::ISODate);
        bool hour_ok = false;
        const int hour = dh.mid(11, 2).toInt(&hour_ok);
        if (!day.isValid() || !hour_ok)
            continue;
        // Creates a zeroed entry on the day's first group; its other hours then add to the same
        // entry.
        PeriodFigures& d = by_day[day];
        d.turnover += r.value(1).toDouble();
        d.profit += r.value(2).toDouble();
        d.count += r.value(3).toLongLong();
        // The query spans 60 days but the heat map only the last 30, so older days are kept out
        // here.
        if (day >= month_first)
            heat[{day.dayOfWeek() - 1, hour}] += r.value(1).toDouble();
    }
    const PeriodFigures day = by_day.value(today);
    f.day_total = money::round_centime(day.turnover);
    f.day_profit = money::round_centime(day.profit);
    f.day_count = day.count;
    // Walks the calendar rather than the result rows, so days without sales still give a zero and
    // the series keep 30 and 7 entries. Index 0 is today-59, 29 is today-30, 30 is today-29, 53 is
    // today-6 and 59 is today.
    for (int i = 0; i < 60; ++i) {
        const QDate d = first.addDays(i);
        const PeriodFigures sums = by_day.value(d);
        PeriodFigures& period = i < 30 ? f.previous : f.current;
        period.turnover += sums.turnover;
        period.profit += sums.profit;
        period.count += sums.count;
        if (i >= 30)
            f.month.append(money::round_centime(sums.turnover));
        if (i >= 53)
            f.week.append({weekday_names().at(d.dayOfWeek() - 1), money::round_centime(sums.turnover)});
    }
    // Rounding waits until the 30 days are added, so the rounding of single days does not pile up
    // in the period total.
    for (PeriodFigures* p : {&f.current, &f.previous}) {
        p->turnover = money::round_centime(p->turnover);
        p->profit = money::round_centime(p->profit);
    }
    // Only hours with sales yield a cell, ordered by weekday then hour. A value is a sum, not an
    // average: 30 days hold two weekdays five times and the other five four times.
    for (auto it = heat.cbegin(); it != heat.cend(); ++it)
        f.heat.append({it.key().first, it.key().second, money::round_centime(it.value())});

    // Sales without a type form a group of their own with an empty label. There is no ORDER BY, so
    // the order of the types is not guaranteed.
    for (const Row& r : db.fetchall(QStringLiteral("SELECT type_vente, SUM(total) FROM ventes "
                                                   "WHERE date_vente >= ? AND date_vente < ? AND +statut = ? "
                                                   "GROUP BY type_vente"),
                                    {day_from, day_until, VALIDEE}))
        f.mix.append({r.value(0).toString(), money::round_centime(r.value(1).toDouble())});

    // No status filter here, unlike the sums above. The LEFT JOIN keeps a sale whose user is
    // missing, and the id decides between sales with the same time.
    for (const Row& r : db.fetchall(QStringLiteral("SELECT strftime('%H:%M', v.date_vente, ?), v.total, v.type_vente, "
                                                   "v.mode_paiement, v.profit, u.full_name, v.statut FROM ventes v "
                                                   "LEFT JOIN users u ON u.id = v.user_id "
                                                   "WHERE v.date_vente >= ? AND v.date_vente < ? "
                                                   "ORDER BY v.date_vente DESC, v.id DESC LIMIT 15"),
                                    {modifier, day_from, day_until})) {
        RecentSale s;
        // strftime gives NULL for a stored time it cannot read; the sale is still listed, with a
        // dash.
        s.heure = r.value(0).isNull() ? QStringLiteral("—") : r.value(0).toString();
        s.total = r.value(1).toDouble();
        // A missing type is shown as a counter sale.
        s.type = r.value(2).toString().isEmpty() ? QStringLiteral("Comptoir") : r.value(2).toString();
        s.mode = r.value(3).toString();
        s.profit = r.value(4).toDouble();
        s.vendeur = r.value(5).toString().isEmpty() ? QStringLiteral("—") : r.value(5).toString();
        s.statut = r.value(6).toString();
        f.recent.append(s);
    }
    return f;
}

// Covers the same 30 days as the current period of compute(), so both bounds must move together if
// that period changes.
QList<QPair<QString, double>> top_ten(Database& db, const QDate& today)
{
    // Lines are summed per product id first: names are looked up for the products only, not per line.
    QList<QPair<QString, double>> out;
    // Amounts are quantity times unit price of the lines, not the sales' totals. The outer inner
    // join drops products without a row in medicaments before the limit applies, so they do not
    // take up a place among the ten.
    for (const Row& r : db.fetchall(QStringLiteral("SELECT m.nom, t.val FROM (SELECT d.medicament_id AS mid, "
                                                   "SUM(d.quantite * d.prix_unitaire) AS val "
                                                   "FROM ventes v JOIN details_vente d ON d.vente_id = v.id "
                                                   "WHERE v.date_vente >= ? AND v.date_vente < ? AND +v.statut = ? "
                                                   "GROUP BY d.medicament_id) t "
                                                   "JOIN medicaments m ON m.id = t.mid "
                                                   "ORDER BY t.val DESC, m.nom LIMIT 10"),
                                    {dates::utc_day_start(today.addDays(-29)), dates::utc_day_start(today.addDays(1)),
                                     VALIDEE}))
        out.append({r.value(0).toString(), money::round_centime(r.value(1).toDouble())});
    return out;
}

// Has no date range, so its cost grows with the sales table; both sums come from a single pass.
AllTime all_time(Database& db)
{
    AllTime a;
    if (const auto r = db.fetchone(QStringLiteral("SELECT COALESCE(SUM(total), 0), COALESCE(SUM(montant_carte_sante), 0) "
                                                  "FROM ventes WHERE statut = 'Validée'"))) {
        a.turnover = money::round_centime(r->value(0).toDouble());
        a.chifa = money::round_centime(r->value(1).toDouble());
    }
    return a;
}

} // namespace dashboard
