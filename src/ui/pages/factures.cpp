/*
 * Implements the supplier-invoice screen: a filtered list of stored invoices, a dialog that enters
 * a new one and a dialog that shows a stored one. The page turns its filter widgets into a query,
 * puts the rows in its table model and opens the dialogs without blocking; an accepted dialog
 * makes it reload. In the entry dialog, lines come from the add button, the scan field or OCR, and
 * share one catalogue model read when the dialog opens. Line widgets hold the entered data until
 * saving, when they are gathered into one invoice for the factures service. Service errors arrive
 * as AppError and are shown to the user.
 */
#include "ui/pages/factures.h"

#include "config.h"
#include "core/dates.h"
#include "core/i18n.h"
#include "core/money.h"
#include "core/settings.h"
#include "services/invoice_numbering.h"
#include "services/ocr.h"
#include "services/product_search.h"
#include "ui/pages/row_table_model.h"
#include "ui/pages/upromedic_dialog.h"
#include "ui/pdf_documents.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QCompleter>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QPointer>
#include <QProgressDialog>
#include <QtConcurrent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QTableView>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

QString color(const char* key)
{
    return config::color(QString::fromLatin1(key));
}

StylishButton* button(const QString& text, const char* color_key, QWidget* parent)
{
    auto* b = new StylishButton(text, color(color_key), QStringLiteral("white"), 130, parent);
    // Enter belongs to the scan field: no button of these dialogs is pressed by it.
    b->setAutoDefault(false);
    return b;
}

// A null value and an empty string both come out as the dash, so a table cell or header line is
// not left blank.
QString dash_if_empty(const QVariant& v)
{
    const QString s = v.isNull() ? QString() : v.toString();
    return s.isEmpty() ? QStringLiteral("—") : s;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Catalogue choice

void CatalogueChoiceModel::set_rows(Rows rows)
{
    // The reset tells every combo box and completer attached to this model that its old indexes
    // are void. The folded names and the id index are both derived from m_rows, so they have to be
    // renewed together with it.
    beginResetModel();
    m_rows = std::move(rows);
    m_folded.clear();
    m_by_id.clear();
    m_by_id.reserve(m_rows.size());
    // Maps each id to its row number. If an id came twice, the later row would replace the earlier
    // one in the hash.
    for (int i = 0; i < m_rows.size(); ++i)
        m_by_id.insert(m_rows.at(i).value(0).toLongLong(), i);
    endResetModel();
}

int CatalogueChoiceModel::row_of(qint64 id) const
{
    // The -1 for an unknown id is a contract: scan_entered() uses it to refuse a product and
    // add_line() to fall back to the first row.
    return m_by_id.value(id, -1);
}

int CatalogueChoiceModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat, so a valid parent has no children; only the invisible root reports the
    // products.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant CatalogueChoiceModel::data(const QModelIndex& index, int role) const
{
    // An index past the end gets an empty value here, since at() below requires a row that exists.
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row& r = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return r.value(1).toString();
    case Qt::UserRole:
        return r.value(0);
    case Qt::UserRole + 1:
        // The purchase price. FoldedRole is the next role up, so another role added here must not
        // reuse that value.
        return r.value(2);
    case FoldedRole:
        // Folding the whole catalogue is put off until a completer first asks. The row check above
        // guarantees at least one product, so the cache is no longer empty after this loop and is
        // built once per set_rows(). Entries keep the order of m_rows, which lets the row number
        // index both lists.
        if (m_folded.isEmpty()) {
            m_folded.reserve(m_rows.size());
            for (const Row& row : m_rows)
                m_folded << product_search::fold(row.value(1).toString());
        }
        return m_folded.at(index.row());
    default:
        return {};
    }
}

ProductCompleter::ProductCompleter(CatalogueChoiceModel* model, QObject* parent) : QCompleter(model, parent)
{
    // Matching runs on the folded names, while splitPath() folds what was typed, so the two sides
    // can be compared directly.
    setCompletionRole(CatalogueChoiceModel::FoldedRole);
    setCaseSensitivity(Qt::CaseSensitive); // both sides are folded
    setFilterMode(Qt::MatchContains);
    setCompletionMode(QCompleter::PopupCompletion);
    // Tells the completer not to count on sorted names: the catalogue's order need not be the
    // order of its folded names.
    setModelSorting(QCompleter::UnsortedModel);
}

QStringList ProductCompleter::splitPath(const QString& path) const
{
    // A single element makes the completer match the whole text against one flat level. Spaces
    // around the typed text are dropped before folding.
    return {product_search::fold(path.trimmed())};
}

