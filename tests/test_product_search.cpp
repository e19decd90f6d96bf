#include "database/schema.h"
#include "services/product_search.h"
#include "support/fixture.h"

#include <QtTest>
#include <thread>

using namespace testsupport;
namespace ps = product_search;

namespace {

struct Product {
    const char* nom;
    int quantite;
    const char* categorie;
    const char* code_barre; // nullptr = NULL
    int expires_in_days;
    bool with_supplier;
};

// Names and codes chosen to exercise case folding (ASCII and not), accents, wildcards typed as text,
// quotes, digits, duplicate names and barcodes, and the stock/expiry edges.
const Product CATALOGUE[] = {
    {"Amoxicilline 1 g sachets B/12", 40, "Médicament", "6130000000017", 200, true},
    {"AMOXICILLINE 500 mg gélules", 9, "Médicament", "6130000000024", 30, false},
    {"amoxicilline sirop 250mg/5ml", 0, "Médicament", "6130000000031", 0, true},
    {"Éphédrine 30 mg", 10, "Médicament", "6130000000048", -1, false},
    {"éphédrine collyre", 11, "Médicament", nullptr, 31, true},
    {"Ibuprofène 400 mg", 1, "Médicament", "", 400, false},
    {"IBUPROFÈNE 200", 100, "Médicament", "3400930000001", 5, true},
    {"Crème 100% naturelle", 3, "Cosmétique", "AB-12_34%", 60, false},
    {"Gel_douche 2en1", 0, "Parapharmacie", "761234567890", 90, true},
    {"Sirop l'enfant", 25, "Parapharmacie", "3400930000002", 120, false},
    {"Baume \"du tigre\"", 7, "Autre", "O'Neil-1", 15, true},
    {"Doliprane 1000 mg", 0, "Médicament", "6130000000055", 700, false},
    {"Doliprane 1000 mg", 12, "Médicament", "6130000000055", 700, true},
    {"Vitamine C 1000 mg", 50, "Complément alimentaire", "6130000000062", 365, false},
    {"Ω-3 capsules", 8, "Complément alimentaire", "6130000000079", 10, true},
    {"Œstrogel gel", 2, "Médicament", "6130000000086", 45, false},
    {"Tensiomètre bras", 4, "Matériel médical", "4006000000001", 1000, true},
    {"Paracétamol 500 mg", 60, "Médicament", "6130000000093", 180, false},
    {"PARACÉTAMOL enfant", 0, "Médicament", "6130000000109", 180, true},
    {"Compresses stériles 10x10", 200, "Matériel médical", "4006000000002", 2000, false},
    {"zinc", 5, "Autre", "MDX", 20, false},
};

const QDate TODAY(2026, 3, 14);

void fill_catalogue(Database& db)
{
    const auto sup = db.execute(QStringLiteral("INSERT INTO fournisseurs (nom, telephone) VALUES (?, ?)"),
                                {QStringLiteral("Biopharm"), QStringLiteral("021 55 66 77")});
    for (const Product& p : CATALOGUE) {
        db.execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, prix_vente, prix_achat, date_expiration, "
                                  "categorie, code_barre, fournisseur_id) "
                                  "VALUES (?, ?, 100, 60, ?, ?, ?, ?)"),
                   {QString::fromUtf8(p.nom), p.quantite, TODAY.addDays(p.expires_in_days),
                    QString::fromUtf8(p.categorie),
                    p.code_barre ? QVariant(QString::fromUtf8(p.code_barre)) : QVariant(),
                    p.with_supplier ? QVariant(sup.lastrowid) : QVariant()});
    }
}

QList<qlonglong> ids(const Rows& rows)
{
    QList<qlonglong> out;
    for (const Row& r : rows)
        out << r.value(QStringLiteral("id")).toLongLong();
    return out;
}

Rows run(Database& db, const ps::Statement& st)
{
    return db.fetchall(st.sql, st.params);
}

