/*
 * Drives the interaction rules list, the page showing it and the dialog that adds or edits a rule,
 * against a database built afresh for each test. A test seeds medicaments and, where it needs
 * them, rules, then acts through the widgets and reads the outcome from the widgets, from the
 * tables by SQL and from the messages the prompter recorded. That prompter is shared between
 * tests, so init() resets it before each run. Row numbers rely on the seeded rules and the list's
 * sort order: unfiltered, rows 0 to 4 hold rules 5, 1, 2, 4 and 3.
 */
#include "config.h"
#include "database/database.h"
#include "services/interactions.h"
#include "support/fixture.h"
#include "ui/pages/admin_common.h"
#include "ui/pages/interactions.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QAbstractItemModelTester>
#include <QListWidget>
#include <QTableView>
#include <QTextEdit>
#include <QtTest>

using namespace testsupport;

namespace {

// Medicaments 1..12 named "Med 01".."Med 12", with a few real names.
void seed_medicaments(Database& db)
{
    // Ids absent from this table fall back to a name padded to two digits, so 7 becomes "Med 07".
    // The padding lets a search such as "Med 07" or "Med 12" single out one product.
    const QHash<int, QString> names = {{1, QStringLiteral("Warfarine 5 mg")},
                                       {2, QStringLiteral("Aspirine 100 mg")},
                                       {3, QStringLiteral("Ibuprofène 400 mg")},
                                       {4, QStringLiteral("Clarithromycine 500 mg")},
                                       {5, QStringLiteral("Simvastatine 20 mg")}};
    for (int i = 1; i <= 12; ++i)
        db.execute(QStringLiteral("INSERT INTO medicaments (id, nom, prix_vente, date_expiration) "
                                  "VALUES (?, ?, 100, '2027-01-01')"),
                   {i, names.value(i, QStringLiteral("Med %1").arg(i, 2, 10, QLatin1Char('0')))});
}

//  #1 (1,2) Sévère   #2 (1,3) Modérée   #3 (4,5) Contre-indiquée   #4 (2,3) Mineure   #5 (3,4) Sévère, no description
void seed_rules(Database& db)
{
    // The tests name rules by id, and those ids follow the order of this array in a fresh
    // database. Inserting an entry in the middle would shift the ids expected further down. The
    // first description has 83 characters on purpose: it must exceed the 80 that the page
    // displays.
    const QString rules[] = {
        QStringLiteral(
            "1,2,Sévère,Risque hémorragique majoré par l'association de deux antithrombotiques à surveiller"),
        QStringLiteral("1,3,Modérée,Surveiller l'INR"),
        QStringLiteral("4,5,Contre-indiquée,Rhabdomyolyse"),
        QStringLiteral("2,3,Mineure,Effet antiagrégant diminué"),
        QStringLiteral("3,4,Sévère,"),
    };
    for (const QString& r : rules) {
        // The split keeps empty parts, so the trailing comma of "3,4,Sévère," still yields a
        // fourth field, an empty one. Without that comma f[3] would be out of range, and a comma
        // inside a description would cut it short.
        const QStringList f = r.split(u',');
        interactions::add_rule(db, admin_user(db).value(QStringLiteral("id")), f[0].toLongLong(), f[1].toLongLong(),
                               f[2], f[3]);
    }
}

// Types into the picker's search field and clicks the first entry.
void choose(MedicamentPicker* picker, const QString& search)
{
    // Typed keys are added to what the field holds, and an edited rule starts with a name already
    // filled in, so the old text has to go first.
    picker->search_field()->clear();
    QTest::keyClicks(picker->search_field(), search);
    QListWidget* list = picker->list();
    // Inside a helper a failed QVERIFY records the failure but returns only from the helper; the
    // calling test goes on.
    QVERIFY(list->count() > 0);
    // Mouse events of an item view go to its viewport, and visualItemRect() uses the viewport's
    // coordinates. The callers first wait for the dialog to be exposed, so that the list is laid
    // out when it is clicked.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
}

// Replaces the selection with one whole row. Rows count in display order, not by rule id.
void select_row(QTableView* table, int row)
{
    table->selectionModel()->select(table->model()->index(row, 0),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

} // namespace

// Qt Test runs the private slots as tests; a slot ending in _data supplies the rows for the slot
// of the same name, which then runs once per row.
class TestInteractionsPage : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function and before each data row. Clearing the record
    // here is what lets the tests count messages from zero.
    void init()
    {
        prompter::set_non_interactive(true);
        prompter::clear();
    }
    void listAndSummary_data();
    void listAndSummary();
    void pageShowsRules();
    void pageDeletes();
    void dialogStoresSmallestIdFirstAndRefusesDuplicates();
    void dialogRefuses_data();
    void dialogRefuses();
    void dialogEditsStored();
};

// The expected ids are listed in display order. Rules 5 and 1 are both "Sévère", and 5 comes first
// because its A is Ibuprofène, which sorts before Warfarine. The counts in the summary follow the
// order of gravity instead, and a severity without rules still appears with 0.
void TestInteractionsPage::listAndSummary_data()
{
    QTest::addColumn<QString>("search");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("ids");
    QTest::addColumn<QString>("summary");

    // Severity text descending puts "Contre-indiquée" after "Mineure"; ties by the name of A.
    QTest::newRow("all") << ""
                         << "Toutes"
                         << "5,1,2,4,3"
                         << "5 interaction(s) — Mineure: 1  ·  Modérée: 1  ·  Sévère: 2  ·  Contre-indiquée: 1";
    QTest::newRow("severity filter")
        << ""
        << "Sévère"
        << "5,1"
        << "2 interaction(s) — Mineure: 0  ·  Modérée: 0  ·  Sévère: 2  ·  Contre-indiquée: 0";
    // Both conditions must hold: Warfarine is in rules 1 and 2, but only rule 1 is "Sévère". The
    // summary counts the rows left after both, not the whole table.
    QTest::newRow("filter and name narrow the counts")
        << "WARFA"
        << "Sévère"
        << "1"
        << "1 interaction(s) — Mineure: 0  ·  Modérée: 0  ·  Sévère: 1  ·  Contre-indiquée: 0";
    // Ibuprofène is A in rule 5 and B in rules 2 and 4, so a search on one side alone would lose
    // rows. The blanks around the text must not prevent a match.
    QTest::newRow("name on either side, accents") << " ibuprofène "
                                                  << "Toutes"
                                                  << "5,2,4"
                                                  << "3 interaction(s) — Mineure: 1  ·  Modérée: 1  ·  Sévère: 1  ·  "
                                                     "Contre-indiquée: 0";
    QTest::newRow("name without its accent, upper case")
        << "IBUPROFENE"
        << "Toutes"
        << "5,2,4"
        << "3 interaction(s) — Mineure: 1  ·  Modérée: 1  ·  Sévère: 1  ·  Contre-indiquée: 0";
    QTest::newRow("nothing") << "paracétamol"
                             << "Toutes"
                             << ""
                             << "0 interaction(s) — Mineure: 0  ·  Modérée: 0  ·  Sévère: 0  ·  Contre-indiquée: 0";
}

// Checks the query and the summary without any widget. The summary is computed from the returned
// rows, so a wrong row set makes both comparisons suspect.
void TestInteractionsPage::listAndSummary()
{
    QFETCH(QString, search);
    QFETCH(QString, filter);
    TempHome home;
    auto db = fresh_database(home);
    seed_medicaments(*db);
    seed_rules(*db);
    const auto rows = interaction_admin::list_rules(*db, search, filter);
    // QTEST compares with the named column of the current data row, which is why "ids" and
    // "summary" are not fetched above.
    QTEST(ids(rows), "ids");
    QTEST(interaction_admin::summary_text(rows), "summary");
}

void TestInteractionsPage::pageShowsRules()
{
    TempHome home;
    auto db = fresh_database(home);
    seed_medicaments(*db);
    seed_rules(*db);
    // The page receives a plain pointer to the database. Locals are destroyed in reverse order, so
    // the page goes before the database that db owns.
    InteractionsPage page(PageContext{db.get(), nullptr, admin_user(*db)});
    // The tester stays attached to the model for the rest of the test and reports inconsistent
    // signals or indexes as test failures, including during the filtering and refreshing below.
    QAbstractItemModelTester tester(page.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QAbstractItemModel* m = page.table()->model();
    QCOMPARE(m->rowCount(), 5);
    const QStringList headers = {"ID", "Médicament A", "Médicament B", "Sévérité", "Description"};
    for (int c = 0; c < headers.size(); ++c)
        QCOMPARE(m->headerData(c, Qt::Horizontal).toString(), headers.at(c));
    const auto cell = [&](int r, int c) { return m->index(r, c).data().toString(); };
    QCOMPARE(cell(0, 4), QStringLiteral("—")); // rule 5 has no description
    // Row 1 is rule 1, whose 83 characters are shown as 80.
    QCOMPARE(cell(1, 4).size(), 80);
    QCOMPARE(cell(1, 1), QStringLiteral("Warfarine 5 mg"));
    QCOMPARE(cell(1, 2), QStringLiteral("Aspirine 100 mg"));
    // Row 4 is rule 3, "Contre-indiquée"; row 3 is rule 4, "Mineure". One colour is checked as a
    // fixed value, the other against the shared severity_color(), so the page and that function
    // have to agree.
    QCOMPARE(m->index(4, 3).data(Qt::ForegroundRole).value<QColor>().name(), QStringLiteral("#7d0a0a"));
    QCOMPARE(m->index(3, 3).data(Qt::ForegroundRole).value<QColor>().name(),
             interactions::severity_color(QStringLiteral("Mineure"), config::colors()));

    // Nothing calls refresh() here: changing the filter or the search text has to update the table
    // by itself.
    page.filter_box()->setCurrentText(QStringLiteral("Sévère"));
    QCOMPARE(m->rowCount(), 2);
    page.search_field()->setText(QStringLiteral("warf"));
    QCOMPARE(m->rowCount(), 1);
    QCOMPARE(page.summary_label()->text(),
             QStringLiteral("1 interaction(s) — Mineure: 0  ·  Modérée: 0  ·  Sévère: 1  ·  Contre-indiquée: 0"));

    // A deleted product takes its rules off the list.
    page.filter_box()->setCurrentText(QStringLiteral("Toutes"));
    // The filter and the search were both narrowed above; both are reset so that the next check
    // sees the full list.
    page.search_field()->clear();
    db->execute(QStringLiteral("DELETE FROM medicaments WHERE id = 3"));
    // The product was removed by plain SQL, behind the page's back, so the page has to be told to
    // read again. Product 3 takes part in rules 2, 4 and 5, which leaves 1 and 3.
    page.refresh();
    QCOMPARE(ids(page.model()->rows()), QStringLiteral("1,3"));
}

void TestInteractionsPage::pageDeletes()
{
    TempHome home;
    auto db = fresh_database(home);
    seed_medicaments(*db);
    seed_rules(*db);
    InteractionsPage page(PageContext{db.get(), nullptr, admin_user(*db)});
    // With no row selected, deleting and editing each have to stop at a message, hence two
    // identical entries in the record.
    page.delete_selected();
    page.edit_selected();
    QCOMPARE(prompter::shown().size(), 2);
    for (const auto& s : prompter::shown()) {
        QCOMPARE(s.title, QStringLiteral("Sélection"));
        QCOMPARE(s.text, QStringLiteral("Sélectionnez une interaction."));
    }

    select_row(page.table(), 1); // rule 1
    // The answer is set before the call because the question is asked inside delete_selected(). A
    // refusal must leave all five rules in the table.
    prompter::set_next_answer(false);
    page.delete_selected();
    QCOMPARE(prompter::shown().last().text, QStringLiteral("Supprimer l'interaction #1 ?"));
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM interactions")).toInt(), 5);

    // Selecting again makes the second attempt independent of what the refused one did to the
    // selection.
    select_row(page.table(), 1);
    prompter::set_next_answer(true);
    page.delete_selected();
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM interactions WHERE id = 1")).toInt(), 0);
    // The journal holds one deletion, so the refused attempt left no entry.
    QCOMPARE(journal(*db, QStringLiteral("INTERACTION_DEL")), QStringLiteral("#1"));
    QCOMPARE(page.model()->rowCount(), 4);
}

// A pair has no direction: it is stored with the smaller id first, so (12,7) and (7,12) are the
// same rule and the second one is refused.
void TestInteractionsPage::dialogStoresSmallestIdFirstAndRefusesDuplicates()
{
    TempHome home;
    auto db = fresh_database(home);
    seed_medicaments(*db);
    const QVariantMap user = admin_user(*db);
    {
        InteractionDialog dlg(*db, user);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QCOMPARE(dlg.windowTitle(), QStringLiteral("Nouvelle Interaction"));
        QCOMPARE(dlg.severity_box()->currentText(), QStringLiteral("Modérée"));
        QCOMPARE(dlg.picker_a()->list()->count(), 12);
        // A gets the larger id on purpose. The labels must still show the user's own order, while
        // the saved row must read 7,12.
        choose(dlg.picker_a(), QStringLiteral("Med 12"));
        choose(dlg.picker_b(), QStringLiteral("Med 07"));
        QCOMPARE(dlg.picker_a()->chosen_label()->text(), QStringLiteral("✓ A = « Med 12 »"));
        QCOMPARE(dlg.picker_b()->chosen_label()->text(), QStringLiteral("✓ B = « Med 07 »"));
        // The outer blanks must be gone from the saved text, as the query below shows.
        dlg.description_field()->setPlainText(QStringLiteral("  Allongement du QT  "));
        dlg.save();
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
    }
    QCOMPARE(db->scalar(QStringLiteral("SELECT med_a_id || ',' || med_b_id || ',' || severity || ',' || description "
                                       "FROM interactions"))
                 .toString(),
             QStringLiteral("7,12,Modérée,Allongement du QT"));
    QCOMPARE(journal(*db, QStringLiteral("INTERACTION_NEW")), QStringLiteral("(7,12) | Modérée"));

    // Both orders are tried against the stored pair (7,12). The second, Med 12 with Med 07, is a
    // duplicate only if the ids are sorted before saving.
    for (const auto& [a, b] : {std::pair{"Med 07", "Med 12"}, std::pair{"Med 12", "Med 07"}}) {
        prompter::clear();
        InteractionDialog dlg(*db, user);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        choose(dlg.picker_a(), QString::fromLatin1(a));
        choose(dlg.picker_b(), QString::fromLatin1(b));
        dlg.save();
        QCOMPARE(prompter::shown().size(), 1);
        QCOMPARE(prompter::shown().first().icon, QMessageBox::Critical);
        QCOMPARE(prompter::shown().first().title, QStringLiteral("Erreur"));
        QVERIFY2(prompter::shown().first().text.startsWith(QStringLiteral("Impossible d'enregistrer (doublon ?) :\n")),
                 qPrintable(prompter::shown().first().text));
        // QDialog::Rejected is 0, which is also the result of a dialog that was never closed. The
        // visibility check is what shows that the dialog stayed open, with the user's input in
        // place.
        QCOMPARE(dlg.result(), int(QDialog::Rejected));
        QVERIFY(dlg.isVisible());
    }
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM interactions")).toInt(), 1);
    // A refused save must leave no journal entry either; the one found comes from the first
    // dialog.
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM activity_log WHERE action = 'INTERACTION_NEW'")).toInt(),
             1);
}

// An empty name means that the side is left without a choice. These are input errors, shown as
// warnings, unlike the critical message for a duplicate in the database.
void TestInteractionsPage::dialogRefuses_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("no side chosen") << ""
                                    << ""
                                    << "Sélection requise"
                                    << "Choisissez les deux médicaments dans les listes.";
    QTest::newRow("B missing") << "Med 08"
                               << ""
                               << "Sélection requise"
                               << "Choisissez les deux médicaments dans les listes.";
    QTest::newRow("same medicament") << "Med 08"
                                     << "Med 08"
                                     << "Doublon"
                                     << "Les deux médicaments doivent être différents.";
}

