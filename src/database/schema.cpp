#include "database/schema.h"

#include "core/auth.h"
#include "database/database.h"

namespace schema {
namespace {

const char* const BASE_TABLES = R"SQL(
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT UNIQUE NOT NULL,
    password_hash TEXT NOT NULL,
    full_name TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'worker',
    active INTEGER DEFAULT 1,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS medicaments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    nom TEXT NOT NULL,
    quantite INTEGER NOT NULL DEFAULT 0,
    prix_vente REAL NOT NULL DEFAULT 0,
    prix_achat REAL NOT NULL DEFAULT 0,
    date_expiration DATE NOT NULL,
    categorie TEXT NOT NULL DEFAULT 'Médicament',
    code_barre TEXT,
    fournisseur_id INTEGER REFERENCES fournisseurs(id),
    date_ajout DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS clients (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    nom TEXT NOT NULL,
    telephone TEXT,
    age INTEGER,
    sexe TEXT,
    maladie_chronique TEXT,
    date_prochaine_visite DATE,
    remarques TEXT,
    date_inscription DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS ventes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    date_vente DATETIME DEFAULT CURRENT_TIMESTAMP,
    total REAL NOT NULL DEFAULT 0,
    montant_paye REAL NOT NULL DEFAULT 0,
    mode_paiement TEXT NOT NULL DEFAULT 'Espèces',
    type_vente TEXT NOT NULL DEFAULT 'Comptoir',
    montant_carte_sante REAL DEFAULT 0,
    profit REAL NOT NULL DEFAULT 0,
    user_id INTEGER REFERENCES users(id)
);
CREATE TABLE IF NOT EXISTS details_vente (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    vente_id INTEGER NOT NULL REFERENCES ventes(id),
    medicament_id INTEGER NOT NULL REFERENCES medicaments(id),
    quantite INTEGER NOT NULL,
    prix_unitaire REAL NOT NULL,
    sous_total REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS fournisseurs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    nom TEXT NOT NULL,
    telephone TEXT,
    adresse TEXT,
    email TEXT,
    date_ajout DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS factures_fournisseur (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    fournisseur_id INTEGER NOT NULL REFERENCES fournisseurs(id),
    numero_facture TEXT,
    date_facture DATE NOT NULL,
    montant_total REAL NOT NULL DEFAULT 0,
    statut TEXT DEFAULT 'En attente',
    remarques TEXT,
    user_id INTEGER REFERENCES users(id),
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS details_facture (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    facture_id INTEGER NOT NULL REFERENCES factures_fournisseur(id),
    medicament_id INTEGER,
    nom_medicament TEXT NOT NULL,
    quantite INTEGER NOT NULL,
    prix_unitaire REAL NOT NULL,
    date_expiration DATE,
    sous_total REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS activity_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER REFERENCES users(id),
    action TEXT NOT NULL,
    details TEXT,
    timestamp DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS dettes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    nom TEXT NOT NULL,
    prenom TEXT NOT NULL,
    telephone TEXT,
    carte_identite TEXT,
    montant_total REAL NOT NULL DEFAULT 0,
    montant_paye REAL NOT NULL DEFAULT 0,
    montant_restant REAL NOT NULL DEFAULT 0,
    statut TEXT NOT NULL DEFAULT 'En cours',
    date_dette DATETIME DEFAULT CURRENT_TIMESTAMP,
    date_paiement DATETIME,
    user_id INTEGER REFERENCES users(id),
    details_panier TEXT,
    remarques TEXT
);
CREATE TABLE IF NOT EXISTS paiements_dette (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    dette_id INTEGER NOT NULL REFERENCES dettes(id),
    montant REAL NOT NULL,
    date_paiement DATETIME DEFAULT CURRENT_TIMESTAMP,
    user_id INTEGER REFERENCES users(id),
    remarques TEXT
);
CREATE TABLE IF NOT EXISTS ordonnances (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    client_id INTEGER NOT NULL REFERENCES clients(id),
    medecin TEXT,
    date_prescription DATE NOT NULL,
    remarques TEXT,
    statut TEXT NOT NULL DEFAULT 'En attente',
    created_by INTEGER REFERENCES users(id),
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS ordonnance_lignes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ordonnance_id INTEGER NOT NULL REFERENCES ordonnances(id) ON DELETE CASCADE,
    medicament_id INTEGER REFERENCES medicaments(id),
    nom_medicament TEXT NOT NULL,
    posologie TEXT,
    quantite_prescrite INTEGER NOT NULL DEFAULT 1,
    quantite_delivree INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS rejets_chifa (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    vente_id INTEGER NOT NULL REFERENCES ventes(id),
    montant_rejete REAL NOT NULL DEFAULT 0,
    motif TEXT,
    date_rejet DATE NOT NULL,
    statut TEXT NOT NULL DEFAULT 'En attente',
    date_traitement DATE,
    user_id INTEGER REFERENCES users(id),
    remarques TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS interactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    med_a_id INTEGER NOT NULL REFERENCES medicaments(id) ON DELETE CASCADE,
    med_b_id INTEGER NOT NULL REFERENCES medicaments(id) ON DELETE CASCADE,
    severity TEXT NOT NULL DEFAULT 'Modérée',
    description TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS pharmacies (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    nom TEXT NOT NULL,
    adresse TEXT,
    telephone TEXT,
    wilaya TEXT,
    sync_url TEXT,
    sync_token TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS sync_outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    table_name TEXT NOT NULL,
    op TEXT NOT NULL,
    row_pk INTEGER NOT NULL,
    pharmacy_id INTEGER NOT NULL DEFAULT 1,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    sent_at DATETIME,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT
);
CREATE TABLE IF NOT EXISTS sync_state (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS promotions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    medicament_id INTEGER NOT NULL REFERENCES medicaments(id) ON DELETE CASCADE,
    kind TEXT NOT NULL DEFAULT 'percent',
    value REAL NOT NULL DEFAULT 0,
    date_debut DATE,
    date_fin DATE,
    actif INTEGER NOT NULL DEFAULT 1,
    remarques TEXT,
    created_by INTEGER REFERENCES users(id),
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS caisse_shifts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id),
    opened_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    closed_at DATETIME,
    opening_cash REAL NOT NULL DEFAULT 0,
    counted_cash REAL,
    expected_cash REAL,
    ecart REAL,
    statut TEXT NOT NULL DEFAULT 'Ouvert',
    remarques TEXT
);
CREATE TABLE IF NOT EXISTS lots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    medicament_id INTEGER NOT NULL REFERENCES medicaments(id) ON DELETE CASCADE,
    quantite INTEGER NOT NULL DEFAULT 0,
    prix_achat REAL NOT NULL DEFAULT 0,
    date_expiration DATE NOT NULL,
    fournisseur_id INTEGER REFERENCES fournisseurs(id),
    facture_id INTEGER REFERENCES factures_fournisseur(id),
    date_reception DATE NOT NULL DEFAULT (date('now')),
    remarques TEXT
);
)SQL";

struct AddedColumn {
    const char* table;
    const char* column;
    const char* definition;
};

const AddedColumn ADDED_COLUMNS[] = {
    {"ventes", "type_vente", "TEXT NOT NULL DEFAULT 'Comptoir'"},
    {"ventes", "client_id", "INTEGER"},
    {"ventes", "statut", "TEXT NOT NULL DEFAULT 'Validée'"},
    {"ventes", "ordonnance_id", "INTEGER"},
    {"ventes", "points_utilises", "INTEGER NOT NULL DEFAULT 0"},
    {"ventes", "points_gagnes", "INTEGER NOT NULL DEFAULT 0"},
    {"ventes", "shift_id", "INTEGER"},
    {"ventes", "remise_totale", "REAL NOT NULL DEFAULT 0"},
    {"ventes", "vente_origine_id", "INTEGER"},
    {"ventes", "remarques", "TEXT"},
    {"clients", "points_fidelite", "INTEGER NOT NULL DEFAULT 0"},
    {"medicaments", "principe_actif", "TEXT"},
};

struct IndexDef {
    const char* name;
    const char* table;
    const char* columns;
    bool unique;
    const char* where = nullptr; // a partial index's condition
};

const IndexDef INDEXES[] = {
    {"idx_med_nom", "medicaments", "nom", false},
    {"idx_med_categorie", "medicaments", "categorie", false},
    {"idx_med_code_barre", "medicaments", "code_barre", false},
    {"idx_med_expiration", "medicaments", "date_expiration", false},
    {"idx_ventes_date", "ventes", "date_vente", false},
    {"idx_ventes_user", "ventes", "user_id", false},
    {"idx_ventes_type", "ventes", "type_vente", false},
    {"idx_dv_vente", "details_vente", "vente_id", false},
    {"idx_clients_nom", "clients", "nom", false},
    {"idx_dettes_statut", "dettes", "statut", false},
    {"idx_activity_ts", "activity_log", "timestamp", false},
    {"idx_activity_user_ts", "activity_log", "user_id, timestamp", false},
    {"idx_ventes_statut", "ventes", "statut", false},
    {"idx_ventes_client", "ventes", "client_id", false},
    {"idx_ord_client", "ordonnances", "client_id", false},
    {"idx_ord_statut", "ordonnances", "statut", false},
    {"idx_ordl_ord", "ordonnance_lignes", "ordonnance_id", false},
    {"idx_rejets_vente", "rejets_chifa", "vente_id", false},
    {"idx_rejets_statut", "rejets_chifa", "statut", false},
    {"idx_rejets_date", "rejets_chifa", "date_rejet", false},
    {"idx_inter_a", "interactions", "med_a_id", false},
    {"idx_inter_b", "interactions", "med_b_id", false},
    {"idx_inter_pair", "interactions", "med_a_id, med_b_id", true},
    {"idx_lots_med", "lots", "medicament_id", false},
    {"idx_lots_ddp", "lots", "date_expiration", false},
    {"idx_lots_facture", "lots", "facture_id", false},
    // The lots still holding units, so the sellable count (count less expired lots) is cheap per product.
    {"idx_lots_stock", "lots", "medicament_id, date_expiration, quantite", false, "quantite > 0"},
    {"idx_ventes_pharmacy", "ventes", "pharmacy_id", false},
    {"idx_meds_pharmacy", "medicaments", "pharmacy_id", false},
    {"idx_clients_pharmacy", "clients", "pharmacy_id", false},
    {"idx_lots_pharmacy", "lots", "pharmacy_id", false},
    {"idx_promo_med", "promotions", "medicament_id", false},
    {"idx_promo_actif", "promotions", "actif", false},
    {"idx_shift_user", "caisse_shifts", "user_id", false},
    {"idx_shift_statut", "caisse_shifts", "statut", false},
    {"idx_ventes_shift", "ventes", "shift_id", false},
};

QString q(const char* s) { return QString::fromUtf8(s); }

}  // namespace

const QStringList& timestamped_tables()
{
    static const QStringList list = {
        QStringLiteral("medicaments"),      QStringLiteral("clients"),
        QStringLiteral("fournisseurs"),     QStringLiteral("ventes"),
        QStringLiteral("details_vente"),    QStringLiteral("factures_fournisseur"),
        QStringLiteral("details_facture"),  QStringLiteral("dettes"),
        QStringLiteral("paiements_dette"),  QStringLiteral("ordonnances"),
        QStringLiteral("ordonnance_lignes"), QStringLiteral("rejets_chifa"),
        QStringLiteral("lots"),             QStringLiteral("interactions"),
        QStringLiteral("users"),            QStringLiteral("pharmacies"),
    };
    return list;
}

const QStringList& syncable_tables()
{
    static const QStringList list =
        timestamped_tables() + QStringList{QStringLiteral("promotions"), QStringLiteral("caisse_shifts")};
    return list;
}

void create_base_tables(Database& db) { db.executescript(q(BASE_TABLES)); }

void upgrade_columns(Database& db)
{
    Transaction tx(db);
    for (const auto& c : ADDED_COLUMNS) {
        const QString table = q(c.table);
        if (!db.table_columns(table).contains(q(c.column)))
            db.execute(QStringLiteral("ALTER TABLE ") + table + QStringLiteral(" ADD COLUMN ") + q(c.column) +
                       QLatin1Char(' ') + q(c.definition));
    }
    for (const QString& table : timestamped_tables()) {
        const QStringList cols = db.table_columns(table);
        if (cols.isEmpty() || cols.contains(QStringLiteral("updated_at")))
            continue;
        db.execute(QStringLiteral("ALTER TABLE ") + table + QStringLiteral(" ADD COLUMN updated_at DATETIME"));
        db.execute(QStringLiteral("UPDATE ") + table +
                   QStringLiteral(" SET updated_at = CURRENT_TIMESTAMP WHERE updated_at IS NULL"));
    }
    for (const QString& table : syncable_tables()) {
        const QStringList cols = db.table_columns(table);
        if (cols.isEmpty() || cols.contains(QStringLiteral("pharmacy_id")))
            continue;
        db.execute(QStringLiteral("ALTER TABLE ") + table +
                   QStringLiteral(" ADD COLUMN pharmacy_id INTEGER DEFAULT 1"));
    }
    tx.commit();
}

void create_indexes(Database& db)
{
    Transaction tx(db);
    for (const auto& ix : INDEXES) {
        db.execute(QStringLiteral("CREATE ") + (ix.unique ? QStringLiteral("UNIQUE ") : QString()) +
                   QStringLiteral("INDEX IF NOT EXISTS ") + q(ix.name) + QStringLiteral(" ON ") + q(ix.table) +
                   QStringLiteral(" (") + q(ix.columns) + QStringLiteral(")") +
                   (ix.where ? QStringLiteral(" WHERE ") + q(ix.where) : QString()));
    }
    tx.commit();
}

void ensure_default_pharmacy(Database& db)
{
    db.execute(QStringLiteral("INSERT INTO pharmacies (id, nom) SELECT 1, 'Pharmacie principale' "
                              "WHERE NOT EXISTS (SELECT 1 FROM pharmacies WHERE id = 1)"));
}

void recreate_capture_triggers(Database& db)
{
    Transaction tx(db);
    const QString guard = QStringLiteral("WHEN NOT EXISTS (SELECT 1 FROM sync_state WHERE key = 'applying_remote')");
    for (const QString& t : syncable_tables()) {
        db.execute(QStringLiteral("DROP TRIGGER IF EXISTS ") + t + QStringLiteral("_touch"));
        for (const char* suffix : {"_outbox_ins", "_outbox_upd", "_outbox_del"})
            db.execute(QStringLiteral("DROP TRIGGER IF EXISTS ") + t + q(suffix));
    }
    for (const QString& t : syncable_tables()) {
        if (!db.table_exists(t))
            continue;
        const QString current = QStringLiteral("(SELECT pharmacy_id FROM ") + t + QStringLiteral(" WHERE id = ");
        db.execute(QStringLiteral("CREATE TRIGGER ") + t + QStringLiteral("_outbox_ins AFTER INSERT ON ") + t +
                   QLatin1Char(' ') + guard +
                   QStringLiteral(" BEGIN INSERT INTO sync_outbox (table_name, op, row_pk, pharmacy_id) VALUES ('") +
                   t + QStringLiteral("', 'I', NEW.id, COALESCE(") + current + QStringLiteral("NEW.id), 1)); END"));
        db.execute(QStringLiteral("CREATE TRIGGER ") + t + QStringLiteral("_outbox_upd AFTER UPDATE ON ") + t +
                   QLatin1Char(' ') + guard +
                   QStringLiteral(" BEGIN INSERT INTO sync_outbox (table_name, op, row_pk, pharmacy_id) VALUES ('") +
                   t + QStringLiteral("', 'U', OLD.id, COALESCE(") + current + QStringLiteral("OLD.id), 1)); END"));
        db.execute(QStringLiteral("CREATE TRIGGER ") + t + QStringLiteral("_outbox_del AFTER DELETE ON ") + t +
                   QLatin1Char(' ') + guard +
                   QStringLiteral(" BEGIN INSERT INTO sync_outbox (table_name, op, row_pk, pharmacy_id) VALUES ('") +
                   t + QStringLiteral("', 'D', OLD.id, COALESCE(OLD.pharmacy_id, 1)); END"));
    }
    tx.commit();
}

int backfill_legacy_lots(Database& db)
{
    return db
        .execute(QStringLiteral(
            "INSERT INTO lots (medicament_id, quantite, prix_achat, date_expiration, fournisseur_id, remarques) "
            "SELECT m.id, m.quantite, m.prix_achat, m.date_expiration, m.fournisseur_id, "
            "'Lot de migration (stock initial)' FROM medicaments m "
            "WHERE m.quantite > 0 AND NOT EXISTS (SELECT 1 FROM lots l WHERE l.medicament_id = m.id) "
            "ORDER BY m.id"))
        .rowcount;
}

void clear_stale_guard(Database& db)
{
    db.execute(QStringLiteral("DELETE FROM sync_state WHERE key = 'applying_remote'"));
}

void bring_up_to_date(Database& db)
{
    create_base_tables(db);
    upgrade_columns(db);
    create_indexes(db);
    ensure_default_pharmacy(db);
    clear_stale_guard(db);
    recreate_capture_triggers(db);
    backfill_legacy_lots(db);
    auth::seed_admin(db);
}

}  // namespace schema
