// Claim lists: the exact bytes of both files for a small pharmacy, read back by Python's csv
// module, the sales that are taken or left out, and the refusals that write nothing.
#include "config.h"
#include "database/database.h"
#include "services/chifa_export.h"
#include "support/fixture.h"
#include "support/python_tools.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace testsupport;

namespace {

// The fields of a sale that decide whether and how it is listed. Amounts are passed to add_sale
// separately because most sales here share the same ones.
struct Sale {
    // Stored time in UTC. The lists show and filter by local time one hour later, so 23:30 belongs
    // to the next day.
    QString utc;
    QString type;
    QString statut;
    // Left empty, written {} by the callers, for a sale without a client; the prescription works
    // the same way.
    QVariant client;
    QVariant ordonnance;
};

// By default a total of 1000 is split into 200 paid and 800 on the card. The values are bound in
// the order of the columns, which differs from the order of the struct's fields, so a new column
// must be added at the same place in both lists.
qint64 add_sale(Database& db, const Sale& s, double total = 1000, double paye = 200, double carte = 800)
{
    return db
        .execute(QStringLiteral("INSERT INTO ventes (date_vente, total, montant_paye, mode_paiement, type_vente, "
                                "montant_carte_sante, profit, user_id, client_id, statut, ordonnance_id) "
                                "VALUES (?, ?, ?, 'Espèces', ?, ?, 100, 1, ?, ?, ?)"),
                 {s.utc, total, paye, s.type, carte, s.client, s.statut, s.ordonnance})
        .lastrowid;
}

// The subtotal is computed here, but the sale's own total is left alone. Callers choose lines that
// add up to it: 2 * 250 + 1 * 500 = 1000 for the first sale.
void add_line(Database& db, qint64 vente, qint64 med, int q, double pu)
{
    db.execute(QStringLiteral("INSERT INTO details_vente (vente_id, medicament_id, quantite, prix_unitaire, "
                              "sous_total) VALUES (?, ?, ?, ?, ?)"),
               {vente, med, q, pu, q * pu});
}

qint64 add_med(Database& db, const QString& nom)
{
    return db
        .execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, prix_vente, prix_achat, date_expiration) "
                                "VALUES (?, 10, 100, 50, '2030-01-01')"),
                 {nom})
        .lastrowid;
}

qint64 add_client(Database& db, const QString& nom, const QVariant& tel)
{
    return db.execute(QStringLiteral("INSERT INTO clients (nom, telephone) VALUES (?, ?)"), {nom, tel}).lastrowid;
}

