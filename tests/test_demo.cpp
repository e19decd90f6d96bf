// The demo data set: built by the admin tool, consistent with the stock and sale rules,
// believable in its shape, and the same for the same seed.
#include "database/database.h"
#include "support/fixture.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <sqlite3.h>

namespace {

// Fixed reference day handed to the tool as --date. The coverage queries compare lot expiry,
// promotion periods and the last sale with this same value, so their results do not depend on the
// day the tests run.
const QString kDate = QStringLiteral("2026-03-14");

// Outcome of one tool run. A code of -1 stands for a run that did not exit normally, which keeps
// it apart from the exit codes 0, 1 and 2 that the tests expect.
struct Run {
    int code = -1;
    QString out;
};

// Runs the admin tool in its own process, with APOTHIX_HOME pointing at the given directory, so
// that each data set lives in a separate temporary folder. Both output channels are merged because
// the tests search the text for warnings and refusal messages without caring which channel carried
// them.
Run admin(const QString& home, const QStringList& args)
{
    QProcess p;
    // setProcessEnvironment() replaces the whole environment of the child, so the current one is
    // copied first and a single variable is added to it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APOTHIX_HOME"), home);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(APOTHIX_BIN_DIR "/apothix-admin"), args);
    // Qt waits only 30 seconds by default; building a data set gets up to two minutes.
    p.waitForFinished(120000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}

// Size and date are held constant, so the seed is the only input that differs between data sets.
// sameSeedSameData() relies on this.
Run build_demo(const QString& home, const QString& seed)
{
    return admin(home, {QStringLiteral("demo"), QStringLiteral("--size"), QStringLiteral("tiny"),
                        QStringLiteral("--seed"), seed, QStringLiteral("--date"), kDate});
}

// Path of the database below the home directory; it has to match the place where the tool puts the
// file under APOTHIX_HOME.
QString db_file(const QString& home) { return home + QStringLiteral("/data/pharma.db"); }

/// Read-only bare connection, so that opening does not itself change the file.
struct Bare {
    sqlite3* db = nullptr;
    explicit Bare(const QString& path)
    {
        // The read-only flag comes without the create flag, so a missing file is not created. The
        // open then fails and scalar() reports -1, which the last test accepts as a sign that
        // nothing was written.
        sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    }
    // sqlite3_close() refuses to close while statements are still open, which is why each query
    // method finalizes its statement before it returns.
    ~Bare() { sqlite3_close(db); }
    // Returns the first column of the first row as an integer. SQL that does not compile, or a
    // query without a row, gives -1, so a misspelled column cannot pass as the 0 or 1 that the
    // data-driven tests expect. An SQL NULL reads as 0.
    qint64 scalar(const QString& sql) const
    {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) != SQLITE_OK)
            return -1;
        qint64 v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_finalize(st);
        return v;
    }
    // Same contract as scalar(), for ratios and averages that would lose their fraction as
    // integers.
    double real(const QString& sql) const
    {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) != SQLITE_OK)
            return -1;
        double v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_double(st, 0) : -1;
        sqlite3_finalize(st);
        return v;
    }
    /// Digest of every row of every table whose content the demo decides (the outbox's own
    /// timestamps and the default pharmacy row are the clock's).
    QByteArray digest() const
    {
        QCryptographicHash h(QCryptographicHash::Sha256);
        const QStringList tables = {
            "users", "medicaments", "clients", "ventes", "details_vente", "fournisseurs", "factures_fournisseur",
            "details_facture", "activity_log", "app_settings", "dettes", "paiements_dette", "ordonnances",
            "ordonnance_lignes", "rejets_chifa", "interactions", "promotions", "caisse_shifts", "lots"};
        for (const QString& t : tables + QStringList{QStringLiteral("sync_outbox")}) {
            const QString cols = t == QLatin1String("sync_outbox") ? QStringLiteral("id, table_name, op, row_pk")
                                                                   : QStringLiteral("*");
            sqlite3_stmt* st = nullptr;
            // The digest depends on the order in which rows are fed in, and SQL promises no order
            // without ORDER BY, so rows are taken by rowid.
            sqlite3_prepare_v2(db, ("SELECT " + cols + " FROM " + t + " ORDER BY rowid").toUtf8().constData(), -1,
                               &st, nullptr);
            // The table name goes in first, so the same rows found under another table give
            // another digest.
            h.addData(t.toUtf8());
            while (sqlite3_step(st) == SQLITE_ROW) {
                for (int i = 0; i < sqlite3_column_count(st); ++i) {
                    // SQLite hands numbers over here in their text form, so integers, reals and
                    // strings are all hashed as bytes. The pointer is fetched before the length
                    // because the length refers to the converted value.
                    const auto* p = sqlite3_column_blob(st, i);
                    h.addData(QByteArrayView(static_cast<const char*>(p), sqlite3_column_bytes(st, i)));
                    // The separator marks where a column ends; without it the values "ab", "c" and
                    // "a", "bc" would hash alike.
                    h.addData("\x1f");
                }
            }
            sqlite3_finalize(st);
        }
        return h.result();
    }
};

