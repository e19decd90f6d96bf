/*
 * Checks receipts from layout to delivery: the text built from a ReceiptData, its conversion to
 * code page 850 bytes, the copy saved on disk, and the job sent to a printer. The layout tests
 * call the text builder directly, while the sale tests go through a settings store on a fresh
 * database and read back the saved copy. USB, serial and spooler output is swapped for a recording
 * FakeChannel by a ChannelScope; the network test and the pseudo-terminal test run without that
 * swap. The job is compared with the text copy wherever both can be read, so layout, encoding and
 * transport have to agree byte for byte.
 */
#include "core/settings.h"
#include "platform/printer_ports.h"
#include "services/escpos.h"
#include "services/printer.h"
#include "support/fake_printer.h"
#include "support/fixture.h"

#include <QFile>
#include <QtTest>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

using namespace testsupport;
using printer::ReceiptData;
using printer::ReceiptItem;

// addColumn and QFETCH carry ReceiptData through Qt's meta-type system. The macro specialises a Qt
// template, so it has to stay at global scope, outside the anonymous namespace below.
Q_DECLARE_METATYPE(printer::ReceiptData)

namespace {

// The text comes back unmodified, trailing padding and final newline included. A file that cannot
// be opened aborts the whole test program through qFatal, because no comparison would mean
// anything without it.
QString golden(const QString& name)
{
    QFile f(QStringLiteral(APOTHIX_TESTDATA_DIR "/receipts/") + name);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing golden file");
    return QString::fromUtf8(f.readAll());
}

// Unlike golden(), a file that cannot be opened gives a null string, so a copy that was not
// written shows up as a failed check in the calling test instead of ending the program.
QString read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The receipt of the 80 mm golden file.
ReceiptData sample_80mm()
{
    // The golden file is compared with these values as a whole, so changing any printed field here
    // means changing that file too. Other tests reuse the id 1042 and the first item line.
    ReceiptData d;
    d.vente_id = 1042;
    d.date = QStringLiteral("2025-03-14");
    d.heure = QStringLiteral("10:25");
    d.pharmacy_name = QStringLiteral("Pharmacie El Amel");
    d.pharmacy_address = QStringLiteral("12 rue Didouche Mourad, Alger-Centre");
    d.pharmacy_phone = QStringLiteral("021 63 45 78");
    d.vendeur = QStringLiteral("Caissier 1");
    d.mode_paiement = QStringLiteral("Espèces");
    d.items = {{QStringLiteral("Paracetamol 500mg cp B/16"), 2, 120.0, 240.0},
               {QStringLiteral("Amoxicilline 1g sachets B/12"), 1, 385.5, 385.5}};
    // The amounts agree with each other: 240.00 + 385.50 = 625.50, and 700.00 paid leaves 74.50 of
    // change. A positive change is what makes the Monnaie line appear.
    d.total = 625.5;
    d.montant_paye = 700.0;
    d.monnaie = 74.5;
    d.raison_sociale = QStringLiteral("SARL El Amel Santé");
    d.rc = QStringLiteral("16/00-1234567B21");
    d.nif = QStringLiteral("001216123456789");
    d.ai = QStringLiteral("16123456789");
    return d;
}

// The receipt of the 58 mm golden file: CHIFA part, no change, no fiscal values.
ReceiptData sample_58mm()
{
    ReceiptData d;
    d.vente_id = 7;
    d.date = QStringLiteral("2026-01-05");
    d.heure = QStringLiteral("18:40");
    d.pharmacy_name = QStringLiteral("Pharmacie de la Gare");
    d.pharmacy_address = QStringLiteral("Cité 500 logements, bât. B, Bab-Ezzouar, Alger");
    d.pharmacy_phone = QStringLiteral("0550 12 34 56");
    d.vendeur = QStringLiteral("Nadia");
    d.mode_paiement = QStringLiteral("Carte Chifa");
    d.items = {{QStringLiteral("Doliprane 1000mg cp B/8"), 2, 195.0, 390.0},
               {QStringLiteral("Sérum physiologique 5ml B/40"), 1, 260.0, 260.0},
               {QStringLiteral("Ventoline 100µg"), 1, 800.0, 800.0}};
    // 390.00 + 260.00 + 800.00 = 1450.00, of which 1160.00 is the CHIFA part and 290.00 is paid.
    // printerTypeBranches() passes the same four amounts by hand, so keep them in step.
    d.total = 1450.0;
    d.montant_paye = 290.0;
    d.monnaie = 0.0;
    d.montant_chifa = 1160.0;
    return d;
}

// A plain receipt without address, phone or fiscal values, for the table of cases.
ReceiptData plain()
{
    // Fields not set here keep the defaults of ReceiptData, and the cases then fill in just the
    // one they are about. With no fiscal value set, receiptShape() expects the version line
    // directly under the greeting.
    ReceiptData d;
    d.vente_id = 5;
    d.date = QStringLiteral("2025-03-14");
    d.heure = QStringLiteral("09:05");
    d.pharmacy_name = QStringLiteral("Pharmacie Test");
    d.vendeur = QStringLiteral("Ali");
    d.mode_paiement = QStringLiteral("Espèces");
    d.items = {{QStringLiteral("Produit"), 1, 100.0, 100.0}};
    d.total = 100.0;
    d.montant_paye = 100.0;
    return d;
}

// Turns receipt items into the cart maps that print_sale_receipt() takes. The key prix_vente_orig
// is set 10 above the price on purpose: an item at 120.00 carries 130.00 there, and the network
// test looks for 120.00 on the line, so printing the other key would fail.
QList<QVariantMap> cart_of(const ReceiptData& d)
{
    QList<QVariantMap> cart;
    for (const ReceiptItem& it : d.items)
        cart.append({{QStringLiteral("nom"), it.nom},
                     {QStringLiteral("quantite"), it.quantite},
                     {QStringLiteral("prix_vente"), it.prix_unitaire},
                     {QStringLiteral("prix_vente_orig"), it.prix_unitaire + 10},
                     {QStringLiteral("sous_total"), it.sous_total}});
    return cart;
}

// A channel that records what it is sent and can fail at each step.
struct FakeChannel {
    QStringList opened; // "usb:0456:0808", "spooler:<name>", ...
    // Grows over every job sent through this channel and is not cleared between them, so a test
    // that prints twice with success would find both jobs here.
    QByteArray bytes;
    bool fail_open = false;
    bool fail_close = false;
    // Set before a failing close throws, so it says that close() was called, not that it
    // succeeded.
    bool closed = false;
    bool no_default_printer = false;
    // This flag and usb_available are copied into the backends when ChannelScope is built, so they
    // must be set before it. The fail_ flags and no_default_printer are read at each call and can
    // be changed later.
    bool spooler_available = true;
    bool usb_available = true;
};

// The port is owned and destroyed by the code under test, so what it records goes to the
// referenced FakeChannel, which has to outlive it and can be inspected afterwards.
class RecordingPort final : public platform::RawPort {
public:
    explicit RecordingPort(FakeChannel& c) : m_c(c) {}
    // Appends, so the result is the same whether the job arrives in one write or in several.
    void write(const QByteArray& b) override { m_c.bytes += b; }
    void close() override
    {
        m_c.closed = true;
        if (m_c.fail_close)
            throw platform::PrinterError(QStringLiteral("papier coincé"));
    }

private:
    FakeChannel& m_c;
};

// Starts from the system's backends and replaces the USB, serial, spooler and default printer
// entries; anything else in the structure keeps its system behaviour.
platform::PrinterBackends fake_backends(FakeChannel& c)
{
    platform::PrinterBackends b = platform::system_backends();
    auto open = [&c](const QString& what) -> std::unique_ptr<platform::RawPort> {
        // Recorded before the failure is thrown, so a refused attempt is still listed. The rows
        // with "open" rely on this to check which channels were tried and in what order.
        c.opened << what;
        if (c.fail_open)
            throw platform::PrinterError(QStringLiteral("périphérique absent"));
        return std::make_unique<RecordingPort>(c);
    };
    // Identifiers are written as four lower-case hexadecimal digits padded with zeros, so 0x4b8 is
    // recorded as "usb:04b8". The lambda holds its own copy of open, which in turn refers to the
    // channel.
    b.usb = [open](quint16 v, quint16 p) {
        return open(QStringLiteral("usb:%1:%2").arg(v, 4, 16, QLatin1Char('0')).arg(p, 4, 16, QLatin1Char('0')));
    };
    b.serial = [open](const QString& dev) { return open(QStringLiteral("serial:") + dev); };
    b.spooler = [open](const QString& name, const QString& doc) {
        return open(QStringLiteral("spooler:") + name + QLatin1Char('/') + doc);
    };
    // Throws before any channel is opened, so a missing default printer leaves no spooler entry in
    // the opened list.
    b.default_printer = [&c]() -> QString {
        if (c.no_default_printer)
            throw platform::PrinterError(QStringLiteral("aucune imprimante par défaut"));
        return QStringLiteral("Ticket-80");
    };
    b.usb_available = c.usb_available;
    b.spooler_available = c.spooler_available;
    return b;
}

// Installs fake channels for one test and restores the system's afterwards.
class ChannelScope {
public:
    // The backends are installed by address, so m_b has to live as long as they are in use. The
    // destructor body runs before members are destroyed and withdraws the pointer first. Declare
    // the scope after its FakeChannel, so that it also goes away first.
    explicit ChannelScope(FakeChannel& c) : m_b(fake_backends(c)) { platform::set_backends_for_tests(&m_b); }
    ~ChannelScope() { platform::set_backends_for_tests(nullptr); }

private:
    platform::PrinterBackends m_b;
};

// Builds the expected job on its own: 5 bytes of header (ESC @ resets, ESC t 2 selects the code
// page), the encoded text, then 6 bytes of tail (three line feeds and GS V 0, the cut).
QByteArray job_for(const QString& text)
{
    // The length 6 is needed because the tail ends with a zero byte; built from a plain C string,
    // the array would stop before it and hold 5 bytes.
    return QByteArray("\x1b@\x1bt\x02") + escpos::encode_cp850(text) + QByteArray("\n\n\n\x1dV\x00", 6);
}

} // namespace

