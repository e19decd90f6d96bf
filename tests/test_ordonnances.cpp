/*
 * Tests prescriptions from end to end: the list page with its filters, the edit dialog, the
 * service that saves, deletes and searches, and the hand-over to the point of sale. Each test
 * builds its own Fixture on a new database, seeds rows, drives the widgets or the service
 * directly, then compares stored rows, journal entries and the messages recorded by prompter. The
 * prompter record, the overridden date and the interface language are global, so they outlive a
 * Fixture; init() clears the first and fixes the second before each run. Data slots supply the
 * cases for the table-driven tests.
 */
#include "core/dates.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "services/ordonnances.h"
#include "services/product_search.h"
#include "services/stock.h"
#include "support/fixture.h"
#include "support/pos_fixture.h"
#include "ui/main_window.h"
#include "ui/pages/ordonnances.h"
#include "ui/pages/pos.h"
#include "ui/pages/row_table_model.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

using namespace testsupport;

namespace {

// Installed as the local date by init(). The default period of the page and the date of a new
// prescription are checked against it, so results don't depend on the day the tests run.
const QDate TODAY(2026, 3, 15);

// Declaration order matters: db is opened from home, and settings and user are read from db.
// Destruction runs in reverse, so the database goes before the temporary home. Pages and dialogs
// get pointers or references into this object, so they have to be declared after it in a test.
struct Fixture {
    TempHome home;
    std::unique_ptr<Database> db = fresh_database(home);
    SettingsManager settings{*db};
    QVariantMap user = admin_user(*db);

