/*
 * Builds the dashboard once in the constructor with placeholder values, then fills it from figures
 * computed out of the database. Each refresh computes the main figures directly and hands the
 * all-time totals and the top ten to a worker, whose result comes back through a future watcher.
 * Two flags, m_pending and m_rerun, let one worker pass run at a time and remember that another is
 * wanted. Cards and comparison tiles are found by position, so the order in which the constructor
 * appends them is a contract with the code that fills them.
 */
#include "ui/pages/dashboard.h"

#include "config.h"
#include "core/dates.h"
#include "core/i18n.h"
#include "core/money.h"
#include "core/settings.h"
#include "database/database.h"
#include "ui/prompter.h"
#include "ui/widgets/charts.h"
#include "ui/widgets/common.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QScrollArea>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace {

QString col(const char* key)
{
    return config::color(QString::fromLatin1(key));
}
QColor qcol(const char* key)
{
    return QColor(col(key));
}
// Stored names go into rich-text labels, where one such as "A<B" would otherwise be read as the
// start of a tag.
QString esc(const QString& s)
{
    return s.toHtmlEscaped();
}

// Returns an empty frame with a QVBoxLayout, which callers rely on when they cast layout(). The
// background is a CSS colour, but the border is a colour key for col. The #Banner selector keeps
// the border off the labels inside.
QFrame* banner(const char* background, const char* border, int vertical_margin, QWidget* parent)
{
    auto* f = new QFrame(parent);
    f->setObjectName(QStringLiteral("Banner"));
    f->setStyleSheet(QStringLiteral("QFrame#Banner { background-color: %1; border: 2px solid %2; border-radius: 12px; }")
                         .arg(QString::fromLatin1(background), col(border)));
    auto* l = new QVBoxLayout(f);
    l->setContentsMargins(18, vertical_margin, 18, vertical_margin);
    return f;
}

QLabel* banner_label(const QString& text, int px, const char* color, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setStyleSheet(QStringLiteral("font-size: %1px; font-weight: bold; color: %2; background: transparent; "
                                    "border: none;")
                         .arg(px)
                         .arg(col(color)));
    return l;
}

} // namespace

