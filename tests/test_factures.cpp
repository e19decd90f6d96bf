/*
 * Runs supplier invoices through the save service, the entry dialog and the list page, with today
 * fixed at 2026-03-15. A test builds its own Fixture, which holds a fresh database, settings, a
 * user and a supplier, then saves through factures::save or drives the widgets and reads the
 * tables back. Message boxes go through prompter, which records what was shown and takes its
 * answer beforehand, so answers have to be queued before the action that asks. The invoice
 * counter, the lots, the product's stock and the exported JSON file are the shared effects that
 * the tests compare before and after a save.
 */
#include "core/dates.h"
#include "core/settings.h"
#include "services/e_facture.h"
#include "services/factures.h"
#include "services/invoice_numbering.h"
#include "support/fixture.h"
#include "support/pos_fixture.h"
#include "ui/pages/row_table_model.h"
#include "ui/pages/factures.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QAbstractItemView>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

using namespace testsupport;

namespace {

// Expected values depend on this day: 2026-03-14 counts as expired stock because it is one day
// earlier, and fixture invoices are dated 2026-03-15.
const QDate TODAY(2026, 3, 15);

// The members are built in declaration order and lean on the ones above: the database needs home,
// while settings, user and supplier need the open database. Moving db below any of those three
// would dereference an empty pointer. Destruction runs the other way round, so the database closes
// before its home goes.
struct Fixture {
    TempHome home;
    std::unique_ptr<Database> db = fresh_database(home);
    SettingsManager settings{*db};
    QVariantMap user = admin_user(*db);
    qint64 supplier = db->execute(QStringLiteral("INSERT INTO fournisseurs (nom, adresse) VALUES ('Biopharm', "
                                                 "'Alger')"))
                          .lastrowid;

