#pragma once

#include "services/ordonnances.h"
#include "ui/page.h"

#include <QDialog>
#include <optional>

class QLabel;
class QListWidget;
class QPushButton;
class QTableView;
class QTableWidget;
class QTextEdit;
class ModernComboBox;
class ModernDateEdit;
class ModernLineEdit;
class ModernSpinBox;
class RowTableModel;
class SettingsManager;

/// Edits one prescription: the header, the lines, and the PDF of the stored prescription.
class OrdonnanceDialog final : public QDialog {
    Q_OBJECT
public:
    /// `ord_id` empty: a new prescription. `settings` may be null (the PDF then uses the defaults).
    OrdonnanceDialog(Database& db,
                     const SettingsManager* settings,
                     const QVariant& user_id,
                     std::optional<qint64> ord_id,
                     QWidget* parent = nullptr);

    std::optional<qint64> ord_id() const { return m_id; }
    const QList<ordonnances::Line>& lines() const { return m_lines; }
    ModernComboBox* patient_box() const { return m_patient; }
    ModernLineEdit* medecin_edit() const { return m_medecin; }
    ModernDateEdit* date_edit() const { return m_date; }
    ModernComboBox* statut_box() const { return m_statut; }
    QTextEdit* remarques_edit() const { return m_remarques; }
    ModernLineEdit* med_search() const { return m_med_search; }
    QListWidget* med_list() const { return m_med_list; }
    ModernLineEdit* posologie_edit() const { return m_posologie; }
    ModernSpinBox* quantite_box() const { return m_qte; }
    QTableWidget* lines_table() const { return m_table; }
    QPushButton* pdf_button() const { return m_pdf; }

    /// "Ajouter ligne": the selected medicament with the posology and quantity typed.
    void add_line();
    /// The "X" of a line.
    void remove_line(int row);
    /// "Enregistrer": validates, stores, closes as accepted.
    void save();
    /// "📄 Imprimer PDF": the stored prescription.
    void export_pdf();

private:
    void reload_medicaments();
    void refresh_lines();

    Database& m_db;
    const SettingsManager* m_settings;
    QVariant m_user_id;
    std::optional<qint64> m_id;
    QList<ordonnances::Line> m_lines;
    Rows m_shown_meds;
    ModernComboBox* m_patient;
    ModernLineEdit* m_medecin;
    ModernDateEdit* m_date;
    ModernComboBox* m_statut;
    QTextEdit* m_remarques;
    ModernLineEdit* m_med_search;
    QListWidget* m_med_list;
    ModernLineEdit* m_posologie;
    ModernSpinBox* m_qte;
    QTableWidget* m_table;
    QPushButton* m_pdf = nullptr;
};

/// "Ordonnances Médicales": the prescriptions of a period with search and status filter; new,
/// edit, hand-over to the point of sale, delete.
class OrdonnancesPage final : public Page {
    Q_OBJECT
public:
    /// Days before today that the period starts at when the page opens.
    static constexpr int DEFAULT_PERIOD_DAYS = 90;

    explicit OrdonnancesPage(const PageContext& ctx, QWidget* parent = nullptr);
    void refresh() override;

    ModernLineEdit* search_edit() const { return m_search; }
    ModernComboBox* statut_filter() const { return m_filter; }
    ModernDateEdit* from_edit() const { return m_from; }
    ModernDateEdit* to_edit() const { return m_to; }
    QTableView* table() const { return m_table; }
    RowTableModel* model() const { return m_model; }
    QLabel* status_label() const { return m_status; }

    void add_ordonnance();
    void edit_selected();
    /// "💊 Délivrer (POS)": hands the selected open prescription to the point of sale.
    void deliver_selected();
    void delete_selected();
    /// Selects the row of a prescription when it is listed.
    void select_id(qint64 id);

signals:
    /// A dialog was opened (window-modal), so that tests can drive it.
    void dialog_opened(QDialog* dialog);

private:
    std::optional<qint64> selected_id();
    void run_dialog(QDialog* dialog);

    ModernLineEdit* m_search;
    ModernComboBox* m_filter;
    ModernDateEdit* m_from;
    ModernDateEdit* m_to;
    QTableView* m_table;
    RowTableModel* m_model;
    QLabel* m_status;
};
