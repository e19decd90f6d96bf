/*
 * Checks the cash-shift service, how the point of sale links sales to a shift, and the page with
 * its dialogs, with a fresh database for each test. The service tests open a shift, plant sales
 * written as short text lines, then compare the summary, the stored row and the journal with
 * figures worked out by hand. The race tests run one call concurrently and look at what the
 * callers got and what was stored. The page tests click buttons, with a zero-delay timer queued
 * beforehand to fill in the modal dialog that blocks the click. User 1 acts as the administrator.
 */
#include "core/money.h"
#include "core/settings.h"
#include "database/database.h"
#include "services/caisse.h"
#include "services/sales.h"
#include "support/fixture.h"
#include "support/followup_fixture.h"
#include "support/pos_fixture.h"
#include "ui/pages/caisse.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QApplication>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>

#include <limits>

using namespace testsupport;

class TestCaisse : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the tests. The page tests never click a message box away, so a box that
    // waited for an answer would hang the run.
    void initTestCase() { prompter::set_non_interactive(true); }
    // Runs before each test function and each data row, so shown().first() and shown().last() can
    // only refer to messages of the current one.
    void init() { prompter::clear(); }

    void figures_data();
    void figures();
    void typesOrderedBySum();
    void openTwiceRefused();
    void racingOpensMakeOneShift();
    void racingClosesCloseOnce();
    void remarks_data();
    void remarks();
    void whoMayClose();
    void badAmounts_data();
    void badAmounts();
    void pointOfSaleTagsTheOpenShift();
    void pageOpensShowsAndCloses();
    void databaseErrorKeepsDialogOpen();
};

// A sale line reads type, total, amount paid, the share counted as chifa, then an optional status.
// Cash taken by a sale is the amount paid, capped at the total less that share: "Chiffa 1000 1000
// 700" brings in 300, not 1000. The expected drawer is the opening float plus cash plus retours,
// and retours is already negative, so it is added and not subtracted.
void TestCaisse::figures_data()
{
    QTest::addColumn<double>("opening");
    QTest::addColumn<QStringList>("sales");
    QTest::addColumn<int>("nb");
    QTest::addColumn<double>("brut");
    QTest::addColumn<double>("cash");
    QTest::addColumn<double>("chifa");
    QTest::addColumn<double>("retours");
    QTest::addColumn<double>("expected");
    QTest::addColumn<double>("counted");
    QTest::addColumn<QString>("journal");

    // Gross is 120 + 80 + 120 = 320 and leaves the return out. Cash is 120 + 80 + 30 = 230, so the
    // drawer should hold 500 + 230 - 15 = 715. Counting 710 gives a gap of -5.
    QTest::newRow("worked example, no change given")
        << 500.0 << QStringList{"Comptoir 120 120 0", "Comptoir 80 80 0", "Chiffa 120 30 90", "Retour -15 -15 0"} << 3
        << 320.0 << 230.0 << 90.0 << -15.0 << 715.0 << 710.0 << "#1 | compté 710.00 | attendu 715.00 | écart -5.00";
    // 100 tendered for 80 gives 20 back; the card sale left at its pre-filled paid amount gives 700 back.
    QTest::newRow("change handed back is not in the drawer")
        << 100.0 << QStringList{"Comptoir 80 100 0", "Chiffa 1000 1000 700", "Mixte 500 200 300"} << 3 << 1580.0
        << 580.0 << 1000.0 << 0.0 << 680.0 << 690.0 << "#1 | compté 690.00 | attendu 680.00 | écart +10.00";
    // A line's trailing words are its status. The 300 pending and the 70 cancelled stay out of the
    // count, the gross and the cash, which leaves the single sale of 50.
    QTest::newRow("pending and cancelled sales count nowhere")
        << 0.0 << QStringList{"Comptoir 50 50 0", "Chiffa 300 0 0 En instance", "Comptoir 70 0 0 Annulée"} << 1
        << 50.0 << 50.0 << 0.0 << 0.0 << 50.0 << 50.0 << "#1 | compté 50.00 | attendu 50.00 | écart +0.00";
    // The return appears in retours and in the expected cash, but not in the number of sales (1)
    // or the gross (300): 200 + 300 - 150 = 350.
    QTest::newRow("refund of 150 lowers the expected cash")
        << 200.0 << QStringList{"Comptoir 300 300 0", "Retour -150 -150 0"} << 1 << 300.0 << 300.0 << 0.0 << -150.0
        << 350.0 << 350.0 << "#1 | compté 350.00 | attendu 350.00 | écart +0.00";
    // With no sales each sum must come out as 0, and a gap of zero is still journalled with a plus
    // sign.
    QTest::newRow("empty shift") << 0.0 << QStringList{} << 0 << 0.0 << 0.0 << 0.0 << 0.0 << 0.0 << 0.0
                                 << "#1 | compté 0.00 | attendu 0.00 | écart +0.00";
}