    QVariant uid() const { return user.value(QStringLiteral("id")); }
    // The page opens the invoice editor only when both settings are filled, so tests that go
    // through new_facture() call this first. A FactureDialog built directly opens without them, as
    // expiredStockIsAskedFor does.
    void fiscal()
    {
        settings.set(QStringLiteral("pharmacy_nif"), QStringLiteral("000016001234567"));
        settings.set(QStringLiteral("pharmacy_rc"), QStringLiteral("16/00-1234567B"));
    }
    // The name is read back from the catalogue, so messages and stored lines carry the product's
    // real name. The default expiry lies well after the fixed day, which keeps a line out of the
    // expired-stock check unless a test sets another date.
    factures::Line line(qint64 med, int q, double prix, const QString& exp = QStringLiteral("2028-06-30"))
    {
        factures::Line l;
        l.medicament_id = med;
        l.nom = db->scalar(QStringLiteral("SELECT nom FROM medicaments WHERE id = ?"), {med}).toString();
        l.quantite = q;
        l.prix_unitaire = prix;
        l.date_expiration = exp;
        return l;
    }
    // draw_number keeps its default here, and save then takes numero as a typed number. Tests that
    // want a number from the counter set draw_number themselves, and numero is then not the one
    // stored.
    factures::NewFacture facture(const QString& numero, QList<factures::Line> lines)
    {
        factures::NewFacture f;
        f.fournisseur_id = supplier;
        f.numero = numero;
        f.date = TODAY;
        f.lines = std::move(lines);
        return f;
    }
    // Writes the row directly instead of calling factures::save, which allows a status such as
    // "BL" that save refuses, and a chosen created_at. The row has no lines, feeds no lot and
    // leaves no journal entry; its total is fixed at 10.
    qint64 stored(const QString& numero, const QString& statut, const QString& created_at, const QString& date)
    {
        return db
            ->execute(QStringLiteral("INSERT INTO factures_fournisseur (fournisseur_id, numero_facture, date_facture, "
                                     "montant_total, statut, user_id, created_at) VALUES (?, ?, ?, 10, ?, ?, ?)"),
                      {supplier, numero, date, statut, uid(), created_at})
            .lastrowid;
    }
    // The period is widened to 2000–2100 before loading, so rows are not hidden by whatever dates
    // the page starts with. Tests about the period narrow it again afterwards.
    std::unique_ptr<FacturesPage> page()
    {
        auto p = std::make_unique<FacturesPage>(PageContext{db.get(), &settings, user});
        p->from_edit()->setDate(QDate(2000, 1, 1));
        p->to_edit()->setDate(QDate(2100, 1, 1));
        p->load_data();
        return p;
    }
    int count(const QString& table) { return count_rows(*db, table); }
};

// With nothing shown, an empty entry is returned instead of calling last() on an empty list, so a
// missing message ends as a failed comparison on its title.
prompter::Shown last_shown()
{
    return prompter::shown().isEmpty() ? prompter::Shown{QMessageBox::NoIcon, QString(), QString()}
                                       : prompter::shown().last();
}

QString cell(const FacturesPage& page, int row, int col)
{
    return page.model()->index(row, col).data().toString();
}

// The page announces its dialog through dialog_opened while new_facture() runs, so the pointer is
// set once that call returns. It stays null when the page refuses to open the editor, which
// fiscalIdentityGate relies on. The dialog is still open on return and the caller drives it from
// there.
FactureDialog* open_dialog(FacturesPage& page)
{
    FactureDialog* dialog = nullptr;
    QObject::connect(&page, &FacturesPage::dialog_opened, &page,
                     [&](QDialog* d) { dialog = qobject_cast<FactureDialog*>(d); });
    page.new_facture();
    return dialog;
}

// Types a text key by key; a character without a key of its own goes as the text of an unknown key.
void type_text(QWidget* widget, const QString& text)
{
    for (const QChar c : text) {
        // An ASCII character fits a char, from which keyClick derives the key. "é" is U+00E9, or
        // 233, which is above 127, so it takes the other branch and arrives as event text.
        if (c.unicode() < 0x80)
            QTest::keyClick(widget, char(c.unicode()));
        else
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// Both failures end in a value that is not an object: null when the file cannot be opened, and a
// discarded value when parsing fails, since exceptions are switched off. Callers therefore test
// is_object() before they index into the result.
nlohmann::json read_json(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    return nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
}

// Needs the pdftotext program on the machine; the final "-" sends the text to standard output. If
// it cannot start or takes more than 30 seconds the result is empty, and the callers' contains()
// checks fail.
QString pdf_text(const QString& path)
{
    QProcess p;
    p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")});
    if (!p.waitForFinished(30000))
        return QString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace

// Qt Test finds the private slots by name. A slot ending in _data supplies the rows for the slot
// of the same name, which then runs once per row, with init() before and cleanup() after each run.
class TestFactures : public QObject {
    Q_OBJECT
private slots:
    // Without this a message box would wait for a click and the run would hang.
    void initTestCase() { prompter::set_non_interactive(true); }
    void init()
    {
        // Clearing here keeps messages from an earlier row out of last_shown() and out of the
        // checks on prompter::shown().size().
        prompter::clear();
        dates::set_local_today_override(TODAY);
    }
    // Qt Test calls this after a failed test too, so a QCOMPARE that returns early still gets
    // here.
    void cleanup() { dates::set_local_today_override(QDate()); }

    void threeLinesBecomeThreeLots();
    void failingLineLeavesNothing();
    void duplicateNumbers_data();
    void duplicateNumbers();
    void emptyNumberUsesTheId();
    void badInput_data();
    void badInput();
    void deletion();
    void listColoursFiltersAndPeriod();
    void fiscalIdentityGate_data();
    void fiscalIdentityGate();
    void dialogMainPath();
    void suggestedNumberIsDrawnAtSave();
    void expiredStockIsAskedFor_data();
    void expiredStockIsAskedFor();
    void scanField_data();
    void scanField();
    void productChoiceCompletesFolded_data();
    void productChoiceCompletesFolded();
    void purchasingButtonsOpenTheirDialogs();
    void detailsAndPdf();
};

// Saves one invoice with two products on three lines and follows it through the header, lots,
// stock, prices, details, journal and exported file. Alpha appears twice, and its two lines must
// stay two separate lots.
void TestFactures::threeLinesBecomeThreeLots()
{
    Fixture f;
    const qint64 a = add_product(*f.db, QStringLiteral("Alpha"), 300, 100, 0);
    const qint64 b = add_product(*f.db, QStringLiteral("Beta"), 80, 40, 0);
    f.db->execute(QStringLiteral("UPDATE medicaments SET quantite = 4 WHERE id = ?"), {a}); // stock without a lot
    auto in = f.facture(QStringLiteral("BIO-77"),
                        {f.line(a, 10, 125.05), f.line(b, 3, 41.5, QStringLiteral("2027-01-31")), f.line(a, 2, 130)});
    in.statut = QStringLiteral("Payée");
    // The blanks around the remark are deliberate input: the stored header is expected to hold the
    // trimmed text.
    in.remarques = QStringLiteral("  livraison du matin ");
    const auto r = factures::save(*f.db, f.settings, f.uid(), in);

    QCOMPARE(r.numero, QStringLiteral("BIO-77"));
    // 1250.50 + 124.50 + 260.00 = 1635.00, the figure that comes back in the journal entry and in
    // the exported totals.
    QCOMPARE(r.total, 10 * 125.05 + 3 * 41.5 + 2 * 130.0);
    const auto head = f.db->fetchone(QStringLiteral("SELECT fournisseur_id, numero_facture, date_facture, "
                                                    "montant_total, statut, remarques, user_id FROM "
                                                    "factures_fournisseur WHERE id = ?"),
                                     {r.id});
    QCOMPARE(head->value(0).toLongLong(), f.supplier);
    QCOMPARE(head->value(2).toString(), QStringLiteral("2026-03-15"));
    QCOMPARE(head->value(3).toDouble(), r.total);
    QCOMPARE(head->value(4).toString(), QStringLiteral("Payée"));
    QCOMPARE(head->value(5).toString(), QStringLiteral("livraison du matin"));
    QCOMPARE(head->value(6), f.uid());
    const Rows lots = f.db->fetchall(QStringLiteral("SELECT medicament_id, quantite, prix_achat, date_expiration, "
                                                    "fournisseur_id, facture_id, remarques FROM lots ORDER BY id"));
    QCOMPARE(lots.size(), 3);
    // The invoice id stored on a lot links the stock back to its purchase; the remark repeats the
    // invoice number in readable form.
    for (const Row& l : lots) {
        QCOMPARE(l.value(4).toLongLong(), f.supplier);
        QCOMPARE(l.value(5).toLongLong(), r.id);
        QCOMPARE(l.value(6).toString(), QStringLiteral("Facture BIO-77"));
    }
    // Lots are read in id order, which is the order of the lines, so index 1 is the Beta line with
    // its own expiry date.
    QCOMPARE(lots.at(1).value(3).toString(), QStringLiteral("2027-01-31"));
    // Receiving adds to the stock already there: 4 units without a lot + 10 + 2 = 16 on hand,
    // while the lots account for just 12. A save that recomputed the stock from the lots would
    // lose the first 4.
    QCOMPARE(stock_of(*f.db, a).on_hand, 16);
    QCOMPARE(stock_of(*f.db, a).in_lots, 12);
    QCOMPARE(stock_of(*f.db, b).on_hand, 3);
    // Purchase prices follow the last line of each product; selling prices stay.
    const auto prices = [&](qint64 id) {
        const auto row =
            f.db->fetchone(QStringLiteral("SELECT prix_achat, prix_vente FROM medicaments WHERE id = ?"), {id});
        return qMakePair(row->value(0).toDouble(), row->value(1).toDouble());
    };
    // Alpha starts at 100 and its lines say 125.05, then 130, so 130 remains. The 300 selling
    // price is untouched.
    QCOMPARE(prices(a), qMakePair(130.0, 300.0));
    QCOMPARE(prices(b), qMakePair(41.5, 80.0));
    const Rows details = f.db->fetchall(QStringLiteral("SELECT nom_medicament, quantite, sous_total FROM "
                                                       "details_facture WHERE facture_id = ? ORDER BY id"),
                                        {r.id});
    QCOMPARE(details.size(), 3);
    QCOMPARE(details.at(0).value(2).toDouble(), 10 * 125.05);
    QCOMPARE(details.at(1).value(0).toString(), QStringLiteral("Beta"));
    QCOMPARE(journal(*f.db, QStringLiteral("ADD_FACTURE")),
             QStringLiteral("Facture BIO-77 — %1 DA").arg(QStringLiteral("1635.00")));

    // The e-invoice file was written after the commit and reads back as the invoice.
    QVERIFY2(r.efacture_error.isEmpty(), qPrintable(r.efacture_error));
    QVERIFY(r.efacture_path.endsWith(QStringLiteral("/e_facture/BIO-77.json")));
    const nlohmann::json doc = read_json(r.efacture_path);
    QVERIFY(doc.is_object());
    QCOMPARE(QString::fromStdString(doc["invoice"]["numero"].get<std::string>()), QStringLiteral("BIO-77"));
    QCOMPARE(QString::fromStdString(doc["invoice"]["type"].get<std::string>()), QStringLiteral("FACTURE"));
    QCOMPARE(doc["invoice"]["lines"].size(), size_t(3));
    // The first line is 10 × 125.05 = 1250.50, and the total with tax equals the plain sum of the
    // lines, so no tax is added on top. The supplier's name is found under the "customer" key.
    QCOMPARE(doc["invoice"]["lines"][0]["ht"].get<double>(), 1250.5);
    QCOMPARE(doc["invoice"]["totals"]["ttc"].get<double>(), 1635.0);
    QCOMPARE(QString::fromStdString(doc["customer"]["nom"].get<std::string>()), QStringLiteral("Biopharm"));
}

// A save is all or nothing. The first two lines go in before the third fails, so zero rows
// afterwards can only come from undoing the whole save.
void TestFactures::failingLineLeavesNothing()
{
    Fixture f;
    const qint64 a = add_product(*f.db, QStringLiteral("Alpha"), 300, 100, 0);
    const qint64 b = add_product(*f.db, QStringLiteral("Beta"), 80, 40, 0);
    const QString next_before = invoice_numbering::peek_next(*f.db);
    // The third line's lot cannot be written (a disk or constraint failure half-way through).
    f.db->execute(QStringLiteral("CREATE TEMP TRIGGER fail_lot BEFORE INSERT ON lots WHEN NEW.quantite = 13 "
                                 "BEGIN SELECT RAISE(ABORT, 'disque plein'); END"));
    // RAISE(ABORT) undoes just the failing INSERT and leaves the transaction open, so the rows
    // written before it disappear only if save rolls back. The loop covers a typed number and a
    // drawn one; in the drawn case the counter has to return to its earlier value as well.
    for (const bool drawn : {false, true}) {
        auto in = f.facture(QStringLiteral("BIO-1"), {f.line(a, 5, 100), f.line(b, 2, 40), f.line(a, 13, 90)});
        in.draw_number = drawn;
        QVERIFY_THROWS_EXCEPTION(DbError, factures::save(*f.db, f.settings, f.uid(), in));
        QCOMPARE(f.count(QStringLiteral("factures_fournisseur")), 0);
        QCOMPARE(f.count(QStringLiteral("details_facture")), 0);
        QCOMPARE(f.count(QStringLiteral("lots")), 0);
        QCOMPARE(stock_of(*f.db, a).on_hand, 0);
        QCOMPARE(f.db->scalar(QStringLiteral("SELECT prix_achat FROM medicaments WHERE id = ?"), {a}).toDouble(),
                 100.0);
        QCOMPARE(journal(*f.db, QStringLiteral("ADD_FACTURE")), QString());
        QCOMPARE(invoice_numbering::peek_next(*f.db), next_before);
        // The file is written after the commit, so a failed save must not leave an export for an
        // invoice that does not exist.
        QVERIFY(!QFile::exists(QDir(e_facture::export_dir()).filePath(QStringLiteral("BIO-1.json"))));
    }
    // Once the failure is gone the same typed number goes through.
    f.db->execute(QStringLiteral("DROP TRIGGER fail_lot"));
    // BIO-1 is still free because the failed attempts left no header row behind. With the trigger
    // gone the line of 13 passes, and 5 + 13 = 18.
    const auto r = factures::save(*f.db, f.settings, f.uid(),
                                  f.facture(QStringLiteral("BIO-1"), {f.line(a, 5, 100), f.line(a, 13, 90)}));
    QCOMPARE(r.numero, QStringLiteral("BIO-1"));
    QCOMPARE(stock_of(*f.db, a).on_hand, 18);
}

void TestFactures::duplicateNumbers_data()
{
    QTest::addColumn<bool>("drawn");
    QTest::newRow("typed") << false;
    QTest::newRow("drawn from the counter") << true;
}

// Covers a number that already exists, once typed by the user and once handed out by the counter.
// Both are refused with the same message and leave the stock alone, but they differ in what
// happens to the counter.
void TestFactures::duplicateNumbers()
{
    QFETCH(bool, drawn);
    Fixture f;
    const qint64 a = add_product(*f.db, QStringLiteral("Alpha"), 300, 100, 0);
    // The next counter value is saved as a typed number, which does not advance the counter. The
    // counter's next draw is therefore bound to collide with this invoice.
    const QString taken = invoice_numbering::peek_next(*f.db);
    factures::save(*f.db, f.settings, f.uid(), f.facture(taken, {f.line(a, 1, 10)}));
    auto in = f.facture(taken, {f.line(a, 7, 12)});
    in.draw_number = drawn;
    try {
        factures::save(*f.db, f.settings, f.uid(), in);
        QFAIL("a taken number was accepted");
    } catch (const AppError& e) {
        QCOMPARE(e.message(), QStringLiteral("Ce numéro de facture existe déjà."));
    }
    // One invoice, one lot and one unit remain from the first save; the 7 units of the refused one
    // must not show up anywhere.
    QCOMPARE(f.count(QStringLiteral("factures_fournisseur")), 1);
    QCOMPARE(f.count(QStringLiteral("lots")), 1);
    QCOMPARE(stock_of(*f.db, a).on_hand, 1);
    // A typed number never touches the counter; a drawn one that was taken stays used, so the
    // next attempt draws a free number.
    QCOMPARE(invoice_numbering::peek_next(*f.db) == taken, !drawn);
    // The same request is sent again unchanged. If the collision had put the counter back, each
    // retry would draw the taken number again; because the draw stays used, this attempt gets a
    // free one and the stock becomes 1 + 7 = 8.
    if (drawn) {
        const auto r = factures::save(*f.db, f.settings, f.uid(), in);
        QVERIFY(r.numero != taken);
        QCOMPARE(stock_of(*f.db, a).on_hand, 8);
    }
}

// Invoices without a number do not count as duplicates of each other, whether the field holds
// blanks or a null string. Where a number would normally appear, in the lot's remark and in the
// export file name, the invoice id takes its place.
void TestFactures::emptyNumberUsesTheId()
{
    Fixture f;
    const qint64 a = add_product(*f.db, QStringLiteral("Alpha"), 300, 100, 0);
    const auto first = factures::save(*f.db, f.settings, f.uid(), f.facture(QStringLiteral("  "), {f.line(a, 2, 10)}));
    const auto second = factures::save(*f.db, f.settings, f.uid(), f.facture(QString(), {f.line(a, 3, 10)}));
    QCOMPARE(first.numero, QString());
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT remarques FROM lots WHERE facture_id = ?"), {second.id}).toString(),
             QStringLiteral("Facture %1").arg(second.id));
    QVERIFY(second.efacture_path.endsWith(QStringLiteral("_%1.json").arg(second.id)));
    QCOMPARE(f.count(QStringLiteral("factures_fournisseur")), 2);
}

// The kind column names the one change that badInput makes to an otherwise valid invoice, and
// message is the exact text the user must see. A new row needs a matching branch there, or the
// unchanged invoice would be accepted and the row would fail.
void TestFactures::badInput_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("quantity 0") << "qty0"
                                << "Quantité invalide pour « Alpha » : de 1 à 99999.";
    QTest::newRow("negative quantity") << "qtyneg"
                                       << "Quantité invalide pour « Alpha » : de 1 à 99999.";
    QTest::newRow("negative price") << "prixneg"
                                    << "Prix unitaire invalide pour « Alpha » : de 0 à 999999.00 DA.";
    // NaN compares false with any bound, so a plain "below 0 or above the maximum" test would let
    // it through. That is why it has a row of its own beside the infinite price.
    QTest::newRow("price not a number") << "prixnan"
                                        << "Prix unitaire invalide pour « Alpha » : de 0 à 999999.00 DA.";
    QTest::newRow("infinite price") << "prixinf"
                                    << "Prix unitaire invalide pour « Alpha » : de 0 à 999999.00 DA.";
    // The text has the expected shape, but February has no 30th day, so checking the pattern alone
    // would not be enough.
    QTest::newRow("expiry not a real date")
        << "date"
        << "Date de péremption invalide pour « Alpha » : « 2027-02-30 » (attendu AAAA-MM-JJ).";
    // One day before the fixed date. This is the one refusal that a confirmation lifts, and the
    // end of badInput saves the same invoice again with it.
    QTest::newRow("expired, not confirmed")
        << "expired"
        << "« Alpha » est déjà périmé (2026-03-14) : confirmez la réception de stock périmé.";
    QTest::newRow("no supplier") << "nosupplier"
                                 << "Ajoutez d'abord un fournisseur.";
    QTest::newRow("no line") << "nolines"
                             << "Ajoutez au moins une ligne.";
    QTest::newRow("supplier deleted meanwhile") << "supplier_gone"
                                                << "Ce fournisseur n'existe plus : il a été supprimé entre-temps.";
    QTest::newRow("product deleted meanwhile")
        << "med_gone"
        << "Le médicament « Fantôme » n'existe plus dans le catalogue : retirez la ligne.";
    // Rows with this status can exist in the table and the list shows them, but an invoice entered
    // by hand may not use it.
    QTest::newRow("status of an import") << "statut"
                                         << "Statut inconnu : « BL ».";
}

// Refusals must come before anything is kept: no header, detail, lot or stock change, and no
// number used up. For the expired row the same invoice is then saved with the confirmation
// argument set, for a total of 2 × 10 + 3 × 11 = 53.
void TestFactures::badInput()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    Fixture f;
    const qint64 a = add_product(*f.db, QStringLiteral("Alpha"), 300, 100, 0);
    auto in = f.facture(QStringLiteral("X-1"), {f.line(a, 2, 10), f.line(a, 3, 11)});
    // The bad value goes into the last line, behind a valid one, so checking just the first line
    // would not be enough. The reference points into in.lines and must not be used once the
    // "nolines" branch has cleared that list.
    factures::Line& l = in.lines.last();
    if (kind == u"qty0")
        l.quantite = 0;
    else if (kind == u"qtyneg")
        l.quantite = -4;
    else if (kind == u"prixneg")
        l.prix_unitaire = -0.01;
    else if (kind == u"prixnan")
        l.prix_unitaire = std::numeric_limits<double>::quiet_NaN();
    else if (kind == u"prixinf")
        l.prix_unitaire = std::numeric_limits<double>::infinity();
    else if (kind == u"date")
        l.date_expiration = QStringLiteral("2027-02-30");
    else if (kind == u"expired")
        l.date_expiration = QStringLiteral("2026-03-14");
    else if (kind == u"nosupplier")
        in.fournisseur_id = 0;
    else if (kind == u"nolines")
        in.lines.clear();
    else if (kind == u"supplier_gone")
        f.db->execute(QStringLiteral("DELETE FROM fournisseurs WHERE id = ?"), {f.supplier});
    else if (kind == u"med_gone") {
        // The fixture's catalogue holds a single product, so a + 100 matches no row. The name is
        // changed too because the message quotes the one carried by the line.
        l.medicament_id = a + 100;
        l.nom = QStringLiteral("Fantôme");
    } else if (kind == u"statut")
        in.statut = QStringLiteral("BL");
    // Asking for a drawn number makes a wrongly consumed one visible: the next number is noted
    // here and must be the same after the refusal.
    const QString next = invoice_numbering::peek_next(*f.db);
    in.draw_number = true;
    try {
        factures::save(*f.db, f.settings, f.uid(), in);
        QFAIL("the invoice was accepted");
    } catch (const AppError& e) {
        QCOMPARE(e.message(), message);
    }
    QCOMPARE(f.count(QStringLiteral("factures_fournisseur")), 0);
    QCOMPARE(f.count(QStringLiteral("details_facture")), 0);
    QCOMPARE(f.count(QStringLiteral("lots")), 0);
    QCOMPARE(stock_of(*f.db, a).on_hand, 0);
    QCOMPARE(invoice_numbering::peek_next(*f.db), next);
    // An expired line passes once the user confirmed it.
    if (kind == u"expired")
        QCOMPARE(factures::save(*f.db, f.settings, f.uid(), in, true).total, 2 * 10 + 3 * 11.0);
}

// An invoice that has fed stock cannot be deleted, while one without lots can, after a
// confirmation. Two invoices are set up for this: one with a catalogue product and one with a
// free-text line.
void TestFactures::deletion()
{
    Fixture f;
    const qint64 a = add_product(*f.db, QStringLiteral("Alpha"), 300, 100, 0);
    const auto fed = factures::save(*f.db, f.settings, f.uid(), f.facture(QStringLiteral("A-1"), {f.line(a, 4, 10)}));
    // medicament_id is left at its default, which marks the line as having no catalogue product.
    // Its name is therefore filled in by hand instead of through Fixture::line().
    factures::Line free_line;
    free_line.nom = QStringLiteral("Article hors catalogue");
    free_line.quantite = 2;
    free_line.prix_unitaire = 5;
    free_line.date_expiration = QStringLiteral("2028-01-01");
    const auto plain = factures::save(*f.db, f.settings, f.uid(), f.facture(QStringLiteral("A-2"), {free_line}));
    QCOMPARE(f.count(QStringLiteral("lots")), 1); // a line without a product feeds no lot

    auto page = f.page();
    page->delete_selected();
    QCOMPARE(last_shown().title, QStringLiteral("Attention"));
    QCOMPARE(last_shown().text, QStringLiteral("Sélectionnez une facture."));

    page->select_id(fed.id);
    // A yes is queued, yet the invoice must survive: the lots forbid the deletion whatever the
    // user answers.
    prompter::set_next_answer(true);
    page->delete_selected();
    QCOMPARE(last_shown().title, QStringLiteral("Suppression impossible"));
    QVERIFY2(last_shown().text.startsWith(QStringLiteral("Cette facture a déjà alimenté le stock (1 lot(s))")),
             qPrintable(last_shown().text));
    // The refusal must leave the lines, the header and the 4 units in stock as they were.
    QCOMPARE(count_rows(*f.db, QStringLiteral("details_facture"), QStringLiteral("facture_id = ?"), {fed.id}), 1);
    QCOMPARE(count_rows(*f.db, QStringLiteral("factures_fournisseur"), QStringLiteral("id = ?"), {fed.id}), 1);
    QCOMPARE(stock_of(*f.db, a).on_hand, 4);

    page->select_id(plain.id);
    // Declining keeps the invoice; the second attempt below selects it again and confirms.
    prompter::set_next_answer(false);
    page->delete_selected();
    QCOMPARE(count_rows(*f.db, QStringLiteral("factures_fournisseur"), QStringLiteral("id = ?"), {plain.id}), 1);
    page->select_id(plain.id);
    prompter::set_next_answer(true);
    page->delete_selected();
    QCOMPARE(count_rows(*f.db, QStringLiteral("factures_fournisseur"), QStringLiteral("id = ?"), {plain.id}), 0);
    // The detail lines have to go together with the header, otherwise they would point to an
    // invoice that no longer exists.
    QCOMPARE(count_rows(*f.db, QStringLiteral("details_facture"), QStringLiteral("facture_id = ?"), {plain.id}), 0);
    QCOMPARE(journal(*f.db, QStringLiteral("DEL_FACTURE")), QStringLiteral("Facture #%1 supprimée").arg(plain.id));
    // The list reloaded by itself after the deletion and still holds the invoice that was refused.
    QCOMPARE(page->model()->rowCount(), 1);
}

// Three rows with different statuses, creation times and invoice dates are set up so that each
// filter gives a different, predictable subset.
void TestFactures::listColoursFiltersAndPeriod()
{
    Fixture f;
    f.db->execute(QStringLiteral("INSERT INTO users (username, password_hash, full_name, role) VALUES "
                                 "('gone', 'x', 'Ancien', 'worker')"));
    const qint64 paid = f.stored(QStringLiteral("FAC/2026/0001"), QStringLiteral("Payée"),
                                 QStringLiteral("2026-03-02 09:00:00"), QStringLiteral("2026-03-02"));
    const qint64 bl = f.stored(QStringLiteral("BL-50%"), QStringLiteral("BL"), QStringLiteral("2026-03-03 09:00:00"),
                               QStringLiteral("2026-01-10"));
    const qint64 waiting = f.stored(QString(), QStringLiteral("En attente"), QStringLiteral("2026-03-01 09:00:00"),
                                    QStringLiteral("2026-03-05"));
    // A row without a user must still be listed, with a dash in the user column; a query that
    // dropped rows lacking a user would lose it.
    f.db->execute(QStringLiteral("UPDATE factures_fournisseur SET user_id = NULL WHERE id = ?"), {waiting});
    auto page = f.page();
    // Watches the model while the filters below change it, and reports inconsistent row counts,
    // indexes or signals as test failures.
    QAbstractItemModelTester tester(page->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Returns the ids in displayed order, so comparing the list checks both which rows are shown
    // and how they are sorted.
    const auto listed = [&] {
        QList<qint64> out;
        for (int r = 0; r < page->model()->rowCount(); ++r)
            out << cell(*page, r, 0).toLongLong();
        return out;
    };
    // Creation order is 3, 2 and 1 March, which gives bl, paid, waiting. Sorting by invoice date,
    // newest first, would give waiting, paid, bl instead.
    QCOMPARE(listed(), (QList<qint64>{bl, paid, waiting})); // newest creation first
    const auto colour = [&](int row) { return page->model()->index(row, 5).data(Qt::ForegroundRole).value<QColor>(); };
    // Column 5 is the status: "BL" takes the danger colour, "Payée" success and "En attente"
    // warning.
    QCOMPARE(colour(0), QColor(config::color(QStringLiteral("danger"))));
    QCOMPARE(colour(1), QColor(config::color(QStringLiteral("success"))));
    QCOMPARE(colour(2), QColor(config::color(QStringLiteral("warning"))));
    QCOMPARE(cell(*page, 2, 1), QStringLiteral("—"));
    QCOMPARE(cell(*page, 2, 6), QStringLiteral("—"));
    QCOMPARE(cell(*page, 1, 2), QStringLiteral("Biopharm"));
    QCOMPARE(cell(*page, 1, 4), QStringLiteral("10.00"));
    QCOMPARE(page->status_label()->text(), QStringLiteral("3 facture(s)"));

    for (const QString& entry : {QStringLiteral("En attente"), QStringLiteral("Payée"), QStringLiteral("Annulée")}) {
        page->statut_filter()->setCurrentIndex(page->statut_filter()->findData(entry));
        QVERIFY(!listed().contains(bl)); // an imported delivery note shows under "Toutes" only
    }
    page->statut_filter()->setCurrentIndex(page->statut_filter()->findData(QStringLiteral("Payée")));
    QCOMPARE(listed(), QList<qint64>{paid});
    page->statut_filter()->setCurrentIndex(0);
    // The percent sign is searched as a plain character and finds just "BL-50%". Treated as an SQL
    // wildcard it would match numbers that do not contain it.
    page->search_edit()->setText(QStringLiteral("%"));
    QCOMPARE(listed(), QList<qint64>{bl});
    page->search_edit()->setText(QStringLiteral("fac/2026"));
    QCOMPARE(listed(), QList<qint64>{paid});
    page->search_edit()->clear();
    // Both ends are included: paid is dated 2 March and waiting 5 March, exactly on the bounds.
    // The filter looks at the invoice date, not the creation time: waiting was created on 1 March
    // and is kept, while bl was created on 3 March but is dated 10 January and drops out.
    page->from_edit()->setDate(QDate(2026, 3, 2));
    page->to_edit()->setDate(QDate(2026, 3, 5));
    QCOMPARE(listed(), (QList<qint64>{paid, waiting}));
}

// answer is the reply to the offer to open the settings, so it has no effect in the first row,
// where nothing is asked.
void TestFactures::fiscalIdentityGate_data()
{
    QTest::addColumn<QString>("nif");
    QTest::addColumn<QString>("rc");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<int>("settings_requests");
    QTest::newRow("both set") << "000016001234567"
                              << "16/00-1234567B" << false << true << 0;
    QTest::newRow("no RC, declined") << "000016001234567"
                                     << "" << false << false << 0;
    // A blank is not an identity: the single space must be treated like a missing value.
    QTest::newRow("no NIF, settings asked") << " "
                                            << "16/00-1234567B" << true << false << 1;
}

// The editor opens only with both fiscal numbers present. Otherwise the page asks whether to go to
// the settings, and requests that page just when the answer is yes.
void TestFactures::fiscalIdentityGate()
{
    QFETCH(QString, nif);
    QFETCH(QString, rc);
    QFETCH(bool, answer);
    QFETCH(bool, opens);
    QFETCH(int, settings_requests);
    Fixture f;
    f.settings.set(QStringLiteral("pharmacy_nif"), nif);
    f.settings.set(QStringLiteral("pharmacy_rc"), rc);
    auto page = f.page();
    // The spy has to be attached before the dialog is requested, since it counts only signals
    // emitted after its creation.
    QSignalSpy spy(page.get(), &Page::settings_page_requested);
    prompter::set_next_answer(answer);
    FactureDialog* d = open_dialog(*page);
    QCOMPARE(d != nullptr, opens);
    QCOMPARE(spy.size(), settings_requests);
    if (!opens) {
        // The text opens with the RC entry in both refused rows, including the one where the NIF
        // is the blank one.
        QCOMPARE(last_shown().title, QStringLiteral("Informations fiscales manquantes"));
        QVERIFY(last_shown().text.startsWith(QStringLiteral("Avant de créer une facture, vous devez renseigner :\n"
                                                            "  • Le numéro RC (Registre du Commerce)\n")));
        QVERIFY(last_shown().text.endsWith(QStringLiteral("\n\nVoulez-vous ouvrir les Paramètres maintenant ?")));
    }
    prompter::clear();
}

// Walks through a whole entry as a user would: open from the page, add, edit and remove lines,
// save, then check the message, the rows, the stock, the counter and the refreshed list.
void TestFactures::dialogMainPath()
{
    Fixture f;
    f.fiscal();
    // Inserted after the fixture's supplier but earlier in the alphabet, so finding it at index 0
    // shows that the box is sorted by name and not by id.
    const qint64 later =
        f.db->execute(QStringLiteral("INSERT INTO fournisseurs (nom) VALUES ('Abc Pharma')")).lastrowid;
    const qint64 a = add_product(*f.db, QStringLiteral("Alpha"), 300, 100, 0);
    const qint64 b = add_product(*f.db, QStringLiteral("Beta"), 80, 40, 0);
    const qint64 c = add_product(*f.db, QStringLiteral("Gamma"), 50, 20, 0);
    auto page = f.page();
    FactureDialog* d = open_dialog(*page);
    QVERIFY(d);
    QCOMPARE(d->windowTitle(), QStringLiteral("Nouvelle Facture Fournisseur"));
    QCOMPARE(d->supplier_box()->itemData(0).toLongLong(), later); // by name, no empty entry
    QCOMPARE(d->numero_edit()->text(), QStringLiteral("FAC/2026/0001"));
    // A new dialog starts with one line already set to the first product and its purchase price.
    // The total of 100.00 at a price of 100 means that the quantity starts at 1.
    QCOMPARE(d->line_widgets().size(), 1);
    QCOMPARE(d->line_widgets().at(0).product->currentText(), QStringLiteral("Alpha"));
    QCOMPARE(d->line_widgets().at(0).prix->value(), 100.0);
    QCOMPARE(d->total_label()->text(), QStringLiteral("💰 Total: 100.00 DA"));

    d->add_line();
    d->add_line();
    d->line_widgets().at(1).product->setCurrentIndex(1); // Beta: its purchase price comes in
    QCOMPARE(d->line_widgets().at(1).prix->value(), 40.0);
    d->line_widgets().at(1).quantite->setValue(6);
    // The price is set after the product because choosing a product loads its purchase price; in
    // the other order 40 would overwrite 38.50. The line then comes to 6 × 38.50 = 231.00.
    d->line_widgets().at(1).prix->setValue(38.5);
    QCOMPARE(d->line_widgets().at(1).sous_total->text(), QStringLiteral("231.00"));
    // Removing the first of three lines, then the last, leaves the middle one.
    d->line_widgets().at(0).remove->click();
    // The first removal shifted the rows, so index 1 is now the line that was third. The remove
    // buttons therefore have to follow their line and not the position it had when it was created.
    d->line_widgets().at(1).remove->click();
    QCOMPARE(d->line_widgets().size(), 1);
    QCOMPARE(d->lines_table()->rowCount(), 1);
    QCOMPARE(d->line_widgets().at(0).product->currentText(), QStringLiteral("Beta"));
    QCOMPARE(d->total_label()->text(), QStringLiteral("💰 Total: 231.00 DA"));
    d->add_line();
    // Entry 2 is Gamma, whose purchase price of 20 fills in by itself: 10 × 20 = 200, added to
    // Beta's 231.
    d->line_widgets().at(1).product->setCurrentIndex(2);
    d->line_widgets().at(1).quantite->setValue(10);
    d->line_widgets().at(1).expiration->setDate(QDate(2027, 5, 1));
    QCOMPARE(d->total(), 231.0 + 200.0);
    // Selected by id because the supplier's position in the box depends on the names.
    d->supplier_box()->setCurrentIndex(d->supplier_box()->findData(f.supplier));
    d->statut_box()->setCurrentIndex(1);
    d->save();

    QCOMPARE(d->result(), int(QDialog::Accepted));
    QCOMPARE(last_shown().title, QStringLiteral("Succès"));
    QVERIFY2(last_shown().text.startsWith(QStringLiteral("Facture FAC/2026/0001 enregistrée!\n\n📄 e-Facture DGI "
                                                         "exportée :\n")),
             qPrintable(last_shown().text));
    QVERIFY(d->saved());
    QVERIFY(QFile::exists(d->saved()->efacture_path));
    QVERIFY(last_shown().text.endsWith(d->saved()->efacture_path));
    const Rows lines = f.db->fetchall(QStringLiteral("SELECT medicament_id, quantite, prix_unitaire, date_expiration "
                                                     "FROM details_facture ORDER BY id"));
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0).value(0).toLongLong(), b);
    QCOMPARE(lines.at(0).value(2).toDouble(), 38.5);
    QCOMPARE(lines.at(1).value(0).toLongLong(), c);
    QCOMPARE(lines.at(1).value(3).toString(), QStringLiteral("2027-05-01"));
    QCOMPARE(stock_of(*f.db, b).in_lots, 6);
    QCOMPARE(stock_of(*f.db, c).on_hand, 10);
    // Alpha was on the removed first line, so it must receive nothing.
    QCOMPARE(stock_of(*f.db, a).on_hand, 0);
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT statut FROM factures_fournisseur")).toString(),
             QStringLiteral("Payée"));
    // The suggested number was left as it was, so the save took it from the counter, which now
    // stands one further.
    QCOMPARE(invoice_numbering::peek_next(*f.db), QStringLiteral("FAC/2026/0002"));
    QCOMPARE(page->model()->rowCount(), 1); // reloaded after the accepted dialog
    QCOMPARE(cell(*page, 0, 1), QStringLiteral("FAC/2026/0001"));
}