// Checks length, digits and check digit. The first twelve digits are weighted 1, 3, 1, 3 and so on
// from the left, and the last digit must bring the sum up to a multiple of ten. For 1234567890128
// the sum is 92, so the check digit must be 8. The outer modulo turns 10 into 0 when the sum is
// already a multiple of ten. A non-digit in last place has the value -1 and never matches.
bool valid_ean13(const QString& code)
{
    if (code.size() != 13)
        return false;
    int sum = 0;
    for (int i = 0; i < 12; ++i) {
        if (!code[i].isDigit())
            return false;
        sum += code[i].digitValue() * (i % 2 ? 3 : 1);
    }
    return code[12].digitValue() == (10 - sum % 10) % 10;
}

}  // namespace

// Works on three data sets built once and then shared: m_a and m_b from seed 11, m_c from seed 12.
// Qt Test runs the slots in the order they are declared. m_a has been checked by the tool and
// opened through Database before sameSeedSameData() compares it with m_b, so that comparison also
// requires those steps to leave the digested rows unchanged.
class TestDemo : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void passesTheAdminCheck();
    void openingChangesNoStock();
    void consistency_data();
    void consistency();
    void coversEveryState_data();
    void coversEveryState();
    void believableShape();
    void barcodesAreValidAndUnique();
    void namesAndPromotionsArePlausible();
    void sameSeedSameData();
    void refusesFilledDatabaseAndBadOptions();

private:
    QTemporaryDir m_a, m_b, m_c;
};

// Builds the three data sets, with the tool's own output as the failure message. If a build fails
// here, Qt Test runs none of the other test functions.
void TestDemo::initTestCase()
{
    QVERIFY(m_a.isValid() && m_b.isValid() && m_c.isValid());
    const Run a = build_demo(m_a.path(), QStringLiteral("11"));
    QVERIFY2(a.code == 0, qPrintable(a.out));
    const Run b = build_demo(m_b.path(), QStringLiteral("11"));
    QVERIFY2(b.code == 0, qPrintable(b.out));
    const Run c = build_demo(m_c.path(), QStringLiteral("12"));
    QVERIFY2(c.code == 0, qPrintable(c.out));
}

// Exit code and text are tested separately, so a warning fails the test even when the tool returns
// 0.
void TestDemo::passesTheAdminCheck()
{
    const Run r = admin(m_a.path(), {QStringLiteral("check")});
    QVERIFY2(r.code == 0, qPrintable(r.out));
    // Not even a warning: lots never hold more than the on-hand count.
    QVERIFY2(!r.out.contains(QStringLiteral("warning")), qPrintable(r.out));
}

void TestDemo::openingChangesNoStock()
{
    // Every stocked product has a lot, so the start-up back-fill finds nothing to add.
    const QString path = db_file(m_c.path());
    qint64 lots_before, stock_before;
    {
        // The inner scopes make the connections follow one another: this one is closed before
        // Database opens the file, and Database is closed again before the second reading.
        Bare bare(path);
        lots_before = bare.scalar(QStringLiteral("SELECT COUNT(*) FROM lots"));
        stock_before = bare.scalar(QStringLiteral("SELECT SUM(quantite) FROM medicaments"));
    }
    {
        // Constructing the Database is the step under test; nothing else is called that could
        // touch the stock.
        Database db(path);
        QVERIFY(!db.upgraded()); // a demo file is current as made
    }
    Bare bare(path);
    QCOMPARE(bare.scalar(QStringLiteral("SELECT COUNT(*) FROM lots")), lots_before);
    QCOMPARE(bare.scalar(QStringLiteral("SELECT SUM(quantite) FROM medicaments")), stock_before);
}

