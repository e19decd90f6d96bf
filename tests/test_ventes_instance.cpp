/*
 * Follows a sale recorded without payment until it is settled or cancelled, first through the
 * services, then through the dialog and the page. pending_sale() records a 1200 DA sale, and its
 * units leave the stock at that moment. Settling then changes the payment fields but no stock,
 * while cancelling puts the units back. A sale can leave the pending state once: a later
 * settlement or cancellation throws RefusedError. The prompter is shared by the tests and cleared
 * before each one.
 */
#include "core/money.h"
#include "core/settings.h"
#include "database/database.h"
#include "services/caisse.h"
#include "services/sales.h"
#include "services/ventes_instance.h"
#include "support/fixture.h"
#include "support/followup_fixture.h"
#include "support/pos_fixture.h"
#include "ui/pages/ventes_instance.h"
#include "ui/prompter.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QtTest>

#include <limits>

using namespace testsupport;
using ventes_instance::Mode;

namespace {

// Ids of one recorded sale and of its two products, kept so that a test can read the sale and the
// stock back after acting on them.
struct Pending {
    qint64 vente_id = 0;
    qint64 med_a = 0;
    qint64 med_b = 0;
};

// A pending sale of 3 x 200 + 2 x 300 = 1200 DA for a client, recorded by the point of sale.
Pending pending_sale(Database& db, SettingsManager& settings, const QString& type = QStringLiteral("Chiffa"))
{
    Pending p;
    // Both products start with 10 units. The sale takes 3 and 2, so 7 and 8 remain while it is
    // pending; later checks expect 7 when settled and 10 when cancelled.
    p.med_a = add_product(db, QStringLiteral("Augmentin 1 g"), 200.0, 120.0, 10);
    p.med_b = add_product(db, QStringLiteral("Ventoline"), 300.0, 200.0, 10);
    sales::SaleInput in;
    // This status makes the sale pending. The type is a parameter so that a test can see it
    // replaced when the sale is settled.
    in.statut = sales::STATUT_EN_INSTANCE;
    in.type_vente = type;
    in.user_id = 1;
    in.client_id = add_client(db, QStringLiteral("Amrani Fatima"));
    in.lines = {line_for(db, p.med_a, 3), line_for(db, p.med_b, 2)};
    p.vente_id = sales::record_sale(db, settings, in).vente_id;
    return p;
}

} // namespace

class TestVentesInstance : public QObject {
    Q_OBJECT
private slots:
    // Set once for the whole class, while init() clears the recorded messages before each test and
    // each data row.
    void initTestCase() { prompter::set_non_interactive(true); }
    void init() { prompter::clear(); }

    void settle_data();
    void settle();
    void settledSaleCountsInItsShift();
    void refusedSettlements_data();
    void refusedSettlements();
    void cancelGivesStockBackOnce();
    void racingCancelsGiveStockBackOnce();
    void staleListCannotCancelSettledSale();
    void listAndSearch();
    void dialogModes();
    void pageSettlesAndCancels();
};

