/*
 * Drives the promotion administration screen and its supporting functions against a fresh
 * database, most often seeded with five known promotions. Filtering, text formatting and
 * medicament search are checked directly through data tables; the page and the dialog are real
 * widgets, operated through their accessors and a few simulated clicks and keystrokes, then judged
 * by the resulting rows, journal entries and messages. init() pins the day on which the expected
 * statuses depend and empties the prompter, which records messages and supplies prepared answers.
 * Rows are listed newest first, so with all five shown row r holds promotion 5 - r.
 */
#include "core/dates.h"
#include "database/database.h"
#include "support/fixture.h"
#include "ui/pages/admin_common.h"
#include "ui/pages/promotions.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QListWidget>
#include <QTableView>
#include <QTimer>
#include <QtTest>

using namespace testsupport;

namespace {

// Today is 2026-03-15 in every case.
//  1 Doliprane   percent 12.5  no dates                 on   "Fin de série"  in force
//  2 Éfferalgan  fixed 40      ended 2026-03-14         on                   expired
//  3 Amoxicilline percent 13.5 2026-03-01..2026-03-31   off                  disabled
//  4 Doliprane   percent 20    from 2026-03-16          on                   not yet
//  5 Amoxicilline fixed 5      ended 2026-02-01         off                  expired and disabled
void seed(Database& db)
{
    // Insertion order fixes the medicament ids 1 to 3 that the promotions below refer to. One name
    // is stored in capitals with an accent, so searches must fold the stored text as well as the
    // typed one.
    const char* meds[][2] = {
        {"Doliprane 1000 mg B/8", "250"}, {"ÉFFERALGAN 500 mg B/16", "120"}, {"Amoxicilline 1 g sachets B/12", "300"}};
    for (const auto& m : meds)
        db.execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, prix_vente, date_expiration) "
                                  "VALUES (?, 10, ?, '2027-01-01')"),
                   {QString::fromUtf8(m[0]), QString::fromLatin1(m[1]).toDouble()});
    // Fields are medicament id, kind, value, start, end, actif and remarks. The first remark is
    // longer than 50 characters, and pageShowsRows() relies on that to see it cut to 50.
    const QString promos[] = {
        QStringLiteral("1|percent|12.5|||1|Fin de série pour ce conditionnement, remise accordée jusqu'à épuisement"),
        QStringLiteral("2|fixed|40||2026-03-14|1|"),
        QStringLiteral("3|percent|13.5|2026-03-01|2026-03-31|0|"),
        QStringLiteral("1|percent|20|2026-03-16||1|"),
        QStringLiteral("3|fixed|5||2026-02-01|0|"),
    };
    for (const QString& p : promos) {
        // split() keeps empty fields, so each entry has seven even when it ends in "|"; opt() then
        // turns an empty date or remark into NULL.
        const QStringList f = p.split(u'|');
        const auto opt = [](const QString& s) { return s.isEmpty() ? QVariant() : QVariant(s); };
        db.execute(QStringLiteral("INSERT INTO promotions (medicament_id, kind, value, date_debut, date_fin, actif, "
                                  "remarques) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                   {f[0].toInt(), f[1], f[2].toDouble(), opt(f[3]), opt(f[4]), f[5].toInt(), opt(f[6])});
    }
}

void click_item(QListWidget* list, int row)
{
    // The click goes to the viewport because visualItemRect() is in its coordinates; the list must
    // be laid out by then, so callers show the dialog first. A failed QVERIFY leaves only this
    // helper, not the calling test.
    QListWidgetItem* item = list->item(row);
    QVERIFY(item);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
}

void select_row(QTableView* table, int row)
{
    // ClearAndSelect with Rows replaces any earlier selection by the whole row, and works without
    // the page being shown.
    table->selectionModel()->select(table->model()->index(row, 0),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

} // namespace

class TestPromotionsPage : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // The override and the prompter outlive a single test, so both are set again for each data
        // row; without clear(), messages from an earlier run would upset the counts of shown
        // prompts.
        dates::set_local_today_override(QDate(2026, 3, 15));
        prompter::set_non_interactive(true);
        prompter::clear();
    }
    void cleanup() { dates::set_local_today_override(QDate()); }

    void listFilters_data();
    void listFilters();
    void discountText_data();
    void discountText();
    void floatText_data();
    void floatText();
    void findMedicaments_data();
    void findMedicaments();
    void pageShowsRows();
    void pageNeedsASelection();
    void pageTogglesAndDeletes();
    void pageEditOpensTheStoredPromotion();
    void dialogRefuses_data();
    void dialogRefuses();
    void dialogSavesNew();
    void dialogEditsStored();
};

