/*
 * Follows customer debts from a basket of goods to their settlement or deletion, first through the
 * service functions, then through the page and its dialogs. A basket of two products becomes a
 * debt row, takes the goods out of stock and, if a deposit is given, adds a sale for it; payments
 * then lower the remainder until the debt is settled. Expected results are read back from the
 * tables, the journal and the recorded prompts. Each test works on a fresh database in its own
 * temporary home, so the prompter's state is the main thing they share, and it is cleared before
 * each test.
 */
#include "config.h"
#include "core/settings.h"
#include "database/database.h"
#include "services/dettes.h"
#include "support/fixture.h"
#include "support/pos_fixture.h"
#include "ui/pages/dette_dialog.h"
#include "ui/pages/dettes.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QAbstractItemModelTester>
#include <QTableView>
#include <QTimer>
#include <QtTest>

using namespace testsupport;

namespace {

// The blanks around the last name are deliberate: the tests expect it to be stored as "Benali".
// Identity card and remarks stay unset so that createWithDeposit() can check that they are stored
// as NULL.
dettes::DetteInput debtor(double acompte)
{
    dettes::DetteInput in;
    in.nom = QStringLiteral("  Benali ");
    in.prenom = QStringLiteral("Karim");
    in.telephone = QStringLiteral("0550 12 34 56");
    in.acompte = acompte;
    return in;
}

// Two lines making 1000.00 DA: 3 x 200 + 2 x 200.
QList<sales::CartLine> basket(Database& db)
{
    // Stock starts at 5 and 4, so selling 3 and 2 leaves 2 of each. The profit is 3 x (200 - 150)
    // + 2 x (200 - 120) = 310, the figure expected on the deposit sale.
    const qint64 a = add_product(db, QStringLiteral("Amoxicilline 1 g sachets B/12"), 200.0, 150.0, 5);
    const qint64 b = add_product(db, QStringLiteral("Sérum physiologique"), 200.0, 120.0, 4);
    return {line_for(db, a, 3), line_for(db, b, 2)};
}

} // namespace

class TestDettes : public QObject {
    Q_OBJECT
private slots:
    // Messages and questions are then answered by the test and read back through
    // prompter::shown(), so that no message box waits for a user.
    void initTestCase() { prompter::set_non_interactive(true); }
    // Qt Test calls this before each test function and each data row, so shown() holds only the
    // prompts of the running case.
    void init() { prompter::clear(); }

    void createWithDeposit_data();
    void createWithDeposit();
    void refusedInputs_data();
    void refusedInputs();
    void lineShortOfStockWritesNothing();
    void payThenSettle();
    void paymentOutOfRangeOrSettled();
    void detailsSurviveBadBasket();
    void pageFiltersAndDeletes();
    void dialogRecordsAndAccepts();
    void paymentDialogFromThePage();
};

// A sale row is expected only when money changes hands. The last case leaves 0.01, the smallest
// remainder in whole centimes; refusedInputs_data() holds its counterpart just above that limit.
void TestDettes::createWithDeposit_data()
{
    QTest::addColumn<double>("acompte");
    QTest::addColumn<bool>("saleRow");
    QTest::addColumn<double>("restant");

    QTest::newRow("no deposit") << 0.0 << false << 1000.0;
    QTest::newRow("deposit 300") << 300.0 << true << 700.0;
    QTest::newRow("deposit one centime below the total") << 999.99 << true << 0.01;
}

