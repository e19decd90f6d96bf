// The figures of a small pharmacy with sales of every status and type (pending, cancelled,
// refund, mixed, debt deposit, local-midnight edges), as the dashboard and the statistics page
// show them; the empty database; and the statistics page driven through its buttons.
#include "config.h"
#include "core/dates.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "database/database.h"
#include "services/chifa_export.h"
#include "services/stats.h"
#include "support/fixture.h"
#include "ui/main_window.h"
#include "ui/pages/dashboard.h"
#include "ui/pages/stats.h"
#include "ui/prompter.h"
#include "ui/widgets/charts.h"
#include "ui/widgets/common.h"

#include <QAbstractButton>
#include <QDateEdit>
#include <QProgressBar>
#include <QScopeGuard>
#include <QSemaphore>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QSignalSpy>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <sqlite3.h>

using namespace testsupport;

namespace {

// The day all fixture dates are measured from. initTestCase pins the application's local today to
// it, so the 30-day windows, the week bars, the expiry alerts and the "today" cards give the same
// figures whenever the tests run. Moving it means restating nearly every expected value below.
const QDate TODAY(2026, 3, 15); // a Sunday; local days are UTC+1

// Writes rows straight into the tables and returns their row ids, so a test can state sales that
// no page would be asked to make. It keeps only a reference, so the Database must outlive it.
// Nothing here ties a sale's total or profit to its lines: the caller states both and has to keep
// them consistent where a figure depends on it.
struct Seed {
    Database& db;

    qint64 user(const QString& username, const QString& full_name)
    {
        return db
            .execute(QStringLiteral("INSERT INTO users (username, password_hash, full_name, role) VALUES (?, 'x', ?, "
                                    "'worker')"),
                     {username, full_name})
            .lastrowid;
    }
    // The selling price is fixed at 100 because the stock value expected below is worked out from
    // the purchase price, which is therefore a parameter.
    qint64 med(const QString& nom, int q, double achat, const QString& expiry)
    {
        return db
            .execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, prix_vente, prix_achat, date_expiration) "
                                    "VALUES (?, ?, 100, ?, ?)"),
                     {nom, q, achat, expiry})
            .lastrowid;
    }
    // The time is given in UTC while the pages group by local day, so a sale at 23:00 UTC or later
    // falls on the next day. The amount paid is the total less the card's share: 2000 with a carte
    // of 1600 stores 400 paid.
    qint64 sale(const QString& utc, const QString& type, const QString& statut, double total, double profit,
                qint64 user_id, double carte = 0)
    {
        return db
            .execute(QStringLiteral("INSERT INTO ventes (date_vente, total, montant_paye, mode_paiement, type_vente, "
                                    "montant_carte_sante, profit, user_id, statut) VALUES (?, ?, ?, 'Espèces', ?, ?, ?, "
                                    "?, ?)"),
                     {utc, total, total - carte, type, carte, profit, user_id, statut})
            .lastrowid;
    }
    // The subtotal is derived, so a negative quantity gives a negative amount: -1 at 200 stores
    // -200, which is how the refunds take back both units and turnover in the best sellers.
    void line(qint64 vente, qint64 med_id, int q, double pu)
    {
        db.execute(QStringLiteral("INSERT INTO details_vente (vente_id, medicament_id, quantite, prix_unitaire, "
                                  "sous_total) VALUES (?, ?, ?, ?, ?)"),
                   {vente, med_id, q, pu, q * pu});
    }
};

// The pharmacy every figure below is stated for.
void fill(Database& db)
{
    Seed s{db};
    const QString V = QStringLiteral("Validée"), P = QStringLiteral("En instance"), A = QStringLiteral("Annulée");
    const QString comptoir = QStringLiteral("Comptoir"), chiffa = QStringLiteral("Chiffa");
    // User 1 already exists in a fresh database; the update only gives it a name that the per-user
    // and recent-sales figures can be checked against.
    db.execute(QStringLiteral("UPDATE users SET full_name = 'Amine Admin' WHERE id = 1"));
    const qint64 admin = 1;
    const qint64 samia = s.user(QStringLiteral("samia"), QStringLiteral("Samia Belkacem"));

    // This product and p5 below share a name but not an id. The dashboard's top ten keeps them as
    // two rows, while the statistics page's best sellers add them into one.
    const qint64 p1 = s.med(QStringLiteral("Doliprane 1 g"), 50, 100, QStringLiteral("2027-01-01"));
    // Five units, expiring five days after TODAY: this product has to appear in both the expiry
    // and the low-stock alerts.
    const qint64 p2 = s.med(QStringLiteral("Amoxicilline 500"), 5, 200, QStringLiteral("2026-03-20"));
    s.med(QStringLiteral("Sérum"), 0, 50, QStringLiteral("2026-04-14"));  // exactly 30 days ahead
    s.med(QStringLiteral("Ancien"), -2, 10, QStringLiteral("2026-03-15")); // expires today
    const qint64 p5 = s.med(QStringLiteral("Doliprane 1 g"), 20, 100, QStringLiteral("2028-01-01")); // same name
    s.med(QStringLiteral("Lointain"), 100, 1, QStringLiteral("2026-04-15")); // 31 days ahead

    // One visit is tomorrow, one is far ahead and one is null. Only the first belongs in the
    // alerts, while the Clients card counts all three.
    db.execute(QStringLiteral("INSERT INTO clients (nom, date_prochaine_visite) VALUES ('Benali', '2026-03-16'), "
                              "('Kaci', '2026-05-01'), ('Sans visite', NULL)"));
    db.execute(QStringLiteral("INSERT INTO dettes (nom, prenom, montant_total, montant_restant, statut, date_dette) "
                              "VALUES ('Benali', 'Karim', 500, 300, 'En cours', '2026-03-10 10:00:00'), "
                              "('Zero', 'Zina', 100, 0, 'En cours', '2026-03-11 10:00:00'), "
                              "('Solde', 'Sami', 100, 0, 'Soldée', '2026-03-01 10:00:00')"));

    // Sales s1 to s6 share one local day but differ in type and status, so a filter that forgets
    // either one shifts the day's 5200. The pending 700 and the cancelled 900 carry card shares
    // too, which would likewise shift the Chiffa total.
    const qint64 s1 = s.sale(QStringLiteral("2026-03-15 08:30:00"), comptoir, V, 1000, 300, admin);
    s.line(s1, p1, 5, 200);
    const qint64 s2 = s.sale(QStringLiteral("2026-03-15 10:00:00"), chiffa, V, 2000, 500, samia, 1600);
    s.line(s2, p2, 4, 500);
    const qint64 s3 = s.sale(QStringLiteral("2026-03-15 11:00:00"), chiffa, P, 700, 100, samia, 560);
    s.line(s3, p1, 1, 700);
    const qint64 s4 = s.sale(QStringLiteral("2026-03-15 12:00:00"), chiffa, A, 900, 200, admin, 720);
    s.line(s4, p5, 3, 300);
    const qint64 s5 = s.sale(QStringLiteral("2026-03-15 13:00:00"), QStringLiteral("Retour"), V, -200, -60, admin);
    s.line(s5, p1, -1, 200);
    const qint64 s6 = s.sale(QStringLiteral("2026-03-15 14:00:00"), QStringLiteral("Mixte"), V, 1500, 400, samia, 1000);
    s.line(s6, p5, 3, 500);
    s.sale(QStringLiteral("2026-03-15 15:00:00"), comptoir, V, 800, 250, admin); // debt deposit, no lines
    s.sale(QStringLiteral("2026-03-14 23:30:00"), comptoir, V, 100, 20, admin);  // local 00:30 today
    // This sale is one hour of UTC earlier than the one above and lands on the other side of local
    // midnight: 22:30 UTC is 23:30 on the 14th, 23:30 UTC is 00:30 on the 15th.
    const qint64 s9 = s.sale(QStringLiteral("2026-03-14 22:30:00"), comptoir, V, 400, 100, samia); // local yesterday
    s.line(s9, p1, 2, 200);
    // This sale and the next three sit on the edges of the two 30-day comparison periods. The
    // current one runs from today-29 to today and the previous one from today-59 to today-30, so
    // an off-by-one at any edge moves an amount from one total to another.
    const qint64 s10 = s.sale(QStringLiteral("2026-02-14 10:00:00"), chiffa, V, 600, 150, admin, 480); // today-29
    s.line(s10, p2, 1, 600);
    s.sale(QStringLiteral("2026-02-13 10:00:00"), comptoir, V, 1000, 200, admin); // today-30: previous period
    s.sale(QStringLiteral("2026-01-15 10:00:00"), comptoir, V, 500, 100, admin);  // today-59
    s.sale(QStringLiteral("2026-01-14 10:00:00"), comptoir, V, 5000, 900, admin); // today-60: neither period
    // Pending and inside the current 30 days, so counting it by mistake would raise the period's
    // 6200 to 9200.
    s.sale(QStringLiteral("2026-02-20 10:00:00"), chiffa, P, 3000, 600, admin, 2400);

    // Rejections still waiting or deposited again are outstanding, 150 + 50 = 200. The recovered
    // one is given the conspicuous amount 999 so that including it cannot go unnoticed.
    db.execute(QStringLiteral("INSERT INTO rejets_chifa (vente_id, montant_rejete, date_rejet, statut) VALUES "
                              "(?, 150, '2026-03-12', 'En attente'), (?, 50, '2026-03-12', 'Re-déposé'), "
                              "(?, 999, '2026-03-12', 'Recouvré')"),
               {s2, s6, s10});
}

