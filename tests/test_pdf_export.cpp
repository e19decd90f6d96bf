/*
 * Exports supplier invoices and prescriptions to PDF and reads the files back with outside tools,
 * so the text, fonts, images and QR code are judged as a reader would find them. Helpers insert
 * the records, rebuild the expected verification URLs from their plain fields and run the
 * command-line programs. The file dialog is answered through the prompter, whose queue and list of
 * shown messages are shared by the whole process: a path has to be queued before each export, and
 * the list is emptied before each test. Successful exports are also checked for their message and
 * their row in activity_log.
 */
#include "core/settings.h"
#include "database/database.h"
#include "services/pdf_export.h"
#include "support/fixture.h"
#include "ui/pdf_documents.h"
#include "ui/prompter.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QProcess>
#include <QtTest>

using namespace testsupport;

namespace {

const QString BASE = QStringLiteral("https://verif.apothix.dz");

// A complete letterhead except for the NIS, which is empty so that tests can see it left out.
// Tests that need another value change their own copy before storing it.
QVariantMap identity()
{
    return {{"pharmacy_name", "Pharmacie El Amel"},
            {"pharmacy_raison_sociale", "SARL Pharmacie El Amel"},
            {"pharmacy_forme_juridique", "SARL"},
            {"pharmacy_capital_social", "100000"},
            {"pharmacy_address", "12 rue Didouche Mourad, Alger"},
            {"pharmacy_phone", "023 45 67 89"},
            {"pharmacy_rc", "16/00-1234567B22"},
            {"pharmacy_nif", "001216098765432"},
            {"pharmacy_nis", ""},
            {"pharmacy_ai", "16123456789"},
            {"pharmacy_iban", "DZ59 0020 0001 2345 6789 0123"},
            {"pharmacy_tva_assujetti", "0"},
            {"verify_base_url", BASE}};
}

// The lowest user id; the invoice test expects this account to be printed as "Administrateur".
qint64 admin_id(Database& db)
{
    return db.scalar(QStringLiteral("SELECT id FROM users ORDER BY id LIMIT 1")).toLongLong();
}

// One invoice line. An empty exp is stored as NULL, meaning no expiry date.
struct Line {
    QString nom;
    int qty;
    double pu;
    QString exp;
};

// Creates the supplier, the invoice and its lines, and returns the invoice id. An empty numero
// tests the fallback to the id, and a null user leaves the invoice without an author. With no
// lines the total is 0.
qint64 add_facture(Database& db,
                   const QString& numero,
                   const QList<Line>& lines,
                   const QVariant& user,
                   const QString& supplier = QStringLiteral("Laboratoires Frère & Fils"),
                   const QVariant& remarques = QVariant())
{
    const qint64 sup =
        db.execute(QStringLiteral("INSERT INTO fournisseurs (nom, telephone, adresse) VALUES (?, ?, ?)"),
                   {supplier, QStringLiteral("025 11 22 33"), QStringLiteral("Zone industrielle, Blida")})
            .lastrowid;
    double total = 0;
    // The header total is summed from the same values as the lines: 10 × 125.05 gives 1250.50.
    for (const Line& l : lines)
        total += l.qty * l.pu;
    const qint64 id = db.execute(QStringLiteral("INSERT INTO factures_fournisseur (fournisseur_id, numero_facture, "
                                                "date_facture, montant_total, statut, remarques, user_id) "
                                                "VALUES (?, ?, '2026-03-14', ?, 'Payée', ?, ?)"),
                                 {sup, numero, total, remarques, user})
                          .lastrowid;
    for (const Line& l : lines)
        db.execute(QStringLiteral("INSERT INTO details_facture (facture_id, nom_medicament, quantite, prix_unitaire, "
                                  "date_expiration, sous_total) VALUES (?, ?, ?, ?, ?, ?)"),
                   {id, l.nom, l.qty, l.pu, l.exp.isEmpty() ? QVariant() : QVariant(l.exp), l.qty * l.pu});
    return id;
}

// Creates a client and a prescription with two lines: one with a dosage and half delivered, one
// with an empty dosage and nothing delivered. The empty dosage is what should print as a dash.
// Age, sex and user may be null.
qint64
add_ordonnance(Database& db, const QString& patient, const QVariant& age, const QVariant& sexe, const QVariant& user)
{
    const qint64 client =
        db.execute(QStringLiteral("INSERT INTO clients (nom, telephone, age, sexe) VALUES (?, ?, ?, ?)"),
                   {patient, QStringLiteral("0550 12 34 56"), age, sexe})
            .lastrowid;
    const qint64 id = db.execute(QStringLiteral("INSERT INTO ordonnances (client_id, medecin, date_prescription, "
                                                "remarques, statut, created_by) VALUES (?, 'Dr Kaci', '2026-03-10', "
                                                "'Contrôle dans 7 jours', 'Partielle', ?)"),
                                 {client, user})
                          .lastrowid;
    db.execute(QStringLiteral("INSERT INTO ordonnance_lignes (ordonnance_id, nom_medicament, posologie, "
                              "quantite_prescrite, quantite_delivree) VALUES (?, 'Amoxicilline 1 g sachets B/12', "
                              "'1 sachet x 3 / jour, 7 jours', 2, 1)"),
               {id});
    db.execute(QStringLiteral("INSERT INTO ordonnance_lignes (ordonnance_id, nom_medicament, posologie, "
                              "quantite_prescrite, quantite_delivree) VALUES (?, 'Paracétamol 500 mg', '', 1, 0)"),
               {id});
    return id;
}

// Runs a tool of poppler-utils, qpdf or zbar; fails the test when it cannot run.
QString run(const QString& program, const QStringList& args, int* exit_code = nullptr)
{
    QProcess p;
    p.start(program, args);
    // A program that does not start, or takes more than 60 seconds, gives this marker text and
    // leaves exit_code untouched. The marker matches none of the expected contents, so the
    // caller's comparison fails and shows it.
    if (!p.waitForFinished(60000))
        return QStringLiteral("<%1 did not finish>").arg(program);
    if (exit_code)
        *exit_code = p.exitCode();
    return QString::fromUtf8(p.readAllStandardOutput());
}

QString pdf_text(const QString& path)
{
    // The dash sends the text to standard output, where run collects it.
    return run(QStringLiteral("pdftotext"), {path, QStringLiteral("-")});
}

QString decode_qr(const QString& pdf, QTemporaryDir& dir)
{
    const QString prefix = dir.filePath(QStringLiteral("page"));
    // Renders page 1 at 200 dpi, fine enough for the QR modules to be read. With -singlefile the
    // output is named prefix.png, without a page number, which is the name used below.
    run(QStringLiteral("pdftoppm"),
        {QStringLiteral("-r"), QStringLiteral("200"), QStringLiteral("-png"), QStringLiteral("-f"), QStringLiteral("1"),
         QStringLiteral("-l"), QStringLiteral("1"), QStringLiteral("-singlefile"), pdf, prefix});
    // With --raw the reader prints the bare payload without the symbol type in front; trimming
    // removes the final newline.
    return run(QStringLiteral("zbarimg"),
               {QStringLiteral("--raw"), QStringLiteral("-q"), prefix + QStringLiteral(".png")})
        .trimmed();
}

int image_count(const QString& pdf)
{
    const QStringList lines =
        run(QStringLiteral("pdfimages"), {QStringLiteral("-list"), pdf}).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // A document without images still prints the header, giving 0. If the tool fails, the single
    // marker line gives -1, which equals no expected count.
    return int(lines.size()) - 2; // two header lines
}

// Rebuilds the invoice URL independently of the exporter. The check value is the first 16 hex
// digits of the SHA-256 of the plain fields joined by bars, not of the percent-encoded query;
// hashing the query would give another result.
QString expected_facture_url(const QString& query, const QString& digested)
{
    const QByteArray h = QCryptographicHash::hash(digested.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return BASE + QStringLiteral("/f?") + query + QStringLiteral("&h=") + QString::fromLatin1(h);
}

// The same check value for a prescription. The query holds just the id and date, as in
// "/o?id=3&d=2026-03-10&h=…"; the patient's name goes into the digest but is not readable in the
// URL.
QString expected_ordonnance_url(qint64 id, const QString& date, const QString& digested)
{
    const QByteArray h = QCryptographicHash::hash(digested.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return BASE + QStringLiteral("/o?id=%1&d=%2&h=").arg(id).arg(date) + QString::fromLatin1(h);
}

// Structural checks every written document must pass: A4, readable by qpdf, every font embedded.
void check_pdf(const QString& path, int pages)
{
    // A failed check returns from this helper alone: the test is marked as failed, but the caller
    // carries on with its next statement.
    const QString info = run(QStringLiteral("pdfinfo"), {path});
    QVERIFY2(info.contains(QStringLiteral("(A4)")), qPrintable(info));
    QVERIFY2(info.contains(QRegularExpression(QStringLiteral("Pages:\\s+%1\\n").arg(pages))), qPrintable(info));
    // Starts at -1 so that a qpdf that never ran is not taken for a success.
    int rc = -1;
    run(QStringLiteral("qpdf"), {QStringLiteral("--check"), path}, &rc);
    QCOMPARE(rc, 0);
    // The first two lines are the column titles and the rule under them.
    const QStringList fonts =
        run(QStringLiteral("pdffonts"), {path}).split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(2);
    QVERIFY(!fonts.isEmpty());
    // The font type can be one word ("TrueType") or two ("CID TrueType"), which moves the "emb"
    // column from position 3 to 4 once the line is split at spaces.
    for (const QString& f : fonts)
        QVERIFY2(f.simplified().split(QLatin1Char(' ')).value(3) == u"yes" ||
                     f.simplified().split(QLatin1Char(' ')).value(4) == u"yes",
                 qPrintable(f));
}

QString facture_pdf(Database& db,
                    const SettingsManager* settings,
                    qint64 id,
                    const QTemporaryDir& dir,
                    const QString& name = QStringLiteral("facture.pdf"))
{
    const QString path = dir.filePath(name);
    // Answers the save dialog in advance; the export that follows takes this path. The result is
    // the path written, or an empty string when nothing was.
    prompter::set_next_file_name(path);
    return pdf_export::generate_facture_pdf(db, settings, id, nullptr);
}

int count(const QString& haystack, const QString& needle)
{
    return int(haystack.count(needle));
}

} // namespace

// Tests that need records each open their own temporary home and database, so they can run alone
// or in any order. What they share is the prompter, which init resets.
class TestPdfExport : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void formEncoding_data();
    void formEncoding();
    void factureUrl_data();
    void factureUrl();
    void ordonnanceUrl();
    void payloadFollowsTheStoredInvoice();
    void qrImage_data();
    void qrImage();
    void facturePdfReadsBack();
    void legalLines_data();
    void legalLines();
    void letterheadAndValuesAsText();
    void qrOnlyWithABaseUrl();
    void longInvoiceFlowsOntoMorePages();
    void ordonnancePdfReadsBack();
    void ordonnanceWithoutAgeOrSex();
    void proposedFileNames_data();
    void proposedFileNames();
    void nothingWrittenOnMissingRecordOrCancel();
    void unwritablePathReportsAnError();
    void printedAndEncodedTotalsAgree_data();
    void printedAndEncodedTotalsAgree();
    void qrEmbeddedLosslessly();
    void dataRowsAlternateTheirColour();
};

void TestPdfExport::initTestCase()
{
    // No dialog may wait for a click: questions are answered from the queue and messages are kept
    // for prompter::shown().
    prompter::set_non_interactive(true);
}
// Qt Test runs this before every test function and every data row, so messages and queued file
// names do not leak from one case to the next.
void TestPdfExport::init()
{
    prompter::clear();
}

void TestPdfExport::formEncoding_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("encoded");
    QTest::newRow("slashes") << "FAC/2026/0001"
                             << "FAC%2F2026%2F0001";
    QTest::newRow("unreserved kept") << "a-b_c.d~e"
                                     << "a-b_c.d~e";
    // The é becomes its two UTF-8 bytes, C3 A9, and the space becomes a plus sign rather than %20.
    // A literal plus therefore has to be escaped, as the next row checks.
    QTest::newRow("space as plus") << "Réf 12"
                                   << "R%C3%A9f+12";
    QTest::newRow("separators") << "A&B=C+D"
                                << "A%26B%3DC%2BD";
    // The star is escaped as well, although some form encoders leave it alone.
    QTest::newRow("percent and star") << "50%*"
                                      << "50%25%2A";
    // Three letters of two UTF-8 bytes each make six escapes.
    QTest::newRow("arabic") << "أمل"
                            << "%D8%A3%D9%85%D9%84";
    QTest::newRow("empty") << ""
                           << "";
}

