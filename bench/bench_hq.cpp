// Headquarters under a chain's load: 200 branches each pushing a batch of 200 changes at once
// to two apothix-hq processes over one PostgreSQL, next to the same rows written by one COPY
// per batch through libpq (the floor); and a 500-change pull page while branches keep pushing.
// The cluster is private and durable (fsync, synchronous commits), started by this program.
#include "hq/pg.h"
#include "hq/store.h"
#include "support/dataset.h"
#include "support/hq_process.h"
#include "support/pg_cluster.h"

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <httplib.h>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

using benchmark::State;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Puts HTTP load on two server processes that share one private PostgreSQL cluster, and measures
// throughput and latency. push prepares the request bodies, push_round releases one thread per
// branch through a barrier, and report turns the latencies into counters. push_floor sends the
// same generated batches through COPY, while pull_under_load reads pages as a background thread
// repeats push_round. The three share a fixture built on first use, whose round counter gives each
// round new primary keys. Each of them tests the fixture's error text before touching the servers,
// and main drops the fixture before the application object goes.
constexpr int BRANCHES = 200;
constexpr int BATCH = 200;
constexpr int PULLERS = 4;
// Both the limit asked for in a pull and the exact number of changes its answer must hold.
constexpr int PAGE = 500;

// Both values come from add_branch and travel together in the request headers; a token is paired
// with the pharmacy id of its own branch.
struct BranchKey {
    std::string token;
    long long pharmacy_id = 0;
};

// Setup failures caught here end up in error and cut the setup short, so the server pointers may
// be null whenever that text is not empty.
struct Fixture {
    // Declared first so that it is destroyed last, after the server processes that are connected
    // to it.
    testsupport::PgCluster pg{true};
    QString conninfo;
    std::unique_ptr<testsupport::HqServer> one;
    std::unique_ptr<testsupport::HqServer> two;
    std::vector<BranchKey> branches;
    std::vector<BranchKey> pullers;
    std::string error;
    // Only grows, and is raised before use, so the first round is 1 and no later round repeats its
    // keys.
    int round = 0;

    Fixture()
    {
        if (!pg.error().isEmpty()) {
            error = pg.error().toStdString();
            return;
        }
        conninfo = pg.create_database(QStringLiteral("hqbench"));
        try {
            pg::Connection c(conninfo.toStdString());
            // The tables have to exist before add_branch and the direct inserts below.
            hq::migrate(c);
            for (int i = 0; i < BRANCHES; ++i) {
                const hq::NewBranch b = hq::add_branch(c, "Branche " + std::to_string(i + 1));
                branches.push_back({b.token, b.branch.pharmacy_id});
            }
            // Branches with a long feed to read from.
            for (int i = 0; i < PULLERS; ++i) {
                const hq::NewBranch b = hq::add_branch(c, "Lecture " + std::to_string(i + 1));
                pullers.push_back({b.token, b.branch.pharmacy_id});
                // One statement writes 5000 feed rows with seq 1 to 5000. Row 42, for instance,
                // gets price 142 and bar code 6130000000042.
                c.exec("INSERT INTO feed (branch_id, seq, table_name, op, pk, payload) SELECT $1, g, 'medicaments', "
                       "'U', g, jsonb_build_object('prix_vente', 100 + g % 50, 'nom', 'Produit ' || g, "
                       "'code_barre', '613' || lpad(g::text, 10, '0')) FROM generate_series(1, 5000) g",
                       {std::to_string(b.branch.id)});
                // The rows above were inserted directly, so the branch's counter is set by hand to
                // the last seq written. It has to follow the upper bound of generate_series.
                c.exec("UPDATE branches SET feed_seq = 5000 WHERE id = $1", {std::to_string(b.branch.id)});
            }
            c.exec("CREATE TABLE floor_changes (id bigserial PRIMARY KEY, branch_id bigint, table_name text, op char(1), "
                   "pk bigint, branch_pharmacy_id bigint, branch_ts text, payload jsonb)");
        } catch (const std::exception& e) {
            error = e.what();
            return;
        }
        // Both servers get the same thread count, so the two halves of the branches meet equal
        // conditions.
        const QStringList threads = {QStringLiteral("--threads"), QStringLiteral("24")};
        one = std::make_unique<testsupport::HqServer>(conninfo, threads);
        two = std::make_unique<testsupport::HqServer>(conninfo, threads);
        if (!one->running() || !two->running())
            error = QString(one->output() + two->output()).toStdString();
    }
};

