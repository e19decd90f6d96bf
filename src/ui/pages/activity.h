/*
 * Presents the activity journal as a filterable table. The page holds the search, user and date
 * widgets beside a view on the model, and the model turns a filter into rows read from the
 * database in blocks. The view drives the later reads through canFetchMore and fetchMore, so the
 * row count grows while the user scrolls.
 */
#pragma once

#include "services/activity.h"
#include "ui/page.h"

#include <QAbstractTableModel>

class Database;
class ModernComboBox;
class ModernDateEdit;
class ModernLineEdit;
class QLabel;
class QPushButton;
class QTableView;

/// The journal as a table model that reads page by page as the view scrolls down.
class JournalModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int PAGE_SIZE = 200;

    JournalModel(Database& db, QVariant reader_id, QObject* parent = nullptr);

    /// Starts over with a new filter and reads the first page. Throws AppError.
    void set_filter(const activity::Filter& filter);
    // The row must be between 0 and rowCount() - 1, since at() does not accept anything else. The
    // reference points into m_rows: copy the entry if it has to survive a new filter or a further
    // fetch.
    const activity::Entry& entry(int row) const { return m_rows.at(row); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

private:
    // Held by reference, so the database has to outlive the model.
    Database& m_db;
    QVariant m_reader_id;
    activity::Filter m_filter;
    QList<activity::Entry> m_rows;
    bool m_more = false;
};

/// The activity journal with its filters (administrators only).
class ActivityPage final : public Page {
    Q_OBJECT
public:
    explicit ActivityPage(const PageContext& ctx, QWidget* parent = nullptr);
    void load_data() override;

    ModernLineEdit* search_field() const { return m_search; }
    ModernComboBox* user_box() const { return m_user; }
    ModernDateEdit* from_edit() const { return m_from; }
    ModernDateEdit* to_edit() const { return m_to; }
    QPushButton* refresh_button() const { return m_refresh; }
    QTableView* table() const { return m_table; }
    JournalModel* model() const { return m_model; }
    QLabel* status_label() const { return m_status; }

private:
    ModernLineEdit* m_search;
    ModernComboBox* m_user;
    ModernDateEdit* m_from;
    ModernDateEdit* m_to;
    QPushButton* m_refresh;
    QTableView* m_table;
    JournalModel* m_model;
    QLabel* m_status;
};
