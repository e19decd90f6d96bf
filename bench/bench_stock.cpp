// Stock, promotion and interaction services next to the same statements run bare through the
// SQLite C API, on a synthetic catalogue of 50,000 products, 120,000 lots, 2,000 promotions and
// 10,000 interaction rules, generated once and cached in bench/data/stock/.

#include "core/dates.h"
#include "database/database.h"
#include "services/interactions.h"
#include "services/promotions.h"
#include "services/stock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int PRODUCTS = 50000;
// Has to be at least twice PRODUCTS, because generate() first gives each product two lots: 100,000
// of these are fixed that way and 20,000 fall on random products.
constexpr int LOTS = 120000;
constexpr int PROMOTIONS = 2000;
// Must stay well below the number of distinct pairs among the COMMON products (2,000 x 1,999 / 2 =
// 1,999,000), since generate() draws until it has this many different ones.
constexpr int RULES = 10000;
constexpr int COMMON = 2000; // products that carry the interaction rules
constexpr int CART = 10;

QString data_dir()
{
    // The path is fixed at compile time and lies in the source tree, so several build directories
    // share one data set.
    return QStringLiteral(APOTHIX_SOURCE_DIR "/bench/data/stock");
}
QString cached_path()
{
    // Named after the year its expiry dates start from: a set made in an earlier year would hold
    // expired lots, which dispensing skips.
    return data_dir() + QStringLiteral("/pharma-%1.db").arg(dates::local_today().year());
}

// Accepts the three codes that mean success for exec, prepare or step, and throws SQLite's message
// for the others. The message belongs to the last call on the connection, so the check has to
// follow that call directly.
void check(sqlite3* db, int rc)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(sqlite3_errmsg(db));
}

// Owns one prepared statement and finalizes it on destruction. It holds a raw pointer, so a copy
// would finalize the same statement twice; pass it by reference.
struct Stmt {
    sqlite3* db;
    sqlite3_stmt* st = nullptr;
    Stmt(sqlite3* d, const char* sql) : db(d) { check(db, sqlite3_prepare_v2(db, sql, -1, &st, nullptr)); }
    ~Stmt() { sqlite3_finalize(st); }
    // Takes a single step, which is enough for statements that return no rows. The reset keeps the
    // bindings, so a parameter that is not bound again keeps its previous value.
    void run()
    {
        check(db, sqlite3_step(st));
        sqlite3_reset(st);
    }
};

// Picks a random day in the given span as ISO text, which sorts in date order. Years count as 365
// days, so leap days shorten the reach: 3 years from 2027 give offsets 0 to 1094, ending on 30
// December 2029.
QString date_text(std::mt19937& rng, int from_year, int years)
{
    std::uniform_int_distribution<int> day(0, years * 365 - 1);
    return QDate(from_year, 1, 1).addDays(day(rng)).toString(Qt::ISODate);
}

void bind_text(sqlite3_stmt* st, int i, const QString& s)
{
    // The UTF-8 buffer dies when this function returns, so SQLITE_TRANSIENT makes SQLite take its
    // own copy.
    const QByteArray u = s.toUtf8();
    sqlite3_bind_text(st, i, u.constData(), int(u.size()), SQLITE_TRANSIENT);
}

