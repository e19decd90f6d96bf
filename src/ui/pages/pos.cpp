/*
 * Runs the sales counter: products found by scan or by name go into an in-memory cart, which is
 * then recorded as a paid sale, a pending sale or a credit. Buttons, shortcuts and the event
 * filter lead to the same handlers, many of them through safely(), which turns an AppError into a
 * dialog. Each change to the cart is followed by refresh_cart(), which redraws the table, works
 * out the loyalty discount and presets the paid amount. The active client and prescription are
 * shared state: a sale picks them up when it is recorded, and they are cleared afterwards. On
 * refresh, the product list and the clients are read again only where the database has changed.
 */
#include "ui/pages/pos.h"

#include "config.h"
#include "core/i18n.h"
#include "core/money.h"
#include "core/settings.h"
#include "database/database.h"
#include "services/interactions.h"
#include "services/loyalty.h"
#include "services/printer.h"
#include "services/product_search.h"
#include "services/stock.h"
#include "ui/pages/dette_dialog.h"
#include "ui/prompter.h"
#include "ui/styles.h"
#include "ui/widgets/common.h"

#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFrame>
#include <QFutureWatcher>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QScopedValueRollback>
#include <QShortcut>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace {

QString two(double v)
{
    return format_amount(v);
}
QString col(const char* key)
{
    return config::color(QString::fromUtf8(key));
}
// A service's French message translated by its known beginning (the rest is a name or an amount).
QString tr_message(const QString& message)
{
    // Each entry must end exactly where the variable part begins, last space included: the rest is
    // cut off by length and put back behind the translated beginning.
    static const char* const PREFIXES[] = {"Le montant est insuffisant. Total : ", "Stock insuffisant pour : "};
    for (const char* p : PREFIXES) {
        const QString prefix = QString::fromUtf8(p);
        if (!message.startsWith(prefix))
            continue;
        // For "Le montant est insuffisant. Total : 250 DA" the rest is "250 DA"; its last three
        // characters are dropped and the translated unit takes their place.
        QString rest = message.mid(prefix.size());
        if (rest.endsWith(QLatin1String(" DA")))
            rest = rest.chopped(3) + _(" DA");
        return _(prefix) + rest;
    }
    // No known beginning, so the whole message serves as the translation key.
    return _(message);
}
// Translated, with its key names and numbers kept left to right inside a right-to-left layout.
QString tr_keys(const char* text)
{
    return i18n::isolate_ltr_runs(_(text));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Product list model

void ProductListModel::set_entries(QVector<sales::ProductEntry> entries)
{
    // The reset makes attached views drop their current row and selection, so a caller that needs
    // the selected product must read it before the list is filled again.
    beginResetModel();
    m_entries = std::move(entries);
    endResetModel();
}

// Columns are read by position: the rows must give the id, the name, the quantity and the sale
// price in that order.
QVector<sales::ProductEntry> ProductListModel::entries_from(const Rows& rows)
{
    QVector<sales::ProductEntry> out;
    out.reserve(rows.size());
    for (const Row& r : rows)
        out.append({r.value(0).toLongLong(), r.value(1).toString(), r.value(2).toInt(), r.value(3).toDouble()});
    return out;
}

QString ProductListModel::display_text(const sales::ProductEntry& e)
{
    return e.nom + _("  |  Stock: ") + QString::number(e.quantite) + QStringLiteral("  |  ") +
           format_amount(e.prix_vente) + _(" DA");
}

int ProductListModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent would be a product, and products have no children.
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant ProductListModel::data(const QModelIndex& index, int role) const
{
    // Views may ask with an index that no longer fits the list; such a request gets an empty value
    // instead of reading past the end.
    if (!index.isValid() || index.row() < 0 || index.row() >= m_entries.size() || index.column() != 0)
        return {};
    const auto& e = m_entries.at(index.row());
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return display_text(e);
    // The database id travels under UserRole, so a row can be tied to its product without parsing
    // the displayed text.
    if (role == Qt::UserRole)
        return e.id;
    return {};
}

// ---------------------------------------------------------------------------------------------
// Page

POSPage::POSPage(const PageContext& ctx, QWidget* parent) : Page(ctx, parent)
{
    // Widgets come first because the shortcut handlers use the fields created here. No product or
    // client is read yet: the lists stay empty until refresh() runs.
    build_ui();
    bind_keys();
}

// Creates the two columns and connects the page's handlers at the very end, once the fields they
// touch exist. Values set while building, such as the sale types, therefore trigger none of them.
void POSPage::build_ui()
{
    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(15, 15, 15, 15);
    root->setSpacing(15);

    // Left column: search, product list, quantity.
    auto* left = new QVBoxLayout;
    auto* title_row = new QHBoxLayout;
    title_row->addWidget(new SectionTitle(_("Point de Vente"), this));
    title_row->addStretch();
    auto* hint = new QLabel(tr_keys("F2: Recherche  |  Entrée: Ajouter  |  F12: Encaisser"), this);
    hint->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(col("text_light")));
    title_row->addWidget(hint);
    left->addLayout(title_row);

    m_search = new ModernLineEdit(_("Scannez le code-barres ou saisissez le nom du produit...  [F2]"), this);
    m_search->setObjectName(QStringLiteral("pos_search"));
    // A longer paste or scan is cut to this length by the field itself.
    m_search->setMaxLength(product_search::MAX_SEARCH_LENGTH);
    left->addWidget(m_search);

    // Short notices that must not stop the counter (unknown barcode, printing result).
    m_notice = new QLabel(this);
    m_notice->setObjectName(QStringLiteral("pos_notice"));
    // Notices repeat scanned codes and typed names; as plain text, a "<" in them is displayed
    // instead of being read as markup.
    m_notice->setTextFormat(Qt::PlainText);
    m_notice->setWordWrap(true);
    m_notice->setVisible(false);
    left->addWidget(m_notice);
    m_notice_timer = new QTimer(this);
    // One timer serves all notices and each one restarts it: a notice shown 5 seconds after
    // another still gets its own 8 seconds instead of vanishing with the first after 3.
    m_notice_timer->setSingleShot(true);
    m_notice_timer->setInterval(8000);
    connect(m_notice_timer, &QTimer::timeout, m_notice, [this] {
        m_notice->clear();
        m_notice->setVisible(false);
    });

    m_model = new ProductListModel(this);
    m_list = new QListView(this);
    m_list->setObjectName(QStringLiteral("pos_products"));
    m_list->setModel(m_model);
    // The view measures one row and uses its size for the rest, then lays rows out 200 at a time,
    // so a long catalogue does not freeze the window. This holds only as long as each entry is a
    // single line of the same height.
    m_list->setUniformItemSizes(true);
    m_list->setLayoutMode(QListView::Batched);
    m_list->setBatchSize(200);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A long name is shortened in its middle: the stock and the price at the end stay readable.
    m_list->setTextElideMode(Qt::ElideMiddle);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setStyleSheet(QStringLiteral("QListView { background: white; border: 1px solid %1; border-radius: 8px; "
                                         "font-size: 14px; } QListView::item { padding: 10px; } "
                                         "QListView::item:selected { background: %2; color: %3; }\n")
                              .arg(col("border"), col("primary_light"), col("primary_dark")) +
                          flat_scroll_bars());
    left->addWidget(m_list, 1);

    auto* qty_row = new QHBoxLayout;
    qty_row->addWidget(new QLabel(_("Quantité :"), this));
    // The range starts at 1, so no zero or negative quantity can reach the cart from here.
    m_qty = new ModernSpinBox(1, 9999, this);
    m_qty->setObjectName(QStringLiteral("pos_qty"));
    m_qty->setValue(1);
    qty_row->addWidget(m_qty);
    auto* add_btn =
        new StylishButton(tr_keys("Ajouter au Panier  [Entrée]"), col("primary"), QStringLiteral("white"), 130, this);
    qty_row->addWidget(add_btn);
    left->addLayout(qty_row);

    // Right column: cart, loyalty, total, sale type, payment, buttons, prescription banner.
    auto* right = new QVBoxLayout;
    // Column positions are relied on further down: 1 to 3 are the columns fitted to their numbers
    // and 4 holds the remove button.
    m_table = make_table({_("Produit"), _("Qte"), _("P.U. (DA)"), _("Sous-total (DA)"), QString()}, false, this);
    m_table->setObjectName(QStringLiteral("pos_cart"));
    // Amount titles on two lines when that narrows their columns (the Arabic ones are long).
    m_table->setHorizontalHeader(new WrappedHeaderView(m_table));
    set_column_widths(m_table, {220, 60, 95, 130, 44});
    // The product name takes the spare width: packs of one product differ only at the end of the name.
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    // Amount columns grow with a promotion's mark, fitted once per cart change (fit_amount_columns):
    // sized to contents by the header, every cell set would measure the whole column again.
    m_table->setWordWrap(false);
    m_table->setTextElideMode(Qt::ElideRight);
    // With wrapping off, rows can share one fixed height, and the table has no row to measure when
    // the cart is redrawn.
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setDefaultSectionSize(32);
    // The rows' remove buttons: one rule for all, parsed once (the table's style brings the scroll bars).
    m_table->setStyleSheet(m_table->styleSheet() +
                           SmallButton::stylesheet(col("danger"), QStringLiteral("QPushButton#pos_cart_remove")));
    right->addWidget(m_table, 1);

    auto* cart_hint = new QLabel(tr_keys("[+] Ajouter 1  |  [−] Retirer 1  |  [Suppr] Retirer ligne"), this);
    cart_hint->setAlignment(Qt::AlignCenter);
    cart_hint->setStyleSheet(QStringLiteral("font-size: 11px;"));
    right->addWidget(cart_hint);

    m_loyalty_panel = new QFrame(this);
    m_loyalty_panel->setObjectName(QStringLiteral("pos_loyalty"));
    m_loyalty_panel->setStyleSheet(QStringLiteral("QFrame#pos_loyalty { background: white; border-radius: 8px; }"));
    auto* lp = new QGridLayout(m_loyalty_panel);
    lp->addWidget(new QLabel(_("👤 Client (fidélité) :"), m_loyalty_panel), 0, 0);
    m_client = new ModernComboBox(m_loyalty_panel);
    m_client->setObjectName(QStringLiteral("pos_client"));
    m_client->setEditable(true);
    // The field is editable so that a name can be typed, and NoInsert keeps Enter from turning
    // that text into a new entry without an id.
    m_client->setInsertPolicy(QComboBox::NoInsert);
    lp->addWidget(m_client, 0, 1, 1, 2);
    m_points_label = new QLabel(m_loyalty_panel);
    m_points_label->setObjectName(QStringLiteral("pos_points_label"));
    m_points_label->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(col("primary_dark")));
    lp->addWidget(m_points_label, 1, 0, 1, 3);
    lp->addWidget(new QLabel(_("Utiliser points :"), m_loyalty_panel), 2, 0);
    // A wide starting range; choosing a client lowers the maximum to that client's balance.
    m_points = new ModernSpinBox(0, 999999, m_loyalty_panel);
    m_points->setObjectName(QStringLiteral("pos_points"));
    lp->addWidget(m_points, 2, 1);
    m_redeem_label = new QLabel(m_loyalty_panel);
    m_redeem_label->setObjectName(QStringLiteral("pos_redeem_label"));
    m_redeem_label->setStyleSheet(QStringLiteral("font-weight: bold; color: %1;").arg(col("teal")));
    lp->addWidget(m_redeem_label, 2, 2);
    m_loyalty_panel->setVisible(false);
    // Under the product list rather than under the cart: on a laptop screen the cart keeps eight lines.
    left->addWidget(m_loyalty_panel);

    m_total = new QLabel(_("TOTAL : ") + two(0) + _(" DA"), this);
    m_total->setObjectName(QStringLiteral("pos_total"));
    m_total->setAlignment(Qt::AlignCenter);
    m_total->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: bold; color: %1; border: 2px solid %1; "
                                          "border-radius: 8px; padding: 8px;")
                               .arg(col("primary")));
    right->addWidget(m_total);

    auto* type_frame = new QFrame(this);
    auto* tl = new QHBoxLayout(type_frame);
    tl->setContentsMargins(0, 0, 0, 0);
    tl->addWidget(new QLabel(_("TYPE DE VENTE :"), type_frame));
    m_sale_type = new ModernComboBox(type_frame);
    m_sale_type->setObjectName(QStringLiteral("pos_sale_type"));
    // The label is translated for display while the code goes along as item data, so what
    // sale_type() returns does not depend on the language.
    for (const auto& t : config::sale_types())
        m_sale_type->addItem(_(t.label), t.code);
    tl->addWidget(m_sale_type, 1);
    right->addWidget(type_frame);

    auto* pay_frame = new QFrame(this);
    auto* pl = new QVBoxLayout(pay_frame);
    pl->setContentsMargins(0, 0, 0, 0);
    auto* paid_row = new QHBoxLayout;
    paid_row->addWidget(new QLabel(_("Montant payé (DA) :"), pay_frame));
    m_paid = new ModernDoubleSpinBox(0, 9999999, 2, pay_frame);
    m_paid->setObjectName(QStringLiteral("pos_paid"));
    paid_row->addWidget(m_paid, 1);
    pl->addLayout(paid_row);
    m_tiers_row = new QWidget(pay_frame);
    auto* tr = new QHBoxLayout(m_tiers_row);
    tr->setContentsMargins(0, 0, 0, 0);
    m_tiers_label = new QLabel(_("Montant Carte Chifa (DA) :"), m_tiers_row);
    m_tiers_label->setObjectName(QStringLiteral("pos_tiers_label"));
    tr->addWidget(m_tiers_label);
    m_tiers = new ModernDoubleSpinBox(0, 9999999, 2, m_tiers_row);
    m_tiers->setObjectName(QStringLiteral("pos_tiers"));
    tr->addWidget(m_tiers, 1);
    // Shown by on_sale_type_changed() when the chosen type has a third party paying a part.
    m_tiers_row->setVisible(false);
    pl->addWidget(m_tiers_row);
    right->addWidget(pay_frame);

    auto* grid = new QGridLayout;
    grid->setSpacing(6);
    auto* validate =
        new StylishButton(tr_keys("Encaisser  [F12]"), col("primary"), QStringLiteral("white"), 160, this);
    auto* credit =
        new StylishButton(tr_keys("⚠ Crédit  [Ctrl+D]"), col("warning"), QStringLiteral("white"), 160, this);
    auto* pending =
        new StylishButton(tr_keys("⏳ Instance  [Ctrl+I]"), col("accent"), QStringLiteral("white"), 160, this);
    auto* clear = new StylishButton(tr_keys("✕ Vider  [Échap]"), col("danger"), QStringLiteral("white"), 160, this);
    grid->addWidget(validate, 0, 0);
    grid->addWidget(credit, 0, 1);
    grid->addWidget(pending, 1, 0);
    grid->addWidget(clear, 1, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    right->addLayout(grid);

    m_banner = new QLabel(this);
    m_banner->setObjectName(QStringLiteral("pos_banner"));
    // The banner contains a patient's name read from the database, hence plain text here too.
    m_banner->setTextFormat(Qt::PlainText);
    m_banner->setWordWrap(true);
    m_banner->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 6px; padding: 6px; "
                                           "font-weight: bold;")
                                .arg(col("nav_bg"), col("primary_dark")));
    m_banner->setVisible(false);
    right->addWidget(m_banner);

    root->addLayout(left, 1);
    root->addLayout(right, 1);

    // Connected without safely() because filter_products() handles AppError itself.
    connect(m_search, &QLineEdit::textChanged, this, &POSPage::filter_products);
    connect(m_search, &QLineEdit::returnPressed, this, [this] { safely([this] { on_search_enter(); }); });
    connect(add_btn, &QPushButton::clicked, this, [this] { safely([this] { add_selected(); }); });
    connect(m_list, &QListView::doubleClicked, this, [this] { safely([this] { add_selected(); }); });
    connect(validate, &QPushButton::clicked, this, &POSPage::validate_sale);
    connect(credit, &QPushButton::clicked, this, &POSPage::credit_sale);
    connect(pending, &QPushButton::clicked, this, &POSPage::pending_sale);
    connect(clear, &QPushButton::clicked, this, [this] { safely([this] { request_clear_cart(); }); });
    // A typed name that is not a client never leaves the previous client active.
    connect(m_client->lineEdit(), &QLineEdit::editingFinished, this,
            [this] { safely([this] { resolve_typed_client(); }); });
    // This signal comes for a choice by the user and for setCurrentIndex() called from code alike.
    // Code that must not run the client selection blocks the combo's signals first.
    connect(m_client, &QComboBox::currentIndexChanged, this,
            [this](int i) { safely([this, i] { on_client_chosen(i); }); });
    // The discount depends on the points, so the totals are worked out again. Code that sets this
    // field from inside a refresh goes through set_points_silently() instead.
    connect(m_points, &QSpinBox::valueChanged, this, [this] { safely([this] { refresh_cart(); }); });
    connect(m_sale_type, &QComboBox::currentIndexChanged, this, &POSPage::on_sale_type_changed);

    // From here on eventFilter() sees the keys of these three widgets before the widgets do.
    m_list->installEventFilter(this);
    m_table->installEventFilter(this);
    m_qty->installEventFilter(this);
}

