/*
 * Maintains the rules that link two medicines with a severity and a description. The functions in
 * interaction_admin do the reading, counting and writing without widgets; the page supplies their
 * results to its RecordListPage base through load_rows and summary, and the dialog edits one rule
 * with two medicine pickers. A null rule id means a new rule throughout. Saving passes the smaller
 * medicine id first, so A with B and B with A are the same pair. Both writes check for an
 * administrator and journal the change before committing.
 */
#include "ui/pages/interactions.h"

#include "core/i18n.h"
#include "services/roles.h"

#include "config.h"
#include "database/database.h"
#include "services/interactions.h"
#include "services/product_search.h"
#include "ui/pages/admin_common.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QTableView>
#include <QTextEdit>
#include <QVBoxLayout>
#include <iterator>

namespace inter = interactions;

namespace interaction_admin {

// The severity is filtered in SQL, but the name search runs here on the fetched rows because it
// compares folded text. The inner joins leave out a rule when either medicine row is missing.
QList<QVariantMap> list_rules(Database& db, const QString& search, const QString& severity_filter)
{
    QString sql = QStringLiteral("SELECT i.id, i.med_a_id, ma.nom AS a_nom, i.med_b_id, mb.nom AS b_nom, i.severity, "
                                 "i.description FROM interactions i "
                                 "JOIN medicaments ma ON ma.id = i.med_a_id JOIN medicaments mb ON mb.id = i.med_b_id");
    QVariantList params;
    // "Toutes" is compared as a fixed, untranslated word, so the filter box has to offer exactly
    // this text.
    if (!severity_filter.isEmpty() && severity_filter != QLatin1String("Toutes")) {
        sql += QStringLiteral(" WHERE i.severity = ?");
        params << severity_filter;
    }
    // Severity compared as text: Sévère, Modérée, Mineure, then Contre-indiquée.
    sql += QStringLiteral(" ORDER BY i.severity DESC, ma.nom, i.id");
    // Case and accents folded on both sides, as every product search; the text otherwise literal.
    const QString needle = product_search::fold(search.trimmed());
    QList<QVariantMap> out;
    for (const Row& r : db.fetchall(sql, params)) {
        // Positions 2 and 4 are a_nom and b_nom in the SELECT above; a column inserted before them
        // would shift the search to other data. A rule stays if either name contains the text.
        if (!needle.isEmpty() && !product_search::fold(r.value(2).toString()).contains(needle) &&
            !product_search::fold(r.value(4).toString()).contains(needle))
            continue;
        // Turned into a map because the model and the summary read values by column alias.
        out.append(r.toMap());
    }
    return out;
}

QString summary_text(const QList<QVariantMap>& rows)
{
    QStringList counts;
    // Goes through the known severities, not the rows, so a severity without rules still shows 0.
    // With two Mineure rules and one Sévère, the total is 3 and the other two counts are 0. A row
    // with an unknown severity would count in the total only.
    for (const QString& sev : inter::SEVERITIES) {
        const auto n = std::count_if(rows.begin(), rows.end(), [&](const QVariantMap& r) {
            return r.value(QStringLiteral("severity")).toString() == sev;
        });
        counts << sev + QStringLiteral(": ") + QString::number(n);
    }
    return QString::number(rows.size()) + _(" interaction(s) — ") + counts.join(QStringLiteral("  ·  "));
}

qint64 save(Database& db,
            const QVariant& user_id,
            const QVariant& rule_id,
            qint64 med_a_id,
            qint64 med_b_id,
            const QString& severity,
            const QString& description)
{
    // Checked before the transaction opens, so a refused user causes no write at all.
    roles::require_admin(db, user_id);
    // Medicines 12 and 5 are passed on as (5, 12), whichever picker held which. std::minmax
    // returns references, here to the two parameters, which live as long as a and b; with
    // temporaries they would dangle.
    const auto [a, b] = std::minmax(med_a_id, med_b_id);
    Transaction tx(db);
    qint64 id = 0;
    if (rule_id.isNull()) {
        id = inter::add_rule(db, user_id, a, b, severity, description);
        // The journal names the pair and the severity, for example "(5,12) | Sévère".
        db.log(user_id, QStringLiteral("INTERACTION_NEW"),
               QStringLiteral("(") + QString::number(a) + u',' + QString::number(b) + QStringLiteral(") | ") +
                   severity);
    } else {
        id = rule_id.toLongLong();
        // The pair is passed again, so an edit can change the medicines as well as the severity
        // and the text. The journal entry then holds only the rule number and the severity.
        inter::update_rule(db, user_id, id, a, b, severity, description);
        db.log(user_id, QStringLiteral("INTERACTION_UPD"),
               QStringLiteral("#") + QString::number(id) + QStringLiteral(" | ") + severity);
    }
    // Reached only if both the rule and its journal entry were written; an exception from either
    // leaves before this point.
    tx.commit();
    return id;
}

bool remove(Database& db, const QVariant& user_id, qint64 rule_id)
{
    Transaction tx(db);
    roles::require_admin(db, user_id);
    // A row count of 0 means the rule was already gone. Returning here skips the journal, so no
    // deletion is recorded that did not happen.
    if (db.execute(QStringLiteral("DELETE FROM interactions WHERE id = ?"), {rule_id}).rowcount == 0)
        return false;
    db.log(user_id, QStringLiteral("INTERACTION_DEL"), QStringLiteral("#") + QString::number(rule_id));
    tx.commit();
    return true;
}

} // namespace interaction_admin

