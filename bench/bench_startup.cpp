// Start-up: constructing the Database on a pharmacy's file, next to the same statements run
// bare through the SQLite C API, and the share of it that recreates the capture triggers.
#include "database/database.h"
#include "database/schema.h"
#include "support/dataset.h"

#include <QCoreApplication>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Recorded {
    std::vector<std::string> all;       // every statement of an up-to-date start, in order
    std::vector<std::string> triggers;  // the trigger drops and creates alone
};

int on_trace(unsigned type, void* ctx, void* p, void*)
{
    if (type != SQLITE_TRACE_STMT)
        return 0;
    auto* st = static_cast<sqlite3_stmt*>(p);
    char* sql = sqlite3_expanded_sql(st);
    if (sql) {
        std::string s(sql);
        // Statements run by a trigger program are reported with a leading comment.
        if (s.rfind("--", 0) != 0)
            static_cast<std::vector<std::string>*>(ctx)->push_back(s);
        sqlite3_free(sql);
    }
    return 0;
}

/// The statements a construction runs on an up-to-date file, as SQLite itself saw them.
Recorded record(const QString& path)
{
    Recorded r;
    Database db(path);
    sqlite3_trace_v2(db.conn(), SQLITE_TRACE_STMT, on_trace, &r.all);
    schema::bring_up_to_date(db);
    sqlite3_trace_v2(db.conn(), 0, nullptr, nullptr);
    db.close_all_connections();
    for (const std::string& s : r.all)
        if (s.find("TRIGGER") != std::string::npos)
            r.triggers.push_back(s);
    return r;
}

void run_bare(const QString& path, const std::vector<std::string>& statements, bool wrap)
{
    sqlite3* c = database::open_connection(path);
    if (wrap)
        sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const std::string& s : statements) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(c, s.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
            }
        }
        sqlite3_finalize(st);
    }
    if (wrap)
        sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close_v2(c);
}

void register_size(const QString& size)
{
    // Construction rewrites the triggers, so it runs on a private copy.
    auto copy = std::make_shared<benchsupport::ScratchCopy>(size);
    const QString path = copy->db_path();
    auto rec = std::make_shared<Recorded>(record(path));
    std::fprintf(stderr, "startup/%s: %zu statements, %zu of them on triggers\n", qPrintable(size), rec->all.size(),
                 rec->triggers.size());

    benchsupport::register_pair(
        QStringLiteral("startup/open/") + size,
        [copy, path](benchmark::State& st) {
            for (auto _ : st) {
                Database db(path);
                db.close_all_connections();
            }
        },
        [copy, rec, path](benchmark::State& st) {
            for (auto _ : st)
                run_bare(path, rec->all, false);
        });
    benchsupport::register_single(QStringLiteral("startup/triggers-only/") + size,
                                  [copy, rec, path](benchmark::State& st) {
                                      for (auto _ : st)
                                          run_bare(path, rec->triggers, true);
                                  });
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    for (const QString& size : benchsupport::bench_sizes())
        register_size(size);
    benchmark::RunSpecifiedBenchmarks();
    // The registered closures hold pages and copies: release them while the application lives.
    benchmark::ClearRegisteredBenchmarks();
    benchmark::Shutdown();
    return 0;
}
