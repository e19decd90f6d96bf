/*
 * Shows sales figures for a chosen period, builds a text report and exports CHIFA claim lists to
 * CSV. A short period is read directly on the interface thread, while a longer one goes to a
 * worker that shares a Request with the page and is polled by a timer for the progress bar. The
 * page holds one current request; changing a date, refreshing again or leaving the page drops it,
 * and a result whose request is no longer current is discarded. Both reading paths end in
 * show_figures. The export also uses a worker, but waits for it in a local event loop before going
 * on to its messages and the journal.
 */
#include "ui/pages/stats.h"

#include "config.h"
#include "core/dates.h"
#include "core/i18n.h"
#include "core/money.h"
#include "core/settings.h"
#include "database/database.h"
#include "services/chifa_export.h"
#include "services/stats.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHideEvent>
#include <QProgressBar>
#include <QProgressDialog>
#include <QTimer>
#include <QtConcurrent>
#include <atomic>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QScrollArea>
#include <QTableWidget>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

QString col(const char* key)
{
    return config::color(QString::fromLatin1(key));
}

// Plain text format keeps Qt from interpreting a translated title as markup. The colour is looked
// up once, when the label is built.
QLabel* heading(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 15px; color: %1;").arg(col("text")));
    return l;
}

// How long a worker's reading may last before the page shows its progress.
constexpr int PROGRESS_AFTER_MS = 300;

} // namespace

// One reading of a long period. The worker writes `figures` or `error` before it finishes; the
// page reads them only if the request is still its current one.
struct StatsPage::Request {
    // Kept with the request so the figures are displayed with the period they were read for,
    // whatever the date fields hold by then.
    period::Period period;
    // Set by the page and polled by the worker through its progress callback, so stopping is
    // cooperative: the worker runs on until its next progress call.
    std::atomic<bool> cancelled{false};
    std::atomic<int> days_done{0};
    // Starts at 1 so that a percentage can be computed before a real total is known.
    std::atomic<int> days_total{1};
    // Started before the worker is queued, so time spent waiting for a pool thread counts towards
    // PROGRESS_AFTER_MS.
    QElapsedTimer started;
    std::optional<stats::Figures> figures;
    QString error;
};

