/*
 * Checks how rejected third-party amounts are saved, marked, searched and listed, first through
 * the rejets services and then through the page and dialog built on them. Each test, and each data
 * row, starts from its own fresh database; a sale is inserted first, because a rejection hangs on
 * an eligible sale, and the helpers supply valid input that a test then alters. Searches and lists
 * are also compared with a slower, plainer reading of the same data, so that a faster query cannot
 * change rows or order unnoticed. The prompt log and the overridden date outlive a test, and are
 * reset around each one.
 */
#include "config.h"
#include "core/dates.h"
#include "core/settings.h"
#include "database/database.h"
#include "services/rejets.h"
#include "support/fixture.h"
#include "support/followup_fixture.h"
#include "support/pos_fixture.h"
#include "ui/pages/rejets.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableView>
#include <QTimer>
#include <QtTest>
#include <sqlite3.h>

using namespace testsupport;

namespace {

qint64 chifa_sale(Database& db, double tiers, const QString& date = QString(), const QVariant& client = QVariant())
{
    SaleRow r = sale_row(QStringLiteral("Chiffa"), tiers + 100, 100, tiers);
    r.date_vente = date;
    r.client_id = client;
    return insert_sale(db, r);
}

// Input that save_rejet() accepts as it stands for an eligible sale. No id is set, so saving it
// creates a rejection; a test that wants an update puts the stored id in first.
rejets::RejetInput rejet(qint64 vente, double montant, const QString& statut = rejets::EN_ATTENTE)
{
    rejets::RejetInput in;
    in.vente_id = vente;
    in.montant = montant;
    in.motif = QStringLiteral("Doublon");
    in.date_rejet = QDate(2025, 4, 2);
    in.statut = statut;
    return in;
}

} // namespace

class TestRejets : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { prompter::set_non_interactive(true); }
    // Tests read the last prompt shown, so prompts from an earlier test must not remain in the
    // log.
    void init() { prompter::clear(); }
    // A null date lifts the override. Doing it here rather than at the end of a test matters
    // because a failed QCOMPARE leaves the test function at once.
    void cleanup() { dates::set_local_today_override(QDate()); }

    void summary_data();
    void summary();
    void handlingDate();
    void refusedSaves_data();
    void refusedSaves();
    void quickStatus();
    void eligibleSales_data();
    void eligibleSales();
    void saleNumberSearch_data();
    void saleNumberSearch();
    void listSearchAndFilter();
    void listMatchesThePlainJoin_data();
    void listMatchesThePlainJoin();
    void pageRecordsAndMarks();
    void dialogEditsStoredRejection();
};

void TestRejets::summary_data()
{
    QTest::addColumn<QStringList>("rows"); // "statut:amount"
    QTest::addColumn<QString>("expected");

    // Pending and re-submitted amounts are added together, 100 + 50 + 25 = 175, the lost 40 stands
    // apart, and the recovered 10 appears in neither sum although it is one of the 5 counted.
    QTest::newRow("worked example")
        << QStringList{"En attente:100", "En attente:50", "Re-déposé:25", "Perdu:40", "Recouvré:10"}
        << "⚠ 5 rejet(s) — En attente/Re-déposé : 175.00 DA — Perdus : 40.00 DA";
    QTest::newRow("none") << QStringList{} << "⚠ 0 rejet(s) — En attente/Re-déposé : 0.00 DA — Perdus : 0.00 DA";
    QTest::newRow("recovered counts in n only") << QStringList{"Recouvré:999.99"}
                                                << "⚠ 1 rejet(s) — En attente/Re-déposé : 0.00 DA — Perdus : 0.00 DA";
}

void TestRejets::summary()
{
    QFETCH(QStringList, rows);
    QFETCH(QString, expected);
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    // One sale carries all the rejections of a row: the service does not limit a sale to a single
    // one.
    const qint64 vente = chifa_sale(*db, 500);
    for (const QString& r : rows) {
        const QStringList f = r.split(QLatin1Char(':'));
        rejets::save_rejet(*db, 1, rejet(vente, f.at(1).toDouble(), f.at(0)));
    }
    RejetsPage page({db.get(), &settings, admin_user(*db)});
    page.refresh();
    QCOMPARE(page.summary_label()->text(), expected);
    QCOMPARE(page.table()->model()->rowCount(), int(rows.size()));
}