// The number shown in an open dialog is a preview and reserves nothing. The real one is drawn
// while saving, unless the user replaced the text, in which case the typed number is used.
void TestFactures::suggestedNumberIsDrawnAtSave()
{
    Fixture f;
    f.fiscal();
    add_product(*f.db, QStringLiteral("Alpha"), 300, 100, 0);
    FactureDialog d(*f.db, f.settings, f.uid());
    QCOMPARE(d.suggested_number(), QStringLiteral("FAC/2026/0001"));
    // Another workstation takes a number while this dialog is open.
    QCOMPARE(invoice_numbering::next_number(*f.db), QStringLiteral("FAC/2026/0001"));
    // 0001 was drawn in the meantime, so saving the untouched suggestion must yield 0002 and not
    // the number still on screen.
    d.save();
    QCOMPARE(d.result(), int(QDialog::Accepted));
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT numero_facture FROM factures_fournisseur")).toString(),
             QStringLiteral("FAC/2026/0002"));
    // A typed number is stored as typed and leaves the counter alone.
    FactureDialog typed(*f.db, f.settings, f.uid());
    // Changing the field turns the number into a typed one, which is trimmed before it is stored.
    // The counter stays at 0003, where the first save left it.
    typed.numero_edit()->setText(QStringLiteral("  BIO-2026-17 "));
    typed.save();
    QCOMPARE(typed.result(), int(QDialog::Accepted));
    QCOMPARE(
        f.db->scalar(QStringLiteral("SELECT numero_facture FROM factures_fournisseur ORDER BY id DESC")).toString(),
        QStringLiteral("BIO-2026-17"));
    QCOMPARE(invoice_numbering::peek_next(*f.db), QStringLiteral("FAC/2026/0003"));
}

