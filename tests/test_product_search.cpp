/*
 * Tests product search mainly by asking the same question twice: the SQL built by
 * catalogue_statement is run as it stands, and its rows are compared with those of ps::catalogue,
 * which may answer from a kept list. Hand-written expected names back this up, so that two routes
 * wrong in the same way would still be caught. Every test body opens its own temporary home and
 * fresh database, most of them filled from CATALOGUE, so no test depends on what another wrote.
 * The kept-list and ChangeWatch tests alternate writes and checks on one database, and there the
 * order of the statements is part of the test. The last tests cover query plans, barcode scans and
 * the pickers, which treat % and _ as plain characters where the catalogue search treats them as
 * wildcards.
 */
#include "database/schema.h"
#include "services/factures.h"
#include "services/ordonnances.h"
#include "services/product_search.h"
#include "core/settings.h"
#include "ui/pages/admin_common.h"
#include "ui/pages/factures.h"
#include "ui/widgets/common.h"
#include "support/fixture.h"

#include <QCompleter>
#include <QtTest>
#include <cstring>
#include <functional>
#include <thread>

using namespace testsupport;
namespace ps = product_search;

namespace {

// One catalogue row in compact form. Text is held as UTF-8 and converted on insert, and the expiry
// date is held as an offset so that the edges around TODAY stay readable.
struct Product {
    const char* nom;
    int quantite;
    const char* categorie;
    const char* code_barre; // nullptr = NULL
    // Days added to TODAY: -1 gives 2026-03-13, 0 the day itself, 30 gives 2026-04-13 and 31 gives
    // 2026-04-14.
    int expires_in_days;
    // false stores NULL in fournisseur_id, so the searches also have to return products that have
    // no supplier.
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
    {"💊 Vitamine C 500", 6, "Complément alimentaire", "6130000000116", 90, false},
    {"Énalapril 20 mg", 14, "Médicament", "6130000000123", 300, true},
    {"ENALAPRIL 5 mg", 3, "Médicament", nullptr, 300, false},
};

// A fixed date rather than the clock's. every_filter passes the same date to its queries, so the
// products near an expiry edge fall on the same side of it on every run.
const QDate TODAY(2026, 3, 14);

// Inserts the products in array order. Expected lists sorted by name therefore differ from
// insertion order in places: "Énalapril 20 mg" goes in before "ENALAPRIL 5 mg" but is expected
// after it.
void fill_catalogue(Database& db)
{
    // A single supplier is shared by all products that have one, so renaming it later touches many
    // catalogue rows through one write to another table.
    const auto sup = db.execute(QStringLiteral("INSERT INTO fournisseurs (nom, telephone) VALUES (?, ?)"),
                                {QStringLiteral("Biopharm"), QStringLiteral("021 55 66 77")});
    for (const Product& p : CATALOGUE) {
        // The bound values must follow the order of the question marks: name, stock, date,
        // category, barcode, supplier. An empty QVariant is what puts NULL in the last two.
        db.execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, prix_vente, prix_achat, date_expiration, "
                                  "categorie, code_barre, fournisseur_id) "
                                  "VALUES (?, ?, 100, 60, ?, ?, ?, ?)"),
                   {QString::fromUtf8(p.nom), p.quantite, TODAY.addDays(p.expires_in_days),
                    QString::fromUtf8(p.categorie),
                    p.code_barre ? QVariant(QString::fromUtf8(p.code_barre)) : QVariant(),
                    p.with_supplier ? QVariant(sup.lastrowid) : QVariant()});
    }
}

// Keeps the order and any repeats of the rows, so comparing two such lists checks sorting and
// duplicates as well as membership.
QList<qlonglong> ids(const Rows& rows)
{
    QList<qlonglong> out;
    for (const Row& r : rows)
        out << r.value(QStringLiteral("id")).toLongLong();
    return out;
}

// The folded literal query itself.
Rows run(Database& db, const ps::Statement& st)
{
    // An SQL function belongs to one SQLite connection, so it is registered before the statement
    // is prepared. A connection that lacked it would reject a query calling it as an unknown
    // function.
    ps::install_fold_function(db.conn());
    return db.fetchall(st.sql, st.params);
}

// Builds one query per stock filter for the same text, five in all. The category and the date are
// filled in each time, whichever filter is set, so callers can loop over the result without
// special cases.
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

// Asks SQLite how it would run the statement, without running it. The detail column names the
// tables and indexes used, and the lines are joined so that a test can look for an index name and
// print the whole plan on failure.
QString plan_of(Database& db, const ps::Statement& st)
{
    QStringList lines;
    for (const Row& r : db.fetchall(QStringLiteral("EXPLAIN QUERY PLAN ") + st.sql, st.params))
        lines << r.value(QStringLiteral("detail")).toString();
    return lines.join(QLatin1Char('\n'));
}

} // namespace

