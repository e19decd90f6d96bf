/*
 * Turns a cart into a recorded debt. The constructor computes the cart's total and builds the
 * form; the confirm button runs save(), which copies the fields into a DetteInput and hands it to
 * dettes::create_dette together with the cart. The dialog makes no checks of its own on the names:
 * a refusal arrives as an exception, is shown, and leaves the form as typed. On success the new id
 * is kept for the caller and the dialog closes as accepted.
 */
#include "ui/pages/dette_dialog.h"

#include "core/money.h"
#include "services/dettes.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

// The cart and the user are copied into members, so later changes to the caller's cart don't reach
// an open dialog. m_total serves the heading and the deposit limit only; it is not passed to
// create_dette.
DetteDialog::DetteDialog(Database& db, const QVariantMap& user, const QList<sales::CartLine>& cart, QWidget* parent)
    : QDialog(parent), m_db(db), m_user(user), m_cart(cart), m_total(dettes::basket_total(cart))
{
    setWindowTitle(QStringLiteral("💳 Créer une Dette"));
    setMinimumWidth(450);
    auto* layout = new QVBoxLayout(this);
    auto* head = new QLabel(this);
    head->setTextFormat(Qt::RichText);
    head->setText(QStringLiteral("<b>💰 Total: %1 DA</b><br><span style=\"color:grey\">%2 produit(s) — Stock sera "
                                 "déduit immédiatement</span>")
                      .arg(format_amount(m_total))
                      .arg(cart.size()));
    layout->addWidget(head);

    auto* form = new QFormLayout;
    m_nom = new ModernLineEdit(QStringLiteral("Nom du client"), this);
    m_nom->setObjectName(QStringLiteral("dette_nom"));
    m_prenom = new ModernLineEdit(QStringLiteral("Prénom du client"), this);
    m_prenom->setObjectName(QStringLiteral("dette_prenom"));
    m_tel = new ModernLineEdit(QStringLiteral("Téléphone (optionnel)"), this);
    m_tel->setObjectName(QStringLiteral("dette_telephone"));
    m_carte = new ModernLineEdit(QStringLiteral("N° Carte d'identité (optionnel)"), this);
    m_carte->setObjectName(QStringLiteral("dette_carte"));
    // The deposit can't exceed the cart's total: a cart of 2500.00 gives a range of 0 to 2500.00.
    // The inner max keeps the upper bound from falling below 0 should the total be negative.
    m_acompte = new ModernDoubleSpinBox(0, std::max(0.0, m_total), 2, this);
    m_acompte->setObjectName(QStringLiteral("dette_acompte"));
    m_remarques = new ModernLineEdit(QStringLiteral("Remarques (optionnel)"), this);
    m_remarques->setObjectName(QStringLiteral("dette_remarques"));
    form->addRow(QStringLiteral("👤 Nom *"), m_nom);
    form->addRow(QStringLiteral("👤 Prénom *"), m_prenom);
    form->addRow(QStringLiteral("Téléphone"), m_tel);
    form->addRow(QStringLiteral("🪪 Carte ID"), m_carte);
    form->addRow(QStringLiteral("💵 Acompte (DA)"), m_acompte);
    form->addRow(QStringLiteral("📝 Remarques"), m_remarques);
    layout->addLayout(form);

    auto* confirm = new StylishButton(QStringLiteral("💳 Confirmer la Dette"), config::color(QStringLiteral("warning")),
                                      QStringLiteral("white"), 130, this);
    confirm->setObjectName(QStringLiteral("dette_confirm"));
    // Buttons in a QDialog are auto-default unless told otherwise, so Enter in a text field would
    // record the debt.
    confirm->setAutoDefault(false);
    layout->addWidget(confirm);
    connect(confirm, &QPushButton::clicked, this, &DetteDialog::save);
}

void DetteDialog::save()
{
    dettes::DetteInput in;
    in.nom = m_nom->text();
    in.prenom = m_prenom->text();
    in.telephone = m_tel->text();
    in.carte_identite = m_carte->text();
    in.acompte = m_acompte->value();
    in.remarques = m_remarques->text();
    dettes::DetteCreated r;
    try {
        r = dettes::create_dette(m_db, m_user.value(QStringLiteral("id")), m_cart, in);
    } catch (const dettes::DetteError& e) {
        if (e.critical())
            prompter::critical(this, e.title(), e.message());
        else
            prompter::warning(this, e.title(), e.message());
        return;
    } catch (const AppError& e) {
        prompter::critical(this, QStringLiteral("Erreur"),
                           QStringLiteral("La dette n'a pas été enregistrée : ") + e.message());
        return;
    }
    // Set before accept(), so that dette_id() is ready when exec() returns to the caller.
    m_dette_id = r.dette_id;
    // The amounts shown are those create_dette returned, not those of the form. The names are
    // trimmed for this message; the service received them as typed.
    prompter::information(this, QStringLiteral("Dette créée"),
                          QStringLiteral("💳 Dette créée avec succès!\n\n👤 Client: ") + in.nom.trimmed() +
                              QLatin1Char(' ') + in.prenom.trimmed() + QStringLiteral("\n💰 Montant total: ") +
                              format_amount(r.total) + QStringLiteral(" DA\n💵 Acompte: ") + format_amount(r.acompte) +
                              QStringLiteral(" DA\n📊 Restant: ") + format_amount(r.restant) + QStringLiteral(" DA"));
    accept();
}