    // Inserts the header with plain SQL instead of ordonnances::save, so a test can create states
    // that don't follow from its lines, such as "Partielle" with nothing delivered. Returns the
    // new row id.
    qint64 ordonnance(qint64 client,
                      const QString& date,
                      const QString& statut = QStringLiteral("En attente"),
                      const QVariant& medecin = QVariant(),
                      const QVariant& remarques = QVariant())
    {
        return db
            ->execute(
                QStringLiteral("INSERT INTO ordonnances (client_id, medecin, date_prescription, remarques, statut, "
                               "created_by) VALUES (?, ?, ?, ?, ?, ?)"),
                {client, medecin, date, remarques, statut, user.value(QStringLiteral("id"))})
            .lastrowid;
    }
    // An invalid QVariant for med makes a line that has a name but no catalogue product. A
    // non-zero delivree sets up a partial delivery without a sale.
    qint64 line(qint64 ord, const QVariant& med, const QString& nom, int prescrite, int delivree = 0)
    {
        return db
            ->execute(QStringLiteral("INSERT INTO ordonnance_lignes (ordonnance_id, medicament_id, nom_medicament, "
                                     "posologie, quantite_prescrite, quantite_delivree) VALUES (?, ?, ?, '', ?, ?)"),
                      {ord, med, nom, prescrite, delivree})
            .lastrowid;
    }
    // Builds the page with a period of 2000 to 2100, so seeded rows are listed whatever their
    // date. With the default period, rows older than DEFAULT_PERIOD_DAYS would be left out; a test
    // of that default has to build the page itself.
    std::unique_ptr<OrdonnancesPage> page()
    {
        auto p = std::make_unique<OrdonnancesPage>(PageContext{db.get(), &settings, user});
        p->from_edit()->setDate(QDate(2000, 1, 1));
        p->to_edit()->setDate(QDate(2100, 1, 1));
        p->refresh();
        return p;
    }
    // Ordered by id, that is in the order the lines were inserted, so a test can compare by
    // position: {2, 0} means two units of the first line and none of the second.
    QList<int> delivered(qint64 ord)
    {
        QList<int> out;
        for (const Row& r : db->fetchall(
                 QStringLiteral("SELECT quantite_delivree FROM ordonnance_lignes WHERE ordonnance_id = ? ORDER BY id"),
                 {ord}))
            out << r.value(0).toInt();
        return out;
    }
    // Reads the stored status, not the text shown in the page, which may be translated or date
    // from an earlier load.
    QString statut(qint64 ord)
    {
        return db->scalar(QStringLiteral("SELECT statut FROM ordonnances WHERE id = ?"), {ord}).toString();
    }
};

// Goes through the default display role, so this is the text the user sees, after translation and
// shortening.
QString cell(const OrdonnancesPage& page, int row, int col)
{
    return page.model()->index(row, col).data().toString();
}

// Column 0 holds the prescription id. The order of the rows is kept, so comparing the result also
// checks the sorting.
QStringList ids_listed(const OrdonnancesPage& page)
{
    QStringList out;
    for (int r = 0; r < page.model()->rowCount(); ++r)
        out << cell(page, r, 0);
    return out;
}

// Returns an empty message when nothing was recorded. Calling last() on an empty list is not
// allowed, and this way a missing message shows up as an ordinary failed comparison.
prompter::Shown last_shown()
{
    return prompter::shown().isEmpty() ? prompter::Shown{QMessageBox::NoIcon, QString(), QString()}
                                       : prompter::shown().last();
}

// Opens a dialog from the page and returns it.
OrdonnanceDialog* open_dialog(OrdonnancesPage& page, const std::function<void()>& action)
{
    // Stays null when the action opens no dialog or one of another class, which is why callers
    // check the result with QVERIFY before using it.
    OrdonnanceDialog* dialog = nullptr;
    QObject::connect(&page, &OrdonnancesPage::dialog_opened, &page,
                     [&](QDialog* d) { dialog = qobject_cast<OrdonnanceDialog*>(d); });
    // The slot runs inside the page's emit, so the pointer is set by the time the action returns.
    // The tests then drive the dialog from outside, with no modal loop in the way.
    action();
    return dialog;
}

// Chooses a medicament in the dialog's list by searching its name.
void pick(OrdonnanceDialog& d, const QString& name)
{
    // Setting the text has to refresh the list at once, as the count is read on the next line. The
    // first match is taken, so the name passed should bring the wanted product to the top.
    d.med_search()->setText(name);
    // On a failure QVERIFY returns from this helper only; the test is marked failed but the caller
    // goes on.
    QVERIFY(d.med_list()->count() > 0);
    d.med_list()->setCurrentRow(0);
}

// Needs the pdftotext tool on the PATH; the final "-" sends the text to standard output. If the
// tool can't start or takes over 30 seconds the result is empty, and checks for expected words
// then fail.
QString pdf_text(const QString& path)
{
    QProcess p;
    p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")});
    if (!p.waitForFinished(30000))
        return QString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace

// Qt Test runs each private slot as a test, except the four reserved names such as init() and
// those ending in _data, which fill the table for the slot of the same name. init() and cleanup()
// run around each data row, not just around each slot.
class TestOrdonnances : public QObject {
    Q_OBJECT
private slots:
    // Without this, messages and questions would wait for a user. In this mode they are recorded
    // for prompter::shown(), and answers come from what the test has set beforehand.
    void initTestCase() { prompter::set_non_interactive(true); }
    void init()
    {
        // A message left by the previous test would otherwise be returned by last_shown() and
        // could satisfy a check by accident.
        prompter::clear();
        dates::set_local_today_override(TODAY);
    }
    void cleanup() { dates::set_local_today_override(QDate()); }

    void listFigures();
    void listFilters_data();
    void listFilters();
    void pageOpensOnRecentPeriod();
    void newPrescriptionThroughDialog();
    void dialogRefusals_data();
    void dialogRefusals();
    void editPartlyDelivered();
    void lineDeliveredMeanwhileIsKept();
    void deletion_data();
    void deletion();
    void deliverButton_data();
    void deliverButton();
    void twoVisitsAtThePointOfSale();
    void arabicPageSelectsAndHandsOver();
    void pdfOfStoredPrescription();
    void serviceRejectsBadInput_data();
    void serviceRejectsBadInput();
    void medicamentSearch_data();
    void medicamentSearch();
};

void TestOrdonnances::listFigures()
{
    Fixture f;
    const qint64 client = add_client(*f.db, QStringLiteral("Amina Belkacem"));
    const qint64 a = add_product(*f.db, QStringLiteral("Alpha"), 100);
    // Seventy characters of remarks, more than the list displays, so that the shortening to 60 can
    // be checked below.
    const qint64 ord = f.ordonnance(client, QStringLiteral("2026-03-01"), QStringLiteral("Partielle"), QVariant(),
                                    QString(70, QLatin1Char('r')));
    // The three lines give the figures expected in the list: 3 + 1 + 0 = 4 delivered out of 5 + 3
    // + 2 = 10 prescribed. Two of them have no catalogue product, so a total that went through the
    // products table would miss them.
    f.line(ord, a, QStringLiteral("Alpha"), 5, 3);
    f.line(ord, QVariant(), QStringLiteral("Sirop"), 3, 1);
    f.line(ord, QVariant(), QStringLiteral("Crème"), 2, 0);
    // A prescription without lines must still be listed, with "0" lines and "0 / 0", rather than
    // vanish from the query or show blanks.
    const qint64 empty =
        f.ordonnance(client, QStringLiteral("2026-02-01"), QStringLiteral("En attente"), QStringLiteral("Dr Kaci"));
    auto page = f.page();
    // Checks the model for consistency (indexes, parents, row counts) while it is alive and
    // reports problems as failures of this test.
    QAbstractItemModelTester tester(page->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(page->model()->rowCount(), 2);
    // Row 0 is the prescription of 1 March although it was inserted first: the list goes by date,
    // newest first.
    QCOMPARE(cell(*page, 0, 0), QString::number(ord));
    QCOMPARE(cell(*page, 0, 1), QStringLiteral("2026-03-01"));
    QCOMPARE(cell(*page, 0, 2), QStringLiteral("Amina Belkacem"));
    // A missing doctor is displayed as a dash, not as an empty cell.
    QCOMPARE(cell(*page, 0, 3), QStringLiteral("—"));
    QCOMPARE(cell(*page, 0, 4), QStringLiteral("3"));
    QCOMPARE(cell(*page, 0, 5), QStringLiteral("4 / 10"));
    QCOMPARE(cell(*page, 0, 6), QStringLiteral("Partielle"));
    // The status colour comes from the model's foreground role: "accent" for a partial delivery
    // here, "warning" for a waiting one on the next row.
    QCOMPARE(page->model()->index(0, 6).data(Qt::ForegroundRole).value<QColor>(),
             QColor(config::color(QStringLiteral("accent"))));
    // The 70 characters of remarks are cut down to a cell of 60.
    QCOMPARE(cell(*page, 0, 7).size(), 60);
    QCOMPARE(cell(*page, 1, 0), QString::number(empty));
    QCOMPARE(cell(*page, 1, 3), QStringLiteral("Dr Kaci"));
    QCOMPARE(cell(*page, 1, 4), QStringLiteral("0"));
    QCOMPARE(cell(*page, 1, 5), QStringLiteral("0 / 0"));
    QCOMPARE(page->model()->index(1, 6).data(Qt::ForegroundRole).value<QColor>(),
             QColor(config::color(QStringLiteral("warning"))));
    QCOMPARE(page->status_label()->text(), QStringLiteral("2 ordonnance(s)"));
}

// The letters in the expected lists are the prescriptions seeded by listFilters(): A on 2026-02-01
// and B on 2026-03-01 for Amina Belkacem, C on 2026-03-02 for Karim Saadi. A change to those seeds
// changes the expected results here.
void TestOrdonnances::listFilters_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("statut");
    QTest::addColumn<QDate>("from");
    QTest::addColumn<QDate>("to");
    QTest::addColumn<QStringList>("expected"); // names of the prescriptions listed, in order
    const QDate open_from(2000, 1, 1), open_to(2100, 1, 1);
    const QStringList all{QStringLiteral("C"), QStringLiteral("B"), QStringLiteral("A")};
    // "Tous" is the item data that stands for no status filter, and an empty text filters nothing,
    // so this row shows the bare sort order.
    QTest::newRow("everything, newest first") << QString() << QStringLiteral("Tous") << open_from << open_to << all;
    QTest::newRow("patient name, any case") << QStringLiteral("BELKACEM") << QStringLiteral("Tous") << open_from
                                            << open_to << QStringList{QStringLiteral("B"), QStringLiteral("A")};
    QTest::newRow("doctor") << QStringLiteral("kaci") << QStringLiteral("Tous") << open_from << open_to
                            << QStringList{QStringLiteral("C")};
    QTest::newRow("word of the remarks") << QStringLiteral("renouveler") << QStringLiteral("Tous") << open_from
                                         << open_to << QStringList{QStringLiteral("B")};
    // Only the remarks of A contain a percent sign ("remise 50% accordée"). Taken as a LIKE
    // wildcard it would match all three.
    QTest::newRow("percent sign is literal")
        << QStringLiteral("%") << QStringLiteral("Tous") << open_from << open_to << QStringList{QStringLiteral("A")};
    // As a wildcard, "a_b" would match the "a B" in "Amina Belkacem" and list A and B; if the
    // underscore were dropped, the remark "ab" would bring up C. Taken literally it matches
    // nothing.
    QTest::newRow("underscore is literal")
        << QStringLiteral("a_b") << QStringLiteral("Tous") << open_from << open_to << QStringList{};
    QTest::newRow("status") << QString() << QStringLiteral("Annulée") << open_from << open_to
                            << QStringList{QStringLiteral("C")};
    // The bounds fall exactly on the dates of A and B, and both must be listed. C, one day after
    // the end, must not.
    QTest::newRow("period bounds are inclusive")
        << QString() << QStringLiteral("Tous") << QDate(2026, 2, 1) << QDate(2026, 3, 1)
        << QStringList{QStringLiteral("B"), QStringLiteral("A")};
    // The period ends on 31 January and A is dated 1 February, so an end bound that reached one
    // day too far would list it.
    QTest::newRow("period excludes the day after")
        << QString() << QStringLiteral("Tous") << QDate(2026, 1, 1) << QDate(2026, 1, 31) << QStringList{};
    // The text and the status each leave A and B; only the period, limited to February, removes B.
    // The filters therefore have to be combined with AND.
    QTest::newRow("text, status and period together")
        << QStringLiteral("belkacem") << QStringLiteral("En attente") << QDate(2026, 2, 1) << QDate(2026, 2, 28)
        << QStringList{QStringLiteral("A")};
}

void TestOrdonnances::listFilters()
{
    QFETCH(QString, text);
    QFETCH(QString, statut);
    QFETCH(QDate, from);
    QFETCH(QDate, to);
    QFETCH(QStringList, expected);
    Fixture f;
    const qint64 amina = add_client(*f.db, QStringLiteral("Amina Belkacem"));
    const qint64 karim = add_client(*f.db, QStringLiteral("Karim Saadi"));
    // Maps the ids, which the database assigns, to the fixed letters used in the data table.
    QHash<QString, QString> names;
    names.insert(QString::number(f.ordonnance(amina, QStringLiteral("2026-02-01"), QStringLiteral("En attente"),
                                              QVariant(), QStringLiteral("remise 50% accordée"))),
                 QStringLiteral("A"));
    names.insert(QString::number(f.ordonnance(amina, QStringLiteral("2026-03-01"), QStringLiteral("En attente"),
                                              QStringLiteral("Dr Zerrouki"), QStringLiteral("à renouveler"))),
                 QStringLiteral("B"));
    names.insert(QString::number(f.ordonnance(karim, QStringLiteral("2026-03-02"), QStringLiteral("Annulée"),
                                              QStringLiteral("Dr Kaci"), QStringLiteral("ab"))),
                 QStringLiteral("C"));
    auto page = f.page();
    // The filters are set through the widgets and the list is read right after, with no call to
    // refresh(). Each change must therefore reload the page by itself, without a delay.
    page->from_edit()->setDate(from);
    page->to_edit()->setDate(to);
    // Looked up by item data rather than by displayed text, so the row is found whatever the
    // language of the labels.
    page->statut_filter()->setCurrentIndex(page->statut_filter()->findData(statut));
    page->search_edit()->setText(text);
    // An id that isn't in the map gives an empty name, so an unexpected row still makes the
    // comparison fail.
    QStringList listed;
    for (const QString& id : ids_listed(*page))
        listed << names.value(id);
    QCOMPARE(listed, expected);
}

void TestOrdonnances::pageOpensOnRecentPeriod()
{
    Fixture f;
    const qint64 client = add_client(*f.db, QStringLiteral("Amina"));
    // Two prescriptions on either side of the limit: exactly DEFAULT_PERIOD_DAYS before TODAY is
    // still listed, one day earlier is not.
    const qint64 recent =
        f.ordonnance(client, TODAY.addDays(-OrdonnancesPage::DEFAULT_PERIOD_DAYS).toString(Qt::ISODate));
    f.ordonnance(client, TODAY.addDays(-OrdonnancesPage::DEFAULT_PERIOD_DAYS - 1).toString(Qt::ISODate));
    // Not built with f.page(), which would replace the default period this test is about.
    OrdonnancesPage page(PageContext{f.db.get(), &f.settings, f.user});
    page.refresh();
    QCOMPARE(ids_listed(page), QStringList{QString::number(recent)});
    QCOMPARE(page.to_edit()->date(), TODAY);
}

void TestOrdonnances::newPrescriptionThroughDialog()
{
    Fixture f;
    // Zineb is added before Amina, so finding Amina first in the box shows that patients are
    // sorted by name and not by id.
    add_client(*f.db, QStringLiteral("Zineb"));
    const qint64 client = add_client(*f.db, QStringLiteral("Amina"));
    const qint64 doli = add_product(*f.db, QStringLiteral("Doliprane 1000"), 250, 100, 7);
    const qint64 augm = add_product(*f.db, QStringLiteral("Augmentin 1g"), 900, 500, 3);
    auto page = f.page();
    OrdonnanceDialog* d = open_dialog(*page, [&] { page->add_ordonnance(); });
    QVERIFY(d);
    QCOMPARE(d->windowTitle(), QStringLiteral("Nouvelle Ordonnance"));
    // A prescription that isn't stored yet has nothing to print, so the dialog has no PDF button
    // and the accessor returns null.
    QVERIFY(!d->pdf_button());
    QCOMPARE(d->patient_box()->itemText(0), QStringLiteral("Amina"));
    QCOMPARE(d->statut_box()->currentText(), QStringLiteral("En attente"));
    QCOMPARE(d->date_edit()->date(), TODAY);
    // The list is filled when the dialog opens, then follows the search text.
    QCOMPARE(d->med_list()->count(), 2);
    // Shows the order by name (Augmentin before Doliprane, though added after it) and the item
    // format: stock 3 and price 900 as given to add_product().
    QCOMPARE(d->med_list()->item(0)->text(), QStringLiteral("Augmentin 1g  |  Stock: 3  |  900.00 DA"));

    // The list is filled but has no current row, and add_line() must not fall back on the first
    // entry.
    d->add_line(); // nothing chosen
    QCOMPARE(last_shown().title, QStringLiteral("Médicament"));
    QVERIFY(d->lines().isEmpty());

    // Upper case on purpose: the search has to find "Doliprane 1000" whatever the case.
    pick(*d, QStringLiteral("DOLI"));
    QCOMPARE(d->med_list()->count(), 1);
    d->posologie_edit()->setText(QStringLiteral("  1 cp x 3 / jour  "));
    d->quantite_box()->setValue(2);
    d->add_line();
    // After a new line the inputs go back to empty and 1, ready for the next medicament.
    QCOMPARE(d->posologie_edit()->text(), QString());
    QCOMPARE(d->quantite_box()->value(), 1);
    d->posologie_edit()->setText(QStringLiteral("autre"));
    d->quantite_box()->setValue(3);
    d->add_line(); // same medicament: the line grows, the inputs stay
    QCOMPARE(d->lines().size(), 1);
    // 2 + 3 = 5: adding the same product again sums the quantities. The dosage entered first is
    // kept, without its outer spaces, and "autre" is not stored on the line.
    QCOMPARE(d->lines().at(0).prescrite, 5);
    QCOMPARE(d->lines().at(0).posologie, QStringLiteral("1 cp x 3 / jour"));
    QCOMPARE(d->posologie_edit()->text(), QStringLiteral("autre"));
    pick(*d, QStringLiteral("augm"));
    d->add_line();
    QCOMPARE(d->lines_table()->rowCount(), 2);
    QCOMPARE(d->lines_table()->item(0, 2)->text(), QStringLiteral("5"));

    // Chosen by the client id held as item data, since the position in the box depends on the
    // sorting by name.
    d->patient_box()->setCurrentIndex(d->patient_box()->findData(client));
    // A doctor made only of spaces is stored as NULL, as checked below, so the list can show its
    // dash. The remarks are trimmed too.
    d->medecin_edit()->setText(QStringLiteral("   "));
    d->remarques_edit()->setPlainText(QStringLiteral("  à revoir  "));
    // Index 1 is "Partielle". Nothing has been delivered, so a status worked out from the lines
    // would be different from the one expected below.
    d->statut_box()->setCurrentIndex(1);
    d->save();
    QCOMPARE(d->result(), int(QDialog::Accepted));

    const auto head = f.db->fetchone(QStringLiteral("SELECT id, client_id, medecin, date_prescription, remarques, "
                                                    "statut, created_by FROM ordonnances"));
    QVERIFY(head);
    const qint64 id = head->value(0).toLongLong();
    QCOMPARE(head->value(1).toLongLong(), client);
    QVERIFY(head->value(2).isNull());
    QCOMPARE(head->value(3).toString(), QStringLiteral("2026-03-15"));
    QCOMPARE(head->value(4).toString(), QStringLiteral("à revoir"));
    QCOMPARE(head->value(5).toString(), QStringLiteral("Partielle")); // stored as chosen, never recomputed
    QCOMPARE(head->value(6), f.user.value(QStringLiteral("id")));
    const Rows lines = f.db->fetchall(QStringLiteral("SELECT medicament_id, nom_medicament, posologie, "
                                                     "quantite_prescrite, quantite_delivree FROM ordonnance_lignes "
                                                     "ORDER BY id"));
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0).value(0).toLongLong(), doli);
    QCOMPARE(lines.at(0).value(3).toInt(), 5);
    QCOMPARE(lines.at(1).value(0).toLongLong(), augm);
    QCOMPARE(lines.at(1).value(1).toString(), QStringLiteral("Augmentin 1g"));
    QCOMPARE(lines.at(1).value(4).toInt(), 0);
    // One journal entry per save, with the number of lines and not of units: 2 here, though 5
    // units of the first product are prescribed.
    QCOMPARE(journal(*f.db, QStringLiteral("ORDONNANCE_NEW")),
             QStringLiteral("#%1 | client=%2 | 2 lignes").arg(id).arg(client));
    // The page reloaded after the accepted dialog.
    QCOMPARE(ids_listed(*page), QStringList{QString::number(id)});
}