// The period is the local days 2026-03-01 and 2026-03-02 (UTC+1): stored times from
// 2026-02-28 23:00:00 up to, not including, 2026-03-02 23:00:00.
void fill_pharmacy(Database& db)
{
    // The three names exercise the writing of fields: a semicolon needs quotes, inner quotes need
    // doubling, and a leading equals sign gets an apostrophe, as does the leading plus of the
    // phone number.
    const qint64 benali = add_client(db, QStringLiteral("Benali; Karim"), QStringLiteral("+213 550 12 34 56"));
    const qint64 said = add_client(db, QStringLiteral("Saïd \"Doc\" Amrani"), QStringLiteral("0550"));
    const qint64 formula = add_client(db, QStringLiteral("=HYPERLINK(\"http://x\")"), QVariant());
    const qint64 ord = db.execute(QStringLiteral("INSERT INTO ordonnances (client_id, medecin, date_prescription) "
                                                 "VALUES (?, 'Dr Kaci', '2026-02-27')"),
                                  {benali})
                           .lastrowid;
    const qint64 doliprane = add_med(db, QStringLiteral("Doliprane 1 g"));
    const qint64 amox = add_med(db, QStringLiteral("Amoxicilline; 500"));

    // Sales get the ids 1 to 8 in the order they are added, and the expected files name 1, 5 and
    // 6. Inserting another sale before these would change both texts. This one is stored on 28
    // February but is at 00:30 on 1 March locally.
    const qint64 s1 = add_sale(db, {QStringLiteral("2026-02-28 23:30:00"), QStringLiteral("Chiffa"),
                                    QStringLiteral("Validée"), benali, ord});
    add_line(db, s1, doliprane, 2, 250);
    add_line(db, s1, amox, 1, 500);
    const QString V = QStringLiteral("Validée");
    // The next three sales lie inside the period and must still be left out: a counter sale with
    // nothing on the card, then one pending and one cancelled.
    add_sale(db, {QStringLiteral("2026-03-01 09:15:00"), QStringLiteral("Comptoir"), V, {}, {}}, 1000, 1000, 0);
    add_sale(db, {QStringLiteral("2026-03-01 10:00:00"), QStringLiteral("Chiffa"), QStringLiteral("En instance"), {}, {}});
    add_sale(db, {QStringLiteral("2026-03-01 11:00:00"), QStringLiteral("Chiffa"), QStringLiteral("Annulée"), {}, {}});
    const qint64 s5 = add_sale(db, {QStringLiteral("2026-03-01 14:05:00"), QStringLiteral("Mixte"), V, said, {}});
    add_line(db, s5, doliprane, 4, 250);
    // This is the last second of the local 2 March, so it is taken. The next sale, one second
    // later, already falls on 3 March.
    const qint64 s6 = add_sale(db, {QStringLiteral("2026-03-02 22:59:59"), QStringLiteral("Chiffa"), V, formula, {}});
    add_line(db, s6, amox, 2, 500);
    add_sale(db, {QStringLiteral("2026-03-02 23:00:00"), QStringLiteral("Chiffa"), V, {}, {}}); // local 3 March
    add_sale(db, {QStringLiteral("2026-02-28 22:59:59"), QStringLiteral("CASNOS"), V, {}, {}}); // local 28 February
}

// The file begins with a UTF-8 byte order mark, separates fields with semicolons, writes decimals
// with a comma and ends lines with CR LF. The last line adds up three sales, 3 * 1000 and 3 * 800,
// and leaves the cash column empty.
const char* const SUMMARY =
    "\xEF\xBB\xBF"
    "N° Vente;Date;Heure;Patient;Téléphone;N° Ordonnance;Médecin;Type;Mode Paiement;Total (DA);Espèces (DA);"
    "Carte Chifa (DA)\r\n"
    "1;2026-03-01;00:30;\"Benali; Karim\";'+213 550 12 34 56;1;Dr Kaci;Chiffa;Espèces;1000,00;200,00;800,00\r\n"
    "5;2026-03-01;15:05;\"Saïd \"\"Doc\"\" Amrani\";0550;;;Mixte;Espèces;1000,00;200,00;800,00\r\n"
    "6;2026-03-02;23:59;\"'=HYPERLINK(\"\"http://x\"\")\";;;;Chiffa;Espèces;1000,00;200,00;800,00\r\n"
    "\r\n"
    "TOTAL;;;;;;;;;3000,00;;2400,00\r\n";

// A sale has one row per product line, so sale 1 appears twice with its full total and card share
// repeated. Adding up that total column would give 4000; the last line therefore sums the
// subtotals, 500 + 500 + 1000 + 1000 = 3000.
const char* const DETAIL =
    "\xEF\xBB\xBF"
    "N° Vente;Date;Patient;Produit;Qté;P.U. (DA);Sous-total (DA);Total Vente (DA);Part Chifa (DA)\r\n"
    "1;2026-03-01;\"Benali; Karim\";Doliprane 1 g;2;250,00;500,00;1000,00;800,00\r\n"
    "1;2026-03-01;\"Benali; Karim\";\"Amoxicilline; 500\";1;500,00;500,00;1000,00;800,00\r\n"
    "5;2026-03-01;\"Saïd \"\"Doc\"\" Amrani\";Doliprane 1 g;4;250,00;1000,00;1000,00;800,00\r\n"
    "6;2026-03-02;\"'=HYPERLINK(\"\"http://x\"\")\";\"Amoxicilline; 500\";2;500,00;1000,00;1000,00;800,00\r\n"
    "\r\n"
    "TOTAL LIGNES;;;;;;3000,00;;\r\n";