POSPage::~POSPage()
{
    // ~QWidget moves the focus away, and the client field's focus-out would reach a page whose
    // members are gone.
    m_client->lineEdit()->disconnect(this);
}

void POSPage::bind_keys()
{
    // The slot is copied into the connection, so the temporary lambdas passed below stay usable.
    // Running it inside safely() keeps an AppError from escaping into the event loop.
    const auto bind = [this](const QKeySequence& seq, auto slot) {
        auto* s = new QShortcut(seq, this);
        s->setContext(Qt::WindowShortcut); // only while the page is visible in the window
        connect(s, &QShortcut::activated, this, [this, slot] { safely(slot); });
    };
    bind(QKeySequence(Qt::Key_F2), [this] {
        m_search->setFocus(Qt::ShortcutFocusReason);
        m_search->selectAll();
    });
    bind(QKeySequence(Qt::Key_F12), [this] { validate_sale(); });
    // Key_Return is the main Enter key and Key_Enter the one on the keypad, so both need a
    // binding.
    bind(QKeySequence(Qt::CTRL | Qt::Key_Return), [this] { validate_sale(); });
    bind(QKeySequence(Qt::CTRL | Qt::Key_Enter), [this] { validate_sale(); });
    bind(QKeySequence(Qt::CTRL | Qt::Key_D), [this] { credit_sale(); });
    bind(QKeySequence(Qt::CTRL | Qt::Key_I), [this] { pending_sale(); });
    // Works in two steps: a press with text in the search field only empties that field, and a
    // press with the field already empty goes on to the cart.
    bind(QKeySequence(Qt::Key_Escape), [this] {
        if (!m_search->text().isEmpty()) {
            m_search->clear();
            m_search->setFocus(Qt::ShortcutFocusReason);
        } else {
            request_clear_cart();
        }
    });
}

