/*
 * Shows the customer debts and lets the user inspect, pay or delete one. DettesPage reloads
 * DettesModel whenever the search text or the status filter changes; the model reads the whole
 * result in one pass, sums it on the way and swaps it in with a single reset. The page's actions
 * go from the selected row to a debt id and work on the database through that id, because row
 * numbers change meaning after a reload. PaiementDialog sends both ways of paying through
 * finish(), which reports the outcome and accepts the dialog once the service call has succeeded.
 */
#include "ui/pages/dettes.h"

#include "core/i18n.h"

#include "config.h"
#include "core/money.h"
#include "database/database.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QColor>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTableView>
#include <QVBoxLayout>
#include <sqlite3.h>

#include <memory>

namespace {

QString col(const char* key)
{
    return config::color(QString::fromUtf8(key));
}
// For values placed in rich text: a name such as "A<B" becomes "A&lt;B" and is displayed instead
// of being read as markup. A null value gives an empty string.
QString esc(const QVariant& v)
{
    return v.toString().toHtmlEscaped();
}

} // namespace

// d is a row of the dettes table as a map, used only to fill the title, the three figures and the
// amount field. The payment itself refers to the debt by dette_id, so the map needn't outlive the
// constructor.
PaiementDialog::PaiementDialog(
    Database& db, const QVariant& user_id, qint64 dette_id, const QVariantMap& d, QWidget* parent)
    : QDialog(parent), m_db(db), m_user_id(user_id), m_dette_id(dette_id)
{
    setWindowTitle(_("Payer — ") + d.value(QStringLiteral("nom")).toString() + QLatin1Char(' ') +
                   d.value(QStringLiteral("prenom")).toString());
    setMinimumWidth(400);
    const double restant = d.value(QStringLiteral("montant_restant")).toDouble();
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    form->addRow(_("💰 Total dette:"),
                 new QLabel(format_amount(d.value(QStringLiteral("montant_total")).toDouble()), this));
    form->addRow(_("💵 Déjà payé:"),
                 new QLabel(format_amount(d.value(QStringLiteral("montant_paye")).toDouble()), this));
    form->addRow(_("📊 Restant:"), new QLabel(format_amount(restant), this));
    // The lowest payment is 0.01. With 1500.50 remaining the range is 0.01 to 1500.50; with 0
    // remaining the outer max makes it 0.01 to 0.01, so the upper bound is never below the lower
    // one.
    m_amount = new ModernDoubleSpinBox(0.01, std::max(0.01, restant), 2, this);
    m_amount->setObjectName(QStringLiteral("paiement_montant"));
    // Prefilled with the whole remainder, so a partial payment requires the user to lower it.
    m_amount->setValue(restant);
    form->addRow(_("💵 Montant à payer (DA):"), m_amount);
    m_remarques = new ModernLineEdit(_("Remarques (optionnel)"), this);
    m_remarques->setObjectName(QStringLiteral("paiement_remarques"));
    form->addRow(_("📝 Remarques:"), m_remarques);
    layout->addLayout(form);
    auto* buttons = new QHBoxLayout;
    auto* pay = new StylishButton(_("💵 Payer"), col("primary"), QStringLiteral("white"), 130, this);
    pay->setObjectName(QStringLiteral("paiement_payer"));
    auto* all =
        new StylishButton(_("✅ Solder entièrement"), col("teal"), QStringLiteral("white"), 130, this);
    all->setObjectName(QStringLiteral("paiement_solder"));
    // Without this, Enter in the remarks field would trigger one of the two buttons and record a
    // payment, since push buttons in a QDialog are auto-default.
    pay->setAutoDefault(false);
    all->setAutoDefault(false);
    buttons->addWidget(pay);
    buttons->addWidget(all);
    layout->addLayout(buttons);
    connect(pay, &QPushButton::clicked, this, &PaiementDialog::pay_field);
    connect(all, &QPushButton::clicked, this, &PaiementDialog::settle);
}