QString ProductCompleter::pathFromIndex(const QModelIndex& index) const
{
    // The base class would return the text of the completion role, and choosing a suggestion would
    // then write the folded name in the field.
    return index.data(Qt::DisplayRole).toString();
}

// ---------------------------------------------------------------------------------------------
// New invoice dialog

FactureDialog::FactureDialog(Database& db, const SettingsManager& settings, const QVariant& user_id, QWidget* parent)
    : QDialog(parent), m_db(db), m_settings(settings), m_user_id(user_id)
{
    setWindowTitle(_("Nouvelle Facture Fournisseur"));
    setMinimumWidth(900);
    auto* layout = new QVBoxLayout(this);

    auto* form = new QFormLayout;
    m_supplier = new ModernComboBox(this);
    // The supplier's id travels as item data; collect() reads it back from there, so two suppliers
    // with the same name stay distinct.
    for (const Row& s : factures::suppliers_by_name(db))
        m_supplier->addItem(s.value(1).toString(), s.value(0).toLongLong());
    // The suggestion is kept apart from the field's content because collect() compares the two to
    // decide whether the number is drawn or was typed by hand.
    m_suggested = invoice_numbering::peek_next(db);
    m_numero = new ModernLineEdit(QString(), this);
    m_numero->setText(m_suggested);
    m_date = new ModernDateEdit(this);
    m_date->setDate(dates::local_today());
    m_statut = new ModernComboBox(this);
    // The user sees the translated status, but the untranslated one is stored as item data and
    // goes into the invoice, so saved values do not depend on the language.
    for (const QString& s : factures::statuts_saisie())
        m_statut->addItem(_(s), s);
    m_remarques = new ModernLineEdit(_("Remarques"), this);
    form->addRow(_("🏭 Fournisseur *"), m_supplier);
    form->addRow(_("📄 N° Facture"), m_numero);
    form->addRow(_("📅 Date"), m_date);
    form->addRow(_("📌 Statut"), m_statut);
    form->addRow(_("📝 Remarques"), m_remarques);
    layout->addLayout(form);

    auto* heading = new QLabel(_("📦 Lignes de la facture:"), this);
    heading->setStyleSheet(QStringLiteral("font-weight: bold;"));
    layout->addWidget(heading);
    auto* scan_row = new QHBoxLayout;
    m_scan = new ModernLineEdit(_("Scannez ou tapez puis Entrée…"), this);
    scan_row->addWidget(new QLabel(_("🔖 Scan code-barres :"), this));
    scan_row->addWidget(m_scan, 1);
    layout->addLayout(scan_row);

    m_table = make_table({_("Médicament"), _("Quantité"), _("Prix Unit."), _("Péremption"), _("Sous-total"), QString()},
                         false, this);
    // Editing happens in the widgets placed in the cells, and each line has its own remove button,
    // so row selection has no role here.
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setDefaultSectionSize(44);
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    set_column_widths(m_table, {0, 100, 130, 140, 145, 50});
    m_table->setMaximumHeight(250);
    m_table->setMinimumHeight(160);
    layout->addWidget(m_table);

    m_total = new QLabel(this);
    m_total->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold; color: %1;").arg(color("primary")));
    layout->addWidget(m_total);

    auto* buttons = new QHBoxLayout;
    auto* add = button(_("➕ Ajouter Ligne"), "accent", this);
    m_ocr = button(_("📷 Scanner Facture (OCR)"), "purple", this);
    buttons->addWidget(add);
    buttons->addWidget(m_ocr);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    auto* save_button = button(_("💾 Enregistrer la Facture"), "success", this);
    layout->addWidget(save_button);

    // The catalogue must be filled before the first add_line() at the end of this constructor,
    // which picks a product and its price from it. The dialog owns the model and the lines merely
    // point to it.
    m_catalogue = new CatalogueChoiceModel(this);
    m_catalogue->set_rows(factures::catalogue(db));

    // clicked carries a checked flag, which would convert to a product id if add_line were
    // connected directly. The lambda drops it, so the line starts on the first product.
    connect(add, &QPushButton::clicked, this, [this] { add_line(); });
    connect(m_ocr, &QPushButton::clicked, this, &FactureDialog::scan_ocr);
    connect(save_button, &QPushButton::clicked, this, &FactureDialog::save);
    connect(m_scan, &QLineEdit::returnPressed, this, &FactureDialog::scan_entered);

    add_line();
}

