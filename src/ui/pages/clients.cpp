/*
 * Shows the client register as a searchable table and lets the user add, edit and delete clients.
 * A search text becomes an SQL statement whose rows the model reads into fixed records plus one
 * shared UTF-8 buffer, and strings are built from that buffer when a cell is asked for. The page
 * hands the dialog a client id, the dialog writes through the clients service, and its accepted
 * signal makes the page read the list again. Records and buffer must be replaced together, because
 * the offsets in one only fit the other.
 */
#include "ui/pages/clients.h"

#include "core/i18n.h"

#include <sqlite3.h>
#include <algorithm>
#include <cstring>
#include <memory>

#include "database/database.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QTableView>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <iterator>

namespace {

constexpr int COL_COUNT = 8;
const char* const HEADERS[COL_COUNT] = {
    "ID", "Nom", "Téléphone", "Age", "Sexe", "Maladie Chronique", "Prochaine Visite", "Remarques"};
const QString DASH = QStringLiteral("—");

} // namespace

// ---------------------------------------------------------------------------------------------

namespace {

// Column of each kept text, in the order of Line::text.
constexpr int TEXT_COLUMNS[] = {1, 2, 4, 5, 6, 7};
constexpr int TEXT_COUNT = int(std::size(TEXT_COLUMNS));
// Position of a column's text in Line::text (-1 for the numbers, id and age).
constexpr int text_index(int column)
{
    // Columns 0 and 3 hold numbers, so the text columns close up around them: 1 and 2 become 0 and
    // 1, while 4 to 7 become 2 to 5. This must stay the inverse of TEXT_COLUMNS, or cell would
    // return another column's text.
    return column == 0 || column == 3 ? -1 : column < 3 ? column - 1 : column - 2;
}

} // namespace

void ClientsModel::set_rows(const Rows& rows)
{
    QVector<Line> lines;
    lines.reserve(rows.size());
    QByteArray texts;
    for (const Row& r : rows) {
        Line l;
        l.id = r.value(0).toLongLong();
        l.age = r.value(3).toLongLong();
        // A NULL age is stored as 0 and a NULL text as no bytes, so these bits are what tells them
        // from real values. NULL in columns 3 and 7 gives 8 + 128 = 136.
        for (int c = 0; c < COL_COUNT; ++c)
            if (r.value(c).isNull())
                l.nulls |= quint8(1u << c);
        for (int t = 0; t < TEXT_COUNT; ++t) {
            // Offsets count UTF-8 bytes, not characters. If the first row has the name "Zoé" and
            // the phone "055", the offsets begin 0, 4, 7, since é takes two bytes.
            l.text[t] = qint32(texts.size());
            texts += r.value(TEXT_COLUMNS[t]).toString().toUtf8();
        }
        // The end of the last text, kept so that each length is the next offset minus its own.
        l.text[TEXT_COUNT] = qint32(texts.size());
        lines.append(l);
    }
    beginResetModel();
    m_lines = std::move(lines);
    m_text = std::move(texts);
    endResetModel();
}

