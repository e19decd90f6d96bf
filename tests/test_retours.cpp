/*
 * Checks refunds of recorded sales, from the retours service up to the page and its dialog. A
 * refund is stored as a new `ventes` row of type "Retour" with negative amounts and a link to the
 * original sale, which itself stays as it was. Tests mostly start from `sell`, which records a
 * real sale through the sales service, then refund by line id and read back the new row, the
 * stock, the shift and the quantities still refundable. Those quantities come from
 * retours::sale_lines, where `vendu`, `deja` and `reste` are the units sold, already refunded and
 * left.
 */
#include "config.h"
#include "core/money.h"
#include "core/settings.h"
#include "database/database.h"
#include "services/caisse.h"
#include "services/retours.h"
#include "services/sales.h"
#include "support/fixture.h"
#include "support/followup_fixture.h"
#include "support/pos_fixture.h"
#include "ui/pages/retours.h"
#include "ui/prompter.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>

using namespace testsupport;

namespace {

// A refund request names a detail line and not a product, so the line id is kept beside the ids of
// the sale and the product.
struct Sold {
    qint64 vente_id = 0;
    qint64 med = 0;
    qint64 line_id = 0;
};

// A validated sale of `units` x 150.00 DA of one product, recorded by the point of sale.
Sold sell(Database& db, SettingsManager& settings, int units, const QString& type = QStringLiteral("Comptoir"))
{
    Sold s;
    // The product starts with 10 units, so after a sale of n units the tests expect 10 - n in
    // stock. Each call adds its own product and client, which keeps two sales in one test apart.
    s.med = add_product(db, QStringLiteral("Smecta"), 150.0, 90.0, 10);
    sales::SaleInput in;
    in.user_id = 1;
    in.type_vente = type;
    in.client_id = add_client(db, QStringLiteral("Hamidi Leila"));
    in.lines = {line_for(db, s.med, units)};
    // The customer pays the whole price, so the sale is accepted for each type the tests pass,
    // with no third-party share to set.
    in.montant_paye = 150.0 * units;
    s.vente_id = sales::record_sale(db, settings, in).vente_id;
    // One line goes into the sale, so this query has a single result.
    s.line_id = db.scalar(QStringLiteral("SELECT id FROM details_vente WHERE vente_id = ?"), {s.vente_id}).toLongLong();
    return s;
}

} // namespace

// The prompter is cleared before each test and each data row, so the prompts that a test reads
// back are its own.
class TestRetours : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { prompter::set_non_interactive(true); }
    void init() { prompter::clear(); }

    void refundInVisits_data();
    void refundInVisits();
    void refundRowAndShift();
    void refusedRefunds_data();
    void refusedRefunds();
    void racingRefundsOfTheLastUnit();
    void twoLinesOfOneProduct();
    void listExcludesAndCounts();
    void pageRefundsThroughTheDialog();
};

// `dejaBefore` has one entry per visit: the units already refunded when that visit begins. For 3
// sold and visits {1, 2} it is {0, 1}, which leaves 3 and then 2 to refund. `lastRefused` applies
// to the final visit alone; the earlier ones must succeed.
void TestRetours::refundInVisits_data()
{
    QTest::addColumn<int>("sold");
    QTest::addColumn<QList<int>>("visits");
    QTest::addColumn<QList<int>>("dejaBefore");
    QTest::addColumn<bool>("lastRefused");

    QTest::newRow("1 then the remaining 2") << 3 << QList<int>{1, 2} << QList<int>{0, 1} << false;
    QTest::newRow("all at once") << 3 << QList<int>{3} << QList<int>{0} << false;
    QTest::newRow("2 then 2 is one too many") << 3 << QList<int>{2, 2} << QList<int>{0, 2} << true;
    QTest::newRow("more than sold at once") << 1 << QList<int>{2} << QList<int>{0} << true;
}