void TestDemo::consistency_data()
{
    // Each query counts the rows that break one rule; all must count none.
    QTest::addColumn<QString>("violations");
    // COALESCE turns the missing sum of a product without lots into 0. Compared with NULL, such a
    // product would never be counted, even with a negative quantity. Lots may hold less than the
    // on-hand count, and the coverage test requires such a case.
    QTest::newRow("lots never hold more than the on-hand count")
        << "SELECT COUNT(*) FROM medicaments m WHERE quantite < "
           "(SELECT COALESCE(SUM(quantite), 0) FROM lots WHERE medicament_id = m.id)";
    // This is the condition that openingChangesNoStock() builds on.
    QTest::newRow("every stocked product has a lot")
        << "SELECT COUNT(*) FROM medicaments m WHERE quantite > 0 AND NOT EXISTS "
           "(SELECT 1 FROM lots WHERE medicament_id = m.id)";
    // The last lot is the one with the highest id. Products without a lot are left out, and the
    // tiny tolerance only absorbs floating-point noise.
    QTest::newRow("purchase price follows the last lot")
        << "SELECT COUNT(*) FROM medicaments m WHERE EXISTS (SELECT 1 FROM lots WHERE medicament_id = m.id) AND "
           "abs(prix_achat - (SELECT prix_achat FROM lots WHERE medicament_id = m.id ORDER BY id DESC LIMIT 1)) > 1e-9";
    // Half a centime of tolerance, here and in the other money rules, allows for rounding but not
    // for a wrong centime.
    QTest::newRow("line sub-total is quantity times unit price")
        << "SELECT COUNT(*) FROM details_vente WHERE abs(sous_total - quantite * prix_unitaire) > 0.005";
    // One point takes 1 DA off, at most down to zero: lines of 500 with 30 points give a total of
    // 470. The outer max() matters for refunds, whose lines sum to, say, -200: min(0, -200) is
    // -200, which would cancel the total if it were not raised to 0.
    QTest::newRow("sale total is its lines less the loyalty discount")
        << "SELECT COUNT(*) FROM ventes v JOIN (SELECT vente_id, SUM(sous_total) s FROM details_vente "
           "GROUP BY vente_id) d ON d.vente_id = v.id WHERE abs(v.total - (d.s - max(0, min(v.points_utilises, d.s)))) > 0.005";
    // Sales without lines are exempt because a debt deposit is recorded that way, with the full
    // total but only the deposit as paid.
    QTest::newRow("validated sales are paid in full")
        << "SELECT COUNT(*) FROM ventes WHERE statut = 'Validée' AND type_vente <> 'Retour' "
           "AND montant_paye + montant_carte_sante < total - 0.005 "
           "AND EXISTS (SELECT 1 FROM details_vente WHERE vente_id = ventes.id)";
    QTest::newRow("counter sales have no third-party share")
        << "SELECT COUNT(*) FROM ventes WHERE type_vente IN ('Comptoir', 'Retour') AND montant_carte_sante <> 0";
    QTest::newRow("pending and cancelled sales carry no payment and earn nothing")
        << "SELECT COUNT(*) FROM ventes WHERE statut IN ('En instance', 'Annulée') "
           "AND (montant_paye <> 0 OR montant_carte_sante <> 0 OR points_gagnes <> 0)";
    QTest::newRow("pending sales have a patient")
        << "SELECT COUNT(*) FROM ventes WHERE statut = 'En instance' AND client_id IS NULL";
    // The cast drops the fraction, so a net total of 1250 earns 12 points. Sales that earned no
    // points are not examined.
    QTest::newRow("points earned are the whole hundreds of the net total")
        << "SELECT COUNT(*) FROM ventes WHERE points_gagnes > 0 AND "
           "(client_id IS NULL OR points_gagnes <> CAST(total / 100 AS INTEGER))";
    // The balance is rebuilt from all sales of the client; COALESCE gives 0 for a client who never
    // bought anything.
    QTest::newRow("client balance is points earned less points spent")
        << "SELECT COUNT(*) FROM clients c WHERE points_fidelite < 0 OR points_fidelite <> "
           "(SELECT COALESCE(SUM(points_gagnes - points_utilises), 0) FROM ventes WHERE client_id = c.id)";
    // The original sale must have a smaller id, so it was recorded before its refund, and it may
    // not be a refund itself.
    QTest::newRow("refunds are negative and point to a validated sale")
        << "SELECT COUNT(*) FROM ventes r WHERE type_vente = 'Retour' AND (total >= 0 OR montant_paye <> total "
           "OR profit <> 0 OR NOT EXISTS (SELECT 1 FROM ventes o WHERE o.id = r.vente_origine_id "
           "AND o.statut = 'Validée' AND o.type_vente <> 'Retour' AND o.id < r.id))";
    // Prices are compared for exact equality, so a refund line has to carry the stored price of
    // the sold line and not one computed again.
    QTest::newRow("refund lines are negative at the sold unit price")
        << "SELECT COUNT(*) FROM details_vente d JOIN ventes r ON r.id = d.vente_id WHERE r.type_vente = 'Retour' "
           "AND (d.quantite >= 0 OR NOT EXISTS (SELECT 1 FROM details_vente o WHERE o.vente_id = r.vente_origine_id "
           "AND o.medicament_id = d.medicament_id AND o.prix_unitaire = d.prix_unitaire))";
    // Refunds are summed per original sale and product, so several partial refunds count together:
    // 3 units sold and two refunds of 2 give 4 against 3, a violation.
    QTest::newRow("no more units refunded than sold")
        << "SELECT COUNT(*) FROM (SELECT r.vente_origine_id o, d.medicament_id m, -SUM(d.quantite) back "
           "FROM ventes r JOIN details_vente d ON d.vente_id = r.id WHERE r.type_vente = 'Retour' GROUP BY 1, 2) x "
           "WHERE back > (SELECT SUM(quantite) FROM details_vente WHERE vente_id = x.o AND medicament_id = x.m)";
    // No shift may be left open. The stored gap is negative when cash is missing: 9950 counted
    // against 10000 expected gives -50.
    QTest::newRow("closed shifts store counted less expected")
        << "SELECT COUNT(*) FROM caisse_shifts WHERE statut <> 'Fermé' OR closed_at IS NULL OR closed_at < opened_at "
           "OR abs(ecart - (counted_cash - expected_cash)) > 0.005";
    // The inner join passes over sales without a shift, which are allowed and even required by the
    // coverage test.
    QTest::newRow("sales belong to a shift of their seller, open at the time")
        << "SELECT COUNT(*) FROM ventes v JOIN caisse_shifts s ON s.id = v.shift_id WHERE s.user_id <> v.user_id "
           "OR v.date_vente < s.opened_at OR v.date_vente > s.closed_at";
    // SQLite comparisons yield 0 or 1, so <> between two of them means that exactly one holds. The
    // status, the empty remainder and the settlement date must therefore appear together or not at
    // all.
    QTest::newRow("debts add up and are settled exactly when nothing remains")
        << "SELECT COUNT(*) FROM dettes WHERE abs(montant_paye + montant_restant - montant_total) > 0.005 "
           "OR (statut = 'Soldée') <> (montant_restant < 0.005) OR (statut = 'Soldée') <> (date_paiement IS NOT NULL) "
           "OR montant_restant < 0";
    // The payment rows may add up to less than montant_paye, since a deposit raises that amount
    // without a payment row: deposit 300 and one payment of 200 give 500 paid against 200 in rows.
    QTest::newRow("debt payments never exceed what was paid")
        << "SELECT COUNT(*) FROM dettes d WHERE (SELECT COALESCE(SUM(montant), 0) FROM paiements_dette "
           "WHERE dette_id = d.id) > montant_paye + 0.005";
    // The left join keeps rejections whose sale does not exist, so that they count as violations
    // instead of dropping out of the result.
    QTest::newRow("rejections concern validated third-party sales, within their share")
        << "SELECT COUNT(*) FROM rejets_chifa r LEFT JOIN ventes v ON v.id = r.vente_id WHERE v.id IS NULL "
           "OR v.statut <> 'Validée' OR v.type_vente NOT IN ('Chiffa', 'CASNOS', 'Mutuelle', 'Militaire', 'Mixte') "
           "OR r.montant_rejete <= 0 OR r.montant_rejete > v.montant_carte_sante + 0.005 "
           "OR (r.statut = 'En attente') <> (r.date_traitement IS NULL)";
    // Quantities are summed over all lines of a prescription: 4 delivered out of 6 is partial, 6
    // out of 6 is not.
    QTest::newRow("prescription status follows its delivered quantities")
        << "SELECT COUNT(*) FROM ordonnances o JOIN (SELECT ordonnance_id, SUM(quantite_prescrite) p, "
           "SUM(quantite_delivree) d FROM ordonnance_lignes GROUP BY 1) l ON l.ordonnance_id = o.id WHERE "
           "(o.statut = 'Délivrée' AND l.d < l.p) OR (o.statut = 'Partielle' AND (l.d = 0 OR l.d >= l.p)) "
           "OR (o.statut IN ('En attente', 'Annulée') AND l.d > 0)";
    // With a strict order each pair has one way to be stored, and a product cannot interact with
    // itself.
    QTest::newRow("interaction rules store the smaller id first")
        << "SELECT COUNT(*) FROM interactions WHERE med_a_id >= med_b_id";
    // The difference must be exactly 0, so surplus outbox rows fail as well as missing ones. It
    // also means that no row of these four tables may be deleted again after its insert.
    QTest::newRow("every captured insert left its outbox row")
        << "SELECT (SELECT COUNT(*) FROM ventes) + (SELECT COUNT(*) FROM details_vente) + "
           "(SELECT COUNT(*) FROM lots) + (SELECT COUNT(*) FROM medicaments) - "
           "(SELECT COUNT(*) FROM sync_outbox WHERE op = 'I' AND table_name IN "
           "('ventes', 'details_vente', 'lots', 'medicaments'))";
    QTest::newRow("one journal line per sale recorded at the counter")
        << "SELECT abs((SELECT COUNT(*) FROM ventes v WHERE type_vente <> 'Retour' AND EXISTS "
           "(SELECT 1 FROM details_vente WHERE vente_id = v.id)) - "
           "(SELECT COUNT(*) FROM activity_log WHERE action = 'VENTE'))";
}

