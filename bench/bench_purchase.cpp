// Supplier invoices on the demo data sets: saving a 30-line invoice (invoice, lines, one lot per
// line and the raised counts in one transaction), first without the e-invoice file, then as the
// dialog does it, with the file written after the commit. Floor, measured in the same run: one
// durable commit of the same rows through the bare SQLite C API.
// The refresh of the invoice and prescription pages (as shown, then with a search text), next to
// the statements it ran (SQLite's statement trace) replayed bare.

#include "core/settings.h"
#include "database/database.h"
#include "services/factures.h"
#include "support/dataset.h"
#include "support/screen.h"
#include "ui/pages/factures.h"
#include "ui/pages/ordonnances.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QApplication>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <string>
#include <vector>
#include <memory>
#include <stdexcept>

namespace {

// It is both the LIMIT of the product query and the exact count the fixture demands, so a data set
// with 29 products throws instead of timing a shorter invoice.
constexpr int LINES = 30;

// Turns an SQLite failure into an exception. ROW and DONE pass as well as OK because
// sqlite3_step() reports success with them.
void check(sqlite3* db, int rc)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(sqlite3_errmsg(db));
}

// One prepared statement, compiled once and run many times so that preparing stays out of the
// timed loop. It owns the statement but borrows the connection, which must outlive it.
struct Stmt {
    sqlite3* db;
    sqlite3_stmt* st = nullptr;
    // If preparing fails the constructor throws and the destructor does not run; nothing leaks,
    // since SQLite leaves the statement pointer null on error.
    Stmt(sqlite3* d, const char* sql) : db(d) { check(db, sqlite3_prepare_v2(db, sql, -1, &st, nullptr)); }
    ~Stmt() { sqlite3_finalize(st); }
    // Binds the values by position and by their QVariant type, then steps until SQLite reports
    // DONE. Rows are discarded, so a SELECT costs its full read but says nothing about what it
    // found.
    void run(std::initializer_list<QVariant> params)
    {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
        // must come before the loop.
        sqlite3_reset(st);
        int i = 1;
        for (const QVariant& v : params) {
            if (v.typeId() == QMetaType::QString) {
                const QByteArray u = v.toString().toUtf8();
                // SQLITE_TRANSIENT makes SQLite copy the bytes, because u is gone at the end of
                // this branch while the statement is stepped later.
                sqlite3_bind_text(st, i, u.constData(), int(u.size()), SQLITE_TRANSIENT);
            } else if (v.typeId() == QMetaType::Double) {
                sqlite3_bind_double(st, i, v.toDouble());
            } else if (v.isNull()) {
                sqlite3_bind_null(st, i);
            } else {
                sqlite3_bind_int64(st, i, v.toLongLong());
            }
            ++i;
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        }
        check(db, rc);
    }
};

// Everything one data set's benchmarks share. Members are destroyed in reverse order, so the
// settings go before the database they were built on, and the database before its file copy.
struct Fixture {
    std::unique_ptr<benchsupport::ScratchCopy> copy;
    std::unique_ptr<Database> db;
    std::unique_ptr<SettingsManager> settings;
    qint64 supplier = 0;
    QList<factures::Line> lines;
    // Advanced by both next() and save_floor(). Kept here rather than in the benchmark functions,
    // it carries on when the library calls a function again, so no invoice number comes back.
    int serial = 0;

    explicit Fixture(const QString& size)
    {
        copy = std::make_unique<benchsupport::ScratchCopy>(size);
        // The variable belongs to the whole process and is set before the database and settings
        // objects are built.
        qputenv("APOTHIX_HOME", copy->home().toUtf8());
        db = std::make_unique<Database>(copy->db_path());
        settings = std::make_unique<SettingsManager>(*db);
        // An id of 0 means that no supplier was found; the check at the end of the constructor
        // relies on it.
        supplier = db->scalar(QStringLiteral("SELECT id FROM fournisseurs ORDER BY id LIMIT 1")).toLongLong();
        for (const Row& r : db->fetchall(QStringLiteral("SELECT id, nom, prix_achat FROM medicaments ORDER BY id "
                                                        "LIMIT ?"),
                                         {LINES})) {
            factures::Line l;
            l.medicament_id = r.value(0);
            l.nom = r.value(1).toString();
            // The quantity and the expiry date are repeated as literals in the SQL of
            // save_floor(); change them in both places or the floor no longer writes the same
            // rows.
            l.quantite = 12;
            l.prix_unitaire = r.value(2).toDouble();
            l.date_expiration = QStringLiteral("2099-06-30");
            lines.append(l);
        }
        if (lines.size() != LINES || supplier == 0)
            throw std::runtime_error("the data set lacks products or suppliers");
    }
    // Returns the same lines under a fresh number: BENCH-1, then BENCH-2. save() calls it inside
    // the timed loop, so building the input is part of the figure.
    factures::NewFacture next()
    {
        factures::NewFacture f;
        f.fournisseur_id = supplier;
        f.numero = QStringLiteral("BENCH-%1").arg(++serial);
        f.date = QDate(2026, 3, 15);
        f.lines = lines;
        return f;
    }
};

