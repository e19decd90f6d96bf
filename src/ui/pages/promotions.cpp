/*
 * Manages product promotions: lists them with a state filter and text search, and lets an
 * administrator create, edit, switch on or off and delete them. The promo_admin functions do the
 * SQL and the text formatting, while the page and its dialog only gather input and show results.
 * The page's rows are maps keyed by column name, from list_promotions through the table model to
 * the summary line. The dialog fills a PromoFields, has it checked by validate and then hands it
 * to save. Writes check the role, change the row and add a log entry inside one transaction, so a
 * commit covers the change and its log entry together.
 */
#include "ui/pages/promotions.h"

#include "core/i18n.h"

#include "core/dates.h"
#include "core/money.h"
#include "database/database.h"
#include "services/product_search.h"
#include "services/promotions.h"
#include "services/roles.h"
#include "ui/pages/admin_common.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListWidget>
#include <QTableView>
#include <QVBoxLayout>
#include <cmath>
#include <iterator>

namespace promo_admin {
namespace {

// Unset dates and blank remarks are written to the database as NULL instead of an empty string.
QVariant null_if_empty(const QString& s)
{
    return s.isEmpty() ? QVariant() : QVariant(s);
}

} // namespace

// The state filter runs in SQL and the text search in memory afterwards. The filter is matched by
// its text against FILTERS entries 1 to 3; any other text, entry 0 included, adds no condition.
// The inner join leaves out a promotion whose product row no longer exists.
QList<QVariantMap> list_promotions(Database& db, const QString& search, const QString& filter, const QString& today)
{
    // An empty day means the local date; a caller can pass a fixed ISO day instead.
    const QString day = today.isEmpty() ? dates::local_today_iso() : today;
    QString sql = QStringLiteral("SELECT p.id, p.medicament_id, m.nom AS medicament, p.kind, p.value, p.date_debut, "
                                 "p.date_fin, p.actif, p.remarques FROM promotions p "
                                 "JOIN medicaments m ON m.id = p.medicament_id");
    QVariantList params;
    if (filter == FILTERS.at(1)) {
        sql += QStringLiteral(" WHERE ") + promotions::in_force_condition();
        // The day is bound twice because the condition must hold two placeholders; a change to
        // their number there needs the same change here.
        params << day << day;
    } else if (filter == FILTERS.at(2)) {
        // ISO dates sort as text in calendar order, so an end date of 2024-03-09 is past on
        // 2024-03-10, while one ending on the day itself is not. Without the test for '' an empty
        // end date would sort before any day and count as expired.
        sql += QStringLiteral(" WHERE p.date_fin IS NOT NULL AND p.date_fin <> '' AND p.date_fin < ?");
        params << day;
    } else if (filter == FILTERS.at(3)) {
        // Looks at the flag alone: a switched-off promotion is listed here whatever its dates.
        sql += QStringLiteral(" WHERE p.actif = 0");
    }
    sql += QStringLiteral(" ORDER BY p.id DESC");

    // Case and accents folded on both sides, as every product search; the text otherwise literal.
    const QString needle = product_search::fold(search.trimmed());
    QList<QVariantMap> out;
    for (const Row& r : db.fetchall(sql, params)) {
        // Positions 2 and 8 are the product name and the remarks in the SELECT above, so
        // reordering its columns means changing them here. A row is kept when either text contains
        // the needle.
        if (!needle.isEmpty() && !product_search::fold(r.value(2).toString()).contains(needle) &&
            !product_search::fold(r.value(8).toString()).contains(needle))
            continue;
        out.append(r.toMap());
    }
    return out;
}

// A percentage is shown without decimals and any other kind as an amount in DA. Halves go to the
// even neighbour: 12.5 gives "-12%" and 13.5 gives "-14%". Only the display is rounded, not the
// stored value.
QString discount_text(const QString& kind, double value)
{
    if (kind == QLatin1String("percent")) {
        const double whole = std::nearbyint(value); // the default rounding mode sends halves to even
        // A small negative value such as -0.3 rounds to negative zero; replacing it with plain
        // zero keeps a second minus sign from following the one already written.
        return QStringLiteral("-") + QString::number(whole == 0 ? 0.0 : whole, 'f', 0) + QStringLiteral("%");
    }
    return QStringLiteral("-") + format_amount(value) + QStringLiteral(" DA");
}

// Counts the rows it is given, so the totals follow the current filter and search. Active means
// the flag is 1; dates play no part, and an expired promotion still switched on is counted.
QString summary_text(const QList<QVariantMap>& rows)
{
    const auto active = std::count_if(
        rows.begin(), rows.end(), [](const QVariantMap& r) { return r.value(QStringLiteral("actif")).toInt() == 1; });
    return QString::number(rows.size()) + _(" promo(s) — ") + QString::number(active) +
           _(" active(s)");
}

// Writes the shortest text that reads back as the same number, and marks whole values as decimal:
// 15 becomes "15.0", 12.5 stays "12.5". Text with an exponent, infinity and NaN are left as they
// are.
QString float_text(double value)
{
    QString s = QString::number(value, 'g', QLocale::FloatingPointShortest);
    if (std::isfinite(value) && !s.contains(u'.') && !s.contains(u'e'))
        s += QStringLiteral(".0");
    return s;
}

// Returns the title and message of the first rule broken, or two empty strings when the fields are
// acceptable; callers test the title.
std::pair<QString, QString> validate(const PromoFields& f)
{
    if (f.medicament_id <= 0)
        return {_("Médicament requis"), _("Sélectionnez un médicament.")};
    // Written as a negation so that NaN is refused too, which a test for value <= 0 would let
    // through.
    if (!(f.value > 0))
        return {_("Valeur invalide"), _("Saisissez une valeur > 0.")};
    // The ceiling applies to percentages only, and exactly 100 is accepted. A fixed amount has no
    // upper limit here.
    if (f.kind == QLatin1String("percent") && f.value > 100)
        return {_("Valeur invalide"), _("Le pourcentage ne peut pas dépasser 100.")};
    return {};
}

// A null pid inserts a promotion, any other updates that row; the id is returned in both cases.
// The fields are not checked here, so callers run validate first. The creator is recorded on
// insert and left untouched by an update.
qint64 save(Database& db, const QVariant& user_id, const QVariant& pid, const PromoFields& f)
{
    const QVariant remarks = null_if_empty(f.remarques.trimmed());
    Transaction tx(db);
    // Must come before the write. No result is examined, so a refusal stops the operation by
    // throwing, which also skips the commit.
    roles::require_admin(db, user_id);
    qint64 id = 0;
    if (pid.isNull()) {
        id = db.execute(QStringLiteral("INSERT INTO promotions (medicament_id, kind, value, date_debut, date_fin, "
                                       "actif, remarques, created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                        {f.medicament_id, f.kind, f.value, null_if_empty(f.date_debut), null_if_empty(f.date_fin),
                         f.actif ? 1 : 0, remarks, user_id})
                 .lastrowid;
        // For a 15 percent promotion on product 12 the entry reads "med=12 | percent 15.0".
        db.log(user_id, QStringLiteral("PROMO_NEW"),
               QStringLiteral("med=") + QString::number(f.medicament_id) + QStringLiteral(" | ") + f.kind + u' ' +
                   float_text(f.value));
    } else {
        id = pid.toLongLong();
        db.execute(QStringLiteral("UPDATE promotions SET medicament_id = ?, kind = ?, value = ?, date_debut = ?, "
                                  "date_fin = ?, actif = ?, remarques = ? WHERE id = ?"),
                   {f.medicament_id, f.kind, f.value, null_if_empty(f.date_debut), null_if_empty(f.date_fin),
                    f.actif ? 1 : 0, remarks, id});
        db.log(user_id, QStringLiteral("PROMO_UPD"), QStringLiteral("#") + QString::number(id));
    }
    tx.commit();
    return id;
}

// Flips the flag in one statement, without reading it first; any stored value other than 1, NULL
// included, becomes 1. Returns false when the id matches no row.
bool toggle(Database& db, const QVariant& user_id, qint64 pid)
{
    Transaction tx(db);
    roles::require_admin(db, user_id);
    const ExecResult r = db.execute(
        QStringLiteral("UPDATE promotions SET actif = CASE WHEN actif = 1 THEN 0 ELSE 1 END WHERE id = ?"), {pid});
    // Leaves before the log entry and the commit, so an id that no longer exists records nothing.
    if (r.rowcount == 0)
        return false;
    db.log(user_id, QStringLiteral("PROMO_TOGGLE"), QStringLiteral("#") + QString::number(pid));
    tx.commit();
    return true;
}

// Deletes the row itself, unlike toggle, which keeps it. Returns false, with nothing logged or
// committed, when the row is already gone.
bool remove(Database& db, const QVariant& user_id, qint64 pid)
{
    Transaction tx(db);
    roles::require_admin(db, user_id);
    if (db.execute(QStringLiteral("DELETE FROM promotions WHERE id = ?"), {pid}).rowcount == 0)
        return false;
    db.log(user_id, QStringLiteral("PROMO_DEL"), QStringLiteral("#") + QString::number(pid));
    tx.commit();
    return true;
}

} // namespace promo_admin