QString join_pairs(const QList<QPair<QString, double>>& list)
{
    // Numbers use Qt's default format of six significant digits, so 400.0 is written as 400. A
    // value of a million or more would come out in exponent form.
    QStringList parts;
    for (const auto& p : list)
        parts.append(p.first + u' ' + QString::number(p.second));
    return parts.join(u'|');
}

QString table_rows(const QTableWidget* t, const QList<int>& columns)
{
    // A cell without an item becomes an empty string instead of being skipped, so the remaining
    // columns keep their places and a missing item shows up as a difference.
    QStringList rows;
    for (int r = 0; r < t->rowCount(); ++r) {
        QStringList cells;
        for (int c : columns)
            cells.append(t->item(r, c) ? t->item(r, c)->text() : QString());
        rows.append(cells.join(u' '));
    }
    return rows.join(u'|');
}

bool wait_slow_figures(DashboardPage& page)
{
    // The pending state is read before the spy is made: if the figures have already arrived the
    // signal will not come again, and waiting for it would run into the ten-second limit and fail.
    if (!page.slow_figures_pending())
        return true;
    QSignalSpy ready(&page, &DashboardPage::slow_figures_ready);
    return ready.wait(10000);
}

// Lets a worker of the statistics page finish and its figures be shown.
bool wait_stats(const StatsPage& page)
{
    // Events have to be processed while waiting, because the worker's figures reach the page
    // through this thread's event loop; a plain sleep would never see computing() turn false.
    // After ten seconds the wait gives up, and the result tells the caller which of the two
    // happened.
    QElapsedTimer t;
    t.start();
    while (page.computing() && t.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return !page.computing();
}

// Sales over five years, read by the statistics page in many parts: the same product and seller in
// several parts, two sales either side of a part's first local midnight, the period's first and
// last local days, a refund, a cancelled sale and sales just outside.
void fill_years(Database& db)
{
    Seed s{db};
    const QString V = QStringLiteral("Validée"), comptoir = QStringLiteral("Comptoir");
    db.execute(QStringLiteral("UPDATE users SET full_name = 'Amine Admin' WHERE id = 1"));
    const qint64 admin = 1;
    const qint64 samia = s.user(QStringLiteral("samia"), QStringLiteral("Samia Belkacem"));
    const qint64 p1 = s.med(QStringLiteral("Doliprane 1 g"), 50, 50, QStringLiteral("2030-01-01"));
    const qint64 p2 = s.med(QStringLiteral("Amoxicilline 500"), 50, 50, QStringLiteral("2030-01-01"));
    // From 2021-03-16 the second part starts at local 2021-04-16 00:00, 23:00 UTC the day before.
    s.line(s.sale(QStringLiteral("2021-03-16 09:00:00"), comptoir, V, 100, 10, admin), p1, 1, 100);
    // One second before the second part begins, with the next sale exactly on its first instant. A
    // boundary that overlapped would count one of them twice, and one with a gap would lose it.
    s.line(s.sale(QStringLiteral("2021-04-15 22:59:59"), comptoir, V, 200, 20, samia), p1, 2, 100);
    s.line(s.sale(QStringLiteral("2021-04-15 23:00:00"), comptoir, V, 300, 30, samia), p2, 3, 100);
    // One sale with two lines. The best sellers split its 400 into 200 for each product, while the
    // summary and the seller's row must count it as a single sale.
    const qint64 mid = s.sale(QStringLiteral("2023-07-01 10:00:00"), comptoir, V, 400, 40, admin);
    s.line(mid, p2, 1, 200);
    s.line(mid, p1, 1, 200);
    // A large cancelled sale in the middle of the period: if the status filter were lost, nine
    // more units and 900 DA would show at once.
    s.line(s.sale(QStringLiteral("2022-05-05 10:00:00"), comptoir, QStringLiteral("Annulée"), 900, 90, admin), p1, 9,
           100);
    s.line(s.sale(QStringLiteral("2024-01-10 10:00:00"), QStringLiteral("Retour"), V, -100, -10, admin), p1, -1, 100);
    s.line(s.sale(QStringLiteral("2026-03-15 22:30:00"), comptoir, V, 1000, 100, admin), p1, 5, 200); // local 23:30
    s.line(s.sale(QStringLiteral("2026-03-15 23:30:00"), comptoir, V, 5000, 500, admin), p1, 50, 100); // local 16th
    s.line(s.sale(QStringLiteral("2021-03-15 22:59:00"), comptoir, V, 7000, 700, samia), p2, 70, 100); // local 15th
}

// The figures of the statistics page: best sellers, per user, and the summary's count and turnover.
QString stats_shown(const StatsPage& page)
{
    // Only the count and turnover lines are taken from the summary. The dates in its heading and
    // the profit lines stay out, so the expected strings below remain short.
    const QStringList summary = page.summary_view()->toPlainText().split(u'\n');
    return table_rows(page.best_table(), {0, 1, 2}) + QStringLiteral(" / ") +
           table_rows(page.users_table(), {0, 1, 2, 3}) + QStringLiteral(" / ") +
           summary.filter(QStringLiteral("Nombre de ventes")).join(QString()) + u' ' +
           summary.filter(QStringLiteral("Chiffre d'affaires")).join(QString());
}

// Wraps the page's reading: the first call waits until released, then reads its whole period
// whatever the page answers, as a worker whose figures arrive after it was superseded.
struct LateFirstRequest {
    // Starts with no permits, so the first call blocks in acquire() until the test releases it.
    // The counters beside it are atomic because a worker writes them while the test thread reads
    // them.
    QSemaphore release;
    std::atomic<int> calls{0};
    std::atomic<int> told_to_stop{-1}; // what the first call's progress answered once released
    std::atomic<bool> first_done{false};

    StatsPage::FiguresSource source()
    {
        // The function captures this, so the struct must outlive the page and any worker still
        // running it.
        return [this](Database& db, const period::Period& p, const stats::Progress& progress) {
            // The post-increment lets exactly one call through to the waiting branch, even when
            // two workers arrive together. Later calls read normally and honour the page's
            // progress answer.
            if (calls++ != 0)
                return stats::figures(db, p, progress);
            release.acquire();
            // A false answer from progress means stop. It is asked once after the release, by
            // which time the page has dropped the request, and is recorded as 1 for stop or 0 for
            // carry on.
            told_to_stop = progress(0, 1) ? 0 : 1;
            // Called without the progress callback, so the reading cannot be cut short and a full
            // set of outdated figures is delivered for the page to discard.
            auto f = stats::figures(db, p);
            first_done = true;
            return f;
        };
    }
};

// Doliprane sells 1 + 2 + 1 - 1 + 5 = 8 units for 100 + 200 + 200 - 100 + 1000 = 1400. The admin's
// four sales include the refund: 100 + 400 - 100 + 1000 = 1400.
const QString FIVE_YEARS = QStringLiteral(
    "Doliprane 1 g 8 1400.00|Amoxicilline 500 4 500.00 / Amine Admin 4 1400.00 140.00|Samia Belkacem 2 500.00 50.00 / "
    "• Nombre de ventes: 6 • Chiffre d'affaires: 1900.00 DA");
// The first year holds the three sales of 2021. Both products sold 3 units, so the name decides
// and Amoxicilline comes first; the sellers are in order of turnover, 500 before 100.
const QString FIRST_YEAR = QStringLiteral(
    "Amoxicilline 500 3 300.00|Doliprane 1 g 3 300.00 / Samia Belkacem 2 500.00 50.00|Amine Admin 1 100.00 10.00 / "
    "• Nombre de ventes: 3 • Chiffre d'affaires: 600.00 DA");
// The single two-line sale of 1 July 2023. It is the state put on screen before a long reading
// starts, and so what must remain when that reading is dropped.
const QString ONE_DAY = QStringLiteral(
    "Amoxicilline 500 1 200.00|Doliprane 1 g 1 200.00 / Amine Admin 1 400.00 40.00 / • Nombre de ventes: 1 • "
    "Chiffre d'affaires: 400.00 DA");

// Every figure the two pages show for a database, by name.
QHash<QString, QString> shown_figures(Database& db, SettingsManager& settings)
{
    // An empty hash is returned when the slow figures do not arrive in time, which initTestCase
    // turns into a failure of the whole class.
    QHash<QString, QString> f;
    DashboardPage page({&db, &settings, {}});
    page.refresh();
    if (!wait_slow_figures(page))
        return f;
    for (DashboardCard* c : page.cards())
        f.insert(c->title().section(u' ', 1), c->value()); // the title follows the icon
    // isHidden() is used because the page itself is never shown here: isVisible() would be false
    // for both banners whatever the page decided, while isHidden() reflects the banner's own
    // state.
    f.insert(QStringLiteral("debts banner"), page.debts_banner()->isHidden() ? QStringLiteral("hidden")
                                                                             : page.debts_total()->text());
    f.insert(QStringLiteral("rejections banner"), page.rejets_banner()->isHidden() ? QStringLiteral("hidden")
                                                                                   : page.rejets_figure()->text());
    // Keyed by position, in the order turnover, profit, number of sales and average sale, as the
    // expected rows show. Each holds the current value, the previous one and the badge.
    for (KPICompareCard* k : page.comparisons())
        f.insert(QStringLiteral("compare ") + QString::number(page.comparisons().indexOf(k)),
                 QString::number(k->current()) + u'|' + QString::number(k->previous()) + u'|' + k->badge_text());
    f.insert(QStringLiteral("week bars"), join_pairs(page.week_bars()->data()));
    QList<QPair<QString, double>> mix;
    for (const auto& s : page.donut()->data())
        mix.append({s.label, s.value});
    f.insert(QStringLiteral("donut"), join_pairs(mix));
    QStringList month;
    for (double v : page.sparkline()->data())
        month.append(QString::number(v));
    f.insert(QStringLiteral("sparkline"), month.join(u','));
    f.insert(QStringLiteral("top ten"), join_pairs(page.top_ten()->data()));
    QStringList heat;
    for (auto it = page.heatmap()->data().cbegin(); it != page.heatmap()->data().cend(); ++it)
        heat.append(QStringLiteral("%1,%2,%3").arg(it.key().first).arg(it.key().second).arg(it.value()));
    f.insert(QStringLiteral("heat map"), heat.join(u'|'));
    f.insert(QStringLiteral("alerts"), page.alerts()->text());
    f.insert(QStringLiteral("recent sales"), table_rows(page.recent(), {0, 1, 2, 5, 6}));
    QStringList status_colours;
    for (int r = 0; r < page.recent()->rowCount(); ++r) {
        // A brush without a style means the page set no colour on the cell. Its color() would
        // still return a value, so the style is tested first.
        const QBrush b = page.recent()->item(r, 6)->foreground();
        status_colours.append(b.style() == Qt::NoBrush ? QStringLiteral("plain") : b.color().name());
    }
    f.insert(QStringLiteral("recent status colours"), status_colours.join(u'|'));

    StatsPage stats_page({&db, &settings, admin_user(db)});
    stats_page.from_edit()->setDate(QDate(2026, 3, 1));
    stats_page.to_edit()->setDate(TODAY);
    // The tables are read straight after this call, without wait_stats, because a period this
    // short is computed before refresh() returns. A longer one would go to a worker and leave the
    // tables unfilled at this point.
    stats_page.refresh();
    f.insert(QStringLiteral("best sellers"), table_rows(stats_page.best_table(), {0, 1, 2}));
    f.insert(QStringLiteral("per user"), table_rows(stats_page.users_table(), {0, 1, 2, 3}));
    f.insert(QStringLiteral("summary"), stats_page.summary_view()->toPlainText().replace(u'\n', u'|'));
    const auto period = period::make(QDate(2026, 3, 1), TODAY);
    f.insert(QStringLiteral("report"),
             stats::report_text(QStringLiteral("Pharmacie Test"), stats::summary(db, period), stats::pharmacy(db), period)
                 .split(u'\n')
                 .mid(6, 10)
                 .join(u'|'));
    return f;
}

} // namespace