// The file is opened without text mode, so CR LF reaches the comparison unchanged. A file that
// cannot be opened reads as empty.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Python's own reading of the file: a list of records, each a list of fields.
QJsonArray python_records(const QString& path)
{
    // Without a suitable interpreter the result is an empty array, which callers take as the sign
    // to skip this part of the test.
    const QString py = python_with({QStringLiteral("csv"), QStringLiteral("json")});
    if (py.isEmpty())
        return {};
    // The path goes in through standard input, so it needs no quoting inside the script. The
    // utf-8-sig encoding removes the byte order mark, which would otherwise stick to the first
    // column name, and newline='' leaves line endings to the csv module.
    const QByteArray out = run_python_piped(
        py, QStringLiteral("import csv, json, sys\n"
                           "with open(sys.stdin.read(), encoding='utf-8-sig', newline='') as f:\n"
                           "    print(json.dumps(list(csv.reader(f, delimiter=';'))))\n"),
        path.toUtf8());
    return QJsonDocument::fromJson(out).array();
}

// Builds the expected value in the shape Python returns. An empty row becomes an empty array,
// which is what the csv reader gives for a blank line.
QJsonArray records(const QList<QStringList>& rows)
{
    QJsonArray a;
    for (const auto& r : rows)
        a.append(QJsonArray::fromStringList(r));
    return a;
}

} // namespace

class TestChifaExport : public QObject {
    Q_OBJECT
private slots:
    void summary_bytes_and_python_reading();
    void detail_bytes_and_python_reading();
    void period_without_claims_data();
    void period_without_claims();
    void fields_data();
    void fields();
    void default_path();
    void refused_periods_data();
    void refused_periods();
    void unwritable_target_leaves_nothing();
    void failure_midway_keeps_the_previous_file();
    void second_export_replaces_the_first();
    void long_period_in_time_order_with_progress();
    void cancelled_export_writes_nothing();
};

void TestChifaExport::summary_bytes_and_python_reading()
{
    TempHome home;
    auto db = fresh_database(home);
    fill_pharmacy(*db);
    const QString path = home.path() + QStringLiteral("/summary.csv");
    const auto r = chifa_export::export_summary_csv(*db, QStringLiteral("2026-03-01"), QStringLiteral("2026-03-02"), path);
    QCOMPARE(r.rows, 3);
    QCOMPARE(r.total, 3000.0);
    QCOMPARE(r.chifa, 2400.0);
    QCOMPARE(read_all(path), QByteArray(SUMMARY));

    // The bytes have been compared by now, so a skip for want of Python leaves out nothing but the
    // second reading.
    const QJsonArray got = python_records(path);
    if (got.isEmpty())
        QSKIP("no Python interpreter with the csv module");
    // After parsing, the enclosing and doubled quotes are gone, while the apostrophe before + and
    // = remains because it is part of the field's content. The empty row is the blank line before
    // the total.
    const QJsonArray want = records({
        {QStringLiteral("N° Vente"), QStringLiteral("Date"), QStringLiteral("Heure"), QStringLiteral("Patient"),
         QStringLiteral("Téléphone"), QStringLiteral("N° Ordonnance"), QStringLiteral("Médecin"), QStringLiteral("Type"),
         QStringLiteral("Mode Paiement"), QStringLiteral("Total (DA)"), QStringLiteral("Espèces (DA)"),
         QStringLiteral("Carte Chifa (DA)")},
        {QStringLiteral("1"), QStringLiteral("2026-03-01"), QStringLiteral("00:30"), QStringLiteral("Benali; Karim"),
         QStringLiteral("'+213 550 12 34 56"), QStringLiteral("1"), QStringLiteral("Dr Kaci"), QStringLiteral("Chiffa"),
         QStringLiteral("Espèces"), QStringLiteral("1000,00"), QStringLiteral("200,00"), QStringLiteral("800,00")},
        {QStringLiteral("5"), QStringLiteral("2026-03-01"), QStringLiteral("15:05"), QStringLiteral("Saïd \"Doc\" Amrani"),
         QStringLiteral("0550"), QString(), QString(), QStringLiteral("Mixte"), QStringLiteral("Espèces"),
         QStringLiteral("1000,00"), QStringLiteral("200,00"), QStringLiteral("800,00")},
        {QStringLiteral("6"), QStringLiteral("2026-03-02"), QStringLiteral("23:59"),
         QStringLiteral("'=HYPERLINK(\"http://x\")"), QString(), QString(), QString(), QStringLiteral("Chiffa"),
         QStringLiteral("Espèces"), QStringLiteral("1000,00"), QStringLiteral("200,00"), QStringLiteral("800,00")},
        {},
        {QStringLiteral("TOTAL"), QString(), QString(), QString(), QString(), QString(), QString(), QString(), QString(),
         QStringLiteral("3000,00"), QString(), QStringLiteral("2400,00")},
    });
    QCOMPARE(got, want);
}