// Qt Test runs each private slot as a test, except those ending in _data, which fill the table for
// the slot of the same name. That slot then runs once per row, from a new database each time, and
// a failing row is reported under its tag without stopping the others.
class TestProductSearch : public QObject {
    Q_OBJECT
private slots:
    void fastSearchEqualsLiteralQuery_data();
    void fastSearchEqualsLiteralQuery();
    void literalSemanticsOnKnownCases_data();
    void literalSemanticsOnKnownCases();
    void fold_data();
    void fold();
    void longTextsAreRefused_data();
    void longTextsAreRefused();
    void keptListFollowsEveryKindOfWrite();
    void keptListFollowsWrites();
    void changeWatchReloadsWhenTheLogCannotTell();
    void indexIsNotChangeCaptured();
    void plansUseTheirIndexes();
    void barcodeScan_data();
    void barcodeScan();
    void pickersFoldAndKeepTheTextLiteral_data();
    void pickersFoldAndKeepTheTextLiteral();
};

// Supplies typed texts only, with no expected result: the literal query computes that in the test
// body. A new case therefore needs just a tag and a text.
void TestProductSearch::fastSearchEqualsLiteralQuery_data()
{
    QTest::addColumn<QString>("text");

    const struct {
        const char* tag;
        const char* text;
    } rows[] = {
        {"lower ascii", "amox"},
        {"upper ascii", "AMOX"},
        {"whole word", "Amoxicilline"},
        {"accent lower", "éph"},
        {"accent upper", "ÉPH"},
        {"accent mixed", "ibuprofène"},
        {"accent upper word", "IBUPROFÈNE"},
        {"non-latin", "ω-3"},
        {"ligature", "Œst"},
        {"ligature lower", "œst"},
        {"percent typed", "100%"},
        {"only percent", "%"},
        {"many percents", "%%%"},
        {"underscore only", "___"},
        {"underscore wildcard", "am_x"},
        {"underscore long parts", "amo_icil"},
        {"percent wildcard", "sir%5ml"},
        {"underscore in name", "gel_d"},
        {"apostrophe", "l'enf"},
        {"double quote", "\"du"},
        {"double quote end", "tigre\""},
        {"barcode prefix", "613"},
        {"barcode fragment", "0000017"},
        {"barcode with wildcard chars", "12_34%"},
        {"category fragment", "para"},
        {"category accent", "médic"},
        {"category accent upper", "MÉDIC"},
        {"one char", "a"},
        {"two chars", "am"},
        {"empty", ""},
        {"blanks around", "   amox  "},
        {"no match", "zzz"},
        {"with space", "1000 mg"},
        {"sql fragment", "e'; DROP TABLE medicaments; --"},
        {"backslash", "\\%"},
        {"digits", "1000"},
        {"short word exact", "zin"},
        {"accents dropped", "enalapril"},
        {"accents dropped upper", "ENALAPRIL"},
        {"accented text finds plain", "énalapril"},
        {"ligature spelled", "oestro"},
        {"outside the BMP", "💊"},
        {"outside the BMP and more", "💊 v"},
        {"one wildcard for it", "_ vit"},
        {"two wildcards", "__vit"},
        {"combining mark only", "\u0301"},
        {"NUL inside", "amo"},
    };
    // A plain char pointer ends at its first NUL, so this row cannot come from the table. The
    // explicit length of 5 keeps all of a, m, o, NUL and x; the "amo" in the table is only a
    // placeholder picked out by its tag.
    for (const auto& r : rows)
        QTest::newRow(r.tag) << (std::strcmp(r.tag, "NUL inside") == 0 ? QString::fromUtf8("amo\0x", 5)
                                                                       : QString::fromUtf8(r.text));
}

void TestProductSearch::fastSearchEqualsLiteralQuery()
{
    QFETCH(QString, text);
    // Declared before the database, so it is destroyed after it: the home must outlive the
    // database opened in it.
    TempHome home;
    auto db = fresh_database(home);
    fill_catalogue(*db);

    // Each text goes through all five filters. Nothing is written between the two reads of a pass,
    // so any difference comes from the search itself.
    for (const ps::CatalogueQuery& q : every_filter(text)) {
        const Rows literal = run(*db, ps::catalogue_statement(q));
        const Rows fast = ps::catalogue(*db, q);
        // The ids are compared first because QCOMPARE leaves the test on a mismatch. Past this
        // line both lists have the same length, so literal[i] below stays in range.
        QCOMPARE(ids(fast), ids(literal));
        // Matching ids are not enough: a row with the right id but an outdated name, stock or
        // supplier would pass above and fails here.
        for (qsizetype i = 0; i < fast.size(); ++i)
            QCOMPARE(fast[i].toMap(), literal[i].toMap());
    }
    // The table was not dropped by the SQL-looking text.
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM medicaments")).toInt(), int(std::size(CATALOGUE)));
}