// The database filled in initTestCase is shared by the cases that mostly read it; those needing
// other data or a broken folder make their own TempHome and database. Some shared state does
// change along the way: the export cases add journal rows and report_box stores a pharmacy name,
// so checks on the journal compare with an earlier count or take the latest row.
class TestFigures : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    // Runs before each data row as well as each test, so a count of one shown message refers to
    // that row alone.
    void init() { prompter::clear(); }

    void fixture_pharmacy_data();
    void fixture_pharmacy();
    void empty_database();
    void dashboard_period_edges();
    void stats_dates_wait_for_refresh();
    void stats_long_period_data();
    void stats_long_period();
    void best_sellers_match_the_grouped_query_data();
    void best_sellers_match_the_grouped_query();
    void stats_late_figures_dropped_data();
    void stats_late_figures_dropped();
    void stats_refuses_bad_periods_data();
    void stats_refuses_bad_periods();
    void stats_exports_and_journals_data();
    void stats_exports_and_journals();
    void stats_export_failure_journals_nothing();
    void report_box();
    void arabic_texts();
    void dashboard_is_the_first_page_data();
    void dashboard_is_the_first_page();

private:
    // Members are destroyed in reverse order, so the settings go before the database they refer
    // to, and the database is closed before its home folder is removed.
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<Database> m_db;
    std::unique_ptr<SettingsManager> m_settings;
    // All figures are gathered once in initTestCase; the rows of fixture_pharmacy only look them
    // up, so each wrong figure is reported by name without building the pages again.
    QHash<QString, QString> m_figures;
};