std::unique_ptr<Fixture> g_fixture;

// The cluster starts at the first call, so a run whose filter selects nothing starts none. A
// fixture that failed is kept and not tried again. The benchmark functions call this before
// starting their threads, so no lock is needed.
Fixture& fx()
{
    if (!g_fixture)
        g_fixture = std::make_unique<Fixture>();
    return *g_fixture;
}

// One batch as a branch sends it: a sale, its lines, the stock moves they make.
json batch_changes(int branch, int round)
{
    json list = json::array();
    // Each round has its own key range: round 3 has base 600 and produces keys 601 to 800. All
    // branches use the same range within a round, so a row is told apart by branch and key
    // together.
    const long long base = static_cast<long long>(round) * BATCH;
    for (int i = 0; i < BATCH; ++i) {
        const long long pk = base + i + 1;
        json change = {{"op", "I"}, {"pk", pk}, {"branch_pharmacy_id", 1}, {"branch_ts", "2026-06-15 10:00:00"}};
        // Indexes 0, 10 and so on up to 190 become sales, which makes 20 sales and 180 lines in a
        // batch of 200.
        if (i % 10 == 0) {
            change["table"] = "ventes";
            change["payload"] = {{"id", pk},           {"date_vente", "2026-06-15 09:12:00"},
                                 {"total", 1530.5},    {"montant_paye", 2000.0},
                                 {"mode_paiement", "Espèces"}, {"type_vente", "Comptoir"},
                                 {"statut", "Validée"}, {"user_id", 2},
                                 {"client_id", nullptr}, {"profit", 312.25},
                                 {"points_gagnes", 15}, {"remise_totale", 0.0},
                                 {"shift_id", 7},      {"pharmacy_id", 1}};
        } else {
            change["table"] = "details_vente";
            // Each line points at the first sale of the batch, whose key is base + 1. Only the
            // product id differs from one branch to another.
            change["payload"] = {{"id", pk},          {"vente_id", base + 1},
                                 {"medicament_id", 100 + branch}, {"quantite", 2},
                                 {"prix_unitaire", 450.0}, {"sous_total", 900.0},
                                 {"prix_achat", 310.0}, {"pharmacy_id", 1}};
        }
        list.push_back(std::move(change));
    }
    return list;
}

// Takes its own copy to sort, so the caller's vector keeps its order. An empty vector gives 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // Rounds to the nearest index and caps it at the last one. With 200 values, p 0.99 gives 0.99
    // * 199 + 0.5 = 197.51, so index 197, and p 1.0 gives the maximum.
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size() - 1) + 0.5))];
}

httplib::Headers headers(const BranchKey& b)
{
    return {{"Authorization", "Bearer " + b.token}, {"X-Pharmacy-Id", std::to_string(b.pharmacy_id)}};
}

// Serialised ahead of the round so that building JSON is not part of a request's latency. The last
// dump argument escapes non-ASCII characters, which keeps the bodies plain ASCII.
std::vector<std::string> push_bodies(int round)
{
    std::vector<std::string> bodies(BRANCHES);
    for (int i = 0; i < BRANCHES; ++i)
        bodies[size_t(i)] = json{{"changes", batch_changes(i, round)}}.dump(-1, ' ', true);
    return bodies;
}

