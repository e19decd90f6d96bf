#pragma once

#include "services/dettes.h"
#include "ui/page.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <QVector>

class DashboardCard;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
class QTableView;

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

/// The debts list as a table model: ID, Nom, Prénom, Téléphone, Total, Payé, Restant, Statut, Date;
/// one plain record per debt, texts made when painted.
class DettesModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    struct Line {
        qint64 id = 0;
        QString nom, prenom, telephone, statut, date;
        double total = 0, paye = 0, restant = 0;
    };
    enum Column { ColId, ColNom, ColPrenom, ColTelephone, ColTotal, ColPaye, ColRestant, ColStatut, ColDate, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;
    /// Replaces every row (one model reset) from dettes::list_dettes rows.
    void set_rows(const Rows& rows);
    const Line& line(int row) const { return m_lines.at(row); }
    double total_restant() const { return m_restant; }
    double total_montant() const { return m_total; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QVector<Line> m_lines;
    double m_restant = 0;
    double m_total = 0;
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
    /// Row of the selection, or -1 after the "Sélectionnez une dette." warning.
    int selected_row();
    /// Id of the selected row's debt, or 0 after the "Sélectionnez une dette." warning.
    qint64 selected_id();

    QLineEdit* m_search = nullptr;
    QComboBox* m_filter = nullptr;
    QTableView* m_table = nullptr;
    DettesModel* m_model = nullptr;
    DashboardCard* m_restant = nullptr;
    DashboardCard* m_total = nullptr;
};
