#pragma once

#include "core/errors.h"

#include <QList>
#include <QString>
#include <QStringList>

class Database;
struct sqlite3;

namespace schema {

/// The layout this version writes, kept in `PRAGMA user_version`. Raise it with every change of the
/// tables, columns, indexes or triggers below; a file with a higher number is refused.
inline constexpr int SCHEMA_VERSION = 1;
/// `PRAGMA application_id` of every file this program made ("Apth").
inline constexpr int APPLICATION_ID = 0x41707468;

/// The 16 tables that receive `updated_at`, in upgrade order.
const QStringList& timestamped_tables();
/// The 18 tables that receive `pharmacy_id` and the change-capture triggers.
const QStringList& syncable_tables();
/// The 22 base tables, in creation order.
const QStringList& base_tables();

struct TriggerDef {
    QString name;
    QString table;
    QString sql; ///< exactly as the schema catalogue keeps it
};
/// The 54 change-capture triggers.
QList<TriggerDef> expected_triggers();
/// The three triggers that keep `medicaments_fts` in step with `medicaments`.
QList<TriggerDef> search_triggers();
/// The four triggers that note, in `sync_state` key `lot_backfill_due`, that a product may have come to
/// hold stock without any lot (so a start-up reads the catalogue for the back-fill only then).
QList<TriggerDef> backfill_triggers();
/// The statement that creates the full-text index (a trigram FTS5 table with its own copy of
/// `nom`, `categorie` and `code_barre`, rowid = product id).
QString search_table_sql();

enum class FileKind {
    Empty,   ///< nothing in it yet
    Ours,    ///< stamped by this program
    Legacy,  ///< made by a version before the stamps (no version, the program's own tables)
    Foreign, ///< another program's file
    Newer,   ///< stamped by a newer version
};

/// What a start-up would find and do, read without writing anything.
struct Inspection {
    FileKind kind = FileKind::Empty;
    int file_version = 0;
    QStringList changes;  ///< what bring_up_to_date would change, one line each; empty = current
    QStringList warnings; ///< data the upgrade leaves as it is (stock without expiry date...)
    bool current() const { return changes.isEmpty() && kind != FileKind::Foreign && kind != FileKind::Newer; }
};

enum class Scope {
    Startup, ///< on a current file, the catalogue is read for the back-fill only when a trigger noted a need
    Full,    ///< every product is looked at (the check tool)
};

/// Reads the file's stamps, layout, triggers and the rows the upgrade would touch, in one read
/// transaction (or the caller's open one). Throws DbError.
Inspection inspect(sqlite3* connection, Scope scope = Scope::Startup);
Inspection inspect(Database& db, Scope scope = Scope::Startup);

/// A file the program must not touch: another program's, or a newer version's. Nothing was written.
class SchemaRefused : public DbError {
public:
    explicit SchemaRefused(QString message) : DbError(std::move(message), 1, 1) {}
};

/// Throws SchemaRefused for a foreign or newer file.
void refuse(const Inspection& inspection, const QString& path);

/// Brings the file to the current layout: nothing is written when it is current; otherwise the
/// base tables, columns, indexes, default pharmacy, capture triggers, full-text index, legacy lots
/// and the version stamp are made in one write transaction. Then seeds the administrator.
/// Returns true when the upgrade wrote. Throws SchemaRefused or DbError (the file is then unchanged).
/// `known_current`: an inspection just made that found the file current (saves reading it twice).
bool bring_up_to_date(Database& db, const Inspection* known_current = nullptr);

/// Individual steps, in the order bring_up_to_date runs them.
void create_base_tables(Database& db);
void upgrade_columns(Database& db);
void create_indexes(Database& db);
void ensure_default_pharmacy(Database& db);
void recreate_capture_triggers(Database& db);
/// Creates the back-fill triggers that are missing or altered.
void ensure_backfill_triggers(Database& db);
/// Creates the full-text index and its triggers when missing or altered, refilling it then.
/// Returns false when the SQLite library lacks FTS5.
bool ensure_search_index(Database& db);
/// Gives each product with stock, an expiry date and no lot one lot, then clears the `lot_backfill_due`
/// note. Returns the number of lots made.
int backfill_legacy_lots(Database& db);
/// Removes a capture guard row left behind by an interrupted pull.
void clear_stale_guard(Database& db);

/// Empties the full-text index and fills it again from `medicaments`.
void refill_search_index(Database& db);
/// Makes the full-text index afresh (repair tool); throws DbError without FTS5.
void rebuild_search_index(Database& db);
/// What is wrong with the full-text index: FTS5's own integrity check, then its copy of the
/// catalogue compared row by row. Empty when sound. Needs a read-write connection (FTS5's check
/// takes the write lock) but writes nothing. Throws DbError when the file is locked.
QStringList search_index_problems(sqlite3* connection);

}  // namespace schema