// The lambda captures by reference, which holds because finish() calls it before returning. An
// exception from pay_dette therefore surfaces inside finish(), where it is handled.
void PaiementDialog::pay_field()
{
    const double a = m_amount->value();
    finish([&] { return dettes::pay_dette(m_db, m_user_id, m_dette_id, a, m_remarques->text()); });
}

// No amount is passed, so whatever stands in the amount field plays no part here; only the remarks
// are taken from the form.
void PaiementDialog::settle()
{
    finish([&] { return dettes::settle_dette(m_db, m_user_id, m_dette_id, m_remarques->text()); });
}

// Runs the payment and turns its outcome into a message. After an exception the dialog stays open
// with its fields intact and m_result is not assigned, so result() stays empty until a payment
// goes through.
void PaiementDialog::finish(const std::function<dettes::PaymentResult()>& run)
{
    try {
        m_result = run();
    } catch (const dettes::DetteError& e) {
        // The error's title selects the kind of message box: "Info" is shown as information, any
        // other title as a warning. The comparison is with the literal text, so a changed or
        // translated title in the service would turn these into warnings.
        if (e.title() == QStringLiteral("Info"))
            prompter::information(this, e.title(), e.message());
        else
            prompter::warning(this, e.title(), e.message());
        return;
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
        return;
    }
    prompter::information(this, _("Paiement enregistré"),
                          QStringLiteral("💵 ") + format_amount(m_result->montant) +
                              QStringLiteral(" DA payés.\nStatut: ") + m_result->statut);
    accept();
}

// Everything is read into local variables first and the members are replaced only after the last
// row. An exception before that point leaves the rows, texts and sums shown so far untouched, and
// no reset is signalled to the views.
void DettesModel::load(Database& db, const QString& search, const QString& filter)
{
    const auto [sql, params] = dettes::list_statement(search, filter);
    sqlite3* c = db.conn();
    const database::RawStatement guard = database::prepare_raw(c, sql.toUtf8(), sql);
    sqlite3_stmt* st = guard.get();
    int rc = SQLITE_OK;
    QList<QByteArray> bound; // every parameter is a text
    for (int i = 0; i < params.size(); ++i) {
        // SQLITE_STATIC tells SQLite not to copy the text, so each UTF-8 buffer must live until
        // the last sqlite3_step. The list keeps them alive; binding a temporary would leave the
        // statement with a dangling pointer. SQLite numbers parameters from 1, hence i + 1.
        bound << params.at(i).toString().toUtf8();
        sqlite3_bind_text(st, i + 1, bound.last().constData(), int(bound.last().size()), SQLITE_STATIC);
    }
    // Columns of the statement: id, nom, prenom, telephone, carte_identite, montant_total,
    // montant_paye, montant_restant, statut, date_dette.
    constexpr int TEXT_COLUMNS[TextCount] = {1, 2, 3, 8, 9};
    QVector<Line> lines;
    // The previous load's sizes serve as the estimate, as a reload often returns a similar number
    // of rows. It only saves reallocations; both buffers still grow when needed.
    lines.reserve(m_lines.size());
    QByteArray texts;
    texts.reserve(m_text.size());
    double restant = 0;
    double total = 0;
    // The connection's lock is held for the whole read, so that each call on the statement only
    // re-enters it (the lock is recursive; null when the connection has none); each value is read
    // once, through sqlite3_column_value.
    sqlite3_mutex* lock = sqlite3_db_mutex(c);
    sqlite3_mutex_enter(lock);
    // Releases the lock on every way out, including the throw below. For a null lock
    // sqlite3_mutex_enter does nothing and unique_ptr doesn't call its deleter. Being declared
    // after guard, it is destroyed before it, so the lock is released first.
    const std::unique_ptr<sqlite3_mutex, void (*)(sqlite3_mutex*)> held(lock, sqlite3_mutex_leave);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        Line l;
        l.id = sqlite3_value_int64(sqlite3_column_value(st, 0));
        l.total = sqlite3_value_double(sqlite3_column_value(st, 5));
        l.paye = sqlite3_value_double(sqlite3_column_value(st, 6));
        l.restant = sqlite3_value_double(sqlite3_column_value(st, 7));
        // TEXT_COLUMNS must list its columns in the order of enum Text, as t indexes both. For
        // "Benali", "Sara", a NULL phone, "En cours" and "2024-01-05 10:30" in the first row, the
        // offsets become 0, 6, 10, 10, 18 and, with the end mark, 34; the phone's length is 10 -
        // 10 = 0.
        for (int t = 0; t < TextCount; ++t) {
            l.text[t] = qint32(texts.size());
            sqlite3_value* v = sqlite3_column_value(st, TEXT_COLUMNS[t]);
            // sqlite3_value_text must come before sqlite3_value_bytes: it converts the value to
            // UTF-8 if necessary, and the byte count then refers to that form. NULL gives a null
            // pointer, so nothing is appended and the text reads back as empty.
            if (const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v)))
                texts.append(p, sqlite3_value_bytes(v));
        }
        l.text[TextCount] = qint32(texts.size());
        restant += l.restant;
        total += l.total;
        lines.append(l);
    }
    // The loop ends on any code other than SQLITE_ROW; only SQLITE_DONE means that the result is
    // complete. Throwing here keeps a partial list from being shown. The lock is still held, so
    // another thread can't replace the connection's error message first.
    if (rc != SQLITE_DONE)
        database::throw_error(c, rc, sql);
    // Rows, texts and sums are replaced together between the two reset calls, because the offsets
    // in m_lines are valid only for the m_text they were built with.
    beginResetModel();
    m_lines = std::move(lines);
    m_text = std::move(texts);
    m_restant = restant;
    m_total = total;
    endResetModel();
}