// Checks one creation in all the places it writes to: the debt, the sale for the deposit, the
// lots, the on-hand counts and the journal.
void TestDettes::createWithDeposit()
{
    QFETCH(double, acompte);
    QFETCH(bool, saleRow);
    QFETCH(double, restant);

    TempHome home;
    auto db = fresh_database(home);
    const auto lines = basket(*db);
    const auto r = dettes::create_dette(*db, 1, lines, debtor(acompte));
    QCOMPARE(r.total, 1000.0);
    QCOMPARE(r.restant, restant);

    const auto d = db->fetchone(QStringLiteral("SELECT nom, montant_total, montant_paye, montant_restant, statut, "
                                               "telephone, carte_identite, remarques, details_panier FROM dettes"));
    QVERIFY(d);
    // The blanks around the name in debtor() are gone.
    QCOMPARE(d->value(0).toString(), QStringLiteral("Benali"));
    QCOMPARE(d->value(1).toDouble(), 1000.0);
    QCOMPARE(d->value(2).toDouble(), acompte);
    QCOMPARE(d->value(3).toDouble(), restant);
    QCOMPARE(d->value(4).toString(), QStringLiteral("En cours"));
    QCOMPARE(d->value(5).toString(), QStringLiteral("0550 12 34 56"));
    // Fields that were left empty are stored as NULL and not as empty strings.
    QVERIFY(d->value(6).isNull());
    QVERIFY(d->value(7).isNull());
    // The basket is kept as JSON inside the debt. The text is compared literally, so key order,
    // spacing and the "200.0" form of the price are all fixed by this test.
    QCOMPARE(d->value(8).toString(),
             QStringLiteral("[{\"nom\":\"Amoxicilline 1 g sachets B/12\",\"qte\":3,\"prix\":200.0},"
                            "{\"nom\":\"Sérum physiologique\",\"qte\":2,\"prix\":200.0}]"));

    QCOMPARE(count_rows(*db, QStringLiteral("ventes")), saleRow ? 1 : 0);
    if (saleRow) {
        const auto v = db->fetchone(QStringLiteral("SELECT total, montant_paye, mode_paiement, profit, type_vente, "
                                                   "statut FROM ventes"));
        // The sale carries the full total of the basket, while montant_paye holds only the
        // deposit.
        QCOMPARE(v->value(0).toDouble(), 1000.0);
        QCOMPARE(v->value(1).toDouble(), acompte);
        QCOMPARE(v->value(2).toString(), QStringLiteral("Espèces"));
        // The whole profit is booked with the sale, whatever the size of the deposit.
        QCOMPARE(v->value(3).toDouble(), 310.0);
        QCOMPARE(v->value(4).toString(), QStringLiteral("Comptoir"));
        QCOMPARE(v->value(5).toString(), QStringLiteral("Validée"));
    }
    // The deposit sale has no lines of its own; the goods are recorded only in the debt's basket.
    QCOMPARE(count_rows(*db, QStringLiteral("details_vente")), 0);
    // Stock leaves through the lots, so lots and on-hand counts stay in step.
    for (const auto& l : lines) {
        const auto s = stock_of(*db, l.id);
        QCOMPARE(s.on_hand, s.in_lots);
    }
    // 5 - 3 and 4 - 2.
    QCOMPARE(stock_of(*db, lines.at(0).id).on_hand, 2);
    QCOMPARE(stock_of(*db, lines.at(1).id).on_hand, 2);
    QCOMPARE(db->scalar(QStringLiteral("SELECT details FROM activity_log WHERE action = 'DETTE'")).toString(),
             QStringLiteral("Dette créée: Benali Karim — 1000.00 DA"));
}

void TestDettes::refusedInputs_data()
{
    QTest::addColumn<QString>("nom");
    QTest::addColumn<QString>("prenom");
    QTest::addColumn<double>("acompte");
    QTest::addColumn<QString>("message");

    // A name made only of blanks counts as missing.
    QTest::newRow("blank first name") << "Benali"
                                      << "   " << 0.0 << "Nom et prénom sont obligatoires.";
    QTest::newRow("no name") << ""
                             << "Karim" << 0.0 << "Nom et prénom sont obligatoires.";
    QTest::newRow("deposit equal to the total")
        << "Benali"
        << "Karim" << 1000.0 << "L'acompte couvre tout le montant — utilisez Valider la Vente.";
    // The remainder would be 0.001, less than one centime, so this is refused like a full payment,
    // whereas 999.99 is accepted.
    QTest::newRow("deposit a hair below the total")
        << "Benali"
        << "Karim" << 999.999 << "L'acompte couvre tout le montant — utilisez Valider la Vente.";
}

// A refused debt must leave the tables and the stock as they were. The exception is caught by
// hand, and not with the Qt macro, because its title and message are examined too.
void TestDettes::refusedInputs()
{
    QFETCH(QString, nom);
    QFETCH(QString, prenom);
    QFETCH(double, acompte);
    QFETCH(QString, message);

    TempHome home;
    auto db = fresh_database(home);
    const auto lines = basket(*db);
    dettes::DetteInput in = debtor(acompte);
    in.nom = nom;
    in.prenom = prenom;
    try {
        dettes::create_dette(*db, 1, lines, in);
        QFAIL("the debt should be refused");
    } catch (const dettes::DetteError& e) {
        QCOMPARE(e.title(), QStringLiteral("Erreur"));
        QCOMPARE(e.message(), message);
    }
    QCOMPARE(count_rows(*db, QStringLiteral("dettes")), 0);
    QCOMPARE(count_rows(*db, QStringLiteral("ventes")), 0);
    QCOMPARE(stock_of(*db, lines.at(0).id).on_hand, 5);
}

