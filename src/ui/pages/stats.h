#pragma once

#include "services/stats.h"
#include "ui/page.h"

#include <QFuture>
#include <QUrl>
#include <functional>
#include <memory>
#include <vector>

class QDateEdit;
class QLabel;
class QProgressBar;
class QTableWidget;
class QTextEdit;
class QTimer;

/// "Statistiques et Rapports": best sellers, sales per user and a summary over two dates, the
/// whole-pharmacy report and the two third-party claim lists.
class StatsPage final : public Page {
    Q_OBJECT
public:
    explicit StatsPage(const PageContext& ctx, QWidget* parent = nullptr);
    ~StatsPage() override;

    /// Periods up to this many days are read at once; longer ones on a worker thread.
    static constexpr int AT_ONCE_DAYS = stats::PART_DAYS;

    /// Recomputes the figures of the chosen period ("Période invalide" warning for a bad one). A
    /// long period is read on a worker while the page shows its progress; a newer refresh, a
    /// change of dates or leaving the page stops it, and its figures are then never shown.
    void refresh() override;
    /// True while a long period is being read.
    bool computing() const { return m_current != nullptr; }

    /// What reads the figures (stats::figures); tests wrap it.
    using FiguresSource =
        std::function<std::optional<stats::Figures>(Database&, const period::Period&, const stats::Progress&)>;
    void set_figures_source(FiguresSource source) { m_source = std::move(source); }
    /// Shows the "Rapport Complet" box.
    void show_report();
    /// Runs the claim list of a kind ("summary" or "detail") and offers to open its folder.
    void export_chifa(const QString& kind);

    /// Opens a folder in the desktop's file browser; tests replace it.
    void set_folder_opener(std::function<bool(const QUrl&)> opener) { m_open_folder = std::move(opener); }

    QDateEdit* from_edit() const { return m_from; }
    QDateEdit* to_edit() const { return m_to; }
    QTableWidget* best_table() const { return m_best; }
    QTableWidget* users_table() const { return m_users; }
    QTextEdit* summary_view() const { return m_summary; }
    QProgressBar* progress_bar() const { return m_progress; }

protected:
    void hideEvent(QHideEvent* event) override;

private:
    struct Request;
    void show_figures(const period::Period& p, const stats::Figures& f);
    void start_worker(const period::Period& p);
    /// Stops the running request, if any; its figures will not be shown.
    void cancel_request();

    FiguresSource m_source;
    std::shared_ptr<Request> m_current;
    std::vector<QFuture<void>> m_workers; // running or finished, waited for on destruction
    QProgressBar* m_progress = nullptr;
    QTimer* m_progress_tick = nullptr;
    QDateEdit* m_from = nullptr;
    QDateEdit* m_to = nullptr;
    QTableWidget* m_best = nullptr;
    QTableWidget* m_users = nullptr;
    QTextEdit* m_summary = nullptr;
    std::function<bool(const QUrl&)> m_open_folder;
};
