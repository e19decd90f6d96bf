#pragma once

#include "services/dashboard.h"
#include "ui/page.h"

#include <QFutureWatcher>

class BarChartWidget;
class DashboardCard;
class DonutChartWidget;
class HeatmapWidget;
class KPICompareCard;
class QFrame;
class QLabel;
class QTableWidget;
class RankedBarsWidget;
class SparklineWidget;

/// "Tableau de Bord", the first page: today's and all-time cards, turnover charts, 30-day
/// comparisons, the heat map and top ten, debt and rejection banners, alerts and today's sales.
/// It only reads. The two all-time sums read every sale ever recorded and the top ten every sale
/// line of 30 days, so these are computed on a worker thread and fill in when ready; everything
/// else is computed by refresh().
class DashboardPage final : public Page {
    Q_OBJECT
public:
    explicit DashboardPage(const PageContext& ctx, QWidget* parent = nullptr);
    ~DashboardPage() override;

    void refresh() override;

    /// True from a refresh until the all-time sums and the top ten it asked for are shown.
    bool slow_figures_pending() const { return m_pending; }

    /// The cards in grid order (row by row).
    const QList<DashboardCard*>& cards() const { return m_cards; }
    SparklineWidget* sparkline() const { return m_spark; }
    DonutChartWidget* donut() const { return m_donut; }
    BarChartWidget* week_bars() const { return m_bars; }
    const QList<KPICompareCard*>& comparisons() const { return m_kpis; }
    HeatmapWidget* heatmap() const { return m_heat; }
    RankedBarsWidget* top_ten() const { return m_top; }
    QFrame* debts_banner() const { return m_debts; }
    QLabel* debts_total() const { return m_debts_total; }
    QLabel* debts_detail() const { return m_debts_detail; }
    QFrame* rejets_banner() const { return m_rejets; }
    QLabel* rejets_figure() const { return m_rejets_figure; }
    QLabel* alerts() const { return m_alerts; }
    QTableWidget* recent() const { return m_recent; }

    /// The alerts block (rich text) for computed figures.
    static QString alerts_html(const dashboard::Figures& f, int threshold, int days);
    /// The detail of the debts banner (rich text).
    static QString debts_html(const dashboard::Figures& f);

signals:
    /// The all-time cards and the top ten received their values (a dash on the cards after a failure).
    void slow_figures_ready();

private:
    struct SlowFigures {
        dashboard::AllTime totals;
        QList<QPair<QString, double>> top10;
    };
    void schedule_slow_figures();
    void start_slow_figures();
    void apply_slow_figures();

    QList<DashboardCard*> m_cards;
    SparklineWidget* m_spark = nullptr;
    DonutChartWidget* m_donut = nullptr;
    BarChartWidget* m_bars = nullptr;
    QList<KPICompareCard*> m_kpis;
    HeatmapWidget* m_heat = nullptr;
    RankedBarsWidget* m_top = nullptr;
    QFrame* m_debts = nullptr;
    QLabel* m_debts_total = nullptr;
    QLabel* m_debts_detail = nullptr;
    QFrame* m_rejets = nullptr;
    QLabel* m_rejets_figure = nullptr;
    QLabel* m_alerts = nullptr;
    QTableWidget* m_recent = nullptr;

    QFutureWatcher<std::optional<SlowFigures>> m_slow;
    bool m_pending = false; // from a refresh to the cards' update
    bool m_rerun = false;
    bool m_has_totals = false;
};
