#pragma once

#include "database/database.h"
#include "services/product_search.h"
#include "ui/page.h"

#include <QAbstractTableModel>
#include <QDate>
#include <QDialog>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QTableView;
class ModernComboBox;
class ModernDateEdit;
class ModernDoubleSpinBox;
class ModernLineEdit;
class ModernSpinBox;
class QPushButton;

/// The catalogue page's data functions (no widgets; tests call them directly).
namespace catalogue {

/// The filter list: "Tous", "Stock faible", "Rupture de stock", "Expire bientôt", then every category.
QStringList filter_entries();
/// The search query for a search text and a filter entry of filter_entries().
product_search::CatalogueQuery make_query(const QString& text,
                                          const QString& filter_entry,
                                          int low_stock_threshold,
                                          int expiry_alert_days,
                                          const QDate& today = QDate());

/// Palette key of a quantity cell: "danger" at 0, "warning" above 0 and below the threshold, else empty.
QString quantity_color_key(qlonglong quantite, int low_stock_threshold);
/// "12 médicament(s) trouvé(s) dans l'inventaire".
QString status_text(qsizetype count);

/// What the add/edit dialog stores.
struct MedicamentFields {
    QString nom;
    int quantite = 0;
    double prix_vente = 0;
    double prix_achat = 0;
    QDate date_expiration;
    QString categorie;
    QString code_barre;      ///< trimmed here; empty is stored as NULL
    QVariant fournisseur_id; ///< null = no supplier
    /// Editing only: leave the stored count as it is (the user did not change it), so that a sale
    /// made while the dialog was open is not undone.
    bool keep_quantite = false;
    /// Editing only: leave the stored expiry as it is (a stored text that is not a date, kept by the user).
    bool keep_expiry = false;
};

/// The French message that refuses these fields ("Le nom est obligatoire.", "Prix invalides."), or empty.
QString validation_error(const MedicamentFields& fields);
/// Inserts (no id) or updates (id) the product and journals ADD_MED / MOD_MED in one transaction.
/// Returns the product id. Throws AppError for invalid fields or a product that no longer exists, DbError.
qint64 save_medicament(Database& db, const QVariant& user_id, std::optional<qint64> id, const MedicamentFields& fields);

enum class DeleteOutcome { Deleted, Refused, Missing };
/// Deletes the product and journals DEL_MED in one transaction. Refused (nothing written, not even
/// the journal) when sale or prescription lines still name it. Throws DbError for other failures.
DeleteOutcome delete_medicament(Database& db, const QVariant& user_id, qint64 id, const QString& nom);
/// The French explanation shown when a deletion is refused.
QString refused_deletion_text(const QString& nom);

/// The whole stored row of a product (id, nom, quantite, prices, date_expiration, categorie,
/// code_barre, fournisseur_id), or nothing.
std::optional<Row> medicament(Database& db, qint64 id);
/// Suppliers for the dialog's list: id, nom, by name.
Rows suppliers_by_name(Database& db);

} // namespace catalogue

/// The catalogue list as a table model: one row per product, no item per cell.
class MedicamentsModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        ColId,
        ColNom,
        ColQuantite,
        ColPrixVente,
        ColPrixAchat,
        ColExpiration,
        ColCategorie,
        ColCodeBarre,
        ColFournisseur,
        ColumnCount
    };

    explicit MedicamentsModel(QObject* parent = nullptr);
    /// Shows the entries `rows` of `list` (one model reset); the list is not copied.
    void set_list(std::shared_ptr<const product_search::CatalogueList> list, QVector<int> rows,
                  int low_stock_threshold);
    /// Shows these rows (columns of product_search::catalogue()), in the catalogue's order.
    void set_rows(const Rows& rows, int low_stock_threshold);
    /// Shows nothing (before the shown list changes in place).
    void clear();
    Row row_at(int row) const { return m_list->row(m_rows.at(row)); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::shared_ptr<const product_search::CatalogueList> m_list;
    QVector<int> m_rows;
    int m_threshold = 10;
};

