// The mobile figures page under load on loopback: `wrk` against the program's server, next to a
// Python ThreadingHTTPServer running the same statements for the same page in the same run
// (the straightforward server it is judged against); and a 5-line sale recorded at the counter
// while phones load the page, next to the same sale without load. Each sample of the load figures
// is one wrk run; its time is the inverse of the requests per second (so ×base = Python's
// rate / ours), with the 99th-percentile latency as a counter. The page is built again only after
// a write; the cost of that build is `mobile/figures_build`, next to its statement run bare.

#include "core/dates.h"
#include "core/settings.h"
#include "database/database.h"
#include "services/mobile_pages.h"
#include "services/mobile_server.h"
#include "services/sales.h"
#include "support/dataset.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace {

// Measures the figures page under wrk load, the building of that page, and a sale recorded with
// and without the load. A fixture per size starts the program's server and a Python server on the
// same scratch database, and compares their pages before anything is measured. run_wrk starts the
// tool, parse_wrk reads its printed report, and report_load turns the rate into an iteration time
// or skips the figure. The figures of one size share a fixture, so recorded sales stay in its
// database for the figures that follow.
const QString PASSWORD = QStringLiteral("banc-d-essai-mobile");

// The figures page's statement, as the server runs it.
const char* const FIGURES_SQL =
    "SELECT "
    "(SELECT COALESCE(SUM(total), 0) FROM ventes WHERE date_vente >= ?1 AND date_vente < ?2 AND +statut = 'Validée'), "
    "(SELECT COALESCE(SUM(profit), 0) FROM ventes WHERE date_vente >= ?1 AND date_vente < ?2 AND +statut = 'Validée'), "
    "(SELECT COUNT(*) FROM ventes WHERE date_vente >= ?1 AND date_vente < ?2 AND +statut = 'Validée'), "
    "(SELECT COUNT(*) FROM medicaments WHERE quantite > 0), "
    "(SELECT COUNT(*) FROM medicaments WHERE quantite > 0 AND quantite < 10), "
    "(SELECT COALESCE(SUM(montant_restant), 0) FROM dettes WHERE statut = 'En cours'), "
    "(SELECT COALESCE(SUM(montant_rejete), 0) FROM rejets_chifa WHERE statut IN ('En attente', 'Re-déposé'))";
// Length of a page load run; run_wrk also derives its time limit from it.
constexpr int WRK_SECONDS = 4;
// Spread over the four threads of wrk_args, so two each. wrk refuses to run with fewer connections
// than threads.
constexpr int CONNECTIONS = 8;

// A result counts only when problem is empty and errors is 0; report_load tests both before it
// uses the rate.
struct LoadResult {
    double rps = 0;
    double p99_ms = 0;
    qint64 errors = 0;
    QString problem;
};

// wrk picks the unit by size: 250us becomes 0.25, 3.5ms stays 3.5 and 1.20s becomes 1200. Text in
// another form, an empty one included, gives -1.
double to_ms(const QString& value)
{
    static const QRegularExpression re(QStringLiteral("^([0-9.]+)(us|ms|s)$"));
    const auto m = re.match(value.trimmed());
    if (!m.hasMatch())
        return -1;
    const double v = m.captured(1).toDouble();
    return m.captured(2) == QLatin1String("us") ? v / 1000.0 : m.captured(2) == QLatin1String("s") ? v * 1000.0 : v;
}

// wrk prints its error lines only when there were errors. A pattern that finds nothing gives an
// empty capture, which converts to 0.
LoadResult parse_wrk(const QString& out)
{
    LoadResult r;
    static const QRegularExpression rps(QStringLiteral("Requests/sec:\\s+([0-9.]+)"));
    static const QRegularExpression p99(QStringLiteral("\\n\\s+99%\\s+(\\S+)"));
    static const QRegularExpression non2xx(QStringLiteral("Non-2xx or 3xx responses:\\s+(\\d+)"));
    static const QRegularExpression sock(QStringLiteral("Socket errors:.*"));
    r.rps = rps.match(out).captured(1).toDouble();
    r.p99_ms = to_ms(p99.match(out).captured(1));
    r.errors = non2xx.match(out).captured(1).toLongLong();
    if (const auto m = sock.match(out); m.hasMatch())
        r.problem = m.captured(0);
    // Replaces a socket error noted above, since without a rate the start of the raw output says
    // more.
    if (r.rps <= 0)
        r.problem = QStringLiteral("wrk gave no rate: ") + out.left(400);
    return r;
}

