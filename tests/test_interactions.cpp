/*
 * Checks the rules that warn when two products should not be taken together: their severity
 * ranking and colours, the lookup for a product added to a cart, and the upkeep of the stored
 * rules. Tests that touch the database build a fresh one in a temporary home and fill it with
 * numbered products. Rules go in either through add_rule, which checks and orders them, or through
 * add_raw_rule, which stores them as given, so the lookups are tested against both kinds. Hits are
 * flattened to short texts, so a comparison covers their order as well as their content.
 */
#include "config.h"
#include "database/database.h"
#include "services/interactions.h"
#include "support/fixture.h"

#include <QtTest>

using namespace testsupport;
namespace inter = interactions;

namespace {

// Medicaments 1..n with known names.
void add_medicaments(Database& db, int n)
{
    // The ids are set explicitly so that the tests can name products by number. The products table
    // must not hold these ids yet, and n = 0 adds nothing.
    for (int i = 1; i <= n; ++i)
        db.execute(QStringLiteral("INSERT INTO medicaments (id, nom, quantite, prix_vente, date_expiration) "
                                  "VALUES (?, ?, 5, 100, '2027-01-01')"),
                   {i, QStringLiteral("Produit %1").arg(i)});
}

// The id of the admin user, passed as the acting user to add_rule and update_rule.
QVariant admin(Database& db)
{
    return admin_user(db).value(QStringLiteral("id"));
}

// Stored as given, the way another writer (a sync peer) may store it.
qint64 add_raw_rule(Database& db, qint64 a, qint64 b, const QString& severity)
{
    // Skips the checks of add_rule, so a pair such as (3, 1) or a severity such as "Grave" can be
    // stored. Returns the id of the new row, which a test can compare with the one reported for a
    // duplicate.
    return db
        .execute(QStringLiteral("INSERT INTO interactions (med_a_id, med_b_id, severity, description) "
                                "VALUES (?, ?, ?, 'desc')"),
                 {a, b, severity})
        .lastrowid;
}

// The other side of each hit as seen from `from`, with its severity: "3:Sévère,2:Mineure".
QString hits_text(const QList<QVariantMap>& hits, qint64 from)
{
    QStringList parts;
    for (const auto& h : hits) {
        const qint64 a = h.value(QStringLiteral("a_id")).toLongLong();
        // A hit may hold `from` on either side. With from = 1, a hit with a_id 1 and b_id 3 gives
        // 3; with from = 4, a hit with a_id 1 and b_id 4 gives 1.
        const qint64 other = a == from ? h.value(QStringLiteral("b_id")).toLongLong() : a;
        parts << QString::number(other) + u':' + h.value(QStringLiteral("severity")).toString();
    }
    return parts.join(u',');
}

QList<qint64> ids_of(const QString& text)
{
    // Keeps order and repeats, so "2,2,1" gives 2, 2, 1. Skipping empty parts makes an empty text
    // an empty list; without that it would give one id 0.
    QList<qint64> out;
    for (const QString& s : text.split(u',', Qt::SkipEmptyParts))
        out << s.toLongLong();
    return out;
}

} // namespace

// The slots ending in _data supply rows to the slot of the same name. Those rows share no
// database: the test body makes a new one for each row.
class TestInteractions : public QObject {
    Q_OBJECT
private slots:
    void severityRankAndColor_data();
    void severityRankAndColor();
    void checkNewAddition_data();
    void checkNewAddition();
    void checkPairJoinsNames();
    void rulesStoredSmallestIdFirst();
    void duplicatesRefusedInBothOrders_data();
    void duplicatesRefusedInBothOrders();
    void updateRuleChecks();
    void rulesGoWithADeletedProduct();
};

// palette_color is expected with the application's own colours, fallback_color with an empty
// palette.
void TestInteractions::severityRankAndColor_data()
{
    QTest::addColumn<QString>("severity");
    QTest::addColumn<int>("rank");
    QTest::addColumn<QString>("palette_color");
    QTest::addColumn<QString>("fallback_color");

    QTest::newRow("Mineure") << "Mineure" << 0 << config::color(QStringLiteral("teal")) << "#16a085";
    QTest::newRow("Modérée") << "Modérée" << 1 << config::color(QStringLiteral("warning")) << "#e67e22";
    QTest::newRow("Sévère") << "Sévère" << 2 << config::color(QStringLiteral("danger")) << "#e74c3c";
    // The worst severity has a fixed colour outside the palette, so both columns are the same.
    QTest::newRow("Contre-indiquée") << "Contre-indiquée" << 3 << "#7d0a0a"
                                     << "#7d0a0a";
    // An unknown severity gets the lowest rank but the warning colour, so it sorts low and still
    // stands out from Mineure.
    QTest::newRow("unknown text") << "Grave" << 0 << config::color(QStringLiteral("warning")) << "#e67e22";
    QTest::newRow("empty text") << "" << 0 << config::color(QStringLiteral("warning")) << "#e67e22";
}