// Changes the model alone. The page's two cards keep their figures until the next successful
// DettesPage::load_data().
void DettesModel::clear()
{
    beginResetModel();
    m_lines.clear();
    m_text.clear();
    m_restant = 0;
    m_total = 0;
    endResetModel();
}

// The text ends where the next one starts, which is why Line holds one offset more than there are
// texts. Offsets count UTF-8 bytes, not characters: "é" takes two. The row must exist.
QString DettesModel::text(int row, Text t) const
{
    const Line& l = m_lines.at(row);
    return QString::fromUtf8(m_text.constData() + l.text[t], l.text[t + 1] - l.text[t]);
}

// A linear search, since the rows keep the statement's order and not that of the ids.
// DettesPage::load_data calls it at most once per reload.
int DettesModel::row_of(qint64 id) const
{
    for (int i = 0; i < m_lines.size(); ++i)
        if (m_lines.at(i).id == id)
            return i;
    return -1;
}

// A valid parent means a cell is being asked for children; a table has none, so the answer must be
// 0. The same holds for columnCount().
int DettesModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_lines.size());
}

int DettesModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant DettesModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_lines.size() || index.column() >= ColumnCount)
        return {};
    const int row = index.row();
    const Line& l = m_lines.at(row);
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case ColId:
            return QString::number(l.id);
        case ColNom:
            return text(row, Nom);
        case ColPrenom:
            return text(row, Prenom);
        case ColTelephone: {
            const QString telephone = text(row, Telephone);
            return telephone.isEmpty() ? QStringLiteral("—") : telephone;
        }
        case ColTotal:
            return format_amount(l.total);
        case ColPaye:
            return format_amount(l.paye);
        case ColRestant:
            return format_amount(l.restant);
        case ColStatut:
            // Only the displayed text is translated. The colour below compares the stored status,
            // so it doesn't depend on the language.
            return _(text(row, Statut));
        case ColDate:
            // Keeps the date and time to the minute: "2024-01-05 10:30:45" is shown as "2024-01-05
            // 10:30". Shorter texts stay whole.
            return text(row, Date).left(16);
        default:
            return {};
        }
    case Qt::TextAlignmentRole:
        return index.column() == ColNom || index.column() == ColPrenom ? int(Qt::AlignLeft | Qt::AlignVCenter)
                                                                       : int(Qt::AlignCenter);
    case Qt::ForegroundRole:
        if (index.column() == ColRestant)
            return QColor(col(l.restant > 0 ? "danger" : "success"));
        if (index.column() == ColStatut)
            return QColor(col(text(row, Statut) == dettes::EN_COURS ? "warning" : "success"));
        return {};
    // The numeric id, the same in every column, whereas the ID column's display role gives it as
    // text.
    case Qt::UserRole:
        return l.id;
    default:
        return {};
    }
}