void TestOrdonnances::dialogRefusals_data()
{
    // In each row just one thing is missing, so the message can only come from that check.
    QTest::addColumn<bool>("with_client");
    QTest::addColumn<bool>("with_line");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    // Qt Test turns a plain char literal into a QString read as UTF-8, so the accented texts fit
    // the QString columns.
    QTest::newRow("no client in the register") << false << true << "Patient requis"
                                               << "Sélectionnez un patient.";
    QTest::newRow("no line") << true << false << "Lignes requises"
                             << "Ajoutez au moins un médicament.";
}

void TestOrdonnances::dialogRefusals()
{
    QFETCH(bool, with_client);
    QFETCH(bool, with_line);
    QFETCH(QString, title);
    QFETCH(QString, text);
    Fixture f;
    if (with_client)
        add_client(*f.db, QStringLiteral("Amina"));
    add_product(*f.db, QStringLiteral("Alpha"), 10);
    // No id is passed, so the dialog starts a new prescription. It is built without the page
    // because only its own checks matter here.
    OrdonnanceDialog d(*f.db, &f.settings, f.user.value(QStringLiteral("id")), std::nullopt);
    if (!with_client) {
        // With no client at all the box holds a single notice. It is the current item, yet save()
        // must not take it for a patient.
        QCOMPARE(d.patient_box()->count(), 1);
        QCOMPARE(d.patient_box()->currentText(), QStringLiteral("⚠ Aucun client — créez-en d'abord"));
    }
    if (with_line) {
        pick(d, QStringLiteral("alpha"));
        d.add_line();
    }
    d.save();
    QCOMPARE(last_shown().title, title);
    QCOMPARE(last_shown().text, text);
    // Rejected is the result a QDialog has until it is accepted, so this shows that the dialog was
    // not accepted.
    QCOMPARE(d.result(), int(QDialog::Rejected));
    QCOMPARE(count_rows(*f.db, QStringLiteral("ordonnances")), 0);
    QCOMPARE(count_rows(*f.db, QStringLiteral("ordonnance_lignes")), 0);
}

