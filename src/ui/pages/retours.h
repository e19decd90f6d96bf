#pragma once

#include "services/retours.h"
#include "ui/pages/admin_common.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QSpinBox;
class QTableWidget;

/// Chooses, line by line, how many units of a sale to refund, and records the refund.
class RefundDialog final : public QDialog {
    Q_OBJECT
    Q_PROPERTY(QString remarques READ remarques)
public:
    RefundDialog(Database& db, const QVariantMap& user, qint64 vente_id, QWidget* parent = nullptr);
    QString remarques() const;
    /// The quantity field of a line (row in line order), or null when the sale has no such line.
    QSpinBox* quantity_field(int row) const;
    /// Asks for confirmation, records the refund and closes as accepted; on a refusal or a database
    /// failure the dialog stays open with what was typed.
    void submit();
    /// What was recorded, once accepted.
    const retours::RefundResult& result() const { return m_result; }

private:
    void update_totals();

    Database& m_db;
    QVariantMap m_user;
    qint64 m_vente_id;
    QList<retours::SaleLine> m_lines;
    QList<QSpinBox*> m_fields;
    QTableWidget* m_table;
    QLabel* m_total;
    QLineEdit* m_motif;
    retours::RefundResult m_result;
};

/// The recent validated sales that can be refunded, their details, and the refund dialog.
class RetoursPage final : public RecordListPage {
    Q_OBJECT
public:
    using RecordListPage::select_id;
    explicit RetoursPage(const PageContext& ctx, QWidget* parent = nullptr);
    void refund_selected();
    void show_details();

    /// The details text of a sale's lines.
    static QString details_text(const QList<retours::SaleLine>& lines);

protected:
    QList<QVariantMap> load_rows() override;
    QString summary(const QList<QVariantMap>& rows) const override;
};
