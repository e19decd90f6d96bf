/*
 * Gives the administration pages their common parts: a medicament search, a table model over
 * QVariantMap records, a picker widget built on the search, and a base page for lists. In the base
 * page a change in the search or filter leads to refresh(), which asks the subclass for its rows,
 * hands them to the model and then builds the summary from what the model holds. Nothing is loaded
 * until the subclass has called set_model(). Records carry their key under `id`, which the
 * selection helpers rely on.
 */
#include "ui/pages/admin_common.h"

#include "core/i18n.h"

#include "config.h"
#include "core/errors.h"
#include "core/i18n.h"
#include "database/database.h"
#include "services/product_search.h"
#include "ui/prompter.h"
#include "ui/styles.h"
#include "ui/widgets/common.h"

#include <QColor>
#include <QLabel>
#include <QListWidget>
#include <QTableView>
#include <QVBoxLayout>

QList<QVariantMap> find_medicaments(Database& db, const QString& text, int limit)
{
    // Runs before any query and on the text as typed, so surrounding spaces are still part of what
    // is checked.
    product_search::check_search_length(text);
    const QString needle = text.trimmed();
    QList<QVariantMap> out;
    // Blank or space-only text lists the first `limit` medicaments and needs no fold function.
    if (needle.isEmpty()) {
        for (const Row& r : db.fetchall(
                 QStringLiteral("SELECT id, nom, prix_vente FROM medicaments ORDER BY nom, id LIMIT ?"), {limit}))
            out.append(r.toMap());
        return out;
    }
    // Case and accents folded on both sides; the typed % and _ are plain characters here.
    product_search::install_fold_function(db.conn());
    // The SQL function used here has to be registered before the query runs, hence the install
    // call just above. Sorting by id after the name keeps medicaments with equal names in a fixed
    // order, which also decides who falls under the limit.
    for (const Row& r : db.fetchall(QStringLiteral("SELECT id, nom, prix_vente FROM medicaments "
                                                   "WHERE apothix_fold(nom) LIKE ? ESCAPE '\\' ORDER BY nom, id "
                                                   "LIMIT ?"),
                                    {product_search::folded_literal_pattern(needle), limit}))
        out.append(r.toMap());
    return out;
}

RecordTableModel::RecordTableModel(QList<Column> columns, QObject* parent)
    : QAbstractTableModel(parent), m_columns(std::move(columns))
{
}

void RecordTableModel::set_rows(QList<QVariantMap> rows)
{
    // A full reset makes attached views drop their selection and indexes. A caller that wants the
    // same record selected afterwards has to find it again, as RecordListPage::select_id() does.
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

int RecordTableModel::rowCount(const QModelIndex& parent) const
{
    // Only the invisible root has children; a cell reports none, which keeps the model a flat
    // table.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int RecordTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_columns.size());
}

QVariant RecordTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size() || index.column() >= m_columns.size())
        return {};
    const Column& c = m_columns.at(index.column());
    const QVariantMap& rec = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        // A column without a display function gives an empty cell instead of calling an empty
        // std::function, which would throw.
        return c.display ? c.display(rec).toString() : QString();
    case Qt::ToolTipRole:
        // The tooltip repeats the cell's text, so a value cut off by the column width can still be
        // read.
        return plain_tooltip(c.display ? c.display(rec).toString() : QString());
    case Qt::ForegroundRole:
        // An empty colour name falls through to the invalid QVariant below, which leaves the
        // view's own text colour in place.
        if (c.color) {
            const QString color = c.color(rec);
            if (!color.isEmpty())
                return QColor(resolve_color(color));
        }
        return {};
    case Qt::TextAlignmentRole:
        // Columns need to name only the horizontal side: Qt::AlignLeft becomes left and vertically
        // centred.
        return QVariant::fromValue(c.align | Qt::AlignVCenter);
    default:
        return {};
    }
}

QVariant RecordTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < m_columns.size())
        return m_columns.at(section).header;
    // Row headers come from Qt's default, which numbers them from 1.
    return QAbstractTableModel::headerData(section, orientation, role);
}

// Both formatters must be callable: item_text is invoked for each listed record and chosen_text
// for a non-empty choice, neither with a check. The list is filled at the end, once the widgets
// that reload() touches exist.
MedicamentPicker::MedicamentPicker(Database& db,
                                   const QString& caption,
                                   const QString& placeholder,
                                   int list_max_height,
                                   Formatter item_text,
                                   Formatter chosen_text,
                                   QWidget* parent)
    : QWidget(parent), m_db(db), m_item_text(std::move(item_text)), m_chosen_text(std::move(chosen_text))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(caption, this);
    title->setTextFormat(Qt::PlainText);
    title->setStyleSheet(QStringLiteral("font-weight: bold;"));
    m_search = new ModernLineEdit(placeholder, this);
    m_search->setMaxLength(product_search::MAX_SEARCH_LENGTH);
    m_list = new QListWidget(this);
    m_list->setMaximumHeight(list_max_height);
    m_chosen_label = new QLabel(this);
    m_chosen_label->setTextFormat(Qt::PlainText); // names come from the database
    m_chosen_label->setStyleSheet(
        QStringLiteral("background-color: %1; color: %2; padding: 6px; border-radius: 6px;")
            .arg(config::color(QStringLiteral("primary_light")), config::color(QStringLiteral("primary_dark"))));
    layout->addWidget(title);
    layout->addWidget(m_search);
    layout->addWidget(m_list);
    layout->addWidget(m_chosen_label);

    connect(m_search, &QLineEdit::textChanged, this, &MedicamentPicker::reload);
    // Click and activation share one slot, so a double click may set the same choice more than
    // once; listeners to choice_changed should accept repeats.
    connect(m_list, &QListWidget::itemClicked, this, &MedicamentPicker::on_item);
    connect(m_list, &QListWidget::itemActivated, this, &MedicamentPicker::on_item);
    reload();
}

