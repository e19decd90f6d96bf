/*
 * Exercises the suppliers page, its dialog and the functions beneath them against a new database
 * in every test. Rows are usually inserted by direct SQL before the page opens; a test then types,
 * selects or saves through the widgets and checks the table, the stored rows, the journal and the
 * messages recorded by the prompter. The prompter and the interface language are shared by the
 * whole process, so init() clears the first and a scope guard restores the second. An answer to a
 * confirmation has to be queued before the action that asks for it.
 */
#include "core/i18n.h"
#include "core/settings.h"
#include "support/fixture.h"
#include "ui/pages/fournisseurs.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QLineEdit>
#include <QScopeGuard>
#include <QTableWidget>
#include <QtTest>

using namespace testsupport;

namespace {

// Member order matters: db is built from home and settings from db, and destruction runs in
// reverse, so the page goes before the settings and database it holds pointers to.
struct PageFixture {
    TempHome home;
    std::unique_ptr<Database> db = fresh_database(home);
    SettingsManager settings{*db};
    // Null until open_page() runs; column() and select() dereference it without a check.
    std::unique_ptr<FournisseursPage> page;

    // Kept apart from construction so that a test can insert its rows first and have them read by
    // the first load_data().
    void open_page()
    {
        page = std::make_unique<FournisseursPage>(
            PageContext{db.get(), &settings, QVariantMap{{QStringLiteral("id"), 1}}});
        page->load_data();
    }
    // Returns the texts from top to bottom as displayed, so comparing with a list checks the sort
    // order as well as the content. A cell without an item would be a null dereference, so each
    // cell read must have been filled.
    QStringList column(int col) const
    {
        QStringList out;
        for (int i = 0; i < page->table()->rowCount(); ++i)
            out << page->table()->item(i, col)->text();
        return out;
    }
    // Matches the whole name in column 1. When no row matches, the selection stays as it was and
    // the action that follows behaves as if nothing had been picked, so the name must be exactly
    // the one inserted.
    void select(const QString& nom)
    {
        for (int i = 0; i < page->table()->rowCount(); ++i)
            if (page->table()->item(i, 1)->text() == nom)
                page->table()->selectRow(i);
    }
};

// Writes the row directly, without the dialog's trimming and checks, and returns its id for use as
// a foreign key or in a later query.
qint64 add_supplier(Database& db, const QString& nom, const QVariant& tel = QVariant())
{
    return db.execute(QStringLiteral("INSERT INTO fournisseurs (nom, telephone) VALUES (?, ?)"), {nom, tel}).lastrowid;
}

int journal_count(Database& db, const QString& action)
{
    return db.scalar(QStringLiteral("SELECT COUNT(*) FROM activity_log WHERE action = ?"), {action}).toInt();
}

} // namespace

class TestFournisseurs : public QObject {
    Q_OBJECT
private slots:
    void init();
    void search_data();
    void search();
    void nameOnlyStoresNulls();
    void editJournalsAndReloads();
    void blankNameRefused();
    void refusedDeletion_data();
    void refusedDeletion();
    void deletion();
    void actionsWithoutSelectionWarn();
    void refusalsInTheInterfaceLanguage_data();
    void refusalsInTheInterfaceLanguage();
};

// Qt Test calls this before every test function and again before each data row. Without the clear,
// tests that count the recorded messages would also count those of earlier tests.
void TestFournisseurs::init()
{
    prompter::set_non_interactive(true);
    prompter::clear();
}

void TestFournisseurs::search_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");
    // Only Biopharm matches: 0555667788 holds 5566 from its third digit on, while the number of
    // Sanofi does not and Hydrapharm has none.
    QTest::newRow("telephone digits") << QStringLiteral("5566") << QStringList{QStringLiteral("Biopharm")};
    QTest::newRow("name, case folded") << QStringLiteral("HYDRA") << QStringList{QStringLiteral("Hydrapharm")};
    // Expected in alphabetical order, although search() inserts Sanofi, Hydrapharm and Biopharm in
    // that order.
    QTest::newRow("shared fragment") << QStringLiteral("pharm")
                                     << QStringList{QStringLiteral("Biopharm"), QStringLiteral("Hydrapharm")};
    // Spaces alone count as no filter, so all three suppliers stay listed.
    QTest::newRow("blank") << QStringLiteral("  ")
                           << QStringList{QStringLiteral("Biopharm"), QStringLiteral("Hydrapharm"),
                                          QStringLiteral("Sanofi")};
    // A quote has to be searched for as an ordinary character. No name contains one, so the result
    // is an empty table and not an SQL error.
    QTest::newRow("quote") << QStringLiteral("'") << QStringList{};
}