void TestOrdonnances::editPartlyDelivered()
{
    Fixture f;
    const qint64 client = add_client(*f.db, QStringLiteral("Amina"));
    const qint64 a = add_product(*f.db, QStringLiteral("Alpha"), 10);
    const qint64 b = add_product(*f.db, QStringLiteral("Beta"), 10);
    const qint64 c = add_product(*f.db, QStringLiteral("Gamma"), 10);
    const qint64 ord =
        f.ordonnance(client, QStringLiteral("2026-03-01"), QStringLiteral("Partielle"), QStringLiteral("Dr Kaci"));
    // The line id is kept to check after the save that this same row is still there.
    const qint64 la = f.line(ord, a, QStringLiteral("Alpha"), 4, 2);
    f.line(ord, b, QStringLiteral("Beta"), 1, 0);
    auto page = f.page();
    page->select_id(ord);
    OrdonnanceDialog* d = open_dialog(*page, [&] { page->edit_selected(); });
    QVERIFY(d);
    QCOMPARE(d->windowTitle(), QStringLiteral("Ordonnance"));
    QVERIFY(d->pdf_button());
    QCOMPARE(d->medecin_edit()->text(), QStringLiteral("Dr Kaci"));
    QCOMPARE(d->statut_box()->currentText(), QStringLiteral("Partielle"));
    QCOMPARE(d->date_edit()->date(), QDate(2026, 3, 1));
    QCOMPARE(d->lines_table()->item(0, 3)->text(), QStringLiteral("2"));

    // The refusal looks at the delivered quantity, 2 of 4 here, and leaves the line in the dialog.
    // Beta, with nothing delivered, can be removed just below.
    d->remove_line(0); // Alpha has delivered units
    QCOMPARE(last_shown().title, QStringLiteral("Suppression interdite"));
    QCOMPARE(last_shown().text,
             QStringLiteral("« Alpha » a déjà été partiellement délivré. Impossible de supprimer la ligne."));
    QCOMPARE(d->lines().size(), 2);
    // The X button of the second row removes that row.
    qobject_cast<QPushButton*>(d->lines_table()->cellWidget(1, 4))->click();
    QCOMPARE(d->lines().size(), 1);
    pick(*d, QStringLiteral("gamma"));
    d->quantite_box()->setValue(2);
    d->add_line();
    d->save();
    QCOMPARE(d->result(), int(QDialog::Accepted));

    const Rows lines = f.db->fetchall(QStringLiteral("SELECT id, medicament_id, quantite_prescrite, quantite_delivree "
                                                     "FROM ordonnance_lignes WHERE ordonnance_id = ? ORDER BY id"),
                                      {ord});
    QCOMPARE(lines.size(), 2);
    // An existing line keeps its row id: the save updates it in place. Deleting and inserting all
    // lines again would change the id and could lose the 2 units already delivered.
    QCOMPARE(lines.at(0).value(0).toLongLong(), la);
    QCOMPARE(lines.at(0).value(3).toInt(), 2);
    // Beta is gone and Gamma has taken its place as a new row, with 2 prescribed and 0 delivered.
    QCOMPARE(lines.at(1).value(1).toLongLong(), c);
    QCOMPARE(lines.at(1).value(2).toInt(), 2);
    QCOMPARE(lines.at(1).value(3).toInt(), 0);
    QCOMPARE(f.statut(ord), QStringLiteral("Partielle"));
    QCOMPARE(journal(*f.db, QStringLiteral("ORDONNANCE_UPD")), QStringLiteral("#%1 | 2 lignes").arg(ord));
}