void TestRetours::refundInVisits()
{
    QFETCH(int, sold);
    QFETCH(QList<int>, visits);
    QFETCH(QList<int>, dejaBefore);
    QFETCH(bool, lastRefused);

    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const Sold s = sell(*db, settings, sold);
    int refunded = 0;
    for (int i = 0; i < visits.size(); ++i) {
        // The lines are read again on each visit, because `deja` and `reste` are worked out from
        // the refunds recorded so far.
        const auto lines = retours::sale_lines(*db, s.vente_id);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().vendu, sold);
        QCOMPARE(lines.first().deja, dejaBefore.at(i));
        QCOMPARE(lines.first().reste, sold - dejaBefore.at(i));
        const bool refuse = lastRefused && i == visits.size() - 1;
        try {
            retours::refund(*db, 1, s.vente_id, {{s.line_id, visits.at(i)}});
            QVERIFY2(!refuse, "a refund above what was sold was accepted");
            // Only accepted visits count. With 3 sold and visits {2, 2} the second is refused, so
            // `refunded` stays at 2 and the stock checked below is 10 - 3 + 2 = 9.
            refunded += visits.at(i);
        } catch (const followup::RefusedError& e) {
            QVERIFY2(refuse, qPrintable(e.message()));
        }
    }
    QCOMPARE(retours::sale_lines(*db, s.vente_id).first().deja, refunded);
    QCOMPARE(stock_of(*db, s.med).on_hand, 10 - sold + refunded);
    // The units must return to the lots as well as to the product's total, or the two figures
    // would drift apart.
    QCOMPARE(stock_of(*db, s.med).in_lots, 10 - sold + refunded);
    // The refunded sale itself never changes.
    const auto v = db->fetchone(QStringLiteral("SELECT statut, total, montant_paye FROM ventes WHERE id = ?"), {s.vente_id});
    QCOMPARE(v->value(0).toString(), QStringLiteral("Validée"));
    QCOMPARE(v->value(1).toDouble(), 150.0 * sold);
}

// Follows one refund through the tables it touches. The seller is user 1 and the refund is made by
// another user with an open shift, so the checks can tell which values come from the original sale
// and which from the person refunding.
void TestRetours::refundRowAndShift()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const Sold s = sell(*db, settings, 3, QStringLiteral("Chiffa"));
    const qint64 other = add_user(*db, QStringLiteral("karim"));
    const qint64 shift = caisse::open_shift(*db, other, 1000);
    // The spaces around the reason are deliberate: the stored remark is compared without them
    // further down.
    const auto r = retours::refund(*db, other, s.vente_id, {{s.line_id, 2}}, QStringLiteral("  produit défectueux "));
    QCOMPARE(r.montant, 300.0);
    QCOMPARE(r.unites, 2);
    const auto v = db->fetchone(QStringLiteral("SELECT total, montant_paye, type_vente, mode_paiement, "
                                               "montant_carte_sante, profit, user_id, client_id, statut, "
                                               "vente_origine_id, remarques, shift_id FROM ventes WHERE id = ?"),
                                {r.retour_id});
    // Two units at 150.00 give 300.00, stored as a negative total and a negative payment, so that
    // sums over `ventes` come out net of refunds.
    QCOMPARE(v->value(0).toDouble(), -300.0);
    QCOMPARE(v->value(1).toDouble(), -300.0);
    QCOMPARE(v->value(2).toString(), QStringLiteral("Retour"));
    // The payment mode is taken over from the original sale, although the type becomes "Retour".
    QCOMPARE(v->value(3).toString(),
             db->scalar(QStringLiteral("SELECT mode_paiement FROM ventes WHERE id = ?"), {s.vente_id}).toString());
    QCOMPARE(v->value(4).toDouble(), 0.0);
    QCOMPARE(v->value(5).toDouble(), 0.0);
    // The refund belongs to the user who makes it, while the client comes from the original sale.
    QCOMPARE(v->value(6).toLongLong(), other);
    QCOMPARE(v->value(7), db->scalar(QStringLiteral("SELECT client_id FROM ventes WHERE id = ?"), {s.vente_id}));
    QCOMPARE(v->value(8).toString(), QStringLiteral("Validée"));
    QCOMPARE(v->value(9).toLongLong(), s.vente_id);
    QCOMPARE(v->value(10).toString(), QStringLiteral("produit défectueux"));
    QCOMPARE(v->value(11).toLongLong(), shift);
    const auto l = db->fetchone(QStringLiteral("SELECT medicament_id, quantite, prix_unitaire, sous_total FROM "
                                               "details_vente WHERE vente_id = ?"),
                                {r.retour_id});
    QCOMPARE(l->value(0).toLongLong(), s.med);
    // The quantity and the subtotal carry the minus sign and the unit price stays positive: -2 x
    // 150.00 = -300.00.
    QCOMPARE(l->value(1).toInt(), -2);
    QCOMPARE(l->value(2).toDouble(), 150.0);
    QCOMPARE(l->value(3).toDouble(), -300.0);
    QCOMPARE(journal(*db, QStringLiteral("RETOUR")),
             QStringLiteral("Vente origine #%1 → retour #%2 | 300.00 DA | 1 ligne(s)").arg(s.vente_id).arg(r.retour_id));
    // The refunding user's shift pays it back; the seller's sale counted in no shift.
    const auto x = caisse::shift_summary(*db, shift);
    QCOMPARE(x.retours, -300.0);
    // The shift opened with 1000, and 1000 - 300 = 700. The refund does not add to the number of
    // sales.
    QCOMPARE(x.expected_cash, 700.0);
    QCOMPARE(x.nb_ventes, 0);
    // Without an open shift and without a reason: no shift, NULL reason.
    const auto r2 = retours::refund(*db, 1, s.vente_id, {{s.line_id, 1}}, QStringLiteral("   "));
    // This asks for the third and last unit, so it is still within what was sold.
    const auto v2 = db->fetchone(QStringLiteral("SELECT shift_id, remarques FROM ventes WHERE id = ?"), {r2.retour_id});
    QVERIFY(v2->value(0).isNull());
    QVERIFY(v2->value(1).isNull());
}