QList<ps::CatalogueQuery> every_filter(const QString& text)
{
    QList<ps::CatalogueQuery> out;
    for (auto f : {ps::StockFilter::All, ps::StockFilter::LowStock, ps::StockFilter::OutOfStock,
                   ps::StockFilter::ExpiringSoon, ps::StockFilter::Category}) {
        ps::CatalogueQuery q;
        q.text = text;
        q.filter = f;
        q.category = QStringLiteral("Médicament");
        q.today = TODAY;
        out << q;
    }
    return out;
}

QString plan_of(Database& db, const ps::Statement& st)
{
    QStringList lines;
    for (const Row& r : db.fetchall(QStringLiteral("EXPLAIN QUERY PLAN ") + st.sql, st.params))
        lines << r.value(QStringLiteral("detail")).toString();
    return lines.join(QLatin1Char('\n'));
}

} // namespace

class TestProductSearch : public QObject {
    Q_OBJECT
private slots:
    void fastSearchEqualsLiteralQuery_data();
    void fastSearchEqualsLiteralQuery();
    void literalSemanticsOnKnownCases_data();
    void literalSemanticsOnKnownCases();
    void indexFollowsEveryKindOfWrite();
    void cachedShortListsFollowWrites();
    void indexIsNotChangeCaptured();
    void plansAvoidNameIndexWalk();
    void barcodeScan_data();
    void barcodeScan();
};

void TestProductSearch::fastSearchEqualsLiteralQuery_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("catalogue_uses_index");

    const struct {
        const char* tag;
        const char* text;
        bool indexed;
    } rows[] = {
        {"lower ascii", "amox", true},
        {"upper ascii", "AMOX", true},
        {"whole word", "Amoxicilline", true},
        {"accent lower", "éph", true},
        {"accent upper", "ÉPH", true},
        {"accent mixed", "ibuprofène", true},
        {"accent upper word", "IBUPROFÈNE", true},
        {"non-latin", "ω-3", true},
        {"ligature", "Œst", true},
        {"ligature lower", "œst", true},
        {"percent typed", "100%", true},
        {"only percent", "%", false},
        {"many percents", "%%%", false},
        {"underscore only", "___", false},
        {"underscore wildcard", "am_x", false},
        {"underscore long parts", "amo_icil", true},
        {"percent wildcard", "sir%5ml", true},
        {"underscore in name", "gel_d", true},
        {"apostrophe", "l'enf", true},
        {"double quote", "\"du", true},
        {"double quote end", "tigre\"", true},
        {"barcode prefix", "613", true},
        {"barcode fragment", "0000017", true},
        {"barcode with wildcard chars", "12_34%", false},
        {"category fragment", "para", true},
        {"category accent", "médic", true},
        {"category accent upper", "MÉDIC", true},
        {"one char", "a", false},
        {"two chars", "am", false},
        {"empty", "", false},
        {"blanks around", "   amox  ", true},
        {"no match", "zzz", true},
        {"with space", "1000 mg", true},
        {"sql fragment", "e'; DROP TABLE medicaments; --", true},
        {"backslash", "\\%", false},
        {"digits", "1000", true},
        {"short word exact", "zin", true},
    };
    for (const auto& r : rows)
        QTest::newRow(r.tag) << QString::fromUtf8(r.text) << r.indexed;
}

void TestProductSearch::fastSearchEqualsLiteralQuery()
{
    QFETCH(QString, text);
    QFETCH(bool, catalogue_uses_index);
    TempHome home;
    auto db = fresh_database(home);
    fill_catalogue(*db);
    QVERIFY(ps::index_available(*db));

    for (const ps::CatalogueQuery& q : every_filter(text)) {
        QCOMPARE(ps::catalogue_statement(q, ps::Path::Fast).uses_index, catalogue_uses_index);
        const Rows literal = run(*db, ps::catalogue_statement(q, ps::Path::Literal));
        const Rows fast = ps::catalogue(*db, q);
        QCOMPARE(ids(fast), ids(literal));
        for (qsizetype i = 0; i < fast.size(); ++i)
            QCOMPARE(fast[i].toMap(), literal[i].toMap());
    }
    const Rows pos_literal = run(*db, ps::pos_statement(text, ps::Path::Literal));
    QCOMPARE(ids(ps::pos_products(*db, text)), ids(pos_literal));
    // The table was not dropped by the SQL-looking text.
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM medicaments")).toInt(), int(std::size(CATALOGUE)));
}

