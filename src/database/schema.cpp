/*
 * Decides what an SQLite file is from its two header stamps and its tables, lists what separates
 * it from the schema described here, and applies the difference. Inspection and upgrade steps read
 * the same tables and trigger builders, so a new entry reaches both. bring_up_to_date joins them:
 * it inspects, refuses a foreign or newer file, inspects again inside a write transaction, runs
 * the steps in a fixed order and stamps the file last. Two keys in sync_state steer the triggers
 * and inspections: one silences the capture of changes into sync_outbox, the other notes that some
 * product may need a lot.
 */
#include "database/schema.h"

#include "core/auth.h"
#include "database/database.h"

#include <QHash>
#include <QRegularExpression>
#include <sqlite3.h>

namespace schema {
namespace {

// IF NOT EXISTS leaves a table that is already there untouched, whatever its columns, so a column
// added here reaches old files only if ADDED_COLUMNS lists it too. A new file in turn gets its
// updated_at, pharmacy_id and columns such as ventes.client_id from upgrade_columns. A table may
// reference one created further down, as medicaments does with fournisseurs, because SQLite looks
// up the parent table only when rows are written. base_tables() reads the names out of this text,
// so keep the exact wording of each CREATE line.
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

// The three parts are pasted into ALTER TABLE ... ADD COLUMN. SQLite accepts a NOT NULL column
// there only with a non-null default, since the rows already present need a value, and it refuses
// UNIQUE and PRIMARY KEY.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* definition;
};

// upgrade_columns goes through this list without testing that the table exists, so
// create_base_tables must have run before it. An entry whose column is already present, such as
// ventes.type_vente in a new file, is skipped.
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

// The strings go into the CREATE INDEX statement as they stand: `columns` is the text between the
// parentheses and may name several, separated by commas.
struct IndexDef {
    const char* name;
    const char* table;
    const char* columns;
    // Uniqueness is that of the whole column list in its order: for idx_inter_pair a second (3, 7)
    // is refused, while (7, 3) beside (3, 7) is accepted.
    bool unique;
    const char* where = nullptr; // a partial index's condition
};

// An index is recognised by its name alone, both by inspect and by IF NOT EXISTS. New columns or a
// new condition under an old name would therefore never reach a file that has the index; give the
// changed index a new name.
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
    // A sale's client without its row: the rejections list looks up thousands of old sales.
    {"idx_ventes_id_client", "ventes", "id, client_id", false},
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
    {"idx_ventes_origine", "ventes", "vente_origine_id", false},
    {"idx_ord_date", "ordonnances", "date_prescription", false},
    {"idx_ff_date", "factures_fournisseur", "date_facture", false},
    {"idx_ff_numero", "factures_fournisseur", "numero_facture", false},
    {"idx_df_facture", "details_facture", "facture_id", false},
    // The rows still to send: a push batch and the pending count never walk the years already sent.
    {"idx_outbox_pending", "sync_outbox", "id", false, "sent_at IS NULL"},
};

// The literals hold accented defaults such as 'Espèces' and 'Validée'. Decoded as Latin-1, each
// accented letter would become two characters and the stored defaults would no longer equal the
// text used elsewhere.
QString q(const char* s) { return QString::fromUtf8(s); }

// Put into the outbox triggers as their WHEN clause: while sync_state holds a row with this key,
// whatever its value, changes to the synced tables add nothing to sync_outbox. The row works for
// the whole file, so one left behind stops capture until clear_stale_guard removes it.
const QString GUARD = QStringLiteral("WHEN NOT EXISTS (SELECT 1 FROM sync_state WHERE key = 'applying_remote')");

// The tables an older version of the program always had, with columns it always wrote:
// a file without them is another program's.
struct KnownColumns {
    const char* table;
    // An initializer_list does not own its elements; they live long enough here because
    // LEGACY_SIGNATURE is a constant at namespace scope.
    std::initializer_list<const char*> columns;
};
// Every column listed must be found, while extra tables and columns do not matter. A file with all
// three tables but no users.role is taken for another program's.
const KnownColumns LEGACY_SIGNATURE[] = {
    {"users", {"id", "username", "password_hash", "full_name", "role"}},
    {"medicaments", {"id", "nom", "quantite", "prix_vente", "prix_achat", "date_expiration"}},
    {"ventes", {"id", "date_vente", "total", "montant_paye"}},
};

// Only inspect uses this constant; the SQL of the index, its triggers and its checks spells the
// name out, so a new name has to be changed there as well.
const char* const SEARCH_TABLE = "medicaments_fts";