void TestFactures::expiredStockIsAskedFor_data()
{
    QTest::addColumn<bool>("answer");
    QTest::newRow("declined") << false;
    QTest::newRow("accepted") << true;
}

// The dialog asks before it receives stock that is already expired. A yes saves the invoice with
// the expired line, and a no writes nothing.
void TestFactures::expiredStockIsAskedFor()
{
    QFETCH(bool, answer);
    Fixture f;
    const qint64 a = add_product(*f.db, QStringLiteral("Alpha"), 300, 100, 0);
    FactureDialog d(*f.db, f.settings, f.uid());
    d.line_widgets().at(0).expiration->setDate(TODAY.addDays(-1));
    prompter::set_next_answer(answer);
    d.save();
    // Reads the first message, not the last: after a yes the save goes on and can show its own
    // message behind the question.
    QCOMPARE(prompter::shown().first().title, QStringLiteral("Stock périmé"));
    QCOMPARE(prompter::shown().first().text,
             QStringLiteral("Ces lignes sont déjà périmées :\n• Alpha (2026-03-14)\n\nRecevoir quand même ce stock "
                            "périmé ?"));
    // Rejected is also the result a QDialog has before it is closed, so the declined case shows
    // that the save did not accept the dialog, not that the dialog was closed.
    QCOMPARE(d.result(), answer ? int(QDialog::Accepted) : int(QDialog::Rejected));
    // The preset line has a quantity of 1, hence a single unit in the lots.
    QCOMPARE(stock_of(*f.db, a).in_lots, answer ? 1 : 0);
    QCOMPARE(f.count(QStringLiteral("factures_fournisseur")), answer ? 1 : 0);
}

