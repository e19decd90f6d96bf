/*
 * Builds the accounts page and the dialogs it opens. The page lists the accounts in a table, and
 * its buttons work on the selected row: they open a dialog for the account or its password, or
 * flip its active flag through the users service. The dialogs write through the same service,
 * which reports a refusal by throwing AppError; they show its message and stay open. A dialog is
 * accepted only after a successful write, and adding and editing use that result to decide whether
 * to reload the table. The signed-in user's id is passed along with every write.
 */
#include "ui/pages/users.h"

#include "config.h"
#include "core/i18n.h"
#include "database/database.h"
#include "services/users.h"
#include "ui/pages/admin_common.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QTableView>
#include <QVBoxLayout>

namespace {

QLabel* form_label(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    // Without this, QLabel guesses the format and could render a text that looks like HTML as
    // markup.
    l->setTextFormat(Qt::PlainText);
    return l;
}

} // namespace

// One form serves both cases: an id switches the title, the password wording and the prefilling,
// and later makes save() update instead of create.
UserDialog::UserDialog(Database& db, const QVariant& actor_id, std::optional<qint64> user_id, QWidget* parent)
    : QDialog(parent), m_db(db), m_actor_id(actor_id), m_user_id(user_id)
{
    const bool editing = user_id.has_value();
    setWindowTitle(editing ? _("Modifier Utilisateur") : _("Ajouter Utilisateur"));
    setMinimumWidth(420);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_username = new ModernLineEdit(_("Nom d'utilisateur"), this);
    // The field stops accepting characters at the service's own limit, so an overlong name can't
    // be typed.
    m_username->setMaxLength(users::MAX_USERNAME_LENGTH);
    m_full_name = new ModernLineEdit(_("Nom complet"), this);
    m_full_name->setMaxLength(users::MAX_FULL_NAME_LENGTH);
    m_role = new ModernComboBox(this);
    for (const QString& role : {config::ROLE_ADMIN, config::ROLE_WORKER})
        m_role->addItem(config::role_label(role), role); // shown by name, stored as the code
    m_password = new ModernLineEdit(editing ? _("Mot de passe (laisser vide pour ne pas changer)") : _("Mot de passe"),
                                    this);
    m_password->setEchoMode(QLineEdit::Password);
    form->addRow(form_label(_("👤 Nom d'utilisateur *"), this), m_username);
    form->addRow(form_label(_("📝 Nom Complet *"), this), m_full_name);
    form->addRow(form_label(_("🔑 Rôle"), this), m_role);
    form->addRow(form_label(editing ? _("🔒 Mot de passe (optionnel)") : _("🔒 Mot de passe *"), this), m_password);
    layout->addLayout(form);
    // Created without a parent; adding it to the dialog's layout makes the dialog its owner.
    m_save = new StylishButton(_("💾 Enregistrer"));
    layout->addWidget(m_save);
    connect(m_save, &QPushButton::clicked, this, &UserDialog::save);

    if (editing) {
        // If the account is gone, no row comes back and the fields stay blank. The password isn't
        // read, so its field starts empty, which when editing means "keep the current one".
        if (const auto row = db.fetchone(QStringLiteral("SELECT username, full_name, role FROM users WHERE id = ?"),
                                         {*user_id})) {
            m_username->setText((*row)[0].toString());
            m_full_name->setText((*row)[1].toString());
            const int i = m_role->findData((*row)[2].toString());
            m_role->setCurrentIndex(i < 0 ? 0 : i);
        }
    }
}

// Creates or updates the account depending on m_user_id, and closes the dialog only if the service
// didn't throw.
void UserDialog::save()
{
    // The values follow the order of UserFields' members, so keep both in step. The role comes
    // from the item's data (the code), not from the label on screen.
    const users::UserFields f{m_username->text(), m_full_name->text(), m_role->currentData().toString(),
                               m_password->text()};
    try {
        if (m_user_id)
            users::update_user(m_db, m_actor_id, *m_user_id, f);
        else
            users::create_user(m_db, m_actor_id, f);
    } catch (const AppError& e) {
        // The dialog stays open with what was typed.
        prompter::warning(this, _("Erreur"), e.message());
        return;
    }
    // Reached only after a successful write; the Accepted result is what makes the page reload.
    accept();
}