void TestInteractions::severityRankAndColor()
{
    QFETCH(QString, severity);
    QTEST(inter::severity_rank(severity), "rank");
    QTEST(inter::severity_color(severity, config::colors()), "palette_color");
    QTEST(inter::severity_color(severity, {}), "fallback_color");
    // Made-up colours show that the palette passed in is really used; with the application's own
    // palette, a built-in colour of the same value would go unnoticed.
    const QHash<QString, QString> custom = {{QStringLiteral("teal"), QStringLiteral("#000001")},
                                            {QStringLiteral("warning"), QStringLiteral("#000002")},
                                            {QStringLiteral("danger"), QStringLiteral("#000003")}};
    // Listed in the order of SEVERITIES, since the position found there is used as the index
    // below.
    const QString expected_custom[] = {QStringLiteral("#000001"), QStringLiteral("#000002"), QStringLiteral("#000003"),
                                       QStringLiteral("#7d0a0a")};
    const int idx = inter::SEVERITIES.indexOf(severity);
    // indexOf gives -1 for an unknown severity, which is mapped to entry 1, the warning colour.
    // For "Sévère" the index is 2 and the danger colour is expected.
    QCOMPARE(inter::severity_color(severity, custom), expected_custom[idx < 0 ? 1 : idx]);
    // The list and the rank map have to agree: the position of a severity in SEVERITIES is its
    // rank. Adding a severity means updating both.
    if (idx >= 0)
        QCOMPARE(inter::SEVERITY_RANK.value(severity), idx);
}

void TestInteractions::checkNewAddition_data()
{
    QTest::addColumn<QString>("rules"); // "a-b-severity;..." stored as written
    QTest::addColumn<qint64>("added");
    QTest::addColumn<QString>("cart");
    QTest::addColumn<QString>("hits");

    QTest::newRow("worst first") << "1-2-Mineure;1-3-Contre-indiquée" << qint64(1) << "2,3"
                                 << "3:Contre-indiquée,2:Mineure";
    // Hits of equal rank keep the order of the cart. This row and the next use the same rules with
    // the cart turned round, so an order by id or by row would fail one of them.
    QTest::newRow("equal ranks in cart order") << "1-2-Modérée;1-3-Modérée" << qint64(1) << "3,2"
                                               << "3:Modérée,2:Modérée";
    QTest::newRow("equal ranks in cart order, other way") << "1-2-Modérée;1-3-Modérée" << qint64(1) << "2,3"
                                                          << "2:Modérée,3:Modérée";
    // Sorted as text, Mineure would come before Modérée and Sévère. The expected order follows the
    // ranks 3, 2, 1, 0.
    QTest::newRow("ranks not text order")
        << "1-2-Sévère;1-3-Contre-indiquée;1-4-Mineure;1-5-Modérée" << qint64(1) << "4,2,5,3"
        << "3:Contre-indiquée,2:Sévère,5:Modérée,4:Mineure";
    // Rules from another writer may have the larger id first, so the lookup has to try both sides.
    QTest::newRow("rule stored reversed is found") << "3-1-Sévère" << qint64(1) << "3"
                                                   << "3:Sévère";
    QTest::newRow("added with larger id") << "1-4-Mineure" << qint64(4) << "1,2"
                                          << "1:Mineure";
    // A product does not interact with itself, and its rule with product 2 must not be raised
    // because product 2 is not in the cart.
    QTest::newRow("same product twice in cart raises nothing") << "1-2-Sévère" << qint64(1) << "1,1"
                                                               << "";
    // Product 2 stands twice in the cart but gives one warning; the added product's own id in the
    // cart is passed over.
    QTest::newRow("duplicate cart ids looked up once") << "1-2-Sévère" << qint64(1) << "2,2,1"
                                                       << "2:Sévère";
    // Grave is unknown and gets rank 0 like Mineure. Modérée with rank 1 comes first, then the two
    // equals in cart order, 2 before 3.
    QTest::newRow("unknown severity ranks with Mineure") << "1-2-Grave;1-3-Mineure;1-4-Modérée" << qint64(1) << "2,3,4"
                                                         << "4:Modérée,2:Grave,3:Mineure";
    QTest::newRow("empty cart") << "1-2-Sévère" << qint64(1) << ""
                                << "";
}