// Binds the parameters, steps through the result and builds the new content in locals. The members
// are replaced only after SQLITE_DONE, which is what leaves the old rows in place when a step
// fails.
void ClientsModel::load(Database& db, const QString& text)
{
    const auto [sql, params] = clients::search_statement(text);
    sqlite3* c = db.conn();
    const database::RawStatement guard = database::prepare_raw(c, sql.toUtf8(), sql);
    sqlite3_stmt* st = guard.get();
    int rc = SQLITE_OK;
    // Keeps the parameters' bytes alive until the function returns. SQLITE_STATIC tells SQLite not
    // to copy them, so they must outlive the stepping; growing the list moves the QByteArray
    // handles, not the bytes they point to.
    QList<QByteArray> bound;
    for (int i = 0; i < params.size(); ++i) {
        bound << params.at(i).toString().toUtf8();
        sqlite3_bind_text(st, i + 1, bound.last().constData(), int(bound.last().size()), SQLITE_STATIC);
    }
    QVector<Line> lines;
    lines.reserve(m_lines.size());
    // The texts are copied into a buffer grown by doubling and cut to size at the end.
    QByteArray texts;
    texts.resize(std::max<qsizetype>(m_text.size(), 4096));
    qsizetype used = 0;
    // The connection's lock is held for the whole read, so that each call on the statement only
    // re-enters it (the lock is recursive; null when the connection has none).
    sqlite3_mutex* lock = sqlite3_db_mutex(c);
    sqlite3_mutex_enter(lock);
    // Releases the lock on every way out, including the throw below. Declared after guard, it is
    // destroyed first; unique_ptr skips a null lock.
    const std::unique_ptr<sqlite3_mutex, void (*)(sqlite3_mutex*)> held(lock, sqlite3_mutex_leave);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        Line l;
        l.id = sqlite3_column_int64(st, 0);
        l.age = sqlite3_column_int64(st, 3);
        // SQLite returns 0 for a NULL integer, so the type needs checking only when the age is 0.
        if (l.age == 0 && sqlite3_column_type(st, 3) == SQLITE_NULL)
            l.nulls |= 1u << 3;
        for (int t = 0; t < TEXT_COUNT; ++t) {
            l.text[t] = qint32(used);
            // One call on the statement per text; its text and length are read from the value.
            sqlite3_value* v = sqlite3_column_value(st, TEXT_COLUMNS[t]);
            // The text is requested before its length: this call may convert the value to UTF-8,
            // and sqlite3_value_bytes then gives the size of that form. NULL yields a null
            // pointer.
            const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
            if (!p) {
                // The start offset is already set, so the next text begins at the same place and
                // this one has length 0.
                l.nulls |= quint8(1u << TEXT_COLUMNS[t]);
                continue;
            }
            const qsizetype n = sqlite3_value_bytes(v);
            // The second operand covers a text too long for one doubling. With 4096 bytes, 4000 of
            // them used and 10000 to add, the new size is max(8192, 14000) = 14000.
            if (used + n > texts.size())
                texts.resize(std::max(2 * texts.size(), used + n));
            memcpy(texts.data() + used, p, size_t(n));
            used += n;
        }
        l.text[TEXT_COUNT] = qint32(used);
        lines.append(l);
    }
    texts.resize(used);
    // The loop also ends on an error. Throwing here, before the reset, keeps the old content and
    // happens under the lock.
    if (rc != SQLITE_DONE)
        database::throw_error(c, rc, sql);
    beginResetModel();
    m_lines = std::move(lines);
    m_text = std::move(texts);
    endResetModel();
}

// Gives the stored value of one cell: an invalid QVariant for NULL, a number for columns 0 and 3,
// otherwise a string decoded anew on each call. Row and column must be in range; callers check
// that.
QVariant ClientsModel::cell(int row, int col) const
{
    const Line& l = m_lines.at(row);
    if (l.nulls & (1u << col))
        return {};
    if (col == 0)
        return l.id;
    if (col == 3)
        return l.age;
    const int t = text_index(col);
    return QString::fromUtf8(m_text.constData() + l.text[t], l.text[t + 1] - l.text[t]);
}

// Rebuilds a full Row from the compact record. The names are created once and shared by the rows
// returned, and their order has to match the column numbers passed to cell.
Row ClientsModel::row_at(int row) const
{
    static const auto names = std::make_shared<const QStringList>(
        QStringList{QStringLiteral("id"), QStringLiteral("nom"), QStringLiteral("telephone"), QStringLiteral("age"),
                    QStringLiteral("sexe"), QStringLiteral("maladie_chronique"),
                    QStringLiteral("date_prochaine_visite"), QStringLiteral("remarques")});
    QVariantList values;
    for (int c = 0; c < COL_COUNT; ++c)
        values << cell(row, c);
    return Row(names, values);
}

int ClientsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_lines.size());
}

int ClientsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : COL_COUNT;
}

QVariant ClientsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_lines.size() || index.column() >= COL_COUNT)
        return {};
    const int col = index.column();
    if (role == Qt::TextAlignmentRole) {
        const bool left = col == 1 || col == 5 || col == 7;
        return int((left ? Qt::AlignLeft : Qt::AlignHCenter) | Qt::AlignVCenter);
    }
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    const QVariant v = cell(index.row(), col);
    QString s = v.toString();
    // A NULL age and an age of 0 look the same on screen, but cell and row_at still tell them
    // apart.
    if (col == 3)
        s = v.isNull() || v.toInt() == 0 ? DASH : QString::number(v.toInt());
    else if (s.isEmpty())
        s = DASH;
    return role == Qt::ToolTipRole ? plain_tooltip(s) : s;
}

QVariant ClientsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Horizontal)
        return section >= 0 && section < COL_COUNT ? QVariant(_(HEADERS[section])) : QVariant();
    return section + 1;
}

// ---------------------------------------------------------------------------------------------

