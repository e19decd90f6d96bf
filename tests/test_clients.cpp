/*
 * Runs the client search, the normalising of field values, the table model, the clients page and
 * its add/edit dialog against a fresh database for each test. A typical test inserts rows by SQL
 * through Env, drives a page or model, then checks both what is displayed and what was stored or
 * journalled. Message boxes go through prompter, whose state is shared by the tests: an answer
 * must be queued before the action that asks, and the messages are read back afterwards.
 */
#include "core/settings.h"
#include "services/clients.h"
#include "support/fixture.h"
#include "ui/page_factory.h"
#include "ui/pages/clients.h"
#include "ui/prompter.h"

#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QTextDocument>
#include <QTextEdit>
#include <QtTest>

using namespace testsupport;

namespace {

// Members are built in declaration order and depend on it: db needs home, settings needs db, ctx
// holds pointers to both db and settings. Destruction runs in reverse. Declare an Env before the
// page that uses it, so that the page goes first and never outlives those pointers.
struct Env {
    TempHome home;
    std::unique_ptr<Database> db = fresh_database(home);
    SettingsManager settings{*db};
    PageContext ctx{db.get(), &settings,
                    QVariantMap{{QStringLiteral("id"), 1}, {QStringLiteral("full_name"), QStringLiteral("Admin")}}};

    // Writes straight to the table, past the dialog's clean-up, so a test can store values the
    // dialog would turn into NULL, such as age 0 or sex "F". Omitted arguments are null variants
    // and end up as NULL.
    qint64 client(const QString& nom,
                  const QVariant& tel = QVariant(),
                  const QVariant& age = QVariant(),
                  const QVariant& sexe = QVariant(),
                  const QVariant& visite = QVariant(),
                  int points = 0)
    {
        return db
            ->execute(QStringLiteral("INSERT INTO clients (nom, telephone, age, sexe, date_prochaine_visite, "
                                     "points_fidelite) VALUES (?, ?, ?, ?, ?, ?)"),
                      {nom, tel, age, sexe, visite, points})
            .lastrowid;
    }
    // Joins all the details logged for one action, so comparing with a single text also proves
    // there was one entry: two would give "a;b". With no entry group_concat yields NULL, which
    // becomes an empty string, hence the comparisons with QString().
    QString journal(const QString& action)
    {
        return db
            ->scalar(QStringLiteral("SELECT group_concat(details, ';') FROM activity_log WHERE action = ?"), {action})
            .toString();
    }
    // Dereferences the result unchecked, so the id must exist. The deletion test counts rows
    // instead.
    Row row(qint64 id) { return *db->fetchone(QStringLiteral("SELECT * FROM clients WHERE id = ?"), {id}); }
};

// Keeps the order of the rows, so comparing the result also checks the sorting.
QStringList names(const Rows& rows)
{
    QStringList out;
    for (const Row& r : rows)
        out << r.value(QStringLiteral("nom")).toString();
    return out;
}

// The row is a position in the list as sorted by name, not a client id or the order of insertion.
void select_row(ClientsPage& page, int row)
{
    page.view()->selectRow(row);
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them as tests; a slot ending in
// _data supplies the rows for the slot it is named after.
class TestClients : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test and each data row. Messages left by an earlier run would otherwise
    // upset the exact counts of prompter::shown().
    void init()
    {
        prompter::set_non_interactive(true);
        prompter::clear();
    }

    void search_data();
    void search();
    void storedValues_data();
    void storedValues();
    void modelShowsDashes_data();
    void modelShowsDashes();
    void tooltipsShowTheTextAsWritten_data();
    void tooltipsShowTheTextAsWritten();
    void pageListsAndFilters();
    void addFromDialog();
    void blankNameKeepsDialogOpen();
    void editFillsAndSaves();
    void actionsNeedASelection();
    void deleteAsksThenDeletes();
    void deleteRefusedWhilePrescriptionsExist();
    void factoryBuildsThePage();
};

// The expected lists refer to the four clients inserted by search() and are in name order.
void TestClients::search_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("empty lists all by name") << "  " << QStringList{"Amina Benali", "Karim 06", "O'Brien", "Zohra"};
    // Zohra matches through 0661, Amina through 0550 06 07 08 and Karim through the name, having
    // no phone at all. O'Brien's 021 11 22 33 contains no "06".
    QTest::newRow("06 in the phone or the name") << "06" << QStringList{"Amina Benali", "Karim 06", "Zohra"};
    QTest::newRow("trimmed, ASCII case-insensitive") << " amina " << QStringList{"Amina Benali"};
    QTest::newRow("quote is only a value") << "O'B" << QStringList{"O'Brien"};
    // Taken as part of the SQL, this text would list everybody; taken as a value, it is looked for
    // in names and phones and found in none.
    QTest::newRow("SQL fragment matches nothing") << "' OR 1=1 --" << QStringList{};
    QTest::newRow("percent stays a wildcard") << "%" << QStringList{"Amina Benali", "Karim 06", "O'Brien", "Zohra"};
    // The underscore stands for exactly one character, here the "h" of Zohra.
    QTest::newRow("underscore stays a wildcard") << "Zo_ra" << QStringList{"Zohra"};
}