QVariant DettesModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Other roles and the vertical header are left to the base class, which numbers the rows from
    // 1.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= ColumnCount)
        return QAbstractTableModel::headerData(section, orientation, role);
    // Indexed by section, so the order must follow enum Column; a column added there needs its
    // title at the same position here.
    static const char* const HEADERS[] = {"ID",    "Nom",     "Prénom", "Téléphone", "Total",
                                          "Payé",  "Restant", "Statut", "Date"};
    return _(HEADERS[section]);
}

DettesPage::DettesPage(const PageContext& ctx, QWidget* parent) : Page(ctx, parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new SectionTitle(_("Gestion des Crédits / Dettes"), this));
    auto* cards = new QHBoxLayout;
    m_restant = new DashboardCard(_("Total Restant (DA)"), QStringLiteral("0.00"), QStringLiteral("💰"),
                                  col("danger"), this);
    m_restant->setObjectName(QStringLiteral("dettes_card_restant"));
    m_total = new DashboardCard(_("Total Dettes (DA)"), QStringLiteral("0.00"), QStringLiteral("📊"),
                                col("warning"), this);
    m_total->setObjectName(QStringLiteral("dettes_card_total"));
    cards->addWidget(m_restant);
    cards->addWidget(m_total);
    layout->addLayout(cards);

    auto* bar = new QHBoxLayout;
    m_search = new ModernLineEdit(_("🔍 Rechercher par nom, téléphone..."), this);
    m_search->setObjectName(QStringLiteral("dettes_search"));
    bar->addWidget(m_search, 1);
    m_filter = new ModernComboBox(this);
    m_filter->setObjectName(QStringLiteral("dettes_filter"));
    for (const QString& f : {QStringLiteral("Toutes"), QStringLiteral("En cours"), QStringLiteral("Soldée")})
        m_filter->addItem(_(f), f); // shown translated, the stored status filters
    bar->addWidget(m_filter);
    auto* details = new StylishButton(_("📋 Détails"), col("accent"), QStringLiteral("white"), 130, this);
    auto* pay = new StylishButton(_("💵 Payer"), col("primary"), QStringLiteral("white"), 130, this);
    auto* del =
        new StylishButton(_("🗑️ Supprimer"), col("danger"), QStringLiteral("white"), 130, this);
    bar->addWidget(details);
    bar->addWidget(pay);
    bar->addWidget(del);
    layout->addLayout(bar);

    m_model = new DettesModel(this);
    m_table = make_table_view(this);
    m_table->setModel(m_model);
    m_table->setObjectName(QStringLiteral("dettes_table"));
    fit_columns(m_table, {{DettesModel::ColId, {QStringLiteral("99999")}},
                          {DettesModel::ColNom, {QStringLiteral("Bouteflika-Benali")}},
                          {DettesModel::ColPrenom, {QStringLiteral("Abdelkader")}},
                          {DettesModel::ColTelephone, {QStringLiteral("0555 12 34 56")}},
                          {DettesModel::ColTotal, {QStringLiteral("999999.99")}},
                          {DettesModel::ColPaye, {QStringLiteral("999999.99")}},
                          {DettesModel::ColRestant, {QStringLiteral("999999.99")}},
                          {DettesModel::ColStatut, {QStringLiteral("En cours")}}});
    layout->addWidget(m_table, 1);

    // Connected after the filter is filled and the model, table and cards exist. load_data() uses
    // all of them, and adding the first entry to a combo box can already change its current index.
    connect(m_search, &QLineEdit::textChanged, this, [this] { load_data(); });
    connect(m_filter, &QComboBox::currentIndexChanged, this, [this] { load_data(); });
    // Wraps a page action in a slot that shows an AppError as a message, as Qt doesn't support
    // exceptions leaving a slot called by a signal. load_data() is connected without it because it
    // catches AppError itself.
    const auto guarded = [this](void (DettesPage::*action)()) {
        return [this, action] {
            try {
                (this->*action)();
            } catch (const AppError& e) {
                prompter::critical(this, _("Erreur"), e.message());
            }
        };
    };
    connect(details, &QPushButton::clicked, this, guarded(&DettesPage::show_details));
    connect(pay, &QPushButton::clicked, this, guarded(&DettesPage::pay_selected));
    connect(del, &QPushButton::clicked, this, guarded(&DettesPage::delete_selected));
    connect(m_table, &QTableView::doubleClicked, this, guarded(&DettesPage::show_details));
}