// `what` selects the one thing that is wrong with the request or the sale. The title tells an
// empty request apart from the other refusals, which share the general one.
void TestRetours::refusedRefunds_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("title");
    QTest::newRow("nothing asked") << "zero" << "Rien à rembourser";
    QTest::newRow("negative quantity") << "negative" << "Remboursement";
    QTest::newRow("a line of another sale") << "foreign" << "Remboursement";
    QTest::newRow("a pending sale") << "pending" << "Remboursement";
    QTest::newRow("a refund row") << "refund" << "Remboursement";
}

void TestRetours::refusedRefunds()
{
    QFETCH(QString, what);
    QFETCH(QString, title);
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const Sold s = sell(*db, settings, 3);
    // The second sale supplies a line id that exists but belongs elsewhere, so the refusal must
    // come from comparing the line with the sale and not from a failed lookup.
    const Sold other = sell(*db, settings, 1);
    qint64 vente = s.vente_id;
    // One unit of a validated sale would be accepted as it stands; the branches below each spoil a
    // single aspect of it.
    QList<retours::RefundRequest> asked{{s.line_id, 1}};
    if (what == QStringLiteral("zero"))
        asked = {{s.line_id, 0}};
    else if (what == QStringLiteral("negative"))
        asked = {{s.line_id, -1}};
    else if (what == QStringLiteral("foreign"))
        asked = {{other.line_id, 1}};
    else if (what == QStringLiteral("pending"))
        db->execute(QStringLiteral("UPDATE ventes SET statut = 'En instance' WHERE id = ?"), {vente});
    else if (what == QStringLiteral("refund"))
        vente = retours::refund(*db, 1, s.vente_id, {{s.line_id, 1}}).retour_id;
    // Counted after the setup, because the "refund" case has already added a row of its own. A
    // refused request must not add another.
    const int rows_before = count_rows(*db, QStringLiteral("ventes"));
    try {
        retours::refund(*db, 1, vente, asked);
        QFAIL("the refund was accepted");
    } catch (const followup::RefusedError& e) {
        QCOMPARE(e.title(), title);
    }
    QCOMPARE(count_rows(*db, QStringLiteral("ventes")), rows_before);
}

// Several attempts compete for the one unit sold. The check of what is left and the write must act
// as one step, or two attempts could both see a unit available.
void TestRetours::racingRefundsOfTheLastUnit()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const Sold s = sell(*db, settings, 1);
    QStringList results = race([&] { retours::refund(*db, 1, s.vente_id, {{s.line_id, 1}}); });
    // removeAll counts the successes and also takes them out of the list, so what remains are the
    // refusals. The first of those must say that 0 units are left.
    QCOMPARE(results.removeAll(QStringLiteral("ok")), 1);
    QVERIFY2(results.first().contains(QStringLiteral("il reste 0 unité(s)")), qPrintable(results.first()));
    QCOMPARE(count_rows(*db, QStringLiteral("ventes"), QStringLiteral("type_vente = 'Retour'")), 1);
    // The sale took the stock from 10 to 9 and one refund brings it back to 10; a second would
    // have made it 11.
    QCOMPARE(stock_of(*db, s.med).on_hand, 10);
}