void TestPromotionsPage::listFilters_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("search");
    QTest::addColumn<QString>("ids");
    QTest::addColumn<QString>("summary");

    // The second number of the summary counts the actif flag, not promotions in force: 1, 2 and 4
    // are switched on, although 2 ended on 14 March and 4 starts on the 16th. The filter "Actives"
    // also looks at the dates and so keeps only 1.
    QTest::newRow("all, newest first") << "Toutes"
                                       << ""
                                       << "5,4,3,2,1"
                                       << "5 promo(s) — 3 active(s)";
    QTest::newRow("in force today") << "Actives"
                                    << ""
                                    << "1"
                                    << "1 promo(s) — 1 active(s)";
    // Expiry depends on the end date and not on actif, so 5 appears here although it is switched
    // off, and again under the disabled ones.
    QTest::newRow("expired whatever actif") << "Expirées"
                                            << ""
                                            << "5,2"
                                            << "2 promo(s) — 1 active(s)";
    QTest::newRow("disabled") << "Désactivées"
                              << ""
                              << "5,3"
                              << "2 promo(s) — 0 active(s)";
    // Blanks around the search are dropped, and accents and case are folded on both sides.
    QTest::newRow("name, accents and case") << "Toutes"
                                            << "  éfferalgan "
                                            << "2"
                                            << "1 promo(s) — 1 active(s)";
    QTest::newRow("name without its accent") << "Toutes"
                                             << "efferalgan"
                                             << "2"
                                             << "1 promo(s) — 1 active(s)";
    QTest::newRow("remarks without accents, upper case") << "Toutes"
                                                         << "EPUISEMENT"
                                                         << "1"
                                                         << "1 promo(s) — 1 active(s)";
    QTest::newRow("remarks") << "Toutes"
                             << "SÉRIE"
                             << "1"
                             << "1 promo(s) — 1 active(s)";
    QTest::newRow("search and filter") << "Désactivées"
                                       << "amox"
                                       << "5,3"
                                       << "2 promo(s) — 0 active(s)";
    QTest::newRow("search within active") << "Actives"
                                          << "amox"
                                          << ""
                                          << "0 promo(s) — 0 active(s)";
    // Used as an SQL LIKE pattern, % would match all five.
    QTest::newRow("wildcard is a plain character") << "Toutes"
                                                   << "%"
                                                   << ""
                                                   << "0 promo(s) — 0 active(s)";
}

void TestPromotionsPage::listFilters()
{
    QFETCH(QString, filter);
    QFETCH(QString, search);
    TempHome home;
    auto db = fresh_database(home);
    seed(*db);
    const auto rows = promo_admin::list_promotions(*db, search, filter);
    // The ids are compared in list order, so this checks the sorting as well as the filter.
    QTEST(ids(rows), "ids");
    QTEST(promo_admin::summary_text(rows), "summary");
}

void TestPromotionsPage::discountText_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    // Percentages are shown without decimals, ties going to the even digit: 12.5 gives 12, 13.5
    // gives 14 and 0.5 gives 0. This is not the rule for prices, where halves go away from zero.
    QTest::newRow("12.5 % halves to even, down") << "percent" << 12.5 << "-12%";
    QTest::newRow("13.5 % halves to even, up") << "percent" << 13.5 << "-14%";
    QTest::newRow("0.5 %") << "percent" << 0.5 << "-0%";
    QTest::newRow("12.6 %") << "percent" << 12.6 << "-13%";
    QTest::newRow("whole") << "percent" << 10.0 << "-10%";
    QTest::newRow("fixed") << "fixed" << 40.0 << "-40.00 DA";
    QTest::newRow("fixed with centimes") << "fixed" << 2.5 << "-2.50 DA";
    QTest::newRow("other kind shown as fixed") << "remise" << 3.0 << "-3.00 DA";
}

void TestPromotionsPage::discountText()
{
    QFETCH(QString, kind);
    QFETCH(double, value);
    QTEST(promo_admin::discount_text(kind, value), "text");
}