void TestOrdonnances::lineDeliveredMeanwhileIsKept()
{
    Fixture f;
    const qint64 client = add_client(*f.db, QStringLiteral("Amina"));
    const qint64 other = add_client(*f.db, QStringLiteral("Karim"));
    const qint64 a = add_product(*f.db, QStringLiteral("Alpha"), 10);
    const qint64 b = add_product(*f.db, QStringLiteral("Beta"), 10);
    const qint64 ord = f.ordonnance(client, QStringLiteral("2026-03-01"));
    f.line(ord, a, QStringLiteral("Alpha"), 2);
    const qint64 lb = f.line(ord, b, QStringLiteral("Beta"), 1);
    // The dialog loads the lines now, with nothing delivered, and works on that copy until save().
    OrdonnanceDialog d(*f.db, &f.settings, f.user.value(QStringLiteral("id")), ord);
    // Accepted, because the dialog's copy still has 0 delivered for Beta. The conflict can only be
    // found when saving.
    d.remove_line(1);
    // A second change, valid in itself, that would reveal a save carried out in part.
    d.patient_box()->setCurrentIndex(d.patient_box()->findData(other));
    // Another workstation sells Beta against the prescription while the dialog is open.
    f.db->execute(QStringLiteral("UPDATE ordonnance_lignes SET quantite_delivree = 1 WHERE id = ?"), {lb});
    d.save();
    QCOMPARE(d.result(), int(QDialog::Rejected));
    QCOMPARE(last_shown().title, QStringLiteral("Erreur"));
    QVERIFY2(last_shown().text.startsWith(QStringLiteral("« Beta » a déjà été partiellement délivré.")),
             qPrintable(last_shown().text));
    // Nothing of the save stands: the header keeps its patient and both lines remain.
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT client_id FROM ordonnances WHERE id = ?"), {ord}).toLongLong(),
             client);
    // Both lines remain, and Beta keeps the unit delivered during the edit.
    QCOMPARE(f.delivered(ord), (QList<int>{0, 1}));
    // A refused save leaves no journal entry either; journal() gives an empty string when there is
    // none.
    QCOMPARE(journal(*f.db, QStringLiteral("ORDONNANCE_UPD")), QString());
}

void TestOrdonnances::deletion_data()
{
    QTest::addColumn<int>("delivered");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<bool>("deleted");
    QTest::addColumn<QString>("title");
    // The answer is set to yes, but the expected title is that of the refusal: agreeing must not
    // get past the check, and the question is not the last message shown.
    QTest::newRow("delivered unit: refused before asking") << 1 << true << false << "Suppression interdite";
    QTest::newRow("confirmed") << 0 << true << true << "Confirmer";
    QTest::newRow("declined") << 0 << false << false << "Confirmer";
}

