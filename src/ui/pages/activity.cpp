/*
 * Shows the activity journal as a filtered table that loads page by page while the user scrolls.
 * ActivityPage gathers the search text, user and dates into a filter and hands it to JournalModel,
 * which fetches the first page and later continues from its last row. The total in the status line
 * comes from a separate capped count, since the model knows only the rows loaded so far. Errors
 * from a new filter travel up to load_data, whereas those met while scrolling stop in the model.
 */
#include "ui/pages/activity.h"

#include "core/dates.h"
#include "core/i18n.h"
#include "database/database.h"
#include "ui/widgets/common.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QTableView>
#include <QVBoxLayout>

JournalModel::JournalModel(Database& db, QVariant reader_id, QObject* parent)
    : QAbstractTableModel(parent), m_db(db), m_reader_id(std::move(reader_id))
{
}

// Validates and fetches before the reset begins, so an exception leaves the old rows and the old
// filter in place and the view never sees a half-done reset.
void JournalModel::set_filter(const activity::Filter& filter)
{
    activity::validate(filter);
    QList<activity::Entry> first = activity::fetch_page(m_db, m_reader_id, filter, std::nullopt, PAGE_SIZE);
    beginResetModel();
    m_filter = filter;
    // A full page suggests there is more. When the journal holds exactly PAGE_SIZE matches, one
    // further fetch comes back empty and ends the loading.
    m_more = first.size() == PAGE_SIZE;
    m_rows = std::move(first);
    endResetModel();
}

int JournalModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int JournalModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 5;
}

QVariant JournalModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const activity::Entry& e = m_rows.at(index.row());
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        switch (index.column()) {
        case 0: return e.id;
        case 1: return e.user;
        case 2: return e.action;
        case 3: return e.details;
        case 4: {
            // Stored in UTC; shown in the pharmacy's local time, like the day filters.
            QDateTime t = QDateTime::fromString(e.timestamp, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            // A timestamp that does not parse is shown as stored rather than left blank.
            if (!t.isValid())
                return e.timestamp;
            // Parsing yields a local time; this relabels the same digits as UTC without converting
            // them. The offset is then added by hand, so the workstation's own time zone plays no
            // part. With an offset of 3600 seconds, 23:30:00 is shown as 00:30:00 of the next day.
            t.setTimeSpec(Qt::UTC);
            return t.addSecs(dates::PHARMACY_UTC_OFFSET_SECONDS).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        }
        default: return {};
        }
    }
    if (role == Qt::TextAlignmentRole)
        return int(index.column() == 3 ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
    return {};
}

QVariant JournalModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    static const char* const headers[] = {"ID", "Utilisateur", "Action", "Détails", "Date/Heure"};
    return section >= 0 && section < 5 ? _(headers[section]) : QVariant();
}

bool JournalModel::canFetchMore(const QModelIndex& parent) const
{
    return !parent.isValid() && m_more;
}

// Called by the view when it nears the end of the loaded rows, as long as canFetchMore says yes.
void JournalModel::fetchMore(const QModelIndex& parent)
{
    if (parent.isValid() || !m_more || m_rows.isEmpty())
        return;
    // The next page starts after this row. The id goes with the timestamp because timestamps stop
    // at the second and several entries can share one.
    const activity::Entry& last = m_rows.last();
    QList<activity::Entry> next;
    try {
        next = activity::fetch_page(m_db, m_reader_id, m_filter, activity::Cursor{last.timestamp, last.id}, PAGE_SIZE);
    } catch (const AppError&) {
        // Stops further attempts, since the view would otherwise keep asking; the next set_filter
        // starts afresh.
        m_more = false;
        return;
    }
    m_more = next.size() == PAGE_SIZE;
    if (next.isEmpty())
        return;
    // The last index is inclusive: 50 new rows after 200 are announced as 200 to 249. An empty
    // page has to return earlier because it has no valid range.
    beginInsertRows({}, int(m_rows.size()), int(m_rows.size() + next.size() - 1));
    m_rows.append(next);
    endInsertRows();
}