void TestDemo::consistency()
{
    QFETCH(QString, violations);
    Bare bare(db_file(m_a.path()));
    QCOMPARE(bare.scalar(violations), 0);
}

// Each query yields 1 when the state occurs in the data. This backs up consistency(), whose rules
// would pass just as well on a database without any matching row.
void TestDemo::coversEveryState_data()
{
    QTest::addColumn<QString>("query");
    const QString d = QStringLiteral("'") + kDate + QStringLiteral("'");
    // The seven are Comptoir, Retour and the five third-party types listed in the rejection rule.
    QTest::newRow("sales of every type") << "SELECT COUNT(DISTINCT type_vente) = 7 FROM ventes";
    for (const char* s : {"Validée", "En instance", "Annulée"})
        QTest::newRow(QByteArray(QByteArray("sale ") + s).constData())
            << QStringLiteral("SELECT COUNT(*) > 0 FROM ventes WHERE statut = '%1'").arg(QString::fromUtf8(s));
    for (const char* s : {"En attente", "Partielle", "Délivrée", "Annulée"})
        QTest::newRow(QByteArray(QByteArray("prescription ") + s).constData())
            << QStringLiteral("SELECT COUNT(*) > 0 FROM ordonnances WHERE statut = '%1'").arg(QString::fromUtf8(s));
    // The comparison gives 1 for pending and 0 for handled, so two distinct values mean that both
    // kinds exist.
    QTest::newRow("rejection pending and handled")
        << "SELECT COUNT(DISTINCT statut = 'En attente') = 2 FROM rejets_chifa";
    QTest::newRow("debts open and settled, with payments")
        << "SELECT COUNT(DISTINCT statut) = 2 AND (SELECT COUNT(*) FROM paiements_dette) > 0 FROM dettes";
    QTest::newRow("debt deposits") << "SELECT COUNT(*) > 0 FROM dettes WHERE montant_paye > "
                                      "(SELECT COALESCE(SUM(montant), 0) FROM paiements_dette WHERE dette_id = dettes.id)";
    QTest::newRow("refunds") << "SELECT COUNT(*) > 0 FROM ventes WHERE type_vente = 'Retour'";
    QTest::newRow("expired lots still on the shelf")
        << "SELECT COUNT(*) > 0 FROM lots WHERE quantite > 0 AND date_expiration < " + d;
    // BETWEEN includes both ends: from 2026-03-14 up to and including 2026-04-13.
    QTest::newRow("lots expiring within 30 days")
        << "SELECT COUNT(*) > 0 FROM lots WHERE quantite > 0 AND date_expiration BETWEEN " + d + " AND date(" + d +
               ", '+30 days')";
    QTest::newRow("emptied lots kept") << "SELECT COUNT(*) > 0 FROM lots WHERE quantite = 0";
    QTest::newRow("legacy units outside lots")
        << "SELECT COUNT(*) > 0 FROM medicaments m WHERE quantite > "
           "(SELECT COALESCE(SUM(quantite), 0) FROM lots WHERE medicament_id = m.id)";
    QTest::newRow("lots received with invoices") << "SELECT COUNT(*) > 0 FROM lots l JOIN details_facture d "
                                                    "ON d.facture_id = l.facture_id AND d.medicament_id = l.medicament_id";
    // A missing start or end date leaves that side of the period open. The disabled promotion may
    // have any dates.
    QTest::newRow("promotions expired, disabled and running")
        << "SELECT (SELECT COUNT(*) FROM promotions WHERE date_fin < " + d +
               ") > 0 AND (SELECT COUNT(*) FROM promotions WHERE actif = 0) > 0 AND "
               "(SELECT COUNT(*) FROM promotions WHERE actif = 1 AND (date_debut IS NULL OR date_debut <= " + d +
               ") AND (date_fin IS NULL OR date_fin >= " + d + ")) > 0";
    // The total discount includes the points spent, so what exceeds them comes from promotions: 80
    // off with 30 points leaves 50.
    QTest::newRow("promotions applied at the counter") << "SELECT COUNT(*) > 0 FROM ventes WHERE remise_totale > "
                                                          "points_utilises + 0.005";
    QTest::newRow("loyalty points spent") << "SELECT COUNT(*) > 0 FROM ventes WHERE points_utilises > 0";
    QTest::newRow("interaction rules of every severity") << "SELECT COUNT(DISTINCT severity) = 4 FROM interactions";
    // More than five ingredients must each appear in at least three products.
    QTest::newRow("active ingredients shared by several products")
        << "SELECT COUNT(*) > 5 FROM (SELECT principe_actif FROM medicaments WHERE principe_actif IS NOT NULL "
           "GROUP BY 1 HAVING COUNT(*) >= 3)";
    QTest::newRow("every category") << "SELECT COUNT(DISTINCT categorie) = 6 FROM medicaments";
    QTest::newRow("closed shifts") << "SELECT COUNT(*) > 100 FROM caisse_shifts WHERE statut = 'Fermé'";
    QTest::newRow("sales without a shift") << "SELECT COUNT(*) > 0 FROM ventes WHERE shift_id IS NULL";
    QTest::newRow("sales serving a prescription") << "SELECT COUNT(*) > 0 FROM ventes WHERE ordonnance_id IS NOT NULL";
    // Timestamps compare as text, and "2026-03-14 18:05:00" is greater than its own prefix
    // "2026-03-14", so the latest sale has to fall within that day.
    QTest::newRow("history ends on the given day") << "SELECT MAX(date_vente) < date(" + d + ", '+1 day') AND "
                                                      "MAX(date_vente) > " + d + " FROM ventes";
}