void TestFigures::initTestCase()
{
    prompter::set_non_interactive(true);
    // Set before any page exists, since the pages take their periods from it.
    dates::set_local_today_override(TODAY);
    m_home = std::make_unique<TempHome>();
    m_db = fresh_database(*m_home);
    fill(*m_db);
    m_settings = std::make_unique<SettingsManager>(*m_db);
    m_figures = shown_figures(*m_db, *m_settings);
    // A failure here makes Qt Test skip the remaining tests, which would otherwise each fail for
    // the same reason.
    QVERIFY(!m_figures.isEmpty());
}

void TestFigures::cleanupTestCase()
{
    dates::set_local_today_override(QDate());
}

void TestFigures::fixture_pharmacy_data()
{
    QTest::addColumn<QString>("figure");
    QTest::addColumn<QString>("shown");
    // The figure's name serves both as the row's label in the test output and as the key into
    // m_figures, so it must match the key made in shown_figures exactly.
    const auto row = [](const char* figure, const QString& shown) {
        QTest::newRow(figure) << QString::fromUtf8(figure) << shown;
    };
    // Today (local 15 March): S1 1000, S2 2000, refund -200, mixed 1500, debt deposit 800 and the sale
    // stored at 23:30 UTC the day before (local 00:30) 100; pending and cancelled left out.
    row("Ventes du Jour", QStringLiteral("5200.00 DA"));
    // 300 + 500 - 60 + 400 + 250 + 20: the refund takes its profit back as well.
    row("Profit du Jour", QStringLiteral("1410.00 DA"));
    // The refund and the debt deposit each count as one sale.
    row("Nb. Ventes Jour", QStringLiteral("6"));
    // Every validated sale ever: today's 5200 + 400 + 600 + 1000 + 500 + 5000.
    row("Chiffre d'Affaires Total", QStringLiteral("12700.00 DA"));
    // Card shares of validated sales over all dates, mixed ones included: 1600 + 1000 + 480. The
    // pending 560 and 2400 and the cancelled 720 are left out.
    row("Total Chiffa (CNAS)", QStringLiteral("3080.00 DA"));
    row("Produits en Stock", QStringLiteral("4"));  // quantities above 0
    row("Stock Faible", QStringLiteral("2"));       // 0 ≤ quantity < 10: the 5 and the 0, not the -2
    row("Clients", QStringLiteral("3"));
    row("debts banner", QStringLiteral("300.00 DA")); // a debt at 0 still "En cours" counts too
    row("rejections banner", QStringLiteral("2 rejet(s) — 200.00 DA"));
    // 30 days to today against the 30 before: 6200 / 1660 / 8 sales / 775 against 1500 / 300 / 2 / 750.
    row("compare 0", QStringLiteral("6200|1500|↗ 313.3% vs période préc."));
    row("compare 1", QStringLiteral("1660|300|↗ 453.3% vs période préc."));
    row("compare 2", QStringLiteral("8|2|↗ 300.0% vs période préc."));
    // Average sale: 6200 / 8 = 775 against 1500 / 2 = 750, and 25 / 750 is 3.3%.
    row("compare 3", QStringLiteral("775|750|↗ 3.3% vs période préc."));
    row("week bars", QStringLiteral("Lun 0|Mar 0|Mer 0|Jeu 0|Ven 0|Sam 400|Dim 5200"));
    // Today's sales only, as yesterday's 400 is absent from Comptoir: 1000 + 800 + 100 = 1900. The
    // refund type totals -200 but is shown as 0, since a slice cannot be negative.
    row("donut", QStringLiteral("Chiffa 2000|Comptoir 1900|Mixte 1500|Retour 0"));
    // One point per day from today-29 to today, days without sales included; the 600 of 14
    // February is the first of the thirty.
    row("sparkline", QStringLiteral("600,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,400,5200"));
    // Amounts over the 30 days, grouped by product id: Amoxicilline 2000 + 600, then p5 with 1500
    // and p1 with 1000 - 200 + 400 = 1200.
    row("top ten", QStringLiteral("Amoxicilline 500 2600|Doliprane 1 g 1500|Doliprane 1 g 1200"));
    // Weekday 5 = Saturday, 6 = Sunday; local hours.
    row("heat map", QStringLiteral("5,11,600|5,23,400|6,0,100|6,9,1000|6,11,2000|6,14,-200|6,15,1500|6,16,800"));
    // The 30 days include both ends: the product expiring today and the one on 14 April are
    // listed, the one on 15 April is not. The product at -2 appears under expiry but not under low
    // stock, in line with the Stock Faible card.
    row("alerts", QStringLiteral("<b>⚠ ALERTE PÉREMPTION (dans 30 jours) :</b><br>Ancien (2026-03-15), "
                                 "Amoxicilline 500 (2026-03-20), Sérum (2026-04-14)<br><br>"
                                 "<b>STOCK FAIBLE (seuil : 10) :</b><br>Sérum (0), Amoxicilline 500 (5)<br><br>"
                                 "<b>VISITES PATIENTS À VENIR :</b><br>Benali (2026-03-16)"));
    // Today's sales by local day, newest first and in UTC+1. Unlike the totals, this table keeps
    // the pending and cancelled sales, hence eight rows against six counted sales.
    row("recent sales", QStringLiteral("16:00 800.00 Comptoir Amine Admin Validée|15:00 1500.00 Mixte Samia Belkacem "
                                       "Validée|14:00 -200.00 Retour Amine Admin Validée|13:00 900.00 Chiffa Amine "
                                       "Admin Annulée|12:00 700.00 Chiffa Samia Belkacem En instance|11:00 2000.00 "
                                       "Chiffa Samia Belkacem Validée|09:30 1000.00 Comptoir Amine Admin Validée|"
                                       "00:30 100.00 Comptoir Amine Admin Validée"));
    // Statuses other than "Validée" stand out in the warning colour.
    row("recent status colours", QStringLiteral("plain|plain|plain|%1|%1|plain|plain|plain").arg(config::color(QStringLiteral("warning"))));
    // 1 to 15 March: today's six and the 400 of the 14th.
    row("best sellers", QStringLiteral("Doliprane 1 g 9 2700.00|Amoxicilline 500 4 2000.00"));
    // Samia has 2000 + 1500 + 400, the last being yesterday's. The admin has 1000 - 200 + 800 +
    // 100 over four sales, yet comes second because the order follows turnover.
    row("per user", QStringLiteral("Samia Belkacem 3 3900.00 1000.00|Amine Admin 4 1700.00 510.00"));
    row("summary", QStringLiteral("📊 Résumé (2026-03-01 → 2026-03-15)||• Nombre de ventes: 7|• Chiffre d'affaires: "
                                  "5600.00 DA|• Profit total: 1510.00 DA|• Marge moyenne: 27.0%"));
    // The report counts stock differently from the dashboard: all 6 products, and 3 low ones
    // because the -2 is included, while only the one at exactly 0 is out of stock. The value is
    // quantity times purchase price, 5000 + 1000 + 0 - 20 + 2000 + 100 = 8080, so the negative
    // stock lowers it.
    row("report", QStringLiteral("  • Nombre de ventes: 7|  • CA total: 5600.00 DA|  • Profit total: 1510.00 DA||📦 STOCK|"
                                 "  • Produits en stock: 6|  • Stock faible: 3|  • Rupture: 1|"
                                 "  • Valeur du stock: 8080.00 DA|"));
}