// Points at a map local to main(), which sets it before the first call to fixture(). Keeping the
// map there lets the fixtures be destroyed while the application object still exists.
std::map<QString, std::unique_ptr<Fixture>>* g_fixtures = nullptr;

// Builds the fixture on first request and returns the same one afterwards. The map holds pointers,
// so a reference stays valid when other sizes are added.
Fixture& fixture(const QString& size)
{
    auto& f = (*g_fixtures)[size];
    if (!f)
        f = std::make_unique<Fixture>(size);
    return *f;
}

void save(benchmark::State& state, const QString& size, bool with_file)
{
    Fixture& f = fixture(size);
    for (auto _ : state) {
        const auto in = f.next();
        if (with_file) {
            const auto r = factures::save(*f.db, *f.settings, 1, in);
            // The save reports a missing file through an empty path and a message, so a run
            // without the file is marked as an error and not counted as a fast save.
            if (r.efacture_path.isEmpty())
                state.SkipWithError(r.efacture_error.toStdString().c_str());
        } else {
            benchmark::DoNotOptimize(factures::store(*f.db, 1, in, false, QDate(2026, 3, 15)).id);
        }
    }
}

// The same rows, bare, in one transaction: the supplier, product and number checks, the invoice,
// per line its detail row, its lot and the product's count and price, the journal, one COMMIT.
void save_floor(benchmark::State& state, const QString& size)
{
    Fixture& f = fixture(size);
    // A second connection to the file the fixture's database already has open; both floors and
    // saves therefore add to the same growing tables.
    sqlite3* raw = database::open_connection(f.copy->db_path());
    {
        // IMMEDIATE takes the write lock at the start, so the checks below already run under it
        // and no lock upgrade is needed at the first INSERT.
        Stmt begin(raw, "BEGIN IMMEDIATE");
        Stmt commit(raw, "COMMIT");
        Stmt supplier(raw, "SELECT 1 FROM fournisseurs WHERE id = ?");
        Stmt product(raw, "SELECT 1 FROM medicaments WHERE id = ?");
        Stmt taken(raw, "SELECT 1 FROM factures_fournisseur WHERE numero_facture = ?");
        Stmt facture(raw, "INSERT INTO factures_fournisseur (fournisseur_id, numero_facture, date_facture, "
                          "montant_total, statut, remarques, user_id) VALUES (?, ?, '2026-03-15', 100, "
                          "'En attente', NULL, 1)");
        Stmt detail(raw, "INSERT INTO details_facture (facture_id, medicament_id, nom_medicament, quantite, "
                         "prix_unitaire, date_expiration, sous_total) VALUES (?, ?, ?, 12, ?, '2099-06-30', ?)");
        Stmt lot(raw, "INSERT INTO lots (medicament_id, quantite, prix_achat, date_expiration, fournisseur_id, "
                      "facture_id, remarques) VALUES (?, 12, ?, '2099-06-30', ?, ?, ?)");
        Stmt count(raw, "UPDATE medicaments SET quantite = quantite + 12, prix_achat = ? WHERE id = ?");
        Stmt log(raw, "INSERT INTO activity_log (user_id, action, details) VALUES (1, 'ADD_FACTURE', ?)");
        for (auto _ : state) {
            const QString numero = QStringLiteral("FLOOR-%1").arg(++f.serial);
            begin.run({});
            supplier.run({f.supplier});
            for (const factures::Line& l : f.lines)
                product.run({l.medicament_id});
            taken.run({numero});
            facture.run({f.supplier, numero});
            // Must be read before the detail rows go in, because each of those inserts replaces
            // the connection's last row id.
            const qint64 id = sqlite3_last_insert_rowid(raw);
            for (const factures::Line& l : f.lines) {
                // The last value is the line total: at a price of 2.5, twelve units give 30.
                detail.run({id, l.medicament_id, l.nom, l.prix_unitaire, 12 * l.prix_unitaire});
                lot.run(
                    {l.medicament_id, l.prix_unitaire, f.supplier, id, QString(QStringLiteral("Facture ") + numero)});
                count.run({l.prix_unitaire, l.medicament_id});
            }
            log.run({QString(QStringLiteral("Facture ") + numero + QStringLiteral(" — 100.00 DA"))});
            commit.run({});
        }
    }
    // The inner block has ended by now, so the statements are finalized before their connection is
    // closed.
    sqlite3_close_v2(raw);
}