void generate(const QString& path)
{
    {
        // This connection is closed before the bare one opens, so the bulk load has the file to
        // itself.
        Database schema(path); // tables, indexes and triggers as the program creates them
        schema.close_all_connections();
    }
    sqlite3* db = database::open_connection(path);
    // The fixed seed repeats the same draws on each generation with the same standard library; the
    // dates still move with the current day.
    std::mt19937 rng(20260315);
    // One transaction spans all the inserts; otherwise each row would be a commit of its own.
    check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));

    // Lots first in memory, so each product's count covers its lots plus a little legacy stock.
    std::vector<int> lot_units(PRODUCTS + 1, 0);
    std::vector<std::pair<int, int>> lots; // (product, units)
    lots.reserve(LOTS);
    std::uniform_int_distribution<int> units(200, 900);
    // With two lots of at least 200 units, each product starts with 400 or more. The dispense
    // benchmarks take one unit per product in turn, so 50,000 products last for at least 20
    // million calls.
    for (int p = 1; p <= PRODUCTS; ++p)
        for (int k = 0; k < 2; ++k)
            lots.emplace_back(p, units(rng));
    std::uniform_int_distribution<int> any(1, PRODUCTS);
    while (int(lots.size()) < LOTS)
        lots.emplace_back(any(rng), units(rng));
    // The vector has PRODUCTS + 1 entries so that it can be indexed by product id, which starts at
    // 1.
    for (const auto& [p, u] : lots)
        lot_units[p] += u;

    {
        Stmt ins(db, "INSERT INTO medicaments (id, nom, quantite, prix_vente, prix_achat, date_expiration, categorie, "
                     "code_barre) VALUES (?, ?, ?, ?, ?, ?, 'Médicament', ?)");
        const char* forms[] = {"comprimés B/30", "gélules B/20", "sirop 125 ml", "sachets B/12", "ampoules B/6"};
        std::uniform_int_distribution<int> price(50, 3000), legacy(0, 5), form(0, 4), dose(1, 100);
        // The ids are given explicitly and run from 1 to PRODUCTS without gaps; the benchmarks
        // count on this when they compute an id instead of querying for one.
        for (int p = 1; p <= PRODUCTS; ++p) {
            const int sell = price(rng);
            sqlite3_bind_int(ins.st, 1, p);
            bind_text(ins.st, 2,
                      QStringLiteral("Molécule %1 %2 mg %3")
                          .arg(p)
                          .arg(dose(rng) * 10)
                          .arg(QString::fromUtf8(forms[form(rng)])));
            // The count is the sum of the lots plus 0 to 5 units that belong to no lot, so it
            // never falls below what the lots hold.
            sqlite3_bind_int(ins.st, 3, lot_units[p] + legacy(rng));
            sqlite3_bind_double(ins.st, 4, sell);
            sqlite3_bind_double(ins.st, 5, sell * 0.7);
            bind_text(ins.st, 6, date_text(rng, dates::local_today().year() + 1, 3));
            // Gives each product its own 13-digit code: product 42 gets 6130000000042.
            bind_text(ins.st, 7, QString::number(6130000000000LL + p));
            ins.run();
        }
    }
    {
        Stmt ins(db, "INSERT INTO lots (medicament_id, quantite, prix_achat, date_expiration) VALUES (?, ?, ?, ?)");
        for (const auto& [p, u] : lots) {
            sqlite3_bind_int(ins.st, 1, p);
            sqlite3_bind_int(ins.st, 2, u);
            sqlite3_bind_double(ins.st, 3, 100.0);
            bind_text(ins.st, 4, date_text(rng, dates::local_today().year() + 1, 4)); // none expired
            ins.run();
        }
    }
    {
        Stmt ins(db, "INSERT INTO promotions (medicament_id, kind, value, date_debut, date_fin, actif) "
                     "VALUES (?, ?, ?, ?, ?, ?)");
        std::uniform_int_distribution<int> pct(5, 40), shape(0, 9);
        const QDate today = dates::local_today();
        for (int i = 0; i < PROMOTIONS; ++i) {
            // The draw from 0 to 9 decides both kind and period. 0 to 3 are open-ended, 4 to 6 run
            // from 14 days ago to 16 days ahead, and 7 to 9 ended 200 days ago, with 9 switched
            // off as well. 0, 3, 6 and 9 are fixed amounts, the others percentages.
            const int s = shape(rng);
            // The same product can be drawn more than once, so it may carry several promotions.
            sqlite3_bind_int(ins.st, 1, any(rng));
            bind_text(ins.st, 2, s % 3 == 0 ? QStringLiteral("fixed") : QStringLiteral("percent"));
            sqlite3_bind_double(ins.st, 3, pct(rng));
            // Some open-ended, some in a window around the day of generation, some over, some off.
            if (s < 4) {
                sqlite3_bind_null(ins.st, 4);
                sqlite3_bind_null(ins.st, 5);
            } else {
                bind_text(ins.st, 4, today.addDays(s < 7 ? -14 : -400).toString(Qt::ISODate));
                bind_text(ins.st, 5, today.addDays(s < 7 ? 16 : -200).toString(Qt::ISODate));
            }
            sqlite3_bind_int(ins.st, 6, s == 9 ? 0 : 1);
            ins.run();
        }
    }
    {
        Stmt ins(db, "INSERT INTO interactions (med_a_id, med_b_id, severity, description) VALUES (?, ?, ?, ?)");
        std::uniform_int_distribution<int> common(1, COMMON), sev(0, 3);
        std::set<std::pair<int, int>> pairs;
        // A pair is stored with the smaller id first, so (17, 5) and (5, 17) count as one rule,
        // and a product is never paired with itself. The set drops repeats, so the loop goes by
        // its size and not by the number of draws.
        while (int(pairs.size()) < RULES) {
            const int a = common(rng), b = common(rng);
            if (a != b)
                pairs.insert(std::minmax(a, b));
        }
        for (const auto& [a, b] : pairs) {
            sqlite3_bind_int(ins.st, 1, a);
            sqlite3_bind_int(ins.st, 2, b);
            // The draw goes from 0 to 3, so SEVERITIES needs at least four entries.
            bind_text(ins.st, 3, interactions::SEVERITIES.at(sev(rng)));
            bind_text(ins.st, 4, QStringLiteral("Association à surveiller"));
            ins.run();
        }
    }
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
    // A checkpoint cannot run inside a transaction, so it follows the COMMIT. It moves the
    // write-ahead log into the main file, the only one that dataset() renames.
    check(db, sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr));
    // Stores statistics about the indexes, which the query planner uses when the benchmarks
    // prepare their statements.
    check(db, sqlite3_exec(db, "ANALYZE", nullptr, nullptr, nullptr));
    // The insert statements lived in inner blocks and are finalized by now, so this closes the
    // connection for real. Being the last one on the file, it also brings what ANALYZE wrote from
    // the log into the main file.
    sqlite3_close_v2(db);
}

