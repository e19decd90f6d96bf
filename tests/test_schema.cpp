/*
 * Checks how opening a database file creates, upgrades, repairs or refuses its schema, and what
 * the triggers and foreign keys do afterwards. A typical test prepares a file in its own TempHome,
 * damages it or writes to it with raw SQL, closes every connection, then opens a Database on the
 * same path and looks at upgraded(), schema::inspect() and the rows. The close has to come before
 * the reopening and before a byte comparison, because SQLite moves its WAL into the main file when
 * the last connection closes. The lock tests also shorten the write wait through a setting that
 * belongs to no connection, so they put the default back at their end.
 */
#include "database/database.h"
#include "database/schema.h"
#include "services/stock.h"
#include "support/fixture.h"

#include <QFile>
#include <QFileInfo>
#include <QtTest>
#include <sqlite3.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// A NULL result reads as 0 too, since QVariant::toInt() gives 0 for what it cannot convert. A
// comparison with 0 therefore does not tell NULL from zero.
int count(Database& db, const QString& sql, const QVariantList& params = {})
{
    return db.scalar(sql, params).toInt();
}

// Reads the main database file only. Pages still waiting in the -wal file are not in the result,
// so callers close their connections before they compare. A file that cannot be opened gives an
// empty array, the same as an empty file.
QByteArray file_bytes(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Renders each captured change as "table op key pharmacy", for example "clients U 2 1". Ordering
// by id keeps the order in which the triggers wrote the entries, so the tests compare sequences
// and not just sets.
QStringList outbox(Database& db)
{
    QStringList rows;
    for (const Row& r : db.fetchall(QStringLiteral("SELECT table_name, op, row_pk, pharmacy_id FROM sync_outbox ORDER BY id")))
        rows.append(QStringLiteral("%1 %2 %3 %4").arg(r[0].toString(), r[1].toString(), r[2].toString(), r[3].toString()));
    return rows;
}

// The oldest layout: base tables only, without any column added since, with some rows.
void write_old_layout(const QString& path)
{
    // The Qt Test macros leave only this helper when they fail. The calling test goes on with
    // whatever file exists at that point.
    sqlite3* c = nullptr;
    QCOMPARE(sqlite3_open(path.toUtf8().constData(), &c), SQLITE_OK);
    // The rows cover three stock cases: product 1 has 12 units and no lot, product 2 has 5 units
    // but its only lot is empty, and product 3 has neither stock nor lot. The medicaments_touch
    // trigger and the applying_remote key are leftovers that the upgrade has to remove. Neither
    // application_id nor user_version is set, so both stay at SQLite's default of 0.
    const char* sql = R"SQL(
CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT UNIQUE NOT NULL, password_hash TEXT NOT NULL,
  full_name TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'worker', active INTEGER DEFAULT 1,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE fournisseurs (id INTEGER PRIMARY KEY AUTOINCREMENT, nom TEXT NOT NULL, telephone TEXT, adresse TEXT,
  email TEXT, date_ajout DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE medicaments (id INTEGER PRIMARY KEY AUTOINCREMENT, nom TEXT NOT NULL, quantite INTEGER NOT NULL DEFAULT 0,
  prix_vente REAL NOT NULL DEFAULT 0, prix_achat REAL NOT NULL DEFAULT 0, date_expiration DATE NOT NULL,
  categorie TEXT NOT NULL DEFAULT 'Médicament', code_barre TEXT, fournisseur_id INTEGER REFERENCES fournisseurs(id),
  date_ajout DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE clients (id INTEGER PRIMARY KEY AUTOINCREMENT, nom TEXT NOT NULL, telephone TEXT, age INTEGER, sexe TEXT,
  maladie_chronique TEXT, date_prochaine_visite DATE, remarques TEXT, date_inscription DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE ventes (id INTEGER PRIMARY KEY AUTOINCREMENT, date_vente DATETIME DEFAULT CURRENT_TIMESTAMP,
  total REAL NOT NULL DEFAULT 0, montant_paye REAL NOT NULL DEFAULT 0, mode_paiement TEXT NOT NULL DEFAULT 'Espèces',
  montant_carte_sante REAL DEFAULT 0, profit REAL NOT NULL DEFAULT 0, user_id INTEGER REFERENCES users(id));
CREATE TABLE details_vente (id INTEGER PRIMARY KEY AUTOINCREMENT, vente_id INTEGER NOT NULL REFERENCES ventes(id),
  medicament_id INTEGER NOT NULL REFERENCES medicaments(id), quantite INTEGER NOT NULL, prix_unitaire REAL NOT NULL,
  sous_total REAL NOT NULL);
CREATE TABLE lots (id INTEGER PRIMARY KEY AUTOINCREMENT, medicament_id INTEGER NOT NULL REFERENCES medicaments(id) ON DELETE CASCADE,
  quantite INTEGER NOT NULL DEFAULT 0, prix_achat REAL NOT NULL DEFAULT 0, date_expiration DATE NOT NULL,
  fournisseur_id INTEGER, facture_id INTEGER, date_reception DATE NOT NULL DEFAULT (date('now')), remarques TEXT);
CREATE TABLE sync_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TRIGGER medicaments_touch AFTER UPDATE ON medicaments BEGIN SELECT 1; END;
INSERT INTO users (username, password_hash, full_name, role) VALUES ('caissier', 'x', 'Caissier', 'worker');
INSERT INTO fournisseurs (nom) VALUES ('Grossiste Est');
INSERT INTO medicaments (nom, quantite, prix_vente, prix_achat, date_expiration, fournisseur_id)
  VALUES ('Paracétamol 500 mg B/20', 12, 120, 80, '2027-06-30', 1), ('Ibuprofène 400 mg B/30', 5, 200, 150, '2027-01-31', NULL),
         ('Vitamine C 1 g B/10', 0, 300, 210, '2028-01-31', NULL);
INSERT INTO lots (medicament_id, quantite, prix_achat, date_expiration) VALUES (2, 0, 150, '2027-01-31');
INSERT INTO clients (nom) VALUES ('Yacine B.');
INSERT INTO ventes (total, montant_paye, profit, user_id) VALUES (240, 240, 80, 1);
INSERT INTO details_vente (vente_id, medicament_id, quantite, prix_unitaire, sous_total) VALUES (1, 1, 2, 120, 240);
INSERT INTO sync_state (key, value) VALUES ('applying_remote', '1');
)SQL";
    char* err = nullptr;
    const int rc = sqlite3_exec(c, sql, nullptr, nullptr, &err);
    // sqlite3_exec stops at the first failing statement and puts its message in err, which then
    // becomes the text of the test failure.
    QVERIFY2(rc == SQLITE_OK, err);
    sqlite3_close(c);
}

}  // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot of the same name, which then runs once per row. The names of such a pair must stay in
// step, and so must the column names and the QFETCH calls. No test relies on a file left by
// another one.
class TestSchema : public QObject {
    Q_OBJECT
private slots:
    void freshFileHasTheWholeSchema();
    void secondStartWritesNothing();
    void startupRepairsWhatDiffers_data();
    void startupRepairsWhatDiffers();
    void stockWithoutExpiryNeverBlocksStartup();
    void startReadsTheCatalogueOnlyWhenNoted_data();
    void startReadsTheCatalogueOnlyWhenNoted();
    void fullInspectionReadsEveryProduct();
    void foreignAndNewerFilesAreRefused_data();
    void foreignAndNewerFilesAreRefused();
    void oldLayoutIsUpgradedInPlace();
    void captureRecordsChanges();
    void guardSilencesCapture();
    void foreignKeyRules();
    void badFilesGiveFrenchErrors_data();
    void badFilesGiveFrenchErrors();
    void lockedFileGivesFrenchError();
};

void TestSchema::freshFileHasTheWholeSchema()
{
    TempHome home;
    auto db = fresh_database(home);
    // Left out of the 22 are SQLite's own tables, such as sqlite_sequence, and the full-text table
    // with the shadow tables FTS5 creates beside it. A new ordinary table means raising this
    // number.
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                                       "AND name NOT LIKE 'medicaments_fts%'")), 22);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name = 'medicaments_fts'")), 1);
    // ESCAPE makes the underscores literal, as LIKE would otherwise let each match any character.
    // The 54 triggers are three per table for 18 tables, and the loop below checks the share of
    // each table.
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE '%\\_outbox\\_%' ESCAPE '\\'")), 54);
    // The 7 beyond the capture triggers include the three medicaments_fts_ ones and
    // lots_lot_due_del. This total also appears in secondStartWritesNothing(), so both places
    // change together.
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger'")), 61);
    QCOMPARE(count(*db, QStringLiteral("PRAGMA user_version")), schema::SCHEMA_VERSION);
    QCOMPARE(count(*db, QStringLiteral("PRAGMA application_id")), schema::APPLICATION_ID);
    QVERIFY(schema::inspect(*db).current());
    // The 34 base indexes, and the ones later look-ups added (inspect() checks each is there).
    QVERIFY(count(*db, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'")) >= 34);
    // Uniqueness shows only in the stored SQL text. An index with the right name but without
    // UNIQUE would pass a check by name.
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='idx_inter_pair' "
                                       "AND sql LIKE 'CREATE UNIQUE%'")), 1);
    for (const QString& t : schema::syncable_tables()) {
        QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND tbl_name=? "
                                           "AND name LIKE '%\\_outbox\\_%' ESCAPE '\\'"), {t}), 3);
        QVERIFY2(db->table_columns(t).contains(QStringLiteral("pharmacy_id")), qPrintable(t));
        // Compares two booleans, so it fails in both directions: when a timestamped table lacks
        // updated_at, and when a table outside that list has the column.
        QCOMPARE(db->table_columns(t).contains(QStringLiteral("updated_at")), schema::timestamped_tables().contains(t));
    }
    const QStringList venteCols = db->table_columns(QStringLiteral("ventes"));
    // The column name doubles as the failure message, so a failing run says which one is missing.
    for (const char* c : {"type_vente", "client_id", "statut", "ordonnance_id", "points_utilises", "points_gagnes",
                          "shift_id", "remise_totale", "vente_origine_id", "remarques"})
        QVERIFY2(venteCols.contains(QString::fromUtf8(c)), c);
    QVERIFY(db->table_columns(QStringLiteral("clients")).contains(QStringLiteral("points_fidelite")));
    QVERIFY(db->table_columns(QStringLiteral("medicaments")).contains(QStringLiteral("principe_actif")));
    QCOMPARE(db->scalar(QStringLiteral("SELECT nom FROM pharmacies WHERE id = 1")).toString(), QStringLiteral("Pharmacie principale"));
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM pharmacies")), 1);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM users WHERE role='admin'")), 1);
    // The default pharmacy predates the triggers; only the seeded account is captured.
    QCOMPARE(outbox(*db), QStringList{QStringLiteral("users I 1 1")});
    // WAL mode is stored in the file, whereas foreign key enforcement belongs to a connection and
    // is normally off by default in SQLite. The second value therefore shows that this connection
    // was configured when it was opened.
    QCOMPARE(db->scalar(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
    QCOMPARE(db->scalar(QStringLiteral("PRAGMA foreign_keys")).toInt(), 1);
}

void TestSchema::secondStartWritesNothing()
{
    TempHome home;
    auto db = fresh_database(home);
    // Twelve units without a lot leave one repair due, so the next start has something to write
    // and only the one after it can be idle.
    db->execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, date_expiration) VALUES ('Doliprane 1 g B/8', 12, '2027-01-01')"));
    db.reset();
    {
        Database first(home.db_path());
        QVERIFY(first.upgraded()); // the lot of the product added without one
        QCOMPARE(count(first, QStringLiteral("SELECT COUNT(*) FROM lots")), 1);
        // Closing the last connection empties the WAL into the main file. Without it the bytes
        // read next could lack the new lot, and a later checkpoint would look like a write by the
        // second start.
        first.close_all_connections();
    }
    const QByteArray before = file_bytes(home.db_path());
    // Another workstation holds the write lock for the whole start: a start that wrote would wait.
    sqlite3* other = database::open_connection(home.db_path());
    // BEGIN IMMEDIATE takes the write lock at once without changing a page. In WAL mode other
    // connections can still read, so a start that only reads gets through.
    QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // With 200 ms a start that does try to write fails soon instead of sitting out the default
    // wait.
    database::set_write_wait_ms(200);
    {
        Database second(home.db_path());
        QVERIFY(!second.upgraded());
        // QFileInfo gives size 0 for a missing file as well, so this accepts an absent or an empty
        // WAL. One committed page would make it larger.
        QCOMPARE(QFileInfo(home.db_path() + QStringLiteral("-wal")).size(), 0);
        QCOMPARE(count(second, QStringLiteral("SELECT COUNT(*) FROM lots")), 1);
        QCOMPARE(count(second, QStringLiteral("SELECT COUNT(*) FROM pharmacies")), 1);
        QCOMPARE(count(second, QStringLiteral("SELECT COUNT(*) FROM users")), 1);
        QCOMPARE(count(second, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger'")), 61);
        second.close_all_connections();
    }
    // The wait is not tied to the connections closed here, so it would carry over to the tests
    // that follow.
    database::set_write_wait_ms(database::DEFAULT_WRITE_WAIT_MS);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Compared after the last close, when anything left in the WAL would have been copied into the
    // main file and would show as a difference.
    QCOMPARE(file_bytes(home.db_path()), before);
}

// Each row holds SQL that damages a complete database and a fragment of the change that inspect()
// must then report. The same start must repair it, whichever kind of damage it is.
void TestSchema::startupRepairsWhatDiffers_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("reported");
    QTest::newRow("capture trigger edited by hand")
        << "DROP TRIGGER clients_outbox_upd; CREATE TRIGGER clients_outbox_upd AFTER UPDATE ON clients BEGIN SELECT 1; END"
        << "rewrite trigger clients_outbox_upd";
    QTest::newRow("capture trigger dropped") << "DROP TRIGGER ventes_outbox_ins" << "create trigger ventes_outbox_ins";
    QTest::newRow("old touch trigger") << "CREATE TRIGGER lots_touch AFTER UPDATE ON lots BEGIN SELECT 1; END"
                                       << "drop old trigger lots_touch";
    // While this key exists the capture triggers record nothing, as guardSilencesCapture() shows.
    // Left in place it would silently stop the recording of local changes.
    QTest::newRow("stale guard") << "INSERT INTO sync_state (key, value) VALUES ('applying_remote', '1')"
                                 << "remove the capture guard";
    QTest::newRow("index dropped") << "DROP INDEX idx_lots_med" << "create index idx_lots_med";
    QTest::newRow("search trigger dropped") << "DROP TRIGGER medicaments_fts_au" << "create trigger medicaments_fts_au";
    // The triggers sit on medicaments, so dropping the search table does not take them along. They
    // go first, or they would remain and refer to a table that is gone.
    QTest::newRow("search index dropped") << "DROP TRIGGER medicaments_fts_ai; DROP TRIGGER medicaments_fts_ad; "
                                             "DROP TRIGGER medicaments_fts_au; DROP TABLE medicaments_fts"
                                          << "create full-text index";
    // The layout earlier versions made from the catalogue page, over the table's own content.
    QTest::newRow("external-content search index")
        << "DROP TRIGGER medicaments_fts_ai; DROP TRIGGER medicaments_fts_ad; DROP TRIGGER medicaments_fts_au; "
           "DROP TABLE medicaments_fts; CREATE VIRTUAL TABLE medicaments_fts USING fts5(nom, categorie, code_barre, "
           "content='medicaments', content_rowid='id', tokenize='trigram')"
        << "rebuild full-text index";
    // Product 2 was inserted with a quantity of 0, so this leaves 7 units that no lot accounts
    // for.
    QTest::newRow("stock without lot") << "UPDATE medicaments SET quantite = 7 WHERE id = 2" << "back-fill one lot";
    QTest::newRow("back-fill trigger dropped") << "DROP TRIGGER lots_lot_due_del" << "create trigger lots_lot_due_del";
    // Here no product lacks a lot, so the note has no work behind it. It must still be cleared.
    QTest::newRow("back-fill note left over") << "INSERT INTO sync_state (key, value) VALUES ('lot_backfill_due', '1')"
                                              << "clear the lot back-fill note";
    // Both stamps are back at 0, as in a file from write_old_layout(). The file must still be
    // accepted and stamped again, not refused as foreign.
    QTest::newRow("unstamped") << "PRAGMA user_version = 0; PRAGMA application_id = 0" << "stamp schema version";
}

void TestSchema::startupRepairsWhatDiffers()
{
    QFETCH(QString, damage);
    QFETCH(QString, reported);
    TempHome home;
    {
        auto db = fresh_database(home);
        db->execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, date_expiration) VALUES "
                                   "('Amoxicilline 1 g', 0, '2027-01-01'), ('Smecta orange', 0, '2027-01-01')"));
        db->executescript(damage);
        const schema::Inspection found = schema::inspect(*db);
        // The whole list is searched as one text because a single damage may be reported together
        // with other changes. The same text is printed when the fragment is missing.
        QVERIFY2(found.changes.join(QLatin1Char('\n')).contains(reported), qPrintable(found.changes.join(QLatin1Char('\n'))));
        db->close_all_connections();
    }
    Database db(home.db_path());
    QVERIFY(db.upgraded());
    const schema::Inspection after = schema::inspect(db);
    QVERIFY2(after.current(), qPrintable(after.changes.join(QLatin1Char('\n'))));
    // Compares each trigger with its definition character by character, so a trigger that has the
    // right name but an edited body does not count as repaired.
    for (const schema::TriggerDef& t :
         schema::expected_triggers() + schema::search_triggers() + schema::backfill_triggers())
        QCOMPARE(db.scalar(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = ?"), {t.name}).toString(), t.sql);
    QCOMPARE(schema::search_index_problems(db.conn()), QStringList());
    // Capture works again, and the search index follows the catalogue.
    db.execute(QStringLiteral("DELETE FROM sync_outbox"));
    // Clients is still empty, so this update touches no row and must leave no entry. The expected
    // list therefore starts with the insert of client 1.
    db.execute(QStringLiteral("UPDATE clients SET nom = nom"));
    db.execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Nadia K.')"));
    db.execute(QStringLiteral("UPDATE clients SET telephone = '0661' WHERE nom = 'Nadia K.'"));
    db.execute(QStringLiteral("INSERT INTO ventes (total) VALUES (1)"));
    QCOMPARE(outbox(db), (QStringList{QStringLiteral("clients I 1 1"), QStringLiteral("clients U 1 1"),
                                      QStringLiteral("ventes I 1 1")}));
    db.execute(QStringLiteral("UPDATE medicaments SET nom = 'Clamoxyl 1 g' WHERE id = 1"));
    // The search for clamox has to match part of the word Clamoxyl, and the new name proves that
    // the update trigger works. Smecta was not touched after the repair, so finding it proves that
    // a rebuilt index was filled from the existing rows.
    QCOMPARE(count(db, QStringLiteral("SELECT COUNT(*) FROM medicaments_fts WHERE medicaments_fts MATCH 'clamox'")), 1);
    QCOMPARE(count(db, QStringLiteral("SELECT COUNT(*) FROM medicaments_fts WHERE medicaments_fts MATCH 'smecta'")), 1);
}

// Stock without an expiry date cannot become a lot, because lots requires one. Such a product has
// to end as a warning and not as a pending change, or every start would find work it cannot
// finish.
void TestSchema::stockWithoutExpiryNeverBlocksStartup()
{
    TempHome home;
    write_old_layout(home.db_path());
    {
        sqlite3* c = nullptr;
        QCOMPARE(sqlite3_open(home.db_path().toUtf8().constData(), &c), SQLITE_OK);
        // An older layout without NOT NULL on the expiry, as some imports left it.
        QCOMPARE(sqlite3_exec(c, "PRAGMA writable_schema = ON; "
                                 "UPDATE sqlite_master SET sql = replace(sql, 'date_expiration DATE NOT NULL', "
                                 "'date_expiration DATE') WHERE name = 'medicaments'; PRAGMA writable_schema = OFF;",
                              nullptr, nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_close(c);
        // The first connection keeps the table definition it had already parsed. A new one reads
        // the edited text, and only then is a NULL expiry accepted.
        QCOMPARE(sqlite3_open(home.db_path().toUtf8().constData(), &c), SQLITE_OK);
        // Three products exist already, so this one gets id 4, which the checks below rely on.
        QCOMPARE(sqlite3_exec(c, "INSERT INTO medicaments (nom, quantite, prix_vente, date_expiration) "
                                 "VALUES ('Sérum physiologique 5 ml', 40, 90, NULL)",
                              nullptr, nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_close(c);
    }
    auto db = fresh_database(home);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM lots WHERE medicament_id = 4")), 0);
    QCOMPARE(count(*db, QStringLiteral("SELECT quantite FROM medicaments WHERE id = 4")), 40);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM lots WHERE medicament_id = 1")), 1); // the others still get theirs
    const schema::Inspection found = schema::inspect(*db);
    // current() holds although there is a warning, so a warning alone does not make a start treat
    // the file as outdated.
    QVERIFY2(found.current(), qPrintable(found.changes.join(QLatin1Char('\n'))));
    QCOMPARE(found.warnings, QStringList{QStringLiteral(
                                 "product 4 (Sérum physiologique 5 ml): 40 units without expiry date stay without a lot")});
    db.reset();
    Database again(home.db_path());
    // The second start meets the same 40 units and must not count them as an upgrade.
    QVERIFY(!again.upgraded());
}

// Rows are either plain SQL or a short command, "receive N" or "dispense N", which the test passes
// to the stock functions with N as the product id. The rows ending in 0 are as important as the
// others: they show that ordinary stock work leaves nothing for the next start.
void TestSchema::startReadsTheCatalogueOnlyWhenNoted_data()
{
    // Products 1 (stock in one lot), 2 (no stock, no lot) and 3 (stock in two lots).
    QTest::addColumn<QString>("write");
    QTest::addColumn<qint64>("lotless"); // the product the next start must give a lot, 0 for none
    QTest::newRow("product added with stock")
        << "INSERT INTO medicaments (nom, quantite, date_expiration) VALUES ('Ventoline', 3, '2028-01-01')" << qint64(4);
    QTest::newRow("count raised without a lot") << "UPDATE medicaments SET quantite = 7 WHERE id = 2" << qint64(2);
    QTest::newRow("last lot deleted") << "DELETE FROM lots WHERE medicament_id = 1" << qint64(1);
    // Product 1 keeps its 5 units but loses its only lot to product 3, so an UPDATE of lots can
    // create the need as well as a DELETE.
    QTest::newRow("last lot moved to another product") << "UPDATE lots SET medicament_id = 3 WHERE medicament_id = 1"
                                                       << qint64(1);
    QTest::newRow("first lot received") << "receive 2" << qint64(0);
    // The test takes 5 of the 10 units of product 3, more than the first lot of 4 holds, so stock
    // remains and no new lot is due.
    QTest::newRow("sale from the lots") << "dispense 3" << qint64(0);
    // Lots are numbered in the order received: lot 1 belongs to product 1, lots 2 and 3 to product
    // 3. Product 3 still has lot 3, so nothing is due.
    QTest::newRow("one of two lots deleted") << "DELETE FROM lots WHERE id = 2" << qint64(0);
    QTest::newRow("product added without stock")
        << "INSERT INTO medicaments (nom, quantite, date_expiration) VALUES ('Ventoline', 0, '2028-01-01')" << qint64(0);
    // The count drops to 0 before the lot goes. In the reverse order the product would have stock
    // without a lot for a moment.
    QTest::newRow("product without stock loses its lot")
        << "UPDATE medicaments SET quantite = 0 WHERE id = 1; DELETE FROM lots WHERE medicament_id = 1" << qint64(0);
}

void TestSchema::startReadsTheCatalogueOnlyWhenNoted()
{
    QFETCH(QString, write);
    QFETCH(qint64, lotless);
    TempHome home;
    {
        auto db = fresh_database(home);
        db->execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, date_expiration) VALUES "
                                   "('Doliprane', 0, '2028-01-01'), ('Smecta', 0, '2028-01-01'), "
                                   "('Augmentin', 0, '2028-01-01')"));
        stock::receive_lot(*db, 1, 5, 80, QStringLiteral("2099-01-01"));
        stock::receive_lot(*db, 3, 4, 80, QStringLiteral("2099-01-01"));
        stock::receive_lot(*db, 3, 6, 80, QStringLiteral("2099-06-01"));
        // Confirms that the three receipts left nothing to repair, so an upgrade at the next start
        // can only come from the write under test.
        QVERIFY(schema::inspect(*db).current());
        // The prefixes are 8 and 9 characters long, which are the offsets where the id starts:
        // "receive 2" gives product 2 and "dispense 3" gives product 3.
        if (write.startsWith(QLatin1String("receive ")))
            stock::receive_lot(*db, write.mid(8).toLongLong(), 2, 80, QStringLiteral("2099-01-01"));
        else if (write.startsWith(QLatin1String("dispense ")))
            stock::dispense(*db, write.mid(9).toLongLong(), 5);
        else
            db->executescript(write);
        db->close_all_connections();
    }
    Database db(home.db_path());
    // The start may count as an upgrade only when a lot was really due. A note written too eagerly
    // would show here as an upgrade in the rows that expect 0.
    QCOMPARE(db.upgraded(), lotless != 0);
    // Whatever a start trusted, every product with stock now has a lot, and nothing more is due.
    QCOMPARE(count(db, QStringLiteral("SELECT COUNT(*) FROM medicaments m WHERE quantite > 0 AND NOT EXISTS "
                                      "(SELECT 1 FROM lots l WHERE l.medicament_id = m.id)")),
             0);
    // The remark tells a lot made by the start from one that was received, and the count of 1
    // rules out a second lot for the same product.
    if (lotless)
        QCOMPARE(count(db, QStringLiteral("SELECT COUNT(*) FROM lots WHERE medicament_id = ? AND remarques = "
                                          "'Lot de migration (stock initial)'"),
                       {lotless}),
                 1);
    QCOMPARE(count(db, QStringLiteral("SELECT COUNT(*) FROM sync_state WHERE key = 'lot_backfill_due'")), 0);
    // Scope::Full looks at the products themselves, so it would also find a case that the triggers
    // had failed to note.
    QVERIFY(schema::inspect(db, schema::Scope::Full).current());
}

void TestSchema::fullInspectionReadsEveryProduct()
{
    TempHome home;
    auto db = fresh_database(home);
    // Stock written behind the triggers' back (a hand edit): a start trusts the triggers, a full
    // inspection reads every product.
    const schema::TriggerDef ins = schema::backfill_triggers().first();
    // The first back-fill trigger has to be the one fired by an insert into medicaments. It is
    // dropped, the product with 3 units goes in unnoticed, and the trigger comes back with its own
    // text. The schema then looks untouched and no note exists. If the list were reordered, the
    // insert would leave a note and the next check would fail.
    db->executescript(QStringLiteral("DROP TRIGGER ") + ins.name +
                      QStringLiteral("; INSERT INTO medicaments (nom, quantite, date_expiration) VALUES "
                                     "('Ventoline', 3, '2028-01-01'); ") +
                      ins.sql);
    QVERIFY(schema::inspect(*db).current());
    const QStringList full = schema::inspect(*db, schema::Scope::Full).changes;
    QCOMPARE(full, QStringList{QStringLiteral("back-fill one lot for each of 1 products with stock and no lot")});
}

// With ours_first the script changes a complete database of this program, otherwise it builds a
// file from nothing. The last column is a fragment of the message the user must see.
void TestSchema::foreignAndNewerFilesAreRefused_data()
{
    QTest::addColumn<bool>("ours_first");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");
    QTest::newRow("another program's tables")
        << false << "CREATE TABLE notes (id INTEGER PRIMARY KEY, texte TEXT); INSERT INTO notes (texte) VALUES ('x')"
        << "autre programme";
    // One table name in common with this schema is not enough to adopt a file, as the upgrade
    // would then add its tables to foreign data.
    QTest::newRow("a table named users alone")
        << false << "CREATE TABLE users (id INTEGER PRIMARY KEY, login TEXT)" << "autre programme";
    QTest::newRow("another program's application id")
        << true << "PRAGMA application_id = 1234" << "autre programme";
    // A version number says nothing without the application id, since another program may count
    // its own versions in the same field.
    QTest::newRow("a version number without our id")
        << false << "CREATE TABLE t (x); PRAGMA user_version = 3" << "autre programme";
    // The id is still ours but version 999 is above SCHEMA_VERSION, so the message must speak of a
    // newer version and not of another program.
    QTest::newRow("newer version")
        << true << "PRAGMA user_version = 999; CREATE TABLE stock_mouvements (id INTEGER PRIMARY KEY)"
        << "version plus récente";
}

void TestSchema::foreignAndNewerFilesAreRefused()
{
    QFETCH(bool, ours_first);
    QFETCH(QString, script);
    QFETCH(QString, expected);
    TempHome home;
    if (ours_first) {
        // The temporary Database ends with this statement, so the raw connection below starts on a
        // closed file.
        fresh_database(home)->close_all_connections();
    }
    {
        sqlite3* c = nullptr;
        // sqlite3_open creates the file when it is missing, which is how the rows without
        // ours_first get theirs.
        QCOMPARE(sqlite3_open(home.db_path().toUtf8().constData(), &c), SQLITE_OK);
        QCOMPARE(sqlite3_exec(c, script.toUtf8().constData(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(c);
    }
    const QByteArray before = file_bytes(home.db_path());
    try {
        Database db(home.db_path());
        QFAIL("the file must be refused");
    } catch (const schema::SchemaRefused& e) {
        QVERIFY2(e.message().contains(expected), qPrintable(e.message()));
    }
    // Equal bytes mean the refusal comes before any write. Even a switch to WAL mode would show,
    // because SQLite records it in the file header.
    QCOMPARE(file_bytes(home.db_path()), before);
    QVERIFY(!QFileInfo::exists(home.db_path() + QStringLiteral("-wal")));
}

void TestSchema::oldLayoutIsUpgradedInPlace()
{
    TempHome home;
    write_old_layout(home.db_path());
    auto db = fresh_database(home);
    const auto sale = db->fetchone(QStringLiteral("SELECT * FROM ventes WHERE id = 1"));
    QVERIFY(sale);
    // This sale is older than the columns read here, so their values can only come from the
    // upgrade.
    QCOMPARE(sale->value(QStringLiteral("type_vente")).toString(), QStringLiteral("Comptoir"));
    QCOMPARE(sale->value(QStringLiteral("statut")).toString(), QStringLiteral("Validée"));
    QCOMPARE(sale->value(QStringLiteral("points_utilises")).toInt(), 0);
    QCOMPARE(sale->value(QStringLiteral("points_gagnes")).toInt(), 0);
    QCOMPARE(sale->value(QStringLiteral("remise_totale")).toDouble(), 0.0);
    QCOMPARE(sale->value(QStringLiteral("pharmacy_id")).toInt(), 1);
    // SQLite does not let ADD COLUMN use CURRENT_TIMESTAMP as a default, so a row that existed
    // before needs its timestamp written separately.
    QVERIFY(!sale->value(QStringLiteral("updated_at")).toString().isEmpty());
    QCOMPARE(sale->value(QStringLiteral("total")).toDouble(), 240.0);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM details_vente")), 1);
    QCOMPARE(count(*db, QStringLiteral("SELECT points_fidelite FROM clients WHERE id = 1")), 0);
    // Stock of 12 without a lot gets its migration lot; the product whose only lot is empty gets none.
    const auto lot = db->fetchone(QStringLiteral("SELECT * FROM lots WHERE medicament_id = 1"));
    QVERIFY(lot);
    // The new lot takes the whole count of the product, 12, and copies its purchase price, expiry
    // date and supplier.
    QCOMPARE(lot->value(QStringLiteral("quantite")).toInt(), 12);
    QCOMPARE(lot->value(QStringLiteral("prix_achat")).toDouble(), 80.0);
    QCOMPARE(lot->value(QStringLiteral("date_expiration")).toString(), QStringLiteral("2027-06-30"));
    QCOMPARE(lot->value(QStringLiteral("fournisseur_id")).toInt(), 1);
    QCOMPARE(lot->value(QStringLiteral("remarques")).toString(), QStringLiteral("Lot de migration (stock initial)"));
    // The one lot is the old empty one, although the product counts 5 units. Back-filling depends
    // on having no lot at all, not on the lots adding up to the stock.
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM lots WHERE medicament_id = 2")), 1);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM lots WHERE medicament_id = 3")), 0);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name = 'medicaments_touch'")), 0);
    // The guard left by an interrupted pull is cleared, so the migration lot was captured.
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sync_state WHERE key = 'applying_remote'")), 0);
    // Exactly one, because the lot of product 2 was there before the capture triggers existed.
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'lots' AND op = 'I'")), 1);
    // The old cashier is kept and the seeded account is added beside it.
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM users")), 2);
}

void TestSchema::captureRecordsChanges()
{
    TempHome home;
    auto db = fresh_database(home);
    // Creating the database has already captured the seeded account, so the queue is emptied to
    // keep it out of the expected list.
    db->execute(QStringLiteral("DELETE FROM sync_outbox"));
    db->execute(QStringLiteral("INSERT INTO medicaments (nom, date_expiration) VALUES ('Smecta sachets B/30', '2027-05-01')"));
    db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('A'), ('B'), ('C')"));
    // One statement over three clients gives three entries, as the triggers work per row. Each
    // client has one U entry, so filling updated_at does not add a second.
    db->execute(QStringLiteral("UPDATE clients SET telephone = '0550'"));
    // The entry must carry the pharmacy of the row, here 7, and not the default 1. The delete that
    // follows must take it from the removed row.
    db->execute(QStringLiteral("INSERT INTO ventes (total, pharmacy_id) VALUES (10, 7)"));
    db->execute(QStringLiteral("DELETE FROM ventes"));
    // This write has no entry in the expected list: app_settings is not a captured table.
    db->execute(QStringLiteral("INSERT INTO app_settings (key, value) VALUES ('font_size', '16')"));
    db->execute(QStringLiteral("INSERT INTO promotions (medicament_id, value) VALUES (1, 10)"));
    QCOMPARE(outbox(*db), (QStringList{
                              QStringLiteral("medicaments I 1 1"), QStringLiteral("clients I 1 1"),
                              QStringLiteral("clients I 2 1"), QStringLiteral("clients I 3 1"),
                              QStringLiteral("clients U 1 1"), QStringLiteral("clients U 2 1"),
                              QStringLiteral("clients U 3 1"), QStringLiteral("ventes I 1 7"),
                              QStringLiteral("ventes D 1 7"), QStringLiteral("promotions I 1 1"),
                          }));
}

void TestSchema::guardSilencesCapture()
{
    TempHome home;
    auto db = fresh_database(home);
    db->execute(QStringLiteral("DELETE FROM sync_outbox"));
    db->execute(QStringLiteral("INSERT INTO sync_state (key, value) VALUES ('applying_remote', '1')"));
    db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('A')"));
    db->execute(QStringLiteral("UPDATE clients SET nom = 'B'"));
    db->execute(QStringLiteral("DELETE FROM clients"));
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sync_outbox")), 0);
    // Removing the key turns capture on again. The three changes made meanwhile are not recorded
    // afterwards, so the final count is 1, for client C alone.
    db->execute(QStringLiteral("DELETE FROM sync_state"));
    db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('C')"));
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sync_outbox")), 1);
}

void TestSchema::foreignKeyRules()
{
    TempHome home;
    auto db = fresh_database(home);
    // Product 1 will have only a lot and product 2 only a sale line, so the cascade and the
    // refusal can be tested separately.
    db->execute(QStringLiteral("INSERT INTO medicaments (nom, date_expiration) VALUES ('A', '2027-01-01'), ('B', '2027-01-01')"));
    db->execute(QStringLiteral("INSERT INTO lots (medicament_id, quantite, date_expiration) VALUES (1, 3, '2027-01-01')"));
    db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('P')"));
    db->execute(QStringLiteral("INSERT INTO ordonnances (client_id, date_prescription) VALUES (1, '2026-12-01')"));
    db->execute(QStringLiteral("INSERT INTO ordonnance_lignes (ordonnance_id, nom_medicament) VALUES (1, 'X'), (1, 'Y')"));
    db->execute(QStringLiteral("INSERT INTO ventes (total) VALUES (5)"));
    db->execute(QStringLiteral("INSERT INTO details_vente (vente_id, medicament_id, quantite, prix_unitaire, sous_total) VALUES (1, 2, 1, 5, 5)"));
    // Deleting the prescription must take its two lines along.
    db->execute(QStringLiteral("DELETE FROM ordonnances"));
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM ordonnance_lignes")), 0);
    db->execute(QStringLiteral("DELETE FROM medicaments WHERE id = 1"));
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM lots")), 0);
    // A sale line must keep its product, or past sales would lose what they refer to. Both deletes
    // use the same statement form, so only the reference decides the outcome.
    try {
        db->execute(QStringLiteral("DELETE FROM medicaments WHERE id = 2"));
        QFAIL("deleting a product on a sale line must fail");
    } catch (const DbError& e) {
        QVERIFY(e.is_foreign_key());
    }
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM medicaments")), 1);
}

void TestSchema::badFilesGiveFrenchErrors_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("expected");
    // Repeated 200 times, the text is far longer than the 100-byte SQLite header. The file is thus
    // rejected for what it contains and not for being too short.
    QTest::newRow("not sqlite") << QByteArray("Ceci n'est pas une base de données.\n").repeated(200) << false
                                << QStringLiteral("n'est pas une base de données SQLite");
    QTest::newRow("read-only") << QByteArray() << true << QStringLiteral("lecture seule");
}

void TestSchema::badFilesGiveFrenchErrors()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, readOnly);
    QFETCH(QString, expected);
    // File permissions do not stop root from writing, so the expected error would not occur.
    if (readOnly && ::geteuid() == 0)
        QSKIP("root ignores file permissions");
    TempHome home;
    if (readOnly) {
        fresh_database(home).reset();
        Database(home.db_path()).close_all_connections();
        // The file is a complete database by now, so the refusal can only come from the permission
        // and not from its content.
        QFile::setPermissions(home.db_path(), QFileDevice::ReadOwner);
    } else {
        // The QFile closes at the end of this block, which writes out its buffer before the
        // content is read back for comparison.
        QFile f(home.db_path());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    const QByteArray before = [&] { QFile f(home.db_path()); f.open(QIODevice::ReadOnly); return f.readAll(); }();
    try {
        Database db(home.db_path());
        QFAIL("opening must fail");
    } catch (const DbError& e) {
        QVERIFY2(e.message().contains(expected), qPrintable(e.message()));
    }
    QFile f(home.db_path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before);
}