void POSPage::showEvent(QShowEvent* event)
{
    Page::showEvent(event);
    // Focus goes to the search field at each showing, so a scan or a typed name lands there
    // without a click.
    m_search->setFocus(Qt::OtherFocusReason);
}

// Returning true consumes the key, so the widget does not apply its own meaning to it; whatever is
// not handled here goes on to the base class.
bool POSPage::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return Page::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    if (watched == m_list && key->modifiers() == Qt::NoModifier && enter) {
        safely([this] { add_selected(); });
        return true;
    }
    // The keypad's Enter carries KeypadModifier, which is masked out so that it counts as a plain
    // Enter. With Ctrl held the key is not taken here, since that combination closes the sale.
    if (watched == m_qty && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && enter) {
        m_qty->interpretText(); // the typed quantity, even before the box commits it
        safely([this] { add_from_quantity(); });
        return true;
    }
    // Shift is let through because, depending on the keyboard layout, plus needs it. Equal and
    // Underscore are accepted as the same keys with Shift in the other state.
    if (watched == m_table && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
        switch (key->key()) {
        case Qt::Key_Plus:
        case Qt::Key_Equal:
            safely([this] { increment_selected(); });
            return true;
        case Qt::Key_Minus:
        case Qt::Key_Underscore:
            safely([this] { decrement_selected(); });
            return true;
        case Qt::Key_Delete:
            // Without a selected line the row is -1, which remove_line() ignores.
            safely([this] { remove_line(selected_cart_row()); });
            return true;
        default:
            break;
        }
    }
    return Page::eventFilter(watched, event);
}

// Loyalty is on only when the setting is exactly 1. It is asked for at each call rather than kept
// in a field, so the page holds no copy that could grow old.
bool POSPage::loyalty_enabled() const
{
    return settings().get_int(QStringLiteral("loyalty_enabled"), 0) == 1;
}
// What one point is worth in DA, used here only for the labels: at a rate of 2, 50 points are
// shown as 100 DA. The discount taken off the total comes from sales::loyalty_discount().
int POSPage::redeem_da() const
{
    return settings().get_int(QStringLiteral("loyalty_redeem_da"), 1);
}

QString POSPage::sale_type() const
{
    // With no current item the data is invalid, and the fallback code keeps the recorded sale type
    // from being empty.
    const QVariant code = m_sale_type->currentData();
    return code.isValid() ? code.toString() : QStringLiteral("Comptoir");
}

// Only AppError is caught; another kind of exception passes through. The action stops where it
// threw, and what it had changed by then stays changed, so actions should do what can fail first.
void POSPage::safely(const std::function<void()>& action)
{
    try {
        action();
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
    }
}

// Brings the page in line with the settings and the database. reload_changed() has to run before
// the flag is tested, because it is what marks the client list as out of date; clients are read
// only while loyalty is on.
void POSPage::refresh()
{
    safely([this] {
        const bool on = loyalty_enabled();
        m_loyalty_panel->setVisible(on);
        reload_changed();
        if (on && !m_clients_loaded)
            reload_clients();
    });
}

void POSPage::reload_changed()
{
    // Nothing written anywhere since the lists were read: keep them (the usual case).
    if (m_seen.valid() && change_watch::unchanged(db(), m_seen))
        return;
    // The answer is either "everything", which leads to a full reload, or the changed ids of each
    // table. Changed products are updated one by one, while changed clients only clear the flag,
    // since refresh() reads that list again as a whole.
    const change_watch::Changes changes =
        change_watch::since(db(), m_seen, {QStringLiteral("medicaments"), QStringLiteral("clients")});
    if (changes.everything) {
        reload_products();
        m_clients_loaded = false;
        return;
    }
    if (changes.any(QStringLiteral("medicaments")))
        update_products(changes.ids.value(QStringLiteral("medicaments")));
    if (changes.any(QStringLiteral("clients")))
        m_clients_loaded = false;
}