void TestOrdonnances::deletion()
{
    QFETCH(int, delivered);
    QFETCH(bool, answer);
    QFETCH(bool, deleted);
    QFETCH(QString, title);
    Fixture f;
    const qint64 client = add_client(*f.db, QStringLiteral("Amina"));
    const qint64 a = add_product(*f.db, QStringLiteral("Alpha"), 10);
    const qint64 ord = f.ordonnance(client, QStringLiteral("2026-03-01"));
    f.line(ord, a, QStringLiteral("Alpha"), 2, delivered);
    // An undelivered line next to the first one: a single delivered unit on one line is enough to
    // block the whole deletion.
    f.line(ord, QVariant(), QStringLiteral("Sirop"), 1);
    // Another prescription, whose line must survive; it would reveal a deletion of lines that
    // isn't limited to the chosen id.
    const qint64 kept = f.ordonnance(client, QStringLiteral("2026-03-02"));
    f.line(kept, a, QStringLiteral("Alpha"), 1);
    auto page = f.page();
    // Nothing is selected yet, so the page asks for a selection and deletes nothing.
    page->delete_selected();
    QCOMPARE(last_shown().title, QStringLiteral("Sélection"));
    QCOMPARE(last_shown().text, QStringLiteral("Sélectionnez une ordonnance."));
    page->select_id(ord);
    // Has to be set before the call, since the question is answered while delete_selected() runs.
    prompter::set_next_answer(answer);
    page->delete_selected();
    QCOMPARE(prompter::shown().last().title, title);
    if (delivered > 0)
        QCOMPARE(prompter::shown().last().text,
                 QStringLiteral("Cette ordonnance a déjà des médicaments délivrés. Annulez-la plutôt en éditant son "
                                "statut."));
    else
        QCOMPARE(prompter::shown().last().text, QStringLiteral("Supprimer l'ordonnance #%1 ?").arg(ord));
    prompter::clear();
    // The header and its lines go together or stay together: 0 and 0 after a confirmed deletion, 1
    // and 2 otherwise.
    QCOMPARE(count_rows(*f.db, QStringLiteral("ordonnances"), QStringLiteral("id = ?"), {ord}), deleted ? 0 : 1);
    QCOMPARE(count_rows(*f.db, QStringLiteral("ordonnance_lignes"), QStringLiteral("ordonnance_id = ?"), {ord}),
             deleted ? 0 : 2);
    QCOMPARE(count_rows(*f.db, QStringLiteral("ordonnance_lignes"), QStringLiteral("ordonnance_id = ?"), {kept}), 1);
    QCOMPARE(journal(*f.db, QStringLiteral("ORDONNANCE_DEL")),
             deleted ? QStringLiteral("Ordonnance #%1").arg(ord) : QString());
    QCOMPARE(ids_listed(*page).contains(QString::number(ord)), !deleted);
    // The service checks again: a unit delivered after the question keeps the prescription.
    if (!deleted && delivered == 0) {
        // Runs for the declined case only, where the prescription still exists with nothing
        // delivered. The unit is put on the line without a product, so the service's check has to
        // cover such lines too.
        f.db->execute(QStringLiteral("UPDATE ordonnance_lignes SET quantite_delivree = 1 WHERE ordonnance_id = ? "
                                     "AND medicament_id IS NULL"),
                      {ord});
        // Called without the page, whose own check would come first. The outcome tells the caller
        // why nothing was deleted.
        QCOMPARE(ordonnances::remove(*f.db, f.user.value(QStringLiteral("id")), ord),
                 ordonnances::DeleteOutcome::Delivered);
        QCOMPARE(count_rows(*f.db, QStringLiteral("ordonnance_lignes"), QStringLiteral("ordonnance_id = ?"), {ord}), 2);
    }
}

void TestOrdonnances::deliverButton_data()
{
    QTest::addColumn<QString>("statut");
    QTest::addColumn<bool>("handed_over");
    // A waiting or partly delivered prescription may go to the point of sale; the other two
    // statuses are closed.
    QTest::newRow("waiting") << "En attente" << true;
    QTest::newRow("partial") << "Partielle" << true;
    QTest::newRow("delivered") << "Délivrée" << false;
    QTest::newRow("cancelled") << "Annulée" << false;
}

void TestOrdonnances::deliverButton()
{
    QFETCH(QString, statut);
    QFETCH(bool, handed_over);
    Fixture f;
    const qint64 client = add_client(*f.db, QStringLiteral("Amina"));
    // Created as "En attente" in each case, so the list loaded by the page shows an open
    // prescription even when the stored one is closed afterwards.
    const qint64 ord = f.ordonnance(client, QStringLiteral("2026-03-01"), QStringLiteral("En attente"));
    auto page = f.page();
    // The page only emits a request with the id; loading the cart is left to whoever receives the
    // signal. The spy takes that place here.
    QSignalSpy spy(page.get(), &Page::load_ordonnance_requested);
    page->select_id(ord);
    // The stored status decides, not the one listed when the page was loaded.
    f.db->execute(QStringLiteral("UPDATE ordonnances SET statut = ? WHERE id = ?"), {statut, ord});
    page->deliver_selected();
    QCOMPARE(spy.size(), handed_over ? 1 : 0);
    if (handed_over) {
        QCOMPARE(spy.at(0).at(0).toLongLong(), ord);
        // A successful hand-over shows no message at all.
        QVERIFY(prompter::shown().isEmpty());
    } else {
        QCOMPARE(last_shown().title, QStringLiteral("Ordonnance fermée"));
        QCOMPARE(last_shown().text, QStringLiteral("Cette ordonnance est « %1 ». Plus rien à délivrer.").arg(statut));
    }
}