// Every branch pushes its batch at the same instant; returns the latencies in ms and the wall
// time from the start signal to the last answer.
std::vector<double> push_round(Fixture& f, const std::vector<std::string>& bodies, std::string& failure, double& seconds)
{
    // One slot per thread, sized in advance, so the threads write their results without a lock.
    std::vector<double> latency(BRANCHES, 0);
    Clock::time_point t0;
    std::mutex m;
    // The completion step runs once, when the last thread has arrived and before any is released,
    // so t0 comes before each request. std::barrier requires it not to throw.
    std::barrier start(BRANCHES, [&]() noexcept { t0 = Clock::now(); });
    std::vector<std::thread> threads;
    for (int i = 0; i < BRANCHES; ++i) {
        threads.emplace_back([&, i] {
            // Even branches go to the first server and odd ones to the second, 100 each.
            const int port = i % 2 ? f.two->port() : f.one->port();
            // The client connects when the first request is sent, so the latency below includes
            // opening the connection.
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(120);
            c.set_connection_timeout(30);
            // The barrier waits for exactly BRANCHES arrivals; a thread that returned before this
            // line would leave the others waiting for ever.
            start.arrive_and_wait();
            const auto sent = Clock::now();
            const auto r = c.Post("/v1/changes", headers(f.branches[size_t(i)]), bodies[size_t(i)], "application/json");
            latency[size_t(i)] = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
            // A push succeeds only when the server reports the full 200 changes accepted; a
            // missing count reads as -1 and fails.
            if (!r || r->status != 200 || json::parse(r->body, nullptr, false).value("accepted", -1) != BATCH) {
                // Several threads may fail together. The lock keeps the text whole, and the last
                // one to write it wins.
                std::lock_guard lock(m);
                failure = r ? "status " + std::to_string(r->status) + " " + r->body.substr(0, 200)
                            : "no answer: " + httplib::to_string(r.error()) + " after " +
                                  std::to_string(int(latency[size_t(i)])) + " ms";
            }
        });
    }
    for (auto& t : threads)
        t.join();
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return latency;
}

// The counters are assigned, not added up, so after several iterations they show the last round
// only.
void report(State& st, const char* what, const std::vector<double>& lat, double changes, double seconds)
{
    st.counters["changes_per_s"] = changes / seconds;
    st.counters["p50_ms"] = percentile(lat, 0.50);
    st.counters["p99_ms"] = percentile(lat, 0.99);
    std::cerr << what << ": " << int(changes / seconds) << " changes/s, p50 " << percentile(lat, 0.50) << " ms, p99 "
              << percentile(lat, 0.99) << " ms\n";
}

void push(State& st)
{
    Fixture& f = fx();
    if (!f.error.empty())
        return st.SkipWithError(f.error.c_str());
    for (auto _ : st) {
        st.PauseTiming();
        // Built while timing is paused. The counter is raised first, so the servers receive keys
        // they have not seen from these branches.
        const std::vector<std::string> bodies = push_bodies(++f.round);
        std::string failure;
        double seconds = 0;
        st.ResumeTiming();
        const std::vector<double> lat = push_round(f, bodies, failure, seconds);
        if (!failure.empty()) {
            // Prints 1 or 0 for each server and then both logs, which tells a dead process from a
            // refused push.
            std::cerr << "servers alive: " << f.one->alive() << f.two->alive() << "\n"
                      << f.one->log().toStdString() << f.two->log().toStdString();
            return st.SkipWithError(failure.c_str());
        }
        // A round holds 200 * 200 = 40000 changes; one that takes 2.5 seconds is reported as 16000
        // changes per second.
        report(st, "push", lat, BRANCHES * BATCH, seconds);
    }
}

// Writes one tab-separated line per change. The fields follow the column list of the COPY command
// in push_floor, so the two must change together.
std::string copy_text(int branch_id, const json& changes)
{
    std::string out;
    for (const json& c : changes) {
        out += std::to_string(branch_id) + '\t' + c["table"].get<std::string>() + '\t' + c["op"].get<std::string>() +
               '\t' + std::to_string(c["pk"].get<long long>()) + "\t1\t" + c["branch_ts"].get<std::string>() + '\t' +
               c["payload"].dump(-1, ' ', true) + '\n';
    }
    return out;
}

