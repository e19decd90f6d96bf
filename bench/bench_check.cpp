// `apothix-admin check`'s work (dbcheck::run) on the demo data sets, read-only, next to its
// statements replayed bare; and its matching of deposits (sales without lines) to debts next to
// the correlated query it replaced, on the data set as it is and with 6,000 more deposits.
#include "database/check.h"
#include "database/database.h"
#include "support/dataset.h"
#include "support/screen.h"

#include <QCoreApplication>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// The former check: for each sale without lines, every debt compared with it.
const char* const CORRELATED =
    "SELECT v.id, v.total, v.montant_paye, "
    "EXISTS (SELECT 1 FROM dettes d WHERE abs(d.montant_total - v.total) < 0.005 "
    "        AND d.user_id IS v.user_id "
    "        AND abs(julianday(d.date_dette) - julianday(v.date_vente)) < 1.0 / 1440) AS has_debt, "
    "(v.type_vente = 'Comptoir' AND v.montant_paye < v.total AND v.client_id IS NULL "
    " AND v.ordonnance_id IS NULL AND v.points_utilises = 0) AS deposit_shape "
    "FROM ventes v WHERE NOT EXISTS (SELECT 1 FROM details_vente dv WHERE dv.vente_id = v.id) ORDER BY v.id";

// At one deposit an hour from 1 January 2024, 6000 of them cover 250 days, the last one at
// midnight on 7 September 2024.
constexpr int MORE_DEPOSITS = 6000;

// Members are destroyed in reverse order, so the database closes before the copy it reads is
// released. Keep db declared after copy.
struct Fixture {
    std::unique_ptr<benchsupport::ScratchCopy> copy;
    std::unique_ptr<Database> db;
};

// Any extra rows are written through a separate connection that is closed again before the
// read-only Database opens the file.
std::shared_ptr<Fixture> open_copy(const QString& size, bool more_deposits)
{
    auto fx = std::make_shared<Fixture>();
    fx->copy = std::make_unique<benchsupport::ScratchCopy>(size);
    if (more_deposits) {
        // Deposits an hour apart with their debts, as the counter writes them.
        sqlite3* c = database::open_connection(fx->copy->db_path());
        // Both inserts count the same i, so each sale gets exactly one debt with the same total,
        // user and time: for i = 5, a sale of 1005 with 300 paid at 05:00, and a debt of 1005 with
        // 705 left at 05:00. No sale lines are added, which is what makes these rows deposits for
        // the check. The single transaction spares a commit between the two inserts.
        const std::string sql =
            "BEGIN; "
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(MORE_DEPOSITS) +
            ") INSERT INTO ventes (total, montant_paye, user_id, date_vente) "
            "SELECT 1000 + i, 300, 1, datetime('2024-01-01', '+' || i || ' hours') FROM n; "
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(MORE_DEPOSITS) +
            ") INSERT INTO dettes (nom, prenom, montant_total, montant_paye, montant_restant, user_id, date_dette) "
            "SELECT 'Client', 'Dette', 1000 + i, 300, 700 + i, 1, datetime('2024-01-01', '+' || i || ' hours') "
            "FROM n; COMMIT;";
        char* error = nullptr;
        // A failure is only reported: the fixture is still opened, so the figures would then
        // describe the set without the added deposits.
        if (sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
            std::fprintf(stderr, "adding deposits failed: %s\n", error ? error : "?");
        // Frees the message SQLite allocated; after a success the pointer is null and the call
        // does nothing.
        sqlite3_free(error);
        sqlite3_close_v2(c);
    }
    fx->db = std::make_unique<Database>(fx->copy->db_path(), Database::Mode::ReadOnly);
    return fx;
}

// Steps through every row and reads each column, so the query is carried out to its end and not
// just to its first result.
void run_bare(sqlite3* c, const char* sql)
{
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(c, sql, -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(st); ++i)
            benchmark::DoNotOptimize(sqlite3_column_double(st, i));
    }
    sqlite3_finalize(st);
}