void TestChifaExport::detail_bytes_and_python_reading()
{
    TempHome home;
    auto db = fresh_database(home);
    fill_pharmacy(*db);
    const QString path = home.path() + QStringLiteral("/detail.csv");
    const auto r = chifa_export::export_detail_csv(*db, QStringLiteral("2026-03-01"), QStringLiteral("2026-03-02"), path);
    // Four rows come from three sales, because the first has two product lines.
    QCOMPARE(r.rows, 4);
    QCOMPARE(r.total_lines, 3000.0);
    QCOMPARE(read_all(path), QByteArray(DETAIL));

    const QJsonArray got = python_records(path);
    if (got.isEmpty())
        QSKIP("no Python interpreter with the csv module");
    // Seven records are the header, four lines, the blank line at index 5 and the total. The loop
    // below checks that the others have nine fields, so a semicolon inside a name has not split
    // its row.
    QCOMPARE(got.size(), 7);
    QCOMPARE(got.at(2).toArray().at(3).toString(), QStringLiteral("Amoxicilline; 500"));
    QCOMPARE(got.at(4).toArray().at(2).toString(), QStringLiteral("'=HYPERLINK(\"http://x\")"));
    QCOMPARE(got.at(5).toArray().size(), 0);
    for (int i = 0; i < got.size(); ++i)
        if (i != 5)
            QCOMPARE(got.at(i).toArray().size(), 9);
}

void TestChifaExport::period_without_claims_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("bytes");
    // A period without claims still gives a complete file: header, blank line and a total written
    // as 0,00 rather than left empty.
    QTest::newRow("summary") << QStringLiteral("summary")
                             << QByteArray("\xEF\xBB\xBF"
                                           "N° Vente;Date;Heure;Patient;Téléphone;N° Ordonnance;Médecin;Type;"
                                           "Mode Paiement;Total (DA);Espèces (DA);Carte Chifa (DA)\r\n\r\n"
                                           "TOTAL;;;;;;;;;0,00;;0,00\r\n");
    QTest::newRow("detail") << QStringLiteral("detail")
                            << QByteArray("\xEF\xBB\xBF"
                                          "N° Vente;Date;Patient;Produit;Qté;P.U. (DA);Sous-total (DA);"
                                          "Total Vente (DA);Part Chifa (DA)\r\n\r\n"
                                          "TOTAL LIGNES;;;;;;0,00;;\r\n");
}

void TestChifaExport::period_without_claims()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, bytes);
    TempHome home;
    auto db = fresh_database(home);
    fill_pharmacy(*db);
    // The local 4 March holds no sale at all.
    const QString path = chifa_export::default_out_path(kind, QStringLiteral("2026-03-04"), QStringLiteral("2026-03-04"));
    // The row count of 0 is a normal result here, not a refusal, and the file must exist
    // afterwards. The local 4 March starts at 23:00 UTC on the 3rd, a day after the latest stored
    // sale.
    if (kind == QLatin1String("summary"))
        QCOMPARE(chifa_export::export_summary_csv(*db, QStringLiteral("2026-03-04"), QStringLiteral("2026-03-04"), path).rows, 0);
    else
        QCOMPARE(chifa_export::export_detail_csv(*db, QStringLiteral("2026-03-04"), QStringLiteral("2026-03-04"), path).rows, 0);
    QCOMPARE(read_all(path), bytes);
}