void FactureDialog::add_line(std::optional<qint64> medicament_id)
{
    // Builds one line in three steps: create the widgets, set their starting values, then connect
    // the handlers. Because the handlers come last, the starting values do not set them off, and
    // the price and subtotal are set explicitly.
    LineWidgets w{};
    w.product = new ModernComboBox(m_table);
    w.product->setEditable(true);
    // Text typed in the box must not become a new item, since the model behind it is shared by the
    // other lines.
    w.product->setInsertPolicy(QComboBox::NoInsert);
    w.product->setModel(m_catalogue);
    // One row height is assumed for the whole popup, so the view need not measure each product of
    // a large catalogue.
    if (auto* view = qobject_cast<QListView*>(w.product->view()))
        view->setUniformItemSizes(true);
    // Takes the place of the completer that an editable combo box makes for itself. Each line has
    // its own, owned by its combo box, over the shared model.
    w.product->setCompleter(new ProductCompleter(m_catalogue, w.product));
    w.quantite = new ModernSpinBox(1, factures::MAX_QUANTITE, m_table);
    w.quantite->setValue(1);
    w.prix = new ModernDoubleSpinBox(0, factures::MAX_PRIX, 2, m_table);
    w.expiration = new ModernDateEdit(m_table);
    w.expiration->setDate(dates::local_today());
    w.sous_total = new QLabel(m_table);
    w.sous_total->setAlignment(Qt::AlignCenter);
    w.remove = new SmallButton(QStringLiteral("✕"), color("danger"), m_table);
    w.remove->setAutoDefault(false);

    // A line's position in m_lines equals its table row. Appending to both here and removing from
    // both in remove_line() keeps them in step.
    const int row = int(m_lines.size());
    m_lines.append(w);
    m_table->setRowCount(row + 1);
    // The table takes ownership of the cell widgets; m_lines holds plain pointers to them.
    m_table->setCellWidget(row, 0, w.product);
    m_table->setCellWidget(row, 1, w.quantite);
    m_table->setCellWidget(row, 2, w.prix);
    m_table->setCellWidget(row, 3, w.expiration);
    m_table->setCellWidget(row, 4, w.sous_total);
    m_table->setCellWidget(row, 5, w.remove);

    // No id gives row 0, and an id that is not in the catalogue gives -1, which is turned into row
    // 0 below. So with a catalogue that is not empty, a new line has a product selected.
    const int start = medicament_id ? m_catalogue->row_of(*medicament_id) : 0;
    if (m_catalogue->rowCount() > 0) {
        w.product->setCurrentIndex(start >= 0 ? start : 0);
        w.prix->setValue(m_catalogue->row_at(w.product->currentIndex()).value(2).toDouble());
    } else {
        // With an empty catalogue no row is current, and collect() then takes the typed text as
        // the product name.
        w.product->setCurrentIndex(-1);
    }
    w.product->lineEdit()->setCursorPosition(0);

    // Each handler finds its line again by widget: removing a line shifts the rows below it.
    const auto row_of = [this](QWidget* widget) {
        // The expiry field is not compared because it has no handler. A result of -1 is harmless:
        // update_line() and remove_line() both ignore a row out of range.
        for (int i = 0; i < m_lines.size(); ++i)
            if (m_lines.at(i).product == widget || m_lines.at(i).quantite == widget || m_lines.at(i).prix == widget ||
                m_lines.at(i).remove == widget)
                return i;
        return -1;
    };
    ModernComboBox* product = w.product;
    ModernDoubleSpinBox* prix = w.prix;
    // Choosing another product replaces the price in the line, including one typed by hand, with
    // that product's catalogue price.
    connect(product, &QComboBox::currentIndexChanged, this, [this, product, prix, row_of](int index) {
        if (index >= 0 && index < m_catalogue->rowCount())
            prix->setValue(m_catalogue->row_at(index).value(2).toDouble());
        product->lineEdit()->setCursorPosition(0); // the start of a long name, not its end
        // Called directly because setValue() emits nothing when the new product has the same price
        // as the old one.
        update_line(row_of(product));
    });
    connect(w.quantite, &QSpinBox::valueChanged, this, [this, q = w.quantite, row_of] { update_line(row_of(q)); });
    connect(w.prix, &QDoubleSpinBox::valueChanged, this, [this, prix, row_of] { update_line(row_of(prix)); });
    connect(w.remove, &QPushButton::clicked, this, [this, r = w.remove, row_of] { remove_line(row_of(r)); });
    // The starting values were set before the handlers were connected, so the subtotal and the
    // grand total are brought up to date here.
    update_line(row);
}

void FactureDialog::remove_line(int row)
{
    if (row < 0 || row >= m_lines.size())
        return;
    // The pointers leave m_lines before the table disposes of the row's widgets, so update_total()
    // does not read widgets on their way out. The last line may be removed too; save() refuses an
    // invoice without lines.
    m_lines.removeAt(row);
    m_table->removeRow(row);
    update_total();
}