// The slot is a pointer to a pointer: the closures share the outer one, so a fixture made by the
// first of them is seen by the others. Callers that pass the same slot share one copy of the data.
void register_deposits(const QString& name, const std::shared_ptr<std::shared_ptr<Fixture>>& slot,
                       const std::function<std::shared_ptr<Fixture>()>& make)
{
    // The copy is made when the first of the three figures runs.
    auto fixture = [slot, make] {
        if (!*slot)
            *slot = make();
        return *slot;
    };
    // Shared by the measured and floor closures: whichever runs first records the statements, and
    // the other finds them ready.
    auto statements = std::make_shared<std::vector<std::string>>();
    benchsupport::Figure fig;
    fig.samples = 5;
    fig.measured = [fixture, statements](benchmark::State& st) {
        auto fx = fixture();
        if (statements->empty()) {
            // The probe report only serves the recording run, which takes place before the timed
            // loop, and is then dropped.
            dbcheck::Report probe;
            *statements = benchsupport::record_statements(fx->db->conn(),
                                                          [&] { dbcheck::check_sales_without_lines(*fx->db, probe); });
        }
        for (auto _ : st) {
            // A new report for each iteration, so warnings do not pile up from one pass to the
            // next.
            dbcheck::Report r;
            dbcheck::check_sales_without_lines(*fx->db, r);
            benchmark::DoNotOptimize(r.warnings.size());
        }
    };
    fig.floor = [fixture, statements](benchmark::State& st) {
        auto fx = fixture();
        // Recording is repeated here because the floor may be the first to run, for example when a
        // filter selects it alone.
        if (statements->empty()) {
            dbcheck::Report probe;
            *statements = benchsupport::record_statements(fx->db->conn(),
                                                          [&] { dbcheck::check_sales_without_lines(*fx->db, probe); });
        }
        // The replay has its own connection to the same file, so it bypasses the Database object
        // altogether.
        sqlite3* bare = database::open_connection(fx->copy->db_path());
        for (auto _ : st)
            benchsupport::replay(bare, *statements);
        sqlite3_close_v2(bare);
    };
    fig.baseline = [fixture](benchmark::State& st) {
        auto fx = fixture();
        sqlite3* bare = database::open_connection(fx->copy->db_path());
        for (auto _ : st)
            run_bare(bare, CORRELATED);
        sqlite3_close_v2(bare);
    };
    benchsupport::register_figure(name, std::move(fig));
}

void register_size(const QString& size)
{
    // This slot serves both the whole check and the plain deposits figures, so the set is copied
    // once for all of them.
    auto plain = std::make_shared<std::shared_ptr<Fixture>>();
    auto make_plain = [size] { return open_copy(size, false); };

    // The whole check: integrity and foreign keys dominate; a minute's wait at most on a big file.
    auto statements = std::make_shared<std::vector<std::string>>();
    benchsupport::Figure whole;
    whole.samples = 3;
    whole.measured = [plain, make_plain, statements](benchmark::State& st) {
        if (!*plain)
            *plain = make_plain();
        auto fx = *plain;
        // Recording costs one complete extra check, done before the timed loop starts.
        if (statements->empty())
            *statements = benchsupport::record_statements(fx->db->conn(), [&] { dbcheck::run(*fx->db); });
        for (auto _ : st) {
            const dbcheck::Report r = dbcheck::run(*fx->db);
            // The result is tested inside the loop: a set that fails its check is reported as an
            // error instead of a time.
            if (!r.ok())
                st.SkipWithError("the data set fails its check");
        }
    };
    whole.floor = [plain, make_plain, statements](benchmark::State& st) {
        if (!*plain)
            *plain = make_plain();
        auto fx = *plain;
        if (statements->empty())
            *statements = benchsupport::record_statements(fx->db->conn(), [&] { dbcheck::run(*fx->db); });
        sqlite3* bare = database::open_connection(fx->copy->db_path());
        for (auto _ : st)
            benchsupport::replay(bare, *statements);
        sqlite3_close_v2(bare);
    };
    benchsupport::register_figure(QStringLiteral("check/run/") + size, std::move(whole));

    register_deposits(QStringLiteral("check/deposits/") + size, plain, make_plain);
    // These figures get a slot of their own, because their copy holds the added deposits and must
    // not mix with the plain one.
    register_deposits(QStringLiteral("check/deposits_6000_more/") + size,
                      std::make_shared<std::shared_ptr<Fixture>>(), [size] { return open_copy(size, true); });
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    for (const QString& size : benchsupport::bench_sizes())
        register_size(size);
    benchmark::RunSpecifiedBenchmarks();
    // The registered closures hold databases and copies: release them while the application lives.
    benchmark::ClearRegisteredBenchmarks();
    benchmark::Shutdown();
    return 0;
}
