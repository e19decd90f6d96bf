/*
 * Tests the way from an invoice image to the lines of the invoice dialog: the text parser alone,
 * the recognition of a picture the tests draw themselves, and the dialog that joins the two.
 * INVOICE_TEXT is drawn, blurred and tilted into a PNG, and INVOICE_LINES is what must come back
 * from it, so the two have to change together. Parsed lines are flattened into one string, which
 * lets a single comparison cover names, quantities and prices. Broken files and a cancelled run
 * check that a failure yields a reason or a flag and no text. Dialog messages are read from the
 * prompter, whose record is cleared before each test.
 */
#include "core/i18n.h"
#include "core/settings.h"
#include "services/ocr.h"
#include "support/fixture.h"
#include "support/pos_fixture.h"
#include "ui/pages/factures.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QDoubleSpinBox>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

using namespace testsupport;

namespace {

// "name|qty|price" per line, ";" between lines.
QString encode(const QList<ocr::InvoiceLine>& lines)
{
    QStringList out;
    for (const ocr::InvoiceLine& l : lines)
        out << l.name + u'|' + QString::number(l.qty) + u'|' + QString::number(l.price, 'f', 2);
    // An empty list gives an empty string, so an expected "" means that no line was recognised.
    return out.join(u';');
}

// Only four of these lines are products. The headings and the final total must give nothing, and
// the Omeprazole line has no total of its own, so both layouts are covered.
const QStringList INVOICE_TEXT{
    QStringLiteral("FACTURE N° 2026-0142"),
    QStringLiteral("Client : Pharmacie Centrale"),
    QStringLiteral("Désignation  Qté  P.U.  Total"),
    QStringLiteral("Paracetamol 500mg B/16   12   85,50   1026,00"),
    QStringLiteral("Amoxicilline 1g B/12   3   420,00   1260,00"),
    QStringLiteral("Omeprazole 20mg   5   310,75"),
    QStringLiteral("Metformine 850mg   24   96,00   2304,00"),
    QStringLiteral("Total HT : 4590,75"),
};
// What the parser must get from INVOICE_TEXT: decimal commas become dots and line totals are
// dropped, so "12   85,50   1026,00" ends as 12|85.50.
const QString INVOICE_LINES = QStringLiteral("Paracetamol 500mg B/16|12|85.50;Amoxicilline 1g B/12|3|420.00;"
                                             "Omeprazole 20mg|5|310.75;Metformine 850mg|24|96.00");

// A 3×3 box blur of a grey image.
QImage blurred(const QImage& src)
{
    // One byte per pixel in this format, which lets the loops below index a row directly by x.
    const QImage g = src.convertToFormat(QImage::Format_Grayscale8);
    QImage out(g.size(), QImage::Format_Grayscale8);
    for (int y = 0; y < g.height(); ++y) {
        uchar* dst = out.scanLine(y);
        for (int x = 0; x < g.width(); ++x) {
            // n counts the neighbours that lie inside the image: 9 in the middle, 6 on an edge, 4
            // in a corner. A white corner thus stays 1020 / 4 = 255; dividing by 9 would darken it
            // to 113.
            int sum = 0, n = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int yy = y + dy, xx = x + dx;
                    if (yy >= 0 && yy < g.height() && xx >= 0 && xx < g.width()) {
                        sum += g.constScanLine(yy)[xx];
                        ++n;
                    }
                }
            dst[x] = uchar(sum / n);
        }
    }
    return out;
}

// The invoice text drawn on white at 300 dpi, blurred, then turned by one degree.
QString render_invoice(const QString& dir)
{
    QImage page(1800, 1100, QImage::Format_RGB32);
    // A new QImage holds uninitialised memory, so the background has to be painted before the
    // text.
    page.fill(Qt::white);
    {
        // The inner block ends the painter before the page is read by blurred().
        QPainter p(&page);
        QFont font(QStringLiteral("DejaVu Sans"));
        // A size in pixels keeps the letters the same height whatever resolution the paint device
        // reports.
        font.setPixelSize(38);
        p.setFont(font);
        p.setPen(Qt::black);
        // Baseline of the first line. Eight lines spaced by 110 run from 110 to 880, inside the
        // height of 1100.
        int y = 110;
        for (const QString& line : INVOICE_TEXT) {
            p.drawText(120, y, line);
            y += 110;
        }
    }
    const QImage soft = blurred(page);
    QImage turned(page.size(), QImage::Format_RGB32);
    // The turned page no longer covers the corners of the image; they must be white like the
    // paper.
    turned.fill(Qt::white);
    {
        QPainter p(&turned);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // Moving the origin to the centre, turning, then moving it back makes the page turn about
        // its own centre. At one degree the left and right edges shift by about 900 × sin 1° ≈ 16
        // pixels, so no text leaves the image.
        p.translate(turned.width() / 2.0, turned.height() / 2.0);
        p.rotate(1.0);
        p.translate(-turned.width() / 2.0, -turned.height() / 2.0);
        p.drawImage(0, 0, soft);
    }
    // Dots per metre: 300 / 0.0254 ≈ 11811, which is 300 dpi.
    turned.setDotsPerMeterX(11811);
    turned.setDotsPerMeterY(11811);
    const QString path = dir + QStringLiteral("/facture.png");
    // An empty path tells the caller that the picture could not be saved.
    return turned.save(path) ? path : QString();
}