DashboardPage::DashboardPage(const PageContext& ctx, QWidget* parent) : Page(ctx, parent)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(25, 20, 25, 20);
    layout->setSpacing(18);

    layout->addWidget(new SectionTitle(_("Tableau de Bord"), content));

    struct CardDef {
        const char* title;
        const char* icon;
        const char* color;
        bool money; // starts at "0.00 DA" rather than "0"
    };
    // Positions matter: refresh fills cards 0, 1, 2, 4, 5 and 6, while apply_slow_figures fills 3
    // and 7.
    const CardDef defs[] = {
        {"Ventes du Jour", "DA", "primary", true},        {"Profit du Jour", "+", "teal", true},
        {"Nb. Ventes Jour", "#", "accent", false},        {"Chiffre d'Affaires Total", "CA", "secondary", true},
        {"Produits en Stock", "Stk", "purple", false},    {"Stock Faible", "!", "warning", false},
        {"Clients", "Cl", "accent", false},               {"Total Chiffa (CNAS)", "Ch", "teal", true},
    };
    auto* grid = new QGridLayout;
    grid->setSpacing(15);
    for (int i = 0; i < 8; ++i) {
        const CardDef& d = defs[i];
        auto* card = new DashboardCard(_(d.title), d.money ? format_da(0) : QStringLiteral("0"), _(d.icon),
                                       col(d.color), content);
        card->setObjectName(QStringLiteral("dashboard_card_%1").arg(i));
        // Four cards to a row: card 5 goes to row 1, column 1.
        grid->addWidget(card, i / 4, i % 4);
        m_cards.append(card);
    }
    layout->addLayout(grid);
    auto* rule = new QLabel(_("Chiffres des ventes validées uniquement (hors ventes en instance et annulées ; "
                              "retours déduits)."),
                            content);
    rule->setWordWrap(true);
    rule->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(col("text_light")));
    layout->addWidget(rule);

    const QString unit = _("DA");
    auto* charts_row = new QHBoxLayout;
    charts_row->setSpacing(15);
    m_spark = new SparklineWidget(_("Tendance CA — 30 derniers jours"), qcol("primary"), 40, Qt::white, unit, content);
    m_spark->setMinimumWidth(280);
    m_donut = new DonutChartWidget(_("Mix d'aujourd'hui"), unit, Qt::white, content);
    m_donut->setMinimumWidth(280);
    // Room for the legend of all six sale types beside the ring.
    m_donut->setMinimumHeight(270);
    charts_row->addWidget(m_spark, 2);
    charts_row->addWidget(m_donut, 2);
    layout->addLayout(charts_row);
    m_bars = new BarChartWidget(_("Ventes — 7 derniers jours"), qcol("primary"), QColor(0x2c3e50), Qt::white, unit,
                                content);
    layout->addWidget(m_bars);

    auto* analytics = new QLabel(content);
    analytics->setTextFormat(Qt::RichText);
    analytics->setText(QStringLiteral("<b>") + esc(_("Analytics avancées")) + QStringLiteral("</b>") +
                       esc(_(" — comparaison 30 jours vs 30 jours précédents")));
    layout->addWidget(analytics);

    struct KpiDef {
        const char* title;
        bool unit;
        QRgb accent;
    };
    // Same order as the m_kpis.at(0) to at(3) calls in refresh. The colours need no alpha byte, as
    // QColor(QRgb) ignores it and gives an opaque colour.
    const KpiDef kpis[] = {{"CA 30 jours", true, 0x1d4ed8},
                           {"Profit 30 jours", true, 0x15803d},
                           {"Nb. ventes 30j", false, 0x7c3aed},
                           {"Panier moyen", true, 0xea580c}};
    auto* kpi_row = new QHBoxLayout;
    kpi_row->setSpacing(12);
    for (const KpiDef& k : kpis) {
        auto* card = new KPICompareCard(_(k.title), k.unit ? unit : QString(), QColor(k.accent), Qt::white, content);
        kpi_row->addWidget(card, 1);
        m_kpis.append(card);
    }
    layout->addLayout(kpi_row);

    auto* heat_row = new QHBoxLayout;
    heat_row->setSpacing(15);
    m_heat = new HeatmapWidget(_("Affluence des ventes (jour × heure, 30 derniers jours)"), qcol("primary"), Qt::white,
                               content);
    m_heat->setMinimumWidth(380);
    m_top = new RankedBarsWidget(_("Top 10 médicaments (CA 30j)"), qcol("secondary"), unit, Qt::white, 10, content);
    heat_row->addWidget(m_heat, 3);
    heat_row->addWidget(m_top, 2);
    layout->addLayout(heat_row);

    m_debts = banner("#fdf0ed", "danger", 14, content);
    auto* debts_head = new QHBoxLayout;
    debts_head->addWidget(banner_label(_("⚠ TOTAL DES DETTES NON PAYÉES"), 16, "danger", m_debts));
    debts_head->addStretch(1);
    m_debts_total = banner_label(format_da(0), 20, "danger", m_debts);
    debts_head->addWidget(m_debts_total);
    // layout() returns a plain QLayout, which has no addLayout; the cast holds because banner
    // installs a QVBoxLayout.
    static_cast<QVBoxLayout*>(m_debts->layout())->addLayout(debts_head);
    m_debts_detail = new QLabel(m_debts);
    m_debts_detail->setTextFormat(Qt::RichText);
    m_debts_detail->setWordWrap(true);
    m_debts_detail->setStyleSheet(
        QStringLiteral("font-size: 13px; color: %1; background: transparent; border: none;").arg(col("text")));
    m_debts->layout()->addWidget(m_debts_detail);
    m_debts->hide();
    layout->addWidget(m_debts);

    m_rejets = banner("#fff7e6", "warning", 12, content);
    auto* rejets_row = new QHBoxLayout;
    rejets_row->addWidget(banner_label(_("⚠ REJETS CHIFA EN ATTENTE"), 15, "warning", m_rejets));
    rejets_row->addStretch(1);
    m_rejets_figure = banner_label(format_da(0), 18, "warning", m_rejets);
    rejets_row->addWidget(m_rejets_figure);
    static_cast<QVBoxLayout*>(m_rejets->layout())->addLayout(rejets_row);
    m_rejets->hide();
    layout->addWidget(m_rejets);

    m_alerts = new QLabel(_("Aucune alerte."), content);
    m_alerts->setObjectName(QStringLiteral("dashboard_alerts"));
    m_alerts->setTextFormat(Qt::RichText);
    m_alerts->setWordWrap(true);
    m_alerts->setStyleSheet(QStringLiteral("QLabel#dashboard_alerts { background-color: white; border-radius: 10px; "
                                           "padding: 14px 18px; font-size: 13px; color: %1; }")
                                .arg(col("text")));
    layout->addWidget(m_alerts);

    auto* recent_title = new QLabel(_("Ventes Récentes"), content);
    recent_title->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 15px; color: %1;").arg(col("text")));
    layout->addWidget(recent_title);
    m_recent = make_table({_("Heure"), _("Total (DA)"), _("Type"), _("Mode"), _("Profit (DA)"), _("Vendeur"),
                           _("Statut")},
                          true, content);
    m_recent->setObjectName(QStringLiteral("dashboard_recent"));
    m_recent->setMaximumHeight(250);
    m_recent->setMinimumHeight(200);
    for (int c = 0; c < 6; ++c)
        m_recent->horizontalHeader()->setSectionResizeMode(c, QHeaderView::Stretch);
    layout->addWidget(m_recent);
    layout->addStretch(1);
    // The content is handed over after its layout is in place, since QScrollArea does not show a
    // widget whose layout is set later.
    scroll->setWidget(content);

    // The watcher lives in the page's thread, so the slot runs there and may touch widgets. This
    // one connection serves each future set later.
    connect(&m_slow, &QFutureWatcher<std::optional<SlowFigures>>::finished, this, &DashboardPage::apply_slow_figures);
}

