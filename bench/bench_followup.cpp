// Sales follow-up: the shift figures of the busiest shift, the pending list, the refundable list
// and the rejections list on the demo sets, each service call and page refresh next to the
// statements it ran (recorded through SQLite's statement trace) replayed bare.
#include "core/settings.h"
#include "database/database.h"
#include "services/caisse.h"
#include "services/rejets.h"
#include "services/retours.h"
#include "services/ventes_instance.h"
#include "support/dataset.h"
#include "ui/pages/caisse.h"
#include "ui/pages/rejets.h"
#include "ui/pages/retours.h"
#include "ui/pages/ventes_instance.h"
#include "ui/prompter.h"

#include <QApplication>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Runs each service call or page refresh once under a statement trace, then registers it as a
// pair: the whole work in one loop, its recorded SQL stepped bare in the other. on_trace fills a
// vector of texts, register_traced shares it with the floor closure, and replay reads it back on a
// second connection. The fixture of one size is held by the closures, so it lives as long as its
// registered benchmarks. register_size has to reopen the shift and load the cashier before the
// page context is filled from them, and the pages need the application object for their whole
// life.
int on_trace(unsigned type, void* ctx, void* p, void*)
{
    // Only for this event is p a statement handle, which the cast below relies on.
    if (type != SQLITE_TRACE_STMT)
        return 0;
    // The expanded text has the bound values written in, so the replay needs no parameters. SQLite
    // returns null when memory runs out or the text passes its length limit.
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
    if (sql) {
        // A text that opens with two dashes is an SQL comment and is not recorded.
        if (sql[0] != '-' || sql[1] != '-')
            static_cast<std::vector<std::string>*>(ctx)->push_back(sql);
        // The text was allocated for the caller; push_back has already copied it into the vector.
        sqlite3_free(sql);
    }
    return 0;
}

// Statements run in recorded order and are compiled again on each pass, so the floor includes
// SQLite's parsing and planning.
void replay(sqlite3* c, const std::vector<std::string>& statements)
{
    for (const std::string& s : statements) {
        sqlite3_stmt* st = nullptr;
        // A text that does not compile leaves no statement to finalize, so the loop moves on to
        // the next one.
        if (sqlite3_prepare_v2(c, s.c_str(), -1, &st, nullptr) != SQLITE_OK)
            continue;
        while (sqlite3_step(st) == SQLITE_ROW) {
            const int n = sqlite3_column_count(st);
            // Reading each column as text makes SQLite decode the row and convert its numbers;
            // stepping alone would leave that cost out of the floor.
            for (int i = 0; i < n; ++i)
                benchmark::DoNotOptimize(sqlite3_column_text(st, i));
        }
        sqlite3_finalize(st);
    }
}

// Members go in reverse order: the settings built on the database first, then the database, then
// the scratch copy whose file it has open.
struct Fixture {
    std::unique_ptr<benchsupport::ScratchCopy> copy;
    std::unique_ptr<Database> db;
    std::unique_ptr<SettingsManager> settings;
    QVariantMap cashier;
    // Stays 0 when no sale carries a shift, and register_size then leaves out the two shift
    // figures.
    qint64 shift_id = 0;
};