void TestFigures::fixture_pharmacy()
{
    QFETCH(QString, figure);
    QFETCH(QString, shown);
    // Checked first because value() gives an empty string for an unknown key, which would hide a
    // misspelt or missing figure behind an ordinary mismatch.
    QVERIFY2(m_figures.contains(figure), qPrintable(figure));
    QCOMPARE(m_figures.value(figure), shown);
}

void TestFigures::empty_database()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    DashboardPage page({db.get(), &settings, {}});
    page.refresh();
    QVERIFY(wait_slow_figures(page));
    // In card order. Amounts must show as 0.00 DA and counts as 0, although a sum over no rows is
    // null in SQL.
    const QStringList values = {QStringLiteral("0.00 DA"), QStringLiteral("0.00 DA"), QStringLiteral("0"),
                                QStringLiteral("0.00 DA"), QStringLiteral("0"),       QStringLiteral("0"),
                                QStringLiteral("0"),       QStringLiteral("0.00 DA")};
    for (int i = 0; i < 8; ++i)
        QCOMPARE(page.cards().at(i)->value(), values.at(i));
    QVERIFY(page.debts_banner()->isHidden());
    QVERIFY(page.rejets_banner()->isHidden());
    QCOMPARE(page.alerts()->text(), QStringLiteral("Aucune alerte."));
    QCOMPARE(join_pairs(page.week_bars()->data()), QStringLiteral("Lun 0|Mar 0|Mer 0|Jeu 0|Ven 0|Sam 0|Dim 0"));
    // The month keeps its thirty points even without sales, whereas the donut, top ten and heat
    // map have no entries at all.
    QCOMPARE(page.sparkline()->data(), QList<double>(30, 0.0));
    QVERIFY(page.donut()->data().isEmpty());
    // With a previous period of 0 there is nothing to take a percentage of, so the badge stays
    // empty.
    for (KPICompareCard* k : page.comparisons())
        QCOMPARE(k->badge_text(), QString());
    QVERIFY(page.top_ten()->data().isEmpty());
    QVERIFY(page.heatmap()->data().isEmpty());
    QCOMPARE(page.recent()->rowCount(), 0);
}

void TestFigures::dashboard_period_edges()
{
    // The comparison periods move with today: on the 16th the sale of 14 February (then today-30)
    // belongs to the previous period, and the refund no longer counts for the day.
    dates::set_local_today_override(TODAY.addDays(1));
    DashboardPage page({m_db.get(), m_settings.get(), {}});
    page.refresh();
    QVERIFY(wait_slow_figures(page));
    // Put back before the comparisons, because a failing QCOMPARE returns from the function at
    // once and the following tests would then run on the 16th.
    dates::set_local_today_override(TODAY);
    QCOMPARE(page.cards().at(0)->value(), QStringLiteral("0.00 DA"));
    // The all-time turnover has no period, so it must not move with the day.
    QCOMPARE(page.cards().at(3)->value(), QStringLiteral("12700.00 DA"));
    // The current period now starts on 15 February, so it loses the 600 of the 14th: 6200 - 600.
    QCOMPARE(page.comparisons().at(0)->current(), 5600.0);
    QCOMPARE(page.comparisons().at(0)->previous(), 1600.0); // 600 + 1000, the 500 of 15 January left
    QCOMPARE(page.recent()->rowCount(), 0);
}

void TestFigures::stats_dates_wait_for_refresh()
{
    StatsPage page({m_db.get(), m_settings.get(), admin_user(*m_db)});
    page.from_edit()->setDate(QDate(2026, 3, 14));
    page.to_edit()->setDate(QDate(2026, 3, 14));
    page.refresh();
    // On the local 14th there is a single sale, at 22:30 UTC. The one stored at 23:30 UTC carries
    // the same date but belongs to the 15th.
    QCOMPARE(table_rows(page.users_table(), {0, 1}), QStringLiteral("Samia Belkacem 1"));
    page.from_edit()->setDate(QDate(2026, 1, 1));
    // The table must still show the old period after the date has changed: editing a date alone
    // reads nothing.
    QCOMPARE(table_rows(page.users_table(), {0, 1}), QStringLiteral("Samia Belkacem 1"));
    QTest::mouseClick(page.findChild<QAbstractButton*>(QStringLiteral("stats_refresh")), Qt::LeftButton);
    QVERIFY(wait_stats(page));
    // From 1 January to 14 March the admin has the validated sales of 14 and 15 January and of 13
    // and 14 February; the pending one of 20 February is not counted.
    QCOMPARE(table_rows(page.users_table(), {0, 1}), QStringLiteral("Amine Admin 4|Samia Belkacem 1"));
}

void TestFigures::stats_long_period_data()
{
    QTest::addColumn<QDate>("from");
    QTest::addColumn<QDate>("to");
    QTest::addColumn<bool>("on_worker");
    QTest::addColumn<QString>("shown");
    QTest::newRow("five years") << QDate(2021, 3, 16) << QDate(2026, 3, 15) << true << FIVE_YEARS;
    // Starts exactly at the sale stored at 23:00 UTC the day before, which must be included, and
    // one second after the sale that must not. Doliprane nets 1 - 1 = 0 units but 200 - 100 = 100
    // DA, and still keeps its row.
    QTest::newRow("from a part's first midnight")
        << QDate(2021, 4, 16) << QDate(2024, 12, 31) << true
        << QStringLiteral("Amoxicilline 500 4 500.00|Doliprane 1 g 0 100.00 / Amine Admin 2 300.00 30.00|Samia "
                          "Belkacem 1 300.00 30.00 / • Nombre de ventes: 3 • Chiffre d'affaires: 600.00 DA");
    QTest::newRow("first year") << QDate(2021, 3, 16) << QDate(2022, 3, 15) << true << FIRST_YEAR;
    // Ends on 15 April, so the sale at 23:59:59 local time is in and the one at midnight is out. A
    // month is short enough to be computed without a worker.
    QTest::newRow("a month, at once") << QDate(2021, 3, 16) << QDate(2021, 4, 15) << false
                                      << QStringLiteral("Doliprane 1 g 3 300.00 / Samia Belkacem 1 200.00 20.00|Amine "
                                                        "Admin 1 100.00 10.00 / • Nombre de ventes: 2 • Chiffre "
                                                        "d'affaires: 300.00 DA");
}

