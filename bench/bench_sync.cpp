// Branch synchronisation: pushing 10,000 pending changes and applying a pulled page of 500,
// each next to the bare SQLite cost of the same reads and writes. Each is measured twice:
// against a loopback server that accepts everything (the client's work and the loopback HTTP
// round trips), and with headquarters answering in memory ("-no-http": everything the client
// does, outbox reads, JSON written and parsed, rows written, cursor and commits, without the
// transport).
#include "database/database.h"
#include "net/http_client.h"
#include "services/sync_client.h"
#include "support/dataset.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <thread>

using benchmark::State;
using nlohmann::json;

namespace {

constexpr int PUSH_CHANGES = 10000;
constexpr int PAGE_CHANGES = 500;

// Headquarters on 127.0.0.1: accepts every batch, serves the page it was given.
class LoopbackHq {
public:
    LoopbackHq()
    {
        // Accepts every batch without reading it (the client caps `accepted` at the batch's
        // size), so the figure carries no headquarters work.
        m_server.Post("/v1/changes", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"accepted":1000000})", "application/json");
        });
        m_server.Get("/v1/changes", [this](const httplib::Request& req, httplib::Response& res) {
            const bool first = req.get_param_value("since") == "0";
            res.set_content(first ? m_page : std::string(R"({"changes":[],"next_cursor":1,"more":false})"),
                            "application/json");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~LoopbackHq()
    {
        m_server.stop();
        m_thread.join();
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    void set_page(std::string page) { m_page = std::move(page); }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::string m_page;
};

LoopbackHq& hq()
{
    static LoopbackHq server;
    return server;
}

void exec(sqlite3* db, const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        std::abort();
}

// The set's captured changes become what earlier pushes sent: a pharmacy's history that
// every batch must step over (millions of rows on `large`). Returns the last history id.
qint64 keep_history_as_sent(Database& db)
{
    db.execute(QStringLiteral("UPDATE sync_outbox SET sent_at = CURRENT_TIMESTAMP WHERE sent_at IS NULL"));
    return db.scalar(QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM sync_outbox")).toLongLong();
}

// 10,000 pending changes over the set's products, clients and sales, after the history.
void fill_outbox(Database& db, qint64 history)
{
    Transaction tx(db);
    db.execute(QStringLiteral("DELETE FROM sync_outbox WHERE id > ?"), {history});
    db.execute(QStringLiteral(
        "INSERT INTO sync_outbox (table_name, op, row_pk) "
        "SELECT t, 'U', id FROM (SELECT 'medicaments' AS t, id FROM medicaments UNION ALL "
        "SELECT 'clients', id FROM clients UNION ALL SELECT 'ventes', id FROM ventes) LIMIT ?"),
               {PUSH_CHANGES});
    tx.commit();
}

// Every column of the current row, each read as its stored type.
void read_columns(sqlite3_stmt* s)
{
    for (int c = 0; c < sqlite3_column_count(s); ++c) {
        benchmark::DoNotOptimize(sqlite3_column_name(s, c));
        switch (sqlite3_column_type(s, c)) {
        case SQLITE_INTEGER:
            benchmark::DoNotOptimize(sqlite3_column_int64(s, c));
            break;
        case SQLITE_FLOAT:
            benchmark::DoNotOptimize(sqlite3_column_double(s, c));
            break;
        case SQLITE_NULL:
            break;
        default:
            benchmark::DoNotOptimize(sqlite3_column_blob(s, c));
            benchmark::DoNotOptimize(sqlite3_column_bytes(s, c));
        }
    }
}

// The reads and writes of a push, bare: each batch of 200 outbox rows, every changed row
// stepped with all its columns read by type, the batch marked sent by one statement in one
// transaction.
void floor_push(sqlite3* db)
{
    sqlite3_stmt* batch = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, table_name, op, row_pk, pharmacy_id, created_at FROM sync_outbox "
                           "WHERE sent_at IS NULL ORDER BY id LIMIT 200", -1, &batch, nullptr);
    sqlite3_stmt* rows[3] = {};
    sqlite3_prepare_v2(db, "SELECT * FROM medicaments WHERE id = ?", -1, &rows[0], nullptr);
    sqlite3_prepare_v2(db, "SELECT * FROM clients WHERE id = ?", -1, &rows[1], nullptr);
    sqlite3_prepare_v2(db, "SELECT * FROM ventes WHERE id = ?", -1, &rows[2], nullptr);
    std::string mark_sql = "UPDATE sync_outbox SET sent_at = CURRENT_TIMESTAMP, last_error = NULL WHERE id IN (?";
    for (int i = 1; i < 200; ++i)
        mark_sql += ",?";
    mark_sql += ")";
    sqlite3_stmt* mark = nullptr;
    sqlite3_prepare_v2(db, mark_sql.c_str(), -1, &mark, nullptr);
    for (;;) {
        std::vector<sqlite3_int64> ids;
        while (sqlite3_step(batch) == SQLITE_ROW) {
            ids.push_back(sqlite3_column_int64(batch, 0));
            const std::string table = reinterpret_cast<const char*>(sqlite3_column_text(batch, 1));
            benchmark::DoNotOptimize(sqlite3_column_text(batch, 2));
            benchmark::DoNotOptimize(sqlite3_column_int64(batch, 4));
            benchmark::DoNotOptimize(sqlite3_column_text(batch, 5));
            sqlite3_stmt* s = rows[table == "medicaments" ? 0 : table == "clients" ? 1 : 2];
            sqlite3_bind_int64(s, 1, sqlite3_column_int64(batch, 3));
            while (sqlite3_step(s) == SQLITE_ROW)
                read_columns(s);
            sqlite3_reset(s);
        }
        sqlite3_reset(batch);
        if (ids.empty())
            break;
        if (ids.size() != 200)
            std::abort(); // the set's 10,000 changes come in full batches
        exec(db, "BEGIN IMMEDIATE");
        for (size_t i = 0; i < ids.size(); ++i)
            sqlite3_bind_int64(mark, int(i) + 1, ids[i]);
        if (sqlite3_step(mark) != SQLITE_DONE)
            std::abort();
        sqlite3_reset(mark);
        exec(db, "COMMIT");
    }
    for (auto* s : {batch, rows[0], rows[1], rows[2], mark})
        sqlite3_finalize(s);
}

// Headquarters in memory: the same answers as the loopback server, without the transport.
SyncClient::Transport in_memory_hq(std::shared_ptr<std::string> page)
{
    return [page](const net::HttpRequest& r) {
        net::HttpResponse answer;
        answer.status = 200;
        if (r.method == QLatin1String("POST"))
            answer.body = QByteArrayLiteral(R"({"accepted":1000000})");
        else if (r.url.contains(QLatin1String("since=0&")))
            answer.body = QByteArray::fromStdString(*page);
        else
            answer.body = QByteArrayLiteral(R"({"changes":[],"next_cursor":1,"more":false})");
        return answer;
    };
}

// A page of 500 price and name updates of existing products.
std::string make_page(Database& db)
{
    json changes = json::array();
    for (const Row& r : db.fetchall(QStringLiteral("SELECT id, nom, prix_vente FROM medicaments ORDER BY id LIMIT ?"),
                                    {PAGE_CHANGES}))
        changes.push_back({{"table", "medicaments"},
                           {"op", "U"},
                           {"pk", r.value(0).toLongLong()},
                           {"payload",
                            {{"id", r.value(0).toLongLong()},
                             {"nom", r.value(1).toString().toStdString()},
                             {"prix_vente", r.value(2).toDouble() + 1.0}}}});
    return json{{"changes", changes}, {"next_cursor", 1}, {"more", false}}.dump();
}

// The reads and writes of applying that page, bare: the very statements the client runs
// (one transaction, foreign keys checked at commit, the guard, each product's payload
// columns read and its changed price written, the cursor).
struct PageRow {
    sqlite3_int64 id;
    double price;
};

void floor_apply(sqlite3* db, const std::vector<PageRow>& rows)
{
    sqlite3_stmt* read = nullptr;
    sqlite3_stmt* up = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT \"id\", \"nom\", \"prix_vente\" FROM \"medicaments\" WHERE id = ?", -1, &read, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "UPDATE \"medicaments\" SET \"prix_vente\" = ? WHERE id = ?", -1, &up, nullptr) !=
            SQLITE_OK)
        std::abort();
    exec(db, "BEGIN IMMEDIATE");
    exec(db, "PRAGMA defer_foreign_keys = ON");
    exec(db, "INSERT OR REPLACE INTO sync_state (key, value) VALUES ('applying_remote', '1')");
    if (rows.size() != size_t(PAGE_CHANGES))
        std::abort();
    for (const PageRow& r : rows) {
        sqlite3_bind_int64(read, 1, r.id);
        while (sqlite3_step(read) == SQLITE_ROW)
            read_columns(read);
        sqlite3_reset(read);
        sqlite3_bind_double(up, 1, r.price);
        sqlite3_bind_int64(up, 2, r.id);
        if (sqlite3_step(up) != SQLITE_DONE)
            std::abort();
        sqlite3_reset(up);
    }
    exec(db, "DELETE FROM sync_state WHERE key = 'applying_remote'");
    exec(db, "INSERT OR REPLACE INTO sync_state (key, value) VALUES ('pull_cursor', '1')");
    exec(db, "COMMIT");
    sqlite3_finalize(read);
    sqlite3_finalize(up);
}

