/*
 * Checks that the in-memory product list gives what the database would. One group runs each search
 * text through both the SQL statement and a freshly loaded index and compares ids in order, while
 * the pattern matcher is held against SQLite's own LIKE. Another loads an index, records a sale,
 * updates the index for the touched products and expects it to equal a fresh load. The last fixes
 * today's date to see which lots still count as stock. The search and matcher tests share one
 * database that they only read; tests that write build their own.
 */
#include "core/dates.h"
#include "database/database.h"
#include "services/pos_search.h"
#include "core/settings.h"
#include "services/product_search.h"
#include "services/sales.h"
#include "support/fixture.h"
#include "support/pos_fixture.h"

#include <QtTest>

using namespace testsupport;

// The in-memory point-of-sale list against the query that defines it, on a catalogue made to
// catch the differences: accents in both cases, wildcards and quotes inside names, barcodes with
// letters, NULL and empty barcodes, equal names, products out of stock.
class TestPosSearch : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this once before the other slots, and each _data slot fills the table whose
    // rows are then fed one by one to the slot of the same name.
    void initTestCase();
    void sameRowsAsTheQuery_data();
    void sameRowsAsTheQuery();
    void likeMatcher_data();
    void likeMatcher();
    void updateAfterSaleMatchesLoad_data();
    void updateAfterSaleMatchesLoad();
    void expiredStockIsNotListed();

private:
    // Declared before m_db because members are destroyed in reverse order: the database object
    // goes first, while its home still exists.
    TempHome m_home;
    std::unique_ptr<Database> m_db;
};

void TestPosSearch::initTestCase()
{
    m_db = fresh_database(m_home);
    struct P {
        const char* nom;
        int quantite;
        const char* code; // nullptr = NULL
    };
    const P products[] = {
        {"Paracétamol 500 mg", 10, "6130000000011"},
        {"PARACÉTAMOL 1 g", 5, "6130000000028"},
        {"paracetamol sirop", 3, ""},
        {"Éfferalgan 500", 4, nullptr},
        {"éfferalgan vitamine C", 2, "ABC-500"},
        {"Amoxicilline 1 g sachets B/12", 7, "6130000000035"},
        {"Amoxicilline 1 g sachets B/12", 6, "6130000000042"},
        {"Crème 50% urée", 9, "X_Y%Z"},
        {"Sérum l'eau", 8, "abc_500"},
        {"Zinc 15 mg", 0, "6130000000059"},
        {"Œstrogel", 1, "oe-1"},
        {"aspirine", 12, "A5P"},
        {"Aspirine Protect 100", 11, "a5p-100"},
        {"ß-Carotène", 2, nullptr},
        {"💊 Vitamine C", 3, nullptr},
        {"ENALAPRIL 5 mg", 4, "613E"},
        {"Énalapril 20 mg", 6, nullptr},
        {"e\u0301nalapril décomposé", 2, nullptr},
    };
    // A nullptr code becomes an invalid QVariant, bound as NULL, while "" stays an empty string,
    // so the catalogue holds both kinds of missing barcode.
    for (const auto& p : products)
        m_db->execute(
            QStringLiteral("INSERT INTO medicaments (nom, quantite, prix_vente, date_expiration, code_barre) "
                           "VALUES (?, ?, 10, '2030-01-01', ?)"),
            {QString::fromUtf8(p.nom), p.quantite, p.code ? QVariant(QString::fromUtf8(p.code)) : QVariant()});
}

