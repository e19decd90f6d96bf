#include "ui/pages/dettes.h"

#include "core/i18n.h"

#include "config.h"
#include "core/money.h"
#include "database/database.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QColor>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTableView>
#include <QVBoxLayout>

namespace {

QString col(const char* key)
{
    return config::color(QString::fromUtf8(key));
}
QString esc(const QVariant& v)
{
    return v.toString().toHtmlEscaped();
}

} // namespace

PaiementDialog::PaiementDialog(
    Database& db, const QVariant& user_id, qint64 dette_id, const QVariantMap& d, QWidget* parent)
    : QDialog(parent), m_db(db), m_user_id(user_id), m_dette_id(dette_id)
{
    setWindowTitle(_("Payer — ") + d.value(QStringLiteral("nom")).toString() + QLatin1Char(' ') +
                   d.value(QStringLiteral("prenom")).toString());
    setMinimumWidth(400);
    const double restant = d.value(QStringLiteral("montant_restant")).toDouble();
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    form->addRow(_("💰 Total dette:"),
                 new QLabel(format_amount(d.value(QStringLiteral("montant_total")).toDouble()), this));
    form->addRow(_("💵 Déjà payé:"),
                 new QLabel(format_amount(d.value(QStringLiteral("montant_paye")).toDouble()), this));
    form->addRow(_("📊 Restant:"), new QLabel(format_amount(restant), this));
    m_amount = new ModernDoubleSpinBox(0.01, std::max(0.01, restant), 2, this);
    m_amount->setObjectName(QStringLiteral("paiement_montant"));
    m_amount->setValue(restant);
    form->addRow(_("💵 Montant à payer (DA):"), m_amount);
    m_remarques = new ModernLineEdit(_("Remarques (optionnel)"), this);
    m_remarques->setObjectName(QStringLiteral("paiement_remarques"));
    form->addRow(_("📝 Remarques:"), m_remarques);
    layout->addLayout(form);
    auto* buttons = new QHBoxLayout;
    auto* pay = new StylishButton(_("💵 Payer"), col("primary"), QStringLiteral("white"), 130, this);
    pay->setObjectName(QStringLiteral("paiement_payer"));
    auto* all =
        new StylishButton(_("✅ Solder entièrement"), col("teal"), QStringLiteral("white"), 130, this);
    all->setObjectName(QStringLiteral("paiement_solder"));
    pay->setAutoDefault(false);
    all->setAutoDefault(false);
    buttons->addWidget(pay);
    buttons->addWidget(all);
    layout->addLayout(buttons);
    connect(pay, &QPushButton::clicked, this, &PaiementDialog::pay_field);
    connect(all, &QPushButton::clicked, this, &PaiementDialog::settle);
}

void PaiementDialog::pay_field()
{
    const double a = m_amount->value();
    finish([&] { return dettes::pay_dette(m_db, m_user_id, m_dette_id, a, m_remarques->text()); });
}

void PaiementDialog::settle()
{
    finish([&] { return dettes::settle_dette(m_db, m_user_id, m_dette_id, m_remarques->text()); });
}

void PaiementDialog::finish(const std::function<dettes::PaymentResult()>& run)
{
    try {
        m_result = run();
    } catch (const dettes::DetteError& e) {
        if (e.title() == QStringLiteral("Info"))
            prompter::information(this, e.title(), e.message());
        else
            prompter::warning(this, e.title(), e.message());
        return;
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
        return;
    }
    prompter::information(this, _("Paiement enregistré"),
                          QStringLiteral("💵 ") + format_amount(m_result->montant) +
                              QStringLiteral(" DA payés.\nStatut: ") + m_result->statut);
    accept();
}