// Takes the summary twice, once while the shift is open and once from closing it. The two must
// agree on the expected cash, since the cashier counts against the first and the second is what
// gets stored.
void TestCaisse::figures()
{
    QFETCH(double, opening);
    QFETCH(QStringList, sales);
    QFETCH(int, nb);
    QFETCH(double, brut);
    QFETCH(double, cash);
    QFETCH(double, chifa);
    QFETCH(double, retours);
    QFETCH(double, expected);
    QFETCH(double, counted);
    QFETCH(QString, journal);

    // The temporary home is declared before the database so that it is destroyed after it; the
    // same order is kept in the other tests.
    TempHome home;
    auto db = fresh_database(home);
    const qint64 id = caisse::open_shift(*db, 1, opening, QStringLiteral("matin"));
    insert_sales(*db, sales, id);
    // A sale of another shift and one of no shift stay out.
    insert_sales(*db, {QStringLiteral("Comptoir 999 999 0")}, QVariant());

    // Read before closing: the summary must work on an open shift and leave it open, or the close
    // below would be refused.
    const caisse::ShiftSummary x = caisse::shift_summary(*db, id);
    QCOMPARE(x.nb_ventes, nb);
    QCOMPARE(x.ca_brut, brut);
    QCOMPARE(x.ca_cash, cash);
    QCOMPARE(x.ca_chifa, chifa);
    QCOMPARE(x.retours, retours);
    QCOMPARE(x.expected_cash, expected);
    QCOMPARE(x.to_map().value(QStringLiteral("expected_cash")).toDouble(), expected);

    // Closing returns the stored row along with the figures. The gap is counted minus expected, so
    // a shortage is negative: 710 - 715 = -5.
    const caisse::ShiftSummary z = caisse::close_shift(*db, 1, id, counted);
    QCOMPARE(z.expected_cash, expected);
    QCOMPARE(z.shift.value(QStringLiteral("statut")).toString(), caisse::FERME);
    QCOMPARE(z.shift.value(QStringLiteral("counted_cash")).toDouble(), counted);
    QCOMPARE(z.shift.value(QStringLiteral("expected_cash")).toDouble(), expected);
    QCOMPARE(z.shift.value(QStringLiteral("ecart")).toDouble(), counted - expected);
    QVERIFY(!z.shift.value(QStringLiteral("closed_at")).isNull());
    QCOMPARE(testsupport::journal(*db, QStringLiteral("SHIFT_CLOSE")), journal);
    QCOMPARE(testsupport::journal(*db, QStringLiteral("SHIFT_OPEN")),
             QStringLiteral("#1 | fond ") + format_amount(opening) + QStringLiteral(" DA"));
    QVERIFY(!caisse::current_shift(*db, 1));
}

// Types are listed by descending sum, not by name or by number of sales: Chiffa comes first with
// one sale of 400, ahead of Comptoir with two that make 150. Returns form a row of their own at
// the end, yet they are left out of nb_ventes (3) and ca_brut (550). The pending CASNOS sale
// produces no row at all.
void TestCaisse::typesOrderedBySum()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 id = caisse::open_shift(*db, 1);
    insert_sales(*db,
                 {"Comptoir 100 100 0", "Chiffa 400 100 300", "Comptoir 50 50 0", "Retour -150 -150 0",
                  "CASNOS 120 20 100 En instance"},
                 id);
    const auto s = caisse::shift_summary(*db, id);
    QStringList got;
    for (const auto& t : s.by_type)
        got << QStringLiteral("%1:%2:%3").arg(t.type).arg(t.n).arg(format_amount(t.total));
    QCOMPARE(got.join(QLatin1Char(' ')), QStringLiteral("Chiffa:1:400.00 Comptoir:2:150.00 Retour:1:-150.00"));
    QCOMPARE(s.nb_ventes, 3);
    QCOMPARE(s.ca_brut, 550.0);
}