// The handling date follows the status. Saving as lost stamps the overridden day, going back to
// pending clears it, and the rejection's own date stays untouched through both saves.
void TestRejets::handlingDate()
{
    TempHome home;
    auto db = fresh_database(home);
    dates::set_local_today_override(QDate(2025, 5, 10));
    const qint64 vente = chifa_sale(*db, 500);
    rejets::RejetInput in = rejet(vente, 80, rejets::PERDU);
    // Keeping the returned id in the input turns the next save into an update of the same row,
    // which the final count of 1 confirms.
    in.id = rejets::save_rejet(*db, 1, in);
    QCOMPARE(rejets::read_rejet(*db, in.id).value(QStringLiteral("date_traitement")).toString(),
             QStringLiteral("2025-05-10"));
    QCOMPARE(journal(*db, QStringLiteral("REJET_NEW")), QStringLiteral("vente=#%1 | 80.00 DA | Doublon").arg(vente));
    // Reopening a lost rejection is possible through a full save; the quick status change refuses
    // the same move, as quickStatus() shows.
    in.statut = rejets::EN_ATTENTE;
    rejets::save_rejet(*db, 1, in);
    const QVariantMap stored = rejets::read_rejet(*db, in.id);
    QVERIFY(stored.value(QStringLiteral("date_traitement")).isNull());
    QCOMPARE(stored.value(QStringLiteral("date_rejet")).toString(), QStringLiteral("2025-04-02"));
    QCOMPARE(journal(*db, QStringLiteral("REJET_UPD")), QStringLiteral("#%1 | En attente").arg(in.id));
    QCOMPARE(count_rows(*db, QStringLiteral("rejets_chifa")), 1);
}

// Three different causes share the title "Vente requise": no sale given, a sale without a third
// party, and a third-party sale still pending.
void TestRejets::refusedSaves_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("title");
    QTest::newRow("no sale") << "no sale" << "Vente requise";
    QTest::newRow("zero amount") << "zero" << "Montant";
    QTest::newRow("amount above the field") << "huge" << "Montant";
    QTest::newRow("unknown status") << "status" << "Statut";
    QTest::newRow("cash sale") << "cash sale" << "Vente requise";
    QTest::newRow("pending sale") << "pending" << "Vente requise";
    QTest::newRow("stored rejection gone") << "gone" << "Rejet";
}

void TestRejets::refusedSaves()
{
    QFETCH(QString, what);
    QFETCH(QString, title);
    TempHome home;
    auto db = fresh_database(home);
    // Starts from an input that would be accepted, and each branch spoils one field, so the
    // refusal can be put down to that field.
    rejets::RejetInput in = rejet(chifa_sale(*db, 300), 50);
    if (what == QStringLiteral("no sale"))
        in.vente_id = 0;
    else if (what == QStringLiteral("zero"))
        in.montant = 0;
    else if (what == QStringLiteral("huge"))
        in.montant = 1e9;
    else if (what == QStringLiteral("status"))
        in.statut = QStringLiteral("Payé");
    else if (what == QStringLiteral("cash sale"))
        in.vente_id = insert_sale(*db, sale_row(QStringLiteral("Comptoir"), 100, 100));
    else if (what == QStringLiteral("pending"))
        in.vente_id = insert_sale(*db, sale_row(QStringLiteral("Chiffa"), 100, 0, 0, QStringLiteral("En instance")));
    else if (what == QStringLiteral("gone"))
        in.id = 77;
    // QFAIL leaves the function, so the checks below run only after a refusal. Another type of
    // exception is not caught here and fails the test.
    try {
        rejets::save_rejet(*db, 1, in);
        QFAIL("the rejection was saved");
    } catch (const followup::RefusedError& e) {
        QCOMPARE(e.title(), title);
        if (what == QStringLiteral("zero"))
            QCOMPARE(e.message(), QStringLiteral("Saisissez un montant rejeté > 0."));
    }
    // A refusal must leave no trace: neither a rejection row nor a REJET entry in the activity
    // log.
    QCOMPARE(count_rows(*db, QStringLiteral("rejets_chifa")), 0);
    QCOMPARE(count_rows(*db, QStringLiteral("activity_log"), QStringLiteral("action LIKE 'REJET%'")), 0);
}

