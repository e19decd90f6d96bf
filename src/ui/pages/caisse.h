#pragma once

#include "services/caisse.h"
#include "ui/page.h"

#include <QDialog>
#include <functional>

class DashboardCard;
class QDoubleSpinBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

/// Runs a dialog's write when it is confirmed: a refusal closes the dialog after its message, any
/// other failure (the database) keeps it open with what was typed.
using DialogAction = std::function<void()>;

/// Asks for the float already in the drawer and a remark.
class OpenShiftDialog final : public QDialog {
    Q_OBJECT
public:
    explicit OpenShiftDialog(QWidget* parent = nullptr);
    double opening() const;
    QString notes() const;
    /// The write run by "Ouvrir"; without one the dialog just closes as accepted.
    void set_action(DialogAction action) { m_action = std::move(action); }
    void submit();

private:
    QDoubleSpinBox* m_opening;
    QLineEdit* m_notes;
    DialogAction m_action;
};

/// Shows the shift's closing figures and asks for the counted cash.
class CloseShiftDialog final : public QDialog {
    Q_OBJECT
public:
    CloseShiftDialog(const caisse::ShiftSummary& summary, QWidget* parent = nullptr);
    double counted() const;
    QString notes() const;
    void set_action(DialogAction action) { m_action = std::move(action); }
    void submit();

private:
    QDoubleSpinBox* m_counted;
    QLineEdit* m_notes;
    DialogAction m_action;
};

/// The signed-in user's open shift: its running figures (X), opening and closing (Z).
class CaissePage final : public Page {
    Q_OBJECT
public:
    explicit CaissePage(const PageContext& ctx, QWidget* parent = nullptr);

    void refresh() override;
    void open_shift();
    void close_shift();

    /// The Z box text after a closing (rich text): expected, counted and the signed difference.
    static QString closing_text(const caisse::ShiftSummary& s);

private:
    QFrame* m_banner;
    QLabel* m_banner_title;
    QLabel* m_banner_sub;
    DashboardCard* m_nb;
    DashboardCard* m_brut;
    DashboardCard* m_cash;
    DashboardCard* m_tiers;
    DashboardCard* m_retours;
    QTableWidget* m_types;
    QPushButton* m_open;
    QPushButton* m_refresh;
    QPushButton* m_close;
};