void FactureDialog::update_line(int row)
{
    if (row < 0 || row >= m_lines.size())
        return;
    const LineWidgets& w = m_lines.at(row);
    // Quantity times unit price: 3 at 12.50 gives 37.50. The label is for display; total() does
    // not read it back.
    w.sous_total->setText(format_amount(w.quantite->value() * w.prix->value()));
    update_total();
}

double FactureDialog::total() const
{
    // Recomputed from the spin boxes on each call, so there is no running sum to keep in step when
    // lines change or go. Two at 10.25 and one at 5.00 give 25.50; no lines give 0.
    double t = 0;
    for (const LineWidgets& w : m_lines)
        t += w.quantite->value() * w.prix->value();
    return t;
}

void FactureDialog::update_total()
{
    m_total->setText(_("💰 Total: %1 DA").arg(format_amount(total())));
}

void FactureDialog::scan_entered()
{
    const QString text = m_scan->text().trimmed();
    if (text.isEmpty())
        return;
    std::optional<Row> found;
    try {
        found = factures::find_for_scan(m_db, text);
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), _(e.message()));
        return;
    }
    // The lookup asks the database, whereas the catalogue was read when the dialog opened. A
    // product found there but absent here is refused too, because add_line() would otherwise put
    // the line on the first product.
    if (!found || m_catalogue->row_of(found->value(0).toLongLong()) < 0) {
        // The failed text stays visible but selected, so the next scan overwrites it.
        m_scan->selectAll();
        prompter::information(this, _("Introuvable"), _("Aucun médicament trouvé pour « %1 ».").arg(text));
        return;
    }
    // Each scan appends a line: scanning the same product twice gives two lines of quantity 1, not
    // one line of 2.
    add_line(found->value(0).toLongLong());
    m_scan->clear();
    m_scan->setFocus();
}

void FactureDialog::scan_ocr()
{
    if (!ocr::is_available()) {
        prompter::information(this, _("OCR non disponible"), _(ocr::install_help()));
        return;
    }
    const QString path = prompter::open_file_name(this, _("Choisir une image de facture"), QString(),
                                                  _("Images (*.png *.jpg *.jpeg *.bmp *.tiff *.tif)"));
    if (path.isEmpty())
        return;

    // The engine takes seconds on a page: it runs on a worker while a progress window can stop it.
    QProgressDialog progress(_("Lecture de la facture…"), _("Annuler"), 0, 100, this);
    progress.setWindowTitle(_("OCR"));
    progress.setWindowModality(Qt::WindowModal);
    // Shows the window at once instead of after Qt's default delay.
    progress.setMinimumDuration(0);
    progress.setValue(0);
    // The worker reads this flag through a pointer to the stack, so the function must not return
    // before the worker is done. Cancelling therefore sets the flag and leaves the loop running
    // until the engine stops.
    std::atomic_bool cancel{false};
    QPointer<QProgressDialog> guard(&progress);
    QFutureWatcher<ocr::Recognition> watcher;
    QEventLoop loop;
    // Connected before setFuture(), so that a very quick recognition cannot finish unnoticed.
    connect(&watcher, &QFutureWatcher<ocr::Recognition>::finished, &loop, &QEventLoop::quit);
    connect(&progress, &QProgressDialog::canceled, &loop, [&cancel] { cancel = true; });
    watcher.setFuture(QtConcurrent::run([path, &cancel, guard] {
        return ocr::recognize(
            path, QStringLiteral("fra+eng"),
            [guard](int p) {
                // The callback runs on the worker, and widgets may be touched only on the GUI
                // thread, so the update is queued there. Progress stops at 99 because reaching the
                // maximum of 100 makes QProgressDialog reset and hide itself before the result is
                // read.
                QMetaObject::invokeMethod(
                    guard, [guard, p] { if (guard) guard->setValue(qMin(p, 99)); }, Qt::QueuedConnection);
            },
            &cancel);
    }));
    // The local loop keeps handling events, which lets the bar move and the cancel button work
    // while this function waits.
    if (!watcher.isFinished())
        loop.exec();
    const ocr::Recognition r = watcher.result();
    progress.reset();
    // Both are tested: the user may cancel just after the engine has finished, and the result is
    // then dropped although it does not say cancelled.
    if (r.cancelled || cancel)
        return;
    if (!r.error.isEmpty()) {
        // The template is translated before its arguments go in, since the translation is looked
        // up by the fixed text.
        QString message = _(r.error_template);
        for (const QString& a : r.error_args)
            message = message.arg(a);
        prompter::warning(this, _("Erreur OCR"), message);
        return;
    }
    const QList<ocr::InvoiceLine> found = ocr::parse_invoice_lines(r.text);
    if (found.isEmpty()) {
        prompter::information(this, _("OCR"),
                              _("Aucune ligne reconnue dans cette image.") + u'\n' +
                                  _("Saisissez manuellement les lignes."));
        return;
    }
    for (const ocr::InvoiceLine& l : found) {
        // The match uses the first 12 characters in lower case. "Paracetamol 500mg" gives
        // "paracetamol " with its trailing space, which also fits "PARACETAMOL 1G"; the first
        // catalogue name containing the key wins. Hence the closing message asks the user to check
        // the matches.
        const QString key = l.name.left(12).toLower();
        std::optional<qint64> match;
        for (int i = 0; i < m_catalogue->rowCount() && !match; ++i)
            if (m_catalogue->row_at(i).value(1).toString().toLower().contains(key))
                match = m_catalogue->row_at(i).value(0).toLongLong();
        // Without a match the line starts on the first product. The line is added before the
        // recognised values are set, because add_line() fills in the catalogue price, which the
        // price read from the image then replaces.
        add_line(match);
        // The spin boxes bring values outside their ranges to the nearest bound.
        m_lines.last().quantite->setValue(l.qty);
        m_lines.last().prix->setValue(l.price);
    }
    prompter::information(this, _("OCR"),
                          _("%1 ligne(s) ajoutée(s) depuis l'image.").arg(found.size()) + u'\n' +
                              _("Vérifiez les correspondances avant d'enregistrer."));
}