// The --latency option makes wrk print the percentile lines that parse_wrk looks for. The cookie
// carries the session token, so each request is an authenticated one.
QStringList wrk_args(int port, const QString& token, int seconds)
{
    return {QStringLiteral("-t4"), QStringLiteral("-c%1").arg(CONNECTIONS), QStringLiteral("-d%1s").arg(seconds),
            QStringLiteral("--latency"), QStringLiteral("-H"), QStringLiteral("Cookie: ax_tok=") + token,
            QStringLiteral("http://127.0.0.1:%1/").arg(port)};
}

LoadResult run_wrk(int port, const QString& token)
{
    QProcess p;
    p.start(QStringLiteral("wrk"), wrk_args(port, token, WRK_SECONDS));
    // Allows 30 seconds beyond the run itself, 34 in all. On a timeout the QProcess destructor
    // kills wrk as the function returns.
    if (!p.waitForFinished((WRK_SECONDS + 30) * 1000))
        return {0, 0, 0, QStringLiteral("wrk did not finish")};
    return parse_wrk(QString::fromUtf8(p.readAllStandardOutput()));
}

// One authenticated GET, to be sure the load hits the figures page and not a redirect.
QString fetch(int port, const QString& token)
{
    // curl does not follow redirects unless told to, so a refused token shows up as a body without
    // the page's headings.
    QProcess p;
    p.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-H"), QStringLiteral("Cookie: ax_tok=") + token,
                                     QStringLiteral("http://127.0.0.1:%1/").arg(port)});
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