// No row states an expected result: the SQL statement supplies it, so a text can be added here
// without working out its matches. The empty text gets a readable row name in its place.
void TestPosSearch::sameRowsAsTheQuery_data()
{
    QTest::addColumn<QString>("text");
    for (const char* t : {"",
                          "   ",
                          "enalapril",
                          "ÉNALAPRIL",
                          "énal",
                          "ss-car",
                          "oestro",
                          "💊",
                          "💊 v",
                          "_ vit",
                          "__vit",
                          "\u0301",
                          "paracetamol",
                          "a",
                          "A",
                          "par",
                          "PAR",
                          "paracé",
                          "PARACÉ",
                          "é",
                          "É",
                          "éf",
                          "ÉF",
                          "œ",
                          "Œ",
                          "ß",
                          "%",
                          "%%",
                          "_",
                          "__",
                          "50%",
                          "50\\%",
                          "x_y",
                          "x%z",
                          "a_p",
                          "a%p",
                          "l'eau",
                          "'",
                          "\"",
                          " amox ",
                          "b/12",
                          "6130",
                          "0000000",
                          "abc",
                          "ABC",
                          "-",
                          "1 g",
                          "c",
                          "zinc",
                          "e%u",
                          "_é",
                          "é_",
                          "s_r",
                          "'; DROP TABLE medicaments; --",
                          "aucun"})
        QTest::newRow(t[0] ? t : "(empty)") << QString::fromUtf8(t);
}

// The two id lists are compared in order, so a wrong sort fails as surely as a wrong match. The
// two Amoxicilline products with the same name also check that ties fall the same way.
void TestPosSearch::sameRowsAsTheQuery()
{
    QFETCH(QString, text);
    // SQLite functions belong to one connection, so this has to run on the connection that
    // executes the statement below, and before it.
    product_search::install_fold_function(m_db->conn());
    const auto st = product_search::pos_statement(text);
    QList<qint64> expected;
    for (const Row& r : m_db->fetchall(st.sql, st.params))
        expected << r.value(0).toLongLong();
    const auto index = pos_search::Index::load(*m_db);
    QList<qint64> got;
    for (const auto& e : index.filter(text))
        got << e.id;
    QCOMPARE(got, expected);
}

void TestPosSearch::likeMatcher_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("match");

    // In UTF-8 "é" takes two bytes, so a matcher that let _ consume a single byte would fail to
    // reach "rum".
    QTest::newRow("one character for _, not a byte") << "%s_rum%"
                                                     << "sérum" << true;
    QTest::newRow("_ needs a character") << "abc_"
                                         << "abc" << false;
    QTest::newRow("% takes nothing") << "a%b"
                                     << "ab" << true;
    // Starting at the first a, "aa" fits but the next character is a, not b; the matcher must go
    // back and retry from the second a, where "aab" fits.
    QTest::newRow("backtracking over a partial match") << "%aab%"
                                                       << "aaab" << true;
    // "ab" is found at the start, but the pattern has no closing %, so the c left over makes it
    // fail.
    QTest::newRow("anchored end") << "%ab"
                                  << "abc" << false;
    QTest::newRow("only percents") << "%%%"
                                   << "" << true;
}

void TestPosSearch::likeMatcher()
{
    QFETCH(QString, pattern);
    QFETCH(QString, text);
    QFETCH(bool, match);
    // The matcher takes the pattern first and the text second; the SQL check binds them the other
    // way round, as in text LIKE pattern.
    QCOMPARE(pos_search::like(pattern.toUtf8().constData(), text.toUtf8().constData()), match);
    // SQLite agrees.
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT ? LIKE ?"), {text, pattern}).toBool(), match);
}

namespace {

using Entries = QList<std::tuple<qint64, QString, int, double>>;

// Reduces entries to id, name, stock and price so that QCOMPARE can compare them. Barcodes are not
// in the tuple; a difference there has to show in the comparison of whole indexes or in the
// searches.
Entries entries_of_list(const QVector<sales::ProductEntry>& list)
{
    Entries out;
    for (const auto& e : list)
        out.append({e.id, e.nom, e.quantite, e.prix_vente});
    return out;
}

Entries entries_of(const pos_search::Index& ix) { return entries_of_list(ix.all()); }

} // namespace