// The floor: each branch's rows written by one COPY (one transaction) on a connection of its own.
void push_floor(State& st)
{
    Fixture& f = fx();
    if (!f.error.empty())
        return st.SkipWithError(f.error.c_str());
    // Opened before the loop and reused, so connecting is not timed. Each thread needs its own, as
    // a libpq connection cannot be used by two threads at once.
    std::vector<std::unique_ptr<pg::Connection>> conns;
    for (int i = 0; i < BRANCHES; ++i)
        conns.push_back(std::make_unique<pg::Connection>(f.conninfo.toStdString()));
    for (auto _ : st) {
        st.PauseTiming();
        ++f.round;
        std::vector<std::string> rows(BRANCHES);
        for (int i = 0; i < BRANCHES; ++i)
            rows[size_t(i)] = copy_text(i + 1, batch_changes(i, f.round));
        std::vector<double> lat(BRANCHES, 0);
        Clock::time_point t0;
        std::barrier start(BRANCHES, [&]() noexcept { t0 = Clock::now(); });
        std::atomic<bool> failed{false};
        std::vector<std::thread> threads;
        // The benchmark's own clock includes starting the threads, as it does in push; the seconds
        // passed to report begin at the barrier.
        st.ResumeTiming();
        for (int i = 0; i < BRANCHES; ++i) {
            threads.emplace_back([&, i] {
                // The handle still belongs to the Connection object, so the thread must not close
                // it.
                PGconn* c = conns[size_t(i)]->raw();
                start.arrive_and_wait();
                const auto s = Clock::now();
                PGresult* r = PQexec(c, "COPY floor_changes (branch_id, table_name, op, pk, branch_pharmacy_id, "
                                        "branch_ts, payload) FROM STDIN");
                const bool copying = PQresultStatus(r) == PGRES_COPY_IN;
                PQclear(r);
                // On a blocking connection 1 means the data was queued. The null message ends the
                // COPY normally, where a text would make the server abort it.
                if (!copying || PQputCopyData(c, rows[size_t(i)].data(), int(rows[size_t(i)].size())) != 1 ||
                    PQputCopyEnd(c, nullptr) != 1) {
                    failed = true;
                    return;
                }
                // The outcome of the COPY arrives here, so the latency covers the commit. libpq
                // also needs the results read until null before the connection accepts another
                // command.
                while ((r = PQgetResult(c)) != nullptr) {
                    if (PQresultStatus(r) != PGRES_COMMAND_OK)
                        failed = true;
                    PQclear(r);
                }
                lat[size_t(i)] = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
            });
        }
        for (auto& t : threads)
            t.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (failed)
            return st.SkipWithError("COPY failed");
        report(st, "floor", lat, BRANCHES * BATCH, seconds);
    }
}

// One 500-change page, fetched while the 200 branches keep pushing.
void pull_under_load(State& st)
{
    Fixture& f = fx();
    if (!f.error.empty())
        return st.SkipWithError(f.error.c_str());
    std::atomic<bool> stop{false};
    std::string failure;
    std::thread load([&] {
        double seconds = 0;
        // The flag is read between rounds only, so the join below waits for the round in progress.
        while (!stop)
            push_round(f, push_bodies(++f.round), failure, seconds);
    });
    // Gives the first round time to get under way, so that the first pull already meets load.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> lat;
    int n = 0;
    for (auto _ : st) {
        const BranchKey& b = f.pullers[size_t(n % PULLERS)];
        // The four pullers read the same page in turn before it advances: calls 0 to 3 start from
        // 0, calls 4 to 7 from 500, and call 32 from 0 again. The highest start is 3500, so a full
        // page fits well inside the 5000 rows.
        const long long since = (n / PULLERS) * PAGE % 4000;
        ++n;
        // A new client for each pull, so each latency includes a connection. n has already been
        // raised, so the first pull goes to the second server.
        httplib::Client c("127.0.0.1", n % 2 ? f.two->port() : f.one->port());
        c.set_read_timeout(120);
        const auto t0 = Clock::now();
        const auto r = c.Get(("/v1/changes?since=" + std::to_string(since) + "&limit=" + std::to_string(PAGE)).c_str(),
                             headers(b));
        lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!r || r->status != 200 || json::parse(r->body)["changes"].size() != size_t(PAGE)) {
            failure = "pull failed";
            break;
        }
    }
    // Reached after a failed pull too: the thread has to be joined before the function returns,
    // since destroying a joinable std::thread ends the program.
    stop = true;
    load.join();
    // A push that failed in the background fails this figure as well, because the pull was then
    // not measured under the intended load.
    if (!failure.empty())
        return st.SkipWithError(failure.c_str());
    st.counters["p50_ms"] = percentile(lat, 0.5);
    std::cerr << "pull-500 under load: p50 " << percentile(lat, 0.5) << " ms, max " << percentile(lat, 1.0) << " ms\n";
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchsupport::register_pair(QStringLiteral("hq/push-200x200"), push, push_floor);
    benchsupport::register_single(QStringLiteral("hq/pull-500-under-load"), pull_under_load);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Servers and cluster stop while the application object still exists.
    g_fixture.reset();
    return 0;
}