void TestClients::search()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    Env env;
    // Inserted out of alphabetical order, so results left in insertion order would fail the
    // comparison.
    env.client(QStringLiteral("Zohra"), QStringLiteral("0661 22 33 44"));
    env.client(QStringLiteral("Amina Benali"), QStringLiteral("0550 06 07 08"));
    env.client(QStringLiteral("O'Brien"), QStringLiteral("021 11 22 33"));
    env.client(QStringLiteral("Karim 06"));
    QCOMPARE(names(clients::search(*env.db, text)), expected);
}

// The stored list follows the order of ClientFields. Its fifth entry is null in each row because
// storedValues() passes an empty string there.
void TestClients::storedValues_data()
{
    QTest::addColumn<QString>("nom");
    QTest::addColumn<QString>("tel");
    QTest::addColumn<int>("age");
    QTest::addColumn<QString>("sexe");
    QTest::addColumn<QDate>("visite");
    QTest::addColumn<QString>("remarques");
    QTest::addColumn<QVariantList>("stored");
    const QVariant null;
    // A phone made only of blanks becomes null rather than an empty text, and the date becomes ISO
    // text.
    QTest::newRow("age 0 and no sex are NULL") << " Ali "
                                               << "  " << 0 << "—" << QDate(2026, 5, 1) << ""
                                               << QVariantList{"Ali", null, null, null, null, "2026-05-01", null};
    QTest::newRow("values trimmed") << "Samia"
                                    << " 0770 " << 34 << "Femme" << QDate(2026, 1, 2) << " asthme léger "
                                    << QVariantList{"Samia", "0770", 34, "Femme", null, "2026-01-02", "asthme léger"};
    // Age 150 is kept as given, while an invalid QDate gives null.
    QTest::newRow("unknown sex is NULL") << "X"
                                         << "" << 150 << "Autre" << QDate() << ""
                                         << QVariantList{"X", null, 150, null, null, null, null};
}

void TestClients::storedValues()
{
    QFETCH(QString, nom);
    QFETCH(QString, tel);
    QFETCH(int, age);
    QFETCH(QString, sexe);
    QFETCH(QDate, visite);
    QFETCH(QString, remarques);
    QFETCH(QVariantList, stored);
    clients::ClientFields f{nom, tel, age, sexe, QString(), visite, remarques};
    const QVariantList got = clients::stored_values(f);
    // A failed QCOMPARE leaves the function, so checking the sizes first keeps stored[i] within
    // range below.
    QCOMPARE(got.size(), stored.size());
    for (int i = 0; i < got.size(); ++i) {
        // A null variant and an empty string both convert to "", so the text comparison alone
        // would accept "" where NULL is expected.
        QCOMPARE(got[i].isNull(), stored[i].isNull());
        QCOMPARE(got[i].toString(), stored[i].toString());
    }
}