// The mode is a number that the test casts to Mode: 0 is card, 1 mixed, 2 cash. The expected type
// follows the amounts (card alone gives Chiffa, cash alone Comptoir, both Mixte), while the label
// follows the chosen mode.
void TestVentesInstance::settle_data()
{
    QTest::addColumn<QString>("createdAs");
    QTest::addColumn<int>("mode");
    QTest::addColumn<double>("chifa");
    QTest::addColumn<double>("cash");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("label");

    QTest::newRow("card with the preset amount") << "Chiffa" << 0 << 1200.0 << 0.0 << "Chiffa" << "Carte Chiffa";
    QTest::newRow("mixed card and cash") << "Chiffa" << 1 << 1000.0 << 200.0 << "Mixte" << "Mixte (Chiffa + Espèces)";
    QTest::newRow("cash only") << "Chiffa" << 2 << 0.0 << 1200.0 << "Comptoir" << "Espèces";
    // The row where the two rules part: with 0 on the card and 1200 in cash the type is Comptoir,
    // yet the label still names the mixed mode that was picked.
    QTest::newRow("mixed mode without card is a counter sale")
        << "Chiffa" << 1 << 0.0 << 1200.0 << "Comptoir" << "Mixte (Chiffa + Espèces)";
    QTest::newRow("CASNOS settled by card becomes Chiffa") << "CASNOS" << 0 << 1200.0 << 0.0 << "Chiffa" << "Carte Chiffa";
    // 1199.995 is half a centime short of 1200 and is accepted; the refused rows further down
    // include 1199.98, which is two centimes short.
    QTest::newRow("within a centime of the total") << "Chiffa" << 0 << 1199.995 << 0.0 << "Chiffa" << "Carte Chiffa";
    // 1000 + 500 is 300 above the total. Both amounts are stored as typed and the total stays at
    // 1200.
    QTest::newRow("above the total is kept as is") << "Chiffa" << 1 << 1000.0 << 500.0 << "Mixte"
                                                   << "Mixte (Chiffa + Espèces)";
}

void TestVentesInstance::settle()
{
    QFETCH(QString, createdAs);
    QFETCH(int, mode);
    QFETCH(double, chifa);
    QFETCH(double, cash);
    QFETCH(QString, type);
    QFETCH(QString, label);

    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const Pending p = pending_sale(*db, settings, createdAs);
    // settle() takes the cash amount before the card amount, the reverse of the data columns. Both
    // are doubles, so the compiler would not notice a swap.
    const auto r = ventes_instance::settle(*db, 1, p.vente_id, Mode(mode), cash, chifa);
    QCOMPARE(r.type_vente, type);
    QCOMPARE(r.mode_paiement, label);
    // Reads the row back, because the returned values alone would not show that the same type and
    // label were stored.
    const auto v = db->fetchone(QStringLiteral("SELECT statut, type_vente, mode_paiement, montant_paye, "
                                               "montant_carte_sante, total FROM ventes WHERE id = ?"),
                                {p.vente_id});
    QCOMPARE(v->value(0).toString(), QStringLiteral("Validée"));
    QCOMPARE(v->value(1).toString(), type);
    QCOMPARE(v->value(2).toString(), label);
    // Cash and card go to separate columns: montant_paye holds the cash part alone, not the sum of
    // both.
    QCOMPARE(v->value(3).toDouble(), cash);
    QCOMPARE(v->value(4).toDouble(), chifa);
    QCOMPARE(v->value(5).toDouble(), 1200.0);
    QCOMPARE(journal(*db, QStringLiteral("VENTE_REGLEE")),
             QStringLiteral("#%1 | cash=%2 | chifa=%3").arg(p.vente_id).arg(format_amount(cash), format_amount(chifa)));
    // Settling moves no stock.
    QCOMPARE(stock_of(*db, p.med_a).on_hand, 7);
}

void TestVentesInstance::settledSaleCountsInItsShift()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    // The shift opens with 100 DA in the drawer, before the sale is recorded, so both the sale and
    // its settlement fall within it.
    const qint64 shift = caisse::open_shift(*db, 1, 100);
    const Pending p = pending_sale(*db, settings);
    // The sale already exists at this point but is unpaid, so the shift must not count it yet.
    QCOMPARE(caisse::shift_summary(*db, shift).nb_ventes, 0);
    ventes_instance::settle(*db, 1, p.vente_id, Mode::Mixte, 200, 1000);
    const auto s = caisse::shift_summary(*db, shift);
    QCOMPARE(s.nb_ventes, 1);
    QCOMPARE(s.ca_cash, 200.0);
    QCOMPARE(s.ca_chifa, 1000.0);
    // 100 at opening plus 200 in cash gives 300. The 1000 paid by card is counted apart because it
    // never reaches the drawer.
    QCOMPARE(s.expected_cash, 300.0);
}