/// Add and edit dialog, with the "barcode already known" switch for new products.
class MedicamentDialog final : public QDialog {
    Q_OBJECT
public:
    /// `existing_id` empty: a new product.
    MedicamentDialog(Database& db,
                     const QVariant& user_id,
                     std::optional<qint64> existing_id,
                     QWidget* parent = nullptr);

    /// The product being edited (set too when a new product switched to an existing one).
    std::optional<qint64> target_id() const { return m_target; }
    QLineEdit* name_edit() const;
    QLineEdit* barcode_edit() const;
    ModernSpinBox* quantity_box() const { return m_quantite; }
    ModernDoubleSpinBox* sale_price_box() const { return m_prix_vente; }
    ModernDoubleSpinBox* purchase_price_box() const { return m_prix_achat; }
    ModernDateEdit* expiry_edit() const { return m_date; }
    ModernComboBox* category_box() const { return m_categorie; }
    ModernComboBox* supplier_box() const { return m_fournisseur; }
    QPushButton* save_button() const { return m_save; }

    /// The barcode check run when the field loses focus or Enter is pressed in it.
    void check_barcode();
    /// Validates and stores; closes the dialog on success.
    void save();

private:
    void fill_from(const Row& row);
    catalogue::MedicamentFields fields() const;
    /// The checks before writing over what changed since the dialog read the product; false to stay open.
    bool confirm_against_stored(catalogue::MedicamentFields& f);

    Database& m_db;
    QVariant m_user_id;
    std::optional<qint64> m_target;
    bool m_switched = false;
    // What the dialog read, so that untouched values are written back exactly as they were.
    std::optional<Row> m_loaded;
    bool m_date_touched = false;
    QString m_last_checked_code;
    ModernLineEdit* m_nom;
    ModernSpinBox* m_quantite;
    ModernDoubleSpinBox* m_prix_vente;
    ModernDoubleSpinBox* m_prix_achat;
    ModernDateEdit* m_date;
    ModernComboBox* m_categorie;
    ModernLineEdit* m_code;
    ModernComboBox* m_fournisseur;
    QPushButton* m_save;
};

/// Read-only view of a product's delivery lots.
class LotsDialog final : public QDialog {
    Q_OBJECT
public:
    LotsDialog(Database& db, qint64 medicament_id, QWidget* parent = nullptr);
};

/// "Gestion des Médicaments": the catalogue with search, filters, edit, lots and deletion.
class MedicamentsPage final : public Page {
    Q_OBJECT
public:
    explicit MedicamentsPage(const PageContext& ctx, QWidget* parent = nullptr);
    void load_data() override;

    QLineEdit* search_edit() const;
    ModernComboBox* filter_box() const { return m_filter; }
    QTableView* table() const { return m_table; }
    MedicamentsModel* model() const { return m_model; }
    QLabel* status_label() const { return m_status; }

    void add_medicament();
    void edit_selected();
    void show_lots();
    void delete_selected();
    /// Administrators: writes every expired lot off after a confirmation.
    void write_off_expired();
    /// The write-off button, or null when the user is not an administrator.
    QPushButton* write_off_button() const { return m_write_off; }

signals:
    /// Emitted when a dialog opens, so tests can drive it (it is shown modally otherwise).
    void dialog_opened(QDialog* dialog);

private:
    std::optional<Row> selected_row() const;
    void run_dialog(QDialog* dialog);

    ModernLineEdit* m_search;
    ModernComboBox* m_filter;
    QTableView* m_table;
    MedicamentsModel* m_model;
    QLabel* m_status;
    // Every product, kept between keystrokes and updated in place after a write.
    std::shared_ptr<product_search::CatalogueList> m_list;
    product_search::ChangeWatch m_watch;
    QPushButton* m_write_off = nullptr;
};
