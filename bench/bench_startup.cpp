// Start-up: constructing the Database on a pharmacy's file that is already current, next to its
// floor, one bare read transaction on the file (open it, read its schema and version, close), and
// to the statements the construction runs, replayed bare (recorded with SQLite's statement trace).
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

/// The statements an up-to-date start runs (the read-only inspection), as SQLite itself saw them.
std::vector<std::string> record(const QString& path)
{
    std::vector<std::string> all;
    Database db(path);
    sqlite3_trace_v2(db.conn(), SQLITE_TRACE_STMT, on_trace, &all);
    if (schema::bring_up_to_date(db))
        std::fprintf(stderr, "startup: the file was not current after its first opening\n");
    sqlite3_trace_v2(db.conn(), 0, nullptr, nullptr);
    db.close_all_connections();
    return all;
}

void step_all(sqlite3* c, const char* sql)
{
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, sql, -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
        }
    }
    sqlite3_finalize(st);
}

void one_read_transaction(const QString& path)
{
    sqlite3* c = database::open_connection(path);
    step_all(c, "BEGIN");
    step_all(c, "PRAGMA user_version");
    step_all(c, "SELECT type, name, sql FROM sqlite_master");
    step_all(c, "COMMIT");
    sqlite3_close_v2(c);
}

void replay(const QString& path, const std::vector<std::string>& statements)
{
    sqlite3* c = database::open_connection(path);
    for (const std::string& s : statements)
        step_all(c, s.c_str());
    sqlite3_close_v2(c);
}

void register_size(const QString& size)
{
    // The first opening upgrades the copy (stamps, index); every later one writes nothing.
    auto copy = std::make_shared<benchsupport::ScratchCopy>(size);
    const QString path = copy->db_path();
    Database(path).close_all_connections();
    auto statements = std::make_shared<std::vector<std::string>>(record(path));
    std::fprintf(stderr, "startup/%s: %zu statements on a current file\n", qPrintable(size), statements->size());

    benchsupport::Figure f;
    f.measured = [copy, path](benchmark::State& st) {
        for (auto _ : st) {
            Database db(path);
            if (db.upgraded())
                st.SkipWithError("the start wrote to a current file");
            db.close_all_connections();
        }
    };
    f.floor = [copy, path](benchmark::State& st) {
        for (auto _ : st)
            one_read_transaction(path);
    };
    f.baseline = [copy, statements, path](benchmark::State& st) {
        for (auto _ : st)
            replay(path, *statements);
    };
    benchsupport::register_figure(QStringLiteral("startup/open/") + size, std::move(f));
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