// Expected names are written by hand, in result order. There are two lists because the
// point-of-sale search is narrower: it leaves out products with no stock and does not look at the
// category.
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
    // Case and accents fold on both sides: "ÉPH", "éph" and "eph" find both spellings.
    QTest::newRow("accent case") << QStringLiteral("ÉPH") << names({"Éphédrine 30 mg", "éphédrine collyre"})
                                 << names({"Éphédrine 30 mg", "éphédrine collyre"});
    // Unaccented text finds the accented name too. The order also shows that results follow the
    // stored name, where plain E sorts before É.
    QTest::newRow("accent dropped") << QStringLiteral("enalapril") << names({"ENALAPRIL 5 mg", "Énalapril 20 mg"})
                                    << names({"ENALAPRIL 5 mg", "Énalapril 20 mg"});
    // Œ folds to the two letters "oe", so four typed letters match the first three of the stored
    // name.
    QTest::newRow("ligature") << QStringLiteral("OEST") << names({"Œstrogel gel"}) << names({"Œstrogel gel"});
    // The emoji is one character but two UTF-16 units. One underscore has to cover it whole;
    // counting units would need two.
    QTest::newRow("one character outside the BMP, one wildcard")
        << QStringLiteral("_ vitamine") << names({"💊 Vitamine C 500"}) << names({"💊 Vitamine C 500"});
    QTest::newRow("ascii case") << QStringLiteral("AMOXICILLINE 5") << names({"AMOXICILLINE 500 mg gélules"})
                                << names({"AMOXICILLINE 500 mg gélules"});
    // The typed % matches any run of characters, so "100%" asks only for "100" and also finds
    // "1000 mg". The Doliprane row with stock 0 is in the catalogue list but not in the
    // point-of-sale list, which is why the name appears twice in one and once in the other.
    QTest::newRow("percent is a wildcard")
        << QStringLiteral("100%")
        << names({"Crème 100% naturelle", "Doliprane 1000 mg", "Doliprane 1000 mg", "Vitamine C 1000 mg"})
        << names({"Crème 100% naturelle", "Doliprane 1000 mg", "Vitamine C 1000 mg"});
    // The product has stock 0, so the point-of-sale list is empty although the name matches.
    QTest::newRow("underscore is one character") << QStringLiteral("gel_d") << names({"Gel_douche 2en1"}) << names({});
    QTest::newRow("barcode fragment") << QStringLiteral("0000017") << names({"Amoxicilline 1 g sachets B/12"})
                                      << names({"Amoxicilline 1 g sachets B/12"});
    // "Gel_douche 2en1" and "Sirop l'enfant" match through their category, Parapharmacie. The
    // latter has 25 in stock and is still missing from the point-of-sale list, so it is the
    // category that is ignored there, not the stock.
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

    // The filter keeps its default value, under which products with stock 0 are expected as well.
    ps::CatalogueQuery q;
    q.text = text;
    QStringList got;
    for (const Row& r : ps::catalogue(*db, q))
        got << r.value(QStringLiteral("nom")).toString();
    QCOMPARE(got, catalogue_names);
    // The same list is reused, so the catalogue names must go before the point-of-sale names are
    // collected.
    got.clear();
    for (const Row& r : ps::pos_products(*db, text))
        got << r.value(QStringLiteral("nom")).toString();
    QCOMPARE(got, pos_names);
}

// Pairs of a text and its folded form. Folding lowers case, drops accents whether composed or
// typed as a separate mark, and spells out œ, æ and ß, but it is not a full compatibility mapping:
// the single-character "ﬁ", the wildcards and the Arabic text come out unchanged.
void TestProductSearch::fold_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("folded");
    const struct {
        const char* tag;
        const char* text;
        const char* folded;
    } rows[] = {
        {"accent and case", "Énalapril", "enalapril"},
        {"cedilla", "ÇA VA", "ca va"},
        {"every French vowel", "ÀÂÄ àâä ÈÉÊË èéêë ÎÏ îï ÔÖ ôö ÙÛÜ ùûü Ÿÿ", "aaa aaa eeee eeee ii ii oo oo uuu uuu yy"},
        {"ligatures", "Œstrogel œuf Æther æ", "oestrogel oeuf aether ae"},
        {"sharp s", "ß-Carotène", "ss-carotene"},
        {"decomposed accent", "e\u0301nalapril", "enalapril"},
        {"wildcards kept", "50% _x", "50% _x"},
        {"outside the BMP", "💊 Vitamine", "💊 vitamine"},
        {"greek", "Ω-3", "ω-3"},
        {"arabic kept", "دواء", "دواء"},
        {"compatibility form kept", "ﬁ", "ﬁ"},
        {"tilde", "Ñ", "n"},
    };
    for (const auto& r : rows)
        QTest::newRow(r.tag) << QString::fromUtf8(r.text) << QString::fromUtf8(r.folded);
}