void TestInteractionsPage::dialogRefuses()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    TempHome home;
    auto db = fresh_database(home);
    seed_medicaments(*db);
    InteractionDialog dlg(*db, admin_user(*db));
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    if (!a.isEmpty())
        choose(dlg.picker_a(), a);
    if (!b.isEmpty())
        choose(dlg.picker_b(), b);
    dlg.save();
    // Exactly one message: with no side chosen, the missing A and the missing B must not be
    // reported separately.
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(prompter::shown().first().icon, QMessageBox::Warning);
    QTEST(prompter::shown().first().title, "title");
    QTEST(prompter::shown().first().text, "text");
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM interactions")).toInt(), 0);
}

// Opens rule 4, tries a pair that is taken, then saves a free one from the same dialog. The
// refused save must therefore leave the dialog usable and the stored rule editable.
void TestInteractionsPage::dialogEditsStored()
{
    TempHome home;
    auto db = fresh_database(home);
    seed_medicaments(*db);
    seed_rules(*db);
    InteractionDialog dlg(*db, admin_user(*db), qint64(4)); // (2,3) Mineure
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Interaction médicamenteuse"));
    QCOMPARE(dlg.picker_a()->search_field()->text(), QStringLiteral("Aspirine 100 mg"));
    QCOMPARE(dlg.picker_b()->search_field()->text(), QStringLiteral("Ibuprofène 400 mg"));
    // The stored name is also the search text, so the list of twelve is already narrowed to that
    // product.
    QCOMPARE(dlg.picker_a()->list()->count(), 1);
    QCOMPARE(dlg.picker_b()->chosen_label()->text(), QStringLiteral("✓ B = « Ibuprofène 400 mg »"));
    QCOMPARE(dlg.severity_box()->currentText(), QStringLiteral("Mineure"));
    QCOMPARE(dlg.description_field()->toPlainText(), QStringLiteral("Effet antiagrégant diminué"));

    // Moving the rule onto a pair that already has one is refused.
    choose(dlg.picker_b(), QStringLiteral("Warfarine"));
    // A is still product 2, so choosing Warfarine gives (2,1), stored as (1,2), which is the pair
    // of rule 1.
    dlg.save();
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(dlg.result(), int(QDialog::Rejected));

    choose(dlg.picker_b(), QStringLiteral("Med 09"));
    dlg.severity_box()->setCurrentText(QStringLiteral("Sévère"));
    // An emptied description is stored as NULL, not as an empty string.
    dlg.description_field()->clear();
    dlg.save();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    // In SQL, joining text with NULL gives NULL, so without COALESCE the whole result would be
    // lost and the missing description could not be told apart.
    QCOMPARE(db->scalar(QStringLiteral("SELECT med_a_id || ',' || med_b_id || ',' || severity || ',' || "
                                       "COALESCE(description, 'NULL') FROM interactions WHERE id = 4"))
                 .toString(),
             QStringLiteral("2,9,Sévère,NULL"));
    QCOMPARE(journal(*db, QStringLiteral("INTERACTION_UPD")), QStringLiteral("#4 | Sévère"));
}

// Widgets need a QApplication, which this main creates. The .moc file is included because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestInteractionsPage)
#include "test_interactions_page.moc"
