#include "services/dashboard.h"

#include "core/dates.h"
#include "core/money.h"
#include "database/database.h"

#include <QHash>
#include <QStringList>

namespace dashboard {
namespace {

const QString VALIDEE = QStringLiteral("Validée");

const QStringList& weekday_names()
{
    static const QStringList days = {QStringLiteral("Lun"), QStringLiteral("Mar"), QStringLiteral("Mer"),
                                     QStringLiteral("Jeu"), QStringLiteral("Ven"), QStringLiteral("Sam"),
                                     QStringLiteral("Dim")};
    return days;
}

QList<NamedValue> named(const Rows& rows)
{
    QList<NamedValue> out;
    out.reserve(rows.size());
    for (const Row& r : rows)
        out.append({r.value(0).toString(), r.value(1).toString()});
    return out;
}

} // namespace

QString type_color_key(const QString& code)
{
    static const QHash<QString, QString> keys = {
        {QStringLiteral("Comptoir"), QStringLiteral("primary")},  {QStringLiteral("Chiffa"), QStringLiteral("accent")},
        {QStringLiteral("CASNOS"), QStringLiteral("teal")},       {QStringLiteral("Mutuelle"), QStringLiteral("purple")},
        {QStringLiteral("Militaire"), QStringLiteral("secondary")}, {QStringLiteral("Mixte"), QStringLiteral("warning")},
    };
    return keys.value(code, QStringLiteral("text_light"));
}

Figures compute(Database& db, const QDate& today, int threshold, int days)
{
    // Filters on the stored time are ranges on the date index; `+statut` keeps the planner from
    // choosing the status index instead, which matches nearly every sale.
    Figures f;
    const QString modifier = dates::sql_local_modifier();
    const QString day_from = dates::utc_day_start(today);
    const QString day_until = dates::utc_day_start(today.addDays(1));

    // Today's cards.
    if (const auto r = db.fetchone(QStringLiteral("SELECT COALESCE(SUM(total), 0), COALESCE(SUM(profit), 0), COUNT(*) "
                                                  "FROM ventes WHERE date_vente >= ? AND date_vente < ? "
                                                  "AND +statut = ?"),
                                   {day_from, day_until, VALIDEE})) {
        f.day_total = money::round_centime(r->value(0).toDouble());
        f.day_profit = money::round_centime(r->value(1).toDouble());
        f.day_count = r->value(2).toLongLong();
    }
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
    const QString alert_to = today.addDays(days).toString(Qt::ISODate);
    f.expiring = named(db.fetchall(QStringLiteral("SELECT nom, date_expiration FROM medicaments "
                                                  "WHERE date_expiration BETWEEN ? AND ? "
                                                  "ORDER BY date_expiration, nom LIMIT 8"),
                                   {alert_from, alert_to}));
    f.low = named(db.fetchall(QStringLiteral("SELECT nom, quantite FROM medicaments WHERE quantite >= 0 AND quantite < ? "
                                             "ORDER BY quantite, nom LIMIT 8"),
                              {threshold}));
    f.visits = named(db.fetchall(QStringLiteral("SELECT nom, date_prochaine_visite FROM clients "
                                                "WHERE date_prochaine_visite BETWEEN ? AND ? "
                                                "ORDER BY date_prochaine_visite, nom LIMIT 5"),
                                 {alert_from, alert_to}));

    // Daily sums of the last 60 local days in one grouped query: the week bars, the month series
    // and both comparison periods come from them.
    const QDate first = today.addDays(-59);
    QHash<QString, PeriodFigures> by_day;
    for (const Row& r : db.fetchall(QStringLiteral("SELECT date(date_vente, ?) AS d, SUM(total), SUM(profit), COUNT(*) "
                                                   "FROM ventes WHERE date_vente >= ? AND date_vente < ? "
                                                   "AND +statut = ? GROUP BY d"),
                                    {modifier, dates::utc_day_start(first), day_until, VALIDEE}))
        by_day.insert(r.value(0).toString(), {r.value(1).toDouble(), r.value(2).toDouble(), r.value(3).toLongLong()});
    for (int i = 0; i < 60; ++i) {
        const QDate d = first.addDays(i);
        const PeriodFigures day = by_day.value(d.toString(Qt::ISODate));
        PeriodFigures& period = i < 30 ? f.previous : f.current;
        period.turnover += day.turnover;
        period.profit += day.profit;
        period.count += day.count;
        if (i >= 30)
            f.month.append(money::round_centime(day.turnover));
        if (i >= 53)
            f.week.append({weekday_names().at(d.dayOfWeek() - 1), money::round_centime(day.turnover)});
    }
    for (PeriodFigures* p : {&f.current, &f.previous}) {
        p->turnover = money::round_centime(p->turnover);
        p->profit = money::round_centime(p->profit);
    }

    for (const Row& r : db.fetchall(QStringLiteral("SELECT type_vente, SUM(total) FROM ventes "
                                                   "WHERE date_vente >= ? AND date_vente < ? AND +statut = ? "
                                                   "GROUP BY type_vente"),
                                    {day_from, day_until, VALIDEE}))
        f.mix.append({r.value(0).toString(), money::round_centime(r.value(1).toDouble())});

    const QString month_from = dates::utc_day_start(today.addDays(-29));
    for (const Row& r : db.fetchall(QStringLiteral("SELECT CAST(strftime('%w', date_vente, ?) AS INTEGER) AS wd, "
                                                   "CAST(strftime('%H', date_vente, ?) AS INTEGER) AS hr, SUM(total) "
                                                   "FROM ventes WHERE date_vente >= ? AND date_vente < ? "
                                                   "AND +statut = ? GROUP BY wd, hr"),
                                    {modifier, modifier, month_from, day_until, VALIDEE})) {
        // A time the engine cannot read gives NULL: that group is skipped.
        if (r.value(0).isNull() || r.value(1).isNull())
            continue;
        const int sunday_first = r.value(0).toInt();
        f.heat.append({(sunday_first + 6) % 7, r.value(1).toInt(), r.value(2).toDouble()});
    }

    for (const Row& r : db.fetchall(QStringLiteral("SELECT m.nom, SUM(d.quantite * d.prix_unitaire) AS val "
                                                   "FROM ventes v JOIN details_vente d ON d.vente_id = v.id "
                                                   "JOIN medicaments m ON m.id = d.medicament_id "
                                                   "WHERE v.date_vente >= ? AND v.date_vente < ? AND +v.statut = ? "
                                                   "GROUP BY m.id ORDER BY val DESC, m.nom LIMIT 10"),
                                    {month_from, day_until, VALIDEE}))
        f.top10.append({r.value(0).toString(), money::round_centime(r.value(1).toDouble())});

    for (const Row& r : db.fetchall(QStringLiteral("SELECT strftime('%H:%M', v.date_vente, ?), v.total, v.type_vente, "
                                                   "v.mode_paiement, v.profit, u.full_name, v.statut FROM ventes v "
                                                   "LEFT JOIN users u ON u.id = v.user_id "
                                                   "WHERE v.date_vente >= ? AND v.date_vente < ? "
                                                   "ORDER BY v.date_vente DESC, v.id DESC LIMIT 15"),
                                    {modifier, day_from, day_until})) {
        RecentSale s;
        s.heure = r.value(0).isNull() ? QStringLiteral("—") : r.value(0).toString();
        s.total = r.value(1).toDouble();
        s.type = r.value(2).toString().isEmpty() ? QStringLiteral("Comptoir") : r.value(2).toString();
        s.mode = r.value(3).toString();
        s.profit = r.value(4).toDouble();
        s.vendeur = r.value(5).toString().isEmpty() ? QStringLiteral("—") : r.value(5).toString();
        s.statut = r.value(6).toString();
        f.recent.append(s);
    }
    return f;
}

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