// Moves the page's products off the prices the page brings, so every run writes them.
void move_prices(Database& db)
{
    db.execute(QStringLiteral("UPDATE medicaments SET prix_vente = prix_vente - 1 WHERE id IN "
                              "(SELECT id FROM medicaments ORDER BY id LIMIT ?)"),
               {PAGE_CHANGES});
}

void register_size(const QString& size)
{
    auto copy = std::make_shared<benchsupport::ScratchCopy>(size);
    auto db = std::make_shared<Database>(copy->db_path());
    const QString url = hq().url();
    const qint64 history = keep_history_as_sent(*db);

    auto page = std::make_shared<std::string>(make_page(*db));
    const auto push_floor = [copy, db, history](State& st) {
        sqlite3* bare = database::open_connection(copy->db_path());
        for (auto _ : st) {
            st.PauseTiming();
            fill_outbox(*db, history);
            st.ResumeTiming();
            floor_push(bare);
        }
        sqlite3_close(bare);
    };
    for (const bool http : {true, false}) {
        benchsupport::register_pair(
            QStringLiteral("sync/push-10000%1/").arg(http ? "" : "-no-http") + size,
            [db, url, history, http, page](State& st) {
                for (auto _ : st) {
                    st.PauseTiming();
                    fill_outbox(*db, history);
                    st.ResumeTiming();
                    SyncClient client(*db, url, QStringLiteral("jeton-banc"));
                    if (!http)
                        client.set_transport(in_memory_hq(page));
                    const auto s = client.push_pending();
                    if (s.sent != PUSH_CHANGES)
                        st.SkipWithError("not everything was sent");
                }
            },
            push_floor);
    }

    auto rows = std::make_shared<std::vector<PageRow>>();
    // Parsed into a named value: a range over a member of a temporary would read freed memory.
    const json parsed = json::parse(*page);
    for (const auto& c : parsed["changes"])
        rows->push_back({c["pk"].get<sqlite3_int64>(), c["payload"]["prix_vente"].get<double>()});
    const auto apply_floor = [copy, db, rows](State& st) {
        sqlite3* bare = database::open_connection(copy->db_path());
        for (auto _ : st) {
            st.PauseTiming();
            move_prices(*db);
            st.ResumeTiming();
            floor_apply(bare, *rows);
        }
        sqlite3_close(bare);
    };
    for (const bool http : {true, false}) {
        benchsupport::register_pair(
            QStringLiteral("sync/apply-500%1/").arg(http ? "" : "-no-http") + size,
            [db, url, page, http](State& st) {
                hq().set_page(*page);
                for (auto _ : st) {
                    st.PauseTiming();
                    move_prices(*db);
                    db->execute(QStringLiteral("DELETE FROM sync_state WHERE key = 'pull_cursor'"));
                    st.ResumeTiming();
                    SyncClient client(*db, url, QStringLiteral("jeton-banc"));
                    if (!http)
                        client.set_transport(in_memory_hq(page));
                    if (client.pull_remote().applied != PAGE_CHANGES)
                        st.SkipWithError("the page was not applied");
                }
            },
            apply_floor);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    for (const QString& size : benchsupport::bench_sizes())
        register_size(size);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
