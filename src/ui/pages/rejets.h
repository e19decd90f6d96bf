#pragma once

#include "services/rejets.h"
#include "ui/pages/admin_common.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <optional>

class QComboBox;
class QDateEdit;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QTableView;
class QTextEdit;

/// Records a new CHIFA rejection or edits a stored one.
class RejetDialog final : public QDialog {
    Q_OBJECT
public:
    /// `rejet_id` 0 for a new rejection.
    RejetDialog(Database& db, const QVariantMap& user, qint64 rejet_id, QWidget* parent = nullptr);
    /// Refills the sale list from the search text.
    void reload_sales();
    /// Makes a listed sale the chosen one (row of the list).
    void choose_row(int row);
    /// Validates, saves and closes as accepted; a refusal or a database failure keeps the dialog open.
    void submit();
    qint64 saved_id() const { return m_saved_id; }

    /// One entry of the sale list.
    static QString sale_entry(const QVariantMap& sale);

private:
    Database& m_db;
    QVariantMap m_user;
    qint64 m_rejet_id;
    qint64 m_saved_id = 0;
    QVariantMap m_sale;
    QList<QVariantMap> m_shown;
    QLineEdit* m_search;
    QListWidget* m_sales;
    QLabel* m_info;
    QDoubleSpinBox* m_montant;
    QComboBox* m_motif;
    QDateEdit* m_date;
    QComboBox* m_statut;
    QTextEdit* m_remarques;
};

/// The rejections list: one compact record per row (the table holds every rejection).
class RejetsModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    void set_rows(QList<rejets::RejetRow> rows);
    const QList<rejets::RejetRow>& rows() const { return m_rows; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QList<rejets::RejetRow> m_rows;
};

/// CHIFA rejections: list, filter, totals, quick statuses, recording and editing.
class RejetsPage final : public Page {
    Q_OBJECT
public:
    explicit RejetsPage(const PageContext& ctx, QWidget* parent = nullptr);
    void refresh() override;
    void add_rejet();
    void edit_selected();
    void mark_selected(const QString& statut);
    /// Selects the rejection with this id, when it is listed.
    void select_id(qint64 id);

    QLineEdit* search_field() const { return m_search; }
    QComboBox* filter_box() const { return m_filter; }
    QTableView* table() const { return m_table; }
    RejetsModel* model() const { return m_model; }
    QLabel* summary_label() const { return m_summary; }

private:
    /// The selected rejection's id, or nothing after the "Sélectionnez un rejet." message.
    std::optional<qint64> selected_id();

    QLineEdit* m_search;
    QComboBox* m_filter;
    QTableView* m_table;
    RejetsModel* m_model;
    QLabel* m_summary;
};