// The first line can be served and the second cannot, so the failure comes when part of the work
// could already have been done. The checks at the end require that none of it remains.
void TestDettes::lineShortOfStockWritesNothing()
{
    TempHome home;
    auto db = fresh_database(home);
    auto lines = basket(*db);
    // Lowered after the cart lines were made: the second line still asks for 2 units, but only 1
    // is left on hand.
    db->execute(QStringLiteral("UPDATE medicaments SET quantite = 1 WHERE id = ?"), {lines.at(1).id});
    try {
        // With a deposit, a successful call would also have written a sale, so the empty ventes
        // table below is a real check.
        dettes::create_dette(*db, 1, lines, debtor(300));
        QFAIL("the debt should fail on the second line");
    } catch (const dettes::DetteError& e) {
        QVERIFY(e.critical());
        QCOMPARE(e.message(), QStringLiteral("Stock insuffisant: Sérum physiologique"));
    }
    // Both counters of the first product must be back at 5, the lots as well as the on-hand count.
    QCOMPARE(stock_of(*db, lines.at(0).id).on_hand, 5);
    QCOMPARE(stock_of(*db, lines.at(0).id).in_lots, 5);
    QCOMPARE(count_rows(*db, QStringLiteral("dettes")), 0);
    QCOMPARE(count_rows(*db, QStringLiteral("ventes")), 0);
    QCOMPARE(count_rows(*db, QStringLiteral("activity_log")), 0);
}

// Goes through the whole life of a debt: 1000 less the deposit of 300 leaves 700, a payment of 200
// leaves 500, and settling pays those 500.
void TestDettes::payThenSettle()
{
    TempHome home;
    auto db = fresh_database(home);
    const auto created = dettes::create_dette(*db, 1, basket(*db), debtor(300));
    const auto first = dettes::pay_dette(*db, 1, created.dette_id, 200.0, QStringLiteral("  premier  "));
    QCOMPARE(first.statut, QStringLiteral("En cours"));
    QCOMPARE(first.montant_restant, 500.0);
    // The settlement date stays NULL while something remains to be paid, even after a partial
    // payment.
    QVERIFY(db->scalar(QStringLiteral("SELECT date_paiement FROM dettes")).isNull());
    // Make the first payment visibly older so the history order does not depend on the clock.
    db->execute(QStringLiteral("UPDATE paiements_dette SET date_paiement = '2026-01-01 09:00:00'"));
    // Settling takes no amount; it pays whatever remains and reports it as montant.
    const auto last = dettes::settle_dette(*db, 1, created.dette_id);
    QCOMPARE(last.montant, 500.0);
    QCOMPARE(last.statut, QStringLiteral("Soldée"));

    const auto d =
        db->fetchone(QStringLiteral("SELECT montant_paye, montant_restant, statut, date_paiement FROM dettes"));
    // Deposit and payments together: 300 + 200 + 500.
    QCOMPARE(d->value(0).toDouble(), 1000.0);
    QCOMPARE(d->value(1).toDouble(), 0.0);
    QCOMPARE(d->value(2).toString(), QStringLiteral("Soldée"));
    QVERIFY(!d->value(3).isNull());

    const auto details = dettes::dette_details(*db, created.dette_id);
    QCOMPARE(details->paiements.size(), 2);
    // The history lists the newest payment first, which works here because the first one was dated
    // back above. The deposit is not part of it, so there are two entries and not three.
    QCOMPARE(details->paiements.at(0).value(QStringLiteral("montant")).toDouble(), 500.0);
    QCOMPARE(details->paiements.at(1).value(QStringLiteral("montant")).toDouble(), 200.0);
    QCOMPARE(db->scalar(QStringLiteral("SELECT remarques FROM paiements_dette WHERE montant = 200")).toString(),
             QStringLiteral("premier"));
    const QString html = DettesPage::details_html(*details);
    // The page text must keep the same order, newest payment first.
    QVERIFY(html.indexOf(QStringLiteral("500.00 DA par")) < html.indexOf(QStringLiteral("200.00 DA par")));
    QVERIFY(html.contains(QStringLiteral("  • Amoxicilline 1 g sachets B/12 × 3 — 200.00 DA")));
    QCOMPARE(db->scalar(QStringLiteral("SELECT group_concat(details, ' / ') FROM activity_log "
                                       "WHERE action = 'PAY_DETTE' ORDER BY id"))
                 .toString(),
             QStringLiteral("Paiement 200.00 DA — Benali Karim / Paiement 500.00 DA — Benali Karim"));
}

