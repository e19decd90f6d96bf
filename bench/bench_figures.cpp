// Figures: the dashboard's refresh figures, its all-time sums and top ten (computed off the
// interface thread), the dashboard page shown, refreshed and painted once the previous pass has
// settled (one navigation), the statistics of a month and of a year and a month's claim list,
// the statistics page waited on for a month, a year and five years (read on its worker),
// each next to the statements it ran (recorded through SQLite's statement trace) replayed bare
// through the C API, every row stepped and every column read.
#include "core/dates.h"
#include "core/settings.h"
#include "database/database.h"
#include "services/chifa_export.h"
#include "services/dashboard.h"
#include "services/stats.h"
#include "support/dataset.h"
#include "support/screen.h"
#include "ui/pages/dashboard.h"
#include "ui/pages/stats.h"
#include "ui/prompter.h"

#include <QApplication>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Together with register_figure, this collects the SQL that a computation sends to SQLite, so that
// replay can run the same statements on a bare connection. register_size opens one database copy
// per set and registers computations and shown pages on it; each figure records its statements
// once, at registration, and times them later. The closures share the fixture, and the pages
// depend on the running application for their worker results.
int on_trace(unsigned type, void* ctx, void* p, void*)
{
    // Only for this event is p known to be a prepared statement, which the cast below relies on.
    if (type != SQLITE_TRACE_STMT)
        return 0;
    // The expanded text has the bound values written in, so replay needs no parameters: "id = ?1"
    // bound to 7 is recorded as "id = 7". SQLite may return null when memory runs out, hence the
    // test.
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
    if (sql) {
        if (sql[0] != '-' || sql[1] != '-') // statements of trigger programs start with a comment
            static_cast<std::vector<std::string>*>(ctx)->push_back(sql);
        // The vector holds its own copy of the text, and the original belongs to SQLite's
        // allocator.
        sqlite3_free(sql);
    }
    return 0;
}

void replay(sqlite3* c, const std::vector<std::string>& statements)
{
    for (const std::string& s : statements) {
        sqlite3_stmt* st = nullptr;
        // A statement that does not prepare is skipped, so one unusable entry does not stop the
        // rest of the replay.
        if (sqlite3_prepare_v2(c, s.c_str(), -1, &st, nullptr) != SQLITE_OK)
            continue;
        while (sqlite3_step(st) == SQLITE_ROW) {
            const int n = sqlite3_column_count(st);
            for (int i = 0; i < n; ++i)
                benchmark::DoNotOptimize(sqlite3_column_text(st, i));
        }
        sqlite3_finalize(st);
    }
}

// Destruction runs from the last member to the first: the settings, built on the database, go
// before it, and the database goes before its copy. Keep this order when adding members.
struct Fixture {
    std::unique_ptr<benchsupport::ScratchCopy> copy;
    std::unique_ptr<Database> db;
    std::unique_ptr<SettingsManager> settings;
    QTemporaryDir out;
};