// The limit is one open shift per user, not one for the whole shop. The refusal names the shift
// already open, and the row count shows that the refused call inserted nothing.
void TestCaisse::openTwiceRefused()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 first = caisse::open_shift(*db, 1, 100);
    try {
        caisse::open_shift(*db, 1, 50);
        QFAIL("a second open shift was accepted");
    } catch (const followup::RefusedError& e) {
        QCOMPARE(e.message(), QStringLiteral("Shift #%1 déjà ouvert pour cet utilisateur.").arg(first));
    }
    QCOMPARE(count_rows(*db, QStringLiteral("caisse_shifts")), 1);
    // Another user has a shift of their own at the same time, and one can reopen after closing.
    const qint64 other = add_user(*db, QStringLiteral("karim"));
    QVERIFY(caisse::open_shift(*db, other) > first);
    caisse::close_shift(*db, 1, first, 100);
    QVERIFY(caisse::open_shift(*db, 1) > first);
    try {
        caisse::shift_summary(*db, 999);
        QFAIL("a missing shift was summarised");
    } catch (const followup::RefusedError& e) {
        QCOMPARE(e.message(), QStringLiteral("Shift #999 introuvable."));
    }
}

// A check for an open shift followed by a separate insert would let both callers through. One call
// must succeed, one open row must exist, and the loser must get the ordinary refusal rather than a
// raw database error.
void TestCaisse::racingOpensMakeOneShift()
{
    TempHome home;
    auto db = fresh_database(home);
    QStringList results = race([&] { caisse::open_shift(*db, 1, 10); });
    // removeAll returns how many entries it removed and also strips them from the list, so
    // results.first() below is a refusal.
    QCOMPARE(results.removeAll(QStringLiteral("ok")), 1);
    QCOMPARE(count_rows(*db, QStringLiteral("caisse_shifts"), QStringLiteral("statut = 'Ouvert'")), 1);
    QVERIFY(results.first().endsWith(QStringLiteral("déjà ouvert pour cet utilisateur.")));
}

// The loser must be told that the shift is already closed, and the journal must hold one closing
// entry, so the losing call may not log before it knows it has won. The comparison covers the
// whole list, order included.
void TestCaisse::racingClosesCloseOnce()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 id = caisse::open_shift(*db, 1, 10);
    QStringList results = race([&] { caisse::close_shift(*db, 1, id, 10); });
    QCOMPARE(results, (QStringList{QStringLiteral("Shift #%1 déjà fermé.").arg(id), QStringLiteral("ok")}));
    QCOMPARE(count_rows(*db, QStringLiteral("activity_log"), QStringLiteral("action = 'SHIFT_CLOSE'")), 1);
}

// Remarks are trimmed before they are stored. A closing remark replaces the opening one only if
// something is left after trimming, so three spaces do not wipe out what was noted at opening.
void TestCaisse::remarks_data()
{
    QTest::addColumn<QString>("opening");
    QTest::addColumn<QString>("closing");
    QTest::addColumn<QVariant>("stored");

    QTest::newRow("opening remark survives a blank closing") << "  fond compté deux fois " << "   "
                                                             << QVariant(QStringLiteral("fond compté deux fois"));
    QTest::newRow("closing remark replaces it") << "matin" << " billet déchiré " << QVariant(QStringLiteral("billet déchiré"));
    QTest::newRow("no remark at all") << "" << "" << QVariant();
}

void TestCaisse::remarks()
{
    QFETCH(QString, opening);
    QFETCH(QString, closing);
    QFETCH(QVariant, stored);
    TempHome home;
    auto db = fresh_database(home);
    const qint64 id = caisse::open_shift(*db, 1, 0, opening);
    caisse::close_shift(*db, 1, id, 0, closing);
    const QVariant got = db->scalar(QStringLiteral("SELECT remarques FROM caisse_shifts WHERE id = ?"), {id});
    // Nullness is compared separately because toString() gives an empty string for NULL too.
    // Without this line, storing "" where NULL is expected would go unnoticed.
    QCOMPARE(got.isNull(), stored.isNull());
    QCOMPARE(got.toString(), stored.toString());
}

// A shift can be closed by its owner or by the administrator, not by another cashier. After the
// refusal the shift is looked up again to show that it is still karim's open one.
void TestCaisse::whoMayClose()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 karim = add_user(*db, QStringLiteral("karim"));
    const qint64 sara = add_user(*db, QStringLiteral("sara"));
    const qint64 shift = caisse::open_shift(*db, karim, 100);
    QVERIFY_THROWS_EXCEPTION(followup::RefusedError, caisse::close_shift(*db, sara, shift, 100));
    QCOMPARE(caisse::current_shift(*db, karim)->value(QStringLiteral("id")).toLongLong(), shift);
    // The administrator may close a cashier's shift; a deactivated account may do nothing.
    db->execute(QStringLiteral("UPDATE users SET active = 0 WHERE id = ?"), {sara});
    QVERIFY_THROWS_EXCEPTION(followup::RefusedError, caisse::open_shift(*db, sara));
    caisse::close_shift(*db, 1, shift, 100);
    QVERIFY(!caisse::current_shift(*db, karim));
}