// The sale is inserted directly, since it needs the same product on two lines, of 2 and 3 units.
// Stock is not reduced by this, so it starts at 10 and ends at 15 once all five units are
// refunded.
void TestRetours::twoLinesOfOneProduct()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 med = add_product(*db, QStringLiteral("Spasfon"), 100.0, 50.0, 10);
    const qint64 vente = insert_sale(*db, sale_row(QStringLiteral("Comptoir"), 500, 500));
    for (int q : {2, 3})
        db->execute(QStringLiteral("INSERT INTO details_vente (vente_id, medicament_id, quantite, prix_unitaire, "
                                   "sous_total) VALUES (?, ?, ?, 100, ?)"),
                    {vente, med, q, q * 100.0});
    auto lines = retours::sale_lines(*db, vente);
    retours::refund(*db, 1, vente, {{lines.at(1).line_id, 3}});
    lines = retours::sale_lines(*db, vente);
    // Three units refunded of five: the lines together offer the two left, never more.
    QCOMPARE(lines.at(0).reste + lines.at(1).reste, 2);
    // One unit more than the line offers must be refused, even though five units of the product
    // were sold in total.
    QVERIFY_THROWS_EXCEPTION(followup::RefusedError,
                             retours::refund(*db, 1, vente, {{lines.at(0).line_id, lines.at(0).reste + 1}}));
    // The test fixes the sum of what is left and not how it is shared between the lines, so one of
    // these two quantities may be 0.
    retours::refund(*db, 1, vente, {{lines.at(0).line_id, lines.at(0).reste}, {lines.at(1).line_id, lines.at(1).reste}});
    lines = retours::sale_lines(*db, vente);
    QCOMPARE(lines.at(0).reste + lines.at(1).reste, 0);
    QCOMPARE(stock_of(*db, med).on_hand, 15);
}

void TestRetours::listExcludesAndCounts()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const Sold a = sell(*db, settings, 3);
    const Sold b = sell(*db, settings, 2);
    insert_sale(*db, sale_row(QStringLiteral("Chiffa"), 100, 0, 0, QStringLiteral("En instance")));
    insert_sale(*db, sale_row(QStringLiteral("Chiffa"), 100, 0, 0, QStringLiteral("Annulée")));
    // Only the second sale's client is renamed, so the search for "zerr" further down has one
    // match. It also shows that part of a name is enough and that case does not matter.
    db->execute(QStringLiteral("UPDATE clients SET nom = 'Zerrouki' WHERE id = "
                               "(SELECT client_id FROM ventes WHERE id = ?)"),
                {b.vente_id});
    retours::refund(*db, 1, a.vente_id, {{a.line_id, 1}});
    const auto rows = retours::list_refundable(*db);
    // The later sale comes first. The pending sale, the cancelled one and the refund row are all
    // absent, while a partly refunded sale stays in the list.
    QCOMPARE(ids(rows), QStringLiteral("%1,%2").arg(b.vente_id).arg(a.vente_id));
    QCOMPARE(rows.at(1).value(QStringLiteral("nb_retours")).toInt(), 1);
    QCOMPARE(ids(retours::list_refundable(*db, QStringLiteral("zerr"))), QString::number(b.vente_id));
    // Two sales qualify, so a single result shows that the last argument limits the list.
    QCOMPARE(retours::list_refundable(*db, QString(), 1).size(), 1);
}

