#pragma once

#include "services/rejets.h"
#include "ui/pages/admin_common.h"

#include <QDialog>

class QComboBox;
class QDateEdit;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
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

/// CHIFA rejections: list, filter, totals, quick statuses, recording and editing.
class RejetsPage final : public RecordListPage {
    Q_OBJECT
public:
    using RecordListPage::select_id;
    explicit RejetsPage(const PageContext& ctx, QWidget* parent = nullptr);
    void add_rejet();
    void edit_selected();
    void mark_selected(const QString& statut);

protected:
    QList<QVariantMap> load_rows() override;
    QString summary(const QList<QVariantMap>& rows) const override;
};