void TestFournisseurs::search()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    PageFixture f;
    add_supplier(*f.db, QStringLiteral("Sanofi"), QStringLiteral("021 00 11 22"));
    add_supplier(*f.db, QStringLiteral("Hydrapharm"));
    add_supplier(*f.db, QStringLiteral("Biopharm"), QStringLiteral("0555667788"));
    f.open_page();
    // Sends real key events, so the page's own reaction to typing does the filtering. The
    // comparison follows without a wait, so the filter has to be applied by the time the last key
    // is handled.
    QTest::keyClicks(f.page->search_edit(), text);
    QCOMPARE(f.column(1), expected);
}

void TestFournisseurs::nameOnlyStoresNulls()
{
    PageFixture f;
    f.open_page();
    FournisseurDialog* dialog = nullptr;
    // The page creates the dialog itself, so its signal is the way to get hold of it. The cast
    // gives null for another kind of dialog, which the check below reports. The test fills in the
    // dialog after add_supplier() returns, so opening it must not block.
    connect(f.page.get(), &FournisseursPage::dialog_opened, this,
            [&](QDialog* d) { dialog = qobject_cast<FournisseurDialog*>(d); });
    f.page->add_supplier();
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Ajouter Fournisseur"));
    // The padded name must be stored trimmed, and the phone made of spaces must become NULL rather
    // than an empty string.
    dialog->name_edit()->setText(QStringLiteral("  Biopharm  "));
    dialog->phone_edit()->setText(QStringLiteral("   "));
    dialog->save();
    const auto row =
        f.db->fetchone(QStringLiteral("SELECT nom, telephone, adresse, email, date_ajout FROM fournisseurs"));
    QVERIFY(row);
    QCOMPARE(row->value(0).toString(), QStringLiteral("Biopharm"));
    QVERIFY(row->value(1).isNull());
    QVERIFY(row->value(2).isNull());
    QVERIFY(row->value(3).isNull());
    // The NULL columns appear as dashes. The test does not reload the page, so saving the dialog
    // must have refreshed the table.
    QCOMPARE(f.column(2), QStringList{QStringLiteral("—")});
    QCOMPARE(f.column(3), QStringList{QStringLiteral("—")});
    QCOMPARE(f.column(4), QStringList{QStringLiteral("—")});
    // The table shows the first ten characters of date_ajout, so 2026-01-01 08:30:00 would appear
    // as 2026-01-01.
    QCOMPARE(f.column(5), QStringList{row->value(4).toString().left(10)});
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT details FROM activity_log WHERE action = 'ADD_FOUR'")).toString(),
             QStringLiteral("Ajouté: Biopharm"));
}

void TestFournisseurs::editJournalsAndReloads()
{
    PageFixture f;
    const qint64 id = add_supplier(*f.db, QStringLiteral("UPROMEDIC Alger"), QStringLiteral("023"));
    f.open_page();
    f.select(QStringLiteral("UPROMEDIC Alger"));
    FournisseurDialog* dialog = nullptr;
    connect(f.page.get(), &FournisseursPage::dialog_opened, this,
            [&](QDialog* d) { dialog = qobject_cast<FournisseurDialog*>(d); });
    f.page->edit_selected();
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Modifier Fournisseur"));
    QCOMPARE(dialog->phone_edit()->text(), QStringLiteral("023"));
    dialog->name_edit()->setText(QStringLiteral("Dépôt Alger"));
    // The email is not checked for form: this text has no @ and must still be stored as typed.
    dialog->email_edit()->setText(QStringLiteral("pas-une-adresse"));
    dialog->save();
    // Still one row: the edit updated the supplier and did not insert a second one.
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT COUNT(*) FROM fournisseurs")).toInt(), 1);
    // Joining the fields checks both in one query. In SQLite a NULL email would make the whole
    // result NULL and fail the comparison.
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT nom || '|' || email FROM fournisseurs WHERE id = ?"), {id}).toString(),
             QStringLiteral("Dépôt Alger|pas-une-adresse"));
    QCOMPARE(journal_count(*f.db, QStringLiteral("MOD_FOUR")), 1);
    QCOMPARE(f.column(1), QStringList{QStringLiteral("Dépôt Alger")});
}