// Qt Test runs each slot once per row of the slot with the same name and the _data suffix, and
// slots without such a table once. A new test must be a private slot to be found.
class TestPrinter : public QObject {
    Q_OBJECT
private slots:
    // Called by Qt Test before every row, so each starts with the system's backends whatever the
    // one before it did. The network and serial tests depend on that, as they install no fake.
    void init() { platform::set_backends_for_tests(nullptr); }

    void receiptLines_data();
    void receiptLines();
    void everyLineFitsThePaper_data();
    void everyLineFitsThePaper();
    void receiptShape_data();
    void receiptShape();
    void goldenReceipts_data();
    void goldenReceipts();

    void encodingFrenchLetters_data();
    void encodingFrenchLetters();

    void saveFileNameAndReplace();
    void saveUnwritableFolder();

    void networkPrinterReceivesJob();
    void networkPrinterRefused();
    void serialPrinterReceivesJob();
    void badPrinterSettings_data();
    void badPrinterSettings();
    void printerTypeBranches_data();
    void printerTypeBranches();
    void saleReceiptWithUnwritableFolder();
};

void TestPrinter::receiptLines_data()
{
    QTest::addColumn<ReceiptData>("data");
    QTest::addColumn<int>("width");
    QTest::addColumn<QStringList>("present"); // whole lines that must appear
    QTest::addColumn<QStringList>("absent");  // line prefixes that must not appear

    // The right part of an item line takes 23 columns here: the quantity on 3, " x", the price on
    // 8, a space and the subtotal on 9. With one separating space the name gets 48 - 23 - 1 = 24
    // columns, or 32 - 23 - 1 = 8 on the narrow paper.
    const QString right48 = QStringLiteral("  2 x  120.00    240.00");
    const QString right32 = QStringLiteral("  1 x  100.00    100.00");
    {
        ReceiptData d = plain();
        d.items = {{QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWX"), 2, 120.0, 240.0}};
        QTest::newRow("name of 24 at 48 stays whole")
            << d << 48 << QStringList{QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWX ") + right48} << QStringList{};
        // One letter over the limit of 24: the first 23 are kept and the point takes the last
        // column, so the line is still 48 wide.
        d.items = {{QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXY"), 2, 120.0, 240.0}};
        QTest::newRow("name of 25 at 48 is cut to 23 and a point")
            << d << 48 << QStringList{QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVW. ") + right48} << QStringList{};
        // Most of these letters take two bytes in UTF-8, so a limit counted in bytes would cut far
        // earlier than the 23 characters expected.
        d.items = {{QStringLiteral("éèàçÉÈÀÇêôûîëïüÿæÆ¤¥üxyzw"), 2, 120.0, 240.0}};
        QTest::newRow("accented name of 25 counts code points")
            << d << 48 << QStringList{QStringLiteral("éèàçÉÈÀÇêôûîëïüÿæÆ¤¥üxy. ") + right48} << QStringList{};
        // The first 16 letters keep their width, then the next three become EUR, oe and OE, which
        // makes 16 + 3 + 2 + 2 = 23 before the point. Cutting first would keep more of the name
        // and overflow the line after substitution.
        d.items = {{QStringLiteral("éèàçÉÈÀÇêôûîëïüÿ€œŒæÆ¤¥üx"), 2, 120.0, 240.0}};
        QTest::newRow("substitutions made before the name is cut")
            << d << 48 << QStringList{QStringLiteral("éèàçÉÈÀÇêôûîëïüÿEURoeOE. ") + right48} << QStringList{};
        // The name tries to forge a total line of its own. The break becomes a space, so it stays
        // one item line; the genuine total is 100.00 and does not match the unwanted prefix, which
        // has 0.00.
        d.items = {{QStringLiteral("Doliprane\nTOTAL                                    0.00 DA"), 2, 120.0, 240.0}};
        QTest::newRow("a line break in a name adds no line")
            << d << 48 << QStringList{QStringLiteral("Doliprane TOTAL        . ") + right48}
            << QStringList{QStringLiteral("TOTAL                                    0.00")};
    }
    {
        ReceiptData d = plain();
        // The first name has 9 letters and is cut to 7 and a point; the second has exactly 8 and
        // stays whole.
        d.items = {{QStringLiteral("Doliprane"), 1, 100.0, 100.0}, {QStringLiteral("Aspirine"), 1, 100.0, 100.0}};
        QTest::newRow("at 32 the name limit is 8")
            << d << 32 << QStringList{QStringLiteral("Dolipra. ") + right32, QStringLiteral("Aspirine ") + right32}
            << QStringList{};
    }
    {
        ReceiptData d = plain();
        // The numbers are never cut: they need 5 + 2 + 10 + 1 + 14 = 32 columns instead of 23. The
        // name gives way, with 48 - 32 - 1 = 15 columns left for 14 characters and a point.
        d.items = {{QStringLiteral("Insuline glargine 100UI/ml"), 12345, 1234567.5, 15240734767.5}};
        QTest::newRow("numbers wider than their fields widen the right part")
            << d << 48 << QStringList{QStringLiteral("Insuline glarg. 12345 x1234567.50 15240734767.50")}
            << QStringList{};
    }
    {
        ReceiptData d = plain();
        // Both texts have 9 characters, so 39 columns are spare: 19 go on the left and 20 on the
        // right.
        d.raison_sociale = QStringLiteral("SARL Test");
        d.nis = QStringLiteral("0987");
        QTest::newRow("fiscal block with company name and NIS")
            << d << 48
            << QStringList{QString(48, QLatin1Char('-')),
                           QStringLiteral("                   SARL Test                    "),
                           QStringLiteral("                   NIS: 0987                    ")}
            << QStringList{QStringLiteral("RC:"), QStringLiteral("NIF:"), QStringLiteral("AI:")};
    }
    {
        ReceiptData d = plain();
        // The header prints the pharmacy name in capitals, so a centred line in mixed case, after
        // (48 - 14) / 2 = 17 spaces, could come only from the company name.
        d.raison_sociale = d.pharmacy_name;
        QTest::newRow("company name equal to the pharmacy name is not printed")
            << d << 48 << QStringList{} << QStringList{QStringLiteral("                 Pharmacie Test")};
    }
    {
        ReceiptData d = plain();
        // "Vendeur: " takes 9 columns, which leaves 39 for the name once the time is dropped. In
        // this and the next row the line carries no trailing spaces, unlike the centred ones.
        d.vendeur = QStringLiteral("Mohamed Amine Benabdelkader-Ould Sidi Brahim");
        QTest::newRow("long seller name: name alone, cut to the width, no time")
            << d << 48 << QStringList{QStringLiteral("Vendeur: Mohamed Amine Benabdelkader-Ould Sidi B")}
            << QStringList{};
        d.vendeur = QStringLiteral("Mohamed Amine Benabdelkader-Ouladi"); // 9 + 34 + 5 = 48: no room for a space
        QTest::newRow("seller name one space short of the time")
            << d << 48 << QStringList{QStringLiteral("Vendeur: Mohamed Amine Benabdelkader-Ouladi")} << QStringList{};
        d.vendeur = QStringLiteral("Mohamed Amine Benabdelkader-Oulad"); // exactly one space left
        QTest::newRow("seller name leaving exactly one space")
            << d << 48 << QStringList{QStringLiteral("Vendeur: Mohamed Amine Benabdelkader-Oulad 09:05")}
            << QStringList{};
    }
    {
        ReceiptData d = plain();
        // Centred texts are neither cut nor wrapped: this one passes 48 columns and still comes
        // out whole, with its accented letter put in capitals as well.
        d.pharmacy_name = QStringLiteral("Pharmacie centrale de la cité universitaire de Bab-Ezzouar");
        QTest::newRow("pharmacy name longer than the width printed whole")
            << d << 48 << QStringList{QStringLiteral("PHARMACIE CENTRALE DE LA CITÉ UNIVERSITAIRE DE BAB-EZZOUAR")}
            << QStringList{};
    }
    {
        ReceiptData d = plain();
        // Both lines appear for amounts above zero alone, so zero and, in the next row, a negative
        // change print nothing.
        d.monnaie = 0.0;
        d.montant_chifa = 0.0;
        QTest::newRow("zero change and zero chifa: neither line")
            << d << 48 << QStringList{} << QStringList{QStringLiteral("Monnaie"), QStringLiteral("Carte Chifa")};
        d.monnaie = -25.0;
        QTest::newRow("negative change: no line") << d << 48 << QStringList{} << QStringList{QStringLiteral("Monnaie")};
        // The test for a positive change looks at the raw amount, not the rounded one: 0.004 is
        // above zero, so the line is there although it reads 0.00.
        d.monnaie = 0.004;
        d.montant_chifa = 60.0;
        QTest::newRow("tiny change and a chifa part") << d << 32
                                                      << QStringList{QStringLiteral("Monnaie                  0.00 DA"),
                                                                     QStringLiteral("Carte Chifa             60.00 DA")}
                                                      << QStringList{};
    }
    {
        // The odd column goes to the left only when the width and the spare are both odd. At 33
        // the greeting of 14 leaves 19, split 10 and 9; a name of 15 leaves 18, split 9 and 9; at
        // 48 that name leaves 33, split 16 and 17.
        ReceiptData d = plain();
        QTest::newRow("odd width and odd spare put the larger half on the left")
            << d << 33
            << QStringList{QStringLiteral("          Bonne guérison         "),
                           QStringLiteral("   Merci pour votre confiance !  ")}
            << QStringList{};
        d.pharmacy_name = QStringLiteral("Pharmacie Tests");
        QTest::newRow("odd width and even spare split evenly")
            << d << 33 << QStringList{QStringLiteral("         PHARMACIE TESTS         ")} << QStringList{};
        QTest::newRow("even width and odd spare put the smaller half on the left")
            << d << 48 << QStringList{QStringLiteral("                PHARMACIE TESTS                 ")}
            << QStringList{};
    }
    {
        ReceiptData d = plain();
        // The long word starts on the current line instead of a new one: 23 columns are taken up
        // to the degree sign, so 9 digits fit. The other 31 fill the second line, where the last
        // word no longer fits and moves to a third.
        d.pharmacy_address = QStringLiteral("Lotissement Ennakhil n°1234567890123456789012345678901234567890 Oran");
        QTest::newRow("address word longer than the width is split")
            << d << 32
            << QStringList{QStringLiteral("Lotissement Ennakhil n°123456789"),
                           QStringLiteral("0123456789012345678901234567890 "),
                           QStringLiteral("              Oran              ")}
            << QStringList{};
    }
}

void TestPrinter::receiptLines()
{
    QFETCH(ReceiptData, data);
    QFETCH(int, width);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    // Wanted lines must match a whole line, spaces included, while unwanted ones are matched as
    // prefixes so that a row need not know the amount that would follow.
    const QStringList lines = printer::build_receipt_text(data, width).split(QLatin1Char('\n'));
    for (const QString& want : present)
        QVERIFY2(lines.contains(want),
                 qPrintable(QStringLiteral("missing line «%1» in:\n%2").arg(want, lines.join('\n'))));
    for (const QString& prefix : absent)
        for (const QString& line : lines)
            QVERIFY2(!line.startsWith(prefix), qPrintable(QStringLiteral("unexpected line «%1»").arg(line)));
}

void TestPrinter::everyLineFitsThePaper_data()
{
    QTest::addColumn<int>("width");
    QTest::newRow("80 mm") << printer::WIDTH_80MM;
    QTest::newRow("58 mm") << 32;
    QTest::newRow("odd width") << 33;
}

void TestPrinter::everyLineFitsThePaper()
{
    QFETCH(int, width);
    ReceiptData d = plain();
    // Characters that print as several (Œ, …, €) in every field. Centred texts are left whole when
    // wider than the paper, so those stay within it once substituted (8 + 4 x 3 bytes here).
    d.pharmacy_name = QStringLiteral("Œuvre… €");
    // The run of X is 7 longer than the paper, so it has to be split (39 letters at width 32), and
    // the runs after it grow when substituted: a wrap computed on the original characters would
    // give lines that are too wide.
    d.pharmacy_address = QStringLiteral("Cœur… Résidence Œillets ") + QString(width + 7, QLatin1Char('X')) +
                         QStringLiteral(" €€€€€€€€€€€€€€€€ ………………………………………… Œ");
    d.pharmacy_phone = QStringLiteral("€€€€");
    d.vendeur = QStringLiteral("Bœuf… ŒŒŒŒŒŒŒŒŒŒŒŒŒŒŒŒŒŒŒŒ");
    d.mode_paiement = QStringLiteral("Espèces €");
    d.raison_sociale = QStringLiteral("SARL Œ… €");
    d.rc = QStringLiteral("€€€€ …");
    // The first name doubles in width when printed, to 64 columns at width 32. The last holds a
    // line break, a carriage return and a tab, which the encoder would turn into extra lines or
    // question marks unless the layout replaced them before.
    d.items = {{QString(width, QChar(0x0152)), 1, 10.0, 10.0},
               {QStringLiteral("Sirop… € ") + QString(width, QChar(0x2026)), 2, 5.0, 10.0},
               {QStringLiteral("Œ\n€\r…\tx"), 1, 1.0, 1.0}};
    const QString text = printer::build_receipt_text(d, width);
    const QStringList lines = text.split(QLatin1Char('\n'));
    int item_lines = 0;
    for (const QString& line : lines) {
        // Code page 850 has one byte per character, so the encoded size is the number of columns
        // the printer will use.
        QVERIFY2(escpos::encode_cp850(line).size() <= width,
                 qPrintable(QStringLiteral("%1 bytes: «%2»").arg(escpos::encode_cp850(line).size()).arg(line)));
        QVERIFY2(!line.contains(QLatin1Char('?')), qPrintable(line)); // every character has a printable form
        // Counts lines, not occurrences: the last name ends with an x of its own, which may add a
        // second match on the same line.
        if (line.contains(QStringLiteral(" x ")))
            ++item_lines;
    }
    QCOMPARE(item_lines, 3); // one line per item, whatever its name holds
    // What is laid out is what prints: encoding changes nothing more.
    QCOMPARE(escpos::decode_cp850(escpos::encode_cp850(text)), text);
}

void TestPrinter::receiptShape_data()
{
    QTest::addColumn<ReceiptData>("data");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("fiscal");
    QTest::newRow("plain at 48") << plain() << 48 << false;
    QTest::newRow("plain at 32") << plain() << 32 << false;
    // This sample sets fiscal values, and plain() none, which is what the last column states.
    QTest::newRow("full at 48") << sample_80mm() << 48 << true;
    QTest::newRow("full at 32") << sample_80mm() << 32 << true;
}

void TestPrinter::receiptShape()
{
    QFETCH(ReceiptData, data);
    QFETCH(int, width);
    QFETCH(bool, fiscal);
    const QString text = printer::build_receipt_text(data, width);
    // The version text has 12 characters, so at 48 it gets 18 spaces on each side and at 32 it
    // gets 10. It must be the last line and end with a newline.
    QVERIFY(text.endsWith(QStringLiteral("Apothix v1.0")
                              .prepend(QString((width - 12) / 2, QLatin1Char(' ')))
                              .append(QString(width - 12 - (width - 12) / 2, QLatin1Char(' ')))
                              .append(QLatin1Char('\n'))));
    QStringList lines = text.split(QLatin1Char('\n'));
    // The final newline leaves an empty piece after the split. Taking it off here matters, because
    // the width loop and the index of the version line below count on real lines only.
    QCOMPARE(lines.takeLast(), QString());
    QCOMPARE(lines.first(), QString(width, QLatin1Char('=')));
    for (const QString& line : lines)
        QCOMPARE(line.toUcs4().size(), qsizetype(width));
    // The dashed line before the version exists exactly when a fiscal value is set.
    const int version = int(lines.size()) - 1;
    // Without a fiscal value the greeting stands directly above the version, so any other line in
    // that place means something was put between them. The greeting has 14 characters: 17 spaces
    // on each side at 48, 9 at 32.
    const bool dashed_after_greeting =
        lines.at(version - 1) != QStringLiteral("Bonne guérison")
                                     .prepend(QString((width - 14) / 2, QLatin1Char(' ')))
                                     .append(QString(width - 14 - (width - 14) / 2, QLatin1Char(' ')));
    QCOMPARE(dashed_after_greeting, fiscal);
}

void TestPrinter::goldenReceipts_data()
{
    QTest::addColumn<ReceiptData>("data");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("file");
    QTest::newRow("80 mm with change and fiscal block") << sample_80mm() << printer::WIDTH_80MM << "receipt_80mm.txt";
    QTest::newRow("58 mm with chifa part, no change") << sample_58mm() << printer::WIDTH_58MM << "receipt_58mm.txt";
}

void TestPrinter::goldenReceipts()
{
    QFETCH(ReceiptData, data);
    QFETCH(int, width);
    QFETCH(QString, file);
    // Compares the whole text, padding and last newline included, so an editor that strips
    // trailing spaces from the golden files breaks this test.
    QCOMPARE(printer::build_receipt_text(data, width), golden(file));
}

void TestPrinter::encodingFrenchLetters_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    // Values of the published code page 850 table.
    QTest::newRow("lower-case accents") << QStringLiteral("éèêëàâçîïôûùü")
                                        << QByteArray("\x82\x8a\x88\x89\x85\x83\x87\x8c\x8b\x93\x96\x97\x81");
    QTest::newRow("upper-case accents") << QStringLiteral("ÉÈÊÀÂÇÎÔÛÙ")
                                        << QByteArray("\x90\xd4\xd2\xb7\xb6\x80\xd7\xe2\xea\xeb");
    // The literal is split because a hexadecimal escape takes every digit that follows: written
    // together, the degree byte and the 1 would be read as a single number.
    QTest::newRow("guillemets and degree") << QStringLiteral("« n°1 »")
                                           << QByteArray("\xae n\xf8"
                                                         "1 \xaf");
    // Some substitutes are longer than the original: 11 characters become 14 bytes. The layout
    // therefore has to substitute before it measures.
    QTest::newRow("close forms") << QStringLiteral("Œuf’s — 5 €") << QByteArray("OEuf's - 5 EUR");
    QTest::newRow("other accents keep the base letter") << QStringLiteral("ŕăğ") << QByteArray("rag");
    // ESC and GS open printer commands, so text from a product name could otherwise feed or cut
    // the paper. They and the tab become question marks; the line feed passes, since it ends the
    // receipt's lines.
    QTest::newRow("control characters cannot become commands") << QStringLiteral("A\x1b"
                                                                                 "d\x1dV\tB\nC")
                                                               << QByteArray("A?d?V?B\nC");
    QTest::newRow("letters the page lacks") << QStringLiteral("صيدلية") << QByteArray("??????");
}

void TestPrinter::encodingFrenchLetters()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(escpos::encode_cp850(text), bytes);
}

// The file name is made of the sale id and the date without dashes, so saving the same sale on the
// same day replaces the copy, and another day gives a new file beside it.
void TestPrinter::saveFileNameAndReplace()
{
    TempHome home;
    ReceiptData d = sample_80mm();
    auto first = printer::save_receipt_file(d);
    QVERIFY2(first.ok, qPrintable(first.message));
    QCOMPARE(first.path, home.path() + QStringLiteral("/data/receipts/ticket_1042_20250314.txt"));
    QCOMPARE(read_file(first.path), golden(QStringLiteral("receipt_80mm.txt")));

    // Id and date stay the same, so the path must be the same too, and the new total shows that
    // the content was rewritten.
    d.total = 999.0;
    const auto again = printer::save_receipt_file(d);
    QCOMPARE(again.path, first.path);
    QVERIFY(read_file(first.path).contains(QStringLiteral("999.00 DA")));

    d.date = QStringLiteral("2025-03-15");
    // Neither folder has been made by this test, so saving has to create the missing levels of the
    // path.
    const auto next_day = printer::save_receipt_file(d, home.path() + QStringLiteral("/elsewhere/deep"));
    QVERIFY(next_day.ok);
    QCOMPARE(next_day.path, home.path() + QStringLiteral("/elsewhere/deep/ticket_1042_20250315.txt"));
    QVERIFY(QFile::exists(first.path));
}

// A file in the way of a folder stops root as well, whom permission bits would not stop. The
// failure must come back as a message with an empty path, not as an exception.
void TestPrinter::saveUnwritableFolder()
{
    TempHome home;
    // A plain file where the folder should be: neither it nor anything under it can be made.
    const QString blocker = home.path() + QStringLiteral("/blocker");
    QFile f(blocker);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    const auto r = printer::save_receipt_file(sample_80mm(), blocker + QStringLiteral("/receipts"));
    QVERIFY(!r.ok);
    QVERIFY(r.path.isEmpty());
    QVERIFY2(r.message.startsWith(QStringLiteral("Copie du ticket non enregistrée : le dossier « ")),
             qPrintable(r.message));
}

void TestPrinter::networkPrinterReceivesJob()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    FakeNetworkPrinter fake;
    settings.set(QStringLiteral("printer_type"), QStringLiteral("escpos"));
    settings.set(QStringLiteral("escpos_type"), QStringLiteral("network"));
    settings.set(QStringLiteral("escpos_host"), QStringLiteral("127.0.0.1"));
    settings.set(QStringLiteral("escpos_port"), QString::number(fake.port()));
    // An unreadable USB identifier is harmless here because the network type does not look at it;
    // badPrinterSettings() shows the USB type refusing such a value.
    settings.set(QStringLiteral("escpos_vendor"), QStringLiteral("not used by the network type"));
    // The header of a sale receipt comes from the settings, not from the sample: the name checked
    // below has an accent that the sample's name lacks.
    settings.set(QStringLiteral("pharmacy_name"), QStringLiteral("Pharmacie El Amèl"));
    const ReceiptData d = sample_80mm();

    // After the cart come the total, the amount paid, the change and the CHIFA part, in that
    // order. All four are plain numbers, so swapping two would still compile.
    const auto r = printer::print_sale_receipt(db.get(), settings, 1042, cart_of(d), 625.5, 700.0, 74.5, 0.0,
                                               QStringLiteral("Espèces"), QStringLiteral("Caissier 1"));
    QCOMPARE(r.message, QStringLiteral("Ticket imprimé avec succès."));
    QVERIFY(r.ok);
    const QByteArray got = fake.received();
    QVERIFY(fake.finished());

    // The job is the text copy, in code page 850 after ESC @ ESC t 2, then three feeds and GS V 0.
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    // print_sale_receipt() is given no date, so the copy is named after the current day and not
    // after the sample's.
    QString text =
        read_file(home.path() + QStringLiteral("/data/receipts/ticket_1042_") + today + QStringLiteral(".txt"));
    QVERIFY(text.contains(QStringLiteral("PHARMACIE EL AMÈL")));
    QVERIFY(text.contains(QStringLiteral("Paracetamol 500mg cp B/.   2 x  120.00    240.00")));
    QVERIFY(got.startsWith(QByteArray("\x1b@\x1bt\x02")));
    QVERIFY(got.endsWith(QByteArray("\n\n\n\x1dV\x00", 6)));
    // Counts characters on one side and bytes on the other, which agree because the saved text
    // already holds the substitutes and each character then takes one byte. The 5 and 6 are the
    // header and the tail, together the 11 removed on the next line.
    QCOMPARE(got.size(), 5 + text.size() + 6);
    QCOMPARE(escpos::decode_cp850(got.mid(5, got.size() - 11)), text);
    QCOMPARE(got, job_for(text));
}

void TestPrinter::networkPrinterRefused()
{
    // This call takes its configuration directly, with the keys type, host and port; the settings
    // store uses the same words behind an escpos_ prefix.
    QVariantMap cfg{{QStringLiteral("type"), QStringLiteral("network")},
                    {QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                    {QStringLiteral("port"), closed_local_port()}};
    const auto r = printer::print_receipt_escpos(plain(), cfg);
    QVERIFY(!r.ok);
    // The check stops at the colon because the port number changes from run to run.
    QVERIFY2(r.message.startsWith(QStringLiteral("Erreur impression: connexion à l'imprimante réseau 127.0.0.1:")),
             qPrintable(r.message));
}

void TestPrinter::serialPrinterReceivesJob()
{
    // A pseudo-terminal stands in for the printer's serial line.
    int master = -1, slave = -1;
    char name[256] = {};
    QVERIFY(::openpty(&master, &slave, name, nullptr, nullptr) == 0);
    // Raw mode keeps the terminal layer from altering the job. With the default output processing,
    // each line feed would reach the master as a carriage return and a line feed. Nothing reads
    // the master until printing returns, so the job has to fit in the kernel's buffer.
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    const ReceiptData d = sample_58mm();
    const auto r = printer::print_receipt_escpos(d, {{QStringLiteral("type"), QStringLiteral("serial")},
                                                     {QStringLiteral("devfile"), QString::fromLocal8Bit(name)}});
    QCOMPARE(r.message, QStringLiteral("Ticket imprimé avec succès."));
    QVERIFY(r.ok);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    QByteArray got;
    char buf[4096];
    // The slave is still open, so without O_NONBLOCK the read after the last byte would wait
    // forever. With it, read returns -1 once the buffer is empty and the loop ends.
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
        got.append(buf, n);
    ::close(slave);
    ::close(master);
    // The sample is the one for narrow paper, yet the job is laid out at the 80 mm width: the
    // configuration passed here names no width.
    QCOMPARE(got, job_for(printer::build_receipt_text(d, printer::WIDTH_80MM)));

    const auto missing =
        printer::print_receipt_escpos(d, {{QStringLiteral("type"), QStringLiteral("serial")},
                                          {QStringLiteral("devfile"), QStringLiteral("/nonexistent/ttyS9")}});
    QVERIFY(!missing.ok);
    QVERIFY2(missing.message.startsWith(
                 QStringLiteral("Erreur impression: ouverture du port série /nonexistent/ttyS9 impossible")),
             qPrintable(missing.message));
}

void TestPrinter::badPrinterSettings_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QString>("message");
    // Builds the settings for one USB identifier, leaving the other unset so that its default
    // applies and only the value under test can be refused.
    const auto usb = [](const char* key, const char* value) {
        return QVariantMap{{QStringLiteral("escpos_type"), QStringLiteral("usb")},
                           {QString::fromLatin1(key), QString::fromUtf8(value)}};
    };
    const auto net = [](const char* port) {
        return QVariantMap{{QStringLiteral("escpos_type"), QStringLiteral("network")},
                           {QStringLiteral("escpos_host"), QStringLiteral("127.0.0.1")},
                           {QStringLiteral("escpos_port"), QString::fromUtf8(port)}};
    };
    // The same templates serve several rows, with the refused text put back as it was typed, so
    // that the user can recognise it.
    const QString vendor = QStringLiteral("Erreur impression: identifiant fabricant USB « %1 » invalide (nombre "
                                          "hexadécimal attendu, par exemple 0x0456).");
    const QString product = QStringLiteral("Erreur impression: identifiant produit USB « %1 » invalide (nombre "
                                           "hexadécimal attendu, par exemple 0x0808).");
    const QString port = QStringLiteral("Erreur impression: port réseau « %1 » invalide (nombre entier de 1 à 65535 "
                                        "attendu, par exemple 9100).");
    QTest::newRow("vendor not hexadecimal") << usb("escpos_vendor", "Epson") << vendor.arg(QStringLiteral("Epson"));
    // An identifier stored empty is refused, while one never stored falls back to its default, as
    // the USB rows of printerTypeBranches_data() show.
    QTest::newRow("vendor empty") << usb("escpos_vendor", "") << vendor.arg(QString());
    // One digit too many for 16 bits. Cut down silently, it would become 0x0456, a valid
    // identifier of some other device.
    QTest::newRow("vendor too large") << usb("escpos_vendor", "0x10456") << vendor.arg(QStringLiteral("0x10456"));
    QTest::newRow("vendor negative") << usb("escpos_vendor", "-0x456") << vendor.arg(QStringLiteral("-0x456"));
    QTest::newRow("product bare 0x") << usb("escpos_product", "0x") << product.arg(QStringLiteral("0x"));
    // The last two characters are the letter O, not zeros.
    QTest::newRow("port with letters") << net("91OO") << port.arg(QStringLiteral("91OO"));
    // The highest port is 65535; reduced to 16 bits this value would quietly become 4464.
    QTest::newRow("port out of range") << net("70000") << port.arg(QStringLiteral("70000"));
    QTest::newRow("port zero") << net("0") << port.arg(QStringLiteral("0"));
    // This is 9100 in hexadecimal, so a parser that guesses the base would accept it. Ports are
    // read as decimal, unlike the USB identifiers.
    QTest::newRow("port hexadecimal") << net("0x238c") << port.arg(QStringLiteral("0x238c"));
    QTest::newRow("network without host")
        << QVariantMap{{QStringLiteral("escpos_type"), QStringLiteral("network")}}
        << QStringLiteral("Erreur impression: adresse de l'imprimante réseau non renseignée.");
    QTest::newRow("unknown type") << QVariantMap{{QStringLiteral("escpos_type"), QStringLiteral("bluetooth")}}
                                  << QStringLiteral("Type d'imprimante inconnu: bluetooth");
}

void TestPrinter::badPrinterSettings()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QString, message);
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager s(*db);
    s.set(QStringLiteral("printer_type"), QStringLiteral("escpos"));
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        s.set(it.key(), it.value().toString());
    FakeChannel channel;
    ChannelScope scope(channel);
    const auto r = printer::print_sale_receipt(db.get(), s, 3, cart_of(plain()), 100, 100, 0, 0,
                                               QStringLiteral("Espèces"), QStringLiteral("Ali"));
    QCOMPARE(r.message, message);
    QVERIFY(!r.ok);
    // Bad settings must be refused before a device is touched, so no fake channel may have been
    // opened.
    QVERIFY2(channel.opened.isEmpty(), qPrintable(channel.opened.join(',')));
    // The copy is kept whatever the printer settings.
    QCOMPARE(QDir(home.path() + QStringLiteral("/data/receipts")).entryList(QDir::Files).size(), 1);
}

// Each row gives the settings, the fault to simulate, and the expected result, message and
// channels in the order they were tried. Rows without printer_type follow the automatic choice:
// the system's default printer, then USB, then the saved copy alone.
void TestPrinter::printerTypeBranches_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QString>("failure"); // "", "open", "close", "no-default", "no-spooler"
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("opened");

    const QStringList none;
    const QString doc = QStringLiteral("/Apothix Receipt");
    QTest::newRow("auto, default printer takes the job, ESC/POS not tried")
        << QVariantMap{} << "" << true << "Ticket imprimé sur Ticket-80." << QStringList{"spooler:Ticket-80" + doc};
    QTest::newRow("auto, no default printer: USB with default identifiers")
        << QVariantMap{} << "no-default" << true << "Ticket imprimé avec succès." << QStringList{"usb:0456:0808"};
    // Both channels are tried and refuse, yet the result is a success because the copy was saved.
    // saleReceiptWithUnwritableFolder() covers the same case without a copy.
    QTest::newRow("auto, both fail: file only")
        << QVariantMap{} << "open" << true << "Imprimante non détectée. Ticket sauvegardé en fichier."
        << QStringList{"spooler:Ticket-80" + doc, "usb:0456:0808"};
    QTest::newRow("auto, spooler missing and USB missing")
        << QVariantMap{} << "no-spooler" << true << "Imprimante non détectée. Ticket sauvegardé en fichier." << none;
    QTest::newRow("none: file only") << QVariantMap{{"printer_type", "none"}} << "" << true
                                     << "Ticket sauvegardé en fichier." << none;
    QTest::newRow("win32 on a named printer")
        << QVariantMap{{"printer_type", "win32"}, {"win32_printer", "Comptoir"}} << "" << true
        << "Ticket imprimé sur Comptoir." << QStringList{"spooler:Comptoir" + doc};
    // A printer type chosen explicitly has no fallback: the fault is reported as a failure and USB
    // is not tried, although the copy exists.
    QTest::newRow("win32 failure reaches the caller")
        << QVariantMap{{"printer_type", "win32"}} << "no-default" << false
        << "Erreur impression Windows: aucune imprimante par défaut" << none;
    QTest::newRow("win32 without a spooler interface")
        << QVariantMap{{"printer_type", "win32"}} << "no-spooler" << false
        << "Erreur impression Windows: interface d'impression du système non installée sur ce poste." << none;
    // Identifiers are read as hexadecimal with or without a prefix, in either case: both forms
    // here reach the channel as the same kind of number.
    QTest::newRow("escpos usb with stored identifiers")
        << QVariantMap{{"printer_type", "escpos"}, {"escpos_vendor", "04b8"}, {"escpos_product", "0X0E15"}} << ""
        << true << "Ticket imprimé avec succès." << QStringList{"usb:04b8:0e15"};
    QTest::newRow("escpos serial") << QVariantMap{{"printer_type", "escpos"},
                                                  {"escpos_type", "serial"},
                                                  {"escpos_serial", "/dev/ttyUSB0"}}
                                   << "" << true << "Ticket imprimé avec succès." << QStringList{"serial:/dev/ttyUSB0"};
    // With no printer name stored, this type uses a fixed default name instead of asking the
    // system for its default printer.
    QTest::newRow("escpos windows printer by name")
        << QVariantMap{{"printer_type", "escpos"}, {"escpos_type", "windows"}} << "" << true
        << "Ticket imprimé avec succès." << QStringList{"spooler:POS-58" + doc};
    QTest::newRow("escpos device absent") << QVariantMap{{"printer_type", "escpos"}} << "open" << false
                                          << "Erreur impression: périphérique absent" << QStringList{"usb:0456:0808"};
    // The bytes have all been handed over by then, but an error on closing still makes the whole
    // print a failure.
    QTest::newRow("escpos failure on closing") << QVariantMap{{"printer_type", "escpos"}} << "close" << false
                                               << "Erreur impression: papier coincé" << QStringList{"usb:0456:0808"};
}

