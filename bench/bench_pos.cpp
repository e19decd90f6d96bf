// The point of sale's services on the demo data sets: recording a 5-line validated sale (no
// printing), reloading the list and re-reading only the products of a sale. Floors, measured in the
// same run through the bare SQLite C API: the list query, the re-read of the sold products, and one
// durable commit of the same rows for the sale. Keystrokes, scans and F12 as the user sees them
// are in bench_screens.

#include "core/settings.h"
#include "database/database.h"
#include "services/pos_search.h"
#include "services/product_search.h"
#include "services/sales.h"
#include "support/dataset.h"
#include "ui/pages/pos.h"

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <stdexcept>

namespace {

// Accepts the three result codes of a normal call and throws on the others. The message is the
// connection's latest one, so call this right after the call it checks.
void check(sqlite3* db, int rc)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(sqlite3_errmsg(db));
}

// A prepared statement that is finalised with its scope. The list floors put it in an inner block
// so that it is gone before its connection is closed.
struct Stmt {
    sqlite3* db;
    sqlite3_stmt* st = nullptr;
    Stmt(sqlite3* d, const QString& sql) : db(d)
    {
        check(db, sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr));
    }
    ~Stmt() { sqlite3_finalize(st); }
    // Rewinds the statement and binds the values in order, ready for drain(). An empty list only
    // rewinds, which is enough for statements without parameters such as BEGIN.
    void bind(const QVariantList& params)
    {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        sqlite3_reset(st);
        // The list counts from 0, SQLite's parameters from 1.
        for (int i = 0; i < params.size(); ++i) {
            const QVariant& v = params.at(i);
            if (v.typeId() == QMetaType::QString) {
                const QByteArray u = v.toString().toUtf8();
                // SQLITE_TRANSIENT makes SQLite take its own copy, as the UTF-8 buffer dies at the
                // end of this branch.
                sqlite3_bind_text(st, i + 1, u.constData(), int(u.size()), SQLITE_TRANSIENT);
            } else if (v.typeId() == QMetaType::Double) {
                sqlite3_bind_double(st, i + 1, v.toDouble());
            } else if (v.isNull()) {
                sqlite3_bind_null(st, i + 1);
            } else {
                // Ints and 64-bit ids both end here; any other type goes through toLongLong() as
                // well.
                sqlite3_bind_int64(st, i + 1, v.toLongLong());
            }
        }
    }
    // Runs the statement to its end and returns the number of rows, without reading their columns.
    // An INSERT or UPDATE does its work in the first step and gives 0. An error ends the loop like
    // the last row does, so the final code is checked.
    int drain()
    {
        int rows = 0;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            ++rows;
        check(db, rc);
        return rows;
    }
};

// One scratch copy per size, opened once, with the search index built and a few products stocked
// deeply enough for thousands of sales.
struct Fixture {
    // Members are destroyed in reverse order: the page goes before the settings and database it
    // was given pointers to, and the copy goes last.
    std::unique_ptr<benchsupport::ScratchCopy> copy;
    std::unique_ptr<Database> db;
    std::unique_ptr<SettingsManager> settings;
    std::unique_ptr<POSPage> page;
    QList<qint64> sale_products;
    QString barcode;
    qint64 barcode_product = 0;

    explicit Fixture(const QString& size)
    {
        copy = std::make_unique<benchsupport::ScratchCopy>(size);
        qputenv("APOTHIX_HOME", copy->home().toUtf8());
        db = std::make_unique<Database>(copy->db_path());
        settings = std::make_unique<SettingsManager>(*db);
        settings->set(QStringLiteral("printer_type"), QStringLiteral("none"));
        // The lowest five ids in stock, the same on each run over the same data; they become the
        // five lines of the sale.
        for (const Row& r : db->fetchall(QStringLiteral("SELECT id FROM medicaments WHERE quantite > 0 "
                                                        "ORDER BY id LIMIT 5")))
            sale_products << r.value(0).toLongLong();
        // The lot and the product's count are raised by the same amount, so the two stay in step.
        // Expiring in 2099, the new lot comes after the earlier-dated ones in the expiry order
        // that sale_floor() reads.
        for (qint64 id : sale_products) {
            db->execute(QStringLiteral("INSERT INTO lots (medicament_id, quantite, date_expiration) "
                                       "VALUES (?, 10000000, '2099-01-01')"),
                        {id});
            db->execute(QStringLiteral("UPDATE medicaments SET quantite = quantite + 10000000 WHERE id = ?"), {id});
        }
        const auto b =
            db->fetchone(QStringLiteral("SELECT id, code_barre FROM medicaments WHERE quantite > 0 AND "
                                        "code_barre IS NOT NULL AND code_barre <> '' ORDER BY id DESC LIMIT 1"));
        if (!b)
            throw std::runtime_error("no product with a barcode");
        barcode_product = b->value(0).toLongLong();
        barcode = b->value(1).toString();
        page = std::make_unique<POSPage>(
            PageContext{db.get(),
                        settings.get(),
                        {{QStringLiteral("id"), 1}, {QStringLiteral("full_name"), QStringLiteral("Bench")}}});
        page->resize(1200, 750);
        page->show();
        page->refresh();
        // Handles the events pending from showing the page here, outside the timed loops.
        QCoreApplication::processEvents();
    }
    QLineEdit* search() const { return page->findChild<QLineEdit*>(QStringLiteral("pos_search")); }
    QListView* list() const { return page->findChild<QListView*>(QStringLiteral("pos_products")); }
};