// ---------------------------------------------------------------------------------------------

namespace {

// A missing key or a null value gives an empty string.
QString key(const QVariantMap& r, const char* k)
{
    return r.value(QString::fromLatin1(k)).toString();
}

// The column order here must match the widths set in the PromotionsPage constructor. Getters read
// the rows by the column names of list_promotions, so renaming one there empties its column here.
// Remarks are cut to 50 characters for display only.
RecordTableModel* make_promo_model(QObject* parent)
{
    using C = RecordTableModel::Column;
    const auto active_color = [](const QVariantMap& r) {
        return r.value(QStringLiteral("actif")).toInt() == 1 ? QStringLiteral("primary") : QStringLiteral("text_light");
    };
    // Null and empty dates both show as a dash. The column getters capture this helper by copy
    // because they outlive this function.
    const auto dash = [](const QVariant& v) { return v.toString().isEmpty() ? QStringLiteral("—") : v.toString(); };
    return new RecordTableModel(
        {
            C{_("ID"), [](const QVariantMap& r) { return r.value(QStringLiteral("id")); }, {}},
            C{_("Médicament"),
              [](const QVariantMap& r) { return r.value(QStringLiteral("medicament")); },
              {},
              Qt::AlignLeft},
            C{_("Remise"),
              [](const QVariantMap& r) {
                  return promo_admin::discount_text(key(r, "kind"), r.value(QStringLiteral("value")).toDouble());
              },
              active_color},
            C{_("Du"),
              [dash](const QVariantMap& r) { return dash(r.value(QStringLiteral("date_debut"))); },
              {}},
            C{_("Au"),
              [dash](const QVariantMap& r) { return dash(r.value(QStringLiteral("date_fin"))); },
              {}},
            C{_("Actif"),
              [](const QVariantMap& r) {
                  return r.value(QStringLiteral("actif")).toInt() == 1 ? QStringLiteral("✓") : QStringLiteral("✗");
              },
              [](const QVariantMap& r) {
                  return r.value(QStringLiteral("actif")).toInt() == 1 ? QStringLiteral("primary")
                                                                       : QStringLiteral("danger");
              }},
            C{_("Remarques"),
              [](const QVariantMap& r) { return key(r, "remarques").left(50); },
              {},
              Qt::AlignLeft},
        },
        parent);
}

} // namespace