void TestSchema::lockedFileGivesFrenchError()
{
    TempHome home;
    fresh_database(home).reset();
    {
        Database db(home.db_path());
        // One missing index is enough to make the next start need the write lock. This is the
        // counterpart of secondStartWritesNothing(), where the same lock does no harm because
        // nothing is due.
        db.executescript(QStringLiteral("DROP INDEX idx_med_nom"));
        db.close_all_connections();
    }
    const QByteArray before = file_bytes(home.db_path());
    // The file needs an upgrade while another program holds the write lock for longer than the wait.
    sqlite3* other = database::open_connection(home.db_path());
    QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    database::set_write_wait_ms(300);
    try {
        Database db(home.db_path());
        QFAIL("opening must fail while another program holds the lock");
    } catch (const DbError& e) {
        // The caller can recognise the case by is_busy() without reading the text, while the
        // French message is meant for the user. Both are part of what this test fixes.
        QVERIFY(e.is_busy());
        QVERIFY2(e.message().contains(QStringLiteral("verrouillée")), qPrintable(e.message()));
    }
    database::set_write_wait_ms(database::DEFAULT_WRITE_WAIT_MS);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Read after the other connection has rolled back and closed, so the bytes show that the
    // failed start left no partial repair. The index is still missing.
    QCOMPARE(file_bytes(home.db_path()), before);
}

// The guiless main sets up a QCoreApplication, so the tests run without a display. The class is
// declared in a .cpp file, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestSchema)
#include "test_schema.moc"
