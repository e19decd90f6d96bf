// What the pharmacist waits for, from the action to the painted answer (benchsupport::paint_now:
// posted events delivered, then a synchronous paint on the offscreen platform):
//
//   screen/signin                      password checked → main window shown and painted
//   screen/pos_show[_after_sale]       point of sale shown again → painted (nothing changed / after
//                                      another connection's sale)
//   screen/pos_keystroke[_cold|_after_sale]
//                                      a letter typed → product list painted (warm / first after a
//                                      reload / right after a sale made at this counter)
//   screen/scan_10_lines               a barcode Enter into a 10-line cart with interaction rules →
//                                      line painted
//   screen/f12_confirmation            F12 → the sale's confirmation painted
//   screen/catalogue[_after_write]     catalogue shown → painted (nothing changed / after another
//                                      connection's sale)
//   screen/catalogue_keystroke/<n>     an n-letter search right after another connection's sale →
//                                      table painted
//
// Before timing, every list figure checks that the rows shown equal the folded literal query's
// (ids and order) and fails otherwise. Floors and baselines are described in bench/README.md.
// Everything runs on a private copy of each data set.

#include "core/auth.h"
#include "core/settings.h"
#include "database/database.h"
#include "services/pos_search.h"
#include "services/product_search.h"
#include "services/sales.h"
#include "support/dataset.h"
#include "support/screen.h"
#include "ui/main_window.h"
#include "ui/pages/login.h"
#include "ui/pages/medicaments.h"
#include "ui/pages/pos.h"
#include "ui/prompter.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using benchmark::State;
using benchsupport::Figure;

// The fixture stores its hash for the user 'banc', the sign-in types it and the sign-in floor
// verifies it, so all three must use this one constant.
const QString PASSWORD = QStringLiteral("mot de passe du banc");

// A cashier typing product names.
const QStringList TYPED = {QStringLiteral("p"),    QStringLiteral("pa"),    QStringLiteral("par"),
                           QStringLiteral("para"), QStringLiteral("parac"), QStringLiteral("d"),
                           QStringLiteral("do"),   QStringLiteral("dol"),   QStringLiteral("doli"),
                           QStringLiteral("amox"), QStringLiteral("amoxi"), QStringLiteral("500")};

// One data set's private copy with its two pages, shared by all figures of that size. The pages
// hold raw pointers to the database and settings, so they are declared last and destroyed first.
struct Fixture {
    std::unique_ptr<benchsupport::ScratchCopy> copy;
    std::unique_ptr<Database> db;
    std::unique_ptr<SettingsManager> settings;
    QVariantMap user;
    // Positions have fixed roles: 0 to 9 fill the cart, 12 and 13 are sold by the other
    // connection, and 15, the last, is the scanned product.
    QList<qint64> deep;  // products stocked deeply enough for every sale of the run
    // Parallel to deep: codes.at(i) is the barcode of deep.at(i), which is why both are filled in
    // the same loop.
    QStringList codes;   // their barcodes
    std::unique_ptr<POSPage> pos;
    std::unique_ptr<MedicamentsPage> catalogue;

