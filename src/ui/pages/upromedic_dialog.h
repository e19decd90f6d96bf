#pragma once

#include "services/upromedic_api.h"

#include <QDialog>
#include <QVariantMap>
#include <atomic>
#include <functional>

class Database;
class QLabel;
class QPushButton;
class QTableWidget;
class ModernComboBox;
class ModernDateEdit;
class ModernLineEdit;

/// "Configuration UPROMEDIC": the branch, the pharmacy's user name and password (administrators).
/// The stored password is never shown; an empty field keeps it.
class UpromedicSettingsDialog final : public QDialog {
    Q_OBJECT
public:
    explicit UpromedicSettingsDialog(Database& db, QWidget* parent = nullptr);

    ModernComboBox* branch_box() const { return m_branch; }
    ModernLineEdit* username_edit() const { return m_username; }
    ModernLineEdit* password_edit() const { return m_password; }
    QLabel* status_label() const { return m_status; }
    QPushButton* test_button() const { return m_test; }
    QPushButton* save_button() const { return m_save; }

    /// Reads the branches (off the interface thread; returns once they are in).
    void load_branches();
    /// "🧪 Tester la connexion".
    void test_connection();
    /// "💾 Enregistrer".
    void save();

private:
    void set_status(const QString& text, const QString& color, bool bold = false);
    QString typed_or_stored_password() const;

    Database& m_db;
    QList<upromedic::Filiale> m_branches;
    ModernComboBox* m_branch;
    ModernLineEdit* m_username;
    ModernLineEdit* m_password;
    QLabel* m_status;
    QPushButton* m_test;
    QPushButton* m_save;
};

/// "Importer factures UPROMEDIC": the documents since a date, the new ones ticked, imported one
/// transaction each on a worker while a progress window can stop between documents.
class UpromedicSyncDialog final : public QDialog {
    Q_OBJECT
public:
    UpromedicSyncDialog(Database& db, const QVariantMap& user, QWidget* parent = nullptr);

    ModernDateEdit* since_edit() const { return m_since; }
    QLabel* status_label() const { return m_status; }
    QTableWidget* table() const { return m_table; }
    QPushButton* refresh_button() const { return m_refresh; }
    QPushButton* import_button() const { return m_import; }

    /// "🔄 Actualiser" (returns once the list is in).
    void reload();
    void tick_all(bool on);
    /// "📥 Importer la sélection" (returns when the run ended).
    void import_selected();
    /// Set by the progress window's "Annuler"; looked at between documents.
    void request_cancel() { m_cancel = true; }

signals:
    /// One document of the run is done (tests cancel from here).
    void document_done(int done, int count);

private:
    Database& m_db;
    QVariantMap m_user;
    QList<upromedic::InvoiceHeader> m_headers;
    std::atomic_bool m_cancel{false};
    ModernDateEdit* m_since;
    QLabel* m_status;
    QTableWidget* m_table;
    QPushButton* m_refresh;
    QPushButton* m_import;
};

namespace upromedic_ui {

/// Opens a built dialog (the page's own way: window-modal, announced to tests).
using ShowFn = std::function<void(QDialog*)>;
/// The settings dialog for an administrator; others are told to ask one.
void open_settings(Database& db, const QVariantMap& user, QWidget* parent, const ShowFn& show);
/// The import dialog, after the settings dialog when the access is not configured yet.
void open_sync(Database& db, const QVariantMap& user, QWidget* parent, const ShowFn& show);

} // namespace upromedic_ui