ClientDialog::ClientDialog(Database& db, const QVariant& user_id, std::optional<qint64> client_id, QWidget* parent)
    : QDialog(parent), m_db(db), m_user_id(user_id), m_id(client_id)
{
    setWindowTitle(client_id ? _("Modifier Client") : _("Ajouter Client"));
    setMinimumWidth(480);
    auto* form = new QFormLayout(this);
    m_nom = new ModernLineEdit(_("Nom complet"), this);
    m_telephone = new ModernLineEdit(_("Téléphone"), this);
    m_age = new ModernSpinBox(0, 150, this);
    m_sexe = new ModernComboBox(this);
    // Index 0, the dash, stands for no choice: save writes a null string for it and fill falls
    // back to it.
    m_sexe->addItems({DASH, QStringLiteral("Homme"), QStringLiteral("Femme")});
    m_maladie = new ModernLineEdit(_("Maladie chronique"), this);
    m_visite = new ModernDateEdit(this);
    m_visite->setCalendarPopup(true);
    m_visite->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    m_visite->setDate(QDate::currentDate());
    m_remarques = new QTextEdit(this);
    m_remarques->setAcceptRichText(false);
    m_remarques->setMaximumHeight(80);
    m_save = new StylishButton(_("💾 Enregistrer"), config::color(QStringLiteral("primary")),
                               QStringLiteral("white"), 130, this);

    form->addRow(_("👤 Nom *"), m_nom);
    form->addRow(_("Téléphone"), m_telephone);
    form->addRow(_("🎂 Age"), m_age);
    form->addRow(_("⚧ Sexe"), m_sexe);
    form->addRow(_("🏥 Maladie Chronique"), m_maladie);
    form->addRow(_("📅 Prochaine Visite"), m_visite);
    form->addRow(_("📝 Remarques"), m_remarques);
    form->addRow(m_save);
    connect(m_save, &QPushButton::clicked, this, &ClientDialog::save);

    if (m_id) {
        try {
            if (const auto row = clients::get(m_db, *m_id))
                fill(*row);
        } catch (const AppError& e) {
            prompter::critical(this, _("Erreur"), (e.message()));
        }
    }
}

void ClientDialog::fill(const Row& row)
{
    m_nom->setText(row.value(QStringLiteral("nom")).toString());
    m_telephone->setText(row.value(QStringLiteral("telephone")).toString());
    m_age->setValue(row.value(QStringLiteral("age")).toInt());
    // findText returns -1 for a text that is not in the list, so -1 and 0 both lead to the dash.
    const int sexe = m_sexe->findText(row.value(QStringLiteral("sexe")).toString());
    m_sexe->setCurrentIndex(sexe > 0 ? sexe : 0);
    m_maladie->setText(row.value(QStringLiteral("maladie_chronique")).toString());
    // Only the first ten characters, yyyy-MM-dd, are parsed, so a time stored after them is
    // ignored. An empty or unreadable value leaves the field's current date.
    const QDate visite =
        QDate::fromString(row.value(QStringLiteral("date_prochaine_visite")).toString().left(10), Qt::ISODate);
    if (visite.isValid())
        m_visite->setDate(visite);
    m_remarques->setPlainText(row.value(QStringLiteral("remarques")).toString());
}

void ClientDialog::save()
{
    clients::ClientFields f;
    f.nom = m_nom->text();
    // Trimming serves the test only: a name of spaces is refused, while outer spaces around a real
    // name are passed on.
    if (f.nom.trimmed().isEmpty()) {
        prompter::warning(this, _("Erreur"), _("Le nom est obligatoire."));
        return;
    }
    f.telephone = m_telephone->text();
    f.age = m_age->value();
    f.sexe = m_sexe->currentIndex() > 0 ? m_sexe->currentText() : QString();
    f.maladie_chronique = m_maladie->text();
    f.date_prochaine_visite = m_visite->date();
    f.remarques = m_remarques->toPlainText();
    try {
        // m_id is set only once add has returned, so after a failed add the dialog stays open and
        // a second click adds rather than updates.
        if (m_id)
            clients::update(m_db, m_user_id, *m_id, f);
        else
            m_id = clients::add(m_db, m_user_id, f);
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), (e.message()));
        return;
    }
    accept();
}

// ---------------------------------------------------------------------------------------------