void TestPdfExport::formEncoding()
{
    QFETCH(QString, value);
    QFETCH(QString, encoded);
    // The second pair shows that values are joined by "&" and that an "&" or "=" inside the first
    // value cannot be mistaken for a separator. An empty value keeps its key: "k=&z=1".
    QCOMPARE(pdf_export::form_encode({{QStringLiteral("k"), value}, {QStringLiteral("z"), QStringLiteral("1")}}),
             QStringLiteral("k=") + encoded + QStringLiteral("&z=1"));
}

void TestPdfExport::factureUrl_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<double>("total");
    QTest::addColumn<QString>("nis");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("digested");
    // Five fields and a closing bar are digested; the empty NIS still takes its place after that
    // bar.
    QTest::newRow("worked example, no NIS")
        << "FAC/2026/0001" << 1250.5 << ""
        << "n=FAC%2F2026%2F0001&d=2026-03-14&t=1250.50&nif=001216098765432&rc=16%2F00-1234567B22"
        << "FAC/2026/0001|2026-03-14|1250.50|001216098765432|16/00-1234567B22|";
    // The query is the same as in the row above and only the digest differs, so the NIS is covered
    // by the check value without being sent.
    QTest::newRow("NIS digested, not sent")
        << "FAC/2026/0001" << 1250.5 << "001216098765433"
        << "n=FAC%2F2026%2F0001&d=2026-03-14&t=1250.50&nif=001216098765432&rc=16%2F00-1234567B22"
        << "FAC/2026/0001|2026-03-14|1250.50|001216098765432|16/00-1234567B22|001216098765433";
    QTest::newRow("another total")
        << "FAC/2026/0001" << 1250.0 << ""
        << "n=FAC%2F2026%2F0001&d=2026-03-14&t=1250.00&nif=001216098765432&rc=16%2F00-1234567B22"
        << "FAC/2026/0001|2026-03-14|1250.00|001216098765432|16/00-1234567B22|";
    // Halves round as the printed total does (away from zero), whether or not the binary value
    // lies a hair below the half.
    QTest::newRow("id as number, exact half") << "17" << 0.125 << ""
                                              << "n=17&d=2026-03-14&t=0.13&nif=001216098765432&rc=16%2F00-1234567B22"
                                              << "17|2026-03-14|0.13|001216098765432|16/00-1234567B22|";
    // The nearest double to 2.675 is about 2.67499999999999982, which plain two-decimal formatting
    // turns into 2.67. The URL has to say 2.68, like the printed page.
    QTest::newRow("half stored a hair low") << "18" << 2.675 << ""
                                            << "n=18&d=2026-03-14&t=2.68&nif=001216098765432&rc=16%2F00-1234567B22"
                                            << "18|2026-03-14|2.68|001216098765432|16/00-1234567B22|";
}