// Both ways of filling the model, from fetched rows and directly from the database, must meet the
// same expectations.
void TestClients::modelShowsDashes_data()
{
    QTest::addColumn<bool>("from_statement");
    QTest::newRow("rows") << false;
    QTest::newRow("statement read in place") << true;
}

void TestClients::modelShowsDashes()
{
    QFETCH(bool, from_statement);
    Env env;
    // Age is a real 0 here, not NULL, and must still be shown as a dash.
    env.client(QStringLiteral("Zéro"), QVariant(), 0, QVariant(), QVariant());
    env.client(QStringLiteral("Plein"), QStringLiteral("0661"), 42, QStringLiteral("Homme"),
               QStringLiteral("2026-02-03"));
    // The doubled quote is SQL escaping: the stored remark reads "Allergie à l'aspirine".
    env.db->execute(QStringLiteral("UPDATE clients SET maladie_chronique = 'Diabète', remarques = 'Allergie à l''aspirine' "
                                   "WHERE nom = 'Plein'"));
    ClientsModel model;
    // Attached while the model is still empty, so it also watches the signals sent during loading
    // and reports a breach as a test failure.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    if (from_statement)
        model.load(*env.db, QString());
    else
        model.set_rows(clients::search(*env.db, QString()));
    QCOMPARE(model.rowCount(), 2);
    // Every stored value as it was read, texts after a non-ASCII one included.
    QCOMPARE(model.row_at(0).toMap(), clients::search(*env.db, QString()).at(0).toMap());
    QCOMPARE(model.row_at(1).value(1).toString(), QStringLiteral("Zéro"));
    // row_at() gives the raw value, null here, whereas data() for the same client's phone gives
    // the dash checked further down.
    QVERIFY(model.row_at(1).value(2).isNull());
    QCOMPARE(model.headerData(6, Qt::Horizontal).toString(), QStringLiteral("Prochaine Visite"));
    const auto cell = [&](int r, int c) { return model.data(model.index(r, c)).toString(); };
    // Ordered by name: Plein, Zéro.
    QCOMPARE(cell(0, 2), QStringLiteral("0661"));
    QCOMPARE(cell(0, 3), QStringLiteral("42"));
    QCOMPARE(cell(0, 6), QStringLiteral("2026-02-03"));
    for (int c : {2, 3, 4, 5, 6, 7})
        QCOMPARE(cell(1, c), QStringLiteral("—"));
    // The role combines horizontal and vertical flags; the mask drops the vertical part so that
    // only left or centre is compared.
    const auto align = [&](int c) {
        return model.data(model.index(0, c), Qt::TextAlignmentRole).toInt() & Qt::AlignHorizontal_Mask;
    };
    QCOMPARE(align(1), int(Qt::AlignLeft));
    QCOMPARE(align(5), int(Qt::AlignLeft));
    QCOMPARE(align(7), int(Qt::AlignLeft));
    QCOMPARE(align(0), int(Qt::AlignHCenter));
    QCOMPARE(align(3), int(Qt::AlignHCenter));
}

void TestClients::tooltipsShowTheTextAsWritten_data()
{
    QTest::addColumn<QString>("nom");
    QTest::newRow("bold and heading") << "<b>Benali</b><h1 style='color:red'>X</h1>";
    QTest::newRow("image") << "<img src='https://example.com/x.png'>Amina";
    // If the tooltip is markup, the ampersand itself has to be escaped again, or the entity would
    // be displayed as a bare "&" and differ from the name.
    QTest::newRow("entity") << "Saïd &amp; fils";
    QTest::newRow("plain") << "Karim Meziane";
}

void TestClients::tooltipsShowTheTextAsWritten()
{
    QFETCH(QString, nom);
    Env env;
    env.client(nom, QVariant(), 0, QVariant(), QVariant());
    ClientsModel model;
    model.set_rows(clients::search(*env.db, QString()));
    QCOMPARE(model.rowCount(), 1);
    const QString tip = model.data(model.index(0, 1), Qt::ToolTipRole).toString();
    // What a tooltip shows: rich text when Qt takes it for markup, the text itself otherwise.
    QTextDocument shown;
    if (Qt::mightBeRichText(tip))
        shown.setHtml(tip);
    else
        shown.setPlainText(tip);
    QCOMPARE(shown.toPlainText(), nom);
    // toHtml() escapes a "<" that is part of the text, so "<img" can only turn up here if the name
    // was parsed into a real image element.
    QVERIFY(shown.toHtml().contains(QStringLiteral("<img")) == false);
}