// One small read helper over a bare connection: every value of every row, as text or null.
QList<QVariantList> rows_of(sqlite3* c, const QString& sql, const QVariantList& params = {})
{
    sqlite3_stmt* st = nullptr;
    const QByteArray utf8 = sql.toUtf8();
    // The length is in bytes of UTF-8, not in characters. Only the first statement of the text is
    // compiled, as the tail is not asked for: pass one statement per call.
    int rc = sqlite3_prepare_v2(c, utf8.constData(), int(utf8.size()), &st, nullptr);
    // A failed prepare leaves st null, so there is nothing to finalise before throwing.
    if (rc != SQLITE_OK)
        database::throw_error(c, rc, sql);
    // Parameters count from 1 in SQLite and from 0 in the list. Each one is bound as text, and a
    // null QVariant arrives as an empty string, not as SQL NULL.
    for (int i = 0; i < params.size(); ++i) {
        const QByteArray t = params.at(i).toString().toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once; t is gone at the end of this pass,
        // well before the statement is stepped.
        sqlite3_bind_text(st, i + 1, t.constData(), int(t.size()), SQLITE_TRANSIENT);
    }
    QList<QVariantList> out;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        QVariantList row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            // Integers keep their type. Everything else that is not null, REAL included, comes
            // back as text, so a caller who needs a number from such a column has to convert it.
            if (sqlite3_column_type(st, i) == SQLITE_NULL)
                row.append(QVariant());
            else if (sqlite3_column_type(st, i) == SQLITE_INTEGER)
                row.append(qlonglong(sqlite3_column_int64(st, i)));
            else
                row.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                             sqlite3_column_bytes(st, i)));
        }
        out.append(row);
    }
    // Finalised before the result is judged, so that a step that failed halfway also frees its
    // statement; rc still holds the code of the last step.
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE)
        database::throw_error(c, rc, sql);
    return out;
}

qlonglong int_of(sqlite3* c, const QString& sql)
{
    const auto r = rows_of(c, sql);
    return r.isEmpty() || r.first().isEmpty() ? 0 : r.first().first().toLongLong();
}

// Asks how SQLite itself was compiled. Where it answers no, inspect asks for neither the search
// table nor its triggers; otherwise such an installation would find its file out of date at every
// start.
bool fts5_available(sqlite3* c)
{
    return int_of(c, QStringLiteral("SELECT sqlite_compileoption_used('ENABLE_FTS5')")) == 1;
}

// Runs every statement in the text and drops any rows. Used for BEGIN and COMMIT on the bare
// connection, where no Database object is at hand.
void exec(sqlite3* c, const QString& sql)
{
    char* err = nullptr;
    const int rc = sqlite3_exec(c, sql.toUtf8().constData(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // SQLite allocated this text for the caller. throw_error gets the connection and the code
        // instead, so the text is released before the throw, which would skip any later line.
        sqlite3_free(err);
        database::throw_error(c, rc, sql);
    }
}

// The `sync_state` key the back-fill triggers set.
const char* const BACKFILL_NOTE = "lot_backfill_due";

// Products the back-fill gives a lot: stock, no lot at all, and an expiry to give the lot.
const QString BACKFILL_WHERE =
    QStringLiteral("m.quantite > 0 AND m.date_expiration IS NOT NULL "
                   "AND NOT EXISTS (SELECT 1 FROM lots l WHERE l.medicament_id = m.id)");

}  // namespace

// The tables that get an updated_at column. A name added here also joins syncable_tables, and with
// it gets pharmacy_id and the three outbox triggers, which expect an `id` column.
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

// Adds two tables that are captured for sync but get no updated_at from the upgrade. sync_outbox
// and sync_state must stay out: their triggers would record the bookkeeping itself.
const QStringList& syncable_tables()
{
    static const QStringList list =
        timestamped_tables() + QStringList{QStringLiteral("promotions"), QStringLiteral("caisse_shifts")};
    return list;
}

// Taken from the SQL text, so the list cannot drift from what create_base_tables makes.
const QStringList& base_tables()
{
    static const QStringList list = [] {
        QStringList names;
        // The match is case-sensitive and needs single spaces: "CREATE TABLE IF NOT EXISTS users
        // (" gives "users", whereas a line written in lower case would be missed and its absence
        // from a file never reported.
        static const QRegularExpression re(QStringLiteral("CREATE TABLE IF NOT EXISTS (\\w+)"));
        auto it = re.globalMatch(q(BASE_TABLES));
        while (it.hasNext())
            names << it.next().captured(1);
        return names;
    }();
    return list;
}

// SQLite keeps a trigger's text as it was given from the name on, and inspect compares that text
// character by character with these strings. Hence no IF NOT EXISTS and no closing semicolon:
// SQLite would not store them, and the trigger would look altered at every inspection.
QList<TriggerDef> expected_triggers()
{
    QList<TriggerDef> out;
    for (const QString& t : syncable_tables()) {
        // An unfinished fragment: the insert and update triggers below append the row id and the
        // closing parenthesis.
        const QString current = QStringLiteral("(SELECT pharmacy_id FROM ") + t + QStringLiteral(" WHERE id = ");
        // Ends just after the table name, inside an open quote; the text appended next closes it
        // and supplies the operation letter.
        const QString insert =
            QStringLiteral(" BEGIN INSERT INTO sync_outbox (table_name, op, row_pk, pharmacy_id) VALUES ('") + t;
        // For lots the body becomes: INSERT INTO sync_outbox (table_name, op, row_pk, pharmacy_id)
        // VALUES ('lots', 'I', NEW.id, COALESCE((SELECT pharmacy_id FROM lots WHERE id = NEW.id),
        // 1)). A row without a pharmacy is filed under 1, the one ensure_default_pharmacy
        // provides.
        out.append({t + QStringLiteral("_outbox_ins"), t,
                    QStringLiteral("CREATE TRIGGER ") + t + QStringLiteral("_outbox_ins AFTER INSERT ON ") + t +
                        QLatin1Char(' ') + GUARD + insert + QStringLiteral("', 'I', NEW.id, COALESCE(") + current +
                        QStringLiteral("NEW.id), 1)); END")});
        out.append({t + QStringLiteral("_outbox_upd"), t,
                    QStringLiteral("CREATE TRIGGER ") + t + QStringLiteral("_outbox_upd AFTER UPDATE ON ") + t +
                        QLatin1Char(' ') + GUARD + insert + QStringLiteral("', 'U', OLD.id, COALESCE(") + current +
                        QStringLiteral("OLD.id), 1)); END")});
        // After a delete the row can no longer be selected, so the pharmacy comes from OLD. The
        // column has to exist on the table by the time a row is deleted, which is why
        // bring_up_to_date adds columns before triggers.
        out.append({t + QStringLiteral("_outbox_del"), t,
                    QStringLiteral("CREATE TRIGGER ") + t + QStringLiteral("_outbox_del AFTER DELETE ON ") + t +
                        QLatin1Char(' ') + GUARD + insert +
                        QStringLiteral("', 'D', OLD.id, COALESCE(OLD.pharmacy_id, 1)); END")});
    }
    return out;
}