// The title separates two kinds of refusal: "Montant insuffisant" for a valid entry that falls
// short, "Régler" for an entry that makes no sense in the chosen mode.
void TestVentesInstance::refusedSettlements_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<double>("chifa");
    QTest::addColumn<double>("cash");
    QTest::addColumn<QString>("title");

    QTest::newRow("two centimes short") << 0 << 1199.98 << 0.0 << "Montant insuffisant";
    QTest::newRow("nothing typed") << 2 << 0.0 << 0.0 << "Montant insuffisant";
    // 1200 by card already covers the total, so the 10 DA in cash is what gets this row refused:
    // an amount on the side the mode excludes is an error, not something to ignore.
    QTest::newRow("cash in card mode") << 0 << 1200.0 << 10.0 << "Régler";
    QTest::newRow("card in cash mode") << 2 << 10.0 << 1200.0 << "Régler";
    // 1300 - 100 equals the total exactly, so a check on the sum alone would accept it; the
    // negative part has to be refused by itself.
    QTest::newRow("negative cash") << 1 << 1300.0 << -100.0 << "Régler";
    // Comparisons with NaN are false, so a test such as "paid less than total" would not catch it.
    // It needs a check of its own.
    QTest::newRow("card not a number") << 0 << std::numeric_limits<double>::quiet_NaN() << 0.0 << "Régler";
    QTest::newRow("unknown mode") << 7 << 1200.0 << 0.0 << "Régler";
}

void TestVentesInstance::refusedSettlements()
{
    QFETCH(int, mode);
    QFETCH(double, chifa);
    QFETCH(double, cash);
    QFETCH(QString, title);
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const Pending p = pending_sale(*db, settings);
    try {
        ventes_instance::settle(*db, 1, p.vente_id, Mode(mode), cash, chifa);
        QFAIL("the settlement was accepted");
    } catch (const followup::RefusedError& e) {
        QCOMPARE(e.title(), title);
        // The shortfall message quotes the sum of both amounts, for instance 1199.98 for the first
        // row. The other title gets no check on its wording here.
        if (title == QStringLiteral("Montant insuffisant"))
            QCOMPARE(e.message(), QStringLiteral("Le total est 1200.00 DA — vous n'avez saisi que %1 DA.")
                                      .arg(format_amount(cash + chifa)));
    }
    // The sale can still be read as pending with its full total, and no settlement was logged, so
    // a refused attempt leaves room for a correct one.
    QCOMPARE(ventes_instance::read_pending(*db, p.vente_id).value(QStringLiteral("total")).toDouble(), 1200.0);
    QCOMPARE(count_rows(*db, QStringLiteral("activity_log"), QStringLiteral("action = 'VENTE_REGLEE'")), 0);
}

void TestVentesInstance::cancelGivesStockBackOnce()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const Pending p = pending_sale(*db, settings);
    // A newer lot, empty: the units go back to it.
    const qint64 newest = db->execute(QStringLiteral("INSERT INTO lots (medicament_id, quantite, prix_achat, "
                                                     "date_expiration) VALUES (?, 0, 120, '2024-01-01')"),
                                      {p.med_a})
                              .lastrowid;
    // cancel() returns the number of units given back, not the number of lines: 3 + 2 = 5.
    QCOMPARE(ventes_instance::cancel(*db, 1, p.vente_id), 5);
    QCOMPARE(stock_of(*db, p.med_a).on_hand, 10);
    // The 3 units were sold before this lot existed, yet they land in it. Returned units go to the
    // newest lot and not to the one they were taken from.
    QCOMPARE(db->scalar(QStringLiteral("SELECT quantite FROM lots WHERE id = ?"), {newest}).toInt(), 3);
    QCOMPARE(stock_of(*db, p.med_b).on_hand, 10);
    // Stock is held both as a product quantity and as the sum of its lots. Checking the two shows
    // that cancelling keeps them in step.
    QCOMPARE(stock_of(*db, p.med_b).in_lots, 10);
    QCOMPARE(db->scalar(QStringLiteral("SELECT statut FROM ventes WHERE id = ?"), {p.vente_id}).toString(),
             QStringLiteral("Annulée"));
    // The two sale lines stay in the table; cancelling changes the status and does not erase what
    // was sold.
    QCOMPARE(count_rows(*db, QStringLiteral("details_vente"), QStringLiteral("vente_id = ?"), {p.vente_id}), 2);
    QCOMPARE(journal(*db, QStringLiteral("VENTE_ANNULEE")), QStringLiteral("#%1").arg(p.vente_id));
    // A retry (an interrupted cancel, a second click) changes nothing.
    QVERIFY_THROWS_EXCEPTION(followup::RefusedError, ventes_instance::cancel(*db, 1, p.vente_id));
    // Had the second call given the 3 units back again, this would read 13.
    QCOMPARE(stock_of(*db, p.med_a).on_hand, 10);
    QVERIFY(ventes_instance::list_pending(*db).isEmpty());
}