void TestChifaExport::fields_data()
{
    // The first character alone decides whether an apostrophe is put in front, since a spreadsheet
    // may take such a cell for a formula. Quoting for semicolons is a separate step and does not
    // show in these results.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("written");
    QTest::newRow("plain") << QStringLiteral("Benali") << QStringLiteral("Benali");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("equals") << QStringLiteral("=1+1") << QStringLiteral("'=1+1");
    QTest::newRow("plus") << QStringLiteral("+213") << QStringLiteral("'+213");
    QTest::newRow("minus") << QStringLiteral("-2") << QStringLiteral("'-2");
    QTest::newRow("at") << QStringLiteral("@SUM(A1)") << QStringLiteral("'@SUM(A1)");
    QTest::newRow("tab") << QStringLiteral("\tx") << QStringLiteral("'\tx");
    QTest::newRow("carriage return") << QStringLiteral("\rx") << QStringLiteral("'\rx");
    QTest::newRow("inner equals is harmless") << QStringLiteral("a=b") << QStringLiteral("a=b");
}

void TestChifaExport::fields()
{
    QFETCH(QString, text);
    QFETCH(QString, written);
    QCOMPARE(chifa_export::text_field(text), written);
    // Amounts have two decimals, a comma and no thousands separator. These two checks do not
    // depend on the data row and simply repeat with each one.
    QCOMPARE(chifa_export::amount_field(1234.5), QStringLiteral("1234,50"));
    QCOMPARE(chifa_export::amount_field(0.005), QStringLiteral("0,01"));
}

void TestChifaExport::default_path()
{
    TempHome home;
    const QString dir = QDir(config::data_dir()).filePath(QStringLiteral("exports"));
    // The folder is removed first so that its existence afterwards proves default_out_path created
    // it. The second condition accepts a folder that was never there.
    QVERIFY(QDir(dir).removeRecursively() || !QDir(dir).exists());
    const QString path =
        chifa_export::default_out_path(QStringLiteral("detail"), QStringLiteral("2026-03-01"), QStringLiteral("2026-03-31"));
    QCOMPARE(path, QDir(dir).filePath(QStringLiteral("bordereau_chifa_detail_2026-03-01_au_2026-03-31.csv")));
    QVERIFY(QDir(dir).exists());
    // The kind and both dates become parts of the file name, so a value containing a slash could
    // lead out of the exports folder. An unknown or empty kind and a malformed date raise an
    // AppError instead of giving a path.
    for (const QString& kind : {QStringLiteral("../summary"), QStringLiteral("")})
        QVERIFY_THROWS_EXCEPTION(AppError, chifa_export::default_out_path(kind, QStringLiteral("2026-03-01"),
                                                                          QStringLiteral("2026-03-31")));
    QVERIFY_THROWS_EXCEPTION(AppError, chifa_export::default_out_path(QStringLiteral("summary"),
                                                                      QStringLiteral("2026-03-01/../x"),
                                                                      QStringLiteral("2026-03-31")));
}

void TestChifaExport::refused_periods_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("message");
    QTest::newRow("end before start") << QStringLiteral("2026-03-02") << QStringLiteral("2026-03-01")
                                      << QStringLiteral("La date de début doit être antérieure à la date de fin.");
    QTest::newRow("twenty years") << QStringLiteral("2006-01-01") << QStringLiteral("2025-12-31")
                                  << QStringLiteral("La période ne peut pas dépasser 5 ans : choisissez des dates "
                                                    "plus proches.");
    // The text has the right format but names a day that does not exist, so checking the pattern
    // alone would not be enough.
    QTest::newRow("not a date") << QStringLiteral("2026-02-30") << QStringLiteral("2026-03-01")
                                << QStringLiteral("Date invalide : « 2026-02-30 » (format attendu AAAA-MM-JJ).");
}

void TestChifaExport::refused_periods()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, message);
    TempHome home;
    auto db = fresh_database(home);
    fill_pharmacy(*db);
    const QString path = home.path() + QStringLiteral("/out.csv");
    try {
        chifa_export::export_summary_csv(*db, from, to, path);
        QFAIL("the period was accepted");
    } catch (const AppError& e) {
        // The exact message is compared because it is what tells the three refusals apart; the
        // exception type is the same for them.
        QCOMPARE(e.message(), message);
    }
    QVERIFY(!QFile::exists(path));
}

