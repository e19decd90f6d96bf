#pragma once

#include "ui/page.h"

#include <QUrl>
#include <functional>

class QDateEdit;
class QLabel;
class QTableWidget;
class QTextEdit;

/// "Statistiques et Rapports": best sellers, sales per user and a summary over two dates, the
/// whole-pharmacy report and the two third-party claim lists.
class StatsPage final : public Page {
    Q_OBJECT
public:
    explicit StatsPage(const PageContext& ctx, QWidget* parent = nullptr);

    /// Recomputes the figures of the chosen period ("Période invalide" warning for a bad one).
    void refresh() override;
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

private:
    QDateEdit* m_from = nullptr;
    QDateEdit* m_to = nullptr;
    QTableWidget* m_best = nullptr;
    QTableWidget* m_users = nullptr;
    QTextEdit* m_summary = nullptr;
    std::function<bool(const QUrl&)> m_open_folder;
};
