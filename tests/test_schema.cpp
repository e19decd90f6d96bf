#include "database/database.h"
#include "database/schema.h"
#include "support/fixture.h"

#include <QFile>
#include <QtTest>
#include <sqlite3.h>
#include <unistd.h>

using namespace testsupport;

namespace {

int count(Database& db, const QString& sql, const QVariantList& params = {})
{
    return db.scalar(sql, params).toInt();
}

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
    sqlite3* c = nullptr;
    QCOMPARE(sqlite3_open(path.toUtf8().constData(), &c), SQLITE_OK);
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
    QVERIFY2(rc == SQLITE_OK, err);
    sqlite3_close(c);
}

}  // namespace

class TestSchema : public QObject {
    Q_OBJECT
private slots:
    void freshFileHasTheWholeSchema();
    void secondStartChangesOnlyTheTriggers();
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
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'")), 22);
    // The 34 base indexes, and the ones later look-ups added.
    QVERIFY(count(*db, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'")) >= 34);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='idx_inter_pair' "
                                       "AND sql LIKE 'CREATE UNIQUE%'")), 1);
    for (const QString& t : schema::syncable_tables()) {
        QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND tbl_name=?"), {t}), 3);
        QVERIFY2(db->table_columns(t).contains(QStringLiteral("pharmacy_id")), qPrintable(t));
        QCOMPARE(db->table_columns(t).contains(QStringLiteral("updated_at")), schema::timestamped_tables().contains(t));
    }
    const QStringList venteCols = db->table_columns(QStringLiteral("ventes"));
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
    QCOMPARE(db->scalar(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
    QCOMPARE(db->scalar(QStringLiteral("PRAGMA foreign_keys")).toInt(), 1);
}

void TestSchema::secondStartChangesOnlyTheTriggers()
{
    TempHome home;
    auto db = fresh_database(home);
    db->execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, date_expiration) VALUES ('Doliprane 1 g B/8', 12, '2027-01-01')"));
    db.reset();
    Database first(home.db_path());
    const int lots = count(first, QStringLiteral("SELECT COUNT(*) FROM lots"));
    const int out = count(first, QStringLiteral("SELECT COUNT(*) FROM sync_outbox"));
    QCOMPARE(lots, 1);
    Database second(home.db_path());
    QCOMPARE(count(second, QStringLiteral("SELECT COUNT(*) FROM lots")), lots);
    QCOMPARE(count(second, QStringLiteral("SELECT COUNT(*) FROM sync_outbox")), out);
    QCOMPARE(count(second, QStringLiteral("SELECT COUNT(*) FROM pharmacies")), 1);
    QCOMPARE(count(second, QStringLiteral("SELECT COUNT(*) FROM users")), 1);
    QCOMPARE(count(second, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger'")), 54);
}

void TestSchema::oldLayoutIsUpgradedInPlace()
{
    TempHome home;
    write_old_layout(home.db_path());
    auto db = fresh_database(home);
    const auto sale = db->fetchone(QStringLiteral("SELECT * FROM ventes WHERE id = 1"));
    QVERIFY(sale);
    QCOMPARE(sale->value(QStringLiteral("type_vente")).toString(), QStringLiteral("Comptoir"));
    QCOMPARE(sale->value(QStringLiteral("statut")).toString(), QStringLiteral("Validée"));
    QCOMPARE(sale->value(QStringLiteral("points_utilises")).toInt(), 0);
    QCOMPARE(sale->value(QStringLiteral("points_gagnes")).toInt(), 0);
    QCOMPARE(sale->value(QStringLiteral("remise_totale")).toDouble(), 0.0);
    QCOMPARE(sale->value(QStringLiteral("pharmacy_id")).toInt(), 1);
    QVERIFY(!sale->value(QStringLiteral("updated_at")).toString().isEmpty());
    QCOMPARE(sale->value(QStringLiteral("total")).toDouble(), 240.0);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM details_vente")), 1);
    QCOMPARE(count(*db, QStringLiteral("SELECT points_fidelite FROM clients WHERE id = 1")), 0);
    // Stock of 12 without a lot gets its migration lot; the product whose only lot is empty gets none.
    const auto lot = db->fetchone(QStringLiteral("SELECT * FROM lots WHERE medicament_id = 1"));
    QVERIFY(lot);
    QCOMPARE(lot->value(QStringLiteral("quantite")).toInt(), 12);
    QCOMPARE(lot->value(QStringLiteral("prix_achat")).toDouble(), 80.0);
    QCOMPARE(lot->value(QStringLiteral("date_expiration")).toString(), QStringLiteral("2027-06-30"));
    QCOMPARE(lot->value(QStringLiteral("fournisseur_id")).toInt(), 1);
    QCOMPARE(lot->value(QStringLiteral("remarques")).toString(), QStringLiteral("Lot de migration (stock initial)"));
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM lots WHERE medicament_id = 2")), 1);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM lots WHERE medicament_id = 3")), 0);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name = 'medicaments_touch'")), 0);
    // The guard left by an interrupted pull is cleared, so the migration lot was captured.
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sync_state WHERE key = 'applying_remote'")), 0);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'lots' AND op = 'I'")), 1);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM users")), 2);
}