factures::NewFacture FactureDialog::collect() const
{
    factures::NewFacture f;
    f.fournisseur_id = m_supplier->currentData().toLongLong();
    const QString numero = m_numero->text().trimmed();
    // The number is drawn only if the field still holds the suggestion. With 0042 suggested, 0042
    // with spaces around it still counts, while 0043 is taken as typed by hand. An empty
    // suggestion does not lead to a draw.
    f.draw_number = !m_suggested.isEmpty() && numero == m_suggested;
    f.numero = numero;
    f.date = m_date->date();
    f.statut = m_statut->currentData().toString();
    f.remarques = m_remarques->text();
    for (const LineWidgets& w : m_lines) {
        factures::Line l;
        const int i = w.product->currentIndex();
        // The current catalogue row supplies both id and name. Without one, the typed text becomes
        // the name and medicament_id keeps its default.
        if (i >= 0 && i < m_catalogue->rowCount()) {
            l.medicament_id = m_catalogue->row_at(i).value(0);
            l.nom = m_catalogue->row_at(i).value(1).toString();
        } else {
            l.nom = w.product->currentText().trimmed();
        }
        l.quantite = w.quantite->value();
        l.prix_unitaire = w.prix->value();
        // Stored as text in ISO form, year first, whatever the display language.
        l.date_expiration = w.expiration->date().toString(Qt::ISODate);
        f.lines.append(l);
    }
    return f;
}

void FactureDialog::save()
{
    // Without suppliers the combo box has no data and collect() would pass 0 as the supplier id.
    if (m_supplier->count() == 0) {
        prompter::warning(this, _("Erreur"), _("Ajoutez d'abord un fournisseur."));
        return;
    }
    if (m_lines.isEmpty()) {
        prompter::warning(this, _("Erreur"), _("Ajoutez au moins une ligne."));
        return;
    }
    const factures::NewFacture f = collect();
    // The day is read once, so the expiry question and the save agree even if midnight passes
    // while the question is open.
    const QDate today = dates::local_today();
    const QList<factures::Line> expired = factures::expired_lines(f, today);
    bool expired_ok = false;
    if (!expired.isEmpty()) {
        QString names;
        for (const factures::Line& l : expired)
            names += QStringLiteral("\n• ") + l.nom + QStringLiteral(" (") + l.date_expiration + QStringLiteral(")");
        if (!prompter::ask(this, QMessageBox::Warning, _("Stock périmé"),
                           _("Ces lignes sont déjà périmées :") + names + QStringLiteral("\n\n") +
                               _("Recevoir quand même ce stock périmé ?")))
            return;
        // Reached only after the user has agreed; it tells factures::save() that the expired lines
        // were confirmed.
        expired_ok = true;
    }
    try {
        m_result = factures::save(m_db, m_settings, m_user_id, f, expired_ok, today);
    } catch (const AppError& e) {
        // The dialog stays open with its lines untouched, so the user can correct the entry and
        // try again.
        prompter::warning(this, _("Erreur"), _(e.message()));
        // A drawn number may now be used: suggest the next one, which the next attempt draws.
        try {
            // A number typed by hand is left as it is. For a drawn one, the suggestion and the
            // field change together, otherwise collect() would take the new number for a typed
            // one. If no suggestion can be read, the previous one stays.
            if (f.draw_number) {
                m_suggested = invoice_numbering::peek_next(m_db);
                m_numero->setText(m_suggested);
            }
        } catch (const AppError&) {
        }
        return;
    }
    QString text = _("Facture %1 enregistrée!").arg(m_result->numero);
    // At this point the invoice is saved. A missing e-invoice export changes the message, not the
    // outcome, and the dialog still closes as accepted.
    if (!m_result->efacture_path.isEmpty())
        text +=
            QStringLiteral("\n\n") + _("📄 e-Facture DGI exportée :") + QStringLiteral("\n") + m_result->efacture_path;
    else
        text += QStringLiteral("\n\n") + _("⚠️ e-Facture JSON non générée : ") + m_result->efacture_error;
    prompter::information(this, _("Succès"), text);
    // Emits accepted, which FacturesPage::run_dialog() has tied to a reload of the list.
    accept();
}

