#pragma once

#include "database/database.h"
#include "services/change_watch.h"
#include "services/pos_search.h"
#include "services/printer.h"
#include "services/sales.h"
#include "ui/page.h"

#include <QAbstractListModel>
#include <QFont>
#include <QHash>
#include <QVector>
#include <functional>
#include <optional>

class QComboBox;
class QDoubleSpinBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListView;
class QSpinBox;
class QTableWidget;
class QTimer;
class QWidget;

/// The point-of-sale product list: one entry per product in stock, shown as
/// "name  |  Stock: n  |  price DA". Holds plain records; the texts are built when painted.
class ProductListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    /// Replaces every entry (one model reset).
    void set_entries(QVector<sales::ProductEntry> entries);
    /// Entries from rows holding id, nom, quantite, prix_vente.
    static QVector<sales::ProductEntry> entries_from(const Rows& rows);
    const sales::ProductEntry& entry(int row) const { return m_entries.at(row); }
    static QString display_text(const sales::ProductEntry& e);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    QVector<sales::ProductEntry> m_entries;
};

/// The point of sale: search and scan, the cart with promotions and interaction warnings, loyalty,
/// sale types, and the recording of validated, pending and credit sales. Driven from the keyboard.
class POSPage final : public Page, public OrdonnanceReceiver {
    Q_OBJECT
public:
    explicit POSPage(const PageContext& ctx, QWidget* parent = nullptr);
    ~POSPage() override;

    void refresh() override;
    /// Loads a prescription into the cart (the prescriptions page's hand-over).
    void load_ordonnance(qint64 ord_id) override;

    const sales::Cart& cart() const { return m_cart; }
    QVariant active_client_id() const { return m_active_client; }
    QVariant active_ordonnance_id() const { return m_active_ordonnance; }
    /// The selected sale-type code ("Comptoir" when nothing is selected).
    QString sale_type() const;
    /// Gross total, loyalty discount and net total of the cart as shown.
    double gross_total() const { return m_cart.gross(); }
    double loyalty_discount_shown() const { return m_discount; }

    // Actions bound to the buttons and the keyboard map.
    void validate_sale();
    void pending_sale();
    void credit_sale();
    void clear_cart();
    /// The "Vider" button and Escape: clears the cart, asking first when it holds more than one line.
    void request_clear_cart();

    /// Prints a receipt job; runs on a worker thread. Tests replace it to hold or fail the printer.
    using PrintRunner = std::function<printer::PrintResult(const printer::PrintJob&)>;
    void set_print_runner(PrintRunner runner) { m_print_runner = std::move(runner); }
    /// The non-modal notice under the search field (unknown barcode, printing result); empty when hidden.
    QString notice() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    /// The page comes up ready for the scanner: the search field takes the focus.
    void showEvent(QShowEvent* event) override;

private:
    /// Runs a user action; a database failure becomes an "Erreur" message instead of escaping the slot.
    void safely(const std::function<void()>& action);
    void build_ui();
    void load_ordonnance_now(qint64 ord_id);
    void bind_keys();
    void reload_products();
    /// Showing the page again: re-reads only what other pages and workstations changed meanwhile.
    void reload_changed();
    // Re-reads only these products into the list (after a sale); a full reload if that fails.
    void update_products(const QList<qint64>& ids);
    QList<qint64> cart_product_ids() const;
    void filter_products(const QString& text);
    void on_search_enter();
    void add_selected();
    /// The quantity box's Enter: adds the selected entry (the first when none is), as the add button.
    void add_from_quantity();
    void show_notice(const QString& text, bool error);
    /// The typed client text that names no client clears the active client; returns false then
    /// (the typed text was not empty and not "— Aucun —"), true when the selector is consistent.
    bool resolve_typed_client();
    void print_in_background(const printer::PrintJob& job);
    /// Adds a product to the cart with the rules of merging, stock, interactions and promotions.
    bool add_product(const sales::ProductEntry& entry, int quantite, double prix_achat);
    bool confirm_interactions(const sales::ProductEntry& entry);
    void increment_selected();
    void decrement_selected();
    void remove_line(int row);
    int selected_cart_row() const;
    void select_cart_row(int row);
    void refresh_cart();
    /// Widens or narrows the amount columns to their titles and the cart's values.
    void fit_amount_columns();
    /// The width of a cell's text in the cart's font (remembered: the same amounts come back).
    int cell_text_width(const QString& text);
    /// Selects a cart line and scrolls it into view.
    void show_cart_row(int row);
    void reload_clients();
    void on_client_chosen(int index);
    void on_sale_type_changed();
    void clear_prescription_context();
    void record(const QString& statut);
    void reset_after_sale();
    void set_points_silently(int points);
    int redeem_da() const;
    bool loyalty_enabled() const;

    sales::Cart m_cart;
    // The product list as loaded by the last refresh or sale; each keystroke filters it in memory.
    pos_search::Index m_index;
    // The text the shown list was filtered on, from the index as it is now; none after a change.
    std::optional<QString> m_listed;
    // What the database looked like when the lists were last read.
    change_watch::Mark m_seen;
    bool m_clients_loaded = false;
    QVariant m_active_client;
    QVariant m_active_ordonnance;
    double m_discount = 0;
    PrintRunner m_print_runner;

    ProductListModel* m_model = nullptr;
    QLineEdit* m_search = nullptr;
    QListView* m_list = nullptr;
    QSpinBox* m_qty = nullptr;
    QTableWidget* m_table = nullptr;
    QFrame* m_loyalty_panel = nullptr;
    QComboBox* m_client = nullptr;
    QLabel* m_points_label = nullptr;
    QSpinBox* m_points = nullptr;
    QLabel* m_redeem_label = nullptr;
    QLabel* m_total = nullptr;
    QComboBox* m_sale_type = nullptr;
    QDoubleSpinBox* m_paid = nullptr;
    QWidget* m_tiers_row = nullptr;
    QLabel* m_tiers_label = nullptr;
    QDoubleSpinBox* m_tiers = nullptr;
    QLabel* m_banner = nullptr;
    QLabel* m_notice = nullptr;
    QTimer* m_notice_timer = nullptr;
    // The remove button whose click is running (deleted by the table after the click, not during it).
    QWidget* m_clicked_remove = nullptr;
    QHash<QString, int> m_widths;
    QFont m_widths_font;
};