// An empty product means that the search must fail. "500" looks like a code but is part of a name,
// so digits that match no barcode still have to reach the name search. "%" must not act as a
// wildcard.
void TestFactures::scanField_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("product"); // empty: nothing found
    QTest::newRow("exact barcode") << "6130001112223"
                                   << "Gamma";
    QTest::newRow("barcode with blanks") << "  6130001112223 "
                                         << "Gamma";
    QTest::newRow("part of a name, any case") << "ETA"
                                              << "Beta";
    QTest::newRow("number inside a name, not a barcode") << "500"
                                                         << "Alpha 500";
    QTest::newRow("nothing matches") << "zzz"
                                     << "";
    QTest::newRow("wildcards are literal") << "%"
                                           << "";
}

// A hit adds a line behind the preset one and empties the field for the next scan. A miss adds
// nothing, shows a message and leaves the typed text selected, so the next scan replaces it.
void TestFactures::scanField()
{
    QFETCH(QString, typed);
    QFETCH(QString, product);
    Fixture f;
    add_product(*f.db, QStringLiteral("Alpha 500"), 300, 100, 0);
    add_product(*f.db, QStringLiteral("Beta"), 80, 40, 0);
    add_product(*f.db, QStringLiteral("Gamma"), 50, 22.25, 0, QStringLiteral("6130001112223"));
    FactureDialog d(*f.db, f.settings, f.uid());
    d.show();
    QTest::keyClicks(d.scan_edit(), typed);
    // Barcode readers commonly finish with Return. In a QDialog that key can also press the
    // default button, so the field has to keep it from reaching the save.
    QTest::keyClick(d.scan_edit(), Qt::Key_Return);
    if (product.isEmpty()) {
        QCOMPARE(d.line_widgets().size(), 1);
        QCOMPARE(last_shown().title, QStringLiteral("Introuvable"));
        QCOMPARE(last_shown().text, QStringLiteral("Aucun médicament trouvé pour « %1 ».").arg(typed.trimmed()));
        QCOMPARE(d.scan_edit()->selectedText(), typed);
    } else {
        QCOMPARE(d.line_widgets().size(), 2);
        QCOMPARE(d.line_widgets().last().product->currentText(), product);
        // The expected price comes from the catalogue row of the product found, for example 22.25
        // for Gamma, which shows that the new line took over its price too.
        const double price =
            f.db->scalar(QStringLiteral("SELECT prix_achat FROM medicaments WHERE nom = ?"), {product}).toDouble();
        QCOMPARE(d.line_widgets().last().prix->value(), price);
        QCOMPARE(d.scan_edit()->text(), QString());
        QVERIFY(prompter::shown().isEmpty());
    }
    QCOMPARE(d.result(), int(QDialog::Rejected)); // Enter in the scan field never saves
    QCOMPARE(f.count(QStringLiteral("factures_fournisseur")), 0);
}

