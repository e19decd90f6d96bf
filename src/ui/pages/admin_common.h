#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/page.h"

class Database;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTableView;
class ModernComboBox;
class ModernLineEdit;

/// Medicaments whose folded name (product_search::fold) contains the trimmed, folded text as it is
/// typed (% and _ are plain characters; all when empty),
/// ordered by name, at most `limit`: `id`, `nom`, `prix_vente`. Throws product_search::SearchTooLong, DbError.
QList<QVariantMap> find_medicaments(Database& db, const QString& text, int limit = 40);

/// Read-only table model over records; each column says how to show a record.
class RecordTableModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    struct Column {
        QString header;
        std::function<QVariant(const QVariantMap&)> display;
        std::function<QString(const QVariantMap&)> color; // palette key or colour; empty = default
        Qt::Alignment align = Qt::AlignCenter;
    };

    explicit RecordTableModel(QList<Column> columns, QObject* parent = nullptr);

    void set_rows(QList<QVariantMap> rows);
    const QList<QVariantMap>& rows() const { return m_rows; }
    QVariantMap row_at(int row) const { return m_rows.value(row); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QList<Column> m_columns;
    QList<QVariantMap> m_rows;
};

/// A bold caption, a search field, a short list of matching medicaments and a highlighted line
/// naming the one chosen.
class MedicamentPicker final : public QWidget {
    Q_OBJECT
public:
    using Formatter = std::function<QString(const QVariantMap&)>;

    MedicamentPicker(Database& db,
                     const QString& caption,
                     const QString& placeholder,
                     int list_max_height,
                     Formatter item_text,
                     Formatter chosen_text,
                     QWidget* parent = nullptr);

    /// Refills the list from the search text.
    void reload();
    /// Sets the choice without touching the list (a stored record being edited).
    void set_choice(const QVariantMap& medicament);
    qint64 chosen_id() const { return m_chosen.value(QStringLiteral("id")).toLongLong(); }
    bool has_choice() const { return !m_chosen.isEmpty(); }
    const QVariantMap& chosen() const { return m_chosen; }

    ModernLineEdit* search_field() const { return m_search; }
    QListWidget* list() const { return m_list; }
    QLabel* chosen_label() const { return m_chosen_label; }

signals:
    void choice_changed();

private:
    void on_item(QListWidgetItem* item);

    Database& m_db;
    Formatter m_item_text;
    Formatter m_chosen_text;
    ModernLineEdit* m_search;
    QListWidget* m_list;
    QLabel* m_chosen_label;
    QList<QVariantMap> m_shown;
    QVariantMap m_chosen;
};

/// An administration list: a title, a search field and a filter, a row of buttons, a table of
/// records and a summary line. The search and the filter reload the list.
class RecordListPage : public Page {
    Q_OBJECT
public:
    void refresh() override;

    ModernLineEdit* search_field() const { return m_search; }
    ModernComboBox* filter_box() const { return m_filter; }
    QTableView* table() const { return m_table; }
    RecordTableModel* model() const { return m_model; }
    QLabel* summary_label() const { return m_summary; }

protected:
    RecordListPage(const PageContext& ctx, const QString& title, const QString& search_placeholder, QWidget* parent);

    /// The records shown for the current search text and filter. Throws AppError.
    virtual QList<QVariantMap> load_rows() = 0;
    /// The summary line under the table.
    virtual QString summary(const QList<QVariantMap>& rows) const = 0;

    /// Adds a button to the bar (after the filter) and returns it for connecting.
    QPushButton* add_button(const QString& text, const QString& color_key);
    /// Installs the table's model, with optional column widths.
    void set_model(RecordTableModel* model, const QList<int>& widths = {});
    /// The `id` of the selected record; tells the user `none_text` when nothing is selected.
    std::optional<qint64> selected_id(const QString& none_text);
    /// Selects the record with this id, when it is listed.
    void select_id(qint64 id);
    /// Runs a write, shows its French error if it fails, then reloads the list.
    void run_and_refresh(const std::function<void()>& write);

private:
    ModernLineEdit* m_search;
    ModernComboBox* m_filter;
    QHBoxLayout* m_bar;
    QTableView* m_table;
    RecordTableModel* m_model = nullptr;
    QLabel* m_summary;
};