// Reading figures and opening the folder both go through stored callables. Whatever m_source holds
// is called on the interface thread with a default-constructed progress for short periods, and on
// a worker thread with a real callback for long ones, so it has to cope with both.
StatsPage::StatsPage(const PageContext& ctx, QWidget* parent)
    : Page(ctx, parent),
      m_source([](Database& db, const period::Period& p, const stats::Progress& progress) {
          return stats::figures(db, p, progress);
      }),
      m_open_folder([](const QUrl& url) { return QDesktopServices::openUrl(url); })
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new SectionTitle(_("Statistiques et Rapports"), this));

    auto* bar = new QHBoxLayout;
    bar->addWidget(new QLabel(_("📅 Du:"), this));
    m_from = new ModernDateEdit(this);
    m_from->setObjectName(QStringLiteral("stats_from"));
    const QDate today = dates::local_today();
    // The default range runs from the first of the current month to today: opened on 17 March it
    // covers 1 to 17 March, and on the first of a month it is a single day.
    m_from->setDate(QDate(today.year(), today.month(), 1));
    bar->addWidget(m_from);
    bar->addWidget(new QLabel(_("Au:"), this));
    m_to = new ModernDateEdit(this);
    m_to->setObjectName(QStringLiteral("stats_to"));
    m_to->setDate(today);
    bar->addWidget(m_to);
    auto* refresh_button = new StylishButton(_("🔄 Actualiser"), col("primary"), QStringLiteral("white"), 120, this);
    refresh_button->setObjectName(QStringLiteral("stats_refresh"));
    auto* report = new StylishButton(_("📄 Générer Rapport Complet"), col("purple"), QStringLiteral("white"), 120, this);
    report->setObjectName(QStringLiteral("stats_report"));
    auto* summary = new StylishButton(_("📤 Bordereau CHIFA (CSV)"), col("accent"), QStringLiteral("white"), 120, this);
    summary->setObjectName(QStringLiteral("stats_chifa_summary"));
    auto* detail = new StylishButton(_("📤 Détail Lignes CHIFA"), col("teal"), QStringLiteral("white"), 120, this);
    detail->setObjectName(QStringLiteral("stats_chifa_detail"));
    bar->addWidget(refresh_button);
    bar->addStretch(1);
    layout->addLayout(bar);
    // The report and the claim lists on a row of their own: their texts stay whole in a narrow window.
    auto* actions = new QHBoxLayout;
    for (StylishButton* b : {report, summary, detail}) {
        b->setMinimumWidth(b->sizeHint().width());
        actions->addWidget(b);
    }
    refresh_button->setMinimumWidth(refresh_button->sizeHint().width());
    actions->addStretch(1);
    layout->addLayout(actions);

    auto* rule = new QLabel(_("Chiffres des ventes validées uniquement (hors ventes en instance et annulées ; "
                              "retours déduits)."),
                            this);
    rule->setWordWrap(true);
    rule->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(col("text_light")));
    layout->addWidget(rule);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("stats_progress"));
    m_progress->setRange(0, 100);
    m_progress->setFormat(_("Calcul des chiffres… %p%"));
    m_progress->setMaximumHeight(22);
    m_progress->hide();
    layout->addWidget(m_progress);
    // Runs only while a request is current: start_worker starts it, and cancel_request or the
    // finished handler stops it. Polling the counters lets the worker report progress without
    // touching any widget.
    m_progress_tick = new QTimer(this);
    m_progress_tick->setInterval(100);
    connect(m_progress_tick, &QTimer::timeout, this, [this] {
        // Readings that end within the delay never show the bar, which avoids a flicker.
        if (!m_current || m_current->started.elapsed() < PROGRESS_AFTER_MS)
            return;
        // With 45 of 365 days done this gives 4500 / 365 = 12. The product is computed in 64 bits
        // so it cannot overflow an int, and the divisor is kept at 1 or more in case a total of 0
        // is reported.
        m_progress->setValue(int(qint64(m_current->days_done) * 100 / std::max(1, m_current->days_total.load())));
        m_progress->show();
    });

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* inner = new QVBoxLayout(content);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->addWidget(heading(_("🏆 Top Produits Vendus"), content));
    m_best = make_table({_("Produit"), _("Quantité Vendue"), _("CA (DA)")}, false, content);
    m_best->setObjectName(QStringLiteral("stats_best"));
    m_best->setFixedHeight(250); // the page scrolls rather than squeeze the tables
    m_best->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_best->setColumnWidth(1, 170);
    m_best->setColumnWidth(2, 170);
    inner->addWidget(m_best);
    inner->addWidget(heading(_("📅 Ventes par Utilisateur"), content));
    m_users = make_table({_("Utilisateur"), _("Nb Ventes"), _("Total (DA)"), _("Profit (DA)")}, false, content);
    m_users->setObjectName(QStringLiteral("stats_users"));
    m_users->setFixedHeight(200);
    m_users->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int c = 1; c < 4; ++c)
        m_users->setColumnWidth(c, 150);
    inner->addWidget(m_users);
    m_summary = new QTextEdit(content);
    m_summary->setObjectName(QStringLiteral("stats_summary"));
    m_summary->setReadOnly(true);
    m_summary->setMinimumHeight(170);
    m_summary->setMaximumHeight(200);
    inner->addWidget(m_summary);
    inner->addStretch(1);
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);

    connect(refresh_button, &QPushButton::clicked, this, &StatsPage::refresh);
    connect(report, &QPushButton::clicked, this, &StatsPage::show_report);
    connect(summary, &QPushButton::clicked, this, [this] { export_chifa(QStringLiteral("summary")); });
    connect(detail, &QPushButton::clicked, this, [this] { export_chifa(QStringLiteral("detail")); });
    // Figures being read for the old dates would no longer match the dates shown.
    for (QDateEdit* edit : {m_from, m_to})
        connect(edit, &QDateEdit::dateChanged, this, &StatsPage::cancel_request);
}

// Workers use the Database pointer and may still be running after their request was superseded.
// The destructor therefore waits for every stored future, not just the current one; cancelling
// first keeps that wait short.
StatsPage::~StatsPage()
{
    cancel_request();
    for (QFuture<void>& f : m_workers)
        f.waitForFinished(); // each stops after the part it is reading
}

void StatsPage::hideEvent(QHideEvent* event)
{
    if (!event->spontaneous()) // leaving the page, not the window being minimised
        cancel_request();
    Page::hideEvent(event);
}

// Flags the worker and forgets the request without waiting, so the interface stays responsive. The
// worker holds its own shared pointer, so the Request outlives the reset here. Does nothing when
// no request is current.
void StatsPage::cancel_request()
{
    if (!m_current)
        return;
    m_current->cancelled = true;
    m_current.reset();
    m_progress_tick->stop();
    m_progress->hide();
}

void StatsPage::refresh()
{
    period::Period p;
    try {
        p = period::make(m_from->date(), m_to->date());
    } catch (const AppError& e) {
        prompter::warning(this, _("Période invalide"), e.message());
        return;
    }
    cancel_request(); // a newer request supersedes the running one
    // Both end dates count: 1 to 31 March is 30 days apart, so 31 days. A period of exactly
    // AT_ONCE_DAYS is still read directly.
    if (p.from.daysTo(p.to) + 1 > AT_ONCE_DAYS) {
        start_worker(p);
        return;
    }
    std::optional<stats::Figures> f;
    try {
        // Blocks the interface until the reading ends, which is why it is limited to short
        // periods.
        f = m_source(db(), p, {});
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
        return;
    }
    // An empty result leaves the tables and summary as they were.
    if (f)
        show_figures(p, *f);
}