    explicit Fixture(const QString& size)
    {
        copy = std::make_unique<benchsupport::ScratchCopy>(size);
        // Set before the database, the settings and the pages are built; it applies to the whole
        // process.
        qputenv("APOTHIX_HOME", copy->home().toUtf8());
        db = std::make_unique<Database>(copy->db_path());
        settings = std::make_unique<SettingsManager>(*db);
        settings->set(QStringLiteral("printer_type"), QStringLiteral("none"));
        db->execute(QStringLiteral("INSERT INTO users (username, password_hash, full_name, role) "
                                   "VALUES ('banc', ?, 'Banc d''essai', 'admin')"),
                    {auth::hash_password(PASSWORD)});
        // The row was inserted just above, so the result is used without a test. The map keeps the
        // password_hash column, which signin_floor() reads.
        user = db->fetchone(QStringLiteral("SELECT * FROM users WHERE username = 'banc'"))->toMap();
        for (const Row& r : db->fetchall(QStringLiteral("SELECT id, code_barre FROM medicaments WHERE quantite > 0 "
                                                        "AND code_barre IS NOT NULL AND code_barre <> '' "
                                                        "ORDER BY id LIMIT 16"))) {
            deep << r.value(0).toLongLong();
            codes << r.value(1).toString();
        }
        // Sixteen are needed because the roles reach up to position 15; with fewer, deep.at(13) or
        // the scanned product would be missing or fall inside the cart.
        if (deep.size() < 16)
            throw std::runtime_error("the data set has too few products with a barcode");
        // The lot and the product's own count are raised by the same ten million, which keeps the
        // two in step. Figures sell one unit of a product at a time, so stock does not run out
        // however many iterations the library chooses.
        for (qint64 id : deep) {
            db->execute(QStringLiteral("INSERT INTO lots (medicament_id, quantite, date_expiration) "
                                       "VALUES (?, 10000000, '2099-01-01')"),
                        {id});
            db->execute(QStringLiteral("UPDATE medicaments SET quantite = quantite + 10000000 WHERE id = ?"), {id});
        }
        // The scanned product (the last) interacts with three of the ten already in the cart.
        db->execute(QStringLiteral("DELETE FROM interactions WHERE med_a_id = ?1 OR med_b_id = ?1"), {deep.last()});
        // Positions 1, 4 and 7 lie among the ten products that fill_cart(10) scans. The scanned
        // product's other interactions were deleted just before, so exactly these three remain.
        for (int i : {1, 4, 7})
            db->execute(QStringLiteral("INSERT INTO interactions (med_a_id, med_b_id, severity, description) "
                                       "VALUES (?, ?, 'Modérée', 'banc')"),
                        {deep.at(i), deep.last()});
        // Both pages get the same fixed size, so painted areas are comparable between figures.
        // They are shown, loaded and painted once here, which keeps the cost of a first layout out
        // of the first timed iteration.
        pos = std::make_unique<POSPage>(PageContext{db.get(), settings.get(), user});
        pos->resize(1366, 768);
        pos->show();
        pos->refresh();
        catalogue = std::make_unique<MedicamentsPage>(PageContext{db.get(), settings.get(), user});
        catalogue->resize(1366, 768);
        catalogue->show();
        catalogue->load_data();
        benchsupport::paint_now(pos.get());
        benchsupport::paint_now(catalogue.get());
    }

    // The box and the list are found by object name at each call, so the page must go on using
    // pos_search and pos_products as names.
    QLineEdit* pos_search() const { return pos->findChild<QLineEdit*>(QStringLiteral("pos_search")); }
    QListView* pos_list() const { return pos->findChild<QListView*>(QStringLiteral("pos_products")); }

    // A sale of one unit of two products recorded by another connection (another workstation).
    void other_sale()
    {
        // The database object works with one connection per thread, so running the sale on a new
        // thread makes it another connection's write as seen from the pages.
        std::thread t([this] {
            sales::SaleInput in;
            in.user_id = user.value(QStringLiteral("id"));
            // These two are neither in the cart of ten nor the scanned product, so this sale does
            // not touch the products the scan figure works with.
            for (qint64 id : {deep.at(12), deep.at(13)}) {
                const auto p = sales::read_product(*db, id);
                in.lines.append(sales::make_line(*db, p->entry, 1, p->prix_achat));
            }
            in.montant_paye = 1e7;
            sales::record_sale(*db, *settings, in);
            // Has to run on this thread, before it ends, since it closes the connection that
            // belongs to the calling thread.
            db->close_thread_connection();
        });
        // Waiting here means the sale is finished when the function returns, so callers can start
        // the clock straight away.
        t.join();
    }

    // Scans products into the point-of-sale cart (no interaction between them).
    void fill_cart(int lines)
    {
        // Starting from an empty cart makes the result depend on the argument alone. Callers pass
        // 3 or 10; a value of 16 would include the scanned product, and more would run past the
        // list.
        pos->clear_cart();
        for (int i = 0; i < lines; ++i) {
            {
                const QSignalBlocker quiet(pos_search()); // a scanner's digits, not a search
                pos_search()->setText(codes.at(i));
            }
            // Emitted after the blocker's scope has closed. The signal comes from the same line
            // edit, so inside that scope it would be swallowed and nothing would be added.
            emit pos_search()->returnPressed();
        }
    }
};

// Set by main() to a map it owns, so that main() can destroy the pages before the application.
std::map<QString, std::unique_ptr<Fixture>>* g_fixtures = nullptr;