// Each row must change something the list shows, or the test rejects it. An edit may hold several
// statements separated by "; ", so that sequence must not occur inside a string literal.
void TestPosSearch::updateAfterSaleMatchesLoad_data()
{
    // "key=n" sells n units of the product; n = 0 only re-reads it (touched by the edit).
    QTest::addColumn<QStringList>("sold");
    QTest::addColumn<QString>("edit"); // run after the sale, before the update
    QTest::newRow("stock lowered") << QStringList{"doli=3"} << QString();
    QTest::newRow("stock to zero") << QStringList{"doli=10"} << QString();
    // The first Amoxicilline goes from 4 to 0 and the second from 6 to 5, so the update must tell
    // them apart by id, not by name.
    QTest::newRow("equal names: first emptied, second lowered") << QStringList{"amox1=4", "amox2=1"} << QString();
    QTest::newRow("last entry to zero") << QStringList{"aspi=8"} << QString();
    // The edit picks the product by barcode because its name is shared. The new name moves it from
    // the A's to the Z's, so its place in the list changes along with its fields.
    QTest::newRow("lowered, renamed, new price and barcode")
        << QStringList{"amox1=1"}
        << QStringLiteral("UPDATE medicaments SET nom = 'Zyrtec', prix_vente = 77, code_barre = 'ZZ-9' "
                          "WHERE code_barre = '6130000000011'");
    QTest::newRow("barcode cleared") << QStringList{"effer=1"}
                                     << QStringLiteral("UPDATE medicaments SET code_barre = NULL WHERE code_barre = 'ABC-1'");
    // Zinc starts at 0 and is not sold; "zinc=0" only marks it as touched, so the update has to
    // bring in a product that had no stock when the index was loaded.
    QTest::newRow("back in stock") << QStringList{"doli=2", "zinc=0"}
                                   << QStringLiteral("UPDATE medicaments SET quantite = 3 WHERE nom = 'Zinc 15 mg'");
    // Of 10 units 2 are sold, and the added lot marks 5 of the remaining 8 as expired, leaving 3
    // to list.
    QTest::newRow("part of the stock found expired")
        << QStringList{"doli=2"}
        << QStringLiteral("INSERT INTO lots (medicament_id, quantite, date_expiration) SELECT id, 5, '2000-01-01' "
                          "FROM medicaments WHERE nom = 'Doliprane 500'");
    // The first Amoxicilline is touched but not sold, so its stock stays at 4; an expired lot of 4
    // uses all of it up.
    QTest::newRow("whole stock found expired")
        << QStringList{"doli=1", "amox1=0"}
        << QStringLiteral("INSERT INTO lots (medicament_id, quantite, date_expiration) SELECT id, 4, '2000-01-01' "
                          "FROM medicaments WHERE code_barre = '6130000000011'");
    // The lots go before the product so that none still refers to it when it is deleted. The
    // update then receives an id that no longer has a row.
    QTest::newRow("deleted") << QStringList{"doli=1", "effer=0"}
                             << QStringLiteral("DELETE FROM lots WHERE medicament_id IN (SELECT id FROM medicaments "
                                               "WHERE code_barre = 'ABC-1'); DELETE FROM medicaments WHERE code_barre = "
                                               "'ABC-1'");
}