DashboardPage::~DashboardPage()
{
    // The worker reads through the shared database: it must end before the page does.
    m_slow.disconnect(this);
    // A plain QtConcurrent::run task cannot be cancelled, so this blocks until it ends, or returns
    // at once if none was started. A pass still waiting on its timer never starts, because the
    // timer has the page as its context.
    m_slow.waitForFinished();
}

// Builds one block per non-empty list, with entries such as "A (3), B (1)", and puts a blank line
// between blocks. The threshold and day count only complete the headings; they do not filter, so
// they must be the values that were given to compute.
QString DashboardPage::alerts_html(const dashboard::Figures& f, int threshold, int days)
{
    const auto entries = [](const QList<dashboard::NamedValue>& list) {
        QStringList parts;
        for (const auto& e : list)
            parts.append(esc(e.nom) + QStringLiteral(" (") + esc(e.value) + QStringLiteral(")"));
        return parts.join(QStringLiteral(", "));
    };
    QStringList blocks;
    if (!f.expiring.isEmpty())
        blocks.append(QStringLiteral("<b>") + esc(_("⚠ ALERTE PÉREMPTION (dans %1 jours) :").arg(days)) +
                      QStringLiteral("</b><br>") + entries(f.expiring));
    if (!f.low.isEmpty())
        blocks.append(QStringLiteral("<b>") + esc(_("STOCK FAIBLE (seuil : %1) :").arg(threshold)) +
                      QStringLiteral("</b><br>") + entries(f.low));
    if (!f.visits.isEmpty())
        blocks.append(QStringLiteral("<b>") + esc(_("VISITES PATIENTS À VENIR :")) + QStringLiteral("</b><br>") +
                      entries(f.visits));
    return blocks.isEmpty() ? _("Aucune alerte.") : blocks.join(QStringLiteral("<br><br>"));
}

