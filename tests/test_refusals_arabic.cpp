// Refusals of the sales follow-up services that carry figures (sale and shift numbers, amounts,
// units left): the French text stays as it was, and in Arabic mode the page shows the Arabic text
// with the same figures in it.
#include "core/i18n.h"
#include "core/money.h"
#include "core/settings.h"
#include "database/database.h"
#include "services/caisse.h"
#include "services/rejets.h"
#include "services/retours.h"
#include "services/sales.h"
#include "services/ventes_instance.h"
#include "support/fixture.h"
#include "support/followup_fixture.h"
#include "support/pos_fixture.h"
#include "ui/pages/ventes_instance.h"
#include "ui/prompter.h"

#include <QLabel>
#include <QTableView>
#include <QtTest>

using namespace testsupport;

namespace {

// True when the text holds a letter below U+0250, the range of basic, accented and extended Latin.
// Digits, "#", "«" and "—" are not letters, and Arabic letters start far above the bound, so a
// translated refusal passes with its figures, while a leftover "DA" or "é" is caught.
bool has_latin_letter(const QString& s)
{
    return std::any_of(s.cbegin(), s.cend(), [](QChar c) { return c.unicode() < 0x250 && c.isLetter(); });
}

// One refused call against a small pharmacy; the error it raised.
followup::RefusedError refusal(const QString& what)
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    // The "%2" in the name is a trap for texts filled by chained arg() calls: once the name is in
    // place, the next call would write its figure into the name as well.
    const qint64 med = add_product(*db, QStringLiteral("Sirop 5%2"), 150.0, 90.0, 10);
    sales::SaleInput in;
    in.user_id = 1;
    in.type_vente = QStringLiteral("Comptoir");
    in.lines = {line_for(*db, med, 2)};
    in.montant_paye = 300.0;
    // Creation order fixes the numbers the data rows spell out: in a fresh database this counter
    // sale is #1 and the pending sale inserted below is #2.
    const qint64 vente = sales::record_sale(*db, settings, in).vente_id;
    const qint64 line = db->scalar(QStringLiteral("SELECT id FROM details_vente WHERE vente_id = ?"), {vente}).toLongLong();
    const qint64 pending = insert_sale(*db, sale_row(QStringLiteral("Chiffa"), 1200, 0, 0, QStringLiteral("En instance")));
    try {
        if (what == QLatin1String("shift open twice")) {
            // The first call is accepted and becomes shift #1; the second is the one refused, and
            // its text names that open shift.
            caisse::open_shift(*db, 1, 100);
            caisse::open_shift(*db, 1, 100);
        } else if (what == QLatin1String("shift missing")) {
            caisse::shift_summary(*db, 4321);
        } else if (what == QLatin1String("amount out of range")) {
            caisse::open_shift(*db, 1, 1e9);
        } else if (what == QLatin1String("short settlement")) {
            // 1000 offered against the pending total of 1200, the two figures the refusal has to
            // quote.
            ventes_instance::settle(*db, 1, pending, ventes_instance::Mode::Especes, 1000, 0);
        } else if (what == QLatin1String("no longer pending")) {
            // The first cancellation takes the sale out of the pending state, so the second meets
            // it as if another workstation had got there first.
            ventes_instance::cancel(*db, 1, pending);
            ventes_instance::cancel(*db, 1, pending);
        } else if (what == QLatin1String("refund above what is left")) {
            // Three units asked for on a line that sold two, hence "il reste 2" in the expected
            // text.
            retours::refund(*db, 1, vente, {{line, 3}});
        } else if (what == QLatin1String("rejection of a cash sale")) {
            // Amount, status and date are filled in with acceptable values, which leaves the kind
            // of sale as the reason for the refusal.
            rejets::RejetInput r;
            r.vente_id = vente;
            r.montant = 50;
            r.statut = QStringLiteral("En attente");
            r.date_rejet = QDate(2026, 3, 1);
            rejets::save_rejet(*db, 1, r);
        } else if (what == QLatin1String("rejection missing")) {
            rejets::set_statut(*db, 1, 77, QStringLiteral("Perdu"));
        }
    } catch (const followup::RefusedError& e) {
        // Returned by value: the caller reads the texts after this function's database and
        // temporary home have been destroyed.
        return e;
    }
    // Reached when nothing was raised, and also when "what" matches no branch above, so a mistyped
    // data row fails its comparison instead of passing unnoticed.
    return followup::RefusedError(QStringLiteral("none"), QStringLiteral("the call was accepted"));
}

} // namespace

class TestRefusalsArabic : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { prompter::set_non_interactive(true); }
    void init() { prompter::clear(); }
    // The language outlives a test, and refusals() compares French text first, so a row left in
    // Arabic would make the next one fail. Qt Test runs cleanup() after a failed row too.
    void cleanup() { i18n::set_language(QStringLiteral("fr")); }

    void refusals_data();
    void refusals();
    void pageShowsTheArabicRefusal();
};