// Covers the limits of a payment: more than the remainder, zero, the exact remainder, and a
// payment on a debt that is already settled.
void TestDettes::paymentOutOfRangeOrSettled()
{
    TempHome home;
    auto db = fresh_database(home);
    const auto created = dettes::create_dette(*db, 1, basket(*db), debtor(0));
    // Three payments in binary floating point: the last one must still close the debt exactly.
    dettes::pay_dette(*db, 1, created.dette_id, 333.33);
    dettes::pay_dette(*db, 1, created.dette_id, 333.33);
    // After two payments of 333.33 the remainder is 333.34, so this is one centime too much.
    QVERIFY_THROWS_EXCEPTION(dettes::DetteError, dettes::pay_dette(*db, 1, created.dette_id, 333.35));
    QVERIFY_THROWS_EXCEPTION(dettes::DetteError, dettes::pay_dette(*db, 1, created.dette_id, 0.0));
    const auto last = dettes::pay_dette(*db, 1, created.dette_id, 333.34);
    QCOMPARE(last.statut, QStringLiteral("Soldée"));
    // Comparing with 0.0 leaves no tolerance in QCOMPARE, so a leftover such as 1e-13 from the
    // subtractions would fail here.
    QCOMPARE(last.montant_restant, 0.0);
    try {
        dettes::pay_dette(*db, 1, created.dette_id, 1.0);
        QFAIL("a settled debt takes no payment");
    } catch (const dettes::DetteError& e) {
        // A debt that is already settled is reported as information, unlike the "Erreur" title of
        // refused input.
        QCOMPARE(e.title(), QStringLiteral("Info"));
        QCOMPARE(e.message(), QStringLiteral("Cette dette est déjà soldée."));
    }
    // Only the three accepted payments left a row; the three refused ones left none.
    QCOMPARE(count_rows(*db, QStringLiteral("paiements_dette")), 3);
}

void TestDettes::detailsSurviveBadBasket()
{
    TempHome home;
    auto db = fresh_database(home);
    // Three unusable baskets: text that is not JSON, valid JSON that is an object instead of a
    // list, and none at all. A null QString is bound as SQL NULL.
    for (const QString& bad : {QStringLiteral("{not json"), QStringLiteral("{\"nom\":\"x\"}"), QString()}) {
        db->execute(QStringLiteral("INSERT INTO dettes (nom, prenom, montant_total, montant_restant, details_panier) "
                                   "VALUES ('<b>Nom</b>', 'P', 50, 50, ?)"),
                    {bad.isNull() ? QVariant() : QVariant(bad)});
        const qint64 id = db->scalar(QStringLiteral("SELECT MAX(id) FROM dettes")).toLongLong();
        const auto d = dettes::dette_details(*db, id);
        QVERIFY(d);
        // An unreadable basket gives no product list, but the rest of the debt is still returned.
        QVERIFY(!d->produits);
        const QString html = DettesPage::details_html(*d);
        // Names are escaped before they go into the HTML, so markup typed into a name shows up as
        // text.
        QVERIFY(html.contains(QStringLiteral("&lt;b&gt;Nom&lt;/b&gt; P")));
        QVERIFY(html.contains(QStringLiteral("50.00 DA")));
        // Without products the heading is left out as well.
        QVERIFY(!html.contains(QStringLiteral("Produits")));
    }
}