void TestFigures::stats_long_period()
{
    QFETCH(QDate, from);
    QFETCH(QDate, to);
    QFETCH(bool, on_worker);
    QFETCH(QString, shown);
    TempHome home;
    auto db = fresh_database(home);
    fill_years(*db);
    SettingsManager settings(*db);
    StatsPage page({db.get(), &settings, admin_user(*db)});
    page.from_edit()->setDate(from);
    page.to_edit()->setDate(to);
    QTest::mouseClick(page.findChild<QAbstractButton*>(QStringLiteral("stats_refresh")), Qt::LeftButton);
    // Read straight after the click and before any event is processed, so a worker cannot yet have
    // delivered: the flag shows which way the page chose to compute.
    QCOMPARE(page.computing(), on_worker);
    QVERIFY(wait_stats(page));
    QVERIFY(prompter::shown().isEmpty());
    QCOMPARE(stats_shown(page), shown);
    QVERIFY(page.progress_bar()->isHidden());
    // The parts add up to what one reading of the whole period gives.
    const period::Period p = period::make(from, to);
    // Called without a progress callback, so nothing can ask it to stop; an empty result would
    // therefore be a failure.
    const auto parts = stats::figures(*db, p);
    QVERIFY(parts);
    const stats::PeriodSales whole = stats::sales(*db, p);
    QCOMPARE(parts->sales.summary.total, whole.summary.total);
    QCOMPARE(parts->sales.users.size(), whole.users.size());
    QCOMPARE(parts->best.size(), stats::best_sellers(*db, p).size());
}

// Best sellers of a period as one grouped query states them, each row "name quantity amount".
QStringList grouped_best_sellers(Database& db, const period::Period& p, int limit)
{
    QStringList out;
    // The period is half-open in UTC, from utc_from() included to utc_until() excluded. The inner
    // join on medicaments leaves out lines whose product no longer exists, and grouping by name
    // merges products that share one.
    const Rows rows = db.fetchall(
        QStringLiteral("SELECT m.nom, SUM(d.quantite), SUM(d.sous_total) FROM ventes v "
                       "JOIN details_vente d ON d.vente_id = v.id JOIN medicaments m ON m.id = d.medicament_id "
                       "WHERE v.date_vente >= ? AND v.date_vente < ? AND v.statut = 'Validée' "
                       "GROUP BY m.nom ORDER BY SUM(d.quantite) DESC, m.nom LIMIT ?"),
        {p.utc_from(), p.utc_until(), limit});
    for (const Row& r : rows)
        out << r.value(0).toString() + u' ' + r.value(1).toString() + u' ' + QString::number(r.value(2).toDouble(), 'f', 2);
    return out;
}

void TestFigures::best_sellers_match_the_grouped_query_data()
{
    QTest::addColumn<int>("limit");
    QTest::newRow("none") << 0;
    QTest::newRow("one") << 1;
    // Citrate leads with 5, then Aspirine, Doliprane, vitamine C and Éfferalgan tie at 3. A limit
    // of 4 keeps three of those four, so both sides must break the tie in the same way.
    QTest::newRow("cut inside a tie") << 4;
    QTest::newRow("the page's fifteen") << 15;
    QTest::newRow("more than sold") << 100;
}

void TestFigures::best_sellers_match_the_grouped_query()
{
    QFETCH(int, limit);
    TempHome home;
    auto db = fresh_database(home);
    Seed s{*db};
    const QString V = QStringLiteral("Validée");
    const QString comptoir = QStringLiteral("Comptoir");
    // Names given out of id order: equal quantities are ordered by name, not by id; two products
    // share a name; accented and lower-case names sort after the plain capitals.
    QList<qint64> meds;
    for (const char* nom : {"Zinc", "Aspirine", "Éfferalgan", "Doliprane", "Aspirine", "vitamine C", "Biafine",
                            "Citrate", "Ancien produit"})
        meds << s.med(QString::fromUtf8(nom), 10, 10, QStringLiteral("2030-01-01"));
    // The sale's own total and profit are 0 because the best sellers are summed from the lines
    // alone.
    const qint64 in_period = s.sale(QStringLiteral("2026-03-10 10:00:00"), comptoir, V, 0, 0, 1);
    // Runs parallel to the list of names. The two Aspirine entries, 2 and 1, add up to 3 and join
    // the tie; Zinc starts at 3 and drops to 2 through the refund below.
    const int quantities[] = {3, 2, 3, 3, 1, 3, 2, 5, 4};
    for (int i = 0; i < meds.size(); ++i)
        s.line(in_period, meds.at(i), quantities[i], 10.1 * (i + 1));
    // A refund line, lines of products that are gone (as an older program could leave them), and
    // sales the period leaves out (pending, and a day after it).
    s.line(s.sale(QStringLiteral("2026-03-11 10:00:00"), QStringLiteral("Retour"), V, 0, 0, 1), meds.at(0), -1, 10.1);
    sqlite3_exec(db->conn(), "PRAGMA foreign_keys = OFF", nullptr, nullptr, nullptr);
    s.line(in_period, 999999, 50, 1);
    // Removes the product sold four times. It would have ranked second, and its line stays behind
    // without a product.
    db->execute(QStringLiteral("DELETE FROM medicaments WHERE id = ?"), {meds.last()});
    sqlite3_exec(db->conn(), "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    s.line(s.sale(QStringLiteral("2026-03-12 10:00:00"), comptoir, QStringLiteral("En instance"), 0, 0, 1), meds.at(1),
           30, 1);
    // This sale and the pending one above would each add 30 units to Aspirine and put it first, so
    // letting either in is plain to see.
    s.line(s.sale(QStringLiteral("2026-03-16 10:00:00"), comptoir, V, 0, 0, 1), meds.at(1), 30, 1);

    const period::Period p = period::make(QDate(2026, 3, 1), QDate(2026, 3, 15));
    QStringList shown;
    for (const stats::BestSeller& b : stats::best_sellers(*db, p, limit))
        shown << b.nom + u' ' + QString::number(b.quantite) + u' ' + QString::number(b.ca, 'f', 2);
    const QStringList expected = grouped_best_sellers(*db, p, limit);
    QCOMPARE(shown, expected);
    if (limit >= 15)
        QCOMPARE(expected.size(), 7); // the shared name is one row, the removed product none
    // The reading in parts has to apply the limit after merging its parts; here it must return as
    // many rows as the single query.
    const auto parts = stats::figures(*db, p, {}, limit);
    QVERIFY(parts);
    QCOMPARE(parts->best.size(), expected.size());
}

