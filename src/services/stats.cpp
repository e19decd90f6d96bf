#include "services/stats.h"

#include "core/i18n.h"
#include "core/money.h"
#include "database/database.h"

#include <QHash>
#include <memory>
#include <sqlite3.h>
#include <QStringList>
#include <algorithm>
#include <vector>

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

namespace {

// JSON array of ids, for "IN (SELECT value FROM json_each(?))".
template <typename Keys>
QString id_array(const Keys& keys)
{
    QStringList ids;
    ids.reserve(keys.size());
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        ids.append(QString::number(it.key()));
    return u'[' + ids.join(u',') + u']';
}

// Sale lines summed per product id and sales per seller id over consecutive ranges of stored
// time; names are read once, for the ids met, when the figures are taken.
class Accumulator {
public:
    void add_lines(Database& db, const QByteArray& utc_from, const QByteArray& utc_until)
    {
        // One pass over the range's lines into a hash, where a GROUP BY would sort every line first.
        static const QString sql = QStringLiteral("SELECT d.medicament_id, d.quantite, d.sous_total FROM ventes v "
                                                  "JOIN details_vente d ON d.vente_id = v.id WHERE ") +
                                   IN_PERIOD + QStringLiteral(" AND d.medicament_id IS NOT NULL");
        static const QByteArray utf8 = sql.toUtf8();
        sqlite3* c = db.conn();
        const database::RawStatement guard = database::prepare_raw(c, utf8, sql);
        sqlite3_stmt* st = guard.get();
        int rc = SQLITE_OK;
        sqlite3_bind_text(st, 1, utc_from.constData(), int(utc_from.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, utc_until.constData(), int(utc_until.size()), SQLITE_TRANSIENT);
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            ProductSum& sum = m_products[sqlite3_column_int64(st, 0)];
            sum.q += sqlite3_column_int64(st, 1);
            sum.ca += sqlite3_column_double(st, 2);
        }
        if (rc != SQLITE_DONE)
            database::throw_error(c, rc, sql);
    }

    void add_sales(Database& db, const QString& utc_from, const QString& utc_until)
    {
        const Rows rows = db.fetchall(QStringLiteral("SELECT v.user_id, COUNT(*), SUM(v.total), SUM(v.profit) "
                                                     "FROM ventes v WHERE ") +
                                          IN_PERIOD + QStringLiteral(" GROUP BY v.user_id"),
                                      {utc_from, utc_until});
        for (const Row& r : rows) {
            SellerSum& sum = r.value(0).isNull() ? m_no_seller : m_sellers[r.value(0).toLongLong()];
            sum.n += r.value(1).toLongLong();
            sum.total += r.value(2).toDouble();
            sum.profit += r.value(3).toDouble();
        }
    }

    // Summed per product name, largest quantity first, at most `limit`.
    QList<BestSeller> best(Database& db, int limit) const
    {
        // Ascending ids: the lookups walk the catalogue in order, and each name's amounts are
        // added in the same order on every reading.
        std::vector<qint64> ids;
        ids.reserve(size_t(m_products.size()));
        for (auto it = m_products.cbegin(); it != m_products.cend(); ++it)
            ids.push_back(it.key());
        std::sort(ids.begin(), ids.end());
        QByteArray array = "[";
        array.reserve(qsizetype(ids.size()) * 8 + 2);
        for (const qint64 id : ids) {
            if (array.size() > 1)
                array += ',';
            array += QByteArray::number(id);
        }
        array += ']';

        // Names stay UTF-8 until the few shown: most of the catalogue's names are unique, and
        // each sold product costs one hash of its bytes.
        struct Group {
            QByteArray nom;
            qint64 quantite = 0;
            double ca = 0;
        };
        std::vector<Group> groups;
        groups.reserve(ids.size());
        QHash<QByteArray, size_t> by_name;
        by_name.reserve(qsizetype(ids.size()));
        static const QByteArray sql = QByteArrayLiteral("SELECT m.id, m.nom FROM json_each(?) j "
                                                        "JOIN medicaments m ON m.id = j.value");
        sqlite3* c = db.conn();
        const database::RawStatement guard = database::prepare_raw(c, sql);
        sqlite3_stmt* st = guard.get();
        int rc = SQLITE_OK;
        sqlite3_bind_text(st, 1, array.constData(), int(array.size()), SQLITE_STATIC);
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const ProductSum sum = m_products.value(sqlite3_column_int64(st, 0));
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
            const QByteArray nom(text ? text : "", sqlite3_column_bytes(st, 1));
            size_t& slot = by_name[nom]; // 1 + the group's index, 0 for a name met first
            if (slot == 0) {
                groups.push_back({nom});
                slot = groups.size();
            }
            Group& g = groups[slot - 1];
            g.quantite += sum.q;
            g.ca += sum.ca;
        }
        if (rc != SQLITE_DONE)
            database::throw_error(c, rc, QString::fromUtf8(sql));