// Two quick changes in a row on one rejection: the last status wins, the handling day is the
// overridden one, and the journal keeps one entry per change in the order they were made.
void TestRejets::quickStatus()
{
    TempHome home;
    auto db = fresh_database(home);
    dates::set_local_today_override(QDate(2025, 6, 1));
    const qint64 id = rejets::save_rejet(*db, 1, rejet(chifa_sale(*db, 300), 50));
    rejets::set_statut(*db, 1, id, rejets::RE_DEPOSE);
    rejets::set_statut(*db, 1, id, rejets::RECOUVRE);
    const QVariantMap r = rejets::read_rejet(*db, id);
    QCOMPARE(r.value(QStringLiteral("statut")).toString(), rejets::RECOUVRE);
    QCOMPARE(r.value(QStringLiteral("date_traitement")).toString(), QStringLiteral("2025-06-01"));
    QCOMPARE(journal(*db, QStringLiteral("REJET_STATUT")),
             QStringLiteral("#%1 → Re-déposé;#%1 → Recouvré").arg(id));
    // The quick change does not lead back to pending. The line after it uses id + 1, which does
    // not exist because a single rejection was stored.
    QVERIFY_THROWS_EXCEPTION(followup::RefusedError, rejets::set_statut(*db, 1, id, rejets::EN_ATTENTE));
    QVERIFY_THROWS_EXCEPTION(followup::RefusedError, rejets::set_statut(*db, 1, id + 1, rejets::PERDU));
}

// Expected names are listed newest first, as the service must return them; the sales themselves
// are created in eligibleSales().
void TestRejets::eligibleSales_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected"); // names of the sales below

    QTest::newRow("everything eligible, newest first") << "" << QStringList{"casnos", "mixte", "april", "march"};
    QTest::newRow("a month") << "2025-03" << QStringList{"march"};
    // The spaces around the date must be trimmed before it is recognised as a day.
    QTest::newRow("a day") << " 2025-04-01 " << QStringList{"april"};
    // Four digits are looked for in sale numbers as well as taken for a year. The ids here are
    // small, so these four sales come from the year.
    QTest::newRow("a year also finds ids") << "2025" << QStringList{"casnos", "mixte", "april", "march"};
    // Shaped like a month but not one: the answer is an empty list, not the whole list as for an
    // empty search.
    QTest::newRow("no such month") << "2025-13" << QStringList{};
    QTest::newRow("patient, any case, accents included") << "ÉLISE" << QStringList{"april"};
    // The flower takes two UTF-16 units in a QString but is one character in SQLite. The small "é"
    // must also find the capital "É", which SQLite's built-in LIKE does not do, since it folds
    // ASCII letters only.
    QTest::newRow("a character outside the BMP is one character") << "🌸 é" << QStringList{"april"};
    QTest::newRow("nothing") << "zzz" << QStringList{};
}

void TestRejets::eligibleSales()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    TempHome home;
    auto db = fresh_database(home);
    const qint64 elise = add_client(*db, QStringLiteral("🌸 Élise"));
    // Ties each generated id to a readable name, so that a failure shows which sale is missing,
    // extra or out of place.
    QHash<qint64, QString> names;
    names.insert(chifa_sale(*db, 100, QStringLiteral("2025-03-14 09:00:00")), QStringLiteral("march"));
    names.insert(chifa_sale(*db, 100, QStringLiteral("2025-04-01 09:00:00"), elise), QStringLiteral("april"));
    SaleRow mixte = sale_row(QStringLiteral("Mixte"), 300, 100, 200);
    mixte.date_vente = QStringLiteral("2025-05-01 09:00:00");
    names.insert(insert_sale(*db, mixte), QStringLiteral("mixte"));
    SaleRow casnos = sale_row(QStringLiteral("CASNOS"), 300, 100, 200);
    casnos.date_vente = QStringLiteral("2025-06-01 09:00:00");
    names.insert(insert_sale(*db, casnos), QStringLiteral("casnos"));
    // Never listed: a cash sale, a pending one and a cancelled one.
    SaleRow cash = sale_row(QStringLiteral("Comptoir"), 100, 100);
    // Dated in March on purpose: it would turn up in the "2025-03" row if the type of sale were
    // not checked.
    cash.date_vente = QStringLiteral("2025-03-20 09:00:00");
    insert_sale(*db, cash);
    insert_sale(*db, sale_row(QStringLiteral("Chiffa"), 100, 0, 0, QStringLiteral("En instance")));
    insert_sale(*db, sale_row(QStringLiteral("Chiffa"), 100, 0, 0, QStringLiteral("Annulée")));
    QStringList got;
    // A sale that should never be listed has no name and comes out as "?", which no expected list
    // contains.
    for (const QVariantMap& s : rejets::eligible_sales(*db, text))
        got << names.value(s.value(QStringLiteral("id")).toLongLong(), QStringLiteral("?"));
    QCOMPARE(got, expected);
}