// The cached data set, generated on first use (built beside, then renamed into place).
QString dataset()
{
    QDir().mkpath(data_dir());
    // Keeps two benchmark processes from generating at the same time: the second waits, then finds
    // the finished file. The lock is released when this function returns.
    QLockFile lock(data_dir() + QStringLiteral("/.lock"));
    // With 0 the lock does not become stale through age alone, so a long generation is not
    // mistaken for an abandoned one.
    lock.setStaleLockTime(0);
    lock.lock();
    // Only the year is in the name. After a change to the constants or to generate(), the cached
    // file has to be deleted by hand, or the old data will be used again.
    if (!QFileInfo::exists(cached_path())) {
        const QString partial = data_dir() + QStringLiteral("/partial.db");
        // An interrupted generation can leave these files behind, and generate() needs to start
        // from an empty database.
        for (const char* ext : {"", "-wal", "-shm"})
            QFile::remove(partial + QString::fromLatin1(ext));
        std::fprintf(stderr, "bench_stock: generating %s\n", qPrintable(cached_path()));
        generate(partial);
        for (const char* ext : {"-wal", "-shm"})
            QFile::remove(partial + QString::fromLatin1(ext));
        // The final name appears only after generate() has returned, so a file found under that
        // name is a complete one. If generate() throws, this line is not reached.
        QFile::rename(partial, cached_path());
    }
    return cached_path();
}

// A private copy for the benchmarks that write.
struct Scratch {
    // Declared before path because path is built from it, and members are initialized in the order
    // of declaration. The directory and the copy are deleted with the struct.
    QTemporaryDir dir;
    QString path;
    Scratch() : path(dir.path() + QStringLiteral("/pharma.db")) { QFile::copy(dataset(), path); }
};

// ---------------------------------------------------------------------------------------------
// dispense: one line of one unit, a product in turn, each call its own durable transaction.

