// The demo data set: a believable pharmacy's history written through the program's schema.
//
// The history is simulated day by day in memory (stock per lot, first expired first out, cash
// shifts, loyalty balances, pending sales, refunds, debts, third-party rejections) and written as
// it goes with prepared statements in large transactions. Rows that only take their final shape
// at the end (products, lots, shifts) are written with the ids the simulation gave them.
#include "admin/demo.h"

// GCC 12 reports false positives here at -O2 (std::string copies inlined into the generators,
// std::optional read after its has_value() check).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "admin/demo_catalog.h"
#include "core/money.h"
#include "database/database.h"
#include "database/schema.h"

#include <QDate>
#include <QDateTime>
#include <QTextStream>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace demo {
namespace {

namespace cat = catalog;

// ---------------------------------------------------------------------------------------------
// Deterministic random numbers: xoshiro256** seeded through splitmix64. Only integer arithmetic
// and IEEE doubles built from bits, so every platform draws the same sequence.

__extension__ typedef unsigned __int128 u128;

// Every random choice of the data set comes from one object of this class, so the sequence of
// calls is part of the result. Adding, removing or reordering a single draw changes all that is
// generated after it for the same seed.
class Rng {
public:
    explicit Rng(uint64_t seed)
    {
        // The loop spreads one seed over the four state words. xoshiro must not start with all
        // words zero; splitmix64 maps different inputs to different outputs, so at most one of the
        // four can be zero, even for seed 0.
        for (auto& w : m_s) {
            seed += 0x9e3779b97f4a7c15ULL;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            w = z ^ (z >> 31);
        }
    }
    uint64_t next()
    {
        // The result and t are both taken from the old second word, so they have to be computed
        // before the exclusive-ors change it.
        const uint64_t result = rotl(m_s[1] * 5, 7) * 9;
        const uint64_t t = m_s[1] << 17;
        m_s[2] ^= m_s[0];
        m_s[3] ^= m_s[1];
        m_s[1] ^= m_s[2];
        m_s[0] ^= m_s[3];
        m_s[2] ^= t;
        m_s[3] = rotl(m_s[3], 45);
        return result;
    }
    /// Uniform in [0, n).
    uint64_t below(uint64_t n) { return n == 0 ? 0 : uint64_t(u128(next()) * n >> 64); }
    /// Uniform in [lo, hi].
    int range(int lo, int hi) { return hi <= lo ? lo : lo + int(below(uint64_t(hi - lo) + 1)); }
    /// Uniform in [0, 1).
    double real() { return double(next() >> 11) * 0x1.0p-53; }
    double real(double lo, double hi) { return lo + (hi - lo) * real(); }
    // real() stays below 1, so a probability of 0 does not hit and 1 always does. One number is
    // consumed in either case, which keeps later draws in step when p changes.
    bool chance(double p) { return real() < p; }
    // The vector must not be empty: below(0) answers 0 and there would be no element at that
    // index.
    template <class T>
    const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }
    /// Index drawn from a table of cumulative weights.
    int weighted(const std::vector<double>& cumulative)
    {
        // The last entry is the total, so the weights need no scaling. With the cumulative table
        // 4, 13, 24, 34, ... 100 and real() giving 0.30, x is 30, the first larger entry is 34,
        // and index 3 is returned. An x equal to an entry belongs to the next index.
        const double x = real() * cumulative.back();
        return int(std::upper_bound(cumulative.begin(), cumulative.end(), x) - cumulative.begin());
    }

private:
    // k must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined; the callers
    // pass 7 and 45.
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t m_s[4];
};

// ---------------------------------------------------------------------------------------------
// Dates as day numbers since 1970-01-01 and times as seconds since then (UTC).

int days_from_civil(int y, int m, int d)
{
    // The year is made to begin in March so that the leap day comes last and needs no special
    // case. 2024-01-01 is handled as month 10 of year 2023: day 306 of that year, day 8706 of its
    // 400-year era, and 5 * 146097 + 8706 - 719468 = 19723.
    y -= m <= 2;
    // Integer division rounds towards zero, so negative years are moved down by 399 first to get
    // the floor.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    // (153 * month + 2) / 5 yields the days before a month counted from March: 0 for March, 31 for
    // April, 61 for May.
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 Gregorian years, and 719468 the distance from 0000-03-01
    // to 1970-01-01.
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil(), with the same March-based year. Day 19723 gives era 5, day
// 8706 of the era, year 23 of the era and day 306 of that year, hence month index 10, which is
// January, and the year goes from 2023 to 2024 at the end.
void civil_from_days(int z, int& y, int& m, int& d)
{
    z += 719468;
    const int era = (z >= 0 ? z : z - 146096) / 146097;
    const int doe = z - era * 146097;
    // The corrections take out the leap days gathered so far in the era, so that the division by
    // 365 lands on the right year on its last day too.
    const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp + (mp < 10 ? 3 : -9);
    // January and February were counted with the year before, so they get their calendar year back
    // here.
    y += m <= 2;
}

/// 0 = Sunday … 5 = Friday, 6 = Saturday.
int weekday(int day) { return ((day % 7) + 11) % 7; }

std::string fmt_date(int day)
{
    int y, m, d;
    civil_from_days(day, y, m, d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    return buf;
}

std::string fmt_ts(int64_t t)
{
    // Rounds down for times before 1970 as well: -1 gives day -1 and second 86399, which prints as
    // 1969-12-31 23:59:59.
    const int day = int(t >= 0 ? t / 86400 : (t - 86399) / 86400);
    const int s = int(t - int64_t(day) * 86400);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s %02d:%02d:%02d", fmt_date(day).c_str(), s / 3600, s / 60 % 60, s % 60);
    return buf;
}

int year_of(int day)
{
    int y, m, d;
    civil_from_days(day, y, m, d);
    return y;
}

int month_of(int day)
{
    int y, m, d;
    civil_from_days(day, y, m, d);
    return m;
}

// The pharmacy works on Algerian time, UTC+1 all year; the database stores UTC.
constexpr int kLocalOffset = 3600;
// Opening at 8:00 local time is stored as 07:00 of the same day. Only times before 01:00 would
// fall on the previous UTC day, and the simulated opening hours stay clear of them.
int64_t utc_of_local(int day, int local_sec) { return int64_t(day) * 86400 + local_sec - kLocalOffset; }


std::string money(double v)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// The sign is printed for surpluses too. Amounts under half a centime are replaced by zero,
// otherwise a tiny negative remainder would print as "-0.00".
std::string signed_money(double v)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%+.2f", std::fabs(v) < 0.005 ? 0.0 : v);
    return buf;
}

// Splits a comma-separated list; a comma between two digits is a decimal comma ("0,25 mg,0,5 mg").
std::vector<std::string> split(const char* s)
{
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = s; *p; ++p) {
        // The comma in "0,25" stands between two digits and stays, while the one after "mg"
        // splits. Two bare numbers such as "10,20" would therefore be kept as one item. p > s
        // protects the look back, and the look ahead meets the terminating zero at worst.
        const bool decimal = p > s && std::isdigit(static_cast<unsigned char>(p[-1])) &&
                             std::isdigit(static_cast<unsigned char>(p[1]));
        if (*p == ',' && !decimal) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    // An empty input gives one empty string rather than an empty list, so a loop over the pieces
    // still runs once; make_products() relies on this for goods that have no size. A trailing
    // comma adds no empty piece.
    if (!cur.empty() || out.empty())
        out.push_back(cur);
    return out;
}

// Draws codes until one is new. The set is shared by the whole catalogue, which makes the bar
// codes unique.
std::string ean13(Rng& rng, std::unordered_set<std::string>& used)
{
    for (;;) {
        std::string code = rng.chance(0.6) ? "613" : "34009";
        while (code.size() < 12)
            code += char('0' + rng.below(10));
        // The EAN-13 check digit: digits are weighted 1, 3, 1, 3 from the left. For 613000000000
        // the sum is 6 + 3 + 3 = 12, and the digit is 8.
        int sum = 0;
        for (int i = 0; i < 12; ++i)
            sum += (code[i] - '0') * (i % 2 ? 3 : 1);
        // The outer modulo turns 10 into 0 when the sum is already a multiple of ten.
        code += char('0' + (10 - sum % 10) % 10);
        if (used.insert(code).second)
            return code;
    }
}

// ---------------------------------------------------------------------------------------------
// Thin prepared-statement wrapper over the connection.

struct Null {};

// Holds one prepared statement for many executions, so SQLite parses the SQL once. Calling the
// object binds the arguments to the question marks from left to right, runs the statement and
// returns the last inserted row id. The number and order of arguments must follow the SQL, as the
// compiler cannot check them; a parameter left out is NULL. The object has to be destroyed before
// its connection closes.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) : m_db(db)
    {
        const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_st, nullptr);
        if (rc != SQLITE_OK)
            database::throw_error(db, rc, QString::fromUtf8(sql));
    }
    ~Stmt() { sqlite3_finalize(m_st); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    template <class... A>
    int64_t operator()(const A&... a)
    {
        // The fold over the comma operator evaluates the binds from left to right, which is what
        // makes ++i match the argument's position.
        int i = 0;
        (bind(++i, a), ...);
        const int rc = sqlite3_step(m_st);
        // The reset comes before the result is examined, so the statement is ready for another
        // call even when this one throws. Clearing the bindings keeps a value from leaking into
        // the next row.
        sqlite3_reset(m_st);
        sqlite3_clear_bindings(m_st);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW)
            database::throw_error(m_db, rc);
        // This id belongs to the connection's last successful insert. After an INSERT OR IGNORE
        // that skipped its row it is the id of some earlier one.
        return sqlite3_last_insert_rowid(m_db);
    }

private:
    void bind(int i, int v) { sqlite3_bind_int64(m_st, i, v); }
    void bind(int i, int64_t v) { sqlite3_bind_int64(m_st, i, v); }
    void bind(int i, double v) { sqlite3_bind_double(m_st, i, v); }
    // SQLITE_TRANSIENT makes SQLite copy the text, so the statement does not depend on how long
    // the caller's string lives. Passing the length avoids a scan for the end.
    void bind(int i, const std::string& v) { sqlite3_bind_text(m_st, i, v.data(), int(v.size()), SQLITE_TRANSIENT); }
    void bind(int i, const char* v) { sqlite3_bind_text(m_st, i, v, -1, SQLITE_TRANSIENT); }
    void bind(int i, Null) { sqlite3_bind_null(m_st, i); }
    // An optional without a value is stored as NULL; this and the two overloads below let the
    // callers write nullable columns without separate SQL.
    void bind(int i, const std::optional<int64_t>& v)
    {
        if (v.has_value())
            sqlite3_bind_int64(m_st, i, v.value_or(0));
        else
            sqlite3_bind_null(m_st, i);
    }
    void bind(int i, const std::optional<std::string>& v)
    {
        if (v)
            bind(i, *v);
        else
            sqlite3_bind_null(m_st, i);
    }
    void bind(int i, const std::optional<double>& v)
    {
        if (v)
            bind(i, *v);
        else
            sqlite3_bind_null(m_st, i);
    }

    sqlite3* m_db;
    sqlite3_stmt* m_st = nullptr;
};

void exec(sqlite3* db, const char* sql)
{
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        // The message is copied into a QString before it is freed, and the code's generic text is
        // used when SQLite supplied none.
        const QString text = QString::fromUtf8(msg ? msg : sqlite3_errstr(rc));
        sqlite3_free(msg);
        throw DbError(QStringLiteral("Erreur SQLite : ") + text, rc, rc);
    }
}