// Uses one open and one settled debt. The open one stands at 1000 - 300 - 100 = 600 and the
// settled one at 0, which gives the 600.00 and 2000.00 expected on the cards.
void TestDettes::pageFiltersAndDeletes()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const auto open = dettes::create_dette(*db, 1, basket(*db), debtor(300));
    dettes::DetteInput other = debtor(0);
    other.nom = QStringLiteral("Zerrouki");
    // Without a telephone, this debt must show a dash in the table and must not be found by the
    // search for "0550".
    other.telephone.clear();
    const auto paid = dettes::create_dette(*db, 1, basket(*db), other);
    dettes::settle_dette(*db, 1, paid.dette_id);
    dettes::pay_dette(*db, 1, open.dette_id, 100);

    DettesPage page({db.get(), &settings, {{QStringLiteral("id"), 1}}});
    page.load_data();
    auto* table = page.findChild<QTableView*>(QStringLiteral("dettes_table"));
    QVERIFY(table);
    // Stays attached to the model for the rest of the test and reports a failure if a filter,
    // search or deletion breaks the rules of Qt's item models.
    QAbstractItemModelTester tester(table->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    const auto text = [table](int row, int column) { return table->model()->index(row, column).data().toString(); };
    const auto rows = [table] { return table->model()->rowCount(); };
    auto* restant = page.findChild<DashboardCard*>(QStringLiteral("dettes_card_restant"));
    auto* total = page.findChild<DashboardCard*>(QStringLiteral("dettes_card_total"));
    auto* filter = page.findChild<QComboBox*>(QStringLiteral("dettes_filter"));
    auto* search = page.findChild<QLineEdit*>(QStringLiteral("dettes_search"));
    QCOMPARE(rows(), 2);
    QCOMPARE(restant->value(), QStringLiteral("600.00"));
    QCOMPARE(total->value(), QStringLiteral("2000.00"));
    filter->setCurrentText(QStringLiteral("Soldée"));
    QCOMPARE(rows(), 1);
    QCOMPARE(text(0, 1), QStringLiteral("Zerrouki"));
    QCOMPARE(text(0, 3), QStringLiteral("—"));
    // Settled: the remainder and the status in the settled colour.
    QCOMPARE(table->model()->index(0, 6).data(Qt::ForegroundRole).value<QColor>(),
             QColor(config::color(QStringLiteral("success"))));
    // The cards sum the rows that pass the filter, not the whole table.
    QCOMPARE(restant->value(), QStringLiteral("0.00"));
    QCOMPARE(total->value(), QStringLiteral("1000.00"));
    filter->setCurrentText(QStringLiteral("Toutes"));
    search->setText(QStringLiteral("0550"));
    QCOMPARE(rows(), 1);
    // The search text has to be matched literally. If it became part of the SQL, the OR 1=1 would
    // list both debts.
    search->setText(QStringLiteral("%' OR 1=1 --"));
    QCOMPARE(rows(), 0);
    search->clear();

    // No selection: a warning and nothing deleted.
    table->setCurrentIndex(QModelIndex());
    page.delete_selected();
    QCOMPARE(prompter::shown().last().text, QStringLiteral("Sélectionnez une dette."));
    // The order of the rows is not taken for granted; the open debt is looked up by name.
    int row = 0;
    while (text(row, 1) != QStringLiteral("Benali"))
        ++row;
    QCOMPARE(table->model()->index(row, 6).data(Qt::ForegroundRole).value<QColor>(),
             QColor(config::color(QStringLiteral("danger"))));
    table->setCurrentIndex(table->model()->index(row, 0));
    // The first answer declines the question and must leave both debts; the second accepts it.
    prompter::set_next_answer(false);
    page.delete_selected();
    QCOMPARE(count_rows(*db, QStringLiteral("dettes")), 2);
    prompter::set_next_answer(true);
    page.delete_selected();
    QCOMPARE(prompter::shown().last().text, QStringLiteral("Supprimer la dette de « Benali Karim » ?"));
    QCOMPARE(count_rows(*db, QStringLiteral("dettes")), 1);
    // The payments go with their debt, while the single payment row of the settled debt must
    // remain.
    QCOMPARE(count_rows(*db, QStringLiteral("paiements_dette"), QStringLiteral("dette_id = ?"), {open.dette_id}), 0);
    QCOMPARE(count_rows(*db, QStringLiteral("paiements_dette")), 1);
    QCOMPARE(count_rows(*db, QStringLiteral("ventes")), 1); // the deposit sale stays
    QCOMPARE(db->scalar(QStringLiteral("SELECT details FROM activity_log WHERE action = 'DEL_DETTE'")).toString(),
             QStringLiteral("Supprimé dette de Benali Karim"));
    QCOMPARE(rows(), 1);
}