// Held by main() so that the pages go before the QApplication.
std::map<QString, std::unique_ptr<Fixture>>* g_fixtures = nullptr;

// Builds the fixture on the first call for a size and hands out the same one afterwards.
// Benchmarks call it before their loop, so the set-up is not timed. They share its database: the
// stock taken by one sale run stays taken for the next.
Fixture& fixture(const QString& size)
{
    // A new key starts as a null pointer. If the constructor throws, it stays null and the next
    // call tries again.
    auto& f = (*g_fixtures)[size];
    if (!f)
        f = std::make_unique<Fixture>(size);
    return *f;
}

// Reloading the list as on showing the page: the in-memory list is rebuilt.
void reload(benchmark::State& state, const QString& size)
{
    Fixture& f = fixture(size);
    for (auto _ : state)
        benchmark::DoNotOptimize(pos_search::Index::load(*f.db).size());
}

// The floor for reload(): the query is prepared once, on a connection of its own, and each
// iteration only rewinds it and steps through the rows.
void reload_floor(benchmark::State& state, const QString& size)
{
    Fixture& f = fixture(size);
    sqlite3* raw = database::open_connection(f.copy->db_path());
    {
        Stmt all(raw, QStringLiteral("SELECT id, nom, quantite, prix_vente, code_barre FROM medicaments "
                                     "WHERE quantite > 0 ORDER BY nom, id"));
        for (auto _ : state) {
            all.bind({});
            benchmark::DoNotOptimize(all.drain());
        }
    }
    sqlite3_close_v2(raw);
}

// After a sale only the sold products are re-read into the list kept in memory.
void update(benchmark::State& state, const QString& size)
{
    Fixture& f = fixture(size);
    // The full load happens once, untimed; the loop then measures only the partial re-read.
    auto index = pos_search::Index::load(*f.db);
    // The list updated in place must be the list a reload gives.
    index.update(*f.db, f.sale_products);
    if (!(index == pos_search::Index::load(*f.db))) {
        state.SkipWithError("the updated list differs from a reload");
        return;
    }
    // Nothing is sold between iterations, so the same products are read again each time and the
    // list keeps its content.
    for (auto _ : state) {
        index.update(*f.db, f.sale_products);
        benchmark::DoNotOptimize(index.size());
    }
}

void update_floor(benchmark::State& state, const QString& size)
{
    Fixture& f = fixture(size);
    sqlite3* raw = database::open_connection(f.copy->db_path());
    {
        QString marks;
        QVariantList ids;
        for (qint64 id : f.sale_products) {
            // One marker per product, with a comma before all but the first: three ids give
            // "?,?,?". The ids are bound in the same order.
            marks += marks.isEmpty() ? QStringLiteral("?") : QStringLiteral(",?");
            ids << id;
        }
        Stmt some(raw, QStringLiteral("SELECT id, nom, quantite, prix_vente, code_barre FROM medicaments "
                                      "WHERE id IN (") + marks + QLatin1Char(')'));
        for (auto _ : state) {
            some.bind(ids);
            benchmark::DoNotOptimize(some.drain());
        }
    }
    sqlite3_close_v2(raw);
}

// Records the same basket again and again. The lines are built before the loop, so looking up the
// products is not timed, while each iteration adds a sale to the scratch copy.
void sale(benchmark::State& state, const QString& size)
{
    Fixture& f = fixture(size);
    sales::SaleInput in;
    in.user_id = 1;
    for (qint64 id : f.sale_products) {
        const auto p = sales::read_product(*f.db, id);
        in.lines.append(sales::make_line(*f.db, p->entry, 1, p->prix_achat));
    }
    in.montant_paye = 1e7;
    for (auto _ : state)
        benchmark::DoNotOptimize(sales::record_sale(*f.db, *f.settings, in).vente_id);
}