void MedicamentPicker::reload()
{
    try {
        // m_shown and the list widget are refilled together and in the same order, because
        // on_item() finds the record by row number. After a failed search both end up empty.
        m_shown = find_medicaments(m_db, m_search->text());
    } catch (const AppError& e) {
        m_shown.clear();
        prompter::warning(this, QStringLiteral("Attention"), e.message());
    }
    m_list->clear();
    for (const QVariantMap& m : std::as_const(m_shown)) {
        auto* item = new QListWidgetItem(m_item_text(m), m_list);
        item->setData(Qt::UserRole, m.value(QStringLiteral("id")));
    }
}

void MedicamentPicker::set_choice(const QVariantMap& medicament)
{
    // An empty map clears the choice and the label. The signal is sent even when the new choice
    // equals the old one.
    m_chosen = medicament;
    m_chosen_label->setText(m_chosen.isEmpty() ? QString() : m_chosen_text(m_chosen));
    emit choice_changed();
}

void MedicamentPicker::on_item(QListWidgetItem* item)
{
    // row() gives -1 for an item that is not in the list, so both ends of the range are checked
    // before m_shown is read.
    const int row = m_list->row(item);
    if (row >= 0 && row < m_shown.size())
        set_choice(m_shown.at(row));
}

RecordListPage::RecordListPage(const PageContext& ctx,
                               const QString& title,
                               const QString& search_placeholder,
                               QWidget* parent)
    : Page(ctx, parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new SectionTitle(title, this));

    m_bar = new QHBoxLayout;
    m_search = new ModernLineEdit(search_placeholder, this);
    m_filter = new ModernComboBox(this);
    m_bar->addWidget(m_search, 1);
    m_bar->addWidget(m_filter);
    layout->addLayout(m_bar);

    m_table = make_table_view(this);
    layout->addWidget(m_table, 1);

    m_summary = new QLabel(this);
    m_summary->setTextFormat(Qt::PlainText);
    m_summary->setStyleSheet(QStringLiteral("font-weight: bold;"));
    layout->addWidget(m_summary);

    // Filling the filter box can already fire this signal while a subclass is being built;
    // refresh() returns at once as long as no model is set.
    connect(m_search, &QLineEdit::textChanged, this, &RecordListPage::refresh);
    connect(m_filter, &QComboBox::currentIndexChanged, this, &RecordListPage::refresh);
}

void RecordListPage::refresh()
{
    if (!m_model)
        return;
    try {
        // If load_rows() throws, the model and the summary keep their previous content. The
        // summary reads the rows back from the model because set_rows() has taken the list over.
        m_model->set_rows(load_rows());
        m_summary->setText(summary(m_model->rows()));
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
    }
}

QPushButton* RecordListPage::add_button(const QString& text, const QString& color_key)
{
    auto* b = new StylishButton(text, config::color(color_key));
    m_bar->addWidget(b);
    return b;
}

void RecordListPage::set_model(RecordTableModel* model, const QList<int>& widths)
{
    // Neither the page nor the view takes ownership, so the caller must keep the model alive. No
    // rows are loaded here; the caller still has to refresh.
    m_model = model;
    m_table->setModel(model);
    set_column_widths(m_table, widths);
}

std::optional<qint64> RecordListPage::selected_id(const QString& none_text)
{
    // The view has no selection model before set_model(), and that case is treated like an empty
    // selection.
    const QModelIndexList rows =
        m_table->selectionModel() ? m_table->selectionModel()->selectedRows() : QModelIndexList();
    if (rows.isEmpty() || !m_model) {
        prompter::information(this, _("Sélection"), none_text);
        return std::nullopt;
    }
    // With several rows selected only the first counts.
    return m_model->row_at(rows.first().row()).value(QStringLiteral("id")).toLongLong();
}

void RecordListPage::select_id(qint64 id)
{
    // Searches from the top and stops at the first match; when the id is not listed, for example
    // filtered out, the selection stays as it was.
    for (int r = 0; m_model && r < m_model->rowCount(); ++r)
        if (m_model->row_at(r).value(QStringLiteral("id")).toLongLong() == id) {
            select_table_row(m_table, r);
            return;
        }
}

void RecordListPage::run_and_refresh(const std::function<void()>& write)
{
    try {
        write();
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
    }
    // Reloads after a failed write too, so the table shows what the database really holds. Only
    // AppError is handled; another exception leaves the method before this line.
    refresh();
}