PasswordDialog::PasswordDialog(Database& db, const QVariant& actor_id, qint64 user_id, QWidget* parent)
    : QDialog(parent), m_db(db), m_actor_id(actor_id), m_user_id(user_id)
{
    setWindowTitle(_("Changer le Mot de Passe"));
    setMinimumWidth(380);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    // Someone changing their own password has to type the current one. For another account the
    // field isn't created and m_current stays null, which change() tests.
    if (actor_id.toLongLong() == user_id) {
        m_current = new ModernLineEdit(_("Mot de passe actuel"), this);
        m_current->setEchoMode(QLineEdit::Password);
        form->addRow(form_label(_("🔒 Mot de passe actuel:"), this), m_current);
    }
    m_new = new ModernLineEdit(_("Nouveau mot de passe"), this);
    m_new->setEchoMode(QLineEdit::Password);
    form->addRow(form_label(_("🔒 Nouveau mot de passe:"), this), m_new);
    layout->addLayout(form);
    m_change = new StylishButton(_("💾 Changer"));
    layout->addWidget(m_change);
    connect(m_change, &QPushButton::clicked, this, &PasswordDialog::change);
}

void PasswordDialog::change()
{
    try {
        // An empty string stands for "no current password asked" when the account belongs to
        // somebody else. Checking it is left to the service, which throws if it refuses.
        users::change_password(m_db, m_actor_id, m_user_id, m_new->text(), m_current ? m_current->text() : QString());
    } catch (const AppError& e) {
        prompter::warning(this, _("Erreur"), e.message());
        return;
    }
    prompter::information(this, _("Succès"), _("Mot de passe changé!"));
    accept();
}

UsersPage::UsersPage(const PageContext& ctx, QWidget* parent) : Page(ctx, parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new SectionTitle(_("Gestion des Utilisateurs"), this));
    auto* bar = new QHBoxLayout;
    m_add = new StylishButton(_("➕ Ajouter Utilisateur"), config::color(QStringLiteral("primary")));
    m_edit = new StylishButton(_("✏️ Modifier"), config::color(QStringLiteral("accent")));
    m_password = new StylishButton(_("🔑 Changer Mot de Passe"), config::color(QStringLiteral("purple")));
    m_toggle = new StylishButton(_("🔄 Activer/Désactiver"), config::color(QStringLiteral("warning")));
    for (QPushButton* b : {m_add, m_edit, m_password, m_toggle})
        bar->addWidget(b);
    bar->addStretch(1);
    layout->addLayout(bar);

    // Makes the reader for a plain column. The key is converted once and copied into the returned
    // function, so it stays valid after this constructor ends.
    const auto text = [](const char* key) {
        return [k = QString::fromUtf8(key)](const QVariantMap& r) { return r.value(k); };
    };
    // Each column is a title, a function for the text, an optional function naming a colour, and
    // the alignment. The creation date keeps its first 10 characters: "2024-03-05 14:20:00" shows
    // as "2024-03-05".
    m_model = new RecordTableModel(
        {
            {_("ID"), text("id"), {}, Qt::AlignCenter},
            {_("Nom d'utilisateur"), text("username"), {}, Qt::AlignLeft | Qt::AlignVCenter},
            {_("Nom Complet"), text("full_name"), {}, Qt::AlignLeft | Qt::AlignVCenter},
            {_("Rôle"),
             [](const QVariantMap& r) { return config::role_label(r.value(QStringLiteral("role")).toString()); }, {},
             Qt::AlignCenter},
            {_("Actif"),
             [](const QVariantMap& r) {
                 // Only the value 1 counts as active; a missing or null value converts to 0 and
                 // shows "Non".
                 return r.value(QStringLiteral("active")).toLongLong() == 1 ? _("✅ Oui") : _("❌ Non");
             },
             [](const QVariantMap& r) {
                 return r.value(QStringLiteral("active")).toLongLong() == 1 ? QStringLiteral("success")
                                                                            : QStringLiteral("danger");
             },
             Qt::AlignCenter},
            {_("Créé le"), [](const QVariantMap& r) { return r.value(QStringLiteral("created_at")).toString().left(10); },
             {}, Qt::AlignCenter},
        },
        this);
    m_table = make_table_view(this);
    m_table->setModel(m_model);
    m_table->setColumnWidth(0, 90);
    m_table->setColumnWidth(1, 220);
    m_table->setColumnWidth(2, 280);
    m_table->setColumnWidth(3, 140); // "Administrateur" whole
    m_table->setColumnWidth(4, 110);
    // The stretch of 1 gives the table the height left over by the title and the buttons.
    layout->addWidget(m_table, 1);

    connect(m_add, &QPushButton::clicked, this, &UsersPage::add_user);
    connect(m_edit, &QPushButton::clicked, this, &UsersPage::edit_user);
    connect(m_password, &QPushButton::clicked, this, &UsersPage::change_password);
    connect(m_toggle, &QPushButton::clicked, this, &UsersPage::toggle_user);
    // The clicked index is dropped because edit_user() works from the selection, as the button
    // does.
    connect(m_table, &QTableView::doubleClicked, this, [this](const QModelIndex&) { edit_user(); });
}