// The QString form, the UTF-8 form and the SQL function are held to one expected text, so that a
// text folded by one of them can be compared with a text folded by another.
void TestProductSearch::fold()
{
    QFETCH(QString, text);
    QFETCH(QString, folded);
    QCOMPARE(ps::fold(text), folded);
    QCOMPARE(ps::fold_utf8(text), folded.toUtf8());
    // The SQL function gives the same text.
    TempHome home;
    auto db = fresh_database(home);
    ps::install_fold_function(db->conn());
    ps::install_fold_function(db->conn()); // a second call changes nothing
    QCOMPARE(db->scalar(QStringLiteral("SELECT apothix_fold(?)"), {text}).toString(), folded);
    // NULL stays NULL instead of turning into text, so a product without a barcode is still
    // without one after folding.
    QVERIFY(db->scalar(QStringLiteral("SELECT apothix_fold(NULL)")).isNull());
}

// Covers both sides of MAX_SEARCH_LENGTH. The length is counted after trimming, and in characters:
// an emoji string at the limit holds twice as many UTF-16 units and is still accepted.
void TestProductSearch::longTextsAreRefused_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("refused");
    const QString emoji = QString::fromUtf8("💊");
    QTest::newRow("at the limit") << QString(ps::MAX_SEARCH_LENGTH, QLatin1Char('a')) << false;
    QTest::newRow("one over") << QString(ps::MAX_SEARCH_LENGTH + 1, QLatin1Char('a')) << true;
    QTest::newRow("blanks around do not count")
        << QStringLiteral("  ") + QString(ps::MAX_SEARCH_LENGTH, QLatin1Char('a')) + QStringLiteral("  ") << false;
    QTest::newRow("characters, not UTF-16 units") << emoji.repeated(ps::MAX_SEARCH_LENGTH) << false;
    QTest::newRow("characters over") << emoji.repeated(ps::MAX_SEARCH_LENGTH + 1) << true;
    QTest::newRow("very long") << QString(32767, QLatin1Char('x')) << true;
}

// The limit has to hold at each of three entries, the catalogue search, the point-of-sale search
// and the filter of a loaded list, since each takes the text directly.
void TestProductSearch::longTextsAreRefused()
{
    QFETCH(QString, text);
    QFETCH(bool, refused);
    TempHome home;
    auto db = fresh_database(home);
    fill_catalogue(*db);
    ps::CatalogueQuery q;
    q.text = text;
    // True only for a SearchTooLong whose message states the limit of 100 characters. One with
    // another message counts as not refused, and any other exception passes through and fails the
    // test. Changing MAX_SEARCH_LENGTH means changing this text too.
    const auto refused_by = [&](const std::function<void()>& call) {
        try {
            call();
        } catch (const ps::SearchTooLong& e) {
            return e.message().contains(QStringLiteral("100 caractères"));
        }
        return false;
    };
    QCOMPARE(refused_by([&] { ps::catalogue(*db, q); }), refused);
    QCOMPARE(refused_by([&] { ps::pos_products(*db, text); }), refused);
    QCOMPARE(refused_by([&] { ps::CatalogueList::load(*db).filter(q); }), refused);
}

