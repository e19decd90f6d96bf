#pragma once

#include "database/database.h"
#include "ui/page.h"

#include <QDialog>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class ModernLineEdit;

/// The suppliers page's data functions (no widgets; tests call them directly).
namespace suppliers {

struct SupplierFields {
    QString nom;
    QString telephone;
    QString adresse;
    QString email;
};

/// Suppliers whose name or telephone contains the trimmed text (LIKE; all when empty), by name:
/// id, nom, telephone, adresse, email, date_ajout. Throws DbError.
Rows list(Database& db, const QString& text);
/// Inserts (no id) or updates (id) and journals ADD_FOUR / MOD_FOUR in one transaction; blank fields
/// are stored as NULL. Returns the id. Throws AppError ("Le nom est obligatoire.", a supplier gone), DbError.
qint64 save(Database& db, const QVariant& user_id, std::optional<qint64> id, const SupplierFields& fields);

enum class DeleteOutcome { Deleted, Refused, Missing };
/// Deletes and journals DEL_FOUR in one transaction; Refused (nothing written) while products,
/// supplier invoices or lots still name the supplier. Throws DbError for other failures.
DeleteOutcome remove(Database& db, const QVariant& user_id, qint64 id, const QString& nom);
/// The explanation shown, in the interface language, when a deletion is refused.
QString refused_deletion_text(const QString& nom);

} // namespace suppliers

class FournisseurDialog final : public QDialog {
    Q_OBJECT
public:
    FournisseurDialog(Database& db, const QVariant& user_id, std::optional<qint64> id, QWidget* parent = nullptr);

    QLineEdit* name_edit() const;
    QLineEdit* phone_edit() const;
    QLineEdit* address_edit() const;
    QLineEdit* email_edit() const;
    QPushButton* save_button() const { return m_save; }
    /// Validates and stores; closes the dialog on success.
    void save();

private:
    Database& m_db;
    QVariant m_user_id;
    std::optional<qint64> m_id;
    ModernLineEdit* m_nom;
    ModernLineEdit* m_tel;
    ModernLineEdit* m_adresse;
    ModernLineEdit* m_email;
    QPushButton* m_save;
};

/// "Gestion des Fournisseurs".
class FournisseursPage final : public Page {
    Q_OBJECT
public:
    explicit FournisseursPage(const PageContext& ctx, QWidget* parent = nullptr);
    void load_data() override;

    QLineEdit* search_edit() const;
    QTableWidget* table() const { return m_table; }

    void add_supplier();
    void edit_selected();
    void delete_selected();

signals:
    /// Emitted when a dialog opens (window-modal, not blocking), so tests can drive it.
    void dialog_opened(QDialog* dialog);

private:
    std::optional<qint64> selected_id() const;
    void run_dialog(QDialog* dialog);

    ModernLineEdit* m_search;
    QTableWidget* m_table;
};
