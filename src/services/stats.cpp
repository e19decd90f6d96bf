#include "services/stats.h"

#include "core/i18n.h"
#include "core/money.h"
#include "database/database.h"

#include <QHash>
#include <memory>
#include <sqlite3.h>
#include <QStringList>
#include <algorithm>

namespace stats {
namespace {

// The unary plus keeps the planner on the date index: the status matches most rows.
const QString IN_PERIOD = QStringLiteral("v.date_vente >= ? AND v.date_vente < ? AND +v.statut = 'Validée'");

// "from → to". Right to left the first day is read first, on the right: the arrow points left, and
// a left-to-right mark before each date keeps its digits in order.
QString period_text(const period::Period& p)
{
    if (i18n::get_language() != QLatin1String("ar"))
        return p.from_iso() + QStringLiteral(" → ") + p.to_iso();
    const QChar lrm(0x200E);
    return lrm + p.from_iso() + QStringLiteral(" ← ") + lrm + p.to_iso();
}

} // namespace

QList<BestSeller> best_sellers(Database& db, const period::Period& p, int limit)
{
    // The period's lines are summed per product id in one pass over them (a hash, where a GROUP BY
    // would sort every line first), then per name; names are read for those products only.
    const QString sql = QStringLiteral("SELECT d.medicament_id, d.quantite, d.sous_total FROM ventes v "
                                       "JOIN details_vente d ON d.vente_id = v.id WHERE ") +
                        IN_PERIOD + QStringLiteral(" AND d.medicament_id IS NOT NULL");
    const QByteArray utf8 = sql.toUtf8();
    const QByteArray from = p.utc_from().toUtf8(), until = p.utc_until().toUtf8();
    sqlite3* c = db.conn();
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(c, utf8.constData(), int(utf8.size()), &st, nullptr);
    if (rc != SQLITE_OK)
        database::throw_error(c, rc, sql);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
    sqlite3_bind_text(st, 1, from.constData(), int(from.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, until.constData(), int(until.size()), SQLITE_TRANSIENT);
    struct Sum {
        qint64 q = 0;
        double ca = 0;
    };
    QHash<qint64, Sum> per_product;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        Sum& sum = per_product[sqlite3_column_int64(st, 0)];
        sum.q += sqlite3_column_int64(st, 1);
        sum.ca += sqlite3_column_double(st, 2);
    }
    if (rc != SQLITE_DONE)
        database::throw_error(c, rc, sql);

    QStringList ids;
    ids.reserve(per_product.size());
    for (auto it = per_product.cbegin(); it != per_product.cend(); ++it)
        ids.append(QString::number(it.key()));
    QHash<QString, BestSeller> by_name;
    for (const Row& r : db.fetchall(QStringLiteral("SELECT id, nom FROM medicaments "
                                                   "WHERE id IN (SELECT value FROM json_each(?))"),
                                    {QString(u'[' + ids.join(u',') + u']')})) {
        const Sum sum = per_product.value(r.value(0).toLongLong());
        BestSeller& b = by_name[r.value(1).toString()];
        b.nom = r.value(1).toString();
        b.quantite += sum.q;
        b.ca += sum.ca;
    }
    QList<BestSeller> out(by_name.cbegin(), by_name.cend());
    std::sort(out.begin(), out.end(), [](const BestSeller& a, const BestSeller& b) {
        return a.quantite != b.quantite ? a.quantite > b.quantite : a.nom < b.nom;
    });
    if (out.size() > limit)
        out.resize(std::max(0, limit));
    for (BestSeller& b : out)
        b.ca = money::round_centime(b.ca);
    return out;
}

PeriodSales sales(Database& db, const period::Period& p)
{
    // One pass over the period's sales, grouped by seller id; names are joined to the groups.
    const Rows rows = db.fetchall(
        QStringLiteral("SELECT u.full_name, t.n, t.total, t.profit FROM (SELECT v.user_id AS uid, COUNT(*) AS n, "
                       "SUM(v.total) AS total, SUM(v.profit) AS profit FROM ventes v WHERE ") +
            IN_PERIOD + QStringLiteral(" GROUP BY v.user_id) t LEFT JOIN users u ON u.id = t.uid"),
        p.bounds());
    PeriodSales out;
    QHash<QString, UserFigures> by_name;
    for (const Row& r : rows) {
        const qint64 n = r.value(1).toLongLong();
        const double total = r.value(2).toDouble(), profit = r.value(3).toDouble();
        out.summary.count += n;
        out.summary.total += total;
        out.summary.profit += profit;
        if (r.value(0).isNull())
            continue; // no known seller: counted in the summary only
        UserFigures& u = by_name[r.value(0).toString()];
        u.full_name = r.value(0).toString();
        u.ventes += n;
        u.total += total;
        u.profit += profit;
    }
    out.summary.total = money::round_centime(out.summary.total);
    out.summary.profit = money::round_centime(out.summary.profit);
    for (UserFigures u : std::as_const(by_name)) {
        u.total = money::round_centime(u.total);
        u.profit = money::round_centime(u.profit);
        out.users.append(u);
    }
    std::sort(out.users.begin(), out.users.end(), [](const UserFigures& a, const UserFigures& b) {
        return a.total != b.total ? a.total > b.total : a.full_name < b.full_name;
    });
    return out;
}

Summary summary(Database& db, const period::Period& p)
{
    const auto r = db.fetchone(QStringLiteral("SELECT COUNT(*), COALESCE(SUM(v.total), 0), COALESCE(SUM(v.profit), 0) "
                                              "FROM ventes v WHERE ") +
                                   IN_PERIOD,
                               p.bounds());
    Summary s;
    if (r) {
        s.count = r->value(0).toLongLong();
        s.total = money::round_centime(r->value(1).toDouble());
        s.profit = money::round_centime(r->value(2).toDouble());
    }
    return s;
}

Pharmacy pharmacy(Database& db)
{
    Pharmacy ph;
    if (const auto r = db.fetchone(QStringLiteral("SELECT COUNT(*), COALESCE(SUM(quantite < ?), 0), "
                                                  "COALESCE(SUM(quantite = 0), 0), "
                                                  "COALESCE(SUM(quantite * prix_achat), 0) FROM medicaments"),
                                   {REPORT_LOW_STOCK})) {
        ph.products = r->value(0).toLongLong();
        ph.low_stock = r->value(1).toLongLong();
        ph.out_of_stock = r->value(2).toLongLong();
        ph.stock_value = money::round_centime(r->value(3).toDouble());
    }
    ph.clients = db.scalar(QStringLiteral("SELECT COUNT(*) FROM clients")).toLongLong();
    ph.open_debts = money::round_centime(
        db.scalar(QStringLiteral("SELECT COALESCE(SUM(montant_restant), 0) FROM dettes WHERE statut = 'En cours'"))
            .toDouble());
    return ph;
}

QString summary_html(const Summary& s, const period::Period& p)
{
    const auto line = [](const QString& label, const QString& value) -> QString {
        return QStringLiteral("• ") + label.toHtmlEscaped() + QStringLiteral(" <b>") + value.toHtmlEscaped() +
               QStringLiteral("</b>");
    };
    const QStringList lines{
        QStringLiteral("<b>") + _("📊 Résumé") + QStringLiteral(" (") + period_text(p) + QStringLiteral(")</b>"),
        QString(),
        line(_("Nombre de ventes:"), QString::number(s.count)),
        line(_("Chiffre d'affaires:"), format_da(s.total)),
        line(_("Profit total:"), format_da(s.profit)),
        line(_("Marge moyenne:"), QString::number(s.margin(), 'f', 1) + QLatin1Char('%')),
    };
    return lines.join(QStringLiteral("<br>"));
}

QString report_text(const QString& pharmacy_name, const Summary& s, const Pharmacy& ph, const period::Period& p)
{
    const QString rule(50, u'=');
    const auto item = [](const char* label, const QString& value) -> QString {
        return QStringLiteral("  • ") + _(label) + u' ' + value;
    };
    QStringList l;
    l << rule << QStringLiteral("       📊 ") + _("RAPPORT") + u' ' + pharmacy_name << rule
      << QStringLiteral("📅 ") + _("Période:") + u' ' + period_text(p) << QString()
      << QStringLiteral("💰 ") + _("VENTES") << item("Nombre de ventes:", QString::number(s.count))
      << item("CA total:", format_da(s.total)) << item("Profit total:", format_da(s.profit)) << QString()
      << QStringLiteral("📦 ") + _("STOCK") << item("Produits en stock:", QString::number(ph.products))
      << item("Stock faible:", QString::number(ph.low_stock)) << item("Rupture:", QString::number(ph.out_of_stock))
      << item("Valeur du stock:", format_da(ph.stock_value)) << QString()
      << QStringLiteral("👥 ") + _("CLIENTS:") + u' ' + QString::number(ph.clients) << QString()
      << QStringLiteral("💳 ") + _("DETTES EN COURS:") + u' ' + format_da(ph.open_debts) << rule;
    return l.join(u'\n');
}

} // namespace stats