// Applies a series of writes and checks after each step that the search still agrees with the
// literal query. The steps build on one another, so moving one changes what the later checks
// cover.
void TestProductSearch::keptListFollowsEveryKindOfWrite()
{
    TempHome home;
    auto db = fresh_database(home);
    fill_catalogue(*db);
    // Chosen so that the writes change their results: "clamox", "99900" and "smecta" match only
    // after a write, "tensio" and "sirop l'" stop matching, and the empty text lists the products
    // that pass the filter.
    const QStringList texts{QStringLiteral("clamox"), QStringLiteral("amox"),     QStringLiteral("99900"),
                            QStringLiteral("MDX"),    QStringLiteral("tensio"),   QStringLiteral("smecta"),
                            QStringLiteral("sirop l'"), QStringLiteral("enfant"), QStringLiteral("5550001"),
                            QStringLiteral("bio"),    QString()};
    // Compares whole rows for 11 texts and 5 filters, 55 queries per call, and stops at the first
    // difference. As in the first test, the ids are checked before the rows are indexed.
    const auto same_as_literal = [&] {
        for (const QString& text : texts)
            for (const ps::CatalogueQuery& q : every_filter(text)) {
                const Rows fast = ps::catalogue(*db, q);
                const Rows literal = run(*db, ps::catalogue_statement(q));
                if (ids(fast) != ids(literal))
                    return false;
                for (qsizetype i = 0; i < fast.size(); ++i)
                    if (fast[i].toMap() != literal[i].toMap())
                        return false;
            }
        return true;
    };
    // Running every search once before the first write gives the later steps an earlier state to
    // move on from. Without it, the first search could simply read the data already changed.
    QVERIFY(same_as_literal());

    // "amox" must still find this product, now inside "Clamoxyl", while "clamox" starts to find
    // it.
    db->execute(QStringLiteral("UPDATE medicaments SET nom = 'Clamoxyl 1 g' WHERE nom LIKE 'Amoxicilline 1 g%'"));
    QVERIFY(same_as_literal());
    db->execute(QStringLiteral("UPDATE medicaments SET code_barre = '9990001112223' WHERE nom = 'zinc'"));
    // One statement that changes every row. Stocks of 0 become 1, so the out-of-stock filter has
    // to go from several products to none.
    db->execute(QStringLiteral("UPDATE medicaments SET quantite = quantite + 1"));
    QVERIFY(same_as_literal());
    db->execute(QStringLiteral("DELETE FROM medicaments WHERE nom = 'Tensiomètre bras'"));
    // The synchronisation pull writes with INSERT OR REPLACE, whose implicit delete fires no trigger.
    const qlonglong replaced =
        db->scalar(QStringLiteral("SELECT id FROM medicaments WHERE nom = 'Sirop l''enfant'")).toLongLong();
    // The new row takes over the old id. Its barcode and supplier are not listed, so they fall
    // back to the column defaults instead of keeping the values of the replaced product.
    db->execute(QStringLiteral("INSERT OR REPLACE INTO medicaments (id, nom, quantite, date_expiration, categorie) "
                               "VALUES (?, 'Smecta orange', 3, '2030-01-01', 'Médicament')"),
                {replaced});
    db->execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, date_expiration, code_barre) "
                               "VALUES ('Amoxicilline Biogaran', 4, '2030-01-01', '5550001')"));
    QVERIFY(same_as_literal());
    ps::CatalogueQuery smecta;
    smecta.text = QStringLiteral("smecta");
    // Exactly one id is expected: a missing entry for the new name or a second entry for the same
    // product would both fail here.
    QCOMPARE(ids(ps::catalogue(*db, smecta)), QList<qlonglong>{replaced});
    // A supplier renamed: its name shows on its products.
    db->execute(QStringLiteral("UPDATE fournisseurs SET nom = 'Biocare'"));
    QVERIFY(same_as_literal());

    // FTS5's own check and the comparison with the catalogue find nothing wrong, the replace included.
    QCOMPARE(schema::search_index_problems(db->conn()), QStringList());

    // A rebuild gives the same answers.
    schema::rebuild_search_index(*db);
    QCOMPARE(ids(ps::catalogue(*db, smecta)), QList<qlonglong>{replaced});
}

// Repeats the comparison with empty and very short texts, and varies where the write comes from:
// this connection, another thread, then a connection closed and reopened.
void TestProductSearch::keptListFollowsWrites()
{
    TempHome home;
    auto db = fresh_database(home);
    fill_catalogue(*db);
    const QStringList texts{QString(),          QStringLiteral("a"),  QStringLiteral("É"),
                            QStringLiteral("61"), QStringLiteral("e"), QStringLiteral("bepan")};
    // Compares ids and their order but not the other columns, for 6 texts and 5 filters, 30
    // queries per call.
    auto same_as_literal = [&] {
        for (const QString& text : texts) {
            for (const ps::CatalogueQuery& q : every_filter(text)) {
                if (ids(ps::catalogue(*db, q)) != ids(run(*db, ps::catalogue_statement(q))))
                    return false;
            }
        }
        return true;
    };
    QVERIFY(same_as_literal());
    QVERIFY(same_as_literal()); // served from the kept list

    // A write on this connection.
    db->execute(QStringLiteral("UPDATE medicaments SET quantite = 0 WHERE nom = 'zinc'"));
    // Expires three days after TODAY, so the new product also has to show up under the
    // expiring-soon filter.
    db->execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, date_expiration) VALUES ('Aspégic', 3, ?)"),
                {TODAY.addDays(3)});
    QVERIFY(same_as_literal());
    // A write committed by another connection (another thread).
    std::thread other([&] {
        // The two statements run outside any explicit transaction, so each is committed on its own
        // before the thread ends.
        db->execute(QStringLiteral("UPDATE medicaments SET nom = 'Bépanthène', quantite = 9 WHERE nom = 'Aspégic'"));
        db->execute(QStringLiteral("DELETE FROM medicaments WHERE nom = 'Sirop l''enfant'"));
    });
    // Joined before the next check so that both writes are finished by then. The thread also uses
    // db by reference and must not outlive it.
    other.join();
    QVERIFY(same_as_literal());
    // The unaccented text must find "Bépanthène", which exists only through the other thread's
    // update, so this checks the followed write and the folding together.
    ps::CatalogueQuery q;
    q.text = QStringLiteral("bepan");
    QCOMPARE(ids(ps::catalogue(*db, q)),
             QList<qlonglong>{db->scalar(QStringLiteral("SELECT id FROM medicaments WHERE nom = 'Bépanthène'"))
                                  .toLongLong()});
    // A connection closed and reopened starts afresh.
    db->close_thread_connection();
    // The first statement after the close, so it goes through a new connection. A list kept from
    // the old one would still contain this product.
    db->execute(QStringLiteral("DELETE FROM medicaments WHERE nom = 'Bépanthène'"));
    QVERIFY(same_as_literal());
}