void TestPrinter::printerTypeBranches()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QString, failure);
    QFETCH(bool, ok);
    QFETCH(QString, message);
    QFETCH(QStringList, opened);

    TempHome home;
    auto db = fresh_database(home);
    SettingsManager s(*db);
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        s.set(it.key(), it.value().toString());
    FakeChannel channel;
    channel.fail_open = failure == QLatin1String("open");
    channel.fail_close = failure == QLatin1String("close");
    channel.no_default_printer = failure == QLatin1String("no-default");
    // One word in the table turns off both interfaces. This has to come before the ChannelScope
    // below, which copies the two flags when it is built.
    channel.spooler_available = channel.usb_available = failure != QLatin1String("no-spooler");
    ChannelScope scope(channel);

    const ReceiptData d = sample_58mm();
    const auto r = printer::print_sale_receipt(db.get(), s, 7, cart_of(d), 1450, 290, 0, 1160,
                                               QStringLiteral("Carte Chifa"), QStringLiteral("Nadia"));
    QCOMPARE(r.message, message);
    QCOMPARE(r.ok, ok);
    QCOMPARE(channel.opened, opened);

    const QString copy = home.path() + QStringLiteral("/data/receipts/ticket_7_") +
                         QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".txt");
    const QString text = read_file(copy);
    // The copy is laid out at 48 columns.
    QVERIFY(text.contains(QStringLiteral("\nCarte Chifa") + QString(27, QLatin1Char(' ')) +
                          QStringLiteral("1160.00 DA\n")));
    // The name has 23 characters and is padded to 24, so it stays whole. The newlines on both
    // sides make this a check of the full line.
    QVERIFY(text.contains(QStringLiteral("\nDoliprane 1000mg cp B/8    2 x  195.00    390.00\n")));
    // Rows that fail on closing are included: their bytes were written first, and the channel is
    // marked closed before it throws.
    if (!opened.isEmpty() && failure != QLatin1String("open")) {
        // Whatever the channel, the job is the text copy as ESC/POS, and the channel was closed.
        QCOMPARE(channel.bytes, job_for(text));
        QVERIFY(channel.closed);
    }
}

