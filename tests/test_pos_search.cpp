#include "database/database.h"
#include "services/pos_search.h"
#include "services/product_search.h"
#include "support/fixture.h"

#include <QtTest>

using namespace testsupport;

// The in-memory point-of-sale list against the query that defines it, on a catalogue made to
// catch the differences: accents in both cases, wildcards and quotes inside names, barcodes with
// letters, NULL and empty barcodes, equal names, products out of stock.
class TestPosSearch : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void sameRowsAsTheQuery_data();
    void sameRowsAsTheQuery();
    void likeMatcher_data();
    void likeMatcher();

private:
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
    };
    for (const auto& p : products)
        m_db->execute(
            QStringLiteral("INSERT INTO medicaments (nom, quantite, prix_vente, date_expiration, code_barre) "
                           "VALUES (?, ?, 10, '2030-01-01', ?)"),
            {QString::fromUtf8(p.nom), p.quantite, p.code ? QVariant(QString::fromUtf8(p.code)) : QVariant()});
}

void TestPosSearch::sameRowsAsTheQuery_data()
{
    QTest::addColumn<QString>("text");
    for (const char* t : {"",
                          "   ",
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

void TestPosSearch::sameRowsAsTheQuery()
{
    QFETCH(QString, text);
    const auto st = product_search::pos_statement(text, product_search::Path::Literal);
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

    QTest::newRow("one character for _, not a byte") << "%s_rum%"
                                                     << "sérum" << true;
    QTest::newRow("_ needs a character") << "abc_"
                                         << "abc" << false;
    QTest::newRow("% takes nothing") << "a%b"
                                     << "ab" << true;
    QTest::newRow("backtracking over a partial match") << "%aab%"
                                                       << "aaab" << true;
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
    QCOMPARE(pos_search::like(pattern.toUtf8().constData(), text.toUtf8().constData()), match);
    // SQLite agrees.
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT ? LIKE ?"), {text, pattern}).toBool(), match);
}

QTEST_GUILESS_MAIN(TestPosSearch)
#include "test_pos_search.moc"