void DettesModel::set_rows(const Rows& rows)
{
    beginResetModel();
    m_lines.clear();
    m_lines.reserve(rows.size());
    m_restant = 0;
    m_total = 0;
    // Columns of dettes::list_dettes, by position.
    for (const Row& r : rows) {
        Line l;
        l.id = r.value(0).toLongLong();
        l.nom = r.value(1).toString();
        l.prenom = r.value(2).toString();
        l.telephone = r.value(3).toString();
        l.total = r.value(5).toDouble();
        l.paye = r.value(6).toDouble();
        l.restant = r.value(7).toDouble();
        l.statut = r.value(8).toString();
        l.date = r.value(9).toString().left(16);
        m_restant += l.restant;
        m_total += l.total;
        m_lines.append(std::move(l));
    }
    endResetModel();
}

int DettesModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_lines.size());
}

int DettesModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant DettesModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_lines.size() || index.column() >= ColumnCount)
        return {};
    const Line& l = m_lines.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case ColId:
            return QString::number(l.id);
        case ColNom:
            return l.nom;
        case ColPrenom:
            return l.prenom;
        case ColTelephone:
            return l.telephone.isEmpty() ? QStringLiteral("—") : l.telephone;
        case ColTotal:
            return format_amount(l.total);
        case ColPaye:
            return format_amount(l.paye);
        case ColRestant:
            return format_amount(l.restant);
        case ColStatut:
            return _(l.statut);
        case ColDate:
            return l.date;
        default:
            return {};
        }
    case Qt::TextAlignmentRole:
        return index.column() == ColNom || index.column() == ColPrenom ? int(Qt::AlignLeft | Qt::AlignVCenter)
                                                                       : int(Qt::AlignCenter);
    case Qt::ForegroundRole:
        if (index.column() == ColRestant)
            return QColor(col(l.restant > 0 ? "danger" : "success"));
        if (index.column() == ColStatut)
            return QColor(col(l.statut == dettes::EN_COURS ? "warning" : "success"));
        return {};
    case Qt::UserRole:
        return l.id;
    default:
        return {};
    }
}

QVariant DettesModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= ColumnCount)
        return QAbstractTableModel::headerData(section, orientation, role);
    static const char* const HEADERS[] = {"ID",    "Nom",     "Prénom", "Téléphone", "Total",
                                          "Payé",  "Restant", "Statut", "Date"};
    return _(HEADERS[section]);
}