// ---------------------------------------------------------------------------------------------

namespace {

// Each column joins a heading to a function that picks its value from a row map. The keys must
// match the aliases in list_rules, since an unknown key gives an empty cell and no error. The
// parent owns the model.
RecordTableModel* make_rule_model(QObject* parent)
{
    using C = RecordTableModel::Column;
    return new RecordTableModel(
        {
            C{_("ID"), [](const QVariantMap& r) { return r.value(QStringLiteral("id")); }, {}},
            C{_("Médicament A"),
              [](const QVariantMap& r) { return r.value(QStringLiteral("a_nom")); },
              {},
              Qt::AlignLeft},
            C{_("Médicament B"),
              [](const QVariantMap& r) { return r.value(QStringLiteral("b_nom")); },
              {},
              Qt::AlignLeft},
            C{_("Sévérité"), [](const QVariantMap& r) { return r.value(QStringLiteral("severity")); },
              [](const QVariantMap& r) {
                  // The colour follows from the severity text, so it needs no column of its own in
                  // the query.
                  return inter::severity_color(r.value(QStringLiteral("severity")).toString(), config::colors());
              }},
            C{_("Description"),
              [](const QVariantMap& r) -> QVariant {
                  const QString d = r.value(QStringLiteral("description")).toString();
                  // The list shows at most the first 80 characters; the dialog loads the full
                  // description from the database.
                  return d.isEmpty() ? QStringLiteral("—") : d.left(80);
              },
              {},
              Qt::AlignLeft},
        },
        parent);
}

} // namespace

InteractionsPage::InteractionsPage(const PageContext& ctx, QWidget* parent)
    : RecordListPage(ctx, _("Interactions Médicamenteuses"), _("🔍 Filtrer par médicament…"),
                     parent)
{
    // Left untranslated because list_rules compares the box's text with this literal. The
    // severities are also added as stored, since the same text goes into the SQL filter.
    filter_box()->addItem(QStringLiteral("Toutes"));
    filter_box()->addItems(inter::SEVERITIES);
    connect(add_button(_("➕ Nouvelle Interaction"), QStringLiteral("primary")), &QPushButton::clicked,
            this, &InteractionsPage::new_rule);
    connect(add_button(_("✏️ Modifier"), QStringLiteral("accent")), &QPushButton::clicked, this,
            &InteractionsPage::edit_selected);
    connect(add_button(_("🗑️ Supprimer"), QStringLiteral("danger")), &QPushButton::clicked, this,
            &InteractionsPage::delete_selected);
    // Both product names get room to be read; the description takes the rest.
    set_model(make_rule_model(this), {50, 300, 300, 130});
    connect(table(), &QTableView::doubleClicked, this, &InteractionsPage::edit_selected);
    // Comes last because load_rows reads the filter box and the rows need the model set above.
    refresh();
}

QList<QVariantMap> InteractionsPage::load_rows()
{
    return interaction_admin::list_rules(db(), search_field()->text(), filter_box()->currentText());
}

QString InteractionsPage::summary(const QList<QVariantMap>& rows) const { return interaction_admin::summary_text(rows); }

void InteractionsPage::new_rule()
{
    // exec() blocks until the dialog closes, so it can live on the stack and be read afterwards.
    // Cancelling leaves the list as it is.
    InteractionDialog dlg(db(), user(), QVariant(), this);
    if (dlg.exec() == QDialog::Accepted)
        refresh();
}

void InteractionsPage::edit_selected()
{
    const auto id = selected_id(_("Sélectionnez une interaction."));
    if (!id)
        return;
    InteractionDialog dlg(db(), user(), *id, this);
    if (dlg.exec() == QDialog::Accepted)
        refresh();
}

void InteractionsPage::delete_selected()
{
    const auto id = selected_id(_("Sélectionnez une interaction."));
    if (!id)
        return;
    if (!prompter::question(this, _("Confirmer"),
                            _("Supprimer l'interaction #") + QString::number(*id) + QStringLiteral(" ?")))
        return;
    // The result of remove is ignored: a rule that was already gone is treated like one just
    // deleted.
    run_and_refresh([&] { interaction_admin::remove(db(), user_id(), *id); });
}

// ---------------------------------------------------------------------------------------------