// --- products ---------------------------------------------------------------------------------

void POSPage::reload_products()
{
    // The index is about to change, so the text remembered in m_listed no longer vouches for the
    // rows on screen. Without this reset filter_products() would see the same text, return early
    // and leave the old products displayed.
    m_listed.reset();
    try {
        // Marked before reading: a write made during the load shows at the next showing.
        m_seen = change_watch::mark(db());
        m_index = pos_search::Index::load(db());
    } catch (const AppError& e) {
        // A failed load leaves an empty index and no mark: the list is emptied instead of showing
        // products that may be out of date, and the next refresh does not mistake the page for a
        // current one.
        m_index = {};
        m_seen = {};
        prompter::critical(this, _("Erreur"), e.message());
    }
    filter_products(m_search->text());
}

// Hands only the given ids to the index, so a sale of three products does not reload the
// catalogue. It serves changes seen by reload_changed() and the page's own sales, after which the
// new stock has to show in the list.
void POSPage::update_products(const QList<qint64>& ids)
{
    m_listed.reset();
    try {
        m_index.update(db(), ids);
    } catch (const AppError&) {
        reload_products(); // reports the error itself if it fails too
        return;
    }
    filter_products(m_search->text());
}

void POSPage::filter_products(const QString& text)
{
    // The list already shows this text's products: a scan's Enter clears a code the list never
    // filtered on, and a reset would lay out and paint the whole list again for nothing.
    if (m_listed && *m_listed == text)
        return;
    // Cleared before the attempt and set only after it succeeds: if the filter throws, the same
    // text is tried again next time instead of being taken as already shown.
    m_listed.reset();
    try {
        m_model->set_entries(m_index.filter(text));
        m_listed = text;
    } catch (const AppError& e) {
        m_model->set_entries({});
        prompter::warning(this, _("Attention"), e.message());
    }
}

// Takes the text as a barcode first, then as a name whose first listed product is added, and only
// then reports it as unknown. A scan adds one unit whatever the quantity box says; a product found
// by name uses that box.
void POSPage::on_search_enter()
{
    const QString text = m_search->text().trimmed();
    if (text.isEmpty())
        return;
    std::optional<Row> scanned;
    try {
        scanned = product_search::find_by_barcode(db(), text, true);
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
        return;
    }
    if (scanned) {
        const qint64 id = scanned->value(QStringLiteral("id")).toLongLong();
        // Availability is read at the moment of the scan, since the displayed list can be older.
        // It becomes the quantity of the entry built below, and so the limit that add_product()
        // applies.
        const stock::Availability stock_now = stock::availability(db(), id);
        if (stock_now.sellable <= 0) {
            prompter::warning(this, _("Produit indisponible"),
                              scanned->value(QStringLiteral("nom")).toString() + QLatin1Char('\n') +
                                  stock::shortage_text(stock_now.sellable, stock_now.expired));
            m_search->selectAll();
            return;
        }
        const sales::ProductEntry entry{id, scanned->value(QStringLiteral("nom")).toString(), stock_now.sellable,
                                        scanned->value(QStringLiteral("prix_vente")).toDouble()};
        add_product(entry, 1, scanned->value(QStringLiteral("prix_achat")).toDouble());
    } else if (m_model->rowCount() > 0) {
        // The list was filtered while the text was being entered, so its first row is already a
        // result for this text.
        m_list->setCurrentIndex(m_model->index(0, 0));
        add_selected();
    } else {
        // Nothing found: say so without a modal box, and keep the code selected so that the next
        // scan replaces it instead of being appended to it.
        QApplication::beep();
        show_notice(_("Code-barres inconnu : ") + text, true);
        m_search->setFocus(Qt::OtherFocusReason);
        m_search->selectAll();
        return;
    }
    m_search->clear();
    m_search->setFocus(Qt::OtherFocusReason);
}

void POSPage::add_selected()
{
    const QModelIndex idx = m_list->currentIndex();
    // With nothing selected the call has no effect, and the typed quantity stays in the box.
    if (!idx.isValid() || idx.row() >= m_model->rowCount())
        return;
    // The page keeps its own copy, so the entry stays usable if the list is refilled before
    // add_product() is done.
    const sales::ProductEntry entry = m_model->entry(idx.row());
    // List entries do not carry the purchase price, which the cart line needs, so it is fetched
    // for this one product.
    const double prix_achat =
        db().scalar(QStringLiteral("SELECT prix_achat FROM medicaments WHERE id = ?"), {entry.id}).toDouble();
    const int quantite = m_qty->value();
    // Whatever the outcome, the next product starts again from one unit.
    m_qty->setValue(1);
    add_product(entry, quantite, prix_achat);
}

// With no product selected the first listed one is taken, so a name, a quantity and Enter are
// enough. The search text is then selected rather than cleared: the next typing or scan replaces
// it.
void POSPage::add_from_quantity()
{
    if (!m_list->currentIndex().isValid() && m_model->rowCount() > 0)
        m_list->setCurrentIndex(m_model->index(0, 0));
    add_selected();
    m_search->setFocus(Qt::OtherFocusReason);
    m_search->selectAll();
}

QString POSPage::notice() const
{
    // A notice that has expired reads as empty. isVisible() is also false while the page itself is
    // not on screen, even if a notice is still running.
    return m_notice->isVisible() ? m_notice->text() : QString();
}

// The error flag changes only the colour; both kinds stay for the same time.
void POSPage::show_notice(const QString& text, bool error)
{
    m_notice->setText(text);
    m_notice->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: bold; color: %1; padding: 2px 4px;")
                                .arg(error ? col("danger") : col("primary_dark")));
    m_notice->setVisible(true);
    m_notice_timer->start();
}

// Raises the line the product already has or appends a new one, so a product has at most one line.
// Returns false when the cart was left unchanged: not enough stock, an interaction not accepted,
// or a line that could not be built. The stock limit is the quantity in the entry, so callers must
// pass a recent one.
bool POSPage::add_product(const sales::ProductEntry& entry, int quantite, double prix_achat)
{
    const int row = m_cart.index_of(entry.id);
    const auto refuse = [&] {
        prompter::warning(this, _("Stock insuffisant"), _("Stock disponible : ") + QString::number(entry.quantite));
        return false;
    };
    if (row >= 0) {
        // The limit applies to the line's total, not to the units being added: with 10 in stock
        // and 8 in the cart, adding 3 gives 11, which is refused, and the line stays at 8.
        const int next = m_cart.lines().at(row).quantite + quantite;
        if (next > entry.quantite)
            return refuse();
        m_cart.set_quantite(row, next);
        refresh_cart();
        show_cart_row(row);
        return true;
    }
    if (quantite > entry.quantite)
        return refuse();
    // Asked only for a product new to the cart, since more units of the same one create no new
    // pair. It follows the stock test so that nobody has to answer for a product that cannot be
    // added anyway.
    if (!confirm_interactions(entry))
        return false;
    try {
        // The line is built before append() starts, so an error leaves the cart as it was.
        m_cart.append(sales::make_line(db(), entry, quantite, prix_achat));
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
        return false;
    }
    refresh_cart();
    show_cart_row(m_cart.size() - 1);
    return true;
}