DettesPage::DettesPage(const PageContext& ctx, QWidget* parent) : Page(ctx, parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new SectionTitle(_("Gestion des Crédits / Dettes"), this));
    auto* cards = new QHBoxLayout;
    m_restant = new DashboardCard(_("Total Restant (DA)"), QStringLiteral("0.00"), QStringLiteral("💰"),
                                  col("danger"), this);
    m_restant->setObjectName(QStringLiteral("dettes_card_restant"));
    m_total = new DashboardCard(_("Total Dettes (DA)"), QStringLiteral("0.00"), QStringLiteral("📊"),
                                col("warning"), this);
    m_total->setObjectName(QStringLiteral("dettes_card_total"));
    cards->addWidget(m_restant);
    cards->addWidget(m_total);
    layout->addLayout(cards);

    auto* bar = new QHBoxLayout;
    m_search = new ModernLineEdit(_("🔍 Rechercher par nom, téléphone..."), this);
    m_search->setObjectName(QStringLiteral("dettes_search"));
    bar->addWidget(m_search, 1);
    m_filter = new ModernComboBox(this);
    m_filter->setObjectName(QStringLiteral("dettes_filter"));
    for (const QString& f : {QStringLiteral("Toutes"), QStringLiteral("En cours"), QStringLiteral("Soldée")})
        m_filter->addItem(_(f), f); // shown translated, the stored status filters
    bar->addWidget(m_filter);
    auto* details = new StylishButton(_("📋 Détails"), col("accent"), QStringLiteral("white"), 130, this);
    auto* pay = new StylishButton(_("💵 Payer"), col("primary"), QStringLiteral("white"), 130, this);
    auto* del =
        new StylishButton(_("🗑️ Supprimer"), col("danger"), QStringLiteral("white"), 130, this);
    bar->addWidget(details);
    bar->addWidget(pay);
    bar->addWidget(del);
    layout->addLayout(bar);

    m_model = new DettesModel(this);
    m_table = make_table_view(this);
    m_table->setModel(m_model);
    m_table->setObjectName(QStringLiteral("dettes_table"));
    fit_columns(m_table, {{DettesModel::ColId, {QStringLiteral("99999")}},
                          {DettesModel::ColNom, {QStringLiteral("Bouteflika-Benali")}},
                          {DettesModel::ColPrenom, {QStringLiteral("Abdelkader")}},
                          {DettesModel::ColTelephone, {QStringLiteral("0555 12 34 56")}},
                          {DettesModel::ColTotal, {QStringLiteral("999999.99")}},
                          {DettesModel::ColPaye, {QStringLiteral("999999.99")}},
                          {DettesModel::ColRestant, {QStringLiteral("999999.99")}},
                          {DettesModel::ColStatut, {QStringLiteral("En cours")}}});
    layout->addWidget(m_table, 1);

    connect(m_search, &QLineEdit::textChanged, this, [this] { load_data(); });
    connect(m_filter, &QComboBox::currentIndexChanged, this, [this] { load_data(); });
    const auto guarded = [this](void (DettesPage::*action)()) {
        return [this, action] {
            try {
                (this->*action)();
            } catch (const AppError& e) {
                prompter::critical(this, _("Erreur"), e.message());
            }
        };
    };
    connect(details, &QPushButton::clicked, this, guarded(&DettesPage::show_details));
    connect(pay, &QPushButton::clicked, this, guarded(&DettesPage::pay_selected));
    connect(del, &QPushButton::clicked, this, guarded(&DettesPage::delete_selected));
    connect(m_table, &QTableView::doubleClicked, this, guarded(&DettesPage::show_details));
}

void DettesPage::load_data()
{
    Rows rows;
    try {
        rows = dettes::list_dettes(db(), m_search->text(), m_filter->currentData().toString());
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
        return;
    }
    // The selected debt stays selected across the reload (after a payment, for instance).
    const QModelIndex current = m_table->currentIndex();
    const qint64 selected = current.isValid() && current.row() < m_model->rowCount() ? m_model->line(current.row()).id : 0;
    m_model->set_rows(rows);
    for (int i = 0; selected && i < m_model->rowCount(); ++i) {
        if (m_model->line(i).id == selected) {
            m_table->setCurrentIndex(m_model->index(i, 0));
            break;
        }
    }
    m_restant->set_value(format_amount(m_model->total_restant()));
    m_total->set_value(format_amount(m_model->total_montant()));
}

int DettesPage::selected_row()
{
    const QModelIndex current = m_table->currentIndex();
    const bool selected = current.isValid() && m_table->selectionModel() &&
                          m_table->selectionModel()->isRowSelected(current.row(), QModelIndex());
    if (!selected || current.row() >= m_model->rowCount()) {
        prompter::warning(this, _("Attention"), _("Sélectionnez une dette."));
        return -1;
    }
    return current.row();
}

qint64 DettesPage::selected_id()
{
    const int row = selected_row();
    return row < 0 ? 0 : m_model->line(row).id;
}