PromotionsPage::PromotionsPage(const PageContext& ctx, QWidget* parent)
    : RecordListPage(ctx, _("Promotions / Remises"), _("🔍 Médicament, remarque…"), parent)
{
    // The entries are added as they stand because list_promotions compares the selected text with
    // the same FILTERS; changing the wording only here would make a filter match nothing and list
    // everything.
    filter_box()->addItems(promo_admin::FILTERS);
    connect(add_button(_("➕ Nouvelle Promo"), QStringLiteral("primary")), &QPushButton::clicked, this,
            &PromotionsPage::new_promo);
    connect(add_button(_("✏️ Modifier"), QStringLiteral("accent")), &QPushButton::clicked, this,
            &PromotionsPage::edit_selected);
    connect(add_button(_("⏯ Activer/Désactiver"), QStringLiteral("warning")), &QPushButton::clicked,
            this, &PromotionsPage::toggle_selected);
    connect(add_button(_("🗑️ Supprimer"), QStringLiteral("danger")), &QPushButton::clicked, this,
            &PromotionsPage::delete_selected);
    // The product name gets room to be read; the remarks take the rest.
    set_model(make_promo_model(this), {50, 340, 100, 110, 110, 70});
    connect(table(), &QTableView::doubleClicked, this, &PromotionsPage::edit_selected);
    // Comes last, since loading needs the filter entries and the model to be in place.
    refresh();
}