void TestVentesInstance::racingCancelsGiveStockBackOnce()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const Pending p = pending_sale(*db, settings);
    // race() runs the same cancellation from competing callers and returns one text for each: "ok"
    // for success, otherwise the error message.
    QStringList results = race([&] { ventes_instance::cancel(*db, 1, p.vente_id); });
    // removeAll() returns how many entries it removed and also shortens the list. One success is
    // required, and what remains for first() is a refusal.
    QCOMPARE(results.removeAll(QStringLiteral("ok")), 1);
    QVERIFY(results.first().contains(QStringLiteral("n'est plus en instance")));
    // A second cancellation going through would give 13 and 12 here instead of 10 and 10.
    QCOMPARE(stock_of(*db, p.med_a).on_hand, 10);
    QCOMPARE(stock_of(*db, p.med_b).on_hand, 10);
    QCOMPARE(count_rows(*db, QStringLiteral("activity_log"), QStringLiteral("action = 'VENTE_ANNULEE'")), 1);
}

// Stands for a screen that still lists a sale settled elsewhere: the service has to check the
// current status in the database and not rely on what the caller saw.
void TestVentesInstance::staleListCannotCancelSettledSale()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const Pending p = pending_sale(*db, settings);
    ventes_instance::settle(*db, 1, p.vente_id, Mode::Carte, 0, 1200);
    QVERIFY_THROWS_EXCEPTION(followup::RefusedError, ventes_instance::cancel(*db, 1, p.vente_id));
    QVERIFY_THROWS_EXCEPTION(followup::RefusedError, ventes_instance::settle(*db, 1, p.vente_id, Mode::Especes, 1200, 0));
    // 7 shows that the refused cancellation returned nothing, and the payment mode below is still
    // that of the first settlement.
    QCOMPARE(stock_of(*db, p.med_a).on_hand, 7);
    const auto v = db->fetchone(QStringLiteral("SELECT statut, mode_paiement FROM ventes WHERE id = ?"), {p.vente_id});
    QCOMPARE(v->value(0).toString(), QStringLiteral("Validée"));
    QCOMPARE(v->value(1).toString(), QStringLiteral("Carte Chiffa"));
}