void DettesPage::load_data()
{
    // The selected debt stays selected across the reload (after a payment, for instance).
    const QModelIndex current = m_table->currentIndex();
    // The id is taken before the load, because the model reset invalidates the current index. 0
    // stands for no selection.
    const qint64 selected = current.isValid() && current.row() < m_model->rowCount() ? m_model->id(current.row()) : 0;
    try {
        // currentData() is the untranslated status stored with the entry, not the label the user
        // sees. On failure the early return leaves the cards agreeing with the rows still shown.
        m_model->load(db(), m_search->text(), m_filter->currentData().toString());
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
        return;
    }
    // A debt no longer among the loaded rows gives -1, and nothing is selected in its place.
    if (const int row = selected ? m_model->row_of(selected) : -1; row >= 0)
        m_table->setCurrentIndex(m_model->index(row, 0));
    // These sums cover only the rows just loaded, so the cards follow the search and the filter.
    m_restant->set_value(format_amount(m_model->total_restant()));
    m_total->set_value(format_amount(m_model->total_montant()));
}

// A view can have a current cell whose row isn't selected, for instance after the selection was
// cleared. Both are therefore required, so that no action touches a debt that isn't highlighted.
int DettesPage::selected_row()
{
    const QModelIndex current = m_table->currentIndex();
    const bool selected = current.isValid() && m_table->selectionModel() &&
                          m_table->selectionModel()->isRowSelected(current.row(), QModelIndex());
    if (!selected || current.row() >= m_model->rowCount()) {
        prompter::warning(this, _("Attention"), _("Sélectionnez une dette."));
        return -1;
    }
    return current.row();
}

qint64 DettesPage::selected_id()
{
    const int row = selected_row();
    return row < 0 ? 0 : m_model->id(row);
}

