// Distributor import on the demo data sets: one 200-line document (invoice, lines, one lot per
// line, counts and prices) in its one transaction, its products found by registration number as
// after a first import; then the same with products found by name (a first import). Floor,
// measured in the same run: one durable commit of the same rows through the bare SQLite C API.
#include "database/database.h"
#include "services/upromedic_import.h"
#include "support/dataset.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <stdexcept>

namespace {

// The one figure behind the products picked, the line count in the header and the number of lots
// an import must create.
constexpr int LINES = 200;

// Throws with the connection's last message on a result other than OK, DONE or ROW, so a failed
// statement can't pass for a fast one.
void check(sqlite3* db, int rc)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(sqlite3_errmsg(db));
}

// A statement prepared once and run many times. When preparing fails the constructor throws and
// the destructor doesn't run, but SQLite has then left `st` null, so nothing leaks.
struct Stmt {
    sqlite3* db;
    sqlite3_stmt* st = nullptr;
    Stmt(sqlite3* d, const char* sql) : db(d) { check(db, sqlite3_prepare_v2(db, sql, -1, &st, nullptr)); }
    ~Stmt() { sqlite3_finalize(st); }
    // Binds the values from left to right to parameters 1, 2, and so on, then steps to the end.
    // The reset comes first because SQLite refuses to bind to a statement that has been stepped
    // and not reset.
    void run(std::initializer_list<QVariant> params)
    {
        sqlite3_reset(st);
        int i = 1;
        for (const QVariant& v : params) {
            if (v.typeId() == QMetaType::QString) {
                const QByteArray u = v.toString().toUtf8();
                // SQLITE_TRANSIENT makes SQLite take its own copy: `u` is gone at the end of this
                // branch, before the statement is stepped.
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
        // Rows are stepped over and dropped, so a SELECT costs its full read and is finished
        // before the next statement runs.
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        }
        check(db, rc);
    }
};

// The state that `import` and `floor` share for one size. `lines` and `ids` run in parallel:
// ids.at(i) is the product of lines.at(i). `copy` is declared before `db` so that the database is
// closed before its directory goes.
struct Fixture {
    std::unique_ptr<benchsupport::ScratchCopy> copy;
    std::unique_ptr<Database> db;
    qint64 supplier = 0;
    QList<upromedic::InvoiceLine> lines;
    QList<qint64> ids;
    // Raised by both `import` and `floor`, so a reference is not used twice on the same copy,
    // however many repetitions run.
    int serial = 0;