// ---------------------------------------------------------------------------------------------
// Details

FactureDetailsDialog::FactureDetailsDialog(const factures::Details& d, QWidget* parent) : QDialog(parent)
{
    const Row& h = d.header;
    setWindowTitle(_("Facture #%1").arg(h.value(QStringLiteral("numero_facture")).toString()));
    setMinimumWidth(820);
    auto* layout = new QVBoxLayout(this);
    const auto bold_line = [&](const QString& label, const QString& value) {
        // The value is isolated left to right: a number, a date or an amount keeps its reading
        // order in an Arabic window.
        auto* l = new QLabel(QStringLiteral("<b>") + label.toHtmlEscaped() + QStringLiteral("</b> ") + QChar(0x2066) +
                                 value.toHtmlEscaped() + QChar(0x2069),
                             this);
        // The bold label needs rich text, so label and value are both escaped above: a supplier
        // name with & or < shows as it was entered.
        l->setTextFormat(Qt::RichText);
        layout->addWidget(l);
    };
    bold_line(_("🏭 Fournisseur:"), dash_if_empty(h.value(QStringLiteral("fournisseur"))));
    bold_line(_("📄 N°:"), dash_if_empty(h.value(QStringLiteral("numero_facture"))));
    bold_line(_("📅 Date:"), dash_if_empty(h.value(QStringLiteral("date_facture"))));
    bold_line(_("💰 Total:"), format_da(h.value(QStringLiteral("montant_total")).toDouble()));
    bold_line(_("📌 Statut:"), _(h.value(QStringLiteral("statut")).toString()));

    m_table =
        make_table({_("Médicament"), _("Quantité"), _("Prix Unit."), _("Péremption"), _("Sous-total")}, true, this);
    // This sets every column to fit its content; the next call then makes the first one stretch,
    // so the order of the two matters.
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_table->setRowCount(int(d.lines.size()));
    for (int i = 0; i < d.lines.size(); ++i) {
        // Line values are read by position: name, quantity, unit price, expiry, subtotal. The
        // query behind factures::Details must keep that order. The subtotal is the one supplied,
        // not a new calculation.
        const Row& l = d.lines.at(i);
        set_table_item(m_table, i, 0, l.value(0), Qt::AlignLeft | Qt::AlignVCenter);
        set_table_item(m_table, i, 1, l.value(1));
        set_table_item(m_table, i, 2, format_amount(l.value(2).toDouble()));
        set_table_item(m_table, i, 3, dash_if_empty(l.value(3)));
        set_table_item(m_table, i, 4, format_amount(l.value(4).toDouble()));
    }
    layout->addWidget(m_table, 1);
}

// ---------------------------------------------------------------------------------------------
// Page

