#pragma once

#include <QStringList>

class Database;

namespace schema {

/// The 16 tables that receive `updated_at`, in upgrade order.
const QStringList& timestamped_tables();
/// The 18 tables that receive `pharmacy_id` and the change-capture triggers.
const QStringList& syncable_tables();

/// Creates the base tables, upgrades columns, creates indexes, seeds the default pharmacy,
/// recreates the capture triggers, back-fills legacy lots and seeds the administrator.
void bring_up_to_date(Database& db);

/// Individual steps, in the order bring_up_to_date runs them.
void create_base_tables(Database& db);
void upgrade_columns(Database& db);
void create_indexes(Database& db);
void ensure_default_pharmacy(Database& db);
void recreate_capture_triggers(Database& db);
int backfill_legacy_lots(Database& db);
/// Removes a capture guard row left behind by an interrupted pull.
void clear_stale_guard(Database& db);

}  // namespace schema
