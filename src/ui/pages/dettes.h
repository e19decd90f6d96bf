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

/// The debts list as a table model: ID, Nom, Prénom, Téléphone, Total, Payé, Restant, Statut, Date.
/// Each debt is one fixed record (id, amounts, where its texts lie in one UTF-8 buffer), read
/// straight from the statement; texts are made only for the cells painted.
class DettesModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { ColId, ColNom, ColPrenom, ColTelephone, ColTotal, ColPaye, ColRestant, ColStatut, ColDate, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;
    /// Replaces every row (one model reset) with the debts dettes::list_statement gives for this
    /// search and status filter. Throws DbError; the rows shown are kept then.
    void load(Database& db, const QString& search, const QString& filter);
    /// Empties the list.
    void clear();
    qint64 id(int row) const { return m_lines.at(row).id; }
    QString nom(int row) const { return text(row, Nom); }
    QString prenom(int row) const { return text(row, Prenom); }
    /// The row of a debt, or -1.
    int row_of(qint64 id) const;
    double total_restant() const { return m_restant; }
    double total_montant() const { return m_total; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    enum Text { Nom, Prenom, Telephone, Statut, Date, TextCount };
    struct Line {
        qint64 id = 0;
        double total = 0, paye = 0, restant = 0;
        qint32 text[TextCount + 1] = {}; // where each text starts in m_text; the last is the end
    };
    QString text(int row, Text t) const;

    QVector<Line> m_lines;
    QByteArray m_text;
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