void TestOrdonnances::twoVisitsAtThePointOfSale()
{
    Fixture f;
    const qint64 client = add_client(*f.db, QStringLiteral("Amina"));
    // The last argument is the stock: 5 units of Alpha cover the 2 prescribed, while Beta starts
    // with none.
    const qint64 a = add_product(*f.db, QStringLiteral("Alpha"), 100, 50, 5);
    const qint64 b = add_product(*f.db, QStringLiteral("Beta"), 40, 20, 0);
    const qint64 ord = f.ordonnance(client, QDate(2026, 3, 10).toString(Qt::ISODate));
    f.line(ord, a, QStringLiteral("Alpha"), 2);
    f.line(ord, b, QStringLiteral("Beta"), 3);

    // The whole main window is needed, because it connects the request of the page to the point of
    // sale and switches between the two.
    PharmacieApp w(*f.db, f.user);
    // Pages are reached by index. If the order in the window changes, the cast gives null and the
    // QVERIFY below stops the test.
    auto* page = qobject_cast<OrdonnancesPage*>(w.page(4));
    auto* pos = qobject_cast<POSPage*>(w.page(PharmacieApp::POS_INDEX));
    QVERIFY(page);
    QVERIFY(pos);
    // The same steps a user takes. The page is shown and the row selected anew each time, because
    // the previous visit ended on the point of sale.
    const auto visit = [&] {
        w.show_page(4);
        page->select_id(ord);
        page->deliver_selected();
    };

    visit();
    QCOMPARE(w.current_page_idx(), PharmacieApp::POS_INDEX);
    QCOMPARE(pos->active_ordonnance_id().toLongLong(), ord);
    QCOMPARE(pos->cart().size(), 1); // Beta has no stock yet
    pos->validate_sale();
    // The sale writes the delivered units back to the lines: Alpha 2 of 2, Beta 0 of 3, hence
    // "Partielle".
    QCOMPARE(f.delivered(ord), (QList<int>{2, 0}));
    QCOMPARE(f.statut(ord), QStringLiteral("Partielle"));

    // Beta still needs 3 and 2 arrive, so the cart takes the smaller number, 2. Alpha is complete
    // and no longer appears.
    stock::receive_lot(*f.db, b, 2, 20, QStringLiteral("2027-01-01"));
    visit();
    QCOMPARE(pos->cart().size(), 1);
    QCOMPARE(pos->cart().lines().at(0).quantite, 2); // only what is in stock
    pos->validate_sale();
    QCOMPARE(f.statut(ord), QStringLiteral("Partielle"));
    // Now 5 are in stock but just 3 - 2 = 1 is still due, so this time the prescription sets the
    // limit.
    stock::receive_lot(*f.db, b, 5, 20, QStringLiteral("2027-01-01"));
    visit();
    QCOMPARE(pos->cart().lines().at(0).quantite, 1);
    pos->validate_sale();
    QCOMPARE(f.delivered(ord), (QList<int>{2, 3}));
    QCOMPARE(f.statut(ord), QStringLiteral("Délivrée"));
    // Each of the three sales is linked to the prescription.
    QCOMPARE(count_rows(*f.db, QStringLiteral("ventes"), QStringLiteral("ordonnance_id = ?"), {ord}), 3);

    // Closed now: the page refuses it and so does the point of sale if asked directly.
    prompter::clear();
    visit();
    // The refused hand-over leaves the user on the prescriptions page.
    QCOMPARE(w.current_page_idx(), 4);
    QCOMPARE(last_shown().title, QStringLiteral("Ordonnance fermée"));
    // Bypasses the page, so this checks the point of sale's own refusal. It must leave no active
    // prescription and an empty cart, or the next sale could be tied to a closed one.
    pos->load_ordonnance(ord);
    QCOMPARE(last_shown().title, QStringLiteral("Ordonnance fermée"));
    QVERIFY(pos->active_ordonnance_id().isNull());
    QCOMPARE(pos->cart().size(), 0);
}

void TestOrdonnances::arabicPageSelectsAndHandsOver()
{
    Fixture f;
    const qint64 client = add_client(*f.db, QStringLiteral("Amina"));
    // A second row, so that the selection has a wrong one to fall on.
    f.ordonnance(client, QStringLiteral("2026-03-01"));
    const qint64 ord = f.ordonnance(client, QStringLiteral("2026-03-02"));
    // Set before the page is built, so that headers and statuses are created in Arabic.
    i18n::set_language(QStringLiteral("ar"));
    auto page = f.page();
    page->resize(1146, 700);
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    // Headers and statuses are shown translated.
    const QString header = page->model()->headerData(2, Qt::Horizontal).toString();
    QCOMPARE(header, QStringLiteral("المريض"));
    QCOMPARE(cell(*page, 0, 6), _("En attente"));
    // Guards the check above, which would also pass if the translation simply returned the French
    // text.
    QVERIFY(cell(*page, 0, 6) != QStringLiteral("En attente"));
    QSignalSpy spy(page.get(), &Page::load_ordonnance_requested);
    // With translated cells on screen, selection still has to go by id and the hand-over by the
    // stored status, not by the text displayed.
    page->select_id(ord);
    page->deliver_selected();
    // The language is global. It is set back before the last two checks, since a failed QCOMPARE
    // leaves the function at once.
    i18n::set_language(QStringLiteral("fr"));
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).at(0).toLongLong(), ord);
}

void TestOrdonnances::pdfOfStoredPrescription()
{
    Fixture f;
    const qint64 client = add_client(*f.db, QStringLiteral("Amina Belkacem"));
    const qint64 a = add_product(*f.db, QStringLiteral("Alpha"), 10);
    const qint64 ord =
        f.ordonnance(client, QStringLiteral("2026-03-01"), QStringLiteral("Partielle"), QStringLiteral("Dr Kaci"));
    // The line's name differs from the catalogue name "Alpha", so finding "Alpha 500 mg" in the
    // PDF shows that the name stored on the line is printed.
    f.line(ord, a, QStringLiteral("Alpha 500 mg"), 4, 1);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ord.pdf"));
    OrdonnanceDialog d(*f.db, &f.settings, f.user.value(QStringLiteral("id")), ord);
    // Unsaved edits are not in the document: it is the stored prescription.
    d.medecin_edit()->setText(QStringLiteral("Dr Autre"));
    // Takes the place of the file dialog, so it must be set before the click.
    prompter::set_next_file_name(path);
    d.pdf_button()->click();
    QCOMPARE(last_shown().title, QStringLiteral("PDF Généré"));
    const QString text = pdf_text(path);
    QVERIFY2(text.contains(QStringLiteral("ORDONNANCE N° %1").arg(ord)), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Amina Belkacem")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Alpha 500 mg")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Dr Kaci")), qPrintable(text));
    // Would also hold for an empty text, so it means something only after the checks above have
    // found the expected words.
    QVERIFY2(!text.contains(QStringLiteral("Dr Autre")), qPrintable(text));
    QCOMPARE(journal(*f.db, QStringLiteral("EXPORT_PDF")), QStringLiteral("Export PDF ordonnance #%1").arg(ord));
}