FacturesPage::FacturesPage(const PageContext& ctx, QWidget* parent) : Page(ctx, parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new SectionTitle(_("Factures Fournisseurs"), this));

    auto* bar = new QHBoxLayout;
    m_search = new ModernLineEdit(_("🔍 Rechercher par N° facture..."), this);
    m_filter = new ModernComboBox(this);
    for (const QString& s : factures::filter_entries())
        m_filter->addItem(_(s), s);
    auto* add = button(_("➕ Nouvelle Facture"), "primary", this);
    m_import = button(_("📥 Import UPROMEDIC"), "primary", this);
    // Makes a right click emit customContextMenuRequested, which opens the access settings
    // directly instead of a menu.
    m_import->setContextMenuPolicy(Qt::CustomContextMenu);
    m_import->setToolTip(_("Importer les factures électroniques (BL et Facture) depuis l'API UPROMEDIC.\n"
                           "Clic droit pour configurer les identifiants."));
    auto* details = button(_("📋 Détails"), "accent", this);
    auto* pdf = button(_("📄 Exporter PDF"), "purple", this);
    auto* del = button(_("🗑️ Supprimer"), "danger", this);
    bar->addWidget(add);
    bar->addWidget(m_import);
    bar->addWidget(details);
    bar->addWidget(pdf);
    bar->addWidget(del);

    // The search, the filter and the period on one row, the buttons on the next: both fit a
    // 1366-pixel screen in French and in Arabic.
    auto* period = new QHBoxLayout;
    period->addWidget(m_search, 1);
    period->addWidget(m_filter);
    m_from = new ModernDateEdit(this);
    m_to = new ModernDateEdit(this);
    const QDate today = dates::local_today();
    // The dates are set before any signal is connected, so opening the page does not run a query
    // for each one. With the period of 90 days, the list starts 90 days before today.
    m_from->setDate(today.addDays(-DEFAULT_PERIOD_DAYS));
    m_to->setDate(today);
    period->addWidget(new QLabel(_("📅 Factures datées du"), this));
    period->addWidget(m_from);
    period->addWidget(new QLabel(_("au"), this));
    period->addWidget(m_to);
    layout->addLayout(period);
    bar->addStretch(1);
    layout->addLayout(bar);

    // Makes a column getter for one key. The returned lambda holds its own copy of the key, as the
    // model calls it long after this constructor has ended.
    const auto text = [](const char* key) {
        return [k = QString::fromUtf8(key)](const Row& r) -> QString { return r.value(k).toString(); };
    };
    const auto dashed = [](const char* key) {
        return [k = QString::fromUtf8(key)](const Row& r) -> QString { return dash_if_empty(r.value(k)); };
    };
    QList<RowTableModel::Column> columns{
        {_("ID"), text("id"), {}, Qt::AlignCenter},
        {_("N° Facture"), dashed("numero_facture"), {}, Qt::AlignCenter},
        {_("Fournisseur"), dashed("fournisseur"), {}, Qt::AlignLeft},
        {_("Date"), text("date_facture"), {}, Qt::AlignCenter},
        {_("Montant Total"),
         [](const Row& r) -> QString { return format_amount(r.value(QStringLiteral("montant_total")).toDouble()); },
         {},
         Qt::AlignCenter},
        {_("Statut"), [](const Row& r) -> QString { return _(r.value(QStringLiteral("statut")).toString()); },
         [](const Row& r) -> QString {
             // The colour is chosen from the stored status, not from its translation shown in the
             // cell.
             return factures::statut_color_key(r.value(QStringLiteral("statut")).toString());
         },
         Qt::AlignCenter},
        {_("Créateur"), dashed("createur"), {}, Qt::AlignCenter},
    };
    m_model = new RowTableModel(columns, this);
    m_table = make_table_view(this);
    m_table->setModel(m_model);
    set_column_widths(m_table, {70, 190, 240, 120, 150, 120});
    layout->addWidget(m_table, 1);

    m_status = new QLabel(this);
    m_status->setStyleSheet(QStringLiteral("color: %1;").arg(color("text_light")));
    layout->addWidget(m_status);

    // Any change of a filter, down to a single typed character, reloads the list. The constructor
    // itself loads nothing.
    connect(m_search, &QLineEdit::textChanged, this, &FacturesPage::load_data);
    connect(m_filter, &QComboBox::currentIndexChanged, this, &FacturesPage::load_data);
    connect(m_from, &QDateEdit::dateChanged, this, &FacturesPage::load_data);
    connect(m_to, &QDateEdit::dateChanged, this, &FacturesPage::load_data);
    connect(add, &QPushButton::clicked, this, &FacturesPage::new_facture);
    connect(m_import, &QPushButton::clicked, this, &FacturesPage::import_upromedic);
    connect(m_import, &QWidget::customContextMenuRequested, this, &FacturesPage::configure_upromedic);
    connect(details, &QPushButton::clicked, this, &FacturesPage::show_details);
    connect(pdf, &QPushButton::clicked, this, &FacturesPage::export_pdf);
    connect(del, &QPushButton::clicked, this, &FacturesPage::delete_selected);
    connect(m_table, &QTableView::doubleClicked, this, &FacturesPage::show_details);
}

void FacturesPage::load_data()
{
    factures::ListFilter f;
    f.text = m_search->text();
    f.statut = m_filter->currentData().toString();
    f.from = m_from->date();
    f.to = m_to->date();
    // Stays empty if the query fails, so after the error message the table shows no rows rather
    // than results of an earlier filter.
    Rows rows;
    try {
        rows = factures::list(db(), f);
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), _(e.message()));
    }
    m_model->set_rows(std::move(rows));
    // Counted from the model because rows was moved into it just above.
    m_status->setText(_("%1 facture(s)").arg(m_model->rowCount()));
}