// True means the product may be added, either because nothing was found or because the user
// accepts what was found. A check that fails counts as a refusal: a product is not added when its
// interactions could not be read.
bool POSPage::confirm_interactions(const sales::ProductEntry& entry)
{
    if (m_cart.isEmpty())
        return true;
    QList<QVariantMap> hits;
    try {
        hits = interactions::check_new_addition(db(), entry.id, m_cart.product_ids());
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
        return false;
    }
    if (hits.isEmpty())
        return true;
    // The first hit decides the title, the icon and the logged severity, which relies on
    // check_new_addition() putting the worst one first.
    const QString worst = hits.first().value(QStringLiteral("severity")).toString();
    QString html = QStringLiteral("<b>") + _("⚠ %1 interaction(s) détectée(s) :").arg(hits.size()) +
                   QStringLiteral("</b><br><br>");
    for (const auto& h : hits) {
        const QString sev = h.value(QStringLiteral("severity")).toString();
        // A hit names its two products as a and b in either order; the one whose id is not the new
        // product's is the one from the cart. Adding product 7 with a_id 3 and b_id 7 therefore
        // shows a_nom.
        const bool first_is_new = h.value(QStringLiteral("a_id")).toLongLong() == entry.id;
        const QString other =
            first_is_new ? h.value(QStringLiteral("b_nom")).toString() : h.value(QStringLiteral("a_nom")).toString();
        QString desc = h.value(QStringLiteral("description")).toString();
        if (desc.trimmed().isEmpty())
            desc = QStringLiteral("—");
        // The dialog displays rich text, so texts from the database are escaped or a "<" in a name
        // would open a tag. The five values go through one arg() call, which replaces them in a
        // single pass: a "%1" inside a name is not filled in by mistake.
        html += QStringLiteral("<b style=\"color:%1\">[%2]</b> « %3 » + « %4 »<br>"
                               "<span style=\"color:#555; font-size:12px\">%5</span><br><br>")
                    .arg(interactions::severity_color(sev, config::colors()), _(sev).toHtmlEscaped(),
                         entry.nom.toHtmlEscaped(), other.toHtmlEscaped(), desc.toHtmlEscaped());
    }
    html += QStringLiteral("<b>") + _("Voulez-vous tout de même ajouter ce médicament au panier ?").toHtmlEscaped() +
            QStringLiteral("</b>");
    // Severities are compared in French, as the service gives them; the translation is for display
    // only.
    const bool severe = worst == QStringLiteral("Sévère") || worst == QStringLiteral("Contre-indiquée");
    if (!prompter::ask(this, severe ? QMessageBox::Critical : QMessageBox::Warning,
                       _("Interaction médicamenteuse — ") + _(worst), html, false, Qt::RichText))
        return false;
    // Reached only after the user has accepted, so the journal holds warnings that were
    // overridden, not each one that was shown.
    db().log(user_id(), QStringLiteral("INTERACTION_OVERRIDE"),
             QStringLiteral("med=") + QString::number(entry.id) + QLatin1Char('/') + entry.nom +
                 QStringLiteral(" | hits=") + QString::number(hits.size()) + QStringLiteral(" | worst=") + worst);
    return true;
}

// --- cart table --------------------------------------------------------------------------------

int POSPage::selected_cart_row() const
{
    // Table row and cart line share the same index because refresh_cart() draws line i in row i. A
    // table with no current cell gives -1, and so does a row beyond the end of the cart.
    const int row = m_table->currentRow();
    return row >= 0 && row < m_cart.size() ? row : -1;
}

void POSPage::select_cart_row(int row)
{
    if (row >= 0 && row < m_table->rowCount())
        m_table->setCurrentCell(row, 0);
}

// Call it after refresh_cart(), which creates the row and its cells: before that, the row of a new
// line is out of range and nothing happens.
void POSPage::show_cart_row(int row)
{
    if (row < 0 || row >= m_table->rowCount())
        return;
    m_table->setCurrentCell(row, 0);
    m_table->scrollToItem(m_table->item(row, 0), QAbstractItemView::EnsureVisible);
}

void POSPage::increment_selected()
{
    const int row = selected_cart_row();
    if (row < 0)
        return;
    const auto& line = m_cart.lines().at(row);
    // The limit is asked of the stock service again, since the stock may have moved after the line
    // was added. With 5 units sellable, a line already at 5 simply stays there.
    if (line.quantite >= stock::availability(db(), line.id).sellable)
        return;
    m_cart.set_quantite(row, line.quantite + 1);
    refresh_cart();
    show_cart_row(row);
}

void POSPage::decrement_selected()
{
    const int row = selected_cart_row();
    if (row < 0)
        return;
    const int q = m_cart.lines().at(row).quantite;
    // From 2 units up one is taken off; at 1 the whole line goes, so no line is left with a
    // quantity of zero.
    if (q > 1) {
        m_cart.set_quantite(row, q - 1);
        refresh_cart();
        show_cart_row(row);
    } else {
        remove_line(row);
    }
}

void POSPage::remove_line(int row)
{
    // Callers may pass a negative row when no line is selected or the product is no longer in the
    // cart; nothing happens then.
    if (row < 0 || row >= m_cart.size())
        return;
    m_cart.remove(row);
    refresh_cart();
}

namespace {

// Sets what changed in a cart cell (a new cell when the row is new); a cell set to what it holds
// signals nothing and repaints nothing.
QTableWidgetItem* set_cart_cell(QTableWidget* table,
                                int row,
                                int column,
                                const QString& text,
                                Qt::Alignment align = Qt::AlignCenter,
                                const QVariant& foreground = QVariant(),
                                const QString& tooltip = QString())
{
    QTableWidgetItem* item = table->item(row, column);
    // A new cell is filled before the table receives it, so text, colour and tooltip arrive
    // together instead of as separate changes. The table owns the cell from setItem() on.
    if (!item) {
        item = new QTableWidgetItem(text);
        item->setTextAlignment(align | Qt::AlignVCenter);
        if (foreground.isValid())
            item->setData(Qt::ForegroundRole, foreground);
        if (!tooltip.isEmpty())
            item->setToolTip(tooltip);
        table->setItem(row, column, item);
        return item;
    }
    item->setText(text);
    item->setTextAlignment(align | Qt::AlignVCenter);
    // An invalid colour must still be written over an existing one: when a promotion line is
    // removed, a plain line moves up into its row and would otherwise stay coloured. If neither
    // the old nor the new colour is set, the call is skipped.
    if (item->data(Qt::ForegroundRole).isValid() || foreground.isValid())
        item->setData(Qt::ForegroundRole, foreground);
    // The same rule for the tooltip: an empty one is written only when there is an old one to
    // erase.
    if (!item->toolTip().isEmpty() || !tooltip.isEmpty())
        item->setToolTip(tooltip);
    return item;
}

} // namespace

