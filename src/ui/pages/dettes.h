#pragma once

#include "services/dettes.h"
#include "ui/page.h"

#include <QDialog>

class DashboardCard;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
class QTableWidget;

/// Records a payment on one debt: an amount, or the whole remainder.
class PaiementDialog final : public QDialog {
    Q_OBJECT
public:
    PaiementDialog(Database& db, const QVariant& user_id, qint64 dette_id, const QVariantMap& dette, QWidget* parent);
    /// The recorded payment, when one was.
    const std::optional<dettes::PaymentResult>& result() const { return m_result; }
    void pay_field();
    void settle();

private:
    void finish(const std::function<dettes::PaymentResult()>& run);

    Database& m_db;
    QVariant m_user_id;
    qint64 m_dette_id;
    QDoubleSpinBox* m_amount = nullptr;
    QLineEdit* m_remarques = nullptr;
    std::optional<dettes::PaymentResult> m_result;
};

/// The customer debts: list with search and status filter, details, payments and deletion.
class DettesPage final : public Page {
    Q_OBJECT
public:
    explicit DettesPage(const PageContext& ctx, QWidget* parent = nullptr);

    void load_data() override;
    void show_details();
    void pay_selected();
    void delete_selected();

    /// The details text of a debt (rich text, every stored value escaped).
    static QString details_html(const dettes::DetteDetails& d);

private:
    /// Id of the selected row's debt, or 0 after the "Sélectionnez une dette." warning.
    qint64 selected_id();

    QLineEdit* m_search = nullptr;
    QComboBox* m_filter = nullptr;
    QTableWidget* m_table = nullptr;
    DashboardCard* m_restant = nullptr;
    DashboardCard* m_total = nullptr;
};