void TestClients::pageListsAndFilters()
{
    Env env;
    env.client(QStringLiteral("Amina"), QStringLiteral("0661"));
    env.client(QStringLiteral("Bachir"), QStringLiteral("0770"));
    ClientsPage page(env.ctx);
    page.load_data();
    QCOMPARE(page.model()->rowCount(), 2);
    QCOMPARE(page.status_label()->text(), QStringLiteral("2 client(s)"));
    // Keys are typed one by one and nothing reloads the page explicitly, so the filter must react
    // to the edit itself, and at once: a delayed search would not be done by the next line. "077"
    // is in 0770 but not in 0661.
    QTest::keyClicks(page.search_edit(), QStringLiteral("077"));
    QCOMPARE(page.model()->rowCount(), 1);
    QCOMPARE(page.model()->data(page.model()->index(0, 1)).toString(), QStringLiteral("Bachir"));
    QCOMPARE(page.status_label()->text(), QStringLiteral("1 client(s)"));
}

void TestClients::addFromDialog()
{
    Env env;
    ClientsPage page(env.ctx);
    page.load_data();
    page.findChild<QPushButton*>(QStringLiteral("add_client"))->click();
    // The dialog is looked up as a child of the page once click() has returned, so it has to open
    // without blocking.
    auto* dialog = page.findChild<ClientDialog*>();
    QVERIFY(dialog && dialog->isVisible());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Ajouter Client"));
    QTest::keyClicks(dialog->nom_edit(), QStringLiteral("  Nadia Kaci "));
    dialog->telephone_edit()->setText(QStringLiteral(" 0550 11 22 33 "));
    dialog->remarques_edit()->setPlainText(QStringLiteral("<b>allergie</b> pénicilline"));
    dialog->save_button()->click();
    QVERIFY(!dialog->isVisible());

    // The page must have refreshed its list on its own after the save; load_data() is not called
    // again.
    QCOMPARE(page.model()->rowCount(), 1);
    const qint64 id = page.model()->row_at(0).value(0).toLongLong();
    // Read back from the database, so the checks cover what was stored and not merely what the
    // model holds.
    const Row r = env.row(id);
    QCOMPARE(r.value(QStringLiteral("nom")).toString(), QStringLiteral("Nadia Kaci"));
    QCOMPARE(r.value(QStringLiteral("telephone")).toString(), QStringLiteral("0550 11 22 33"));
    QVERIFY(r.value(QStringLiteral("age")).isNull());
    QVERIFY(r.value(QStringLiteral("sexe")).isNull());
    QVERIFY(r.value(QStringLiteral("maladie_chronique")).isNull());
    // The picker was not touched: today's date is stored.
    QCOMPARE(r.value(QStringLiteral("date_prochaine_visite")).toString(), QDate::currentDate().toString(Qt::ISODate));
    // The tags were typed as characters and must come back unchanged, not as the HTML the editor
    // would generate.
    QCOMPARE(r.value(QStringLiteral("remarques")).toString(), QStringLiteral("<b>allergie</b> pénicilline"));
    QCOMPARE(r.value(QStringLiteral("points_fidelite")).toInt(), 0);
    QCOMPARE(env.journal(QStringLiteral("ADD_CLIENT")), QStringLiteral("Ajouté: Nadia Kaci"));
    QCOMPARE(page.model()->data(page.model()->index(0, 3)).toString(), QStringLiteral("—"));
}