void TestDemo::coversEveryState()
{
    QFETCH(QString, query);
    Bare bare(db_file(m_a.path()));
    QCOMPARE(bare.scalar(query), 1);
}

void TestDemo::believableShape()
{
    Bare bare(db_file(m_a.path()));
    // Common tail of the share queries. It ends inside the WHERE clause, so a further AND
    // condition can be appended.
    const QString counted = QStringLiteral("FROM ventes WHERE type_vente <> 'Retour' AND statut = 'Validée'");
    // The factor 1.0 forces a real division; with integers, 250 lines over 100 sales would give 2
    // instead of 2.5. Refund lines are negative and drop out of the count, like the refunds in the
    // divisor.
    const double lines = bare.real(QStringLiteral("SELECT 1.0 * (SELECT COUNT(*) FROM details_vente WHERE quantite > 0) "
                                                  "/ (SELECT COUNT(*) FROM ventes WHERE type_vente <> 'Retour')"));
    QVERIFY2(lines > 2.2 && lines < 2.9, qPrintable(QString::number(lines)));
    // Averaging a comparison that is 0 or 1 gives the share of rows where it holds.
    const double third = bare.real("SELECT AVG(type_vente <> 'Comptoir') " + counted);
    QVERIFY2(third > 0.55 && third < 0.85, qPrintable(QString::number(third)));
    const double chifa = bare.real("SELECT AVG(type_vente = 'Chiffa') " + counted + " AND type_vente <> 'Comptoir'");
    QVERIFY2(chifa > 0.6, qPrintable(QString::number(chifa)));
    // Local time is UTC+1: a morning and an evening peak over a quieter early afternoon.
    auto hour = [&](int h) {
        // Stored times are in UTC and are shifted before the hour is taken, so a sale stored at
        // 09:30 counts for hour 10.
        return bare.scalar(QStringLiteral("SELECT COUNT(*) FROM ventes WHERE CAST(strftime('%H', date_vente, "
                                          "'+1 hour') AS INTEGER) = %1").arg(h));
    };
    QVERIFY2(hour(10) > 1.5 * hour(13), "no morning peak");
    QVERIFY2(hour(18) > 1.5 * hour(13), "no evening peak");
    QCOMPARE(hour(6), 0);
    // Average number of sales per Friday on which something was sold. The CASE gives NULL for
    // other days, and COUNT(DISTINCT) ignores NULL, so only the Friday dates are counted.
    const double friday = bare.real(QStringLiteral(
        "SELECT 1.0 * SUM(strftime('%w', date_vente, '+1 hour') = '5') / COUNT(DISTINCT CASE WHEN "
        "strftime('%w', date_vente, '+1 hour') = '5' THEN date(date_vente, '+1 hour') END) FROM ventes"));
    const double other = bare.real(QStringLiteral(
        "SELECT 1.0 * SUM(strftime('%w', date_vente, '+1 hour') <> '5') / COUNT(DISTINCT CASE WHEN "
        "strftime('%w', date_vente, '+1 hour') <> '5' THEN date(date_vente, '+1 hour') END) FROM ventes"));
    // With 20 sales on an average other day, a Friday must stay below 14.
    QVERIFY2(friday < 0.7 * other, qPrintable(QStringLiteral("%1 vs %2").arg(friday).arg(other)));
    // French names in the molecule, dose, form, box shape.
    QVERIFY(bare.scalar(QStringLiteral("SELECT COUNT(*) FROM medicaments WHERE categorie = 'Médicament' AND "
                                       "nom GLOB '* [0-9]* * B/[0-9]*'")) > 50);
    QVERIFY(bare.real(QStringLiteral("SELECT AVG(categorie = 'Médicament') FROM medicaments")) > 0.6);
    QVERIFY(bare.scalar(QStringLiteral("SELECT COUNT(*) FROM medicaments WHERE prix_vente <= prix_achat")) == 0);
}