void TestPromotionsPage::floatText_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    // A whole number keeps its ".0", other values show just the digits they need, and 999999 is
    // written without an exponent. The journal line checked in dialogSavesNew() has the same form,
    // "percent 10.0".
    QTest::newRow("whole") << 10.0 << "10.0";
    QTest::newRow("half") << 12.5 << "12.5";
    QTest::newRow("tenth") << 0.1 << "0.1";
    QTest::newRow("largest") << 999999.0 << "999999.0";
    QTest::newRow("centimes") << 33.33 << "33.33";
}

void TestPromotionsPage::floatText()
{
    QFETCH(double, value);
    QTEST(promo_admin::float_text(value), "text");
}

void TestPromotionsPage::findMedicaments_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("first");

    // 45 products "Produit 01".."Produit 45", plus "Éfferalgan", "ibuprofène 50%", "Ibuprofene 500"
    // and "💊 Vitamine C" (a character outside the BMP).
    QTest::newRow("empty: 40 by name") << "" << 40 << "Ibuprofene 500";
    QTest::newRow("blank only") << "   " << 40 << "Ibuprofene 500";
    QTest::newRow("capped at 40") << "produit" << 40 << "Produit 01";
    QTest::newRow("narrowed") << "duit 4" << 6 << "Produit 40";
    QTest::newRow("accented capital") << "éff" << 1 << "Éfferalgan 500 mg";
    QTest::newRow("accent folded") << "eff" << 1 << "Éfferalgan 500 mg";
    QTest::newRow("case and accent folded") << "IBUPROFÈNE" << 2 << "Ibuprofene 500";
    // The emoji takes two UTF-16 units, so code that counts or cuts by unit could split it.
    QTest::newRow("outside the BMP is one character") << "💊 v" << 1 << "💊 Vitamine C";
    // As a LIKE wildcard, 50% would also find the names with 500, and the _ in the next row would
    // match any character.
    QTest::newRow("percent sign literal") << "50%" << 1 << "ibuprofène 50%";
    QTest::newRow("underscore literal") << "_" << 0 << "";
}

void TestPromotionsPage::findMedicaments()
{
    QFETCH(QString, text);
    QFETCH(int, count);
    QFETCH(QString, first);
    TempHome home;
    auto db = fresh_database(home);
    // Inserted from 45 down to 1, so insertion order can't pass for name order; the two-digit
    // padding makes 01 to 09 sort before 10.
    for (int i = 45; i >= 1; --i)
        db->execute(
            QStringLiteral("INSERT INTO medicaments (nom, prix_vente, date_expiration) VALUES (?, 1, '2027-01-01')"),
            {QStringLiteral("Produit %1").arg(i, 2, 10, QLatin1Char('0'))});
    for (const char* n : {"Éfferalgan 500 mg", "ibuprofène 50%", "Ibuprofene 500", "💊 Vitamine C"})
        db->execute(
            QStringLiteral("INSERT INTO medicaments (nom, prix_vente, date_expiration) VALUES (?, 1, '2027-01-01')"),
            {QString::fromUtf8(n)});
    const auto found = find_medicaments(*db, text);
    QCOMPARE(found.size(), count);
    if (count > 0)
        QCOMPARE(found.first().value(QStringLiteral("nom")).toString(), first);
    // Each name must be no greater than the next by character code; lists of zero or one entry
    // skip the loop.
    for (qsizetype i = 1; i < found.size(); ++i)
        QVERIFY(found.at(i - 1).value(QStringLiteral("nom")).toString() <=
                found.at(i).value(QStringLiteral("nom")).toString());
}

