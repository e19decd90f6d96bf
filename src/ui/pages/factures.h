#pragma once

#include "services/factures.h"
#include "ui/page.h"

#include <QAbstractListModel>
#include <QCompleter>
#include <QDialog>
#include <QHash>
#include <QStringList>
#include <optional>

class QLabel;
class QPushButton;
class QTableView;
class QTableWidget;
class ModernComboBox;
class ModernDateEdit;
class ModernDoubleSpinBox;
class ModernLineEdit;
class ModernSpinBox;
class RowTableModel;
class SettingsManager;

/// The catalogue as the invoice lines choose from it, read once per dialog and shared by every
/// line's choice (tens of thousands of products, no item per product).
class CatalogueChoiceModel final : public QAbstractListModel {
    Q_OBJECT
public:
    /// The name folded for searching (product_search::fold), made for every product on first use.
    static constexpr int FoldedRole = Qt::UserRole + 2;

    using QAbstractListModel::QAbstractListModel;
    /// Rows holding id, nom, prix_achat.
    void set_rows(Rows rows);
    const Row& row_at(int row) const { return m_rows.at(row); }
    /// Row of a product id, or -1.
    int row_of(qint64 id) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    Rows m_rows;
    QHash<qint64, int> m_by_id;
    mutable QStringList m_folded;
};

/// The completion of a product choice: the names holding the typed text anywhere, case and accents
/// folded on both sides as every product search does, the text otherwise taken literally.
class ProductCompleter final : public QCompleter {
    Q_OBJECT
public:
    explicit ProductCompleter(CatalogueChoiceModel* model, QObject* parent = nullptr);
    QStringList splitPath(const QString& path) const override;
    /// The product's name as shown, not its folded form.
    QString pathFromIndex(const QModelIndex& index) const override;
};

/// "Nouvelle Facture Fournisseur": header, scan field and lines; saving puts the lines into stock.
class FactureDialog final : public QDialog {
    Q_OBJECT
public:
    FactureDialog(Database& db, const SettingsManager& settings, const QVariant& user_id, QWidget* parent = nullptr);

    /// The widgets of one line, in display order.
    struct LineWidgets {
        ModernComboBox* product;
        ModernSpinBox* quantite;
        ModernDoubleSpinBox* prix;
        ModernDateEdit* expiration;
        QLabel* sous_total;
        QPushButton* remove;
    };
    const QList<LineWidgets>& line_widgets() const { return m_lines; }
    ModernComboBox* supplier_box() const { return m_supplier; }
    ModernLineEdit* numero_edit() const { return m_numero; }
    ModernDateEdit* date_edit() const { return m_date; }
    ModernComboBox* statut_box() const { return m_statut; }
    ModernLineEdit* remarques_edit() const { return m_remarques; }
    ModernLineEdit* scan_edit() const { return m_scan; }
    QTableWidget* lines_table() const { return m_table; }
    QLabel* total_label() const { return m_total; }
    QPushButton* ocr_button() const { return m_ocr; }
    /// The number suggested when the dialog opened (or after a refusal).
    const QString& suggested_number() const { return m_suggested; }
    /// The saved invoice, after a successful save.
    const std::optional<factures::SaveResult>& saved() const { return m_result; }

    /// "➕ Ajouter Ligne": a line on the first product (or on `medicament_id` when given).
    void add_line(std::optional<qint64> medicament_id = std::nullopt);
    void remove_line(int row);
    /// Enter in the scan field.
    void scan_entered();
    /// "📷 Scanner Facture (OCR)".
    void scan_ocr();
    /// "💾 Enregistrer la Facture".
    void save();
    double total() const;

private:
    void update_line(int row);
    void update_total();
    factures::NewFacture collect() const;

    Database& m_db;
    const SettingsManager& m_settings;
    QVariant m_user_id;
    QString m_suggested;
    CatalogueChoiceModel* m_catalogue;
    QList<LineWidgets> m_lines;
    ModernComboBox* m_supplier;
    ModernLineEdit* m_numero;
    ModernDateEdit* m_date;
    ModernComboBox* m_statut;
    ModernLineEdit* m_remarques;
    ModernLineEdit* m_scan;
    QTableWidget* m_table;
    QLabel* m_total;
    QPushButton* m_ocr;
    std::optional<factures::SaveResult> m_result;
};

/// Read-only view of one stored invoice and its lines.
class FactureDetailsDialog final : public QDialog {
    Q_OBJECT
public:
    FactureDetailsDialog(const factures::Details& details, QWidget* parent = nullptr);
    QTableWidget* lines_table() const { return m_table; }

private:
    QTableWidget* m_table;
};

/// "Factures Fournisseurs": the invoices of a period with search and status filter; new invoice,
/// details, PDF, deletion, and the distributor import.
class FacturesPage final : public Page {
    Q_OBJECT
public:
    static constexpr int DEFAULT_PERIOD_DAYS = 90;

    explicit FacturesPage(const PageContext& ctx, QWidget* parent = nullptr);
    void load_data() override;

    ModernLineEdit* search_edit() const { return m_search; }
    ModernComboBox* statut_filter() const { return m_filter; }
    ModernDateEdit* from_edit() const { return m_from; }
    ModernDateEdit* to_edit() const { return m_to; }
    QTableView* table() const { return m_table; }
    RowTableModel* model() const { return m_model; }
    QLabel* status_label() const { return m_status; }
    QPushButton* import_button() const { return m_import; }

    void new_facture();
    void show_details();
    void export_pdf();
    void delete_selected();
    /// "📥 Import UPROMEDIC" (left click).
    void import_upromedic();
    /// Its access settings (right click).
    void configure_upromedic();
    void select_id(qint64 id);

signals:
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
    QPushButton* m_import;
};