void TestRejets::saleNumberSearch_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("found");
    // Six eligible ids contain these digits, and sale 55 is the seventh through its client's name.
    // Sales 123457 and 312345 contain them too but are counter sales.
    QTest::newRow("a sale number inside longer ids and a client name") << "12345" << 7;
    // The zero counts as a digit to find, not as padding: 1012345 and 2012345 contain "012345",
    // while 12345 does not.
    QTest::newRow("a number with a leading zero") << "012345" << 2;
    QTest::newRow("a whole sale number") << "1012345" << 1;
    // Twenty digits, a value too large for a signed 64-bit id, must give an empty result rather
    // than an error or a wrapped number.
    QTest::newRow("longer than any id") << "12345678901234567890" << 0;
    QTest::newRow("no such number") << "99999" << 0;
    // Four digits: ids and client names that hold them, and the sales of that year.
    QTest::newRow("a year") << "2025" << 10;
    // Seven ids contain "1234", and the client name "Réf 12345 Amrani" adds sale 55.
    QTest::newRow("four digits, not a year") << "1234" << 8;
}

void TestRejets::saleNumberSearch()
{
    // A number of four digits or more is looked up among the ids that contain it (and, for four, the
    // sales of that year): the result must be what a walk over every eligible sale finds, in the
    // same order.
    QFETCH(QString, text);
    QFETCH(int, found);
    TempHome home;
    auto db = fresh_database(home);
    const qint64 named = add_client(*db, QStringLiteral("Réf 12345 Amrani"));
    int day = 0;
    // Inserts a sale, then renumbers it to the id the test needs. The day is written over
    // characters 8 and 9 of the date and starts at 10, so it keeps two digits: the first call
    // gives 2025-01-10, the second 2025-01-11. Distinct days make the expected order independent
    // of the ids.
    const auto at = [&](qint64 id, const QString& type, const QVariant& client = QVariant()) {
        SaleRow r = sale_row(type, 300, 100, 200);
        r.date_vente = QStringLiteral("2025-01-01 09:00:00").replace(8, 2, QString::number(10 + day++ % 18));
        r.client_id = client;
        const qint64 got = insert_sale(*db, r);
        db->execute(QStringLiteral("UPDATE ventes SET id = ? WHERE id = ?"), {id, got});
    };
    for (const qint64 id : {12345LL, 112345LL, 123450LL, 912345LL, 1012345LL, 1234LL, 2012345LL})
        at(id, QStringLiteral("Chiffa"));
    at(55, QStringLiteral("Mixte"), named);
    at(123457, QStringLiteral("Comptoir")); // never eligible
    at(312345, QStringLiteral("Comptoir"));
    at(3000000, QStringLiteral("CASNOS")); // the largest id
    at(2025, QStringLiteral("Chiffa"));
    at(70, QStringLiteral("Mutuelle"));
    // Half an hour before 2025 begins, so a year search whose lower bound is set too early would
    // take this sale in.
    db->execute(QStringLiteral("UPDATE ventes SET date_vente = '2024-12-31 23:30:00' WHERE id = 70"));

    const auto ids = [](const QList<QVariantMap>& rows) {
        QStringList out;
        for (const QVariantMap& r : rows)
            out << r.value(QStringLiteral("id")).toString();
        return out;
    };
    // The reference result: every eligible sale is read with an empty search, the limit of 1000
    // being far above the number inserted, and is kept if its number, patient or day contains the
    // text. The walk keeps the service's order.
    QStringList walked;
    for (const QVariantMap& r : rejets::eligible_sales(*db, QString(), 1000))
        if (r.value(QStringLiteral("id")).toString().contains(text) ||
            r.value(QStringLiteral("patient")).toString().contains(text) ||
            r.value(QStringLiteral("date_vente")).toString().left(10).contains(text))
            walked << r.value(QStringLiteral("id")).toString();
    // Checks the walk against the hand-counted figure first. Otherwise a walk and a search that
    // both found nothing would agree and prove little.
    QCOMPARE(walked.size(), found);
    QCOMPARE(ids(rejets::eligible_sales(*db, text)), walked);
    // The limit must cut the ordered result, not pick some other match. For a search without
    // matches, mid(0, 1) of an empty list is empty too.
    QCOMPARE(ids(rejets::eligible_sales(*db, text, 1)), walked.mid(0, 1));
}