        const size_t shown = std::min(groups.size(), size_t(std::max(0, limit)));
        std::partial_sort(groups.begin(), groups.begin() + std::ptrdiff_t(shown), groups.end(),
                          [](const Group& a, const Group& b) {
                              if (a.quantite != b.quantite)
                                  return a.quantite > b.quantite;
                              return QString::fromUtf8(a.nom) < QString::fromUtf8(b.nom);
                          });
        QList<BestSeller> out;
        out.reserve(qsizetype(shown));
        for (size_t i = 0; i < shown; ++i)
            out.append({QString::fromUtf8(groups[i].nom), groups[i].quantite, money::round_centime(groups[i].ca)});
        return out;
    }

    // The summary, and the sales per seller's full name, largest total first (sales of no known
    // seller count in the summary only).
    PeriodSales sales(Database& db) const
    {
        PeriodSales out;
        const auto count = [&out](const SellerSum& sum) {
            out.summary.count += sum.n;
            out.summary.total += sum.total;
            out.summary.profit += sum.profit;
        };
        count(m_no_seller);
        QHash<qint64, QString> names;
        for (const Row& r : db.fetchall(QStringLiteral("SELECT id, full_name FROM users "
                                                       "WHERE id IN (SELECT value FROM json_each(?))"),
                                        {id_array(m_sellers)}))
            if (!r.value(1).isNull())
                names.insert(r.value(0).toLongLong(), r.value(1).toString());
        QHash<QString, UserFigures> by_name;
        for (auto it = m_sellers.cbegin(); it != m_sellers.cend(); ++it) {
            count(it.value());
            const auto name = names.constFind(it.key());
            if (name == names.cend())
                continue;
            UserFigures& u = by_name[*name];
            u.full_name = *name;
            u.ventes += it->n;
            u.total += it->total;
            u.profit += it->profit;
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

private:
    struct ProductSum {
        qint64 q = 0;
        double ca = 0;
    };
    struct SellerSum {
        qint64 n = 0;
        double total = 0;
        double profit = 0;
    };
    QHash<qint64, ProductSum> m_products;
    QHash<qint64, SellerSum> m_sellers;
    SellerSum m_no_seller;
};

} // namespace

QList<BestSeller> best_sellers(Database& db, const period::Period& p, int limit)
{
    Accumulator a;
    a.add_lines(db, p.utc_from().toUtf8(), p.utc_until().toUtf8());
    return a.best(db, limit);
}

PeriodSales sales(Database& db, const period::Period& p)
{
    Accumulator a;
    a.add_sales(db, p.utc_from(), p.utc_until());
    return a.sales(db);
}

std::optional<Figures> figures(Database& db, const period::Period& p, const Progress& progress, int limit)
{
    const int total = int(p.from.daysTo(p.to)) + 1;
    Accumulator a;
    // Consecutive parts share their bounds (a part ends where the next begins), so no sale is
    // counted twice or left out.
    for (int done = 0; done < total;) {
        const int days = std::min(PART_DAYS, total - done);
        const period::Period part{p.from.addDays(done), p.from.addDays(done + days - 1)};
        const QString from = part.utc_from(), until = part.utc_until();
        a.add_lines(db, from.toUtf8(), until.toUtf8());
        a.add_sales(db, from, until);
        done += days;
        if (progress && !progress(done, total))
            return std::nullopt;
    }
    return Figures{a.best(db, limit), a.sales(db)};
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