void TestPdfExport::factureUrl()
{
    QFETCH(QString, number);
    QFETCH(double, total);
    QFETCH(QString, nis);
    QFETCH(QString, query);
    QFETCH(QString, digested);
    QCOMPARE(pdf_export::facture_verification_url(BASE, number, QStringLiteral("2026-03-14"), total,
                                                  QStringLiteral("001216098765432"), QStringLiteral("16/00-1234567B22"),
                                                  nis),
             expected_facture_url(query, digested));
}

void TestPdfExport::ordonnanceUrl()
{
    // The digest names the document "ORD-3" while the query carries the bare id 3.
    QCOMPARE(pdf_export::ordonnance_verification_url(BASE, 3, QStringLiteral("2026-03-10"),
                                                     QStringLiteral("Amina Benali"), QStringLiteral("001216098765432")),
             expected_ordonnance_url(3, QStringLiteral("2026-03-10"),
                                     QStringLiteral("ORD-3|2026-03-10|Amina Benali|001216098765432")));
}

void TestPdfExport::payloadFollowsTheStoredInvoice()
{
    TempHome home;
    auto db = fresh_database(home);
    store_settings(*db, identity());
    SettingsManager settings(*db);
    // No invoice number, so the id takes its place in both the query and the digest. The total is
    // 4 × 2.5 = 10.00.
    const qint64 id = add_facture(*db, QString(), {{QStringLiteral("Lot"), 4, 2.5, QString()}}, QVariant());
    const auto first = pdf_export::facture_qr_payload(*db, &settings, id);
    QVERIFY(first);
    QCOMPARE(*first,
             expected_facture_url(QStringLiteral("n=%1&d=2026-03-14&t=10.00&nif=001216098765432&rc=16%2F00-"
                                                 "1234567B22")
                                      .arg(id),
                                  QStringLiteral("%1|2026-03-14|10.00|001216098765432|16/00-1234567B22|").arg(id)));
    // Asking again for an unchanged invoice gives the same URL: nothing in it depends on time or
    // chance.
    QCOMPARE(pdf_export::facture_qr_payload(*db, &settings, id), first);

    // The invoice lines still add up to 10, so the new payload shows that the stored montant_total
    // is what gets encoded, not a fresh sum of the lines.
    db->execute(QStringLiteral("UPDATE factures_fournisseur SET montant_total = 12 WHERE id = ?"), {id});
    const auto changed = pdf_export::facture_qr_payload(*db, &settings, id);
    QVERIFY(changed && changed->contains(QStringLiteral("&t=12.00&")));
    QCOMPARE(changed->section(QStringLiteral("&h="), 1).size(), 16);
    // A changed total has to change the check value too, otherwise an edited "t" would go
    // unnoticed.
    QVERIFY(changed->section(QStringLiteral("&h="), 1) != first->section(QStringLiteral("&h="), 1));

    // An id with no invoice gives no payload at all rather than a URL with empty fields.
    QVERIFY(!pdf_export::facture_qr_payload(*db, &settings, id + 100));
    QVERIFY(!pdf_export::facture_qr_payload(*db, nullptr, id)); // no base URL among the defaults
}