QString DashboardPage::debts_html(const dashboard::Figures& f)
{
    QString html = QStringLiteral("<b>") + esc(_("%1 crédit(s) impayé(s) :").arg(f.debts_count)) + QStringLiteral("</b>");
    // Only the colours go through arg(), each on its own literal; names are appended to the
    // result, so a "%1" inside a name stays as it is.
    for (const auto& d : f.debtors)
        html += QStringLiteral("<br><b style=\"color: %1;\">").arg(col("danger")) + esc(d.nom + u' ' + d.prenom) +
                QStringLiteral("</b> — ") + esc(format_da(d.restant)) +
                QStringLiteral(" <span style=\"color: %1;\">(").arg(col("text_light")) + esc(_("depuis")) + u' ' +
                esc(d.depuis) + QStringLiteral(")</span>");
    return html;
}

void DashboardPage::refresh()
{
    const int threshold = settings().get_int(QStringLiteral("low_stock_threshold"), config::DEFAULT_LOW_STOCK);
    const int days = settings().get_int(QStringLiteral("expiry_alert_days"), config::DEFAULT_EXPIRY_DAYS);
    dashboard::Figures f;
    // The figures are computed before the first widget is touched, so an error cannot leave the
    // page half updated. The early return also comes before the worker is scheduled, so the
    // all-time cards are left alone too.
    try {
        f = dashboard::compute(db(), dates::local_today(), threshold, days);
    } catch (const AppError& e) {
        // The last figures stay on screen; the next showing tries again.
        prompter::critical(this, _("Erreur"), e.message());
        return;
    }

    // Cards 3 and 7 are left out, because their totals come from the worker.
    m_cards.at(0)->set_value(format_da(f.day_total));
    m_cards.at(1)->set_value(format_da(f.day_profit));
    m_cards.at(2)->set_value(QString::number(f.day_count));
    m_cards.at(4)->set_value(QString::number(f.in_stock));
    m_cards.at(5)->set_value(QString::number(f.low_stock));
    m_cards.at(6)->set_value(QString::number(f.clients));
    schedule_slow_figures();

    m_debts_total->setText(format_da(f.debts_total));
    // Visibility follows the count at each refresh, so the banner goes away again once no unpaid
    // credit is left.
    if (f.debts_count > 0) {
        m_debts_detail->setText(debts_html(f));
        m_debts->show();
    } else {
        m_debts->hide();
    }
    if (f.rejets_count > 0) {
        m_rejets_figure->setText(_("%1 rejet(s) — %2").arg(f.rejets_count).arg(format_da(f.rejets_total)));
        m_rejets->show();
    } else {
        m_rejets->hide();
    }
    m_alerts->setText(alerts_html(f, threshold, days));

    QList<QPair<QString, double>> week;
    for (const auto& d : f.week)
        week.append({_(d.first), d.second});
    m_bars->set_data(week);
    m_spark->set_data(f.month);
    QList<DonutChartWidget::Slice> mix;
    // A sale without a type is labelled with a dash, but its colour is still looked up from the
    // raw, empty value.
    for (const auto& m : f.mix)
        mix.append({m.first.isEmpty() ? QStringLiteral("—") : m.first, m.second,
                    QColor(config::color(dashboard::type_color_key(m.first)))});
    m_donut->set_data(mix);
    m_kpis.at(0)->set_data(f.current.turnover, f.previous.turnover, f.month);
    m_kpis.at(1)->set_data(f.current.profit, f.previous.profit, f.month);
    m_kpis.at(2)->set_data(double(f.current.count), double(f.previous.count));
    m_kpis.at(3)->set_data(f.current.basket(), f.previous.basket());
    QList<HeatmapWidget::Cell> heat;
    for (const auto& c : f.heat)
        heat.append({c.weekday, c.hour, c.value});
    m_heat->set_data(heat);

    // Sizing the table first creates the rows that the items below go into and drops those left
    // from a longer list.
    m_recent->setRowCount(int(f.recent.size()));
    for (int i = 0; i < f.recent.size(); ++i) {
        const auto& s = f.recent.at(i);
        set_table_item(m_recent, i, 0, s.heure);
        set_table_item(m_recent, i, 1, format_amount(s.total));
        const QString type_color = s.type == QLatin1String("Chiffa") ? col("accent")
                                   : s.type == QLatin1String("Mixte") ? col("purple")
                                                                       : QString();
        set_table_item(m_recent, i, 2, s.type, Qt::AlignCenter, type_color);
        set_table_item(m_recent, i, 3, s.mode);
        set_table_item(m_recent, i, 4, format_amount(s.profit));
        set_table_item(m_recent, i, 5, s.vendeur);
        set_table_item(m_recent, i, 6, s.statut, Qt::AlignCenter,
                       s.statut == QStringLiteral("Validée") ? QString() : col("warning"));
    }
}