// The typed text must match without regard to case, accents or ligatures, and anywhere in the
// name. The rows take these apart: accents left out, accents typed against upper case, "oe" for
// "œ", and a match in the middle.
void TestFactures::productChoiceCompletesFolded_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("product");
    QTest::addColumn<double>("prix");
    QTest::newRow("upper case, no accent") << "ENALA"
                                           << "Énalapril 20 mg" << 55.5;
    QTest::newRow("lower case, no accent") << "enalapril"
                                           << "Énalapril 20 mg" << 55.5;
    // If "é" were lost instead of folded to "e", "éphé" would shrink to "ph" and also match
    // "Alpha" and "Phosphalugel sachets". Folded to "ephe", it fits just one name.
    QTest::newRow("é typed, upper case stored") << "éphé"
                                                << "ÉPHÉDRINE 30 mg" << 12.0;
    QTest::newRow("è dropped") << "ibuprofene"
                               << "Ibuprofène 400 mg" << 21.0;
    QTest::newRow("ç dropped") << "glacant"
                               << "Sérum glaçant 50 ml" << 30.0;
    QTest::newRow("œ spelled out") << "oestrogel"
                                   << "Œstrogel gel" << 44.0;
    // "Œstrogel gel" folds to "oestrogel gel", which contains "gel g" across the space.
    // "Phosphalugel sachets" has "gel s" there and must not be offered.
    QTest::newRow("inside the name") << "GEL G"
                                     << "Œstrogel gel" << 44.0;
}