// Reads the search field and the filter at each call, so a refresh follows what they hold at that
// moment.
QList<QVariantMap> PromotionsPage::load_rows()
{
    return promo_admin::list_promotions(db(), search_field()->text(), filter_box()->currentText());
}

QString PromotionsPage::summary(const QList<QVariantMap>& rows) const { return promo_admin::summary_text(rows); }

// The null id puts the dialog in creation mode. The list is read again only when the dialog was
// accepted, that is, after a successful save.
void PromotionsPage::new_promo()
{
    PromoDialog dlg(db(), user(), QVariant(), this);
    if (dlg.exec() == QDialog::Accepted)
        refresh();
}

void PromotionsPage::edit_selected()
{
    const auto id = selected_id(_("Sélectionnez une promo."));
    if (!id)
        return;
    PromoDialog dlg(db(), user(), *id, this);
    if (dlg.exec() == QDialog::Accepted)
        refresh();
}

void PromotionsPage::toggle_selected()
{
    const auto id = selected_id(_("Sélectionnez une promo."));
    if (!id)
        return;
    // The id was copied beforehand, so it stays usable for the reselection once the rows have been
    // replaced.
    run_and_refresh([&] { promo_admin::toggle(db(), user_id(), *id); });
    // The same promotion stays selected, so a second click switches it back.
    select_id(*id);
}

void PromotionsPage::delete_selected()
{
    const auto id = selected_id(_("Sélectionnez une promo."));
    if (!id)
        return;
    // Asked because the deletion removes the row; switching the promotion off is the reversible
    // way to stop it.
    if (!prompter::question(this, _("Confirmer"),
                            _("Supprimer la promo #") + QString::number(*id) + QStringLiteral(" ?")))
        return;
    run_and_refresh([&] { promo_admin::remove(db(), user_id(), *id); });
}

// ---------------------------------------------------------------------------------------------

PromoDialog::PromoDialog(Database& db, const QVariantMap& user, const QVariant& pid, QWidget* parent)
    : QDialog(parent), m_db(db), m_user(user), m_pid(pid)
{
    setWindowTitle(pid.isNull() ? _("Nouvelle Promotion") : _("Promotion"));
    setMinimumSize(620, 540);
    auto* layout = new QVBoxLayout(this);

    // Both text builders read "nom" and "prix_vente" from the product map, so load() has to supply
    // these keys, along with the id, when it sets the choice.
    m_picker = new MedicamentPicker(
        db, _("Médicament :"), _("Rechercher médicament…"), 140,
        [](const QVariantMap& m) -> QString {
            return key(m, "nom") + QStringLiteral("  —  ") +
                   format_da(m.value(QStringLiteral("prix_vente")).toDouble());
        },
        [](const QVariantMap& m) -> QString {
            return QStringLiteral("✓ « ") + key(m, "nom") + _(" » — prix actuel ") +
                   format_da(m.value(QStringLiteral("prix_vente")).toDouble());
        },
        this);
    layout->addWidget(m_picker);

    auto* form = new QFormLayout;
    m_kind = new ModernComboBox(this);
    // The label is shown and the code kept as item data. Loading and saving go through the code,
    // so a label can change without affecting stored promotions.
    for (const auto& k : promotions::KINDS)
        m_kind->addItem(k.label, k.code);
    // Zero can be entered here; validate refuses it on saving.
    m_value = new ModernDoubleSpinBox(0.0, 999999.0, 2, this);
    m_has_start = new QCheckBox(_("Date de début"), this);
    m_start = new ModernDateEdit(this);
    m_has_end = new QCheckBox(_("Date de fin"), this);
    m_end = new ModernDateEdit(this);
    // The date fields start disabled to agree with their unchecked boxes, because toggled is
    // emitted only when a box changes state.
    for (ModernDateEdit* d : {m_start, m_end}) {
        d->setDate(dates::local_today());
        d->setEnabled(false);
    }
    connect(m_has_start, &QCheckBox::toggled, m_start, &QWidget::setEnabled);
    connect(m_has_end, &QCheckBox::toggled, m_end, &QWidget::setEnabled);
    m_active = new QCheckBox(_("Activer immédiatement"), this);
    m_active->setChecked(true);
    m_remarks = new ModernLineEdit(_("Remarques (optionnel)"), this);

    form->addRow(_("Type :"), m_kind);
    form->addRow(_("Valeur :"), m_value);
    form->addRow(m_has_start, m_start);
    form->addRow(m_has_end, m_end);
    form->addRow(QString(), m_active);
    form->addRow(_("Remarques :"), m_remarks);
    layout->addLayout(form);

    auto* buttons = new QHBoxLayout;
    auto* ok = new StylishButton(_("Enregistrer"), config::color(QStringLiteral("primary")));
    auto* cancel = new StylishButton(QStringLiteral("Annuler"), config::color(QStringLiteral("text_light")));
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &PromoDialog::save);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    // Runs after the connections are made: checking a date box during loading is what enables its
    // date field.
    if (!m_pid.isNull())
        load(m_pid.toLongLong());
}

