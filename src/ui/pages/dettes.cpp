#include "ui/pages/dettes.h"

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
#include <QTableWidget>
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
    setWindowTitle(QStringLiteral("Payer — ") + d.value(QStringLiteral("nom")).toString() + QLatin1Char(' ') +
                   d.value(QStringLiteral("prenom")).toString());
    setMinimumWidth(400);
    const double restant = d.value(QStringLiteral("montant_restant")).toDouble();
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("💰 Total dette:"),
                 new QLabel(format_amount(d.value(QStringLiteral("montant_total")).toDouble()), this));
    form->addRow(QStringLiteral("💵 Déjà payé:"),
                 new QLabel(format_amount(d.value(QStringLiteral("montant_paye")).toDouble()), this));
    form->addRow(QStringLiteral("📊 Restant:"), new QLabel(format_amount(restant), this));
    m_amount = new ModernDoubleSpinBox(0.01, std::max(0.01, restant), 2, this);
    m_amount->setObjectName(QStringLiteral("paiement_montant"));
    m_amount->setValue(restant);
    form->addRow(QStringLiteral("💵 Montant à payer (DA):"), m_amount);
    m_remarques = new ModernLineEdit(QStringLiteral("Remarques (optionnel)"), this);
    m_remarques->setObjectName(QStringLiteral("paiement_remarques"));
    form->addRow(QStringLiteral("📝 Remarques:"), m_remarques);
    layout->addLayout(form);
    auto* buttons = new QHBoxLayout;
    auto* pay = new StylishButton(QStringLiteral("💵 Payer"), col("primary"), QStringLiteral("white"), 130, this);
    pay->setObjectName(QStringLiteral("paiement_payer"));
    auto* all =
        new StylishButton(QStringLiteral("✅ Solder entièrement"), col("teal"), QStringLiteral("white"), 130, this);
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
        prompter::critical(this, QStringLiteral("Erreur"), e.message());
        return;
    }
    prompter::information(this, QStringLiteral("Paiement enregistré"),
                          QStringLiteral("💵 ") + format_amount(m_result->montant) +
                              QStringLiteral(" DA payés.\nStatut: ") + m_result->statut);
    accept();
}

DettesPage::DettesPage(const PageContext& ctx, QWidget* parent) : Page(ctx, parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new SectionTitle(QStringLiteral("Gestion des Crédits / Dettes"), this));
    auto* cards = new QHBoxLayout;
    m_restant = new DashboardCard(QStringLiteral("Total Restant (DA)"), QStringLiteral("0.00"), QStringLiteral("💰"),
                                  col("danger"), this);
    m_restant->setObjectName(QStringLiteral("dettes_card_restant"));
    m_total = new DashboardCard(QStringLiteral("Total Dettes (DA)"), QStringLiteral("0.00"), QStringLiteral("📊"),
                                col("warning"), this);
    m_total->setObjectName(QStringLiteral("dettes_card_total"));
    cards->addWidget(m_restant);
    cards->addWidget(m_total);
    layout->addLayout(cards);

    auto* bar = new QHBoxLayout;
    m_search = new ModernLineEdit(QStringLiteral("🔍 Rechercher par nom, téléphone..."), this);
    m_search->setObjectName(QStringLiteral("dettes_search"));
    bar->addWidget(m_search, 1);
    m_filter = new ModernComboBox(this);
    m_filter->setObjectName(QStringLiteral("dettes_filter"));
    m_filter->addItems({QStringLiteral("Toutes"), QStringLiteral("En cours"), QStringLiteral("Soldée")});
    bar->addWidget(m_filter);
    auto* details = new StylishButton(QStringLiteral("📋 Détails"), col("accent"), QStringLiteral("white"), 130, this);
    auto* pay = new StylishButton(QStringLiteral("💵 Payer"), col("primary"), QStringLiteral("white"), 130, this);
    auto* del =
        new StylishButton(QStringLiteral("🗑️ Supprimer"), col("danger"), QStringLiteral("white"), 130, this);
    bar->addWidget(details);
    bar->addWidget(pay);
    bar->addWidget(del);
    layout->addLayout(bar);

    m_table = make_table({QStringLiteral("ID"), QStringLiteral("Nom"), QStringLiteral("Prénom"),
                          QStringLiteral("Téléphone"), QStringLiteral("Total"), QStringLiteral("Payé"),
                          QStringLiteral("Restant"), QStringLiteral("Statut"), QStringLiteral("Date")},
                         true, this);
    m_table->setObjectName(QStringLiteral("dettes_table"));
    layout->addWidget(m_table, 1);

    connect(m_search, &QLineEdit::textChanged, this, [this] { load_data(); });
    connect(m_filter, &QComboBox::currentIndexChanged, this, [this] { load_data(); });
    const auto guarded = [this](void (DettesPage::*action)()) {
        return [this, action] {
            try {
                (this->*action)();
            } catch (const AppError& e) {
                prompter::critical(this, QStringLiteral("Erreur"), e.message());
            }
        };
    };
    connect(details, &QPushButton::clicked, this, guarded(&DettesPage::show_details));
    connect(pay, &QPushButton::clicked, this, guarded(&DettesPage::pay_selected));
    connect(del, &QPushButton::clicked, this, guarded(&DettesPage::delete_selected));
    connect(m_table, &QTableWidget::cellDoubleClicked, this, guarded(&DettesPage::show_details));
}