void StatsPage::start_worker(const period::Period& p)
{
    // Drops finished futures so the list does not grow with each refresh. Superseded workers that
    // are still running must stay in it for the destructor to wait on.
    std::erase_if(m_workers, [](const QFuture<void>& f) { return f.isFinished(); });
    auto request = std::make_shared<Request>();
    request->period = p;
    request->days_total = int(p.from.daysTo(p.to)) + 1;
    request->started.start();
    Database* database = &db();
    // The source is copied and the request shared, so the worker does not reach into the page's
    // members. An AppError is turned into text here, and the page shows it from its own thread.
    QFuture<void> future = QtConcurrent::run([database, source = m_source, request] {
        try {
            request->figures = source(*database, request->period, [&request](int done, int total) {
                // Returning false asks the source to stop. The counters are atomic because the
                // page's timer reads them meanwhile.
                request->days_done = done;
                request->days_total = total;
                return !request->cancelled.load();
            });
        } catch (const AppError& e) {
            request->error = e.message();
        }
        // Has to run on the worker's own thread, since it closes that thread's connection. Placed
        // after the try block so that it also runs when the reading failed with an AppError.
        database->close_thread_connection();
    });
    m_workers.push_back(future);
    m_current = request;
    m_progress->setValue(0);
    m_progress_tick->start();
    auto* watcher = new QFutureWatcher<void>(this);
    // Runs on the page's thread. It is connected before setFuture so that a worker which has
    // already finished is still noticed.
    connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher, request] {
        watcher->deleteLater();
        // Compares identity, not periods: two refreshes over the same dates are distinct requests,
        // and only the latest is displayed.
        if (request != m_current)
            return; // superseded or stopped: its figures are dropped
        // The request and progress bar are cleared before any message opens, so the page is
        // already idle while the user reads it.
        m_current.reset();
        m_progress_tick->stop();
        m_progress->hide();
        if (!request->error.isEmpty())
            prompter::critical(this, _("Erreur"), request->error);
        else if (request->figures)
            show_figures(request->period, *request->figures);
    });
    watcher->setFuture(future);
}

void StatsPage::show_figures(const period::Period& p, const stats::Figures& f)
{
    const QList<stats::BestSeller>& best = f.best;
    const QList<stats::UserFigures>& users = f.sales.users;
    // Setting the row count first makes room for the new items and removes surplus rows from a
    // longer previous result. An empty list empties the table.
    m_best->setRowCount(int(best.size()));
    for (int i = 0; i < best.size(); ++i) {
        set_table_item(m_best, i, 0, best.at(i).nom, Qt::AlignLeft | Qt::AlignVCenter);
        set_table_item(m_best, i, 1, best.at(i).quantite);
        set_table_item(m_best, i, 2, format_amount(best.at(i).ca));
    }
    m_users->setRowCount(int(users.size()));
    for (int i = 0; i < users.size(); ++i) {
        set_table_item(m_users, i, 0, users.at(i).full_name, Qt::AlignLeft | Qt::AlignVCenter);
        set_table_item(m_users, i, 1, users.at(i).ventes);
        set_table_item(m_users, i, 2, format_amount(users.at(i).total));
        set_table_item(m_users, i, 3, format_amount(users.at(i).profit));
    }
    m_summary->setHtml(stats::summary_html(f.sales.summary, p));
}

// Reads straight from the database on the interface thread, whatever the length of the period, and
// does not reuse the figures on display or disturb a running request.
void StatsPage::show_report()
{
    QString text;
    try {
        const period::Period p = period::make(m_from->date(), m_to->date());
        const QString name = settings().get(QStringLiteral("pharmacy_name"), config::APP_NAME);
        // A pharmacy name stored as an empty string also falls back to the application name.
        text = stats::report_text(name.isEmpty() ? config::APP_NAME : name, stats::summary(db(), p),
                                  stats::pharmacy(db()), p);
    } catch (const DbError& e) {
        // Handlers are tried in order, so a database failure is reported as an error before the
        // period warning below is considered.
        prompter::critical(this, _("Erreur"), e.message());
        return;
    } catch (const AppError& e) {
        prompter::warning(this, _("Période invalide"), e.message());
        return;
    }
    prompter::information(this, _("Rapport Complet"), text);
}