void TestSchema::captureRecordsChanges()
{
    TempHome home;
    auto db = fresh_database(home);
    db->execute(QStringLiteral("DELETE FROM sync_outbox"));
    db->execute(QStringLiteral("INSERT INTO medicaments (nom, date_expiration) VALUES ('Smecta sachets B/30', '2027-05-01')"));
    db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('A'), ('B'), ('C')"));
    db->execute(QStringLiteral("UPDATE clients SET telephone = '0550'"));
    db->execute(QStringLiteral("INSERT INTO ventes (total, pharmacy_id) VALUES (10, 7)"));
    db->execute(QStringLiteral("DELETE FROM ventes"));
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
    db->execute(QStringLiteral("DELETE FROM sync_state"));
    db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('C')"));
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sync_outbox")), 1);
}

void TestSchema::foreignKeyRules()
{
    TempHome home;
    auto db = fresh_database(home);
    db->execute(QStringLiteral("INSERT INTO medicaments (nom, date_expiration) VALUES ('A', '2027-01-01'), ('B', '2027-01-01')"));
    db->execute(QStringLiteral("INSERT INTO lots (medicament_id, quantite, date_expiration) VALUES (1, 3, '2027-01-01')"));
    db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('P')"));
    db->execute(QStringLiteral("INSERT INTO ordonnances (client_id, date_prescription) VALUES (1, '2026-12-01')"));
    db->execute(QStringLiteral("INSERT INTO ordonnance_lignes (ordonnance_id, nom_medicament) VALUES (1, 'X'), (1, 'Y')"));
    db->execute(QStringLiteral("INSERT INTO ventes (total) VALUES (5)"));
    db->execute(QStringLiteral("INSERT INTO details_vente (vente_id, medicament_id, quantite, prix_unitaire, sous_total) VALUES (1, 2, 1, 5, 5)"));
    db->execute(QStringLiteral("DELETE FROM ordonnances"));
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM ordonnance_lignes")), 0);
    db->execute(QStringLiteral("DELETE FROM medicaments WHERE id = 1"));
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM lots")), 0);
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
    QTest::newRow("not sqlite") << QByteArray("Ceci n'est pas une base de données.\n").repeated(200) << false
                                << QStringLiteral("n'est pas une base de données SQLite");
    QTest::newRow("read-only") << QByteArray() << true << QStringLiteral("lecture seule");
}

void TestSchema::badFilesGiveFrenchErrors()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, readOnly);
    QFETCH(QString, expected);
    if (readOnly && ::geteuid() == 0)
        QSKIP("root ignores file permissions");
    TempHome home;
    if (readOnly) {
        fresh_database(home).reset();
        Database(home.db_path()).close_all_connections();
        QFile::setPermissions(home.db_path(), QFileDevice::ReadOwner);
    } else {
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
    // Another program holds the write lock for longer than the 5-second wait.
    sqlite3* other = database::open_connection(home.db_path());
    char* err = nullptr;
    QCOMPARE(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, &err), SQLITE_OK);
    try {
        Database db(home.db_path());
        QFAIL("opening must fail while another program holds the lock");
    } catch (const DbError& e) {
        QVERIFY(e.is_busy());
        QVERIFY2(e.message().contains(QStringLiteral("verrouillée")), qPrintable(e.message()));
    }
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
}

QTEST_GUILESS_MAIN(TestSchema)
#include "test_schema.moc"
