/*
 * Declares the accounts page and its dialogs for a new or edited account and for a new password.
 * The page creates a dialog for the chosen account and runs it; the dialog writes to the database
 * itself and reports back only through its accepted or rejected result. The public accessors hand
 * out the widgets, which stay owned by their window.
 */
#pragma once

#include "ui/page.h"

#include <QDialog>
#include <optional>

class Database;
class ModernComboBox;
class ModernLineEdit;
class QPushButton;
class QTableView;
class RecordTableModel;

/// Add or edit one account.
class UserDialog final : public QDialog {
    Q_OBJECT
public:
    /// `user_id` empty: a new account.
    UserDialog(Database& db, const QVariant& actor_id, std::optional<qint64> user_id, QWidget* parent = nullptr);

    ModernLineEdit* username_field() const { return m_username; }
    ModernLineEdit* full_name_field() const { return m_full_name; }
    ModernComboBox* role_box() const { return m_role; }
    ModernLineEdit* password_field() const { return m_password; }
    QPushButton* save_button() const { return m_save; }

private:
    // Run by the save button; leaves the dialog open when the service refuses.
    void save();

    // Held by reference, so the database must outlive the dialog.
    Database& m_db;
    // The signed-in user who makes the change, as opposed to m_user_id, the account being changed.
    QVariant m_actor_id;
    std::optional<qint64> m_user_id;
    ModernLineEdit* m_username;
    ModernLineEdit* m_full_name;
    ModernComboBox* m_role;
    ModernLineEdit* m_password;
    QPushButton* m_save;
};

/// New password for one account; asks for the current one when it is the signed-in user's own.
class PasswordDialog final : public QDialog {
    Q_OBJECT
public:
    PasswordDialog(Database& db, const QVariant& actor_id, qint64 user_id, QWidget* parent = nullptr);

    ModernLineEdit* current_field() const { return m_current; } ///< nullptr for another user's account
    ModernLineEdit* new_field() const { return m_new; }
    QPushButton* change_button() const { return m_change; }

private:
    // Run by the change button; confirms with a message before closing.
    void change();

    Database& m_db;
    QVariant m_actor_id;
    qint64 m_user_id;
    // The null default matters: the constructor sets it only for the user's own account.
    ModernLineEdit* m_current = nullptr;
    ModernLineEdit* m_new;
    QPushButton* m_change;
};

/// The accounts that can sign in (administrators only).
class UsersPage final : public Page {
    Q_OBJECT
public:
    explicit UsersPage(const PageContext& ctx, QWidget* parent = nullptr);
    void load_data() override;

    QTableView* table() const { return m_table; }
    RecordTableModel* model() const { return m_model; }
    QPushButton* add_button() const { return m_add; }
    QPushButton* edit_button() const { return m_edit; }
    QPushButton* password_button() const { return m_password; }
    QPushButton* toggle_button() const { return m_toggle; }

private:
    // Warns the user itself when no row is selected.
    std::optional<qint64> selected_id();
    void select_id(qint64 id);
    void add_user();
    void edit_user();
    void change_password();
    void toggle_user();

    QTableView* m_table;
    RecordTableModel* m_model;
    QPushButton* m_add;
    QPushButton* m_edit;
    QPushButton* m_password;
    QPushButton* m_toggle;
};