// Registers `name`, running `work` in the loop, with the statements one run of it issued as floor.
void register_traced(const std::shared_ptr<Fixture>& fx, const QString& name, const std::function<void()>& work)
{
    // Shared because the floor closure outlives this function. The trace gets the raw pointer,
    // which is enough since it is removed before the function returns.
    auto statements = std::make_shared<std::vector<std::string>>();
    sqlite3* c = fx->db->conn();
    sqlite3_trace_v2(c, SQLITE_TRACE_STMT, on_trace, statements.get());
    work();
    // Without this the timed runs would keep adding to the vector and pay for the callback.
    sqlite3_trace_v2(c, 0, nullptr, nullptr);
    std::fprintf(stderr, "%s: %zu statements\n", qPrintable(name), statements->size());
    benchsupport::register_pair(
        name,
        [fx, work](benchmark::State& st) {
            for (auto _ : st) {
                work();
                // Work that a refresh posts to the event loop is counted with it and does not pile
                // up over the iterations.
                QCoreApplication::processEvents();
            }
        },
        [fx, statements](benchmark::State& st) {
            // Opened and closed outside the loop, so only the statements are timed. Capturing fx
            // keeps the scratch file there for it.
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
    Database& db = *fx->db;
    // The busiest shift of the set, reopened for its cashier: the figures of a busy day.
    const auto busiest = db.fetchone(QStringLiteral("SELECT shift_id, COUNT(*) AS n FROM ventes WHERE shift_id IS NOT "
                                                    "NULL GROUP BY shift_id ORDER BY n DESC LIMIT 1"));
    if (busiest) {
        fx->shift_id = busiest->value(0).toLongLong();
        std::fprintf(stderr, "followup/%s: busiest shift #%lld holds %d rows\n", qPrintable(size),
                     static_cast<long long>(fx->shift_id), busiest->value(1).toInt());
        const QVariant user = db.scalar(QStringLiteral("SELECT user_id FROM caisse_shifts WHERE id = ?"), {fx->shift_id});
        // The cashier's open shifts are closed first, so that the one reopened next is the only
        // open shift of that user.
        db.execute(QStringLiteral("UPDATE caisse_shifts SET statut = 'Fermé' WHERE user_id = ? AND statut = 'Ouvert'"),
                   {user});
        db.execute(QStringLiteral("UPDATE caisse_shifts SET statut = 'Ouvert', closed_at = NULL WHERE id = ?"),
                   {fx->shift_id});
        // With no matching user the cashier stays an empty map, and the pages are built with that.
        if (const auto row = db.fetchone(QStringLiteral("SELECT * FROM users WHERE id = ?"), {user}))
            fx->cashier = row->toMap();
    }
    // Carries raw pointers into the fixture, so each closure that refreshes a page captures fx as
    // well.
    const PageContext ctx{fx->db.get(), fx->settings.get(), fx->cashier};

    if (fx->shift_id) {
        register_traced(fx, QStringLiteral("followup/shift-summary/") + size,
                        [fx] { benchmark::DoNotOptimize(caisse::shift_summary(*fx->db, fx->shift_id)); });
        auto page = std::make_shared<CaissePage>(ctx);
        register_traced(fx, QStringLiteral("followup/caisse-page/") + size, [fx, page] { page->refresh(); });
    }
    register_traced(fx, QStringLiteral("followup/pending-list/") + size,
                    [fx] { benchmark::DoNotOptimize(ventes_instance::list_pending(*fx->db)); });
    auto pending = std::make_shared<VentesInstancePage>(ctx);
    register_traced(fx, QStringLiteral("followup/pending-page/") + size, [fx, pending] { pending->refresh(); });
    register_traced(fx, QStringLiteral("followup/refundable-list/") + size,
                    [fx] { benchmark::DoNotOptimize(retours::list_refundable(*fx->db)); });
    // The same list with a search text, to set the filtered call beside the unfiltered one above.
    register_traced(fx, QStringLiteral("followup/refundable-search/") + size,
                    [fx] { benchmark::DoNotOptimize(retours::list_refundable(*fx->db, QStringLiteral("Amrani"))); });
    auto refunds = std::make_shared<RetoursPage>(ctx);
    register_traced(fx, QStringLiteral("followup/refundable-page/") + size, [fx, refunds] { refunds->refresh(); });
    register_traced(fx, QStringLiteral("followup/rejections-list/") + size,
                    [fx] { benchmark::DoNotOptimize(rejets::list_rejet_rows(*fx->db)); });
    auto rejections = std::make_shared<RejetsPage>(ctx);
    register_traced(fx, QStringLiteral("followup/rejections-page/") + size, [fx, rejections] { rejections->refresh(); });
    // The search argument comes in several shapes: a month here, then a name, a short number and a
    // whole sale number.
    register_traced(fx, QStringLiteral("followup/rejection-sales/") + size,
                    [fx] { benchmark::DoNotOptimize(rejets::eligible_sales(*fx->db, QStringLiteral("2025-03"))); });
    register_traced(fx, QStringLiteral("followup/rejection-sales-name/") + size,
                    [fx] { benchmark::DoNotOptimize(rejets::eligible_sales(*fx->db, QStringLiteral("amrani"))); });
    register_traced(fx, QStringLiteral("followup/rejection-sales-id/") + size,
                    [fx] { benchmark::DoNotOptimize(rejets::eligible_sales(*fx->db, QStringLiteral("12"))); });
    // A whole sale number typed from an old receipt: the sale lies near the far end of the date index.
    const QString number = fx->db->scalar(QStringLiteral("SELECT id FROM ventes WHERE type_vente = 'Chiffa' AND "
                                                         "statut = 'Validée' ORDER BY id LIMIT 1 OFFSET 1000"))
                               .toString();
    // The number is looked up before tracing starts, so that query is not among the replayed
    // statements. Offset 1000 in id order gives the 1001st matching sale.
    register_traced(fx, QStringLiteral("followup/rejection-sales-number/") + size,
                    [fx, number] { benchmark::DoNotOptimize(rejets::eligible_sales(*fx->db, number)); });
}

} // namespace

int main(int argc, char** argv)
{
    // Has to be set before QApplication reads it; a platform chosen by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Set before the pages are built, as nobody is there to answer a prompt.
    prompter::set_non_interactive(true);
    benchmark::Initialize(&argc, argv);
    for (const QString& size : benchsupport::bench_sizes())
        register_size(size);
    benchmark::RunSpecifiedBenchmarks();
    // The closures own widgets, which must be destroyed while the QApplication still exists.
    benchmark::ClearRegisteredBenchmarks();
    benchmark::Shutdown();
    return 0;
}