ClientsPage::ClientsPage(const PageContext& ctx, QWidget* parent) : Page(ctx, parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new SectionTitle(_("Gestion des Clients / Patients"), this));

    auto* bar = new QHBoxLayout();
    m_search = new ModernLineEdit(_("🔍 Rechercher client..."), this);
    bar->addWidget(m_search, 1);
    auto* add = new StylishButton(_("➕ Ajouter Client"), config::color(QStringLiteral("primary")),
                                  QStringLiteral("white"), 130, this);
    auto* edit = new StylishButton(_("✏️ Modifier"), config::color(QStringLiteral("accent")),
                                   QStringLiteral("white"), 130, this);
    auto* del = new StylishButton(_("🗑️ Supprimer"), config::color(QStringLiteral("danger")),
                                  QStringLiteral("white"), 130, this);
    add->setObjectName(QStringLiteral("add_client"));
    edit->setObjectName(QStringLiteral("edit_client"));
    del->setObjectName(QStringLiteral("delete_client"));
    bar->addWidget(add);
    bar->addWidget(edit);
    bar->addWidget(del);
    layout->addLayout(bar);

    m_model = new ClientsModel(this);
    m_view = make_table_view(this);
    m_view->setModel(m_model);
    // Wide enough for every title; the remarks take the rest.
    set_column_widths(m_view, {50, 180, 130, 60, 80, 180, 150});
    layout->addWidget(m_view, 1);

    m_status = new QLabel(this);
    m_status->setTextFormat(Qt::PlainText);
    m_status->setStyleSheet(QStringLiteral("color: ") + config::color(QStringLiteral("text_light")) +
                            QStringLiteral(";"));
    layout->addWidget(m_status);

    connect(m_search, &QLineEdit::textChanged, this, &ClientsPage::load_data);
    connect(add, &QPushButton::clicked, this, &ClientsPage::add_client);
    connect(edit, &QPushButton::clicked, this, &ClientsPage::edit_selected);
    connect(del, &QPushButton::clicked, this, &ClientsPage::delete_selected);
    // Opens the row that was clicked, whatever is selected, and passes on its id, since row
    // numbers can change with a reload.
    connect(m_view, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.isValid())
            open_dialog(m_model->row_at(index.row()).value(0).toLongLong());
    });
}

void ClientsPage::load_data()
{
    try {
        m_model->load(db(), m_search->text());
    } catch (const AppError& e) {
        // load keeps the old rows when it throws, so they are cleared here; otherwise the table
        // and count would show the results of another search.
        m_model->set_rows({});
        prompter::critical(this, _("Erreur"), (e.message()));
    }
    m_status->setText(QString::number(m_model->rowCount()) + _(" client(s)"));
}

int ClientsPage::selected_row()
{
    const QModelIndexList rows =
        m_view->selectionModel() ? m_view->selectionModel()->selectedRows() : QModelIndexList();
    if (rows.isEmpty() || !rows.first().isValid() || rows.first().row() >= m_model->rowCount()) {
        prompter::warning(this, _("Attention"), _("Sélectionnez un client."));
        return -1;
    }
    return rows.first().row();
}

// open() returns at once and the dialog deletes itself on close, so the returned pointer is good
// only while the dialog is up. The reload hangs on accepted, so cancelling runs no query.
ClientDialog* ClientsPage::open_dialog(std::optional<qint64> id)
{
    auto* dialog = new ClientDialog(db(), user_id(), id, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, &ClientsPage::load_data);
    dialog->open();
    return dialog;
}

ClientDialog* ClientsPage::add_client()
{
    return open_dialog(std::nullopt);
}

ClientDialog* ClientsPage::edit_selected()
{
    const int row = selected_row();
    if (row < 0)
        return nullptr;
    return open_dialog(m_model->row_at(row).value(0).toLongLong());
}

void ClientsPage::delete_selected()
{
    const int row = selected_row();
    if (row < 0)
        return;
    const Row& r = m_model->row_at(row);
    // Id and name are read before the question, so the client named in it is the one passed to
    // remove.
    const qint64 id = r.value(0).toLongLong();
    const QString nom = m_model->data(m_model->index(row, 1)).toString();
    if (!prompter::question(this, _("Confirmer"),
                            (_("Supprimer « ") + nom + QStringLiteral(" » ?"))))
        return;
    try {
        clients::remove(db(), user_id(), id, nom);
    } catch (const DbError& e) {
        // A foreign key failure means other records still refer to the client, so the user is told
        // what to delete first and the list is not reloaded.
        if (e.is_foreign_key())
            prompter::warning(this, _("Suppression impossible"),
                              (QStringLiteral("« ") + nom +
                                       QStringLiteral(" » a encore des ordonnances enregistrées : supprimez-les "
                                                      "d'abord, le client est conservé.")));
        else
            prompter::critical(this, _("Erreur"), (e.message()));
        return;
    }
    load_data();
}