void TestOrdonnances::serviceRejectsBadInput_data()
{
    // Each kind is a key that serviceRejectsBadInput() turns into one change to otherwise valid
    // input; a new row needs its branch there.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("no patient") << "patient0"
                                << "Sélectionnez un patient.";
    QTest::newRow("patient deleted meanwhile") << "patient_gone"
                                               << "Ce patient n'existe plus : il a été supprimé entre-temps.";
    QTest::newRow("no line") << "nolines"
                             << "Ajoutez au moins un médicament.";
    QTest::newRow("quantity 0") << "qty0"
                                << "Quantité prescrite invalide pour « Alpha » (de 1 à 9999).";
    QTest::newRow("unknown status") << "statut"
                                    << "Statut inconnu : « Perdue ».";
    QTest::newRow("medicament deleted meanwhile")
        << "med_gone"
        << "Le médicament « Fantôme » n'existe plus dans le catalogue : retirez la ligne.";
    QTest::newRow("prescription deleted meanwhile")
        << "ord_gone"
        << "Cette ordonnance n'existe plus : elle a été supprimée entre-temps.";
}

void TestOrdonnances::serviceRejectsBadInput()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    Fixture f;
    const qint64 client = add_client(*f.db, QStringLiteral("Amina"));
    const qint64 a = add_product(*f.db, QStringLiteral("Alpha"), 10);
    // Starts from a header and a line that are valid, so the single change made for each kind is
    // the sole reason for a refusal.
    ordonnances::Header h;
    h.client_id = client;
    h.date = TODAY;
    QList<ordonnances::Line> lines;
    ordonnances::add_line(lines, a, QStringLiteral("Alpha"), QString(), 1);
    // Empty means a new prescription; with a value, save() updates that one. The fresh database
    // holds no prescription, so 4242 refers to a row that doesn't exist, just as client + 100 and
    // a + 100 do in their tables.
    std::optional<qint64> id;
    if (kind == u"patient0")
        h.client_id = 0;
    else if (kind == u"patient_gone")
        h.client_id = client + 100;
    else if (kind == u"nolines")
        lines.clear();
    else if (kind == u"qty0")
        lines[0].prescrite = 0;
    else if (kind == u"statut")
        h.statut = QStringLiteral("Perdue");
    else if (kind == u"med_gone")
        ordonnances::add_line(lines, a + 100, QStringLiteral("Fantôme"), QString(), 1);
    else if (kind == u"ord_gone")
        id = 4242;
    // Counted beforehand because the setup may have written entries of its own; only the
    // difference matters.
    const int journal_rows = count_rows(*f.db, QStringLiteral("activity_log"));
    try {
        ordonnances::save(*f.db, f.user.value(QStringLiteral("id")), id, h, lines);
        // Reached only if no exception was thrown; without it, bad input accepted in silence could
        // get as far as the counts below.
        QFAIL("the save was accepted");
    } catch (const AppError& e) {
        QCOMPARE(e.message(), message);
    }
    // For "med_gone" the first line is valid and the second is not, so this also shows that
    // neither the header nor the first line stays behind.
    QCOMPARE(count_rows(*f.db, QStringLiteral("ordonnances")), 0);
    QCOMPARE(count_rows(*f.db, QStringLiteral("ordonnance_lignes")), 0);
    QCOMPARE(count_rows(*f.db, QStringLiteral("activity_log")), journal_rows);
}

void TestOrdonnances::medicamentSearch_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("found");
    // The pill takes two UTF-16 units in a QString: "💊 v" has 3 characters but 4 units. Handling
    // the text unit by unit could cut the pair in half and miss the name.
    QTest::newRow("outside the BMP is one character") << QStringLiteral("💊 v") << QStringList{"💊 Vitamine C"};
    QTest::newRow("two such characters") << QStringLiteral("🌿🌿 t") << QStringList{"🌿🌿 Tisane"};
    // Case has to be ignored beyond ASCII: if the text is lowered to "éff", the capital É of the
    // stored name must be lowered as well.
    QTest::newRow("accented capital in the text") << QStringLiteral("ÉFF") << QStringList{"Éfferalgan 500 mg"};
    // As a wildcard the sign would let "50" be followed by anything and would also bring up
    // "Éfferalgan 500 mg".
    QTest::newRow("percent sign literal") << QStringLiteral("50%") << QStringList{"Ibuprofène 50%"};
    // No name contains an underscore; as a wildcard for any character it would match all of them.
    QTest::newRow("underscore literal") << QStringLiteral("_") << QStringList{};
    QTest::newRow("ordered by name") << QStringLiteral("n") << QStringList{"Ibuprofène 50%", "Éfferalgan 500 mg",
                                                                          "🌿🌿 Tisane", "💊 Vitamine C"};
    // A text of 101 characters has to be refused with an exception; the marker is what the test
    // adds to its list when it catches it.
    QTest::newRow("longer than a search text may be") << QString(101, u'a') << QStringList{"<refused>"};
}

void TestOrdonnances::medicamentSearch()
{
    QFETCH(QString, text);
    QFETCH(QStringList, found);
    Fixture f;
    // The literals are UTF-8 and are decoded explicitly to keep accents and emoji intact.
    for (const char* n : {"Éfferalgan 500 mg", "Ibuprofène 50%", "💊 Vitamine C", "🌿🌿 Tisane"})
        add_product(*f.db, QString::fromUtf8(n), 100);
    QStringList names;
    try {
        // Column 1 of a result row is the name. The rows are kept in the order returned, so the
        // comparison covers the sorting too.
        for (const Row& r : ordonnances::search_medicaments(*f.db, text))
            names << r.value(1).toString();
    } catch (const product_search::SearchTooLong&) {
        // Keeps a refusal distinct from a search that simply finds nothing, which gives an empty
        // list.
        names << QStringLiteral("<refused>");
    }
    QCOMPARE(names, found);
}

// Creates the QApplication that the widgets need and runs the slots. The moc output is included
// below because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestOrdonnances)
#include "test_ordonnances.moc"