void TestPromotionsPage::pageShowsRows()
{
    TempHome home;
    auto db = fresh_database(home);
    seed(*db);
    PromotionsPage page(PageContext{db.get(), nullptr, admin_user(*db)});
    // Watches the model for as long as the tester lives and reports inconsistent signals or
    // indexes as test failures, so the filter changes further down are checked too.
    QAbstractItemModelTester tester(page.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QAbstractItemModel* m = page.table()->model();
    QCOMPARE(m->rowCount(), 5);
    QCOMPARE(m->columnCount(), 7);
    const QStringList headers = {"ID", "Médicament", "Remise", "Du", "Au", "Actif", "Remarques"};
    for (int c = 0; c < headers.size(); ++c)
        QCOMPARE(m->headerData(c, Qt::Horizontal).toString(), headers.at(c));
    const auto cell = [&](int r, int c) { return m->index(r, c).data().toString(); };
    const auto fg = [&](int r, int c) { return m->index(r, c).data(Qt::ForegroundRole).value<QColor>().name(); };
    // Row 4 is promotion 1 (on), row 2 is promotion 3 (off).
    QCOMPARE(cell(4, 2), QStringLiteral("-12%"));
    QCOMPARE(fg(4, 2), config::color(QStringLiteral("primary")));
    QCOMPARE(cell(2, 2), QStringLiteral("-14%"));
    QCOMPARE(fg(2, 2), config::color(QStringLiteral("text_light")));
    QCOMPARE(cell(4, 5), QStringLiteral("✓"));
    QCOMPARE(fg(4, 5), config::color(QStringLiteral("primary")));
    QCOMPARE(cell(2, 5), QStringLiteral("✗"));
    QCOMPARE(fg(2, 5), config::color(QStringLiteral("danger")));
    QCOMPARE(cell(4, 3), QStringLiteral("—"));
    QCOMPARE(cell(2, 3), QStringLiteral("2026-03-01"));
    QCOMPARE(cell(4, 6).size(), 50);
    QCOMPARE(cell(3, 2), QStringLiteral("-40.00 DA"));
    QCOMPARE(page.summary_label()->text(), QStringLiteral("5 promo(s) — 3 active(s)"));

    // Filter and search act at once and combine: of the two expired promotions only number 2 is
    // for ÉFFERALGAN. m is read again after each change, so a refresh must not replace the table's
    // model.
    page.filter_box()->setCurrentText(QStringLiteral("Expirées"));
    QCOMPARE(m->rowCount(), 2);
    page.search_field()->setText(QStringLiteral("éffer"));
    QCOMPARE(m->rowCount(), 1);
    QCOMPARE(page.summary_label()->text(), QStringLiteral("1 promo(s) — 1 active(s)"));
}

void TestPromotionsPage::pageNeedsASelection()
{
    TempHome home;
    auto db = fresh_database(home);
    seed(*db);
    PromotionsPage page(PageContext{db.get(), nullptr, admin_user(*db)});
    // With no row selected each action stops at one message; the count of journal entries at the
    // end confirms that none of them was logged.
    page.toggle_selected();
    page.edit_selected();
    page.delete_selected();
    QCOMPARE(prompter::shown().size(), 3);
    for (const auto& s : prompter::shown()) {
        QCOMPARE(s.title, QStringLiteral("Sélection"));
        QCOMPARE(s.text, QStringLiteral("Sélectionnez une promo."));
    }
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM activity_log WHERE action LIKE 'PROMO%'")).toInt(), 0);
}

void TestPromotionsPage::pageTogglesAndDeletes()
{
    TempHome home;
    auto db = fresh_database(home);
    seed(*db);
    PromotionsPage page(PageContext{db.get(), nullptr, admin_user(*db)});
    select_row(page.table(), 2); // promotion 3, off
    // Toggling refreshes the summary, yet has to keep the table's selection: the second call below
    // acts on promotion 3 without selecting it again.
    page.toggle_selected();
    QCOMPARE(db->scalar(QStringLiteral("SELECT actif FROM promotions WHERE id = 3")).toInt(), 1);
    QCOMPARE(journal(*db, QStringLiteral("PROMO_TOGGLE")), QStringLiteral("#3"));
    QCOMPARE(page.summary_label()->text(), QStringLiteral("5 promo(s) — 4 active(s)"));
    page.toggle_selected(); // still selected: switched back off
    QCOMPARE(db->scalar(QStringLiteral("SELECT actif FROM promotions WHERE id = 3")).toInt(), 0);
    QCOMPARE(journal(*db, QStringLiteral("PROMO_TOGGLE")), QStringLiteral("#3;#3"));
    page.toggle_selected();

    select_row(page.table(), 0); // promotion 5
    // The answer must be set before the call, since delete_selected() asks and acts on the reply
    // within it. A refusal leaves both the rows and the journal as they were.
    prompter::set_next_answer(false);
    page.delete_selected();
    QCOMPARE(prompter::shown().last().title, QStringLiteral("Confirmer"));
    QCOMPARE(prompter::shown().last().text, QStringLiteral("Supprimer la promo #5 ?"));
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM promotions")).toInt(), 5);
    QVERIFY(journal(*db, QStringLiteral("PROMO_DEL")).isEmpty());

    select_row(page.table(), 0);
    prompter::set_next_answer(true);
    page.delete_selected();
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM promotions WHERE id = 5")).toInt(), 0);
    QCOMPARE(journal(*db, QStringLiteral("PROMO_DEL")), QStringLiteral("#5"));
    QCOMPARE(page.table()->model()->rowCount(), 4);
}

void TestPromotionsPage::pageEditOpensTheStoredPromotion()
{
    TempHome home;
    auto db = fresh_database(home);
    seed(*db);
    PromotionsPage page(PageContext{db.get(), nullptr, admin_user(*db)});
    page.show();
    QString title;
    double value = -1;
    // Editing opens a modal dialog that holds up the emit below until it closes. The timer
    // therefore has to be queued first; it fires inside the dialog's event loop, reads the fields
    // and rejects it. If no PromoDialog appears, the empty title and -1 make the comparisons fail.
    QTimer::singleShot(0, this, [&] {
        if (auto* dlg = qobject_cast<PromoDialog*>(QApplication::activeModalWidget())) {
            title = dlg->windowTitle();
            value = dlg->value_box()->value();
            dlg->reject();
        }
    });
    select_row(page.table(), 1); // promotion 4
    emit page.table()->doubleClicked(page.table()->model()->index(1, 1));
    QCOMPARE(title, QStringLiteral("Promotion"));
    QCOMPARE(value, 20.0);
}

void TestPromotionsPage::dialogRefuses_data()
{
    QTest::addColumn<bool>("pick");
    QTest::addColumn<int>("kind");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    // kind is an index in the type box, 0 being percent. The 150 must get through the value box
    // itself for save() to be what refuses it.
    QTest::newRow("no medicament") << false << 0 << 10.0 << "Médicament requis"
                                   << "Sélectionnez un médicament.";
    QTest::newRow("zero value") << true << 1 << 0.0 << "Valeur invalide"
                                << "Saisissez une valeur > 0.";
    QTest::newRow("percent above 100") << true << 0 << 150.0 << "Valeur invalide"
                                       << "Le pourcentage ne peut pas dépasser 100.";
}

void TestPromotionsPage::dialogRefuses()
{
    QFETCH(bool, pick);
    QFETCH(int, kind);
    QFETCH(double, value);
    TempHome home;
    auto db = fresh_database(home);
    seed(*db);
    PromoDialog dlg(*db, admin_user(*db));
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    if (pick)
        click_item(dlg.picker()->list(), 0);
    dlg.kind_box()->setCurrentIndex(kind);
    dlg.value_box()->setValue(value);
    dlg.save();
    QCOMPARE(prompter::shown().size(), 1);
    QTEST(prompter::shown().first().title, "title");
    QTEST(prompter::shown().first().text, "text");
    // A new QDialog already has the result Rejected, so this only shows that it was not accepted;
    // the visibility check proves that it stayed open.
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QVERIFY(dlg.isVisible());
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM promotions")).toInt(), 5);
}

void TestPromotionsPage::dialogSavesNew()
{
    TempHome home;
    auto db = fresh_database(home);
    seed(*db);
    // The markup in the name shows whether the labels treat it as plain text. This becomes
    // medicament 4, after the three seeded ones.
    db->execute(QStringLiteral("INSERT INTO medicaments (nom, prix_vente, date_expiration) "
                               "VALUES ('<b>Gras</b> sirop', 99.5, '2027-01-01')"));
    const QVariantMap user = admin_user(*db);
    PromoDialog dlg(*db, user);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Nouvelle Promotion"));
    // The start date is off by default, though its editor already holds the pinned today; saving
    // with the box unchecked must store NULL and not that date.
    QVERIFY(!dlg.start_check()->isChecked());
    QVERIFY(!dlg.start_date()->isEnabled());
    QCOMPARE(dlg.start_date()->date(), QDate(2026, 3, 15));
    QVERIFY(dlg.active_check()->isChecked());

    QTest::keyClicks(dlg.picker()->search_field(), QStringLiteral("gras"));
    QCOMPARE(dlg.picker()->list()->count(), 1);
    QCOMPARE(dlg.picker()->list()->item(0)->text(), QStringLiteral("<b>Gras</b> sirop  —  99.50 DA"));
    click_item(dlg.picker()->list(), 0);
    QCOMPARE(dlg.picker()->chosen_label()->text(), QStringLiteral("✓ « <b>Gras</b> sirop » — prix actuel 99.50 DA"));
    QCOMPARE(dlg.picker()->chosen_label()->textFormat(), Qt::PlainText);

    dlg.kind_box()->setCurrentIndex(0);
    dlg.value_box()->setValue(10);
    dlg.end_check()->setChecked(true);
    QVERIFY(dlg.end_date()->isEnabled());
    dlg.end_date()->setDate(QDate(2026, 3, 31));
    dlg.active_check()->setChecked(false);
    dlg.remarks_field()->setText(QStringLiteral("  fin de stock  "));
    dlg.save();
    QVERIFY(prompter::shown().isEmpty());
    QCOMPARE(dlg.result(), int(QDialog::Accepted));

    // Columns are read by position below, so the order of this SELECT matters. The highest id is
    // the row just saved.
    const auto row = db->fetchone(QStringLiteral("SELECT medicament_id, kind, value, date_debut, date_fin, actif, "
                                                 "remarques, created_by FROM promotions ORDER BY id DESC LIMIT 1"));
    QVERIFY(row);
    QCOMPARE(row->value(0).toInt(), 4);
    QCOMPARE(row->value(1).toString(), QStringLiteral("percent"));
    QCOMPARE(row->value(2).toDouble(), 10.0);
    QVERIFY(row->value(3).isNull());
    QCOMPARE(row->value(4).toString(), QStringLiteral("2026-03-31"));
    QCOMPARE(row->value(5).toInt(), 0);
    QCOMPARE(row->value(6).toString(), QStringLiteral("fin de stock"));
    QCOMPARE(row->value(7), user.value(QStringLiteral("id")));
    QCOMPARE(journal(*db, QStringLiteral("PROMO_NEW")), QStringLiteral("med=4 | percent 10.0"));
}

void TestPromotionsPage::dialogEditsStored()
{
    TempHome home;
    auto db = fresh_database(home);
    seed(*db);
    // Passing an id opens the stored promotion, with its own title and the fields filled from the
    // row.
    PromoDialog dlg(*db, admin_user(*db), qint64(3));
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Promotion"));
    // The search box takes the first 20 characters of the name, while the label below shows it
    // whole.
    QCOMPARE(dlg.picker()->search_field()->text(), QStringLiteral("Amoxicilline 1 g sac"));
    QCOMPARE(dlg.picker()->search_field()->text().size(), 20);
    QCOMPARE(dlg.picker()->chosen_label()->text(),
             QStringLiteral("✓ « Amoxicilline 1 g sachets B/12 » — prix actuel 300.00 DA"));
    QCOMPARE(dlg.kind_box()->currentData().toString(), QStringLiteral("percent"));
    QCOMPARE(dlg.value_box()->value(), 13.5);
    QVERIFY(dlg.start_check()->isChecked());
    QVERIFY(dlg.start_date()->isEnabled());
    QCOMPARE(dlg.start_date()->date(), QDate(2026, 3, 1));
    QCOMPARE(dlg.end_date()->date(), QDate(2026, 3, 31));
    QVERIFY(!dlg.active_check()->isChecked());

    dlg.value_box()->setValue(15);
    // Unchecking the box clears the stored start date, while the end date, left alone, must
    // survive.
    dlg.start_check()->setChecked(false);
    dlg.active_check()->setChecked(true);
    dlg.save();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    // In SQLite a NULL makes a whole || chain NULL, hence COALESCE for the start date. The "15.0"
    // shows that value is kept as a real number, and the final 3 that the medicament is unchanged.
    QCOMPARE(db->scalar(QStringLiteral("SELECT value || '|' || COALESCE(date_debut, 'NULL') || '|' || date_fin || '|' "
                                       "|| actif || '|' || medicament_id FROM promotions WHERE id = 3"))
                 .toString(),
             QStringLiteral("15.0|NULL|2026-03-31|1|3"));
    QCOMPARE(journal(*db, QStringLiteral("PROMO_UPD")), QStringLiteral("#3"));
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM promotions")).toInt(), 5);
}

QTEST_MAIN(TestPromotionsPage)
#include "test_promotions_page.moc"