// Any kind other than "summary" produces the detail list. The call returns only after the worker
// has ended and the user has answered the messages.
void StatsPage::export_chifa(const QString& kind)
{
    period::Period p;
    try {
        p = period::make(m_from->date(), m_to->date());
    } catch (const AppError& e) {
        prompter::warning(this, _("Période invalide"), e.message());
        return;
    }
    const QString from = p.from_iso(), to = p.to_iso();
    QString path;
    try {
        path = chifa_export::default_out_path(kind, from, to);
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur export"), e.message());
        return;
    }
    // A long period reads many rows: the export runs on a worker while a progress box (shown after
    // half a second) offers to cancel it; the file appears only once complete.
    struct Outcome {
        bool ok = false;
        QString text; // the result, or the error
    };
    // The worker captures these locals by reference, so the function must not leave their scope
    // before waitForFinished has returned.
    std::atomic<bool> cancelled{false};
    std::atomic<int> days_done{0};
    std::atomic<int> days_total{1};
    Database* database = &db();
    QFuture<Outcome> future = QtConcurrent::run([&, database, kind, from, to, path]() {
        Outcome o;
        const chifa_export::Progress progress = [&](int done, int total) {
            days_done = done;
            days_total = total;
            return !cancelled.load();
        };
        try {
            if (kind == QLatin1String("summary")) {
                const auto r = chifa_export::export_summary_csv(*database, from, to, path, progress);
                o.text = _("%1 vente(s) Chifa exportée(s).").arg(r.rows) + u'\n' + _("Total CA:") + u' ' +
                         format_da(r.total) + u'\n' + _("Part Chifa:") + u' ' + format_da(r.chifa);
            } else {
                const auto r = chifa_export::export_detail_csv(*database, from, to, path, progress);
                o.text = _("%1 ligne(s) Chifa exportée(s).").arg(r.rows) + u'\n' + _("Total lignes:") + u' ' +
                         format_da(r.total_lines);
            }
            // Reached only when the export returned without throwing. On failure the text holds
            // the error message instead.
            o.ok = true;
        } catch (const AppError& e) {
            o.text = e.message();
        }
        database->close_thread_connection();
        return o;
    });
    {
        QProgressDialog box(_("Export en cours…"), _("Annuler"), 0, 100, this);
        box.setWindowTitle(_("Bordereau CHIFA"));
        box.setWindowModality(Qt::WindowModal);
        box.setMinimumDuration(500);
        // Without this, reaching 100 would reset and hide the box while the worker may still be
        // finishing the file.
        box.setAutoReset(false);
        box.setAutoClose(false);
        // Cancelling does not end the event loop. It sets the flag, the worker sees it at its next
        // progress call, and the loop ends when the worker does.
        connect(&box, &QProgressDialog::canceled, this, [&cancelled] { cancelled = true; });
        QEventLoop loop;
        QFutureWatcher<Outcome> watcher;
        connect(&watcher, &QFutureWatcher<Outcome>::finished, &loop, &QEventLoop::quit);
        QTimer tick;
        connect(&tick, &QTimer::timeout, this,
                [&] { box.setValue(int(qint64(days_done) * 100 / std::max(1, days_total.load()))); });
        tick.start(100);
        watcher.setFuture(future);
        // Skips the loop if the work is already done. If the worker ends just after this test, the
        // watcher's signal is delivered once the loop runs, so the wakeup is not lost.
        if (!future.isFinished())
            loop.exec();
        future.waitForFinished();
    }
    const Outcome outcome = future.result();
    // Success is decided by the worker's outcome, not by the cancel flag: a click that comes too
    // late to stop the export still leads to the success message. When it did not succeed, the
    // flag selects a plain notice rather than an error.
    if (!outcome.ok) {
        if (cancelled)
            prompter::information(this, _("Bordereau CHIFA"), _(outcome.text));
        else
            prompter::critical(this, _("Erreur export"), outcome.text);
        return;
    }
    const QString result = outcome.text;
    const QString question =
        _("Export terminé.") + QStringLiteral("\n\n") + _("Fichier:") + u' ' + path + QStringLiteral("\n\n") + result +
        QStringLiteral("\n\n") +
        _("⚠ Le format CNAS officiel peut varier — vérifiez avec un bordereau de référence avant dépôt.") +
        QStringLiteral("\n\n") + _("Ouvrir le dossier d'export ?");
    if (prompter::question(this, _("Bordereau CHIFA"), question))
        m_open_folder(QUrl::fromLocalFile(QFileInfo(path).absolutePath())); // a failure to open is ignored
    try {
        // Journalled whether or not the user chose to open the folder, with the kind, both dates
        // and the path. Cancelled and failed exports have returned earlier and leave no entry.
        db().log(user_id(), QStringLiteral("EXPORT_CHIFA"),
                 kind + QStringLiteral(" | ") + from + QStringLiteral(" → ") + to + QStringLiteral(" | ") + path);
    } catch (const AppError&) {
        // The file is written; a journal that cannot be written now does not undo it.
    }
}