void TestRejets::listSearchAndFilter()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 client = add_client(*db, QStringLiteral("Boudiaf"));
    const qint64 a = chifa_sale(*db, 300, QString(), client);
    const qint64 b = chifa_sale(*db, 300);
    rejets::RejetInput r1 = rejet(a, 10);
    // Older than the other two, which share the default date of 2 April. That gives the order id3,
    // id2, id1: newest date first, then the higher id first.
    r1.date_rejet = QDate(2025, 1, 5);
    const qint64 id1 = rejets::save_rejet(*db, 1, r1);
    rejets::RejetInput r2 = rejet(b, 20, rejets::PERDU);
    r2.motif = QStringLiteral("Signature manquante");
    const qint64 id2 = rejets::save_rejet(*db, 1, r2);
    const qint64 id3 = rejets::save_rejet(*db, 1, rejet(b, 30));
    // The page's compact rows are the same rows, in the same order.
    const auto same = [&](const QString& search, const QString& filter) {
        QStringList compact;
        for (const auto& r : rejets::list_rejet_rows(*db, search, filter))
            compact << QString::number(r.id);
        return compact.join(QLatin1Char(',')) == ids(rejets::list_rejets(*db, search, filter));
    };
    // Twelve combinations of search and filter. The lone "%" is there because, left unescaped in a
    // LIKE pattern, it would match everything.
    for (const QString& search : {QString(), QStringLiteral("boud"), QStringLiteral("%"), QString::number(b)})
        for (const QString& filter : {QString(), rejets::PERDU, rejets::EN_ATTENTE})
            QVERIFY2(same(search, filter), qPrintable(search + QLatin1Char('/') + filter));
    QCOMPARE(ids(rejets::list_rejets(*db)), QStringLiteral("%1,%2,%3").arg(id3).arg(id2).arg(id1));
    QCOMPARE(ids(rejets::list_rejets(*db, QStringLiteral("boud"))), QString::number(id1));
    QCOMPARE(ids(rejets::list_rejets(*db, QStringLiteral("signature"))), QString::number(id2));
    QCOMPARE(ids(rejets::list_rejets(*db, QString(), rejets::PERDU)), QString::number(id2));
    // "Tous" is the filter's word for no filter: two commas mean three ids, so nothing was left
    // out.
    QCOMPARE(ids(rejets::list_rejets(*db, QString(), QStringLiteral("Tous"))).count(QLatin1Char(',')), 2);
    // The sale's client deleted: the rejection stays, without a patient.
    db->execute(QStringLiteral("UPDATE ventes SET client_id = NULL WHERE id = ?"), {a});
    db->execute(QStringLiteral("DELETE FROM clients WHERE id = ?"), {client});
    QVERIFY(rejets::list_rejets(*db).last().value(QStringLiteral("patient")).isNull());
}

namespace {

// The list as the plain join of rejections, sales and clients reads it, every column as text.
QStringList plain_join_rows(Database& db, const QString& search, const QString& filter)
{
    // Left joins keep a rejection whose sale or client row is missing, with a null patient. "WHERE
    // 1 = 1" lets each condition below be appended with AND, whichever are present.
    QString sql = QStringLiteral(
        "SELECT r.id, r.date_rejet, r.vente_id, c.nom, r.montant_rejete, r.motif, r.statut, r.date_traitement "
        "FROM rejets_chifa r LEFT JOIN ventes v ON v.id = r.vente_id LEFT JOIN clients c ON c.id = v.client_id "
        "WHERE 1 = 1");
    QVariantList params;
    if (!search.trimmed().isEmpty()) {
        sql += QStringLiteral(" AND (CAST(r.vente_id AS TEXT) LIKE ? ESCAPE '\\' OR r.motif LIKE ? ESCAPE '\\' "
                              "OR c.nom LIKE ? ESCAPE '\\')");
        const QString like = followup::contains_pattern(search.trimmed());
        params << like << like << like;
    }
    if (!filter.isEmpty() && filter != QLatin1String("Tous")) {
        sql += QStringLiteral(" AND r.statut = ?");
        params << filter;
    }
    QStringList out;
    for (const Row& r : db.fetchall(sql + QStringLiteral(" ORDER BY r.date_rejet DESC, r.id DESC"), params)) {
        QStringList cells;
        // Null is written as a visible marker, so a column stored as empty text does not pass for
        // one stored as null.
        for (int i = 0; i < 8; ++i)
            cells << (r.value(i).isNull() ? QStringLiteral("<null>") : r.value(i).toString());
        out << cells.join(QLatin1Char('|'));
    }
    return out;
}

// Puts the compact rows in the same form as plain_join_rows(). These rows hold plain strings,
// where a missing value is an empty one, so empty patient, reason and handling date become the
// null marker. The columns must stay in the order of the SELECT above.
QStringList page_rows(Database& db, const QString& search, const QString& filter)
{
    const auto text = [](const QString& s) { return s.isEmpty() ? QStringLiteral("<null>") : s; };
    QStringList out;
    for (const rejets::RejetRow& r : rejets::list_rejet_rows(db, search, filter))
        out << QStringList{QString::number(r.id), r.date_rejet, QString::number(r.vente_id), text(r.patient),
                           QString::number(r.montant_rejete), text(r.motif), r.statut, text(r.date_traitement)}
                   .join(QLatin1Char('|'));
    return out;
}

} // namespace

