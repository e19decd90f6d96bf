#pragma once

#include "services/clients.h"
#include "ui/page.h"

#include <QAbstractTableModel>
#include <QByteArray>
#include <QDialog>
#include <QVector>

class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableView;
class QTextEdit;

/// The register as a table: ID, Nom, Téléphone, Age, Sexe, Maladie Chronique, Prochaine Visite,
/// Remarques; empty values (and an age of 0) shown as "—".
class ClientsModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    void set_rows(const Rows& rows);
    /// Reads the register for a search text (clients::search_statement) straight into the model:
    /// one fixed record per client (its numbers, where its texts lie in one UTF-8 buffer), texts
    /// made only for the cells painted. Throws DbError; the rows shown are kept then.
    void load(Database& db, const QString& text);
    /// The row's columns as stored (id, nom, telephone, age, sexe, maladie_chronique,
    /// date_prochaine_visite, remarques).
    Row row_at(int row) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    /// One client as kept: the texts of columns 1, 2, 4, 5, 6 and 7 follow each other in the buffer.
    struct Line {
        qint64 id = 0;
        qint64 age = 0;
        quint8 nulls = 0;          // bit c: column c is NULL
        qint32 text[7] = {};       // where each text starts; the last is the end of the remarks
    };

private:
    QVariant cell(int row, int col) const;

    QVector<Line> m_lines;
    QByteArray m_text;
};

/// Adds a client (no id) or edits one.
class ClientDialog final : public QDialog {
    Q_OBJECT
public:
    ClientDialog(Database& db, const QVariant& user_id, std::optional<qint64> client_id, QWidget* parent = nullptr);

    /// Checks the name, writes the client and closes; a blank name keeps the dialog open.
    void save();

    QLineEdit* nom_edit() const { return m_nom; }
    QLineEdit* telephone_edit() const { return m_telephone; }
    QSpinBox* age_spin() const { return m_age; }
    QComboBox* sexe_combo() const { return m_sexe; }
    QLineEdit* maladie_edit() const { return m_maladie; }
    QDateEdit* visite_edit() const { return m_visite; }
    QTextEdit* remarques_edit() const { return m_remarques; }
    QPushButton* save_button() const { return m_save; }

private:
    void fill(const Row& row);

    Database& m_db;
    QVariant m_user_id;
    std::optional<qint64> m_id;
    QLineEdit* m_nom = nullptr;
    QLineEdit* m_telephone = nullptr;
    QSpinBox* m_age = nullptr;
    QComboBox* m_sexe = nullptr;
    QLineEdit* m_maladie = nullptr;
    QDateEdit* m_visite = nullptr;
    QTextEdit* m_remarques = nullptr;
    QPushButton* m_save = nullptr;
};

/// "Clients / Patients": list, search, add, edit and delete clients.
class ClientsPage final : public Page {
    Q_OBJECT
public:
    explicit ClientsPage(const PageContext& ctx, QWidget* parent = nullptr);

    void load_data() override;

    /// Opens the dialog for a new client (non-blocking; the list reloads when it is saved).
    ClientDialog* add_client();
    /// Opens the selected client for editing; warns without a selection.
    ClientDialog* edit_selected();
    /// Asks, then deletes the selected client; warns without a selection.
    void delete_selected();

    QLineEdit* search_edit() const { return m_search; }
    QTableView* view() const { return m_view; }
    ClientsModel* model() const { return m_model; }
    QLabel* status_label() const { return m_status; }

private:
    /// The selected row, or -1 after the "Sélectionnez un client." warning.
    int selected_row();
    ClientDialog* open_dialog(std::optional<qint64> id);

    QLineEdit* m_search = nullptr;
    QTableView* m_view = nullptr;
    ClientsModel* m_model = nullptr;
    QLabel* m_status = nullptr;
};