void TestProductSearch::literalSemanticsOnKnownCases_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("catalogue_names");
    QTest::addColumn<QStringList>("pos_names");

    auto names = [](std::initializer_list<const char*> l) {
        QStringList out;
        for (const char* s : l)
            out << QString::fromUtf8(s);
        return out;
    };
    // LIKE folds ASCII letters only: "ÉPH" finds only the upper-case É, and lower-casing the POS
    // text turns it into "éph", which finds only the lower-case é.
    QTest::newRow("accent case") << QStringLiteral("ÉPH") << names({"Éphédrine 30 mg"}) << names({"éphédrine collyre"});
    QTest::newRow("ascii case") << QStringLiteral("AMOXICILLINE 5") << names({"AMOXICILLINE 500 mg gélules"})
                                << names({"AMOXICILLINE 500 mg gélules"});
    QTest::newRow("percent is a wildcard")
        << QStringLiteral("100%")
        << names({"Crème 100% naturelle", "Doliprane 1000 mg", "Doliprane 1000 mg", "Vitamine C 1000 mg"})
        << names({"Crème 100% naturelle", "Doliprane 1000 mg", "Vitamine C 1000 mg"});
    QTest::newRow("underscore is one character") << QStringLiteral("gel_d") << names({"Gel_douche 2en1"}) << names({});
    QTest::newRow("barcode fragment") << QStringLiteral("0000017") << names({"Amoxicilline 1 g sachets B/12"})
                                      << names({"Amoxicilline 1 g sachets B/12"});
    QTest::newRow("category") << QStringLiteral("para")
                              << names(
                                     {"Gel_douche 2en1", "PARACÉTAMOL enfant", "Paracétamol 500 mg", "Sirop l'enfant"})
                              << names({"Paracétamol 500 mg"});
}

void TestProductSearch::literalSemanticsOnKnownCases()
{
    QFETCH(QString, text);
    QFETCH(QStringList, catalogue_names);
    QFETCH(QStringList, pos_names);
    TempHome home;
    auto db = fresh_database(home);
    fill_catalogue(*db);

    ps::CatalogueQuery q;
    q.text = text;
    QStringList got;
    for (const Row& r : ps::catalogue(*db, q))
        got << r.value(QStringLiteral("nom")).toString();
    QCOMPARE(got, catalogue_names);
    got.clear();
    for (const Row& r : ps::pos_products(*db, text))
        got << r.value(QStringLiteral("nom")).toString();
    QCOMPARE(got, pos_names);
}

void TestProductSearch::indexFollowsEveryKindOfWrite()
{
    TempHome home;
    auto db = fresh_database(home);
    fill_catalogue(*db);
    QVERIFY(ps::index_available(*db));

    db->execute(QStringLiteral("UPDATE medicaments SET nom = 'Clamoxyl 1 g' WHERE nom LIKE 'Amoxicilline 1 g%'"));
    db->execute(QStringLiteral("UPDATE medicaments SET code_barre = '9990001112223' WHERE nom = 'zinc'"));
    db->execute(QStringLiteral("UPDATE medicaments SET quantite = quantite + 1"));
    db->execute(QStringLiteral("DELETE FROM medicaments WHERE nom = 'Tensiomètre bras'"));
    // The synchronisation pull writes with INSERT OR REPLACE, whose implicit delete fires no trigger.
    const qlonglong replaced =
        db->scalar(QStringLiteral("SELECT id FROM medicaments WHERE nom = 'Sirop l''enfant'")).toLongLong();
    db->execute(QStringLiteral("INSERT OR REPLACE INTO medicaments (id, nom, quantite, date_expiration, categorie) "
                               "VALUES (?, 'Smecta orange', 3, '2030-01-01', 'Médicament')"),
                {replaced});
    db->execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, date_expiration, code_barre) "
                               "VALUES ('Amoxicilline Biogaran', 4, '2030-01-01', '5550001')"));

    for (const QString& text : {QStringLiteral("clamox"), QStringLiteral("amox"), QStringLiteral("99900"),
                                QStringLiteral("MDX"), QStringLiteral("tensio"), QStringLiteral("smecta"),
                                QStringLiteral("sirop l'"), QStringLiteral("enfant"), QStringLiteral("5550001")}) {
        ps::CatalogueQuery q;
        q.text = text;
        QVERIFY(ps::catalogue_statement(q, ps::Path::Fast).uses_index);
        QCOMPARE(ids(ps::catalogue(*db, q)), ids(run(*db, ps::catalogue_statement(q, ps::Path::Literal))));
        QCOMPARE(ids(ps::pos_products(*db, text)), ids(run(*db, ps::pos_statement(text, ps::Path::Literal))));
    }
    ps::CatalogueQuery smecta;
    smecta.text = QStringLiteral("smecta");
    QCOMPARE(ids(ps::catalogue(*db, smecta)), QList<qlonglong>{replaced});

    // FTS5's own check and the comparison with the catalogue find nothing wrong, the replace included.
    QCOMPARE(schema::search_index_problems(db->conn()), QStringList());

    // A rebuild gives the same answers.
    schema::rebuild_search_index(*db);
    QCOMPARE(ids(ps::catalogue(*db, smecta)), QList<qlonglong>{replaced});
}