void TestFigures::stats_late_figures_dropped_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("shown");
    QTest::newRow("a newer refresh") << QStringLiteral("refresh") << FIRST_YEAR;
    QTest::newRow("the dates changed") << QStringLiteral("dates") << ONE_DAY;
    QTest::newRow("the page left") << QStringLiteral("hide") << ONE_DAY;
}

void TestFigures::stats_late_figures_dropped()
{
    QFETCH(QString, how);
    QFETCH(QString, shown);
    TempHome home;
    auto db = fresh_database(home);
    fill_years(*db);
    SettingsManager settings(*db);
    // Declared before the page, so it is destroyed after it: a worker still using the source must
    // not find this object gone.
    LateFirstRequest late;
    StatsPage page({db.get(), &settings, admin_user(*db)});
    // Declared after the page, so on an early return it runs first and frees the blocked worker
    // before the page is destroyed. After a normal run it adds a second permit that nobody takes.
    const auto unblock = qScopeGuard([&late] { late.release.release(); }); // a failed check never hangs
    // The page has to be on screen for the progress bar's isVisible() to become true, and for
    // hide() below to mean leaving it.
    page.show();
    page.from_edit()->setDate(QDate(2023, 7, 1));
    page.to_edit()->setDate(QDate(2023, 7, 1));
    page.refresh();
    QCOMPARE(stats_shown(page), ONE_DAY);

    // Installed only after the one-day refresh, so the first call it sees, the one that blocks, is
    // the five-year reading.
    page.set_figures_source(late.source());
    page.from_edit()->setDate(QDate(2021, 3, 16));
    page.to_edit()->setDate(QDate(2026, 3, 15));
    page.refresh();
    QVERIFY(page.computing());
    QTRY_VERIFY(page.progress_bar()->isVisible()); // the reading lasts: the page says so
    if (how == QLatin1String("refresh")) {
        page.to_edit()->setDate(QDate(2022, 3, 15));
        page.refresh();
        QVERIFY(page.computing());
        // The first worker is still blocked at this point, so this can succeed only if the newer
        // request runs without waiting for the older one.
        QVERIFY(wait_stats(page)); // the newer request's figures arrive first
        QCOMPARE(stats_shown(page), FIRST_YEAR);
    } else if (how == QLatin1String("dates")) {
        // No refresh follows: changing a date is enough to abandon the running request, and the
        // old figures stay on screen.
        page.to_edit()->setDate(QDate(2022, 3, 15));
    } else {
        page.hide();
    }
    // The abandoned worker is still blocked here, so computing() must follow the current request
    // and not the existence of a running thread.
    QVERIFY(!page.computing());
    QVERIFY(page.progress_bar()->isHidden());
    late.release.release();
    QTRY_VERIFY(late.first_done);
    // first_done is set before the source returns its result, so the figures are still on their
    // way when it turns true. Without this pause the final check could pass simply because they
    // had not arrived yet.
    QTest::qWait(100); // the stale figures reach the page's event loop
    QCOMPARE(late.told_to_stop.load(), 1);
    QCOMPARE(stats_shown(page), shown);
    QVERIFY(prompter::shown().isEmpty());
}

void TestFigures::stats_refuses_bad_periods_data()
{
    QTest::addColumn<QDate>("from");
    QTest::addColumn<QDate>("to");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("message");
    const QString order = QStringLiteral("La date de début doit être antérieure à la date de fin.");
    const QString length = QStringLiteral("La période ne peut pas dépasser 5 ans : choisissez des dates plus proches.");
    QTest::newRow("refresh, end before start") << QDate(2026, 3, 2) << QDate(2026, 3, 1)
                                               << QStringLiteral("stats_refresh") << order;
    QTest::newRow("summary export, end before start") << QDate(2026, 3, 2) << QDate(2026, 3, 1)
                                                      << QStringLiteral("stats_chifa_summary") << order;
    QTest::newRow("detail export, twenty years") << QDate(2006, 1, 1) << QDate(2025, 12, 31)
                                                 << QStringLiteral("stats_chifa_detail") << length;
    QTest::newRow("report, twenty years") << QDate(2006, 1, 1) << QDate(2025, 12, 31) << QStringLiteral("stats_report")
                                          << length;
}

void TestFigures::stats_refuses_bad_periods()
{
    QFETCH(QDate, from);
    QFETCH(QDate, to);
    QFETCH(QString, button);
    QFETCH(QString, message);
    StatsPage page({m_db.get(), m_settings.get(), admin_user(*m_db)});
    page.from_edit()->setDate(from);
    page.to_edit()->setDate(to);
    // Counted beforehand because the shared database may already hold journal rows; a refused
    // action must add none.
    const int journal_rows = m_db->scalar(QStringLiteral("SELECT COUNT(*) FROM activity_log")).toInt();
    QTest::mouseClick(page.findChild<QAbstractButton*>(button), Qt::LeftButton);
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(prompter::shown().first().title, QStringLiteral("Période invalide"));
    QCOMPARE(prompter::shown().first().text, message);
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT COUNT(*) FROM activity_log")).toInt(), journal_rows);
    const QString exports = QDir(config::data_dir()).filePath(QStringLiteral("exports"));
    // The pattern matches exports ending on the last day of the twenty-year rows, so a file
    // written before the period was refused would be found.
    QVERIFY(QDir(exports).entryList({QStringLiteral("*_au_2025-12-31.csv")}).isEmpty());
}

void TestFigures::stats_exports_and_journals_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("open");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("result");
    // Validated sales with a card share in the period: 2000 and 1500 make 3500, with shares of
    // 1600 + 1000 = 2600. The pending and cancelled Chiffa sales are not exported. In the detail
    // the same two sales have one line each, 4 x 500 and 3 x 500.
    QTest::newRow("summary, folder opened")
        << QStringLiteral("stats_chifa_summary") << true << QStringLiteral("summary")
        << QStringLiteral("2 vente(s) Chifa exportée(s).\nTotal CA: 3500.00 DA\nPart Chifa: 2600.00 DA");
    QTest::newRow("detail, folder left closed") << QStringLiteral("stats_chifa_detail") << false
                                                << QStringLiteral("detail")
                                                << QStringLiteral("2 ligne(s) Chifa exportée(s).\nTotal lignes: "
                                                                  "3500.00 DA");
}