QString DettesPage::details_html(const dettes::DetteDetails& d)
{
    const auto& m = d.dette;
    const QString tel = m.value(QStringLiteral("telephone")).toString();
    QString h;
    h += QStringLiteral("<b>👤 Nom:</b> ") + esc(m.value(QStringLiteral("nom"))) + QLatin1Char(' ') +
         esc(m.value(QStringLiteral("prenom"))) + QStringLiteral("<br>");
    h += QStringLiteral("<b>Tél:</b> ") + (tel.isEmpty() ? QStringLiteral("—") : tel.toHtmlEscaped()) +
         QStringLiteral("<br>");
    h += QStringLiteral("<b>📅 Date:</b> ") + esc(m.value(QStringLiteral("date_dette"))) + QStringLiteral("<br>");
    h += QStringLiteral("<b>💰 Total:</b> ") + format_da(m.value(QStringLiteral("montant_total")).toDouble()) +
         QStringLiteral("<br>");
    h += QStringLiteral("<b>💵 Payé:</b> ") + format_da(m.value(QStringLiteral("montant_paye")).toDouble()) +
         QStringLiteral("<br>");
    h += QStringLiteral("<b>📊 Restant:</b> ") + format_da(m.value(QStringLiteral("montant_restant")).toDouble()) +
         QStringLiteral("<br>");
    h += QStringLiteral("<b>📌 Statut:</b> ") + esc(m.value(QStringLiteral("statut"))) + QStringLiteral("<br>");
    if (d.produits) {
        h += QStringLiteral("<br><b>📦 Produits:</b><br><pre>");
        for (const auto& p : *d.produits)
            h += QStringLiteral("  • ") + p.nom.toHtmlEscaped() + QStringLiteral(" × ") + QString::number(p.qte) +
                 QStringLiteral(" — ") + format_da(p.prix) + QLatin1Char('\n');
        h += QStringLiteral("</pre>");
    }
    if (!d.paiements.isEmpty()) {
        h += QStringLiteral("<br><b>💵 Historique des paiements:</b><br>");
        for (const auto& p : d.paiements) {
            const QString who = p.value(QStringLiteral("full_name")).toString();
            h += QStringLiteral("  • ") + p.value(QStringLiteral("date_paiement")).toString().left(16).toHtmlEscaped() +
                 QStringLiteral(" — ") + format_da(p.value(QStringLiteral("montant")).toDouble()) +
                 QStringLiteral(" par ") + (who.isEmpty() ? QStringLiteral("—") : who.toHtmlEscaped()) +
                 QStringLiteral("<br>");
        }
    }
    return h;
}

void DettesPage::show_details()
{
    const qint64 id = selected_id();
    if (!id)
        return;
    const auto d = dettes::dette_details(db(), id);
    if (!d) {
        load_data();
        return;
    }
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("dette_details"));
    dialog.setWindowTitle(QStringLiteral("Dette #") + QString::number(id) + QStringLiteral(" — ") +
                          d->dette.value(QStringLiteral("nom")).toString() + QLatin1Char(' ') +
                          d->dette.value(QStringLiteral("prenom")).toString());
    dialog.setMinimumWidth(550);
    auto* l = new QVBoxLayout(&dialog);
    auto* text = new QLabel(details_html(*d), &dialog);
    text->setObjectName(QStringLiteral("dette_details_text"));
    text->setTextFormat(Qt::RichText);
    text->setWordWrap(true);
    l->addWidget(text);
    dialog.exec();
}

void DettesPage::pay_selected()
{
    const qint64 id = selected_id();
    if (!id)
        return;
    const auto d = db().fetchone(QStringLiteral("SELECT * FROM dettes WHERE id = ?"), {id});
    if (!d || d->value(QStringLiteral("statut")).toString() == dettes::SOLDEE) {
        prompter::information(this, QStringLiteral("Info"), _("Cette dette est déjà soldée."));
        return;
    }
    PaiementDialog dialog(db(), user_id(), id, d->toMap(), this);
    if (dialog.exec() == QDialog::Accepted)
        load_data();
}

void DettesPage::delete_selected()
{
    const int row = selected_row();
    if (row < 0)
        return;
    const qint64 id = m_model->line(row).id;
    const QString who = m_model->line(row).nom + QLatin1Char(' ') + m_model->line(row).prenom;
    if (!prompter::question(this, _("Confirmer"),
                            _("Supprimer la dette de « ") + who + QStringLiteral(" » ?")))
        return;
    try {
        dettes::delete_dette(db(), user_id(), id);
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
    }
    load_data();
}