// Checks the two answers a poll can give: the ids of the changed products when the change log
// accounts for everything, or a reload when it does not. Each poll also moves the watch forward,
// so the next one reports only what came after it.
void TestProductSearch::changeWatchReloadsWhenTheLogCannotTell()
{
    TempHome home;
    auto db = fresh_database(home);
    fill_catalogue(*db);
    const qlonglong zinc = db->scalar(QStringLiteral("SELECT id FROM medicaments WHERE nom = 'zinc'")).toLongLong();
    // Run before the first poll, so that anything it writes lies behind the starting point and is
    // not reported as a change later.
    schema::backfill_legacy_lots(*db); // as the next start does
    ps::ChangeWatch watch;
    // A new watch has no earlier position to compare with, so it can only ask for a full load.
    QVERIFY(watch.poll(*db).reload); // the first poll
    QVERIFY(!watch.poll(*db).any()); // nothing written since

    db->execute(QStringLiteral("UPDATE medicaments SET quantite = 7 WHERE id = ?"), {zinc});
    // A sale written between the same two polls must not force a reload or add an id: the list
    // below still holds zinc alone.
    db->execute(QStringLiteral("INSERT INTO ventes (total, montant_paye, user_id) VALUES (1, 1, NULL)"));
    auto c = watch.poll(*db);
    QVERIFY(!c.reload);
    QCOMPARE(c.products, QList<qint64>{zinc});

    // A product added with stock and no lot leaves a note for the next start: its row alone is read.
    const qint64 added = db->execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, date_expiration) "
                                                    "VALUES ('Ventoline', 3, '2028-01-01')"))
                             .lastrowid;
    // Confirms that the note was really written. It sits in sync_state, the same table whose pull
    // cursor forces a reload further down, so the poll has to tell the two kinds of entry apart.
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM sync_state WHERE key = 'lot_backfill_due'")).toInt(), 1);
    c = watch.poll(*db);
    QVERIFY(!c.reload);
    QCOMPARE(c.products, QList<qint64>{added});

    // The log drained meanwhile: the new range has holes.
    db->execute(QStringLiteral("UPDATE medicaments SET quantite = 8 WHERE id = ?"), {zinc});
    // Removes the log row of the update above before it has been polled. The change can no longer
    // be tied to a product, so only a reload is correct.
    db->execute(QStringLiteral("DELETE FROM sync_outbox"));
    QVERIFY(watch.poll(*db).reload);

    // A pull with capture off leaves no log row but moves its cursor in sync_state.
    auto list = ps::CatalogueList::load(*db);
    // The first poll of a new watch reports a reload. Its answer is dropped because the list has
    // just been loaded; the call only sets the point from which refresh will look for changes.
    ps::ChangeWatch list_watch;
    list_watch.poll(*db);
    {
        // Groups the whole pull, so the capture-off flag is added and removed within one commit
        // and other connections never see it set.
        Transaction tx(*db);
        db->execute(QStringLiteral("INSERT INTO sync_state (key, value) VALUES ('applying_remote', '1')"));
        db->execute(QStringLiteral("UPDATE medicaments SET nom = 'Zinc pull' WHERE id = ?"), {zinc});
        // The rename above leaves no row in the change log, so this new cursor value is the only
        // trace by which the watch can notice the pull.
        db->execute(QStringLiteral("INSERT OR REPLACE INTO sync_state (key, value) VALUES ('pull_cursor', '42')"));
        // Removed before the commit, otherwise capture would stay off for every later write.
        db->execute(QStringLiteral("DELETE FROM sync_state WHERE key = 'applying_remote'"));
        tx.commit();
    }
    // refresh must report that the list changed. The filter below works on the list in memory, so
    // it finds the new name only if the reload took place.
    QVERIFY(list.refresh(*db, list_watch));
    ps::CatalogueQuery q;
    q.text = QStringLiteral("zinc pull");
    // filter returns positions in the list, not product ids, hence the id() call on the result.
    const QVector<int> found = list.filter(q);
    QCOMPARE(found.size(), 1);
    QCOMPARE(list.id(found.first()), zinc);
}

