#include "ui/pages/clients.h"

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

void ClientsModel::set_rows(Rows rows)
{
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

int ClientsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int ClientsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : COL_COUNT;
}

QVariant ClientsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size() || index.column() >= COL_COUNT)
        return {};
    const int col = index.column();
    if (role == Qt::TextAlignmentRole) {
        const bool left = col == 1 || col == 5 || col == 7;
        return int((left ? Qt::AlignLeft : Qt::AlignHCenter) | Qt::AlignVCenter);
    }
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    const QVariant v = m_rows.at(index.row()).value(col);
    QString s = v.toString();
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
        return section >= 0 && section < COL_COUNT ? QVariant(QString::fromUtf8(HEADERS[section])) : QVariant();
    return section + 1;
}

// ---------------------------------------------------------------------------------------------

ClientDialog::ClientDialog(Database& db, const QVariant& user_id, std::optional<qint64> client_id, QWidget* parent)
    : QDialog(parent), m_db(db), m_user_id(user_id), m_id(client_id)
{
    setWindowTitle(client_id ? QStringLiteral("Modifier Client") : QStringLiteral("Ajouter Client"));
    setMinimumWidth(480);
    auto* form = new QFormLayout(this);
    m_nom = new ModernLineEdit(QStringLiteral("Nom complet"), this);
    m_telephone = new ModernLineEdit(QStringLiteral("Téléphone"), this);
    m_age = new ModernSpinBox(0, 150, this);
    m_sexe = new ModernComboBox(this);
    m_sexe->addItems({DASH, QStringLiteral("Homme"), QStringLiteral("Femme")});
    m_maladie = new ModernLineEdit(QStringLiteral("Maladie chronique"), this);
    m_visite = new ModernDateEdit(this);
    m_visite->setCalendarPopup(true);
    m_visite->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    m_visite->setDate(QDate::currentDate());
    m_remarques = new QTextEdit(this);
    m_remarques->setAcceptRichText(false);
    m_remarques->setMaximumHeight(80);
    m_save = new StylishButton(QStringLiteral("💾 Enregistrer"), config::color(QStringLiteral("primary")),
                               QStringLiteral("white"), 130, this);

    form->addRow(QStringLiteral("👤 Nom *"), m_nom);
    form->addRow(QStringLiteral("Téléphone"), m_telephone);
    form->addRow(QStringLiteral("🎂 Age"), m_age);
    form->addRow(QStringLiteral("⚧ Sexe"), m_sexe);
    form->addRow(QStringLiteral("🏥 Maladie Chronique"), m_maladie);
    form->addRow(QStringLiteral("📅 Prochaine Visite"), m_visite);
    form->addRow(QStringLiteral("📝 Remarques"), m_remarques);
    form->addRow(m_save);
    connect(m_save, &QPushButton::clicked, this, &ClientDialog::save);

    if (m_id) {
        try {
            if (const auto row = clients::get(m_db, *m_id))
                fill(*row);
        } catch (const AppError& e) {
            prompter::critical(this, QStringLiteral("Erreur"), (e.message()));
        }
    }
}

void ClientDialog::fill(const Row& row)
{
    m_nom->setText(row.value(QStringLiteral("nom")).toString());
    m_telephone->setText(row.value(QStringLiteral("telephone")).toString());
    m_age->setValue(row.value(QStringLiteral("age")).toInt());
    const int sexe = m_sexe->findText(row.value(QStringLiteral("sexe")).toString());
    m_sexe->setCurrentIndex(sexe > 0 ? sexe : 0);
    m_maladie->setText(row.value(QStringLiteral("maladie_chronique")).toString());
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
    if (f.nom.trimmed().isEmpty()) {
        prompter::warning(this, QStringLiteral("Erreur"), QStringLiteral("Le nom est obligatoire."));
        return;
    }
    f.telephone = m_telephone->text();
    f.age = m_age->value();
    f.sexe = m_sexe->currentIndex() > 0 ? m_sexe->currentText() : QString();
    f.maladie_chronique = m_maladie->text();
    f.date_prochaine_visite = m_visite->date();
    f.remarques = m_remarques->toPlainText();
    try {
        if (m_id)
            clients::update(m_db, m_user_id, *m_id, f);
        else
            m_id = clients::add(m_db, m_user_id, f);
    } catch (const AppError& e) {
        prompter::critical(this, QStringLiteral("Erreur"), (e.message()));
        return;
    }
    accept();
}

// ---------------------------------------------------------------------------------------------

ClientsPage::ClientsPage(const PageContext& ctx, QWidget* parent) : Page(ctx, parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new SectionTitle(QStringLiteral("Gestion des Clients / Patients"), this));

    auto* bar = new QHBoxLayout();
    m_search = new ModernLineEdit(QStringLiteral("🔍 Rechercher client..."), this);
    bar->addWidget(m_search, 1);
    auto* add = new StylishButton(QStringLiteral("➕ Ajouter Client"), config::color(QStringLiteral("primary")),
                                  QStringLiteral("white"), 130, this);
    auto* edit = new StylishButton(QStringLiteral("✏️ Modifier"), config::color(QStringLiteral("accent")),
                                   QStringLiteral("white"), 130, this);
    auto* del = new StylishButton(QStringLiteral("🗑️ Supprimer"), config::color(QStringLiteral("danger")),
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
    const int widths[] = {50, 180, 130, 60, 80, 180, 150};
    for (int c = 0; c < int(std::size(widths)); ++c)
        m_view->setColumnWidth(c, widths[c]);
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
    connect(m_view, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.isValid())
            open_dialog(m_model->row_at(index.row()).value(0).toLongLong());
    });
}

void ClientsPage::load_data()
{
    Rows rows;
    try {
        rows = clients::search(db(), m_search->text());
    } catch (const AppError& e) {
        prompter::critical(this, QStringLiteral("Erreur"), (e.message()));
    }
    const int n = int(rows.size());
    m_model->set_rows(std::move(rows));
    m_status->setText(QString::number(n) + QStringLiteral(" client(s)"));
}

int ClientsPage::selected_row()
{
    const QModelIndexList rows =
        m_view->selectionModel() ? m_view->selectionModel()->selectedRows() : QModelIndexList();
    if (rows.isEmpty() || !rows.first().isValid() || rows.first().row() >= m_model->rowCount()) {
        prompter::warning(this, QStringLiteral("Attention"), QStringLiteral("Sélectionnez un client."));
        return -1;
    }
    return rows.first().row();
}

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
    const qint64 id = r.value(0).toLongLong();
    const QString nom = m_model->data(m_model->index(row, 1)).toString();
    if (!prompter::question(this, QStringLiteral("Confirmer"),
                            (QStringLiteral("Supprimer « ") + nom + QStringLiteral(" » ?"))))
        return;
    try {
        clients::remove(db(), user_id(), id, nom);
    } catch (const DbError& e) {
        if (e.is_foreign_key())
            prompter::warning(this, QStringLiteral("Suppression impossible"),
                              (QStringLiteral("« ") + nom +
                                       QStringLiteral(" » a encore des ordonnances enregistrées : supprimez-les "
                                                      "d'abord, le client est conservé.")));
        else
            prompter::critical(this, QStringLiteral("Erreur"), (e.message()));
        return;
    }
    load_data();
}