void UsersPage::load_data()
{
    try {
        // If reading the accounts throws, set_rows() isn't reached and the table keeps its
        // previous rows.
        m_model->set_rows(users::list_users(db()));
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
    }
}

// Gives the id of the first selected row, or nothing after telling the user to pick one. Callers
// therefore just return on an empty result, without a message of their own.
std::optional<qint64> UsersPage::selected_id()
{
    // A view without a model has no selection model, so the pointer is tested before use.
    const QModelIndexList rows = m_table->selectionModel() ? m_table->selectionModel()->selectedRows()
                                                           : QModelIndexList();
    if (rows.isEmpty()) {
        prompter::warning(this, _("Attention"), _("Sélectionnez un utilisateur."));
        return std::nullopt;
    }
    return m_model->row_at(rows.first().row()).value(QStringLiteral("id")).toLongLong();
}

// Looks the account up by id because its row number may differ after a reload. When the id is no
// longer listed, the selection is left alone.
void UsersPage::select_id(qint64 id)
{
    for (int r = 0; r < m_model->rowCount(); ++r)
        if (m_model->row_at(r).value(QStringLiteral("id")).toLongLong() == id) {
            select_table_row(m_table, r);
            return;
        }
}

void UsersPage::add_user()
{
    UserDialog dlg(db(), user_id(), std::nullopt, this);
    if (dlg.exec() == QDialog::Accepted)
        load_data();
}

void UsersPage::edit_user()
{
    const auto id = selected_id();
    if (!id)
        return;
    UserDialog dlg(db(), user_id(), *id, this);
    if (dlg.exec() == QDialog::Accepted) {
        // Reload first, then select: the search has to run on the new rows.
        load_data();
        select_id(*id);
    }
}

void UsersPage::change_password()
{
    const auto id = selected_id();
    if (!id)
        return;
    PasswordDialog dlg(db(), user_id(), *id, this);
    // The result is ignored: no column depends on the password, so there is nothing to reload.
    dlg.exec();
}

// Flips the active flag of the selected account, with no question asked first.
void UsersPage::toggle_user()
{
    const auto id = selected_id();
    if (!id)
        return;
    try {
        users::toggle_active(db(), user_id(), *id);
    } catch (const AppError& e) {
        prompter::warning(this, _("Erreur"), e.message());
    }
    // Runs after a refusal too, so the table shows what is stored whether or not the flag changed.
    load_data();
    select_id(*id);
}