void TestClients::blankNameKeepsDialogOpen()
{
    Env env;
    ClientsPage page(env.ctx);
    ClientDialog* dialog = page.add_client();
    dialog->nom_edit()->setText(QStringLiteral("   "));
    dialog->save_button()->click();
    QVERIFY(dialog->isVisible());
    // Exactly one message: the refused save must not report twice.
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(prompter::shown().first().title, QStringLiteral("Erreur"));
    QCOMPARE(prompter::shown().first().text, QStringLiteral("Le nom est obligatoire."));
    QCOMPARE(env.db->scalar(QStringLiteral("SELECT COUNT(*) FROM clients")).toInt(), 0);
    QCOMPARE(env.journal(QStringLiteral("ADD_CLIENT")), QString());
    // The failed save left the dialog open, so it is closed by hand.
    dialog->reject();
}

void TestClients::editFillsAndSaves()
{
    Env env;
    const qint64 dated = env.client(QStringLiteral("Farid"), QStringLiteral("0661"), 61, QStringLiteral("Homme"),
                                    QStringLiteral("2026-09-30"), 120);
    // "F" is not one of the dialog's choices, so only a direct insert can set up this case.
    const qint64 undated =
        env.client(QStringLiteral("Ghania"), QVariant(), QVariant(), QStringLiteral("F"), QVariant(), 5);
    ClientsPage page(env.ctx);
    page.load_data();

    select_row(page, 0); // Farid
    ClientDialog* d = page.edit_selected();
    QVERIFY(d);
    QCOMPARE(d->windowTitle(), QStringLiteral("Modifier Client"));
    QCOMPARE(d->nom_edit()->text(), QStringLiteral("Farid"));
    QCOMPARE(d->age_spin()->value(), 61);
    QCOMPARE(d->sexe_combo()->currentText(), QStringLiteral("Homme"));
    QCOMPARE(d->visite_edit()->date(), QDate(2026, 9, 30));
    d->maladie_edit()->setText(QStringLiteral("Diabète type 2"));
    // Zero in the spin box stands for no age, so the stored 61 must be replaced by NULL.
    d->age_spin()->setValue(0);
    d->save_button()->click();
    Row r = env.row(dated);
    QCOMPARE(r.value(QStringLiteral("maladie_chronique")).toString(), QStringLiteral("Diabète type 2"));
    QVERIFY(r.value(QStringLiteral("age")).isNull());
    QCOMPARE(r.value(QStringLiteral("date_prochaine_visite")).toString(), QStringLiteral("2026-09-30"));
    QCOMPARE(r.value(QStringLiteral("points_fidelite")).toInt(), 120); // never written here
    QCOMPARE(env.journal(QStringLiteral("MOD_CLIENT")), QStringLiteral("Modifié: Farid"));

    // No stored date: the picker stays on today and saving writes today. A sex outside the choice shows "—".
    select_row(page, 1);
    d = page.edit_selected();
    QCOMPARE(d->sexe_combo()->currentIndex(), 0);
    QCOMPARE(d->visite_edit()->date(), QDate::currentDate());
    d->save_button()->click();
    // Saving without touching a field still changes this row: the date goes from NULL to today and
    // the sex from "F" to NULL. Only the points stay at 5.
    r = env.row(undated);
    QCOMPARE(r.value(QStringLiteral("date_prochaine_visite")).toString(), QDate::currentDate().toString(Qt::ISODate));
    QVERIFY(r.value(QStringLiteral("sexe")).isNull());
    QCOMPARE(r.value(QStringLiteral("points_fidelite")).toInt(), 5);

    // A double click opens the row too.
    const QModelIndex cell = page.model()->index(0, 1);
    // The signal is emitted directly, so the test does not depend on the view being shown or on
    // where the cell lies on screen.
    emit page.view()->doubleClicked(cell);
    // Dialogs from the earlier edits may still be children of the page, one of them also for
    // Farid. Requiring a visible one tells the new dialog from those already closed.
    const auto dialogs = page.findChildren<ClientDialog*>();
    QVERIFY(std::any_of(dialogs.begin(), dialogs.end(), [](ClientDialog* x) {
        return x->isVisible() && x->nom_edit()->text() == QStringLiteral("Farid");
    }));
}