void TestInteractions::checkNewAddition()
{
    QFETCH(QString, rules);
    QFETCH(qint64, added);
    QFETCH(QString, cart);
    TempHome home;
    auto db = fresh_database(home);
    add_medicaments(*db, 5);
    for (const QString& r : rules.split(u';', Qt::SkipEmptyParts)) {
        const QStringList f = r.split(u'-');
        // The severity may itself contain a hyphen: "1-3-Contre-indiquée" splits into four parts,
        // so everything from the third on is joined again.
        add_raw_rule(*db, f.at(0).toLongLong(), f.at(1).toLongLong(), f.mid(2).join(u'-'));
    }
    QTEST(hits_text(inter::check_new_addition(*db, added, ids_of(cart)), added), "hits");
}

void TestInteractions::checkPairJoinsNames()
{
    TempHome home;
    auto db = fresh_database(home);
    add_medicaments(*db, 3);
    // Given as (3, 2) with blanks around the description, so the checks below also show that the
    // ids are put in order and the text is trimmed.
    const qint64 id = inter::add_rule(*db, admin(*db), 3, 2, QStringLiteral("Sévère"), QStringLiteral("  Risque hémorragique  "));
    // A product paired with itself, and a pair without a rule, both give an empty list and no
    // error.
    QVERIFY(inter::check_pair(*db, 2, 2).isEmpty());
    QVERIFY(inter::check_pair(*db, 1, 2).isEmpty());
    // Asking for (2, 3) or (3, 2) must give the same hit, with a_id and a_nom belonging to the
    // smaller id in both cases, so names and ids cannot get crossed.
    for (const auto& [x, y] : {std::pair<qint64, qint64>{2, 3}, {3, 2}}) {
        const auto hits = inter::check_pair(*db, x, y);
        QCOMPARE(hits.size(), 1);
        const QVariantMap& h = hits.first();
        QCOMPARE(h.value(QStringLiteral("id")).toLongLong(), id);
        QCOMPARE(h.value(QStringLiteral("severity")).toString(), QStringLiteral("Sévère"));
        QCOMPARE(h.value(QStringLiteral("description")).toString(), QStringLiteral("Risque hémorragique"));
        QCOMPARE(h.value(QStringLiteral("a_id")).toLongLong(), qint64(2));
        QCOMPARE(h.value(QStringLiteral("a_nom")).toString(), QStringLiteral("Produit 2"));
        QCOMPARE(h.value(QStringLiteral("b_id")).toLongLong(), qint64(3));
        QCOMPARE(h.value(QStringLiteral("b_nom")).toString(), QStringLiteral("Produit 3"));
    }
}

void TestInteractions::rulesStoredSmallestIdFirst()
{
    TempHome home;
    auto db = fresh_database(home);
    add_medicaments(*db, 12);
    // 12 and 7 are chosen because they sort differently as numbers and as text: "12" comes before
    // "7" as text, so a text comparison would leave the pair as given.
    const qint64 id = inter::add_rule(*db, admin(*db), 12, 7, QStringLiteral("Mineure"), QStringLiteral("   "));
    const auto row = db->fetchone(QStringLiteral("SELECT med_a_id, med_b_id, severity, description FROM interactions "
                                                 "WHERE id = ?"),
                                  {id});
    // Without a row, the reads below would dereference nothing, so the test has to stop here.
    QVERIFY(row);
    QCOMPARE(row->value(0).toInt(), 7);
    QCOMPARE(row->value(1).toInt(), 12);
    QCOMPARE(row->value(2).toString(), QStringLiteral("Mineure"));
    // A description of blanks is stored as NULL, not as an empty text.
    QVERIFY(row->value(3).isNull());
}

// Covers both ways the first rule can be stored against both ways the second can be given.
// add_rule stores the pair as (7, 12), add_raw_rule leaves it as (12, 7).
void TestInteractions::duplicatesRefusedInBothOrders_data()
{
    QTest::addColumn<bool>("stored_reversed"); // the first rule written (12, 7) by another writer
    QTest::addColumn<qint64>("a");
    QTest::addColumn<qint64>("b");
    QTest::newRow("same order") << false << qint64(7) << qint64(12);
    QTest::newRow("reverse order") << false << qint64(12) << qint64(7);
    QTest::newRow("stored reversed, same order") << true << qint64(12) << qint64(7);
    QTest::newRow("stored reversed, reverse order") << true << qint64(7) << qint64(12);
}