// Redraws the table from the cart, reusing its cells and buttons, then works out the discount, the
// total and the amount to pay. It must follow each change to the cart or the points. The paid
// amount goes back to the net total each time, so an amount typed earlier is replaced.
void POSPage::refresh_cart()
{
    const auto& lines = m_cart.lines();
    const int rows = int(lines.size());
    // The buttons of rows going away are deleted now: left to the event loop they would stay in the
    // viewport, hidden, and each scroll would still move them. The one being clicked goes after its click.
    for (int r = rows; r < m_table->rowCount(); ++r) {
        QWidget* x = m_table->cellWidget(r, 4);
        m_table->removeCellWidget(r, 4);
        // Destroying a button inside its own clicked() signal would make Qt return into an object
        // that no longer exists.
        if (x != m_clicked_remove)
            delete x;
    }
    m_table->setRowCount(rows);
    for (int i = 0; i < rows; ++i) {
        const auto& l = lines.at(i);
        set_cart_cell(m_table, i, 0, l.nom, Qt::AlignLeft | Qt::AlignVCenter, {}, l.nom);
        set_cart_cell(m_table, i, 1, QString::number(l.quantite));
        // Both values must be above zero, and the second is the divisor below. A catalogue price
        // of 200 with a reduction of 30 gives 30 / 200 * 100 = 15, shown beside the reduced price
        // as (−15 %).
        if (l.remise_unitaire > 0 && l.prix_vente_orig > 0) {
            // The promotion shows on its line: the reduction beside the price, the catalogue price in the tooltip.
            const double percent = l.remise_unitaire / l.prix_vente_orig * 100.0;
            const QString shown =
                two(l.prix_vente) + QStringLiteral("  (−") + QString::number(percent, 'f', 0) + QStringLiteral(" %)");
            set_cart_cell(m_table, i, 2, shown, Qt::AlignCenter, QBrush(QColor(col("success"))),
                          _("Prix catalogue : ") + two(l.prix_vente_orig) + _(" DA") + QStringLiteral("  —  ") +
                              _("promotion : −") + two(l.remise_unitaire) + _(" DA") + _(" par unité"));
        } else {
            set_cart_cell(m_table, i, 2, two(l.prix_vente));
        }
        set_cart_cell(m_table, i, 3, two(l.sous_total));
        // A row keeps its remove button; the button reads the line it removes when clicked.
        auto* x = qobject_cast<QPushButton*>(m_table->cellWidget(i, 4));
        if (!x) {
            // Made in the viewport, where the table puts it, and styled by the table's rule.
            x = new QPushButton(QStringLiteral("X"), m_table->viewport());
            x->setObjectName(QStringLiteral("pos_cart_remove"));
            x->setCursor(Qt::PointingHandCursor);
            // A click on the button leaves the keyboard focus where it was, for example in the
            // search field.
            x->setFocusPolicy(Qt::NoFocus);
            connect(x, &QPushButton::clicked, this, [this, x] {
                const qint64 id = x->property("line_id").toLongLong();
                // Marks this button for the length of the click and restores the old value even if
                // an exception passes. The refresh that remove_line() starts reads it to know
                // which button to spare.
                const QScopedValueRollback<QWidget*> clicked(m_clicked_remove, x);
                safely([this, id] { remove_line(m_cart.index_of(id)); });
            });
            m_table->setCellWidget(i, 4, x);
        }
        // Written at each refresh, for kept buttons too, because a removal moves the later lines
        // up: with lines A, B and C, removing A leaves the button of row 0 in charge of B.
        x->setProperty("line_id", l.id);
    }
    fit_amount_columns();
    const double gross = m_cart.gross();
    // Back to zero first, so that a discount does not outlive the client, the points or the
    // setting it came from.
    m_discount = 0;
    if (loyalty_enabled() && !m_active_client.isNull() && m_points->value() > 0) {
        const auto d = sales::loyalty_discount(db(), settings(), m_active_client, m_points->value(), gross);
        // When the service allows fewer points than asked for, the box is corrected to the allowed
        // number. Doing it with signals on would start this same method again from within itself.
        if (d.capped)
            set_points_silently(d.points);
        m_discount = d.discount;
    }
    // Subtracting doubles leaves a binary remainder, as in 10.3 - 10 = 0.3000000000000007;
    // rounding keeps it out of the total and of the paid amount.
    const double net = money::round_centime(gross - m_discount);
    if (m_discount > 0)
        m_total->setText(_("TOTAL : ") + two(net) + _(" DA") + QStringLiteral("  (-") + two(m_discount) +
                         _(" DA fidélité)"));
    else
        m_total->setText(_("TOTAL : ") + two(gross) + _(" DA"));
    // Exact payment is the preset, so the field needs typing only when the customer hands over
    // another amount.
    m_paid->setValue(net);
    if (loyalty_enabled())
        m_redeem_label->setText(QStringLiteral("= ") + two(double(m_points->value()) * redeem_da()) + _(" DA"));
}

int POSPage::cell_text_width(const QString& text)
{
    // Stored widths hold for one font only; when the table's font changes they are dropped.
    if (m_table->font() != m_widths_font) {
        m_widths.clear();
        m_widths_font = m_table->font();
    }
    // A cart of 30 lines asks for 90 widths at each refresh. Texts already measured cost only this
    // lookup, not a new measurement.
    if (const auto found = m_widths.constFind(text); found != m_widths.cend())
        return *found;
    // Past this size the whole cache is emptied, which costs nothing but measuring the texts in
    // use once more.
    if (m_widths.size() > 4096) // amounts seen over a long day
        m_widths.clear();
    return *m_widths.insert(text, QFontMetrics(m_table->font()).horizontalAdvance(text));
}

void POSPage::fit_amount_columns()
{
    QHeaderView* header = m_table->horizontalHeader();
    constexpr int cell_padding = 2 * 8 + 6; // the table style's cell padding, and the grid line
    for (int c = 1; c <= 3; ++c) {
        // The title's own width is the minimum, so an empty cart or a column of short numbers
        // still shows its title in full.
        int width = header->sectionSizeHint(c);
        // The widest cell decides: a text of 60 pixels asks for 60 + 22 = 82, and the column grows
        // only if no title or other cell needs more.
        for (int r = 0; r < m_table->rowCount(); ++r)
            if (const QTableWidgetItem* item = m_table->item(r, c))
                width = std::max(width, cell_text_width(item->text()) + cell_padding);
        // An unchanged width is not set again, which spares the table a new layout.
        if (header->sectionSize(c) != width)
            m_table->setColumnWidth(c, width);
    }
}

// The signal is held back only until the method returns. The box still applies its range, so a
// number above the current maximum becomes that maximum.
void POSPage::set_points_silently(int points)
{
    const QSignalBlocker block(m_points);
    m_points->setValue(points);
}

// --- clients and sale type ----------------------------------------------------------------------

void POSPage::reload_clients()
{
    // Emptying and refilling the combo moves its current index. With signals on, those moves would
    // run on_client_chosen() and drop the active client before the loop can look for it.
    const QSignalBlocker block(m_client);
    m_client->clear();
    // Entry 0 means "no client" and carries an empty value as its id. Other methods select index 0
    // to drop the client, so it has to stay first.
    m_client->addItem(_("— Aucun —"), QVariant());
    int reselect = 0;
    for (const Row& r : db().fetchall(QStringLiteral("SELECT id, nom, points_fidelite FROM clients ORDER BY nom"))) {
        m_client->addItem(r.value(1).toString() + QStringLiteral("  (") + r.value(2).toString() +
                              _(" pts)"),
                          r.value(0));
        // The entry just added is the last one, hence count() - 1. The ids are compared as
        // numbers, so it does not matter in which type each was stored.
        if (!m_active_client.isNull() && r.value(0).toLongLong() == m_active_client.toLongLong())
            reselect = m_client->count() - 1;
    }
    // An active client (from a prescription or an earlier choice) stays shown as chosen.
    m_client->setCurrentIndex(reselect);
    // Set last: if the query throws, the flag stays false and the next refresh() tries again.
    m_clients_loaded = true;
}

