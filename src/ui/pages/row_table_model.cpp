/*
 * Feeds Qt views from raw query rows held whole in the model: display text and colour come from
 * the column callbacks each time a view asks, so replacing the rows through set_rows() is enough
 * to refresh the screen.
 */
#include "ui/pages/row_table_model.h"

#include "ui/styles.h"

#include <QColor>

RowTableModel::RowTableModel(QList<Column> columns, QObject* parent)
    : QAbstractTableModel(parent), m_columns(std::move(columns))
{
}

void RowTableModel::set_rows(Rows rows)
{
    // The swap has to sit between begin and end: views then drop the indexes they hold, so a
    // selection must be found again, for instance with row_of_id().
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

int RowTableModel::row_of_id(qint64 id) const
{
    for (int r = 0; r < m_rows.size(); ++r)
        if (m_rows.at(r).value(0).toLongLong() == id)
            return r;
    return -1;
}

int RowTableModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent has no children, which keeps the table flat.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int RowTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_columns.size());
}

QVariant RowTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size() || index.column() >= m_columns.size())
        return {};
    const Column& c = m_columns.at(index.column());
    const Row& row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return c.display ? c.display(row) : QString();
    case Qt::ForegroundRole:
        if (c.color) {
            const QString color = c.color(row);
            if (!color.isEmpty())
                return QColor(resolve_color(color));
        }
        return {};
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(c.align | Qt::AlignVCenter);
    // Column 0 of the row, the value row_of_id() compares with, whichever column is asked.
    case Qt::UserRole:
        return row.value(0);
    default:
        return {};
    }
}

QVariant RowTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < m_columns.size())
        return m_columns.at(section).header;
    return QAbstractTableModel::headerData(section, orientation, role);
}