void DettesPage::load_data()
{
    Rows rows;
    try {
        rows = dettes::list_dettes(db(), m_search->text(), m_filter->currentText());
    } catch (const AppError& e) {
        prompter::critical(this, QStringLiteral("Erreur"), e.message());
        return;
    }
    m_table->setRowCount(int(rows.size()));
    double restant = 0;
    double total = 0;
    for (int i = 0; i < rows.size(); ++i) {
        const Row& r = rows.at(i);
        const double rest = r.value(QStringLiteral("montant_restant")).toDouble();
        const QString statut = r.value(QStringLiteral("statut")).toString();
        const QString tel = r.value(QStringLiteral("telephone")).toString();
        set_table_item(m_table, i, 0, r.value(QStringLiteral("id")));
        set_table_item(m_table, i, 1, r.value(QStringLiteral("nom")), Qt::AlignLeft | Qt::AlignVCenter);
        set_table_item(m_table, i, 2, r.value(QStringLiteral("prenom")), Qt::AlignLeft | Qt::AlignVCenter);
        set_table_item(m_table, i, 3, tel.isEmpty() ? QStringLiteral("—") : tel);
        set_table_item(m_table, i, 4, format_amount(r.value(QStringLiteral("montant_total")).toDouble()));
        set_table_item(m_table, i, 5, format_amount(r.value(QStringLiteral("montant_paye")).toDouble()));
        set_table_item(m_table, i, 6, format_amount(rest), Qt::AlignCenter, rest > 0 ? col("danger") : col("success"));
        set_table_item(m_table, i, 7, statut, Qt::AlignCenter,
                       statut == dettes::EN_COURS ? col("warning") : col("success"));
        set_table_item(m_table, i, 8, r.value(QStringLiteral("date_dette")).toString().left(16));
        restant += rest;
        total += r.value(QStringLiteral("montant_total")).toDouble();
    }
    m_restant->set_value(format_amount(restant));
    m_total->set_value(format_amount(total));
}

qint64 DettesPage::selected_id()
{
    const int row = m_table->currentRow();
    if (row < 0 || !m_table->item(row, 0)) {
        prompter::warning(this, QStringLiteral("Attention"), QStringLiteral("Sélectionnez une dette."));
        return 0;
    }
    return m_table->item(row, 0)->text().toLongLong();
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
        prompter::information(this, QStringLiteral("Info"), QStringLiteral("Cette dette est déjà soldée."));
        return;
    }
    PaiementDialog dialog(db(), user_id(), id, d->toMap(), this);
    if (dialog.exec() == QDialog::Accepted)
        load_data();
}

void DettesPage::delete_selected()
{
    const int row = m_table->currentRow();
    const qint64 id = selected_id();
    if (!id)
        return;
    const QString who = m_table->item(row, 1)->text() + QLatin1Char(' ') + m_table->item(row, 2)->text();
    if (!prompter::question(this, QStringLiteral("Confirmer"),
                            QStringLiteral("Supprimer la dette de « ") + who + QStringLiteral(" » ?")))
        return;
    try {
        dettes::delete_dette(db(), user_id(), id);
    } catch (const AppError& e) {
        prompter::critical(this, QStringLiteral("Erreur"), e.message());
    }
    load_data();
}