// The same rows through the bare C API in one transaction: FEFO lot reads and updates, the on-hand
// counts, the shift look-up, the sale, its lines, the journal, one COMMIT.
void sale_floor(benchmark::State& state, const QString& size)
{
    // With five products, an iteration runs 25 statements: BEGIN, three for each product, the
    // shift, the sale, five lines, the journal and COMMIT. They are all prepared before the loop,
    // so only binding and running them is timed.
    Fixture& f = fixture(size);
    sqlite3* raw = database::open_connection(f.copy->db_path());
    // IMMEDIATE takes the write lock at the start instead of at the first UPDATE, after the lots
    // were read.
    Stmt begin(raw, QStringLiteral("BEGIN IMMEDIATE"));
    Stmt commit(raw, QStringLiteral("COMMIT"));
    // Earliest expiry first, with the id to settle equal dates; the loop uses only the first row.
    Stmt lots(raw, QStringLiteral("SELECT id, quantite FROM lots WHERE medicament_id = ? AND quantite > 0 "
                                  "ORDER BY date_expiration, id"));
    Stmt take(raw, QStringLiteral("UPDATE lots SET quantite = quantite - ? WHERE id = ?"));
    // The last parameter keeps the count from going below zero: with too little stock the
    // statement changes no row and reports no error.
    Stmt count(raw, QStringLiteral("UPDATE medicaments SET quantite = quantite - ? WHERE id = ? AND quantite >= ?"));
    Stmt shift(raw, QStringLiteral("SELECT * FROM caisse_shifts WHERE user_id = ? AND statut = 'Ouvert' "
                                   "ORDER BY id DESC LIMIT 1"));
    Stmt vente(raw, QStringLiteral("INSERT INTO ventes (total, montant_paye, mode_paiement, type_vente, "
                                   "montant_carte_sante, profit, user_id, client_id, statut, ordonnance_id, "
                                   "points_utilises, points_gagnes, remise_totale, shift_id) "
                                   "VALUES (100, 1e7, 'Espèces', 'Comptoir', 0, 10, 1, NULL, 'Validée', NULL, "
                                   "0, 0, 0, NULL)"));
    Stmt line(raw, QStringLiteral("INSERT INTO details_vente (vente_id, medicament_id, quantite, prix_unitaire, "
                                  "sous_total) VALUES (?, ?, 1, 20, 20)"));
    Stmt log(raw, QStringLiteral("INSERT INTO activity_log (user_id, action, details) VALUES (1, 'VENTE', ?)"));
    for (auto _ : state) {
        begin.bind({});
        begin.drain();
        for (qint64 id : f.sale_products) {
            lots.bind({id});
            check(raw, sqlite3_step(lots.st));
            // Read before the reset, which drops the current row.
            const qint64 lot = sqlite3_column_int64(lots.st, 0);
            sqlite3_reset(lots.st);
            take.bind({1, lot});
            take.drain();
            count.bind({1, id, 1});
            count.drain();
        }
        // Run for its cost only: the row is not used, and the sale is inserted with a NULL
        // shift_id.
        shift.bind({1});
        shift.drain();
        vente.bind({});
        vente.drain();
        // Must be read before the lines are inserted, because each of those inserts replaces the
        // connection's last row id.
        const qint64 vid = sqlite3_last_insert_rowid(raw);
        for (qint64 id : f.sale_products) {
            line.bind({vid, id});
            line.drain();
        }
        // The text repeats the constants of the sale's INSERT, such as the total of 100; only the
        // number changes.
        log.bind({QStringLiteral("Vente #%1 | 100.00 DA | Comptoir | Espèces | Validée").arg(vid)});
        log.drain();
        // The whole sale becomes visible to other connections here, in a single commit.
        commit.bind({});
        commit.drain();
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Without a platform chosen by the caller, the widgets are drawn off screen and no display is
    // needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::map<QString, std::unique_ptr<Fixture>> fixtures;
    g_fixtures = &fixtures;
    // The closures copy size, since they run long after the loop variable is gone. The first of
    // each pair is the service, the second its floor.
    for (const QString& size : benchsupport::bench_sizes()) {
        benchsupport::register_pair(
            QStringLiteral("pos/reload/") + size, [size](benchmark::State& s) { reload(s, size); },
            [size](benchmark::State& s) { reload_floor(s, size); });
        benchsupport::register_pair(
            QStringLiteral("pos/update/") + size, [size](benchmark::State& s) { update(s, size); },
            [size](benchmark::State& s) { update_floor(s, size); });
        benchsupport::register_pair(
            QStringLiteral("pos/sale/") + size, [size](benchmark::State& s) { sale(s, size); },
            [size](benchmark::State& s) { sale_floor(s, size); });
    }
    benchmark::Initialize(&argc, argv);
    // Leaves before any benchmark runs; the map is declared after the application, so it still
    // goes first on this path.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fixtures.clear();
    return 0;
}