void TestRejets::listMatchesThePlainJoin_data()
{
    QTest::addColumn<QString>("search");
    QTest::addColumn<QString>("filter");
    QTest::newRow("all") << QString() << QString();
    QTest::newRow("all, Tous") << QString() << QStringLiteral("Tous");
    // Blank text is trimmed away, so this row must give the full list instead of searching for
    // three spaces.
    QTest::newRow("blank search") << QStringLiteral("   ") << QString();
    QTest::newRow("client name, any case") << QStringLiteral("bOUDIAF") << QString();
    QTest::newRow("accented client name") << QStringLiteral("Hélène") << QString();
    QTest::newRow("reason") << QStringLiteral("signature") << QString();
    QTest::newRow("percent sign taken literally") << QStringLiteral("100%") << QString();
    QTest::newRow("underscore taken literally") << QStringLiteral("a_b") << QString();
    QTest::newRow("digits of sale numbers") << QStringLiteral("1") << QString();
    QTest::newRow("pending") << QString() << rejets::EN_ATTENTE;
    QTest::newRow("lost") << QString() << rejets::PERDU;
    // Search and filter must both hold. Of the two recovered rejections, the one with the reason
    // "Plafond 100% atteint" contains an "e"; the other, "ab" for Boudiaf, does not.
    QTest::newRow("recovered, searched") << QStringLiteral("e") << rejets::RECOUVRE;
    QTest::newRow("nothing matches") << QStringLiteral("zzz") << QString();
}