void TestPrinter::saleReceiptWithUnwritableFolder()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager s(*db);
    // The plain file takes the name of the receipts folder, so every save in this test fails.
    // QFile creates no folders, so the data folder must already exist at this point.
    QFile blocker(home.path() + QStringLiteral("/data/receipts"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    FakeChannel channel;
    channel.fail_open = true;
    ChannelScope scope(channel);
    s.set(QStringLiteral("printer_type"), QStringLiteral("none"));
    // With the type "none" the copy is the only output, so losing it makes the whole call a
    // failure.
    auto r = printer::print_sale_receipt(db.get(), s, 9, cart_of(plain()), 100, 100, 0, 0, QStringLiteral("Espèces"),
                                         QStringLiteral("Ali"));
    QVERIFY(!r.ok);
    QVERIFY2(r.message.startsWith(QStringLiteral("Copie du ticket non enregistrée : le dossier « ")),
             qPrintable(r.message));

    s.set(QStringLiteral("printer_type"), QStringLiteral("auto"));
    // Now both the printers and the copy fail, and the message gives the two reasons on separate
    // lines, the printer's first.
    r = printer::print_sale_receipt(db.get(), s, 9, cart_of(plain()), 100, 100, 0, 0, QStringLiteral("Espèces"),
                                    QStringLiteral("Ali"));
    QVERIFY(!r.ok);
    QVERIFY2(r.message.startsWith(QStringLiteral("Imprimante non détectée.\nCopie du ticket non enregistrée")),
             qPrintable(r.message));

    // A printer that works still prints; the missing copy is said under its message.
    channel.fail_open = false;
    // The channel reads fail_open at each call, so clearing it is enough and the scope stays in
    // place. The result follows the printer: paper came out, so the lost copy is a remark and not
    // a failure.
    r = printer::print_sale_receipt(db.get(), s, 9, cart_of(plain()), 100, 100, 0, 0, QStringLiteral("Espèces"),
                                    QStringLiteral("Ali"));
    QVERIFY(r.ok);
    QVERIFY2(r.message.startsWith(QStringLiteral("Ticket imprimé sur Ticket-80.\nCopie du ticket non enregistrée")),
             qPrintable(r.message));
    QVERIFY(!channel.bytes.isEmpty());
}

// Runs on a QCoreApplication, so no display is needed. The class with Q_OBJECT lives in this
// source file, which is why its generated moc code has to be included after it.
QTEST_GUILESS_MAIN(TestPrinter)
#include "test_printer.moc"