// Registers `name` running `work`, with the statements one run of it issued, replayed bare, as floor.
void register_traced(Fixture& f, const QString& name, const std::function<void()>& work)
{
    // Runs the work once, at registration, to capture its statements; the floor replays that fixed
    // list. It is shared because the benchmark callables may be copied.
    auto statements = std::make_shared<std::vector<std::string>>(
        benchsupport::record_statements(f.db->conn(), work));
    const QString path = f.copy->db_path();
    benchsupport::register_pair(
        name,
        [work](benchmark::State& st) {
            for (auto _ : st) {
                work();
                // Events the refresh posted are delivered inside the timed loop and count towards
                // the figure.
                QCoreApplication::processEvents();
            }
        },
        [statements, path](benchmark::State& st) {
            sqlite3* bare = database::open_connection(path);
            for (auto _ : st)
                benchsupport::replay(bare, *statements);
            sqlite3_close_v2(bare);
        });
}

void register_pages(const QString& size)
{
    Fixture& f = fixture(size);
    // Without an administrator in the data set the pages get an empty user map.
    const auto admin = f.db->fetchone(QStringLiteral("SELECT * FROM users WHERE role = 'admin' ORDER BY id LIMIT 1"));
    const PageContext ctx{f.db.get(), f.settings.get(), admin ? admin->toMap() : QVariantMap()};
    // Pages live as long as the program; the benchmarks hold them.
    auto* factures_page = new FacturesPage(ctx);
    auto* ordonnances_page = new OrdonnancesPage(ctx);
    register_traced(f, QStringLiteral("factures/page/") + size, [factures_page] { factures_page->load_data(); });
    register_traced(f, QStringLiteral("factures/page-search/") + size, [factures_page] {
        // With signals blocked, setting the text does not announce a change, so the explicit
        // load_data() is the one refresh requested. The box is emptied the same way afterwards
        // because factures/page uses this same page and expects no search text.
        factures_page->search_edit()->blockSignals(true);
        factures_page->search_edit()->setText(QStringLiteral("2025-1"));
        factures_page->search_edit()->blockSignals(false);
        factures_page->load_data();
        factures_page->search_edit()->blockSignals(true);
        factures_page->search_edit()->clear();
        factures_page->search_edit()->blockSignals(false);
    });
    register_traced(f, QStringLiteral("ordonnances/page/") + size, [ordonnances_page] { ordonnances_page->refresh(); });
    register_traced(f, QStringLiteral("ordonnances/page-search/") + size, [ordonnances_page] {
        // Same pattern as the invoice search: a silent change of text, one explicit refresh, then
        // a silent return to the empty box.
        ordonnances_page->search_edit()->blockSignals(true);
        ordonnances_page->search_edit()->setText(QStringLiteral("Amrani"));
        ordonnances_page->search_edit()->blockSignals(false);
        ordonnances_page->refresh();
        ordonnances_page->search_edit()->blockSignals(true);
        ordonnances_page->search_edit()->clear();
        ordonnances_page->search_edit()->blockSignals(false);
    });
}

} // namespace

int main(int argc, char** argv)
{
    // A platform chosen by the caller is kept. The default has to be in place before QApplication
    // is constructed, which is when Qt picks its platform plugin.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    prompter::set_non_interactive(true);
    // Declared after the application, so it is destroyed before it.
    std::map<QString, std::unique_ptr<Fixture>> fixtures;
    g_fixtures = &fixtures;
    for (const QString& size : benchsupport::bench_sizes()) {
        // Builds the fixture and records the page statements now, before any save benchmark has
        // added invoices.
        register_pages(size);
        benchsupport::register_pair(
            QStringLiteral("factures/save30/") + size, [size](benchmark::State& s) { save(s, size, false); },
            [size](benchmark::State& s) { save_floor(s, size); });
        // Uses the same floor as the pair above, which writes no file, so the cost of the file
        // shows up in the gap between figure and floor.
        benchsupport::register_pair(
            QStringLiteral("factures/save30-with-file/") + size, [size](benchmark::State& s) { save(s, size, true); },
            [size](benchmark::State& s) { save_floor(s, size); });
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