void TestPdfExport::qrImage_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<int>("modules"); // symbol width of the smallest version at level M
    // A QR symbol of version v is 17 + 4v modules wide: 21 for version 1, 25 for version 2, 49 for
    // version 8.
    QTest::newRow("one character: version 1") << "A" << 21;
    QTest::newRow("14 bytes: still version 1") << "ABCDEFGHIJKLMN" << 21;
    // These capitals would still fit version 1 in the QR alphanumeric mode, which holds 20
    // characters at level M. The expected 25 modules hold for byte mode, where version 1 ends at
    // 14 bytes.
    QTest::newRow("15 bytes: version 2") << "ABCDEFGHIJKLMNO" << 25;
    QTest::newRow("worked example URL: version 8")
        << "https://verif.apothix.dz/f?n=FAC%2F2026%2F0001&d=2026-03-14&t=1250.50&nif=001216098765432&rc=16%2F00-"
           "1234567B22&h=0c25e6ad34743b21"
        << 49;
}

void TestPdfExport::qrImage()
{
    QFETCH(QString, payload);
    QFETCH(int, modules);
    const QByteArray png = pdf_export::qr_png(payload);
    QVERIFY(png.startsWith("\x89PNG"));
    const QImage img = QImage::fromData(png, "PNG");
    // Ten pixels per module, with two empty modules on each side: 21 modules give (21 + 4) × 10 =
    // 250 pixels.
    QCOMPARE(img.width(), (modules + 4) * 10);
    QCOMPARE(img.height(), img.width());
    // Quiet zone: two white modules on every side, then the finder pattern's black corner.
    for (int k = 0; k < 20; ++k) {
        // Walks the diagonal inwards from the three corners that carry finder patterns. All 20
        // steps must be white, which is two modules of 10 pixels.
        QCOMPARE(qGray(img.pixel(k, k)), 255);
        QCOMPARE(qGray(img.pixel(img.width() - 1 - k, k)), 255);
        QCOMPARE(qGray(img.pixel(k, img.height() - 1 - k)), 255);
    }
    // The first pixel past the margin belongs to the finder pattern, so a margin of any other
    // width fails either here or in the loop.
    QCOMPARE(qGray(img.pixel(20, 20)), 0);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("qr.png"));
    QVERIFY(img.save(file));
    // The size and the corners could be right on an unreadable symbol, so a separate decoder has
    // to return the exact payload.
    QCOMPARE(run(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file}).trimmed(), payload);
}

void TestPdfExport::facturePdfReadsBack()
{
    TempHome home;
    QTemporaryDir out;
    auto db = fresh_database(home);
    store_settings(*db, identity());
    SettingsManager settings(*db);
    const qint64 user = admin_id(*db);
    // 10 × 125.05 makes 1250.50, so this invoice has the same fields as the worked example in
    // factureUrl_data and must give the same URL.
    const qint64 id =
        add_facture(*db, QStringLiteral("FAC/2026/0001"),
                    {{QStringLiteral("Amoxicilline 1 g sachets B/12"), 10, 125.05, QStringLiteral("2027-06-30")}}, user,
                    QStringLiteral("Laboratoires Frère & Fils"), QStringLiteral("Livraison partielle"));
    const QString path = facture_pdf(*db, &settings, id, out);
    QCOMPARE(path, out.filePath(QStringLiteral("facture.pdf")));
    check_pdf(path, 1);
    QVERIFY(QFile::exists(QStringLiteral(":/fonts/DejaVuSans.ttf"))); // the bundled fonts, not the system's

    const QString text = pdf_text(path);
    // The pieces are looked up one by one because the order in which text is extracted from a
    // laid-out page is not fixed. The registration line runs from NIF straight to AI, as the NIS
    // is empty.
    for (const QString& expected : {QStringLiteral("Pharmacie El Amel"),
                                    QStringLiteral("SARL Pharmacie El Amel"),
                                    QStringLiteral("SARL — Capital social : 100000 DZD"),
                                    QStringLiteral("Adresse : 12 rue Didouche Mourad, Alger"),
                                    QStringLiteral("Tél : 023 45 67 89"),
                                    QStringLiteral("RC : 16/00-1234567B22 · NIF : 001216098765432 · AI : 16123456789"),
                                    QStringLiteral("FACTURE N°: FAC/2026/0001"),
                                    QStringLiteral("Date: 2026-03-14"),
                                    QStringLiteral("Statut: Payée"),
                                    QStringLiteral("Créée par: Administrateur"),
                                    QStringLiteral("QR — vérification DGI"),
                                    QStringLiteral("Fournisseur:"),
                                    QStringLiteral("Laboratoires Frère & Fils"),
                                    QStringLiteral("Tél: 025 11 22 33"),
                                    QStringLiteral("Adresse: Zone industrielle, Blida"),
                                    QStringLiteral("Médicament"),
                                    QStringLiteral("Quantité"),
                                    QStringLiteral("Prix Unit."),
                                    QStringLiteral("Expiration"),
                                    QStringLiteral("Sous-total"),
                                    QStringLiteral("Amoxicilline 1 g sachets B/12"),
                                    QStringLiteral("125.05"),
                                    QStringLiteral("2027-06-30"),
                                    QStringLiteral("TOTAL:"),
                                    QStringLiteral("1250.50 DA"),
                                    QStringLiteral("Remarques: Livraison partielle")})
        QVERIFY2(text.contains(expected), qPrintable(expected + QStringLiteral(" missing from:\n") + text));
    QVERIFY(!text.contains(QStringLiteral("NIS :"))); // not set, not printed

    QTemporaryDir render;
    // Closes the circle: the code is read from the rendered page, as a phone would, and compared
    // with a URL built without the exporter.
    QCOMPARE(decode_qr(path, render),
             expected_facture_url(
                 QStringLiteral("n=FAC%2F2026%2F0001&d=2026-03-14&t=1250.50&nif=001216098765432&rc=16%2F00-1234567B22"),
                 QStringLiteral("FAC/2026/0001|2026-03-14|1250.50|001216098765432|16/00-1234567B22|")));

    // Exactly one message, which also rules out an error or a second notice beside the success.
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(prompter::shown().at(0).title, QStringLiteral("PDF Généré"));
    QCOMPARE(prompter::shown().at(0).text, QStringLiteral("Facture exportée!\n\n📄 Fichier : ") + path);
    const auto log =
        db->fetchone(QStringLiteral("SELECT user_id, details FROM activity_log WHERE action = 'EXPORT_PDF'"));
    QVERIFY(log);
    // The log entry carries the user stored on the invoice, as no user is passed to the export.
    QCOMPARE(log->value(0).toLongLong(), user);
    QCOMPARE(log->value(1).toString(), QStringLiteral("Export PDF facture #FAC/2026/0001"));
}