void dispense_service(benchmark::State& state)
{
    // Declared before the Database, so the directory outlives the connection. Each call of the
    // benchmark function starts from a fresh copy, made before the timed loop.
    Scratch s;
    Database db(s.path);
    int p = 0;
    for (auto _ : state) {
        // Steps through the ids 1 to PRODUCTS and wraps: 0 gives 1, 49,999 gives 50,000, and
        // 50,000 gives 1 again.
        p = p % PRODUCTS + 1;
        benchmark::DoNotOptimize(stock::dispense(db, p, 1));
    }
    db.close_all_connections();
}

// The same inside a sale's transaction (a savepoint per call), committed every 500 lines: the
// service's own cost without the disk's.
constexpr int LINES_PER_COMMIT = 500;

void dispense_joined_service(benchmark::State& state)
{
    Scratch s;
    Database db(s.path);
    int p = 0;
    std::optional<Transaction> sale;
    for (auto _ : state) {
        if (p % LINES_PER_COMMIT == 0) {
            if (sale)
                sale->commit();
            sale.reset();
            sale.emplace(db);
        }
        p = p % PRODUCTS + 1;
        benchmark::DoNotOptimize(stock::dispense(db, p, 1));
    }
    // The last batch is usually incomplete; it is committed, and its Transaction destroyed, before
    // the connections close.
    if (sale)
        sale->commit();
    sale.reset();
    db.close_all_connections();
}

// Runs the statements of one dispense call through the C API. Each line opens and closes either a
// transaction of its own or, when joined, a savepoint inside a transaction that spans
// LINES_PER_COMMIT lines, so that each floor matches its service benchmark.
void dispense_floor_impl(benchmark::State& state, bool joined)
{
    Scratch s;
    sqlite3* db = database::open_connection(s.path);
    Stmt begin(db, "BEGIN IMMEDIATE"), commit(db, "COMMIT");
    Stmt savepoint(db, "SAVEPOINT sp"), release(db, "RELEASE sp");
    Stmt& open = joined ? savepoint : begin;
    Stmt& close = joined ? release : commit;
    Stmt count(db, "UPDATE medicaments SET quantite = quantite - ? WHERE id = ? AND quantite >= ?");
    // Takes the lot that expires first, and the lower id on a tie. There is no test for expired
    // lots, which is correct only because the data set contains none.
    Stmt lots(db, "SELECT id, quantite FROM lots WHERE medicament_id = ? AND quantite > 0 "
                  "ORDER BY date_expiration ASC, id ASC");
    Stmt take(db, "UPDATE lots SET quantite = quantite - ? WHERE id = ?");
    int p = 0;
    for (auto _ : state) {
        if (joined && p % LINES_PER_COMMIT == 0) {
            // p is 0 only before the first line, when no transaction is open yet; after the wrap
            // it is 50,000 here, so the commit still happens.
            if (p > 0)
                commit.run();
            begin.run();
        }
        p = p % PRODUCTS + 1;
        open.run();
        sqlite3_bind_int(count.st, 1, 1);
        sqlite3_bind_int(count.st, 2, p);
        sqlite3_bind_int(count.st, 3, 1);
        count.run();
        // The UPDATE changes no row when the stock is too low. sqlite3_changes counts only the
        // rows of the statement itself, not those changed by triggers, so 1 means the product was
        // found and had enough.
        if (sqlite3_changes(db) != 1)
            state.SkipWithError("stock ran out");
        sqlite3_bind_int(lots.st, 1, p);
        int remaining = 1;
        while (remaining > 0 && sqlite3_step(lots.st) == SQLITE_ROW) {
            const sqlite3_int64 lot = sqlite3_column_int64(lots.st, 0);
            const int n = std::min(remaining, sqlite3_column_int(lots.st, 1));
            sqlite3_bind_int(take.st, 1, n);
            sqlite3_bind_int64(take.st, 2, lot);
            take.run();
            remaining -= n;
        }
        // The loop stops as soon as the unit is taken, with the SELECT still on a row. The reset
        // ends that read before the savepoint or transaction is closed.
        sqlite3_reset(lots.st);
        close.run();
    }
    if (joined)
        commit.run();
    // The Stmt objects are still alive here. sqlite3_close_v2 permits that and frees the
    // connection once the last of their destructors has run.
    sqlite3_close_v2(db);
}