void TestDemo::namesAndPromotionsArePlausible()
{
    // Two different seeds are examined; m_b would only repeat m_a.
    for (QTemporaryDir* dir : {&m_a, &m_c}) {
        Bare b(db_file(dir->path()));
        // A decimal dose stays whole: "Alprazolam 0,25 mg", never "Alprazolam 0 comprimés".
        QCOMPARE(b.scalar(QStringLiteral("SELECT COUNT(*) FROM medicaments WHERE ' ' || nom || ' ' LIKE '% 0 %'")),
                 0);
        // Decimal doses must really occur, otherwise the check above would pass without having
        // tested anything.
        QVERIFY(b.scalar(QStringLiteral("SELECT COUNT(*) FROM medicaments WHERE nom GLOB '* [0-9],[0-9]* *'")) > 0);
        // No promotion on a controlled medicine.
        QCOMPARE(b.scalar(QStringLiteral("SELECT COUNT(*) FROM promotions p JOIN medicaments m ON m.id = "
                                         "p.medicament_id WHERE m.nom LIKE 'Alprazolam%' OR m.nom LIKE 'Bromaz%' "
                                         "OR m.nom LIKE 'Zolpidem%' OR m.nom LIKE 'Tramadol%' "
                                         "OR m.nom LIKE 'Codéine%'")),
                 0);
        // Likewise, the absence of controlled medicines means something only if there are
        // promotions at all.
        QVERIFY(b.scalar(QStringLiteral("SELECT COUNT(*) FROM promotions")) > 0);
    }
}