// A table that cannot be queried counts as empty. The name is put into the SQL as it is, because a
// table cannot be a bound parameter; the callers pass fixed names.
int64_t count_rows(sqlite3* db, const char* table)
{
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        return 0;
    int64_t n = 0;
    if (sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
}

// ---------------------------------------------------------------------------------------------
// Sizes.

struct SizeSpec {
    const char* name;
    int products;
    int days;
    // An average: run_day() varies it by weekday, season, growth and chance.
    int sales_per_day;
    int clients;
    int suppliers;
    int workers;
};

// Days and sales multiply: "typical" comes to about 1825 * 200 = 365,000 sales and "large" to
// about 3650 * 300 = 1,095,000.
const SizeSpec kSizes[] = {
    {"tiny", 300, 120, 25, 80, 4, 2},
    {"small", 2000, 91, 150, 600, 8, 3},
    {"typical", 8000, 5 * 365, 200, 3000, 14, 4},
    {"large", 50000, 10 * 365, 300, 9000, 24, 6},
};

// ---------------------------------------------------------------------------------------------
// The simulated pharmacy.

struct Promo {
    // The row id in promotions; when two promotions overlap, the higher id wins in promo_on().
    int64_t id;
    bool percent;
    // A percentage when percent is set, otherwise an amount in dinars taken off the unit price.
    double value;
    int debut;  // -1 = no start limit
    int fin;    // -1 = no end limit
    bool actif;
};

// A product's database id is its index in m_products plus one. Sales, invoices and promotions are
// written with that id long before finish() writes the product itself, so the vector must not be
// reordered or shortened once it is filled.
struct Product {
    std::string nom, code, categorie, principe;
    double vente0 = 0, achat0 = 0;  // prices at the end of the history
    // An index into the suppliers; the database id is one higher.
    int supplier = 0;
    int avail = 0;  // first day on sale
    // qty is the whole stock and legacy the part outside any lot. Each stock movement keeps qty
    // equal to legacy plus the units of the product's lots.
    int qty = 0, legacy = 0;
    std::vector<int> active;  // lots holding units, by expiry then id
    // The lot received last, even when it is empty by now; -1 before the first one. It supplies
    // the cost price and takes returned units.
    int last_lot = -1;
    // Set while the product waits in its supplier's order list, so that it is listed there once.
    bool ordered = false;
    double daily = 0;  // expected units a day
    bool dormant = false;  // hardly ever asked for: its stock ages on the shelf
    std::vector<Promo> promos;
};

// Its database id is the index in m_lots plus one. A sold-out lot stays in the vector with qty 0,
// since products and later rows refer to lots by index.
struct Lot {
    int product;
    int qty;
    double prix;
    int expiry;
    int supplier;
    // Empty for the opening stock, which came with no invoice.
    std::optional<int64_t> facture;
    int reception;
    std::string remark;
};

struct Client {
    std::string nom;
    // Registration day. The client list is sorted by it, which lets a sale find the clients known
    // on its day with a binary search.
    int since;
    bool chronic;
    int points = 0;
};

struct User {
    // 0 means that no account was found yet; make_users() tests for it.
    int64_t id = 0;
    std::string username, full_name;
};

struct Shift {
    int64_t id;
    int user;  // index in workers
    // closed stays 0 until run_day() closes the shift.
    int64_t opened, closed;
    double opening;
    // Both are kept for the expected cash: what customers paid, and refunds as a negative sum.
    double cash = 0, retours = 0;
};

struct SaleLine {
    int product;
    int qty;
    // The unit price after promotions. basket() leaves it at 0, and new_sale() or new_debt() fills
    // it in.
    double prix;
};

// Something decided earlier that happens on a later day, such as a refund or a debt payment. The
// function carries its own copies of the values it needs, because the sale that planned it has
// long returned.
struct Event {
    int sec;  // local second of the day
    std::function<void(int64_t)> run;  // receives the UTC time
};

// Holds the whole pharmacy in memory while the days are played, and writes sales, invoices and log
// entries as they occur. Stock, loyalty points and cash change until the end, so the rows that
// carry them wait: products, lots and clients for finish(), a shift for its closing. The links
// between the two kinds of row rest on ids known in advance, which are vector index plus one, or
// m_next_shift for shifts.
class Builder {
public:
    // The first day is end - days + 1, so both ends belong to the history: 120 days ending on day
    // 19783 start on day 19664.
    Builder(sqlite3* db, const SizeSpec& size, uint64_t seed, int end_day, int cutoff_sec)
        : m_db(db), m_size(size), m_rng(seed), m_end(end_day), m_cutoff(cutoff_sec),
          m_start(end_day - size.days + 1)
    {
    }

    void build();

private:
    void prepare();
    void make_users();
    void make_suppliers();
    void make_products();
    void make_clients();
    void make_promotions();
    void make_interactions();
    void write_settings();
    void simulate();
    void finish();

    void run_day(int day);
    void deliver(int day);
    void new_sale(int day, int sec, Shift* shift);
    void new_debt(int day, int sec, Shift* shift);
    void stray_prescription(int day, int sec);
    void refund(int64_t sale_id, std::vector<SaleLine> lines, int64_t client, std::string mode, int day, int sec);
    void close_shift(Shift& s, bool close);

    std::vector<SaleLine> basket(int day, int max_lines);
    void dispense(Product& p, int n);
    void restitute(int product, int n);
    void reorder_check(int product);
    double price_on(const Product& p, int day) const;
    const Promo* promo_on(const Product& p, int day) const;
    int pick_product(int day);
    // Friday opens at 14:00 and the other days at 8:00; run_day() uses the same hours for its
    // shifts.
    int open_sec(int day) const { return weekday(day) == 5 ? 14 * 3600 : 8 * 3600; }
    int close_sec() const { return 22 * 3600; }
    int draw_sale_sec(int day);
    void journal(int64_t t, std::optional<int64_t> user, const char* action, const std::string& details);
    void schedule(int day, int sec, std::function<void(int64_t)> fn);
    void progress(int day, bool force = false);
    std::string person_name(bool female);

    // Borrowed from the caller, who has to keep the connection open longer than this object.
    sqlite3* m_db;
    SizeSpec m_size;
    Rng m_rng;
    int m_end;
    int m_cutoff;  // local second after which the last day stops, or -1 for a whole day
    int m_start;

    // Statements used throughout the simulation, prepared once in prepare(). Tables filled in a
    // single pass have a local Stmt instead.
    std::unique_ptr<Stmt> ins_vente, ins_ligne, ins_log, ins_facture, ins_dfacture, ins_ord, ins_ordl, ins_dette,
        ins_paiement, ins_rejet, ins_shift;

    User m_admin;
    std::vector<User> m_workers;
    std::vector<std::string> m_supplier_codes;
    std::vector<double> m_supplier_cum;
    std::vector<Product> m_products;
    std::vector<double> m_product_cum;
    // Grows with deliveries, so a reference to a lot must not be kept across add_lot(); indices
    // remain valid.
    std::vector<Lot> m_lots;
    std::vector<Client> m_clients;
    std::vector<std::vector<int>> m_orders;  // per supplier: products waiting for delivery
    std::vector<int> m_invoice_seq;
    // Planned events by day. run_day() removes a day's list when it plays the day.
    std::map<int, std::vector<Event>> m_events;
    // In the order of opening: the front is the next to close and the back is the one serving
    // customers.
    std::vector<Shift> m_open_shifts;
    std::vector<double> m_hour_cum;
    std::unordered_map<std::string, std::vector<int>> m_by_molecule;

    // Shift ids are given out here because sales refer to a shift whose row is written when it
    // closes.
    int64_t m_next_shift = 1;
    int64_t m_sales = 0, m_lines = 0;
    std::chrono::steady_clock::time_point m_t0;
    int m_last_progress = -1;
};

// ---------------------------------------------------------------------------------------------

void Builder::build()
{
    // The order follows the dependencies. The log entries need m_admin, products need the supplier
    // weights, promotions and interactions need the products, and the simulation needs all of
    // them. Since the steps share one random sequence, swapping two of them would also change the
    // data.
    m_t0 = std::chrono::steady_clock::now();
    prepare();
    make_users();
    make_suppliers();
    make_products();
    make_clients();
    make_promotions();
    make_interactions();
    write_settings();
    simulate();
    finish();
}

// Each column list below fixes the order of the arguments at the places where the statement is
// called, so a column added here has to be added there at the same position.
void Builder::prepare()
{
    ins_vente = std::make_unique<Stmt>(
        m_db, "INSERT INTO ventes (date_vente, total, montant_paye, mode_paiement, type_vente, montant_carte_sante, "
              "profit, user_id, client_id, statut, ordonnance_id, points_utilises, points_gagnes, shift_id, "
              "remise_totale, vente_origine_id, remarques) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    ins_ligne = std::make_unique<Stmt>(
        m_db, "INSERT INTO details_vente (vente_id, medicament_id, quantite, prix_unitaire, sous_total) "
              "VALUES (?,?,?,?,?)");
    ins_log = std::make_unique<Stmt>(m_db, "INSERT INTO activity_log (user_id, action, details, timestamp) "
                                           "VALUES (?,?,?,?)");
    ins_facture = std::make_unique<Stmt>(
        m_db, "INSERT INTO factures_fournisseur (fournisseur_id, numero_facture, date_facture, montant_total, "
              "statut, remarques, user_id, created_at) VALUES (?,?,?,?,?,?,?,?)");
    ins_dfacture = std::make_unique<Stmt>(
        m_db, "INSERT INTO details_facture (facture_id, medicament_id, nom_medicament, quantite, prix_unitaire, "
              "date_expiration, sous_total) VALUES (?,?,?,?,?,?,?)");
    ins_ord = std::make_unique<Stmt>(
        m_db, "INSERT INTO ordonnances (client_id, medecin, date_prescription, remarques, statut, created_by, "
              "created_at) VALUES (?,?,?,?,?,?,?)");
    ins_ordl = std::make_unique<Stmt>(
        m_db, "INSERT INTO ordonnance_lignes (ordonnance_id, medicament_id, nom_medicament, posologie, "
              "quantite_prescrite, quantite_delivree) VALUES (?,?,?,?,?,?)");
    ins_dette = std::make_unique<Stmt>(
        m_db, "INSERT INTO dettes (nom, prenom, telephone, carte_identite, montant_total, montant_paye, "
              "montant_restant, statut, date_dette, date_paiement, user_id, details_panier, remarques) "
              "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
    ins_paiement = std::make_unique<Stmt>(
        m_db, "INSERT INTO paiements_dette (dette_id, montant, date_paiement, user_id, remarques) VALUES (?,?,?,?,?)");
    ins_rejet = std::make_unique<Stmt>(
        m_db, "INSERT INTO rejets_chifa (vente_id, montant_rejete, motif, date_rejet, statut, date_traitement, "
              "user_id, remarques, created_at) VALUES (?,?,?,?,?,?,?,?,?)");
    // The id is given explicitly, because the sales of the shift were already stored with it.
    ins_shift = std::make_unique<Stmt>(
        m_db, "INSERT INTO caisse_shifts (id, user_id, opened_at, closed_at, opening_cash, counted_cash, "
              "expected_cash, ecart, statut, remarques) VALUES (?,?,?,?,?,?,?,?,?,?)");

    // Local opening hours 8:00–22:00 with a morning and an evening peak.
    const double hourly[14] = {4, 9, 11, 10, 6, 4, 5, 6, 8, 10, 11, 9, 5, 2};
    // The running sums make 4, 13, 24 and so on up to 100, the form that Rng::weighted() expects.
    double acc = 0;
    for (double w : hourly)
        m_hour_cum.push_back(acc += w);
}

std::string Builder::person_name(bool female)
{
    const auto& first = female ? cat::first_names_f() : cat::first_names_m();
    return std::string(m_rng.pick(first)) + " " + m_rng.pick(cat::last_names());
}

// Fills m_admin and m_workers, on which the log entries and shifts depend. The accounts are dated
// a month before the history begins, so that they exist at the first sale.
void Builder::make_users()
{
    const int64_t t = utc_of_local(m_start - 30, 9 * 3600);
    // An administrator left by the program (initial installation) is kept as it is.
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(m_db, "SELECT id, username, full_name FROM users WHERE role = 'admin' ORDER BY id LIMIT 1", -1,
                       &st, nullptr);
    // The administrator with the lowest id is taken over; the insert further down runs only when
    // this query found none.
    if (sqlite3_step(st) == SQLITE_ROW) {
        m_admin = {sqlite3_column_int64(st, 0), reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                   reinterpret_cast<const char*>(sqlite3_column_text(st, 2))};
    }
    sqlite3_finalize(st);
    // Demo accounts cannot sign in until a password is set ("!" is no bcrypt hash).
    Stmt ins(m_db, "INSERT INTO users (username, password_hash, full_name, role, active, created_at) "
                   "VALUES (?, '!', ?, ?, ?, ?)");
    if (m_admin.id == 0)
        m_admin = {ins(std::string("admin"), std::string("Administrateur"), "admin", 1, fmt_ts(t)), "admin",
                   "Administrateur"};
    // Starts with the administrator's name so that a worker cannot receive the same sign-in name.
    std::set<std::string> taken = {m_admin.username};
    for (int i = 0; i < m_size.workers; ++i) {
        const bool female = m_rng.chance(0.6);
        std::string full = person_name(female);
        std::string user;
        // The sign-in name is the first name in lower case, cut at the first space.
        for (char c : full) {
            if (c == ' ')
                break;
            user += char(std::tolower(static_cast<unsigned char>(c)));
        }
        // A name already taken gets random digits appended until it is free: a second "amina" may
        // become "amina7".
        while (!taken.insert(user).second)
            user += char('0' + m_rng.below(10));
        const int64_t id = ins(user, full, "worker", 1, fmt_ts(t + (i + 1) * 600));
        m_workers.push_back({id, user, full});
        journal(t + (i + 1) * 600, m_admin.id, "ADD_USER", "Utilisateur créé: " + user);
    }
    // A former employee whose account was switched off.
    const std::string gone = person_name(false);
    const int64_t gid = ins(std::string("ancien"), gone, "worker", 0, fmt_ts(t + 60));
    journal(t + 60, m_admin.id, "ADD_USER", "Utilisateur créé: ancien");
    // Twenty days after the account was created, which is still ten days before the first
    // simulated day.
    journal(t + 86400 * 20, m_admin.id, "TOGGLE_USER", "Utilisateur ancien désactivé");
    (void)gid;
}

void Builder::make_suppliers()
{
    static const char* kinds[] = {"SARL", "EURL", "SPA"};
    static const char* words[] = {"Pharma Distribution", "Médical Services", "Santé Grossiste", "Pharm Import",
                                  "Distri-Méd", "Bio Pharma", "Officine Plus", "Promédica"};
    Stmt ins(m_db, "INSERT INTO fournisseurs (nom, telephone, adresse, email, date_ajout) VALUES (?,?,?,?,?)");
    std::set<std::string> names;
    const auto& places = cat::labs();
    // Accumulates the weights 1 / (1 + 0.6 * i): 1, 0.625, 0.45, 0.36 and so on. With four
    // suppliers the total is about 2.44, so the first one gets some 41% of the products.
    double acc = 0;
    for (int i = 0; i < m_size.suppliers; ++i) {
        // Starts at the second entry of the list and wraps around without returning to the first.
        std::string place = places[1 + (i % (places.size() - 1))];
        std::string nom = std::string(kinds[m_rng.below(3)]) + " " + place + " " + words[m_rng.below(8)];
        // Two suppliers may draw the same words for one place; the index is appended until the
        // name is unique.
        while (!names.insert(nom).second)
            nom += " " + std::to_string(i);
        char phone[32];
        std::snprintf(phone, sizeof phone, "0%d %02d %02d %02d %02d", int(m_rng.range(21, 49)),
                      int(m_rng.below(100)), int(m_rng.below(100)), int(m_rng.below(100)), int(m_rng.below(100)));
        std::string mail;
        // Keeps plain letters only, since spaces, hyphens and accented bytes do not belong in the
        // address part built here.
        for (char c : place)
            if (std::isalpha(static_cast<unsigned char>(c)))
                mail += char(std::tolower(static_cast<unsigned char>(c)));
        mail = "commandes@" + (mail.empty() ? "distrib" : mail) + "-pharma.dz";
        const std::string adresse = "Zone d'activité, " + std::string(m_rng.pick(cat::towns()));
        ins(nom, std::string(phone), adresse, mail, fmt_ts(utc_of_local(m_start - 40 + i, 10 * 3600)));
        std::string code;
        for (char c : place)
            if (std::isalpha(static_cast<unsigned char>(c)) && code.size() < 3)
                code += char(std::toupper(static_cast<unsigned char>(c)));
        // The prefix of this supplier's invoice numbers. The running number at its end keeps two
        // suppliers with the same three letters apart.
        m_supplier_codes.push_back(code + std::to_string(i + 1));
        // A few big wholesalers deliver most of the catalogue.
        m_supplier_cum.push_back(acc += 1.0 / (1 + i * 0.6));
        journal(utc_of_local(m_start - 40 + i, 10 * 3600), m_admin.id, "ADD_FOUR", "Ajouté: " + nom);
    }
    // One order list and one invoice counter per supplier, indexed like m_supplier_codes.
    m_orders.resize(m_size.suppliers);
    m_invoice_seq.assign(m_size.suppliers, 0);
}

// Builds the possible names from the catalogue tables, shuffles them, takes the number the size
// asks for in fixed shares per category, and then gives each one a price, a supplier and a
// popularity.
void Builder::make_products()
{
    // Candidate names, category by category, then drawn in a shuffled order.
    struct Candidate {
        std::string nom, categorie, principe;
        double price;
    };
    std::vector<Candidate> meds, others[5];
    const char* other_cats[5] = {"Parapharmacie", "Cosmétique", "Complément alimentaire", "Matériel médical",
                                 "Autre"};
    // The packs of each form are split once here, because the loop below looks them up for each
    // molecule and dose.
    std::unordered_map<std::string, std::vector<std::string>> packs;
    for (const auto& f : cat::forms())
        packs[f.key] = split(f.packs);
    const auto& labs = cat::labs();
    for (const auto& m : cat::molecules()) {
        const auto doses = split(m.doses);
        const auto forms = split(m.forms);
        for (size_t di = 0; di < doses.size(); ++di) {
            for (const auto& form : forms) {
                const auto& ps = packs[form];
                for (size_t pi = 0; pi < ps.size(); ++pi) {
                    for (size_t li = 0; li < labs.size(); ++li) {
                        std::string nom = m.name;
                        if (labs[li][0])
                            nom += std::string(" ") + labs[li];
                        nom += " " + doses[di] + " " + form + " " + ps[pi];
                        // A stronger dose and a larger pack cost more, and a laboratory other than
                        // the first costs a quarter less. A base price of 100 with the second
                        // dose, second pack and a later laboratory gives 100 * 1.45 * 1.6 * 0.75 =
                        // 174.
                        const double price = m.price * (1 + 0.45 * di) * (1 + 0.6 * pi) * (li ? 0.75 : 1.0);
                        meds.push_back({nom, "Médicament", m.name, price});
                    }
                }
            }
        }
    }
    const auto& brands = cat::brands();
    const auto& variants = cat::variants();
    for (const auto& g : cat::goods()) {
        int c = 0;
        // Finds the category's index by name. The loop has no other end, so a category in the
        // goods table must be one of the five listed above.
        while (std::string(other_cats[c]) != g.category)
            ++c;
        const auto sizes = split(g.sizes);
        const bool has_variants = c == 1 || c == 0;
        for (const auto& b : brands) {
            // Categories without variants still need one pass, in which no variant name is added.
            for (size_t vi = 0; vi < (has_variants ? variants.size() : 1); ++vi) {
                for (const auto& s : sizes) {
                    std::string nom = std::string(b) + " " + g.item;
                    if (has_variants && variants[vi][0])
                        nom += std::string(" ") + variants[vi];
                    if (!s.empty())
                        nom += " " + s;
                    // Complements carry their main component as active ingredient.
                    std::string principe;
                    if (c == 2) {
                        principe = g.item;
                        // Cuts the text before the first digit together with the space in front of
                        // it: an item like "Zinc 15 mg" leaves "Zinc". Without a digit the whole
                        // item name is kept.
                        const auto cut = principe.find_first_of("0123456789");
                        if (cut != std::string::npos && cut > 1)
                            principe = principe.substr(0, cut - 1);
                    }
                    others[c].push_back({nom, g.category, principe, g.price});
                }
            }
        }
    }
    // A Fisher-Yates shuffle on the class's own generator. std::shuffle may draw differently from
    // one standard library to another, which would break the repeatable result.
    auto shuffle = [&](std::vector<Candidate>& v) {
        for (size_t i = v.size(); i > 1; --i)
            std::swap(v[i - 1], v[m_rng.below(i)]);
    };
    shuffle(meds);
    for (auto& o : others)
        shuffle(o);
    // Category shares of a typical Algerian pharmacy's catalogue.
    const double shares[6] = {0.70, 0.10, 0.07, 0.07, 0.05, 0.01};
    const int n = m_size.products;
    std::vector<Candidate> chosen;
    size_t take[6];
    size_t used_meds = 0;
    // The shares are upper limits, lowered where a category has fewer candidates. For 300 products
    // they allow 30, 21, 21, 15 and 3 items, which leaves 210 medicines.
    for (int c = 1; c < 6; ++c)
        take[c] = std::min(others[c - 1].size(), size_t(n * shares[c]));
    size_t other_total = 0;
    for (int c = 1; c < 6; ++c)
        other_total += take[c];
    // Medicines fill whatever the other categories left open, so a short category does not shrink
    // the catalogue as long as there are enough medicine names.
    take[0] = std::min(meds.size(), size_t(n) - other_total);
    for (; used_meds < take[0]; ++used_meds)
        chosen.push_back(meds[used_meds]);
    for (int c = 1; c < 6; ++c)
        for (size_t i = 0; i < take[c]; ++i)
            chosen.push_back(others[c - 1][i]);
    // A second shuffle, because the list is grouped by category at this point and its order
    // becomes the order of the product ids.
    shuffle(chosen);

    std::unordered_set<std::string> codes;
    m_products.reserve(chosen.size());
    double acc = 0;
    for (size_t i = 0; i < chosen.size(); ++i) {
        Product p;
        p.nom = chosen[i].nom;
        p.categorie = chosen[i].categorie;
        p.principe = chosen[i].principe;
        p.code = ean13(m_rng, codes);
        // Multiplying by two, rounding and halving gives prices in steps of half a dinar: 87.3
        // becomes 174.6, then 175, then 87.5. The next test raises low prices to 20.
        p.vente0 = std::round(chosen[i].price * m_rng.real(0.85, 1.2) * 2) / 2;
        if (p.vente0 < 20)
            p.vente0 = 20;
        // The purchase price is derived from the sale price, which puts the margin between 20% and
        // 45% of the cost.
        p.achat0 = money::round_centime(p.vente0 / m_rng.real(1.2, 1.45));
        p.supplier = m_rng.weighted(m_supplier_cum);
        // 85% of the catalogue is on sale from the first day, and the others join on some day of
        // the history.
        p.avail = m_rng.chance(0.85) ? m_start : m_rng.range(m_start, m_end);
        m_products.push_back(std::move(p));
        // One product is added per pass, so i is also its index in m_products. The index is stored
        // for make_interactions().
        if (!m_products.back().principe.empty() && m_products.back().categorie == "Médicament")
            m_by_molecule[m_products.back().principe].push_back(int(i));
    }
    // Popularity: a long tail, the everyday medicines far ahead of the rest.
    std::vector<double> weight(m_products.size());
    for (size_t i = 0; i < m_products.size(); ++i) {
        // Ranks are drawn with replacement, so several products may share one. Rank 1 weighs 1 and
        // rank 10 about 0.11.
        const double rank = double(m_rng.below(m_products.size())) + 1;
        double w = 1.0 / std::pow(rank, 0.95);
        if (m_products[i].categorie != "Médicament")
            w *= 0.5;
        // One product in twenty is made almost unsaleable; simulate() picks its expiry dates
        // differently.
        if (m_rng.chance(0.05)) {
            m_products[i].dormant = true;
            w *= 0.001;
        }
        weight[i] = w;
    }
    double total = 0;
    for (double w : weight)
        total += w;
    // The factors approximate what basket() draws, about 2.58 lines of 1.46 units before limits.
    // 25 sales a day come to roughly 92 units, shared out by weight. Orders are sized from this
    // forecast, so it should follow a change in basket().
    const double units_per_day = m_size.sales_per_day * 2.55 * 1.45;
    for (size_t i = 0; i < m_products.size(); ++i) {
        // The cumulative table used for sales and the daily demand used for orders come from the
        // same weights, so popular products are also ordered in larger numbers.
        m_product_cum.push_back(acc += weight[i]);
        m_products[i].daily = units_per_day * weight[i] / total;
    }
}

void Builder::make_clients()
{
    std::vector<Client> list;
    for (int i = 0; i < m_size.clients; ++i) {
        Client c;
        c.nom = person_name(m_rng.chance(0.55));
        // A third were registered before the history begins, the rest along it.
        c.since = m_rng.chance(0.35) ? m_start - m_rng.range(1, 700) : m_rng.range(m_start, m_end);
        c.chronic = m_rng.chance(0.3);
        list.push_back(std::move(c));
    }
    // Sorting makes client ids follow the registration date, as in a real database, and allows the
    // binary searches by day. The stable sort keeps clients of the same day in the order drawn,
    // whatever the library.
    std::stable_sort(list.begin(), list.end(), [](const Client& a, const Client& b) { return a.since < b.since; });
    m_clients = std::move(list);
}

void Builder::make_promotions()
{
    Stmt ins(m_db, "INSERT INTO promotions (medicament_id, kind, value, date_debut, date_fin, actif, remarques, "
                   "created_by, created_at) VALUES (?,?,?,?,?,?,?,?,?)");
    // At least twelve, so that each of the seven shapes below occurs even in the smallest set;
    // 8000 products give 133.
    const int n = std::max(12, int(m_products.size() / 60));
    for (int i = 0; i < n; ++i) {
        // No promotion on a controlled medicine (benzodiazepines, hypnotics, opioids).
        int pi = int(m_rng.below(m_products.size()));
        while (cat::is_controlled(m_products[pi].principe))
            pi = int(m_rng.below(m_products.size()));
        Product& p = m_products[pi];
        Promo pr;
        pr.percent = m_rng.chance(0.7);
        // Either 5 to 25 percent in steps of five, or 20 to 100 dinars in steps of ten.
        pr.value = pr.percent ? double(5 * m_rng.range(1, 5)) : double(10 * m_rng.range(2, 10));
        const int kind = i % 7;  // the shapes a pharmacy ends up with
        if (kind <= 2) {  // over and done
            pr.fin = m_rng.range(m_start, m_end - 1);
            pr.debut = pr.fin - m_rng.range(7, 45);
        } else if (kind == 3) {  // running now
            pr.debut = m_end - m_rng.range(0, 20);
            pr.fin = m_end + m_rng.range(5, 40);
        } else if (kind == 4) {  // announced
            pr.debut = m_end + m_rng.range(3, 20);
            pr.fin = pr.debut + m_rng.range(7, 30);
        } else if (kind == 5) {  // open-ended
            pr.debut = -1;
            pr.fin = -1;
        } else {
            // The last shape starts at some point of the history, with or without an end, and is
            // suspended below.
            pr.debut = m_rng.range(m_start, m_end);
            pr.fin = m_rng.chance(0.5) ? -1 : pr.debut + 30;
        }
        // Shape 6 is always inactive and shape 5 in half of the cases. The chance is drawn for
        // shape 5 alone, because of the short-circuit.
        pr.actif = !(kind == 6 || (kind == 5 && m_rng.chance(0.5)));
        // Entered one to ten days before it starts, but no earlier than ten days before the
        // history. Announced promotions start after the last day, so the entry date is also capped
        // at m_end when the time is formed.
        const int created = std::max(m_start - 10, (pr.debut < 0 ? m_start : pr.debut) - m_rng.range(1, 10));
        const int64_t t = utc_of_local(std::min(created, m_end), 10 * 3600 + int(m_rng.below(3600)));
        const char* kindc = pr.percent ? "percent" : "fixed";
        pr.id = ins(int64_t(pi + 1), kindc, pr.value,
                    pr.debut < 0 ? std::optional<std::string>() : fmt_date(pr.debut),
                    pr.fin < 0 ? std::optional<std::string>() : fmt_date(pr.fin), pr.actif ? 1 : 0,
                    pr.actif ? std::optional<std::string>() : std::optional<std::string>("Suspendue par le fournisseur"),
                    m_admin.id, fmt_ts(t));
        // The copy kept here includes the row id and is what promo_on() consults; the table itself
        // is not read again.
        p.promos.push_back(pr);
        char val[32];
        std::snprintf(val, sizeof val, "%.1f", pr.value);
        journal(t, m_admin.id, "PROMO_NEW", "med=" + std::to_string(pi + 1) + " | " + kindc + " " + val);
        if (!pr.actif)
            journal(t + 3600, m_admin.id, "PROMO_TOGGLE", "#" + std::to_string(pr.id) + " | actif=0");
    }
}

void Builder::make_interactions()
{
    Stmt ins(m_db, "INSERT OR IGNORE INTO interactions (med_a_id, med_b_id, severity, description, created_at) "
                   "VALUES (?,?,?,?,?)");
    int k = 0;
    for (const auto& r : cat::rules()) {
        // A rule applies when the catalogue holds products of both molecules; a small catalogue
        // may lack one of them.
        auto a = m_by_molecule.find(r.a);
        auto b = m_by_molecule.find(r.b);
        if (a == m_by_molecule.end() || b == m_by_molecule.end())
            continue;
        // The products of each molecule the pharmacy sells most.
        auto top = [&](std::vector<int> v) {
            // The index breaks ties so that the order does not depend on the sort implementation.
            // Keeping three per molecule limits a rule to nine pairs.
            std::sort(v.begin(), v.end(),
                      [&](int x, int y) { return m_products[x].daily > m_products[y].daily || (m_products[x].daily == m_products[y].daily && x < y); });
            v.resize(std::min<size_t>(v.size(), 3));
            return v;
        };
        for (int x : top(a->second)) {
            for (int y : top(b->second)) {
                // The smaller id goes first, so a pair reached from two rules is written the same
                // way both times and the second insert can be ignored as a duplicate.
                const int64_t lo = std::min(x, y) + 1, hi = std::max(x, y) + 1;
                const int64_t t = utc_of_local(m_start - 20 + (k % 15), 11 * 3600 + k * 37);
                ins(lo, hi, r.severity, r.description, fmt_ts(t));
                // Tells whether the row was really inserted. It has to be read before journal(),
                // whose own insert would overwrite the count.
                if (sqlite3_changes(m_db) == 1)
                    journal(t, m_admin.id, "INTERACTION_NEW",
                            "(" + std::to_string(lo) + "," + std::to_string(hi) + ") | " + r.severity);
                ++k;
            }
        }
    }
}

void Builder::write_settings()
{
    // Replaces settings that the program stored when it created the database, where a plain insert
    // would collide with them.
    Stmt ins(m_db, "INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)");
    const std::string town = m_rng.pick(cat::towns());
    // The two long numbers are built by adding to a 1 followed by zeros and then replacing the
    // first digit with 0, which keeps leading zeros and a fixed length of 15. The loyalty values,
    // one point per 100 dinars and one dinar per point, are the rates new_sale() applies in code,
    // so the two must be changed together.
    const std::pair<const char*, std::string> values[] = {
        {"pharmacy_name", "Pharmacie " + std::string(m_rng.pick(cat::last_names()))},
        {"pharmacy_address", std::to_string(m_rng.range(1, 120)) + " rue des Frères Amrani, " + town},
        {"pharmacy_phone", "023 " + std::to_string(m_rng.range(10, 99)) + " " + std::to_string(m_rng.range(10, 99)) +
                               " " + std::to_string(m_rng.range(10, 99))},
        {"pharmacy_nif", "0" + std::to_string(100000000000000ULL + m_rng.below(899999999999999ULL)).substr(1)},
        {"pharmacy_nis", "0" + std::to_string(100000000000000ULL + m_rng.below(899999999999999ULL)).substr(1)},
        {"pharmacy_rc", "16/00-" + std::to_string(m_rng.range(1000000, 9999999)) + "B" +
                            std::to_string(m_rng.range(10, 24))},
        {"loyalty_enabled", "1"},
        {"loyalty_earn_da", "100"},
        {"loyalty_redeem_da", "1"},
    };
    for (const auto& [k, v] : values)
        ins(k, v);
}

// ---------------------------------------------------------------------------------------------
// Stock.

void Builder::dispense(Product& p, int n)
{
    // Takes units from the lot that expires first. Five units from lots of 3 and 4 empty the first
    // and leave 2 in the second.
    int remaining = n;
    while (remaining > 0 && !p.active.empty()) {
        Lot& lot = m_lots[p.active.front()];
        const int t = std::min(remaining, lot.qty);
        lot.qty -= t;
        remaining -= t;
        // An empty lot leaves the active list but keeps its place in m_lots. Its index may still
        // be last_lot, and its row is written at the end.
        if (lot.qty == 0)
            p.active.erase(p.active.begin());
    }
    // What the lots could not supply comes from the loose units. The callers ask for no more than
    // qty, so legacy does not drop below zero.
    p.legacy -= remaining;
    p.qty -= n;
}

// Returned units go into the lot received last, not the one they were sold from, because a sale
// does not record its lots. A product without any lot gets them back as loose units.
void Builder::restitute(int product, int n)
{
    Product& p = m_products[product];
    p.qty += n;
    if (p.last_lot < 0) {
        p.legacy += n;
        return;
    }
    Lot& lot = m_lots[p.last_lot];
    // An empty lot is missing from the active list and must be put back in expiry order before it
    // holds units again. A lot that still has stock is already listed, and a second entry would
    // let dispense() meet it twice.
    if (lot.qty == 0) {
        auto pos = std::lower_bound(p.active.begin(), p.active.end(), p.last_lot, [&](int a, int b) {
            return m_lots[a].expiry < m_lots[b].expiry || (m_lots[a].expiry == m_lots[b].expiry && a < b);
        });
        p.active.insert(pos, p.last_lot);
    }
    lot.qty += n;
}

// The lot is stored before the search, because the comparison reads the new lot's expiry through
// its index. Equal expiry dates fall back to the index, the same order restitute() uses. The
// quantity must be above zero, as the active list holds lots with units.
int add_lot(std::vector<Lot>& lots, Product& p, int product, Lot lot)
{
    const int idx = int(lots.size());
    const int expiry = lot.expiry;
    lots.push_back(std::move(lot));
    auto pos = std::lower_bound(p.active.begin(), p.active.end(), idx, [&](int a, int b) {
        return lots[a].expiry < lots[b].expiry || (lots[a].expiry == lots[b].expiry && a < b);
    });
    p.active.insert(pos, idx);
    p.last_lot = idx;
    p.qty += lots.back().qty;
    (void)product;
    (void)expiry;
    return idx;
}

void Builder::reorder_check(int product)
{
    Product& p = m_products[product];
    if (p.ordered)
        return;
    // The reorder point is six days of expected demand: 2.5 units a day give 15. Rounding up makes
    // it at least 1, so slow products are ordered before they run out.
    const int point = int(std::ceil(p.daily * 6));
    if (p.qty <= point) {
        // The flag keeps later sales from adding the product again; deliver() clears it.
        p.ordered = true;
        m_orders[p.supplier].push_back(product);
    }
}

// Prices rise by 5.5% a year towards the end of the history, where the factor is 1. A year earlier
// it is 1 / 1.055, about 0.948.
double inflation(int days_before_end) { return std::pow(1.055, -days_before_end / 365.0); }

double Builder::price_on(const Product& p, int day) const
{
    // Prices move by quarter.
    const int quarter_end = m_end - ((m_end - day) / 91) * 91;
    // The price holds for 91 days at a time, counted back from the last day. 100 days before the
    // end falls in the block that starts 91 days before it: a final price of 100 gives 98.67,
    // rounded to 98.5. On the last day the product's own price comes out unchanged.
    return std::round(p.vente0 * inflation(m_end - quarter_end) * 2) / 2;
}

const Promo* Builder::promo_on(const Product& p, int day) const
{
    // Both end dates count as running days. The pointer refers into the product's own list, which
    // does not change after make_promotions().
    const Promo* best = nullptr;
    for (const auto& pr : p.promos)
        if (pr.actif && (pr.debut < 0 || pr.debut <= day) && (pr.fin < 0 || pr.fin >= day) && (!best || pr.id > best->id))
            best = &pr;
    return best;
}

// Serves the orders gathered since the last delivery, one invoice per supplier. run_day() calls it
// before the day's customers, so a product ordered during one day is on the shelf the next
// morning, or on Saturday when the next day is a Friday.
void Builder::deliver(int day)
{
    const int wd = weekday(day);
    if (wd == 5)
        return;  // no deliveries on Friday
    int k = 0;
    for (int s = 0; s < m_size.suppliers; ++s) {
        auto& list = m_orders[s];
        if (list.empty())
            continue;
        // k counts the suppliers that do deliver. They arrive ten minutes apart with a random
        // delay below 500 seconds, so the invoices stay in order of time.
        const int64_t t = utc_of_local(day, 9 * 3600 + 600 * k++ + int(m_rng.below(500)));
        // Adding 10000 and dropping the first digit pads the number with zeros: 7 becomes "0007".
        // The counter runs on from year to year.
        const std::string num =
            m_supplier_codes[s] + "-" + std::to_string(year_of(day)) + "-" + std::to_string(10000 + ++m_invoice_seq[s]).substr(1);
        struct L {
            int product, qty, expiry;
            double prix;
        };
        std::vector<L> lines;
        double total = 0;
        for (int pi : list) {
            Product& p = m_products[pi];
            // From here on sales may order the product again.
            p.ordered = false;
            int q = int(std::ceil(p.daily * m_rng.range(25, 60)));
            // At least a few units even of a slow product, and at most 600. Above 12 the number is
            // rounded up to a multiple of six: 13 becomes 18, and 600 stays as it is.
            q = std::clamp(q, m_rng.range(2, 6), 600);
            if (q > 12)
                q = (q + 5) / 6 * 6;  // cartons
            // About one delivery line in seventeen is short-dated, so that the finished stock also
            // contains lots close to or past their expiry.
            const int expiry = day + (m_rng.chance(0.06) ? m_rng.range(45, 150) : m_rng.range(240, 1100));
            // The cost follows inflation day by day with up to 3% of noise, so lots of one product
            // have different prices.
            const double prix = money::round_centime(p.achat0 * inflation(m_end - day) * m_rng.real(0.97, 1.03));
            lines.push_back({pi, q, expiry, prix});
            total += money::round_centime(q * prix);
        }
        list.clear();
        // Invoices of the last 45 days are often still unpaid, older ones rarely.
        const char* statut = day < m_end - 45 ? (m_rng.chance(0.97) ? "Payée" : "En attente")
                                              : (m_rng.chance(0.4) ? "Payée" : "En attente");
        const int64_t fid = ins_facture->operator()(int64_t(s + 1), num, fmt_date(day), money::round_centime(total), statut, Null{},
                                                    m_admin.id, fmt_ts(t));
        // The invoice exists before its lines and lots, which store its id. m_lots grows in
        // add_lot(), so nothing here keeps a reference to a lot.
        for (const L& l : lines) {
            Product& p = m_products[l.product];
            ins_dfacture->operator()(fid, int64_t(l.product + 1), p.nom, l.qty, l.prix, fmt_date(l.expiry),
                                     money::round_centime(l.qty * l.prix));
            add_lot(m_lots, p, l.product,
                    {l.product, l.qty, l.prix, l.expiry, s, fid, day, "Facture " + num});
        }
        journal(t + 300, m_admin.id, "ADD_FACTURE", "Facture " + num + " — " + money(total) + " DA");
    }
}

// ---------------------------------------------------------------------------------------------
// Sales.

int Builder::pick_product(int day)
{
    // Redraws when the product is not on sale yet or out of stock. The limit of eight keeps an
    // empty shop from looping for ever, and -1 tells the caller to do without this line.
    for (int tries = 0; tries < 8; ++tries) {
        const int pi = m_rng.weighted(m_product_cum);
        if (m_products[pi].avail <= day && m_products[pi].qty > 0)
            return pi;
    }
    return -1;
}

std::vector<SaleLine> Builder::basket(int day, int max_lines)
{
    static const double line_cum[] = {0.25, 0.55, 0.77, 0.90, 0.96, 0.99, 1.0};
    const double x = m_rng.real();
    int n = 1;
    // Walks up the cumulative chances: x = 0.60 passes 0.25 and 0.55 and stops at three lines.
    while (n < 7 && x >= line_cum[n - 1])
        ++n;
    n = std::min(n, max_lines);
    std::vector<SaleLine> lines;
    for (int i = 0; i < n; ++i) {
        const int pi = pick_product(day);
        if (pi < 0)
            continue;
        bool dup = false;
        for (const auto& l : lines)
            dup = dup || l.product == pi;
        // A repeated product is dropped, not drawn again, so a basket may be shorter than n or
        // even empty. Having a product once per basket is also what makes the stock limit below
        // sufficient.
        if (dup)
            continue;
        const double q = m_rng.real();
        int qty = q < 0.70 ? 1 : q < 0.90 ? 2 : q < 0.97 ? 3 : m_rng.range(4, 6);
        // The stock is the ceiling, which keeps dispense() within what exists.
        qty = std::min(qty, m_products[pi].qty);
        lines.push_back({pi, qty, 0});
    }
    return lines;
}

int Builder::draw_sale_sec(int day)
{
    const int open = open_sec(day);
    for (;;) {
        const int h = m_rng.weighted(m_hour_cum);
        const int sec = (8 + h) * 3600 + int(m_rng.below(3600));
        // On Friday the morning hours are rejected and drawn again, so the afternoon hours keep
        // their relative weights.
        if (sec >= open)
            return sec;
    }
}

void Builder::journal(int64_t t, std::optional<int64_t> user, const char* action, const std::string& details)
{
    ins_log->operator()(user, action, details, fmt_ts(t));
}

// Plans an action for a given day. What would happen after the last day, or after the cut-off time
// on it, is dropped here, so callers need not test for the end of the history.
void Builder::schedule(int day, int sec, std::function<void(int64_t)> fn)
{
    if (day > m_end || (day == m_end && m_cutoff >= 0 && sec > m_cutoff))
        return;
    m_events[day].push_back({sec, std::move(fn)});
}

// Plays one customer: basket, payer, client, prices, points and payment are decided first, then
// the rows are written. What follows later is decided here too and planned as events, so the sale
// row can be stored once in its final state. The shift may be null, and the administrator is then
// the seller.
void Builder::new_sale(int day, int sec, Shift* shift)
{
    std::vector<SaleLine> lines = basket(day, 7);
    if (lines.empty())
        return;
    const int64_t t = utc_of_local(day, sec);
    // A few sales are made by the administrator and belong to no shift, so they do not enter a
    // worker's cash count.
    const bool by_admin = m_rng.chance(0.03);
    const int64_t user = by_admin || !shift ? m_admin.id : m_workers[shift->user].id;
    Shift* sh = by_admin ? nullptr : shift;

    // Sale type: most sales are paid by a third party, mostly the CNAS card.
    const double r = m_rng.real();
    // The thresholds are cumulative: 30% at the counter, 55% on the main card, then 7%, 3%, 3% and
    // 2% for the others.
    const char* type = r < 0.30 ? "Comptoir" : r < 0.85 ? "Chiffa" : r < 0.92 ? "CASNOS" : r < 0.95 ? "Mutuelle"
                                                                   : r < 0.98 ? "Militaire" : "Mixte";
    const bool third = std::string(type) != "Comptoir";
    static const std::map<std::string, const char*> modes = {{"Comptoir", "Espèces"}, {"Chiffa", "Carte Chiffa"},
                                                              {"CASNOS", "CASNOS"},    {"Mutuelle", "Mutuelle"},
                                                              {"Militaire", "Militaire"}, {"Mixte", "Mixte"}};
    std::string mode = modes.at(type);

    int client = -1;
    // Counts the clients registered up to this day: with dates 5, 9 and 12 and day 9 the answer is
    // 2. The list is sorted by date, so drawing below this number yields a client who already
    // exists.
    int registered = int(std::upper_bound(m_clients.begin(), m_clients.end(), day,
                                          [](int d, const Client& c) { return d < c.since; }) -
                         m_clients.begin());
    if (registered > 0 && m_rng.chance(third ? 0.45 : 0.12))
        client = int(m_rng.below(registered));

    // A pending sale waits for the patient's card: stock leaves now, payment later.
    const bool pending = third && client >= 0 && m_rng.chance(0.05);

    double gross = 0, remise = 0, profit = 0;
    for (auto& l : lines) {
        Product& p = m_products[l.product];
        const double orig = price_on(p, day);
        double prix = orig;
        if (const Promo* pr = promo_on(p, day)) {
            // The reduction is limited to the price itself, whether a percentage above 100 or a
            // fixed amount larger than a cheap product's price.
            const double red = pr->percent ? orig * std::min(pr->value, 100.0) / 100.0 : std::min(pr->value, orig);
            prix = money::round_centime(std::max(0.0, orig - red));
        }
        l.prix = prix;
        // Lines are rounded before they are added, the same way as the stored subtotals, so that
        // total and lines agree.
        gross += money::round_centime(l.qty * prix);
        remise += (orig - prix) * l.qty;
        // The cost is that of the lot received last, though the units may leave from an older one;
        // the product's purchase price in finish() follows the same rule.
        profit += (prix - (p.last_lot >= 0 ? m_lots[p.last_lot].prix : p.achat0 * inflation(m_end - day))) * l.qty;
    }
    gross = money::round_centime(gross);

    int pts_used = 0;
    double discount = 0;
    if (client >= 0 && !pending && m_clients[client].points >= 50 && m_rng.chance(0.15)) {
        // Points pay for at most half of the purchase, one dinar each. With 200 points and a total
        // of 340, 170 are used and 170 remains to be paid.
        pts_used = std::min(m_clients[client].points, int(gross * 0.5));
        discount = std::min(double(pts_used), gross);
        if (discount <= 0)
            pts_used = 0;
    }
    const double net = money::round_centime(gross - discount);
    int pts_won = 0;
    // One point per full 100 dinars of the net amount: 170 gives 1. The small addition keeps an
    // exact multiple from falling just below the whole number in floating point.
    if (client >= 0 && !pending)
        pts_won = int(std::floor(net / 100.0 + 1e-9));

    double paid = 0, tp = 0;
    std::string statut = "Validée";
    std::string final_type = type;
    std::function<void(int64_t)> follow_up;
    if (!pending) {
        if (third) {
            // The payer's share is 80% by default, everything for military and chronic patients,
            // and half for the two mixed kinds.
            double rate = 0.8;
            if (std::string(type) == "Militaire" || (client >= 0 && m_clients[client].chronic))
                rate = 1.0;
            else if (std::string(type) == "Mutuelle" || std::string(type) == "Mixte")
                rate = 0.5;
            tp = money::round_centime(net * rate);
            // The patient's share is taken as the rest after rounding the payer's, so that the two
            // add up to the net amount.
            paid = money::round_centime(net - tp);
            if (paid > 0 && m_rng.chance(0.3))
                paid = std::ceil(paid / 10) * 10;
        } else {
            paid = net;
            if (m_rng.chance(0.45)) {
                // Nearly half of the cash customers pay with a note above the price. The extra
                // 0.001 moves an exact amount up to the next note: 340 becomes 400, and 400
                // becomes 500.
                const double note = net < 200 ? 50 : net < 1000 ? 100 : net < 3000 ? 500 : 1000;
                paid = std::ceil((net + 0.001) / note) * note;
            }
        }
    } else {
        // Decided now, written at once: what became of it.
        const int later = day + m_rng.range(2, 25);
        // A waiting sale is looked at again 2 to 25 days later. Within the history it is settled
        // in 88% of the cases and otherwise cancelled; beyond the last day it stays waiting.
        if (later <= m_end && m_rng.chance(0.88)) {
            const double how = m_rng.real();
            if (how < 0.75) {
                tp = net;
                mode = "Carte Chiffa";
                final_type = "Chiffa";
            } else if (how < 0.9) {
                tp = money::round_centime(net * 0.8);
                paid = money::round_centime(net - tp);
                mode = "Mixte (Chiffa + Espèces)";
                final_type = paid > 0 ? "Mixte" : "Chiffa";
            } else {
                paid = net;
                mode = "Espèces";
                final_type = "Comptoir";
            }
            // Plain copies for the event, since paid and tp are locals that are gone when it runs.
            const double c = paid, h = tp;
            statut = "Validée";
            const int sec2 = draw_sale_sec(later);
            // The sale's id is known after its insert, so the event is wrapped in a function that
            // receives the id at the end of new_sale().
            follow_up = [this, later, sec2, c, h](int64_t id) {
                schedule(later, sec2, [this, id, c, h](int64_t when) {
                    journal(when, m_admin.id, "VENTE_REGLEE",
                            "#" + std::to_string(id) + " | cash=" + money(c) + " | chifa=" + money(h));
                });
            };
        } else if (later <= m_end) {
            statut = "Annulée";
            const int sec2 = draw_sale_sec(later);
            // The cancelled basket is copied, because its units go back on the shelf on the later
            // day, not now.
            std::vector<SaleLine> copy = lines;
            follow_up = [this, later, sec2, copy](int64_t id) {
                schedule(later, sec2, [this, id, copy](int64_t when) {
                    for (const auto& l : copy)
                        restitute(l.product, l.qty);
                    journal(when, m_admin.id, "VENTE_ANNULEE", "#" + std::to_string(id));
                });
            };
        } else {
            statut = "En instance";
        }
    }

    // Prescriptions brought by registered patients.
    std::optional<int64_t> ord_id;
    if (client >= 0 && third && m_rng.chance(0.15)) {
        // A partly served prescription asks for one or two more units on its first line than the
        // sale delivers; the other lines match the sale.
        const bool partial = m_rng.chance(0.2);
        const int pday = day - m_rng.range(0, 3);
        const std::string medecin = "Dr " + person_name(m_rng.chance(0.5));
        // Written before the sale, which stores its id, and dated two minutes earlier.
        ord_id = ins_ord->operator()(int64_t(client + 1), medecin, fmt_date(pday), Null{},
                                     partial ? "Partielle" : "Délivrée", user, fmt_ts(t - 120));
        static const char* posos[] = {"1 cp matin et soir", "1 cp le matin", "1 sachet 3 fois par jour",
                                      "2 cp par jour pendant 7 jours", "1 cuillère-mesure 3 fois par jour", ""};
        int nl = 0;
        for (const auto& l : lines) {
            const int prescribed = l.qty + (partial && nl == 0 ? m_rng.range(1, 2) : 0);
            ins_ordl->operator()(*ord_id, int64_t(l.product + 1), m_products[l.product].nom, posos[m_rng.below(6)],
                                 prescribed, l.qty);
            ++nl;
        }
        journal(t - 120, user, "ORDONNANCE_NEW",
                "#" + std::to_string(*ord_id) + " | client=" + std::to_string(client + 1) + " | " +
                    std::to_string(nl) + " lignes");
    }

    // Stock leaves after prices and profit were worked out and before reorder_check() looks at
    // what is left.
    for (const auto& l : lines)
        dispense(m_products[l.product], l.qty);

    const std::optional<int64_t> client_id = client >= 0 ? std::optional<int64_t>(client + 1) : std::nullopt;
    const std::optional<int64_t> shift_id = sh ? std::optional<int64_t>(sh->id) : std::nullopt;
    const int64_t sale_id = ins_vente->operator()(fmt_ts(t), net, paid, mode, final_type, tp, profit, user, client_id, statut, ord_id,
                                    pts_used, pts_won, shift_id, remise + discount, Null{}, Null{});
    ++m_sales;
    if (client >= 0 && (pts_used > 0 || pts_won > 0)) {
        // The balance in memory is what later sales of this client draw on; finish() writes its
        // final value.
        m_clients[client].points += pts_won - pts_used;
        journal(t, user, "FIDELITE",
                "client=" + std::to_string(client + 1) + " | -" + std::to_string(pts_used) + " +" +
                    std::to_string(pts_won));
    }
    for (const auto& l : lines) {
        ins_ligne->operator()(sale_id, int64_t(l.product + 1), l.qty, l.prix, money::round_centime(l.qty * l.prix));
        ++m_lines;
        reorder_check(l.product);
    }
    // The log shows the sale as it stood at the counter, with its first type and as waiting,
    // although the row above already carries the later outcome.
    journal(t, user, "VENTE",
            "Vente #" + std::to_string(sale_id) + " | " + money(net) + " DA | " + type + " | " + modes.at(type) +
                " | " + (pending ? "En instance" : "Validée"));
    // Waiting sales add nothing to the shift, since their money arrives on another day.
    if (sh && !pending)
        sh->cash += paid;
    // The id exists now, so the settlement or cancellation can be planned.
    if (follow_up)
        follow_up(sale_id);

    // Refunds and refused claims are for sales that were completed at once.
    if (pending || statut != "Validée")
        return;
    // Some customers come back with part of what they bought.
    if (m_rng.chance(0.004)) {
        const int rday = day + m_rng.range(0, 6);
        const int rsec = draw_sale_sec(rday);
        if (rday > day || rsec > sec)
            schedule(rday, rsec, [this, sale_id, lines, client_id, mode, rday, rsec](int64_t) {
                // The client is passed as 0 when there is none, which refund() turns back into
                // NULL.
                refund(sale_id, lines, client_id.value_or(0), mode, rday, rsec);
            });
    }
    // Third-party claims the payer refuses weeks later.
    if (third && tp > 0 && m_rng.chance(0.012)) {
        const int jday = day + m_rng.range(30, 75);
        // Half of the refusals concern the whole claim, the others 20% to 80% of it.
        const double amount = money::round_centime(tp * (m_rng.chance(0.5) ? 1.0 : m_rng.real(0.2, 0.8)));
        const std::string motif = m_rng.pick(cat::rejection_reasons());
        const int handled = jday + m_rng.range(10, 60);
        const double outcome = m_rng.real();
        // A claim whose handling falls after the last day is still open. Otherwise half are
        // recovered, 30% are submitted again and 20% are lost.
        const char* final_statut = handled > m_end ? "En attente"
                                   : outcome < 0.5 ? "Recouvré" : outcome < 0.8 ? "Re-déposé" : "Perdu";
        // The rejection row is written when its day comes, so a refusal later than the history
        // leaves no row. The status pointer may be captured as it is, because it refers to a
        // string literal.
        schedule(jday, 10 * 3600 + int(m_rng.below(4 * 3600)),
                 [this, sale_id, amount, motif, jday, handled, final_statut](int64_t when) {
                     const bool done = std::string(final_statut) != "En attente";
                     const int64_t rid = ins_rejet->operator()(
                         sale_id, amount, motif, fmt_date(jday), final_statut,
                         done ? std::optional<std::string>(fmt_date(handled)) : std::nullopt, m_admin.id, Null{},
                         fmt_ts(when));
                     journal(when, m_admin.id, "REJET_NEW",
                             "vente=#" + std::to_string(sale_id) + " | " + money(amount) + " DA | " + motif);
                     // Planned from inside the first event, as the log entry about the outcome
                     // needs the id of the rejection row.
                     if (done)
                         schedule(handled, 11 * 3600 + int(m_rng.below(3 * 3600)), [this, rid, final_statut](int64_t w) {
                             journal(w, m_admin.id, "REJET_STATUT", "#" + std::to_string(rid) + " → " + final_statut);
                         });
                 });
    }
}

void Builder::refund(int64_t sale_id, std::vector<SaleLine> lines, int64_t client, std::string mode, int day, int sec)
{
    // The cashier on duty takes the refund in their shift.
    Shift* sh = nullptr;
    // The last match wins, so the shift opened most recently takes the refund. With no shift open
    // the administrator does, and no cash count is affected.
    for (auto& s : m_open_shifts)
        if (s.opened <= utc_of_local(day, sec))
            sh = &s;
    const int64_t t = utc_of_local(day, sec);
    std::vector<SaleLine> back;
    // Most refunds concern one line, with all its units or a single one; the others return the
    // whole basket. A one-line sale takes the first path, so part of it may come back.
    if (m_rng.chance(0.7) || lines.size() == 1) {
        SaleLine l = lines[m_rng.below(lines.size())];
        l.qty = m_rng.chance(0.6) ? l.qty : 1;
        back.push_back(l);
    } else {
        back = lines;
    }
    double amount = 0;
    int units = 0;
    for (const auto& l : back) {
        amount += money::round_centime(l.qty * l.prix);
        units += l.qty;
    }
    amount = money::round_centime(amount);
    const int64_t user = sh ? m_workers[sh->user].id : m_admin.id;
    const std::string reason = m_rng.pick(cat::refund_reasons());
    // A refund is a sale of its own with negative amounts, linked to the original by its id and
    // carrying the original payment mode.
    const int64_t rid = ins_vente->operator()(
        fmt_ts(t), -amount, -amount, mode, "Retour", 0.0, 0.0, user,
        client ? std::optional<int64_t>(client) : std::nullopt, "Validée", Null{}, 0, 0,
        sh ? std::optional<int64_t>(sh->id) : std::nullopt, 0.0, sale_id,
        reason.empty() ? std::optional<std::string>() : std::optional<std::string>(reason));
    ++m_sales;
    for (const auto& l : back) {
        // The negative quantity and subtotal let sums over the sale lines come out net of returns.
        ins_ligne->operator()(rid, int64_t(l.product + 1), -l.qty, l.prix, -money::round_centime(l.qty * l.prix));
        ++m_lines;
        restitute(l.product, l.qty);
    }
    // Kept as a negative sum, which close_shift() simply adds to the expected cash.
    if (sh)
        sh->retours -= amount;
    journal(t, user, "RETOUR",
            "Vente origine #" + std::to_string(sale_id) + " → retour #" + std::to_string(rid) + " | " + money(amount) +
                " DA | " + std::to_string(back.size()) + " ligne(s)");
    (void)units;
}

// A customer takes goods on credit. The stock leaves at once; the debt row is written with its
// final balance, and the payments follow as events on their days.
void Builder::new_debt(int day, int sec, Shift* shift)
{
    std::vector<SaleLine> lines = basket(day, 5);
    if (lines.empty())
        return;
    const int64_t t = utc_of_local(day, sec);
    const int64_t user = shift ? m_workers[shift->user].id : m_admin.id;
    double total = 0, profit = 0;
    nlohmann::json cart = nlohmann::json::array();
    for (auto& l : lines) {
        Product& p = m_products[l.product];
        l.prix = price_on(p, day);
        total += money::round_centime(l.qty * l.prix);
        profit += (l.prix - (p.last_lot >= 0 ? m_lots[p.last_lot].prix : p.achat0)) * l.qty;
        // The basket is stored as text with the debt, with names and prices as they were on the
        // day.
        cart.push_back({{"nom", p.nom}, {"qte", l.qty}, {"prix", l.prix}});
        dispense(p, l.qty);
        reorder_check(l.product);
    }
    total = money::round_centime(total);
    double deposit = 0;
    // A deposit is 20% to 60% of the total, rounded down to a full hundred: 730 * 0.35 = 255.5
    // gives 200. The result may be 0, for example 400 * 0.2 = 80, and then there is no deposit.
    if (total >= 400 && m_rng.chance(0.4))
        deposit = std::floor(total * m_rng.real(0.2, 0.6) / 100) * 100;
    if (deposit > 0) {
        // The deposit is a counter sale without lines, belonging to no shift.
        ins_vente->operator()(fmt_ts(t), total, deposit, "Espèces", "Comptoir", 0.0, profit, user, Null{}, "Validée",
                              Null{}, 0, 0, Null{}, 0.0, Null{}, Null{});
        ++m_sales;
    }
    const bool female = m_rng.chance(0.5);
    const std::string prenom = m_rng.pick(female ? cat::first_names_f() : cat::first_names_m());
    const std::string nom = m_rng.pick(cat::last_names());
    char phone[32];
    std::snprintf(phone, sizeof phone, "0%d%02d %02d %02d %02d", int(m_rng.range(5, 7)), int(m_rng.below(100)),
                  int(m_rng.below(100)), int(m_rng.below(100)), int(m_rng.below(100)));
    std::optional<std::string> carte;
    if (m_rng.chance(0.6)) {
        std::string c;
        for (int i = 0; i < 18; ++i)
            c += char('0' + m_rng.below(10));
        carte = c;
    }
    // The payments to come, decided now so the debt row is written in its final state.
    struct Pay {
        int day, sec;
        double amount;
    };
    std::vector<Pay> pays;
    double remaining = money::round_centime(total - deposit);
    int pday = day;
    // At most six payments. Half a centime serves as zero, because the amounts are doubles.
    while (remaining > 0.005 && pays.size() < 6) {
        pday += m_rng.range(4, 40);
        const int psec = draw_sale_sec(pday);
        // The same test as in schedule(). It has to stay the same: a payment counted in the debt
        // row but dropped there would leave a balance without its payment row.
        if (pday > m_end || (pday == m_end && m_cutoff >= 0 && psec > m_cutoff))
            break;
        // The whole rest is paid with a chance of 40% or when it is below 300; otherwise 30% to
        // 70% of it, rounded down to a full hundred.
        double a = m_rng.chance(0.4) || remaining < 300 ? remaining : std::floor(remaining * m_rng.real(0.3, 0.7) / 100) * 100;
        // Rounding down can give 0, as with 300 * 0.3 = 90; the rest is then paid in one go, so
        // that the loop makes progress.
        if (a <= 0)
            a = remaining;
        pays.push_back({pday, psec, a});
        remaining = money::round_centime(remaining - a);
    }
    double paid = deposit;
    for (const auto& p : pays)
        paid += p.amount;
    paid = money::round_centime(paid);
    const bool settled = remaining <= 0.005;
    // The date of the last payment. The deposit covers at most 60% of the total, so a settled debt
    // has at least one payment and back() is valid.
    const std::optional<std::string> date_paiement =
        settled ? std::optional<std::string>(fmt_ts(utc_of_local(pays.back().day, pays.back().sec))) : std::nullopt;
    const int64_t did = ins_dette->operator()(nom, prenom, std::string(phone), carte, total, paid,
                                              std::max(0.0, money::round_centime(total - paid)), settled ? "Soldée" : "En cours",
                                              fmt_ts(t), date_paiement, user, cart.dump(),
                                              m_rng.chance(0.2) ? std::optional<std::string>("Client habituel")
                                                                : std::nullopt);
    journal(t, user, "DETTE", "Dette créée: " + nom + " " + prenom + " — " + money(total) + " DA");
    for (const auto& p : pays) {
        const double a = p.amount;
        schedule(p.day, p.sec, [this, did, a, nom, prenom](int64_t when) {
            // The payment is taken by whoever is on duty when the event runs, which cannot be
            // known while the debt is being created.
            Shift* sh = m_open_shifts.empty() ? nullptr : &m_open_shifts.back();
            const int64_t u = sh ? m_workers[sh->user].id : m_admin.id;
            ins_paiement->operator()(did, a, fmt_ts(when), u, Null{});
            journal(when, u, "PAY_DETTE", "Paiement " + money(a) + " DA — " + nom + " " + prenom);
        });
    }
}

void Builder::stray_prescription(int day, int sec)
{
    // Prescriptions recorded but never served: still waiting, or cancelled.
    const int registered = int(std::upper_bound(m_clients.begin(), m_clients.end(), day,
                                                [](int d, const Client& c) { return d < c.since; }) -
                               m_clients.begin());
    // Drawing a client from an empty range would pick index 0, who is not registered yet.
    if (registered == 0)
        return;
    const int64_t t = utc_of_local(day, sec);
    const int client = int(m_rng.below(registered));
    // Recent prescriptions are still waiting; older ones are cancelled in half of the cases.
    const char* statut = day > m_end - 20 ? "En attente" : m_rng.chance(0.5) ? "Annulée" : "En attente";
    const int64_t id = ins_ord->operator()(int64_t(client + 1), "Dr " + person_name(m_rng.chance(0.5)),
                                           fmt_date(day - m_rng.range(0, 5)),
                                           std::string(statut) == "Annulée"
                                               ? std::optional<std::string>("Patient parti sans ses médicaments")
                                               : std::nullopt,
                                           statut, m_admin.id, fmt_ts(t));
    const int n = m_rng.range(1, 3);
    for (int i = 0; i < n; ++i) {
        // Stock and availability are not consulted, because nothing is delivered: the last
        // argument below is a delivered quantity of 0.
        const int pi = m_rng.weighted(m_product_cum);
        ins_ordl->operator()(id, int64_t(pi + 1), m_products[pi].nom, "1 cp par jour", m_rng.range(1, 3), 0);
    }
    journal(t, m_admin.id, "ORDONNANCE_NEW",
            "#" + std::to_string(id) + " | client=" + std::to_string(client + 1) + " | " + std::to_string(n) +
                " lignes");
}

// Writes the shift's only row, either complete or, with close false, as still open with the count
// columns empty.
void Builder::close_shift(Shift& s, bool close)
{
    // Opening cash plus receipts plus the negative refunds: 5000 + 3200 - 150 = 8050.
    const double expected = money::round_centime(s.opening + s.cash + s.retours);
    const User& u = m_workers[s.user];
    if (!close) {
        ins_shift->operator()(s.id, u.id, fmt_ts(s.opened), Null{}, s.opening, Null{}, Null{}, Null{}, "Ouvert", Null{});
        return;
    }
    const double r = m_rng.real();
    // Four counts in five are exact. The others are short by 10 to 400 dinars or over by 10 to
    // 200, equally often.
    const double ecart = r < 0.8 ? 0.0 : r < 0.9 ? -double(m_rng.range(1, 40) * 10) : double(m_rng.range(1, 20) * 10);
    const double counted = std::max(0.0, money::round_centime(expected + ecart));
    // The difference is worked out again from the amount counted, which cannot be negative, so
    // that the three stored figures agree.
    const double real_ecart = money::round_centime(counted - expected);
    ins_shift->operator()(s.id, u.id, fmt_ts(s.opened), fmt_ts(s.closed), s.opening, counted, expected, real_ecart,
                          "Fermé", std::fabs(real_ecart) >= 0.01 ? std::optional<std::string>("Écart constaté au comptage")
                                                                  : std::nullopt);
    journal(s.closed, u.id, "SHIFT_CLOSE",
            "#" + std::to_string(s.id) + " | compté " + money(counted) + " | attendu " + money(expected) + " | écart " +
                signed_money(real_ecart));
    journal(s.closed + 30, u.id, "DÉCONNEXION", "Déconnexion de " + u.username);
}

// Plays one day: delivery, then customers, planned events and shift changes merged into one list
// by time, then the inventory and new products. Working through a single sorted list makes log and
// row ids rise with the time of day for most entries.
void Builder::run_day(int day)
{
    const int wd = weekday(day);
    deliver(day);

    // Shifts: two on working days, one on Friday afternoon.
    struct Slot {
        int from, to;
    };
    std::vector<Slot> windows;
    if (wd == 5)
        windows = {{14 * 3600, close_sec()}};
    else
        windows = {{8 * 3600, 15 * 3600}, {15 * 3600, close_sec()}};

    // Customers of the day: fewer on Friday, more in winter, a slow growth over the years.
    const double week = wd == 5 ? 0.5 : 1.083;
    const int month = month_of(day);
    // Winter months bring 12% more customers and summer months 10% fewer.
    const double season = (month == 12 || month <= 2) ? 1.12 : (month >= 6 && month <= 8) ? 0.9 : 1.0;
    const double years_from_mid = (day - (m_start + m_end) / 2.0) / 365.0;
    // Growth is 4% a year around the middle of the history, so the average stays at the size's
    // figure: five years run from about 0.9 to 1.1.
    const double growth = 1.0 + 0.04 * years_from_mid;
    // Friday's 0.5 and the other days' 1.083 average to 1 over a week. For 200 sales a day, a
    // January working day in the middle of the history gives 200 * 1.083 * 1.12 = 242.6, and
    // chance spreads it from 206 to 278. At least one customer comes.
    const int n = std::max(1, int(m_size.sales_per_day * week * season * growth * m_rng.real(0.85, 1.15)));

    struct Item {
        int sec;
        int kind;  // 0 sale, 1 debt, 2 stray prescription, 3 event, 4 shift open, 5 shift close
        int index;
    };
    std::vector<Item> items;
    for (int i = 0; i < n; ++i) {
        const int sec = draw_sale_sec(day);
        items.push_back({sec, m_rng.chance(0.005) ? 1 : 0, 0});
    }
    // The chance grows with the number of customers: 200 of them give 0.8. At most one such
    // prescription is added a day.
    if (m_rng.chance(0.004 * n))
        items.push_back({draw_sale_sec(day), 2, 0});
    std::vector<Event> events;
    if (auto it = m_events.find(day); it != m_events.end()) {
        // The list is moved out first, because an event may plan further ones and so change
        // m_events while the day is being played.
        events = std::move(it->second);
        m_events.erase(it);
    }
    for (size_t i = 0; i < events.size(); ++i)
        items.push_back({events[i].sec, 3, int(i)});
    for (size_t i = 0; i < windows.size(); ++i) {
        // A shift opens ten minutes before its window and closes five minutes after it. On a
        // working day the second opens at 14:50 and the first closes at 15:05, so two are open for
        // a quarter of an hour.
        items.push_back({windows[i].from - 600, 4, int(i)});
        items.push_back({windows[i].to + 300, 5, int(i)});
    }
    // Stable, so entries of the same second keep the order in which they were added and the result
    // can be repeated.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.sec < b.sec; });

    // Moves the workers on by one each day. With two workers the one who had the morning has the
    // evening the next day.
    const int rota = int((day - m_start) % std::max(1, int(m_workers.size())));
    for (const Item& it : items) {
        // The history ends in the middle of the last day. Leaving the loop here also skips the
        // closing of shifts, which simulate() then writes as open.
        if (day == m_end && m_cutoff >= 0 && it.sec > m_cutoff)
            break;
        const int64_t t = utc_of_local(day, it.sec);
        switch (it.kind) {
        case 4: {
            Shift s;
            s.id = m_next_shift++;
            s.user = (rota + it.index) % int(m_workers.size());
            s.opened = t;
            s.closed = 0;
            s.opening = m_rng.chance(0.7) ? 5000.0 : 10000.0;
            m_open_shifts.push_back(s);
            const User& u = m_workers[s.user];
            journal(t - 60, u.id, "LOGIN", "Connexion réussie de " + u.username);
            journal(t, u.id, "SHIFT_OPEN", "#" + std::to_string(s.id) + " | fond " + money(s.opening) + " DA");
            break;
        }
        case 5: {
            if (m_open_shifts.empty())
                break;
            // Copied before the erase, which destroys the element. The oldest shift closes first,
            // which is the right one during the overlap.
            Shift s = m_open_shifts.front();
            m_open_shifts.erase(m_open_shifts.begin());
            s.closed = t;
            close_shift(s, true);
            break;
        }
        case 3:
            events[it.index].run(t);
            break;
        default: {
            // Customers go to the newest shift. The pointer is fetched again for each entry,
            // because opening or closing a shift moves the elements of the vector.
            Shift* sh = m_open_shifts.empty() ? nullptr : &m_open_shifts.back();
            if (it.kind == 0)
                new_sale(day, it.sec, sh);
            else if (it.kind == 1)
                new_debt(day, it.sec, sh);
            else
                stray_prescription(day, it.sec);
        }
        }
    }

    // Now and then an inventory count adds units found on the shelves outside any lot.
    if (m_rng.chance(0.3)) {
        const int pi = int(m_rng.below(m_products.size()));
        Product& p = m_products[pi];
        if (p.last_lot >= 0 && p.avail <= day) {
            const int k = m_rng.range(1, 4);
            // Both counters rise together, which keeps the stock equal to lots plus loose units.
            p.qty += k;
            p.legacy += k;
            journal(utc_of_local(day, 21 * 3600 + 1200), m_admin.id, "MOD_MED", "Modifié: " + p.nom);
        }
    }
    // Products that join the catalogue today.
    for (size_t i = 0; i < m_products.size(); ++i) {
        if (m_products[i].avail == day && day > m_start) {
            journal(utc_of_local(day, 8 * 3600 + 300), m_admin.id, "ADD_MED", "Ajouté: " + m_products[i].nom);
            // A new product has no stock, so this puts it on its supplier's list; it can be sold
            // once the next delivery has arrived.
            reorder_check(int(i));
        }
    }
}

void Builder::progress(int day, bool force)
{
    const int pct = int(100.0 * (day - m_start + 1) / (m_end - m_start + 1));
    // Integer division groups the percentages in fives, and a line appears when the group changes.
    // The start value -1 falls in the group of 0 to 4, so the first line comes at 5%.
    if (!force && pct / 5 == m_last_progress / 5)
        return;
    m_last_progress = pct;
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_t0).count();
    std::printf("  %3d %%  %s  %lld ventes, %lld lignes, %zu lots  (%.1f s)\n", pct, fmt_date(day).c_str(),
                (long long)m_sales, (long long)m_lines, m_lots.size(), secs);
    std::fflush(stdout);
}

// Stocks the shelves, then plays the days in order. Each day builds on the stock, balances, orders
// and events left by the ones before it, so the days cannot be played separately.
void Builder::simulate()
{
    // The stock found when lots were introduced: one migration lot per product.
    int dormant = 0;
    for (size_t i = 0; i < m_products.size(); ++i) {
        Product& p = m_products[i];
        // Products that join later start without stock, and so do 8% of the others.
        if (p.avail > m_start || m_rng.chance(0.08))
            continue;
        // Between 20 and 60 days of demand, with a small random minimum for slow products and a
        // ceiling of 400.
        const int q = std::clamp(int(std::ceil(p.daily * m_rng.range(20, 60))), m_rng.range(1, 5), 400);
        // Stock that hardly moves shows every age at the end: long expired, expired lately,
        // expiring within the month, and still good.
        static const int dormant_ages[] = {-90, -30, -6, 9, 24, 75, 400};
        int expiry = m_start + (m_rng.chance(0.1) ? m_rng.range(20, 120) : m_rng.range(150, 900));
        // Goes through the ages in turn, so that each appears among the dormant products. The
        // first operand keeps the date at least 15 days after the start, which matters in a short
        // history.
        if (p.dormant)
            expiry = std::max(m_start + 15, m_end + dormant_ages[dormant++ % 7]);
        add_lot(m_lots, p, int(i),
                {int(i), q, money::round_centime(p.achat0 * inflation(m_end - m_start)), expiry, p.supplier, std::nullopt, m_start,
                 "Lot de migration (stock initial)"});
        if (m_rng.chance(0.03)) {  // a few units never put in a lot
            const int k = m_rng.range(1, 3);
            // Loose units count in the total as well, otherwise dispense() could not reach them.
            p.qty += k;
            p.legacy += k;
        }
    }
    // Products that begin below their reorder point, among them those without any stock, are
    // ordered now for the first delivery.
    for (size_t i = 0; i < m_products.size(); ++i)
        if (m_products[i].avail <= m_start)
            reorder_check(int(i));

    std::printf("Historique du %s au %s\n", fmt_date(m_start).c_str(), fmt_date(m_end).c_str());
    for (int day = m_start; day <= m_end; ++day) {
        run_day(day);
        // A commit every 30 days limits the size of a transaction. A new one is opened straight
        // away, because run_demo() started the first and commits the last.
        if ((day - m_start) % 30 == 29) {
            exec(m_db, "COMMIT");
            exec(m_db, "BEGIN");
        }
        progress(day);
    }
    // Shifts still open at the cut-off stay open.
    for (auto& s : m_open_shifts)
        close_shift(s, false);
    m_open_shifts.clear();
}

// Writes the tables whose values were settled by the last sale. The explicit ids repeat the
// numbering used since the first day, which is what connects the earlier rows to these.
void Builder::finish()
{
    std::printf("Écriture du catalogue et des lots…\n");
    std::fflush(stdout);
    Stmt med(m_db, "INSERT INTO medicaments (id, nom, quantite, prix_vente, prix_achat, date_expiration, categorie, "
                   "code_barre, fournisseur_id, date_ajout, principe_actif) VALUES (?,?,?,?,?,?,?,?,?,?,?)");
    for (size_t i = 0; i < m_products.size(); ++i) {
        const Product& p = m_products[i];
        int expiry;
        // The date shown for a product is that of its next lot to expire, then of its last lot
        // when all are sold out, and a year after the end for one that had no lot.
        if (!p.active.empty()) {
            expiry = m_lots[p.active.front()].expiry;
        } else if (p.last_lot >= 0) {
            expiry = m_lots[p.last_lot].expiry;
        } else {
            expiry = m_end + 365;
        }
        const double achat = p.last_lot >= 0 ? m_lots[p.last_lot].prix : p.achat0;
        // Products present from the start get a date in the 300 days before it: index 0 the day
        // before, index 299 the 300th day before.
        const int added = p.avail > m_start ? p.avail : m_start - int(i % 300) - 1;
        med(int64_t(i + 1), p.nom, p.qty, price_on(p, m_end), achat, fmt_date(expiry), p.categorie, p.code,
            int64_t(p.supplier + 1), fmt_ts(utc_of_local(added, 8 * 3600 + int(i % 3600))),
            p.principe.empty() ? std::optional<std::string>() : std::optional<std::string>(p.principe));
    }
    Stmt lot(m_db, "INSERT INTO lots (id, medicament_id, quantite, prix_achat, date_expiration, fournisseur_id, "
                   "facture_id, date_reception, remarques) VALUES (?,?,?,?,?,?,?,?,?)");
    // Lots sold out long ago are written with quantity 0, so the invoices keep their lots.
    for (size_t i = 0; i < m_lots.size(); ++i) {
        const Lot& l = m_lots[i];
        lot(int64_t(i + 1), int64_t(l.product + 1), l.qty, l.prix, fmt_date(l.expiry), int64_t(l.supplier + 1),
            l.facture, fmt_date(l.reception), l.remark);
    }
    Stmt cli(m_db, "INSERT INTO clients (id, nom, telephone, age, sexe, maladie_chronique, date_prochaine_visite, "
                   "remarques, date_inscription, points_fidelite) VALUES (?,?,?,?,?,?,?,?,?,?)");
    const auto& conditions = cat::chronic_conditions();
    for (size_t i = 0; i < m_clients.size(); ++i) {
        const Client& c = m_clients[i];
        char phone[32];
        std::snprintf(phone, sizeof phone, "0%d%02d %02d %02d %02d", int(m_rng.range(5, 7)), int(m_rng.below(100)),
                      int(m_rng.below(100)), int(m_rng.below(100)), int(m_rng.below(100)));
        bool female = false;
        // The sex is not kept with the client, so it is recovered from the first name. The added
        // space demands the whole name: "Lina" does not match someone called "Linaya".
        for (const char* f : cat::first_names_f())
            female = female || c.nom.rfind(std::string(f) + " ", 0) == 0;
        const int age = c.chronic ? m_rng.range(35, 88) : m_rng.range(1, 80);
        const int64_t t = utc_of_local(c.since, 9 * 3600 + int(m_rng.below(12 * 3600)));
        cli(int64_t(i + 1), c.nom, m_rng.chance(0.85) ? std::optional<std::string>(phone) : std::nullopt,
            m_rng.chance(0.9) ? std::optional<int64_t>(age) : std::nullopt,
            m_rng.chance(0.95) ? std::optional<std::string>(female ? "Femme" : "Homme") : std::nullopt,
            c.chronic ? std::optional<std::string>(m_rng.pick(conditions)) : std::nullopt,
            c.chronic && m_rng.chance(0.6) ? std::optional<std::string>(fmt_date(m_end + m_rng.range(-10, 60)))
                                           : std::nullopt,
            m_rng.chance(0.05) ? std::optional<std::string>("Allergie à la pénicilline") : std::nullopt, fmt_ts(t),
            c.points);
        // Clients registered before the history have no entry in the log, which covers the
        // simulated period.
        if (c.since >= m_start)
            journal(t, m_admin.id, "ADD_CLIENT", "Ajouté: " + c.nom);
    }
}

}  // namespace

