#pragma once

#include "database/database.h"

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <functional>

/// Read-only table model over query rows as they come from the database (no copy into maps);
/// each column says how to show a row. Only the painted cells are ever formatted.
class RowTableModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    struct Column {
        QString header;
        std::function<QString(const Row&)> display;
        std::function<QString(const Row&)> color; ///< palette key or colour; empty = default
        Qt::Alignment align = Qt::AlignCenter;
    };

    explicit RowTableModel(QList<Column> columns, QObject* parent = nullptr);

    /// Replaces every row (one model reset).
    void set_rows(Rows rows);
    const Rows& rows() const { return m_rows; }
    const Row& row_at(int row) const { return m_rows.at(row); }
    /// The row showing the record with this `id` (first column named "id"), or -1.
    int row_of_id(qint64 id) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QList<Column> m_columns;
    Rows m_rows;
};