void TestFigures::stats_exports_and_journals()
{
    QFETCH(QString, button);
    QFETCH(bool, open);
    QFETCH(QString, kind);
    QFETCH(QString, result);
    StatsPage page({m_db.get(), m_settings.get(), admin_user(*m_db)});
    QList<QUrl> opened;
    // Records the address in place of opening a file manager. The single message checked below
    // shows that returning false adds no error box.
    page.set_folder_opener([&](const QUrl& u) {
        opened.append(u);
        return false; // a failure to open is ignored
    });
    page.from_edit()->setDate(QDate(2026, 3, 1));
    page.to_edit()->setDate(TODAY);
    // Has to be set before the click, since the question about opening the folder is asked and
    // answered within it.
    prompter::set_next_answer(open);
    QTest::mouseClick(page.findChild<QAbstractButton*>(button), Qt::LeftButton);

    const QString path = chifa_export::default_out_path(kind, QStringLiteral("2026-03-01"), QStringLiteral("2026-03-15"));
    QVERIFY(QFile::exists(path));
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(prompter::shown().first().title, QStringLiteral("Bordereau CHIFA"));
    QCOMPARE(prompter::shown().first().text,
             QStringLiteral("Export terminé.\n\nFichier: ") + path + QStringLiteral("\n\n") + result +
                 QStringLiteral("\n\n⚠ Le format CNAS officiel peut varier — vérifiez avec un bordereau de référence "
                                "avant dépôt.\n\nOuvrir le dossier d'export ?"));
    QCOMPARE(opened, open ? QList<QUrl>{QUrl::fromLocalFile(QFileInfo(path).absolutePath())} : QList<QUrl>{});
    // The latest row is taken because the earlier data row has already journalled its own export
    // in the shared database.
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT details FROM activity_log WHERE action = 'EXPORT_CHIFA' "
                                         "ORDER BY id DESC LIMIT 1"))
                 .toString(),
             kind + QStringLiteral(" | 2026-03-01 → 2026-03-15 | ") + path);
}

// Uses a home of its own, since the blocked exports folder would break the export tests that share
// the main one.
void TestFigures::stats_export_failure_journals_nothing()
{
    TempHome home;
    auto db = fresh_database(home);
    fill(*db);
    SettingsManager settings(*db);
    // A file where the exports folder should be: the folder cannot be made.
    QFile blocker(QDir(config::data_dir()).filePath(QStringLiteral("exports")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    StatsPage page({db.get(), &settings, admin_user(*db)});
    prompter::set_next_answer(true);
    QTest::mouseClick(page.findChild<QAbstractButton*>(QStringLiteral("stats_chifa_summary")), Qt::LeftButton);
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(prompter::shown().first().title, QStringLiteral("Erreur export"));
    QVERIFY(prompter::shown().first().text.startsWith(QStringLiteral("Impossible de créer le dossier d'export")));
    QCOMPARE(journal(*db, QStringLiteral("EXPORT_CHIFA")), QString());
}

void TestFigures::report_box()
{
    store_settings(*m_db, {{QStringLiteral("pharmacy_name"), QStringLiteral("Pharmacie du Centre")}});
    // Created after the name is stored, so the page sees it whether settings are read at
    // construction or on demand.
    SettingsManager settings(*m_db);
    StatsPage page({m_db.get(), &settings, admin_user(*m_db)});
    page.from_edit()->setDate(QDate(2026, 3, 1));
    page.to_edit()->setDate(TODAY);
    QTest::mouseClick(page.findChild<QAbstractButton*>(QStringLiteral("stats_report")), Qt::LeftButton);
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(prompter::shown().first().title, QStringLiteral("Rapport Complet"));
    const QStringList lines = prompter::shown().first().text.split(u'\n');
    // The total is fixed first, so the positions read below exist and a line added to the report
    // is noticed here before the later checks shift.
    QCOMPARE(lines.size(), 20);
    QCOMPARE(lines.at(0), QString(50, u'='));
    QCOMPARE(lines.at(1), QStringLiteral("       📊 RAPPORT Pharmacie du Centre"));
    QCOMPARE(lines.at(3), QStringLiteral("📅 Période: 2026-03-01 → 2026-03-15"));
    QCOMPARE(lines.at(16), QStringLiteral("👥 CLIENTS: 3"));
    QCOMPARE(lines.at(18), QStringLiteral("💳 DETTES EN COURS: 300.00 DA"));
    QCOMPARE(lines.at(19), QString(50, u'='));
}

void TestFigures::arabic_texts()
{
    // Set before the pages are built, so that texts fixed in their constructors are looked up in
    // Arabic as well as those set by a refresh.
    i18n::set_language(QStringLiteral("ar"));
    // One character of the Arabic block is enough, so a label mixing a translated word with a
    // number or a product name passes.
    const auto arabic = [](const QString& s) {
        return std::any_of(s.cbegin(), s.cend(), [](QChar c) { return c.unicode() >= 0x0600 && c.unicode() <= 0x06FF; });
    };
    // Figures and amounts are not words to translate.
    const QRegularExpression figure(QStringLiteral("^[-0-9.,: …—]*( DA)?$"));
    DashboardPage dashboard({m_db.get(), m_settings.get(), {}});
    StatsPage stats_page({m_db.get(), m_settings.get(), admin_user(*m_db)});
    dashboard.refresh();
    QVERIFY(wait_slow_figures(dashboard));
    stats_page.refresh();
    QStringList untranslated;
    for (QWidget* page : {static_cast<QWidget*>(&dashboard), static_cast<QWidget*>(&stats_page)}) {
        QStringList texts;
        // Labels may hold rich text; converting it to plain text keeps tag names such as b or br
        // from being taken for untranslated words.
        for (auto* l : page->findChildren<QLabel*>())
            texts.append(QTextDocumentFragment::fromHtml(l->text()).toPlainText());
        for (auto* b : page->findChildren<QAbstractButton*>())
            texts.append(b->text());
        // Only the headers are examined. The cells hold data such as product and user names, which
        // stay as they were entered.
        for (auto* t : page->findChildren<QTableWidget*>())
            for (int c = 0; c < t->columnCount(); ++c)
                texts.append(t->horizontalHeaderItem(c)->text());
        for (const QString& t : texts)
            if (!t.trimmed().isEmpty() && !arabic(t) && !figure.match(t.trimmed()).hasMatch())
                untranslated.append(t);
    }
    // Restored before the check, because a failing QVERIFY2 returns immediately and other tests
    // compare French texts.
    i18n::set_language(QStringLiteral("fr"));
    untranslated.removeDuplicates();
    QVERIFY2(untranslated.isEmpty(), qPrintable(untranslated.join(QStringLiteral(" // "))));
}

void TestFigures::dashboard_is_the_first_page_data()
{
    QTest::addColumn<QString>("role");
    QTest::newRow("worker") << QStringLiteral("worker");
    QTest::newRow("administrator") << QStringLiteral("admin");
}

void TestFigures::dashboard_is_the_first_page()
{
    QFETCH(QString, role);
    TempHome home;
    auto db = fresh_database(home);
    db->execute(QStringLiteral("INSERT INTO users (username, password_hash, full_name, role) VALUES ('u', 'x', 'U', ?)"),
                {role});
    // The whole row is passed as the user, so the window gets the role it was stored with.
    const QVariantMap user = db->fetchone(QStringLiteral("SELECT * FROM users WHERE username = 'u'"))->toMap();
    PharmacieApp w(*db, user);
    QCOMPARE(w.current_page_idx(), 0);
    auto* dashboard = qobject_cast<DashboardPage*>(w.page(0));
    QVERIFY(dashboard);
    // The window has to start the dashboard's figures by itself: no refresh is called here, and
    // the total on the card must still be filled in.
    QVERIFY(wait_slow_figures(*dashboard));
    QCOMPARE(dashboard->cards().at(3)->value(), QStringLiteral("0.00 DA"));
    QVERIFY(qobject_cast<StatsPage*>(w.page(12)));
}

// Widgets need a QApplication, which this macro creates. The moc file is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestFigures)
#include "test_figures.moc"