// add() takes a plain function with only a State parameter, so each variant needs its own wrapper.
void dispense_floor(benchmark::State& state)
{
    dispense_floor_impl(state, false);
}
void dispense_joined_floor(benchmark::State& state)
{
    dispense_floor_impl(state, true);
}

// ---------------------------------------------------------------------------------------------
// active_promo: the promotion in force today for a product in turn, then its price.

std::vector<int> promo_products(sqlite3* db)
{
    // At most 2,000 ids come from the query. The loop below adds 1, 24, 47 and so on until there
    // are 4,000 or the products run out; an added id can already be in the list.
    std::vector<int> ids;
    Stmt q(db, "SELECT DISTINCT medicament_id FROM promotions ORDER BY medicament_id");
    while (sqlite3_step(q.st) == SQLITE_ROW)
        ids.push_back(sqlite3_column_int(q.st, 0));
    // Mix products with and without promotions, as a cart sees them.
    for (int p = 1; p <= PRODUCTS && ids.size() < 4000; p += 23)
        ids.push_back(p);
    return ids;
}

void active_promo_service(benchmark::State& state)
{
    // Reads only, so it works on the cached file itself instead of a copy.
    Database db(dataset());
    const std::vector<int> ids = promo_products(db.conn());
    size_t i = 0;
    for (auto _ : state) {
        const auto promo = promotions::active_promo(db, ids[i++ % ids.size()]);
        benchmark::DoNotOptimize(promotions::apply_promo(250.0, promo));
    }
}

void active_promo_floor(benchmark::State& state)
{
    sqlite3* db = database::open_connection(dataset());
    const std::vector<int> ids = promo_products(db);
    // The condition from promotions has to contribute exactly two placeholders, which are bound to
    // today's date as parameters 2 and 3 below. When several promotions are in force, the highest
    // id wins.
    const QByteArray sql = (QStringLiteral("SELECT p.id, p.kind, p.value, p.date_debut, p.date_fin FROM promotions p "
                                           "WHERE p.medicament_id = ? AND ") +
                            promotions::in_force_condition() + QStringLiteral(" ORDER BY p.id DESC LIMIT 1"))
                               .toUtf8();
    Stmt q(db, sql.constData());
    // Kept outside the loop so that the pointers bound with SQLITE_STATIC stay valid for the whole
    // run.
    const QByteArray today = dates::local_today_iso().toUtf8();
    size_t i = 0;
    for (auto _ : state) {
        sqlite3_bind_int(q.st, 1, ids[i++ % ids.size()]);
        sqlite3_bind_text(q.st, 2, today.constData(), int(today.size()), SQLITE_STATIC);
        sqlite3_bind_text(q.st, 3, today.constData(), int(today.size()), SQLITE_STATIC);
        if (sqlite3_step(q.st) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_int64(q.st, 0));
            benchmark::DoNotOptimize(sqlite3_column_text(q.st, 1));
            benchmark::DoNotOptimize(sqlite3_column_double(q.st, 2));
            benchmark::DoNotOptimize(sqlite3_column_text(q.st, 3));
            benchmark::DoNotOptimize(sqlite3_column_text(q.st, 4));
        }
        sqlite3_reset(q.st);
    }
    sqlite3_close_v2(db);
}

// ---------------------------------------------------------------------------------------------
// check_new_addition: a product among the common molecules joining a 10-line cart.

struct CartCase {
    int added;
    QList<qint64> cart;
};

std::vector<CartCase> carts()
{
    // The fixed seed gives the service and its floor the same 256 carts. A cart can contain a
    // product twice, or the added product itself.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> common(1, COMMON);
    std::vector<CartCase> out(256);
    for (auto& c : out) {
        c.added = common(rng);
        for (int k = 0; k < CART; ++k)
            c.cart.append(common(rng));
    }
    return out;
}

void check_addition_service(benchmark::State& state)
{
    Database db(dataset());
    const auto cases = carts();
    size_t i = 0;
    for (auto _ : state) {
        const CartCase& c = cases[i++ % cases.size()];
        benchmark::DoNotOptimize(interactions::check_new_addition(db, c.added, c.cart));
    }
}