void TestProductSearch::cachedShortListsFollowWrites()
{
    TempHome home;
    auto db = fresh_database(home);
    fill_catalogue(*db);
    const QStringList texts{QString(), QStringLiteral("a"), QStringLiteral("É"), QStringLiteral("61")};
    auto same_as_literal = [&] {
        for (const QString& text : texts) {
            for (const ps::CatalogueQuery& q : every_filter(text)) {
                if (ids(ps::catalogue(*db, q)) != ids(run(*db, ps::catalogue_statement(q, ps::Path::Literal))))
                    return false;
            }
            if (ids(ps::pos_products(*db, text)) != ids(run(*db, ps::pos_statement(text, ps::Path::Literal))))
                return false;
        }
        return true;
    };
    QVERIFY(same_as_literal());
    QVERIFY(same_as_literal()); // served from the kept lists

    // A write on this connection.
    db->execute(QStringLiteral("UPDATE medicaments SET quantite = 0 WHERE nom = 'zinc'"));
    db->execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, date_expiration) VALUES ('Aspégic', 3, ?)"),
                {TODAY.addDays(3)});
    QVERIFY(same_as_literal());
    // A write committed by another connection (another thread).
    std::thread other([&] {
        db->execute(QStringLiteral("UPDATE medicaments SET nom = 'Bépanthène', quantite = 9 WHERE nom = 'Aspégic'"));
        db->execute(QStringLiteral("DELETE FROM medicaments WHERE nom = 'Sirop l''enfant'"));
    });
    other.join();
    QVERIFY(same_as_literal());
    ps::CatalogueQuery q;
    q.text = QStringLiteral("é");
    QVERIFY(
        ids(ps::catalogue(*db, q))
            .contains(db->scalar(QStringLiteral("SELECT id FROM medicaments WHERE nom = 'Bépanthène'")).toLongLong()));
    // A connection closed and reopened starts afresh.
    db->close_thread_connection();
    db->execute(QStringLiteral("DELETE FROM medicaments WHERE nom = 'Bépanthène'"));
    QVERIFY(same_as_literal());
}

void TestProductSearch::indexIsNotChangeCaptured()
{
    TempHome home;
    auto db = fresh_database(home);
    QVERIFY(ps::index_available(*db));
    const int triggers_before =
        db->scalar(
              QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE '%\\_outbox\\_%' "
                             "ESCAPE '\\'"))
            .toInt();
    db->execute(QStringLiteral("DELETE FROM sync_outbox"));

    const auto id =
        db->execute(QStringLiteral("INSERT INTO medicaments (nom, date_expiration) VALUES ('X1', '2030-01-01')"))
            .lastrowid;
    db->execute(QStringLiteral("UPDATE medicaments SET nom = 'X2' WHERE id = ?"), {id});
    db->execute(QStringLiteral("DELETE FROM medicaments WHERE id = ?"), {id});

    const Rows outbox = db->fetchall(QStringLiteral("SELECT table_name, op FROM sync_outbox ORDER BY id"));
    QStringList seen;
    for (const Row& r : outbox)
        seen << r.value(0).toString() + QLatin1Char(':') + r.value(1).toString();
    QCOMPARE(seen, (QStringList{QStringLiteral("medicaments:I"), QStringLiteral("medicaments:U"),
                                QStringLiteral("medicaments:D")}));
    // Creating the index added no capture trigger and none fires on its shadow tables.
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' "
                                       "AND tbl_name LIKE 'medicaments_fts%'"))
                 .toInt(),
             0);
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                                       "'%\\_outbox\\_%' ESCAPE '\\'"))
                 .toInt(),
             triggers_before);
}