// Compared word for word with the stored statement: even a changed space makes existing files drop
// and refill their index. The trigram tokenizer finds text inside words, but a full-text query of
// fewer than three characters matches nothing.
QString search_table_sql()
{
    return QStringLiteral("CREATE VIRTUAL TABLE medicaments_fts USING fts5(nom, categorie, code_barre, "
                          "tokenize='trigram')");
}

QList<TriggerDef> search_triggers()
{
    // The index keeps its own copy of the three columns, so an entry can always be removed by its
    // rowid alone: an INSERT OR REPLACE, whose implicit delete fires no trigger, still leaves one
    // entry per product.
    const QString add = QStringLiteral("INSERT INTO medicaments_fts (rowid, nom, categorie, code_barre) "
                                       "VALUES (NEW.id, NEW.nom, NEW.categorie, NEW.code_barre); ");
    // Each trigger deletes before it adds, because FTS5 refuses a second entry with the same
    // rowid. The update trigger clears both ids: when a product goes from id 5 to 9, entry 5 is
    // removed, any old entry 9 as well, and 9 is written again.
    return {
        {QStringLiteral("medicaments_fts_ai"), QStringLiteral("medicaments"),
         QStringLiteral("CREATE TRIGGER medicaments_fts_ai AFTER INSERT ON medicaments BEGIN "
                        "DELETE FROM medicaments_fts WHERE rowid = NEW.id; ") +
             add + QStringLiteral("END")},
        {QStringLiteral("medicaments_fts_ad"), QStringLiteral("medicaments"),
         QStringLiteral("CREATE TRIGGER medicaments_fts_ad AFTER DELETE ON medicaments BEGIN "
                        "DELETE FROM medicaments_fts WHERE rowid = OLD.id; END")},
        // Stock and price updates (every sale) leave the index alone.
        {QStringLiteral("medicaments_fts_au"), QStringLiteral("medicaments"),
         QStringLiteral("CREATE TRIGGER medicaments_fts_au AFTER UPDATE OF id, nom, categorie, code_barre ON "
                        "medicaments BEGIN DELETE FROM medicaments_fts WHERE rowid = OLD.id; "
                        "DELETE FROM medicaments_fts WHERE rowid = NEW.id; ") +
             add + QStringLiteral("END")},
    };
}

// These triggers write a note into sync_state whenever a change leaves a product with stock and an
// expiry date but no lot. A start-up inspection can then look at one key instead of searching the
// catalogue.
QList<TriggerDef> backfill_triggers()
{
    // OR IGNORE because the key may already be there: one note stands for any number of products,
    // and which ones they are is worked out later.
    const QString note = QStringLiteral(" BEGIN INSERT OR IGNORE INTO sync_state (key, value) VALUES ('") +
                         QLatin1String(BACKFILL_NOTE) + QStringLiteral("', '1'); END");
    // The same condition as BACKFILL_WHERE, told of the row being written. The two must change
    // together: a product due for a lot but not noted here would be passed over at start-up. One
    // .arg fills all three %1.
    const auto product_due = [](const char* row) {
        return QStringLiteral("%1.quantite > 0 AND %1.date_expiration IS NOT NULL AND NOT EXISTS (SELECT 1 FROM lots "
                              "WHERE medicament_id = %1.id)")
            .arg(QLatin1String(row));
    };
    // True once a product's last lot is gone while it still has stock. With lots 7 and 8 on a
    // product of 10 units, deleting 7 notes nothing and deleting 8 does. If the product row itself
    // is gone, the EXISTS part fails and nothing is noted.
    const auto lot_left = [](const char* row) {
        return QStringLiteral("NOT EXISTS (SELECT 1 FROM lots WHERE medicament_id = %1.medicament_id) AND EXISTS "
                              "(SELECT 1 FROM medicaments WHERE id = %1.medicament_id AND quantite > 0 AND "
                              "date_expiration IS NOT NULL)")
            .arg(QLatin1String(row));
    };
    // The note may come too early: stock raised before its lot is inserted sets it, though the
    // product soon has a lot. That costs one catalogue count, after which the note is cleared.
    // Moving a lot from product 4 to product 5 is checked for 4, the one that may be left without.
    return {
        {QStringLiteral("medicaments_lot_due_ins"), QStringLiteral("medicaments"),
         QStringLiteral("CREATE TRIGGER medicaments_lot_due_ins AFTER INSERT ON medicaments WHEN ") +
             product_due("NEW") + note},
        {QStringLiteral("medicaments_lot_due_upd"), QStringLiteral("medicaments"),
         QStringLiteral("CREATE TRIGGER medicaments_lot_due_upd AFTER UPDATE OF quantite, date_expiration ON "
                        "medicaments WHEN ") +
             product_due("NEW") + note},
        {QStringLiteral("lots_lot_due_del"), QStringLiteral("lots"),
         QStringLiteral("CREATE TRIGGER lots_lot_due_del AFTER DELETE ON lots WHEN ") + lot_left("OLD") + note},
        {QStringLiteral("lots_lot_due_upd"), QStringLiteral("lots"),
         QStringLiteral("CREATE TRIGGER lots_lot_due_upd AFTER UPDATE OF medicament_id ON lots WHEN "
                        "OLD.medicament_id IS NOT NEW.medicament_id AND ") +
             lot_left("OLD") + note},
    };
}