// The two settings act separately: the tax setting decides the exemption line and the IBAN decides
// the bank line. The rows cover all four combinations, then a tax value that is not a number.
void TestPdfExport::legalLines_data()
{
    QTest::addColumn<QString>("tva");
    QTest::addColumn<QString>("iban");
    QTest::addColumn<bool>("exemptLine");
    QTest::newRow("exempt with IBAN") << "0"
                                      << "DZ59 0020 0001" << true;
    QTest::newRow("exempt, no IBAN") << "0"
                                     << "" << true;
    QTest::newRow("liable, no IBAN: only the last line") << "1"
                                                         << "" << false;
    QTest::newRow("liable with IBAN") << "1"
                                      << "DZ59 0020 0001" << false;
    QTest::newRow("unreadable setting counts as exempt") << "oui"
                                                         << "" << true;
}

void TestPdfExport::legalLines()
{
    QFETCH(QString, tva);
    QFETCH(QString, iban);
    QFETCH(bool, exemptLine);
    TempHome home;
    QTemporaryDir out;
    auto db = fresh_database(home);
    QVariantMap s = identity();
    s.insert(QStringLiteral("pharmacy_tva_assujetti"), tva);
    s.insert(QStringLiteral("pharmacy_iban"), iban);
    store_settings(*db, s);
    SettingsManager settings(*db);
    const qint64 id = add_facture(*db, QStringLiteral("F-9"), {{QStringLiteral("Lot"), 1, 3.0, QString()}}, QVariant());
    const QString text = pdf_text(facture_pdf(*db, &settings, id, out));
    // Compared with the expected flag rather than just searched for, so a line that appears when
    // it should not fails too.
    QCOMPARE(text.contains(QStringLiteral("TVA non applicable — Article 41 du CTCA (médicaments exemptés)")),
             exemptLine);
    QCOMPARE(text.contains(QStringLiteral("RIB :")), !iban.isEmpty());
    if (!iban.isEmpty())
        QVERIFY(text.contains(QStringLiteral("RIB : ") + iban));
    // This closing line does not depend on either setting, so it is required in every row.
    QVERIFY(text.contains(QStringLiteral("Facture émise conformément à la Loi de Finances 2024 — structure e-Facture "
                                         "(JSON DGI) générée et archivée.")));
}

void TestPdfExport::letterheadAndValuesAsText()
{
    TempHome home;
    QTemporaryDir out;
    auto db = fresh_database(home);
    QVariantMap s = identity();
    s.insert(QStringLiteral("pharmacy_raison_sociale"), QStringLiteral("Pharmacie El Amel")); // same as the name
    s.insert(QStringLiteral("pharmacy_forme_juridique"), QStringLiteral("EURL"));
    s.insert(QStringLiteral("pharmacy_capital_social"), QString());
    // Values typed by users have to come out character for character. Were they taken as rich
    // text, the tags would vanish from the page and change its look.
    s.insert(QStringLiteral("pharmacy_address"), QStringLiteral("<b>Cité</b> & <font color=red>5</font>"));
    store_settings(*db, s);
    SettingsManager settings(*db);
    // "&amp;" in the supplier's name must stay five characters and not turn into "&", and the line
    // break in the remarks must not lose the second line.
    const qint64 id =
        add_facture(*db, QString(), {{QStringLiteral("Gel <i>hydro</i> & alcool"), 2, 1.5, QString()}}, QVariant(),
                    QStringLiteral("<b>Frère</b> &amp; Fils"), QStringLiteral("1 < 2 & 3 > 2\nsecond line"));
    const QString path = facture_pdf(*db, &settings, id, out);
    // On failure the path is empty and the reason is in the last message, so that message becomes
    // the test output.
    QVERIFY2(!path.isEmpty(), prompter::shown().isEmpty() ? "" : qPrintable(prompter::shown().last().text));
    const QString text = pdf_text(path);
    // The company name equals the pharmacy name, so the letterhead prints it once instead of
    // repeating it.
    QCOMPARE(count(text, QStringLiteral("Pharmacie El Amel")), 1);
    QVERIFY(text.contains(QStringLiteral("EURL\n"))); // no capital, no " — Capital social"
    QVERIFY(!text.contains(QStringLiteral("Capital social")));
    // A missing number prints as a dash, while the log entry below and the QR payload use the id
    // instead.
    QVERIFY(text.contains(QStringLiteral("FACTURE N°: —")));
    QVERIFY(!text.contains(QStringLiteral("Créée par")));
    for (const QString& literal :
         {QStringLiteral("<b>Cité</b> & <font color=red>5</font>"), QStringLiteral("Gel <i>hydro</i> & alcool"),
          QStringLiteral("<b>Frère</b> &amp; Fils"), QStringLiteral("1 < 2 & 3 > 2"), QStringLiteral("second line")})
        QVERIFY2(text.contains(literal), qPrintable(literal + QStringLiteral(" missing from:\n") + text));
    const auto log =
        db->fetchone(QStringLiteral("SELECT user_id, details FROM activity_log WHERE action = 'EXPORT_PDF'"));
    // Without an author the log row keeps a NULL user; no default account is put in its place.
    QVERIFY(log && log->value(0).isNull());
    QCOMPARE(log->value(1).toString(), QStringLiteral("Export PDF facture #%1").arg(id));
}

void TestPdfExport::qrOnlyWithABaseUrl()
{
    TempHome home;
    QTemporaryDir out;
    auto db = fresh_database(home);
    store_settings(*db, identity());
    const qint64 id = add_facture(*db, QStringLiteral("F-1"), {{QStringLiteral("Lot"), 1, 3.0, QString()}}, QVariant());
    {
        // This manager lives in its own block. The second one is created after the setting is
        // changed, so the result does not depend on whether a manager rereads stored values.
        SettingsManager settings(*db);
        const QString with = facture_pdf(*db, &settings, id, out, QStringLiteral("with.pdf"));
        QCOMPARE(image_count(with), 1);
        QVERIFY(pdf_text(with).contains(QStringLiteral("QR — vérification DGI")));
    }
    // Emptying the address is enough to turn the code off; the row itself stays.
    db->execute(QStringLiteral("UPDATE app_settings SET value = '' WHERE key = 'verify_base_url'"));
    SettingsManager settings(*db);
    const QString without = facture_pdf(*db, &settings, id, out, QStringLiteral("without.pdf"));
    check_pdf(without, 1);
    QCOMPARE(image_count(without), 0);
    const QString text = pdf_text(without);
    // The caption must go along with the image, while the checks below make sure the rest of the
    // heading is still there.
    QVERIFY(!text.contains(QStringLiteral("vérification")));
    QVERIFY(text.contains(QStringLiteral("FACTURE N°: F-1")));
    QVERIFY(text.contains(QStringLiteral("Statut: Payée")));
}