void TestProductSearch::plansAvoidNameIndexWalk()
{
    TempHome home;
    auto db = fresh_database(home);
    fill_catalogue(*db);
    QVERIFY(ps::index_available(*db));
    db->execute(QStringLiteral("ANALYZE"));

    ps::CatalogueQuery q;
    q.text = QStringLiteral("amox");
    const QString cat = plan_of(*db, ps::catalogue_statement(q, ps::Path::Fast));
    QVERIFY2(cat.contains(QStringLiteral("VIRTUAL TABLE")), qPrintable(cat));
    QVERIFY2(!cat.contains(QStringLiteral("idx_med_nom")), qPrintable(cat));
    const QString pos = plan_of(*db, ps::pos_statement(QStringLiteral("amox"), ps::Path::Fast));
    QVERIFY2(pos.contains(QStringLiteral("VIRTUAL TABLE")), qPrintable(pos));
    QVERIFY2(!pos.contains(QStringLiteral("idx_med_nom")), qPrintable(pos));
    // Texts too short for the index scan the table and sort, rather than walking idx_med_nom.
    const QString short_pos = plan_of(*db, ps::pos_statement(QStringLiteral("a"), ps::Path::Fast));
    QVERIFY2(!short_pos.contains(QStringLiteral("idx_med_nom")), qPrintable(short_pos));
    const QString scan = plan_of(*db, ps::barcode_statement(QStringLiteral("6130000000017")));
    QVERIFY2(scan.contains(QStringLiteral("idx_med_code_barre")), qPrintable(scan));
}

void TestProductSearch::barcodeScan_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("in_stock_only");
    QTest::addColumn<QString>("expected"); // name, empty = none

    QTest::newRow("exact") << QStringLiteral("6130000000017") << true
                           << QStringLiteral("Amoxicilline 1 g sachets B/12");
    QTest::newRow("blanks trimmed") << QStringLiteral("  6130000000017 \n") << true
                                    << QStringLiteral("Amoxicilline 1 g sachets B/12");
    QTest::newRow("out of stock skipped") << QStringLiteral("6130000000031") << true << QString();
    QTest::newRow("out of stock when asked")
        << QStringLiteral("6130000000031") << false << QStringLiteral("amoxicilline sirop 250mg/5ml");
    QTest::newRow("fragment is no match") << QStringLiteral("613000000001") << true << QString();
    QTest::newRow("wildcards are literal")
        << QStringLiteral("AB-12_34%") << true << QStringLiteral("Crème 100% naturelle");
    QTest::newRow("wildcard does not match") << QStringLiteral("AB-12_3%") << true << QString();
    QTest::newRow("duplicate code, stock first")
        << QStringLiteral("6130000000055") << true << QStringLiteral("Doliprane 1000 mg");
    QTest::newRow("empty") << QStringLiteral("   ") << false << QString();
}

void TestProductSearch::barcodeScan()
{
    QFETCH(QString, code);
    QFETCH(bool, in_stock_only);
    QFETCH(QString, expected);
    TempHome home;
    auto db = fresh_database(home);
    fill_catalogue(*db);
    const auto row = ps::find_by_barcode(*db, code, in_stock_only);
    QCOMPARE(row ? row->value(QStringLiteral("nom")).toString() : QString(), expected);
    if (row && in_stock_only)
        QVERIFY(row->value(QStringLiteral("quantite")).toInt() > 0);
}

QTEST_GUILESS_MAIN(TestProductSearch)
#include "test_product_search.moc"