// Builds the controls without loading the journal; the window's refresh() does that when it shows
// the page. The signals are connected last, so filling the user list and the dates triggers no
// query.
ActivityPage::ActivityPage(const PageContext& ctx, QWidget* parent) : Page(ctx, parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new SectionTitle(_("Journal d'Activité"), this));

    auto* bar = new QHBoxLayout;
    m_search = new ModernLineEdit(_("🔍 Filtrer par action, détails..."), this);
    m_search->setMaxLength(activity::MAX_SEARCH_LENGTH);
    m_user = new ModernComboBox(this);
    // The value 0 stands for all users and reaches the filter as user_id.
    m_user->addItem(_("Tous les utilisateurs"), 0);
    try {
        // Read once, at construction. If it fails, the page still works with the entry for all
        // users.
        for (const auto& u : activity::users(db()))
            m_user->addItem(u.full_name, u.id);
    } catch (const AppError&) {
    }
    const QDate today = dates::local_today();
    m_from = new ModernDateEdit(this);
    m_from->setDate(QDate(today.year(), today.month(), 1));
    m_to = new ModernDateEdit(this);
    m_to->setDate(today);
    m_refresh = new StylishButton(_("🔄 Actualiser"), config::color(QStringLiteral("accent")));
    bar->addWidget(m_search, 1);
    bar->addWidget(m_user);
    bar->addWidget(new QLabel(_("Du:"), this));
    bar->addWidget(m_from);
    bar->addWidget(new QLabel(_("Au:"), this));
    bar->addWidget(m_to);
    bar->addWidget(m_refresh);
    layout->addLayout(bar);

    m_model = new JournalModel(db(), user_id(), this);
    m_table = make_table_view(this, false);
    m_table->setModel(m_model);
    m_table->setColumnWidth(0, 80);
    m_table->setColumnWidth(1, 190);
    m_table->setColumnWidth(2, 190);
    m_table->setColumnWidth(3, 350);
    m_table->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
    m_table->setColumnWidth(4, 190);
    layout->addWidget(m_table, 1);

    m_status = new QLabel(this);
    m_status->setTextFormat(Qt::PlainText);
    m_status->setStyleSheet(QStringLiteral("color: %1;").arg(config::color(QStringLiteral("text_light"))));
    layout->addWidget(m_status);

    // Each keystroke reloads. The date fields are not connected: a new date counts from the next
    // load, for instance through the refresh button.
    connect(m_search, &QLineEdit::textChanged, this, &ActivityPage::load_data);
    connect(m_user, &QComboBox::currentIndexChanged, this, &ActivityPage::load_data);
    connect(m_refresh, &QPushButton::clicked, this, &ActivityPage::load_data);
}

void ActivityPage::load_data()
{
    activity::Filter f;
    f.from = m_from->date();
    f.to = m_to->date();
    f.user_id = m_user->currentData().toLongLong();
    f.text = m_search->text();
    try {
        m_model->set_filter(f);
        // Runs only after set_filter has accepted the filter.
        const int n = activity::count_capped(db(), user_id(), f);
        // A count above the cap means only that there are more, so the cap is shown instead of the
        // number.
        m_status->setText(n > activity::COUNT_CAP
                              ? _("plus de %1 entrées").arg(QLocale(QLocale::French).toString(activity::COUNT_CAP))
                              : _("%1 entrée(s)").arg(n));
        // Undoes the bold red left by an earlier error.
        m_status->setStyleSheet(QStringLiteral("color: %1;").arg(config::color(QStringLiteral("text_light"))));
    } catch (const AppError& e) {
        // A filter being typed (an end date before the start) is said in the status line, not in a box.
        m_status->setText(e.message());
        m_status->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(config::color(QStringLiteral("danger"))));
    }
}
