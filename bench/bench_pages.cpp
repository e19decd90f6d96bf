// Page loads: each built page's refresh on the demo data sets, next to the statements that
// refresh ran (recorded through SQLite's statement trace) replayed bare through the C API,
// every row stepped and every column read.
#include "core/settings.h"
#include "database/database.h"
#include "support/dataset.h"
#include "ui/page.h"
#include "ui/page_factory.h"
#include "ui/prompter.h"

#include <QApplication>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

int on_trace(unsigned type, void* ctx, void* p, void*)
{
    if (type != SQLITE_TRACE_STMT)
        return 0;
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
    if (sql) {
        if (sql[0] != '-' || sql[1] != '-')  // statements of trigger programs start with a comment
            static_cast<std::vector<std::string>*>(ctx)->push_back(sql);
        sqlite3_free(sql);
    }
    return 0;
}

void replay(sqlite3* c, const std::vector<std::string>& statements)
{
    for (const std::string& s : statements) {
        sqlite3_stmt* st = nullptr;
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

struct Fixture {
    std::unique_ptr<benchsupport::ScratchCopy> copy;
    std::unique_ptr<Database> db;
    std::unique_ptr<SettingsManager> settings;
    QVariantMap user;
};

void register_size(const QString& size)
{
    auto fx = std::make_shared<Fixture>();
    fx->copy = std::make_unique<benchsupport::ScratchCopy>(size);
    fx->db = std::make_unique<Database>(fx->copy->db_path());
    fx->settings = std::make_unique<SettingsManager>(*fx->db);
    if (auto row = fx->db->fetchone(QStringLiteral("SELECT * FROM users WHERE role = 'admin' ORDER BY id LIMIT 1")))
        fx->user = row->toMap();
    const PageContext ctx{fx->db.get(), fx->settings.get(), fx->user};

    for (const QString& key : page_factory::keys()) {
        if (key == QLatin1String("pos"))
            continue;  // the point of sale has its own keystroke, scan and sale benches
        std::shared_ptr<Page> page(page_factory::create_page(key, ctx, nullptr));
        auto statements = std::make_shared<std::vector<std::string>>();
        sqlite3* c = fx->db->conn();
        sqlite3_trace_v2(c, SQLITE_TRACE_STMT, on_trace, statements.get());
        page->refresh();
        sqlite3_trace_v2(c, 0, nullptr, nullptr);
        if (statements->empty())
            continue;  // a placeholder reads nothing
        std::fprintf(stderr, "page/%s/%s: %zu statements\n", qPrintable(key), qPrintable(size), statements->size());
        benchsupport::register_pair(
            QStringLiteral("page/") + key + QLatin1Char('/') + size,
            [fx, page](benchmark::State& st) {
                for (auto _ : st) {
                    page->refresh();
                    QCoreApplication::processEvents();
                }
            },
            [fx, statements](benchmark::State& st) {
                sqlite3* bare = database::open_connection(fx->copy->db_path());
                for (auto _ : st)
                    replay(bare, *statements);
                sqlite3_close_v2(bare);
            });
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    prompter::set_non_interactive(true);
    benchmark::Initialize(&argc, argv);
    for (const QString& size : benchsupport::bench_sizes())
        register_size(size);
    benchmark::RunSpecifiedBenchmarks();
    // The registered closures hold pages and copies: release them while the application lives.
    benchmark::ClearRegisteredBenchmarks();
    benchmark::Shutdown();
    return 0;
}