void TestFactures::productChoiceCompletesFolded()
{
    QFETCH(QString, typed);
    QFETCH(QString, product);
    QFETCH(double, prix);
    Fixture f;
    f.fiscal();
    add_product(*f.db, QStringLiteral("Alpha"), 300, 100, 0);
    add_product(*f.db, QStringLiteral("Énalapril 20 mg"), 90, 55.5, 0);
    add_product(*f.db, QStringLiteral("ÉPHÉDRINE 30 mg"), 20, 12, 0);
    add_product(*f.db, QStringLiteral("Ibuprofène 400 mg"), 35, 21, 0);
    add_product(*f.db, QStringLiteral("Sérum glaçant 50 ml"), 50, 30, 0);
    add_product(*f.db, QStringLiteral("Œstrogel gel"), 70, 44, 0);
    add_product(*f.db, QStringLiteral("Zinc"), 80, 40, 0);
    add_product(*f.db, QStringLiteral("Phosphalugel sachets"), 60, 25, 0); // "ph" without the "é"
    // The editor as the page opens it, through its dialog seam.
    auto page = f.page();
    FactureDialog* d = open_dialog(*page);
    QVERIFY(d);
    // Focus and the completer's popup need a window that is really on screen, so typing waits for
    // it.
    QVERIFY(QTest::qWaitForWindowExposed(d));
    ModernComboBox* choice = d->line_widgets().first().product;
    QLineEdit* edit = choice->lineEdit();
    edit->setFocus();
    // The box already shows a product; with its text selected, the first key replaces it instead
    // of adding to it.
    edit->selectAll();
    type_text(edit, typed);
    QAbstractItemView* popup = choice->completer()->popup();
    // The popup may appear a moment after the last key, so the check is repeated until it is
    // visible or times out.
    QTRY_VERIFY(popup->isVisible());
    QCOMPARE(popup->model()->rowCount(), 1);
    QCOMPARE(popup->model()->index(0, 0).data().toString(), product);
    // An open completer popup handles the keyboard, so the keys go there: Down highlights the
    // single entry and Return takes it.
    QTest::keyClick(popup, Qt::Key_Down);
    QTest::keyClick(popup, Qt::Key_Return);
    // The chosen product is the line's, with its purchase price; the name shows as stored.
    QCOMPARE(choice->currentText(), product);
    QCOMPARE(edit->text(), product);
    QCOMPARE(d->line_widgets().first().prix->value(), prix);
    d->reject();
}