// Builds a size's fixture at the first benchmark that asks for it. Callers do this ahead of their
// timed loop, so the set-up is not measured, and sizes excluded by a filter are not built.
Fixture& fixture(const QString& size)
{
    auto& f = (*g_fixtures)[size];
    if (!f)
        f = std::make_unique<Fixture>(size);
    return *f;
}

// The folded literal query, prepared once on a bare connection to the copy.
class Literal {
public:
    // The fold function is installed before preparing because SQLite resolves function names at
    // that point; a query that calls an unknown function fails to compile.
    Literal(const QString& path, const product_search::Statement& st) : m_params(st.params)
    {
        m_db = database::open_connection(path);
        product_search::install_fold_function(m_db);
        const QByteArray sql = st.sql.toUtf8();
        if (sqlite3_prepare_v2(m_db, sql.constData(), int(sql.size()), &m_st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(m_db));
    }
    // The statement is finalized first, then the connection it belongs to.
    ~Literal()
    {
        sqlite3_finalize(m_st);
        sqlite3_close_v2(m_db);
    }
    // Runs the query and returns the first column of each row in result order. It can be called
    // repeatedly; each call resets and binds again, so the time covers binding, stepping and
    // reading but not preparing.
    QList<qint64> ids()
    {
        sqlite3_reset(m_st);
        // SQLITE_STATIC tells SQLite to keep the pointer instead of copying, so the bytes must
        // live until stepping is over. The vector may move its QByteArray objects as it grows, but
        // their character data stays where it is.
        std::vector<QByteArray> keep;
        for (int i = 0; i < m_params.size(); ++i) {
            const QVariant& v = m_params.at(i);
            if (v.typeId() == QMetaType::QString) {
                keep.push_back(v.toString().toUtf8());
                sqlite3_bind_text(m_st, i + 1, keep.back().constData(), int(keep.back().size()), SQLITE_STATIC);
            } else {
                sqlite3_bind_int64(m_st, i + 1, v.toLongLong());
            }
        }
        QList<qint64> out;
        const int cols = sqlite3_column_count(m_st);
        while (sqlite3_step(m_st) == SQLITE_ROW) {
            // Reads the remaining columns as text and throws them away, so the query pays for
            // delivering whole rows and not just ids. Column 0 is read separately below.
            for (int c = 1; c < cols; ++c)
                benchmark::DoNotOptimize(sqlite3_column_text(m_st, c));
            out << sqlite3_column_int64(m_st, 0);
        }
        // Ends the read while the bytes in keep still exist, and leaves no open read transaction
        // between calls.
        sqlite3_reset(m_st);
        return out;
    }

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_st = nullptr;
    QVariantList m_params;
};

// Reads what the list's model holds, in row order. The cast is unchecked: the view must use a
// ProductListModel directly, with no proxy in between.
QList<qint64> pos_shown_ids(Fixture& f)
{
    QList<qint64> out;
    auto* model = static_cast<ProductListModel*>(f.pos_list()->model());
    for (int i = 0; i < model->rowCount(); ++i)
        out << model->entry(i).id;
    return out;
}

// The catalogue model carries the product id in the UserRole of column 0, so the order returned is
// that of the table's rows.
QList<qint64> catalogue_shown_ids(Fixture& f)
{
    QList<qint64> out;
    for (int i = 0; i < f.catalogue->model()->rowCount(); ++i)
        out << f.catalogue->model()->index(i, 0).data(Qt::UserRole).toLongLong();
    return out;
}

// One timed keystroke: the text change is signalled to the page, then the result is painted. A
// count of zero paints is an error, as the time would then cover no visible answer.
void type_pos(Fixture& f, const QString& text, State& st)
{
    f.pos_search()->setText(text);
    if (benchsupport::paint_now(f.pos.get()) == 0)
        st.SkipWithError("the point of sale was not painted");
}

// Compares the list with the literal query for each text and stops at the first difference. The
// ids are read right after setText() without running the event loop, so the page must have
// filtered its list by the time that call returns.
bool check_pos_texts(Fixture& f, State& st, const QStringList& texts)
{
    for (const QString& t : texts) {
        f.pos_search()->setText(t);
        Literal lit(f.copy->db_path(), product_search::pos_statement(t));
        if (!benchsupport::require_same_rows(st, pos_shown_ids(f), lit.ids(), QStringLiteral("pos '%1'").arg(t)))
            return false;
    }
    return true;
}

// --- sign-in -------------------------------------------------------------------------------------

void signin(State& st, const QString& size)
{
    Fixture& f = fixture(size);
    for (auto _ : st) {
        // Timing stops while leftovers are removed and a fresh login window is filled in; the
        // clock starts at the sign-in itself.
        st.PauseTiming();
        // The sign-in writes to this copy's home, so each iteration begins without a backups
        // folder.
        QDir(f.copy->home() + QStringLiteral("/backups")).removeRecursively();
        auto login = std::make_unique<LoginWindow>(*f.db);
        login->username_edit()->setText(QStringLiteral("banc"));
        login->password_edit()->setText(PASSWORD);
        st.ResumeTiming();
        login->sign_in();
        // Without an accepted login there is no user to open the main window with, so the loop is
        // left.
        if (login->result() != QDialog::Accepted) {
            st.SkipWithError("the sign-in was refused");
            break;
        }
        auto window = std::make_unique<PharmacieApp>(*f.db, login->user());
        window->resize(1366, 768);
        window->show();
        const int paints = benchsupport::paint_now(window.get());
        // Destroying the windows is kept out of the figure. The timer is resumed at the end
        // because the next iteration pauses it again, and the library expects it to be running
        // then.
        st.PauseTiming();
        if (paints == 0)
            st.SkipWithError("the main window was not painted");
        window.reset();
        login.reset();
        st.ResumeTiming();
    }
}

// The password check alone, then an empty main window shown and painted.
void signin_floor(State& st, const QString& size)
{
    Fixture& f = fixture(size);
    // Taken from the row loaded by the fixture, so the floor does not query the database.
    const QString hash = f.user.value(QStringLiteral("password_hash")).toString();
    for (auto _ : st) {
        benchmark::DoNotOptimize(auth::verify_password(PASSWORD, hash));
        QMainWindow window;
        window.resize(1366, 768);
        window.show();
        benchsupport::paint_now(&window);
    }
}

// --- point of sale ---------------------------------------------------------------------------------

void pos_show(State& st, const QString& size, bool after_sale)
{
    Fixture& f = fixture(size);
    // Starts from an empty search, so the page shows its unfiltered list in each iteration.
    f.pos_search()->clear();
    for (auto _ : st) {
        st.PauseTiming();
        // Hiding and delivering the resulting events happens off the clock; otherwise the timed
        // show would include the end of the previous one.
        f.pos->hide();
        QCoreApplication::processEvents();
        if (after_sale)
            f.other_sale();
        st.ResumeTiming();
        f.pos->show();
        f.pos->refresh(); // what the main window does when the page is chosen
        if (benchsupport::paint_now(f.pos.get()) == 0)
            st.SkipWithError("the point of sale was not painted");
    }
}

// The page shown and painted without reading anything.
void pos_show_floor(State& st, const QString& size)
{
    // Same hide and show cycle as pos_show(), but refresh() is left out, so what remains is the
    // cost of showing and painting the rows already loaded.
    Fixture& f = fixture(size);
    for (auto _ : st) {
        st.PauseTiming();
        f.pos->hide();
        QCoreApplication::processEvents();
        st.ResumeTiming();
        f.pos->show();
        benchsupport::paint_now(f.pos.get());
    }
}

void pos_keystroke(State& st, const QString& size, int mode) // 0 warm, 1 cold, 2 after a sale
{
    Fixture& f = fixture(size);
    // The row check runs once per size and is shared by the three modes, since the library calls
    // this function several times. A failed check leaves the entry false and returns before
    // anything is timed.
    static std::map<QString, bool> checked;
    if (!checked[size]) {
        if (!check_pos_texts(f, st, TYPED))
            return;
        checked[size] = true;
    }
    // Static, so the cycle through the twelve texts carries on from one call to the next: i = 12
    // gives 12 % 12 = 0, the first text again.
    static int i = 0;
    for (auto _ : st) {
        st.PauseTiming();
        const QString text = TYPED.at(i++ % TYPED.size());
        {
            // Clears without telling the page. The timed setText() then always starts from an
            // empty box, so it is a real change; QLineEdit sends no textChanged when the text
            // stays the same.
            const QSignalBlocker quiet(f.pos_search());
            f.pos_search()->clear();
        }
        // The cold mode reloads the page off the clock, so the timed letter is the first after
        // that reload. The sale mode sells three products through this same page.
        if (mode == 1) {
            f.pos->refresh();
        } else if (mode == 2) {
            f.fill_cart(3);
            f.pos->validate_sale();
            // An emptied cart is the sign that the sale went through; lines left behind mean it
            // was refused.
            if (!f.pos->cart().isEmpty()) {
                st.SkipWithError("the sale was not recorded");
                break;
            }
        }
        // Flushes the painting owed to the clearing, reload or sale, so the timed paint belongs to
        // the letter alone.
        benchsupport::paint_now(f.pos.get());
        st.ResumeTiming();
        type_pos(f, text, st);
    }
    // Signals are not blocked here, so the page itself goes back to its unfiltered state for the
    // figures that follow.
    f.pos_search()->clear();
}

// The in-memory filter alone: no model, no paint.
void pos_keystroke_floor(State& st, const QString& size)
{
    Fixture& f = fixture(size);
    // Loaded once per size and kept between calls; loading is outside the timed loop, which
    // measures filter() alone.
    static std::map<QString, pos_search::Index> indexes;
    if (!indexes.count(size))
        indexes.emplace(size, pos_search::Index::load(*f.db));
    const auto& index = indexes.at(size);
    static int i = 0;
    for (auto _ : st)
        benchmark::DoNotOptimize(index.filter(TYPED.at(i++ % TYPED.size())).size());
}

// The folded literal query for the same text, bare.
void pos_keystroke_baseline(State& st, const QString& size)
{
    Fixture& f = fixture(size);
    // Twelve prepared queries per size, one for each typed text and each on its own connection,
    // kept between calls so that preparing is not timed.
    static std::map<QString, std::vector<std::unique_ptr<Literal>>> all;
    auto& lits = all[size];
    if (lits.empty())
        for (const QString& t : TYPED)
            lits.push_back(std::make_unique<Literal>(f.copy->db_path(), product_search::pos_statement(t)));
    static int i = 0;
    for (auto _ : st)
        benchmark::DoNotOptimize(lits.at(size_t(i++) % lits.size())->ids().size());
}

void scan_10_lines(State& st, const QString& size)
{
    Fixture& f = fixture(size);
    for (auto _ : st) {
        st.PauseTiming();
        // Rebuilt in each iteration because the scan below adds an eleventh line; without it the
        // second iteration would start from the wrong cart.
        f.fill_cart(10);
        if (f.pos->cart().size() != 10) {
            st.SkipWithError("the cart was not filled");
            break;
        }
        {
            const QSignalBlocker quiet(f.pos_search()); // the scanner's digits are keystrokes, measured above
            f.pos_search()->setText(f.codes.last());
        }
        prompter::set_next_answer(true); // the interaction warning, answered at once
        // Paints the ten lines and the typed digits beforehand, so the timed paint covers the
        // effect of Enter.
        benchsupport::paint_now(f.pos.get());
        st.ResumeTiming();
        emit f.pos_search()->returnPressed();
        const int paints = benchsupport::paint_now(f.pos.get());
        // Ten lines plus the scanned one make eleven. Ten would mean that the product was refused
        // or the warning was not accepted.
        if (f.pos->cart().size() != 11 || paints == 0)
            st.SkipWithError("the scan did not add a painted line");
    }
    f.pos->clear_cart();
}

// The statements one such scan ran, replayed bare.
void scan_10_lines_floor(State& st, const QString& size)
{
    Fixture& f = fixture(size);
    // Recreates the state of the measured scan, ten lines and the barcode in the box, so the
    // recorded statements are those of a scan into a full cart. They are recorded once and
    // replayed in each iteration.
    f.fill_cart(10);
    {
        const QSignalBlocker quiet(f.pos_search());
        f.pos_search()->setText(f.codes.last());
    }
    prompter::set_next_answer(true);
    const auto statements =
        benchsupport::record_statements(f.db->conn(), [&] { emit f.pos_search()->returnPressed(); });
    f.pos->clear_cart();
    sqlite3* bare = database::open_connection(f.copy->db_path());
    for (auto _ : st)
        benchsupport::replay(bare, statements);
    sqlite3_close_v2(bare);
}

// --- F12: from the key to the confirmation painted -------------------------------------------------

// Watches for the first paint of a message box, notes the time and closes the box.
class BoxWatcher final : public QObject {
public:
    // Restarted by f12() immediately before the click, so painted_ns counts from the action.
    QElapsedTimer clock;
    // -1 means no box has been painted yet. It must be reset before each click: with an old value
    // in place the filter would ignore the new box and nothing would close it.
    qint64 painted_ns = -1;
    bool eventFilter(QObject* o, QEvent* e) override
    {
        // Installed on the application, the filter sees the events of all widgets. The test on
        // painted_ns keeps later repaints of the same box from moving the time or scheduling a
        // second close.
        if (e->type() == QEvent::Paint && painted_ns < 0)
            if (auto* box = qobject_cast<QMessageBox*>(o)) {
                // An event filter runs ahead of the widget's own handler, so this is the moment
                // the paint event reaches the box.
                painted_ns = clock.nsecsElapsed();
                // Closing waits for the next turn of the event loop, so the box is not closed in
                // the middle of its paint event. Passing the box as context cancels the call if
                // the box is destroyed first.
                QTimer::singleShot(0, box, [box] { box->done(0); });
            }
        // Lets the event go on to the widget; returning true would suppress the paint.
        return false;
    }
};

// Times the way from the click to the confirmation box, or with bare_box a plain message box with
// fixed text as baseline. Only the span noted by the watcher is reported, so filling the cart and
// closing the box do not count.
void f12(State& st, const QString& size, bool bare_box)
{
    Fixture& f = fixture(size);
    // The button is recognised by the F12 in its label; a label without it makes the figure report
    // an error.
    QPushButton* validate = nullptr;
    for (QPushButton* b : f.pos->findChildren<QPushButton*>())
        if (b->text().contains(QStringLiteral("F12")))
            validate = b;
    if (!validate) {
        st.SkipWithError("no F12 button");
        return;
    }
    BoxWatcher watcher;
    qApp->installEventFilter(&watcher);
    // The real box has to open for its paint to be seen. Both ways out of the loop pass through
    // the lines below that switch this back and remove the filter, so later figures are not
    // stopped by a dialog.
    prompter::set_non_interactive(false);
    for (auto _ : st) {
        f.fill_cart(3);
        benchsupport::paint_now(f.pos.get());
        watcher.painted_ns = -1;
        watcher.clock.start();
        // The static call blocks until the watcher closes the box. No sale is made on this path
        // and the cart stays full, which is why the test below looks at the cart only for the real
        // sale.
        if (bare_box)
            QMessageBox::information(f.pos.get(), QStringLiteral("Vente validée"),
                                     QStringLiteral("VENTE ENREGISTRÉE\n\nTicket N° 1\nTotal : 100.00 DA"));
        else
            validate->click(); // the F12 shortcut's action
        if (watcher.painted_ns < 0 || (!bare_box && !f.pos->cart().isEmpty())) {
            st.SkipWithError("no sale confirmation was painted");
            break;
        }
        // The library expects seconds: 25,000,000 ns is reported as 0.025.
        st.SetIterationTime(double(watcher.painted_ns) / 1e9);
    }
    prompter::set_non_interactive(true);
    qApp->removeEventFilter(&watcher);
    f.pos->clear_cart();
}

// --- catalogue -------------------------------------------------------------------------------------

void catalogue_page(State& st, const QString& size, bool after_write)
{
    Fixture& f = fixture(size);
    {
        // Empties the box without a search being triggered; the load or refresh that follows reads
        // the empty text.
        const QSignalBlocker quiet(f.catalogue->search_edit());
        f.catalogue->search_edit()->clear();
    }
    static std::map<QString, bool> checked;
    if (!checked[size]) {
        // The sale comes before the load, so the comparison covers a list that was read after
        // another connection's write.
        f.other_sale();
        f.catalogue->load_data();
        // The empty text and 'Tous' have to describe what the page shows with its box cleared; if
        // the page's defaults change, this query must follow or the comparison fails.
        Literal lit(f.copy->db_path(), product_search::catalogue_statement(
                                           catalogue::make_query(QString(), QStringLiteral("Tous"), 10, 30)));
        if (!benchsupport::require_same_rows(st, catalogue_shown_ids(f), lit.ids(), QStringLiteral("catalogue")))
            return;
        checked[size] = true;
    }
    for (auto _ : st) {
        st.PauseTiming();
        // As for the point of sale, the page is hidden, its events delivered and the other sale
        // made while the clock is stopped.
        f.catalogue->hide();
        QCoreApplication::processEvents();
        if (after_write)
            f.other_sale();
        st.ResumeTiming();
        f.catalogue->show();
        f.catalogue->refresh();
        if (benchsupport::paint_now(f.catalogue.get()) == 0)
            st.SkipWithError("the catalogue was not painted");
    }
}

// The statements the page's refresh ran after another connection's sale, replayed bare.
void catalogue_page_floor(State& st, const QString& size)
{
    Fixture& f = fixture(size);
    // Makes sure there is a change to read when the refresh is recorded. The same floor serves
    // both catalogue figures, with and without a write.
    f.other_sale();
    const auto statements = benchsupport::record_statements(f.db->conn(), [&] { f.catalogue->refresh(); });
    sqlite3* bare = database::open_connection(f.copy->db_path());
    // A recorded statement that uses the fold function could not be prepared on the bare
    // connection without this.
    product_search::install_fold_function(bare);
    for (auto _ : st)
        benchsupport::replay(bare, statements);
    sqlite3_close_v2(bare);
}

// The whole list by its folded literal query, bare.
void catalogue_page_baseline(State& st, const QString& size)
{
    // The query is prepared once outside the loop, so each iteration costs one full run over the
    // list.
    Fixture& f = fixture(size);
    Literal lit(f.copy->db_path(),
                product_search::catalogue_statement(catalogue::make_query(QString(), QStringLiteral("Tous"), 10, 30)));
    for (auto _ : st)
        benchmark::DoNotOptimize(lit.ids().size());
}

// Gives "a" for 1, "amo" for 3 and "amoxicil" for 8, the three lengths registered below.
QString letters(int n)
{
    // Prefixes of a name every demo set has.
    return QStringLiteral("amoxicilline").left(n);
}

void catalogue_keystroke(State& st, const QString& size, int n)
{
    Fixture& f = fixture(size);
    const QString text = letters(n);
    QLineEdit* search = f.catalogue->search_edit();
    static std::map<QString, bool> checked;
    // The key joins size and text, so each search length is checked once for each data set.
    if (!checked[size + text]) {
        // No refresh is requested between the sale and the search: the text change alone has to
        // bring the table to the right rows.
        f.other_sale();
        search->setText(text);
        Literal lit(f.copy->db_path(),
                    product_search::catalogue_statement(catalogue::make_query(text, QStringLiteral("Tous"), 10, 30)));
        if (!benchsupport::require_same_rows(st, catalogue_shown_ids(f), lit.ids(),
                                             QStringLiteral("catalogue '%1'").arg(text)))
            return;
        checked[size + text] = true;
    }
    for (auto _ : st) {
        st.PauseTiming();
        {
            // Puts the box one letter short without triggering a search, so the timed setText()
            // adds the last letter. For n = 1 it starts empty.
            const QSignalBlocker quiet(search);
            search->setText(text.left(n - 1));
        }
        // Made in each iteration, off the clock, so that no timed search finds the data unchanged.
        f.other_sale();
        st.ResumeTiming();
        search->setText(text);
        if (benchsupport::paint_now(f.catalogue.get()) == 0)
            st.SkipWithError("the catalogue was not painted");
    }
    const QSignalBlocker quiet(search);
    search->clear();
}

// The in-memory filter alone (no change to read, no model, no paint).
void catalogue_keystroke_floor(State& st, const QString& size, int n)
{
    Fixture& f = fixture(size);
    // Kept between calls and shared by the three lengths; only the first call for a size loads it,
    // ahead of the loop.
    static std::map<QString, product_search::CatalogueList> lists;
    if (!lists.count(size))
        lists.emplace(size, product_search::CatalogueList::load(*f.db));
    const auto& list = lists.at(size);
    const auto q = catalogue::make_query(letters(n), QStringLiteral("Tous"), 10, 30);
    for (auto _ : st)
        benchmark::DoNotOptimize(list.filter(q).size());
}

void catalogue_keystroke_baseline(State& st, const QString& size, int n)
{
    // The text is fixed for the whole figure, so one prepared statement is enough, unlike the
    // rotating texts at the point of sale.
    Fixture& f = fixture(size);
    Literal lit(f.copy->db_path(),
                product_search::catalogue_statement(catalogue::make_query(letters(n), QStringLiteral("Tous"), 10, 30)));
    for (auto _ : st)
        benchmark::DoNotOptimize(lit.ids().size());
}

// Registers the figures of one size. The callables capture the size by value and look up the
// fixture when they run, so registering opens no database.
void register_size(const QString& size)
{
    // Passed as the sample setting of the sign-in figure alone; the other figures keep 0.
    const int slow = size == QLatin1String("large") ? 5 : 0;
    using F = std::function<void(State&)>;
    // Takes the parts in the order measured code, floor, baseline. An empty {} stands for a part
    // the figure does not have.
    const auto fig = [](F m, F floor, F base, int samples = 0) { return Figure{m, floor, base, samples}; };
    benchsupport::register_figure(QStringLiteral("screen/signin/") + size,
                                  fig([size](State& s) { signin(s, size); },
                                      [size](State& s) { signin_floor(s, size); }, {}, slow));
    benchsupport::register_figure(QStringLiteral("screen/pos_show/") + size,
                                  fig([size](State& s) { pos_show(s, size, false); },
                                      [size](State& s) { pos_show_floor(s, size); }, {}));
    benchsupport::register_figure(QStringLiteral("screen/pos_show_after_sale/") + size,
                                  fig([size](State& s) { pos_show(s, size, true); },
                                      [size](State& s) { pos_show_floor(s, size); }, {}));
    // The mode is both the index into NAMES and the argument of pos_keystroke(), so the order of
    // the names must follow 0 warm, 1 cold, 2 after a sale.
    for (int mode : {0, 1, 2}) {
        static const char* const NAMES[] = {"pos_keystroke", "pos_keystroke_cold", "pos_keystroke_after_sale"};
        benchsupport::register_figure(QStringLiteral("screen/%1/%2").arg(QLatin1String(NAMES[mode]), size),
                                      fig([size, mode](State& s) { pos_keystroke(s, size, mode); },
                                          [size](State& s) { pos_keystroke_floor(s, size); },
                                          [size](State& s) { pos_keystroke_baseline(s, size); }));
    }
    benchsupport::register_figure(QStringLiteral("screen/scan_10_lines/") + size,
                                  fig([size](State& s) { scan_10_lines(s, size); },
                                      [size](State& s) { scan_10_lines_floor(s, size); }, {}));
    // Has no floor; the plain message box takes the baseline position.
    Figure f12_fig{[size](State& s) { f12(s, size, false); }, {}, [size](State& s) { f12(s, size, true); }, 0};
    // Needed because f12() reports its time through SetIterationTime(); the wall time of an
    // iteration would include filling the cart and closing the box.
    f12_fig.manual_time = true;
    benchsupport::register_figure(QStringLiteral("screen/f12_confirmation/") + size, std::move(f12_fig));
    benchsupport::register_figure(QStringLiteral("screen/catalogue/") + size,
                                  fig([size](State& s) { catalogue_page(s, size, false); },
                                      [size](State& s) { catalogue_page_floor(s, size); },
                                      [size](State& s) { catalogue_page_baseline(s, size); }));
    benchsupport::register_figure(QStringLiteral("screen/catalogue_after_write/") + size,
                                  fig([size](State& s) { catalogue_page(s, size, true); },
                                      [size](State& s) { catalogue_page_floor(s, size); },
                                      [size](State& s) { catalogue_page_baseline(s, size); }));
    for (int n : {1, 3, 8})
        benchsupport::register_figure(QStringLiteral("screen/catalogue_keystroke/%1/%2").arg(n).arg(size),
                                      fig([size, n](State& s) { catalogue_keystroke(s, size, n); },
                                          [size, n](State& s) { catalogue_keystroke_floor(s, size, n); },
                                          [size, n](State& s) { catalogue_keystroke_baseline(s, size, n); }));
}

} // namespace

int main(int argc, char** argv)
{
    // Keeps a platform set by the caller, and has to come before QApplication, which loads the
    // platform plugin.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    prompter::set_non_interactive(true);
    // Filled while the benchmarks run, not here; declared after the application so that an early
    // return also destroys it first.
    std::map<QString, std::unique_ptr<Fixture>> fixtures;
    g_fixtures = &fixtures;
    for (const QString& size : benchsupport::bench_sizes())
        register_size(size);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    // Drops the registered callables once the runs are over, before the fixtures they look up are
    // cleared.
    benchmark::ClearRegisteredBenchmarks();
    benchmark::Shutdown();
    fixtures.clear(); // the pages go before the application
    return 0;
}