void TestDemo::barcodesAreValidAndUnique()
{
    Database db(db_file(m_a.path()));
    QSet<QString> seen;
    const Rows rows = db.fetchall(QStringLiteral("SELECT code_barre FROM medicaments"));
    // Keeps the loop below from passing on an empty or nearly empty table.
    QVERIFY(rows.size() > 100);
    for (const Row& r : rows) {
        const QString code = r.value(0).toString();
        // A missing code reads as an empty string and fails on its length.
        QVERIFY2(valid_ean13(code), qPrintable(code));
        QVERIFY2(!seen.contains(code), qPrintable(code));
        seen.insert(code);
    }
}

// Equal seeds must give equal digests. The differing digest for seed 12 shows that the seed has an
// effect and that the digest really reflects the data.
void TestDemo::sameSeedSameData()
{
    const QByteArray a = Bare(db_file(m_a.path())).digest();
    QCOMPARE(Bare(db_file(m_b.path())).digest(), a);
    QVERIFY(Bare(db_file(m_c.path())).digest() != a);
}

void TestDemo::refusesFilledDatabaseAndBadOptions()
{
    const qint64 sales = Bare(db_file(m_b.path())).scalar(QStringLiteral("SELECT COUNT(*) FROM ventes"));
    const Run again = build_demo(m_b.path(), QStringLiteral("11"));
    // The tool answers 1 when it refuses a filled database and 2 when the options are wrong.
    QCOMPARE(again.code, 1);
    QVERIFY2(again.out.contains(QStringLiteral("n'est pas vide")), qPrintable(again.out));
    QCOMPARE(Bare(db_file(m_b.path())).scalar(QStringLiteral("SELECT COUNT(*) FROM ventes")), sales);

    QTemporaryDir empty;
    // Four kinds of bad input: an unknown size, a seed that is not a number, a date with month 13
    // and day 40, and an option without its value.
    for (const QStringList& args :
         {QStringList{"demo", "--size", "huge"}, QStringList{"demo", "--seed", "abc"},
          QStringList{"demo", "--date", "2026-13-40"}, QStringList{"demo", "--size"}}) {
        const Run r = admin(empty.path(), args);
        QVERIFY2(r.code == 2, qPrintable(args.join(' ') + ": " + r.out));
    }
    // Nothing was written by the refused runs.
    Bare bare(db_file(empty.path()));
    // The result is -1 if the file or the table does not exist and 0 if the table is empty; both
    // mean that no sale was written.
    QVERIFY(bare.scalar(QStringLiteral("SELECT COUNT(*) FROM ventes")) <= 0);
}

// No widgets are involved, so a core application without a display is enough.
QTEST_GUILESS_MAIN(TestDemo)
#include "test_demo.moc"