// The dialog is never run modally; the clicks go straight to its button and the outcome is read
// from result().
void TestDettes::dialogRecordsAndAccepts()
{
    TempHome home;
    auto db = fresh_database(home);
    const auto lines = basket(*db);
    DetteDialog dialog(*db, {{QStringLiteral("id"), 1}}, lines);
    QCOMPARE(dialog.total(), 1000.0);
    auto* confirm = dialog.findChild<QPushButton*>(QStringLiteral("dette_confirm"));
    QTest::mouseClick(confirm, Qt::LeftButton);
    QCOMPARE(prompter::shown().last().text, QStringLiteral("Nom et prénom sont obligatoires."));
    // Rejected is also the initial result of a dialog, so this shows that the refused input did
    // not accept it.
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    dialog.findChild<QLineEdit*>(QStringLiteral("dette_nom"))->setText(QStringLiteral("Benali"));
    dialog.findChild<QLineEdit*>(QStringLiteral("dette_prenom"))->setText(QStringLiteral("Karim"));
    // A deposit of 250 on 1000 gives the 750.00 shown in the closing message.
    dialog.findChild<QDoubleSpinBox*>(QStringLiteral("dette_acompte"))->setValue(250);
    QTest::mouseClick(confirm, Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(prompter::shown().last().title, QStringLiteral("Dette créée"));
    QCOMPARE(prompter::shown().last().text,
             QStringLiteral("💳 Dette créée avec succès!\n\n👤 Client: Benali Karim\n💰 Montant total: 1000.00 DA\n"
                            "💵 Acompte: 250.00 DA\n📊 Restant: 750.00 DA"));
    // The id of the new debt is available from the dialog once it has been accepted.
    QVERIFY(dialog.dette_id() > 0);
}

void TestDettes::paymentDialogFromThePage()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const auto created = dettes::create_dette(*db, 1, basket(*db), debtor(300));
    DettesPage page({db.get(), &settings, {{QStringLiteral("id"), 1}}});
    page.load_data();
    auto* table = page.findChild<QTableView*>(QStringLiteral("dettes_table"));
    QVERIFY(table);
    table->setCurrentIndex(table->model()->index(0, 0));

    // pay_selected() opens a modal dialog and returns only when that closes, so the clicks have to
    // be scheduled beforehand. The timer fires inside the dialog's own event loop, finds it as the
    // active modal widget, fills in the amount and presses the named button. An empty amount
    // leaves the field as it is.
    const auto drive = [&](const char* button, const QString& amount) {
        QTimer::singleShot(0, this, [=] {
            auto* dialog = qobject_cast<PaiementDialog*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            auto* field = dialog->findChild<QDoubleSpinBox*>(QStringLiteral("paiement_montant"));
            if (!amount.isEmpty())
                field->setValue(amount.toDouble());
            QTest::mouseClick(dialog->findChild<QPushButton*>(QString::fromUtf8(button)), Qt::LeftButton);
        });
        page.pay_selected();
    };
    drive("paiement_payer", QStringLiteral("200"));
    QCOMPARE(prompter::shown().last().text, QStringLiteral("💵 200.00 DA payés.\nStatut: En cours"));
    // 700 were left after the deposit, less the 200 just paid. The table must show this without
    // another load_data().
    QCOMPARE(table->model()->index(0, 6).data().toString(), QStringLiteral("500.00"));
    // The whole remainder, whatever the field holds.
    drive("paiement_solder", QStringLiteral("1"));
    QCOMPARE(prompter::shown().last().text, QStringLiteral("💵 500.00 DA payés.\nStatut: Soldée"));
    QCOMPARE(table->model()->index(0, 7).data().toString(), QStringLiteral("Soldée"));
    table->setCurrentIndex(table->model()->index(0, 0));
    // Called directly and not through drive(), because a settled debt must bring up a message and
    // no dialog. An open dialog would wait here for input.
    page.pay_selected();
    QCOMPARE(prompter::shown().last().text, QStringLiteral("Cette dette est déjà soldée."));
    // One partial payment and one settlement; the refused third attempt adds no row.
    QCOMPARE(count_rows(*db, QStringLiteral("paiements_dette"), QStringLiteral("dette_id = ?"), {created.dette_id}), 2);
}

// The page and the dialogs are widgets, so the tests need a full QApplication.
QTEST_MAIN(TestDettes)
#include "test_dettes.moc"