// NaN needs its own row because comparisons with it are false: a test such as "below zero or above
// the maximum" would let it pass. Zero is not listed, since a shift may be opened and closed with
// 0.
void TestCaisse::badAmounts_data()
{
    QTest::addColumn<double>("amount");
    QTest::newRow("negative") << -0.01;
    QTest::newRow("above the field") << 10000000.0;
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity();
}

// The same amount is tried at both ends of a shift. A refused opening must leave no row, and a
// refused closing must leave the shift open, so a valid shift of 10 is opened in between.
void TestCaisse::badAmounts()
{
    QFETCH(double, amount);
    TempHome home;
    auto db = fresh_database(home);
    QVERIFY_THROWS_EXCEPTION(followup::RefusedError, caisse::open_shift(*db, 1, amount));
    QCOMPARE(count_rows(*db, QStringLiteral("caisse_shifts")), 0);
    const qint64 id = caisse::open_shift(*db, 1, 10);
    QVERIFY_THROWS_EXCEPTION(followup::RefusedError, caisse::close_shift(*db, 1, id, amount));
    QCOMPARE(caisse::current_shift(*db, 1)->value(QStringLiteral("id")).toLongLong(), id);
}

// The same sale is recorded twice, before and after the opening. The first must carry no shift and
// stay out of the drawer; were it counted, the expected cash would be 740 instead of 620.
void TestCaisse::pointOfSaleTagsTheOpenShift()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const qint64 med = add_product(*db, QStringLiteral("Doliprane 1000"), 120.0, 80.0, 10);
    sales::SaleInput in;
    in.user_id = 1;
    in.lines = {line_for(*db, med, 1)};
    in.montant_paye = 200;
    const auto before = sales::record_sale(*db, settings, in);
    QVERIFY(before.shift_id.isNull());
    const qint64 shift = caisse::open_shift(*db, 1, 500);
    const auto during = sales::record_sale(*db, settings, in);
    QCOMPARE(during.shift_id.toLongLong(), shift);
    QCOMPARE(db->scalar(QStringLiteral("SELECT shift_id FROM ventes WHERE id = ?"), {during.vente_id}).toLongLong(),
             shift);
    // 200 tendered for 120: the drawer holds the float and 120.
    QCOMPARE(caisse::shift_summary(*db, shift).expected_cash, 620.0);
}