int free_port()
{
    QTcpServer probe;
    // Port 0 lets the system choose. The probe closes on return, which frees the port for the
    // Python server.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The constructor leaves both servers running on one database file, with a sale ready to record.
// The destructor stops them before the members, the scratch copy among them, are destroyed.
struct Fixture {
    std::unique_ptr<benchsupport::ScratchCopy> copy;
    std::unique_ptr<Database> db;
    std::unique_ptr<SettingsManager> settings;
    std::unique_ptr<MobileServer> server;
    QProcess python;
    int python_port = 0;
    QString python_token = QStringLiteral("jeton-de-reference-python-000000");
    sales::SaleInput sale;
    // Not empty when a check failed; a later failure replaces the text of an earlier one.
    QString problem;

    explicit Fixture(const QString& size)
    {
        copy = std::make_unique<benchsupport::ScratchCopy>(size);
        db = std::make_unique<Database>(copy->db_path());
        settings = std::make_unique<SettingsManager>(*db);
        // Given port 0, so the port in use has to be asked from the server with port().
        server = std::make_unique<MobileServer>(copy->db_path(), 0, PASSWORD);
        server->start();

        const QDate today = dates::local_today();
        python_port = free_port();
        // Python's error output goes straight to the terminal, while its standard output stays
        // readable here for the start signal below.
        python.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The UTC bounds of the local day are passed in, so the Python page counts the same sales
        // as the program's page.
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(APOTHIX_SOURCE_DIR "/bench/mobile_baseline_server.py"), copy->db_path(),
                      QString::number(python_port), python_token, dates::utc_day_start(today),
                      dates::utc_day_start(today.addDays(1))});
        // The first output on standard output is taken as the sign that the server is up.
        if (!python.waitForReadyRead(30000))
            problem = QStringLiteral("the Python server did not start");

        // Five products given a large lot on the copy, one unit each per sale.
        sale.user_id = 1;
        sale.montant_paye = 1e7;
        for (const Row& r : db->fetchall(QStringLiteral("SELECT id FROM medicaments WHERE quantite > 0 ORDER BY id LIMIT 5"))) {
            const qint64 id = r.value(0).toLongLong();
            // The lot and the product's total rise by the same 10000000, which keeps them in step.
            // At one unit per sale the stock lasts through the whole run.
            db->execute(QStringLiteral("INSERT INTO lots (medicament_id, quantite, date_expiration) "
                                       "VALUES (?, 10000000, '2099-01-01')"),
                        {id});
            db->execute(QStringLiteral("UPDATE medicaments SET quantite = quantite + 10000000 WHERE id = ?"), {id});
            // Read after the stock was raised, so the sale line is made from the product's current
            // state.
            const auto p = sales::read_product(*db, id);
            sale.lines.append(sales::make_line(*db, p->entry, 1, p->prix_achat));
        }
        if (sale.lines.size() != 5)
            problem = QStringLiteral("no five products with stock");
        // Fetched once all the setup writes are done, so both servers answer from the same data.
        const QString ours = fetch(server->port(), server->session_token());
        const QString theirs = fetch(python_port, python_token);
        if (!ours.contains(QStringLiteral("Ventes du jour")) || !theirs.contains(QStringLiteral("Ventes du jour")))
            problem = QStringLiteral("a server does not serve the figures page");
        // Both pages show the same figures.
        static const QRegularExpression values(QStringLiteral("<div class=\"value\">([^<]*)</div>"));
        QStringList a, b;
        for (auto it = values.globalMatch(ours); it.hasNext();)
            a << it.next().captured(1);
        for (auto it = values.globalMatch(theirs); it.hasNext();)
            b << it.next().captured(1);
        // Compares the values in page order, so a missing, extra or moved figure counts as a
        // difference too.
        if (a != b)
            problem = QStringLiteral("the two servers disagree: ") + a.join('|') + QStringLiteral(" vs ") + b.join('|');
    }
    ~Fixture()
    {
        // Both servers are stopped while the database file still exists; waiting for Python makes
        // sure it has let go of the file.
        server->stop();
        python.kill();
        python.waitForFinished(5000);
    }

    /// Seconds one 5-line sale takes; throws what the sale throws (a lock error included).
    double timed_sale()
    {
        QElapsedTimer t;
        t.start();
        benchmark::DoNotOptimize(sales::record_sale(*db, *settings, sale).vente_id);
        return double(t.nsecsElapsed()) / 1e9;
    }
};

Fixture& fixture(const QString& size)
{
    static std::map<QString, std::unique_ptr<Fixture>> fixtures;
    // A size asked for the first time gets a null entry, filled just below. If the constructor
    // throws, the entry stays null and the next call tries again.
    auto& f = fixtures[size];
    if (!f)
        f = std::make_unique<Fixture>(size);
    return *f;
}

void report_load(benchmark::State& state, const LoadResult& r)
{
    // Error answers may cost less than the page, so a run that contains one gives no time at all.
    if (!r.problem.isEmpty() || r.errors > 0) {
        state.SkipWithError(qPrintable(r.problem.isEmpty() ? QStringLiteral("error answers: %1").arg(r.errors) : r.problem));
        return;
    }
    // A rate of 4000 requests per second becomes 0.00025 seconds, so a faster server shows a
    // smaller time, as in the other figures.
    state.SetIterationTime(1.0 / r.rps);
    state.counters["req_per_s"] = r.rps;
    state.counters["p99_ms"] = r.p99_ms;
}