// Writes nothing. The file is classified first; for a foreign or newer file the lists stay empty,
// so `kind` must be looked at before an empty `changes` is read as up to date. The checks that
// follow should mirror the steps of bring_up_to_date: a difference reported here that no step
// removes would bring on an upgrade at every start.
Inspection inspect(sqlite3* c, Scope scope)
{
    Inspection r;
    // One read transaction: every answer comes from the same state of the file (or the caller's).
    const bool own = sqlite3_get_autocommit(c) != 0;
    // SQLite does not nest BEGIN. Called within bring_up_to_date's transaction, the inspection
    // uses that one and leaves its end to the caller.
    if (own)
        exec(c, QStringLiteral("BEGIN"));
    try {
        // Both stamps are integers in the file header and read 0 until something sets them.
        r.file_version = int(int_of(c, QStringLiteral("PRAGMA user_version")));
        const qlonglong app_id = int_of(c, QStringLiteral("PRAGMA application_id"));

        // SQLite's own tables, such as sqlite_sequence, are left out, so a file holding nothing
        // else still counts as empty. An automatic index has no SQL and is stored with an empty
        // text, which does no harm as indexes are looked up by name.
        QHash<QString, QString> tables, triggers, indexes;
        for (const QVariantList& row : rows_of(c, QStringLiteral("SELECT type, name, sql FROM sqlite_master"))) {
            const QString type = row.value(0).toString(), name = row.value(1).toString();
            if (type == QLatin1String("table") && !name.startsWith(QLatin1String("sqlite_")))
                tables.insert(name, row.value(2).toString());
            else if (type == QLatin1String("trigger"))
                triggers.insert(name, row.value(2).toString());
            else if (type == QLatin1String("index"))
                indexes.insert(name, row.value(2).toString());
        }
        auto columns = [&](const QString& table) {
            QStringList cols;
            for (const QVariantList& row : rows_of(c, QStringLiteral("SELECT name FROM pragma_table_info(?)"), {table}))
                cols << row.value(0).toString();
            return cols;
        };

        // Files made before the stamps existed carry neither a version nor an application id.
        if ((app_id != 0 && app_id != APPLICATION_ID) || (app_id == 0 && r.file_version != 0)) {
            // Either another program's application id, or a version number without any id, for
            // instance id 0 with version 7: this code writes the two stamps together.
            r.kind = FileKind::Foreign;
        } else if (r.file_version > SCHEMA_VERSION) {
            r.kind = FileKind::Newer;
        } else if (tables.isEmpty() && triggers.isEmpty() && indexes.isEmpty() && r.file_version == 0) {
            // Neither stamp is set here: id 0 with another version was sorted out above, and a
            // file with our id but no objects also lands here as long as its version is 0.
            r.kind = FileKind::Empty;
        } else if (app_id == 0) {
            // Taken for legacy until a known column is missing; the first table that fails settles
            // it and ends the loop.
            r.kind = FileKind::Legacy;
            for (const KnownColumns& k : LEGACY_SIGNATURE) {
                if (r.kind != FileKind::Legacy)
                    break;
                // A missing table yields no columns, so its first expected column already turns
                // the file foreign.
                const QStringList cols = tables.contains(q(k.table)) ? columns(q(k.table)) : QStringList();
                for (const char* col : k.columns)
                    if (!cols.contains(q(col)))
                        r.kind = FileKind::Foreign;
            }
        } else {
            r.kind = FileKind::Ours;
        }
        // Nothing more is read from a file that will be refused. The transaction is still ended
        // here, as an early return would otherwise leave it open on the connection.
        if (r.kind == FileKind::Foreign || r.kind == FileKind::Newer) {
            if (own)
                exec(c, QStringLiteral("COMMIT"));
            return r;
        }
        // One entry stands for the whole schema, since listing each table, index and trigger of an
        // empty file would tell the reader nothing more.
        if (r.kind == FileKind::Empty) {
            r.changes << QStringLiteral("create the whole schema (empty file)");
            if (own)
                exec(c, QStringLiteral("COMMIT"));
            return r;
        }

        // An unstamped older file shows up here as "file has 0". A right version with a missing
        // stamp cannot pass unnoticed, because both are tested.
        if (r.file_version != SCHEMA_VERSION || app_id != APPLICATION_ID)
            r.changes << QStringLiteral("stamp schema version %1 (file has %2)").arg(SCHEMA_VERSION).arg(r.file_version);
        for (const QString& t : base_tables())
            if (!tables.contains(t))
                r.changes << QStringLiteral("create table %1").arg(t);
        // Several of the loops below ask about the same tables; the columns are read once per
        // table and kept.
        QHash<QString, QStringList> cols_of;
        // The reference points into the hash and may become invalid when a later call inserts
        // another table: use the result at once and do not hold two of them.
        auto cols = [&](const QString& t) -> const QStringList& {
            auto it = cols_of.find(t);
            if (it == cols_of.end())
                it = cols_of.insert(t, tables.contains(t) ? columns(t) : QStringList());
            return it.value();
        };
        // Tables that are missing altogether are skipped here and in the next two loops. They are
        // already listed for creation, and upgrade_columns gives them these columns in the same
        // run.
        for (const auto& a : ADDED_COLUMNS)
            if (tables.contains(q(a.table)) && !cols(q(a.table)).contains(q(a.column)))
                r.changes << QStringLiteral("add column %1.%2").arg(q(a.table), q(a.column));
        for (const QString& t : timestamped_tables())
            if (tables.contains(t) && !cols(t).contains(QStringLiteral("updated_at")))
                r.changes << QStringLiteral("add column %1.updated_at").arg(t);
        for (const QString& t : syncable_tables())
            if (tables.contains(t) && !cols(t).contains(QStringLiteral("pharmacy_id")))
                r.changes << QStringLiteral("add column %1.pharmacy_id").arg(t);
        for (const auto& ix : INDEXES)
            if (!indexes.contains(q(ix.name)))
                r.changes << QStringLiteral("create index %1").arg(q(ix.name));

        // Here presence is the difference: no step makes a _touch trigger any more, and
        // recreate_capture_triggers drops those it finds.
        for (const QString& t : syncable_tables())
            if (triggers.contains(t + QStringLiteral("_touch")))
                r.changes << QStringLiteral("drop old trigger %1_touch").arg(t);
        QList<TriggerDef> wanted = expected_triggers() + backfill_triggers();
        const bool fts = fts5_available(c);
        if (fts)
            wanted += search_triggers();
        // A trigger of the right name but other text counts as a difference, so a change to one of
        // the builders above reaches existing files by itself.
        for (const TriggerDef& t : wanted) {
            if (!triggers.contains(t.name))
                r.changes << QStringLiteral("create trigger %1").arg(t.name);
            else if (triggers.value(t.name) != t.sql)
                r.changes << QStringLiteral("rewrite trigger %1 (its SQL differs)").arg(t.name);
        }
        if (fts) {
            if (!tables.contains(q(SEARCH_TABLE)))
                r.changes << QStringLiteral("create full-text index medicaments_fts");
            else if (tables.value(q(SEARCH_TABLE)) != search_table_sql())
                r.changes << QStringLiteral("rebuild full-text index medicaments_fts (its layout differs)");
        }

        // The table is looked for first because a SELECT on a missing one would throw and end the
        // whole inspection. If pharmacies is missing, creating it is already listed and the
        // default row follows in the same upgrade.
        if (tables.contains(QStringLiteral("pharmacies")) &&
            int_of(c, QStringLiteral("SELECT COUNT(*) FROM pharmacies WHERE id = 1")) == 0)
            r.changes << QStringLiteral("insert default pharmacy 1");
        if (tables.contains(QStringLiteral("sync_state")) &&
            int_of(c, QStringLiteral("SELECT COUNT(*) FROM sync_state WHERE key = 'applying_remote'")) > 0)
            r.changes << QStringLiteral("remove the capture guard left by an interrupted pull");
        if (tables.contains(QStringLiteral("lots"))) {
            const bool noted =
                tables.contains(QStringLiteral("sync_state")) &&
                int_of(c, QStringLiteral("SELECT COUNT(*) FROM sync_state WHERE key = '") + QLatin1String(BACKFILL_NOTE) +
                              QStringLiteral("'")) > 0;
            // On a file found current so far, the back-fill triggers have noted every product that may
            // need a lot: the catalogue is read only then.
            const bool trust_note = scope == Scope::Startup && r.changes.isEmpty();
            // Silence of the note proves something only if the triggers were in place. With any
            // change pending, one of them may have been missing or altered, so the products are
            // counted after all; outside a start-up they are counted in any case.
            if (noted || !trust_note) {
                const qlonglong n =
                    int_of(c, QStringLiteral("SELECT COUNT(*) FROM medicaments m WHERE ") + BACKFILL_WHERE);
                // A note with no product behind it still counts as a change: backfill_legacy_lots
                // then deletes it. Left in place, it would make each later start-up count the
                // catalogue again.
                if (n > 0)
                    r.changes << QStringLiteral("back-fill one lot for each of %1 products with stock and no lot").arg(n);
                else if (noted)
                    r.changes << QStringLiteral("clear the lot back-fill note (no product needs a lot)");
            }
            // Warnings, not changes, because no upgrade step can supply the missing date. Such
            // rows come from tables made with a looser definition than the one above, where
            // date_expiration is NOT NULL.
            for (const QVariantList& row :
                 rows_of(c, QStringLiteral("SELECT m.id, m.nom, m.quantite FROM medicaments m WHERE m.quantite > 0 "
                                           "AND m.date_expiration IS NULL AND NOT EXISTS "
                                           "(SELECT 1 FROM lots l WHERE l.medicament_id = m.id) ORDER BY m.id")))
                r.warnings << QStringLiteral("product %1 (%2): %3 units without expiry date stay without a lot")
                                  .arg(row.value(0).toString(), row.value(1).toString(), row.value(2).toString());
        }
        if (own)
            exec(c, QStringLiteral("COMMIT"));
    } catch (...) {
        // Called directly rather than through exec, which could throw and replace the error being
        // reported; a failed rollback is ignored for the same reason.
        if (own)
            sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return r;
}

Inspection inspect(Database& db, Scope scope) { return inspect(db.conn(), scope); }

// Running it again is harmless, as existing tables are passed over. It does not bring their
// columns up to date; that is left to upgrade_columns, which relies on these tables being there.
void create_base_tables(Database& db) { db.executescript(q(BASE_TABLES)); }

// Looks for each column before adding it, since SQLite has no IF NOT EXISTS for ADD COLUMN and
// would fail on a second run.
void upgrade_columns(Database& db)
{
    // Opened within bring_up_to_date's own transaction too, as in the steps below: Transaction has
    // to cope with nesting, and an inner commit must not end the outer one.
    Transaction tx(db);
    for (const auto& c : ADDED_COLUMNS) {
        const QString table = q(c.table);
        if (!db.table_columns(table).contains(q(c.column)))
            db.execute(QStringLiteral("ALTER TABLE ") + table + QStringLiteral(" ADD COLUMN ") + q(c.column) +
                       QLatin1Char(' ') + q(c.definition));
    }
    for (const QString& table : timestamped_tables()) {
        const QStringList cols = db.table_columns(table);
        // No columns at all means that the table does not exist; altering it would fail.
        if (cols.isEmpty() || cols.contains(QStringLiteral("updated_at")))
            continue;
        // SQLite does not allow CURRENT_TIMESTAMP as the default of a column added to an existing
        // table. The column comes without a default and present rows are filled by the UPDATE
        // below; later rows hold NULL unless their writer sets it, as no trigger made here does.
        db.execute(QStringLiteral("ALTER TABLE ") + table + QStringLiteral(" ADD COLUMN updated_at DATETIME"));
        db.execute(QStringLiteral("UPDATE ") + table +
                   QStringLiteral(" SET updated_at = CURRENT_TIMESTAMP WHERE updated_at IS NULL"));
    }
    for (const QString& table : syncable_tables()) {
        const QStringList cols = db.table_columns(table);
        if (cols.isEmpty() || cols.contains(QStringLiteral("pharmacy_id")))
            continue;
        // With a constant default SQLite does not rewrite the table: rows already there simply
        // read as pharmacy 1.
        db.execute(QStringLiteral("ALTER TABLE ") + table +
                   QStringLiteral(" ADD COLUMN pharmacy_id INTEGER DEFAULT 1"));
    }
    tx.commit();
}

// Has to follow upgrade_columns: indexes on ventes.client_id, ventes.shift_id or pharmacy_id name
// columns that the CREATE TABLE text lacks, and SQLite refuses an index on an unknown column.
void create_indexes(Database& db)
{
    Transaction tx(db);
    for (const auto& ix : INDEXES) {
        // idx_lots_stock becomes: CREATE INDEX IF NOT EXISTS idx_lots_stock ON lots
        // (medicament_id, date_expiration, quantite) WHERE quantite > 0. A unique index fails here
        // if the table already holds duplicates, and the exception then stops the upgrade.
        db.execute(QStringLiteral("CREATE ") + (ix.unique ? QStringLiteral("UNIQUE ") : QString()) +
                   QStringLiteral("INDEX IF NOT EXISTS ") + q(ix.name) + QStringLiteral(" ON ") + q(ix.table) +
                   QStringLiteral(" (") + q(ix.columns) + QStringLiteral(")") +
                   (ix.where ? QStringLiteral(" WHERE ") + q(ix.where) : QString()));
    }
    tx.commit();
}

// The id is given explicitly because the triggers and the pharmacy_id default both rely on 1. An
// existing pharmacy 1 keeps its name and details. In a new file this runs before the capture
// triggers exist, so the row is not queued in sync_outbox.
void ensure_default_pharmacy(Database& db)
{
    db.execute(QStringLiteral("INSERT INTO pharmacies (id, nom) SELECT 1, 'Pharmacie principale' "
                              "WHERE NOT EXISTS (SELECT 1 FROM pharmacies WHERE id = 1)"));
}

// Replaces the outbox triggers without comparing them. Dropping and creating share one
// transaction, so another connection never sees the tables without capture.
void recreate_capture_triggers(Database& db)
{
    Transaction tx(db);
    for (const QString& t : syncable_tables()) {
        db.execute(QStringLiteral("DROP TRIGGER IF EXISTS ") + t + QStringLiteral("_touch"));
        for (const char* suffix : {"_outbox_ins", "_outbox_upd", "_outbox_del"})
            db.execute(QStringLiteral("DROP TRIGGER IF EXISTS ") + t + q(suffix));
    }
    // SQLite refuses a trigger on a missing table. After create_base_tables they are all present;
    // the test matters when this is called on its own.
    for (const TriggerDef& t : expected_triggers())
        if (db.table_exists(t.table))
            db.execute(t.sql);
    tx.commit();
}

// Rewrites just the triggers whose text differs. A trigger that was missing may have let products
// go unnoted, so in an upgrade backfill_legacy_lots follows and searches the catalogue itself.
void ensure_backfill_triggers(Database& db)
{
    Transaction tx(db);
    for (const TriggerDef& t : backfill_triggers()) {
        const QString sql =
            db.scalar(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?"), {t.name})
                .toString();
        // A missing trigger gives an empty string, which differs from the wanted SQL and so leads
        // to its creation.
        if (sql == t.sql || !db.table_exists(t.table))
            continue;
        db.execute(QStringLiteral("DROP TRIGGER IF EXISTS ") + t.name);
        db.execute(t.sql);
    }
    tx.commit();
}

// Returns false, with nothing changed, when SQLite lacks FTS5, and true once table and triggers
// match their definitions. The index is refilled only if one of them had to be made again, so a
// call on a sound file costs a few lookups.
bool ensure_search_index(Database& db)
{
    if (!fts5_available(db.conn()))
        return false;
    Transaction tx(db);
    const QString stored =
        db.scalar(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'medicaments_fts'"))
            .toString();
    // Collects the reasons for a refill, so that it is done at most once, after both the table and
    // the triggers are in place.
    bool refill = false;
    if (stored != search_table_sql()) {
        // Missing, or the external-content layout of earlier versions: made afresh.
        for (const TriggerDef& t : search_triggers())
            db.execute(QStringLiteral("DROP TRIGGER IF EXISTS ") + t.name);
        // The triggers belong to medicaments, not to the index, so DROP TABLE alone would leave
        // them behind. Having been dropped above, they are all made again by the loop below.
        db.execute(QStringLiteral("DROP TABLE IF EXISTS medicaments_fts"));
        db.execute(search_table_sql());
        refill = true;
    }
    for (const TriggerDef& t : search_triggers()) {
        const QString sql =
            db.scalar(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?"), {t.name})
                .toString();
        if (sql == t.sql)
            continue;
        // A trigger that was missing or altered may have let the index drift.
        db.execute(QStringLiteral("DROP TRIGGER IF EXISTS ") + t.name);
        db.execute(t.sql);
        refill = true;
    }
    if (refill)
        refill_search_index(db);
    tx.commit();
    return true;
}

// Empties the index and copies every product, with its id as rowid, so that afterwards entries and
// products match one to one. The table must exist. One transaction keeps a half-filled index from
// being seen by searches.
void refill_search_index(Database& db)
{
    Transaction tx(db);
    db.execute(QStringLiteral("DELETE FROM medicaments_fts"));
    db.execute(QStringLiteral("INSERT INTO medicaments_fts (rowid, nom, categorie, code_barre) "
                              "SELECT id, nom, categorie, code_barre FROM medicaments"));
    tx.commit();
}

void rebuild_search_index(Database& db)
{
    Transaction tx(db);
    // Makes good a missing or altered table or trigger first. The refill below is still needed,
    // because ensure_search_index leaves the contents alone when the definitions match, even if
    // the entries have drifted.
    if (!ensure_search_index(db))
        throw DbError(QStringLiteral("La recherche plein texte (FTS5) n'est pas disponible dans cette version de "
                                     "SQLite."),
                      SQLITE_ERROR, SQLITE_ERROR);
    refill_search_index(db);
    // An FTS5 command in the form of an INSERT: it merges the index's internal segments into one
    // for quicker searches and adds no entry.
    db.execute(QStringLiteral("INSERT INTO medicaments_fts (medicaments_fts) VALUES ('optimize')"));
    tx.commit();
}

// An empty list means that no problem was found. A lock held by another program is thrown as
// DbError instead, since it says nothing about the index. Call it outside a transaction: the BEGIN
// IMMEDIATE below fails inside one.
QStringList search_index_problems(sqlite3* c)
{
    QStringList out;
    if (int_of(c, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                                 "'medicaments_fts'")) == 0) {
        // Without FTS5 the index cannot exist, so its absence is a problem only where it could
        // have been made.
        if (fts5_available(c))
            out << QStringLiteral("full-text index medicaments_fts is missing; run « apothix-admin reindex »");
        return out;
    }
    // FTS5's check is a command written as an INSERT: it takes the write lock, writes nothing, and
    // is rolled back all the same. The lock is asked for first, so that a workstation's write in
    // progress is waited for: a read upgraded to a write would fail at once instead.
    exec(c, QStringLiteral("BEGIN IMMEDIATE"));
    char* err = nullptr;
    const int rc = sqlite3_exec(c, "INSERT INTO medicaments_fts (medicaments_fts, rank) VALUES ('integrity-check', 1)",
                                nullptr, nullptr, &err);
    // Copied before the buffer is freed. SQLite may leave err null, in which case the general text
    // for the code is used.
    const QString why = err ? QString::fromUtf8(err) : QString::fromUtf8(sqlite3_errstr(rc));
    sqlite3_free(err);
    // Done before the result is judged, so that the write lock is released on every path below,
    // including the throw.
    sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and
        // 517 & 0xff is 5, SQLITE_BUSY.
        if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED)
            throw DbError(QStringLiteral("La base de données est verrouillée par un autre programme. (") + why +
                              QStringLiteral(")"),
                          rc & 0xff, rc);
        // The comparison with the catalogue is skipped, as reading a damaged index could itself
        // fail or mislead.
        out << QStringLiteral("full-text index medicaments_fts fails its integrity check: ") + why;
        return out;
    }
    // The index's own copy of the searched columns must be the catalogue's.
    const qlonglong missing = int_of(c, QStringLiteral("SELECT COUNT(*) FROM medicaments m WHERE NOT EXISTS "
                                                       "(SELECT 1 FROM medicaments_fts f WHERE f.rowid = m.id "
                                                       "AND f.nom IS m.nom AND f.categorie IS m.categorie "
                                                       "AND f.code_barre IS m.code_barre)"));
    // Looks only for entries whose product is gone. A product renamed behind the index's back
    // gives missing 1 and extra 0; a deleted one whose entry stayed gives extra 1.
    const qlonglong extra = int_of(c, QStringLiteral("SELECT COUNT(*) FROM medicaments_fts f WHERE NOT EXISTS "
                                                     "(SELECT 1 FROM medicaments m WHERE m.id = f.rowid)"));
    if (missing > 0 || extra > 0)
        out << QStringLiteral("full-text index medicaments_fts is out of step with the catalogue "
                              "(%1 products missing or stale, %2 entries without a product); "
                              "run « apothix-admin reindex »")
                   .arg(missing)
                   .arg(extra);
    return out;
}

// Gives each product that has stock, an expiry date and no lot one lot holding its whole stock,
// and returns how many were made. A second run finds none, since these products then have a lot.
// In an upgrade it comes after the guard is cleared and the capture triggers are made, so the new
// lots enter sync_outbox like other inserts.
int backfill_legacy_lots(Database& db)
{
    // A product without expiry date keeps its units lot-less: a lot needs one, and dispensing
    // serves lot-less units anyway. `check` lists them.
    Transaction tx(db);
    // date_reception is not given and takes its default, the current day. A product with 40 units
    // gets a lot of 40, so the sum of its lots equals its stock.
    const int made =
        db.execute(QStringLiteral(
                       "INSERT INTO lots (medicament_id, quantite, prix_achat, date_expiration, fournisseur_id, "
                       "remarques) SELECT m.id, m.quantite, m.prix_achat, m.date_expiration, m.fournisseur_id, "
                       "'Lot de migration (stock initial)' FROM medicaments m WHERE ") +
                   BACKFILL_WHERE + QStringLiteral(" ORDER BY m.id"))
            .rowcount;
    // Removed even when no lot was made, and in the same transaction as the inserts, so the note
    // never disappears while products it stood for are still waiting.
    db.execute(QStringLiteral("DELETE FROM sync_state WHERE key = ?"), {QLatin1String(BACKFILL_NOTE)});
    tx.commit();
    return made;
}

// Capture starts again as soon as the row is gone. This must not run while remote changes are
// being applied: those still to come would be queued in sync_outbox as if made locally.
void clear_stale_guard(Database& db)
{
    db.execute(QStringLiteral("DELETE FROM sync_state WHERE key = 'applying_remote'"));
}

// Returns quietly for an empty, legacy or own file and throws for the two kinds that must not be
// written to, so call it before the first write.
void refuse(const Inspection& ins, const QString& path)
{
    if (ins.kind == FileKind::Foreign)
        throw SchemaRefused(QStringLiteral("Le fichier n'est pas une base de données Apothix : il appartient à un "
                                           "autre programme. Il n'a pas été modifié. — ") +
                            path);
    // The path is joined on after both .arg calls, so that a path containing "%1" is not taken for
    // a placeholder.
    if (ins.kind == FileKind::Newer)
        throw SchemaRefused(QStringLiteral("Cette base de données a été écrite par une version plus récente "
                                           "d'Apothix (schéma %1, cette version connaît le schéma %2). Installez la "
                                           "version la plus récente ; le fichier n'a pas été modifié. — ")
                                    .arg(ins.file_version)
                                    .arg(SCHEMA_VERSION) +
                            path);
}

// Returns true only if this call made the changes. Passing an earlier inspection saves the first
// look at the file; despite the parameter's name it is judged like a fresh one, and a result that
// calls for changes leads to the upgrade.
bool bring_up_to_date(Database& db, const Inspection* known_current)
{
    Inspection ins = known_current ? *known_current : inspect(db);
    // Checked before a transaction is opened, so a refused file never gets as far as a write.
    refuse(ins, db.db_path());
    bool upgraded = false;
    if (!ins.current()) {
        // Everything in one write transaction: another workstation either sees the old file or the
        // upgraded one, and a failure leaves the file as it was.
        Transaction tx(db);
        // The first answer may be out of date by now: another workstation can have upgraded the
        // file, even to a newer schema, before this transaction began. If nothing is left to do,
        // the commit is empty and the function returns false.
        ins = inspect(db);
        refuse(ins, db.db_path());
        if (!ins.current()) {
            // The order matters: tables before the columns added to them, columns before the
            // indexes that name them, the guard cleared and the capture triggers made before the
            // back-fill inserts its lots.
            create_base_tables(db);
            upgrade_columns(db);
            create_indexes(db);
            ensure_default_pharmacy(db);
            clear_stale_guard(db);
            recreate_capture_triggers(db);
            ensure_search_index(db);
            ensure_backfill_triggers(db);
            backfill_legacy_lots(db);
            db.execute(QStringLiteral("PRAGMA application_id = %1").arg(APPLICATION_ID));
            db.execute(QStringLiteral("PRAGMA user_version = %1").arg(SCHEMA_VERSION));
            upgraded = true;
        }
        tx.commit();
    }
    // Runs on every call, whether or not anything was upgraded, and after the commit, when the
    // users table is sure to exist.
    auth::seed_admin(db);
    return upgraded;
}

}  // namespace schema