void TestRejets::listMatchesThePlainJoin()
{
    QFETCH(QString, search);
    QFETCH(QString, filter);
    TempHome home;
    auto db = fresh_database(home);
    const qint64 boudiaf = add_client(*db, QStringLiteral("Boudiaf"));
    const qint64 helene = add_client(*db, QStringLiteral("Hélène Amrani"));
    const qint64 gone = add_client(*db, QStringLiteral("Client supprimé"));
    QList<qint64> sales;
    // The position in this list is what Case::sale refers to: 0 and 4 belong to Boudiaf, 1 has no
    // client, 2 is Hélène's, and 3 loses its client just below.
    for (const QVariant& client : {QVariant(boudiaf), QVariant(), QVariant(helene), QVariant(gone), QVariant(boudiaf)})
        sales << chifa_sale(*db, 300, QStringLiteral("2025-03-01 10:00:00"), client);
    db->execute(QStringLiteral("UPDATE ventes SET client_id = NULL WHERE client_id = ?"), {gone});
    db->execute(QStringLiteral("DELETE FROM clients WHERE id = ?"), {gone});
    // A sale whose client row vanished without the sale being told.
    db->execute(QStringLiteral("UPDATE ventes SET client_id = 987654 WHERE id = ?"), {sales.at(3)});

    // One rejection to store; "sale" is an index into the list of sales above, not a sale number.
    struct Case {
        int sale;
        const char* date;
        const char* motif; // nullptr: none
        QString statut;
    };
    // Equal dates (ordered by id), the oldest and newest days, no reason, reasons with LIKE's wildcards.
    const QList<Case> cases = {
        {0, "2025-01-01", "Signature manquante", rejets::EN_ATTENTE},
        {1, "2025-01-01", nullptr, rejets::PERDU},
        {2, "2024-12-31", "Plafond 100% atteint", rejets::RECOUVRE},
        {3, "2025-12-31", "a_b", rejets::RE_DEPOSE},
        {4, "2025-01-01", "Doublon", rejets::EN_ATTENTE},
        {0, "2026-01-01", "ab", rejets::RECOUVRE},
    };
    for (const Case& c : cases) {
        // The amount depends on the sale, 12.5 for index 0 up to 16.5 for index 4, so a row joined
        // to the wrong sale shows. These values also print alike in both readings.
        rejets::RejetInput in = rejet(sales.at(c.sale), 12.5 + c.sale, c.statut);
        in.date_rejet = QDate::fromString(QString::fromLatin1(c.date), Qt::ISODate);
        // A missing reason is passed as a null string, and the comparison needs it stored as null:
        // an empty text would print as nothing in the plain join but as the marker in page_rows().
        in.motif = c.motif ? QString::fromUtf8(c.motif) : QString();
        rejets::save_rejet(*db, 1, in);
    }
    // A rejection whose sale row is gone (written as an older program could leave it).
    sqlite3_exec(db->conn(), "PRAGMA foreign_keys = OFF", nullptr, nullptr, nullptr);
    db->execute(QStringLiteral("INSERT INTO rejets_chifa (vente_id, montant_rejete, motif, date_rejet, statut) "
                               "VALUES (999999, 5, 'Doublon', '2025-01-01', 'En attente')"));
    sqlite3_exec(db->conn(), "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);

    const QStringList expected = plain_join_rows(*db, search, filter);
    QCOMPARE(page_rows(*db, search, filter), expected);
    // Six cases plus the rejection without a sale make seven. This guards the reference itself,
    // since a join that dropped the orphan would otherwise go unseen if the service dropped it
    // too.
    if (search.isEmpty() && filter.isEmpty())
        QCOMPARE(expected.size(), cases.size() + 1);

    // The list reads each sale's client from the narrow index, never the sales table itself.
    QString traced;
    // Called by SQLite as a statement starts. sqlite3_sql() gives the text with its "?" marks
    // still in place, which the plan query below relies on; each call overwrites the last, so the
    // final statement is kept.
    const auto on_statement = [](unsigned, void* ctx, void* stmt, void*) -> int {
        *static_cast<QString*>(ctx) = QString::fromUtf8(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
    };
    sqlite3_trace_v2(db->conn(), SQLITE_TRACE_STMT, on_statement, &traced);
    rejets::list_rejet_rows(*db, search, filter);
    // Tracing must stop here, or the EXPLAIN statement below would replace the captured text.
    sqlite3_trace_v2(db->conn(), 0, nullptr, nullptr);
    // Makes sure the captured statement is the one reading the rejections before its plan is
    // judged.
    QVERIFY(traced.contains(QLatin1String("rejets_chifa")));
    QStringList plan;
    // EXPLAIN QUERY PLAN describes the query without running it, so a dummy "x" for each "?" is
    // enough, whatever type the real parameter has.
    for (const Row& step : db->fetchall(QStringLiteral("EXPLAIN QUERY PLAN ") + traced,
                                        QVariantList(traced.count(QLatin1Char('?')), QStringLiteral("x"))))
        plan << step.value(QStringLiteral("detail")).toString();
    // COVERING INDEX in a plan step means SQLite takes the needed columns from the index alone.
    // Exactly one such step is expected, for the alias "v"; renaming the alias or the index in the
    // service breaks this check.
    QVERIFY2(plan.filter(QRegularExpression(QStringLiteral("^SEARCH v USING COVERING INDEX idx_ventes_id_client")))
                     .size() == 1,
             qPrintable(plan.join(QLatin1Char('\n'))));
}

void TestRejets::pageRecordsAndMarks()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    dates::set_local_today_override(QDate(2025, 7, 1));
    // The older of the two sales. The dialog lists the newest first, so this one sits at row 1 and
    // the 120 DA sale at row 0.
    const qint64 first = chifa_sale(*db, 850, QStringLiteral("2025-06-01 10:00:00"));
    chifa_sale(*db, 120, QStringLiteral("2025-06-02 10:00:00"));
    RejetsPage page({db.get(), &settings, admin_user(*db)});
    page.refresh();
    // Watches the model from here to the end of the test, and reports as test failures any
    // inconsistent signals or indexes while the page adds, marks and filters rows.
    QAbstractItemModelTester tester(page.table()->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);

    QString info;
    double amount_after_second = 0;
    // Scheduled before the click that opens the dialog, because that click does not return until
    // the modal dialog closes. The lambda runs inside the dialog's own event loop, and its OK
    // click is what ends the wait.
    QTimer::singleShot(0, this, [&] {
        auto* dialog = qobject_cast<RejetDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        auto* list = dialog->findChild<QListWidget*>(QStringLiteral("rejet_sales"));
        QCOMPARE(list->count(), 2);
        QCOMPARE(list->item(1)->text(), QStringLiteral("#%1  |  2025-06-01  |  — sans patient —  |  Total 950.00 DA  |  "
                                                       "Tiers 850.00 DA  (Chiffa)")
                                            .arg(first));
        // Submitting with no sale chosen must be refused and leave the dialog open, since the
        // steps that follow go on using it.
        dialog->submit();
        QCOMPARE(prompter::shown().last().title, QStringLiteral("Vente requise"));
        dialog->choose_row(1);
        info = dialog->findChild<QLabel*>(QStringLiteral("rejet_info"))->text();
        // The first choice filled in 850. Moving to the 120 DA sale must not overwrite it, as the
        // amount may have been corrected by hand; the value is read here and checked once the
        // dialog is closed.
        dialog->choose_row(0);
        amount_after_second = dialog->findChild<QDoubleSpinBox*>(QStringLiteral("rejet_montant"))->value();
        dialog->choose_row(1);
        dialog->findChild<QComboBox*>(QStringLiteral("rejet_motif"))->setCurrentIndex(2);
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("dialog_ok")), Qt::LeftButton);
    });
    QTest::mouseClick(page.findChild<QPushButton*>(QStringLiteral("rejets_add")), Qt::LeftButton);
    QCOMPARE(info, QStringLiteral("✓ Vente #%1 sélectionnée — Total 950.00 DA, Tiers 850.00 DA").arg(first));
    QCOMPARE(amount_after_second, 850.0); // a second choice keeps the amount
    QCOMPARE(page.table()->model()->rowCount(), 1);
    const QVariantMap stored = rejets::list_rejets(*db).first();
    QCOMPARE(stored.value(QStringLiteral("montant_rejete")).toDouble(), 850.0);
    QCOMPARE(stored.value(QStringLiteral("motif")).toString(), QStringLiteral("Dépassement de plafond"));
    QCOMPARE(stored.value(QStringLiteral("date_rejet")).toString(), QStringLiteral("2025-07-01"));

    // Without a selected row the page has to ask for one instead of marking anything. The
    // selection is cleared explicitly, so the check does not depend on what the page selects after
    // adding a rejection.
    page.table()->clearSelection();
    page.mark_selected(rejets::PERDU);
    QCOMPARE(prompter::shown().last().text, QStringLiteral("Sélectionnez un rejet."));
    page.select_id(stored.value(QStringLiteral("id")).toLongLong());
    QTest::mouseClick(page.findChild<QPushButton*>(QStringLiteral("rejets_perdu")), Qt::LeftButton);
    const QAbstractItemModel* m = page.table()->model();
    QCOMPARE(m->index(0, 6).data().toString(), QStringLiteral("Perdu"));
    // Column 6 holds the status and must take the "danger" colour when lost; column 7 is the
    // handling date, here the overridden day.
    QCOMPARE(m->index(0, 6).data(Qt::ForegroundRole).value<QColor>(), QColor(config::color(QStringLiteral("danger"))));
    QCOMPARE(m->index(0, 7).data().toString(), QStringLiteral("2025-07-01"));
    QCOMPARE(page.summary_label()->text(),
             QStringLiteral("⚠ 1 rejet(s) — En attente/Re-déposé : 0.00 DA — Perdus : 850.00 DA"));
    // The only rejection is lost by now, so filtering on pending empties the table. The model
    // pointer taken earlier is used again, which needs the page to refill its model rather than
    // replace it.
    page.filter_box()->setCurrentIndex(1); // "En attente"
    QCOMPARE(m->rowCount(), 0);
}