void TestVentesInstance::listAndSearch()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 amrani = add_client(*db, QStringLiteral("Amrani 12 Rue"));
    const qint64 other = add_client(*db, QStringLiteral("Bensaid"));
    // Makes the next sale ids start at 11. SQLite adds a table's row to sqlite_sequence at its
    // first insert, so the UPDATE covers an existing row and the INSERT after it covers a missing
    // one.
    db->execute(QStringLiteral("UPDATE sqlite_sequence SET seq = 10 WHERE name = 'ventes'"));
    db->execute(QStringLiteral("INSERT INTO sqlite_sequence (name, seq) SELECT 'ventes', 10 WHERE NOT EXISTS "
                               "(SELECT 1 FROM sqlite_sequence WHERE name = 'ventes')"));
    const auto sale = [&](const QVariant& client, const QString& date, const QString& statut) {
        SaleRow r;
        r.total = 100;
        r.client_id = client;
        r.date_vente = date;
        r.statut = statut;
        return insert_sale(*db, r);
    };
    const qint64 s11 = sale(other, QStringLiteral("2025-03-01 10:00:00"), QStringLiteral("En instance"));
    const qint64 s12 = sale(other, QStringLiteral("2025-03-02 10:00:00"), QStringLiteral("En instance"));
    const qint64 s13 = sale(amrani, QStringLiteral("2025-03-03 10:00:00"), QStringLiteral("En instance"));
    // A settled sale, which takes id 14 and must not appear in any of the lists below.
    sale(other, QStringLiteral("2025-03-04 10:00:00"), QStringLiteral("Validée"));
    // No client was added with id 999. The sale must still be listed, with an empty patient name,
    // instead of being dropped with its missing client.
    const qint64 s15 = sale(999, QStringLiteral("2025-03-05 10:00:00"), QStringLiteral("En instance"));
    // The oldest sale now has the highest id. It is expected last in the list, so the order must
    // follow the date, newest first, and not the id.
    db->execute(QStringLiteral("UPDATE ventes SET id = 112 WHERE id = ?"), {s11});
    QCOMPARE(ids(ventes_instance::list_pending(*db)), QStringLiteral("%1,%2,%3,112").arg(s15).arg(s13).arg(s12));
    // "12" finds #12, #112 and the client whose name holds 12; a LIKE wildcard is taken literally.
    QCOMPARE(ids(ventes_instance::list_pending(*db, QStringLiteral(" 12 "))),
             QStringLiteral("%1,%2,112").arg(s13).arg(s12));
    QVERIFY(ventes_instance::list_pending(*db, QStringLiteral("%")).isEmpty());
    const auto rows = ventes_instance::list_pending(*db);
    QVERIFY(rows.first().value(QStringLiteral("patient")).isNull());
    QCOMPARE(rows.first().value(QStringLiteral("vendeur")).toString(), admin_user(*db).value("full_name").toString());
}