void TestClients::actionsNeedASelection()
{
    Env env;
    env.client(QStringLiteral("Hakim"));
    ClientsPage page(env.ctx);
    page.load_data();
    QVERIFY(!page.edit_selected());
    page.delete_selected();
    // One message from the edit and one from the delete, both with the same wording.
    QCOMPARE(prompter::shown().size(), 2);
    for (const auto& s : prompter::shown()) {
        QCOMPARE(s.title, QStringLiteral("Attention"));
        QCOMPARE(s.text, QStringLiteral("Sélectionnez un client."));
    }
    QVERIFY(page.findChildren<ClientDialog*>().isEmpty());
    QCOMPARE(env.db->scalar(QStringLiteral("SELECT COUNT(*) FROM clients")).toInt(), 1);
}

void TestClients::deleteAsksThenDeletes()
{
    Env env;
    const qint64 id = env.client(QStringLiteral("Idir <b>x</b>"));
    ClientsPage page(env.ctx);
    page.load_data();
    select_row(page, 0);

    // Answers no first, then yes, without selecting again in between: a declined deletion has to
    // leave the selection as it was.
    prompter::set_next_answer(false);
    page.delete_selected();
    QCOMPARE(prompter::shown().last().icon, QMessageBox::Question);
    QCOMPARE(prompter::shown().last().title, QStringLiteral("Confirmer"));
    // The name reaches the box as typed; the box itself shows plain text.
    QVERIFY(prompter::shown().last().text.contains(QStringLiteral("« Idir <b>x</b> »")));
    QCOMPARE(env.db->scalar(QStringLiteral("SELECT COUNT(*) FROM clients")).toInt(), 1);

    prompter::set_next_answer(true);
    page.delete_selected();
    QCOMPARE(env.db->scalar(QStringLiteral("SELECT COUNT(*) FROM clients WHERE id = ?"), {id}).toInt(), 0);
    QCOMPARE(env.journal(QStringLiteral("DEL_CLIENT")), QStringLiteral("Supprimé: Idir <b>x</b>"));
    // The list and its count follow the deletion without an explicit reload.
    QCOMPARE(page.model()->rowCount(), 0);
    QCOMPARE(page.status_label()->text(), QStringLiteral("0 client(s)"));
}

void TestClients::deleteRefusedWhilePrescriptionsExist()
{
    Env env;
    const qint64 id = env.client(QStringLiteral("Kamel"));
    // This prescription points at the client, which is what must block the deletion.
    env.db->execute(QStringLiteral("INSERT INTO ordonnances (client_id, date_prescription) VALUES (?, '2026-01-10')"),
                    {id});
    ClientsPage page(env.ctx);
    page.load_data();
    select_row(page, 0);
    // The queued answer is yes, so the client's survival cannot be put down to a declined
    // confirmation.
    prompter::set_next_answer(true);
    page.delete_selected();
    QCOMPARE(env.db->scalar(QStringLiteral("SELECT COUNT(*) FROM clients")).toInt(), 1);
    QCOMPARE(env.db->scalar(QStringLiteral("SELECT COUNT(*) FROM ordonnances")).toInt(), 1);
    QCOMPARE(env.journal(QStringLiteral("DEL_CLIENT")), QString());
    // The last message must be the warning, not the confirmation question.
    QCOMPARE(prompter::shown().last().icon, QMessageBox::Warning);
    QVERIFY2(prompter::shown().last().text.contains(QStringLiteral("ordonnances")),
             qPrintable(prompter::shown().last().text));
    // The page goes on working.
    QCOMPARE(page.model()->rowCount(), 1);
    // A fresh load shows that the database still answers queries after the refused deletion.
    page.load_data();
    QCOMPARE(page.model()->rowCount(), 1);
}

void TestClients::factoryBuildsThePage()
{
    Env env;
    // Created without a parent, so the unique_ptr is the sole owner.
    std::unique_ptr<Page> page(page_factory::create_page(QStringLiteral("clients"), env.ctx, nullptr));
    // qobject_cast gives null both for a null page and for a page of another class, so this one
    // check covers both.
    QVERIFY(qobject_cast<ClientsPage*>(page.get()));
}

// Supplies main() with the application object that widgets need. The .moc include has to follow
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestClients)
#include "test_clients.moc"