// Writes to a product also update the search index. This checks that only the product writes reach
// the change log, one row per write, and none from the index's own tables.
void TestProductSearch::indexIsNotChangeCaptured()
{
    TempHome home;
    auto db = fresh_database(home);
    // Without an index the checks below would pass without proving anything, so its presence is
    // required first.
    QVERIFY(ps::index_available(*db));
    // An underscore is a wildcard in LIKE, so both are escaped to match the literal text
    // "_outbox_". The count is kept for comparison with the one taken after the writes.
    const int triggers_before =
        db->scalar(
              QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE '%\\_outbox\\_%' "
                             "ESCAPE '\\'"))
            .toInt();
    // Empties the log so that it holds just the three writes that follow.
    db->execute(QStringLiteral("DELETE FROM sync_outbox"));

    const auto id =
        db->execute(QStringLiteral("INSERT INTO medicaments (nom, date_expiration) VALUES ('X1', '2030-01-01')"))
            .lastrowid;
    db->execute(QStringLiteral("UPDATE medicaments SET nom = 'X2' WHERE id = ?"), {id});
    db->execute(QStringLiteral("DELETE FROM medicaments WHERE id = ?"), {id});

    // Ordered by id because the expected list is in the order of the writes: insert, update,
    // delete.
    const Rows outbox = db->fetchall(QStringLiteral("SELECT table_name, op FROM sync_outbox ORDER BY id"));
    QStringList seen;
    for (const Row& r : outbox)
        seen << r.value(0).toString() + QLatin1Char(':') + r.value(1).toString();
    // The whole list is compared, so one extra captured row from an index table would fail the
    // test.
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

// Reads query plans rather than timing anything: a lost index would not change the results, only
// the cost, so the other tests would not notice it.
void TestProductSearch::plansUseTheirIndexes()
{
    TempHome home;
    auto db = fresh_database(home);
    fill_catalogue(*db);
    // Collects table statistics, so the planner chooses with the real contents of the filled
    // tables in view.
    db->execute(QStringLiteral("ANALYZE"));
    const QString scan = plan_of(*db, ps::barcode_statement(QStringLiteral("6130000000017")));
    // The plan is given as the failure message, since a bare "false" would not show what SQLite
    // chose instead.
    QVERIFY2(scan.contains(QStringLiteral("idx_med_code_barre")), qPrintable(scan));
    // The kept list is read with one scan and a sort, not a walk of idx_med_nom with a look-up per row.
    const QString load = plan_of(*db, ps::Statement{ps::CatalogueList::load_sql(), {}});
    QVERIFY2(!load.contains(QStringLiteral("idx_med_nom")), qPrintable(load));
}

// A scanned code must equal the stored barcode once the blanks around it are trimmed. These cases
// mark the difference from the typed search, where fragments and wildcards match.
void TestProductSearch::barcodeScan_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("in_stock_only");
    QTest::addColumn<QString>("expected"); // name, empty = none

    QTest::newRow("exact") << QStringLiteral("6130000000017") << true
                           << QStringLiteral("Amoxicilline 1 g sachets B/12");
    QTest::newRow("blanks trimmed") << QStringLiteral("  6130000000017 \n") << true
                                    << QStringLiteral("Amoxicilline 1 g sachets B/12");
    // This product has stock 0. The next row asks for the same code with out-of-stock products
    // allowed and finds it.
    QTest::newRow("out of stock skipped") << QStringLiteral("6130000000031") << true << QString();
    QTest::newRow("out of stock when asked")
        << QStringLiteral("6130000000031") << false << QStringLiteral("amoxicilline sirop 250mg/5ml");
    // The first 12 of the 13 digits of an existing barcode, which the catalogue search would
    // accept as a fragment.
    QTest::newRow("fragment is no match") << QStringLiteral("613000000001") << true << QString();
    QTest::newRow("wildcards are literal")
        << QStringLiteral("AB-12_34%") << true << QStringLiteral("Crème 100% naturelle");
    // Used as a LIKE pattern this would match "AB-12_34%", so an empty result shows that the
    // comparison is an exact one.
    QTest::newRow("wildcard does not match") << QStringLiteral("AB-12_3%") << true << QString();
    // Two products share this code and this name, with stocks of 0 and 12. The name cannot tell
    // them apart; the stock check at the end of the test does.
    QTest::newRow("duplicate code, stock first")
        << QStringLiteral("6130000000055") << true << QStringLiteral("Doliprane 1000 mg");
    // Trims to nothing, which must mean no product, even with out-of-stock products allowed.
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
    // No product found becomes an empty name, so a single comparison covers both the found and the
    // not-found cases.
    QCOMPARE(row ? row->value(QStringLiteral("nom")).toString() : QString(), expected);
    if (row && in_stock_only)
        QVERIFY(row->value(QStringLiteral("quantite")).toInt() > 0);
}