void TestFournisseurs::blankNameRefused()
{
    PageFixture f;
    // The empty optional means a new supplier; an id in its place opens an existing one. The
    // dialog needs no page around it.
    FournisseurDialog dialog(*f.db, 1, std::nullopt);
    dialog.name_edit()->setText(QStringLiteral("   "));
    dialog.phone_edit()->setText(QStringLiteral("0550"));
    dialog.save();
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(prompter::shown()[0].title, QStringLiteral("Erreur"));
    QCOMPARE(prompter::shown()[0].text, QStringLiteral("Le nom est obligatoire."));
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT COUNT(*) FROM fournisseurs")).toInt(), 0);
    // The rule also holds below the dialog: the save function throws by itself, so a caller that
    // skips the dialog is refused too.
    QVERIFY_THROWS_EXCEPTION(AppError, suppliers::save(*f.db, 1, std::nullopt, {QStringLiteral(" "), {}, {}, {}}));
}

void TestFournisseurs::refusedDeletion_data()
{
    QTest::addColumn<QString>("reference");
    QTest::newRow("product") << QStringLiteral("medicament");
    QTest::newRow("supplier invoice") << QStringLiteral("facture");
    QTest::newRow("lot") << QStringLiteral("lot");
}

void TestFournisseurs::refusedDeletion()
{
    QFETCH(QString, reference);
    PageFixture f;
    const qint64 id = add_supplier(*f.db, QStringLiteral("Biopharm"));
    if (reference == u"medicament") {
        f.db->execute(QStringLiteral("INSERT INTO medicaments (nom, date_expiration, fournisseur_id) "
                                     "VALUES ('X', '2027-01-01', ?)"),
                      {id});
    } else if (reference == u"facture") {
        f.db->execute(QStringLiteral("INSERT INTO factures_fournisseur (fournisseur_id, date_facture) "
                                     "VALUES (?, '2026-01-01')"),
                      {id});
    } else {
        // This product has no supplier, which leaves the lot as the only reference that can block
        // the deletion.
        const auto m = f.db->execute(QStringLiteral("INSERT INTO medicaments (nom, date_expiration) "
                                                    "VALUES ('X', '2027-01-01')"))
                           .lastrowid;
        f.db->execute(QStringLiteral("INSERT INTO lots (medicament_id, quantite, date_expiration, fournisseur_id) "
                                     "VALUES (?, 1, '2027-01-01', ?)"),
                      {m, id});
    }
    f.open_page();
    f.select(QStringLiteral("Biopharm"));
    prompter::set_next_answer(true);
    f.page->delete_selected();
    // First the confirmation, then the refusal: the references come to light only after the user
    // has agreed.
    QCOMPARE(prompter::shown().size(), 2);
    QCOMPARE(prompter::shown()[0].text, QStringLiteral("Supprimer « Biopharm » ?"));
    QCOMPARE(prompter::shown()[1].icon, QMessageBox::Warning);
    // The expected text comes from the same function the page may use, so this checks which
    // message is shown; its wording is pinned in refusalsInTheInterfaceLanguage_data().
    QCOMPARE(prompter::shown()[1].text, suppliers::refused_deletion_text(QStringLiteral("Biopharm")));
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT COUNT(*) FROM fournisseurs")).toInt(), 1);
    QCOMPARE(journal_count(*f.db, QStringLiteral("DEL_FOUR")), 0);
    QCOMPARE(f.column(1), QStringList{QStringLiteral("Biopharm")});
}