std::optional<qint64> FacturesPage::selected_id()
{
    const QModelIndexList rows =
        m_table->selectionModel() ? m_table->selectionModel()->selectedRows() : QModelIndexList();
    // The user is told here, so callers simply return when they get no id.
    if (rows.isEmpty()) {
        prompter::warning(this, _("Attention"), _("Sélectionnez une facture."));
        return std::nullopt;
    }
    // The view shows m_model directly, without a sorting or filtering proxy, so a view row is also
    // a model row. The id must stay the first value of the rows that factures::list() returns.
    return m_model->row_at(rows.first().row()).value(0).toLongLong();
}

void FacturesPage::select_id(qint64 id)
{
    select_table_row(m_table, m_model->row_of_id(id));
}

void FacturesPage::run_dialog(QDialog* dialog)
{
    // open() returns at once and the dialog deletes itself when closed. It must therefore be
    // created with new, and callers should not keep the pointer.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, &FacturesPage::load_data);
    dialog->open();
    emit dialog_opened(dialog);
}

void FacturesPage::new_facture()
{
    // Checked before the dialog is built, so the user does not fill in an invoice while the
    // company's fiscal details are incomplete.
    if (!factures::fiscal_identity_complete(settings())) {
        const QString text = _("Avant de créer une facture, vous devez renseigner :") + QStringLiteral("\n") +
                             _("  • Le numéro RC (Registre du Commerce)") + QStringLiteral("\n") +
                             _("  • Le NIF (15 chiffres)") + QStringLiteral("\n") + _("  • Le NIS (15 chiffres)") +
                             QStringLiteral("\n\n") +
                             _("Conformément à la Loi de Finances 2024, ces informations doivent") +
                             QStringLiteral("\n") + _("figurer sur tout document commercial.") +
                             QStringLiteral("\n\n") + _("Voulez-vous ouvrir les Paramètres maintenant ?");
        if (prompter::ask(this, QMessageBox::Warning, _("Informations fiscales manquantes"), text))
            emit settings_page_requested();
        return;
    }
    try {
        // The constructor already reads suppliers, the next number and the catalogue from the
        // database, so it has to stand inside the try block.
        run_dialog(new FactureDialog(db(), settings(), user_id(), this));
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), _(e.message()));
    }
}

void FacturesPage::show_details()
{
    const auto id = selected_id();
    if (!id)
        return;
    try {
        const auto d = factures::details(db(), *id);
        // The invoice no longer exists although the list still shows it; reloading removes the
        // outdated row.
        if (!d) {
            load_data();
            return;
        }
        // The details are a local that ends before the dialog is closed. This works because the
        // dialog copies the values into its widgets and keeps no reference.
        run_dialog(new FactureDetailsDialog(*d, this));
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), _(e.message()));
    }
}

void FacturesPage::export_pdf()
{
    const auto id = selected_id();
    if (id)
        pdf_export::generate_facture_pdf(db(), &settings(), *id, this);
}

void FacturesPage::delete_selected()
{
    const auto id = selected_id();
    if (!id)
        return;
    if (!prompter::question(this, _("Confirmer"), _("Supprimer cette facture ?")))
        return;
    try {
        // The count serves the refusal message alone; the result of remove() decides whether
        // deletion was refused. Should the count be 0 while remove() reports lots, std::max makes
        // the message say 1.
        const int lots = factures::lot_count(db(), *id);
        if (factures::remove(db(), user_id(), *id) == factures::DeleteOutcome::HasLots)
            prompter::warning(this, _("Suppression impossible"),
                              _("Cette facture a déjà alimenté le stock (%1 lot(s)) : elle ne peut pas être "
                                "supprimée.\nSes lots et ses lignes restent enregistrés, rien n'a été supprimé.")
                                  .arg(std::max(lots, 1)));
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), _(e.message()));
    }
    // Runs after a deletion, a refusal or an error alike, so the list matches the database again.
    load_data();
}

void FacturesPage::import_upromedic()
{
    const auto show = [this](QDialog* d) {
        // finished fires however the dialog is closed, whereas run_dialog() reloads only on
        // acceptance. Invoices imported before the user dismisses the window thus appear in the
        // list as well.
        connect(d, &QDialog::finished, this, &FacturesPage::load_data);
        run_dialog(d);
    };
    upromedic_ui::open_sync(db(), user(), this, show);
}

void FacturesPage::configure_upromedic()
{
    upromedic_ui::open_settings(db(), user(), this, [this](QDialog* d) { run_dialog(d); });
}