// Builds the text from its argument alone. The product block appears when the optional list is
// set, the payment history when it has entries. Stored texts must be escaped here, since the label
// displays the result as rich text.
QString DettesPage::details_html(const dettes::DetteDetails& d)
{
    const auto& m = d.dette;
    const QString tel = m.value(QStringLiteral("telephone")).toString();
    QString h;
    h += QStringLiteral("<b>👤 Nom:</b> ") + esc(m.value(QStringLiteral("nom"))) + QLatin1Char(' ') +
         esc(m.value(QStringLiteral("prenom"))) + QStringLiteral("<br>");
    h += QStringLiteral("<b>Tél:</b> ") + (tel.isEmpty() ? QStringLiteral("—") : tel.toHtmlEscaped()) +
         QStringLiteral("<br>");
    h += QStringLiteral("<b>📅 Date:</b> ") + esc(m.value(QStringLiteral("date_dette"))) + QStringLiteral("<br>");
    h += QStringLiteral("<b>💰 Total:</b> ") + format_da(m.value(QStringLiteral("montant_total")).toDouble()) +
         QStringLiteral("<br>");
    h += QStringLiteral("<b>💵 Payé:</b> ") + format_da(m.value(QStringLiteral("montant_paye")).toDouble()) +
         QStringLiteral("<br>");
    h += QStringLiteral("<b>📊 Restant:</b> ") + format_da(m.value(QStringLiteral("montant_restant")).toDouble()) +
         QStringLiteral("<br>");
    h += QStringLiteral("<b>📌 Statut:</b> ") + esc(m.value(QStringLiteral("statut"))) + QStringLiteral("<br>");
    if (d.produits) {
        // Inside <pre>, leading spaces and newlines are kept, so product lines end in '\n'; the
        // payment lines further down are ordinary rich text and need <br>.
        h += QStringLiteral("<br><b>📦 Produits:</b><br><pre>");
        for (const auto& p : *d.produits)
            h += QStringLiteral("  • ") + p.nom.toHtmlEscaped() + QStringLiteral(" × ") + QString::number(p.qte) +
                 QStringLiteral(" — ") + format_da(p.prix) + QLatin1Char('\n');
        h += QStringLiteral("</pre>");
    }
    if (!d.paiements.isEmpty()) {
        h += QStringLiteral("<br><b>💵 Historique des paiements:</b><br>");
        for (const auto& p : d.paiements) {
            const QString who = p.value(QStringLiteral("full_name")).toString();
            // The date is cut before it is escaped, so the 16 characters are counted on the stored
            // text and no entity can be cut in half.
            h += QStringLiteral("  • ") + p.value(QStringLiteral("date_paiement")).toString().left(16).toHtmlEscaped() +
                 QStringLiteral(" — ") + format_da(p.value(QStringLiteral("montant")).toDouble()) +
                 QStringLiteral(" par ") + (who.isEmpty() ? QStringLiteral("—") : who.toHtmlEscaped()) +
                 QStringLiteral("<br>");
        }
    }
    return h;
}

void DettesPage::show_details()
{
    const qint64 id = selected_id();
    if (!id)
        return;
    const auto d = dettes::dette_details(db(), id);
    // The list may be older than the database. When the debt can't be found any more, the reload
    // brings the list up to date instead of opening a dialog.
    if (!d) {
        load_data();
        return;
    }
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("dette_details"));
    dialog.setWindowTitle(QStringLiteral("Dette #") + QString::number(id) + QStringLiteral(" — ") +
                          d->dette.value(QStringLiteral("nom")).toString() + QLatin1Char(' ') +
                          d->dette.value(QStringLiteral("prenom")).toString());
    dialog.setMinimumWidth(550);
    auto* l = new QVBoxLayout(&dialog);
    auto* text = new QLabel(details_html(*d), &dialog);
    text->setObjectName(QStringLiteral("dette_details_text"));
    text->setTextFormat(Qt::RichText);
    text->setWordWrap(true);
    l->addWidget(text);
    dialog.exec();
}

void DettesPage::pay_selected()
{
    const qint64 id = selected_id();
    if (!id)
        return;
    // Read again by id instead of taken from the model, whose amounts date from the last load. The
    // dialog's payment limit thus starts from the current remainder.
    const auto d = db().fetchone(QStringLiteral("SELECT * FROM dettes WHERE id = ?"), {id});
    if (!d || d->value(QStringLiteral("statut")).toString() == dettes::SOLDEE) {
        prompter::information(this, QStringLiteral("Info"), _("Cette dette est déjà soldée."));
        return;
    }
    PaiementDialog dialog(db(), user_id(), id, d->toMap(), this);
    // A cancelled dialog recorded nothing, so the list is reloaded only after a payment.
    if (dialog.exec() == QDialog::Accepted)
        load_data();
}

void DettesPage::delete_selected()
{
    const int row = selected_row();
    if (row < 0)
        return;
    // The id and the name are read from the same row before the question, so the debt that is
    // deleted is the one named in it.
    const qint64 id = m_model->id(row);
    const QString who = m_model->nom(row) + QLatin1Char(' ') + m_model->prenom(row);
    if (!prompter::question(this, _("Confirmer"),
                            _("Supprimer la dette de « ") + who + QStringLiteral(" » ?")))
        return;
    try {
        dettes::delete_dette(db(), user_id(), id);
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
    }
    // Also reached after a failed deletion, so the list shows what the database holds in either
    // case.
    load_data();
}
