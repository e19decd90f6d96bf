/*
 * Exercises the e_facture export end to end: invoices are inserted in a fresh database or lines
 * are passed in directly, a JSON document is built and written, and the test reads the file back.
 * Full documents are compared byte for byte with stored golden files, while narrower tests pin
 * rounding, number formatting, file naming, null handling and error reporting. Each test that
 * touches storage makes its own temporary home first, then the database inside it, then a settings
 * manager over that database. Because locals are destroyed in reverse order, the database goes
 * away before the folder that holds it. The helpers in the unnamed namespace only insert rows and
 * read files, so all checking happens in the test methods.
 */
#include "core/settings.h"
#include "database/database.h"
#include "services/e_facture.h"
#include "support/fixture.h"

#include <QDir>
#include <QRegularExpression>
#include <QtTest>

using namespace testsupport;
using ojson = nlohmann::ordered_json;

namespace {

// Full issuer identity for the golden documents. The company name mixes French and Arabic so that
// the byte comparison also covers UTF-8 output. The VAT flag is "0" here; the second golden case
// changes its own copy to "1".
QVariantMap pharmacy_identity()
{
    return {{"pharmacy_name", "Pharmacie El Amel"},
            {"pharmacy_raison_sociale", "SARL Pharmacie El Amel — صيدلية الأمل"},
            {"pharmacy_forme_juridique", "SARL"},
            {"pharmacy_capital_social", "100000"},
            {"pharmacy_address", "12 rue Didouche Mourad, Alger"},
            {"pharmacy_phone", "023 45 67 89"},
            {"pharmacy_rc", "16/00-1234567B22"},
            {"pharmacy_nif", "001216098765432"},
            {"pharmacy_nis", "001216098765433"},
            {"pharmacy_ai", "16123456789"},
            {"pharmacy_iban", "DZ59 0020 0001 2345 6789 0123"},
            {"pharmacy_tva_assujetti", "0"}};
}

// Returns the new row's id, which add_invoice needs as its supplier key. The default name carries
// an accent and an ampersand, so these characters pass through the database and the export.
qint64 add_supplier(Database& db, const QString& nom = QStringLiteral("Laboratoires Frère & Fils"))
{
    return db
        .execute(QStringLiteral("INSERT INTO fournisseurs (nom, adresse) VALUES (?, ?)"),
                 {nom, QStringLiteral("Zone industrielle, Blida")})
        .lastrowid;
}

qint64 add_medicament(Database& db, const QString& nom)
{
    return db.execute(QStringLiteral("INSERT INTO medicaments (nom, date_expiration) VALUES (?, '2027-06-30')"), {nom})
        .lastrowid;
}

// Stores an invoice header and its detail rows, and returns the header's id. Each tuple holds the
// medicament id, designation, quantity and unit price; a null QVariant as id makes a line that is
// not tied to any medicament. The number and status are stored exactly as given, which lets tests
// pass empty or awkward values.
qint64 add_invoice(Database& db,
                   qint64 supplier,
                   const QString& numero,
                   const QString& statut,
                   const QList<std::tuple<QVariant, QString, int, double>>& lines)
{
    double total = 0;
    // The header total is the unrounded sum of quantity times price, the same product stored below
    // as each line's sous_total. Ten units at 125.05 give 1250.5 in both places.
    for (const auto& l : lines)
        total += std::get<2>(l) * std::get<3>(l);
    const qint64 id = db.execute(QStringLiteral("INSERT INTO factures_fournisseur (fournisseur_id, numero_facture, "
                                                "date_facture, montant_total, statut) VALUES (?, ?, ?, ?, ?)"),
                                 {supplier, numero, QStringLiteral("2026-03-14"), total, statut})
                          .lastrowid;
    // The header has to be inserted first, because every detail row refers to its id.
    for (const auto& [med, nom, qty, pu] : lines)
        db.execute(QStringLiteral("INSERT INTO details_facture (facture_id, medicament_id, nom_medicament, quantite, "
                                  "prix_unitaire, date_expiration, sous_total) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                   {id, med, nom, qty, pu, QStringLiteral("2027-06-30"), qty * pu});
    return id;
}

QByteArray read_file(const QString& path)
{
    // No text mode is requested, so line endings arrive untranslated and byte comparisons stay
    // exact.
    QFile f(path);
    // An unopenable file gives the same empty array as an empty file, so callers that care must
    // check for it.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

ojson read_json(const QString& path)
{
    // Parsing empty input throws, so a missing export ends the test with an exception instead of
    // passing as an empty document.
    return ojson::parse(read_file(path).toStdString());
}

// Group 1 captures the value alone, without its quotes. The pattern expects exactly one space
// after the colon, which is how to_bytes lays out its members.
const QRegularExpression ISSUED_AT(QStringLiteral("\"issued_at\": \"([^\"]*)\""));

// Replaces the value of `issued_at` for the byte comparison; with `check_now`, a value that is not
// the local time of building (within a minute) is left in place so that the comparison fails.
QByteArray without_issued_at(const QByteArray& bytes, bool check_now)
{
    // Matching and replacing are done on the decoded string, since the match offsets count QString
    // characters, not UTF-8 bytes.
    QString text = QString::fromUtf8(bytes);
    const auto m = ISSUED_AT.match(text);
    // Without the field the bytes come back unchanged, so an export that lost issued_at differs
    // from a golden file that has it.
    if (!m.hasMatch())
        return bytes;
    const QDateTime at = QDateTime::fromString(m.captured(1), QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    // The difference may have either sign, hence qAbs: a stamp 40 seconds old passes, one 90
    // seconds off in either direction does not. A value in another format gives an invalid date
    // and is left in place too.
    if (check_now && (!at.isValid() || qAbs(at.secsTo(QDateTime::currentDateTime())) > 60))
        return bytes;
    text.replace(m.capturedStart(1), m.capturedLength(1), QStringLiteral("ISSUED_AT"));
    return text.toUtf8();
}

} // namespace

// Qt Test finds the private slots by name and runs them in order. A slot ending in _data fills a
// table, and its namesake then runs once per row, reading the columns with QFETCH; the other slots
// run once.
class TestEFacture : public QObject {
    Q_OBJECT
private slots:
    void goldenDocuments_data();
    void goldenDocuments();
    void rounding_data();
    void rounding();
    void realsKeepAFractionalPart();
    void typeAndFileName_data();
    void typeAndFileName();
    void collidingNumbersKeepBothFiles();
    void registrationNumber();
    void missingNumbersCountAsZero();
    void failuresReachTheCaller();
};

// The single column is both the expected file name and the switch that picks the scenario in
// goldenDocuments. Any name other than the first takes the else branch there, so a new scenario
// needs a branch as well as a row.
void TestEFacture::goldenDocuments_data()
{
    QTest::addColumn<QString>("golden");
    QTest::newRow("manual invoice, one line") << "FAC_2026_0001.json";
    QTest::newRow("VAT and discount line") << "BL-2026-17.json";
}

void TestEFacture::goldenDocuments()
{
    QFETCH(QString, golden);
    TempHome home;
    auto db = fresh_database(home);
    QString path;
    if (golden == u"FAC_2026_0001.json") {
        // The identity is stored before the settings manager is constructed, so the result does
        // not depend on when the manager reads its values.
        store_settings(*db, pharmacy_identity());
        SettingsManager settings(*db);
        const qint64 med = add_medicament(*db, QStringLiteral("Amoxicilline 1 g sachets B/12"));
        const qint64 id = add_invoice(*db, add_supplier(*db), QStringLiteral("FAC/2026/0001"), QStringLiteral("Payée"),
                                      {{med, QStringLiteral("Amoxicilline 1 g sachets B/12"), 10, 125.05}});
        path = e_facture::export_for_facture_fournisseur(*db, settings, id);

        // These few amounts are checked ahead of the byte comparison so that an arithmetic error
        // is reported by field. With no VAT, ht and ttc are both 10 × 125.05 = 1250.5.
        const ojson doc = read_json(path);
        const ojson& line = doc["invoice"]["lines"][0];
        QCOMPARE(line["quantite"].get<double>(), 10.0);
        QCOMPARE(line["prix_unitaire_ht"].get<double>(), 125.05);
        QCOMPARE(line["ht"].get<double>(), 1250.5);
        QCOMPARE(line["ttc"].get<double>(), 1250.5);
        QCOMPARE(doc["invoice"]["totals"]["net_ht"].get<double>(), 1250.5);
    } else {
        // This branch inserts no invoice: it calls build_payload and export_payload directly,
        // which allows a VAT rate, a discount, a customer and a due date that add_invoice has no
        // parameters for.
        QVariantMap identity = pharmacy_identity();
        identity.remove(QStringLiteral("pharmacy_raison_sociale")); // falls back to the pharmacy name
        identity.insert(QStringLiteral("pharmacy_tva_assujetti"), QStringLiteral("1"));
        store_settings(*db, identity);
        SettingsManager settings(*db);
        ojson customer;
        customer["nom"] = "Hôpital Mustapha";
        customer["adresse"] = "Place du 1er Mai, Alger";
        customer["nif"] = "000016001234567";
        const QVariantList lines{QVariantMap{{"designation", "Gants d'examen nitrile T.M"},
                                             {"code_cnas", "CN-4521"},
                                             {"numero_enr", ""},
                                             {"quantite", 3},
                                             {"prix_unitaire", 10.0},
                                             {"tva_taux", 20},
                                             {"remise_pct", 10}}};
        const ojson payload =
            e_facture::build_payload(*db, settings, QStringLiteral("BL-2026-17"), QStringLiteral("2026-03-14"),
                                     QStringLiteral("BL"), customer, lines, QStringLiteral("2026-04-13"));
        path = e_facture::export_payload(payload);

        // Three units at 10.0 make 30.0 gross; the 10 % discount takes 3.0, leaving 27.0 net. VAT
        // is charged after the discount, 20 % of 27.0 = 5.4, so the line comes to 32.4. The line's
        // ht is therefore the net amount, while the ht in totals is the gross one.
        const ojson& line = payload["invoice"]["lines"][0];
        QCOMPARE(line["ht"].get<double>(), 27.0);
        QCOMPARE(line["tva"].get<double>(), 5.4);
        QCOMPARE(line["ttc"].get<double>(), 32.4);
        QCOMPARE(payload["invoice"]["totals"]["ht"].get<double>(), 30.0);
        QCOMPARE(payload["invoice"]["totals"]["remise"].get<double>(), 3.0);
        QCOMPARE(payload["invoice"]["totals"]["net_ht"].get<double>(), 27.0);
    }
    QCOMPARE(QFileInfo(path).fileName(), golden);
    QCOMPARE(QFileInfo(path).absolutePath(), QDir(home.path()).absoluteFilePath(QStringLiteral("data/e_facture")));
    const QByteArray expected = read_file(QStringLiteral(APOTHIX_TESTDATA_DIR "/e_facture/") + golden);
    // Reports an unreadable golden file as such, before it can show up as a puzzling byte
    // difference.
    QVERIFY(!expected.isEmpty());
    // Only the fresh export must carry the current time; the golden file's stamp is fixed and is
    // replaced unconditionally. If the fresh stamp is wrong it stays in place and the two sides
    // differ.
    QCOMPARE(without_issued_at(read_file(path), true), without_issued_at(expected, false));
}

// Rounding works on the exact binary value, and only true halves go to the even digit. 0.125 and
// 0.375 are exact in binary, so they become 0.12 and 0.38. 2.675 is really stored slightly below
// the half and gives 2.67, while 0.135 is stored slightly above and gives 0.14. Scaling by 100
// before rounding could blur that distinction. NaN and infinity, which JSON cannot represent,
// become 0.
void TestEFacture::rounding_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("expected");
    QTest::newRow("exact half to even, down") << 0.125 << 0.12;
    QTest::newRow("exact half to even, up") << 0.375 << 0.38;
    QTest::newRow("negative exact half") << -0.125 << -0.12;
    QTest::newRow("held below the half") << 2.675 << 2.67;
    QTest::newRow("held below the half, small") << 1.005 << 1.0;
    QTest::newRow("held above the half") << 0.135 << 0.14;
    QTest::newRow("already two decimals") << 1250.5 << 1250.5;
    QTest::newRow("binary noise") << 0.1 + 0.2 << 0.3;
    QTest::newRow("large amount") << 123456789.125 << 123456789.12;
    QTest::newRow("not a number") << qQNaN() << 0.0;
    QTest::newRow("infinity") << qInf() << 0.0;
}

void TestEFacture::rounding()
{
    QFETCH(double, value);
    QFETCH(double, expected);
    QCOMPARE(e_facture::round2(value), expected);
}

// Pins the exact text form: two-space indent, keys in insertion order, a final newline and
// non-ASCII text written as is, not escaped. A whole real keeps its ".0" while an integer does
// not, so 10.0 and 1 stay distinguishable, and 0.1 + 0.2 appears with all its digits because
// serialising does not round.
void TestEFacture::realsKeepAFractionalPart()
{
    ojson doc;
    doc["whole"] = 10.0;
    doc["zero"] = 0.0;
    doc["half"] = 1250.5;
    doc["noise"] = 0.1 + 0.2;
    doc["int"] = 1;
    doc["texte"] = "Pharmacie « Ibn Sina » — صيدلية";
    QCOMPARE(e_facture::to_bytes(doc), QByteArray("{\n  \"whole\": 10.0,\n  \"zero\": 0.0,\n  \"half\": 1250.5,\n"
                                                  "  \"noise\": 0.30000000000000004,\n  \"int\": 1,\n"
                                                  "  \"texte\": \"Pharmacie « Ibn Sina » — صيدلية\"\n}\n"));
}

// The status "BL", in either case, gives type BL, and the other statuses here give FACTURE. In
// file names, letters without accents, digits, dots, hyphens and underscores survive and each
// other character becomes one underscore: "Réf:9" turns into R_f_9. The path row loses its slashes
// but keeps its dots, so it remains a single name inside the export folder. The document itself
// keeps the original number.
void TestEFacture::typeAndFileName_data()
{
    QTest::addColumn<QString>("statut");
    QTest::addColumn<QString>("numero");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("fileName"); // "%1" stands for the invoice id
    QTest::addColumn<QString>("storedNumero");
    QTest::newRow("paid invoice") << "Payée"
                                  << "FAC/2026/0001"
                                  << "FACTURE"
                                  << "FAC_2026_0001.json"
                                  << "FAC/2026/0001";
    QTest::newRow("imported delivery note") << "BL"
                                            << "BL 77"
                                            << "BL"
                                            << "BL_77.json"
                                            << "BL 77";
    QTest::newRow("status in lower case") << "bl"
                                          << "X-1"
                                          << "BL"
                                          << "X-1.json"
                                          << "X-1";
    QTest::newRow("imported invoice") << "Facture"
                                      << "F.2026_9"
                                      << "FACTURE"
                                      << "F.2026_9.json"
                                      << "F.2026_9";
    QTest::newRow("pending") << "En attente"
                             << "Réf:9"
                             << "FACTURE"
                             << "R_f_9.json"
                             << "Réf:9";
    QTest::newRow("empty number") << "En attente"
                                  << ""
                                  << "FACTURE"
                                  << "_%1.json"
                                  << "#%1";
    QTest::newRow("path characters") << "Payée"
                                     << "../../etc/x"
                                     << "FACTURE"
                                     << ".._.._etc_x.json"
                                     << "../../etc/x";
}

void TestEFacture::typeAndFileName()
{
    QFETCH(QString, statut);
    QFETCH(QString, numero);
    QFETCH(QString, type);
    QFETCH(QString, fileName);
    QFETCH(QString, storedNumero);
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const qint64 id =
        add_invoice(*db, add_supplier(*db), numero, statut, {{QVariant(), QStringLiteral("Lot"), 1, 2.0}});
    const QString path = e_facture::export_for_facture_fournisseur(*db, settings, id);
    // The rows are built before any invoice exists, so the id is filled in here. An empty number
    // is replaced by "#" and the id, and the "#" then becomes an underscore in the file name: id 1
    // gives "#1" and _1.json.
    const QString idText = QString::number(id);
    QCOMPARE(QFileInfo(path).fileName(), fileName.replace(QStringLiteral("%1"), idText));
    QCOMPARE(QFileInfo(path).absolutePath(), e_facture::export_dir());
    const ojson doc = read_json(path);
    QCOMPARE(QString::fromStdString(doc["invoice"]["type"].get<std::string>()), type);
    QCOMPARE(QString::fromStdString(doc["invoice"]["numero"].get<std::string>()),
             storedNumero.replace(QStringLiteral("%1"), idText));
    // No identity is stored in this test, so the issuer name falls back to a built-in default.
    QCOMPARE(QString::fromStdString(doc["issuer"]["raison_sociale"].get<std::string>()), QStringLiteral("Apothix"));
}

// "A/1" and "A:1" are different numbers that both reduce to A_1. The first one exported takes the
// plain name and the second gets its invoice id appended, so neither overwrites the other.
void TestEFacture::collidingNumbersKeepBothFiles()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const qint64 supplier = add_supplier(*db);
    const qint64 a = add_invoice(*db, supplier, QStringLiteral("A/1"), QStringLiteral("Payée"),
                                 {{QVariant(), QStringLiteral("Un"), 1, 1.0}});
    const qint64 b = add_invoice(*db, supplier, QStringLiteral("A:1"), QStringLiteral("Payée"),
                                 {{QVariant(), QStringLiteral("Deux"), 2, 2.0}});
    const QString pa = e_facture::export_for_facture_fournisseur(*db, settings, a);
    const QString pb = e_facture::export_for_facture_fournisseur(*db, settings, b);
    QCOMPARE(QFileInfo(pa).fileName(), QStringLiteral("A_1.json"));
    QCOMPARE(QFileInfo(pb).fileName(), QStringLiteral("A_1_%1.json").arg(b));
    QCOMPARE(read_json(pa)["invoice"]["lines"][0]["designation"].get<std::string>(), std::string("Un"));
    QCOMPARE(read_json(pb)["invoice"]["lines"][0]["designation"].get<std::string>(), std::string("Deux"));

    // Exporting again replaces each invoice's own file and nothing else.
    db->execute(QStringLiteral("UPDATE details_facture SET nom_medicament = 'Trois' WHERE facture_id = ?"), {b});
    // The second invoice goes first, while A_1.json still belongs to the other one: it must find
    // its own suffixed file again, neither taking the plain name nor creating a third.
    QCOMPARE(e_facture::export_for_facture_fournisseur(*db, settings, b), pb);
    db->execute(QStringLiteral("UPDATE details_facture SET nom_medicament = 'Quatre' WHERE facture_id = ?"), {a});
    QCOMPARE(e_facture::export_for_facture_fournisseur(*db, settings, a), pa);
    QCOMPARE(read_json(pa)["invoice"]["lines"][0]["designation"].get<std::string>(), std::string("Quatre"));
    QCOMPARE(read_json(pb)["invoice"]["lines"][0]["designation"].get<std::string>(), std::string("Trois"));
    // Hidden files are counted as well, so a leftover dot file from writing would also break the
    // count of two.
    QCOMPARE(QDir(e_facture::export_dir()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

// Covers the three ways a line can lack a registration number: the column does not exist, the
// value is an empty string, or the line has no medicament. All of them must give null in the
// document, not an empty string or an error.
void TestEFacture::registrationNumber()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const qint64 supplier = add_supplier(*db);
    const qint64 med = add_medicament(*db, QStringLiteral("Doliprane 1000 mg cp B/8"));
    const qint64 blank = add_medicament(*db, QStringLiteral("Sérum physiologique"));
    const qint64 id = add_invoice(*db, supplier, QStringLiteral("R-1"), QStringLiteral("BL"),
                                  {{med, QStringLiteral("Doliprane 1000 mg cp B/8"), 4, 1.5},
                                   {blank, QStringLiteral("Sérum physiologique"), 1, 2.0},
                                   {QVariant(), QStringLiteral("Hors catalogue"), 1, 3.0}});

    // Before the distributor import adds the column, every registration number is null.
    ojson doc = read_json(e_facture::export_for_facture_fournisseur(*db, settings, id));
    for (const auto& line : doc["invoice"]["lines"])
        QVERIFY(line["numero_enregistrement"].is_null() && line["code_cnas"].is_null());

    // The column is added to the database that was already used for an export, so the next export
    // has to notice the schema change without a new connection or settings manager.
    db->execute(QStringLiteral("ALTER TABLE medicaments ADD COLUMN numero_enregistrement TEXT"));
    db->execute(QStringLiteral("UPDATE medicaments SET numero_enregistrement = ? WHERE id = ?"),
                {QStringLiteral("DZ 07/12 A 045/123"), med});
    db->execute(QStringLiteral("UPDATE medicaments SET numero_enregistrement = '' WHERE id = ?"), {blank});
    doc = read_json(e_facture::export_for_facture_fournisseur(*db, settings, id));
    // The lines come back in the order they were inserted, which the index checks below rely on.
    const ojson& lines = doc["invoice"]["lines"];
    QCOMPARE(lines.size(), size_t(3));
    QCOMPARE(lines[0]["numero_enregistrement"].get<std::string>(), std::string("DZ 07/12 A 045/123"));
    QVERIFY(lines[1]["numero_enregistrement"].is_null());
    QVERIFY(lines[2]["numero_enregistrement"].is_null());
    QCOMPARE(lines[2]["designation"].get<std::string>(), std::string("Hors catalogue"));
    // 4 × 1.5 + 1 × 2.0 + 1 × 3.0 = 11.0; a line without a medicament counts towards the total
    // like the others.
    QCOMPARE(doc["invoice"]["totals"]["ttc"].get<double>(), 11.0);
}

// Unusable or absent numbers become 0 and do not stop the export, while numeric text such as "7.5"
// is still parsed. Absent text and an absent due date become null.
void TestEFacture::missingNumbersCountAsZero()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const QVariantList lines{QVariantMap{{"designation", "Sans prix"}, {"quantite", "abc"}, {"prix_unitaire", 5}},
                             QVariantMap{{"designation", "Sans taux"}, {"quantite", 2}, {"prix_unitaire", "7.5"}}};
    // The customer is an empty object, nullopt leaves out the due date, and the last argument is
    // the stamp amount that appears as timbre.
    const ojson doc = e_facture::build_payload(*db, settings, QStringLiteral("Z"), QStringLiteral("2026-01-02"),
                                               QStringLiteral("FACTURE"), ojson::object(), lines, std::nullopt, 1.5);
    const ojson& l = doc["invoice"]["lines"];
    // The quantity "abc" counts as 0, so the line is worth 0 although its price is 5.
    QCOMPARE(l[0]["quantite"].get<double>(), 0.0);
    QCOMPARE(l[0]["ht"].get<double>(), 0.0);
    QCOMPARE(l[1]["tva_taux"].get<double>(), 0.0);
    QCOMPARE(l[1]["remise_pct"].get<double>(), 0.0);
    // 2 × 7.5 = 15.0, and with the missing VAT and discount rates taken as 0 nothing is added or
    // removed.
    QCOMPARE(l[1]["ttc"].get<double>(), 15.0);
    QVERIFY(l[1]["code_cnas"].is_null());
    QVERIFY(doc["invoice"]["echeance"].is_null());
    QCOMPARE(doc["invoice"]["totals"]["timbre"].get<double>(), 1.5);
    // The stamp is added on top of the lines: 0 + 15.0 + 1.5 = 16.5.
    QCOMPARE(doc["invoice"]["totals"]["ttc"].get<double>(), 16.5);
}

void TestEFacture::failuresReachTheCaller()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    try {
        // The database is fresh and no invoice has been inserted yet, so id 999 cannot exist.
        e_facture::export_for_facture_fournisseur(*db, settings, 999);
        // Reached only if nothing was thrown. An exception of another type is not caught here and
        // fails the test as well, so the error type is part of what is checked.
        QFAIL("a missing invoice was exported");
    } catch (const e_facture::EFactureError& e) {
        QCOMPARE(e.message(), QStringLiteral("facture_fournisseur 999 not found"));
    }

    // A plain file where the folder should be: the export fails with a message naming the folder.
    QFile blocker(QDir(home.path()).absoluteFilePath(QStringLiteral("data/e_facture")));
    // Opening for writing creates the file, which works only if the data folder exists and
    // e_facture is not already a folder in it. Checking this proves that the obstacle is really in
    // place before the export is tried.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The invoice itself is valid, so the blocked folder is the only reason left for the export to
    // fail.
    const qint64 id = add_invoice(*db, add_supplier(*db), QStringLiteral("F1"), QStringLiteral("Payée"),
                                  {{QVariant(), QStringLiteral("Un"), 1, 1.0}});
    try {
        e_facture::export_for_facture_fournisseur(*db, settings, id);
        QFAIL("export into a blocked folder succeeded");
    } catch (const e_facture::EFactureError& e) {
        QVERIFY2(e.message().contains(QStringLiteral("e_facture")), qPrintable(e.message()));
    }
}

// Generates a main with a QCoreApplication, so the tests run without a display. The moc output is
// included after it because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestEFacture)
#include "test_e_facture.moc"