// Walks one shift through the page: no shift, opening, sales, refresh, closing. The enabled
// buttons must follow the state, so that opening and closing are never offered together.
void TestCaisse::pageOpensShowsAndCloses()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    CaissePage page({db.get(), &settings, admin_user(*db)});
    page.refresh();
    auto* title = page.findChild<QLabel*>(QStringLiteral("caisse_banner_title"));
    auto* open = page.findChild<QPushButton*>(QStringLiteral("caisse_open"));
    auto* close = page.findChild<QPushButton*>(QStringLiteral("caisse_close"));
    auto* refresh = page.findChild<QPushButton*>(QStringLiteral("caisse_refresh"));
    auto* cash = page.findChild<DashboardCard*>(QStringLiteral("caisse_card_cash"));
    auto* types = page.findChild<QTableWidget*>(QStringLiteral("caisse_types"));
    QCOMPARE(title->text(), QStringLiteral("Aucun shift ouvert"));
    QVERIFY(open->isEnabled());
    QVERIFY(!close->isEnabled());
    QVERIFY(!refresh->isEnabled());
    QCOMPARE(cash->value(), QStringLiteral("0.00 DA"));

    // The click on the open button does not return until the modal dialog closes, so the timer has
    // to be queued first. It then fires inside the dialog's own event loop, where
    // activeModalWidget() finds the dialog.
    QTimer::singleShot(0, this, [] {
        auto* dialog = qobject_cast<OpenShiftDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        dialog->findChild<QDoubleSpinBox*>(QStringLiteral("shift_opening"))->setValue(500);
        dialog->findChild<QLineEdit*>(QStringLiteral("shift_notes"))->setText(QStringLiteral(" matin "));
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("dialog_ok")), Qt::LeftButton);
    });
    QTest::mouseClick(open, Qt::LeftButton);
    const auto shift = caisse::current_shift(*db, 1);
    QVERIFY(shift);
    QCOMPARE(shift->value(QStringLiteral("remarques")).toString(), QStringLiteral("matin"));
    QCOMPARE(title->text(), QStringLiteral("Shift #1 ouvert — fond de caisse 500.00 DA"));
    QVERIFY(!open->isEnabled());
    QVERIFY(close->isEnabled());

    // These rows are written behind the page's back, so the cards change only after the refresh
    // click. The cash card shows the expected drawer: 500 + 120 + 30 - 15 = 635.
    insert_sales(*db, {"Comptoir 120 120 0", "Chiffa 120 30 90", "Retour -15 -15 0"}, shift->value("id"));
    QTest::mouseClick(refresh, Qt::LeftButton);
    QCOMPARE(cash->value(), QStringLiteral("635.00 DA"));
    QCOMPARE(page.findChild<DashboardCard*>(QStringLiteral("caisse_card_nb"))->value(), QStringLiteral("2"));
    QCOMPARE(page.findChild<DashboardCard*>(QStringLiteral("caisse_card_retours"))->value(),
             QStringLiteral("-15.00 DA"));
    // Only the last row is checked by name: Comptoir and Chiffa both total 120, so their relative
    // order is left open.
    QCOMPARE(types->rowCount(), 3);
    QCOMPARE(types->item(2, 0)->text(), QStringLiteral("Retour"));
    QCOMPARE(types->item(2, 2)->text(), QStringLiteral("-15.00"));

    // Filled in by the timer callback while the click on the close button is blocked, and read
    // after it returns. It shows that the dialog proposes the expected cash before 645 is typed
    // over it.
    QString preset;
    QTimer::singleShot(0, this, [&preset] {
        auto* dialog = qobject_cast<CloseShiftDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        auto* counted = dialog->findChild<QDoubleSpinBox*>(QStringLiteral("shift_counted"));
        preset = counted->text();
        counted->setValue(645);
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("dialog_ok")), Qt::LeftButton);
    });
    QTest::mouseClick(close, Qt::LeftButton);
    QCOMPARE(preset, QStringLiteral("635.00"));
    QCOMPARE(prompter::shown().last().title, QStringLiteral("Shift clôturé"));
    QVERIFY2(prompter::shown().last().text.contains(QStringLiteral("+10.00 DA")), qPrintable(prompter::shown().last().text));
    // A surplus is coloured as a danger just as a shortage would be noticed: 645 - 635 = +10 is
    // still a gap.
    QVERIFY(prompter::shown().last().text.contains(config::color(QStringLiteral("danger"))));
    QCOMPARE(title->text(), QStringLiteral("Aucun shift ouvert"));
    QCOMPARE(db->scalar(QStringLiteral("SELECT ecart FROM caisse_shifts WHERE id = 1")).toDouble(), 10.0);
}

// A failed write must not cost the user what was typed. The dialog reports the error, stays open
// with its 250, and the same button succeeds once the database accepts writes again.
void TestCaisse::databaseErrorKeepsDialogOpen()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    CaissePage page({db.get(), &settings, admin_user(*db)});
    page.refresh();
    bool stayed_open = false;
    double kept = 0;
    QTimer::singleShot(0, this, [&] {
        auto* dialog = qobject_cast<OpenShiftDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        dialog->findChild<QDoubleSpinBox*>(QStringLiteral("shift_opening"))->setValue(250);
        db->execute(QStringLiteral("PRAGMA query_only = 1")); // every write now fails
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("dialog_ok")), Qt::LeftButton);
        stayed_open = dialog->isVisible();
        kept = dialog->opening();
        // Writing has to be possible again before the second click: that click is what closes the
        // dialog and lets page.open_shift() return.
        db->execute(QStringLiteral("PRAGMA query_only = 0"));
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("dialog_ok")), Qt::LeftButton);
    });
    page.open_shift();
    QVERIFY(stayed_open);
    QCOMPARE(kept, 250.0);
    QCOMPARE(prompter::shown().first().icon, QMessageBox::Critical);
    QCOMPARE(caisse::current_shift(*db, 1)->value(QStringLiteral("opening_cash")).toDouble(), 250.0);
}

QTEST_MAIN(TestCaisse)
#include "test_caisse.moc"