// "what" picks the branch in refusal(); the numbers in both languages follow from the records that
// function creates.
void TestRefusalsArabic::refusals_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("french");
    QTest::addColumn<QString>("arabic");
    QTest::newRow("shift open twice") << "shift open twice" << "Shift #1 déjà ouvert pour cet utilisateur."
                                      << "الوردية رقم 1 مفتوحة مسبقا لهذا المستخدم.";
    QTest::newRow("shift missing") << "shift missing" << "Shift #4321 introuvable." << "الوردية رقم 4321 غير موجودة.";
    // The 1e9 asked for lies above the upper bound, and the text quotes the bounds rather than the
    // refused amount.
    QTest::newRow("amount out of range") << "amount out of range"
                                         << "Fond de caisse : saisissez un montant entre 0 et 9999999.00 DA."
                                         << "رصيد الصندوق : أدخل مبلغا بين 0 و 9999999.00 دج.";
    QTest::newRow("short settlement") << "short settlement" << "Le total est 1200.00 DA — vous n'avez saisi que 1000.00 DA."
                                      << "المجموع 1200.00 دج — لم تدخل سوى 1000.00 دج.";
    QTest::newRow("no longer pending")
        << "no longer pending"
        << "La vente #2 n'est plus en instance : elle a été réglée ou annulée sur un autre poste. Rien n'a été enregistré."
        << "البيع رقم 2 لم يعد معلقا : تمت تسويته أو إلغاؤه على جهاز آخر. لم يُسجَّل أي شيء.";
    // The product's own "%2" stays as typed: it is not taken for a second figure.
    QTest::newRow("refund above what is left")
        << "refund above what is left"
        << "« Sirop 5%2 » : il reste 2 unité(s) à rembourser (la vente a peut-être été remboursée sur un autre poste). "
           "Rien n'a été enregistré."
        << "« Sirop 5%2 » : يتبقى 2 وحدة للاسترداد (ربما تم استرداد البيع على جهاز آخر). لم يُسجَّل أي شيء.";
    QTest::newRow("rejection of a cash sale") << "rejection of a cash sale"
                                              << "La vente #1 n'est pas une vente validée payée par un tiers."
                                              << "البيع رقم 1 ليس بيعا مصادقا عليه يدفعه طرف ثالث.";
    QTest::newRow("rejection missing") << "rejection missing" << "Rejet #77 introuvable." << "الرفض رقم 77 غير موجود.";
}

void TestRefusalsArabic::refusals()
{
    QFETCH(QString, what);
    QFETCH(QString, french);
    QFETCH(QString, arabic);
    // Raised while the language is still French. The same object is then read in both languages,
    // which shows that shown() translates when it is called and not when the error is built.
    const followup::RefusedError e = refusal(what);
    QCOMPARE(e.message(), french);
    QCOMPARE(e.shown(), french);
    i18n::set_language(QStringLiteral("ar"));
    QCOMPARE(e.shown(), arabic);
    // The product name is data and keeps its Latin letters in Arabic, so "Sirop" is taken out
    // before looking for untranslated remains.
    QVERIFY2(!has_latin_letter(QString(e.shown()).remove(QStringLiteral("Sirop"))), qPrintable(e.shown()));
    QVERIFY2(!has_latin_letter(_(e.title())), qPrintable(_(e.title())));
}

void TestRefusalsArabic::pageShowsTheArabicRefusal()
{
    // A list left on screen while another workstation cancelled the sale: the page's refusal
    // reads in Arabic with the sale's number, and the amount in the banner carries the Arabic unit.
    // The sale is picked the way the page re-selects a row, right to left.
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const qint64 pending = insert_sale(*db, sale_row(QStringLiteral("Chiffa"), 1200, 0, 0, QStringLiteral("En instance")));
    // Switched before the page is built, so that whatever the constructor and refresh() put on
    // screen is already in Arabic.
    i18n::set_language(QStringLiteral("ar"));
    VentesInstancePage page({db.get(), &settings, admin_user(*db)});
    page.refresh();
    QCOMPARE(page.findChild<QTableView*>(QStringLiteral("instance_table"))->model()->rowCount(), 1);
    QCOMPARE(page.summary_label()->text(), QStringLiteral("⏳ 1 بيع(ات) معلقة — المبلغ الواجب تسويته : 1200.00 دج"));
    page.select_id(pending);
    ventes_instance::cancel(*db, 1, pending);
    // The answer has to be queued before cancel_selected(): accepting the question is what lets
    // the page go on to the service and meet the refusal.
    prompter::set_next_answer(true);
    page.cancel_selected();
    QCOMPARE(prompter::shown().size(), 2); // the question, then the refusal
    QCOMPARE(prompter::shown().last().title, QStringLiteral("بيع معدَّل"));
    QCOMPARE(prompter::shown().last().text,
             QStringLiteral("البيع رقم %1 لم يعد معلقا : تمت تسويته أو إلغاؤه على جهاز آخر. لم يُسجَّل أي شيء.").arg(pending));
}

QTEST_MAIN(TestRefusalsArabic)
#include "test_refusals_arabic.moc"