    explicit Fixture(const QString& size)
    {
        copy = std::make_unique<benchsupport::ScratchCopy>(size);
        qputenv("APOTHIX_HOME", copy->home().toUtf8());
        db = std::make_unique<Database>(copy->db_path());
        upromedic_import::ensure_schema(*db);
        supplier = upromedic_import::upsert_filiale_fournisseur(*db, QStringLiteral("UPROMEDIC Centre"),
                                                                QStringLiteral("bench-key"));
        // Every 250th product, spread over the catalogue, given a registration number.
        for (const Row& r : db->fetchall(QStringLiteral("SELECT id, nom, prix_achat FROM medicaments WHERE id % 250 = 0 "
                                                        "ORDER BY id LIMIT ?"),
                                         {LINES})) {
            // Derived from the id, which keeps it distinct: product 500 becomes NR-500. The number
            // goes both to the database and to the line, and that is what lets the line be found
            // by it.
            const QString numreg = QStringLiteral("NR-%1").arg(r.value(0).toLongLong());
            db->execute(QStringLiteral("UPDATE medicaments SET numero_enregistrement = ? WHERE id = ?"),
                        {numreg, r.value(0)});
            upromedic::InvoiceLine l;
            l.designation = r.value(1).toString();
            l.numero_enregistrement = numreg;
            l.quantite = 24;
            l.prix_unitaire = r.value(2).toDouble();
            l.ppa = l.prix_unitaire * 1.3;
            l.lot = QStringLiteral("B2026");
            l.date_peremption = QDateTime(QDate(2029, 6, 30), QTime(0, 0), Qt::UTC);
            lines << l;
            ids << r.value(0).toLongLong();
        }
        // With ids free of gaps, 200 lines reach up to product 50,000. A smaller catalogue stops
        // here instead of timing a shorter document.
        if (lines.size() != LINES)
            throw std::runtime_error("the data set lacks products");
    }
    // Builds a document with a fresh reference, BENCH-1 for the first. The numbers are cleared in
    // the invoice's own list, so `lines` keeps them for later imports and for `floor`.
    upromedic::Invoice next(bool by_name)
    {
        upromedic::Invoice inv;
        inv.header.reference = QStringLiteral("BENCH-%1").arg(++serial);
        inv.header.document_type = QStringLiteral("1");
        inv.header.date = QDateTime(QDate(2026, 3, 15), QTime(8, 0), Qt::UTC);
        inv.header.ttc = 100000;
        inv.header.nombre_lignes = LINES;
        inv.lines = lines;
        if (by_name)
            for (upromedic::InvoiceLine& l : inv.lines)
                l.numero_enregistrement.clear();
        return inv;
    }
};

// Points at the map in `main`, which must be set before a benchmark runs. Being local to `main`,
// the fixtures are destroyed while the QCoreApplication still exists.
std::map<QString, std::unique_ptr<Fixture>>* g_fixtures = nullptr;

// Builds the fixture on the first request for a size and returns the same one afterwards, so rows
// written by earlier benchmarks stay in the copy.
Fixture& fixture(const QString& size)
{
    auto& f = (*g_fixtures)[size];
    if (!f)
        f = std::make_unique<Fixture>(size);
    return *f;
}

void import(benchmark::State& state, const QString& size, bool by_name)
{
    // Fetched before the loop, so copying the data set and numbering the products stay out of the
    // timing. Building the invoice in `next` is inside it.
    Fixture& f = fixture(size);
    for (auto _ : state) {
        const auto r = upromedic_import::import_invoice(*f.db, f.next(by_name), f.supplier, 1);
        // Each line must yield a lot; a smaller count would mean that less work was timed than the
        // name promises.
        if (r.value(QStringLiteral("lots_created")).toInt() != LINES) {
            state.SkipWithError("lines went astray");
            return;
        }
    }
}

// The same rows, bare, in one transaction: the duplicate and supplier checks, the invoice, per line
// the product by registration number, its detail row, its lot and the count and price, the journal.
void floor(benchmark::State& state, const QString& size)
{
    Fixture& f = fixture(size);
    // A second connection to the file that the fixture's Database has open, so both sides write to
    // the same tables at the same size.
    sqlite3* raw = database::open_connection(f.copy->db_path());
    {
        // The inner block finalises the statements before the connection is closed. They are
        // prepared ahead of the loop, so only running them is timed.
        Stmt begin(raw, "BEGIN IMMEDIATE");
        Stmt commit(raw, "COMMIT");
        Stmt dup(raw, "SELECT id FROM factures_fournisseur WHERE source_api = 'UPROMEDIC' AND external_ref = ?");
        Stmt supplier(raw, "SELECT 1 FROM fournisseurs WHERE id = ?");
        Stmt facture(raw, "INSERT INTO factures_fournisseur (fournisseur_id, numero_facture, date_facture, "
                          "montant_total, statut, remarques, user_id, source_api, external_ref) VALUES (?, ?, "
                          "'2026-03-15', 100000, 'BL', 'Import', 1, 'UPROMEDIC', ?)");
        Stmt product(raw, "SELECT id FROM medicaments WHERE numero_enregistrement = ? ORDER BY id LIMIT 1");
        Stmt detail(raw, "INSERT INTO details_facture (facture_id, medicament_id, nom_medicament, quantite, "
                         "prix_unitaire, date_expiration, sous_total) VALUES (?, ?, ?, 24, ?, '2029-06-30', ?)");
        Stmt lot(raw, "INSERT INTO lots (medicament_id, quantite, prix_achat, date_expiration, fournisseur_id, "
                      "facture_id, remarques) VALUES (?, 24, ?, '2029-06-30', ?, ?, 'Lot B2026')");
        Stmt count(raw, "UPDATE medicaments SET quantite = quantite + 24, prix_achat = ? WHERE id = ?");
        Stmt log(raw, "INSERT INTO activity_log (user_id, action, details) VALUES (1, 'upromedic.import', ?)");
        for (auto _ : state) {
            const QString ref = QStringLiteral("FLOOR-%1").arg(++f.serial);
            // IMMEDIATE takes the write lock at once, ahead of the two reads, rather than at the
            // first insert.
            begin.run({});
            dup.run({ref});
            supplier.run({f.supplier});
            facture.run({f.supplier, ref, ref});
            // Must be read straight after the invoice's insert: the detail and lot inserts below
            // change the last row id.
            const qint64 id = sqlite3_last_insert_rowid(raw);
            for (int i = 0; i < f.lines.size(); ++i) {
                const upromedic::InvoiceLine& l = f.lines.at(i);
                // Run for its cost alone; the id it finds is dropped and the rows below take
                // theirs from `ids`.
                product.run({l.numero_enregistrement});
                detail.run({id, f.ids.at(i), l.designation, l.prix_unitaire, l.sous_total()});
                lot.run({f.ids.at(i), l.prix_unitaire, f.supplier, id});
                count.run({l.prix_unitaire, f.ids.at(i)});
            }
            log.run({QString(QStringLiteral("facture ") + ref)});
            commit.run({});
        }
    }
    sqlite3_close_v2(raw);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::map<QString, std::unique_ptr<Fixture>> fixtures;
    g_fixtures = &fixtures;
    // Registration only stores the functions, so no fixture is built here. `size` is captured by
    // value because the loop variable is gone by the time they run. Both pairs use the same floor,
    // which looks products up by number even beside the import by name.
    for (const QString& size : benchsupport::bench_sizes()) {
        benchsupport::register_pair(
            QStringLiteral("upromedic/import200/") + size, [size](benchmark::State& s) { import(s, size, false); },
            [size](benchmark::State& s) { floor(s, size); });
        benchsupport::register_pair(
            QStringLiteral("upromedic/import200-by-name/") + size, [size](benchmark::State& s) { import(s, size, true); },
            [size](benchmark::State& s) { floor(s, size); });
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