void TestInteractions::duplicatesRefusedInBothOrders()
{
    QFETCH(bool, stored_reversed);
    QFETCH(qint64, a);
    QFETCH(qint64, b);
    TempHome home;
    auto db = fresh_database(home);
    add_medicaments(*db, 12);
    const qint64 first = stored_reversed ? add_raw_rule(*db, 12, 7, QStringLiteral("Mineure"))
                                         : inter::add_rule(*db, admin(*db), 12, 7, QStringLiteral("Mineure"), QString());
    try {
        // The severity differs from that of the first rule, and the call must still be refused:
        // the pair alone decides what counts as a duplicate.
        inter::add_rule(*db, admin(*db), a, b, QStringLiteral("Sévère"), QString());
        QFAIL("a second rule for the pair should be refused");
    } catch (const inter::DuplicateRuleError& e) {
        // The error carries the id of the rule already there, so a caller can lead the user to it.
        QCOMPARE(e.existing_id(), first);
        QVERIFY(!e.message().isEmpty());
    }
    // The refused call must not leave a second row behind.
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM interactions")).toInt(), 1);
}

void TestInteractions::updateRuleChecks()
{
    TempHome home;
    auto db = fresh_database(home);
    add_medicaments(*db, 4);
    const qint64 r1 = inter::add_rule(*db, admin(*db), 1, 2, QStringLiteral("Mineure"), QString());
    const qint64 r2 = inter::add_rule(*db, admin(*db), 3, 4, QStringLiteral("Mineure"), QString());

    // Rewriting a rule on its own pair is not a duplicate; the ids are reordered.
    inter::update_rule(*db, admin(*db), r1, 2, 1, QStringLiteral("Sévère"), QStringLiteral("x"));
    // Joins the columns into one text, so one comparison covers the new order of the ids and the
    // new severity.
    QCOMPARE(db->scalar(QStringLiteral("SELECT med_a_id || '-' || med_b_id || '-' || severity FROM interactions "
                                       "WHERE id = ?"),
                        {r1})
                 .toString(),
             QStringLiteral("1-2-Sévère"));
    // Moving it onto the other rule's pair is.
    QVERIFY_THROWS_EXCEPTION(inter::DuplicateRuleError,
                             inter::update_rule(*db, admin(*db), r1, 4, 3, QStringLiteral("Mineure"), QString()));
    // The checks of add_rule hold for an update as well: a product cannot be paired with itself.
    QVERIFY_THROWS_EXCEPTION(AppError, inter::update_rule(*db, admin(*db), r2, 3, 3, QStringLiteral("Mineure"), QString()));
    // Products 1 and 3 have no rule yet, so the unknown severity is the reason for this refusal.
    QVERIFY_THROWS_EXCEPTION(AppError, inter::add_rule(*db, admin(*db), 1, 3, QStringLiteral("Grave"), QString()));
    QVERIFY_THROWS_EXCEPTION(AppError, inter::add_rule(*db, admin(*db), 2, 2, QStringLiteral("Mineure"), QString()));
    // Each refused call above must have left the stored pairs as they were. The inner query sorts
    // by id so that group_concat joins the rows in that order.
    QCOMPARE(db->scalar(QStringLiteral("SELECT group_concat(med_a_id || '-' || med_b_id, ',') FROM "
                                       "(SELECT * FROM interactions ORDER BY id)"))
                 .toString(),
             QStringLiteral("1-2,3-4"));
}

void TestInteractions::rulesGoWithADeletedProduct()
{
    TempHome home;
    auto db = fresh_database(home);
    add_medicaments(*db, 3);
    inter::add_rule(*db, admin(*db), 1, 2, QStringLiteral("Sévère"), QString());
    inter::add_rule(*db, admin(*db), 2, 3, QStringLiteral("Mineure"), QString());
    inter::add_rule(*db, admin(*db), 1, 3, QStringLiteral("Modérée"), QString());
    // Deletes the product straight in its table, without any call to the interaction functions, so
    // removing its rules is left to the database itself.
    db->execute(QStringLiteral("DELETE FROM medicaments WHERE id = 2"));
    // Two of the three rules name product 2, once as the larger id and once as the smaller, so
    // just the rule for 1 and 3 remains.
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM interactions")).toInt(), 1);
    QVERIFY(inter::check_new_addition(*db, 2, {1, 3}).isEmpty());
    // Product 2 is still in the cart passed here, but its rule is gone, so the rule with product 3
    // is the one hit.
    QCOMPARE(hits_text(inter::check_new_addition(*db, 1, {2, 3}), 1), QStringLiteral("3:Modérée"));
}

// No window is needed, so this runs without a GUI application. The moc output is included below
// because the test class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestInteractions)
#include "test_interactions.moc"