// The CRC-32 that PNG requires, computed bit by bit without a table. The register starts with all
// bits set and is inverted at the end, so empty data gives 0.
quint32 crc32(const QByteArray& data)
{
    quint32 c = 0xFFFFFFFFu;
    for (const char ch : data) {
        // char may be signed: without the cast, a byte such as 0x89 would be sign-extended and
        // would disturb the upper 24 bits too.
        c ^= quint8(ch);
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

// Builds one chunk: length, type, data, checksum. The length counts the data alone, while the
// checksum covers type and data. An IHDR of 13 bytes therefore takes 4 + 4 + 13 + 4 = 25 bytes.
QByteArray png_chunk(const QByteArray& type, const QByteArray& data)
{
    QByteArray out(4, '\0');
    qToBigEndian(quint32(data.size()), out.data());
    const QByteArray body = type + data;
    QByteArray crc(4, '\0');
    qToBigEndian(crc32(body), crc.data());
    return out + body + crc;
}

// A PNG file whose header announces 10000 × 10000 pixels (no decodable pixels follow).
QByteArray huge_png_header()
{
    // Width at offset 0 and height at offset 4, both big-endian, then five single bytes; those not
    // set below stay 0.
    QByteArray ihdr(13, '\0');
    qToBigEndian(quint32(10000), ihdr.data());
    qToBigEndian(quint32(10000), ihdr.data() + 4);
    ihdr[8] = 8; // bit depth
    ihdr[9] = 0; // grey
    // The checksums are valid but the IDAT bytes are not a compressed stream. The size in the
    // error message can therefore come only from the header, before any pixel is decoded.
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", QByteArray(8, '\0')) +
           png_chunk("IEND", {});
}

} // namespace

class TestOcr : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { prompter::set_non_interactive(true); }
    // Runs before every row, so the message counts in a test include only its own messages.
    void init() { prompter::clear(); }

    void parseLines_data();
    void parseLines();
    void recognizesRenderedInvoice();
    void badImages_data();
    void badImages();
    void cancelStopsTheEngine();
    void dialogFillsLines();
    void helpTextHasItsArabicEntry();
};

void TestOcr::parseLines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    // The 500 is joined to "mg" and stays in the name; the quantity is the 2, which stands alone
    // and is followed by a price.
    QTest::newRow("name with digits, line total ignored")
        << "Produit A 500mg 2 120,50 241,00" << "Produit A 500mg|2|120.50";
    // The leftmost fit wins: 1000 is the quantity, 10 the price, and 45,00 is left over as the
    // line total.
    QTest::newRow("first digits that can be the quantity") << "Produit B 1000 10 45,00" << "Produit B|1000|10.00";
    QTest::newRow("slash in the name, dot decimals") << "Produit C 1g B/12 3 850.00" << "Produit C 1g B/12|3|850.00";
    QTest::newRow("one decimal, no total") << "Vitamine C 10 1250,5" << "Vitamine C|10|1250.50";
    // Four digits before the separator pass in the row above; five reject the whole line instead
    // of cutting the price short.
    QTest::newRow("five digits before the separator") << "Produit D 2 12500,00" << "";
    QTest::newRow("three decimals") << "Produit E 2 10,500" << "";
    QTest::newRow("trailing dash trimmed from the name") << "Item - 2 10,00" << "Item|2|10.00";
    // This row and the next fix the shortest line accepted: 7 characters are dropped, 8 are read.
    QTest::newRow("seven characters") << "A 2 3,5" << "";
    QTest::newRow("eight characters") << "Ab 2 3,5" << "Ab|2|3.50";
    QTest::newRow("quantity zero") << "Produit F 0 10,00" << "";
    QTest::newRow("price zero") << "Produit G 4 0,00" << "";
    // Trimming the punctuation leaves no name, and a line without a name is dropped although its
    // numbers are good.
    QTest::newRow("name only punctuation") << ".-: 4 10,00" << "";
    QTest::newRow("surrounding blanks") << "   Produit H 7 19,99 139,93   " << "Produit H|7|19.99";
    QTest::newRow("no line matching") << "FACTURE N° 12\nTotal HT : 4590,75\nMerci" << "";
    // CRLF, a lone CR and a lone LF each end a line. The last line also shows that a price may
    // have no decimals.
    QTest::newRow("several lines, any line break")
        << "Alpha 10mg 2 5,00\r\nEntête sans chiffres\rBeta 20mg 3 7.25 21.75\nGamma 1 1"
        << "Alpha 10mg|2|5.00;Beta 20mg|3|7.25;Gamma|1|1.00";
    QTest::newRow("empty text") << "" << "";
}