void TestPdfExport::longInvoiceFlowsOntoMorePages()
{
    TempHome home;
    QTemporaryDir out;
    auto db = fresh_database(home);
    store_settings(*db, identity());
    SettingsManager settings(*db);
    QList<Line> lines;
    // The quantity grows with n, so a line lost at a page break can be seen in the data, and each
    // product name is unique.
    for (int n = 1; n <= 80; ++n)
        lines << Line{QStringLiteral("Produit n°%1").arg(n), n, 1.25, QStringLiteral("2027-01-01")};
    const qint64 id = add_facture(*db, QStringLiteral("F-80"), lines, QVariant());
    const QString path = facture_pdf(*db, &settings, id, out);
    const QString info = run(QStringLiteral("pdfinfo"), {path});
    // The number of pages depends on the layout, so it is read from the file, required to be at
    // least 2 and then handed to check_pdf.
    const int pages = QRegularExpression(QStringLiteral("Pages:\\s+(\\d+)")).match(info).captured(1).toInt();
    QVERIFY2(pages >= 2, qPrintable(info));
    check_pdf(path, pages);
    const QString text = pdf_text(path);
    // The line break matters: without it "Produit n°10" would match as well, and a lost first line
    // would go unnoticed.
    QVERIFY(text.contains(QStringLiteral("Produit n°1\n")));
    QVERIFY(text.contains(QStringLiteral("Produit n°80")));
    QVERIFY(text.contains(QStringLiteral("4050.00 DA"))); // 1.25 × (1 + … + 80)
}

void TestPdfExport::ordonnancePdfReadsBack()
{
    TempHome home;
    QTemporaryDir out;
    auto db = fresh_database(home);
    store_settings(*db, identity());
    SettingsManager settings(*db);
    const qint64 user = admin_id(*db);
    // An Arabic name inside a French document tests letter joining, right-to-left order and font
    // embedding together.
    const QString patient = QStringLiteral("أمينة بن علي");
    const qint64 id = add_ordonnance(*db, patient, 45, QStringLiteral("F"), user);
    const QString path = out.filePath(QStringLiteral("ordonnance.pdf"));
    prompter::set_next_file_name(path);
    QCOMPARE(pdf_export::generate_ordonnance_pdf(*db, &settings, id, nullptr), path);
    check_pdf(path, 1);

    const QString text = pdf_text(path);
    // These labels have no space before the colon ("Adresse:", "Tél:"), unlike the invoice
    // letterhead, so the two lists cannot be shared. The lone dash stands for the second line's
    // empty dosage.
    for (const QString& expected : {QStringLiteral("Pharmacie El Amel"),
                                    QStringLiteral("Adresse: 12 rue Didouche Mourad, Alger"),
                                    QStringLiteral("Tél: 023 45 67 89"),
                                    QStringLiteral("ORDONNANCE N° %1").arg(id),
                                    QStringLiteral("Date: 2026-03-10"),
                                    QStringLiteral("Statut: Partielle"),
                                    QStringLiteral("Médecin: Dr Kaci"),
                                    QStringLiteral("QR — vérification ordonnance"),
                                    QStringLiteral("Patient :"),
                                    QStringLiteral("(45 ans, F)"),
                                    QStringLiteral("Tél: 0550 12 34 56"),
                                    QStringLiteral("Posologie"),
                                    QStringLiteral("Prescrit"),
                                    QStringLiteral("Délivré"),
                                    QStringLiteral("Amoxicilline 1 g sachets B/12"),
                                    QStringLiteral("1 sachet x 3 / jour, 7 jours"),
                                    QStringLiteral("Paracétamol 500 mg"),
                                    QStringLiteral("—"),
                                    QStringLiteral("Remarques : Contrôle dans 7 jours"),
                                    QStringLiteral("Cachet et signature du pharmacien")})
        QVERIFY2(text.contains(expected), qPrintable(expected + QStringLiteral(" missing from:\n") + text));
    // The Arabic name is embedded, shaped, and reads back: readers give the joined presentation forms,
    // which fold back to the letters, in logical or visual order.
    QVERIFY2(text.contains(QRegularExpression(QStringLiteral("[\\x{FE70}-\\x{FEFF}]"))), "Arabic letters not joined");
    // Compatibility normalisation turns each joined form back into its base letter, so the text
    // can be compared with the name as it was stored.
    QString compact = text.normalized(QString::NormalizationForm_KC);
    // Spaces and invisible direction marks differ between readers, so they are dropped; the name
    // below loses its spaces for the same reason.
    compact.remove(QRegularExpression(QStringLiteral("[ \\x{200E}\\x{200F}\\x{202A}-\\x{202E}]")));
    // The name back to front, for readers that give the letters in the order they stand on the
    // page.
    QString reversed = QString(patient).remove(QLatin1Char(' '));
    std::reverse(reversed.begin(), reversed.end());
    QVERIFY2(compact.contains(QString(patient).remove(QLatin1Char(' '))) || compact.contains(reversed),
             qPrintable(text));

    QTemporaryDir render;
    // The digest is taken over the stored letters of the name, not the joined forms drawn on the
    // page.
    QCOMPARE(decode_qr(path, render), expected_ordonnance_url(id, QStringLiteral("2026-03-10"),
                                                              QStringLiteral("ORD-%1|2026-03-10|").arg(id) + patient +
                                                                  QStringLiteral("|001216098765432")));

    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(prompter::shown().at(0).title, QStringLiteral("PDF Généré"));
    QCOMPARE(prompter::shown().at(0).text, QStringLiteral("Ordonnance exportée!\n\n📄 ") + path);
    const auto log =
        db->fetchone(QStringLiteral("SELECT user_id, details FROM activity_log WHERE action = 'EXPORT_PDF'"));
    QVERIFY(log);
    QCOMPARE(log->value(0).toLongLong(), user);
    QCOMPARE(log->value(1).toString(), QStringLiteral("Export PDF ordonnance #%1").arg(id));
}