// The order matters: load the index, sell, apply the edit, load a fresh index, and only then
// update the old one with the touched ids.
void TestPosSearch::updateAfterSaleMatchesLoad()
{
    QFETCH(QStringList, sold);
    QFETCH(QString, edit);

    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    // Braced initialisers are evaluated left to right, so the products are inserted in the order
    // written, with another product between the two of equal name.
    const QMap<QString, qint64> ids = {
        {"amox1", add_product(*db, QStringLiteral("Amoxicilline 1 g"), 30, 10, 4, QStringLiteral("6130000000011"))},
        {"doli", add_product(*db, QStringLiteral("Doliprane 500"), 12.5, 5, 10, QString())},
        {"amox2", add_product(*db, QStringLiteral("Amoxicilline 1 g"), 31, 10, 6, QStringLiteral("6130000000028"))},
        {"effer", add_product(*db, QString::fromUtf8("Éfferalgan"), 20, 8, 5, QStringLiteral("ABC-1"))},
        {"zinc", add_product(*db, QStringLiteral("Zinc 15 mg"), 15, 6, 0, QStringLiteral("Z-15"))},
        {"aspi", add_product(*db, QStringLiteral("aspirine"), 9, 3, 8, QStringLiteral("A5P"))},
    };
    auto index = pos_search::Index::load(*db);

    sales::SaleInput in;
    in.user_id = 1;
    // Far more than any sale here costs: at the listed prices the dearest row is 4 x 30 + 1 x 31 =
    // 151.
    in.montant_paye = 1e6;
    QList<qint64> touched;
    for (const QString& s : sold) {
        // A key missing from the map yields 0, so the check below catches a mistyped key in a data
        // row.
        const qint64 id = ids.value(s.section('=', 0, 0));
        QVERIFY(id > 0);
        touched << id;
        if (const int n = s.section('=', 1).toInt(); n > 0)
            in.lines.append(line_for(*db, id, n));
    }
    sales::record_sale(*db, settings, in);
    if (!edit.isEmpty())
        for (const QString& sql : edit.split(QStringLiteral("; ")))
            db->execute(sql);

    const auto fresh = pos_search::Index::load(*db);
    // Without this guard, a row with no visible effect would pass even if update() did nothing.
    QVERIFY2(!(index == fresh), "the row changes nothing the list shows");
    index.update(*db, touched);
    QCOMPARE(entries_of(index), entries_of(fresh));
    // Reached only when id, name, stock and price already agree, so a failure here points to what
    // the tuples leave out.
    QVERIFY2(index == fresh, "search keys differ from a fresh load");
    // The keys are searched as a fresh load's are.
    for (const char* text : {"amox", "6130", "abc", "zz-9", "z-15", "a5p", "1 g", "é"})
        QCOMPARE(entries_of_list(index.filter(QString::fromUtf8(text))), entries_of_list(fresh.filter(QString::fromUtf8(text))));

    // A second sale on the updated index: keys appended by the first update are still right.
    if (const auto doli = sales::read_product(*db, ids.value("doli")); doli && doli->entry.quantite > 1) {
        // Skipped for the row that sold all 10 units, since nothing is left to sell.
        sales::SaleInput again;
        again.user_id = 1;
        again.montant_paye = 1e6;
        again.lines.append(line_for(*db, ids.value("doli"), 1));
        sales::record_sale(*db, settings, again);
        index.update(*db, {ids.value("doli")});
        QVERIFY(index == pos_search::Index::load(*db));
    }
}

// Only stock from lots not yet expired is listed: Augmentin has 6 units with 4 expired the day
// before, so 2 remain, while Bactrim's 3 are all expired and it drops out.
void TestPosSearch::expiredStockIsNotListed()
{
    dates::set_local_today_override(QDate(2026, 3, 14));
    TempHome home;
    auto db = fresh_database(home);
    const auto add = [&](const char* nom, int count, int in_lot, const char* expiry) {
        const qint64 id = add_product(*db, QString::fromUtf8(nom), 10, 5, count, QString());
        db->execute(QStringLiteral("INSERT INTO lots (medicament_id, quantite, date_expiration) VALUES (?, ?, ?)"),
                    {id, in_lot, QString::fromUtf8(expiry)});
        return id;
    };
    const qint64 a = add("Augmentin", 6, 4, "2026-03-13");
    add("Bactrim", 3, 3, "2025-12-31");
    // An empty expiry date does not count as expired, so all 5 units stay listed.
    const qint64 c = add("Clamoxyl", 5, 5, "");
    // A lot expiring on the current day still counts; it is out only from the next day.
    const qint64 d = add("Daflon", 2, 2, "2026-03-14");
    const auto index = pos_search::Index::load(*db);
    // Reset before the comparison because QCOMPARE returns from the function on failure, which
    // would leave the fixed day in force for whatever runs next.
    dates::set_local_today_override(QDate());

    const Entries expected = {{a, QStringLiteral("Augmentin"), 2, 10.0},
                              {c, QStringLiteral("Clamoxyl"), 5, 10.0},
                              {d, QStringLiteral("Daflon"), 2, 10.0}};
    QCOMPARE(entries_of(index), expected);
}

QTEST_GUILESS_MAIN(TestPosSearch)
#include "test_pos_search.moc"