void TestChifaExport::unwritable_target_leaves_nothing()
{
    TempHome home;
    auto db = fresh_database(home);
    fill_pharmacy(*db);
    const QString dir = home.path() + QStringLiteral("/out");
    QVERIFY(QDir().mkpath(dir + QStringLiteral("/taken.csv"))); // a folder holds the file's name
    // A plain file stands where the second target needs a folder, so the path below it can be
    // neither opened nor created. The first target fails for a different reason, a folder already
    // bearing the file's name.
    QFile blocker(dir + QStringLiteral("/not-a-folder"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QStringList targets{dir + QStringLiteral("/taken.csv"), dir + QStringLiteral("/not-a-folder/x.csv")};
    for (const QString& target : targets) {
        try {
            chifa_export::export_detail_csv(*db, QStringLiteral("2026-03-01"), QStringLiteral("2026-03-02"), target);
            QFAIL("the export reported success");
        } catch (const AppError& e) {
            // The beginning of the message is compared, leaving room for a different ending in the
            // two cases.
            QVERIFY2(e.message().startsWith(QStringLiteral("Impossible d'enregistrer le fichier d'export")),
                     qPrintable(e.message()));
        }
    }
    // Nothing beside them: no temporary file left behind.
    QCOMPARE(QDir(dir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
             (QStringList{QStringLiteral("not-a-folder"), QStringLiteral("taken.csv")}));
    // The folder that blocked the first target must still be empty, so nothing was written inside
    // it either. Hidden entries are listed too, in case a temporary file has a name starting with
    // a dot.
    QCOMPARE(QDir(dir + QStringLiteral("/taken.csv")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
             QStringList());
}

void TestChifaExport::failure_midway_keeps_the_previous_file()
{
    TempHome home;
    auto db = fresh_database(home);
    fill_pharmacy(*db);
    const QString path = home.path() + QStringLiteral("/kept.csv");
    // This first export leaves a good file at the path, which the failing one must not damage.
    chifa_export::export_summary_csv(*db, QStringLiteral("2026-03-01"), QStringLiteral("2026-03-02"), path);
    // February is read, then the database fails under March: the list of the 2nd is still whole.
    bool broken = false;
    try {
        // The period has 89 days and is read in pieces of 31, so the first progress call comes
        // once 1 February to 3 March is done. By then the claims of 1 and 2 March have been read,
        // and the failure strikes with part of the new list already gathered.
        chifa_export::export_summary_csv(*db, QStringLiteral("2026-02-01"), QStringLiteral("2026-04-30"), path,
                                         [&](int, int) {
                                             // Renaming the table makes the next piece's query
                                             // fail. The flag keeps this to a single time, as a
                                             // second rename would fail by itself, and shows
                                             // afterwards that the callback was reached.
                                             if (!broken)
                                                 db->execute(QStringLiteral("ALTER TABLE ordonnances RENAME TO gone"));
                                             broken = true;
                                             // Returning true asks the export to continue, so the
                                             // failure comes from the database and not from a
                                             // cancellation.
                                             return true;
                                         });
        QFAIL("the export reported success");
    } catch (const DbError&) {
    }
    QVERIFY(broken);
    // The old bytes are intact, so the new list takes the file's place only once it is complete.
    QCOMPARE(read_all(path), QByteArray(SUMMARY));
    QCOMPARE(QDir(home.path()).entryList({QStringLiteral("kept*")}, QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("kept.csv")});
}

void TestChifaExport::second_export_replaces_the_first()
{
    TempHome home;
    auto db = fresh_database(home);
    fill_pharmacy(*db);
    const QString path = home.path() + QStringLiteral("/again.csv");
    // The first export covers a day without claims and gives a short file. If the second were
    // appended to it, or refused because the file exists, the comparison below would fail.
    chifa_export::export_summary_csv(*db, QStringLiteral("2026-03-04"), QStringLiteral("2026-03-04"), path);
    chifa_export::export_summary_csv(*db, QStringLiteral("2026-03-01"), QStringLiteral("2026-03-02"), path);
    QCOMPARE(read_all(path), QByteArray(SUMMARY));
    QCOMPARE(QDir(home.path()).entryList({QStringLiteral("again*")}, QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("again.csv")});
}

void TestChifaExport::long_period_in_time_order_with_progress()
{
    TempHome home;
    auto db = fresh_database(home);
    // 2026-01-01 … 2026-04-10 is 100 local days, read in pieces of 31: a sale at local 23:30 and one at
    // local 00:30 the next day (stored the evening before) on each side of every piece's edge.
    // Stored newest first, so the file's order cannot come from the row ids.
    const QStringList times{QStringLiteral("2025-12-31 23:30:00"), QStringLiteral("2026-01-31 22:30:00"),
                            QStringLiteral("2026-01-31 23:30:00"), QStringLiteral("2026-03-03 22:30:00"),
                            QStringLiteral("2026-03-03 23:30:00"), QStringLiteral("2026-04-03 22:30:00"),
                            QStringLiteral("2026-04-03 23:30:00"), QStringLiteral("2026-04-10 22:30:00")};
    QStringList expected_ids;
    // Walking the times backwards gives the latest sale id 1 and the earliest id 8. Prepending
    // each id puts them back in time order, so the file is expected to list 8 down to 1.
    for (auto it = times.crbegin(); it != times.crend(); ++it)
        expected_ids.prepend(QString::number(
            add_sale(*db, {*it, QStringLiteral("Chiffa"), QStringLiteral("Validée"), {}, {}})));
    // Outside: local 31 December and local 11 April.
    add_sale(*db, {QStringLiteral("2025-12-31 22:59:59"), QStringLiteral("Chiffa"), QStringLiteral("Validée"), {}, {}});
    // This sale and the one before it miss the period by a single second at the end and at the
    // start, and must not appear among the eight rows.
    add_sale(*db, {QStringLiteral("2026-04-10 23:00:00"), QStringLiteral("Chiffa"), QStringLiteral("Validée"), {}, {}});

    QList<QPair<int, int>> calls;
    const QString path = home.path() + QStringLiteral("/long.csv");
    const auto r = chifa_export::export_summary_csv(*db, QStringLiteral("2026-01-01"), QStringLiteral("2026-04-10"), path,
                                                    [&](int done, int total) {
                                                        calls.append({done, total});
                                                        return true;
                                                    });
    QCOMPARE(r.rows, 8);
    QCOMPARE(r.total, 8000.0);
    // Progress counts finished days out of the whole period. The pieces end on 31 January, 3
    // March, 3 April and 10 April; the last has 7 days, so the count stops at 100 and does not run
    // on to 124.
    QCOMPARE(calls, (QList<QPair<int, int>>{{31, 100}, {62, 100}, {93, 100}, {100, 100}}));
    const QList<QByteArray> lines = read_all(path).split('\n');
    QStringList ids;
    for (int i = 1; i <= 8; ++i)
        ids.append(QString::fromUtf8(lines.at(i).split(';').first()));
    QCOMPARE(ids, expected_ids);
}

void TestChifaExport::cancelled_export_writes_nothing()
{
    TempHome home;
    auto db = fresh_database(home);
    fill_pharmacy(*db);
    const QString path = home.path() + QStringLiteral("/cancelled.csv");
    try {
        // The callback refuses at its first call. The period is 90 days, more than one piece, so
        // the export is stopped partway through.
        chifa_export::export_detail_csv(*db, QStringLiteral("2026-01-01"), QStringLiteral("2026-03-31"), path,
                                        [](int, int) { return false; });
        QFAIL("the cancelled export reported success");
    } catch (const AppError& e) {
        QCOMPARE(e.message(), QStringLiteral("Export annulé."));
    }
    // Neither the target nor a temporary file whose name starts the same way may remain, hidden
    // ones included.
    QCOMPARE(QDir(home.path()).entryList({QStringLiteral("cancelled*")}, QDir::Files | QDir::Hidden), QStringList());
}

QTEST_MAIN(TestChifaExport)
#include "test_chifa_export.moc"