void TestPdfExport::ordonnanceWithoutAgeOrSex()
{
    TempHome home;
    QTemporaryDir out;
    auto db = fresh_database(home);
    // Age, sex and author are all NULL, and the export below also gets no settings, so every
    // optional part is missing at once.
    const qint64 id = add_ordonnance(*db, QStringLiteral("Karim Haddad"), QVariant(), QVariant(), QVariant());
    const QString path = out.filePath(QStringLiteral("o.pdf"));
    prompter::set_next_file_name(path);
    QCOMPARE(pdf_export::generate_ordonnance_pdf(*db, nullptr, id, nullptr), path); // defaults only
    const QString text = pdf_text(path);
    QVERIFY(text.contains(QStringLiteral("Apothix")));
    QVERIFY(text.contains(QStringLiteral("Karim Haddad")));
    QVERIFY(!text.contains(QStringLiteral(" ans")));
    // With neither age nor sex the whole bracket has to go; an empty "()" or a stray comma would
    // look like lost data.
    QVERIFY(!text.contains(QLatin1Char('(')));
    // The defaults hold no base URL, so there is no QR code.
    QCOMPARE(image_count(path), 0);
    const auto log = db->fetchone(QStringLiteral("SELECT user_id FROM activity_log WHERE action = 'EXPORT_PDF'"));
    QVERIFY(log && log->value(0).isNull());
}

void TestPdfExport::proposedFileNames_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected"); // "%1" stands for the id
    QTest::newRow("invoice number with slashes") << "facture"
                                                 << "FAC/2026/0001"
                                                 << "Facture_FAC_2026_0001.pdf";
    QTest::newRow("invoice without number") << "facture"
                                            << ""
                                            << "Facture_%1.pdf";
    // Backslashes and the colon become underscores while dots stay: "..\..\x:y" turns into
    // ".._.._x_y", which no longer holds a path separator and so cannot lead to another folder.
    QTest::newRow("invoice number with path parts") << "facture"
                                                    << "..\\..\\x:y"
                                                    << "Facture_.._.._x_y.pdf";
    QTest::newRow("patient name") << "ordonnance"
                                  << "Amina Benali"
                                  << "Ordonnance_%1_Amina_Benali.pdf";
    // The cut counts characters of the name alone, spaces included: "Mohamed Amine Ben Yo" is 20
    // long, and the prefix, id and extension come on top.
    QTest::newRow("patient name cut at 20") << "ordonnance"
                                            << "Mohamed Amine Ben Youcef"
                                            << "Ordonnance_%1_Mohamed_Amine_Ben_Yo.pdf";
    // Cleaning removes what a path cannot hold, not everything outside ASCII.
    QTest::newRow("accents and Arabic kept") << "ordonnance"
                                             << "Zoé أمينة"
                                             << "Ordonnance_%1_Zoé_أمينة.pdf";
    QTest::newRow("path characters in a name") << "ordonnance"
                                               << "A/B*C?"
                                               << "Ordonnance_%1_A_B_C_.pdf";
}

void TestPdfExport::proposedFileNames()
{
    QFETCH(QString, kind);
    QFETCH(QString, value);
    QFETCH(QString, expected);
    TempHome home;
    auto db = fresh_database(home);
    qint64 id = 0;
    std::optional<pdf_export::DocumentInfo> info;
    if (kind == u"facture") {
        // An invoice without lines is enough, since the name is made from the number or the id.
        id = add_facture(*db, value, {}, QVariant());
        info = pdf_export::facture_info(*db, id);
    } else {
        id = add_ordonnance(*db, value, QVariant(), QVariant(), QVariant());
        info = pdf_export::ordonnance_info(*db, id);
    }
    QVERIFY(info);
    // The id is known only after the insert, so the expected text carries "%1" and is completed
    // here.
    QCOMPARE(info->proposed_file_name, expected.replace(QStringLiteral("%1"), QString::number(id)));
}

void TestPdfExport::nothingWrittenOnMissingRecordOrCancel()
{
    TempHome home;
    QTemporaryDir out;
    auto db = fresh_database(home);
    const QString path = out.filePath(QStringLiteral("x.pdf"));

    // A missing record asks nothing: the queued file name is still there afterwards.
    prompter::set_next_file_name(path);
    QVERIFY(pdf_export::generate_facture_pdf(*db, nullptr, 4242, nullptr).isEmpty());
    QVERIFY(pdf_export::generate_ordonnance_pdf(*db, nullptr, 4242, nullptr).isEmpty());
    // Taking the name out proves that neither export reached the dialog, and it also empties the
    // queue for the second half of the test.
    QCOMPARE(prompter::save_file_name(nullptr, QString(), QString(), QString()), path);

    // A cancelled dialog writes nothing.
    const qint64 id = add_facture(*db, QStringLiteral("F-1"), {{QStringLiteral("Lot"), 1, 3.0, QString()}}, QVariant());
    // An empty name is what a cancelled dialog returns.
    prompter::set_next_file_name(QString());
    QVERIFY(pdf_export::generate_facture_pdf(*db, nullptr, id, nullptr).isEmpty());
    QVERIFY(!QFile::exists(path));
    // Cancelling is not an error: no message is shown, and the check below finds no log entry.
    QVERIFY(prompter::shown().isEmpty());
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM activity_log WHERE action = 'EXPORT_PDF'")).toInt(), 0);
}

void TestPdfExport::unwritablePathReportsAnError()
{
    TempHome home;
    QTemporaryDir out;
    auto db = fresh_database(home);
    const qint64 id = add_facture(*db, QStringLiteral("F-1"), {{QStringLiteral("Lot"), 1, 3.0, QString()}}, QVariant());
    // A folder where the file should go cannot be replaced by a file.
    const QString path = out.filePath(QStringLiteral("taken.pdf"));
    // Creates the obstacle under the very name the export is told to use.
    QVERIFY(QDir().mkpath(path));
    prompter::set_next_file_name(path);
    QVERIFY(pdf_export::generate_facture_pdf(*db, nullptr, id, nullptr).isEmpty());
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(prompter::shown().at(0).icon, QMessageBox::Critical);
    QCOMPARE(prompter::shown().at(0).title, QStringLiteral("Erreur PDF"));
    QVERIFY2(prompter::shown().at(0).text.startsWith(QStringLiteral("Impossible de générer le PDF:\n")),
             qPrintable(prompter::shown().at(0).text));
    // The text has to be longer than its fixed opening, so some reason follows it.
    QVERIFY(prompter::shown().at(0).text.size() > QStringLiteral("Impossible de générer le PDF:\n").size());
    // The failed export must leave what was already at that path in place.
    QVERIFY(QFileInfo(path).isDir());
    // The export is logged on success alone, so a failure leaves no trace of a document that does
    // not exist.
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM activity_log WHERE action = 'EXPORT_PDF'")).toInt(), 0);
}