void TestFournisseurs::deletion()
{
    PageFixture f;
    add_supplier(*f.db, QStringLiteral("Biopharm"));
    add_supplier(*f.db, QStringLiteral("Sanofi"));
    f.open_page();
    f.select(QStringLiteral("Sanofi"));
    prompter::set_next_answer(true);
    f.page->delete_selected();
    QCOMPARE(f.column(1), QStringList{QStringLiteral("Biopharm")});
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT details FROM activity_log WHERE action = 'DEL_FOUR'")).toString(),
             QStringLiteral("Supprimé: Sanofi"));
}

void TestFournisseurs::actionsWithoutSelectionWarn()
{
    PageFixture f;
    add_supplier(*f.db, QStringLiteral("Biopharm"));
    f.open_page();
    f.page->edit_selected();
    f.page->delete_selected();
    // One warning per action. With nothing selected, deletion must stop before its confirmation,
    // which would have been recorded as a further message.
    QCOMPARE(prompter::shown().size(), 2);
    for (const auto& s : prompter::shown()) {
        QCOMPARE(s.title, QStringLiteral("Attention"));
        QCOMPARE(s.text, QStringLiteral("Sélectionnez un fournisseur."));
    }
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT COUNT(*) FROM fournisseurs")).toInt(), 1);
}

void TestFournisseurs::refusalsInTheInterfaceLanguage_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("shown");
    // The %1 is not a placeholder here: it belongs to the supplier's name, and no arg() call fills
    // it in.
    const QString refused_fr = QStringLiteral("Impossible de supprimer « Lab %1 » : des médicaments, des factures ou "
                                              "des lots y font encore référence.\nLe fournisseur est conservé.");
    QTest::newRow("deletion refused") << "fr" << "delete" << refused_fr;
    QTest::newRow("deletion refused, Arabic")
        << "ar" << "delete"
        << QStringLiteral("تعذّر حذف « Lab %1 » : ما زالت أدوية أو فواتير أو دفعات تشير إليه.\nيُحتفظ بالمورد.");
    QTest::newRow("deleted meanwhile")
        << "fr" << "save" << QStringLiteral("Ce fournisseur n'existe plus : il a été supprimé entre-temps.");
    QTest::newRow("deleted meanwhile, Arabic") << "ar" << "save" << QStringLiteral("هذا المورد لم يعد موجودًا : حُذف في الأثناء.");
}

// The supplier's name keeps its own characters, a "%1" in it included.
void TestFournisseurs::refusalsInTheInterfaceLanguage()
{
    QFETCH(QString, language);
    QFETCH(QString, what);
    QFETCH(QString, shown);
    PageFixture f;
    const qint64 id = add_supplier(*f.db, QStringLiteral("Lab %1"));
    i18n::set_language(language);
    // The language is global, and a failing QCOMPARE returns from the function at once, so only a
    // guard puts French back for the tests that follow in every case.
    const auto french = qScopeGuard([] { i18n::set_language(QStringLiteral("fr")); });
    f.open_page();
    if (what == u"delete") {
        f.db->execute(QStringLiteral("INSERT INTO medicaments (nom, date_expiration, fournisseur_id) "
                                     "VALUES ('X', '2027-01-01', ?)"),
                      {id});
        select_table_row(f.page->table(), 0);
        prompter::set_next_answer(true);
        f.page->delete_selected();
    } else {
        // The dialog loads the supplier while the row still exists, and the row is deleted behind
        // it afterwards, as another workstation could do. The other order would test opening a
        // missing supplier instead.
        FournisseurDialog dialog(*f.db, 1, id);
        f.db->execute(QStringLiteral("DELETE FROM fournisseurs WHERE id = ?"), {id});
        dialog.name_edit()->setText(QStringLiteral("Lab 2"));
        dialog.save();
        QVERIFY(dialog.isVisible() || dialog.result() != QDialog::Accepted);
    }
    QVERIFY(!prompter::shown().isEmpty());
    // The last message is the refusal in both branches; when deleting, the confirmation comes
    // before it.
    QCOMPARE(prompter::shown().last().text, shown);
    QCOMPARE(journal_count(*f.db, what == u"delete" ? QStringLiteral("DEL_FOUR") : QStringLiteral("MOD_FOUR")), 0);
}

QTEST_MAIN(TestFournisseurs)
#include "test_fournisseurs.moc"
