// Showing the point of sale again: nothing changed since it was last shown, or another workstation
// recorded a sale meanwhile. The page re-reads only what changed.
// Floors, through the bare SQLite C API in the same run: the data_version check alone when nothing
// changed; after a sale, the captured-change query and the re-read of the sold products.
#include "core/settings.h"
#include "database/database.h"
#include "services/sales.h"
#include "support/dataset.h"
#include "ui/pages/pos.h"

#include <QApplication>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <stdexcept>

namespace {

// Prepares, runs and finalises one statement, so a floor calling it in its loop pays for the
// preparation each time. Every column is read as text, which makes SQLite produce the values and
// not just find the rows. It binds nothing: values must already be in the SQL.
void step_all(sqlite3* db, const char* sql)
{
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    while (sqlite3_step(st) == SQLITE_ROW)
        for (int i = 0; i < sqlite3_column_count(st); ++i)
            benchmark::DoNotOptimize(sqlite3_column_text(st, i));
    sqlite3_finalize(st);
}

struct Fixture {
    std::unique_ptr<benchsupport::ScratchCopy> copy;
    std::unique_ptr<Database> db;
    std::unique_ptr<SettingsManager> settings;
    std::unique_ptr<POSPage> page;
    // The other workstation: its own Database on a thread of its own would be closer, but a second
    // connection is what matters, and a bare one gives that.
    sqlite3* other = nullptr;
    QList<qint64> products;

    explicit Fixture(const QString& size)
    {
        copy = std::make_unique<benchsupport::ScratchCopy>(size);
        qputenv("APOTHIX_HOME", copy->home().toUtf8());
        db = std::make_unique<Database>(copy->db_path());
        settings = std::make_unique<SettingsManager>(*db);
        settings->set(QStringLiteral("loyalty_enabled"), QStringLiteral("1")); // the client list too
        // Three products, hence three updates per sale; show_after_sale_floor() looks at the last
        // three captured changes to match.
        for (const Row& r : db->fetchall(QStringLiteral("SELECT id FROM medicaments WHERE quantite > 0 "
                                                        "ORDER BY id LIMIT 3")))
            products << r.value(0).toLongLong();
        // Each iteration of show_after_sale() takes one unit of each product, so the stock is
        // raised far enough to stay positive through long runs.
        for (qint64 id : products)
            db->execute(QStringLiteral("UPDATE medicaments SET quantite = quantite + 10000000 WHERE id = ?"), {id});
        page = std::make_unique<POSPage>(
            PageContext{db.get(),
                        settings.get(),
                        {{QStringLiteral("id"), 1}, {QStringLiteral("full_name"), QStringLiteral("Bench")}}});
        page->resize(1366 - 220, 768 - 56);
        page->show();
        page->refresh();
        QCoreApplication::processEvents();
        // A separate connection is essential: SQLite's data_version changes only for commits made
        // by other connections, so a write through db would not move the value that db reads.
        other = database::open_connection(copy->db_path());
    }
    // The body runs before the members are destroyed, so this connection is closed before the
    // scratch copy goes.
    ~Fixture() { sqlite3_close_v2(other); }

    // What another till's sale writes to the products: one statement per line, committed.
    void sale_elsewhere()
    {
        // One transaction for all the lines, so the page's connection sees either none or all of
        // them.
        step_all(other, "BEGIN IMMEDIATE");
        // The id is written into the SQL because step_all() binds nothing. The temporary byte
        // array lives until the call returns, so the pointer stays valid.
        for (qint64 id : products)
            step_all(other, QStringLiteral("UPDATE medicaments SET quantite = quantite - 1 WHERE id = %1")
                                .arg(id)
                                .toUtf8()
                                .constData());
        step_all(other, "COMMIT");
    }
};

std::map<QString, std::unique_ptr<Fixture>>* g_fixtures = nullptr;

// One fixture per size, built on first use and shared by the benchmarks of that size, whatever
// order they run in.
Fixture& fixture(const QString& size)
{
    auto& f = (*g_fixtures)[size];
    if (!f)
        f = std::make_unique<Fixture>(size);
    return *f;
}

void show_unchanged(benchmark::State& state, const QString& size)
{
    Fixture& f = fixture(size);
    // An untimed refresh first takes in whatever an earlier benchmark wrote to the shared copy, so
    // the timed ones find nothing new.
    f.page->refresh();
    for (auto _ : state) {
        f.page->refresh();
        // Handling the events the refresh left pending counts as part of showing the page.
        QCoreApplication::processEvents();
    }
}

void show_unchanged_floor(benchmark::State& state, const QString& size)
{
    Fixture& f = fixture(size);
    sqlite3* raw = database::open_connection(f.copy->db_path());
    for (auto _ : state)
        step_all(raw, "PRAGMA data_version");
    sqlite3_close_v2(raw);
}

// Each iteration commits a sale through the other connection, then times the page catching up with
// it.
void show_after_sale(benchmark::State& state, const QString& size)
{
    Fixture& f = fixture(size);
    f.page->refresh();
    for (auto _ : state) {
        // The other till's writes are kept out of the measurement; only the refresh and its events
        // count.
        state.PauseTiming();
        f.sale_elsewhere();
        state.ResumeTiming();
        f.page->refresh();
        QCoreApplication::processEvents();
    }
}

void show_after_sale_floor(benchmark::State& state, const QString& size)
{
    Fixture& f = fixture(size);
    sqlite3* raw = database::open_connection(f.copy->db_path());
    QString ids;
    // Joins the ids with commas, so 4, 7 and 9 become "4,7,9". Built once, outside the loop.
    for (qint64 id : f.products)
        ids += (ids.isEmpty() ? QString() : QStringLiteral(",")) + QString::number(id);
    const QByteArray reread = (QStringLiteral("SELECT id, nom, quantite, prix_vente, code_barre FROM medicaments "
                                              "WHERE id IN (") + ids + QLatin1Char(')'))
                                  .toUtf8();
    for (auto _ : state) {
        step_all(raw, "PRAGMA data_version");
        // Keeps the last three ids: with a maximum of 120, rows 118 to 120. This loop writes no
        // sale, so it keeps reading the same ones. On an empty table MAX(id) is NULL and no row
        // matches.
        step_all(raw, "SELECT DISTINCT row_pk FROM sync_outbox WHERE id > (SELECT MAX(id) - 3 FROM sync_outbox) "
                      "AND table_name = 'medicaments'");
        step_all(raw, reread.constData());
    }
    sqlite3_close_v2(raw);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Declared after the application so that it is destroyed first, even on the early return: the
    // fixtures hold widgets, which must not outlive it.
    std::map<QString, std::unique_ptr<Fixture>> fixtures;
    g_fixtures = &fixtures;
    // Registering only stores the closures, each with its own copy of size; the fixture is looked
    // up when a benchmark runs.
    for (const QString& size : benchsupport::bench_sizes()) {
        benchsupport::register_pair(
            QStringLiteral("pos/show-unchanged/") + size, [size](benchmark::State& s) { show_unchanged(s, size); },
            [size](benchmark::State& s) { show_unchanged_floor(s, size); });
        benchsupport::register_pair(
            QStringLiteral("pos/show-after-sale/") + size, [size](benchmark::State& s) { show_after_sale(s, size); },
            [size](benchmark::State& s) { show_after_sale_floor(s, size); });
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Closes the pages and the second connections while the application still exists.
    fixtures.clear();
    return 0;
}