void TestFactures::purchasingButtonsOpenTheirDialogs()
{
    Fixture f;
    auto page = f.page();
    int dialogs = 0;
    // Counts the dialogs the page opens and rejects them at once, so none stays open for the next
    // step.
    QObject::connect(page.get(), &FacturesPage::dialog_opened, page.get(), [&](QDialog* d) {
        ++dialogs;
        d->reject();
    });
    // Not configured yet: said first, then the access settings open.
    page->import_button()->click();
    QCOMPARE(last_shown().title, QStringLiteral("Configuration requise"));
    QCOMPARE(dialogs, 1);
    // Emitting the signal stands in for a right click on the button. This way leads to the dialog
    // without the message, so the message count stays at 1 while the dialog count goes to 2.
    emit page->import_button()->customContextMenuRequested(QPoint(1, 1));
    QCOMPARE(dialogs, 2);
    QCOMPARE(prompter::shown().size(), 1);
    // The OCR button asks for an image; none chosen, nothing changes.
    FactureDialog d(*f.db, f.settings, f.uid());
    // No file name was queued beforehand. An empty choice counts as cancelling: no message and no
    // extra line.
    d.ocr_button()->click();
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(d.line_widgets().size(), 1);
}

// Saves an invoice and checks that the details dialog, the printed PDF and the exported JSON agree
// on its number, lines and total.
void TestFactures::detailsAndPdf()
{
    Fixture f;
    f.fiscal();
    const qint64 a = add_product(*f.db, QStringLiteral("Alpha"), 300, 100, 0);
    const qint64 b = add_product(*f.db, QStringLiteral("Beta"), 80, 40, 0);
    const auto r =
        factures::save(*f.db, f.settings, f.uid(),
                       f.facture(QStringLiteral("FAC/2026/0009"), {f.line(b, 3, 41.5), f.line(a, 10, 125.05)}));
    auto page = f.page();
    page->select_id(r.id);
    FactureDetailsDialog* details = nullptr;
    connect(page.get(), &FacturesPage::dialog_opened, this,
            [&](QDialog* dlg) { details = qobject_cast<FactureDetailsDialog*>(dlg); });
    page->show_details();
    QVERIFY(details);
    QCOMPARE(details->windowTitle(), QStringLiteral("Facture #FAC/2026/0009"));
    QCOMPARE(details->lines_table()->rowCount(), 2);
    QCOMPARE(details->lines_table()->item(0, 0)->text(), QStringLiteral("Beta"));
    QCOMPARE(details->lines_table()->item(1, 2)->text(), QStringLiteral("125.05"));
    // Columns 0, 2 and 4 hold the name, the unit price and the line total: 10 × 125.05 = 1250.50.
    QCOMPARE(details->lines_table()->item(1, 4)->text(), QStringLiteral("1250.50"));

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("facture.pdf"));
    // The path must be queued before export_pdf(), which asks for a file name. It lies in a
    // temporary directory that is removed at the end of the test.
    prompter::set_next_file_name(path);
    page->export_pdf();
    QCOMPARE(last_shown().title, QStringLiteral("PDF Généré"));
    const QString text = pdf_text(path);
    QVERIFY2(text.contains(QStringLiteral("FACTURE N°: FAC/2026/0009")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Biopharm")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("1250.50")), qPrintable(text));
    // 3 × 41.50 + 10 × 125.05 = 124.50 + 1250.50 = 1375.00, the same amount that the JSON file
    // gives as net_ht.
    QVERIFY2(text.contains(QStringLiteral("1375.00 DA")), qPrintable(text));
    QCOMPARE(journal(*f.db, QStringLiteral("EXPORT_PDF")), QStringLiteral("Export PDF facture #FAC/2026/0009"));
    // The path comes from the save result and is not rebuilt from the number, whose slashes cannot
    // be part of a file name.
    const nlohmann::json doc = read_json(r.efacture_path);
    QVERIFY(doc.is_object());
    QCOMPARE(doc["invoice"]["totals"]["net_ht"].get<double>(), 1375.0);
}

// Supplies main() with the application object the widgets need. The test class is declared in a
// .cpp file, so its generated moc code has to be included after the class.
QTEST_MAIN(TestFactures)
#include "test_factures.moc"