// Makes the chosen entry's client the active one, or none for a negative index or the first entry.
// Either way the points are put in order before refresh_cart() uses them for the discount.
void POSPage::on_client_chosen(int index)
{
    const QVariant id = index >= 0 ? m_client->itemData(index) : QVariant();
    if (!id.isValid() || id.isNull()) {
        m_active_client = QVariant();
        m_points_label->clear();
        set_points_silently(0);
        refresh_cart();
        return;
    }
    m_active_client = id;
    const int balance = loyalty::client_balance(db(), id);
    m_points_label->setText(QStringLiteral("💎 ") + QString::number(balance) + _(" points disponibles") +
                            QStringLiteral("  (= ") + two(double(balance) * redeem_da()) + _(" DA") +
                            QStringLiteral(")"));
    {
        const QSignalBlocker block(m_points);
        // Lowering the maximum also pulls the current value down: 80 points asked for with a
        // balance of 50 become 50. A negative balance gives a maximum of 0. The signal is blocked
        // because the refresh below takes the new value into account anyway.
        m_points->setMaximum(std::max(0, balance));
    }
    refresh_cart();
}

void POSPage::on_sale_type_changed()
{
    const QString code = sale_type();
    // The test uses the type's code rather than its label, so it works the same in each display
    // language.
    const bool third = config::third_party_codes().contains(code);
    m_tiers_row->setVisible(third);
    if (third)
        m_tiers_label->setText(_(sales::third_party_label(code)));
}

// An empty cart or a single line is cleared without a question; from two lines on the user is told
// how many will go and has to agree.
void POSPage::request_clear_cart()
{
    // Enter confirms: emptying a full cart stays one key away, but never happens by accident.
    if (m_cart.size() > 1 &&
        !prompter::question(this, _("Vider le panier"),
                            _("Vider le panier ?") + QLatin1Char('\n') +
                                _("%1 lignes seront retirées.").arg(m_cart.size()),
                            true))
        return;
    clear_cart();
    m_search->setFocus(Qt::OtherFocusReason);
}

// Makes the typed text and the active client agree, and returns false only when the text matches
// no entry. It runs when editing ends, and again before a sale is recorded, because a shortcut
// such as F12 can start the sale while the cursor is still in the field.
bool POSPage::resolve_typed_client()
{
    if (!m_client->isEditable())
        return true;
    const QString typed = m_client->currentText().trimmed();
    const int index = m_client->currentIndex();
    // The text is still that of the chosen entry, so there is nothing to settle.
    if (index >= 0 && typed == m_client->itemText(index).trimmed())
        return true;
    // The typed text picks the entry it names exactly, else no client at all.
    const int exact = typed.isEmpty() ? 0 : m_client->findText(typed, Qt::MatchFixedString);
    // The match ignores upper and lower case, and an empty text stands for entry 0, so clearing
    // the field is a valid way to choose no client.
    if (exact >= 0) {
        // Selecting the index that is already current would signal nothing; in that case the
        // client is right and only the displayed text is restored.
        if (exact != index)
            m_client->setCurrentIndex(exact); // runs the client selection
        else
            m_client->setEditText(m_client->itemText(exact));
        return true;
    }
    {
        // Entry 0 may already be current, and then no signal would come. So the signal is blocked
        // and the selection is run by hand, exactly once in both cases.
        const QSignalBlocker block(m_client);
        m_client->setCurrentIndex(0);
    }
    on_client_chosen(0);
    // A notice rather than a dialog, because this can run on a mere loss of focus. The methods
    // that record a sale add their own dialog when they get false.
    show_notice(_("Client inconnu : ") + typed + QStringLiteral(" — ") + _("aucun client n'est choisi."), true);
    return false;
}

void POSPage::clear_cart()
{
    m_cart.clear();
    refresh_cart();
    m_tiers->setValue(0);
    // The client and the prescription go with the cart, or the next sale would be recorded under
    // them.
    clear_prescription_context();
}

// Does not redraw the cart: its callers have already emptied and refreshed it, so no discount is
// left to recompute.
void POSPage::clear_prescription_context()
{
    m_active_ordonnance = QVariant();
    m_active_client = QVariant();
    m_banner->clear();
    m_banner->setVisible(false);
    {
        // The client and its labels are cleared by hand here, so running the selection as well
        // would only refresh the cart again.
        const QSignalBlocker block(m_client);
        // A client list that was never filled has no entry 0, hence -1.
        m_client->setCurrentIndex(m_client->count() > 0 ? 0 : -1);
    }
    set_points_silently(0);
    m_points_label->clear();
    m_redeem_label->clear();
}

// --- recording ----------------------------------------------------------------------------------

void POSPage::validate_sale()
{
    record(sales::STATUT_VALIDEE);
}

// Checks the cart, then the client, and asks for confirmation last, so nobody confirms a sale that
// cannot be recorded.
void POSPage::pending_sale()
{
    if (m_cart.isEmpty()) {
        prompter::warning(this, _("Panier vide"), _("Ajoutez des produits avant de créer une vente en instance."));
        return;
    }
    if (loyalty_enabled() && !resolve_typed_client()) {
        prompter::warning(this, _("Client inconnu"),
                          _("Le nom saisi ne correspond à aucun client. Choisissez un client de la liste, ou « — "
                            "Aucun — » pour une vente sans client."));
        return;
    }
    // Tested after the typed name is settled, since that step can set the active client or drop
    // it.
    if (m_active_client.isNull()) {
        prompter::warning(this, _("Patient requis"),
                          _("Une vente en instance doit être liée à un patient. Chargez d'abord une ordonnance ou "
                            "créez la vente normalement."));
        return;
    }
    if (!prompter::question(this, _("Vente en Instance"),
                            _("Confirmer la vente en instance (sans encaissement) ?") + QLatin1Char('\n') +
                                _("Le stock sera dégagé. À régler quand le patient apporte la carte Chifa.")))
        return;
    record(sales::STATUT_EN_INSTANCE);
}

void POSPage::credit_sale()
{
    if (m_cart.isEmpty()) {
        prompter::warning(this, _("Panier vide"), _("Ajoutez des produits avant de créer un crédit."));
        return;
    }
    DetteDialog dialog(db(), user(), m_cart.lines(), this);
    // Cancelling the dialog leaves the cart as it was.
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The ids must be taken before the cart is emptied; afterwards the list would be empty and the
    // products would keep showing their old stock.
    const QList<qint64> sold = cart_product_ids();
    m_cart.clear();
    refresh_cart();
    update_products(sold);
    m_search->setFocus(Qt::OtherFocusReason);
}