void TestRetours::pageRefundsThroughTheDialog()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const Sold s = sell(*db, settings, 3);
    // Opened after the sale, so the sale's cash is not part of this shift and only the refund
    // changes its 500.
    const qint64 shift = caisse::open_shift(*db, 1, 500);
    RetoursPage page({db.get(), &settings, admin_user(*db)});
    page.refresh();
    auto* table = page.findChild<QTableView*>(QStringLiteral("retours_table"));
    // The tester listens to the model from here on, so it also checks the reload that follows the
    // refund.
    QAbstractItemModelTester tester(table->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(table->model()->rowCount(), 1);
    QCOMPARE(page.summary_label()->text(), QStringLiteral("1 vente(s) éligible(s) au remboursement (100 dernières)."));
    page.show_details();
    QCOMPARE(prompter::shown().last().text, QStringLiteral("Sélectionnez une vente."));
    page.select_id(s.vente_id);
    page.show_details();
    QCOMPARE(prompter::shown().last().title, QStringLiteral("Détails vente #%1").arg(s.vente_id));
    QCOMPARE(prompter::shown().last().text, QStringLiteral("Lignes :\n\n  Smecta  ×3  @ 150.00 = 450.00 DA"));

    QString total_text;
    bool stayed_after_no = false;
    // The click on the refund button below does not return while the modal dialog is open, so the
    // steps inside the dialog are queued first and run from the dialog's own event loop. Their
    // results go into the outer variables and are compared after it closes.
    QTimer::singleShot(0, this, [&] {
        auto* dialog = qobject_cast<RefundDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        dialog->submit(); // nothing chosen yet
        QCOMPARE(prompter::shown().last().title, QStringLiteral("Rien à rembourser"));
        QCOMPARE(dialog->quantity_field(0)->maximum(), 3);
        dialog->quantity_field(0)->setValue(2);
        // Read right after the quantity changes, so the label must follow the field at once: 2 x
        // 150.00 = 300.00.
        total_text = dialog->findChild<QLabel*>(QStringLiteral("refund_total"))->text();
        dialog->findChild<QLineEdit*>(QStringLiteral("refund_motif"))->setText(QStringLiteral("erreur de saisie"));
        // Refusing the confirmation must leave the dialog open with its entries, so the second
        // attempt can go ahead without filling them in again.
        prompter::set_next_answer(false);
        dialog->submit();
        stayed_after_no = dialog->isVisible();
        prompter::set_next_answer(true);
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("dialog_ok")), Qt::LeftButton);
    });
    QTest::mouseClick(page.findChild<QPushButton*>(QStringLiteral("retours_refund")), Qt::LeftButton);
    QCOMPARE(total_text, QStringLiteral("Total à rembourser : 300.00 DA"));
    QVERIFY(stayed_after_no);
    // The accepted attempt shows two prompts, the confirmation and then the success message, so
    // the confirmation is the last but one.
    QCOMPARE(prompter::shown().at(prompter::shown().size() - 2).text,
             QStringLiteral("Confirmer le remboursement de 300.00 DA ?\n(1 ligne(s) — le stock sera restitué)"));
    QCOMPARE(prompter::shown().last().title, QStringLiteral("Remboursement validé"));
    QVERIFY(prompter::shown().last().text.endsWith(QStringLiteral("Total remboursé : 300.00 DA\nStock restitué : 2 unité(s).")));
    // 500 at opening less the 300 refunded.
    QCOMPARE(caisse::shift_summary(*db, shift).expected_cash, 200.0);
    // The list shows the refund note and greys the total; the dialog now allows one unit.
    QCOMPARE(table->model()->index(0, 5).data().toString(), QStringLiteral("Validée  (déjà 1 retour(s))"));
    QCOMPARE(table->model()->index(0, 4).data(Qt::ForegroundRole).value<QColor>(),
             QColor(config::color(QStringLiteral("text_light"))));
    // Three sold less two refunded leaves one. The new dialog reads this from the database, and
    // its third column shows the two units already returned.
    RefundDialog again(*db, admin_user(*db), s.vente_id);
    QCOMPARE(again.quantity_field(0)->maximum(), 1);
    QCOMPARE(again.findChild<QTableWidget*>(QStringLiteral("refund_lines"))->item(0, 2)->text(), QStringLiteral("2"));
    // A sale that disappeared leaves nothing to refund.
    RefundDialog gone(*db, admin_user(*db), 9999);
    // With no line there is no quantity field, so the accessor returns null, and submitting must
    // still end in a message.
    QVERIFY(!gone.quantity_field(0));
    gone.submit();
    QCOMPARE(prompter::shown().last().title, QStringLiteral("Rien à rembourser"));
}

QTEST_MAIN(TestRetours)
#include "test_retours.moc"
