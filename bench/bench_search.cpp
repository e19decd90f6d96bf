// Product search in memory and the list queries' plans, on private copies of the demo sets:
//
//   search/catalogue_filter/<text>   CatalogueList::filter (what a catalogue keystroke runs)
//   search/pos_filter/<text>         pos_search::Index::filter (what a point-of-sale keystroke runs)
//       baseline: the folded literal query for the same text, prepared once, stepped bare; both
//       figures first check that their ids equal the literal query's, in order, and fail otherwise.
//   search/barcode_scan              the scanner's statement through Database; floor: bare.
//   catalogue/load, pos/load         the full reload of the kept lists; floor: their query bare.
//   plan/<list>/walk|sort            the list query walking idx_med_nom (ORDER BY nom, id) against a
//                                    scan and a sort (ORDER BY +nom, id), bare
//   plan/catalogue/cache_<n>MB       the sorted catalogue query with a page cache of n MB, bare
// The screens' own figures (typed text to painted list) are in bench_screens.

#include "core/dates.h"
#include "database/database.h"
#include "services/pos_search.h"
#include "services/product_search.h"
#include "services/stock.h"
#include "support/dataset.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using benchmark::State;

// A statement prepared once on a bare connection, stepped to the end reading every column.
class Bare {
public:
    // A cache_mb of 0 leaves the page cache as open_connection set it. A positive value reaches
    // SQLite as a negative cache_size, which counts KiB instead of pages: 8 becomes -8192, that is
    // 8 MiB.
    Bare(const QString& path, const QString& sql, const QVariantList& params = {}, int cache_mb = 0)
        : m_params(params)
    {
        m_db = database::open_connection(path);
        // SQLite resolves function names while preparing, so the fold function has to be on the
        // connection before the statement below is prepared.
        product_search::install_fold_function(m_db);
        if (cache_mb > 0)
            sqlite3_exec(m_db, qPrintable(QStringLiteral("PRAGMA cache_size = -%1").arg(cache_mb * 1024)), nullptr,
                         nullptr, nullptr);
        const QByteArray s = sql.toUtf8();
        if (sqlite3_prepare_v2(m_db, s.constData(), int(s.size()), &m_st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(m_db));
    }
    // The statement is finalized first, so that the close frees the connection at once instead of
    // leaving it waiting on an open statement.
    ~Bare()
    {
        sqlite3_finalize(m_st);
        sqlite3_close_v2(m_db);
    }
    // Binds the parameters by position, steps to the end and returns column 0 of each row, so the
    // query has to select the id first. Strings are bound as text and other values as 64-bit
    // integers, so a fractional parameter would not keep its fraction.
    QList<qint64> ids(const QVariantList& params)
    {
        // The texts are bound with SQLITE_STATIC, so SQLite keeps only pointers to them. This
        // vector holds the bytes until the last step; when it grows, the QByteArray objects move
        // but their heap data stays where it is.
        std::vector<QByteArray> keep;
        for (int i = 0; i < params.size(); ++i) {
            const QVariant& v = params.at(i);
            if (v.typeId() == QMetaType::QString) {
                keep.push_back(v.toString().toUtf8());
                sqlite3_bind_text(m_st, i + 1, keep.back().constData(), int(keep.back().size()), SQLITE_STATIC);
            } else {
                sqlite3_bind_int64(m_st, i + 1, v.toLongLong());
            }
        }
        QList<qint64> out;
        const int cols = sqlite3_column_count(m_st);
        while (sqlite3_step(m_st) == SQLITE_ROW) {
            // The other columns are fetched as text and handed to DoNotOptimize, so that reading
            // the whole row counts in the figure.
            for (int c = 1; c < cols; ++c)
                benchmark::DoNotOptimize(sqlite3_column_text(m_st, c));
            out << sqlite3_column_int64(m_st, 0);
        }
        // The reset ends the read and lets the next call bind the statement again.
        sqlite3_reset(m_st);
        return out;
    }
    QList<qint64> ids() { return ids(m_params); }

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_st = nullptr;
    QVariantList m_params;
};

// What the figures of one size share, kept alive by the closures that hold the shared_ptr. Members
// are destroyed in reverse order, so the lists and the Database go before the copy whose file the
// Database has open.
struct Set {
    std::unique_ptr<benchsupport::ScratchCopy> copy;
    std::unique_ptr<Database> db;
    std::unique_ptr<product_search::CatalogueList> catalogue;
    std::unique_ptr<pos_search::Index> pos;
    QString fragment; // six digits from the middle of a real barcode
    QStringList codes;
};

// Registers the figures of one data set size. The copy, the Database and the barcodes are prepared
// here, at registration; the kept lists wait for the first filter benchmark that runs.
void register_size(const QString& size)
{
    auto set = std::make_shared<Set>();
    set->copy = std::make_unique<benchsupport::ScratchCopy>(size);
    set->db = std::make_unique<Database>(set->copy->db_path());
    const QString path = set->copy->db_path();
    // Only codes of at least 12 characters are taken, so the mid(4, 6) below finds its full six
    // characters: 6130000012345 gives 000012.
    for (const Row& r : set->db->fetchall(QStringLiteral("SELECT code_barre FROM medicaments WHERE quantite > 0 AND "
                                                         "length(code_barre) >= 12 ORDER BY id LIMIT 500")))
        set->codes << r.value(0).toString();
    if (set->codes.isEmpty())
        throw std::runtime_error("no barcode in the data set");
    set->fragment = set->codes.at(set->codes.size() / 2).mid(4, 6);
    // Loads both lists on first use and outside the timed loops, so a run restricted to other
    // figures does not pay for them. They are filled together, which is why testing one pointer is
    // enough.
    const auto lists = [set] {
        if (!set->catalogue) {
            set->catalogue = std::make_unique<product_search::CatalogueList>(product_search::CatalogueList::load(*set->db));
            set->pos = std::make_unique<pos_search::Index>(pos_search::Index::load(*set->db));
        }
    };

    // The wildcard text holds _ and %, which have a special meaning in LIKE, so the row check also
    // compares how the list and the SQL treat them.
    const struct {
        const char* tag;
        QString text;
    } texts[] = {
        {"empty", QString()},
        {"one_letter", QStringLiteral("a")},
        {"amo", QStringLiteral("amo")},
        {"amoxicil", QStringLiteral("amoxicil")},
        {"without_accent", QStringLiteral("paracetamol")},
        {"wildcard", QStringLiteral("am_x%500")},
        {"barcode_fragment", set->fragment},
    };
    for (const auto& t : texts) {
        // The closures run long after this loop and its array are gone, so they capture copies of
        // the text and not a reference to t.
        const QString text = t.text;
        product_search::CatalogueQuery cq;
        cq.text = text;
        benchsupport::register_figure(
            QStringLiteral("search/catalogue_filter/%1/%2").arg(QLatin1String(t.tag), size),
            {[set, lists, cq, path](State& st) {
                 lists();
                 // The benchmark library may call this closure several times while it settles on
                 // an iteration count. The static map is shared by every text and size registered
                 // from this lambda, so the rows are compared once per key; the path is in the key
                 // because sizes hold different rows.
                 static std::map<QString, bool> checked;
                 if (!checked[path + cq.text]) {
                     QList<qint64> fast;
                     // The filter returns positions in the kept list, and id() turns them into
                     // product ids that can be compared with column 0 of the query.
                     for (int i : set->catalogue->filter(cq))
                         fast << set->catalogue->id(i);
                     Bare lit(path, product_search::catalogue_statement(cq).sql);
                     // A mismatch returns before the timed loop and leaves the entry false, so a
                     // later call compares again instead of timing a wrong result.
                     if (!benchsupport::require_same_rows(st, fast, lit.ids(product_search::catalogue_statement(cq).params),
                                                          QStringLiteral("catalogue '%1'").arg(cq.text)))
                         return;
                     checked[path + cq.text] = true;
                 }
                 for (auto _ : st)
                     benchmark::DoNotOptimize(set->catalogue->filter(cq).size());
             },
             {},
             [path, cq](State& st) {
                 // The statement is built and prepared outside the loop, so an iteration pays only
                 // for binding, stepping and reading.
                 const auto s = product_search::catalogue_statement(cq);
                 Bare lit(path, s.sql, s.params);
                 for (auto _ : st)
                     benchmark::DoNotOptimize(lit.ids().size());
             }});
        benchsupport::register_figure(
            QStringLiteral("search/pos_filter/%1/%2").arg(QLatin1String(t.tag), size),
            {[set, lists, text, path](State& st) {
                 lists();
                 static std::map<QString, bool> checked;
                 if (!checked[path + text]) {
                     QList<qint64> fast;
                     // Here the filter yields the entries themselves, so the id is read directly.
                     for (const auto& e : set->pos->filter(text))
                         fast << e.id;
                     const auto s = product_search::pos_statement(text);
                     Bare lit(path, s.sql, s.params);
                     if (!benchsupport::require_same_rows(st, fast, lit.ids(), QStringLiteral("pos '%1'").arg(text)))
                         return;
                     checked[path + text] = true;
                 }
                 for (auto _ : st)
                     benchmark::DoNotOptimize(set->pos->filter(text).size());
             },
             {},
             [path, text](State& st) {
                 const auto s = product_search::pos_statement(text);
                 Bare lit(path, s.sql, s.params);
                 for (auto _ : st)
                     benchmark::DoNotOptimize(lit.ids().size());
             }});
    }

    benchsupport::register_pair(
        QStringLiteral("search/barcode_scan/%1").arg(size),
        [set](State& st) {
            // The counter is static so that repeated calls carry on through the barcodes instead
            // of starting again at the first one. The floor has a counter of its own and walks the
            // same list.
            static int i = 0;
            for (auto _ : st)
                benchmark::DoNotOptimize(
                    product_search::find_by_barcode(*set->db, set->codes.at(i++ % set->codes.size())));
        },
        [set, path](State& st) {
            // Only the SQL is used from this call; the real barcode is bound on each iteration.
            Bare bare(path, product_search::barcode_statement(QString()).sql);
            static int i = 0;
            for (auto _ : st)
                benchmark::DoNotOptimize(bare.ids({set->codes.at(i++ % set->codes.size())}));
        });

    const QString catalogue_sql = product_search::CatalogueList::load_sql();
    QString catalogue_walk = catalogue_sql;
    // The unary plus turns the column into an expression, which keeps SQLite from using an index
    // for the order. The replacement needs this exact text in load_sql(): if it were absent, walk
    // and sort would time the same query.
    catalogue_walk.replace(QStringLiteral("ORDER BY +m.nom"), QStringLiteral("ORDER BY m.nom"));
    // The point-of-sale list: products with sellable stock (the count less the expired lots' units).
    const QString pos_walk = QStringLiteral("SELECT m.id, m.nom, m.quantite - COALESCE(x.n, 0) AS q, m.prix_vente, "
                                            "m.code_barre FROM medicaments m LEFT JOIN ") +
                             stock::expired_units_sql() +
                             QStringLiteral(" x ON x.medicament_id = m.id WHERE m.quantite - COALESCE(x.n, 0) > 0 "
                                            "ORDER BY m.nom, m.id");
    QString pos_sort = pos_walk;
    pos_sort.replace(QStringLiteral("ORDER BY m.nom"), QStringLiteral("ORDER BY +m.nom"));
    // Makes a closure that runs one list query bare. A single date is bound when the SQL contains
    // a question mark, so a query with a second placeholder would run with NULL there.
    const auto bare_figure = [path](const QString& sql, int cache_mb = 0) {
        return [path, sql, cache_mb](State& st) {
            // The point-of-sale query takes today's date; the catalogue's takes nothing.
            const QVariantList params = sql.contains(QLatin1Char('?')) ? QVariantList{dates::local_today_iso()}
                                                                       : QVariantList{};
            Bare b(path, sql, params, cache_mb);
            for (auto _ : st)
                benchmark::DoNotOptimize(b.ids().size());
        };
    };
    // The floor steps the same rows without building a list, so the gap between the two is what
    // the Database layer and the list's construction cost.
    benchsupport::register_pair(
        QStringLiteral("catalogue/load/%1").arg(size),
        [set](State& st) {
            for (auto _ : st)
                benchmark::DoNotOptimize(product_search::CatalogueList::load(*set->db).size());
        },
        bare_figure(catalogue_sql));
    benchsupport::register_pair(
        QStringLiteral("pos/load/%1").arg(size),
        [set](State& st) {
            for (auto _ : st)
                benchmark::DoNotOptimize(pos_search::Index::load(*set->db).size());
        },
        bare_figure(pos_sort));
    benchsupport::register_single(QStringLiteral("plan/catalogue/walk/%1").arg(size), bare_figure(catalogue_walk));
    benchsupport::register_single(QStringLiteral("plan/catalogue/sort/%1").arg(size), bare_figure(catalogue_sql));
    benchsupport::register_single(QStringLiteral("plan/pos/walk/%1").arg(size), bare_figure(pos_walk));
    benchsupport::register_single(QStringLiteral("plan/pos/sort/%1").arg(size), bare_figure(pos_sort));
    for (int mb : {2, 8, 32, 64}) {
        benchsupport::register_single(QStringLiteral("plan/catalogue/cache_%1MB/%2").arg(mb).arg(size),
                                      bare_figure(catalogue_sql, mb));
        // The point-of-sale query is timed here in its index-walking form, while the catalogue's
        // above is the sorted one.
        benchsupport::register_single(QStringLiteral("plan/pos/cache_%1MB/%2").arg(mb).arg(size),
                                      bare_figure(pos_walk, mb));
    }
}

} // namespace

// Initialize comes before the registrations and takes the library's own flags out of argv.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    for (const QString& size : benchsupport::bench_sizes())
        register_size(size);
    benchmark::RunSpecifiedBenchmarks();
    // Destroys the closures, and with them the last references to each Set, while the
    // QCoreApplication still exists.
    benchmark::ClearRegisteredBenchmarks();
    benchmark::Shutdown();
    return 0;
}