// The left join lets a promotion open even when its product row is gone. The picker then has no
// choice, and validate asks for a product before saving.
void PromoDialog::load(qint64 pid)
{
    const auto row = m_db.fetchone(QStringLiteral("SELECT p.medicament_id, p.kind, p.value, p.date_debut, p.date_fin, "
                                                  "p.actif, p.remarques, m.nom, m.prix_vente FROM promotions p "
                                                  "LEFT JOIN medicaments m ON m.id = p.medicament_id WHERE p.id = ?"),
                                   {pid});
    if (!row) {
        prompter::warning(this, _("Promotion"), _("Cette promotion n'existe plus."));
        // The promotion was deleted in the meantime. Clearing the id turns the dialog into a
        // creation form, so saving inserts a new row instead of updating one that does not exist.
        m_pid = QVariant();
        setWindowTitle(_("Nouvelle Promotion"));
        return;
    }
    if (!row->value(7).isNull()) {
        m_picker->search_field()->setText(row->value(7).toString().left(20));
        m_picker->set_choice({{QStringLiteral("id"), row->value(0)},
                              {QStringLiteral("nom"), row->value(7)},
                              {QStringLiteral("prix_vente"), row->value(8)}});
    }
    const int k = m_kind->findData(row->value(1).toString());
    // An unknown code makes findData return -1, which selects index 1. This relies on the fixed
    // amount being the second entry of promotions::KINDS.
    m_kind->setCurrentIndex(k >= 0 ? k : 1); // anything but "percent" is applied as a fixed amount
    m_value->setValue(row->value(2).toDouble());
    // A null, empty or unreadable date leaves the box unchecked and the field on today's date;
    // saving then stores NULL for it.
    const auto set_date = [](QCheckBox* box, ModernDateEdit* edit, const QVariant& v) {
        const QDate d = QDate::fromString(v.toString(), Qt::ISODate);
        box->setChecked(d.isValid());
        if (d.isValid())
            edit->setDate(d);
    };
    set_date(m_has_start, m_start, row->value(3));
    set_date(m_has_end, m_end, row->value(4));
    m_active->setChecked(row->value(5).toInt() == 1);
    m_remarks->setText(row->value(6).toString());
}

// A refused field or a failed write shows a message and leaves the dialog open with its input
// intact. Only a completed save reaches accept(), which tells the page to refresh.
void PromoDialog::save()
{
    promo_admin::PromoFields f;
    // Zero stands for no product chosen, which validate refuses.
    f.medicament_id = m_picker->has_choice() ? m_picker->chosen_id() : 0;
    f.kind = m_kind->currentData().toString();
    f.value = m_value->value();
    // The box decides, not the field: a date still displayed beside an unchecked box is dropped.
    // The ISO form is the one the text comparison in list_promotions depends on.
    f.date_debut = m_has_start->isChecked() ? m_start->date().toString(Qt::ISODate) : QString();
    f.date_fin = m_has_end->isChecked() ? m_end->date().toString(Qt::ISODate) : QString();
    f.actif = m_active->isChecked();
    f.remarques = m_remarks->text();
    const auto [title, message] = promo_admin::validate(f);
    if (!title.isEmpty()) {
        prompter::warning(this, title, message);
        return;
    }
    try {
        promo_admin::save(m_db, m_user.value(QStringLiteral("id")), m_pid, f);
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
        return;
    }
    accept();
}