// With a quantity of 1 the price is the total. The nearest doubles to 2.675 and 1.005 lie just
// under the half and 0.125 is an exact half, so truncation, rounding half to even or plain
// formatting would each miss at least one row.
void TestPdfExport::printedAndEncodedTotalsAgree_data()
{
    QTest::addColumn<double>("pu");
    QTest::addColumn<QString>("shown");
    QTest::newRow("2.675") << 2.675 << "2.68";
    QTest::newRow("1.005") << 1.005 << "1.01";
    QTest::newRow("0.125") << 0.125 << "0.13";
    QTest::newRow("1250.5") << 1250.5 << "1250.50";
}

void TestPdfExport::printedAndEncodedTotalsAgree()
{
    QFETCH(double, pu);
    QFETCH(QString, shown);
    TempHome home;
    QTemporaryDir out;
    auto db = fresh_database(home);
    store_settings(*db, identity());
    SettingsManager settings(*db);
    const qint64 id = add_facture(*db, QStringLiteral("FAC-R"), {{QStringLiteral("Sirop"), 1, pu, QString()}},
                                  admin_id(*db));
    const QString path = facture_pdf(*db, &settings, id, out);
    QVERIFY2(pdf_text(path).contains(QStringLiteral("TOTAL:")), qPrintable(pdf_text(path)));
    // The printed total comes first; the same digits must then be found in the decoded code, or a
    // reader comparing paper and screen would see two amounts.
    QVERIFY2(pdf_text(path).contains(shown + QStringLiteral(" DA")), qPrintable(pdf_text(path)));
    QTemporaryDir render;
    // The "&" on both sides pins the whole value, so "2.68" cannot match inside a longer number
    // such as 12.68 or 2.685.
    QVERIFY2(decode_qr(path, render).contains(QStringLiteral("&t=") + shown + QLatin1Char('&')),
             qPrintable(decode_qr(path, render)));
}

void TestPdfExport::qrEmbeddedLosslessly()
{
    TempHome home;
    QTemporaryDir out;
    auto db = fresh_database(home);
    store_settings(*db, identity());
    SettingsManager settings(*db);
    const qint64 id = add_facture(*db, QStringLiteral("FAC-Q"), {{QStringLiteral("Sirop"), 2, 50, QString()}},
                                  admin_id(*db));
    const QString path = facture_pdf(*db, &settings, id, out);
    // pdfimages -list: page num type width height color comp bpc enc ...
    QStringList images = run(QStringLiteral("pdfimages"), {QStringLiteral("-list"), path})
                             .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                             .mid(2);
    // The QR code is the invoice's one image, so the row examined below can be no other.
    QCOMPARE(images.size(), 1);
    // Counting from 0 in the column order above, the encoding is at position 8. A short row would
    // give no such column, hence the size check first.
    const QStringList cols = images.first().simplified().split(QLatin1Char(' '));
    QVERIFY2(cols.size() > 8, qPrintable(images.first()));
    QCOMPARE(cols.at(8), QStringLiteral("image")); // stored losslessly, not "jpeg"
}

void TestPdfExport::dataRowsAlternateTheirColour()
{
    TempHome home;
    QTemporaryDir out;
    auto db = fresh_database(home);
    store_settings(*db, identity());
    SettingsManager settings(*db);
    // Four lines, so that the pattern has to repeat: plain, green, plain, green. The names are
    // short enough to keep each line to one row of text.
    const qint64 id = add_facture(*db, QStringLiteral("FAC-C"),
                                  {{QStringLiteral("Ligne un"), 1, 10, QString()},
                                   {QStringLiteral("Ligne deux"), 1, 10, QString()},
                                   {QStringLiteral("Ligne trois"), 1, 10, QString()},
                                   {QStringLiteral("Ligne quatre"), 1, 10, QString()}},
                                  admin_id(*db));
    const QString path = facture_pdf(*db, &settings, id, out);
    QTemporaryDir render;
    const QString prefix = render.filePath(QStringLiteral("page"));
    // At 60 dpi an A4 page is about 496 by 702 pixels, small enough to scan pixel by pixel while a
    // table row is still several pixels high.
    run(QStringLiteral("pdftoppm"), {QStringLiteral("-r"), QStringLiteral("60"), QStringLiteral("-png"),
                                     QStringLiteral("-singlefile"), path, prefix});
    const QImage page(prefix + QStringLiteral(".png"));
    QVERIFY(!page.isNull());
    // Bands of pixel rows painted in the light green across most of the table's width.
    const QColor green(0xF2, 0xFA, 0xF5);
    // Allows 3 steps of difference per channel for rounding during rendering. White differs from
    // this green by 13 in red, so it stays well outside.
    const auto near = [&](QRgb px) {
        return std::abs(qRed(px) - green.red()) <= 3 && std::abs(qGreen(px) - green.green()) <= 3 &&
               std::abs(qBlue(px) - green.blue()) <= 3;
    };
    int bands = 0;
    bool in_band = false;
    for (int y = 0; y < page.height(); ++y) {
        int hits = 0;
        // Looks at the middle three fifths of the width, which keeps the page margins out of the
        // count.
        const int from = page.width() / 5;
        const int to = page.width() * 4 / 5;
        for (int x = from; x < to; ++x)
            hits += near(page.pixel(x, y)) ? 1 : 0;
        // More than half of the sampled pixels is enough, since letters and cell borders interrupt
        // the fill.
        const bool green_row = hits > (to - from) / 2;
        // Counts the change from plain to green, so a band several pixels high counts once. Two
        // green rows touching each other would merge into one band and the total would fall short.
        if (green_row && !in_band)
            ++bands;
        in_band = green_row;
    }
    // Rows two and four of the four lines; the header, rows one and three and the total stay apart.
    QCOMPARE(bands, 2);
}

// Starts a full QApplication, which the widget-based dialogs and the text layout with fonts rely
// on.
QTEST_MAIN(TestPdfExport)
#include "test_pdf_export.moc"