// The pickers fold case and accents as the catalogue search does, but take the typed text
// literally.
void TestProductSearch::pickersFoldAndKeepTheTextLiteral_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("names"); // in the pickers' order (nom, id)
    QTest::newRow("accents dropped") << "enalapril" << QStringList{"ENALAPRIL 5 mg", "Énalapril 20 mg"};
    QTest::newRow("accented, upper case") << "ÉPHÉDRINE" << QStringList{"Éphédrine 30 mg", "éphédrine collyre"};
    QTest::newRow("ligature spelled out") << "oestro" << QStringList{"Œstrogel gel"};
    QTest::newRow("grave accent dropped") << "ibuprofene" << QStringList{"IBUPROFÈNE 200", "Ibuprofène 400 mg"};
    // This product is not in CATALOGUE; the test body inserts it before searching.
    QTest::newRow("cedilla dropped") << "glacant" << QStringList{"Sérum glaçant 50 ml"};
    QTest::newRow("cedilla typed, upper case") << "GLAÇ" << QStringList{"Sérum glaçant 50 ml"};
    // The catalogue search returns four rows for this text, the "1000 mg" products included. Here
    // only the name that contains the % sign itself is expected.
    QTest::newRow("percent is a character") << "100%" << QStringList{"Crème 100% naturelle"};
    // As a wildcard the underscore would also match the space in "Œstrogel gel".
    QTest::newRow("underscore is a character") << "gel_" << QStringList{"Gel_douche 2en1"};
    QTest::newRow("outside the BMP") << "💊 vit" << QStringList{"💊 Vitamine C 500"};
    QTest::newRow("nothing") << "zzz" << QStringList{};
}

// Puts the same text to four places where a product is chosen and expects the same names in the
// same order from each, apart from the scan field, which yields a single product.
void TestProductSearch::pickersFoldAndKeepTheTextLiteral()
{
    QFETCH(QString, text);
    QFETCH(QStringList, names);
    TempHome home;
    auto db = fresh_database(home);
    fill_catalogue(*db);
    db->execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, prix_vente, prix_achat, date_expiration) "
                               "VALUES ('Sérum glaçant 50 ml', 4, 100, 60, '2027-01-01')"));
    // The prescription dialog's list and the promotion and interaction pickers.
    QStringList prescription, admin;
    for (const Row& r : ordonnances::search_medicaments(*db, text))
        prescription << r.value(QStringLiteral("nom")).toString();
    for (const QVariantMap& m : find_medicaments(*db, text))
        admin << m.value(QStringLiteral("nom")).toString();
    QCOMPARE(prescription, names);
    QCOMPARE(admin, names);
    // The supplier invoice's scan field takes the first of them (a name, not a barcode here).
    const auto scanned = factures::find_for_scan(*db, text);
    // Nothing found becomes an empty name, matching the case where the expected list is empty.
    QCOMPARE(scanned ? scanned->value(QStringLiteral("nom")).toString() : QString(),
             names.isEmpty() ? QString() : names.first());
    // The product choice of a supplier invoice's line completes the typed text to the same names.
    SettingsManager settings(*db);
    // Created after the insert above, so the product choice can already contain the added product.
    FactureDialog dialog(*db, settings, 1);
    QCompleter* completer = dialog.line_widgets().first().product->completer();
    // Stops the test here if the field has no completer, since the pointer is used on the next
    // line.
    QVERIFY(completer);
    completer->setCompletionPrefix(text);
    QStringList completed;
    // setCurrentRow returns false once the row is past the last completion, which ends the loop.
    // With no completion it fails at row 0 and the list stays empty.
    for (int i = 0; completer->setCurrentRow(i); ++i)
        completed << completer->currentCompletion();
    QCOMPARE(completed, names);
}

// Supplies main() and the application object, which the dialog in the last test needs before any
// widget is created. The .moc include follows because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_MAIN(TestProductSearch)
#include "test_product_search.moc"