InteractionDialog::InteractionDialog(Database& db, const QVariantMap& user, const QVariant& iid, QWidget* parent)
    : QDialog(parent), m_db(db), m_user(user), m_iid(iid)
{
    setWindowTitle(iid.isNull() ? _("Nouvelle Interaction")
                                : QStringLiteral("Interaction médicamenteuse"));
    setMinimumSize(680, 540);
    auto* layout = new QVBoxLayout(this);

    const auto item_text = [](const QVariantMap& m) { return m.value(QStringLiteral("nom")).toString(); };
    // Builds the confirmation line for one picker, such as "✓ A = « Ibuprofène »". The inner
    // function keeps only the pointer to side, so callers must pass a string literal or text that
    // outlives the picker.
    const auto chosen = [](const char* side) {
        return [side](const QVariantMap& m) -> QString {
            return QStringLiteral("✓ ") + QString::fromLatin1(side) + QStringLiteral(" = « ") +
                   m.value(QStringLiteral("nom")).toString() + QStringLiteral(" »");
        };
    };
    m_a = new MedicamentPicker(db, _("Médicament A :"), _("Rechercher médicament A…"), 110,
                               item_text, chosen("A"), this);
    m_b = new MedicamentPicker(db, _("Médicament B :"), _("Rechercher médicament B…"), 110,
                               item_text, chosen("B"), this);
    layout->addWidget(m_a);
    layout->addWidget(m_b);

    auto* form = new QFormLayout;
    m_severity = new ModernComboBox(this);
    m_severity->addItems(inter::SEVERITIES);
    // The starting severity of a new rule; load replaces it when a stored rule is opened.
    m_severity->setCurrentText(QStringLiteral("Modérée"));
    m_description = new QTextEdit(this);
    // Pasted formatting is dropped on entry, in line with save, which stores plain text only.
    m_description->setAcceptRichText(false);
    m_description->setMaximumHeight(80);
    m_description->setPlaceholderText(_("Décrire le mécanisme et la conduite à tenir…"));
    form->addRow(_("Sévérité :"), m_severity);
    form->addRow(_("Description :"), m_description);
    layout->addLayout(form);

    auto* buttons = new QHBoxLayout;
    auto* ok = new StylishButton(_("Enregistrer"), config::color(QStringLiteral("primary")));
    auto* cancel = new StylishButton(QStringLiteral("Annuler"), config::color(QStringLiteral("text_light")));
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &InteractionDialog::save);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    // Must follow the creation of the widgets, because load writes into the pickers, the severity
    // box and the description.
    if (!m_iid.isNull())
        load(m_iid.toLongLong());
}

void InteractionDialog::load(qint64 iid)
{
    // Unlike list_rules, this uses left joins, so a rule with a missing medicine still opens.
    // Values are read by position because both names come back under the same column name, nom.
    const auto row = m_db.fetchone(QStringLiteral("SELECT i.med_a_id, ma.nom, i.med_b_id, mb.nom, i.severity, "
                                                  "i.description FROM interactions i "
                                                  "LEFT JOIN medicaments ma ON ma.id = i.med_a_id "
                                                  "LEFT JOIN medicaments mb ON mb.id = i.med_b_id WHERE i.id = ?"),
                                   {iid});
    if (!row) {
        prompter::warning(this, _("Interaction"), _("Cette interaction n'existe plus."));
        // With the id cleared, the dialog becomes one for a new rule: a later save inserts instead
        // of updating a row that no longer exists.
        m_iid = QVariant();
        setWindowTitle(_("Nouvelle Interaction"));
        return;
    }
    const auto fill = [](MedicamentPicker* p, const QVariant& id, const QVariant& nom) {
        // No name means the medicine row is missing. The picker then stays without a choice, and
        // save asks for one before it writes.
        if (nom.isNull())
            return;
        // Only the search text is cut to 20 characters; the choice keeps the full name and the id
        // that save uses.
        p->search_field()->setText(nom.toString().left(20));
        p->set_choice({{QStringLiteral("id"), id}, {QStringLiteral("nom"), nom}});
    };
    fill(m_a, row->value(0), row->value(1));
    fill(m_b, row->value(2), row->value(3));
    const QString sev = row->value(4).toString();
    // An empty or unknown stored severity is shown as Modérée, and saving the dialog then stores
    // that value.
    m_severity->setCurrentText(sev.isEmpty() || !inter::SEVERITIES.contains(sev) ? QStringLiteral("Modérée") : sev);
    m_description->setPlainText(row->value(5).toString());
}

void InteractionDialog::save()
{
    // Tested before the ids are compared, so that chosen_id is read only when both pickers hold a
    // choice.
    if (!m_a->has_choice() || !m_b->has_choice()) {
        prompter::warning(this, _("Sélection requise"),
                          _("Choisissez les deux médicaments dans les listes."));
        return;
    }
    if (m_a->chosen_id() == m_b->chosen_id()) {
        prompter::warning(this, _("Doublon"),
                          _("Les deux médicaments doivent être différents."));
        return;
    }
    try {
        interaction_admin::save(m_db, m_user.value(QStringLiteral("id")), m_iid, m_a->chosen_id(), m_b->chosen_id(),
                                m_severity->currentText(), m_description->toPlainText());
    } catch (const AppError& e) {
        // The duplicate is only a hint: every AppError, including a refused role, gets this
        // heading, and the real reason follows on the next line. The dialog stays open with its
        // input.
        prompter::critical(this, _("Erreur"),
                           _("Impossible d'enregistrer (doublon ?) :\n") + e.message());
        return;
    }
    accept();
}