void TestOcr::parseLines()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(encode(ocr::parse_invoice_lines(text)), expected);
}

void TestOcr::recognizesRenderedInvoice()
{
    // Fails instead of skipping, so a build without the engine cannot pass unnoticed.
    if (!ocr::is_available())
        QFAIL("libtesseract with its language data is a dependency of the build (scripts/install-deps.sh)");
    QTemporaryDir dir;
    const QString path = render_invoice(dir.path());
    QVERIFY(!path.isEmpty());
    const QString text = ocr::extract_invoice_text(path);
    QVERIFY2(text.contains(QStringLiteral("FACTURE")), qPrintable(text));
    QCOMPARE(encode(ocr::extract_invoice_lines(path)), INVOICE_LINES);
    // Progress reaches the end and the text is the same when asked for progress.
    int last = -1;
    // The callback overwrites the value at each call, leaving the last percentage reported; it
    // must be 100 once the call has returned.
    const ocr::Recognition r = ocr::recognize(path, QStringLiteral("fra+eng"), [&](int p) { last = p; });
    QVERIFY(r.ok());
    QCOMPARE(last, 100);
    QCOMPARE(r.text, text);
    // A language whose model is not installed falls back to the engine's default (English, whose
    // reading of the names may differ a little).
    QList<ocr::InvoiceLine> fallback = ocr::extract_invoice_lines(path, QStringLiteral("xyz"));
    QCOMPARE(fallback.size(), 4);
    // Only the first ten characters of a name are compared, which leaves room for differences
    // further on. Quantities and prices must still match in full.
    for (ocr::InvoiceLine& l : fallback)
        l.name = l.name.left(10);
    QCOMPARE(encode(fallback), QStringLiteral("Paracetamo|12|85.50;Amoxicilli|3|420.00;Omeprazole|5|310.75;"
                                              "Metformine|24|96.00"));
}

void TestOcr::badImages_data()
{
    // The bytes to write to the file; a single "-" means that no file is created. That keeps a
    // missing file apart from an empty one, as each has its own message.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("error");
    QTest::newRow("not an image") << QByteArray("Ceci est une facture en texte, pas une image.\n")
                                  << "n'est pas une image lisible";
    QTest::newRow("0 bytes") << QByteArray() << "est vide";
    QTest::newRow("100 megapixels") << huge_png_header() << "Image trop grande : 10000 × 10000 pixels";
    // The explicit length is needed because the literal contains zero bytes, where a plain C
    // string would end. 8 bytes of signature, 4 of length and 4 of type make 16, so the file stops
    // before the header data.
    QTest::newRow("truncated PNG") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) << "n'est pas une image lisible";
    QTest::newRow("missing file") << QByteArray("-") << "Fichier introuvable";
}