// Asks for a worker pass and merges requests that come while one is pending: three refreshes
// during a pass lead to one more pass, not three. The flags are used only by the page's own
// methods, not by the worker, so they need no lock.
void DashboardPage::schedule_slow_figures()
{
    if (m_pending) {
        m_rerun = true; // a sale recorded meanwhile is counted by the next pass
        return;
    }
    // The ellipsis is shown only until a first pass succeeds; later passes leave the known totals
    // visible while they run.
    if (!m_has_totals) {
        m_cards.at(3)->set_value(QStringLiteral("…"));
        m_cards.at(7)->set_value(QStringLiteral("…"));
    }
    // Set before the timer fires, so that a refresh in between sets m_rerun instead of starting a
    // second worker.
    m_pending = true;
    // Started once control is back in the event loop, so the worker's read of every sale does not
    // compete with laying out and painting the page.
    QTimer::singleShot(0, this, &DashboardPage::start_slow_figures);
}

void DashboardPage::start_slow_figures()
{
    // The task gets the database pointer and the date by value rather than the page, so it has no
    // access to widgets from the worker thread. The database must outlive the task.
    Database* database = &db();
    const QDate today = dates::local_today();
    m_slow.setFuture(QtConcurrent::run([database, today]() -> std::optional<SlowFigures> {
        std::optional<SlowFigures> r;
        try {
            // r is assigned only once both queries have returned, so a failure in either gives an
            // empty result, never totals without a top ten.
            r = SlowFigures{dashboard::all_time(*database), dashboard::top_ten(*database, today)};
        } catch (const AppError&) {
            // Shown as a dash on the cards; the next refresh tries again.
        }
        // Runs after success and after an AppError alike, since the error is caught above. It has
        // to be called inside the task, on the thread that did the reading.
        database->close_thread_connection();
        return r;
    }));
}

// Ends a pass. An empty result puts dashes on the cards only if no pass has succeeded yet;
// otherwise the cards keep their last values, and the top ten is untouched in both cases.
void DashboardPage::apply_slow_figures()
{
    const auto r = m_slow.result();
    if (r) {
        m_cards.at(3)->set_value(format_da(r->totals.turnover));
        m_cards.at(7)->set_value(format_da(r->totals.chifa));
        m_top->set_data(r->top10);
        m_has_totals = true;
    } else if (!m_has_totals) {
        m_cards.at(3)->set_value(QStringLiteral("—"));
        m_cards.at(7)->set_value(QStringLiteral("—"));
    }
    // m_pending stays true across the repeat, so a refresh during it is again only noted. The
    // repeat starts without the timer, and slow_figures_ready is held back until no further pass
    // is wanted.
    if (m_rerun) {
        m_rerun = false;
        start_slow_figures();
        return;
    }
    // Reached after a failed pass too, so the signal means that the worker is done, not that
    // totals exist.
    m_pending = false;
    emit slow_figures_ready();
}