void check_addition_floor(benchmark::State& state)
{
    sqlite3* db = database::open_connection(dataset());
    const auto cases = carts();
    // The service's one statement per cart, prepared once per cart size.
    std::map<size_t, sqlite3_stmt*> prepared;
    // Returns the statement for n other products, preparing it on first use. n has to be at least
    // 1, because the list starts with one placeholder. For n = 3 there are eight in total: the
    // added product and three others, for each of the two sides.
    const auto statement = [&](size_t n) {
        auto it = prepared.find(n);
        if (it != prepared.end())
            return it->second;
        std::string in_list = "?";
        for (size_t i = 1; i < n; ++i)
            in_list += ",?";
        const std::string sql = "SELECT i.id, i.severity, i.description, i.med_a_id AS a_id, ma.nom AS a_nom, "
                                "i.med_b_id AS b_id, mb.nom AS b_nom FROM interactions i "
                                "JOIN medicaments ma ON ma.id = i.med_a_id JOIN medicaments mb ON mb.id = i.med_b_id "
                                "WHERE (i.med_a_id = ? AND i.med_b_id IN (" +
                                in_list + ")) OR (i.med_b_id = ? AND i.med_a_id IN (" + in_list + "))";
        sqlite3_stmt* st = nullptr;
        check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr));
        prepared.emplace(n, st);
        return st;
    };
    size_t i = 0;
    std::vector<qint64> others;
    for (auto _ : state) {
        const CartCase& c = cases[i++ % cases.size()];
        others.clear();
        // Leaves out the added product and repeats, so the statement can be shorter than the cart:
        // adding 9 to 5, 9, 5 leaves only 5, and n is 1.
        for (const qint64 other : c.cart)
            if (other != c.added && std::find(others.begin(), others.end(), other) == others.end())
                others.push_back(other);
        sqlite3_stmt* st = statement(others.size());
        int k = 1;
        // A rule can name the added product as either its first or its second member, so the same
        // values are bound once for each half of the OR.
        for (int side = 0; side < 2; ++side) {
            sqlite3_bind_int64(st, k++, c.added);
            for (const qint64 other : others)
                sqlite3_bind_int64(st, k++, other);
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (const int col : {0, 3, 5})
                benchmark::DoNotOptimize(sqlite3_column_int64(st, col));
            for (const int col : {1, 2, 4, 6})
                benchmark::DoNotOptimize(sqlite3_column_text(st, col));
        }
        sqlite3_reset(st);
    }
    // The map holds raw statements that nothing else finalizes, so this has to happen before the
    // connection is closed.
    for (auto& [n, st] : prepared)
        sqlite3_finalize(st);
    sqlite3_close_v2(db);
}

void add(const char* name, void (*fn)(benchmark::State&))
{
    // Real time is used because a durable commit spends much of its time waiting for the disk,
    // which CPU time would not show.
    benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

} // namespace

int main(int argc, char** argv)
{
    // Fixed allocator thresholds: otherwise glibc grows and trims the heap around SQLite's
    // per-statement scratch b-trees on one side of a pair and not the other, depending only on
    // where earlier allocations happened to leave the top of the heap.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // Blocks below 16 MiB (16 << 20 bytes) come from the heap instead of their own mapping.
    // Setting either threshold also turns off glibc's automatic adjustment of them.
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    // Each service is registered directly before its floor, under the same name with /floor added.
    add("stock/dispense/synthetic", dispense_service);
    add("stock/dispense/synthetic/floor", dispense_floor);
    add("stock/dispense_in_sale/synthetic", dispense_joined_service);
    add("stock/dispense_in_sale/synthetic/floor", dispense_joined_floor);
    add("stock/active_promo/synthetic", active_promo_service);
    add("stock/active_promo/synthetic/floor", active_promo_floor);
    add("stock/check_new_addition/synthetic", check_addition_service);
    add("stock/check_new_addition/synthetic/floor", check_addition_floor);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Generates the data set, if needed, before the first benchmark starts; later calls find the
    // file and return its path.
    dataset();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