// Lets the worker of the previous refresh finish and its figures be shown.
bool settle(DashboardPage& page)
{
    QElapsedTimer t;
    t.start();
    // The worker's figures are delivered through the event loop, so waiting must keep processing
    // events; a plain sleep would never see them arrive. After 30 seconds the wait is given up and
    // the return value says so.
    while (page.slow_figures_pending() && t.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return !page.slow_figures_pending();
}

void register_dashboard_page(const std::shared_ptr<Fixture>& fx, const QString& size)
{
    // The page context takes bare pointers from the fixture, so the database and the settings must
    // outlive the page.
    std::shared_ptr<DashboardPage> page =
        std::make_shared<DashboardPage>(PageContext{fx->db.get(), fx->settings.get(), {}});
    page->resize(1366, 768);
    page->show();
    // Recording covers one refresh on the fixture's own connection; the all-time sums and the top
    // ten are registered separately in register_size.
    const auto statements = std::make_shared<std::vector<std::string>>(
        benchsupport::record_statements(fx->db->conn(), [&] { page->refresh(); }));
    benchsupport::paint_now(page.get());
    // Without this wait, the worker started by the recording refresh could still be running when
    // the next figure is registered.
    settle(*page);
    std::fprintf(stderr, "figures/dashboard-page/%s: %zu statements\n", qPrintable(size), statements->size());
    benchsupport::register_pair(
        QStringLiteral("figures/dashboard-page/") + size,
        [page](benchmark::State& st) {
            for (auto _ : st) {
                // Hiding the page and waiting for the previous pass's worker stay outside the
                // clock, so each pass times one navigation: show, refresh and paint.
                st.PauseTiming();
                page->hide();
                if (!settle(*page))
                    st.SkipWithError("the all-time figures never arrived");
                st.ResumeTiming();
                page->show();
                page->refresh();
                // A result of zero counts as no painting at all, which would make the time
                // meaningless.
                if (benchsupport::paint_now(page.get()) == 0)
                    st.SkipWithError("the page was not painted");
            }
        },
        [fx, statements](benchmark::State& st) {
            sqlite3* bare = database::open_connection(fx->copy->db_path());
            for (auto _ : st)
                benchsupport::replay(bare, *statements);
            sqlite3_close_v2(bare);
        });
}

// The statistics page refreshed for a period until its figures are shown and painted: a month is
// read at once, a longer period on the page's worker. Next to the same statements run bare.
void register_stats_page(const std::shared_ptr<Fixture>& fx, const QString& name, const period::Period& p,
                         int samples)
{
    auto page = std::make_shared<StatsPage>(PageContext{fx->db.get(), fx->settings.get(), {}});
    page->resize(1366, 768);
    // The period is set before the page is shown and is not changed afterwards, so every timed
    // refresh reads the same dates.
    page->from_edit()->setDate(p.from);
    page->to_edit()->setDate(p.to);
    page->show();
    Database* db = fx->db.get();
    // The statements are recorded by calling the computation directly on this connection, since
    // for a long period the page would run it on its worker.
    const auto statements = std::make_shared<std::vector<std::string>>(
        benchsupport::record_statements(db->conn(), [db, p] { benchmark::DoNotOptimize(stats::figures(*db, p)); }));
    std::fprintf(stderr, "%s: %zu statements\n", qPrintable(name), statements->size());
    benchsupport::Figure figure;
    figure.samples = samples;
    figure.measured = [page](benchmark::State& st) {
        for (auto _ : st) {
            page->refresh();
            QElapsedTimer t;
            t.start();
            // When the figures are ready on return from refresh, this loop is not entered.
            // Otherwise it handles events until the worker's result arrives, for 60 seconds at
            // most.
            while (page->computing() && t.elapsed() < 60000)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            if (page->computing())
                st.SkipWithError("the figures never arrived");
            // Painting is inside the timed loop, so the figure ends when the numbers are drawn and
            // not when they are computed.
            benchsupport::paint_now(page.get());
        }
    };
    figure.floor = [fx, statements](benchmark::State& st) {
        sqlite3* bare = database::open_connection(fx->copy->db_path());
        for (auto _ : st)
            benchsupport::replay(bare, *statements);
        sqlite3_close_v2(bare);
    };
    benchsupport::register_figure(name, figure);
}

// Runs the work once under the trace to learn its statements, then registers the same function for
// timing without it. The work must therefore be repeatable and own or share whatever it uses.
void register_figure(const std::shared_ptr<Fixture>& fx, const QString& name, std::function<void()> run)
{
    auto statements = std::make_shared<std::vector<std::string>>();
    sqlite3* c = fx->db->conn();
    sqlite3_trace_v2(c, SQLITE_TRACE_STMT, on_trace, statements.get());
    run();
    // The trace must be off before the timings: otherwise every run would add to the list being
    // replayed and pay for copying its SQL.
    sqlite3_trace_v2(c, 0, nullptr, nullptr);
    std::fprintf(stderr, "%s: %zu statements\n", qPrintable(name), statements->size());
    benchsupport::register_pair(
        name,
        [run](benchmark::State& st) {
            for (auto _ : st)
                run();
        },
        [fx, statements](benchmark::State& st) {
            sqlite3* bare = database::open_connection(fx->copy->db_path());
            for (auto _ : st)
                replay(bare, *statements);
            sqlite3_close_v2(bare);
        });
}

void register_size(const QString& size)
{
    auto fx = std::make_shared<Fixture>();
    fx->copy = std::make_unique<benchsupport::ScratchCopy>(size);
    fx->db = std::make_unique<Database>(fx->copy->db_path());
    fx->settings = std::make_unique<SettingsManager>(*fx->db);
    Database* db = fx->db.get();
    // Periods are counted from the machine's current date, so the rows they cover depend on the
    // day the benchmark runs.
    const QDate today = dates::local_today();
    const QString suffix = QLatin1Char('/') + size;

    register_figure(fx, QStringLiteral("figures/dashboard") + suffix,
                    [db, today] { benchmark::DoNotOptimize(dashboard::compute(*db, today, 10, 30)); });
    register_dashboard_page(fx, size);
    register_figure(fx, QStringLiteral("figures/dashboard-all-time") + suffix,
                    [db] { benchmark::DoNotOptimize(dashboard::all_time(*db)); });
    register_figure(fx, QStringLiteral("figures/dashboard-top-ten") + suffix,
                    [db, today] { benchmark::DoNotOptimize(dashboard::top_ten(*db, today)); });

    // Returns a closure with its own copy of the period, because the month and year below are
    // locals that are gone when the benchmarks run.
    const auto stats_of = [db](const period::Period p) {
        return [db, p] {
            benchmark::DoNotOptimize(stats::best_sellers(*db, p));
            benchmark::DoNotOptimize(stats::sales(*db, p));
        };
    };
    // From the first of the month to today, so its length varies: on 17 May it covers 17 days, on
    // the first a single one.
    const period::Period month = period::make(QDate(today.year(), today.month(), 1), today);
    // Going back 364 days and counting today as well makes 365 days.
    const period::Period year = period::make(today.addDays(-364), today);
    register_figure(fx, QStringLiteral("figures/stats-month") + suffix, stats_of(month));
    register_figure(fx, QStringLiteral("figures/stats-year") + suffix, stats_of(year));
    register_stats_page(fx, QStringLiteral("figures/stats-page-month") + suffix, month, 0);
    register_stats_page(fx, QStringLiteral("figures/stats-page-year") + suffix, year, 0);
    // One day is added so that the period does not exceed the limit: with a limit of 5 years and
    // today 10 June 2025, it starts on 11 June 2020.
    register_stats_page(fx, QStringLiteral("figures/stats-page-five-years") + suffix,
                        period::make(today.addYears(-period::MAX_YEARS).addDays(1), today), 5);

    // The export goes into the fixture's temporary directory, under one name for all runs.
    const QString csv = fx->out.filePath(QStringLiteral("summary.csv"));
    register_figure(fx, QStringLiteral("figures/chifa-summary-month") + suffix, [db, month, csv] {
        benchmark::DoNotOptimize(chifa_export::export_summary_csv(*db, month.from_iso(), month.to_iso(), csv));
    });
}

} // namespace

int main(int argc, char** argv)
{
    // The platform is chosen when QApplication is constructed, so this must come first. A value
    // already set is kept, which allows a run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    prompter::set_non_interactive(true);
    benchmark::Initialize(&argc, argv);
    for (const QString& size : benchsupport::bench_sizes())
        register_size(size);
    benchmark::RunSpecifiedBenchmarks();
    // The closures own widgets and databases, and widgets must be destroyed while the application
    // object still exists.
    benchmark::ClearRegisteredBenchmarks();
    benchmark::Shutdown();
    return 0;
}