void TestOcr::badImages()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, error);
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("scan.png"));
    if (content == "-") {
        path = dir.filePath(QStringLiteral("absent.png"));
    } else {
        // The file object lives only in this block: leaving it closes the file, which puts the
        // bytes on disk before they are read.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    // Only recognize() gives the reason; for the same file the two convenience calls just return
    // an empty text and an empty list.
    const ocr::Recognition r = ocr::recognize(path);
    QVERIFY2(r.error.contains(error), qPrintable(r.error));
    QVERIFY(r.text.isEmpty());
    QCOMPARE(ocr::extract_invoice_text(path), QString());
    QVERIFY(ocr::extract_invoice_lines(path).isEmpty());

    // The dialog names the reason and adds nothing.
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    FactureDialog d(*db, settings, QVariant());
    // The answer to the file prompt has to be set before the click that asks for it.
    prompter::set_next_file_name(path);
    d.ocr_button()->click();
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(prompter::shown().last().title, QStringLiteral("Erreur OCR"));
    QVERIFY(prompter::shown().last().text.contains(error));
    // The dialog opens with one line already there, so a count of 1 means that nothing was added.
    QCOMPARE(d.line_widgets().size(), 1);
}

void TestOcr::cancelStopsTheEngine()
{
    QTemporaryDir dir;
    const QString path = render_invoice(dir.path());
    // Set before the call, so the result does not depend on how fast the engine runs. A cancelled
    // run must count as not ok and hand over no partial text.
    std::atomic_bool cancel{true};
    const ocr::Recognition r = ocr::recognize(path, QStringLiteral("fra+eng"), {}, &cancel);
    QVERIFY(r.cancelled);
    QVERIFY(!r.ok());
    QVERIFY(r.text.isEmpty());
}

void TestOcr::dialogFillsLines()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    // The catalogue names differ from the printed ones in case or carry extra words, such as "1G
    // B/12 GELULES" for "1g B/12", so the matching cannot rely on equality.
    const qint64 amox = add_product(*db, QStringLiteral("Amoxicilline 1G B/12 GELULES"), 500, 380, 0);
    const qint64 para = add_product(*db, QStringLiteral("Paracetamol 500mg B/16 comprimés"), 120, 70, 0);
    // First in alphabetical order, which makes it the product a line shows when nothing matches.
    const qint64 first = add_product(*db, QStringLiteral("Acide folique"), 90, 40, 0);
    const qint64 metf = add_product(*db, QStringLiteral("Metformine 850mg B/30"), 150, 80, 0);
    QTemporaryDir dir;
    const QString path = render_invoice(dir.path());

    FactureDialog d(*db, settings, QVariant());
    // No image chosen: nothing happens.
    d.ocr_button()->click();
    QCOMPARE(prompter::shown().size(), 0);
    QCOMPARE(d.line_widgets().size(), 1);

    prompter::set_next_file_name(path);
    d.ocr_button()->click();
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(prompter::shown().last().title, QStringLiteral("OCR"));
    QCOMPARE(prompter::shown().last().text,
             QStringLiteral("4 ligne(s) ajoutée(s) depuis l'image.\nVérifiez les correspondances avant d'enregistrer."));
    const auto& lines = d.line_widgets();
    // The line the dialog opened with plus the four that were read.
    QCOMPARE(lines.size(), 5);
    struct Expect {
        qint64 id;
        int qty;
        double price;
    };
    // Omeprazole is not in the catalogue: its line stays on the first product by name.
    const QList<Expect> expect{{para, 12, 85.5}, {amox, 3, 420.0}, {first, 5, 310.75}, {metf, 24, 96.0}};
    for (int i = 0; i < expect.size(); ++i) {
        const auto& w = lines.at(i + 1);
        QCOMPARE(w.product->currentData().toLongLong(), expect.at(i).id);
        QCOMPARE(w.quantite->value(), expect.at(i).qty);
        QCOMPARE(w.prix->value(), expect.at(i).price);
    }
    // The 40 comes from the untouched opening line, which stands on "Acide folique". The four
    // lines read add 1026 + 1260 + 1553.75 + 2304, for a total of 6183.75.
    QCOMPARE(d.total(), 40.0 + 12 * 85.5 + 3 * 420.0 + 5 * 310.75 + 24 * 96.0);
}

void TestOcr::helpTextHasItsArabicEntry()
{
    const QString help = ocr::install_help();
    // Only the beginning and the end are fixed here, so the steps in between can be reworded as
    // long as the Arabic table is updated with them.
    QVERIFY(help.startsWith(QStringLiteral("OCR non disponible.\n\nPour activer la lecture automatique")));
    QVERIFY(help.endsWith(QStringLiteral("Redémarrez Apothix après l'installation.")));
    // The box shows the help through the translation table: its entry must follow every edit.
    QVERIFY(i18n::more_translations(QStringLiteral("ar")).contains(help));
}

QTEST_MAIN(TestOcr)
#include "test_ocr.moc"