// Needs no database: the dialog works from the id and total in the map. The test walks through the
// three modes and then submits a short amount and a full one.
void TestVentesInstance::dialogModes()
{
    SettleDialog dialog({{QStringLiteral("id"), 7}, {QStringLiteral("total"), 1200.0}});
    auto* mode = dialog.findChild<QComboBox*>(QStringLiteral("settle_mode"));
    auto* chifa = dialog.findChild<QDoubleSpinBox*>(QStringLiteral("settle_chifa"));
    auto* cash = dialog.findChild<QDoubleSpinBox*>(QStringLiteral("settle_cash"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Régler vente #7"));
    // It opens in card mode with the whole total preset on the card and the cash field disabled,
    // so the commonest answer can be confirmed directly.
    QCOMPARE(dialog.mode(), QStringLiteral("Carte Chiffa"));
    QCOMPARE(dialog.cash_amount(), 0.0);
    QCOMPARE(chifa->value(), 1200.0);
    QVERIFY(chifa->isEnabled());
    QVERIFY(!cash->isEnabled());
    mode->setCurrentIndex(1);
    QVERIFY(chifa->isEnabled() && cash->isEnabled());
    QCOMPARE(chifa->value(), 1200.0);
    cash->setValue(50);
    mode->setCurrentIndex(2);
    QVERIFY(!chifa->isEnabled());
    // Switching to cash clears the card amount as well as disabling its field; a leftover 1200
    // there would count towards the payment.
    QCOMPARE(chifa->value(), 0.0);
    QCOMPARE(cash->value(), 50.0); // not preset: the user types it
    QCOMPARE(cash->maximum(), 9999999.0);
    QCOMPARE(cash->minimum(), 0.0);
    dialog.submit();
    QCOMPARE(prompter::shown().last().text, QStringLiteral("Le total est 1200.00 DA — vous n'avez saisi que 50.00 DA."));
    QCOMPARE(dialog.result(), 0);
    // The field holds 50, but cash_amount() still gives 0 because the submission was refused. The
    // accepted amount appears there after the successful submit below.
    QCOMPARE(dialog.cash_amount(), 0.0);
    cash->setValue(1200);
    dialog.submit();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.mode(), QStringLiteral("Espèces"));
    QCOMPARE(dialog.cash_amount(), 1200.0);
}

void TestVentesInstance::pageSettlesAndCancels()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const Pending first = pending_sale(*db, settings);
    const Pending second = pending_sale(*db, settings);
    VentesInstancePage page({db.get(), &settings, admin_user(*db)});
    page.refresh();
    auto* table = page.findChild<QTableView*>(QStringLiteral("instance_table"));
    QAbstractItemModelTester tester(table->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(table->model()->rowCount(), 2);
    // Two pending sales of 1200 DA each make 2400; the label is updated from the same list as the
    // table and ends at 0.00 once both are gone.
    QCOMPARE(page.summary_label()->text(), QStringLiteral("⏳ 2 vente(s) en instance — Total à régler : 2400.00 DA"));
    QCOMPARE(table->model()->index(0, 2).data().toString(), QStringLiteral("Amrani Fatima"));
    // This column counts the lines of the sale, 2, and not its units, which would be 5.
    QCOMPARE(table->model()->index(0, 5).data().toString(), QStringLiteral("2"));

    page.settle_selected();
    QCOMPARE(prompter::shown().last().text, QStringLiteral("Sélectionnez une vente."));

    page.select_id(second.vente_id);
    // Queued before the click because the settle button opens a modal dialog and returns when it
    // closes; the callback runs inside the dialog's event loop.
    QTimer::singleShot(0, this, [] {
        auto* dialog = qobject_cast<SettleDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        // The mode is chosen before the amounts: the cash field is disabled in card mode, which is
        // how the dialog opens.
        dialog->findChild<QComboBox*>(QStringLiteral("settle_mode"))->setCurrentIndex(1);
        dialog->findChild<QDoubleSpinBox*>(QStringLiteral("settle_chifa"))->setValue(1000);
        dialog->findChild<QDoubleSpinBox*>(QStringLiteral("settle_cash"))->setValue(200);
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("dialog_ok")), Qt::LeftButton);
    });
    QTest::mouseClick(page.findChild<QPushButton*>(QStringLiteral("instance_settle")), Qt::LeftButton);
    QCOMPARE(prompter::shown().last().text, QStringLiteral("Vente #%1 réglée.").arg(second.vente_id));
    QCOMPARE(db->scalar(QStringLiteral("SELECT type_vente FROM ventes WHERE id = ?"), {second.vente_id}).toString(),
             QStringLiteral("Mixte"));
    QCOMPARE(table->model()->rowCount(), 1);

    page.select_id(first.vente_id);
    // Answers the confirmation with no first. The question is shown but the sale stays in the
    // table, which shows that the page waits for a yes before cancelling.
    prompter::set_next_answer(false);
    page.cancel_selected();
    QCOMPARE(prompter::shown().last().text, QStringLiteral("Annuler la vente #%1 et rendre le stock ?").arg(first.vente_id));
    QCOMPARE(table->model()->rowCount(), 1);
    page.select_id(first.vente_id);
    prompter::set_next_answer(true);
    QTest::mouseClick(page.findChild<QPushButton*>(QStringLiteral("instance_cancel")), Qt::LeftButton);
    QCOMPARE(table->model()->rowCount(), 0);
    // The first sale's 3 units are back. The second sale was settled with its own products, so its
    // units do not enter this count.
    QCOMPARE(stock_of(*db, first.med_a).on_hand, 10);
    QCOMPARE(page.summary_label()->text(), QStringLiteral("⏳ 0 vente(s) en instance — Total à régler : 0.00 DA"));
}

QTEST_MAIN(TestVentesInstance)
#include "test_ventes_instance.moc"