void TestRejets::dialogEditsStoredRejection()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 vente = chifa_sale(*db, 300);
    rejets::RejetInput in = rejet(vente, 45);
    // A reason that is not one of the ready-made choices: the dialog has to show it as typed and
    // save it back unchanged.
    in.motif = QStringLiteral("Motif typé à la main");
    in.remarques = QStringLiteral("appel CNAS");
    const qint64 id = rejets::save_rejet(*db, 1, in);
    RejetDialog dialog(*db, admin_user(*db), id);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Rejet CHIFA"));
    QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("rejet_info"))->text(), QStringLiteral("✓ Vente #%1").arg(vente));
    QCOMPARE(dialog.findChild<QLineEdit*>(QStringLiteral("rejet_search"))->text(), QString::number(vente));
    QCOMPARE(dialog.findChild<QComboBox*>(QStringLiteral("rejet_motif"))->currentText(), in.motif);
    QCOMPARE(dialog.findChild<QDateEdit*>(QStringLiteral("rejet_date"))->date(), QDate(2025, 4, 2));
    // The status is the one field altered. The checks after submit() prove that reason, amount and
    // remarks survive a round trip through the dialog, so a field it failed to load would show up
    // as lost data.
    dialog.findChild<QComboBox*>(QStringLiteral("rejet_statut"))->setCurrentIndex(1);
    dialog.submit();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    const QVariantMap r = rejets::read_rejet(*db, id);
    QCOMPARE(r.value(QStringLiteral("statut")).toString(), rejets::RE_DEPOSE);
    QCOMPARE(r.value(QStringLiteral("motif")).toString(), in.motif);
    QCOMPARE(r.value(QStringLiteral("montant_rejete")).toDouble(), 45.0);
    QCOMPARE(r.value(QStringLiteral("remarques")).toString(), QStringLiteral("appel CNAS"));
    QCOMPARE(r.value(QStringLiteral("user_id")).toLongLong(), 1);
}

// The tests open real widgets, so QTEST_MAIN has to create a full QApplication. The .moc include
// after it is needed because a class with Q_OBJECT is defined in this .cpp and not in a header.
QTEST_MAIN(TestRejets)
#include "test_rejets.moc"