// The closures capture only the size and look the fixture up when they run, so registering starts
// no server and copies no database.
void register_size(const QString& size)
{
    benchsupport::Figure load;
    load.samples = 3;
    // The time comes from SetIterationTime; the seconds wrk takes to run are not what is measured.
    load.manual_time = true;
    load.measured = [size](benchmark::State& state) {
        Fixture& f = fixture(size);
        if (!f.problem.isEmpty()) {
            state.SkipWithError(qPrintable(f.problem));
            return;
        }
        for (auto _ : state)
            report_load(state, run_wrk(f.server->port(), f.server->session_token()));
    };
    load.baseline = [size](benchmark::State& state) {
        Fixture& f = fixture(size);
        if (!f.problem.isEmpty()) {
            state.SkipWithError(qPrintable(f.problem));
            return;
        }
        // Same wrk arguments as for the program's server apart from port and token, so the two
        // rates can be compared.
        for (auto _ : state)
            report_load(state, run_wrk(f.python_port, f.python_token));
    };
    benchsupport::register_figure(QStringLiteral("mobile/figures_page/") + size, std::move(load));

    // One build of the figures page (what a request costs after the database changed), next to
    // its statement run bare on a read-only connection opened for it.
    benchsupport::register_pair(
        QStringLiteral("mobile/figures_build/") + size,
        [size](benchmark::State& state) {
            Fixture& f = fixture(size);
            // Calls the page builder directly, so neither HTTP nor wrk is part of this time.
            for (auto _ : state)
                benchmark::DoNotOptimize(mobile_pages::figures(f.server->kpis()));
        },
        [size](benchmark::State& state) {
            Fixture& f = fixture(size);
            const QDate today = dates::local_today();
            // Held outside the loop because SQLITE_STATIC makes SQLite use these bytes without
            // copying them; they must outlive each statement.
            const QByteArray from = dates::utc_day_start(today).toUtf8();
            const QByteArray until = dates::utc_day_start(today.addDays(1)).toUtf8();
            for (auto _ : state) {
                // Opened and closed inside the loop, so the cost of a new connection belongs to
                // the floor.
                sqlite3* c = database::open_read_only(f.copy->db_path());
                sqlite3_stmt* st = nullptr;
                sqlite3_prepare_v2(c, FIGURES_SQL, -1, &st, nullptr);
                sqlite3_bind_text(st, 1, from.constData(), int(from.size()), SQLITE_STATIC);
                sqlite3_bind_text(st, 2, until.constData(), int(until.size()), SQLITE_STATIC);
                // One step is enough: the statement has no table of its own and returns a single
                // row of seven sub-selects.
                benchmark::DoNotOptimize(sqlite3_step(st));
                sqlite3_finalize(st);
                sqlite3_close_v2(c);
            }
        });

    benchsupport::Figure sale;
    sale.samples = 7;
    sale.manual_time = true;
    // One sale in the middle of a wrk run on the program's server; the baseline is the same sale alone.
    sale.measured = [size](benchmark::State& state) {
        Fixture& f = fixture(size);
        if (!f.problem.isEmpty()) {
            state.SkipWithError(qPrintable(f.problem));
            return;
        }
        for (auto _ : state) {
            QProcess wrk;
            // Runs for 3 seconds and the sale starts about one second in, so the load is
            // established before it and goes on for a while after.
            wrk.start(QStringLiteral("wrk"), wrk_args(f.server->port(), f.server->session_token(), 3));
            wrk.waitForStarted();
            QThread::msleep(1000);
            double seconds = 0;
            try {
                seconds = f.timed_sale();
            } catch (const std::exception& e) {
                // A sale that throws, on a lock for instance, skips the figure. wrk is still
                // waited for, so that its load does not spill into the next figure.
                state.SkipWithError(e.what());
                wrk.waitForFinished(30000);
                return;
            }
            wrk.waitForFinished(30000);
            const LoadResult r = parse_wrk(QString::fromUtf8(wrk.readAllStandardOutput()));
            // Only the sale itself is counted, not the pause before it or the wait for wrk.
            state.SetIterationTime(seconds);
            state.counters["load_req_per_s"] = r.rps;
        }
    };
    // Records the same five lines on the same fixture, so only the load differs.
    sale.baseline = [size](benchmark::State& state) {
        Fixture& f = fixture(size);
        for (auto _ : state)
            state.SetIterationTime(f.timed_sale());
    };
    benchsupport::register_figure(QStringLiteral("mobile/sale_5_lines_under_load/") + size, std::move(sale));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Checked before anything is registered, so a machine without wrk gets one clear message and
    // exit code 1.
    if (QStandardPaths::findExecutable(QStringLiteral("wrk")).isEmpty()) {
        std::fprintf(stderr, "bench_mobile needs wrk (apt-get install wrk)\n");
        return 1;
    }
    for (const QString& size : benchsupport::bench_sizes())
        register_size(size);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