// Returns 2 for wrong arguments, 1 when the database already holds data and 0 after a complete
// fill. The arguments are checked before the database is opened, so a typing error does not create
// one.
int run_demo(const QStringList& args)
{
    QTextStream err(stderr);
    QString size_name = QStringLiteral("small");
    uint64_t seed = 1;
    // Today's date in the pharmacy's time zone, whatever the computer is set to.
    QDate end = QDateTime::currentDateTimeUtc().addSecs(kLocalOffset).date();
    bool explicit_date = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // An option at the end of the line without its value matches none of the branches and ends
        // in the usage text.
        const bool has_value = i + 1 < args.size();
        if (a == QLatin1String("--size") && has_value) {
            size_name = args[++i];
        } else if (a == QLatin1String("--seed") && has_value) {
            bool ok = false;
            seed = args[++i].toULongLong(&ok);
            if (!ok) {
                err << "Graine invalide : " << args[i] << "\n";
                return 2;
            }
        } else if (a == QLatin1String("--date") && has_value) {
            end = QDate::fromString(args[++i], Qt::ISODate);
            // A given date means a complete last day, so the same size, seed and date describe the
            // same history whenever the command runs.
            explicit_date = true;
            if (!end.isValid()) {
                err << "Date invalide (AAAA-MM-JJ attendu) : " << args[i] << "\n";
                return 2;
            }
        } else {
            err << "usage: apothix-admin demo [--size tiny|small|typical|large] [--seed N] [--date AAAA-MM-JJ]\n";
            return 2;
        }
    }
    const SizeSpec* chosen = nullptr;
    for (const auto& s : kSizes)
        if (size_name == QLatin1String(s.name))
            chosen = &s;
    if (!chosen) {
        err << "Taille inconnue : " << size_name << " (tiny, small, typical ou large)\n";
        return 2;
    }

    Database db;
    sqlite3* c = db.conn();
    // Tables that show a pharmacy in use. Users and settings are left out, since a fresh
    // installation may already have an administrator, whom make_users() takes over.
    static const char* business[] = {"medicaments", "ventes", "clients", "fournisseurs", "lots",
                                     "factures_fournisseur", "dettes", "ordonnances", "promotions",
                                     "interactions", "caisse_shifts", "rejets_chifa"};
    QStringList filled;
    for (const char* t : business)
        if (const int64_t n = count_rows(c, t); n > 0)
            filled << QStringLiteral("%1 %2").arg(n).arg(QString::fromLatin1(t));
    if (!filled.isEmpty()) {
        err << "La base " << db.db_path() << " n'est pas vide (" << filled.join(QStringLiteral(", "))
            << ") : la démonstration ne remplit qu'une base vide.\n";
        return 1;
    }

    int cutoff = -1;
    if (!explicit_date) {
        const QTime now = QDateTime::currentDateTimeUtc().addSecs(kLocalOffset).time();
        // Without --date the history stops at the present second, so that the data holds no sale
        // in the future. The value -1 plays the last day to its end.
        cutoff = now.msecsSinceStartOfDay() / 1000;
    }
    std::printf("Démonstration « %s » (graine %llu) dans %s\n", chosen->name, (unsigned long long)seed,
                qPrintable(db.db_path()));
    std::fflush(stdout);
    const auto t0 = std::chrono::steady_clock::now();
    // Speed for one bulk load; the file is checked for consistency at the end.
    exec(c, "PRAGMA foreign_keys=OFF");
    // These settings have to come before BEGIN, because SQLite ignores a change of foreign_keys
    // inside a transaction. The checks must be off, as sale lines are stored before the products
    // they refer to.
    exec(c, "PRAGMA synchronous=OFF");
    // A negative size is in kibibytes, so this allows 256 MiB of page cache.
    exec(c, "PRAGMA cache_size=-262144");
    exec(c, "PRAGMA temp_store=MEMORY");
    exec(c, "BEGIN");
    try {
        // The Builder lives inside the try block, so an exception destroys it, and finalizes its
        // statements, before the rollback below.
        Builder b(c, *chosen, seed, days_from_civil(end.year(), end.month(), end.day()), cutoff);
        b.build();
        exec(c, "COMMIT");
    } catch (...) {
        // Called directly and without looking at the result: exec() would throw if the failure had
        // already ended the transaction, and hide the first error. It undoes the work since the
        // last commit made in simulate().
        sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
        exec(c, "PRAGMA foreign_keys=ON");
        throw;
    }
    // After the commit, since the setting has no effect while a transaction is open.
    exec(c, "PRAGMA foreign_keys=ON");
    exec(c, "PRAGMA synchronous=NORMAL");
    // Products were written before their lots, which left the back-fill note; every stocked product
    // has a lot, so this adds none and clears the note (the first start then writes nothing).
    schema::backfill_legacy_lots(db);
    // Moves the write-ahead log into the database file and empties it, so that the file alone
    // holds the data set.
    exec(c, "PRAGMA wal_checkpoint(TRUNCATE)");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("Terminé en %.1f s : %lld médicaments, %lld ventes, %lld lignes, %lld lots, %lld clients.\n", secs,
                (long long)count_rows(c, "medicaments"), (long long)count_rows(c, "ventes"),
                (long long)count_rows(c, "details_vente"), (long long)count_rows(c, "lots"),
                (long long)count_rows(c, "clients"));
    std::printf("Les comptes de démonstration n'ont pas de mot de passe : "
                "« apothix-admin set-admin-password » donne celui de « admin ».\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace demo