// Common end of validated and pending sales: gathers the page's state, has the service record it,
// reports the result and resets the page. The cart lines are not touched until recording has
// succeeded, so a refused sale can be corrected and tried again.
void POSPage::record(const QString& statut)
{
    if (m_cart.isEmpty()) {
        prompter::warning(this, _("Panier vide"), _("Ajoutez des produits au panier."));
        return;
    }
    if (loyalty_enabled() && !resolve_typed_client()) {
        prompter::warning(this, _("Client inconnu"),
                          _("Le nom saisi ne correspond à aucun client. Choisissez un client de la liste, ou « — "
                            "Aucun — » pour une vente sans client."));
        return;
    }
    sales::SaleInput in;
    in.lines = m_cart.lines();
    in.statut = statut;
    in.type_vente = sale_type();
    in.montant_paye = m_paid->value();
    in.montant_tiers = m_tiers->value();
    in.client_id = m_active_client;
    in.ordonnance_id = m_active_ordonnance;
    in.user_id = user_id();
    in.points_to_use = m_points->value();

    sales::SaleRecord rec;
    try {
        rec = sales::record_sale(db(), settings(), in);
    } catch (const sales::SaleError& e) {
        // When the service has limited the points, the box takes the allowed number, so a second
        // attempt starts from a value it accepts.
        if (e.loyalty().capped)
            set_points_silently(e.loyalty().points);
        // Titles are fixed texts and are translated whole, while messages can end in an amount or
        // a product name and so go through tr_message().
        if (e.kind() == sales::SaleError::Kind::Stock)
            prompter::critical(this, _(e.title()), tr_message(e.message()));
        else
            prompter::warning(this, _(e.title()), tr_message(e.message()));
        return;
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), QStringLiteral("La vente n'a pas été enregistrée : ") + e.message());
        return;
    }

    // Committed: everything below only reports.
    const QList<QVariantMap> lines = m_cart.to_maps();
    // Only a validated sale prints a receipt; a pending one shows the amount still to be settled.
    if (rec.statut == sales::STATUT_VALIDEE) {
        // The receipt prints on a worker thread: a printer that does not answer never holds the counter.
        bool printing = true;
        // The receipt is prepared here and only the finished job goes to the worker. A failure
        // shows a notice and drops the printing line from the dialog below, which still announces
        // the sale.
        try {
            print_in_background(printer::prepare_sale_receipt(
                settings(), rec.vente_id, lines, rec.total, rec.paid, rec.change, rec.tiers, rec.mode_paiement,
                user().value(QStringLiteral("full_name")).toString(), QDateTime::currentDateTime()));
        } catch (const std::exception& e) {
            printing = false;
            show_notice(_("Impression impossible : ") + QString::fromUtf8(e.what()), true);
        }
        QStringList text = {_("VENTE ENREGISTRÉE"),
                            QString(),
                            _("Ticket N° ") + QString::number(rec.vente_id),
                            _("Type : ") + rec.type_vente,
                            _("Total : ") + two(rec.total) + _(" DA"),
                            _("Payé : ") + two(rec.paid) + _(" DA")};
        if (rec.tiers > 0)
            text << _("Carte Chiffa : ") + two(rec.tiers) + _(" DA");
        if (rec.change > 0)
            text << _("Monnaie à rendre : ") + two(rec.change) + _(" DA");
        if (printing)
            text << QString() << _("Impression du ticket en cours…");
        prompter::information(this, _("Vente validée"), text.join(QLatin1Char('\n')));
    } else {
        prompter::information(this, _("Vente en Instance"),
                              _("Vente en instance #") + QString::number(rec.vente_id) + _(" créée.") +
                                  QLatin1Char('\n') + _("Total à régler : ") + two(rec.total) + _(" DA") +
                                  QLatin1Char('\n') +
                                  _("Le stock a été dégagé. À régler dans « Ventes en Instance »."));
    }
    reset_after_sale();
}

void POSPage::print_in_background(const printer::PrintJob& job)
{
    // A runner set on the page takes the place of the real printing function.
    const PrintRunner runner = m_print_runner ? m_print_runner : PrintRunner(&printer::run_print_job);
    // Each job has its own watcher. As a child it is destroyed along with the page, and a job
    // still running then ends without reporting to anyone.
    auto* watcher = new QFutureWatcher<printer::PrintResult>(this);
    // Connected before setFuture(), so a job that ends at once is still reported. The handler runs
    // on the page's thread, where widgets may be touched.
    connect(watcher, &QFutureWatcher<printer::PrintResult>::finished, this, [this, watcher] {
        const printer::PrintResult r = watcher->result();
        // Deferred, because this code runs inside a signal of the watcher itself.
        watcher->deleteLater();
        show_notice(_("Ticket : ") + r.message, !r.ok);
    });
    // Runner and job are captured by value: the worker can outlast this call, and even the page,
    // so it must not refer to either.
    watcher->setFuture(QtConcurrent::run([runner, job] {
        // An exception left alone would come out of result() in the handler above; here it becomes
        // a failed result and ends as an ordinary error notice.
        try {
            return runner(job);
        } catch (const std::exception& e) {
            return printer::PrintResult{false, QStringLiteral("Erreur impression: ") + QString::fromUtf8(e.what())};
        }
    }));
}

// The products in cart order, each once, since a product has a single line.
QList<qint64> POSPage::cart_product_ids() const
{
    QList<qint64> ids;
    for (const auto& line : m_cart.lines())
        ids << line.id;
    return ids;
}

void POSPage::reset_after_sale()
{
    const QList<qint64> sold = cart_product_ids();
    m_cart.clear();
    refresh_cart();
    update_products(sold);
    // Back to the first sale type; if another one was chosen, this also runs
    // on_sale_type_changed(), which sets the third-party row to match.
    m_sale_type->setCurrentIndex(0);
    clear_prescription_context();
    m_search->setFocus(Qt::OtherFocusReason);
}

// --- prescriptions ------------------------------------------------------------------------------

void POSPage::load_ordonnance(qint64 ord_id)
{
    // The work is wrapped as a whole because, besides reading the prescription, the product and
    // client steps can throw AppError too.
    safely([this, ord_id] { load_ordonnance_now(ord_id); });
}

// Fills the cart with what is still to be delivered. The current cart is replaced only once the
// prescription has been read and found open, so a failed load leaves the sale in progress alone.
void POSPage::load_ordonnance_now(qint64 ord_id)
{
    std::optional<sales::Ordonnance> ord;
    try {
        ord = sales::read_ordonnance(db(), ord_id);
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
        return;
    }
    if (!ord) {
        prompter::warning(this, _("Introuvable"), _("Ordonnance #") + QString::number(ord_id) + _(" introuvable."));
        return;
    }
    if (ord->statut == QStringLiteral("Délivrée") || ord->statut == QStringLiteral("Annulée")) {
        prompter::information(this, _("Ordonnance fermée"),
                              _("L'ordonnance #") + QString::number(ord_id) + _(" est « ") + _(ord->statut) +
                                  QStringLiteral("»."));
        return;
    }
    // Has to come before the two assignments below, because clearing the cart also forgets the
    // active prescription and client.
    clear_cart();
    m_active_ordonnance = ord->id;
    m_active_client = ord->client_id;

    int loaded = 0;
    QStringList missing;
    for (const auto& line : ord->lines) {
        // A line for 3 with 1 delivered leaves 2. Lines with nothing left, or not linked to a
        // product, are skipped without a word, while those lacking stock are named in the message
        // at the end.
        const int remaining = line.prescrite - line.delivree;
        if (remaining <= 0 || line.medicament_id.isNull())
            continue;
        const auto product = sales::read_product(db(), line.medicament_id.toLongLong());
        if (!product || product->entry.quantite <= 0) {
            missing << line.nom_medicament;
            continue;
        }
        // Capped beforehand because add_product() refuses a quantity above the stock instead of
        // lowering it: with 10 remaining and 4 in stock, 4 are loaded. Interactions are checked
        // here too, each line against those already loaded.
        add_product(product->entry, std::min(remaining, product->entry.quantite), product->prix_achat);
        ++loaded;
    }
    m_banner->setText(_("📋 Ordonnance #") + QString::number(ord->id) + _(" — Patient : ") + ord->patient +
                      QStringLiteral("  (") + QString::number(loaded) + _(" ligne(s) chargée(s))"));
    m_banner->setVisible(true);
    if (loyalty_enabled()) {
        // If the client is not in the combo, for instance because the list has not been read yet,
        // the result is -1 and the active client set above stands; reload_clients() selects it
        // later.
        const int idx = m_client->findData(ord->client_id);
        // When the entry is already current no signal would come, so the selection is run
        // directly; the balance and the points limit are set either way.
        if (idx >= 0 && idx != m_client->currentIndex())
            m_client->setCurrentIndex(idx); // runs the client selection
        else if (idx >= 0)
            on_client_chosen(idx);
    }
    if (!missing.isEmpty()) {
        QString text = _("Stock insuffisant pour :");
        for (const QString& n : missing)
            text += QStringLiteral("\n• ") + n;
        prompter::information(this, _("Articles non chargés"), text);
    }
    m_search->setFocus(Qt::OtherFocusReason);
}
